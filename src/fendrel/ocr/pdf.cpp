#include "fendrel/ocr/pdf.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <semaphore>
#include <thread>

#include "fendrel/ocr/bildcodec.hpp"
#include "fendrel/ocr/fehler.hpp"
#include "fendrel/ocr/programmlauf.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/pdfium_sperre.hpp"

namespace fendrel::ocr {

namespace fs = std::filesystem;

std::recursive_mutex& pdf_sperre() { return pdfium_sperre::PDFIUM_SPERRE(); }

namespace {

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

std::vector<std::string> extract_page_texts(const fs::path& path) {
  const auto& modul = pdfbild::funktionen();
  std::lock_guard lock(pdf_sperre());
  return modul.seitentexte(path);
}

int page_count(const fs::path& path) {
  const auto& modul = pdfbild::funktionen();
  std::lock_guard lock(pdf_sperre());
  return modul.seitenzahl(path);
}

cv::Mat render_page(const fs::path& path, int page_index, int dpi) {
  const auto& modul = pdfbild::funktionen();
  std::lock_guard lock(pdf_sperre());
  cv::Mat bgr;
  auto empfang = [](void* ziel, const pdfbild::Seitenpixel& px) {
    cv::Mat bgra(px.hoehe, px.breite, CV_8UC4, const_cast<unsigned char*>(px.daten), px.zeilenbreite);
    cv::cvtColor(bgra, *static_cast<cv::Mat*>(ziel), cv::COLOR_BGRA2BGR);  // copies out of poppler's buffer
  };
  if (!modul.darstellen(path, page_index, dpi, &bgr, empfang))
    throw NichtLesbar(path.filename().string() + ": Seite " + std::to_string(page_index + 1) +
                          " ließ sich nicht darstellen.",
                      "datei_defekt");
  return bgr;
}

int vorschau_dpi(int dpi) {
  for (int stufe : {72, 100, 150, 200})
    if (dpi <= stufe) return stufe;
  return 300;
}

namespace {

// What a page may unpack to before it is drawn for a preview: content
// streams of a real page are kilobytes to a few megabytes, a scan at 600 dpi
// states about 100 MB of pixels; a bomb states or unpacks to gigabytes.
constexpr std::uint64_t INHALT_HOECHSTENS = 64ULL << 20;
constexpr std::uint64_t BILDER_HOECHSTENS = 768ULL << 20;

// Refuses a page by what it states or unpacks to before any drawing starts,
// so that a bomb costs a fraction of a second instead of the render's time
// limit, and says so in a sentence.
void entpackt_pruefen(const fs::path& path, int page_index) {
  const auto& modul = pdfbild::funktionen();
  // qpdf keeps no state between calls: no need to wait behind a page that
  // poppler is drawing under the PDF lock.
  const int befund = modul.seite_entpackt(path, page_index, INHALT_HOECHSTENS, BILDER_HOECHSTENS);
  if (befund == 0) return;
  const auto mb = (befund == 1 ? BILDER_HOECHSTENS : INHALT_HOECHSTENS) >> 20;
  throw NichtLesbar(i18n::formatieren(
                        befund == 1 ? i18n::gettext("Seite %(seite)s enthält Bilder von mehr als %(mb)s MB. Eine so "
                                                    "große Seite wird nicht als Vorschau gezeigt.")
                                    : i18n::gettext("Seite %(seite)s entpackt sich zu mehr als %(mb)s MB. Eine so "
                                                    "große Seite wird nicht als Vorschau gezeigt."),
                        {{"seite", page_index + 1}, {"mb", mb}}),
                    "datei_defekt");
}

// The pixels a preview holds at most. A page metres wide at the asked
// resolution would need gigabytes, which the renderer does not draw (it
// answers with a single pixel); such a page is drawn at a lower resolution.
constexpr double BILDPUNKTE_HOECHSTENS = 25e6;

// The resolution that keeps a page within BILDPUNKTE_HOECHSTENS, at most `dpi`.
int aufloesung_fuer(const SeitenMass& mass, int dpi) {
  const double flaeche = mass.breite * mass.hoehe / (72.0 * 72.0);  // square inches
  if (!(flaeche > 0) || flaeche * dpi * dpi <= BILDPUNKTE_HOECHSTENS) return dpi;
  return std::max(1, static_cast<int>(std::sqrt(BILDPUNKTE_HOECHSTENS / flaeche)));
}

// A drawn page much smaller than its size states is no preview: refused
// with the sentence why, not shown as a dot.
void groesse_pruefen(const cv::Mat& bild, const SeitenMass& mass, int dpi, int page_index) {
  const double breite = std::min(mass.breite, mass.hoehe) * dpi / 72.0;
  if (breite < 8 || std::min(bild.cols, bild.rows) * 2 >= breite) return;
  throw NichtLesbar(i18n::formatieren(i18n::gettext("Seite %(seite)s ließ sich in ihrer Größe nicht als Vorschau darstellen."),
                                      {{"seite", page_index + 1}}),
                    "datei_defekt");
}

cv::Mat darstellen_mit_programm(const fs::path& path, int page_index, int dpi, std::chrono::milliseconds frist);

}  // namespace

cv::Mat vorschau_darstellen(const fs::path& path, int page_index, int dpi, std::chrono::milliseconds frist) {
  entpackt_pruefen(path, page_index);
  std::optional<SeitenMass> mass;
  try {
    mass = seitenmass(path, page_index);
  } catch (const std::exception&) {
    // a missing page or a broken file: the renderer tells what is wrong
  }
  if (mass) dpi = aufloesung_fuer(*mass, dpi);
  cv::Mat bild = darstellen_mit_programm(path, page_index, dpi, frist);
  if (mass) groesse_pruefen(bild, *mass, dpi, page_index);
  return bild;
}

namespace {

cv::Mat darstellen_mit_programm(const fs::path& path, int page_index, int dpi, std::chrono::milliseconds frist) {
  static const auto programm = auf_suchpfad("pdftoppm");
  if (!programm) return render_page(path, page_index, dpi);
  // Each child holds a whole page in memory: a few at once.
  static std::counting_semaphore<64> plaetze(
      static_cast<std::ptrdiff_t>(std::clamp(std::thread::hardware_concurrency() / 4, 2u, 8u)));
  plaetze.acquire();
  struct Frei {
    ~Frei() { plaetze.release(); }
  } frei;
  const auto seite = std::to_string(page_index + 1);
  // a relative name beginning with "-" would be read as an option
  const auto datei = path.is_absolute() ? path : fs::path(".") / path;
  const auto lauf = programm_ausfuehren(
      *programm, {"-f", seite, "-l", seite, "-r", std::to_string(dpi), "-png", "-singlefile", datei.string()}, frist);
  const auto name = path.filename().string();
  if (lauf.zeit_ueberschritten)
    throw NichtLesbar(name + ": Seite " + seite + " braucht zu lange zum Darstellen.", "datei_defekt");
  cv::Mat bild = lauf.exit_code == 0 ? bildcodec::dekodieren(lauf.out) : cv::Mat();
  if (bild.empty())
    throw NichtLesbar(name + ": Seite " + seite + " ließ sich nicht darstellen.", "datei_defekt");
  if (bild.channels() == 1) cv::cvtColor(bild, bild, cv::COLOR_GRAY2BGR);
  if (bild.channels() == 4) cv::cvtColor(bild, bild, cv::COLOR_BGRA2BGR);
  return bild;
}

}  // namespace

SeitenMass seitenmass(const fs::path& path, int page_index) {
  const auto& modul = pdfbild::funktionen();
  std::lock_guard lock(pdf_sperre());
  return modul.seitenmass(path, page_index);
}

Textebene textebene(const fs::path& path, int page_index) {
  const auto& modul = pdfbild::funktionen();
  std::lock_guard lock(pdf_sperre());
  return modul.textebene(path, page_index);
}

std::vector<PdfAnhang> anhaenge(const fs::path& path, std::size_t max_bytes) {
  const auto& modul = pdfbild::funktionen();
  std::lock_guard lock(pdf_sperre());
  return modul.anhaenge(path, max_bytes);
}

util::Json to_json(const Textebene& ebene) {
  util::Json stuecke = util::Json::array();
  for (const auto& s : ebene.stuecke)
    stuecke.push_back({{"text", s.text}, {"x", s.x}, {"y", s.y}, {"b", s.b}, {"h", s.h}});
  return {{"drehung", ebene.drehung}, {"stuecke", std::move(stuecke)}};
}

}  // namespace fendrel::ocr
