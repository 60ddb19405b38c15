// Two tools that show first what will happen and act only on a second,
// explicit request: the error report and the filing scheme.
#include <algorithm>

#include "fendrel/core/config.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/web/api.hpp"
#include "fendrel/web/app.hpp"

namespace fendrel::web {

namespace {

using util::Json;

// Sending error reports is not part of this build; the routes say so
// instead of pretending to send.
class BerichtFehlt : public Fehler {
 public:
  BerichtFehlt() : Fehler(i18n::gettext("Fehlerberichte lassen sich in dieser Fassung noch nicht senden.")) {}
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
};

// The first entry has a translated label because "standard" is a word and not a pattern. The
// patterns serve as their own label, so "{typ}/{jahr}" stands unchanged in both fields.
Json vorschlaege() {
  Json v = Json::array();
  v.push_back({{"schema", "standard"}, {"name", i18n::gettext("Standard (Ordner + Dateinamen)")}});
  for (const char* s : {"{jahr}/{typ}", "{jahr}/{monat}/{typ}", "{jahr}/{quartal}/{typ}", "{jahr}/{typ}/{lieferant}",
                        "{typ}/{jahr}", "{lieferant}/{jahr}", "{herkunft}/{jahr}/{typ}"})
    v.push_back({{"schema", s}, {"name", s}});
  return v;
}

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
  // This count and the next cannot overlap: the next one joins extractions and so sees only
  // documents that have one. That is why bleibt_liegen can add them; 3 documents without an
  // extraction and 2 without a date give 5.
  const auto ohne_extraktion = zahl(conn,
      "SELECT count(*) FROM documents d WHERE d.deleted_at IS NULL "
      "AND NOT EXISTS (SELECT 1 FROM extractions e WHERE e.document_id = d.id)");
  // With coalesce around trim, a missing date, an empty one and one made of spaces all count
  // alike.
  const auto ohne_datum = zahl(conn,
      "SELECT count(*) FROM documents d JOIN extractions e ON e.document_id = d.id "
      "WHERE d.deleted_at IS NULL AND coalesce(trim(e.document_date), '') = ''");
  // Counts only where supplier and customer are both blank. Such a document may lack its date as
  // well and be in the count above, so this number is not part of the bleibt_liegen sum.
  const auto ohne_aussteller = zahl(conn,
      "SELECT count(*) FROM documents d JOIN extractions e ON e.document_id = d.id "
      "WHERE d.deleted_at IS NULL AND coalesce(trim(e.supplier), '') = '' AND coalesce(trim(e.customer), '') = ''");
  j["unklar"] = {{"ohne_extraktion", ohne_extraktion}, {"ohne_datum", ohne_datum}, {"ohne_aussteller", ohne_aussteller}};
  j["bleibt_liegen"] = ohne_extraktion + ohne_datum;
  j["angeheftet"] = zahl(conn, "SELECT count(*) FROM documents WHERE deleted_at IS NULL AND folder_pinned = 1");
  Json plan = Json::array();
  // Planned with the settings passed in, so an unsaved scheme from the GET route shows its own
  // moves here while nothing is carried out.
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

void werkzeug_routen(Api& api) {
  // The return type is spelled out because the body ends in a throw; without a return statement it
  // would be deduced as void.
  api.get("/fehler", [&api](Request&) -> Response {
    api.eingerichtet();
    throw BerichtFehlt();
  });
  api.post("/fehler", [&api](Request&) -> Response {
    api.eingerichtet();
    throw BerichtFehlt();
  });

  api.get("/einsortieren", [&api](Request& req) {
    auto sitzung = api.belege_conn();
    auto settings = sitzung.settings;
    auto schema = util::strip(req.param("schema").value_or(""));
    // A blank parameter, or the scheme already saved, leaves this false, and the page shows the
    // saved state.
    bool geaendert = !schema.empty() && schema != settings.storage.scheme();
    if (geaendert) settings.storage.set_scheme(schema);  // a copy; nothing is saved
    return Response::json(seite(sitzung.conn, settings, geaendert));
  });

  api.post("/einsortieren", [&api](Request& req) {
    auto body = werte(req);
    auto sitzung = api.belege_conn();
    auto schema = util::strip(text(body, "schema"));
    // Presence is kept apart from the value: a body that carries only a scheme must leave the
    // automatic setting as it is.
    const bool mit_automatik = body.contains("automatisch");
    const bool automatisch = flagge(body, "automatisch");
    auto settings = config::update_settings(api.data_dir(), [&](config::Settings& s) {
      if (!schema.empty()) s.storage.set_scheme(schema);
      if (mit_automatik) s.storage.set_auto_file(automatisch);
    });
    // Uses the settings returned by update_settings; sitzung.settings was fetched before the
    // change and would plan by the earlier scheme.
    auto plan = filing::plan_moves(sitzung.conn, settings);
    auto [n, fehler] = filing::apply_moves(sitzung.conn, settings, plan);
    // Built after the moves, so the counts and the plan describe what is left. The flag is false
    // because the scheme shown is now the saved one.
    auto j = seite(sitzung.conn, settings, false);
    j["meldung"] = i18n::formatieren(i18n::ngettext("%(n)s Beleg verschoben.", "%(n)s Belege verschoben.", n), {{"n", n}});
    Json f = Json::array();
    for (const auto& satz : fehler) f.push_back(satz);
    j["fehler"] = f;
    return Response::json(j);
  });
}

}  // namespace fendrel::web
