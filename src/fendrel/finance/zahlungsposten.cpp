/*
 * Builds the SQL for a set with one row per payment of a document, adds to each row the payment's
 * share of the VAT, and sums up the result per year, document and month. A Schalter is filled from
 * the database schema first and steers which optional tables the SQL text may name; the bank
 * tables are checked separately by bank_da before a query is run. The set goes as text into
 * mit_ust_sql, and the period filter is put around the outcome, because the VAT shares need all
 * payments of a document, including those of other years.
 */
#include "fendrel/finance/zahlungsposten.hpp"

#include <algorithm>
#include <unordered_set>

#include "fendrel/db/abfrage.hpp"

namespace fendrel::zahlungsposten {

namespace {

// The note the workflow writes when it sets the payment date itself on the
// status "paid"; such a date is no payment.
constexpr const char* AUTO_NOTIZ = "automatisch beim Status „Bezahlt“ gesetzt";

// Shares and whole lines are left out where a private account paid an outlay
// (counted through the outlay) and for reimbursement bookings.
std::string auslagen_ausschluss(const Schalter& s, const char* doc, const char* buchung) {
  // The callers paste the result after WHERE or AND, so without outlay tables a condition that is
  // true must stand here, not an empty string.
  if (!s.auslagen_da) return "1 = 1";
  // A bank payment on a document with an outlay stays only if its account has art 'FIRMA'; an
  // account that is missing or unknown counts as private. The second part drops a booking with a
  // reimbursement share whatever its document or account.
  return std::string("NOT (EXISTS (SELECT 1 FROM auslagen au WHERE au.document_id = ") + doc +
         ") AND NOT EXISTS (SELECT 1 FROM konten kk WHERE kk.id = " + buchung +
         ".konto_id AND kk.art = 'FIRMA')) AND NOT EXISTS (SELECT 1 FROM erstattungsanteile ea WHERE ea.buchung_id = " +
         buchung + ".id)";
}

// True if the document as a whole (no line position) has a payment date correction that is not
// empty and does not carry the automatic note. The COALESCE on the note matters: comparing NULL
// with != would give NULL and lose corrections without a note.
std::string hand_datum(const char* e) {
  return std::string("EXISTS (SELECT 1 FROM corrections c WHERE c.document_id = ") + e +
         ".document_id AND c.scope = 'extraction' AND c.field_name = 'payment_date' AND c.line_position IS NULL "
         "AND COALESCE(c.corrected_value, '') != '' AND COALESCE(c.note, '') != " +
         db::text_literal(AUTO_NOTIZ) + ")";
}

}  // namespace

bool bank_da(db::Connection& conn) { return conn.table_exists("buchungen") && conn.table_exists("zahlungsanteile"); }

Schalter schalter(db::Connection& conn, const config::Settings* settings) {
  Schalter s;
  // Both tables are needed, since auslagen_ausschluss reads both in one condition.
  s.auslagen_da = conn.table_exists("auslagen") && conn.table_exists("erstattungsanteile");
  // Without settings this stays false, so a caller that leaves them out gets no outlay rows. It is
  // never true while auslagen_da is false.
  s.auslagen_zaehlen = s.auslagen_da && settings && settings->profil.land() == "DE" &&
                       settings->profil.gewinnermittlung() == "euer";
  s.kasse_verknuepft = conn.table_exists("kasse_bewegungen") && conn.column_exists("kasse_bewegungen", "document_id");
  return s;
}

// Dates are compared as text, so the year is padded to four digits: 987 gives "0987-01-01" and
// "0987-12-31". Both bounds are meant for BETWEEN, which includes them.
std::pair<std::string, std::string> zeitraum(int jahr) {
  auto j = std::to_string(jahr);
  while (j.size() < 4) j = "0" + j;
  return {j + "-01-01", j + "-12-31"};
}

std::string schon_gezahlt_sql(const Schalter& s) {
  std::string x =
      "(COALESCE((SELECT SUM(ABS(z.betrag_cents)) FROM zahlungsanteile z WHERE z.document_id = e.document_id), 0)"
      " + COALESCE((SELECT SUM(ABS(b.betrag_cents)) FROM buchungen b WHERE b.document_id = e.document_id AND NOT "
      "EXISTS (SELECT 1 FROM zahlungsanteile z2 WHERE z2.buchung_id = b.id)), 0)";
  if (s.kasse_verknuepft)
    x += " + COALESCE((SELECT SUM(ABS(m.betrag_cents)) FROM kasse_bewegungen m WHERE m.document_id = e.document_id "
         "AND m.art = 'einnahme'), 0)";
  // This depends on the tables alone, not on auslagen_zaehlen: an outlay explains the document
  // even where outlays are not counted, so a date entered by hand does not bring the same amount
  // back as source 3.
  if (s.auslagen_da)
    x += " + COALESCE((SELECT SUM(au.betrag_cents) FROM auslagen au WHERE au.document_id = e.document_id), 0)";
  return x + ")";
}

// The first SELECT names the columns for the whole union, and mit_ust_sql relies on these names.
// UNION ALL is needed because UNION would merge rows that are equal in every column.
std::string zahlungsposten_sql(const Schalter& s) {
  std::string q =
      "SELECT z.document_id AS document_id, ABS(z.betrag_cents) AS betrag, b.buchungsdatum AS datum, 0 AS quelle, "
      "b.id AS id FROM zahlungsanteile z JOIN buchungen b ON b.id = z.buchung_id WHERE " +
      auslagen_ausschluss(s, "z.document_id", "b") +
      "\nUNION ALL SELECT b.document_id, ABS(b.betrag_cents), b.buchungsdatum, 1, b.id FROM buchungen b "
      "WHERE b.document_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.buchung_id = b.id) "
      "AND " +
      auslagen_ausschluss(s, "b.document_id", "b");
  // An outlay has no booking, so its document id serves as the row id, which is only used for
  // ordering.
  if (s.auslagen_zaehlen)
    q += "\nUNION ALL SELECT au.document_id, au.betrag_cents, au.zahlungsdatum, 2, au.document_id FROM auslagen au";
  // Only the unexplained rest is paid on the hand-entered date: with a gross of 119.00 and 50.00
  // from the bank, the row carries 69.00. A document that is fully paid or overpaid gives no row,
  // as the rest must be above zero.
  q += "\nUNION ALL SELECT e.document_id, ABS(e.gross_amount_cents) - " + schon_gezahlt_sql(s) +
       ", e.payment_date, 3, e.document_id FROM extractions e WHERE e.payment_date IS NOT NULL "
       "AND e.gross_amount_cents IS NOT NULL AND " +
       hand_datum("e") + " AND ABS(e.gross_amount_cents) - " + schon_gezahlt_sql(s) + " > 0";
  // A cash receipt counts as paid in full on its document date, but only if no statement, booking,
  // share or outlay belongs to it. The last condition leaves documents with a hand-entered payment
  // date to source 3, which would otherwise count them a second time.
  q += "\nUNION ALL SELECT e.document_id, ABS(e.gross_amount_cents), e.document_date, 4, e.document_id "
       "FROM extractions e WHERE e.zahlungsart = 'bar' AND e.document_date IS NOT NULL "
       "AND e.gross_amount_cents IS NOT NULL AND COALESCE(e.status_marker, '') = '' "
       "AND e.document_type IN ('INCOMING_INVOICE', 'RECEIPT', 'EXPENSE') "
       "AND NOT EXISTS (SELECT 1 FROM auszuege s WHERE s.document_id = e.document_id) "
       "AND NOT EXISTS (SELECT 1 FROM buchungen b WHERE b.document_id = e.document_id) "
       "AND NOT EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.document_id = e.document_id) AND NOT (" +
       hand_datum("e") + " AND e.payment_date IS NOT NULL)";
  // This extends the WHERE of the cash receipt SELECT, so it has to be appended before the next
  // UNION ALL.
  if (s.auslagen_da) q += " AND NOT EXISTS (SELECT 1 FROM auslagen au WHERE au.document_id = e.document_id)";
  if (s.kasse_verknuepft)
    q += "\nUNION ALL SELECT m.document_id, ABS(m.betrag_cents), m.datum, 5, m.id FROM kasse_bewegungen m "
         "WHERE m.art = 'einnahme' AND m.document_id IS NOT NULL";
  return q;
}

// The correction join in mit_ust_sql reads both columns; without them the VAT and gross of the
// extraction are used unchanged.
bool korrekturen_da(db::Connection& conn) {
  return conn.table_exists("rechnungen") && conn.column_exists("rechnungen", "bezug") &&
         conn.column_exists("rechnungen", "stand");
}

std::string mit_ust_sql(const std::string& menge, bool korrekturen) {
  // VAT share of a payment: s · (R(|T|·G) − R(|T|·P)) with G and P the running
  // sums up to and before it, R(x) = (x + |B| div 2) div |B|; so the shares of a
  // fully paid document add up to its VAT exactly. T and B are those of the
  // invoice as corrected: an issued cancellation or credit note takes its VAT
  // and gross off the invoice it refers to, so what is paid on the rest
  // carries the VAT of the rest.
  std::string t = "e.vat_amount_cents", bb = "e.gross_amount_cents", korrektur;
  if (korrekturen) {
    // Corrections are summed as absolute amounts and move the value towards zero, whatever its
    // sign. An invoice of 119.00 with 19.00 VAT and a credit note of 23.80 with 3.80 VAT leaves
    // 95.20 and 15.20.
    t = "e.vat_amount_cents - (CASE WHEN e.vat_amount_cents < 0 THEN -1 ELSE 1 END) * COALESCE(kor.st, 0)";
    bb = "e.gross_amount_cents - (CASE WHEN e.gross_amount_cents < 0 THEN -1 ELSE 1 END) * COALESCE(kor.br, 0)";
    // Grouping by document gives at most one row per document, so the join cannot multiply
    // payments, and LEFT JOIN keeps those without a correction. The amounts in the JSON become
    // whole cents, 23.80 turning into 2380.
    korrektur =
        " LEFT JOIN (SELECT r.document_id AS doc, "
        "SUM(ABS(CAST(ROUND(CAST(json_extract(k.stand, '$.summen.steuer') AS REAL) * 100) AS INTEGER))) AS st, "
        "SUM(ABS(CAST(ROUND(CAST(json_extract(k.stand, '$.summen.brutto') AS REAL) * 100) AS INTEGER))) AS br "
        "FROM rechnungen r JOIN rechnungen k ON (k.bezug = r.id OR k.storno_von = r.id) WHERE k.art = 'storno' "
        "AND k.status IN ('wird_gestellt', 'gestellt') AND COALESCE(k.stand, '') <> '' AND json_valid(k.stand) "
        "AND r.document_id IS NOT NULL GROUP BY r.document_id) kor ON kor.doc = p.document_id";
  }
  // Example in cents: gross 11900, VAT 1900, payments of 5000 and 6900. The first gets (1900 ·
  // 5000 + 5950) / 11900 = 798, the second 1900 − 798 = 1102. Ordering by source and id as well,
  // with ROWS, gives payments of the same day their own running sums. A missing amount or a gross
  // of zero gives no VAT; opposite signs of VAT and gross make the share negative.
  return "SELECT CASE WHEN v.t IS NULL OR v.bb IS NULL OR v.bb = 0 THEN 0 ELSE "
         "(CASE WHEN (v.t < 0) != (v.bb < 0) AND v.t != 0 THEN -1 ELSE 1 END) * "
         "(((ABS(v.t) * v.g + ABS(v.bb) / 2) / ABS(v.bb)) - ((ABS(v.t) * (v.g - v.betrag) + ABS(v.bb) / 2) / "
         "ABS(v.bb))) END AS ust, v.document_id, v.betrag, v.datum, v.quelle, v.id FROM ("
         "SELECT p.*, " + t + " AS t, " + bb + " AS bb, SUM(p.betrag) OVER (PARTITION BY "
         "p.document_id ORDER BY p.datum, p.quelle, p.id ROWS UNBOUNDED PRECEDING) AS g FROM (" +
         menge + ") p JOIN extractions e ON e.document_id = p.document_id" + korrektur + ") v";
}

std::string betrieblich_filter(const char* d) {
  const std::string a(d);
  return a + ".status = 'PROCESSED' AND " + a + ".duplicate_of IS NULL AND " + a + ".nutzung = 'betrieblich'";
}

std::vector<std::string> typen_mit_richtung(db::Connection& conn, const std::string& richtung) {
  std::vector<std::string> out;
  if (richtung == "EINNAHME") out = {"OUTGOING_INVOICE"};
  if (richtung == "AUSGABE") out = {"INCOMING_INVOICE", "RECEIPT", "EXPENSE"};
  // User-defined types are added to the built-in ones. An unknown direction has no built-in types
  // but still finds rows stored under it.
  if (conn.table_exists("belegtypen"))
    for (const auto& z : conn.query("SELECT kennung FROM belegtypen WHERE richtung = ?", {richtung}))
      out.push_back(z[0].as_text());
  return out;
}

std::vector<Zufluss> einnahmen_verlauf(db::Connection& conn, int jahr) {
  std::vector<Zufluss> out;
  const auto [von, bis] = zeitraum(jahr);
  Schalter s = schalter(conn);
  s.auslagen_da = false;  // income counts without the outlay exclusions
  s.auslagen_zaehlen = false;
  const auto einnahme = db::text_liste(typen_mit_richtung(conn, "EINNAHME"));
  if (bank_da(conn)) {
    // Income uses bank shares, whole bank lines and linked cash-book receipts only; a date entered
    // by hand makes no row here.
    std::string menge =
        "SELECT z.document_id AS document_id, ABS(z.betrag_cents) AS betrag, b.buchungsdatum AS datum, 0 AS quelle, "
        "b.id AS id FROM zahlungsanteile z JOIN buchungen b ON b.id = z.buchung_id "
        "UNION ALL SELECT b.document_id, ABS(b.betrag_cents), b.buchungsdatum, 1, b.id FROM buchungen b "
        "WHERE b.document_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.buchung_id = b.id)";
    if (s.kasse_verknuepft)
      menge += " UNION ALL SELECT m.document_id, ABS(m.betrag_cents), m.datum, 5, m.id FROM kasse_bewegungen m "
               "WHERE m.art = 'einnahme' AND m.document_id IS NOT NULL";
    // The year is filtered outside the VAT calculation, so a second instalment in January still
    // builds on the running sum of the one paid in December.
    for (const auto& z : conn.query("SELECT p.datum, p.betrag, p.ust FROM (" + mit_ust_sql(menge, korrekturen_da(conn)) +
                                        ") p JOIN dok_aktiv d ON d.id = p.document_id JOIN extractions e ON "
                                        "e.document_id = p.document_id WHERE " +
                                        betrieblich_filter() + " AND p.datum BETWEEN ? AND ? AND e.document_type IN " +
                                        einnahme,
                                    {von, bis}))
      out.push_back({z[0].as_text().substr(0, 10), z[1].as_int(), z[2].as_int()});
  }
  // With a linked cash book, receipts on a document belong to the query above and are left out
  // here to avoid counting them twice. The others have no document to take VAT from and get 0.
  if (conn.table_exists("kasse_bewegungen"))
    for (const auto& z : conn.query(std::string("SELECT datum, ABS(betrag_cents) FROM kasse_bewegungen WHERE art = "
                                                 "'einnahme' AND datum BETWEEN ? AND ?") +
                                        (s.kasse_verknuepft ? " AND document_id IS NULL" : ""),
                                    {von, bis}))
      out.push_back({z[0].as_text().substr(0, 10), z[1].as_int(), 0});
  // The sort is stable, so on the same day document payments stay ahead of plain cash receipts.
  std::stable_sort(out.begin(), out.end(), [](const Zufluss& a, const Zufluss& b) { return a.datum < b.datum; });
  return out;
}

std::int64_t offene_einnahmen_cents(db::Connection& conn, int jahr) {
  // Without bank tables paid and unpaid cannot be told apart, so nothing is reported as open.
  if (!bank_da(conn)) return 0;
  const auto [von, bis] = zeitraum(jahr);
  auto s = schalter(conn);
  // A document is open only while it has no payment at all: 1.00 paid on an invoice of 1190.00
  // takes the full amount out of the sum.
  std::string q =
      "SELECT COALESCE(SUM(COALESCE(e.gross_amount_cents, 0)), 0) FROM dok_aktiv d JOIN extractions e ON "
      "e.document_id = d.id WHERE " +
      betrieblich_filter() + " AND e.document_type IN " + db::text_liste(typen_mit_richtung(conn, "EINNAHME")) +
      " AND e.document_date BETWEEN ? AND ? AND COALESCE(e.zahlungsart, '') != 'bar' "
      "AND NOT EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.document_id = d.id) "
      "AND NOT EXISTS (SELECT 1 FROM buchungen b WHERE b.document_id = d.id)";
  if (s.kasse_verknuepft) q += " AND NOT EXISTS (SELECT 1 FROM kasse_bewegungen m WHERE m.document_id = d.id)";
  if (conn.table_exists("rechnungen") && conn.column_exists("rechnungen", "status") &&
      conn.column_exists("rechnungen", "art"))
    q += " AND NOT EXISTS (SELECT 1 FROM rechnungen r WHERE r.document_id = d.id AND (r.status = 'storniert' OR "
         "r.art = 'storno'))";
  return conn.scalar(q, {von, bis}).as_int();
}

std::vector<BelegPosten> je_beleg(db::Connection& conn, const config::Settings* settings, int jahr,
                                  const std::string& bedingung, const std::set<std::int64_t>* ohne) {
  std::vector<BelegPosten> out;
  if (!bank_da(conn)) return out;
  const auto [von, bis] = zeitraum(jahr);
  // The business documents are read once through their index, not looked up
  // for every payment.
  std::unordered_set<std::int64_t> betrieblich;
  {
    auto q = conn.prepare("SELECT d.id FROM dok_aktiv d WHERE " + betrieblich_filter());
    while (q.step()) betrieblich.insert(q.get_int(0));
  }
  // Without the item table a constant empty text takes its place, which keeps the column numbers
  // read below the same.
  const bool posten = conn.table_exists("euer_posten");
  // The condition is pasted in as SQL and stands in brackets, so that an OR in it cannot undo the
  // period filter. Only the two dates are bound, so it cannot bring placeholders of its own.
  auto q = conn.prepare(
      "SELECT p.document_id, e.document_type, " + std::string(posten ? "COALESCE(ep.posten, '')" : "''") +
      " AS posten, substr(p.datum, 1, 7), SUM(p.betrag), SUM(p.ust) FROM (" +
      mit_ust_sql(zahlungsposten_sql(schalter(conn, settings)), korrekturen_da(conn)) +
      ") p JOIN extractions e ON e.document_id = p.document_id " +
      (posten ? "LEFT JOIN euer_posten ep ON ep.document_id = p.document_id " : "") +
      "WHERE p.datum BETWEEN ? AND ? AND (" + bedingung + ") GROUP BY 1, 2, 3, 4 ORDER BY 2, 3, 1, 4");
  q.bind_all({von, bis});
  while (q.step()) {
    const auto id = q.get_int(0);
    if (!betrieblich.count(id) || (ohne && ohne->count(id))) continue;
    out.push_back({id, q.get_text(1), q.get_text(2), q.get_text(3), q.get_int(4), q.get_int(5)});
  }
  return out;
}

}  // namespace fendrel::zahlungsposten
