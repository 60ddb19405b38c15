#include "fendrel/core/rechte.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "fendrel/core/logging_setup.hpp"

namespace fendrel::rechte {

// Windows would need the account's SID (whoami) and icacls here; this build
// runs on POSIX systems only, where the mode bits are the whole story.
bool nur_fuer_mich(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) {
    logging_setup::get_logger("rechte")->warn("Rechte an {} nicht gesetzt: {}",
                                              path.filename().string(), std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & 077) == 0;
}

}  // namespace fendrel::rechte
