#include "fendrel/ocr/pdf.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "fendrel/ocr/fehler.hpp"
#include "fendrel/core/pdfium_sperre.hpp"

namespace fendrel::ocr {

namespace fs = std::filesystem;

std::recursive_mutex& pdf_sperre() { return pdfium_sperre::PDFIUM_SPERRE(); }

namespace {

// poppler reports its errors through one global callback; under the lock
// the last message belongs to the call in progress.
std::string& letzter_fehler() {
  static std::string text;
  return text;
}

void fehler_merken(const std::string& msg, void*) { letzter_fehler() = msg; }

void callback_einrichten() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&fehler_merken, nullptr); });
}

std::string kleingeschrieben(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void pdf_ladefehler(const fs::path& path, const std::string& engine_text) {
  const std::string name = path.filename().string();
  if (kleingeschrieben(engine_text).find("password") != std::string::npos ||
      kleingeschrieben(engine_text).find("passwort") != std::string::npos)
    throw NichtLesbar(
        name +
            " ist passwortgeschützt, fendrel kann es nicht lesen. Das PDF ohne Schutz "
            "speichern und erneut ablegen.",
        "pdf_passwort");
  throw NichtLesbar(name + " ließ sich nicht öffnen (" + engine_text +
                        "). Die Datei ist wahrscheinlich beschädigt.",
                    "datei_defekt");
}

namespace {

// Opens the document; the caller holds the lock.
std::unique_ptr<poppler::document> oeffnen(const fs::path& path) {
  callback_einrichten();
  letzter_fehler().clear();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) pdf_ladefehler(path, "Datei nicht gefunden");
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
  if (!doc) {
    std::string text = letzter_fehler();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    pdf_ladefehler(path, text.empty() ? "unbekannter Fehler" : text);
  }
  if (doc->is_locked()) pdf_ladefehler(path, "Incorrect password");
  return doc;
}

std::unique_ptr<poppler::page> seite(poppler::document& doc, const fs::path& path, int index) {
  if (index < 0 || index >= doc.pages())
    throw std::out_of_range("Seite " + std::to_string(index) + " gibt es in " +
                            path.filename().string() + " nicht");
  std::unique_ptr<poppler::page> p(doc.create_page(index));
  if (!p) throw std::out_of_range("Seite " + std::to_string(index) + " nicht lesbar");
  return p;
}

int drehung_von(const poppler::page& p) {
  switch (p.orientation()) {
    case poppler::page::landscape:
      return 90;
    case poppler::page::upside_down:
      return 180;
    case poppler::page::seascape:
      return 270;
    default:
      return 0;
  }
}

std::string utf8(const poppler::ustring& u) {
  auto bytes = u.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

double runde5(double v) { return std::round(v * 100000.0) / 100000.0; }

}  // namespace

std::vector<std::string> extract_page_texts(const fs::path& path) {
  std::lock_guard lock(pdf_sperre());
  auto doc = oeffnen(path);
  std::vector<std::string> texte;
  const int n = doc->pages();
  texte.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<poppler::page> p(doc->create_page(i));
    texte.push_back(p ? utf8(p->text(poppler::rectf(), poppler::page::raw_order_layout))
                      : std::string());
  }
  return texte;
}

int page_count(const fs::path& path) {
  std::lock_guard lock(pdf_sperre());
  return oeffnen(path)->pages();
}

cv::Mat render_page(const fs::path& path, int page_index, int dpi) {
  std::lock_guard lock(pdf_sperre());
  auto doc = oeffnen(path);
  auto p = seite(*doc, path, page_index);
  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing |
                            poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_argb32);
  poppler::image img = renderer.render_page(p.get(), dpi, dpi);
  if (!img.is_valid() || img.width() <= 0 || img.height() <= 0)
    throw NichtLesbar(path.filename().string() + ": Seite " + std::to_string(page_index + 1) +
                          " ließ sich nicht darstellen.",
                      "datei_defekt");
  cv::Mat argb(img.height(), img.width(), CV_8UC4, const_cast<char*>(img.const_data()),
               static_cast<size_t>(img.bytes_per_row()));
  cv::Mat bgr;
  cv::cvtColor(argb, bgr, cv::COLOR_BGRA2BGR);  // copies out of poppler's buffer
  return bgr;
}

SeitenMass seitenmass(const fs::path& path, int page_index) {
  std::lock_guard lock(pdf_sperre());
  auto doc = oeffnen(path);
  auto p = seite(*doc, path, page_index);
  auto r = p->page_rect(poppler::crop_box);
  return {r.width(), r.height(), drehung_von(*p)};
}

Textebene textebene(const fs::path& path, int page_index) {
  std::lock_guard lock(pdf_sperre());
  auto doc = oeffnen(path);
  auto p = seite(*doc, path, page_index);
  Textebene ebene;
  ebene.drehung = drehung_von(*p);
  auto r = p->page_rect(poppler::crop_box);
  const double w = r.width(), h = r.height();  // unrotated
  if (w <= 0 || h <= 0) return ebene;
  for (auto& box : p->text_list()) {
    std::string text = utf8(box.text());
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
    // poppler gives boxes in the rotated page's space, from its top-left
    // corner; turn both corners back into the unrotated page.
    auto bb = box.bbox();
    double xs[2] = {bb.left(), bb.right()}, ys[2] = {bb.top(), bb.bottom()};
    double ux[2], uy[2];
    for (int i = 0; i < 2; ++i) {
      double X = xs[i], Y = ys[i];
      switch (ebene.drehung) {
        case 90:
          ux[i] = Y;
          uy[i] = h - X;
          break;
        case 180:
          ux[i] = w - X;
          uy[i] = h - Y;
          break;
        case 270:
          ux[i] = w - Y;
          uy[i] = X;
          break;
        default:
          ux[i] = X;
          uy[i] = Y;
      }
    }
    double left = std::min(ux[0], ux[1]), right = std::max(ux[0], ux[1]);
    double top = std::min(uy[0], uy[1]), bottom = std::max(uy[0], uy[1]);
    if (right - left <= 0 || bottom - top <= 0) continue;
    ebene.stuecke.push_back({std::move(text), runde5(left / w), runde5(top / h),
                             runde5((right - left) / w), runde5((bottom - top) / h)});
  }
  return ebene;
}

util::Json to_json(const Textebene& ebene) {
  util::Json stuecke = util::Json::array();
  for (const auto& s : ebene.stuecke)
    stuecke.push_back({{"text", s.text}, {"x", s.x}, {"y", s.y}, {"b", s.b}, {"h", s.h}});
  return {{"drehung", ebene.drehung}, {"stuecke", std::move(stuecke)}};
}

}  // namespace fendrel::ocr
