// The crop state per document, straight rendering with margin, and the
// preview cache of image documents.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <semaphore>
#include <set>

#include "fendrel/filing/belegzuschnitt.hpp"
#include "fendrel/ocr/bildcodec.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/ocr/bildlesen.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel::belegzuschnitt {

namespace {

logging_setup::Logger& log() {
  static logging_setup::Logger l = logging_setup::get_logger("belegzuschnitt");
  return l;
}

// One process-wide pool of detection slots, built on first use with every slot free. The blocking
// Erkennungsplatz constructor and versuchen both draw from it, so together they can't run more
// detections at once than the pool holds.
std::counting_semaphore<GLEICHZEITIGE_ERKENNUNGEN>& erkennungen() {
  static std::counting_semaphore<GLEICHZEITIGE_ERKENNUNGEN> s(GLEICHZEITIGE_ERKENNUNGEN);
  return s;
}

// Guards the set below. tabelle_anlegen holds it while the script runs too, so two threads opening
// the same file don't both create the table.
std::mutex angelegt_sperre;
std::set<std::string>& angelegt() {
  static std::set<std::string> s;
  return s;
}

// Rounds to one decimal, 12.34 to 12.3. Stored corners and the cache key both pass through here,
// so corners read back from the table give the same key as the freshly detected ones.
double eine_stelle(double v) { return std::round(v * 10.0) / 10.0; }

util::Json ecken_json(const Ecken& e) {
  util::Json a = util::Json::array();
  for (const auto& p : e) a.push_back(util::Json::array({eine_stelle(p.x), eine_stelle(p.y)}));
  return a;
}

// Gives the four corners or nothing. Missing or empty text, and JSON that isn't an array of four,
// count quietly as no corners; a wrong element type throws and is logged. No standard exception
// from parsing gets out, so lesen still returns the rest of the row.
std::optional<Ecken> ecken_aus(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  try {
    auto j = util::loads(*text);
    if (!j.is_array() || j.size() != 4) return std::nullopt;
    Ecken e;
    for (std::size_t i = 0; i < 4; ++i) e[i] = {j[i].at(0).get<double>(), j[i].at(1).get<double>()};
    return e;
  } catch (const std::exception&) {
    log()->warn("Zuschnitt: gespeicherte Ecken nicht lesbar");
    return std::nullopt;
  }
}

// Reads the text SQLite's datetime('now') writes, which is UTC, hence timegm rather than mktime.
// The whole text must match: "2026-01-02 03:04:05" is accepted, the same with a trailing "Z"
// isn't.
std::optional<std::time_t> utc_zeit(const std::string& text) {
  std::tm tm{};
  const char* ende = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!ende || *ende != '\0') return std::nullopt;
  return ::timegm(&tm);
}

// An unreadable original becomes a result in state "fehler" instead of an exception, so the
// callers store it like any other and neu_rechnen_noetig can space out the retries. Only the
// reading is covered; what erkennen throws goes through to the caller.
Befund erkennen_datei(const fs::path& original) {
  cv::Mat bild;
  try {
    bild = aufgerichtet(original);
  } catch (const std::exception& e) {
    log()->warn("Zuschnitt: Original nicht lesbar: {}", e.what());
    Befund f;
    f.zustand = "fehler";
    f.grund = fehlerart(e);
    return f;
  }
  return erkennen(bild);
}

std::string klein_geschrieben(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Turns clockwise. At 0 the returned Mat shares its pixels with the input, so writing into the
// result would change the input as well.
cv::Mat gedreht(const cv::Mat& bild, int drehung) {
  cv::Mat out;
  switch (drehung) {
    case 0:
      return bild;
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
      break;
  }
  // Any other angle: clockwise, the canvas grows to fit.
  const cv::Point2f mitte(static_cast<float>(bild.cols) / 2.0F, static_cast<float>(bild.rows) / 2.0F);
  // OpenCV counts positive angles counterclockwise, hence the minus sign here and in the bounding
  // box.
  cv::Mat m = cv::getRotationMatrix2D(mitte, -drehung, 1.0);
  const cv::Rect2f rahmen = cv::RotatedRect(cv::Point2f(), bild.size(), static_cast<float>(-drehung)).boundingRect2f();
  // The matrix turns about the old centre; this moves that centre to the middle of the grown
  // canvas. A 100 x 100 image at 45 degrees needs about 141.4 pixels, so both shifts are 70.7 - 50
  // = 20.7. Without them the corners would be cut off.
  m.at<double>(0, 2) += rahmen.width / 2.0 - bild.cols / 2.0;
  m.at<double>(1, 2) += rahmen.height / 2.0 - bild.rows / 2.0;
  cv::warpAffine(bild, out, m,
                 cv::Size(std::max(1, static_cast<int>(std::lround(rahmen.width))),
                          std::max(1, static_cast<int>(std::lround(rahmen.height)))),
                 cv::INTER_CUBIC);
  return out;
}

}  // namespace

// -------------------------------------------------------------------- locks

Erkennungsplatz::Erkennungsplatz() : besetzt_(true) { erkennungen().acquire(); }

// Takes a slot only if one is free now and otherwise returns nothing at once. The true passed on
// says the slot is already taken, so the destructor gives back exactly that one.
std::optional<Erkennungsplatz> Erkennungsplatz::versuchen() {
  if (!erkennungen().try_acquire()) return std::nullopt;
  return Erkennungsplatz(true);
}

// Releases only a slot this object holds; an extra release would raise the count and let more
// detections run than intended.
Erkennungsplatz::~Erkennungsplatz() {
  if (besetzt_) erkennungen().release();
}

// Takes the first 8 hex digits of the hash, 32 bits, and reduces them to an index below
// SCHLUESSELSPERREN. The same key gives the same number in any process; different keys may share
// one.
int sperrnummer(const std::string& schluessel) {
  const auto hex = util::sha256_hex(schluessel).substr(0, 8);
  return static_cast<int>(std::stoul(hex, nullptr, 16) % SCHLUESSELSPERREN);
}

// A fixed set of mutexes spread over all keys, so nothing has to be cleaned up per key. Because
// two keys may land on the same mutex, a thread must not ask for a second one while holding the
// first: it could block on itself. bildvorschau therefore lets go of the detection lock before it
// takes the file lock.
std::mutex& schluesselsperre(const std::string& schluessel) {
  static std::array<std::mutex, SCHLUESSELSPERREN> sperren;
  return sperren[static_cast<std::size_t>(sperrnummer(schluessel))];
}

// -------------------------------------------------------------------- state

util::Json Stand::als_dict() const {
  util::Json j;
  j["zustand"] = zustand;
  j["quelle"] = quelle ? util::Json(*quelle) : util::Json(nullptr);
  j["grund"] = grund ? util::Json(*grund) : util::Json(nullptr);
  j["revision"] = revision;
  j["automatisch"] = automatisch();
  return j;
}

// Reads the environment at each call. Only the exact text "1" switches it on; "true" or "1 " leave
// it off.
bool automatisch() {
  const char* wert = std::getenv("FENDREL_ZUSCHNITT_AUTOMATISCH");
  // Off by default on every platform: a wrong crop costs more than no crop.
  return wert != nullptr && std::string(wert) == "1";
}

// Runs the script once per database file and process. A database without a file name, such as one
// in memory, can't be told from the next, so there it runs at every call and must tolerate an
// existing table.
void tabelle_anlegen(db::Connection& conn) {
  const char* datei = sqlite3_db_filename(conn.handle(), "main");
  const std::string name = datei ? datei : "";
  std::lock_guard<std::mutex> g(angelegt_sperre);
  if (!name.empty() && angelegt().count(name)) return;
  conn.execute_script(db::BELEGZUSCHNITT_TABELLE);
  // Noted only after the script succeeded; if it throws, the next call tries again.
  if (!name.empty()) angelegt().insert(name);
}

// Without a row the result is a default Stand. Unreadable corners leave ecken empty while zustand
// keeps its stored value, so a reader has to check both.
Stand lesen(db::Connection& conn, std::int64_t document_id) {
  tabelle_anlegen(conn);
  Stand s;
  auto z = conn.query_one("SELECT * FROM belegzuschnitt WHERE document_id = ?", {document_id});
  if (!z) return s;
  const auto& r = *z;
  s.zustand = r["zustand"].as_text();
  s.ecken = ecken_aus(r["ecken"].opt_text());
  s.quelle = r["quelle"].opt_text();
  s.grund = r["grund"].opt_text();
  if (!r["konfidenz"].is_null()) s.konfidenz = r["konfidenz"].as_double();
  if (!r["text_innen"].is_null()) s.text_innen = r["text_innen"].as_double();
  if (auto b = r["bezug_breite"].opt_int()) s.bezug_breite = static_cast<int>(*b);
  if (auto h = r["bezug_hoehe"].opt_int()) s.bezug_hoehe = static_cast<int>(*h);
  s.fassung = static_cast<int>(r["fassung"].as_int());
  s.revision = static_cast<int>(r["revision"].as_int());
  s.geprueft = r["geprueft"].opt_text();
  return s;
}

// Only documents that have a row appear in the result; an id without one is simply absent.
std::map<std::int64_t, int> revisionen(db::Connection& conn, const std::vector<std::int64_t>& document_ids) {
  tabelle_anlegen(conn);
  std::map<std::int64_t, int> out;
  if (document_ids.empty()) return out;
  // A long list asks for thousands of ids, while few documents have a crop
  // at all: then the table is read whole and its rows picked.
  const auto zahl = conn.scalar("SELECT count(*) FROM belegzuschnitt").as_int();
  if (zahl == 0) return out;
  // With 40 rows and 5000 ids the 40 rows are read and looked up in the sorted ids. With 40 rows
  // and 25 ids the query below fetches just those 25.
  if (static_cast<std::size_t>(zahl) <= document_ids.size()) {
    std::vector<std::int64_t> gesucht(document_ids);
    std::sort(gesucht.begin(), gesucht.end());
    for (const auto& r : conn.query("SELECT document_id, revision FROM belegzuschnitt")) {
      const auto id = r[0].as_int();
      if (std::binary_search(gesucht.begin(), gesucht.end(), id)) out[id] = static_cast<int>(r[1].as_int());
    }
    return out;
  }
  // The ids of a whole page in one query rather than one query per listed document.
  std::string liste = "[";
  // Builds one JSON array, ids 7 and 9 giving "[7,9]". It is bound as a single parameter, so the
  // length of the list doesn't run into SQLite's limit on bound variables.
  for (std::size_t i = 0; i < document_ids.size(); ++i) {
    if (i) liste += ',';
    liste += std::to_string(document_ids[i]);
  }
  liste += ']';
  for (const auto& r : conn.query(
           "SELECT document_id, revision FROM belegzuschnitt WHERE document_id IN (SELECT value FROM json_each(?))",
           {liste}))
    out[r[0].as_int()] = static_cast<int>(r[1].as_int());
  return out;
}

// Stores a detection result, replacing the earlier one, and returns the row as it now stands. The
// revision starts at 1 and rises with each write, even when the result is the same.
Stand schreiben(db::Connection& conn, std::int64_t document_id, const Befund& befund) {
  tabelle_anlegen(conn);
  db::Wert ecken;
  if (befund.ecken) ecken = util::dumps(ecken_json(*befund.ecken));
  // A size of 0 or less means unknown and is stored as NULL, which lesen leaves unset.
  auto groesse = [](int v) { return v > 0 ? db::Wert(v) : db::Wert(nullptr); };
  db::Wert quelle = befund.quelle.empty() ? db::Wert(nullptr) : db::Wert(befund.quelle);
  db::Wert grund = befund.grund.empty() ? db::Wert(nullptr) : db::Wert(befund.grund);
  {
    db::Transaktion t(conn);
    // The new revision counts on from belegzuschnitt.revision, the row already there;
    // excluded.revision would be the inserted 1 each time.
    conn.execute(
        "INSERT INTO belegzuschnitt (document_id, zustand, ecken, quelle, grund, konfidenz, text_innen, "
        "bezug_breite, bezug_hoehe, fassung, revision, geprueft) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, "
        "datetime('now')) ON CONFLICT(document_id) DO UPDATE SET zustand = excluded.zustand, ecken = "
        "excluded.ecken, quelle = excluded.quelle, grund = excluded.grund, konfidenz = excluded.konfidenz, "
        "text_innen = excluded.text_innen, bezug_breite = excluded.bezug_breite, bezug_hoehe = "
        "excluded.bezug_hoehe, fassung = excluded.fassung, revision = belegzuschnitt.revision + 1, geprueft = "
        "excluded.geprueft",
        {document_id, befund.zustand, ecken, quelle, grund, befund.konfidenz, befund.text_innen,
         groesse(befund.bezug_breite), groesse(befund.bezug_hoehe), FASSUNG});
    t.commit();
  }
  return lesen(conn, document_id);
}

// Switches the crop off. On an existing row the corners, source and version stay as they were;
// they have no effect, since bildvorschau crops only in state "fund". The state holds until
// schreiben stores a new result, because neu_rechnen_noetig refuses "aus".
Stand ausschalten(db::Connection& conn, std::int64_t document_id) {
  tabelle_anlegen(conn);
  {
    db::Transaktion t(conn);
    conn.execute(
        "INSERT INTO belegzuschnitt (document_id, zustand, fassung, revision, geprueft) VALUES (?, 'aus', ?, 1, "
        "datetime('now')) ON CONFLICT(document_id) DO UPDATE SET zustand = 'aus', revision = "
        "belegzuschnitt.revision + 1, geprueft = excluded.geprueft",
        {document_id, FASSUNG});
    t.commit();
  }
  return lesen(conn, document_id);
}

// Decides whether a preview should trigger detection, and the order of the tests matters: "aus"
// and "fund" are settled before the version is compared, so a newer FASSUNG doesn't touch them,
// while other states from an older version are computed again.
bool neu_rechnen_noetig(const Stand& s, bool automatisch_an) {
  if (!automatisch_an || s.zustand == "aus") return false;
  if (s.zustand == "offen") return true;
  if (s.zustand == "fund") return false;
  if (s.fassung < FASSUNG) return true;
  // Provisional and failed results are retried after more than an hour: checked 59 minutes ago
  // they stay, after 61 they are due. A time that can't be read counts as due, a missing one
  // doesn't.
  if ((s.zustand == "vorlaeufig" || s.zustand == "fehler") && s.geprueft) {
    const auto zeit = utc_zeit(*s.geprueft);
    if (!zeit) return true;
    return std::time(nullptr) - *zeit > 3600;
  }
  return false;
}

// Detects without asking neu_rechnen_noetig, so it also overwrites "aus" and "fund". The key is
// the one bildvorschau uses, which keeps the two from working on the same document at once.
Stand berechnen(db::Connection& conn, std::int64_t document_id, const fs::path& original) {
  std::lock_guard<std::mutex> g(schluesselsperre("erkennen:" + std::to_string(document_id)));
  Befund befund;
  {
    // Waits until a slot is free. The inner block ends before schreiben, so the slot isn't held
    // during the database write.
    Erkennungsplatz platz;
    befund = erkennen_datei(original);
  }
  return schreiben(conn, document_id, befund);
}

// ------------------------------------------------------------------- images

bool ist_bild(const fs::path& pfad) {
  static const std::set<std::string> endungen = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".heic", ".heif"};
  // A known ending is enough, and the file isn't touched for it. Only other names are opened to
  // look for HEIC, and an exception there means no image.
  if (endungen.count(klein_geschrieben(pfad.extension().string()))) return true;
  try {
    std::error_code ec;
    return fs::is_regular_file(pfad, ec) && ocr::ist_heic(pfad);
  } catch (const std::exception&) {
    return false;
  }
}

cv::Mat aufgerichtet(const fs::path& pfad) {
  auto bild = ocr::oeffnen(pfad);
  // The clone gives the caller pixels of its own, independent of the opened image that ends with
  // this function.
  return ocr::aufrichten(bild.pixel, bild.orientierung).clone();
}

// Shrinks the wanted margin on each side until its outer edge, mapped by h into the photo, lies
// within the image. The input margin is an upper limit; a side with no room ends at 0.
std::array<double, 4> klemmen(const cv::Matx33d& h, double breite, double hoehe, double rand, int bild_breite,
                              int bild_hoehe) {
  std::array<double, 4> m{rand, rand, rand, rand};  // left, top, right, bottom
  // Tests 25 points along one side, from end to end. The ends include the current margins of the
  // two neighbouring sides, so the answer for one side depends on the others.
  auto passt = [&](int seite, double wert) {
    for (int i = 0; i < 25; ++i) {
      const double t = i / 24.0;
      Punkt p;
      if (seite == 0 || seite == 2) {
        p.x = seite == 0 ? -wert : breite + wert;
        p.y = -m[1] + t * (hoehe + m[1] + m[3]);
      } else {
        p.y = seite == 1 ? -wert : hoehe + wert;
        p.x = -m[0] + t * (breite + m[0] + m[2]);
      }
      const auto q = abbilden(h, p);
      // Pixel centres lie on whole numbers, so a width of 1000 covers -0.5 to 999.5. Written as a
      // negated condition, it also rejects NaN, for which each comparison is false.
      if (!(q.x >= -0.5 && q.x <= bild_breite - 0.5 && q.y >= -0.5 && q.y <= bild_hoehe - 0.5)) return false;
    }
    return true;
  };
  // The second round tests each side again with the margins the first round left on its
  // neighbours.
  for (int runde = 0; runde < 2; ++runde) {
    for (int seite = 0; seite < 4; ++seite) {
      if (passt(seite, m[seite])) continue;
      double unten = 0, oben = m[seite];
      // Halves the interval 12 times, with oben a margin that failed and unten the largest that
      // passed, or 0. A margin of 40 is settled to 40 / 4096, under 0.01 pixels.
      for (int i = 0; i < 12; ++i) {
        const double mitte = (unten + oben) / 2;
        if (passt(seite, mitte))
          unten = mitte;
        else
          oben = mitte;
      }
      m[seite] = unten;
    }
  }
  return m;
}

// Cuts out and straightens the area between the corners, margin included, in a single resampling.
// laengste_kante limits the longer side of the result and only shrinks.
cv::Mat rendern(const cv::Mat& bild, const Ecken& ecken, std::optional<int> laengste_kante) {
  cv::Mat quelle = bild;
  if (bild.channels() == 4) cv::cvtColor(bild, quelle, cv::COLOR_BGRA2BGR);
  const auto [breite, hoehe] = zielmasse(ecken);
  const double rand = randbreite(breite, hoehe);
  const Ecken rechteck{Punkt{0, 0}, Punkt{breite, 0}, Punkt{breite, hoehe}, Punkt{0, hoehe}};
  // Maps from the straight rectangle to the photo, the direction klemmen and the inverse warp
  // below both need.
  const auto h = homographie(rechteck, ecken);
  const auto m = klemmen(h, breite, hoehe, rand, bild.cols, bild.rows);
  double ow = breite + m[0] + m[2], oh = hoehe + m[1] + m[3];
  double s = 1.0;
  // For 1560 x 3000 and a limit of 800, s is 0.2667 and the output 416 x 800.
  if (laengste_kante && std::max(ow, oh) > *laengste_kante) s = *laengste_kante / std::max(ow, oh);
  const int zw = std::max(1, static_cast<int>(std::lround(ow * s)));
  const int zh = std::max(1, static_cast<int>(std::lround(oh * s)));
  // Takes an output pixel back to rectangle coordinates: with s = 0.5 and a left margin of 30,
  // column 100 becomes 200 - 30 = 170. Output pixel 0,0 is thus the outer corner of the margin.
  const cv::Matx33d verschieben(1.0 / s, 0, -m[0], 0, 1.0 / s, -m[1], 0, 0, 1);
  cv::Matx33d abtast = h * verschieben;
  abtast = abtast * (1.0 / abtast(2, 2));
  cv::Mat out;
  // WARP_INVERSE_MAP says the matrix already leads from output to source; without it OpenCV would
  // invert it first. Samples beyond the photo repeat its edge pixels instead of turning black.
  cv::warpPerspective(quelle, out, cv::Mat(abtast), cv::Size(zw, zh), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP,
                      cv::BORDER_REPLICATE);
  return out;
}

void atomar_speichern(const cv::Mat& bild, const fs::path& ziel, Format format) {
  fs::create_directories(ziel.parent_path());
  std::vector<std::uint8_t> daten;
  if (format == Format::jpeg) {
    cv::Mat rgb = bild;
    if (bild.channels() == 1) cv::cvtColor(bild, rgb, cv::COLOR_GRAY2BGR);
    if (bild.channels() == 4) cv::cvtColor(bild, rgb, cv::COLOR_BGRA2BGR);
    daten = ocr::bildcodec::jpeg(rgb, 90);
  } else {
    daten = ocr::bildcodec::png(bild);
  }
  // Thrown before anything is written. bildvorschau takes an existing file as finished, so an
  // empty one would be served from then on.
  if (daten.empty()) throw ZuschnittFehler("Vorschau nicht kodierbar: " + ziel.filename().string());
  util::write_atomic(ziel, std::string_view(reinterpret_cast<const char*>(daten.data()), daten.size()));
}

// Names a cached preview by all that shapes its pixels. Another crop, angle, size or
// FASSUNG_RENDER gives another name, so outdated files are passed over rather than overwritten.
std::string cache_schluessel(const std::string& sha256, const std::optional<Ecken>& ecken, int drehung, bool klein,
                             bool heic) {
  util::Json j;
  j["sha"] = sha256;
  j["fassung_render"] = FASSUNG_RENDER;
  // Brings each angle into 0 to 359: -90 becomes 270, 450 becomes 90. The same view then has one
  // key.
  j["drehung"] = ((drehung % 360) + 360) % 360;
  j["klein"] = klein;
  j["heic"] = heic;
  j["ecken"] = ecken ? ecken_json(*ecken) : util::Json(nullptr);
  j["rand"] = RANDREGEL;
  util::JsonStyle stil;
  stil.sort_keys = true;
  return util::sha256_hex(util::dumps(j, stil)).substr(0, 20);
}

// Returns the cached preview file, creating it if needed, or nothing when the original can be
// shown as it is. nur_original skips the database and with it detection and crop.
std::optional<Vorschau> bildvorschau(const fs::path& datenordner, const Verbinden& verbinden,
                                     std::int64_t document_id, const std::string& sha256, const fs::path& original,
                                     int drehung, bool nur_original, bool klein) {
  bool heic = false;
  try {
    heic = ocr::ist_heic(original);
  } catch (const std::exception&) {
    heic = false;
  }
  Stand stand;
  if (!nur_original) {
    auto conn = verbinden();
    stand = lesen(conn, document_id);
    const bool an = automatisch();
    if (neu_rechnen_noetig(stand, an)) {
      // Another thread may have finished this document while we waited for the lock, so the state
      // is read and judged again before detecting.
      std::lock_guard<std::mutex> g(schluesselsperre("erkennen:" + std::to_string(document_id)));
      stand = lesen(conn, document_id);
      if (neu_rechnen_noetig(stand, an)) {
        // A page of thumbnails must not wait: when both detections are
        // busy this preview shows what is known, a later one computes.
        if (auto platz = Erkennungsplatz::versuchen()) {
          auto befund = erkennen_datei(original);
          // Gives the slot back before the database write, so another detection can start
          // meanwhile.
          platz.reset();
          stand = schreiben(conn, document_id, befund);
        }
      }
    }
  }
  // Corners stored with any other state, such as "vorlaeufig", are not applied.
  const std::optional<Ecken> ecken = stand.zustand == "fund" ? stand.ecken : std::nullopt;
  const int grad = ((drehung % 360) + 360) % 360;
  // A small size alone is no reason for a preview file: without crop, turn or HEIC the caller gets
  // nothing.
  if (!ecken && grad == 0 && !heic) return std::nullopt;

  const auto endung = klein_geschrieben(original.extension().string());
  const bool jpeg = heic || endung == ".jpg" || endung == ".jpeg" || ecken.has_value();
  const fs::path datei = datenordner / "vorschau" /
                         (sha256.substr(0, 16) + "_z" + cache_schluessel(sha256, ecken, grad, klein, heic) +
                          (jpeg ? ".jpg" : ".png"));
  Vorschau v{datei, jpeg ? "image/jpeg" : "image/png"};
  if (fs::exists(datei)) return v;

  std::lock_guard<std::mutex> g(schluesselsperre(datei.string()));
  // A second request may have written the file while this one waited. Since it is written
  // atomically, a file that exists is complete.
  if (fs::exists(datei)) return v;
  cv::Mat bild = aufgerichtet(original);
  if (ecken) {
    bild = rendern(bild, *ecken, klein ? 800 : 3000);
  } else if (klein && (bild.cols > 800 || bild.rows > 800)) {
    // The smaller factor fits both sides: 4000 x 3000 gives 0.2 and 800 x 600.
    const double f = std::min(800.0 / bild.cols, 800.0 / bild.rows);
    cv::resize(bild, bild,
               cv::Size(std::max(1, static_cast<int>(std::lround(bild.cols * f))),
                        std::max(1, static_cast<int>(std::lround(bild.rows * f)))),
               0, 0, cv::INTER_AREA);
  }
  // Turned last, because the corners refer to the upright, unturned image.
  bild = gedreht(bild, grad);
  atomar_speichern(bild, datei, jpeg ? Format::jpeg : Format::png);
  return v;
}

}  // namespace fendrel::belegzuschnitt
