// The expenses page: business expenses a person paid privately, what the
// firm still owes, refunds and their suggestions, and the expense statement
// of one person as PDF. Every action answers the whole unfiltered page with
// its sentence as `meldung`.
#include <algorithm>

#include "fendrel/core/i18n.hpp"
#include "fendrel/finance/auslagen.hpp"
#include "fendrel/finance/auslagen_pdf.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_auslage.hpp"
#include "fendrel/web/dateiname.hpp"

namespace fendrel::api {

namespace {

using util::Json;

// A refused input of the expense routes, with one finished sentence.
class AuslagenFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// Differs from AuslagenFehler only in its kind, so that an unknown person or action is reported as
// not found and not as invalid input.
class AuslagenUnbekannt : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_gefunden; }
};

// Pairs of status code and German label. The label is translated in lesen at request time, so the
// table holds no text of one particular language.
const char* const STATUS[][2] = {{"offen", "Offen"},
                                 {"teilweise", "Teilweise erstattet"},
                                 {"erstattet", "Erstattet"},
                                 {"keine_erstattung", "Keine Erstattung vorgesehen"}};

// Stricter than a plain conversion: fractions, blanks, a plus sign and an empty string give
// nullopt. "-5" starts its digit check at position 1 and becomes -5, while "-" alone fails because
// no character follows the sign.
std::optional<std::int64_t> als_ganzzahl(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    const auto t = v.get<std::string>();
    const std::size_t start = !t.empty() && t[0] == '-' ? 1 : 0;
    // At most 18 characters, sign included, are let through. Such a number fits into 64 bits, so
    // std::stoll cannot run out of range here.
    if (t.size() > start && t.size() < 19 &&
        std::all_of(t.begin() + static_cast<std::ptrdiff_t>(start), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::stoll(t);
  }
  return std::nullopt;
}

// A whole number, else "Die Angabe %(name)s fehlt." with the translated label.
std::int64_t ganzzahl_von(const Json& v, const char* label) {
  if (auto n = als_ganzzahl(v)) return *n;
  throw AuslagenFehler(
      i18n::formatieren(i18n::gettext("Die Angabe %(name)s fehlt."), Json{{"name", i18n::gettext(label)}}));
}

// A missing key gives JSON null, which als_ganzzahl refuses. A missing and a null value thus end
// in the same sentence.
Json wert(const Json& w, const char* k) {
  const auto it = w.find(k);
  return it == w.end() ? Json() : *it;
}

// Outgoing company bookings linked to no document and without payment
// share whose amount is not yet wholly distributed to refunds, newest first.
Json offene_firmenabgaenge(db::Connection& conn, int limit = 200) {
  // Without this table nothing can have been distributed, and the subquery would fail, so a
  // literal 0 takes its place and the full amount counts as free.
  const bool anteile = conn.table_exists("erstattungsanteile");
  const std::string verteilt =
      anteile ? "COALESCE((SELECT SUM(ABS(r.betrag_cents)) FROM erstattungsanteile r WHERE r.buchung_id = b.id), 0)"
              : "0";
  Json out = Json::array();
  for (const auto& z : conn.query(
           "SELECT b.id, b.buchungsdatum, b.betrag_cents, ABS(b.betrag_cents) - " + verteilt +
               ", COALESCE(NULLIF(b.waehrung, ''), 'EUR'), k.bezeichnung, COALESCE(b.gegenpartei, ''), "
               "COALESCE(b.zweck, '') FROM buchungen b JOIN konten k ON k.id = b.konto_id "
               "WHERE k.art = 'FIRMA' AND b.betrag_cents < 0 AND b.document_id IS NULL "
               "AND NOT EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.buchung_id = b.id) "
               "ORDER BY b.buchungsdatum DESC, b.id DESC LIMIT ?",
           {static_cast<long long>(limit)})) {
    // The free rest is the absolute amount less the shares: a booking of -10000 cents with shares
    // of 6000 leaves 4000. A rest of zero or below has nothing left to assign and is dropped.
    if (z[3].as_int() <= 0) continue;
    out.push_back({{"id", z[0].as_int()},
                   {"datum", z[1].as_text()},
                   {"betrag_cents", z[2].as_int()},
                   {"frei_cents", z[3].as_int()},
                   {"waehrung", z[4].as_text()},
                   {"konto", z[5].as_text()},
                   {"an", z[6].as_text()},
                   {"zweck", z[7].as_text()}});
  }
  return out;
}

// The filters narrow only the `auslagen` list. The sum still owed is worked out from a second,
// unfiltered list, so it does not change with the view. The default arguments give the unfiltered
// page the actions answer with.
Json lesen(db::Connection& conn, std::optional<std::int64_t> person_id = std::nullopt, const std::string& status = "",
           const std::string& von = "", const std::string& bis = "") {
  Json liste = Json::array();
  for (const auto& a : auslagen::liste(conn, person_id, status, von, bis)) liste.push_back(a.to_json());
  Json stati = Json::object();
  for (const auto& s : STATUS) stati[s[0]] = i18n::gettext(s[1]);
  return {{"noch_zu_erstatten", auslagen::noch_zu_erstatten(auslagen::liste(conn))},
          {"auslagen", liste},
          {"anteile", auslagen::anteile(conn)},
          {"vorschlaege", auslagen::vorschlaege(conn)},
          {"buchungen", offene_firmenabgaenge(conn)},
          {"personen", api_auslage::personen_liste(conn)},
          {"status", stati}};
}

// The document ids of body key `belege`: a non-empty list of whole numbers.
std::vector<std::int64_t> belege(const Json& w) {
  // A single entry that is not a whole number refuses the entire list, so a suggestion is not
  // confirmed or rejected for part of its documents.
  const auto b = wert(w, "belege");
  if (!b.is_array() || b.empty()) throw AuslagenFehler(i18n::gettext("Bitte wählen Sie eine Möglichkeit."));
  std::vector<std::int64_t> out;
  for (const auto& v : b) out.push_back(ganzzahl_von(v, "Beleg"));
  return out;
}

// An empty value counts as absent, so a date field left blank does not limit the statement.
std::optional<std::string> tag_query(const Request& req, const char* name) {
  auto v = req.param(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

void auslagen_routen(Api& api) {
  api.get("/auslagen", [&api](Request& req) {
    std::optional<std::int64_t> person;
    // The number is parsed only when a value was sent; an empty `person` means no filter and is
    // not an error.
    if (auto p = req.param("person"); p && !p->empty()) person = ganzzahl_query(req, "person", 0);
    const auto status = req.param("status").value_or("");
    const auto von = req.param("von").value_or("");
    const auto bis = req.param("bis").value_or("");
    auto s = api.belege_conn();
    return Response::json(lesen(s.conn, person, status, von, bis));
  });
  // One action, then the whole page with its sentence.
  auto aktion = [&api](const std::function<std::string(db::Connection&, const Json&)>& tun) {
    // The inner handler runs long after this call has returned, so it keeps its own copy of `tun`.
    // Only `api` is held by reference and must outlive the routes.
    return [&api, tun](Request& req) {
      const auto w = werte(req);
      auto s = api.belege_conn();
      // The write comes before the page is read, so the page already shows its effect. If the
      // write throws, no page is built.
      const auto meldung = tun(s.conn, w);
      auto j = lesen(s.conn);
      j["meldung"] = meldung;
      return Response::json(j);
    };
  };
  api.post("/auslagen/erstattung", aktion([](db::Connection& conn, const Json& w) {
             const auto liste = wert(w, "anteile");
             if (!liste.is_array()) throw AuslagenFehler(i18n::gettext("Bitte wählen Sie mindestens eine Auslage."));
             std::vector<std::pair<std::int64_t, std::int64_t>> anteile;
             for (const auto& e : liste) {
               // An entry that is not an object is skipped, whereas an object with a missing or
               // unreadable number refuses the whole request. All numbers are checked before
               // zuordnen is called, so a bad entry leaves nothing half assigned.
               if (!e.is_object()) continue;
               const auto doc = ganzzahl_von(wert(e, "document_id"), "Beleg");
               anteile.emplace_back(doc, ganzzahl_von(wert(e, "betrag_cents"), "Betrag"));
             }
             const auto buchung = ganzzahl_von(wert(w, "buchung_id"), "Buchung");
             auslagen::zuordnen(conn, buchung, anteile, "hand");
             return i18n::gettext("Erstattung zugeordnet.");
           }));
  // Does not use the shared wrapper, because the share id comes from the path and no body is read.
  api.post("/auslagen/erstattung/{anteil_id}/entfernen", [&api](Request& req) {
    const auto id = ganzzahl(req, "anteil_id");
    auto s = api.belege_conn();
    auslagen::anteil_entfernen(s.conn, id);
    auto j = lesen(s.conn);
    j["meldung"] = i18n::gettext("Zuordnung entfernt. Die Buchung ist wieder frei.");
    return Response::json(j);
  });
  api.post("/auslagen/vorschlag/{aktion}", [&api, aktion](Request& req) {
    const auto was = req.path_param("aktion");
    // Checked before the body is read. The code below relies on it, as it treats anything other
    // than "bestaetigen" as a rejection.
    if (was != "bestaetigen" && was != "ablehnen") throw AuslagenUnbekannt(i18n::gettext("Unbekannte Aktion."));
    // Builds a handler for this one request and calls it at once. The outer lambda holds `aktion`
    // by copy, since the local variable is gone by the time a request arrives.
    return aktion([was](db::Connection& conn, const Json& w) {
      const auto buchung = ganzzahl_von(wert(w, "buchung_id"), "Buchung");
      const auto ids = belege(w);
      if (was == "bestaetigen") {
        auslagen::vorschlag_bestaetigen(conn, buchung, ids);
        return i18n::gettext("Erstattung zugeordnet.");
      }
      auslagen::vorschlag_ablehnen(conn, buchung, ids);
      return i18n::gettext("Vorschlag abgelehnt.");
    })(req);
  });
  api.get("/auslagen/abrechnung", [&api](Request& req) {
    // Only a missing parameter is reported here, in the form of a field validation error. An empty
    // or malformed one is left to ganzzahl_query.
    if (!req.param("person")) throw UngueltigeAnfrage({"query", "person"}, "Field required", "missing");
    const auto person_id = ganzzahl_query(req, "person", 0);
    const auto von = tag_query(req, "von"), bis = tag_query(req, "bis");
    // Any whole number other than 0 limits the statement to open expenses.
    const bool nur_offene = ganzzahl_query(req, "offen", 0) != 0;
    // Declared outside the block so that the session ends with the block, before the response is
    // put together.
    std::string pdf;
    {
      auto s = api.belege_conn();
      const auto person = personen::holen(s.conn, person_id);
      if (!person) throw AuslagenUnbekannt(i18n::gettext("Diese Person gibt es nicht."));
      // A reference into the settings of the session, so it may be used only inside this block.
      // The first company name is printed, or an empty one if none is set.
      const auto& namen = s.settings.company.names();
      pdf = auslagen_pdf::erzeuge(s.conn, person_id, person->name, namen.empty() ? "" : namen.front(), von, bis,
                                  nur_offene);
    }
    Response r;
    r.body = std::move(pdf);
    r.set_header("Content-Type", "application/pdf");
    r.set_header("Content-Disposition", web::dateiname_kopf("attachment", "auslagenabrechnung-" + util::heute_iso() + ".pdf"));
    return r;
  });
}

}  // namespace fendrel::api
