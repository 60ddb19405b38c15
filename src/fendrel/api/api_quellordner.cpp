// Source folders: the configured folders with their live state (examined on
// every call, never stored) and the actions on them; the import preview of a
// folder (an inventory in the background that opens no file), the
// exclusions of subfolders with their tidy-up, and the queue decisions.
#include <algorithm>
#include <mutex>

#include "fendrel/core/i18n.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/filing/quellumfang_aufraeumen.hpp"
#include "fendrel/filing/quellumfang_bestand.hpp"
#include "fendrel/run/scheduler.hpp"
#include "fendrel/shell/folderpicker.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_ablage.hpp"
#include "fendrel/api/api_quellordner.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/run/migrationsdienste.hpp"

namespace fendrel::api {

namespace {

// A refusal of the preview family, answered with 422 and its sentence.
class VorschauFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

// The default limit for examining one folder, so that a network share that does not answer cannot
// hold the page up. alle_lagen examines folders one after the other, so several dead ones add up.
constexpr double ZEITGRENZE = 5.0;

// Trims the path and replaces a leading "~" by the HOME folder: with HOME set to /home/u,
// "~/Scans" becomes "/home/u/Scans". A form such as "~name" stays as it is, and so does "~" when
// HOME is not set.
std::string aufbereitet(const std::string& pfad) {
  auto p = std::string(util::strip_chars(pfad, " \t\r\n"));
  if (p == "~" || p.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (home) p = std::string(home) + p.substr(1);
  }
  return p;
}

// Examines one folder and puts its state in the form the page reads. An empty optional hands on no
// time limit at all.
util::Json lage(const std::string& pfad, std::optional<double> zeitgrenze = ZEITGRENZE) {
  auto l = folderpicker::pruefe_ordner(aufbereitet(pfad), false, zeitgrenze);
  return {{"pfad", l.pfad},   {"lage", l.lage},  {"ok", l.ok()},
          {"text", l.text()}, {"netz", l.netz}, {"dienst", l.dienst().value_or("")}};
}

// Since when each unusable source folder has been so: the state itself is
// examined afresh on every call, only the first time it was seen failing
// is kept (quellordner.json in the data folder), so the page can say how
// long a NAS has been off. A folder that reads again drops its entry.
std::mutex g_seit_mutex;

void seit_vermerken(const fs::path& data_dir, util::Json& lagen) {
  // Held from reading to writing: two requests at once could otherwise both start from the same
  // old file, and the later write would undo the earlier one.
  std::lock_guard lock(g_seit_mutex);
  const auto datei = data_dir / "quellordner.json";
  util::Json alt = util::Json::object();
  if (auto text = util::try_read_file(datei)) {
    try {
      // A file that cannot be parsed or holds no object counts as empty, so the times start anew
      // and the page still loads.
      alt = util::loads(*text);
    } catch (const std::exception&) {
    }
    if (!alt.is_object()) alt = util::Json::object();
  }
  // Built only from the folders failing now. A folder that reads again or is no longer configured
  // thus drops out without a step of its own.
  util::Json neu = util::Json::object();
  const auto jetzt = util::lokale_zeit("%Y-%m-%d %H:%M:%S");
  for (auto& l : lagen) {
    if (l.value("ok", false)) continue;
    const auto pfad = l.value("pfad", std::string());
    std::string seit = jetzt;
    // An earlier time is carried over. A folder first seen failing at 08:00 still says 08:00 when
    // asked at noon, while one failing for the first time gets the present time.
    if (auto it = alt.find(pfad); it != alt.end() && it->is_string()) seit = it->get<std::string>();
    neu[pfad] = seit;
    l["seit"] = seit;
  }
  // The page asks often and the state seldom changes, so an unchanged set is not written again.
  if (neu == alt) return;
  try {
    // With no folder failing, the file is removed instead of being left empty. The call with an
    // error code does not throw when there is nothing to delete.
    if (neu.empty()) {
      std::error_code ec;
      fs::remove(datei, ec);
    } else {
      util::write_atomic(datei, util::dumps(neu) + "\n");
    }
  } catch (const std::exception&) {
    // Only the "since" is lost; the state itself is shown all the same.
  }
}

// Examines the source folders in their configured order. The times are noted only when the
// settings carry a data folder, because that is where their file lies.
util::Json alle_lagen(const config::Settings& s, double zeitgrenze = ZEITGRENZE) {
  util::Json out = util::Json::array();
  for (const auto& p : s.paths.inbox()) out.push_back(lage(p, zeitgrenze));
  if (!s.data_dir.empty()) seit_vermerken(s.data_dir, out);
  return out;
}

// The file under work right now, which tidying up never touches.
std::string laufende_datei() {
  // Gives a path only while a run is in its processing phase. In any other phase or without a run
  // it is empty, which tells the callers that no file needs to be spared.
  auto l = scheduler::lauf();
  if (!l.is_object() || !l.value("running", false)) return "";
  if (l.value("phase", std::string()) != "verarbeiten") return "";
  return l.value("file", std::string());
}

// Fetches a preview by its id and refuses one that is no longer held, so that callers can use the
// result without a check.
std::shared_ptr<quellumfang::Bestandsaufnahme> gehalten(const std::string& kennung) {
  auto job = quellumfang::auftrag(kennung);
  if (!job)
    throw VorschauFehler(
        i18n::gettext("Diese Vorschau ist nicht mehr vorhanden. Bitte den Ordner erneut wählen."));
  return job;
}

// Keeps two cases apart: nothing comes back when the request names no selection, and an empty list
// when it names one with nothing chosen. Entries that are not text are skipped.
std::optional<std::vector<std::string>> auswahl_von(const util::Json& w) {
  auto it = w.find("auswahl");
  if (it == w.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The ids the preview showed: a queue action touches no other, and without
// them it changes nothing.
std::vector<std::int64_t> gesehene_ids(const util::Json& w) {
  // A missing or null list is refused before any queue entry is touched; what is there is read by
  // ids.
  auto it = w.find("ids");
  if (it == w.end() || it->is_null())
    throw VorschauFehler(i18n::gettext("Bitte zuerst die Vorschau ansehen; ohne sie ändert fendrel nichts."));
  return ids(w);
}

// Marked as not returning, so that zum_ausschluss may end in it without a return value of its own.
[[noreturn]] void ausschluss_unbekannt() { throw VorschauFehler(i18n::gettext("Diesen Ausschluss gibt es nicht.")); }

// The answer of an action on one exclusion; an unknown exclusion is refused.
template <class F>
Response zum_ausschluss(F&& tun) {
  try {
    return Response::json(tun());
  } catch (const quellumfang::AusschlussUnbekannt&) {
    ausschluss_unbekannt();
  }
}

// Hands out a way to connect rather than a connection, since the inventory works in the background
// after the request has ended and has to open its own. For the same reason the folder is captured
// by value. No database yet, unreadable settings and a failed migration all give an empty result,
// without a reason.
quellumfang::Verbindungsquelle fabrik(const fs::path& data_dir) {
  return [data_dir]() -> std::optional<db::Connection> {
    try {
      auto s = config::load_settings(data_dir);
      s.data_dir = data_dir;
      if (!fs::exists(s.db_path())) return std::nullopt;
      auto c = db::connect(s.db_path());
      // The tables are brought up to date before anyone queries them, since this connection does
      // not come from the session the other routes use.
      migrationsdienste::migrate(c);
      return c;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
}

util::Json ausschluesse_uebersicht(const config::Settings& s, db::Connection& conn) {
  const auto entscheidungen = quellumfang::entscheidungen(conn);
  // Adds up, per exclusion, what its decisions still hold. Lifted decisions are left out: with two
  // in force holding 3 and 4 and a lifted one, the sum is 7.
  std::map<std::int64_t, std::int64_t> genommen;
  for (const auto& e : entscheidungen)
    if (e.value("aufgehoben", util::Json()).is_null() && e["ausschluss_id"].is_number())
      genommen[e["ausschluss_id"].get<std::int64_t>()] += e.value("noch", 0);
  const auto quellen = s.paths.inbox();
  util::Json gruppen = util::Json::array();
  for (const auto& q : quellen) gruppen.push_back({{"quelle", q}, {"ausschluesse", util::Json::array()}});
  util::Json ohne = util::Json::array(), aufgehoben = util::Json::array();
  for (const auto& a : quellumfang::ausschluesse(&conn, true)) {
    auto j = a.to_json();
    if (a.aufgehoben) {
      // Only the first 20 lifted exclusions are listed; those in force are all shown.
      if (aufgehoben.size() < 20) aufgehoben.push_back(j);
      continue;
    }
    // An exclusion without a decision gets 0 here, the value the map creates for a new key.
    j["genommen"] = genommen[a.id];
    bool abgelegt = false;
    // Stops at the first source that contains the folder, so an exclusion appears once even if one
    // source lies inside another. What lies in no configured source goes to the list of its own
    // below.
    for (std::size_t i = 0; i < quellen.size() && !abgelegt; ++i) {
      if (quellumfang::liegt_in(a.pfad, quellumfang::normiert(aufbereitet(quellen[i])))) {
        gruppen[i]["ausschluesse"].push_back(j);
        abgelegt = true;
      }
    }
    if (!abgelegt) ohne.push_back(j);
  }
  return {{"quellen", gruppen}, {"ohne_quelle", ohne}, {"aufgehoben", aufgehoben}, {"entscheidungen", entscheidungen}};
}

// Confirms a finished preview: the source is entered, the selection of
// subfolders becomes the exclusions in force within it (new ones tidy up at
// once, dropped ones are lifted and bring back what they took).
util::Json uebernehmen(config::Settings& settings, db::Connection& conn, const std::string& kennung,
                       const std::optional<std::vector<std::string>>& auswahl, bool behalten) {
  // All refusals come before the first change, so a selection that is turned down leaves the
  // settings and the exclusions as they were.
  auto job = gehalten(kennung);
  if (job->laeuft) throw VorschauFehler(i18n::gettext("Die Prüfung läuft noch. Bitte warten oder abbrechen."));
  const auto st = job->stand();
  // An inventory that was stopped, failed or did not reach its end knows only part of the tree, so
  // it cannot be the basis for exclusions.
  if (!st.vollstaendig || st.abgebrochen || !st.fehler.empty() || !job->wurzel)
    throw VorschauFehler(i18n::gettext("Diese Vorschau ist nicht vollständig. Bitte erneut prüfen."));
  const auto quelle = job->quelle;
  const auto quelle_schluessel = quellumfang::normiert(quelle);
  std::vector<std::pair<std::string, std::string>> gewaehlt;  // shown path, comparison key
  // A missing selection is treated as an empty one, so all exclusions in force within the source
  // are then lifted below.
  for (const auto& p : auswahl.value_or(std::vector<std::string>{})) {
    const auto schluessel = quellumfang::normiert(aufbereitet(p));
    // The source itself is refused like a folder outside it: excluding it would leave a source
    // from which nothing can come.
    if (schluessel == quelle_schluessel || !quellumfang::liegt_in(schluessel, quelle_schluessel))
      throw VorschauFehler(i18n::gettext("Nur Unterordner der gewählten Quelle lassen sich ausschließen."));
    gewaehlt.emplace_back(aufbereitet(p), schluessel);
  }
  bool bekannt = false;
  // Compared in normalised form, so the same folder written in another way is not entered twice.
  for (const auto& q : settings.paths.inbox())
    if (quellumfang::normiert(aufbereitet(q)) == quelle_schluessel) bekannt = true;
  if (!bekannt) {
    // The caller's settings are replaced by the saved ones, so that both the tidying below and the
    // folder list in the answer know the new source.
    settings = config::update_settings(settings.data_dir, [&](config::Settings& s) {
      auto liste = s.paths.inbox();
      liste.push_back(quelle);
      s.paths.set_inbox(liste);
    });
  }
  // Taken before new exclusions are added, so the lifting further down looks only at those that
  // were there before. With A and B in force and B and C chosen, C is added, A is lifted and B
  // stays untouched.
  std::vector<quellumfang::Ausschluss> in_kraft;
  for (const auto& a : quellumfang::ausschluesse(&conn))
    if (!a.aufgehoben && quellumfang::liegt_in(a.pfad, quelle_schluessel) && a.pfad != quelle_schluessel)
      in_kraft.push_back(a);
  const auto laufend = laufende_datei();
  util::Json neu = util::Json::array(), aufgeraeumt = util::Json::array(), zurueckgenommen = util::Json::array();
  std::int64_t zurueckgeholt = 0;
  for (const auto& wahl : gewaehlt) {
    const auto& anzeige = wahl.first;
    const auto& schluessel = wahl.second;
    const bool schon = std::any_of(in_kraft.begin(), in_kraft.end(), [&](const auto& a) { return a.pfad == schluessel; });
    if (schon) continue;
    // The reason is "von_hand" unless the inventory found the folder conspicuous, in which case
    // that finding is stored. A folder the inventory does not know is excluded as well, only
    // without a file count.
    std::string grund = "von_hand";
    std::optional<std::int64_t> dateien;
    if (const auto* k = job->knoten(anzeige)) {
      if (auto art = quellumfang::auffaelligkeit(k->summe)) grund = *art;
      dateien = k->summe.dateien;
    }
    auto a = quellumfang::ausschliessen(conn, quelle, anzeige, grund, dateien);
    neu.push_back(a.to_json());
    // Tidies up right after each exclusion and passes on the file being processed, so that the run
    // does not lose it midway.
    aufgeraeumt.push_back(quellumfang::aufraeumen(conn, settings, a.id, laufend));
  }
  for (const auto& a : in_kraft) {
    const bool bleibt = std::any_of(gewaehlt.begin(), gewaehlt.end(), [&](const auto& g) { return g.second == a.pfad; });
    if (bleibt) continue;
    // An empty result means there was nothing to lift; it is passed over and the remaining ones
    // are still handled.
    if (auto r = quellumfang::wieder_aufnehmen(conn, &settings, a.id)) {
      zurueckgenommen.push_back((*r)["ausschluss"]);
      if (auto z = r->find("zurueck"); z != r->end() && z->is_number_integer()) zurueckgeholt += z->get<std::int64_t>();
    }
  }
  // Discarded last, so that an error in the steps before leaves the preview there for another try.
  if (!behalten) quellumfang::verwerfen(kennung);
  return {{"quelle", quelle},
          {"neu", neu},
          {"aufgeraeumt", aufgeraeumt},
          {"zurueckgenommen", zurueckgenommen},
          {"zurueckgeholt", zurueckgeholt}};
}

}  // namespace

util::Json quellordner_lagen(const config::Settings& s, double zeitgrenze) { return alle_lagen(s, zeitgrenze); }

// Registers the routes for the folders, the preview and the exclusions. A preview is started under
// an id, asked for its state by that id and then either discarded or taken over; the steps in
// between change no settings.
void quellordner_routen(Api& api) {
  api.get("/quellordner", [&api](Request&) {
    api.eingerichtet();
    return Response::json({{"ordner", alle_lagen(api.app().settings())}});
  });
  api.post("/quellordner/{aktion}", [&api](Request& req) {
    const auto aktion = req.path_param("aktion");
    // Handled before the set-up check, so it also works while no configuration exists.
    if (aktion == "systemeinstellungen") {
      folderpicker::einstellungen_oeffnen();
      return Response::json({{"meldung", i18n::gettext("Die Systemeinstellungen sind offen. Nach dem Erteilen hier auf "
                                                       "„Nochmal prüfen“ klicken.")}});
    }
    if (aktion != "hinzufuegen" && aktion != "entfernen" && aktion != "zugriff")
      throw BelegFehler(i18n::formatieren(i18n::gettext("Diese Aktion gibt es nicht: %(name)s"), {{"name", aktion}}));
    api.eingerichtet();
    auto w = werte(req);
    const auto roh = text(w, "pfad");
    if (aktion == "zugriff") {
      // This folder is examined without a time limit, while the list beside it keeps the usual
      // one.
      auto geprueft = lage(roh, std::nullopt);
      return Response::json({{"ordner", alle_lagen(api.app().settings())}, {"geprueft", geprueft}});
    }
    const auto pfad = aufbereitet(roh);
    if (aktion == "hinzufuegen" && pfad.empty()) throw BelegFehler(i18n::gettext("Kein Ordner angegeben."));
    // A folder that cannot be read is entered only when the person insists
    // (a NAS that is off right now): saved silently, no run would ever say
    // why nothing comes from it.
    if (aktion == "hinzufuegen" && !flagge(w, "trotzdem")) {
      // An unreadable folder is answered with 422 and nachfrage, and nothing is saved. The page
      // can then ask and send the request again with trotzdem, which skips this check.
      const auto l = lage(pfad);
      if (!l.value("ok", false))
        return Response::json(
            {{"detail", i18n::formatieren(i18n::gettext("%(pfad)s ist gerade nicht lesbar: %(text)s Trotzdem eintragen, "
                                                        "etwa für ein Netzlaufwerk, das gerade aus ist?"),
                                          {{"pfad", pfad}, {"text", l.value("text", std::string())}})},
             {"nachfrage", true},
             {"geprueft", l}},
            422);
    }
    auto neu = config::update_settings(api.data_dir(), [&](config::Settings& s) {
      auto liste = s.paths.inbox();
      if (aktion == "hinzufuegen") {
        // A path already in the list is not entered a second time, and the request still succeeds.
        if (std::find(liste.begin(), liste.end(), pfad) == liste.end()) liste.push_back(pfad);
      } else {
        // Both spellings are removed, as sent and as prepared: an entry stored as "~/Scans" would
        // not match its expanded form and could otherwise not be taken out.
        liste.erase(std::remove(liste.begin(), liste.end(), roh), liste.end());
        liste.erase(std::remove(liste.begin(), liste.end(), pfad), liste.end());
      }
      s.paths.set_inbox(liste);
    });
    return Response::json({{"ordner", alle_lagen(neu)}});
  });

  // The running preview: no set-up check, the wizard uses it before there is a configuration.
  api.post("/quellumfang/pruefen", [&api](Request& req) {
    auto w = werte(req);
    const auto pfad = aufbereitet(text(w, "pfad"));
    if (pfad.empty()) throw VorschauFehler(i18n::gettext("Kein Ordner angegeben."));
    // Without a configuration the default settings are used, with just the data folder filled in.
    config::Settings s;
    if (config::config_exists(api.data_dir())) s = api.app().settings();
    s.data_dir = api.data_dir();
    auto job = quellumfang::starten(pfad, s, fabrik(api.data_dir()));
    return Response::json(quellumfang::zusammenfassung(*job));
  });
  api.post("/quellumfang/pruefen/{kennung}/stand", [](Request& req) {
    auto w = werte(req);
    auto job = gehalten(req.path_param("kennung"));
    return Response::json(quellumfang::zusammenfassung(*job, auswahl_von(w)));
  });
  api.post("/quellumfang/pruefen/{kennung}/ordner", [](Request& req) {
    auto w = werte(req);
    auto job = gehalten(req.path_param("kennung"));
    const auto pfad = text(w, "pfad");
    return Response::json({{"pfad", pfad}, {"unterordner", quellumfang::unterordner(*job, pfad, auswahl_von(w))}});
  });
  api.post("/quellumfang/pruefen/{kennung}/abbrechen", [](Request& req) {
    return Response::json({{"verworfen", quellumfang::verwerfen(req.path_param("kennung"))}});
  });
  api.post("/quellumfang/uebernehmen", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    s.settings.data_dir = api.data_dir();
    auto r = uebernehmen(s.settings, s.conn, text(w, "kennung"), auswahl_von(w), flagge(w, "behalten"));
    // Lifting an exclusion starts a run even if none was asked for, because the files brought back
    // are waiting to be processed.
    const bool starten = flagge(w, "starten") || !r["zurueckgenommen"].empty();
    if (starten && api.deps().lauf_starten) api.deps().lauf_starten();
    r["gestartet"] = starten;
    r["ordner"] = alle_lagen(s.settings);
    return Response::json(r);
  });
  api.post("/quellumfang/starten", [&api](Request&) {
    api.eingerichtet();
    if (api.deps().lauf_starten) api.deps().lauf_starten();
    return Response::json({{"lauf", scheduler::lauf()}});
  });
  api.get("/quellumfang/ausschluesse", [&api](Request&) {
    auto s = api.belege_conn();
    return Response::json(ausschluesse_uebersicht(s.settings, s.conn));
  });
  api.post("/quellumfang/ausschluesse/{ausschluss_id}/aufheben", [&api](Request& req) {
    const auto id = ganzzahl(req, "ausschluss_id");
    auto s = api.belege_conn();
    auto r = quellumfang::wieder_aufnehmen(s.conn, &s.settings, id);
    // An unknown exclusion is refused before a run is started for it.
    if (!r) ausschluss_unbekannt();
    if (api.deps().lauf_starten) api.deps().lauf_starten();
    return Response::json(*r);
  });
  api.get("/quellumfang/warteschlange/{ausschluss_id}", [&api](Request& req) {
    const auto id = ganzzahl(req, "ausschluss_id");
    auto s = api.belege_conn();
    return zum_ausschluss([&] { return quellumfang::betroffene(s.conn, id, laufende_datei()); });
  });
  api.post("/quellumfang/warteschlange/{ausschluss_id}/zurueckstellen", [&api](Request& req) {
    const auto id = ganzzahl(req, "ausschluss_id");
    // Read before the session is opened, so a request without the ids from the preview is refused
    // without touching the database.
    const auto gesehen = gesehene_ids(werte(req));
    auto s = api.belege_conn();
    return zum_ausschluss([&] { return quellumfang::zurueckstellen(s.conn, id, gesehen, laufende_datei()); });
  });
  api.post("/quellumfang/warteschlange/{ausschluss_id}/aussortieren", [&api](Request& req) {
    const auto id = ganzzahl(req, "ausschluss_id");
    const auto gesehen = gesehene_ids(werte(req));
    auto s = api.belege_conn();
    return zum_ausschluss([&] { return quellumfang::aussortieren(s.conn, s.settings, id, gesehen, laufende_datei()); });
  });
  api.post("/quellumfang/entscheidungen/{entscheidung_id}/aufheben", [&api](Request& req) {
    const auto id = ganzzahl(req, "entscheidung_id");
    auto s = api.belege_conn();
    return Response::json({{"zurueck", quellumfang::entscheidung_aufheben(s.conn, id, &s.settings)}});
  });
}

}  // namespace fendrel::api
