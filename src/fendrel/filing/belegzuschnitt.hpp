#pragma once
// Receipt photos: finding the paper in a photo of a receipt on a table as
// four corners, keeping that finding per document, rendering the receipt
// straightened with a little margin, and serving image previews from a cache
// in the data folder.
//
// The governing rule is that the original beats a wrong crop: a finding
// counts only when every rule holds, and a rule that could not be checked
// does not count as passed. The original in the store is never changed;
// crops, turns and HEIC conversions exist only as cached copies.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "fendrel/util/fehler.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::belegzuschnitt {

namespace fs = std::filesystem;

class ZuschnittFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

// ---------------------------------------------------------------- detection

struct Punkt {
  double x = 0, y = 0;  // pixels of the upright original, y growing downwards
  bool operator==(const Punkt&) const = default;
};
// Always top-left, top-right, bottom-right, bottom-left.
using Ecken = std::array<Punkt, 4>;
// A text box (x0, y0, x1, y1) in original pixels.
using Textkasten = std::array<double, 4>;

struct Regeln {
  double vision_schwelle = 0.5;
  double nichts_flaeche = 0.97;
  double randabstand = 0.01;
  double min_flaeche = 0.05;
  double max_flaeche = 0.97;
  double kantenverhaeltnis = 0.6;
  double min_winkel = 60.0;
  double text_innen = 0.9;
  int text_min_kaesten = 3;
  double mehrere_groesse = 0.6;
  double mehrere_ueberdeckung = 0.5;
  double masken_rechteckigkeit = 0.85;
  double tesseract_konfidenz = 60.0;
  double masken_ueberstand = 0.08;
  double hell_perzentil = 0.0;
  double kanten_perzentil = 90.0;
};

struct Kandidat {
  Ecken ecken{};
  double konfidenz = 0;
  std::string quelle;  // "vision", "rechteck" or "masken"
  std::optional<std::vector<Punkt>> maskenpunkte;
  double maskenpixel = 1.0;  // size of one mask pixel in original pixels (a tolerance)
};

struct Befund {
  std::string zustand = "kein_fund";  // "fund", "vorlaeufig", "kein_fund", "fehler"
  std::optional<Ecken> ecken;
  std::string quelle;
  std::string grund = "nichts";
  double konfidenz = 0;
  double text_innen = 0;  // rounded to three decimals
  int bezug_breite = 0, bezug_hoehe = 0;
  std::vector<std::string> protokoll;
};

enum class Weg { mac, windows };
// The way of this platform: Vision on macOS, the program's own masks elsewhere.
Weg standardweg();

// Text boxes fetched on demand; nothing means the text could not be checked.
using TextQuelle = std::function<std::optional<std::vector<Textkasten>>()>;

// Geometry shared with rendering.
double flaeche(const std::vector<Punkt>& punkte);
double flaeche(const Ecken& ecken);
Ecken ordnen(const Ecken& punkte);
// Share of a's area that lies inside the convex b; 0 when a has no area.
double ueberdeckung(const Ecken& a, const Ecken& b);
bool innen(const Ecken& ecken, const Punkt& p);
std::pair<double, double> zielmasse(const Ecken& ecken);
double randbreite(double breite, double hoehe);
// The 3x3 matrix mapping four source points onto four target points.
cv::Matx33d homographie(const Ecken& von, const Ecken& nach);
Punkt abbilden(const cv::Matx33d& m, const Punkt& p);

bool form_ok(const Ecken& ecken, const Regeln& regeln = {});
bool angeschnitten(const Ecken& ecken, int breite, int hoehe, const Regeln& regeln = {});
bool zweiter_beleg(const Ecken& fund, const std::vector<Ecken>& andere, const Regeln& regeln = {});
double text_anteil(const Ecken& ecken, const std::vector<Textkasten>& kaesten);

std::optional<Kandidat> an_maske_anpassen(const Kandidat& k, const Regeln& regeln = {});
// Mask candidates of a small image (BGR or grey), largest first; corners and
// mask points scaled by `faktor` into original pixels.
std::vector<Kandidat> masken_kandidaten(const cv::Mat& klein, double faktor, const Regeln& regeln = {});

Befund entscheiden(int breite, int hoehe, const std::vector<Kandidat>& kandidaten, const std::vector<Ecken>& andere,
                   const TextQuelle& text, const Regeln& regeln = {});

// Apple Vision's document and rectangle findings; Vision exists only on
// macOS, so here they raise ocr::EngineUnavailable.
struct VisionKandidaten {
  std::optional<Kandidat> dokument;
  std::vector<Kandidat> rechtecke;
};
VisionKandidaten vision_kandidaten(const cv::Mat& arbeit, double faktor);
std::vector<Textkasten> vision_text(const cv::Mat& arbeit, double faktor);
// Words of the Tesseract program (language eng, confidence >= the rule,
// at least two characters); nothing when Tesseract is not installed.
std::optional<std::vector<Textkasten>> tesseract_text(const cv::Mat& bild, const Regeln& regeln = {});

// The name of a failure's kind, as a finding of state "fehler" stores it.
std::string fehlerart(const std::exception& e);

// Detection on an upright image; never raises (failures give "fehler").
Befund erkennen(const cv::Mat& bild, Weg weg = standardweg(), const Regeln& regeln = {});

// ------------------------------------------------------ state and previews

inline constexpr int FASSUNG = 1;
inline constexpr int FASSUNG_RENDER = 1;
inline constexpr const char* RANDREGEL = "B-3%-12px-4%";
inline constexpr int SCHLUESSELSPERREN = 64;
inline constexpr int GLEICHZEITIGE_ERKENNUNGEN = 2;

struct Stand {
  std::string zustand = "offen";  // "offen", "fund", "vorlaeufig", "kein_fund", "aus", "fehler"
  std::optional<Ecken> ecken;
  std::optional<std::string> quelle;
  std::optional<std::string> grund;
  std::optional<double> konfidenz;
  std::optional<double> text_innen;
  std::optional<int> bezug_breite, bezug_hoehe;
  int fassung = 0;
  int revision = 0;
  std::optional<std::string> geprueft;  // UTC "YYYY-MM-DD HH:MM:SS"

  // zustand, quelle, grund, revision and automatisch (the current switch).
  util::Json als_dict() const;
};

// Whether previews compute crops by themselves: FENDREL_ZUSCHNITT_AUTOMATISCH=1.
bool automatisch();

void tabelle_anlegen(db::Connection& conn);
Stand lesen(db::Connection& conn, std::int64_t document_id);
std::map<std::int64_t, int> revisionen(db::Connection& conn, const std::vector<std::int64_t>& document_ids);
Stand schreiben(db::Connection& conn, std::int64_t document_id, const Befund& befund);
Stand ausschalten(db::Connection& conn, std::int64_t document_id);
bool neu_rechnen_noetig(const Stand& stand, bool automatisch);
// Detects now (waiting for the document's lock and a detection slot), also
// over "aus", and stores the finding.
Stand berechnen(db::Connection& conn, std::int64_t document_id, const fs::path& original);

bool ist_bild(const fs::path& pfad);
// The original with its EXIF orientation applied once (BGR, BGRA or grey).
cv::Mat aufgerichtet(const fs::path& pfad);
// The receipt straightened with its margin, clamped at the image border.
cv::Mat rendern(const cv::Mat& bild, const Ecken& ecken, std::optional<int> laengste_kante = std::nullopt);
// Margins (left, top, right, bottom) that stay inside the image.
std::array<double, 4> klemmen(const cv::Matx33d& h, double breite, double hoehe, double rand, int bild_breite,
                              int bild_hoehe);
enum class Format { jpeg, png };
void atomar_speichern(const cv::Mat& bild, const fs::path& ziel, Format format);
std::string cache_schluessel(const std::string& sha256, const std::optional<Ecken>& ecken, int drehung, bool klein,
                             bool heic);

struct Vorschau {
  fs::path datei;
  std::string medientyp;  // "image/jpeg" or "image/png"
};
using Verbinden = std::function<db::Connection()>;
// The cached preview, or nothing when the original itself is the preview.
std::optional<Vorschau> bildvorschau(const fs::path& datenordner, const Verbinden& verbinden,
                                     std::int64_t document_id, const std::string& sha256, const fs::path& original,
                                     int drehung, bool nur_original = false, bool klein = false);

// One of the process-wide detection slots, held while alive.
class Erkennungsplatz {
 public:
  Erkennungsplatz();  // waits for a free slot
  static std::optional<Erkennungsplatz> versuchen();  // nothing when all are busy
  ~Erkennungsplatz();
  Erkennungsplatz(Erkennungsplatz&& o) noexcept : besetzt_(std::exchange(o.besetzt_, false)) {}
  Erkennungsplatz& operator=(Erkennungsplatz&&) = delete;
  Erkennungsplatz(const Erkennungsplatz&) = delete;
  Erkennungsplatz& operator=(const Erkennungsplatz&) = delete;

 private:
  explicit Erkennungsplatz(bool besetzt) : besetzt_(besetzt) {}
  bool besetzt_ = false;
};

// The key lock of a text (first 8 hex digits of its SHA-256, modulo 64):
// "erkennen:<id>" guards the detection of a document, a cache path its rendering.
int sperrnummer(const std::string& schluessel);
std::mutex& schluesselsperre(const std::string& schluessel);

}  // namespace fendrel::belegzuschnitt
