/*
 * Chooses how a stored file becomes text and merges the readings into one OcrResult. extract_text
 * tries Office first, then rejects empty files, then handles XML, and only then lets the leading
 * bytes correct the extension before branching to PDF or image. PDF pages keep their text layer
 * when it is long enough; the others are rendered and go through seite_lesen. Pages and images
 * share lesen_mit_regeln, which takes the two engines as callables, so Tesseract runs only when
 * Vision is out, fails or gives a doubtful reading. The engines are reached through Leser alone.
 */
#include "fendrel/ocr/router.hpp"


#include <algorithm>
#include <fstream>
#include <functional>

#include "fendrel/ocr/bildlesen.hpp"
#include "fendrel/ocr/erechnung.hpp"
#include "fendrel/ocr/fehler.hpp"
#include "fendrel/ocr/office.hpp"
#include "fendrel/ocr/pdf.hpp"
#include "fendrel/ocr/sprachen.hpp"
#include "fendrel/ocr/spracherkennung.hpp"
#include "fendrel/ocr/tesseract.hpp"
#include "fendrel/ocr/vision.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/core/logging_setup.hpp"

namespace fendrel::ocr {

namespace {
// The program's logger: its lines reach processing.log, the console only as -v says.
logging_setup::Logger& protokoll() {
  static logging_setup::Logger l = logging_setup::get_logger("ocr.router");
  return l;
}
}  // namespace

namespace fs = std::filesystem;

namespace {

std::string klein(std::string s) {
  // The detour through unsigned char is needed because std::tolower is undefined for negative
  // values, which the bytes of an umlaut can be where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Brings an extension to the spelling art_aus_bytes returns, so that a JPEG named .jpeg does not
// count as a mismatch.
std::string gleichnamig(const std::string& ext) {
  if (ext == ".jpeg") return ".jpg";
  if (ext == ".tiff") return ".tif";
  return ext;
}

class StandardLeser : public Leser {
 public:
  bool vision_verfuegbar() override { return vision_.available(); }
  bool vision_liest(const std::vector<std::string>& l) override { return vision_.liest(l); }
  OcrResult vision_bild(const cv::Mat& b, const std::vector<std::string>& l) override {
    return vision_.recognize_pil(b, l);
  }
  OcrResult vision_datei(const fs::path& p, const std::vector<std::string>& l) override {
    return vision_.recognize_image(p, l);
  }
  bool tesseract_verfuegbar() override { return tesseract_.available(); }
  OcrResult tesseract_bild(const cv::Mat& bild, const std::vector<std::string>& l,
                           int timeout) override {
    // A rendered page: prepared, read with all languages, re-read by language; no coarse rotation.
    cv::Mat vorbereitet = preprocess(bild);
    Lesung erste = ocr_image(vorbereitet, l, timeout);
    Lesung lesung = nachlesen(vorbereitet, erste, l, timeout);
    OcrResult r;
    r.text = lesung.text;
    r.engine = "tesseract";
    r.confidence = lesung.konfidenz;
    return r;
  }
  OcrResult tesseract_datei(const fs::path& p, const std::vector<std::string>& l,
                            int timeout) override {
    return tesseract_.recognize_image(p, l, timeout);
  }
  std::vector<std::string> sprachen(const std::vector<std::string>& gespeichert) override {
    return automatisch(gespeichert);
  }

 private:
  AppleVisionEngine vision_;
  TesseractEngine tesseract_;
};

// Asks whether Vision found enough text for the area, counted in code points rather than bytes. A
// page of 2480 x 3508 pixels has about 8.7 megapixels and needs 348 characters at 40 per
// megapixel. Below half a megapixel the floor of 20 applies, also when the size is 0.
bool abdeckung_reicht(const std::string& text, long long breite, long long hoehe) {
  const double megapixel = static_cast<double>(breite) * static_cast<double>(hoehe) / 1'000'000.0;
  const double noetig =
      std::max(VISION_MIN_ZEICHEN_JE_MEGAPIXEL * megapixel, VISION_MIN_ZEICHEN_ABSOLUT);
  return static_cast<double>(util::codepoint_length(text)) >= noetig;
}

// The decisions after a Vision reading; `tesseract` reads the same page or file.
OcrResult nach_vision(OcrResult vision, long long breite, long long hoehe, Leser& leser,
                      const std::function<OcrResult()>& tesseract) {
  // A reading without a confidence skips this test and is judged by its coverage below.
  if (vision.confidence && *vision.confidence < VISION_MIN_CONFIDENCE) {
    if (!leser.tesseract_verfuegbar()) {
      protokoll()->info("vision: niedrige Konfidenz {:.2f}, Tesseract nicht installiert",
                   *vision.confidence);
      return vision;
    }
    protokoll()->info("vision: niedrige Konfidenz {:.2f}, Tesseract liest", *vision.confidence);
    // At low confidence Tesseract's result replaces Vision's without a comparison, unlike in the
    // two cases below.
    return tesseract();
  }
  if (!abdeckung_reicht(vision.text, breite, hoehe)) {
    protokoll()->info("vision: {} Zeichen auf {:.1f} MP, zu wenig", util::codepoint_length(vision.text),
                 static_cast<double>(breite) * static_cast<double>(hoehe) / 1e6);
    if (!leser.tesseract_verfuegbar()) {
      protokoll()->info("vision: Tesseract nicht installiert, Vision bleibt");
      return vision;
    }
    // The second reading only competes here: it must have strictly more code points to win, a tie
    // keeps Vision, and a Tesseract failure is logged without losing the text already at hand.
    try {
      OcrResult t = tesseract();
      if (util::codepoint_length(t.text) > util::codepoint_length(vision.text)) return t;
    } catch (const std::exception& e) {
      protokoll()->warn("Tesseract-Zusatzlesung fehlgeschlagen ({}), Vision bleibt", e.what());
    }
    return vision;
  }
  // Reached with sufficient confidence and coverage. Length proves nothing in this case, so
  // Tesseract wins only if a language is recognised with certainty in its text.
  if (viel_text_ohne_sprache(vision.text) && leser.tesseract_verfuegbar()) {
    protokoll()->info("vision: viel Text ohne erkennbare Sprache, Tesseract liest zusätzlich");
    try {
      OcrResult t = tesseract();
      if (erkenne(t.text).sicher()) return t;
    } catch (const std::exception& e) {
      protokoll()->warn("Tesseract-Zusatzlesung fehlgeschlagen ({}), Vision bleibt", e.what());
    }
  }
  return vision;
}

OcrResult lesen_mit_regeln(bool mit_vision, long long breite, long long hoehe, Leser& leser,
                           const std::function<OcrResult()>& vision,
                           const std::function<OcrResult()>& tesseract) {
  // Without Vision there is nothing to fall back on, so Tesseract's exceptions go straight to the
  // caller.
  if (!mit_vision) return tesseract();
  try {
    return nach_vision(vision(), breite, hoehe, leser, tesseract);
  } catch (const std::exception& e) {
    protokoll()->warn("vision fehlgeschlagen ({}), Tesseract-Fallback", e.what());
  }
  return tesseract();
}

std::vector<std::string> ocr_sprachen(const LeseEinstellungen& e, Leser& leser, bool& mit_vision) {
  const auto konfiguriert = sprachliste(e.languages);
  // Vision is judged by the configured languages, while the list returned for reading comes from
  // leser.sprachen and may differ from it. Availability is asked only if Vision reads those
  // languages.
  mit_vision = leser.vision_liest(konfiguriert) && leser.vision_verfuegbar();
  return leser.sprachen(konfiguriert);
}

OcrResult pdf_lesen(const fs::path& path, const LeseEinstellungen& e, Leser& leser) {
  const auto seiten = extract_page_texts(path);
  bool mit_vision = false;
  const auto sprachen = ocr_sprachen(e, leser, mit_vision);
  std::vector<std::string> texte;
  std::vector<std::string> engines;  // of the recognised pages
  std::vector<double> konfidenzen;
  for (std::size_t i = 0; i < seiten.size(); ++i) {
    // The strip keeps a layer of mere white space from passing as text, yet the page is stored
    // unstripped. With the default of 32, a page of 31 characters is rendered and recognised. The
    // max with 0 matters because a negative setting would turn into a huge size_t and send every
    // page to recognition; at 0 every page keeps its layer.
    if (util::codepoint_length(util::strip(seiten[i])) >=
        static_cast<std::size_t>(std::max(e.min_text_layer_chars, 0))) {
      texte.push_back(seiten[i]);
      continue;
    }
    cv::Mat bild = render_page(path, static_cast<int>(i), e.dpi);
    OcrResult r = seite_lesen(bild, sprachen, mit_vision, e.timeout_seconds, leser);
    texte.push_back(r.text);
    engines.push_back(r.engine);
    // Only pages whose engine gave a confidence enter the average; text-layer pages and readings
    // without a value do not pull it down.
    if (r.confidence) konfidenzen.push_back(*r.confidence);
  }
  OcrResult out;
  out.page_count = static_cast<int>(seiten.size());
  // Also the case for a PDF without pages, which yields empty text and a page count of 0.
  if (engines.empty()) {
    out.engine = "text-layer";
  } else {
    const bool alle_erkannt = engines.size() == seiten.size();
    const bool eine_engine = std::all_of(engines.begin(), engines.end(),
                                         [&](const std::string& x) { return x == engines[0]; });
    // An engine is named only if it read every page. Three pages all read by "tesseract" give
    // "tesseract"; if one of them kept its text layer, or another engine read it, the result is
    // "mixed".
    out.engine = alle_erkannt && eine_engine ? engines[0] : "mixed";
    if (!konfidenzen.empty()) {
      double s = 0;
      for (double k : konfidenzen) s += k;
      out.confidence = s / static_cast<double>(konfidenzen.size());
    }
  }
  protokoll()->info("{}: {} Seiten, {} erkannt, Engine {}", path.filename().string(), seiten.size(),
               engines.size(), out.engine);
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < texte.size(); ++i) {
    if (i) out.text += "\n\n";
    // Offsets count code points in the joined text, not bytes, and a single page gets none. The 2
    // added below is the length of the blank-line separator: pages of 10 and 5 characters start at
    // 0 and 12. Changing the separator means changing that number too.
    if (texte.size() > 1) out.page_offsets.push_back(offset);
    out.text += texte[i];
    offset += static_cast<std::int64_t>(util::codepoint_length(texte[i])) + 2;
  }
  return out;
}

OcrResult bild_lesen(const fs::path& path, const LeseEinstellungen& e, Leser& leser) {
  bool mit_vision = false;
  const auto sprachen = ocr_sprachen(e, leser, mit_vision);
  long long breite = 0, hoehe = 0;
  // The size serves only the coverage test after a Vision reading, so it is not determined when
  // Tesseract reads alone. The image is opened for it only if bildgroesse returns nothing.
  if (mit_vision) {
    if (auto g = bildgroesse(path)) {
      breite = g->first;
      hoehe = g->second;
    } else {
      Bild b = oeffnen(path);
      breite = b.pixel.cols;
      hoehe = b.pixel.rows;
    }
  }
  return lesen_mit_regeln(
      mit_vision, breite, hoehe, leser, [&] { return leser.vision_datei(path, sprachen); },
      [&] { return leser.tesseract_datei(path, sprachen, e.timeout_seconds); });
}

}  // namespace

LeseEinstellungen lese_einstellungen(const config::Settings& settings) {
  LeseEinstellungen e;
  e.languages = settings.ocr.languages();
  e.dpi = static_cast<int>(settings.ocr.dpi());
  e.min_text_layer_chars = static_cast<int>(settings.ocr.min_text_layer_chars());
  e.timeout_seconds = static_cast<int>(settings.ocr.timeout_seconds());
  return e;
}

OcrResult extract_text(const fs::path& path, const config::Settings& settings) {
  return extract_text(path, lese_einstellungen(settings));
}

std::unique_ptr<Leser> standard_leser() { return std::make_unique<StandardLeser>(); }

std::optional<std::string> art_aus_bytes(std::string_view b) {
  // Cutting to 12 bytes makes a longer view give the same answer as the 12 bytes art_aus_inhalt
  // reads from a file.
  b = b.substr(0, std::min<std::size_t>(b.size(), 12));
  // In this container format the type mark stands at bytes 4 to 7 and the brand at 8 to 11, hence
  // the need for all 12 bytes. A brand not listed falls through to the other signatures.
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
    auto marke = b.substr(8, 4);
    if (marke == "heic" || marke == "heix" || marke == "mif1" || marke == "msf1") return ".heic";
  }
  if (b.substr(0, 4) == "%PDF") return ".pdf";
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return ".png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return ".jpg";
  // The explicit length of 4 is required because both marks contain a zero byte; built from the
  // bare literal, the view would end there and never match four bytes.
  if (b.size() >= 4 && (b.substr(0, 4) == std::string_view("II*\0", 4) ||
                        b.substr(0, 4) == std::string_view("MM\0*", 4)))
    return ".tif";
  return std::nullopt;
}

std::optional<std::string> art_aus_inhalt(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  char buf[12];
  in.read(buf, sizeof buf);
  // A file shorter than 12 bytes sets the end and fail flags but not bad, so it is still examined
  // with the gcount bytes that arrived.
  if (in.bad()) return std::nullopt;
  return art_aus_bytes(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
}

OcrResult seite_lesen(const cv::Mat& bild, const std::vector<std::string>& languages,
                      bool mit_vision, int timeout_seconds, Leser& leser) {
  return lesen_mit_regeln(
      mit_vision, bild.cols, bild.rows, leser, [&] { return leser.vision_bild(bild, languages); },
      [&] { return leser.tesseract_bild(bild, languages, timeout_seconds); });
}

OcrResult extract_text(const fs::path& path, const LeseEinstellungen& einstellungen) {
  // The engines are created for this one call and must outlive the reading, which uses them by
  // reference.
  auto leser = standard_leser();
  return extract_text(path, einstellungen, *leser);
}

OcrResult extract_text(const fs::path& path, const LeseEinstellungen& einstellungen, Leser& leser) {
  std::string ext = klein(path.extension().string());
  // Decided before the empty-file test, so an empty file that counts as Office is left to
  // office_extract_text.
  if (is_office(path) || is_legacy_office(path)) return office_extract_text(path);
  std::error_code ec;
  // A path that is no regular file, or whose size cannot be read, does not count as empty and goes
  // on to the later steps.
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == 0 && !ec)
    throw NichtLesbar(path.filename().string() +
                          " ist leer (0 Bytes). Beim Herunterladen oder Kopieren ist nichts "
                          "angekommen. Die Datei "
                          "erneut aus der Quelle holen.",
                      "datei_leer");
  // XML leaves before the signature test: either it is a recognised e-invoice or the reading ends
  // with an error.
  if (ext == ".xml") {
    auto e = lies_xml_datei(path);
    if (!e)
      throw NichtLesbar(path.filename().string() +
                            " ist keine erkannte E-Rechnung (XRechnung als CII oder UBL, EN "
                            "16931). fendrel liest "
                            "eigenständige XML-Dateien nur als E-Rechnung.",
                        "e_rechnung_unbekannt");
    OcrResult r;
    r.text = e->text;
    r.engine = "text-layer";
    return r;
  }
  // The content outranks the name: a PNG stored as scan.pdf gets .png here and is read as an
  // image. Without a known signature the extension stands.
  if (auto art = art_aus_inhalt(path); art && *art != gleichnamig(ext)) {
    protokoll()->info("{}: Endung {} passt nicht, der Inhalt ist {}", path.filename().string(), ext,
                 *art);
    ext = *art;
  }
  if (ext == ".pdf") return pdf_lesen(path, einstellungen, leser);
  if (std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(), ext) != IMAGE_EXTENSIONS.end())
    return bild_lesen(path, einstellungen, leser);
  throw NichtLesbar(
      "Nicht unterstütztes Format: " + (ext.empty() ? std::string("ohne Endung") : ext) + " (" +
          path.filename().string() + "), auch der Dateiinhalt gibt kein bekanntes Format her.",
      "format_unbekannt");
}

}  // namespace fendrel::ocr
