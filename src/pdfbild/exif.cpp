// EXIF through exiv2, inside the reading module.
#include <exiv2/exiv2.hpp>

#include "pdfbild/modul.hpp"

namespace fendrel::pdfbild_modul {

namespace fs = std::filesystem;

// Returns a value from 1 to 8 in every case and lets no exception out.
int exif_orientierung(const fs::path& path) {
  try {
    auto image = Exiv2::ImageFactory::open(path.string());
    if (!image.get()) return 1;
    image->readMetadata();
    auto& exif = image->exifData();
    auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (it == exif.end()) return 1;
    long o = it->toLong();
    // A stored 6 is returned as 6, while 0 or 9 becomes 1.
    return (o >= 1 && o <= 8) ? static_cast<int>(o) : 1;
  } catch (...) {
    return 1;  // unreadable EXIF counts as upright
  }
}

// Returns one text per requested key, in the order of the keys, with an empty string for a missing
// tag. Failures are reported in fehler instead of thrown.
ocr::pdfbild::Exifwerte exif(const fs::path& pfad, const std::vector<ocr::pdfbild::ExifSchluessel>& schluessel) {
  ocr::pdfbild::Exifwerte w;
  try {
    // The log level is global to exiv2, so this silences it for later calls too.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    auto bild = Exiv2::ImageFactory::open(pfad.string());
    bild->readMetadata();
    if (bild->pixelWidth() > 0) {
      w.breite = bild->pixelWidth();
      w.hoehe = bild->pixelHeight();
    }
    auto& d = bild->exifData();
    // Filled locally and moved in at the end: if a key fails halfway, no partial list is returned,
    // though a size already read remains.
    std::vector<std::string> texte;
    for (const auto& s : schluessel) {
      auto it = d.findKey(Exiv2::ExifKey(s.tag, s.gruppe));
      texte.push_back(it == d.end() ? std::string() : it->toString());
    }
    w.texte = std::move(texte);
  } catch (const std::exception& ex) {
    w.fehler = ex.what();
  } catch (...) {
    w.fehler = "unbekannter Fehler";
  }
  return w;
}

}  // namespace fendrel::pdfbild_modul
