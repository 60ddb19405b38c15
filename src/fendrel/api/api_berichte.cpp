// The reports page: the report files, their content and figures, generating
// and rebuilding, the EÜR view with its reconciliation and the EÜR rows to
// classify or link by hand; and the asset register: every asset with its
// depreciation in a chosen year, changing and removing assets.
#include <algorithm>

#include "fendrel/api/api_berichte.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "fendrel/handover/monatspaket.hpp"
#include "fendrel/intake/zahlungsfolgen.hpp"
#include "fendrel/util/text.hpp"

#include "fendrel/core/i18n.hpp"
#include "fendrel/finance/afa.hpp"
#include "fendrel/finance/anlagen.hpp"
#include "fendrel/finance/euer_zeilen.hpp"
#include "fendrel/reports/berichtsdaten.hpp"
#include "fendrel/reports/berichtsseite.hpp"
#include "fendrel/reports/generate.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/web/markdown.hpp"
#include "fendrel/web/pruefgruende.hpp"
#include "fendrel/api/api.hpp"

namespace fendrel::api {

namespace {

using util::Json;

// Raised by the report routes when a name leads to no report or a lookup comes back empty. Its
// kind is nicht_gefunden, and the message is translated when the exception is built, so it follows
// the language active at that moment.
class KeinBericht : public Fehler {
 public:
  KeinBericht() : Fehler(i18n::gettext("Diesen Bericht gibt es nicht.")) {}
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_gefunden; }
};

// Takes the year from the first four characters of today's ISO date, so "2025-03-14" gives 2025.
int dieses_jahr() { return std::stoi(util::heute_iso().substr(0, 4)); }

// Reads the optional year from a request body, as a JSON integer or as a text of digits. A missing
// key, another type, an empty text or one with a sign or a space gives nullopt, which
// anlagen_lesen turns into the current year.
std::optional<int> jahr_aus(const Json& w) {
  if (!w.contains("jahr")) return std::nullopt;
  const auto& v = w["jahr"];
  if (v.is_number_integer()) return static_cast<int>(v.get<std::int64_t>());
  if (v.is_string()) {
    const auto t = v.get<std::string>();
    // At most five digits get through, so std::stoi can neither overflow nor meet a character it
    // rejects; "2024" becomes 2024, while "123456" and "-5" end as nullopt.
    if (!t.empty() && t.size() < 6 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::stoi(t);
  }
  return std::nullopt;
}

}  // namespace

// Builds the JSON of one asset as seen in the given year: depreciation, months and remaining value
// belong to that year, the last year and the master data do not. Amounts are integer cents, and
// document_id is null for an asset without a document.
Json anlage_json(const anlagen::Anlagegut& a, int jahr, AnlageSicht sicht) {
  Json j = {{"id", a.id},
            {"document_id", a.document_id ? Json(*a.document_id) : Json(nullptr)},
            {"bezeichnung", a.bezeichnung},
            {"anschaffung", a.anschaffung},
            {"kosten_cents", a.kosten_cents},
            {"nutzungsjahre", a.nutzungsjahre},
            {"notiz", a.notiz}};
  // The year is written into the asset itself only in the document view; the register states it
  // once for the whole answer, in anlagen_lesen.
  if (sicht == AnlageSicht::beleg) j["jahr"] = jahr;
  j["jahreswert_cents"] = a.jahreswert(jahr);
  j["monate"] = a.monate(jahr);
  // The full useful life in months, against which the months of the year can be read: 5 years give
  // 60.
  if (sicht == AnlageSicht::register_) j["gesamtmonate"] = a.nutzungsjahre * 12;
  j["restwert_cents"] = a.restwert(jahr);
  j["letztes_jahr"] = a.letztes_jahr();
  return j;
}

// The suggested useful lives with translated names. An empty hint stays an empty text and is not
// passed through the translation.
Json nutzungsdauer_json() {
  Json dauer = Json::array();
  for (const auto& v : afa::vorschlaege())
    dauer.push_back({{"name", i18n::gettext(v.name)},
                     {"jahre", v.jahre},
                     {"hinweis", v.hinweis.empty() ? std::string() : i18n::gettext(v.hinweis)}});
  return dauer;
}

// Reads a whole number from a request body and answers 0 for anything it can't use: a missing key,
// a fraction, a text with other characters than digits. A negative value passes as a JSON integer
// but not as text, so callers have to treat 0 as "not given".
std::int64_t ganze_zahl(const Json& w, const char* k) {
  if (!w.contains(k)) return 0;
  const auto& v = w[k];
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    const auto t = v.get<std::string>();
    // Up to 18 digits always fit into 64 bits, so std::stoll can't throw for range.
    if (!t.empty() && t.size() < 19 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::stoll(t);
  }
  return 0;
}

// Builds the complete register answer for one year: the years to choose from, the assets and their
// sums. The routes that change or remove an asset answer with it too, so it has to read the assets
// afresh on each call.
Json anlagen_lesen(db::Connection& conn, std::optional<int> gefragt) {
  const auto gueter = anlagen::alle(conn);
  const int jetzt = dieses_jahr();
  // Both ends start at the current year, so it is in the list even without any asset or when the
  // assets lie wholly in the past.
  int hoch = jetzt, tief = jetzt;
  for (const auto& g : gueter) {
    hoch = std::max(hoch, g.letztes_jahr());
    // Relies on the purchase date beginning with a four-digit year; std::stoi throws on a text
    // that doesn't start with a number.
    tief = std::min(tief, std::stoi(g.anschaffung.substr(0, 4)));
  }
  // A year outside the range falls back to the current one without an error. With one asset bought
  // in 2020, last year 2024, and today in 2026, the range is 2020 to 2026: 2022 is kept, 2019
  // becomes 2026.
  const int jahr = gefragt && *gefragt >= tief && *gefragt <= hoch ? *gefragt : jetzt;
  Json jahre = Json::array();
  for (int j = hoch; j >= tief; --j) jahre.push_back(j);
  Json liste = Json::array();
  for (const auto& g : gueter) liste.push_back(anlage_json(g, jahr, AnlageSicht::register_));
  // The sums are taken for the same year and from the same assets as the rows above, so the totals
  // match the list.
  const anlagen::Jahresstand stand{jahr, gueter};
  return {{"jahr", jahr},
          {"jahre", jahre},
          {"gueter", liste},
          {"anzahl", gueter.size()},
          {"kosten_cents", stand.kosten_cents()},
          {"abschreibung_cents", stand.abschreibung_cents()},
          {"restwert_cents", stand.restwert_cents()},
          {"gwg_grenze_cents", afa::GWG_GRENZE_CENTS},
          {"nutzungsdauer", nutzungsdauer_json()}};
}

namespace {

// The year of a query that must name one (422 with a problem list otherwise).
// The business the figures count: query `profil` (a sender profile's id or
// "alle"), the default profile when there are several and none is asked.
geschaeft::Auswahl wahl(const Request& req, const config::Settings& settings) {
  const auto p = req.param("profil");
  return geschaeft::waehlen(settings, p ? *p : std::string());
}

// Presence is tested first, so a missing year is reported as an error and does not reach
// ganzzahl_query with its 0.
int jahr_pflicht(const Request& req) {
  if (!req.param("jahr")) throw UngueltigeAnfrage({"query", "jahr"}, "Field required", "missing");
  return static_cast<int>(ganzzahl_query(req, "jahr", 0));
}

// The rows of the EÜR a person still has to look at, and their classification.
void euer_zeilen_routen(Api& api) {
  api.get("/berichte/euer/zeilen", [&api](Request& req) {
    const int jahr = jahr_pflicht(req);
    auto s = api.belege_conn();
    const auto w = wahl(req, s.settings);
    // Narrows a list of rows to the chosen business after the query has run.
    auto eigene = [&](const Json& zeilen) { return geschaeft::nur_eigene(s.conn, w, zeilen); };
    // These are counts per item, with no rows left to filter afterwards, so the business is
    // applied inside the query through the SQL condition on the account.
    Json je = Json::object();
    for (const auto& [posten, n] : euer_zeilen::ohne_beleg_je_posten(s.conn, jahr, geschaeft::konto_sql(s.conn, w, "b.konto_id")))
      je[posten] = n;
    Json posten = Json::array();
    for (const auto& p : euerposten::alle())
      if (!p.anschaffung) posten.push_back({{"kennung", std::string(p.kennung)}, {"name", euerposten::name(p.kennung)}});
    // each booking with the facts of its statement line on the row itself
    auto flach = [](Json zeilen) {
      Json out = Json::array();
      for (auto b : zeilen) {
        // A row without an `angaben` object is passed on unchanged. Otherwise its members move up
        // to the row, and one with the same name as an existing key replaces that value.
        if (b.contains("angaben") && b["angaben"].is_object()) {
          // Taken out first: adding keys to the row moves its members.
          Json angaben = std::move(b["angaben"]);
          b.erase("angaben");
          for (auto& [k, v] : angaben.items()) b[k] = std::move(v);
        }
        out.push_back(std::move(b));
      }
      return out;
    };
    return Response::json({{"ohne_posten", eigene(euer_zeilen::belege_ohne_posten(s.conn, s.settings, jahr))},
                           {"ohne_beleg", eigene(flach(euer_zeilen::buchungen_ohne_beleg(s.conn, jahr)))},
                           {"vom_finanzamt", eigene(flach(euer_zeilen::eingaenge_vom_finanzamt(s.conn, jahr)))},
                           {"ohne_beleg_je_posten", je},
                           {"doppelquellen", eigene(euer_zeilen::moegliche_doppelquellen(s.conn, jahr))},
                           {"widersprueche", eigene(euer_zeilen::widersprueche(s.conn, jahr))},
                           {"posten", posten}});
  });
  api.post("/berichte/euer/einordnung", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    const auto buchung = ganze_zahl(w, "buchung_id");
    euer_zeilen::einordnen(s.conn, buchung, util::strip(text(w, "einordnung")));
    // the choice stands; what the booking's own text says against it is told beside it
    const auto hinweis = euer_zeilen::widerspruch(s.conn, buchung);
    // `hinweis` is in the answer only when there is something to say; the classification is
    // already stored either way.
    Json antwort{{"ok", true}};
    if (!hinweis.empty()) antwort["hinweis"] = hinweis;
    return Response::json(antwort);
  });
  api.get("/berichte/euer/kandidaten", [&api](Request& req) {
    if (!req.param("buchung_id")) throw UngueltigeAnfrage({"query", "buchung_id"}, "Field required", "missing");
    const auto id = ganzzahl_query(req, "buchung_id", 0);
    auto s = api.belege_conn();
    return Response::json({{"belege", euer_zeilen::kandidaten(s.conn, id)}});
  });
}

}  // namespace

namespace {

std::string pflicht_text(const Request& req, const char* name) {
  auto v = req.param(name);
  if (!v) throw UngueltigeAnfrage({"query", name}, "Field required", "missing");
  return *v;
}

// The months handed over to the accountant, as the report figures show them.
berichtsdaten::Uebergaben uebergaben(db::Connection& conn) {
  berichtsdaten::Uebergaben out;
  for (const auto& [monat, u] : monatspaket::uebergebene_monate(conn)) out[monat] = {{"am", u.am}, {"an", u.an}};
  return out;
}

// The report files and the EÜR view.
void bericht_routen(Api& api) {
  api.get("/berichte", [&api](Request&) {
    auto s = api.belege_conn();
    return Response::json(berichtsseite::liste(s.settings, &s.conn, uebergaben(s.conn)));
  });
  api.get("/berichte/inhalt", [&api](Request& req) {
    const auto name = pflicht_text(req, "name");
    auto s = api.belege_conn();
    auto inhalt = berichtsseite::lesen(s.conn, s.settings, name, web::markdown_html);
    if (!inhalt) throw KeinBericht();
    return Response::json(*inhalt);
  });
  api.get("/berichte/daten", [&api](Request& req) {
    const auto name = pflicht_text(req, "name");
    std::optional<std::string> zeitraum;
    if (auto z = req.param("zeitraum")) zeitraum = *z;
    auto s = api.belege_conn();
    // A name counts if it is a known kind of report or an existing report file. Only when both
    // fail does the route stop here, before any figures are worked out; the figures themselves can
    // still come back empty below.
    if (!reports::bericht_nach_datei(name) && !berichtsseite::pfad_von(s.settings, name)) throw KeinBericht();
    auto daten = berichtsdaten::daten(s.conn, s.settings, name, zeitraum, std::nullopt,
                                      [](const std::string& code) { return web::grund_satz(code); },
                                      uebergaben(s.conn), wahl(req, s.settings));
    if (!daten) throw KeinBericht();
    return Response::json(*daten);
  });
  api.post("/berichte/erzeugen", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    const auto meldung = berichtsseite::erzeugen(s.conn, s.settings, text(w, "zeitraum"));
    // Read after generating, so the list in the answer reflects the files as they are now.
    auto out = berichtsseite::liste(s.settings, &s.conn, uebergaben(s.conn));
    out["meldung"] = meldung;
    return Response::json(out);
  });
  api.post("/berichte/neu-bauen", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    const auto name = berichtsseite::neu_bauen(s.conn, s.settings, text(w, "name"));
    if (!name) throw KeinBericht();
    auto out = berichtsseite::liste(s.settings, &s.conn, uebergaben(s.conn));
    out["name"] = *name;
    return Response::json(out);
  });
  api.get("/berichte/euer", [&api](Request& req) {
    std::optional<int> jahr;
    // Without a year an empty optional is handed on; the reconciliation and the rows behind a
    // figure demand one instead.
    if (req.param("jahr")) jahr = static_cast<int>(ganzzahl_query(req, "jahr", 0));
    auto s = api.belege_conn();
    return Response::json(berichtsseite::einnahmen_ausgaben(s.conn, jahr, s.settings, wahl(req, s.settings)));
  });
  api.get("/berichte/euer/abgleich", [&api](Request& req) {
    const int jahr = jahr_pflicht(req);
    auto s = api.belege_conn();
    return Response::json(berichtsseite::euer_abgleich(s.conn, jahr, s.settings, wahl(req, s.settings)));
  });
  api.get("/berichte/euer/dahinter", [&api](Request& req) {
    const int jahr = jahr_pflicht(req);
    const auto schluessel = pflicht_text(req, "schluessel");
    auto s = api.belege_conn();
    return Response::json(
        berichtsseite::euer_dahinter(s.conn, jahr, schluessel, s.settings, wahl(req, s.settings)));
  });
}

}  // namespace

// Registers the routes of the reports page and the asset register. The handlers keep a reference
// to `api` and open their connection through it on each request, so `api` must outlive them.
void berichte_routen(Api& api) {
  euer_zeilen_routen(api);
  bericht_routen(api);
  api.get("/anlagen", [&api](Request& req) {
    std::optional<int> jahr;
    if (req.param("jahr")) jahr = static_cast<int>(ganzzahl_query(req, "jahr", 0));
    auto s = api.belege_conn();
    return Response::json(anlagen_lesen(s.conn, jahr));
  });
  api.post("/anlagen/{anlage_id}/aendern", [&api](Request& req) {
    const auto id = ganzzahl(req, "anlage_id");
    auto w = werte(req);
    auto s = api.belege_conn();
    // The whole set of fields is handed over, not just the changed ones: a number missing from the
    // body arrives as 0 and is not filled in from the stored asset.
    anlagen::aendern(s.conn, id, text(w, "bezeichnung"), text(w, "anschaffung"), ganze_zahl(w, "kosten_cents"),
                     ganze_zahl(w, "nutzungsjahre"), text(w, "notiz"));
    // Runs after the change, so the range of years is already the new one. If a shorter useful
    // life moves the end from 2031 to 2028, a request still naming 2030 is answered for the
    // current year.
    return Response::json(anlagen_lesen(s.conn, jahr_aus(w)));
  });
  api.post("/anlagen/{anlage_id}/loeschen", [&api](Request& req) {
    const auto id = ganzzahl(req, "anlage_id");
    auto w = werte(req);
    auto s = api.belege_conn();
    anlagen::loeschen(s.conn, id);
    return Response::json(anlagen_lesen(s.conn, jahr_aus(w)));
  });
  api.post("/berichte/euer/zuordnen", [&api](Request& req) {
    auto w = werte(req);
    std::vector<std::int64_t> mit;
    // `mit` is optional: when it is missing or not an array the list stays empty, and entries that
    // aren't integers are left out.
    if (const auto it = w.find("mit"); it != w.end() && it->is_array())
      for (const auto& v : *it)
        if (v.is_number_integer()) mit.push_back(v.get<std::int64_t>());
    auto s = api.belege_conn();
    euer_zeilen::zuordnen(s.conn, s.settings, zahlungsfolgen::standard(), ganze_zahl(w, "buchung_id"), ganze_zahl(w, "beleg"),
                          mit);
    return Response::json({{"ok", true}});
  });
}

}  // namespace fendrel::api
