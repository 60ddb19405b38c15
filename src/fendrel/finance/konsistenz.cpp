/*
 * Collects contradictions between bookings, payment shares, classifications and documents into one
 * JSON object of lists, and counts them. LISTEN fixes keys, order and sentences; bericht creates
 * an empty array for each key and then replaces those it can work out, and zusammenfassung walks
 * LISTEN again to turn a report into counts. A new list therefore needs an entry in LISTEN and a
 * query stored under the same key in bericht. The database is read with SELECT statements and the
 * results are not written back.
 */
#include "fendrel/finance/konsistenz.hpp"

#include "fendrel/finance/euer_zeilen.hpp"
#include "fendrel/finance/zahlungen.hpp"

namespace fendrel::konsistenz {

using util::Json;

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The keys are repeated as literals in bericht; a key spelt differently there would count 0
// in the summary.
const std::vector<std::pair<std::string, std::string>>& LISTEN() {
  static const std::vector<std::pair<std::string, std::string>> l = {
      {"verknuepfung_widerspricht_anteil",
       "Buchungen, die über die Verknüpfung an einem Beleg hängen und über einen Anteil an einem anderen. Mehrdeutig; "
       "von Hand klären."},
      {"verknuepfung_neben_teilanteil",
       "Buchungen, die ganz an einem Beleg hängen, obwohl ihr Anteil daran kleiner ist. Migration 070 löst die "
       "Verknüpfung; danach leer."},
      {"verknuepfung_ohne_anteil",
       "Buchungen, die über die Verknüpfung an einem Beleg hängen, ohne Anteil in zahlungsanteile: ältere Zuordnungen "
       "vor dem 20.10.2026. Lesbar wie bisher; die nächste Zuordnung oder das nächste Lösen bringt sie auf den neuen "
       "Stand."},
      {"rest_ohne_einordnung",
       "Buchungen mit Anteilen, deren Rest weder einem Beleg noch einer Einordnung gehört. Stehen in der EÜR unter "
       "„Geldausgang ohne Beleg“."},
      {"eingeordnet_und_zugeordnet",
       "Buchungen mit Einordnung, die zugleich an einem Beleg hängen. Seit dem 20.10.2026 ersetzt eine Zuordnung die "
       "Einordnung; diese sind älter. War die Zuordnung automatisch, hat die Automatik die Handentscheidung "
       "übergangen (Prüfbericht F4). Von Hand klären."},
      {"bezahlt_ohne_deckung",
       "Belege im Bearbeitungsstand „Bezahlt“ mit Zahlung im Konto, aber offenem Rest. Der Zahlungsstand gilt; der "
       "Bearbeitungsstand folgt bei der nächsten Zuordnung oder beim Lösen."},
      {"kontoauszug_mit_rechnungspruefgrund",
       "Kontoauszüge mit der Rechenwarnung der Rechnungsprüfung. Migration 070 nimmt sie zurück; danach leer."},
      {"typfrage_beantwortet",
       "Belege mit „Bon oder Rechnung?“, deren Belegtyp jemand gewählt hat. Migration 070 nimmt die Frage zurück; "
       "danach leer."},
      {"doppelquellen",
       "Belege mit „Bezahlt am“ von Hand neben einer freien, eingeordneten Abbuchung über denselben Betrag. Beide "
       "zählen, bis jemand am Beleg entscheidet."},
  };
  return l;
}

namespace {

// Rows keep the order of the query, so the ORDER BY in each statement decides the order in the
// report.
Json zeilen(db::Connection& conn, const std::string& sql) {
  Json out = Json::array();
  for (const auto& z : conn.query(sql)) out.push_back(db::als_json(z));
  return out;
}

}  // namespace

Json bericht(db::Connection& conn, const config::Settings* settings) {
  Json b = Json::object();
  for (const auto& [k, _] : LISTEN()) b[k] = Json::array();
  // Without these two tables the report is returned with its lists all empty, so readers can still
  // rely on the keys.
  if (!conn.table_exists("buchungen") || !conn.table_exists("zahlungsanteile")) return b;
  // SQL that names a missing table fails when prepared, so the queries below mention
  // buchung_einordnung on this condition.
  const bool einordnung = conn.table_exists("buchung_einordnung");

  // One row per contradicting share: a booking with two shares on other documents appears twice.
  b["verknuepfung_widerspricht_anteil"] = zeilen(conn,
      "SELECT b.id AS buchung_id, b.buchungsdatum AS datum, b.betrag_cents, b.document_id AS beleg, "
      "z.document_id AS anteil_beleg, z.betrag_cents AS anteil FROM buchungen b "
      "JOIN zahlungsanteile z ON z.buchung_id = b.id AND z.document_id <> b.document_id "
      "WHERE b.document_id IS NOT NULL ORDER BY b.id, z.id");
  // Absolute values are compared because outgoing bookings are negative. A booking of -10000 with
  // a share of 6000 on its linked document is listed; with 10000 it is not.
  b["verknuepfung_neben_teilanteil"] = zeilen(conn,
      "SELECT b.id AS buchung_id, b.buchungsdatum AS datum, b.betrag_cents, b.document_id AS beleg, "
      "SUM(ABS(z.betrag_cents)) AS anteil FROM buchungen b "
      "JOIN zahlungsanteile z ON z.buchung_id = b.id AND z.document_id = b.document_id "
      "GROUP BY b.id HAVING SUM(ABS(z.betrag_cents)) < ABS(b.betrag_cents) ORDER BY b.id");
  // Asks for bookings with no share at all. One whose shares point to another document belongs in
  // the first list.
  b["verknuepfung_ohne_anteil"] = zeilen(conn,
      "SELECT b.id AS buchung_id, b.buchungsdatum AS datum, b.betrag_cents, b.document_id AS beleg, b.zuordnung "
      "FROM buchungen b WHERE b.document_id IS NOT NULL "
      "AND NOT EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.buchung_id = b.id) ORDER BY b.id");
  // A booking of -10000 with shares of 6000 and 2500 gives rest 1500. The inner join leaves out
  // bookings without shares, and the classification test is added when its table exists.
  b["rest_ohne_einordnung"] = zeilen(conn,
      std::string("SELECT b.id AS buchung_id, b.buchungsdatum AS datum, b.betrag_cents, "
                  "ABS(b.betrag_cents) - SUM(ABS(z.betrag_cents)) AS rest FROM buchungen b "
                  "JOIN zahlungsanteile z ON z.buchung_id = b.id WHERE b.document_id IS NULL ") +
          (einordnung ? "AND NOT EXISTS (SELECT 1 FROM buchung_einordnung e WHERE e.buchung_id = b.id) " : "") +
          "GROUP BY b.id HAVING SUM(ABS(z.betrag_cents)) < ABS(b.betrag_cents) ORDER BY b.id");
  if (einordnung)
    b["eingeordnet_und_zugeordnet"] = zeilen(conn,
        "SELECT b.id AS buchung_id, b.buchungsdatum AS datum, b.betrag_cents, e.einordnung, "
        "COALESCE(b.document_id, (SELECT z.document_id FROM zahlungsanteile z WHERE z.buchung_id = b.id "
        "ORDER BY z.id LIMIT 1)) AS beleg, b.zuordnung FROM buchungen b JOIN buchung_einordnung e ON e.buchung_id = b.id "
        "WHERE b.document_id IS NOT NULL OR EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.buchung_id = b.id) "
        "ORDER BY b.id");
  // zahlungen::posten needs the settings, so without them the empty array from the start remains.
  if (settings) {
    Json liste = Json::array();
    // Restricted to paid documents with a linked booking or a share; one marked paid without any
    // trace in the account is not a case for this list.
    for (const auto& z : conn.query(
             "SELECT d.id FROM dok_aktiv d WHERE d.workflow_status = 'PAID' AND (EXISTS (SELECT 1 FROM buchungen b "
             "WHERE b.document_id = d.id) OR EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.document_id = d.id)) "
             "ORDER BY d.id")) {
      const auto p = zahlungen::posten(conn, *settings, z[0].as_int());
      if (!p) continue;
      // Exact cover and overpayment give nothing open and are left out.
      if (p->offen() > util::Decimal(0))
        liste.push_back({{"beleg", p->document_id},
                         {"gezahlt_cents", p->gezahlt.to_cents()},
                         {"offen_cents", p->offen().to_cents()}});
    }
    b["bezahlt_ohne_deckung"] = liste;
  }
  b["kontoauszug_mit_rechnungspruefgrund"] = zeilen(conn,
      "SELECT d.id AS beleg, d.file_name, d.status, d.review_reasons FROM dok_aktiv d "
      "JOIN extractions e ON e.document_id = d.id WHERE e.document_type = 'BANK_DOCUMENT' "
      "AND d.review_reasons LIKE '%validation_warning%' ORDER BY d.id");
  // The join keeps questions that have a stored answer; a document still waiting for one does not
  // appear.
  b["typfrage_beantwortet"] = zeilen(conn,
      "SELECT d.id AS beleg, d.file_name, d.status, c.corrected_value AS belegtyp FROM dok_aktiv d "
      "JOIN corrections c ON c.document_id = d.id AND c.scope = 'extraction' AND c.field_name = 'document_type' "
      "WHERE d.review_reasons LIKE '%bon_oder_rechnung%' ORDER BY d.id");
  Json doppel = Json::array();
  // The years come from the payment dates themselves. The GLOB test lets through values with four
  // leading digits, so the cast yields a year and NULL dates drop out; the lookup then runs once
  // per year, oldest first.
  for (const auto& z : conn.query(
           "SELECT DISTINCT CAST(substr(payment_date, 1, 4) AS INTEGER) FROM extractions "
           "WHERE substr(payment_date, 1, 4) GLOB '[0-9][0-9][0-9][0-9]' ORDER BY 1"))
    for (auto& r : euer_zeilen::moegliche_doppelquellen(conn, static_cast<int>(z[0].as_int()))) doppel.push_back(r);
  b["doppelquellen"] = doppel;
  return b;
}

std::vector<std::tuple<std::string, std::int64_t, std::string>> zusammenfassung(const Json& bericht) {
  std::vector<std::tuple<std::string, std::int64_t, std::string>> out;
  for (const auto& [k, satz] : LISTEN()) {
    // Each test guards the next, so a report that is no object, lacks the key or holds something
    // other than an array counts 0 and does not throw.
    std::int64_t n = bericht.is_object() && bericht.contains(k) && bericht[k].is_array()
                         ? static_cast<std::int64_t>(bericht[k].size())
                         : 0;
    out.emplace_back(k, n, satz);
  }
  return out;
}

}  // namespace fendrel::konsistenz
