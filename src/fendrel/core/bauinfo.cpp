/*
 * Reads a JSON record from disk and answers with an empty object when the file is missing,
 * unparsable or not an object. The variant without arguments keeps the parsed record in function
 * statics, compares the file's state under a mutex and hands the reading itself to the variant
 * with a path.
 */
#include "fendrel/core/bauinfo.hpp"

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "fendrel/util/fs.hpp"

namespace fendrel::bauinfo {

namespace fs = std::filesystem;

fs::path pfad() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path(ec) : exe.parent_path()) / "bauinfo.json";
}

// The record beside the running program, read again only when the file
// changes: /gesundheit and the frame ask for it at every request.
util::Json lesen() {
  static const fs::path datei = pfad();
  static std::mutex m;
  static std::optional<util::Dateistand> gelesen_stand;
  static bool gelesen = false;
  static util::Json record;
  const auto stand = util::dateistand(datei);
  if (!stand) return util::Json::object();
  {
    std::lock_guard lock(m);
    if (gelesen && gelesen_stand == stand) return record;
  }
  auto j = lesen(datei);
  const bool alt = util::dateistand_haltbar(datei, *stand);
  std::lock_guard lock(m);
  // A state dateistand_haltbar does not accept is still returned, but not kept, so the next call
  // reads the file again.
  gelesen = alt;
  if (alt) {
    gelesen_stand = stand;
    record = j;
  }
  return j;
}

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
