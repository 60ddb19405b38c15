// The frame routes of /api: the change stamp, the sidebar model and the
// consent to processing.
#include <ctime>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/datenstand.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/zustimmung.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/maintenance/erklaerungen.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_rahmen.hpp"
#include "fendrel/maintenance/hinweise.hpp"
#include "fendrel/web/app.hpp"

namespace fendrel::api {

namespace {

// Builds what the page frame shows and lets the user grant or withdraw the consent to processing.
// The sidebar is joined from two static tables: nav() walks the entries, looks up badge rules by
// path and takes the numbers from the counters it is given. Counters, banners and the new-file
// notice come from callbacks in api.deps() that may be unset; an empty value is then sent. The
// consent lives in the settings, and reading and writing it answer through the same function, so a
// write reports what was stored.
struct Eintrag {
  const char* pfad;
  // Message text that nav() passes through gettext on each call, so the table itself holds no
  // final wording.
  std::string_view name;
  const char* symbol;
  const char* gruppe;  // nullptr: none
  // The rows are positional, so reaching the last flag means writing the ones before it, as the
  // /kreditrechner row does with two false values.
  bool beta = false, als_knopf = false, nur_mehr = false;
};

// The sidebar in its order; every entry is always there, only badges vary.
const Eintrag NAV[] = {
    {"/", i18n::vormerken("Übersicht"), "layout-dashboard", nullptr},
    {"/chat", i18n::vormerken("Fragen"), "message-circle-question", nullptr, true},
    {"/hochladen", i18n::vormerken("Hochladen"), "arrow-down-left", nullptr, false, true},
    {"/dokumente", i18n::vormerken("Alle Belege"), "folder-open", "belege"},
    {"/pruefung", i18n::vormerken("Zur Prüfung"), "scan-search", "belege"},
    {"/unterlagen", i18n::vormerken("Unterlagen"), "folders", "belege"},
    {"/postfach", i18n::vormerken("Postfach"), "inbox", "belege"},
    {"/quellordner", i18n::vormerken("Quellordner"), "folder-input", "belege"},
    {"/papierkorb", i18n::vormerken("Papierkorb"), "trash-2", "belege"},
    {"/rechnungen", i18n::vormerken("Rechnungen"), "receipt-euro", "rechnungen"},
    {"/rechnungen/entwuerfe", i18n::vormerken("Entwürfe"), "file-pen-line", "rechnungen"},
    {"/rechnungen/angebote", i18n::vormerken("Angebote"), "handshake", "rechnungen"},
    {"/rechnungen/mahnungen", i18n::vormerken("Mahnungen"), "bell-ring", "rechnungen"},
    {"/kunden", i18n::vormerken("Adressbuch"), "book-user", "rechnungen"},
    {"/finanzen", i18n::vormerken("Finanzen"), "wallet", "finanzen"},
    {"/konten", i18n::vormerken("Konten"), "landmark", "finanzen"},
    {"/kasse", i18n::vormerken("Kasse"), "banknote", "finanzen"},
    {"/finanzplan", i18n::vormerken("Finanzplan"), "chart-line", "finanzen"},
    {"/kreditrechner", i18n::vormerken("Kreditrechner"), "calculator", "finanzen", false, false, true},
    {"/berichte", i18n::vormerken("Berichte"), "chart-pie", "buchhaltung"},
    {"/anlagen", i18n::vormerken("Anlagen"), "package", "buchhaltung"},
    {"/buchhaltung", i18n::vormerken("Für die Buchhaltung"), "send", "buchhaltung"},
    {"/backups", i18n::vormerken("Backups"), "hard-drive-download", "system"},
    {"/verbund", i18n::vormerken("Verbund"), "monitor-smartphone", "system"},
    {"/handy", i18n::vormerken("Handy"), "smartphone", "system"},
    {"/einstellungen", i18n::vormerken("Einstellungen"), "sliders-horizontal", "system", false, false, true},
};

// Which counter gives an entry its badge, and whether the badge warns.
struct Abzeichen {
  // Must equal the pfad of an entry character for character; a rule whose path matches no entry
  // has no effect and raises no error.
  const char* pfad;
  const char* zaehler;
  const char* warnt_wenn;  // nullptr: never; "" : always; else that counter not 0
  bool leise = false;
};
const Abzeichen ABZEICHEN[] = {
    {"/", "fristen", "ueberfaellig"},
    {"/finanzen", "zahlungen", ""},
    {"/konten", "ungeprueft", ""},
    {"/papierkorb", "papierkorb", nullptr, true},
    {"/pruefung", "pruefung", nullptr},
    {"/verbund", "ersetzt", ""},
};

// Only integers count: a counter sent as 3.0 or as the text "3" is read as 0, not converted.
std::int64_t zahl(const util::Json& z, const char* name) {
  auto it = z.find(name);
  return it != z.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Without a config file there are no settings to load, so the answer is "not granted" with the
// current FASSUNG.
util::Json zustimmung_lage(const fs::path& data_dir) {
  if (!config::config_exists(data_dir))
    return {{"erteilt", false}, {"zeitpunkt", nullptr}, {"fassung", zustimmung::FASSUNG}};
  auto s = config::load_settings(data_dir);
  auto stand = zustimmung::stand_aus(s);
  util::Json j = util::Json::object();
  j["erteilt"] = zustimmung::erteilt(stand);
  // Withdrawing stores an empty text, which goes out as null here, the same value as before the
  // first setup.
  j["zeitpunkt"] = stand.zustimmung.empty() ? util::Json(nullptr) : util::Json(stand.zustimmung);
  j["fassung"] = zustimmung::FASSUNG;
  return j;
}

// Local time without a zone offset, such as 2031-03-05T14:07:09. That is 19 characters plus the
// terminator, so it fits the buffer.
std::string jetzt_lokal() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

}  // namespace

util::Json nav(const util::Json& zaehler) {
  util::Json pfade = util::Json::array();
  for (const auto& e : NAV) {
    util::Json j = util::Json::object();
    j["pfad"] = e.pfad;
    j["name"] = i18n::gettext(e.name);
    j["symbol"] = e.symbol;
    // Optional keys are left out rather than sent as null or false, so a reader must treat a
    // missing key as "not set".
    if (e.gruppe) j["gruppe"] = e.gruppe;
    if (e.beta) j["beta"] = true;
    if (e.als_knopf) j["als_knopf"] = true;
    if (e.nur_mehr) j["nur_mehr"] = true;
    for (const auto& a : ABZEICHEN) {
      // Compared as text: both sides are char pointers, and a plain == would compare addresses.
      if (std::string_view(a.pfad) != e.pfad) continue;
      auto n = zahl(zaehler, a.zaehler);
      if (n == 0) continue;
      j["zahl"] = n;
      // With fristen 5 and ueberfaellig 0 the entry "/" shows 5 without a warning; with
      // ueberfaellig 2 it warns. "/konten" warns whenever it has a badge. The nullptr test must
      // come first because the next one dereferences the pointer.
      j["warnung"] = a.warnt_wenn != nullptr && (*a.warnt_wenn == '\0' || zahl(zaehler, a.warnt_wenn) != 0);
      if (a.leise) j["zahl_leise"] = true;
    }
    pfade.push_back(std::move(j));
  }
  return pfade;
}

void rahmen_routen(Api& api) {
  api.get("/datenstand", [&api](Request&) {
    // No connection of its own: the stamp's private read-only connection stays open.
    const auto& d = api.data_dir();
    util::Json j = util::Json::object();
    j["stand"] = datenstand::kennung(d / "database" / "fendrel.sqlite", {d / "database" / "fendrel.sqlite", d / "config.toml"});
    j["neue_datei"] = api.deps().neue_datei ? api.deps().neue_datei() : util::Json(nullptr);
    return Response::json(j);
  });

  api.get("/rahmen", [&api](Request& req) {
    util::Json j = util::Json::object();
    j["version"] = std::string(bauinfo::VERSION);
    auto bau = bauinfo::lesen();
    // A result that is not an object becomes {}, so the page can read keys from it without
    // checking its type.
    j["bau"] = bau.is_object() ? bau : util::Json::object();
    j["titel"] = i18n::gettext("Die neue Oberfläche");
    j["untertitel"] =
        i18n::gettext("Diese Seite gehört zur neu gebauten Oberfläche und ersetzt noch keine bisherige Seite.");
    j["pfade"] = nav(api.deps().nav_counts ? api.deps().nav_counts() : util::Json::object());
    j["baender"] = api.deps().baender ? api.deps().baender(req) : util::Json::array();
    j["erklaerungen"] = erklaerungen::alle_uebersetzt();
    util::Json aus = util::Json::array();
    // The hidden hints are optional for the frame: without a config file, or when reading them
    // fails, the list stays empty and the rest is still delivered.
    if (config::config_exists(api.data_dir())) {
      try {
        for (const auto& h : hinweise::ausgeblendet(api.data_dir())) aus.push_back(h);
      } catch (const std::exception&) {
      }
    }
    j["hinweise_aus"] = aus;
    // With an access password the sidebar offers "Abmelden".
    bool geschuetzt = false;
    // An error leaves the flag false, so the frame still loads, just without the sign-out entry.
    try {
      geschuetzt = zugang::zustand(api.data_dir()).passwort_gesetzt;
    } catch (const std::exception&) {
    }
    j["geschuetzt"] = geschuetzt;
    return Response::json(j);
  });

  api.get("/datenschutz/zustimmung", [&api](Request&) { return Response::json(zustimmung_lage(api.data_dir())); });

  api.post("/datenschutz/zustimmung", [&api](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
    auto it = w.find("zustimmen");
    // only the JSON value true grants; anything else withdraws
    const bool erteilen = it != w.end() && it->is_boolean() && it->get<bool>();
    config::update_settings(api.data_dir(), [&](config::Settings& s) {
      if (erteilen) {
        s.datenschutz.set_zustimmung(jetzt_lokal());
        s.datenschutz.set_fassung(zustimmung::FASSUNG);
      } else {
        // The stored fassung stays as it was; only the time is cleared.
        s.datenschutz.set_zustimmung("");
      }
    });
    // Loads the settings again after the update, so the answer shows the saved state and not the
    // requested one.
    return Response::json(zustimmung_lage(api.data_dir()));
  });
}

}  // namespace fendrel::api
