/*
 * Turns the state of the updater and of the sample data into JSON for the web pages, and starts
 * update work. update_lage joins hint, log and live progress for the operations page; baender
 * collects up to two banners and may set off the background step on the way. update_aktion,
 * update_anstossen and run_update_job hand the work to aktualisieren and look for a newer version
 * through hinweis_oder_nichts, which turns a failed look into no hint. Settings are loaded from
 * the data folder unless the caller passes them in. betriebsaufgaben registers callbacks that run
 * long after it has returned.
 */
#include "fendrel/web/betriebslage.hpp"

#include <chrono>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/maintenance/aktualisieren.hpp"
#include "fendrel/maintenance/aktualisierung.hpp"
#include "fendrel/maintenance/ausstattung.hpp"
#include "fendrel/maintenance/beispiele.hpp"
#include "fendrel/run/scheduler.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/shell/notify.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/web/app.hpp"

namespace fendrel::web {

namespace {

namespace fs = std::filesystem;
using util::Json;

auto log() { return logging_setup::get_logger("web.betrieb"); }

std::string laufend() { return std::string(bauinfo::VERSION); }

// Reads "2024-05-03T07:08:09" as local time. The seconds are required, and text after them is
// ignored because the stream is not checked for leftovers.
std::optional<std::time_t> zeit_aus(const std::string& iso) {
  std::tm tm{};
  std::istringstream ein(iso);
  ein >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (ein.fail()) return std::nullopt;
  // With -1, mktime works out itself whether daylight saving applied; the 0 from tm{} would put
  // summer times an hour off.
  tm.tm_isdst = -1;
  auto t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

// A missing key and a value that is not a string both read as "", so callers can compare and join
// without checking the type first.
std::string feld(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One log entry as the sentence the page shows.
std::string satz(const Json& e) {
  const auto ereignis = feld(e, "ereignis");
  const auto v = feld(e, "version");
  if (ereignis == "gefunden") return i18n::formatieren(i18n::gettext("Version %(v)s gefunden"), {{"v", v}});
  if (ereignis == "heruntergeladen") {
    auto s = i18n::formatieren(i18n::gettext("Version %(v)s heruntergeladen und geprüft"), {{"v", v}});
    if (feld(e, "quelle") == "automatisch") s += " " + i18n::gettext("(von selbst)");
    if (auto datei = feld(e, "datei"); !datei.empty()) s += " · " + datei;
    return s;
  }
  if (ereignis == "eingespielt") return i18n::formatieren(i18n::gettext("Version %(v)s eingespielt"), {{"v", v}});
  if (ereignis == "geoeffnet")
    return i18n::formatieren(i18n::gettext("Installer für Version %(v)s geöffnet"), {{"v", v}});
  // Both events share one sentence. An entry without "grund" still gives a sentence, with nothing
  // after the colon.
  if (ereignis == "gescheitert" || ereignis == "abgelehnt")
    return i18n::formatieren(i18n::gettext("Version %(v)s nicht geladen: %(grund)s"),
                             {{"v", v}, {"grund", feld(e, "grund")}});
  // An event unknown here is shown by its raw name and version instead of being dropped; the strip
  // takes off the blank left when either is empty.
  return util::strip(ereignis + " " + v);
}

Json version_json(const aktualisierung::Version& v) {
  return {{"version", v.version}, {"veroeffentlicht", v.veroeffentlicht}, {"notizen", v.notizen},
          {"url", v.url},         {"sha256", v.sha256},                   {"signiert", v.signiert}};
}

// An empty result means either that there is no hint or that looking for it failed; the difference
// is only in the debug log. With erzwingen the look ignores abstand.
std::optional<aktualisierung::Hinweis> hinweis_oder_nichts(const fs::path& d, const config::Settings& s,
                                                           bool erzwingen = false,
                                                           std::chrono::seconds abstand = aktualisierung::ABSTAND) {
  try {
    return aktualisierung::hinweis(d, s, laufend(), std::time(nullptr), erzwingen, abstand);
  } catch (const std::exception& e) {
    log()->debug("Update-Hinweis nicht gelesen: {}", e.what());
    return std::nullopt;
  }
}

// The hint from what the last feed check left, without asking the feed:
// the banner is built on every page, the feed is asked by the operations
// page and the hourly step.
std::optional<aktualisierung::Hinweis> hinweis_aus_cache(const fs::path& d, const config::Settings& s) {
  if (aktualisierung::windows_paket() || !s.updates.pruefen()) return std::nullopt;
  auto v = aktualisierung::bekannt(d);
  // After an installation the stored version can be the very one now running, so it has to be
  // compared again here or the banner would offer it once more.
  if (!v || !v->ist_neuer_als(laufend())) return std::nullopt;
  return aktualisierung::Hinweis{*v};
}

// data_dir is set to the folder asked for after loading, whatever load_settings left there, so
// that later steps work on the same folder as the caller.
config::Settings einstellungen(const fs::path& d) {
  auto s = config::load_settings(d);
  s.data_dir = d;
  return s;
}

std::optional<Json> beispiel_band(const fs::path& d) {
  if (!config::config_exists(d) || !beispiele::markiert(d)) return std::nullopt;
  // Stays 0 when the database is missing or cannot be read. The banner then still appears, with
  // the plain question that mentions no own documents.
  std::int64_t eigene = 0;
  try {
    auto s = einstellungen(d);
    std::error_code ec;
    // The error_code overload reports a missing or unreachable file as false instead of throwing,
    // and a database that is not there is not opened.
    if (fs::is_regular_file(s.db_path(), ec)) {
      auto conn = db::connect_readonly(s.db_path());
      eigene = beispiele::eigene_belege(conn);
    }
  } catch (const std::exception& e) {
    log()->debug("Eigene Belege neben den Beispielen nicht gezählt: {}", e.what());
  }
  // Tells whether own data was put aside when the samples came in; this decides which outcome the
  // banner promises after the removal.
  const bool zurueck = beispiele::weggelegt(d);
  // Removing the samples deletes the invented stock, so the page always asks
  // first; with own documents among them the question names how many go too.
  std::string frage = i18n::gettext("Die Beispieldaten entfernen? Der erfundene Bestand wird gelöscht.");
  if (eigene > 0)
    frage = i18n::formatieren(
        i18n::ngettext("Sie haben %(n)s eigenen Beleg hinzugefügt. Er geht mit den Beispieldaten verloren. Trotzdem "
                       "entfernen?",
                       "Sie haben %(n)s eigene Belege hinzugefügt. Sie gehen mit den Beispieldaten verloren. "
                       "Trotzdem entfernen?",
                       static_cast<unsigned long>(eigene)),
        {{"n", eigene}});
  // This banner acts through "aktion" and asks "frage" first, so its link fields stay empty. The
  // update banner is the reverse: a link and no action.
  return Json{{"art", "beispiele"},
              {"titel", i18n::gettext("Sie arbeiten mit Beispieldaten.")},
              {"text", i18n::gettext("Alles hier ist erfunden, probieren Sie ruhig alles aus: korrigieren, "
                                     "verschieben, löschen, neu verarbeiten.")},
              {"weg", ""},
              {"weg_name", ""},
              {"nachher", zurueck ? i18n::gettext("„Beispieldaten entfernen“ löscht den erfundenen Bestand und holt "
                                                  "Ihre eigenen Daten zurück, so wie Sie sie verlassen haben.")
                                  : i18n::gettext("„Beispieldaten entfernen“ löscht den erfundenen Bestand und führt "
                                                  "Sie zurück zur Willkommen-Seite. Dort legen Sie Ihr Unternehmen an "
                                                  "oder richten fendrel privat ein.")},
              {"aktion", "/betrieb/beispiele/entfernen"},
              {"aktion_name", i18n::gettext("Beispieldaten entfernen")},
              {"frage", frage}};
}

std::optional<Json> update_band(const fs::path& d) {
  if (!config::config_exists(d)) return std::nullopt;
  auto s = einstellungen(d);
  auto h = hinweis_aus_cache(d, s);
  if (!h) return std::nullopt;
  // Building the banner has a side effect here: when the program takes the update over itself, the
  // step is set off and no banner is shown. This can happen on each page built, which is harmless
  // because update_anstossen only returns false while a step runs.
  if (aktualisieren::uebernimmt_selbst(d, s, h)) {
    update_anstossen(d);
    return std::nullopt;
  }
  // A version already downloaded changes both the title and the link's name; the link leads to the
  // same settings section either way.
  const bool bereit = aktualisieren::bereit(d, h->version).has_value();
  return Json{{"art", "gut"},
              {"titel", bereit ? i18n::formatieren(i18n::gettext("Version %(v)s liegt bereit."),
                                                   {{"v", h->version.version}})
                               : h->text()},
              {"text", h->version.notizen},
              {"weg", "/einstellungen#updates"},
              {"weg_name", bereit ? i18n::gettext("Installieren") : i18n::gettext("Herunterladen")}};
}

}  // namespace

// Rearranges by position, so "2024-05-03T07:08:09" becomes "03.05.2024 07:08". The length test
// must come first, since it guards the index accesses and substr calls. Only the length and the
// separators are checked, not the digits; a blank may stand in place of the T.
std::string anzeigezeit(const std::string& iso) {
  // YYYY-MM-DDTHH:MM[:SS] → DD.MM.YYYY HH:MM
  if (iso.size() < 16 || iso[4] != '-' || iso[7] != '-' || (iso[10] != 'T' && iso[10] != ' ') || iso[13] != ':')
    return "";
  return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4) + " " + iso.substr(11, 5);
}

Json update_lage(const fs::path& d, const config::Settings& s) {
  // Comes before bekannt, because this call may ask the feed and bekannt reads what the last check
  // left. The other way round, "neueste" could lag behind the hint on the same page.
  auto h = hinweis_oder_nichts(d, s);
  auto neueste = aktualisierung::bekannt(d);
  // Taken once, so that the progress fields and the waiting reason further down describe the same
  // moment even while a download goes on in another thread.
  const auto st = aktualisieren::stand();

  Json protokoll = Json::array();
  Json aktualisiert = nullptr;
  // Set at the first "eingespielt" entry, whether or not it passes the tests. If 1.5 was installed
  // last and 1.4 is running, the older entry for 1.4 must not be announced as a recent update.
  bool entschieden = false;
  for (const auto& e : aktualisieren::protokoll(d, 20)) {
    if (!e.is_object()) continue;
    auto zeit = feld(e, "zeit");
    std::string wann = zeit;
    // Only the copy for display loses its T; zeit keeps it, because zeit_aus needs it to read the
    // time.
    if (auto t = wann.find('T'); t != std::string::npos) wann[t] = ' ';
    protokoll.push_back({{"wann", wann}, {"text", satz(e)}});
    // The newest installation decides whether the running version came recently.
    if (!entschieden && feld(e, "ereignis") == "eingespielt") {
      entschieden = true;
      auto t = zeit_aus(zeit);
      // The note shows for 24 * 3600 = 86400 seconds: an installation 23 hours old counts, one 25
      // hours old does not. A time that does not read counts as not recent.
      if (feld(e, "version") == laufend() && t && std::time(nullptr) - *t <= 24 * 3600)
        aktualisiert = {{"version", laufend()}, {"wann", anzeigezeit(zeit)}};
    }
  }

  // These start as null so that the keys are present in the answer even without a hint.
  Json hinweis = nullptr, grund = nullptr, bereit = nullptr;
  if (h) {
    hinweis = {{"version", h->version.version},
               {"veroeffentlicht", h->version.veroeffentlicht},
               {"notizen", h->version.notizen},
               {"sha256", h->version.sha256},
               {"text", h->text()}};
    // darf_laden returns the reason against loading, so an empty result means yes and "grund"
    // stays null.
    if (auto g = aktualisieren::darf_laden(h->version, s)) grund = *g;
    // Only the file's name goes to the page, not the folder it lies in.
    if (auto p = aktualisieren::bereit(d, h->version)) bereit = p->filename().string();
  }
  // Null means no check is on record; "" means one is, but its time does not read.
  Json geprueft = nullptr;
  if (auto z = aktualisierung::zuletzt_geprueft(d)) geprueft = anzeigezeit(*z);

  // "neuer_verfuegbar" compares the stored version directly, so it can be true while "hinweis" is
  // null, for instance when reading the hint failed. "wartet" appears twice on purpose of use:
  // inside "stand" as the flag, at the top level as the sentence for it.
  return {{"paket_hinweis", aktualisierung::windows_paket() ? Json(aktualisierung::update_hinweis()) : Json(nullptr)},
          {"laufend", {{"version", laufend()}, {"seit", std::string(bauinfo::VEROEFFENTLICHT)}}},
          {"pruefen", s.updates.pruefen()},
          {"automatisch", s.updates.automatisch()},
          {"geprueft_am", geprueft},
          {"neueste", neueste ? version_json(*neueste) : Json(nullptr)},
          {"neuer_verfuegbar", neueste && neueste->ist_neuer_als(laufend())},
          {"hinweis", hinweis},
          {"grund", grund},
          {"bereit", bereit},
          {"stand",
           {{"laeuft", st.laeuft},
            {"version", st.version},
            {"quelle", st.quelle},
            {"geladen", st.geladen},
            {"gesamt", st.gesamt},
            {"anteil", st.anteil()},
            {"fehler", st.fehler},
            {"installiert", st.installiert},
            {"wartet", st.wartet}}},
          {"wartet", st.wartet ? aktualisieren::warte_grund() : std::string()},
          {"aktualisiert", aktualisiert},
          {"protokoll", protokoll},
          {"ist_windows", false}};
}

bool update_anstossen(const fs::path& d) {
  // Both callables hold their own copy of d, because the step goes on in its thread after this
  // function has returned and a reference would then dangle. Settings are passed as a loader, so
  // the step can read them when it needs them.
  return aktualisieren::anstossen(
      d, [d] { return einstellungen(d); },
      [d](const config::Settings& s) { return hinweis_oder_nichts(d, s, false, aktualisierung::ABSTAND_HINTERGRUND); });
}

bool update_aktion(const fs::path& d, const std::string& was) {
  if (was == "stand") return true;
  if (was == "anstossen") {
    update_anstossen(d);
    return true;
  }
  // Unknown names are turned away before anything is loaded. False therefore means only that the
  // name is unknown; an action that failed is logged and still answers true.
  if (was != "pruefen" && was != "laden" && was != "oeffnen") return false;
  try {
    auto s = einstellungen(d);
    // Looking now ignores the spacing between checks; one click looks and installs.
    auto h = hinweis_oder_nichts(d, s, was == "pruefen");
    // The hint may be empty here, when nothing newer was found or the look failed, and is passed
    // on as it is.
    aktualisieren::sofort(d, h, s);
  } catch (const std::exception& e) {
    log()->warn("Update-Aktion {} gescheitert: {}", was, e.what());
  }
  return true;
}

// Each banner has its own try block, so a failure with the sample data does not keep update_band
// from running, which may also have to start the update step.
Json baender(const fs::path& d) {
  Json liste = Json::array();
  try {
    if (auto b = beispiel_band(d)) liste.push_back(std::move(*b));
  } catch (const std::exception& e) {
    log()->debug("Band zu Beispieldaten übersprungen: {}", e.what());
  }
  try {
    if (auto b = update_band(d)) liste.push_back(std::move(*b));
  } catch (const std::exception& e) {
    log()->debug("Band zum Update übersprungen: {}", e.what());
  }
  return liste;
}

std::string run_update_job(const fs::path& d, const config::Settings& s) {
  try {
    // With the check switched off this returns before the feed could be asked.
    if (!s.updates.pruefen()) return "aus";
    return aktualisieren::hintergrund(d, s, hinweis_oder_nichts(d, s, false, aktualisierung::ABSTAND_HINTERGRUND),
                                      [](const std::string& titel, const std::string& text) { notify::send(titel, text); });
  } catch (const std::exception& e) {
    log()->debug("Update-Lauf übersprungen: {}", e.what());
    return "fehler";
  }
}

void betriebsaufgaben(App& app) {
  const fs::path d = app.data_dir();
  // A pending installation waits while a run is active; the run's counts go into the reason.
  aktualisieren::setze_laufabfrage([]() -> std::optional<std::pair<long long, long long>> {
    // An empty result means no run is active. An active run gives a pair even without counts, so
    // that the installation still waits.
    if (!laufsperre::lauf_aktiv()) return std::nullopt;
    auto l = scheduler::lauf();
    auto zahl = [&l](const char* k) -> long long {
      auto it = l.find(k);
      return it != l.end() && it->is_number() ? it->get<long long>() : 0;
    };
    // The counts are taken only in the processing phase: done 3 of total 12 gives (3, 12). In
    // other phases (0, 0) says that a run is active without a count to show, and a missing or
    // non-numeric count also becomes 0.
    if (feld(l, "phase") != "verarbeiten") return std::make_pair(0LL, 0LL);
    return std::make_pair(zahl("done"), zahl("total"));
  });
  // No run starts by itself while the model service or its models are set up.
  scheduler::setze_einrichtungsabfrage([] { return ausstattung::LAGE().werte().laeuft; });
  // The task keeps its own copy of d, as it runs after this function has ended. Without a
  // configuration file it does nothing.
  app.aufgabe_hinzufuegen("ausstattung", [d](const StopEvent&) {
    if (!config::config_exists(d)) return;
    ausstattung::automatisch(d, einstellungen(d));
  });
}

}  // namespace fendrel::web
