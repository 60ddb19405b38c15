#include "fendrel/ocr/tesseract.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <chrono>
#include <cmath>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <random>
#include <sstream>

#include "fendrel/ocr/bildcodec.hpp"
#include "fendrel/ocr/bildlesen.hpp"
#include "fendrel/ocr/fehler.hpp"
#include "fendrel/ocr/papierbereich.hpp"
#include "fendrel/ocr/programmlauf.hpp"
#include "fendrel/ocr/sprachdaten.hpp"
#include "fendrel/ocr/sprachen.hpp"
#include "fendrel/ocr/spracherkennung.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::ocr {

namespace {
// The program's logger: its lines reach processing.log, the console only as -v says.
logging_setup::Logger& protokoll() {
  static logging_setup::Logger l = logging_setup::get_logger("ocr.tesseract");
  return l;
}
}  // namespace

namespace fs = std::filesystem;

namespace {

struct Zustand {
  std::mutex m;
  std::optional<fs::path> datenordner;
  std::optional<fs::path> programm;
  std::optional<fs::path> tessdata;     // --tessdata-dir, nothing for the program's own
  std::optional<fs::path> systemdaten;  // the program's own language folder, as it reports it
  bool sprachen_bekannt = false;
  std::optional<std::set<std::string>> sprachen;
  bool vorgegeben = false;
  std::optional<fs::path> vorgabe;
  bool eingerichtet = false;
  // The finding handed to reading workers, for this data folder and program.
  std::optional<util::Json> befund;
  fs::path befund_datenordner;
  std::optional<fs::path> befund_programm;
};

Zustand& zustand() {
  static Zustand z;
  return z;
}

std::vector<std::string> basis_argumente(const std::optional<fs::path>& tessdata) {
  if (!tessdata) return {};
  return {"--tessdata-dir", tessdata->string()};
}

std::string verbinden(const std::vector<std::string>& teile, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < teile.size(); ++i) {
    if (i) out += sep;
    out += teile[i];
  }
  return out;
}

// A temporary image file for one call, removed at scope end.
class Bilddatei {
 public:
  explicit Bilddatei(const cv::Mat& bild) {
    static std::atomic<unsigned> zaehler{0};
    std::ostringstream name;
    name << "fendrel-ocr-" << ::getpid() << "-" << zaehler++ << "-" << std::random_device{}()
         << ".pnm";
    pfad_ = fs::temp_directory_path() / name.str();
    auto daten = bildcodec::pnm(bild);
    std::ofstream out(pfad_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(daten.data()), static_cast<std::streamsize>(daten.size()));
    out.close();
    if (daten.empty() || !out) {
      std::error_code ec;
      fs::remove(pfad_, ec);
      throw TesseractError("Bild für die Texterkennung nicht schreibbar");
    }
  }
  ~Bilddatei() {
    std::error_code ec;
    fs::remove(pfad_, ec);
  }
  const fs::path& pfad() const { return pfad_; }

 private:
  fs::path pfad_;
};

struct Aufruf {
  fs::path programm;
  std::optional<fs::path> tessdata;
};

// The set-up runs once here; later only availability checks and a reported
// data folder repeat it, not every recognition call.
Aufruf aufruf_vorbereiten() {
  bool eingerichtet = false;
  {
    std::lock_guard lock(zustand().m);
    eingerichtet = zustand().eingerichtet;
  }
  if (!eingerichtet) einrichten();
  std::lock_guard lock(zustand().m);
  if (!zustand().programm) throw TesseractError("Tesseract ist nicht installiert.");
  return {*zustand().programm, zustand().tessdata};
}

[[noreturn]] void zeit_ueberschritten(int timeout_seconds) {
  throw NichtLesbar("Texterkennung hat die Frist von " + std::to_string(timeout_seconds) +
                        " Sekunden überschritten, die Seite gilt als nicht lesbar.",
                    "ocr_zeit");
}

std::vector<std::string> tsv_felder(const std::string& zeile) {
  std::vector<std::string> f;
  std::size_t start = 0;
  while (true) {
    auto tab = zeile.find('\t', start);
    f.push_back(zeile.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return f;
}

bool leer(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// Every Tesseract child runs on one thread: its own OpenMP threads would
// oversubscribe the cores many times over when the read-ahead pool runs
// several readings at once (calls then hit their time limit); the pool
// provides the parallelism.
Programmlauf tesseract_lauf(const fs::path& programm, const std::vector<std::string>& args,
                            std::chrono::milliseconds frist, std::size_t max_output = 256u << 20) {
  return programm_ausfuehren(programm, args, frist, max_output, {"OMP_THREAD_LIMIT=1"});
}

void seitenmodus_anhaengen(std::vector<std::string>& args, std::optional<int> seitenmodus) {
  if (seitenmodus) args.insert(args.end(), {"--psm", std::to_string(*seitenmodus)});
}

// One `--list-langs` run; nothing when the program could not be run.
std::optional<Programmlauf> sprachliste_fragen(const fs::path& programm,
                                               const std::optional<fs::path>& tessdata) {
  try {
    auto args = basis_argumente(tessdata);
    args.push_back("--list-langs");
    return tesseract_lauf(programm, args, std::chrono::seconds(15), 1 << 20);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The program's own language folder, quoted in the head line of the list.
std::optional<fs::path> systemordner_aus(const std::optional<Programmlauf>& lauf) {
  if (!lauf) return std::nullopt;
  auto text = lauf->out + lauf->err;
  auto a = text.find('"');
  auto b = a == std::string::npos ? a : text.find('"', a + 1);
  if (b == std::string::npos) return std::nullopt;
  return fs::path(text.substr(a + 1, b - a - 1));
}

// The codes below the head line; nothing when the program could not say.
std::optional<std::set<std::string>> sprachen_aus(const std::optional<Programmlauf>& lauf) {
  if (!lauf || lauf->zeit_ueberschritten || lauf->exit_code != 0 || lauf->out.empty())
    return std::nullopt;
  std::set<std::string> codes;
  std::istringstream in(lauf->out);
  std::string zeile;
  std::getline(in, zeile);  // "List of available languages ..."
  while (std::getline(in, zeile)) {
    auto a = zeile.find_first_not_of(" \t\r");
    auto b = zeile.find_last_not_of(" \t\r");
    if (a != std::string::npos) codes.insert(zeile.substr(a, b - a + 1));
  }
  return codes;
}

util::Json pfad_json(const std::optional<fs::path>& p) {
  return p ? util::bytes_als_json(p->string()) : util::Json(nullptr);
}

std::optional<fs::path> pfad_aus(const util::Json& j) {
  if (j.is_null()) return std::nullopt;
  return fs::path(util::bytes_aus_json(j));
}


cv::Mat drehen(const cv::Mat& bild, int r) {
  cv::Mat out;
  switch (r) {
    case 90:
      cv::rotate(bild, out, cv::ROTATE_90_CLOCKWISE);
      return out;
    case 180:
      cv::rotate(bild, out, cv::ROTATE_180);
      return out;
    case 270:
      cv::rotate(bild, out, cv::ROTATE_90_COUNTERCLOCKWISE);
      return out;
    default:
      return bild;
  }
}

}  // namespace

void tesseract_programm_vorgeben(std::optional<fs::path> programm) {
  {
    std::lock_guard lock(zustand().m);
    zustand().vorgegeben = true;
    zustand().vorgabe = std::move(programm);
    zustand().systemdaten.reset();
  }
  einrichten();
}

void tesseract_programm_zuruecksetzen() {
  {
    std::lock_guard lock(zustand().m);
    zustand().vorgegeben = false;
    zustand().vorgabe.reset();
    zustand().systemdaten.reset();
  }
  einrichten();
}

std::optional<fs::path> tesseract_pfad() {
  {
    std::lock_guard lock(zustand().m);
    if (zustand().vorgegeben) return zustand().vorgabe;
  }
  // No program is shipped inside the package on this system: the one on the search path.
  return auf_suchpfad("tesseract");
}

std::optional<fs::path> einrichten() {
  auto programm = tesseract_pfad();
  std::optional<fs::path> datenordner;
  {
    std::lock_guard lock(zustand().m);
    zustand().programm = programm;
    zustand().eingerichtet = true;
    datenordner = zustand().datenordner;
    zustand().tessdata.reset();
    zustand().sprachen_bekannt = false;
    zustand().sprachen.reset();
    zustand().befund.reset();
  }
  if (programm && datenordner) {
    // The downloaded data and the program's own language folder become one
    // folder, since Tesseract reads exactly one.
    std::optional<fs::path> systemdaten;
    {
      std::lock_guard lock(zustand().m);
      systemdaten = zustand().systemdaten;
    }
    if (!systemdaten) {
      systemdaten = systemordner_aus(sprachliste_fragen(*programm, std::nullopt));
      std::lock_guard lock(zustand().m);
      zustand().systemdaten = systemdaten;
    }
    if (auto ordner = einsatzbereit(*datenordner, systemdaten)) {
      std::lock_guard lock(zustand().m);
      zustand().tessdata = ordner;
    }
  }
  return programm;
}

void datenordner_melden(const fs::path& datenordner) {
  {
    std::lock_guard lock(zustand().m);
    zustand().datenordner = datenordner;
  }
  einrichten();
}

std::optional<fs::path> tessdata_ordner() {
  std::lock_guard lock(zustand().m);
  return zustand().tessdata;
}

std::optional<std::set<std::string>> tesseract_sprachen() {
  {
    std::lock_guard lock(zustand().m);
    if (zustand().sprachen_bekannt) return zustand().sprachen;
  }
  auto programm = einrichten();
  std::optional<std::set<std::string>> ergebnis = std::set<std::string>{};
  if (programm) ergebnis = sprachen_aus(sprachliste_fragen(*programm, tessdata_ordner()));
  std::lock_guard lock(zustand().m);
  zustand().sprachen_bekannt = true;
  zustand().sprachen = ergebnis;
  return ergebnis;
}

util::Json tesseract_befund(const fs::path& datenordner) {
  const auto programm = tesseract_pfad();
  {
    std::lock_guard lock(zustand().m);
    auto& z = zustand();
    if (z.befund && z.befund_datenordner == datenordner && z.befund_programm == programm)
      return *z.befund;
  }
  // The same answers a worker would get from datenordner_melden and
  // tesseract_sprachen; without a data folder of its own the program's list
  // answers both questions from one run.
  std::optional<fs::path> systemdaten, tessdata;
  std::optional<std::set<std::string>> sprachen = std::set<std::string>{};
  if (programm) {
    auto lauf = sprachliste_fragen(*programm, std::nullopt);
    systemdaten = systemordner_aus(lauf);
    tessdata = einsatzbereit(datenordner, systemdaten);
    sprachen = sprachen_aus(tessdata ? sprachliste_fragen(*programm, tessdata) : lauf);
  }
  util::Json b{{"datenordner", pfad_json(datenordner)},
               {"programm", pfad_json(programm)},
               {"systemdaten", pfad_json(systemdaten)},
               {"tessdata", pfad_json(tessdata)},
               {"sprachen", sprachen ? util::Json(*sprachen) : util::Json(nullptr)}};
  std::lock_guard lock(zustand().m);
  auto& z = zustand();
  z.befund = b;
  z.befund_datenordner = datenordner;
  z.befund_programm = programm;
  return b;
}

bool tesseract_befund_uebernehmen(const util::Json& befund, const fs::path& datenordner) {
  try {
    if (!befund.is_object()) return false;
    const auto programm = tesseract_pfad();
    if (pfad_aus(befund.at("datenordner")) != datenordner || pfad_aus(befund.at("programm")) != programm)
      return false;
    auto systemdaten = pfad_aus(befund.at("systemdaten"));
    auto tessdata = pfad_aus(befund.at("tessdata"));
    std::optional<std::set<std::string>> sprachen;
    if (!befund.at("sprachen").is_null()) sprachen = befund.at("sprachen").get<std::set<std::string>>();
    std::lock_guard lock(zustand().m);
    auto& z = zustand();
    z.datenordner = datenordner;
    z.programm = programm;
    z.eingerichtet = true;
    z.systemdaten = systemdaten;
    z.tessdata = tessdata;
    z.sprachen_bekannt = true;
    z.sprachen = sprachen;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TesseractEngine::available() { return einrichten().has_value(); }

cv::Mat auf_arbeitsgroesse(const cv::Mat& bild) {
  const long long p = static_cast<long long>(bild.cols) * bild.rows;
  if (p <= MAX_OCR_PIXEL) return bild;
  const double f = std::sqrt(static_cast<double>(MAX_OCR_PIXEL) / static_cast<double>(p));
  const int w = std::max(1, static_cast<int>(std::floor(bild.cols * f)));
  const int h = std::max(1, static_cast<int>(std::floor(bild.rows * f)));
  cv::Mat out;
  cv::resize(bild, out, cv::Size(w, h), 0, 0, cv::INTER_LANCZOS4);
  return out;
}

cv::Mat preprocess(const cv::Mat& bild, int orientierung) {
  cv::Mat m = aufrichten(auf_arbeitsgroesse(bild), orientierung);
  cv::Mat grau;
  switch (m.channels()) {
    case 1:
      grau = m.clone();
      break;
    case 4:
      cv::cvtColor(m, grau, cv::COLOR_BGRA2GRAY);
      break;
    default:
      cv::cvtColor(m, grau, cv::COLOR_BGR2GRAY);
  }
  double lo = 0, hi = 0;
  cv::minMaxLoc(grau, &lo, &hi);
  if (hi > lo) grau.convertTo(grau, CV_8U, 255.0 / (hi - lo), -lo * 255.0 / (hi - lo));
  if (std::min(grau.cols, grau.rows) < 1000 && std::max(grau.cols, grau.rows) < 2000) {
    cv::Mat gross;
    cv::resize(grau, gross, cv::Size(grau.cols * 2, grau.rows * 2), 0, 0, cv::INTER_LANCZOS4);
    return gross;
  }
  return grau;
}

Ausrichtung ausrichtung_erkennen(const cv::Mat& bild, int timeout_seconds) {
  try {
    auto a = aufruf_vorbereiten();
    Bilddatei datei(bild);
    auto args = std::vector<std::string>{datei.pfad().string(), "stdout"};
    auto basis = basis_argumente(a.tessdata);
    args.insert(args.end(), basis.begin(), basis.end());
    args.insert(args.end(), {"--psm", "0"});
    auto lauf = tesseract_lauf(a.programm, args, std::chrono::seconds(timeout_seconds));
    if (lauf.zeit_ueberschritten || lauf.exit_code != 0) return {};
    auto pos = lauf.out.find("Rotate: ");
    if (pos == std::string::npos) return {};
    Ausrichtung out;
    int r = std::atoi(lauf.out.c_str() + pos + 8);
    if (auto k = lauf.out.find("Orientation confidence: "); k != std::string::npos)
      out.konfidenz = std::atof(lauf.out.c_str() + k + 24);
    // An answer below the threshold, or one without a confidence, is no
    // answer: an unsure detector has turned upright receipts upside down.
    if (out.konfidenz < MIN_AUSRICHTUNG_SICHERHEIT) return {};
    out.drehung = ((r % 360) + 360) % 360;
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<Wort> ocr_woerter(const cv::Mat& bild, const std::vector<std::string>& languages,
                              int timeout_seconds, std::optional<int> seitenmodus) {
  auto a = aufruf_vorbereiten();
  Bilddatei datei(bild);
  std::vector<std::string> args{datei.pfad().string(), "stdout"};
  auto basis = basis_argumente(a.tessdata);
  args.insert(args.end(), basis.begin(), basis.end());
  if (!languages.empty()) args.insert(args.end(), {"-l", verbinden(languages, "+")});
  seitenmodus_anhaengen(args, seitenmodus);
  args.push_back("tsv");
  auto lauf = tesseract_lauf(a.programm, args, std::chrono::seconds(timeout_seconds));
  if (lauf.zeit_ueberschritten) zeit_ueberschritten(timeout_seconds);
  if (lauf.exit_code != 0) {
    std::string err = lauf.err.substr(0, 500);
    throw TesseractError("Tesseract endete mit Code " + std::to_string(lauf.exit_code) + ": " +
                         err);
  }
  std::vector<Wort> woerter;
  std::istringstream in(lauf.out);
  std::string zeile;
  bool kopfzeile = true;
  while (std::getline(in, zeile)) {
    if (kopfzeile) {
      kopfzeile = false;
      if (zeile.rfind("level", 0) == 0) continue;
    }
    if (!zeile.empty() && zeile.back() == '\r') zeile.pop_back();
    auto f = tsv_felder(zeile);
    if (f.size() < 12) continue;
    try {
      Wort w;
      w.text = f[11];
      for (std::size_t i = 12; i < f.size(); ++i) w.text += "\t" + f[i];
      w.conf = std::stod(f[10]);
      if (leer(w.text) || w.conf < 0) continue;
      w.links = std::stoi(f[6]);
      w.oben = std::stoi(f[7]);
      w.breite = std::stoi(f[8]);
      w.hoehe = std::stoi(f[9]);
      w.zeile = {std::stoi(f[2]), std::stoi(f[3]), std::stoi(f[4])};
      woerter.push_back(std::move(w));
    } catch (const std::exception&) {
      continue;  // a malformed row is no word
    }
  }
  return woerter;
}

Lesung zeilen_aus_woertern(const std::vector<Wort>& woerter) {
  Lesung l;
  if (woerter.empty()) return l;
  double summe = 0;
  for (std::size_t i = 0; i < woerter.size(); ++i) {
    if (i > 0) l.text += woerter[i].zeile == woerter[i - 1].zeile ? " " : "\n";
    l.text += woerter[i].text;
    summe += woerter[i].conf;
  }
  l.konfidenz = summe / static_cast<double>(woerter.size()) / 100.0;
  return l;
}

Lesung ocr_image(const cv::Mat& bild, const std::vector<std::string>& languages,
                 int timeout_seconds, std::optional<int> seitenmodus) {
  return zeilen_aus_woertern(ocr_woerter(bild, languages, timeout_seconds, seitenmodus));
}

std::vector<std::string> nachlese_sprachen(const std::string& erster_text,
                                           const std::vector<std::string>& languages) {
  Befund befund = erkenne(erster_text);
  if (!befund.sicher()) return {};
  // The strongest language stood first already: the first reading had the
  // right main language. Short noisy text (a till receipt) often gives a
  // further language a share of its own, and reading a German receipt
  // again in Polish finds nothing the first reading missed.
  if (!languages.empty() && code_fuer(*befund.sprache) == languages.front()) return {};
  std::vector<std::string> gewaehlt;
  for (const auto& ui : befund.sprachen()) {
    auto code = code_fuer(ui);
    if (!code || std::find(languages.begin(), languages.end(), *code) == languages.end()) continue;
    if (std::find(gewaehlt.begin(), gewaehlt.end(), *code) != gewaehlt.end()) continue;
    gewaehlt.push_back(*code);
    if (gewaehlt.size() == MAX_NACHLESUNGEN) break;
  }
  if (gewaehlt.empty() ||
      (gewaehlt.size() == 1 && !languages.empty() && gewaehlt[0] == languages[0]))
    return {};
  const bool fremde_schrift =
      std::any_of(gewaehlt.begin(), gewaehlt.end(),
                  [](const std::string& c) { return c == "rus" || c == "ell"; });
  if (fremde_schrift && std::find(languages.begin(), languages.end(), "eng") != languages.end() &&
      std::find(gewaehlt.begin(), gewaehlt.end(), "eng") == gewaehlt.end() &&
      gewaehlt.size() < MAX_NACHLESUNGEN)
    gewaehlt.push_back("eng");
  return gewaehlt;
}

double ueberlappung(const Wort& a, const Wort& b) {
  const double x1 = std::max(a.links, b.links), y1 = std::max(a.oben, b.oben);
  const double x2 = std::min(a.links + a.breite, b.links + b.breite);
  const double y2 = std::min(a.oben + a.hoehe, b.oben + b.hoehe);
  if (x2 <= x1 || y2 <= y1) return 0;
  const double schnitt = (x2 - x1) * (y2 - y1);
  const double vereinigung =
      static_cast<double>(a.breite) * a.hoehe + static_cast<double>(b.breite) * b.hoehe - schnitt;
  return vereinigung <= 0 ? 0 : schnitt / vereinigung;
}

std::vector<Wort> zusammenfuehren(const std::vector<std::vector<Wort>>& lesungen) {
  if (lesungen.empty()) return {};
  std::vector<Wort> out;
  out.reserve(lesungen[0].size());
  for (const Wort& w : lesungen[0]) {
    const Wort* best = &w;
    for (std::size_t i = 1; i < lesungen.size(); ++i)
      for (const Wort& k : lesungen[i])
        if (k.conf > best->conf && ueberlappung(k, w) >= 0.5) best = &k;
    Wort neu = w;
    neu.text = best->text;
    neu.conf = best->conf;
    out.push_back(std::move(neu));
  }
  return out;
}

namespace {

// The readings a page may still have after its first: at most
// MAX_NACHLESUNGEN, whatever asks for them (a turn, the block layout,
// another language).
struct Lesebudget {
  std::size_t rest = MAX_NACHLESUNGEN;
  bool nehmen() {
    if (rest == 0) return false;
    --rest;
    return true;
  }
};

// A reading made with one language only: it stands for that language's
// re-reading instead of a second identical call.
struct Einsprachig {
  std::string code;
  const std::vector<Wort>* woerter = nullptr;
};

Lesung nachlesen_mit(const cv::Mat& bild, const Lesung& erste, const std::vector<std::string>& languages,
                     int timeout_seconds, std::optional<int> seitenmodus, const Einsprachig& schon,
                     Lesebudget& budget) {
  const auto sprachen = nachlese_sprachen(erste.text, languages);
  if (sprachen.empty()) return erste;
  std::vector<std::vector<Wort>> lesungen;
  for (const auto& code : sprachen) {
    if (schon.woerter && code == schon.code) {
      if (!schon.woerter->empty()) lesungen.push_back(*schon.woerter);
      continue;
    }
    if (!budget.nehmen()) break;
    try {
      auto woerter = ocr_woerter(bild, {code}, timeout_seconds, seitenmodus);
      if (!woerter.empty()) lesungen.push_back(std::move(woerter));
    } catch (const NichtLesbar&) {
      throw;
    } catch (const std::exception& e) {
      protokoll()->warn("Nachlesen mit {} fehlgeschlagen ({}), erste Lesung bleibt", code, e.what());
      return erste;
    }
  }
  if (lesungen.empty()) return erste;
  Lesung merged = zeilen_aus_woertern(zusammenfuehren(lesungen));
  if (leer(merged.text)) return erste;
  return merged;
}

// One reading of a page with the head language (the whole list when it has
// one language or none), its words kept for the re-reading.
struct Kopflesung {
  std::vector<Wort> woerter;
  Lesung lesung;
  std::string code;  // the one language it was read with, empty for a list
};

Kopflesung kopf_lesen(const cv::Mat& bild, const std::vector<std::string>& languages, int timeout_seconds,
                      std::optional<int> seitenmodus) {
  Kopflesung k;
  if (languages.size() <= 1) {
    k.woerter = ocr_woerter(bild, languages, timeout_seconds, seitenmodus);
    if (languages.size() == 1) k.code = languages.front();
  } else {
    k.woerter = ocr_woerter(bild, {languages.front()}, timeout_seconds, seitenmodus);
    k.code = languages.front();
  }
  k.lesung = zeilen_aus_woertern(k.woerter);
  return k;
}

}  // namespace

Lesung nachlesen(const cv::Mat& bild, const Lesung& erste,
                 const std::vector<std::string>& languages, int timeout_seconds,
                 std::optional<int> seitenmodus) {
  Lesebudget budget;
  return nachlesen_mit(bild, erste, languages, timeout_seconds, seitenmodus, {}, budget);
}

OcrResult TesseractEngine::recognize_image(const fs::path& path,
                                           const std::vector<std::string>& languages) {
  return recognize_image(path, languages, DEFAULT_TIMEOUT_SECONDS);
}

Lesung bild_erkennen(const cv::Mat& vorbereitet, const std::vector<std::string>& languages,
                     int timeout_seconds, bool drehung_pruefen) {
  auto modus = [](const cv::Mat& b) -> std::optional<int> {
    if (belegform(b.size())) return SEITENMODUS_BELEG;
    return std::nullopt;
  };
  auto konfidenz = [](const Lesung& l) { return l.konfidenz.value_or(0); };
  // Of two readings the better one holds more text read with confidence: a
  // nearly empty reading of a few sure words does not beat a full page.
  auto gewicht = [&](const Lesung& l) {
    return konfidenz(l) * static_cast<double>(util::codepoint_length(l.text));
  };
  // Sure: read with confidence and in a recognisable language (a page on
  // its side can come back as short fragments read with fair confidence).
  auto sicher = [&](const Lesung& l) {
    return konfidenz(l) >= SICHERE_LESUNG && erkenne(l.text).sicher();
  };
  Lesebudget budget;
  cv::Mat bild = vorbereitet;
  std::optional<int> seitenmodus = modus(bild);
  // The head language first: every installed language at once costs about
  // twice the time and reads a German page no better.
  Kopflesung l = kopf_lesen(bild, languages, timeout_seconds, seitenmodus);
  // Much text in no language, read with little confidence: perhaps a script
  // the head language cannot read. Read with every language of the list.
  // Judged on the first reading only: the block reading of a sparse page
  // is long and noisy, and reading it with every language cost many times
  // a reading and found nothing.
  if (languages.size() > 1 && !erkenne(l.lesung.text).sicher() && viel_text_ohne_sprache(l.lesung.text) &&
      konfidenz(l.lesung) < SICHERE_LESUNG && budget.nehmen()) {
    Kopflesung alle;
    alle.woerter = ocr_woerter(bild, languages, timeout_seconds, seitenmodus);
    alle.lesung = zeilen_aus_woertern(alle.woerter);
    if (gewicht(alle.lesung) > gewicht(l.lesung)) l = std::move(alle);
  }
  // A weak first reading gets second looks, each one reading more and kept
  // only when it reads better. Nearly every page is upright and read well
  // at once, so orientation detection (which costs about a reading) runs
  // only here, not before every first reading.
  if (!sicher(l.lesung) && drehung_pruefen) {
    // A page lying on its side or upside down. Orientation detection is
    // asked on the paper alone (the background's texture misleads it).
    Ausrichtung a = ausrichtung_erkennen(bild, timeout_seconds);
    if (a.drehung != 0 && budget.nehmen()) {
      cv::Mat gedreht = drehen(bild, a.drehung);
      Kopflesung g = kopf_lesen(gedreht, languages, timeout_seconds, modus(gedreht));
      if (gewicht(g.lesung) > gewicht(l.lesung)) {
        protokoll()->debug("Ausrichtung: um {} Grad gedreht gelesen", a.drehung);
        l = std::move(g);
        bild = gedreht;
        seitenmodus = modus(bild);
      }
    }
  }
  // Still weak after the automatic layout analysis: it may have split or
  // dropped the lines of a receipt lying on a page; read as one block.
  if (!sicher(l.lesung) && !seitenmodus && budget.nehmen()) {
    Kopflesung block = kopf_lesen(bild, languages, timeout_seconds, SEITENMODUS_BELEG);
    if (gewicht(block.lesung) > gewicht(l.lesung)) {
      l = std::move(block);
      seitenmodus = SEITENMODUS_BELEG;
    }
  }
  // Read again only by a sure language other than the head one, within the
  // page's readings.
  Einsprachig schon;
  if (!l.code.empty()) schon = {l.code, &l.woerter};
  return nachlesen_mit(bild, l.lesung, languages, timeout_seconds, seitenmodus, schon, budget);
}

OcrResult TesseractEngine::recognize_image(const fs::path& path,
                                           const std::vector<std::string>& languages,
                                           int timeout_seconds) {
  cv::Mat bild;
  bool schon_gedreht = false;
  {
    Bild roh = oeffnen(path);
    schon_gedreht = roh.orientierung != 1;
    cv::Mat aufrecht = aufrichten(auf_arbeitsgroesse(roh.pixel), roh.orientierung);
    // Only the paper is read when it lies clearly on a background.
    if (auto bereich = papierbereich_finden(aufrecht)) {
      protokoll()->debug("{}: Papierbereich {}x{} ({:.0f} % des Bildes)", path.filename().string(),
                    bereich->rechteck.width, bereich->rechteck.height, bereich->anteil * 100);
      aufrecht = aufrecht(bereich->rechteck).clone();
    } else if (!belegform(aufrecht.size())) {
      // A receipt on a bed as bright as its paper: its print alone, read as
      // a receipt, instead of the whole bed read twice (once by the page
      // layout, which loses the receipt's lines, then as one block).
      if (auto spalte = druckspalte_finden(aufrecht)) {
        protokoll()->debug("{}: Druckspalte {}x{}", path.filename().string(), spalte->width, spalte->height);
        aufrecht = aufrecht(*spalte).clone();
      }
    }
    bild = preprocess(aufrecht);
  }
  Lesung l = bild_erkennen(bild, languages, timeout_seconds, !schon_gedreht);
  OcrResult r;
  r.text = l.text;
  r.engine = "tesseract";
  r.confidence = l.konfidenz;
  r.page_count = 1;
  return r;
}

}  // namespace fendrel::ocr
