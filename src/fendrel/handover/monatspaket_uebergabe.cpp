// Hand-over facts: every answer is derived from the rows of email_log, the
// only record of a hand-over, and from the journal of corrections. A
// correction or a late document travels in the first package built after
// it and in no later one, because it must lie after the latest hand-over of
// any month.
#include <cstdio>
#include <ctime>

#include "fendrel/handover/monatspaket.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::monatspaket {

using util::Json;

// Picks the latest hand-over of the month a document is dated in: a document_date of 2024-03-15
// looks for email_log rows with month 2024-03, and equal times are settled by the higher id.
// Because of the inner join, a document without a date and one whose month was not handed over
// both give nullopt. The answer speaks about the month only; a document that arrived after the
// hand-over gets the same answer as one that travelled in it.
std::optional<Uebergabe> uebergabe(db::Connection& conn, std::int64_t document_id) {
  auto z = conn.query_one(
      "SELECT l.month, substr(l.handed_off_at, 1, 10), COALESCE(l.recipient, '') FROM extractions e "
      "JOIN email_log l ON l.month = substr(e.document_date, 1, 7) WHERE e.document_id = ? "
      "AND COALESCE(e.document_date, '') <> '' ORDER BY l.handed_off_at DESC, l.id DESC LIMIT 1",
      {document_id});
  if (!z) return std::nullopt;
  return Uebergabe{(*z)[0].as_text(), (*z)[1].as_text(), (*z)[2].as_text()};
}

// Uses the same tie-break as uebergabe, read in ascending order, so both name the same hand-over
// for a month. It relies on the assignment overwriting the earlier row; an insert that keeps the
// first one would report the oldest hand-over.
std::map<std::string, Uebergabe> uebergebene_monate(db::Connection& conn) {
  std::map<std::string, Uebergabe> out;
  // Rows in hand-over order: the last one written per month wins.
  for (const auto& z : conn.query("SELECT month, substr(handed_off_at, 1, 10), COALESCE(recipient, '') "
                                  "FROM email_log ORDER BY handed_off_at, id"))
    out[z[0].as_text()] = Uebergabe{z[0].as_text(), z[1].as_text(), z[2].as_text()};
  return out;
}

namespace {

// A journal value decoded for people; text that is no JSON stays as it is.
std::optional<std::string> klar(db::Connection& conn, const Klartext& klartext, const std::string& feld,
                                const std::optional<std::string>& roh) {
  if (!roh) return std::nullopt;
  Json w;
  try {
    w = Json::parse(*roh);
  } catch (const std::exception&) {
    // The raw text becomes a JSON string, so it goes through klartext like any other value and
    // comes out below without quotes.
    w = *roh;
  }
  // A stored JSON null means "no value", just like a missing column. The test is repeated after
  // klartext because the callback may itself return null.
  if (w.is_null()) return std::nullopt;
  if (klartext) w = klartext(conn, feld, w);
  if (w.is_null()) return std::nullopt;
  // Strings lose their JSON quotes, everything else is dumped: "abc" becomes abc, while 12 or a
  // list keeps its JSON form.
  return w.is_string() ? w.get<std::string>() : w.dump();
}

}  // namespace

// Each change of a field after the last hand-over becomes one row with the value before and after
// it. A field changed twice gives two rows, the second starting from the result of the first.
std::vector<NachtragZeile> nachtrag(db::Connection& conn, const Klartext& klartext) {
  // LAG runs over the whole journal before the time filter, so the first change after a hand-over
  // still finds a predecessor written before it. The T in the time is replaced because times are
  // compared as text: 2024-04-05T08:00 would otherwise sort after 2024-04-05 10:00.
  const auto zeilen = conn.query(R"SQL(
WITH letzte AS (SELECT month, MAX(handed_off_at) AS am FROM email_log GROUP BY month),
     j AS (SELECT schluessel, feld, wert_json, replace(zeit, 'T', ' ') AS zeit, zaehler, geraet,
                  LAG(wert_json) OVER w AS vorher_json, LAG(id) OVER w AS vorher_id
             FROM verbund_journal WHERE tabelle = 'korrektur'
           WINDOW w AS (PARTITION BY schluessel, feld ORDER BY zeit, zaehler))
SELECT l.month, j.zeit, d.id, COALESCE(d.file_name, ''), j.feld, j.vorher_json, j.vorher_id IS NOT NULL,
       j.wert_json, COALESCE(j.geraet, ''),
       (SELECT c.previous_value FROM corrections c WHERE c.document_id = d.id AND c.field_name = j.feld
          AND c.line_position IS NULL LIMIT 1)
  FROM j JOIN documents d ON d.sha256 = j.schluessel
  JOIN extractions e ON e.document_id = d.id
  JOIN letzte l ON l.month = substr(e.document_date, 1, 7)
 WHERE j.zeit > l.am AND j.zeit > (SELECT MAX(handed_off_at) FROM email_log)
 ORDER BY l.month, j.zeit, j.zaehler, d.id)SQL");
  std::vector<NachtragZeile> out;
  for (const auto& z : zeilen) {
    NachtragZeile n;
    n.monat = z[0].as_text();
    n.wann = z[1].as_text();
    n.document_id = z[2].as_int();
    n.datei = z[3].as_text();
    n.feld = z[4].as_text();
    // Needed as a column of its own: a null previous value can mean an earlier entry that was
    // empty or no earlier entry at all, and only the second may fall back to the corrections
    // table.
    const bool vorher_im_journal = z[6].as_int() != 0;
    // The fallback value is plain text, so it is dumped to a JSON string before klar parses it.
    // Passed raw, 12.50 would be read as a number and come out as 12.5.
    if (vorher_im_journal)
      n.vorher = klar(conn, klartext, n.feld, z[5].opt_text());
    else if (auto v = z[9].opt_text())
      n.vorher = klartext ? klar(conn, klartext, n.feld, Json(*v).dump()) : v;
    n.nachher = klar(conn, klartext, n.feld, z[7].opt_text());
    n.geraet = z[8].as_text();
    out.push_back(std::move(n));
  }
  return out;
}

// Finds documents dated in a month already handed over but processed only after the latest
// hand-over.
std::vector<Nachzuegler> nachzuegler(db::Connection& conn) {
  std::vector<db::Wert> werte;
  std::string in;
  // Builds one placeholder per excluded type, three types giving "?, ?, ?". The values are bound
  // in the same order, and the statement has no other placeholders.
  for (const auto& k : belegexport::eigene_ohne_finanzwirkung(conn)) {
    in += in.empty() ? "?" : ", ?";
    werte.emplace_back(k);
  }
  // The COALESCE calls keep rows with null columns: no status_marker counts as unmarked, no
  // nutzung as betrieblich. The empty document_type is tested separately because NULL NOT IN (...)
  // is not true in SQL and would drop the row.
  const auto zeilen = conn.query(
      "WITH letzte AS (SELECT month, MAX(handed_off_at) AS am FROM email_log GROUP BY month) "
      "SELECT l.month, l.am, d.id, COALESCE(d.file_name, ''), COALESCE(d.stored_path, ''), "
      "replace(d.processed_at, 'T', ' '), COALESCE(e.document_type, ''), COALESCE(e.document_date, ''), "
      "COALESCE(e.invoice_number, ''), COALESCE(e.supplier, ''), COALESCE(e.customer, ''), e.gross_amount_cents, "
      "COALESCE(e.currency, '') "
      "FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id "
      "JOIN letzte l ON l.month = substr(e.document_date, 1, 7) "
      "WHERE d.status = 'PROCESSED' AND d.duplicate_of IS NULL AND COALESCE(e.status_marker, '') = '' "
      "AND COALESCE(d.nutzung, 'betrieblich') = 'betrieblich' "
      "AND (COALESCE(e.document_type, '') = '' OR e.document_type NOT IN (" + in + ")) "
      "AND replace(d.processed_at, 'T', ' ') > l.am "
      "AND replace(d.processed_at, 'T', ' ') > (SELECT MAX(handed_off_at) FROM email_log) "
      "ORDER BY l.month, e.document_date, d.id",
      werte);
  std::vector<Nachzuegler> out;
  for (const auto& z : zeilen) {
    Nachzuegler n;
    n.monat = z[0].as_text();
    n.uebergeben_am = z[1].as_text();
    n.document_id = z[2].as_int();
    n.datei = z[3].as_text();
    n.stored_path = z[4].as_text();
    n.verarbeitet = z[5].as_text();
    n.typ = z[6].as_text();
    n.datum = z[7].as_text();
    n.nummer = z[8].as_text();
    n.lieferant = z[9].as_text();
    n.kunde = z[10].as_text();
    // Stays optional, so an amount that was not read remains distinct from zero.
    n.brutto = z[11].opt_int();
    n.waehrung = z[12].as_text();
    out.push_back(std::move(n));
  }
  return out;
}

// Needs text that starts with JJJJ-MM; the day is not used, and std::stoi throws when there are no
// digits to read.
std::string vormonat(const std::optional<std::string>& heute) {
  const std::string t = heute ? *heute : util::heute_iso();
  int j = std::stoi(t.substr(0, 4)), m = std::stoi(t.substr(5, 2)) - 1;
  // January turns into month 0 and wraps: 2024-01-15 gives 2023-12, while 2024-03-15 simply gives
  // 2024-02.
  if (m == 0) {
    m = 12;
    --j;
  }
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02d", j, m);
  return b;
}

}  // namespace fendrel::monatspaket
