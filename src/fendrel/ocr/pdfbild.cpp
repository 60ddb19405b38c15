#include "fendrel/ocr/pdfbild.hpp"

#include <memory>

#include "fendrel/ocr/fehler.hpp"
#include "fendrel/ocr/pdf.hpp"
#include "fendrel/util/bibliothek.hpp"

namespace fendrel::ocr::pdfbild {

namespace fs = std::filesystem;

namespace {

constexpr const char* DATEI = "fendrel_pdfbild.so";

fs::path programm_ordner() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// Beside the program (installed, and the build tree's `fendrel`); test and
// benchmark programs live in folders below the build tree, which the build
// names.
std::vector<fs::path> orte() {
  std::vector<fs::path> o;
  if (auto neben = programm_ordner(); !neben.empty()) o.push_back(neben / DATEI);
#ifdef FENDREL_PDFBILD_ORDNER
  if (fs::path gebaut = fs::path(FENDREL_PDFBILD_ORDNER) / DATEI; o.empty() || gebaut != o.front())
    o.push_back(gebaut);
#endif
  return o;
}

[[noreturn]] void ladefehler(const fs::path& path, const std::string& engine_text) {
  pdf_ladefehler(path, engine_text);
}

struct Modul {
  std::unique_ptr<util::Bibliothek> bibliothek;  // open for the process's life
  const Funktionen* funktionen = nullptr;
  std::string fehler;
};

Modul oeffnen() {
  Modul m;
  std::string versucht;
  for (const auto& pfad : orte()) {
    std::error_code ec;
    if (!versucht.empty()) versucht += ", ";
    versucht += pfad.string();
    if (!fs::exists(pfad, ec)) continue;
    m.bibliothek = std::make_unique<util::Bibliothek>(std::initializer_list<const char*>{pfad.c_str()});
    if (!m.bibliothek->offen()) {
      m.fehler = pfad.string() + " ließ sich nicht laden: " + m.bibliothek->fehler();
      return m;
    }
    auto einstieg = m.bibliothek->funktion<Einstieg>(FENDREL_PDFBILD_EINSTIEG);
    const Funktionen* f = einstieg ? einstieg(&ladefehler) : nullptr;
    if (!f || f->schnittstelle != SCHNITTSTELLE) {
      m.fehler = pfad.string() + " gehört zu einem anderen Stand des Programms";
      return m;
    }
    m.funktionen = f;
    return m;
  }
  m.fehler = "Das Lesemodul " + std::string(DATEI) + " fehlt (gesucht: " + versucht +
             "); PDFs und Bildangaben lassen sich ohne es nicht lesen.";
  return m;
}

}  // namespace

const Funktionen& funktionen() {
  static const Modul modul = oeffnen();
  if (!modul.funktionen) throw EngineUnavailable(modul.fehler);
  return *modul.funktionen;
}

}  // namespace fendrel::ocr::pdfbild
