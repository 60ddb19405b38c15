/*
 * Tries the candidate paths in order and opens the first file that exists. That file settles the
 * result even when it fails to load or lacks the entry; no later path is tried.
 */
#include "fendrel/util/modul.hpp"

#include <system_error>
#include <vector>

namespace fendrel::util {

namespace fs = std::filesystem;

namespace {

fs::path programm_ordner() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

std::vector<fs::path> orte(const char* datei) {
  std::vector<fs::path> o;
  if (auto neben = programm_ordner(); !neben.empty()) o.push_back(neben / datei);
#ifdef FENDREL_MODUL_ORDNER
  // Adds the build-tree path unless it equals the one beside the program, so that a file is
  // neither tried nor listed twice.
  if (fs::path gebaut = fs::path(FENDREL_MODUL_ORDNER) / datei; o.empty() || gebaut != o.front())
    o.push_back(gebaut);
#endif
  return o;
}

}  // namespace

std::string modul_anderer_stand(const fs::path& pfad) {
  return pfad.string() + " gehört zu einem anderen Stand des Programms";
}

Modul modul_oeffnen(const char* datei, const char* einstieg) {
  Modul m;
  for (const auto& pfad : orte(datei)) {
    std::error_code ec;
    if (!m.gesucht.empty()) m.gesucht += ", ";
    m.gesucht += pfad.string();
    // With the error code passed in, a path that cannot be examined counts as absent instead of
    // throwing.
    if (!fs::exists(pfad, ec)) continue;
    m.gesucht.clear();
    m.pfad = pfad;
    m.bibliothek = std::make_unique<Bibliothek>(std::initializer_list<const char*>{pfad.c_str()});
    if (!m.bibliothek->offen()) {
      m.fehler = pfad.string() + " ließ sich nicht laden: " + m.bibliothek->fehler();
      return m;
    }
    m.einstieg = m.bibliothek->symbol(einstieg);
    if (!m.einstieg) m.fehler = modul_anderer_stand(pfad);
    return m;
  }
  return m;
}

}  // namespace fendrel::util
