/*
 * Builds the JSON for two status bands and for the update corner of the settings page, reading the
 * data folder afresh on each call. The band list and the update corner share one test for a newer
 * version, so both judge it alike. Errors are caught close to where they arise and logged, so a
 * failing part drops out or keeps a neutral value while the rest is still returned. Asking for the
 * bands can also have a side effect: when the program takes over the update itself, the call
 * starts a background thread. An atomic flag keeps a second one from running beside it.
 */
#include "fendrel/web/baender.hpp"

#include <atomic>
#include <thread>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/maintenance/aktualisieren.hpp"
#include "fendrel/maintenance/aktualisierung.hpp"
#include "fendrel/maintenance/beispiele.hpp"

namespace fendrel::web {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_setup::get_logger("web.baender"); }

util::Json band_beispiele(const fs::path& data_dir) {
  const auto k = beispiele_kontext(data_dir);
  // A count that could not be read arrives here as 0, so the question then stays empty, just as it
  // does when there are no own documents.
  const auto eigene = k["eigene_belege"].get<std::int64_t>();
  std::string frage;
  if (eigene > 0)
    frage = i18n::formatieren(
        i18n::ngettext("Sie haben %(n)s eigenen Beleg hinzugefügt. Er geht mit den Beispieldaten verloren. Trotzdem "
                       "entfernen?",
                       "Sie haben %(n)s eigene Belege hinzugefügt. Sie gehen mit den Beispieldaten verloren. "
                       "Trotzdem entfernen?",
                       static_cast<unsigned long>(eigene)),
        {{"n", eigene}});
  const auto nachher =
      k["beispiele_weggelegt"].get<bool>()
          ? i18n::gettext("„Beispieldaten entfernen“ löscht den erfundenen Bestand und holt Ihre eigenen Daten zurück, "
                          "so wie Sie sie verlassen haben.")
          : i18n::gettext("„Beispieldaten entfernen“ löscht den erfundenen Bestand und führt Sie zurück zur "
                          "Willkommen-Seite. Dort legen Sie Ihr Unternehmen an oder richten fendrel privat ein.");
  // This band carries its way out in "aktion" and leaves "weg" empty; the update band fills "weg"
  // and has no "aktion", "frage" or "nachher" key at all.
  return {{"art", "beispiele"},
          {"titel", i18n::gettext("Sie arbeiten mit Beispieldaten.")},
          {"text", i18n::gettext("Alles hier ist erfunden, probieren Sie ruhig alles aus: korrigieren, verschieben, "
                                 "löschen, neu verarbeiten.")},
          {"weg", ""},
          {"weg_name", ""},
          {"nachher", nachher},
          {"aktion", "/betrieb/beispiele/entfernen"},
          {"aktion_name", i18n::gettext("Beispieldaten entfernen")},
          {"frage", frage}};
}

// The hint from what the last feed check found: a page view never waits on
// the network (the feed is asked by the background check and by hand).
std::optional<aktualisierung::Hinweis> update_hinweis(const fs::path& data_dir) {
  try {
    auto v = aktualisierung::bekannt(data_dir);
    // The null test must come first, as the last condition dereferences v. An equal or older known
    // version gives no hint.
    if (!v || aktualisierung::windows_paket() || !v->ist_neuer_als(bauinfo::VERSION)) return std::nullopt;
    return aktualisierung::Hinweis{*v};
  } catch (const std::exception& e) {
    log()->debug("Update-Hinweis übersprungen: {}", e.what());
    return std::nullopt;
  }
}

// Turns an error into "not ready", so the caller still shows the update band, with the download
// wording, instead of losing it to its own catch.
std::optional<fs::path> update_bereit(const fs::path& data_dir, const aktualisierung::Hinweis& h) {
  try {
    return aktualisieren::bereit(data_dir, h.version);
  } catch (const std::exception& e) {
    log()->debug("Update-Ablage nicht lesbar: {}", e.what());
    return std::nullopt;
  }
}

// The program loads and installs this version by itself: started once in
// the background, the side bar shows its progress instead of a band.
void selbst_anstossen(const fs::path& data_dir, const config::Settings& settings, const aktualisierung::Hinweis& h) {
  static std::atomic<bool> laeuft{false};
  // exchange sets the flag and returns its old value in one step, so of two page views arriving
  // together only one gets past this line.
  if (laeuft.exchange(true)) return;
  // Everything is captured by copy because the detached thread can outlive the caller's
  // references.
  std::thread([data_dir, settings, h] {
    // An exception leaving a thread's function would end the whole process, so it is caught here.
    try {
      aktualisieren::hintergrund(data_dir, settings, h);
    } catch (const std::exception& e) {
      log()->warn("Automatisches Update nicht gestartet: {}", e.what());
    }
    // Reached after a caught failure too, so a later request for the bands can start another run.
    laeuft = false;
  }).detach();
}

}  // namespace

util::Json beispiele_kontext(const fs::path& data_dir) {
  std::int64_t eigene = 0;
  try {
    const auto settings = config::load_settings(data_dir);
    std::error_code ec;
    // Without a database file nothing is opened and the count stays 0.
    if (fs::exists(settings.db_path(), ec)) {
      auto conn = db::connect(settings.db_path());
      eigene = beispiele::eigene_belege(conn);
    }
  } catch (const std::exception& e) {
    log()->debug("Beispiel-Kontext übersprungen: {}", e.what());
    eigene = 0;
  }
  // The two marks are read outside the try block; an error from them reaches the caller.
  return {{"beispiele_aktiv", beispiele::markiert(data_dir)},
          {"beispiele_weggelegt", beispiele::weggelegt(data_dir)},
          {"eigene_belege", eigene}};
}

util::Json baender(const fs::path& data_dir) {
  util::Json out = util::Json::array();
  // Each band has its own try block and is appended only once complete, so a failure in one
  // neither removes the other nor leaves half an entry.
  try {
    if (config::config_exists(data_dir) && beispiele::markiert(data_dir)) out.push_back(band_beispiele(data_dir));
  } catch (const std::exception& e) {
    log()->debug("Band zu Beispieldaten übersprungen: {}", e.what());
  }
  try {
    if (auto h = update_hinweis(data_dir)) {
      const auto settings = config::load_settings(data_dir);
      if (aktualisieren::uebernimmt_selbst(data_dir, settings, h)) {
        selbst_anstossen(data_dir, settings, *h);
      } else {
        const auto bereit = update_bereit(data_dir, *h);
        out.push_back(
            {{"art", "gut"},
             {"titel", bereit ? i18n::formatieren(i18n::gettext("Version %(v)s liegt bereit."), {{"v", h->version.version}})
                              : h->text()},
             {"text", h->version.notizen},
             {"weg", "/einstellungen#updates"},
             {"weg_name", bereit ? i18n::gettext("Installieren") : i18n::gettext("Herunterladen")}});
      }
    }
  } catch (const std::exception& e) {
    log()->debug("Band zum Update übersprungen: {}", e.what());
  }
  return out;
}

util::Json update_lage(const fs::path& data_dir, const config::Settings& settings) {
  util::Json j = util::Json::object();
  // Every key gets its neutral value before the risky calls. If one throws, later keys keep
  // theirs: an error from lauf() leaves "protokoll" empty, while "neueste" is already filled.
  j["laufend_version"] = std::string(bauinfo::VERSION);
  j["laufend_seit"] = std::string(bauinfo::VEROEFFENTLICHT);
  j["pruefen"] = settings.updates.pruefen();
  j["automatisch"] = settings.updates.automatisch();
  j["geprueft_am"] = nullptr;
  j["neueste"] = nullptr;
  j["hinweis"] = nullptr;
  j["grund"] = nullptr;
  j["bereit"] = nullptr;
  j["stand"] = util::Json::object();
  j["protokoll"] = util::Json::array();
  j["ist_windows"] = aktualisierung::windows_paket();
  j["wartet"] = "";
  try {
    // Rearranges by fixed positions: "2031-04-09T17:25:00" becomes "09.04.2031 17:25". The minutes
    // end at index 15, hence at least 16 characters; a shorter text leaves the value null.
    if (auto t = aktualisierung::zuletzt_geprueft(data_dir); t && t->size() >= 16)
      j["geprueft_am"] = t->substr(8, 2) + "." + t->substr(5, 2) + "." + t->substr(0, 4) + " " + t->substr(11, 5);
    if (auto v = aktualisierung::bekannt(data_dir)) j["neueste"] = v->version;
    if (auto h = update_hinweis(data_dir)) {
      j["hinweis"] = h->text();
      if (auto g = aktualisieren::darf_laden(h->version, settings)) j["grund"] = *g;
      if (auto b = update_bereit(data_dir, *h)) j["bereit"] = b->string();
    }
    j["stand"] = aktualisieren::lauf();
    j["protokoll"] = aktualisieren::protokoll(data_dir, 20);
    j["wartet"] = aktualisieren::warte_grund();
  } catch (const std::exception& e) {
    log()->debug("Update-Lage unvollständig: {}", e.what());
  }
  return j;
}

}  // namespace fendrel::web
