/*
 * Turns triggers from timers, folder scans and settings saves into either a new run or a flag that
 * the active run collects. The state sits in one process-wide object: `steuer` guards its plain
 * fields, while flags and scan times are atomics that a run can poll between documents without
 * that mutex. Settings are reduced to one fingerprint per area and compared with the map stored by
 * the last complete run. einrichten comes first, because without a data folder the timers' actions
 * return at once. A run brackets its work with lauf_beginnt, which clears earlier requests, and
 * lauf_vollstaendig, which stores the applied state.
 */
#include "fendrel/run/laufsteuerung.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <set>
#include <thread>

#include "fendrel/core/aktivitaet.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/intake/importregel.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/core/zustimmung.hpp"
#include "fendrel/run/migrationsdienste.hpp"

namespace fendrel::laufsteuerung {

namespace {

logging_setup::Logger& log() {
  static auto l = logging_setup::get_logger("laufsteuerung");
  return l;
}

// Seconds on the steady clock, so a change of the system time cannot shorten or stretch an
// interval; only differences between two values mean anything.
double monoton() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A cancellable background timer: a detached thread that waits on its own
// state, so a reset can wake and cancel it without joining.
struct Wecker {
  std::mutex m;
  std::condition_variable cv;
  bool abgesagt = false;
  // Set when the wait ends, whether by expiry or by cancelling; spaeter_nachsehen uses it to drop
  // spent timers.
  bool fertig = false;
};

struct Zustand {
  std::recursive_mutex steuer;
  std::mutex kontrolle;  // one control scan at a time
  std::atomic<bool> nachsehen{false};
  std::atomic<bool> neustart{false};
  Starter starter;
  fs::path datenordner;
  std::vector<std::shared_ptr<Wecker>> wecker;
  // Keys of files already announced, so that a file still waiting for intake does not trigger
  // again at each scan.
  std::set<std::string> gemeldet;
  std::atomic<double> zuletzt{-1.0};  // < 0: no scan yet
  std::atomic<double> abstand{KONTROLLE_SEKUNDEN};
  std::atomic<double> dauer{0.0};
  std::int64_t start = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t nr = 0;
  std::string name;
  std::chrono::system_clock::time_point zeit{};
  // pending settings
  bool zuhoerer = false;
  std::shared_ptr<Wecker> pruefung;
  std::vector<std::string> bereiche;
  // Monotonic time at which the present set of pending areas was first seen; 0.0 stands for no
  // such time.
  double seit = 0.0;
  bool wartet = false;
  // The state the current run works with; empty until lauf_beginnt is given one.
  std::optional<Stand> lauf_stand;
};

Zustand& z() {
  static Zustand zustand;
  return zustand;
}

// Background processing only when it is switched on and consent is given,
// read afresh from the registered data folder.
void automatisch(const std::string& grund) {
  fs::path ordner;
  {
    // The mutex covers only the copy of the folder, so reading the settings from disk does not
    // hold up other triggers.
    std::lock_guard<std::recursive_mutex> g(z().steuer);
    ordner = z().datenordner;
  }
  if (ordner.empty() || !config::config_exists(ordner)) return;
  try {
    auto settings = config::load_settings(ordner);
    if (!settings.scheduler.enabled() || !zustimmung::noch_erteilt(settings)) return;
  } catch (const std::exception& e) {
    log()->debug("Anstoß übersprungen: {}", e.what());
    return;
  }
  anstossen(grund);
}

void absagen(const std::shared_ptr<Wecker>& w) {
  if (!w) return;
  std::lock_guard<std::mutex> l(w->m);
  w->abgesagt = true;
  w->cv.notify_all();
}

// Runs `tun` after `sekunden` on a detached thread unless the timer is
// cancelled first.
std::shared_ptr<Wecker> wecken(double sekunden, std::function<void()> tun) {
  auto w = std::make_shared<Wecker>();
  // The thread shares ownership of the Wecker, so the timer state outlives its removal from the
  // list or a reset.
  std::thread([w, sekunden, tun = std::move(tun)] {
    {
      std::unique_lock<std::mutex> l(w->m);
      // With a predicate, wait_for returns the value of `abgesagt`: true means cancelled, false
      // means that the time ran out. A cancel that arrives before the wait begins is noticed too.
      bool abgesagt = w->cv.wait_for(l, std::chrono::duration<double>(sekunden), [&] { return w->abgesagt; });
      w->fertig = true;
      if (abgesagt) return;
    }
    // Runs with the timer's mutex released. The action takes `steuer`, while absagen locks a timer
    // with `steuer` held; keeping both here would allow a deadlock. Once this point is reached,
    // cancelling no longer stops the action.
    tun();
  }).detach();
  return w;
}

util::Json ohne(util::Json objekt, std::initializer_list<const char*> schluessel) {
  for (const char* k : schluessel) objekt.erase(k);
  return objekt;
}

// The values of one area as one JSON value.
util::Json werte(const config::Settings& s, db::Connection* conn, std::string_view bereich) {
  using util::Json;
  const Json alles = config::to_json(s);
  auto abschnitt = [&](const char* name) { return alles.contains(name) ? alles[name] : Json::object(); };
  if (bereich == "aufnahme")
    return Json{{"inbox", s.paths.inbox()},
                {"sonstige", s.paths.sonstige_ueberspringen()},
                {"ablage_modus", s.paths.ablage_modus()},
                {"nach_aufnahme", s.paths.nach_aufnahme()},
                {"storage", abschnitt("storage")}};
  // Keys removed by `ohne` do not enter the fingerprint, so a new timeout here, or new attempt and
  // worker counts under \"lesen\", leave the area unchanged and cause no restart.
  if (bereich == "texterkennung") return ohne(abschnitt("ocr"), {"timeout_seconds"});
  if (bereich == "lesen")
    return Json{{"modell", s.llm.model()},
                {"num_ctx", s.llm.num_ctx()},
                {"schwelle", s.llm.confidence_threshold()},
                {"verarbeitung", ohne(abschnitt("processing"), {"max_attempts", "ocr_workers"})},
                {"pruefung", abschnitt("validation")}};
  if (bereich == "zuordnung") {
    std::vector<std::string> namen;
    for (const auto& n : s.company.names()) {
      auto t = util::strip(n);
      if (!t.empty()) namen.push_back(t);
    }
    std::vector<std::string> konten, personen;
    if (conn) {
      try {
        for (const auto& z : conn->query("SELECT iban FROM konten")) konten.push_back(z[0].as_text());
        for (const auto& p : personen::alle(*conn))
          for (const auto& n : p.namen()) personen.push_back(n);
      } catch (const db::DbFehler&) {
        // A failure halfway drops both lists, so the fingerprint comes from no accounts and
        // persons rather than from a partial reading.
        konten.clear();
        personen.clear();
      }
    }
    // Sorted so that the row order of the database cannot alter the fingerprint. The company names
    // above keep their configured order, so swapping two of them does count as a change.
    std::sort(konten.begin(), konten.end());
    std::sort(personen.begin(), personen.end());
    return Json{{"namen", namen},
                {"ust", s.company.vat_id()},
                {"iban", s.company.iban()},
                {"konten", konten},
                {"personen", personen}};
  }
  // Reached for \"auswertung\" and also for a name that matches none of the cases above.
  return Json{{"erfassung", abschnitt("erfassung")}, {"profil", abschnitt("profil")}};
}

}  // namespace

std::recursive_mutex& steuer() { return z().steuer; }

void einrichten(const fs::path& datenordner, Starter starter) {
  std::lock_guard<std::recursive_mutex> g(z().steuer);
  z().datenordner = datenordner;
  z().starter = std::move(starter);
  // The listener is registered a single time. zuruecksetzen leaves `zuhoerer` set for that reason,
  // and a later einrichten merely replaces folder and starter.
  if (!z().zuhoerer) {
    z().zuhoerer = true;
    config::nach_dem_speichern([](const config::Settings&) { einstellungen_gespeichert(); });
  }
}

bool eingerichtet() {
  std::lock_guard<std::recursive_mutex> g(z().steuer);
  return static_cast<bool>(z().starter);
}

std::string stand_text(const config::Settings& settings, db::Connection* conn, std::string_view bereich) {
  util::JsonStyle stil;
  stil.sort_keys = true;
  return util::dumps(werte(settings, conn, bereich), stil);
}

Stand stand(const config::Settings& settings, db::Connection* conn) {
  Stand s;
  for (const auto& b : BEREICHE) s[b] = util::sha256_hex(stand_text(settings, conn, b)).substr(0, 16);
  return s;
}

std::optional<Stand> angewandt(const fs::path& datenordner) {
  try {
    auto text = util::read_file(datenordner / std::string(STAND_DATEI));
    auto j = util::Json::parse(text);
    if (!j.is_object()) return std::nullopt;
    Stand s;
    for (auto& [k, v] : j.items())
      if (v.is_string()) s[k] = v.get<std::string>();
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void angewandt_merken(const fs::path& datenordner, const Stand& s) {
  util::Json j = util::Json::object();
  for (const auto& [k, v] : s) j[k] = v;
  util::JsonStyle stil;
  stil.sort_keys = true;
  util::write_atomic(datenordner / std::string(STAND_DATEI), util::dumps(j, stil));
}

std::pair<std::vector<std::string>, Stand> ausstehend(const config::Settings& settings, db::Connection* conn) {
  Stand aktuell = stand(settings, conn);
  auto alt = angewandt(settings.data_dir);
  if (!alt) {
    // With nothing to compare against, the present settings become the baseline. Otherwise a first
    // start, or a damaged file, would report all areas as changed.
    angewandt_merken(settings.data_dir, aktuell);
    return {{}, aktuell};
  }
  std::vector<std::string> offen;
  for (const auto& b : BEREICHE) {
    auto it = alt->find(b);
    // An area missing from the stored map is pending as well, for instance one that joined
    // BEREICHE after the map was written.
    if (it == alt->end() || it->second != aktuell[b]) offen.push_back(b);
  }
  return {offen, aktuell};
}

void einstellungen_gespeichert() {
  std::lock_guard<std::recursive_mutex> g(z().steuer);
  // Each save cancels the previous timer and starts a new one, so saves at 0 s, 1 s and 2 s lead
  // to one check at about 4 s.
  absagen(z().pruefung);
  z().pruefung = wecken(SAMMELN_SEKUNDEN, [] { einstellungen_pruefen(); });
}

std::vector<std::string> einstellungen_pruefen() {
  fs::path ordner;
  {
    std::lock_guard<std::recursive_mutex> g(z().steuer);
    ordner = z().datenordner;
  }
  if (ordner.empty() || !config::config_exists(ordner)) return {};
  std::lock_guard<std::recursive_mutex> g(z().steuer);
  config::Settings settings;
  std::vector<std::string> offen;
  Stand aktuell;
  try {
    settings = config::load_settings(ordner);
    // ausstehend reads and writes its map in settings.data_dir, so this ties it to the registered
    // folder.
    settings.data_dir = ordner;
    std::optional<db::Connection> conn;
    if (fs::exists(settings.db_path())) conn.emplace(db::connect(settings.db_path()));
    std::tie(offen, aktuell) = ausstehend(settings, conn ? &*conn : nullptr);
  } catch (const std::exception& e) {
    log()->debug("Einstellungsstand nicht geprüft: {}", e.what());
    return {};
  }
  if (offen.empty()) {
    z().bereiche.clear();
    z().seit = 0.0;
    z().wartet = false;
    return {};
  }
  // The activity entry is written only when the list of areas differs from the last check. Another
  // change within the same areas keeps both the entry and the start time in `seit`.
  const bool anders = offen != z().bereiche;
  if (anders) aktivitaet::eintragen(settings, "einstellungen", util::Json{{"bereiche", offen}});
  if (anders || z().seit == 0.0) z().seit = monoton();
  z().bereiche = offen;
  // The areas are already recorded here, so the hint shows them even when automatic processing is
  // off or consent is missing.
  if (!settings.scheduler.enabled() || !zustimmung::noch_erteilt(settings)) return offen;
  if (laufsperre::lauf_aktiv()) {
    // The active run already started with exactly these settings, for instance because a change
    // was undone meanwhile, so stopping it would gain nothing.
    if (z().lauf_stand && *z().lauf_stand == aktuell) {
      z().wartet = false;
    } else {
      std::string liste;
      for (const auto& b : offen) liste += (liste.empty() ? "" : ", ") + b;
      log()->info("Einstellungen geändert ({}): Lauf hält am Belegende an", liste);
      z().wartet = true;
      // Only a request: the run polls it through neustart_angefordert and goes on until its next
      // document boundary.
      z().neustart = true;
    }
  } else {
    anstossen("Einstellungen geändert");
  }
  return offen;
}

util::Json hinweis() {
  std::lock_guard<std::recursive_mutex> g(z().steuer);
  if (z().bereiche.empty()) return util::Json::object();
  std::int64_t seit = z().seit == 0.0 ? 0 : static_cast<std::int64_t>(monoton() - z().seit);
  return util::Json{{"bereiche", z().bereiche}, {"wartet", z().wartet}, {"seit_sekunden", seit}};
}

std::vector<std::string> ausstehende_bereiche() {
  std::lock_guard<std::recursive_mutex> g(z().steuer);
  return z().bereiche;
}

void lauf_vollstaendig(const fs::path& datenordner, const Stand& zustand) {
  angewandt_merken(datenordner, zustand);
  std::lock_guard<std::recursive_mutex> g(z().steuer);
  // A restart request still set means that the settings changed during this run. The stored state
  // is then older than the present one, and the pending areas have to stay visible.
  if (!z().neustart) {
    z().bereiche.clear();
    z().seit = 0.0;
    z().wartet = false;
  }
}

std::string anstossen(const std::string& grund, const Starter& starter) {
  std::lock_guard<std::recursive_mutex> g(z().steuer);
  if (laufsperre::lauf_aktiv()) {
    // The flag is set with `steuer` held, and lauf_beginnt clears it under the same mutex, so the
    // two cannot interleave.
    z().nachsehen = true;
    log()->info("Anstoß ({}) während eines Laufs: wird mitgenommen", grund);
    return std::string(LAEUFT_WEITER);
  }
  // A starter passed in takes precedence over the registered one for this call only. It runs with
  // `steuer` held, which works because the mutex is recursive.
  const Starter& s = starter ? starter : z().starter;
  if (s && s(grund)) return std::string(GESTARTET);
  return std::string(GEMERKT);
}

void nachsehen_vormerken() { z().nachsehen = true; }

// Reading and clearing happen in one atomic step, so a request that arrives just afterwards
// survives for the next question.
bool nachsehen_abholen() { return z().nachsehen.exchange(false); }

bool nachsehen_faellig() {
  bool faellig = nachsehen_abholen() || kontrolle_faellig();
  // Either reason counts as a look at the folders, so the interval to the next control scan starts
  // anew.
  if (faellig) z().zuletzt = monoton();
  return faellig;
}

bool offen() { return z().nachsehen.load() || z().neustart.load(); }

void spaeter_nachsehen(double sekunden, const std::string& grund) {
  std::lock_guard<std::recursive_mutex> g(z().steuer);
  auto& liste = z().wecker;
  // Spent timers are removed whenever a new one is added, which keeps the list from growing over a
  // long process life.
  liste.erase(std::remove_if(liste.begin(), liste.end(),
                             [](const std::shared_ptr<Wecker>& x) {
                               std::lock_guard<std::mutex> l(x->m);
                               return x->fertig;
                             }),
              liste.end());
  liste.push_back(wecken(sekunden, [grund] { automatisch(grund); }));
}

std::optional<quellumfang::Kennung> neue_datei(const config::Settings& settings, db::Connection* conn) {
  std::vector<std::string> quellen = settings.paths.inbox();
  if (quellen.empty()) return std::nullopt;
  auto bekannte = quellumfang::bekannte_dateien(conn);
  std::map<std::string, importregel::Gemerkt> gemerkte;
  if (conn && settings.paths.sonstige_ueberspringen()) gemerkte = importregel::alle_uebersprungen(*conn);
  std::set<std::string> gemeldet;
  {
    std::lock_guard<std::recursive_mutex> g(z().steuer);
    // Working on a copy keeps `steuer` free during the folder walk, which can take long.
    gemeldet = z().gemeldet;
  }
  quellumfang::Durchgang dg;
  if (conn) dg.ausschluesse = quellumfang::Ausschlussliste::aus(conn);
  dg.eigene = quellumfang::eigene_ordner(settings, true);
  const auto& erlaubt = config::supported_extensions();
  std::optional<quellumfang::Kennung> fund;
  struct Gefunden {};
  std::vector<std::string> probleme;
  try {
    quellumfang::durchgehen(
        quellen, probleme, dg,
        [&](const quellumfang::Fund& f) {
          if (dg.ausschluesse && dg.ausschluesse.trifft(f.ordner_schluessel)) return;
          auto endung = f.pfad.extension().string();
          // The comparison needs lower case, so \".PDF\" matches \".pdf\". The unsigned char
          // parameter matters because std::tolower is undefined for negative values.
          std::transform(endung.begin(), endung.end(), endung.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
          if (std::find(erlaubt.begin(), erlaubt.end(), endung) == erlaubt.end()) return;
          auto k = quellumfang::kennung(f.pfad, f.st);
          if (bekannte.enthaelt(k) || gemeldet.count(k.schluessel())) return;
          auto it = gemerkte.find(f.pfad.string());
          // Path, size and time must all match the remembered entry; a file replaced under the
          // same name is therefore offered again.
          if (it != gemerkte.end() && it->second.groesse == k.groesse && it->second.mtime == k.mtime) return;
          // A file changed too recently is passed over without being noted, so a later scan can
          // still report it.
          if (quellumfang::zu_frisch(f.st)) return;
          fund = k;
          // Throwing ends the walk at the first hit. Gefunden is not a std::exception, so handlers
          // for that type do not intercept it on its way to the catch below.
          throw Gefunden{};
        },
        conn);
  } catch (const Gefunden&) {
  }
  return fund;
}

bool kontrolle_faellig(std::optional<double> jetzt) {
  double zuletzt = z().zuletzt.load();
  if (zuletzt < 0) return true;
  return jetzt.value_or(monoton()) - zuletzt >= z().abstand.load();
}

double abstand() { return z().abstand.load(); }

std::optional<std::string> kontrolle(const config::Settings& settings, std::string_view anlass) {
  std::lock_guard<std::mutex> scan(z().kontrolle);
  const double beginn = monoton();
  // Stored before the scan, so kontrolle_faellig does not answer true again while a long scan is
  // still going on.
  z().zuletzt = beginn;
  const bool lief = laufsperre::lauf_aktiv();
  // During a run, the periodic occasion leaves the looking to that run. The folder occasion scans
  // anyway, so the new-file notice appears at once.
  if (lief && anlass != "ordner") {
    nachsehen_vormerken();
    return std::string(LAEUFT_WEITER);
  }
  std::optional<quellumfang::Kennung> fund;
  bool gescheitert = false;
  try {
    std::optional<db::Connection> conn;
    if (fs::exists(settings.db_path())) {
      conn.emplace(db::connect(settings.db_path()));
      migrationsdienste::migrate(*conn);
    }
    fund = neue_datei(settings, conn ? &*conn : nullptr);
  } catch (const std::exception& e) {
    log()->debug("Kontrollprüfung übersprungen: {}", e.what());
    gescheitert = true;
  }
  const double dauer = monoton() - beginn;
  z().dauer = dauer;
  // The pause grows with the cost of the scan, between 60 s and 1800 s: a scan of 2 s gives 40 and
  // is raised to 60, one of 10 s gives 200, one of 100 s gives 2000 and is cut to 1800. A failed
  // scan counts too.
  z().abstand = std::min(std::max(KONTROLLE_SEKUNDEN, KONTROLLE_ANTEIL * dauer), KONTROLLE_HOECHSTENS);
  if (dauer > 5.0) log()->info("Kontrollprüfung dauerte {:.1f} s, nächste in {:.0f} s", dauer, z().abstand.load());
  if (gescheitert || !fund) return std::nullopt;

  {
    std::lock_guard<std::recursive_mutex> g(z().steuer);
    // Bounds the memory of a long-lived process; after the clearing, files not yet taken in can be
    // announced once more.
    if (z().gemeldet.size() > 10000) z().gemeldet.clear();
    z().gemeldet.insert(fund->schluessel());
    log()->info("neue Datei im Quellordner ({}): {}", anlass, fund->pfad);
    ++z().nr;
    z().name = fs::path(fund->pfad).filename().string();
    z().zeit = std::chrono::system_clock::now();
  }
  if (lief) {
    nachsehen_vormerken();
    return std::string(LAEUFT_WEITER);
  }
  return anstossen("neue Datei");
}

std::optional<util::Json> meldung() {
  std::lock_guard<std::recursive_mutex> g(z().steuer);
  if (z().nr == 0) return std::nullopt;
  double alter = std::chrono::duration<double>(std::chrono::system_clock::now() - z().zeit).count();
  // The start time in front of the counter keeps notices of different process starts apart: the
  // third find of a process started at 1000 is \"1000.3\".
  return util::Json{{"kennung", std::to_string(z().start) + "." + std::to_string(z().nr)},
                    {"name", z().name},
                    {"vor_sekunden", std::round(alter * 10.0) / 10.0}};
}

bool neustart_angefordert() { return z().neustart.load(); }
void neustart_anfordern() { z().neustart = true; }

// Has to come before the run walks the folders, because it drops whatever look-again or restart
// request is set at that moment. A call without a state also empties `lauf_stand`, so a settings
// check in between cannot mistake the previous run's state for the present one.
void lauf_beginnt(std::optional<Stand> zustand) {
  std::lock_guard<std::recursive_mutex> g(z().steuer);
  z().lauf_stand = std::move(zustand);
  z().neustart = false;
  z().nachsehen = false;
  z().zuletzt = monoton();
  z().wartet = false;
}

void zuruecksetzen() {
  std::lock_guard<std::recursive_mutex> g(z().steuer);
  // Waiting timers end without acting. An action that starts only afterwards finds `datenordner`
  // empty and returns.
  for (auto& w : z().wecker) absagen(w);
  z().wecker.clear();
  absagen(z().pruefung);
  z().pruefung.reset();
  z().bereiche.clear();
  z().seit = 0.0;
  z().wartet = false;
  z().lauf_stand.reset();
  z().starter = {};
  z().datenordner.clear();
  z().nachsehen = false;
  z().neustart = false;
  z().gemeldet.clear();
  z().nr = 0;
  z().name.clear();
  z().zeit = {};
  z().zuletzt = -1.0;
  z().abstand = KONTROLLE_SEKUNDEN;
  z().dauer = 0.0;
}

}  // namespace fendrel::laufsteuerung
