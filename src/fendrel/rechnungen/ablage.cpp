/*
 * Keeps invoices, cancellations and their drafts in the table `rechnungen` and derives payment
 * states from them. A draft is found by its `entwurf_kennung` and may be changed or deleted only
 * while its status says draft. Amounts are not read from columns but thawed from the frozen
 * `stand`. What is owed is the invoice's amount less its corrections, and the payments come from a
 * function the caller passes in. Functions that write several things do so in one transaction.
 */
#include "fendrel/rechnungen/ablage.hpp"

#include <algorithm>

#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/rechnungen/verbund.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::rechnungen::ablage {

using util::Json;

namespace {

// `aus` reads these columns by position, 0 to 15, so a new or moved column must be changed in both
// places.
constexpr const char* SPALTEN =
    "id, art, status, nummer, datum, stand, storno_von, document_id, pdf_sha256, xml_sha256, absender, bezug, "
    "mahnstufe, grund, gueltig_bis, datei";

// Straight from the statement's columns: a register of thousands of rows
// with their frozen states is read often, and each text is copied once.
Zeile aus(const db::Statement& z) {
  Zeile r;
  r.id = z.get_int(0);
  r.art = z.get_text(1);
  r.status = z.get_text(2);
  r.nummer = z.opt_text(3);
  r.datum = z.opt_text(4);
  r.stand = z.opt_text(5);
  r.storno_von = z.opt_int(6);
  r.document_id = z.opt_int(7);
  r.pdf_sha256 = z.opt_text(8);
  r.xml_sha256 = z.opt_text(9);
  r.absender = z.get_text(10);
  r.bezug = z.opt_int(11);
  r.mahnstufe = z.get_int(12);
  r.grund = z.get_text(13);
  r.gueltig_bis = z.opt_text(14);
  r.datei = z.get_text(15);
  return r;
}

}  // namespace

// A fingerprint of a draft's content, by which a later save shows which version it started from.
// The JSON array keeps the field borders: "ab", "c" and "a", "bc" give different hashes, which
// plain joining would not.
std::string entwurfsbasis(std::string_view daten, std::string_view art, std::string_view absender) {
  return util::sha256_hex(util::dumps(Json::array({daten, art, absender})));
}

// Creates or updates a draft and returns its id with the base for the next save. The caller sends
// back the base of the version it read; if the stored content has changed since, the save is
// refused instead of overwriting the other change.
std::pair<std::int64_t, std::string> entwurf_speichern(db::Connection& conn, std::string_view kennung,
                                                       std::string_view daten, std::string_view art,
                                                       std::string_view absender,
                                                       const std::optional<std::string>& basis) {
  // Compare and write under the write lock: of two saves on the same base,
  // the second one sees the first one's change and gets the conflict.
  db::Transaktion tx(conn, true);
  auto z = conn.query_one("SELECT id, daten, art, absender, status FROM rechnungen WHERE entwurf_kennung = ?",
                          {std::string(kennung)});
  std::int64_t id = 0;
  if (!z) {
    // A base means the editor read a draft that is gone: never re-create it.
    if (basis && !basis->empty()) throw Konflikt("Entwurf wurde inzwischen gelöscht");
    conn.execute("INSERT INTO rechnungen (entwurf_kennung, daten, art, absender) VALUES (?, ?, ?, ?)",
                 {std::string(kennung), std::string(daten), std::string(art), std::string(absender)});
    id = conn.last_insert_rowid();
  } else {
    id = (*z)[0].as_int();
    if ((*z)[4].as_text() != ENTWURF) throw Abgewiesen("Nur ein Entwurf lässt sich ändern");
    const std::string alt_daten = (*z)[1].as_text(), alt_art = (*z)[2].as_text(), alt_absender = (*z)[3].as_text();
    // Equal content passes without a write and without looking at the base, so repeating a save
    // that already went through does no harm. Different content needs a matching base; a missing
    // one counts as a conflict.
    if (alt_daten != daten || alt_art != art || alt_absender != absender) {
      if (!basis || *basis != entwurfsbasis(alt_daten, alt_art, alt_absender))
        throw Konflikt("Entwurf wurde inzwischen geändert");
      conn.execute("UPDATE rechnungen SET daten = ?, absender = ?, art = ? WHERE id = ?",
                   {std::string(daten), std::string(absender), std::string(art), id});
    }
  }
  tx.commit();
  return {id, entwurfsbasis(daten, art, absender)};
}

// Throws when the id is unknown, so callers get a filled row and need no check of their own.
Zeile lies(db::Connection& conn, std::int64_t id) {
  auto st = conn.prepare(std::string("SELECT ") + SPALTEN + " FROM rechnungen WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) throw Abgewiesen("Rechnung nicht gefunden");
  return aus(st);
}

// `nur` is a JSON array of ids as text, such as "[3,7]". Unset, it gives every row; an empty array
// gives none. Unknown ids are passed over, and the order is by id, not by the array.
std::vector<Zeile> alle(db::Connection& conn, const std::optional<std::string>& nur) {
  std::vector<Zeile> out;
  auto st = conn.prepare(std::string("SELECT ") + SPALTEN + " FROM rechnungen " +
                         (nur ? "WHERE id IN (SELECT value FROM json_each(?)) " : "") + "ORDER BY id");
  if (nur) st.bind(1, *nur);
  while (st.step()) out.push_back(aus(st));
  return out;
}

// Creating twice with the same `kennung` gives the id of the draft already there and leaves its
// content as it was.
std::int64_t entwurf_anlegen(db::Connection& conn, std::string_view kennung, std::string_view daten,
                             std::string_view art, std::string_view absender, std::optional<std::int64_t> bezug) {
  if (std::find(ARTEN.begin(), ARTEN.end(), art) == ARTEN.end()) throw Abgewiesen("Unbekannte Dokumentart");
  return db::in_transaktion(conn, [&] {
    conn.execute(
        "INSERT OR IGNORE INTO rechnungen (entwurf_kennung, daten, art, absender, bezug) VALUES (?, ?, ?, ?, ?)",
        {std::string(kennung), std::string(daten), std::string(art), std::string(absender), db::Wert(bezug)});
    // Looked up by `kennung`, because after an ignored insert the last row id would belong to some
    // earlier insert.
    return conn.scalar("SELECT id FROM rechnungen WHERE entwurf_kennung = ?", {std::string(kennung)}).as_int();
  });
}

// Overwrites without comparing a base, unlike `entwurf_speichern`. An unset `absender` leaves the
// stored sender as it is.
void entwurf_aendern(db::Connection& conn, std::int64_t id, std::string_view daten,
                     const std::optional<std::string>& absender) {
  db::in_transaktion(conn, [&] {
    if (absender)
      conn.execute("UPDATE rechnungen SET daten = ?, absender = ? WHERE id = ? AND status = 'entwurf'",
                   {std::string(daten), *absender, id});
    else
      conn.execute("UPDATE rechnungen SET daten = ? WHERE id = ? AND status = 'entwurf'", {std::string(daten), id});
    // The status test sits in the UPDATE itself, so test and write cannot come apart. No changed
    // row means that the id is unknown or no longer a draft.
    if (conn.changes() == 0) throw Abgewiesen("Nur ein Entwurf lässt sich ändern");
  });
}

void entwurf_loeschen(db::Connection& conn, std::int64_t id) {
  db::in_transaktion(conn, [&] {
    conn.execute("DELETE FROM rechnungen WHERE id = ? AND status = 'entwurf'", {id});
    // As for changing, an unknown id and an issued invoice are both refused here.
    if (conn.changes() == 0) throw Abgewiesen("Nur ein Entwurf lässt sich löschen");
  });
}

// A row without a frozen state, such as a draft, counts as 0.
Decimal brutto(const Zeile& z) {
  if (!z.stand || z.stand->empty()) return Decimal(0);
  return stand::auftauen(*z.stand).zahlbetrag();
}

// Corrections are cancellation rows that point to the invoice through `bezug`. A full cancellation
// carries `storno_von` instead and is left out; so are drafts.
std::vector<Zeile> korrekturen(db::Connection& conn, std::int64_t rechnung_id) {
  std::vector<Zeile> out;
  for (const auto& z : conn.query("SELECT id FROM rechnungen WHERE art = 'storno' AND storno_von IS NULL AND bezug = ? "
                                  "AND status IN ('wird_gestellt', 'gestellt') ORDER BY id",
                                  {rechnung_id}))
    out.push_back(lies(conn, z[0].as_int()));
  return out;
}

// The same conditions as the query in `korrekturen`, for a row already loaded; the two must change
// together.
bool ist_korrektur(const Zeile& z) {
  return z.art == "storno" && !z.storno_von && z.bezug && (z.status == WIRD_GESTELLT || z.status == GESTELLT);
}

// The total of the corrections, which `zahlungsstatus` subtracts: an invoice of 119 with 19
// credited leaves 100 owed.
Decimal gutgeschrieben(db::Connection& conn, std::int64_t rechnung_id) {
  Decimal summe(0);
  for (const auto& k : korrekturen(conn, rechnung_id))
    if (k.stand && !k.stand->empty()) summe = summe + brutto(k);
  return summe;
}

std::optional<std::string> zahlungsstatus(db::Connection& conn, std::int64_t id, const Gezahlt& gezahlt) {
  const Zeile z = lies(conn, id);
  // Only an issued or cancelled invoice with a document has a payment state. The document id must
  // be there before the next line, since payments are looked up by it.
  if (z.art != "rechnung" || !z.document_id || (z.status != GESTELLT && z.status != STORNIERT)) return std::nullopt;
  const Decimal bezahlt = gezahlt(*z.document_id);
  // A cancelled invoice owes nothing: only payments made before keep a state.
  if (z.status == STORNIERT && bezahlt <= Decimal(0)) return std::nullopt;
  return zahlungsstatus(bezahlt, brutto(z) - gutgeschrieben(conn, id));
}

// With 100 owed, 0 paid is open, 40 partial, 100 paid and 120 overpaid. The order of the tests
// matters when corrections use up the whole amount: 0 owed and 0 paid fails the first two tests
// and counts as paid, not as open.
std::string zahlungsstatus(const Decimal& bezahlt, const Decimal& geschuldet) {
  if (bezahlt <= Decimal(0) && geschuldet > Decimal(0)) return std::string(OFFEN);
  if (bezahlt < geschuldet) return std::string(TEILWEISE);
  if (bezahlt == geschuldet) return std::string(BEZAHLT);
  return std::string(UEBERZAHLT);
}

// Enters a full cancellation, issued at once without a draft stage, and marks the invoice as
// cancelled.
std::int64_t storno_eintragen(db::Connection& conn, std::int64_t rechnung_id, std::string_view kennung,
                              std::string_view nummer, std::string_view datum, std::string_view stand,
                              std::optional<std::int64_t> document_id, std::string_view pdf_sha256,
                              std::string_view xml_sha256) {
  const Zeile r = lies(conn, rechnung_id);
  // A cancelled invoice no longer has the issued status, so a second cancellation is refused here
  // too.
  if (r.art != "rechnung" || r.status != GESTELLT)
    throw Abgewiesen("Storniert werden kann nur eine gestellte Rechnung");
  // The new row, the invoice's status and the register entry belong together: a cancellation
  // beside an invoice still marked as issued would leave its amount owed.
  return db::in_transaktion(conn, [&] {
    conn.execute(
        "INSERT INTO rechnungen (entwurf_kennung, art, status, nummer, datum, stand, storno_von, document_id, "
        "pdf_sha256, xml_sha256, gestellt_am) VALUES (?, 'storno', 'gestellt', ?, ?, ?, ?, ?, ?, ?, ?)",
        {std::string(kennung), std::string(nummer), std::string(datum), std::string(stand), rechnung_id,
         db::Wert(document_id), std::string(pdf_sha256), std::string(xml_sha256), util::lokale_zeit_iso()});
    // Read directly after the insert, before a later statement can insert a row of its own and
    // change the value.
    const std::int64_t neu = conn.last_insert_rowid();
    conn.execute("UPDATE rechnungen SET status = 'storniert' WHERE id = ?", {rechnung_id});
    verbund::register_schreiben(conn, neu);
    return neu;
  });
}

}  // namespace fendrel::rechnungen::ablage
