// Two tools that show first what will happen and act only on a second,
// explicit request: the error report and the filing scheme.
#include <algorithm>

#include "fendrel/core/config.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/maintenance/fehlerbericht.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"

namespace fendrel::api {

namespace {

using util::Json;

// Reports a form value that can't be understood. Its kind, ungueltig, is what status_fuer turns
// into 422, so the thrown sentence reaches the page as a refused request and not as a server
// error.
class FormFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// A missing field reads as an empty string, so the caller can't tell it from one sent empty.
std::string formtext(const Request& req, const std::string& name) {
  auto it = req.formteile.find(name);
  return it == req.formteile.end() ? std::string() : it->second.inhalt;
}

// The usual spellings of true and false; anything else is refused.
bool formschalter(const Request& req, const std::string& name) {
  // A missing field and an empty one both count as false, because browsers leave an unticked
  // checkbox out of the form. The text is trimmed and lower-cased before comparing, so " Ja " is
  // true, while "maybe" throws.
  auto it = req.formteile.find(name);
  if (it == req.formteile.end()) return false;
  const auto w = util::lower(util::strip(it->second.inhalt));
  if (w == "true" || w == "1" || w == "yes" || w == "on" || w == "ja") return true;
  if (w == "false" || w == "0" || w == "no" || w == "off" || w == "nein" || w.empty()) return false;
  throw FormFehler("\u201e" + name + "\u201c ist kein Wahrheitswert.");
}

// Collects what a report would contain without sending it. The diagnosis is a string of indented
// JSON inside the answer, with umlauts unescaped, so the page can show it as readable text.
Json bericht_vorschau(const config::Settings& settings) {
  util::JsonStyle stil;
  stil.ensure_ascii = false;
  stil.indent = 2;
  return {{"diagnose", util::dumps(fehlerbericht::diagnose(settings), stil)},
          {"protokoll", fehlerbericht::protokoll(settings, 40)},
          {"ziel", fehlerbericht::ziel_url(settings)},
          {"max_bilder", fehlerbericht::MAX_BILDER}};
}

// Builds the image list from the repeated form field "bilder" and hands it with the text fields to
// fehlerbericht::senden, whose outcome becomes the answer.
Json bericht_senden(const config::Settings& settings, const Request& req) {
  std::vector<fehlerbericht::Bild> bilder;
  auto [von, bis] = req.formteile.equal_range("bilder");
  for (auto it = von; it != bis; ++it) {
    const auto& teil = it->second;
    // A part without a file name is no upload, and one above MAX_BILD_BYTES is left out. Neither
    // stops the report: the remaining images still go along.
    if (teil.dateiname.empty() || teil.inhalt.size() > fehlerbericht::MAX_BILD_BYTES) continue;
    // Only the last part of the name: a browser may send folders with it.
    auto name = teil.dateiname;
    // Both separators count, whatever system this runs on: "C:\bilder\a.png" and "bilder/a.png"
    // both become "a.png".
    if (auto p = name.find_last_of("/\\"); p != std::string::npos) name = name.substr(p + 1);
    bilder.push_back({name, teil.inhaltstyp.empty() ? "application/octet-stream" : teil.inhaltstyp, teil.inhalt});
  }
  // Read before senden is called, so an unknown spelling throws while nothing has been sent yet.
  const bool mit_protokoll = formschalter(req, "mit_protokoll");
  auto e = fehlerbericht::senden(settings, formtext(req, "text"), formtext(req, "email"), bilder, mit_protokoll);
  // An outcome without a file gives an empty "datei", so the key is present either way.
  return {{"ok", e.ok}, {"fehler", e.fehler}, {"datei", e.datei ? e.datei->string() : std::string()}};
}

// "standard" is a keyword with a translated label. The other entries are patterns that serve as
// their own label, so they need no translation.
Json vorschlaege() {
  Json v = Json::array();
  v.push_back({{"schema", "standard"}, {"name", i18n::gettext("Standard (Ordner + Dateinamen)")}});
  for (const char* s : {"{jahr}/{typ}", "{jahr}/{monat}/{typ}", "{jahr}/{quartal}/{typ}", "{jahr}/{typ}/{lieferant}",
                        "{typ}/{jahr}", "{lieferant}/{jahr}", "{herkunft}/{jahr}/{typ}"})
    v.push_back({{"schema", s}, {"name", s}});
  return v;
}

// For queries that yield a single number, such as the counts below.
std::int64_t zahl(db::Connection& conn, const char* sql) { return conn.scalar(sql).as_int(); }

// The scheme page for the given settings; `geaendert` when they carry a scheme
// other than the saved one.
Json seite(db::Connection& conn, const config::Settings& settings, bool geaendert) {
  Json j = Json::object();
  j["schema"] = settings.storage.scheme();
  j["automatisch"] = settings.storage.auto_file();
  j["vorschlaege"] = vorschlaege();
  j["bausteine"] = Json::array({"{jahr}", "{monat}", "{quartal}", "{typ}", "{lieferant}", "{kunde}", "{partei}", "{herkunft}"});
  j["beispiel"] = filing::scheme_preview(settings);
  j["geaendert"] = geaendert;
  // The three counts leave out deleted documents. This one takes documents without an extraction
  // row; the next two join on that row and so can't include them.
  const auto ohne_extraktion = zahl(conn,
      "SELECT count(*) FROM documents d WHERE d.deleted_at IS NULL "
      "AND NOT EXISTS (SELECT 1 FROM extractions e WHERE e.document_id = d.id)");
  const auto ohne_datum = zahl(conn,
      "SELECT count(*) FROM documents d JOIN extractions e ON e.document_id = d.id "
      "WHERE d.deleted_at IS NULL AND coalesce(trim(e.document_date), '') = ''");
  const auto ohne_aussteller = zahl(conn,
      "SELECT count(*) FROM documents d JOIN extractions e ON e.document_id = d.id "
      "WHERE d.deleted_at IS NULL AND coalesce(trim(e.supplier), '') = '' AND coalesce(trim(e.customer), '') = ''");
  j["unklar"] = {{"ohne_extraktion", ohne_extraktion}, {"ohne_datum", ohne_datum}, {"ohne_aussteller", ohne_aussteller}};
  // The two groups don't overlap, so they may be added: 3 without extraction and 2 without a date
  // give 5. Documents without supplier and customer are reported in "unklar" but not counted here.
  j["bleibt_liegen"] = ohne_extraktion + ohne_datum;
  j["angeheftet"] = zahl(conn, "SELECT count(*) FROM documents WHERE deleted_at IS NULL AND folder_pinned = 1");
  Json plan = Json::array();
  // Lists the planned moves for display; carrying them out is left to the POST route, which calls
  // apply_moves.
  for (const auto& m : filing::plan_moves(conn, settings)) {
    plan.push_back({{"beleg", m.document_id},
                    {"datei", m.file_name},
                    {"von", m.von},
                    {"nach", m.nach},
                    {"grund", m.grund},
                    {"neuer_name", m.neuer_name.value_or("")}});
  }
  j["plan"] = plan;
  return j;
}

}  // namespace

// Registers a GET and a POST under the same path for both tools: GET shows, POST acts. The
// handlers keep a reference to `api`, so it has to outlive them.
void werkzeug_routen(Api& api) {
  // The diagnosis reads the database by itself: no connection of their own.
  api.get("/fehler", [&api](Request&) {
    api.eingerichtet();
    return Response::json(bericht_vorschau(config::load_settings(api.data_dir())));
  });
  // The report's images (a larger one is left out) and its text fields.
  koerpergrenze_setzen("/api/fehler", fehlerbericht::MAX_BILDER * fehlerbericht::MAX_BILD_BYTES + 2 * MAX_KLEINER_KOERPER);
  api.post("/fehler", [&api](Request& req) {
    api.eingerichtet();
    return Response::json(bericht_senden(config::load_settings(api.data_dir()), req));
  });

  api.get("/einsortieren", [&api](Request& req) {
    auto sitzung = api.belege_conn();
    auto settings = sitzung.settings;
    auto schema = util::strip(req.param("schema").value_or(""));
    // An empty scheme or the saved one leaves the settings as they are, and the page then reports
    // no change.
    bool geaendert = !schema.empty() && schema != settings.storage.scheme();
    if (geaendert) settings.storage.set_scheme(schema);  // a copy; nothing is saved
    return Response::json(seite(sitzung.conn, settings, geaendert));
  });

  api.post("/einsortieren", [&api](Request& req) {
    auto body = werte(req);
    auto sitzung = api.belege_conn();
    auto schema = util::strip(text(body, "schema"));
    // Presence is checked apart from the value: a body without "automatisch" keeps the saved
    // setting, whereas one that sends false switches it off.
    const bool mit_automatik = body.contains("automatisch");
    const bool automatisch = flagge(body, "automatisch");
    auto settings = config::update_settings(api.data_dir(), [&](config::Settings& s) {
      if (!schema.empty()) s.storage.set_scheme(schema);
      if (mit_automatik) s.storage.set_auto_file(automatisch);
    });
    // The plan is made afresh from the database and the settings just saved. sitzung.settings was
    // taken before the update and would still carry the old scheme.
    auto plan = filing::plan_moves(sitzung.conn, settings);
    auto [n, fehler] = filing::apply_moves(sitzung.conn, settings, plan);
    // Built after the moves, so its plan and counts show what is left to do. The scheme is saved
    // by now, hence false for `geaendert`.
    auto j = seite(sitzung.conn, settings, false);
    j["meldung"] = i18n::formatieren(i18n::ngettext("%(n)s Beleg verschoben.", "%(n)s Belege verschoben.", n), {{"n", n}});
    Json f = Json::array();
    for (const auto& satz : fehler) f.push_back(satz);
    j["fehler"] = f;
    return Response::json(j);
  });
}

}  // namespace fendrel::api
