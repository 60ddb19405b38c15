/*
 * Loads the reading module on first use and hands out its function table, passing along a callback
 * that raises PDF load failures as NichtLesbar.
 */
#include "fendrel/ocr/pdfbild.hpp"

#include "fendrel/ocr/fehler.hpp"
#include "fendrel/ocr/pdf.hpp"
#include "fendrel/util/modul.hpp"

namespace fendrel::ocr::pdfbild {

namespace fs = std::filesystem;

namespace {

constexpr const char* DATEI = "fendrel_pdfbild.so";

[[noreturn]] void ladefehler(const fs::path& path, const std::string& engine_text) {
  pdf_ladefehler(path, engine_text);
}

}  // namespace

const Funktionen& funktionen() {
  static const auto modul =
      util::modul_laden<Funktionen>(DATEI, FENDREL_PDFBILD_EINSTIEG, SCHNITTSTELLE, "Das Lesemodul",
                                    "PDFs und Bildangaben lassen sich ohne es nicht lesen.", &ladefehler);
  // The static also keeps a result without a table, so later calls throw again without another
  // load attempt.
  if (!modul.tabelle) throw EngineUnavailable(modul.fehler);
  return *modul.tabelle;
}

}  // namespace fendrel::ocr::pdfbild
