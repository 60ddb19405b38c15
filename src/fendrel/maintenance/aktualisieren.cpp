/*
 * Fetches a newer version named by a feed, checks it against its SHA-256 and opens the installer
 * once nothing stands in the way. Both the automatic path, hintergrund, and the direct one,
 * sofort, ask darf_laden first, reuse a finished file found by bereit or else start lade in a
 * thread, and end in einspielen_sobald_moeglich, which leads through installiere to oeffne.
 * Progress lives in one shared Stand behind stand_sperre; the event log on disk has its own lock
 * and also serves as memory across restarts, for what was announced and how often a version
 * failed. Neither lock is recursive, so helpers that take one must be called without it.
 */
#include "fendrel/maintenance/aktualisieren.hpp"


#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "fendrel/core/beenden.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/http.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::aktualisieren {
namespace {

using namespace std::chrono_literals;

auto log() { return logging_setup::get_logger("aktualisieren"); }

// Guards zustand(), eingabe_frist and laufabfrage(). A function-local static is built on first
// use, so no other static initialiser can reach it too early.
std::mutex& stand_sperre() {
  static std::mutex m;
  return m;
}
// Hands out a bare reference: hold stand_sperre for as long as it is used. Readers that need no
// change take the copy from stand() instead.
Stand& zustand() {
  static Stand s;
  return s;
}

// A download begins: what the last one left goes.
void beginnen(Stand& s, const Version& v, const std::string& quelle) {
  // The caller holds stand_sperre. The flags wartet and installiert are left alone, because they
  // belong to the installing step and not to the download.
  s.laeuft = true;
  s.version = v.version;
  s.quelle = quelle;
  s.geladen = 0;
  s.gesamt = 0;
  s.fehler.clear();
  s.fertig.clear();
}

// Covers the whole read, append and write of the log, so that two threads cannot each write back a
// list lacking the other's entry.
std::mutex& protokoll_sperre() {
  static std::mutex m;
  return m;
}
// Held for a whole installiere call. It is only ever tried, never waited for, so a second caller
// gives up at once.
std::timed_mutex& installations_sperre() {
  static std::timed_mutex m;
  return m;
}
double eingabe_frist = 0;  // under stand_sperre
// Optional callback that reports a running job as (done, total), or nullopt when idle. Read and
// replaced under stand_sperre.
std::function<std::optional<std::pair<long long, long long>>()>& laufabfrage() {
  static std::function<std::optional<std::pair<long long, long long>>()> f;
  return f;
}

// Seconds on the steady clock, so setting the wall clock neither shortens nor stretches the input
// deadline. Only differences mean anything.
double monoton() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The lambda takes unsigned char because tolower is undefined for negative char values, which
// UTF-8 bytes can be.
std::string klein(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Accepts lowercase digits only; callers pass the value through klein first. 64 hex digits are the
// 32 bytes of a SHA-256.
bool ist_hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

fs::path ordner(const fs::path& data_dir) { return data_dir / ORDNER; }

// Call with protokoll_sperre held. A file that is absent, unreadable or not a JSON array yields an
// empty list, so the next entry simply starts a new log.
util::Json log_lesen(const fs::path& data_dir) {
  try {
    auto j = util::loads(util::read_file(ordner(data_dir) / PROTOKOLL));
    if (j.is_array()) return j;
  } catch (...) {
  }
  return util::Json::array();
}

// Takes protokoll_sperre itself, so the caller must not hold it. A failed write is only logged:
// bookkeeping must not bring down a download or an installation.
void protokolliere(const fs::path& data_dir, const std::string& ereignis, const util::Json& felder) {
  try {
    util::Json eintrag = util::Json::object();
    eintrag["zeit"] = util::lokale_zeit_iso();
    eintrag["ereignis"] = ereignis;
    for (auto it = felder.begin(); it != felder.end(); ++it) {
      // Null and empty values are dropped, so callers can pass optional fields without testing
      // them first.
      if (it->is_null() || (it->is_string() && it->get<std::string>().empty())) continue;
      eintrag[it.key()] = it.value();
    }
    fs::create_directories(ordner(data_dir));
    std::lock_guard lock(protokoll_sperre());
    auto liste = log_lesen(data_dir);
    // New entries go to the end and the oldest leave at the front once the list exceeds
    // MAX_EINTRAEGE.
    liste.push_back(eintrag);
    while (liste.size() > MAX_EINTRAEGE) liste.erase(liste.begin());
    util::write_atomic(ordner(data_dir) / PROTOKOLL, util::dumps(liste, {.ensure_ascii = false, .indent = 2}) + "\n");
  } catch (const std::exception& e) {
    log()->debug("Update-Protokoll nicht geschrieben: {}", e.what());
  }
}

// Sees only entries still in the log: once old ones have been trimmed away, the count for a
// version can fall again.
int zaehle(const fs::path& data_dir, const std::string& ereignis, const std::string& version) {
  std::lock_guard lock(protokoll_sperre());
  int n = 0;
  for (const auto& e : log_lesen(data_dir))
    if (e.is_object() && e.value("ereignis", "") == ereignis && e.value("version", "") == version) ++n;
  return n;
}

// Turns text from the feed into a plain file name. Each byte outside ASCII letters, digits, dot,
// underscore and hyphen becomes an underscore, so a two-byte umlaut gives two. Runs of dots shrink
// to one, which leaves no "..": "../a b" becomes ".._a_b" and then "._a_b", before the dots and
// underscores at the ends are stripped.
std::string saeubern(const std::string& s) {
  std::string out;
  for (char c : s) out += (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128) ||
                                  c == '.' || c == '_' || c == '-'
                              ? c
                              : '_';
  std::string ohne_punkte;
  for (char c : out)
    if (!(c == '.' && !ohne_punkte.empty() && ohne_punkte.back() == '.')) ohne_punkte += c;
  return util::strip_chars(ohne_punkte, "._");
}

// An unreadable file gives an empty string, which never equals a non-empty checksum, so the caller
// treats it as a mismatch.
std::string hash_datei(const fs::path& p) {
  try {
    return util::sha256_file_hex(p);
  } catch (...) {
    return "";
  }
}

}  // namespace

// Percent loaded, 0 while the total is unknown: 50 of 200 bytes give 25. The clamp matters when
// more bytes arrive than the header announced.
int Stand::anteil() const {
  if (gesamt <= 0) return 0;
  return static_cast<int>(std::clamp<long long>(geladen * 100 / gesamt, 0, 100));
}

// Newest entries first, at most n of them: from a, b, c with n = 2 come c, b. The lock is held for
// reading only.
util::Json protokoll(const fs::path& data_dir, std::size_t n) {
  util::Json liste;
  {
    std::lock_guard lock(protokoll_sperre());
    liste = log_lesen(data_dir);
  }
  util::Json out = util::Json::array();
  for (auto it = liste.rbegin(); it != liste.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

// Returns the reason for a refusal, or nullopt when loading is allowed, so a filled result means
// no.
std::optional<std::string> darf_laden(const Version& v, const config::Settings& settings) {
  if (aktualisierung::windows_paket()) return aktualisierung::update_hinweis();
  if (v.url.empty()) return i18n::gettext("Der Feed nennt keine Datei für dieses System.");
  // Compared in lowercase because URL schemes ignore case. A URL shorter than eight characters
  // simply fails the comparison.
  if (klein(v.url.substr(0, 8)) != "https://")
    return i18n::gettext("Die Datei liegt nicht hinter HTTPS, fendrel lädt so nichts.");
  if (!ist_hex64(klein(v.sha256)))
    return i18n::gettext("Der Feed nennt keine Prüfsumme, ohne sie lädt fendrel nichts.");
  // A signature is demanded only when the settings hold a key to check it with.
  if (!settings.updates.pruefschluessel().empty() && !v.signiert)
    return i18n::gettext("Der Feed ist nicht signiert, fendrel lädt nur beglaubigte Fassungen.");
  return std::nullopt;
}

// Takes the last path segment without its query: "/dl/app-2.dmg?x=1" gives "app-2.dmg". If the URL
// ends in a slash or nothing survives the cleaning, the name is built from the version.
std::string dateiname(const Version& v) {
  std::string url = v.url.substr(0, v.url.find('?'));
  std::string letzter = url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
  std::string name = saeubern(letzter);
  if (name.empty()) name = "fendrel-" + saeubern(v.version);
  return name;
}

fs::path zieldatei(const fs::path& data_dir, const Version& v) { return ordner(data_dir) / dateiname(v); }

// Returns the finished download if its marker file names the checksum the feed asks for. The file
// itself is not hashed here; installiere does that just before opening it. Any error counts as not
// ready, which leads to a fresh download.
std::optional<fs::path> bereit(const fs::path& data_dir, const Version& v) {
  try {
    fs::path ziel = zieldatei(data_dir, v);
    std::error_code ec;
    if (!fs::is_regular_file(ziel, ec) || fs::file_size(ziel, ec) == 0) return std::nullopt;
    auto marke = util::try_read_file(ziel.string() + ".sha256");
    if (!marke || klein(util::strip(*marke)) != klein(v.sha256)) return std::nullopt;
    return ziel;
  } catch (...) {
    return std::nullopt;
  }
}

Stand stand() {
  std::lock_guard lock(stand_sperre());
  return zustand();
}

Leitung standard_leitung() {
  return [](const std::string& url, const std::function<void(long, long long)>& kopf,
            const std::function<bool(std::string_view)>& empfaenger, long& status) {
    util::http::Anfrage a;
    a.url = url;
    a.kopfzeilen = {"User-Agent: fendrel"};
    a.max_umleitungen = 10;
    a.zeitlimit_sekunden = 3600;
    a.verbindung_sekunden = 30;
    a.mindesttempo_bytes = 1;
    a.mindesttempo_sekunden = 30;
    a.kopf = kopf;
    a.empfaenger = empfaenger;
    // Assigned only once the request has returned; if it throws, the caller's initial value stays.
    status = util::http::senden(a).status;
  };
}

// Runs in the calling thread and either returns a verified file or throws LadeFehler. Data goes to
// a ".teil" file and is hashed on the way, so the final name appears only after the checksum has
// matched.
fs::path lade(const fs::path& data_dir, const Version& v, const config::Settings& settings, const std::string& quelle,
              const Leitung& leitung) {
  // A refusal is logged as "abgelehnt", not "gescheitert", so it does not use up one of the
  // attempts counted by hintergrund. The shared state is still untouched at this point.
  if (auto grund = darf_laden(v, settings)) {
    protokolliere(data_dir, "abgelehnt", {{"version", v.version}, {"grund", *grund}, {"quelle", quelle}});
    throw LadeFehler(*grund);
  }
  const fs::path ziel = zieldatei(data_dir, v);
  const fs::path teil = ziel.string() + ".teil";
  const fs::path marke = ziel.string() + ".sha256";
  {
    std::lock_guard lock(stand_sperre());
    beginnen(zustand(), v, quelle);
  }
  log()->info("Update {} wird geladen ({}): {}", v.version, quelle, v.url);
  std::error_code ec;
  try {
    fs::create_directories(ordner(data_dir));
    std::ofstream out(teil, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Datei nicht beschreibbar: " + teil.filename().string());
    util::Sha256 h;
    std::uint64_t bytes = 0;
    bool zu_gross = false;
    long status = 0;
    auto kopf = [&](long s, long long laenge) {
      std::lock_guard lock(stand_sperre());
      // Error answers and unknown lengths leave the total at 0, so anteil shows 0 instead of a
      // percentage of an error page.
      zustand().gesamt = s < 400 && laenge > 0 ? laenge : 0;
    };
    // Returning false asks the transport to stop. The size is checked before writing, so no more
    // than MAX_BYTES reach the disk even if the announced length was wrong. The state lock is
    // taken last and thus not held during the write.
    auto empfaenger = [&](std::string_view stueck) {
      bytes += stueck.size();
      if (bytes > MAX_BYTES) {
        zu_gross = true;
        return false;
      }
      h.update(stueck);
      out.write(stueck.data(), static_cast<std::streamsize>(stueck.size()));
      if (!out) return false;
      std::lock_guard lock(stand_sperre());
      zustand().geladen = static_cast<long long>(bytes);
      return true;
    };
    try {
      leitung(v.url, kopf, empfaenger, status);
    } catch (const std::exception&) {
      // Stopping from the receiver can surface as a general transport error; the flag restores the
      // real cause.
      if (zu_gross) throw LadeFehler(i18n::gettext("Die Datei ist größer als jeder Installer sein dürfte."));
      throw;
    }
    // The body of an error answer has been written to the partial file too, so this must come
    // before any check of the content.
    if (status >= 400) throw util::http::HttpFehler(util::http::HttpFehler::Grund::andere, "HTTP " + std::to_string(status));
    // Closing flushes the buffer, so a full disk may show only now; the stream is therefore tested
    // after close, not before.
    out.close();
    if (!out) throw std::runtime_error("Schreibfehler");
    if (bytes == 0) throw LadeFehler(i18n::gettext("Die Datei war leer."));
    std::string digest = h.hex();
    if (digest != klein(v.sha256)) throw LadeFehler(i18n::gettext("Die Prüfsumme stimmt nicht, die Datei wurde verworfen."));
    // File first, marker second: if the process dies in between, bereit finds no matching marker
    // and the version is loaded again.
    fs::rename(teil, ziel);
    util::write_atomic(marke, digest + "\n");
    aufraeumen(data_dir, ziel);
    {
      std::lock_guard lock(stand_sperre());
      zustand().laeuft = false;
      zustand().fertig = ziel.string();
      zustand().fehler.clear();
    }
    protokolliere(data_dir, "heruntergeladen",
                  {{"version", v.version},
                   {"datei", ziel.filename().string()},
                   {"bytes", bytes},
                   {"sha256", digest},
                   {"quelle", quelle}});
    return ziel;
  } catch (const std::exception& e) {
    // The stream was already closed when the try block was left, so the partial file can be
    // removed. Messages of LadeFehler are meant for the user and stay as they are; others get
    // their kind in front.
    fs::remove(teil, ec);
    std::string grund = e.what();
    if (!dynamic_cast<const LadeFehler*>(&e)) {
      std::string art = dynamic_cast<const util::http::HttpFehler*>(&e) ? "HttpFehler" : "Fehler";
      grund = art + ": " + e.what();
    }
    {
      std::lock_guard lock(stand_sperre());
      zustand().laeuft = false;
      zustand().fehler = grund;
    }
    protokolliere(data_dir, "gescheitert", {{"version", v.version}, {"grund", grund}, {"quelle", quelle}});
    log()->warn("Update-Download gescheitert: {}", grund);
    throw LadeFehler(grund);
  }
}

// Returns false if a download is already running. The check and the setting of laeuft share one
// lock, so of two simultaneous callers only one starts a thread. The thread works on copies, since
// it outlives this call.
bool starte(const fs::path& data_dir, const Version& v, const config::Settings& settings, const std::string& quelle,
            std::function<void(const fs::path&)> danach, const Leitung& leitung) {
  {
    std::lock_guard lock(stand_sperre());
    auto& s = zustand();
    if (s.laeuft) return false;
    beginnen(s, v, quelle);
  }
  std::thread([=] {
    try {
      fs::path p = lade(data_dir, v, settings, quelle, leitung);
      // By now lade has cleared laeuft. An exception from the follow-up step is caught here, so it
      // does not count as a failed download.
      if (danach) {
        try {
          danach(p);
        } catch (const std::exception& e) {
          log()->debug("Nach dem Download: {}", e.what());
        }
      }
    } catch (const std::exception&) {
      // Needed when lade refuses through darf_laden: it then throws before touching the state, and
      // the flag set above would block later downloads.
      std::lock_guard lock(stand_sperre());
      zustand().laeuft = false;
    }
  }).detach();
  return true;
}

// Empties the update folder except for the log and the file to keep, and returns the bytes freed.
// Subfolders are removed but count as 0.
std::uint64_t aufraeumen(const fs::path& data_dir, const std::optional<fs::path>& behalte) {
  std::uint64_t frei = 0;
  std::error_code ec;
  if (!fs::is_directory(ordner(data_dir), ec)) return 0;
  const std::string p = PROTOKOLL;
  for (const auto& e : fs::directory_iterator(ordner(data_dir), ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(p) || name.starts_with("." + p)) continue;
    // Matching by prefix also keeps the marker: "app.dmg" protects "app.dmg.sha256".
    if (behalte && name.starts_with(behalte->filename().string())) continue;
    std::error_code ec2;
    auto groesse = e.is_regular_file(ec2) ? e.file_size(ec2) : 0;
    // On failure remove_all returns the largest possible number, not 0, so the error code has to
    // be tested as well.
    if (fs::remove_all(e.path(), ec2) > 0 && !ec2) frei += groesse;
    else log()->debug("Nicht gelöscht: {}", name);
  }
  return frei;
}

// True means that the system's opener was started, not that the user finished the installation.
bool oeffne(const fs::path& data_dir, const fs::path& installer, const std::string& version) {
  if (aktualisierung::windows_paket()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(installer, ec)) return false;
  try {
    prozess::Optionen o;
    o.standardausgabe = prozess::Ausgabe::verwerfen;
    o.fehlerausgabe = prozess::Ausgabe::verwerfen;
    o.neue_sitzung = true;
#ifdef __APPLE__
    prozess::starten({"open", installer.string()}, o);
#else
    prozess::starten({"xdg-open", installer.string()}, o);
#endif
    protokolliere(data_dir, "geoeffnet", {{"version", version}, {"datei", installer.filename().string()}});
    return true;
  } catch (const std::exception& e) {
    protokolliere(data_dir, "gescheitert", {{"version", version}, {"grund", std::string("Öffnen: ") + e.what()}});
    return false;
  }
}

bool installiere(const fs::path& data_dir, const fs::path& installer, const std::string& version,
                 const std::string& sha256) {
  // Two triggers may arrive together; the later one returns false and does not open the installer
  // a second time.
  std::unique_lock lock(installations_sperre(), std::try_to_lock);
  if (!lock.owns_lock()) return false;
  std::error_code ec;
  if (aktualisierung::windows_paket() || !fs::is_regular_file(installer, ec)) return false;
  // Hashes again because the file may have lain on disk for a long time since lade checked it. An
  // empty sha256 skips this test.
  if (!sha256.empty() && hash_datei(installer) != klein(sha256)) {
    log()->warn("Installer {} stimmt nicht mehr mit seiner Prüfsumme überein", installer.filename().string());
    protokolliere(data_dir, "gescheitert", {{"version", version}, {"grund", "pruefsumme"}});
    {
      std::lock_guard s(stand_sperre());
      zustand().laeuft = false;
      zustand().installiert = false;
      zustand().fehler = i18n::gettext(
          "Die geladene Datei stimmt nicht mehr mit ihrer Prüfsumme überein und wurde entfernt. Beim nächsten "
          "Versuch lädt fendrel sie neu.");
    }
    // Removing file and marker makes bereit report nothing, so the next attempt loads afresh.
    fs::remove(installer, ec);
    fs::remove(installer.string() + ".sha256", ec);
    return false;
  }
  if (stand().installiert) return false;
  // No self-replacement exists on this system: the installer is opened for the user.
  return oeffne(data_dir, installer, version);
}

void setze_laufabfrage(std::function<std::optional<std::pair<long long, long long>>()> abfrage) {
  std::lock_guard lock(stand_sperre());
  laufabfrage() = std::move(abfrage);
}

// Returns why installing has to wait, or an empty string when it need not. Takes stand_sperre, so
// call it without that lock.
std::string warte_grund() {
  std::function<std::optional<std::pair<long long, long long>>()> abfrage;
  double frist;
  {
    std::lock_guard lock(stand_sperre());
    abfrage = laufabfrage();
    frist = eingabe_frist;
  }
  // The callback runs on a copy outside the lock; it may be slow or ask for stand() itself, which
  // would deadlock otherwise.
  if (abfrage) {
    if (auto lauf = abfrage()) {
      // Without a known total the message leaves out the numbers.
      if (lauf->second > 0)
        return i18n::formatieren(i18n::gettext("Verarbeitung läuft (%(done)s von %(total)s)"),
                                 {{"done", lauf->first}, {"total", lauf->second}});
      return i18n::gettext("Verarbeitung läuft");
    }
  }
  if (frist > monoton()) return i18n::gettext("In einem Fenster wird gerade etwas eingegeben");
  return "";
}

// An open input counts for 60 seconds only and must be reported again to last longer. A window
// that vanishes without reporting its end therefore cannot hold up the update for good.
void melde_eingabe(bool offen) {
  std::lock_guard lock(stand_sperre());
  eingabe_frist = offen ? monoton() + 60.0 : 0;
}

bool eingabe_offen() {
  std::lock_guard lock(stand_sperre());
  return eingabe_frist > monoton();
}

// Installs at once when nothing is in the way, otherwise leaves one background thread waiting.
// Returns "eingespielt", "nichts" or "wartet"; further calls during the wait get "wartet", and the
// thread keeps the arguments it was started with.
std::string einspielen_sobald_moeglich(const fs::path& data_dir, const fs::path& installer, const std::string& version,
                                       const std::string& sha256, std::function<bool()> gewollt) {
  std::string grund = warte_grund();
  if (grund.empty()) {
    if (stand().wartet) return "wartet";
    return installiere(data_dir, installer, version, sha256) ? "eingespielt" : "nichts";
  }
  {
    std::lock_guard lock(stand_sperre());
    // Tested and set under one lock, so there is never a second waiting thread from a simultaneous
    // call.
    if (zustand().wartet) return "wartet";
    zustand().wartet = true;
  }
  log()->info("Update wartet: {}", grund);
  std::thread([=] {
    while (!beenden::angefordert()) {
      std::this_thread::sleep_for(5s);
      // Asked anew in each round, so withdrawing consent during the wait ends it within about five
      // seconds.
      if (gewollt && !gewollt()) {
        log()->info("Warten auf das Update beendet");
        break;
      }
      if (!warte_grund().empty()) continue;
      {
        std::lock_guard lock(stand_sperre());
        zustand().wartet = false;
      }
      installiere(data_dir, installer, version, sha256);
      break;
    }
    // Also reached on shutdown and withdrawn consent, where the flag is still set.
    std::lock_guard lock(stand_sperre());
    zustand().wartet = false;
  }).detach();
  return "wartet";
}

// The direct request: ignores the automatic setting and the limit on attempts, and passes no
// gewollt, so a wait ends only with the installation or with shutdown.
std::string sofort(const fs::path& data_dir, const std::optional<aktualisierung::Hinweis>& hinweis,
                   const config::Settings& settings, const std::string& quelle) {
  if (!hinweis || darf_laden(hinweis->version, settings)) return "nichts";
  auto s = stand();
  if (s.laeuft || s.installiert) return "laeuft";
  const Version v = hinweis->version;
  if (auto p = bereit(data_dir, v)) {
    auto r = einspielen_sobald_moeglich(data_dir, *p, v.version, v.sha256);
    return r == "nichts" ? "nichts" : r;
  }
  bool gestartet = starte(data_dir, v, settings, quelle, [data_dir, v](const fs::path& p) {
    einspielen_sobald_moeglich(data_dir, p, v.version, v.sha256);
  });
  // Another thread may have started a download since stand() was read; starte then declines and
  // the answer is "laeuft".
  return gestartet ? "gestartet" : "laeuft";
}

std::string hintergrund(const fs::path& data_dir, const config::Settings& settings,
                        const std::optional<aktualisierung::Hinweis>& hinweis,
                        std::function<void(const std::string&, const std::string&)> benachrichtigen) {
  if (aktualisierung::windows_paket() || !hinweis) return "nichts";
  const Version v = hinweis->version;
  std::string ergebnis = "nichts";
  // The log entry makes the notice appear once per version, even across restarts. It is written
  // before notifying, so a failing notification is not repeated on each run.
  if (zaehle(data_dir, "gefunden", v.version) == 0) {
    protokolliere(data_dir, "gefunden", {{"version", v.version}, {"veroeffentlicht", v.veroeffentlicht}});
    if (benachrichtigen) {
      try {
        benachrichtigen("fendrel", hinweis->text());
      } catch (const std::exception& e) {
        log()->debug("Benachrichtigung gescheitert: {}", e.what());
      }
    }
    ergebnis = "gemeldet";
  }
  if (!settings.updates.automatisch()) return ergebnis;
  auto s = stand();
  if (darf_laden(v, settings) || s.installiert || s.laeuft) return ergebnis;
  // Every logged "gescheitert" for this version counts, including failures on opening and checksum
  // mismatches, so a broken release is not fetched endlessly.
  if (zaehle(data_dir, "gescheitert", v.version) >= MAX_VERSUCHE) return ergebnis;
  const fs::path config_pfad = settings.config_path();
  // Reads the settings from disk again, because the copy held here would not show a later change.
  // If they cannot be read, that counts as no.
  auto gewollt = [config_pfad] {
    try {
      return config::load_settings(config_pfad.parent_path()).updates.automatisch();
    } catch (...) {
      return false;
    }
  };
  auto einspielen = [=](const fs::path& p) {
    if (warte_grund().empty() && benachrichtigen) {
      try {
        benachrichtigen("fendrel", "Version " + v.version + " wird eingespielt, fendrel startet neu.");
      } catch (...) {
      }
    }
    return einspielen_sobald_moeglich(data_dir, p, v.version, v.sha256, gewollt);
  };
  if (auto p = bereit(data_dir, v)) {
    auto r = einspielen(*p);
    return r == "nichts" ? ergebnis : r;
  }
  return starte(data_dir, v, settings, "automatisch", [einspielen](const fs::path& p) { einspielen(p); })
             ? "gestartet"
             : ergebnis;
}

// Tells whether hintergrund would handle this version by itself, without starting anything. The
// conditions must stay in step with those there.
bool uebernimmt_selbst(const fs::path& data_dir, const config::Settings& settings,
                       const std::optional<aktualisierung::Hinweis>& hinweis) {
  return hinweis && settings.updates.pruefen() && settings.updates.automatisch() &&
         !darf_laden(hinweis->version, settings) &&
         zaehle(data_dir, "gescheitert", hinweis->version.version) < MAX_VERSUCHE;
}

// Runs one background step, in its own thread if im_faden is set. False means that a step is
// already under way; true says only that this one was run or started, not that it succeeded.
bool anstossen(const fs::path& data_dir, std::function<config::Settings()> einstellungen,
               std::function<std::optional<aktualisierung::Hinweis>(const config::Settings&)> hinweis_holen,
               bool im_faden) {
  // Taken here and given back by the thread that runs the step, so a flag, not a mutex.
  static std::atomic<bool> belegt{false};
  if (belegt.exchange(true)) return false;
  auto schritt = [data_dir, einstellungen = std::move(einstellungen), hinweis_holen = std::move(hinweis_holen)] {
    try {
      auto s = einstellungen();
      hintergrund(data_dir, s, hinweis_holen(s));
    } catch (const std::exception& e) {
      log()->warn("Update-Anstoß gescheitert: {}", e.what());
    }
    belegt = false;
  };
  if (!im_faden) {
    schritt();
    return true;
  }
  try {
    std::thread(std::move(schritt)).detach();
  } catch (...) {
    // No thread exists to give the flag back, so it is released here; otherwise every later call
    // would return false.
    belegt = false;
    throw;
  }
  return true;
}

// Snapshot for a progress display. Several flags can be set at once, so the order decides:
// installing, then waiting, loading and last the error.
util::Json lauf() {
  auto s = stand();
  std::string grund = s.wartet ? warte_grund() : "";
  std::string phase = s.installiert ? "installieren" : s.wartet ? "wartet" : s.laeuft ? "laden" : !s.fehler.empty() ? "fehler" : "";
  util::Json j = util::Json::object();
  j["phase"] = phase;
  j["version"] = s.version;
  // While waiting the download is complete, hence 100. The reason can already be empty then,
  // because the waiting thread looks only every five seconds.
  j["anteil"] = phase == "wartet" || phase == "installieren" ? 100 : s.anteil();
  j["grund"] = phase == "wartet" ? grund : "";
  j["fehler"] = phase == "fehler" ? s.fehler : "";
  return j;
}

}  // namespace fendrel::aktualisieren
