/*
 * Carries a request through a fixed chain of numbered steps to the router, and starts and stops
 * the background tasks around it. App::bearbeiten enters kette at step 1; each step either answers
 * or calls the next, and the answer or exception travels back out through the same steps. Two
 * sentences about the state of the database, a failed migration and an unreadable file, are kept
 * under one mutex: start-up and requests write them, the start page reads them. create_app
 * registers the routes, where the order counts; tasks must be added before lebenszeit_beginnen,
 * which repairs and migrates the stock first and only then starts their threads.
 */
#include "fendrel/web/app.hpp"

#include "fendrel/maintenance/backup.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/maintenance/bestandsarchiv.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <array>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/rechnungen/schutz.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/fehlerstatus.hpp"
#include "fendrel/web/auslieferung.hpp"
#include "fendrel/web/huelle.hpp"
#include "fendrel/web/notseite.hpp"
#include "fendrel/web/seiten_status.hpp"
#include "fendrel/web/uebergabe.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/filing/teilen.hpp"
#include "fendrel/core/zustimmung.hpp"
#include "fendrel/run/anfragelast.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/run/rechnungsdienste.hpp"
#include "fendrel/run/auszugsschritte.hpp"

namespace fendrel::web {

namespace {

auto log() { return logging_setup::get_logger("web.app"); }

constexpr std::array<std::string_view, 3> LOOPBACK = {"::1", "localhost", "127.0.0.1"};
// Compared as plain prefixes in packen, unlike OFFEN, which goes by whole path segments.
constexpr std::array<std::string_view, 3> SCHON_GEPACKT = {"/dateien", "/export", "/email/paket"};
constexpr std::array<std::string_view, 15> GEPACKTE_ENDUNGEN = {
    ".png", ".jpg", ".jpeg", ".gif", ".webp", ".avif", ".ico", ".pdf",
    ".zip", ".gz",  ".woff", ".woff2", ".mp4", ".mov", ".webm"};
// zustimmungspflichtig compares these as whole paths, so a new route that needs consent has to be
// entered here in full.
constexpr std::array<std::string_view, 9> ZUSTIMMUNG_PFADE = {
    "/api/hochladen",       "/api/uebersicht/verarbeiten", "/api/postfach/abrufen",
    "/api/konten/einlesen", "/api/konten/alle-einlesen",   "/api/konten/aus-auszug",
    "/api/konten/datei",    "/api/kasse/eintragen",        "/api/lokal/senden"};
// Paths open without a session. Each entry opens itself and everything
// below it as whole path segments ("/anmelden" opens "/anmelden" and
// "/anmelden/x", never "/anmeldenX"); an entry ending in "/" opens only
// what lies below it.
constexpr std::array<std::string_view, 14> OFFEN = {
    "/lizenzen/", "/anmelden", "/unterwegs", "/api/anmelden", "/static", "/gesundheit", "/verbund/",
    "/start", "/sw.js", "/zertifikat.crt", "/api/postfach/google/callback", "/fenster/zeigen",
    "/api/teilen/kurzbefehl", "/api/lokal/"};

// Measured on the unpacked body: 1023 bytes go out as they are, 1024 are packed.
constexpr std::size_t GZIP_AB = 1024;

bool beginnt(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The size check has to come first: for a text shorter than the ending the unsigned subtraction
// would wrap round and substr would throw.
bool endet(std::string_view s, std::string_view e) {
  return s.size() >= e.size() && s.substr(s.size() - e.size()) == e;
}

std::string klein_ascii(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a byte above 127 can be in a plain char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool nimmt_gzip(const Request& req) {
  // A header may be sent on several lines, so all of them are looked at and not just the first.
  auto [von, bis] = req.headers.equal_range("Accept-Encoding");
  for (auto it = von; it != bis; ++it)
    if (klein_ascii(it->second).find("gzip") != std::string::npos) return true;
  return false;
}

// Refuses in the form the caller can use: JSON with 401 for the /api, HX-Redirect for htmx, a
// redirect for the rest. A 303 would not do for htmx, because the browser follows it unseen and
// the login page would land inside the fragment being replaced.
Response nicht_angemeldet(const Request& req) {
  if (beginnt(req.path, "/api/")) return Response::json({{"detail", "Nicht angemeldet"}}, 401);
  if (!req.header("hx-request").empty()) {
    auto r = Response::json({{"error", "Nicht angemeldet"}}, 401);
    r.set_header("HX-Redirect", "/anmelden");
    return r;
  }
  auto r = Response::redirect("/anmelden", 303);
  // The page asked for, so the login page leads back to it afterwards. Only
  // a request for a page counts: the icon a browser fetches beside the page
  // would otherwise take its place, and the login would lead to the icon.
  if (req.method == "GET" && req.path != "/" && !req.target.empty() && req.target.front() == '/' &&
      req.header("accept").find("text/html") != std::string::npos) {
    std::string wert;
    static constexpr char HEX[] = "0123456789ABCDEF";
    // Percent-encodes all but a few plain characters, so that a ";" in the address cannot end the
    // cookie value early. "/belege?seite=2" becomes "/belege%3Fseite%3D2". The loop variable is
    // unsigned, which keeps c >> 4 within the sixteen digits of HEX.
    for (unsigned char c : req.target) {
      if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
        wert += static_cast<char>(c);
      } else {
        wert += '%';
        wert += HEX[c >> 4];
        wert += HEX[c & 15];
      }
    }
    // Path limits the cookie to the login page, and after ten minutes it lapses, so an old address
    // does not decide where a later login leads.
    r.add_header("Set-Cookie", "fendrel_weiter=" + wert + "; Path=/anmelden; Max-Age=600; SameSite=Strict");
  }
  return r;
}

Response datei_aus(const fs::path& wurzel, const std::string& rel) {
  for (std::string_view teil : {std::string_view(rel)}) {
    // System calls end a path at a NUL byte, so the name checked and the name opened could
    // otherwise differ.
    if (teil.find('\0') != std::string_view::npos) return Response::json({{"detail", "Not Found"}}, 404);
  }
  // relative_path drops a leading slash; joining an absolute path would discard wurzel altogether.
  // Steps upwards with ".." are caught by ist_datei_in, and the answer is the same 404 as for a
  // missing file.
  auto pfad = wurzel / fs::path(rel).relative_path();
  if (!ist_datei_in(wurzel, pfad)) return Response::json({{"detail", "Not Found"}}, 404);
  auto inhalt = util::try_read_file(pfad);
  if (!inhalt) return Response::json({{"detail", "Not Found"}}, 404);
  return Response::text(std::move(*inhalt), 200, inhaltstyp_fuer(pfad.filename().string()));
}

// Reads the link that Linux keeps for the running program. An empty path means it could not be
// read, and standard_ordner then falls back to the source tree.
fs::path programm_ordner() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// The page shell names the bundle with the hash of its content (?v=), so
// that address never shows other bytes and may be kept for a year; every
// other static file is asked again each time.
std::string statisch_cache(std::string_view pfad, bool mit_stand) {
  if (mit_stand && pfad.substr(0, 4) == "app/") return "public, max-age=31536000, immutable";
  return "no-cache";
}

}  // namespace

// Resolves links and ".." on both sides first, then compares component by component. A comparison
// of the texts would take "/a/static2/x" for a file below "/a/static"; here the walk stops at
// "static" against "static2". The root itself fails too, since it is no regular file.
bool ist_datei_in(const fs::path& wurzel, const fs::path& datei) {
  std::error_code ec;
  auto w = fs::weakly_canonical(wurzel, ec);
  if (ec) return false;
  auto d = fs::weakly_canonical(datei, ec);
  if (ec) return false;
  auto [a, b] = std::mismatch(w.begin(), w.end(), d.begin(), d.end());
  return a == w.end() && fs::is_regular_file(d, ec);
}

// --- StopEvent -------------------------------------------------------------

void StopEvent::set() {
  {
    // The flag changes under the mutex so that a waiter which has just checked it and is about to
    // sleep cannot miss the notification.
    std::lock_guard lock(m_);
    gesetzt_ = true;
  }
  cv_.notify_all();
}

// Returns true as soon as the stop is set, at once if it already was, and false after the full
// time. A task can therefore use it as the pause in its loop and leave on true.
bool StopEvent::wait_for(std::chrono::milliseconds dauer) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, dauer, [this] { return gesetzt_.load(); });
}

Ordner standard_ordner() {
  Ordner o;
  auto neben = programm_ordner();
  std::error_code ec;
  // A "static" folder beside the program decides for the installed layout. Otherwise the source
  // tree is used and vorlagen stays empty, which seitenhuelle in create_app takes as the sign to
  // use the templates there.
  if (!neben.empty() && fs::is_directory(neben / "static", ec)) {
    o.statisch = neben / "static";
    o.lizenzen = neben / "lizenzen";
    o.vorlagen = neben / "templates";
  } else {
    o.statisch = fs::path(FENDREL_SOURCE_DIR) / "web" / "static";
    o.lizenzen = fs::path(FENDREL_SOURCE_DIR) / "web" / "lizenzen";
  }
  return o;
}

// --- the parts of the chain -------------------------------------------------

bool ist_loopback(std::string_view client_host) {
  return std::find(LOOPBACK.begin(), LOOPBACK.end(), client_host) != LOOPBACK.end();
}

// A proxy on this computer also connects from a loopback address. Its forwarding headers show that
// the real sender may be elsewhere, so one of them is enough for a no.
bool am_rechner_selbst(const Request& req) {
  if (!ist_loopback(req.remote_addr)) return false;
  for (const char* k : {"forwarded", "x-forwarded-for", "x-forwarded-host"})
    if (req.has_header(k)) return false;
  return true;
}

// Judges by address and path alone; whether the client accepts gzip is checked in step 6 of kette.
// An unknown address counts as no. Endings are compared in lower case, so "/x/FOTO.JPG" is left
// unpacked as well.
bool packen(std::string_view path, std::string_view client_host) {
  if (client_host.empty() || ist_loopback(client_host)) return false;
  for (auto p : SCHON_GEPACKT)
    if (beginnt(path, p)) return false;
  auto klein = klein_ascii(path);
  for (auto e : GEPACKTE_ENDUNGEN)
    if (endet(klein, e)) return false;
  return true;
}

bool zustimmungspflichtig(std::string_view method, std::string_view path) {
  if (method != "POST") return false;
  if (std::find(ZUSTIMMUNG_PFADE.begin(), ZUSTIMMUNG_PFADE.end(), path) != ZUSTIMMUNG_PFADE.end()) return true;
  // Compiled once, on the first POST that gets this far. fullmatch demands the whole path:
  // "/api/importregel/12/importieren" needs consent, "/api/importregel/12" does not.
  static const util::Regex IMPORTREGEL(R"(/api/importregel/[0-9]+/importieren)");
  return IMPORTREGEL.fullmatch(path).has_value();
}

bool offener_pfad(std::string_view path) {
  for (auto o : OFFEN) {
    if (endet(o, "/")) {
      if (beginnt(path, o)) return true;
    } else if (path == o || beginnt(path, std::string(o) + "/")) {
      return true;
    }
  }
  return false;
}

std::set<std::string> erlaubte_hosts(const fs::path& data_dir) {
  std::set<std::string> erlaubt = {"127.0.0.1", "localhost"};
  std::shared_ptr<const config::Settings> geteilt;
  try {
    geteilt = config::load_settings_geteilt(data_dir);
  } catch (const std::exception&) {
    // Settings that cannot be read leave the short list in force, so a failure here narrows access
    // and never widens it.
    return erlaubt;
  }
  const auto& s = *geteilt;
  // Without sharing this short list is all the protection against requests
  // that a foreign web page makes the user's browser send.
  if (!s.netz.freigabe()) return erlaubt;
  for (auto& a : netz::eigene_adressen()) erlaubt.insert(a);
  for (auto& n : netz::eigene_namen()) erlaubt.insert(n);
  for (const auto& n : s.netz.erlaubte_namen()) {
    auto t = util::strip(n);
    if (!t.empty()) erlaubt.insert(t);
  }
  return erlaubt;
}

bool origin_ok(const Request& req, const std::set<std::string>& erlaubt) {
  auto host = req.header("host");
  // Cuts off the port: "localhost:8080" becomes "localhost". Without a colon, find gives npos and
  // substr keeps the whole name.
  host = host.substr(0, host.find(':'));
  if (!erlaubt.count(host)) return false;
  if (req.has_header("origin")) {
    // The origin must be this server itself: its scheme, an allowed name and
    // the port the request came in on (a page on another port of the same
    // computer is another site).
    std::string o = req.header("origin");
    auto schema = o.find("://");
    // Browsers send the word "null" for a page without an origin of its own; it has no scheme and
    // is refused here.
    if (schema == std::string::npos) return false;
    const std::string art = o.substr(0, schema);
    if (art != (req.tls ? "https" : "http")) return false;
    o = o.substr(schema + 3);
    o = o.substr(0, o.find('/'));
    auto doppel = o.find(':');
    std::string name = o.substr(0, doppel);
    if (!erlaubt.count(name)) return false;
    int port = req.tls ? 443 : 80;
    if (doppel != std::string::npos) {
      const std::string zahl = o.substr(doppel + 1);
      // Five digits at most keep the number at or below 99999, so std::stoi can neither overflow
      // nor throw.
      if (zahl.empty() || zahl.size() > 5 || zahl.find_first_not_of("0123456789") != std::string::npos) return false;
      port = std::stoi(zahl);
    }
    // A local_port of 0 or below gives nothing to compare with, and scheme and name decide alone.
    if (req.local_port > 0 && port != req.local_port) return false;
  }
  return true;
}

std::string migrationsfehler_meldung(const std::exception& fehler) {
  // a newer program's database is no failed update: its sentence says what to do
  if (dynamic_cast<const db::NeuereDatenbank*>(&fehler)) return fehler.what();
  return "Die Datenbank konnte nicht aktualisiert werden (" + std::string(fehler.what()) +
         "). Bitte die Einstellungen prüfen und notfalls eine Sicherung zurückspielen (Bereich Sicherungen).";
}

std::string datenbank_unlesbar_meldung(const fs::path& data_dir) {
  return i18n::formatieren(
      i18n::gettext("Die Datenbank in %(ordner)s lässt sich nicht lesen. Der bisherige Bestand ist unverändert "
                    "und wurde nicht angefasst. Weiter geht es über eine Sicherung: Bereich Backups, oder in der "
                    "Befehlszeile fendrel doctor."),
      {{"ordner", data_dir.string()}});
}

// The database file is gone while the data folder holds documents: nothing
// is recreated empty; reimport rebuilds it from the store and the sidecars.
class DatenbankFehlt : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
};

std::string datenbank_fehlt_meldung(const fs::path& data_dir) {
  // On Linux a folder name may hold bytes that are not UTF-8, while this sentence goes into JSON
  // answers and pages.
  return i18n::formatieren(
      i18n::gettext("Die Datenbank in %(ordner)s fehlt, der Datenordner enthält aber Belege. fendrel legt keine "
                    "leere Datenbank an. Wiederherstellen: fendrel beenden und in der Befehlszeile fendrel reimport "
                    "ausführen; die Belege kommen mit ihren Korrekturen aus den Beiblättern zurück."),
      {{"ordner", util::sanitize_utf8(data_dir.string())}});
}

std::string gzip_packen(std::string_view daten) {
  z_stream z{};
  // The 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer in
  // place of its own format.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  // Room for the worst case, so that a single deflate call with Z_FINISH can complete; anything
  // but Z_STREAM_END is then a real failure.
  out.resize(deflateBound(&z, static_cast<uLong>(daten.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(daten.data()));
  z.avail_in = static_cast<uInt>(daten.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Called before the result is checked, so the compressor's memory is released on failure too.
  // total_out stays readable in the struct afterwards.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(z.total_out);
  return out;
}

// Hashes the resolved absolute path, so "./daten" and its full spelling give the same id, and
// moving the folder gives another. Sixteen hex digits keep 64 bits of the hash.
std::string instanz_id(const fs::path& data_dir) {
  std::error_code ec;
  auto abs = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  return util::sha256_hex("fendrel-instanz:" + abs.string()).substr(0, 16);
}

// Works out the id anew on each call; the /gesundheit route passes the one App has stored.
util::Json gesundheit(const fs::path& data_dir) { return gesundheit(data_dir, instanz_id(data_dir)); }

util::Json gesundheit(const fs::path& data_dir, const std::string& instanz) {
  util::Json j = util::Json::object();
  j["status"] = "ok";
  j["configured"] = config::config_exists(data_dir);
  j["version"] = std::string(bauinfo::VERSION);
  j["windows_paket"] = false;
  j["bau"] = bauinfo::lesen();
  j["instanz"] = instanz;
  j["update"] = {{"version", nullptr}, {"installiert", false}, {"ansteht", false}};
  return j;
}

// --- App ---------------------------------------------------------------------

struct App::Kontext {
  // Null until step 2 has loaded it. The error guard in step 1 has to check for that; step 4 comes
  // later and may dereference it directly.
  std::shared_ptr<const config::Settings> settings;
};

// Held jointly by App and the thread through a shared_ptr, so the mutex and the condition stay
// valid for a thread that is detached and ends after App has let go of its share. fertig is read
// and written only under m.
struct App::Laufend {
  std::string name;
  std::thread faden;
  std::mutex m;
  std::condition_variable cv;
  bool fertig = false;
};

App::App(fs::path data_dir, Ordner ordner) : data_dir_(std::move(data_dir)), ordner_(std::move(ordner)) {}

App::~App() {
  for (auto& l : laufend_)
    if (l->faden.joinable()) l->faden.detach();
}

const std::string& App::instanz() const {
  // Requests run side by side; call_once lets one of them compute the id while the others wait for
  // it.
  std::call_once(instanz_einmal_, [this] { instanz_ = instanz_id(data_dir_); });
  return instanz_;
}

// Decides from address, path, headers and cookie alone, without touching a body. For paths other
// than the two special ones the rule is that of anmeldung_fehlt, and the two must be changed
// together.
bool App::darf_streamen(const Request& kopf) const {
  if (kopf.path == teilen::PFAD_LOKAL) return ist_loopback(kopf.remote_addr);
  if (kopf.path == teilen::PFAD_KURZBEFEHL) {
    if (!kopf.has_header(teilen::KOPF_SCHLUESSEL)) return false;
    return teilen::gueltig(data_dir_, kopf.header(teilen::KOPF_SCHLUESSEL));
  }
  if (zugang::zustand(data_dir_).passwort_gesetzt) return zugang::sitzung_gueltig(data_dir_, kopf.cookie(KEKS));
  return ist_loopback(kopf.remote_addr);
}

// An empty result lets the request through. Once a password is set, the computer itself needs a
// session too; without one, loopback gets in and every other address is turned away, apart from
// the open paths.
std::optional<Response> App::anmeldung_fehlt(const Request& req) const {
  if (offener_pfad(req.path)) return std::nullopt;
  if (zugang::zustand(data_dir_).passwort_gesetzt) {
    if (zugang::sitzung_gueltig(data_dir_, req.cookie(KEKS))) return std::nullopt;
  } else if (ist_loopback(req.remote_addr)) {
    return std::nullopt;
  }
  return nicht_angemeldet(req);
}

config::Settings App::settings() const {
  auto s = config::load_settings(data_dir_);
  s.ensure_dirs();
  return s;
}

db::Connection App::db(const config::Settings& settings) {
  // Comes before db::connect, so that no connection is opened where the database is missing
  // although documents exist.
  if (db::bestand_ohne_datenbank(settings)) throw DatenbankFehlt(datenbank_fehlt_meldung(data_dir_));
  auto conn = db::connect(settings.db_path());
  try {
    migrationsdienste::migrate(conn);
  } catch (const db::DatenbankUnlesbar&) {
    // Passed on unchanged, because step 7 answers it with the way to the backups; the handler
    // below would report it as a failed migration.
    throw;
  } catch (const std::exception& e) {
    log()->error("Migration bei einer Anfrage gescheitert: {}", e.what());
    auto satz = migrationsfehler_meldung(e);
    // Told twice: stored for the start page, and thrown so that the current request gets its 503.
    setze_migrations_fehler(satz);
    throw MigrationGescheitert(satz);
  }
  // A migration that succeeds clears an earlier message, so the start page recovers without a
  // restart.
  setze_migrations_fehler(std::nullopt);
  return conn;
}

std::optional<std::string> App::migrations_fehler() const {
  // The getters return a copy made under the lock; a reference could change while the caller reads
  // it.
  std::lock_guard lock(zustand_);
  return migrations_fehler_;
}
std::optional<std::string> App::db_unlesbar() const {
  std::lock_guard lock(zustand_);
  return db_unlesbar_;
}
void App::setze_migrations_fehler(std::optional<std::string> satz) {
  std::lock_guard lock(zustand_);
  migrations_fehler_ = std::move(satz);
}
void App::setze_db_unlesbar(std::optional<std::string> satz) {
  std::lock_guard lock(zustand_);
  db_unlesbar_ = std::move(satz);
}

// The language chosen in the wizard, until set-up stores it in the settings.
constexpr std::string_view SPRACHKEKS = "fendrel_sprache";

Response App::bearbeiten(Request& req) {
  anfragelast::Anfrage zaehlt;  // daily background jobs wait while requests come in
  // Lives on the stack of this one request, so requests running side by side do not share it.
  Kontext k;
  return kette(req, k, 1);
}

// Each step runs inside the ones before it, so local objects such as the language guard last until
// the inner steps are done. The numbers must stay without gaps, as weiter goes to stufe + 1 and
// whatever has no case reaches the router.
Response App::kette(Request& req, Kontext& k, std::size_t stufe) {
  auto weiter = [&] { return kette(req, k, stufe + 1); };
  switch (stufe) {
    case 1:  // error guard
      try {
        return weiter();
      } catch (const std::exception& e) {
        log()->error("Unerwarteter Fehler bei {} {}: {}", req.method, req.path, e.what());
      } catch (...) {
        log()->error("Unerwarteter Fehler bei {} {}", req.method, req.path);
      }
      {
        // told in the page's language, which the next step had set
        std::optional<i18n::SpracheGuard> sprache;
        // The guard from step 2 is gone once the exception has left it, so the language is set
        // again here. If loading the settings was itself what failed, there is none to set.
        if (k.settings) sprache.emplace(k.settings->oberflaeche.sprache());
        return Response::json(
            {{"detail", i18n::gettext("Das hat nicht geklappt. Der Grund steht im Protokoll (logs/processing.log).")}},
            500);
      }

    case 2: {  // language of the request: the setting, before set-up the wizard's choice
      k.settings = config::load_settings_geteilt(data_dir_);
      std::string sprache = k.settings->oberflaeche.sprache();
      // The cookie counts only while no configuration exists and only for a language on offer;
      // afterwards the stored setting wins even if the cookie is still there.
      if (auto wahl = req.cookie(SPRACHKEKS); wahl && i18n::ist_angeboten(*wahl) && !config::config_exists(data_dir_))
        sprache = *wahl;
      i18n::SpracheGuard guard(sprache);
      return weiter();
    }

    case 3:  // login gate
      if (auto abgewiesen = anmeldung_fehlt(req)) return std::move(*abgewiesen);
      return weiter();

    case 4:  // consent gate: only a sender who may get in learns about consent
      // Before set-up there is no configuration and the gate lets the request pass. The
      // "zustimmung" field in the refusal tells it apart from the 403 of the next step.
      if (zustimmungspflichtig(req.method, req.path) && config::config_exists(data_dir_)) {
        if (!zustimmung::erteilt(zustimmung::stand_aus(*k.settings)))
          return Response::json({{"detail", zustimmung::ZustimmungFehlt().what()}, {"zustimmung", false}}, 403);
      }
      return weiter();

    case 5:  // host and origin
      // The health check is answered under any host name. For other paths the list is put together
      // per request, so a change to sharing needs no restart.
      if (req.path != "/gesundheit" && !origin_ok(req, erlaubte_hosts(data_dir_)))
        return Response::json({{"error", "Ungültige Herkunft"}}, 403);
      return weiter();

    case 6: {  // compression for clients that are not loopback
      if (!packen(req.path, req.remote_addr)) return weiter();
      auto r = weiter();
      // A shared body may be in use by other answers and must not be altered, so this client gets
      // its own copy before packing. One that already carries an encoding is left alone, as it
      // would be packed twice.
      if (r.geteilt && nimmt_gzip(req) && !r.has_header("Content-Encoding")) {
        r.body = *r.geteilt;  // packed for this client alone
        r.geteilt.reset();
      }
      if (nimmt_gzip(req) && r.body.size() >= GZIP_AB && !r.has_header("Content-Encoding")) {
        r.body = gzip_packen(r.body);
        r.set_header("Content-Encoding", "gzip");
        // Tells caches to keep the packed and the plain form apart, since the same address yields
        // either.
        r.add_header("Vary", "Accept-Encoding");
      }
      return r;
    }

    case 7:  // domain errors to status codes
      // The special cases stand before std::exception, which would otherwise take them. This step
      // lies within the language guard, so the sentences come out in the language of the request,
      // and within step 6, so error answers can be packed as well.
      try {
        return weiter();
      } catch (const db::DatenbankUnlesbar& e) {
        auto satz = datenbank_unlesbar_meldung(data_dir_);
        // Kept so that the start page shows the sentence as well, not only the request that ran
        // into the damage.
        setze_db_unlesbar(satz);
        log()->error("Datenbank unlesbar bei {}: {}", req.path, e.what());
        if (beginnt(req.path, "/api/")) return Response::json({{"detail", satz}, {"weiter", "/backups"}}, 503);
        return notseite({satz}, {}, Verweis{"/backups", i18n::gettext("Zu den Backups")}, 503, i18n::aktuell());
      } catch (const MigrationGescheitert& e) {
        return Response::json({{"detail", e.what()}}, 503);
      } catch (const DatenbankFehlt& e) {
        if (beginnt(req.path, "/api/")) return Response::json({{"detail", e.what()}}, 503);
        return notseite({e.what()}, {}, std::nullopt, 503, i18n::aktuell());
      } catch (const db::DbFehler& e) {
        // A refusal by the invoice protection arrives as a database error, so it is asked for
        // first and answered with 409 before the general mapping sees it.
        if (auto satz = rechnungen::schutz::verweigert_satz(e)) return Response::json({{"detail", *satz}}, 409);
        if (auto antwort = api::fehlerantwort(e)) return std::move(*antwort);
        throw;
      } catch (const std::exception& e) {
        // the kind every error of ours carries decides its status
        if (auto antwort = api::fehlerantwort(e)) return std::move(*antwort);
        // Rethrows the same exception with its type intact; step 1 logs it and answers 500.
        throw;
      }

    default:
      return route(req);
  }
}

Response App::route(Request& req) {
  if (auto r = router_.dispatch(req)) return std::move(*r);
  // A browser that asks for a page gets a page that says so and leads on;
  // scripts and the /api keep the JSON answer.
  if (req.method == "GET" && !beginnt(req.path, "/api/") && req.header("accept").find("text/html") != std::string::npos)
    return notseite({i18n::gettext("Diese Seite gibt es nicht.")}, i18n::gettext("Nicht gefunden"),
                    Verweis{"/", i18n::gettext("Zur Übersicht")}, 404, i18n::aktuell());
  return Response::json({{"detail", "Not Found"}}, 404);
}

// Only collects; threads are started in lebenszeit_beginnen, so a task added after that would not
// run.
void App::aufgabe_hinzufuegen(std::string name, Aufgabe aufgabe) {
  aufgaben_.emplace_back(std::move(name), std::move(aufgabe));
}

void App::lebenszeit_beginnen() {
  // A restore swap cut short by a kill is finished or rolled back before any
  // connection opens the database.
  try {
    backup::wiederherstellung_fortsetzen(data_dir_);
  } catch (const std::exception& e) {
    log()->error("Unterbrochene Wiederherstellung nicht abgeschlossen: {}", e.what());
  }
  // A scheduled fresh start is carried out now, while nothing holds the
  // database open; when its swap cannot be brought back to a consistent
  // stock, the database stays closed.
  bool bestand_sicher = true;
  if (config::config_exists(data_dir_)) {
    try {
      auto settings = config::load_settings(data_dir_);
      // The folder this App was started with takes the place of whatever the loaded settings name.
      settings.data_dir = data_dir_;
      bestandsarchiv::neubeginn_ausfuehren(settings);
    } catch (const bestandsarchiv::ArchivFehler& e) {
      log()->error("Neubeginn beim Start gescheitert, die Datenbank bleibt zu: {}", e.what());
      setze_db_unlesbar(e.what());
      // Skips the whole block below: no connection, no migration and no clean-up on a stock in
      // doubt. Other errors leave this true, and the start goes on.
      bestand_sicher = false;
    } catch (const std::exception& e) {
      log()->error("Neubeginn beim Start übersprungen: {}", e.what());
    }
  }
  bool beiblaetter_ausstehend = false;
  if (bestand_sicher && config::config_exists(data_dir_)) {
    // Declared outside the try so that the connection outlives it and serves the steps below.
    std::optional<db::Connection> conn;
    try {
      auto settings = config::load_settings(data_dir_);
      if (db::bestand_ohne_datenbank(settings))
        log()->warn("{}", datenbank_fehlt_meldung(data_dir_));
      else
        conn.emplace(db::connect(settings.db_path()));
    } catch (const db::DatenbankUnlesbar& e) {
      log()->error("Datenbank beim Start unlesbar: {}", e.what());
      setze_db_unlesbar(datenbank_unlesbar_meldung(data_dir_));
    } catch (const std::exception& e) {
      log()->debug("stale job cleanup skipped: {}", e.what());
    }
    if (conn) {
      setze_db_unlesbar(std::nullopt);
      bool migriert = false;
      try {
        migrationsdienste::migrate(*conn);
        migriert = true;
      } catch (const std::exception& e) {
        log()->error("Migration beim Start gescheitert, Schema evtl. beschädigt: {}", e.what());
        setze_migrations_fehler(migrationsfehler_meldung(e));
      }
      // What follows relies on the current schema, so it is skipped after a failed migration. Each
      // job has its own try, so one failure stops neither the next nor the start.
      if (migriert) {
        setze_migrations_fehler(std::nullopt);
        try {
          beiblaetter_ausstehend = sidecar::ausstehend(*conn);
        } catch (const std::exception& e) {
          log()->error("Warteschlange der Beiblätter unlesbar: {}", e.what());
        }
        try {
          // No task of this run has started yet, so a job still marked open must come from an
          // earlier one. After the threads have started that would no longer hold.
          if (int n = db::close_stale_jobs(*conn); n > 0) log()->info("closed {} stale job(s) from a previous run", n);
        } catch (const std::exception& e) {
          log()->error("stale job cleanup failed: {}", e.what());
        }
        // a statement import killed after its bookings: its payments are matched now
        try {
          auto settings = config::load_settings(data_dir_);
          settings.data_dir = data_dir_;
          kontoauszug::nacharbeit_nachholen(*conn, settings, auszugsschritte::standard());
        } catch (const std::exception& e) {
          log()->error("Nacharbeit der Auszüge beim Start gescheitert: {}", e.what());
        }
        // an issue cut short after its number was reserved is completed now
        try {
          auto settings = config::load_settings(data_dir_);
          settings.data_dir = data_dir_;
          rechnungsdienste::wiederanlauf(settings, rechnungsdienste::erzeuger());
        } catch (const std::exception& e) {
          log()->error("Abschluss unterbrochen gestellter Dokumente gescheitert: {}", e.what());
        }
      }
    }
  }
  // After a restore the sidecars are rewritten from the restored database,
  // and after a schema step those it queued for a rewrite.
  std::error_code ec;
  // With an error code, exists reports a failed lookup as false and does not throw, so the start
  // is not held up.
  if (fs::exists(data_dir_ / backup::BEGLEITDATEIEN_VERMERK, ec) || beiblaetter_ausstehend) {
    // Runs as a background task with a connection of its own, since the one used above is closed
    // by then. The folder is captured by value.
    aufgaben_.emplace_back("begleitdateien", [data_dir = data_dir_](const auto&) {
      auto settings = config::load_settings(data_dir);
      settings.data_dir = data_dir;
      auto conn = db::connect(settings);
      backup::begleitdateien_nachziehen(conn, settings);
    });
  }
  for (auto& [name, aufgabe] : aufgaben_) {
    auto l = std::make_shared<Laufend>();
    l->name = name;
    // The thread holds its own share of l and its own copy of the task. An exception leaving a
    // thread function would end the process, so it is logged here and the task still reports
    // itself finished.
    l->faden = std::thread([l, aufgabe = aufgabe, this] {
      try {
        aufgabe(stop_event_);
      } catch (const std::exception& e) {
        log()->error("Hintergrundaufgabe {} beendet: {}", l->name, e.what());
      }
      std::lock_guard lock(l->m);
      l->fertig = true;
      l->cv.notify_all();
    });
    laufend_.push_back(l);
  }
}

void App::lebenszeit_beenden() {
  // Has to come before the waiting: tasks pausing in wait_for wake up at once and can end within
  // the limit.
  stop_event_.set();
  // The tasks share one limit of three seconds; one that has not ended by
  // then is left behind (the process end or the watchdog ends it).
  auto frist = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (auto& l : laufend_) {
    std::unique_lock lock(l->m);
    // Returns the state of fertig and not whether time ran out, so a task that had already ended
    // is joined even when the limit has passed.
    bool fertig = l->cv.wait_until(lock, frist, [&] { return l->fertig; });
    lock.unlock();
    if (fertig) {
      l->faden.join();
    } else {
      log()->warn("Hintergrundaufgabe {} endet nicht rechtzeitig", l->name);
      l->faden.detach();
    }
  }
  laufend_.clear();
}

// --- building the application ---------------------------------------------------

std::unique_ptr<App> create_app(const fs::path& data_dir, Ordner ordner) {
  auto app = std::make_unique<App>(data_dir, std::move(ordner));
  // The routes keep this bare pointer. It stays valid because the router belongs to the App it
  // points to.
  App* a = app.get();
  auto& r = app->router();
  std::error_code ec;

  // Checked once, at start: without the folder the route does not exist.
  if (fs::is_directory(a->ordner().lizenzen, ec))
    r.get("/lizenzen/{pfad:path}", [a](Request& q) { return datei_aus(a->ordner().lizenzen, q.path_param("pfad")); });
  // The service worker and the manifest are rewritten per version and
  // language, so they come before the static mount.
  auslieferung_routen(*app);
  r.get("/static/{pfad:path}", [a](Request& q) {
    auto antwort = datei_aus(a->ordner().statisch, q.path_param("pfad"));
    // Only a found file gets the header; a 404 under a versioned address must not be kept for a
    // year.
    if (antwort.status == 200) antwort.set_header("Cache-Control", statisch_cache(q.path_param("pfad"), q.param("v").has_value()));
    return antwort;
  });

  a->seitenhuelle = [a](Request&) {
    auto vorlagen = a->ordner().vorlagen;
    if (vorlagen.empty()) vorlagen = fs::path(FENDREL_SOURCE_DIR) / "src" / "fendrel" / "web" / "templates";
    return huelle(vorlagen, a->ordner().statisch);
  };
  huellen_routen(*app);
  // The order goes from the most basic obstacle to the least: no configuration leads to the
  // wizard, then an unreadable database, a failed migration and a missing file each get their
  // page. Only when none applies is the shell delivered.
  r.get("/", [a](Request& q) {
    if (!config::config_exists(a->data_dir())) return Response::redirect("/einrichtung", 303);
    if (auto satz = a->db_unlesbar())
      return notseite({*satz}, {}, Verweis{"/backups", i18n::gettext("Zu den Backups")}, 200, i18n::aktuell());
    if (auto satz = a->migrations_fehler()) return notseite({*satz}, {}, std::nullopt, 200, i18n::aktuell());
    if (db::bestand_ohne_datenbank(a->settings()))
      return notseite({datenbank_fehlt_meldung(a->data_dir())}, {}, std::nullopt, 503, i18n::aktuell());
    return a->seitenhuelle(q);
  });
  r.get("/gesundheit", [a](Request&) { return Response::json(gesundheit(a->data_dir(), a->instanz())); });
  uebergabe_routen(*app);
  status_routen(*app);
  // The /api router comes last: the application's own routes win over it.
  api::api_einrichten(*app, api::standard_abhaengigkeiten(*app));
  return app;
}

}  // namespace fendrel::web
