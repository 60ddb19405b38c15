/*
 * Makes a uniquely named folder and deletes it again; clean-up errors land in an error code
 * because a destructor must not throw.
 */
#include "support/tempdir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace fendrel::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fendrel-test-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl itself.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace fendrel::test
