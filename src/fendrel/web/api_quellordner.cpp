// Source folders: the configured folders with their live state (examined on
// every call, never stored) and the actions on them; the import preview of a
// folder (an inventory in the background that opens no file), the
// exclusions of subfolders with their tidy-up, and the queue decisions.
#include <algorithm>

#include "fendrel/core/i18n.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/filing/quellumfang_aufraeumen.hpp"
#include "fendrel/filing/quellumfang_bestand.hpp"
#include "fendrel/run/scheduler.hpp"
#include "fendrel/shell/folderpicker.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/web/api.hpp"
#include "fendrel/web/api_ablage.hpp"
#include "fendrel/web/app.hpp"

namespace fendrel::web {

namespace {

// A refusal of the preview family, answered with 422 and its sentence.
class VorschauFehler : public Fehler {
 public:
  // The kind is fixed here and the constructors are inherited, so a throw site passes only the
  // finished sentence.
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

// Applies to one folder, not to a whole answer: alle_lagen examines the folders one after another
// and each gets this limit anew.
constexpr double ZEITGRENZE = 5.0;

// Trims the path and puts HOME in place of a leading tilde: with HOME=/home/x, " ~/Belege "
// becomes "/home/x/Belege". A form like "~otto/x" is left alone, and without HOME the tilde stays.
// Blank input comes back empty, which the callers test for after this step.
std::string aufbereitet(const std::string& pfad) {
  auto p = std::string(util::strip_chars(pfad, " \t\r\n"));
  // rfind with position 0 looks at the start only, so a tilde further inside the path is not
  // touched.
  if (p == "~" || p.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (home) p = std::string(home) + p.substr(1);
  }
  return p;
}

// Examines one folder afresh. The path in the answer is the one the examination reports, not the
// raw input, and an absent service becomes an empty string so that the field is there in either
// case.
util::Json lage(const std::string& pfad, std::optional<double> zeitgrenze = ZEITGRENZE) {
  auto l = folderpicker::pruefe_ordner(aufbereitet(pfad), false, zeitgrenze);
  return {{"pfad", l.pfad},   {"lage", l.lage},  {"ok", l.ok()},
          {"text", l.text()}, {"netz", l.netz}, {"dienst", l.dienst().value_or("")}};
}

util::Json alle_lagen(const config::Settings& s) {
  util::Json out = util::Json::array();
  for (const auto& p : s.paths.inbox()) out.push_back(lage(p));
  return out;
}

// The file under work right now, which tidying up never touches.
std::string laufende_datei() {
  // An empty string means that no file is being processed: no run, another phase, or no name
  // reported. The result is a snapshot; the queue handlers take it anew for each call instead of
  // keeping it.
  auto l = scheduler::lauf();
  if (!l.is_object() || !l.value("running", false)) return "";
  if (l.value("phase", std::string()) != "verarbeiten") return "";
  return l.value("file", std::string());
}

// Turns an unknown identifier into a refusal, so callers may dereference the result. The shared
// pointer keeps the job alive until the handler is done, even if another request discards the
// preview meanwhile.
std::shared_ptr<quellumfang::Bestandsaufnahme> gehalten(const std::string& kennung) {
  auto job = quellumfang::auftrag(kennung);
  if (!job)
    throw VorschauFehler(
        i18n::gettext("Diese Vorschau ist nicht mehr vorhanden. Bitte den Ordner erneut wählen."));
  return job;
}

// Keeps "no selection sent" (nullopt) apart from "nothing selected" (empty list). Entries that are
// not strings are dropped: ["a", 3] gives one folder, while [3] gives an empty list and not
// nullopt.
std::optional<std::vector<std::string>> auswahl_von(const util::Json& w) {
  auto it = w.find("auswahl");
  if (it == w.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// A missing or null field means the caller never saw a preview; an empty list is a real answer and
// stays one. vorschau_gesehen depends on this difference.
std::optional<std::vector<std::int64_t>> ids_oder_nichts(const util::Json& w) {
  auto it = w.find("ids");
  if (it == w.end() || it->is_null()) return std::nullopt;
  return ids(w);
}

// Checks only that a list was sent; an empty one passes. It has to run before aussortieren is
// called, because that handler dereferences the optional.
void vorschau_gesehen(const std::optional<std::vector<std::int64_t>>& ids) {
  if (!ids)
    throw VorschauFehler(i18n::gettext("Bitte zuerst die Vorschau ansehen; ohne sie ändert fendrel nichts."));
}

// Gives the background job a way to open its own connection instead of borrowing one from the
// request. data_dir is captured by value because the callable can outlive the handler. Every
// failure ends as nullopt, so no standard exception escapes into the job.
quellumfang::Verbindungsquelle fabrik(const fs::path& data_dir) {
  return [data_dir]() -> std::optional<db::Connection> {
    try {
      auto s = config::load_settings(data_dir);
      // Must be set before db_path() is asked, so that the path belongs to the directory given
      // here.
      s.data_dir = data_dir;
      // Before set-up there is no database; the answer is then nullopt, and connect and migrate
      // are not reached.
      if (!fs::exists(s.db_path())) return std::nullopt;
      auto c = db::connect(s.db_path());
      db::migrate(c);
      return c;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
}

// Sorts the exclusions into three groups: under their source folder, without a current source, and
// lifted. The decisions are added unchanged.
util::Json ausschluesse_uebersicht(const config::Settings& s, db::Connection& conn) {
  const auto entscheidungen = quellumfang::entscheidungen(conn);
  // Sums "noch" per exclusion over decisions still in force: two for exclusion 7 with 3 and 2 give
  // 5, and a revoked third one adds nothing.
  std::map<std::int64_t, std::int64_t> genommen;
  for (const auto& e : entscheidungen)
    if (e.value("aufgehoben", util::Json()).is_null() && e["ausschluss_id"].is_number())
      genommen[e["ausschluss_id"].get<std::int64_t>()] += e.value("noch", 0);
  const auto quellen = s.paths.inbox();
  util::Json gruppen = util::Json::array();
  // Built in the order of quellen, one group per entry, because the loop below uses the same index
  // for both.
  for (const auto& q : quellen) gruppen.push_back({{"quelle", q}, {"ausschluesse", util::Json::array()}});
  util::Json ohne = util::Json::array(), aufgehoben = util::Json::array();
  for (const auto& a : quellumfang::ausschluesse(&conn, true)) {
    auto j = a.to_json();
    if (a.aufgehoben) {
      // Only the first 20 lifted ones are shown. The continue stands outside the condition, so the
      // 21st is dropped and does not slip into the active groups.
      if (aufgehoben.size() < 20) aufgehoben.push_back(j);
      continue;
    }
    // The map lookup yields 0 for an exclusion without a decision in force.
    j["genommen"] = genommen[a.id];
    bool abgelegt = false;
    // The first matching source wins, so an exclusion appears once even when sources are nested:
    // with /a listed before /a/b, /a/b/c goes under /a.
    for (std::size_t i = 0; i < quellen.size() && !abgelegt; ++i) {
      // Configured paths may still carry a tilde, so they are expanded and normalised before the
      // comparison.
      if (quellumfang::liegt_in(a.pfad, quellumfang::normiert(aufbereitet(quellen[i])))) {
        gruppen[i]["ausschluesse"].push_back(j);
        abgelegt = true;
      }
    }
    // Reached, for example, when the source folder has since been removed from the settings.
    if (!abgelegt) ohne.push_back(j);
  }
  return {{"quellen", gruppen}, {"ohne_quelle", ohne}, {"aufgehoben", aufgehoben}, {"entscheidungen", entscheidungen}};
}

}  // namespace

// The handlers hold api by reference, so it must outlive the registered routes.
void quellordner_routen(Api& api) {
  api.get("/quellordner", [&api](Request&) {
    api.eingerichtet();
    return Response::json({{"ordner", alle_lagen(api.app().settings())}});
  });
  api.post("/quellordner/{aktion}", [&api](Request& req) {
    const auto aktion = req.path_param("aktion");
    // Handled before the set-up check, so it also works without a configuration.
    if (aktion == "systemeinstellungen") {
      folderpicker::einstellungen_oeffnen();
      return Response::json({{"meldung", i18n::gettext("Die Systemeinstellungen sind offen. Nach dem Erteilen hier auf "
                                                       "„Nochmal prüfen“ klicken.")}});
    }
    // Later code relies on this list: in the settings change below, the else branch takes whatever
    // is not "hinzufuegen" as a removal.
    if (aktion != "hinzufuegen" && aktion != "entfernen" && aktion != "zugriff")
      throw BelegFehler(i18n::formatieren(i18n::gettext("Diese Aktion gibt es nicht: %(name)s"), {{"name", aktion}}));
    api.eingerichtet();
    auto w = werte(req);
    const auto roh = text(w, "pfad");
    if (aktion == "zugriff") {
      // Passes nullopt in place of the default limit for this one folder. It runs before the full
      // list is built, so the list shows the state after this examination. The settings stay
      // unchanged.
      auto geprueft = lage(roh, std::nullopt);
      return Response::json({{"ordner", alle_lagen(api.app().settings())}, {"geprueft", geprueft}});
    }
    const auto pfad = aufbereitet(roh);
    // Only adding refuses an empty path; a removal may go on and so can clear an empty entry from
    // the list.
    if (aktion == "hinzufuegen" && pfad.empty()) throw BelegFehler(i18n::gettext("Kein Ordner angegeben."));
    auto neu = config::update_settings(api.data_dir(), [&](config::Settings& s) {
      auto liste = s.paths.inbox();
      if (aktion == "hinzufuegen") {
        // Compares exact text, so adding the same path twice has no effect, but "/a" and "/a/"
        // count as two entries.
        if (std::find(liste.begin(), liste.end(), pfad) == liste.end()) liste.push_back(pfad);
      } else {
        // Removes both spellings, since the stored entry may be unexpanded: for "~/Belege" both
        // that text and "/home/x/Belege" go. A path that is not listed is no error.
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
    // Without a configuration the job works with default settings; the data directory is set in
    // either case.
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
    // Taken as sent, without aufbereitet, and echoed so that the page can match the answer to the
    // folder it opened.
    const auto pfad = text(w, "pfad");
    return Response::json({{"pfad", pfad}, {"unterordner", quellumfang::unterordner(*job, pfad, auswahl_von(w))}});
  });
  api.post("/quellumfang/pruefen/{kennung}/abbrechen", [](Request& req) {
    // Goes straight to verwerfen and not through gehalten, so the refusal for a vanished preview
    // is not raised here.
    return Response::json({{"verworfen", quellumfang::verwerfen(req.path_param("kennung"))}});
  });
  api.post("/quellumfang/starten", [&api](Request&) {
    api.eingerichtet();
    // The start hook is optional; without it the answer just reports the present state of the run.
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
    if (!r) throw VorschauFehler(i18n::gettext("Diesen Ausschluss gibt es nicht."));
    // Started only after the exclusion was found and lifted; an unknown id has already left with a
    // refusal.
    if (api.deps().lauf_starten) api.deps().lauf_starten();
    return Response::json(*r);
  });
  api.get("/quellumfang/warteschlange/{ausschluss_id}", [&api](Request& req) {
    const auto id = ganzzahl(req, "ausschluss_id");
    auto s = api.belege_conn();
    try {
      return Response::json(quellumfang::betroffene(s.conn, id, laufende_datei()));
    } catch (const quellumfang::AusschlussUnbekannt&) {
      throw VorschauFehler(i18n::gettext("Diesen Ausschluss gibt es nicht."));
    }
  });
  api.post("/quellumfang/warteschlange/{ausschluss_id}/zurueckstellen", [&api](Request& req) {
    const auto id = ganzzahl(req, "ausschluss_id");
    auto w = werte(req);
    auto gesehen = ids_oder_nichts(w);
    // Stands before the connection is opened, so a request without a preview does not reach the
    // database.
    vorschau_gesehen(gesehen);
    auto s = api.belege_conn();
    try {
      return Response::json(quellumfang::zurueckstellen(s.conn, id, gesehen, laufende_datei()));
    } catch (const quellumfang::AusschlussUnbekannt&) {
      throw VorschauFehler(i18n::gettext("Diesen Ausschluss gibt es nicht."));
    }
  });
  api.post("/quellumfang/warteschlange/{ausschluss_id}/aussortieren", [&api](Request& req) {
    const auto id = ganzzahl(req, "ausschluss_id");
    auto w = werte(req);
    auto gesehen = ids_oder_nichts(w);
    vorschau_gesehen(gesehen);
    auto s = api.belege_conn();
    try {
      // The dereference holds because vorschau_gesehen has thrown for a missing list. Here the
      // list itself is passed, while zurueckstellen receives the optional.
      return Response::json(quellumfang::aussortieren(s.conn, s.settings, id, *gesehen, laufende_datei()));
    } catch (const quellumfang::AusschlussUnbekannt&) {
      throw VorschauFehler(i18n::gettext("Diesen Ausschluss gibt es nicht."));
    }
  });
  api.post("/quellumfang/entscheidungen/{entscheidung_id}/aufheben", [&api](Request& req) {
    const auto id = ganzzahl(req, "entscheidung_id");
    auto s = api.belege_conn();
    return Response::json({{"zurueck", quellumfang::entscheidung_aufheben(s.conn, id, &s.settings)}});
  });
}

}  // namespace fendrel::web
