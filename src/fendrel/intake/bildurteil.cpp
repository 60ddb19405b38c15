/*
 * Judges an image by its picture and then by its recognised text to decide whether intake may
 * leave it out. In sonstig_pruefen each early return leaves ueberspringen false, so a file is
 * skipped only when all tests agree. urteil gives the picture verdict alone, without reading text.
 */
#include "fendrel/intake/bildurteil.hpp"

#include <algorithm>
#include <cctype>

#include "fendrel/intake/belegart.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/ocr/dokumentcharakter.hpp"
#include "fendrel/ocr/router.hpp"

namespace fendrel::bildurteil {

namespace {

logging_setup::Logger& log() {
  static logging_setup::Logger l = logging_setup::get_logger("bildurteil");
  return l;
}

bool bildart(const fs::path& pfad) {
  // The kind found in the content wins over the file name; lower-casing makes .JPG and .jpg
  // compare alike.
  auto art = ocr::art_aus_inhalt(pfad);
  std::string endung = art ? *art : pfad.extension().string();
  std::transform(endung.begin(), endung.end(), endung.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(ocr::IMAGE_EXTENSIONS.begin(), ocr::IMAGE_EXTENSIONS.end(), endung) !=
         ocr::IMAGE_EXTENSIONS.end();
}

std::optional<std::string> aus(const ocr::Charakter& c) {
  if (c.urteil == "unbestimmt") return std::nullopt;
  return c.urteil;
}

}  // namespace

std::optional<std::string> urteil(const fs::path& pfad) { return aus(ocr::pruefe(pfad)); }

Vorab sonstig_pruefen(const fs::path& pfad, const config::Settings& settings) {
  Vorab v;
  if (!bildart(pfad)) return v;
  const auto charakter = ocr::pruefe(pfad);
  if (!charakter.eindeutig_sonstig()) return v;
  try {
    v.gelesen = ocr::extract_text(pfad, settings);
  } catch (const std::exception& e) {
    // A failed recognition counts as doubt: the file is taken in, with gelesen still empty.
    log()->warn("Vorab-Erkennung fehlgeschlagen {}: {}", pfad.filename().string(), e.what());
    return v;
  }
  const auto text = normalize::clean_ocr_text(v.gelesen->text);
  const auto einordnung =
      belegart::vor_dem_modell(text, true, [&] { return aus(charakter); }, false, std::nullopt);
  // From here on gelesen stays set even when the file is taken in, so the caller has the text
  // already.
  if (einordnung.kategorie != std::optional<std::string>("SONSTIGE")) return v;
  v.ueberspringen = true;
  v.grund = einordnung.grund;
  return v;
}


}  // namespace fendrel::bildurteil
