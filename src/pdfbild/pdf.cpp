// Pages, text and rendering through poppler, inside the reading module.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "pdfbild/modul.hpp"

namespace fendrel::pdfbild_modul {

namespace fs = std::filesystem;
using ocr::SeitenMass;
using ocr::Textebene;

namespace {

// poppler reports its errors through one global callback; under the
// program's PDF lock the last message belongs to the call in progress.
std::string& letzter_fehler() {
  // The function-local static is built on first use and shared by every document opened in this
  // module. It has no lock of its own, so it relies on the PDF lock being held.
  static std::string text;
  return text;
}

// Each message overwrites the one before, so a load that reports several errors hands only the
// last one to ladefehler.
void fehler_merken(const std::string& msg, void*) { letzter_fehler() = msg; }

void callback_einrichten() {
  // The callback is global to the process, so it is registered once, however many documents are
  // opened.
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&fehler_merken, nullptr); });
}

// Opens the document; the caller holds the lock.
std::unique_ptr<poppler::document> oeffnen(const fs::path& path) {
  callback_einrichten();
  // Cleared before loading, otherwise a failure without a message of its own would be reported
  // with the text of an earlier document.
  letzter_fehler().clear();
  std::error_code ec;
  // With the error_code overload a path that cannot be queried counts as not being a regular file
  // instead of throwing. Directories end here too.
  if (!fs::is_regular_file(path, ec)) ladefehler(path, "Datei nicht gefunden");
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
  if (!doc) {
    std::string text = letzter_fehler();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    ladefehler(path, text.empty() ? "unbekannter Fehler" : text);
  }
  // An encrypted file still yields a document object when the password is missing, so the null
  // check above does not catch it.
  if (doc->is_locked()) ladefehler(path, "Incorrect password");
  return doc;
}

// The index counts from 0, so a document of 3 pages accepts 0 to 2. The page refers to its
// document: callers declare doc first, so that the page is destroyed before it.
std::unique_ptr<poppler::page> seite(poppler::document& doc, const fs::path& path, int index) {
  if (index < 0 || index >= doc.pages())
    throw std::out_of_range("Seite " + std::to_string(index) + " gibt es in " +
                            path.filename().string() + " nicht");
  std::unique_ptr<poppler::page> p(doc.create_page(index));
  if (!p) throw std::out_of_range("Seite " + std::to_string(index) + " nicht lesbar");
  return p;
}

// Upright pages fall into the default branch. The result is one of 0, 90, 180 and 270, the values
// the switch in textebene tells apart.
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

// Rounds to five decimals: 0.0833333 becomes 8333.33, then 8333, then 0.08333.
double runde5(double v) { return std::round(v * 100000.0) / 100000.0; }

}  // namespace

// The result has one entry per page, in page order. A page that cannot be created gives an empty
// string, since leaving it out would shift the index of every later page.
std::vector<std::string> seitentexte(const fs::path& path) {
  auto doc = oeffnen(path);
  std::vector<std::string> texte;
  const int n = doc->pages();
  // A negative count would turn into a huge size_t, hence the lower bound of 0.
  texte.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<poppler::page> p(doc->create_page(i));
    // An empty rectangle asks poppler for the text of the whole page.
    texte.push_back(p ? utf8(p->text(poppler::rectf(), poppler::page::raw_order_layout))
                      : std::string());
  }
  return texte;
}

int seitenzahl(const fs::path& path) { return oeffnen(path)->pages(); }

// The pixels belong to img and are gone when this method returns, so empfang has to copy or use
// them during the call. Without a usable picture the result is false and empfang is not called.
bool darstellen(const fs::path& path, int page_index, int dpi, void* ziel, ocr::pdfbild::Pixelempfang empfang) {
  auto doc = oeffnen(path);
  auto p = seite(*doc, path, page_index);
  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing |
                            poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_argb32);
  poppler::image img = renderer.render_page(p.get(), dpi, dpi);
  if (!img.is_valid() || img.width() <= 0 || img.height() <= 0) return false;
  // argb32 lies in memory as blue, green, red, alpha on this machine's byte order.
  empfang(ziel, {img.width(), img.height(), static_cast<std::size_t>(img.bytes_per_row()),
                 reinterpret_cast<const unsigned char*>(img.const_data())});
  return true;
}

// Width and height are those of the unrotated crop box, with the rotation beside them: a page of
// 595 by 842 shown sideways stays 595 by 842 with 90.
SeitenMass seitenmass(const fs::path& path, int page_index) {
  auto doc = oeffnen(path);
  auto p = seite(*doc, path, page_index);
  auto r = p->page_rect(poppler::crop_box);
  return {r.width(), r.height(), drehung_von(*p)};
}

Textebene textebene(const fs::path& path, int page_index) {
  auto doc = oeffnen(path);
  auto p = seite(*doc, path, page_index);
  Textebene ebene;
  ebene.drehung = drehung_von(*p);
  auto r = p->page_rect(poppler::crop_box);
  const double w = r.width(), h = r.height();  // unrotated
  // Both values divide the coordinates below. An empty crop box therefore returns the rotation
  // with no text pieces.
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
      // Example for 90 with w = 600 and h = 800: the corner X = 100, Y = 50 becomes ux = 50, uy =
      // 700.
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
    // Turning can swap the corners: X from 100 to 200 gives uy 700 and 600 in that example, so the
    // smaller one is taken as the top.
    double left = std::min(ux[0], ux[1]), right = std::max(ux[0], ux[1]);
    double top = std::min(uy[0], uy[1]), bottom = std::max(uy[0], uy[1]);
    if (right - left <= 0 || bottom - top <= 0) continue;
    ebene.stuecke.push_back({std::move(text), runde5(left / w), runde5(top / h),
                             runde5((right - left) / w), runde5((bottom - top) / h)});
  }
  return ebene;
}

}  // namespace fendrel::pdfbild_modul
