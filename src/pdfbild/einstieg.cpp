// The reading module's one exported symbol: the table of its functions.
#include <cstdlib>

#include "pdfbild/modul.hpp"

namespace fendrel::pdfbild_modul {

namespace {
ocr::pdfbild::Ladefehler g_ladefehler = nullptr;
}

void ladefehler(const std::filesystem::path& path, const std::string& engine_text) {
  g_ladefehler(path, engine_text);
  std::abort();  // the program's function raises; returning would be a broken program
}

}  // namespace fendrel::pdfbild_modul

extern "C" __attribute__((visibility("default"))) const fendrel::ocr::pdfbild::Funktionen* fendrel_pdfbild_funktionen(
    fendrel::ocr::pdfbild::Ladefehler ladefehler) {
  namespace m = fendrel::pdfbild_modul;
  static const fendrel::ocr::pdfbild::Funktionen tabelle{
      fendrel::ocr::pdfbild::SCHNITTSTELLE,
      &m::seitentexte,
      &m::seitenzahl,
      &m::darstellen,
      &m::seitenmass,
      &m::textebene,
      &m::anhaenge,
      &m::exif_orientierung,
      &m::exif,
      &m::fertigstellen,
      &m::seite_entpackt,
  };
  m::g_ladefehler = ladefehler;
  return &tabelle;
}
