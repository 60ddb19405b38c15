/*
 * Lists bank bookings and paid documents that the EÜR cannot place yet, and stores or removes the
 * classification of a booking. The list functions select over bookings aliased b, mostly with the
 * open amount from REST_CENTS, and pass the raw statement texts through angaben; the checks for
 * tax office, VAT and income tax read only that result. State lives in the database: a row in
 * buchung_einordnung takes a booking out of the open list. When einordnen clears an automatic
 * classification it first leaves a mark in ereignisse, and geldtransit skips marked bookings.
 * Tables or columns that may be absent are looked up at each call.
 */
#include "fendrel/finance/euer_zeilen.hpp"

#include "fendrel/finance/bankname.hpp"

#include <algorithm>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/finance/zahlungsposten.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::euer_zeilen {

// Correlated to the outer alias b, so a statement using it must name the bookings table b.
// Absolute values on both sides make it work for inflows and outflows: a booking of -10000 cents
// with shares of 6000 leaves 4000. COALESCE turns the NULL sum of a booking without shares into 0,
// otherwise the whole rest would be NULL and fail every comparison.
const char* const REST_CENTS =
    "(ABS(b.betrag_cents) - COALESCE((SELECT SUM(ABS(za.betrag_cents)) FROM zahlungsanteile za "
    "WHERE za.buchung_id = b.id), 0))";

namespace {

using util::Json;
// Seven characters long; ohne_beleg_je_posten cuts it off in SQL by position and spells it out in
// its LIKE pattern, so a change here must be made there too.
constexpr const char* POSTEN_PRAEFIX = "posten:";

// Active, processed or in review, not a duplicate, business use.
const char* const ZUORDENBAR =
    "d.deleted_at IS NULL AND d.status IN ('PROCESSED', 'NEEDS_REVIEW') AND d.duplicate_of IS NULL "
    "AND d.nutzung = 'betrieblich'";

// SQLite rejects a statement that names an unknown table or column, so these checks decide which
// parts are added to a statement or whether a function returns early with an empty result.
bool einordnung_da(db::Connection& conn) { return conn.table_exists("buchung_einordnung"); }
bool quelle_da(db::Connection& conn) { return einordnung_da(conn) && conn.column_exists("buchung_einordnung", "quelle"); }
bool auslagen_da(db::Connection& conn) {
  return conn.table_exists("auslagen") && conn.table_exists("erstattungsanteile");
}
// Gives an SQL expression, not a value. Without the column it is an empty text literal, so the
// select list keeps its length and the column positions read later stay the same.
std::string gegen_iban_sql(db::Connection& conn) {
  return conn.column_exists("buchungen", "gegen_iban") ? "COALESCE(b.gegen_iban, '')" : "''";
}

// Makes two spellings of an IBAN comparable: "de12 3400" and "DE123400" both become "DE123400".
// The casts matter because the character functions are undefined for negative char values.
std::string iban_norm(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Accepts the four fixed values, or the prefix followed by an item that euerposten knows. An item
// flagged as anschaffung is refused, so such a purchase cannot be booked here as a plain expense
// line.
bool erlaubt(const std::string& wert) {
  if (wert == KONTOGEBUEHR || wert == PRIVATENTNAHME || wert == UMBUCHUNG || wert == UMSATZSTEUER) return true;
  if (wert.rfind(POSTEN_PRAEFIX, 0) != 0) return false;
  const auto* p = euerposten::finden(wert.substr(std::string(POSTEN_PRAEFIX).size()));
  return p && !p->anschaffung;
}

std::string jetzt() { return util::lokale_zeit("%Y-%m-%d %H:%M:%S"); }

}  // namespace

// An item value is named by euerposten after the prefix is cut off. A value that matches none of
// the known ones is handed to gettext as it stands, so it still yields a label instead of an
// error.
std::string einordnung_name(const std::string& wert) {
  if (wert.rfind(POSTEN_PRAEFIX, 0) == 0) return euerposten::name(wert.substr(std::string(POSTEN_PRAEFIX).size()));
  if (wert == KONTOGEBUEHR) return i18n::gettext("Kontogebühr");
  if (wert == PRIVATENTNAHME) return i18n::gettext("Privatentnahme");
  if (wert == UMBUCHUNG) return i18n::gettext("Umbuchung");
  if (wert == UMSATZSTEUER) return i18n::gettext("Umsatzsteuer (Finanzamt)");
  return i18n::gettext(wert);
}

// Returns the first hit, going through the texts in the order given, so the caller's order sets
// the priority; empty when no text has one.
std::string rechnungsnummer(const std::vector<std::string>& texte) {
  // Group 1 takes a number whose prefix belongs to it: "RE-2024-17" is returned whole. Group 2
  // takes what follows a keyword: "Rechnung Nr. 4711" gives "4711". The lookahead demands a digit,
  // so "Rechnung vom" yields nothing, and group 2 needs at least three characters, so "Rechnung
  // 12" yields nothing either.
  static const util::Regex muster(
      R"(\b(?:((?:re|rg|inv)-[\w/-]*\d[\w/-]*)|(?:rechnungs|rechnung|rechn|rg|re|invoice|inv|faktura|τιμολόγιο|τιμ)\.?)"
      R"((?:\s*-?\s*(?:nummer|number|nr|no)\.?)?\s*[:#-]?\s*((?=[\w/-]*\d)[^\W_][\w/-]{2,})))",
      util::re_icase);
  for (const auto& t : texte) {
    for (std::size_t pos = 0; pos <= t.size();) {
      auto m = muster.search(t, pos);
      if (!m) break;
      if (m->matched(1)) return m->str(1);
      if (m->matched(2)) return m->str(2);
      // Moves on by at least one position, so a match of zero length could not keep the loop in
      // place.
      pos = m->end() > pos ? m->end() : pos + 1;
    }
  }
  return "";
}

// Sorts the texts of a statement line into one main label and the remaining details. Texts are
// stripped first, so copies that differ only in outer blanks count as equal; empty ones, repeats
// and the label itself are left out of the details.
Json angaben(const std::string& gegenpartei_roh, const std::string& zweck_roh, const std::string& text_roh,
             const std::string& referenz_roh, const std::string& gegen_iban) {
  const auto gegenpartei = util::strip(gegenpartei_roh), zweck = util::strip(zweck_roh),
             buchungstext = util::strip(text_roh), referenz = util::strip(referenz_roh);
  const std::string haupt = bankname::name(gegenpartei, buchungstext, zweck);
  Json details = Json::array();
  std::vector<std::string> liste;
  for (const auto& t : {gegenpartei, zweck, buchungstext})
    if (!t.empty() && t != haupt && std::find(liste.begin(), liste.end(), t) == liste.end()) liste.push_back(t);
  // The reference is added only when it says something new. With the purpose "RE 4711" and the
  // reference "4711" it is already contained in a detail and is dropped; an empty reference counts
  // as present.
  bool ref_schon = referenz.empty() || haupt.find(referenz) != std::string::npos;
  for (const auto& d : liste) ref_schon = ref_schon || d.find(referenz) != std::string::npos;
  if (!ref_schon) liste.push_back(referenz);
  for (const auto& d : liste) details.push_back(d);
  return {{"gegenpartei", haupt},
          {"details", details},
          {"iban", gegen_iban},
          {"rechnungsnummer", rechnungsnummer({zweck, buchungstext, referenz})}};
}

Json belege_ohne_posten(db::Connection& conn, const config::Settings& settings, int jahr) {
  Json out = Json::array();
  if (!zahlungsposten::bank_da(conn)) return out;
  const auto [von, bis] = zahlungsposten::zeitraum(jahr);
  std::string typen;
  for (const auto& t : zahlungsposten::typen_mit_richtung(conn, "AUSGABE"))
    typen += (typen.empty() ? "'" : ", '") + t + "'";
  // Without the item table no document can have an item, so the condition is dropped and every
  // paid expense of the year is listed.
  const std::string ohne = conn.table_exists("euer_posten")
                               ? " AND NOT EXISTS (SELECT 1 FROM euer_posten ep WHERE ep.document_id = d.id)"
                               : "";
  for (const auto& z : conn.query(
           "SELECT d.id, MIN(p.datum), COALESCE(NULLIF(e.supplier, ''), d.file_name, ''), "
           "COALESCE(e.invoice_number, ''), COALESCE(e.gross_amount_cents, 0) FROM (" +
               zahlungsposten::zahlungsposten_sql(zahlungsposten::schalter(conn, &settings)) +
               ") p JOIN dok_aktiv d ON d.id = p.document_id JOIN extractions e ON e.document_id = d.id WHERE " +
               zahlungsposten::betrieblich_filter() + " AND p.datum BETWEEN ? AND ? AND e.document_type IN (" + typen +
               ")" + ohne + " GROUP BY d.id ORDER BY 2, 1",
           {von, bis}))
    out.push_back({{"beleg", z[0].as_int()},
                   {"datum", z[1].as_text().substr(0, 10)},
                   {"partei", z[2].as_text()},
                   {"nummer", z[3].as_text()},
                   {"cents", z[4].as_int()}});
  return out;
}

namespace {

// A counterparty or purpose that names a tax office or its cash office.
bool finanzamt(const Json& angaben) {
  // Has no word boundaries, unlike the VAT and income tax patterns further down, so compounds such
  // as "Finanzamtszahlung" match as well.
  static const util::Regex muster(R"(finanzamt|finanzkasse|bundeskasse|landeshauptkasse|steuerkasse)",
                                  util::re_icase);
  std::vector<std::string> texte{angaben["gegenpartei"].get<std::string>()};
  for (const auto& d : angaben["details"]) texte.push_back(d.get<std::string>());
  return std::any_of(texte.begin(), texte.end(), [](const std::string& t) { return muster.search(t).has_value(); });
}

// Bookings without document and classification of one direction, with what
// is still unexplained of each.
Json ohne_beleg(db::Connection& conn, int jahr, bool eingang) {
  Json out = Json::array();
  if (!zahlungsposten::bank_da(conn)) return out;
  const auto [von, bis] = zahlungsposten::zeitraum(jahr);
  std::string sql = std::string("SELECT b.id, b.buchungsdatum, COALESCE(b.gegenpartei, ''), COALESCE(b.zweck, ''), "
                                "COALESCE(b.buchungstext, ''), COALESCE(b.referenz, ''), ") +
                    gegen_iban_sql(conn) + ", " + REST_CENTS +
                    " AS rest, ABS(b.betrag_cents) FROM buchungen b WHERE b.document_id IS NULL AND b.betrag_cents " +
                    (eingang ? "> 0" : "< 0") + " AND b.buchungsdatum BETWEEN ? AND ?";
  // A classified booking counts as explained and leaves the list. The condition is added only when
  // the table exists.
  if (einordnung_da(conn)) sql += " AND NOT EXISTS (SELECT 1 FROM buchung_einordnung be WHERE be.buchung_id = b.id)";
  // Bookings tied to an expense claim or to a reimbursement are explained that way and must not
  // show up again as open work.
  if (auslagen_da(conn))
    sql += " AND NOT EXISTS (SELECT 1 FROM auslagen au WHERE au.buchung_id = b.id) "
           "AND NOT EXISTS (SELECT 1 FROM erstattungsanteile ea WHERE ea.buchung_id = b.id)";
  // The outer select filters on the computed rest without repeating its subquery. A booking fully
  // covered by shares has rest 0 and drops out. The sort numbers mean booking date, then id.
  for (const auto& z : conn.query("SELECT * FROM (" + sql + ") WHERE rest > 0 ORDER BY 2, 1", {von, bis})) {
    const auto rest = z[7].as_int();
    auto a = angaben(z[2].as_text(), z[3].as_text(), z[4].as_text(), z[5].as_text(), z[6].as_text());
    // Must be worked out before the facts are moved into the row below.
    const bool fa = finanzamt(a);
    // Outflows are all kept and merely flagged; of the inflows only those from a tax office are
    // kept, since other income is not work for this list.
    if (eingang && !fa) continue;
    // cents is what is still open, not the booked amount: 10000 booked with 6000 in shares gives
    // cents 4000 and teilweise true.
    out.push_back({{"buchung_id", z[0].as_int()},
                   {"datum", z[1].as_text()},
                   {"angaben", std::move(a)},
                   {"cents", rest},
                   {"teilweise", rest < z[8].as_int()},
                   {"finanzamt", fa}});
  }
  return out;
}

}  // namespace

Json buchungen_ohne_beleg(db::Connection& conn, int jahr) { return ohne_beleg(conn, jahr, false); }

Json eingaenge_vom_finanzamt(db::Connection& conn, int jahr) { return ohne_beleg(conn, jahr, true); }

// Counts bookings, not amounts, keyed by the bare item id: "posten:sonstiges" is counted under
// "sonstiges". Items without such a booking have no entry, so a reader must treat a missing key as
// zero.
std::map<std::string, std::int64_t> ohne_beleg_je_posten(db::Connection& conn, int jahr, const std::string& konten) {
  std::map<std::string, std::int64_t> out;
  if (!einordnung_da(conn) || !zahlungsposten::bank_da(conn)) return out;
  const auto [von, bis] = zahlungsposten::zeitraum(jahr);
  // konten is inserted as SQL text and may refer to b. The brackets around it keep an OR inside
  // the condition from undoing the other filters.
  for (const auto& z : conn.query(std::string("SELECT substr(be.einordnung, 8), COUNT(*) FROM buchungen b JOIN "
                                              "buchung_einordnung be ON be.buchung_id = b.id WHERE be.einordnung LIKE "
                                              "'posten:%' AND b.document_id IS NULL AND b.betrag_cents < 0 AND "
                                              "b.buchungsdatum BETWEEN ? AND ? AND (" + konten + ") AND ") +
                                      REST_CENTS + " > 0 GROUP BY 1",
                                  {von, bis}))
    out[z[0].as_text()] = z[1].as_int();
  return out;
}

// Pairs a document whose payment date was entered by hand with a classified outflow that may be
// the same payment, in which case the expense would count twice. The year filter applies to the
// payment date, so a document paid on 28 December can pair with a booking of 5 January. A document
// or booking can appear in several rows.
Json moegliche_doppelquellen(db::Connection& conn, int jahr) {
  Json out = Json::array();
  if (!einordnung_da(conn) || !zahlungsposten::bank_da(conn)) return out;
  const auto [von, bis] = zahlungsposten::zeitraum(jahr);
  const auto schon = zahlungsposten::schon_gezahlt_sql(zahlungsposten::schalter(conn));
  // Open amounts are compared on both sides: a document of 11900 cents with 1900 already paid
  // leaves 10000 and matches a booking with 9999 to 10001 cents open. The correction must concern
  // the document's payment date itself, not a line, and dates that the status change filled in
  // automatically are excluded by the exact text of their note. Changing that note elsewhere would
  // let them in.
  const std::string sql =
      "SELECT e.document_id, COALESCE(NULLIF(e.supplier, ''), d.file_name, ''), COALESCE(e.invoice_number, ''), "
      "e.payment_date, b.id, b.buchungsdatum, " + std::string(REST_CENTS) + ", be.einordnung "
      "FROM extractions e JOIN documents d ON d.id = e.document_id "
      "JOIN buchungen b ON b.document_id IS NULL AND b.betrag_cents < 0 "
      "AND ABS(julianday(b.buchungsdatum) - julianday(e.payment_date)) <= 14 "
      "JOIN buchung_einordnung be ON be.buchung_id = b.id AND (be.einordnung LIKE 'posten:%' OR be.einordnung = "
      "'kontogebuehr') WHERE " + std::string(ZUORDENBAR) +
      " AND e.payment_date BETWEEN ? AND ? AND e.gross_amount_cents IS NOT NULL "
      "AND EXISTS (SELECT 1 FROM corrections c WHERE c.document_id = e.document_id AND c.scope = 'extraction' "
      "AND c.field_name = 'payment_date' AND c.line_position IS NULL AND COALESCE(c.corrected_value, '') != '' "
      "AND COALESCE(c.note, '') != 'automatisch beim Status „Bezahlt“ gesetzt') "
      "AND ABS(e.gross_amount_cents) - " + schon + " > 0 "
      "AND ABS(" + std::string(REST_CENTS) + " - (ABS(e.gross_amount_cents) - " + schon + ")) <= 1 "
      "ORDER BY e.payment_date, e.document_id, b.id";
  for (const auto& z : conn.query(sql, {von, bis}))
    out.push_back({{"beleg", z[0].as_int()},
                   {"partei", z[1].as_text()},
                   {"nummer", z[2].as_text()},
                   {"bezahlt_am", z[3].as_text()},
                   {"buchung_id", z[4].as_int()},
                   {"datum", z[5].as_text()},
                   {"cents", z[6].as_int()},
                   {"einordnung", einordnung_name(z[7].as_text())}});
  return out;
}

namespace {

// The label is searched as well as the details, because angaben leaves the label out of the
// details.
bool nennt(const util::Regex& muster, const Json& angaben) {
  if (muster.search(angaben["gegenpartei"].get<std::string>())) return true;
  for (const auto& d : angaben["details"])
    if (muster.search(d.get<std::string>())) return true;
  return false;
}

// Whole words of VAT and of income tax as statement lines write them
// ("USt-VZ 12/2025", "ESt-Vorauszahlung III/2026", "Einkommensteuer 2025").
bool nennt_umsatzsteuer(const Json& angaben) {
  // The word boundaries are needed for the short forms: without them "ust" would be found in
  // "August". The hyphen counts as a boundary, so "USt-VZ" is found.
  static const util::Regex muster(R"(\b(?:ust|ustva|ust-?vz|umsatzsteuer\w*|mwst|vorsteuer\w*)\b)", util::re_icase);
  return nennt(muster, angaben);
}
bool nennt_einkommensteuer(const Json& angaben) {
  // Here too the boundaries carry the short form, which would otherwise be found in "Rest" or
  // "Test".
  static const util::Regex muster(R"(\b(?:est|est-?vz|einkommensteuer\w*|einkommen-steuer\w*)\b)", util::re_icase);
  return nennt(muster, angaben);
}

// The sentence for a booking of that day and amount whose facts contradict
// the classification `wert`, its amount as the page's language writes it; empty
// when they agree.
std::string widerspruch_text(const std::string& wert, const Json& angaben, const std::string& datum,
                             std::int64_t cents) {
  // The sentence shows the day without a time part and the amount without its sign.
  const Json werte{{"datum", zahlungen::datumtext(zahlungen::iso_tag(datum.substr(0, 10)))},
                   {"betrag", zahlungen::geldtext(util::Decimal::from_cents(cents < 0 ? -cents : cents))}};
  // Only "Sonstiges" and VAT are checked; every other classification ends with an empty text.
  if (wert == std::string(POSTEN_PRAEFIX) + "sonstiges" && (finanzamt(angaben) || nennt_umsatzsteuer(angaben)))
    return i18n::formatieren(
        i18n::gettext("Die Buchung vom %(datum)s über %(betrag)s nennt das Finanzamt oder die Umsatzsteuer, "
                      "eingeordnet ist sie unter „Sonstiges“. Ist es Umsatzsteuer, ordnen Sie sie als "
                      "„Umsatzsteuer (Finanzamt)“ ein."),
        werte);
  // Naming the tax office is no contradiction here, since VAT is paid there. Income tax words
  // alone trigger the sentence, even if the text also mentions VAT.
  if (wert == UMSATZSTEUER && nennt_einkommensteuer(angaben))
    return i18n::formatieren(
        i18n::gettext("Die Buchung vom %(datum)s über %(betrag)s nennt die Einkommensteuer, eingeordnet ist sie "
                      "als Umsatzsteuer. Die Einkommensteuer ist keine Betriebsausgabe und keine Umsatzsteuer; "
                      "gezahlt vom Firmenkonto ist sie eine Privatentnahme."),
        werte);
  return "";
}

// Ends inside its WHERE clause so that callers can append further AND conditions. Both callers
// read the columns by position, so a new column belongs at the end.
const char* const EINGEORDNET_SQL =
    "SELECT b.id, b.buchungsdatum, COALESCE(b.gegenpartei, ''), COALESCE(b.zweck, ''), COALESCE(b.buchungstext, ''), "
    "COALESCE(b.referenz, ''), b.betrag_cents, be.einordnung FROM buchungen b JOIN buchung_einordnung be ON "
    "be.buchung_id = b.id WHERE b.document_id IS NULL";

}  // namespace

// Empty also when the booking does not exist, has a document or is not classified, because the
// query then finds no row. The IBAN is passed as empty since the check does not use it.
std::string widerspruch(db::Connection& conn, std::int64_t buchung_id) {
  if (!einordnung_da(conn)) return "";
  const auto z = conn.query_one(std::string(EINGEORDNET_SQL) + " AND b.id = ?", {buchung_id});
  if (!z) return "";
  return widerspruch_text((*z)[7].as_text(),
                          angaben((*z)[2].as_text(), (*z)[3].as_text(), (*z)[4].as_text(), (*z)[5].as_text(), ""),
                          (*z)[1].as_text(), (*z)[6].as_int());
}

Json widersprueche(db::Connection& conn, int jahr) {
  Json out = Json::array();
  if (!einordnung_da(conn) || !zahlungsposten::bank_da(conn)) return out;
  const auto [von, bis] = zahlungsposten::zeitraum(jahr);
  // Only the two classifications that widerspruch_text can object to are loaded. A further check
  // there stays without effect in this list until its classification is added here.
  for (const auto& z : conn.query(std::string(EINGEORDNET_SQL) +
                                      " AND b.buchungsdatum BETWEEN ? AND ? AND (be.einordnung = ? OR be.einordnung = ?) "
                                      "ORDER BY b.buchungsdatum, b.id",
                                  {von, bis, std::string(POSTEN_PRAEFIX) + "sonstiges", std::string(UMSATZSTEUER)})) {
    const auto a = angaben(z[2].as_text(), z[3].as_text(), z[4].as_text(), z[5].as_text(), "");
    auto hinweis = widerspruch_text(z[7].as_text(), a, z[1].as_text(), z[6].as_int());
    if (hinweis.empty()) continue;
    // cents keeps the sign of the booking, unlike in the lists of open bookings.
    out.push_back({{"buchung_id", z[0].as_int()},
                   {"datum", z[1].as_text()},
                   {"cents", z[6].as_int()},
                   {"einordnung", einordnung_name(z[7].as_text())},
                   {"hinweis", std::move(hinweis)}});
  }
  return out;
}

// Tells three cases apart: empty for no classification, "auto" for one set by geldtransit, "hand"
// otherwise. Where the column is missing or its value is empty, the classification counts as made
// by hand.
std::string einordnung_quelle(db::Connection& conn, std::int64_t buchung_id) {
  if (!einordnung_da(conn)) return "";
  auto z = conn.query_one(std::string("SELECT ") + (quelle_da(conn) ? "quelle" : "'hand'") +
                              " FROM buchung_einordnung WHERE buchung_id = ?",
                          {buchung_id});
  if (!z) return "";
  return (*z)[0].as_text().empty() ? "hand" : (*z)[0].as_text();
}

// Sets, replaces or, with an empty value, removes the classification. All checks come before the
// first write, so a refused call changes nothing.
void einordnen(db::Connection& conn, std::int64_t buchung_id, const std::string& roh) {
  const auto wert = util::strip(roh);
  if (!wert.empty() && !erlaubt(wert)) throw ZeilenFehler("Unbekannte Einordnung: " + wert);
  auto b = conn.query_one(std::string("SELECT document_id, betrag_cents, ") + "(SELECT " + REST_CENTS +
                              ") FROM buchungen b WHERE id = ?",
                          {buchung_id});
  if (!b) throw ZeilenFehler("Diese Buchung gibt es nicht.");
  if (!(*b)[0].is_null()) throw ZeilenFehler("Die Buchung hängt schon an einem Beleg.");
  // Skipped for an empty value, so a classification can still be removed after shares have covered
  // the whole booking.
  if (!wert.empty() && (*b)[2].as_int() <= 0) throw ZeilenFehler("Die Buchung ist schon ganz Belegen zugeordnet.");
  // The item values stand for expenses and need a negative amount. The fixed values have no such
  // limit, which lets a VAT refund be classified as an inflow.
  if (wert.rfind(POSTEN_PRAEFIX, 0) == 0 && (*b)[1].as_int() >= 0)
    throw ZeilenFehler("Einen Ausgabeposten bekommt nur eine Abbuchung.");
  // Has to run before the delete, because the source is read from the row about to go. Without the
  // mark the next geldtransit run over this booking would set the same classification again.
  if (wert.empty() && einordnung_quelle(conn, buchung_id) == "auto") geldtransit_merken(conn, buchung_id);
  // Replacing an automatic classification also sets its source to "hand", so it counts as the
  // person's own choice from then on.
  db::in_transaktion(conn, [&] {
    if (wert.empty())
      conn.execute("DELETE FROM buchung_einordnung WHERE buchung_id = ?", {buchung_id});
    else if (quelle_da(conn))
      conn.execute("INSERT INTO buchung_einordnung (buchung_id, einordnung, quelle) VALUES (?, ?, 'hand') "
                   "ON CONFLICT(buchung_id) DO UPDATE SET einordnung = excluded.einordnung, quelle = 'hand'",
                   {buchung_id, wert});
    else
      conn.execute("INSERT INTO buchung_einordnung (buchung_id, einordnung) VALUES (?, ?) "
                   "ON CONFLICT(buchung_id) DO UPDATE SET einordnung = excluded.einordnung",
                   {buchung_id, wert});
  });
}

// The mark is keyed by the booking's line hash, not its id, and geldtransit looks it up the same
// way; a booking without a hash gets no mark. OR IGNORE turns a conflict with an existing row into
// no change. The event carries a seen time from the start.
void geldtransit_merken(db::Connection& conn, std::int64_t buchung_id) {
  auto hash = conn.scalar("SELECT zeilen_hash FROM buchungen WHERE id = ?", {buchung_id});
  if (hash.is_null()) return;
  db::in_transaktion(conn, [&] {
    conn.execute("INSERT OR IGNORE INTO ereignisse (schluessel, art, buchung_id, text, angelegt, gesehen) "
                 "VALUES (?, ?, ?, ?, ?, ?)",
                 {std::string(GELDTRANSIT_ZURUECK) + ":" + hash.as_text(), GELDTRANSIT_ZURUECK, buchung_id,
                  i18n::gettext("Umbuchung zwischen eigenen Konten zurückgenommen"), jetzt(), jetzt()});
  });
}

// Classifies those of the given bookings whose counterparty IBAN is one of the own accounts and
// returns the ids it wrote. Decisions are collected first and then written in one transaction.
std::vector<std::int64_t> geldtransit(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> out;
  if (ids.empty() || !einordnung_da(conn) || !conn.column_exists("buchungen", "gegen_iban")) return out;
  std::map<std::string, std::pair<std::int64_t, std::string>> konten;  // IBAN -> (id, kind)
  for (const auto& z : conn.query("SELECT id, iban, art FROM konten"))
    konten[iban_norm(z[1].as_text())] = {z[0].as_int(), z[2].as_text()};
  std::vector<std::pair<std::int64_t, std::string>> neu;
  for (auto id : ids) {
    auto z = conn.query_one(
        "SELECT b.konto_id, COALESCE(b.gegen_iban, ''), b.betrag_cents, b.document_id, b.zeilen_hash, k.art, "
        "EXISTS (SELECT 1 FROM zahlungsanteile za WHERE za.buchung_id = b.id), "
        "EXISTS (SELECT 1 FROM buchung_einordnung be WHERE be.buchung_id = b.id), "
        "EXISTS (SELECT 1 FROM ereignisse ev WHERE ev.schluessel = ? || ':' || b.zeilen_hash) "
        "FROM buchungen b JOIN konten k ON k.id = b.konto_id WHERE b.id = ?",
        {GELDTRANSIT_ZURUECK, id});
    // Leaves alone a booking that is unknown, has a document, has payment shares, is already
    // classified or was taken back by hand earlier.
    if (!z || !(*z)[3].is_null() || (*z)[6].as_int() || (*z)[7].as_int() || (*z)[8].as_int()) continue;
    const auto gegen = iban_norm((*z)[1].as_text());
    auto k = konten.find(gegen);
    // An account with an empty IBAN would sit under the empty key, so an empty counterparty must
    // not be looked up as a hit. A booking that names its own account is no transfer either.
    if (gegen.empty() || k == konten.end() || k->second.first == (*z)[0].as_int()) continue;
    // Direction and account kinds decide: -50000 cents from a FIRMA account to a PRIVAT one is a
    // private withdrawal, while the matching +50000 on the private account, or a transfer between
    // two FIRMA accounts, is an Umbuchung.
    const bool entnahme = (*z)[5].as_text() == "FIRMA" && k->second.second == "PRIVAT" && (*z)[2].as_int() < 0;
    neu.emplace_back(id, entnahme ? PRIVATENTNAHME : UMBUCHUNG);
  }
  db::in_transaktion(conn, [&] {
    for (const auto& [id, wert] : neu) {
      if (quelle_da(conn))
        conn.execute("INSERT INTO buchung_einordnung (buchung_id, einordnung, quelle) VALUES (?, ?, 'auto')",
                     {id, wert});
      else
        conn.execute("INSERT INTO buchung_einordnung (buchung_id, einordnung) VALUES (?, ?)", {id, wert});
      out.push_back(id);
    }
  });
  return out;
}

void zuordnen(db::Connection& conn, const config::Settings& settings, const zahlungen::Folgen& folgen,
              std::int64_t buchung_id, std::int64_t document_id, const std::vector<std::int64_t>& weitere) {
  // The main booking comes first and is itself part of the duplicate check, so naming it again in
  // weitere does no harm.
  std::vector<std::int64_t> buchungen{buchung_id};
  for (auto id : weitere)
    if (std::find(buchungen.begin(), buchungen.end(), id) == buchungen.end()) buchungen.push_back(id);
  zahlungen::Zuordnen wie;
  wie.wie = "hand";
  wie.grund = i18n::gettext("von Hand verknüpft");
  // The operation is given the document and all bookings up front; the steps inside use the
  // connection it hands over, so they belong to that operation.
  zahlungen::vorgang(conn, {{document_id}, buchungen}, [&](db::Connection& c) {
    for (auto id : buchungen)
      zahlungen::zuordnen(c, settings, folgen, id, document_id, zahlungen::buchungsbetrag(c, id), wie);
  });
}

// Suggests documents for a booking in two searches: documents of a similar amount, then documents
// that this booking and one other outflow of the same account pay exactly. The limit applies to
// each search, so up to twice as many rows can come back.
Json kandidaten(db::Connection& conn, std::int64_t buchung_id, int limit) {
  auto b = conn.query_one("SELECT ABS(betrag_cents), buchungsdatum, konto_id FROM buchungen WHERE id = ?", {buchung_id});
  if (!b) throw ZeilenFehler("Diese Buchung gibt es nicht.");
  const auto a = (*b)[0].as_int();
  const auto datum = (*b)[1].as_text();
  const auto konto = (*b)[2].as_int();
  // Restricts both searches to expense documents that no booking and no payment share refers to
  // yet.
  const std::string frei =
      std::string(ZUORDENBAR) +
      " AND e.document_type IN ('INCOMING_INVOICE', 'RECEIPT', 'EXPENSE', 'INVOICE_UNRESOLVED') "
      "AND e.gross_amount_cents IS NOT NULL AND e.document_date IS NOT NULL "
      "AND NOT EXISTS (SELECT 1 FROM buchungen bx WHERE bx.document_id = d.id) "
      "AND NOT EXISTS (SELECT 1 FROM zahlungsanteile zx WHERE zx.document_id = d.id)";
  // True for a payment date entered by hand. Such a document may already count as paid, which the
  // rows report as zaehlt_schon.
  const std::string hand =
      "EXISTS (SELECT 1 FROM corrections c WHERE c.document_id = d.id AND c.scope = 'extraction' AND c.field_name = "
      "'payment_date' AND c.line_position IS NULL AND COALESCE(c.corrected_value, '') != '' AND COALESCE(c.note, '') "
      "!= 'automatisch beim Status „Bezahlt“ gesetzt')";
  const std::string felder = "d.id, e.document_date, COALESCE(NULLIF(e.supplier, ''), d.file_name, ''), "
                             "COALESCE(e.invoice_number, ''), e.gross_amount_cents, " + hand;
  Json out = Json::array();
  std::map<std::int64_t, std::size_t> stelle;
  // For a booking of 12000 cents the gross may lie between 10000 and 14401, in whole-number
  // arithmetic; the closest amounts come first.
  for (const auto& z : conn.query(
           "SELECT " + felder + " FROM documents d JOIN extractions e ON e.document_id = d.id WHERE " + frei +
               " AND e.gross_amount_cents BETWEEN ? AND ? AND ABS(julianday(e.document_date) - julianday(?)) <= 60 "
               "ORDER BY ABS(e.gross_amount_cents - ?), d.id LIMIT ?",
           {static_cast<std::int64_t>(a * 10 / 12), static_cast<std::int64_t>(a * 12 / 10 + 1), datum, a, limit})) {
    // Remembers the row of each document so that the second search can extend it instead of
    // listing the document twice.
    stelle[z[0].as_int()] = out.size();
    out.push_back({{"beleg", z[0].as_int()},
                   {"datum", z[1].as_text()},
                   {"partei", z[2].as_text()},
                   {"nummer", z[3].as_text()},
                   {"cents", z[4].as_int()},
                   {"mit", Json::array()},
                   {"zaehlt_schon", std::llabs(z[4].as_int() - a) <= 1 && z[5].as_int()}});
  }
  // The sum must fit to the cent: a booking of 5000 and another outflow of 3000 lead to a document
  // of 8000. The other booking must have neither document nor shares. Its columns follow the six
  // shared ones, hence positions 6 to 8.
  for (const auto& z : conn.query(
           "SELECT " + felder + ", o.id, o.buchungsdatum, ABS(o.betrag_cents) FROM documents d JOIN extractions e ON "
               "e.document_id = d.id JOIN buchungen o ON o.konto_id = ? AND o.id != ? AND o.betrag_cents < 0 AND "
               "o.document_id IS NULL AND NOT EXISTS (SELECT 1 FROM zahlungsanteile zo WHERE zo.buchung_id = o.id) "
               "AND ABS(julianday(o.buchungsdatum) - julianday(e.document_date)) <= 60 WHERE " +
               frei + " AND e.gross_amount_cents > ? AND e.gross_amount_cents = ? + ABS(o.betrag_cents) "
               "AND ABS(julianday(e.document_date) - julianday(?)) <= 60 ORDER BY d.id LIMIT ?",
           {konto, buchung_id, a, a, datum, limit})) {
    Json partner = {{"id", z[6].as_int()}, {"datum", z[7].as_text()}, {"cents", z[8].as_int()}};
    // A document can be found by both searches: 8000 booked plus 500 elsewhere gives 8500, which
    // is also within the range of the first search. Its row then gains the partner, and only the
    // first partner found is kept.
    auto it = stelle.find(z[0].as_int());
    if (it != stelle.end()) {
      auto& c = out[it->second];
      if (c["mit"].empty()) c["mit"].push_back(partner);
      // The amount test of the first search no longer applies, since both bookings together match
      // the gross exactly; the payment date entered by hand alone decides.
      c["zaehlt_schon"] = static_cast<bool>(z[5].as_int());
      continue;
    }
    stelle[z[0].as_int()] = out.size();
    out.push_back({{"beleg", z[0].as_int()},
                   {"datum", z[1].as_text()},
                   {"partei", z[2].as_text()},
                   {"nummer", z[3].as_text()},
                   {"cents", z[4].as_int()},
                   {"mit", Json::array({partner})},
                   {"zaehlt_schon", static_cast<bool>(z[5].as_int())}});
  }
  return out;
}

}  // namespace fendrel::euer_zeilen
