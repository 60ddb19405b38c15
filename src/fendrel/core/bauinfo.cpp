#include "fendrel/core/bauinfo.hpp"

#include <fstream>
#include <sstream>

namespace fendrel::bauinfo {

namespace fs = std::filesystem;

fs::path pfad() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path(ec) : exe.parent_path()) / "bauinfo.json";
}

util::Json lesen() { return lesen(pfad()); }

util::Json lesen(const fs::path& datei) {
  std::ifstream in(datei, std::ios::binary);
  if (!in) return util::Json::object();
  std::ostringstream s;
  s << in.rdbuf();
  util::Json j = util::Json::parse(s.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return util::Json::object();
  return j;
}

}  // namespace fendrel::bauinfo
