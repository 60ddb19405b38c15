/*
 * Stores bank accounts, statements and bookings, links bookings to documents and reads lists and
 * figures from them. An import needs the account id first, then the statement id from
 * auszug_speichern, then calls buchung_speichern per line; repeating it updates account and
 * statement and skips bookings already known by their hash. Membership in a statement is held in
 * buchungen.auszug_id and in bankauszug_mitglieder, and both counting and removing a statement
 * read the union. buchung_zuordnen drops a booking's classification when it links a document, so
 * the two do not stand side by side.
 */
#include "fendrel/finance/konten.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>

#include "fendrel/bank/modelle.hpp"
#include "fendrel/db/abfrage.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/finanzvorgang.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::db {

// Works on code points, not bytes, when dropping spaces. "de12 3456" becomes "DE123456". The iban
// column is compared as exact text, so writing and looking up must both go through this form.
std::string konto_iban_norm(std::string_view iban) {
  std::u32string out;
  for (char32_t c : util::to_u32(iban))
    if (!util::is_space(c)) out += c;
  return util::upper(util::from_u32(out));
}

// An IBAN already present updates its row and keeps the id, so statements and bookings that refer
// to the account stay attached. The stored bic is not in the update list and stays as it was.
std::int64_t konto_anlegen(Connection& conn, const KontoDaten& k) {
  const std::string iban = konto_iban_norm(k.iban);
  conn.execute(
      "INSERT INTO konten (iban, bic, bank, bezeichnung, art, inhaber, waehrung, profil, notiz) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(iban) DO UPDATE SET bank = excluded.bank, "
      "bezeichnung = excluded.bezeichnung, art = excluded.art, inhaber = excluded.inhaber, "
      "waehrung = excluded.waehrung, profil = excluded.profil, notiz = excluded.notiz",
      {iban, Wert(k.bic), k.bank, k.bezeichnung, k.art, Wert(k.inhaber), k.waehrung, Wert(k.profil), Wert(k.notiz)});
  // Read back by IBAN because last_insert_rowid does not report the row when the upsert took the
  // update path.
  const std::int64_t id = conn.scalar("SELECT id FROM konten WHERE iban = ?", {iban}).as_int();
  if (k.zuordnung) {
    // Both branches store the same values. With no transaction open, konto_zuordnung_schreiben
    // provides one, so that person and company change together.
    const bool eigene = !conn.in_transaction();
    if (!eigene) {
      // inside the caller's transaction: write the owner there too
      conn.execute("UPDATE konten SET person_id = ? WHERE id = ?", {Wert(k.zuordnung->person_id), id});
      conn.execute(
          "INSERT INTO konto_zuordnung (konto_id, unternehmen, bezeichnung_auto) VALUES (?, ?, ?) "
          "ON CONFLICT(konto_id) DO UPDATE SET unternehmen = excluded.unternehmen" +
              std::string(k.zuordnung->bezeichnung_auto ? ", bezeichnung_auto = excluded.bezeichnung_auto" : ""),
          {id, Wert(k.zuordnung->unternehmen), k.zuordnung->bezeichnung_auto.value_or(false)});
    } else {
      konto_zuordnung_schreiben(conn, id, *k.zuordnung);
    }
  }
  return id;
}

// The owner is spread over two tables, the person in konten and the company in konto_zuordnung;
// the transaction keeps one from changing without the other.
void konto_zuordnung_schreiben(Connection& conn, std::int64_t konto_id, const KontoZuordnung& z) {
  in_transaktion(conn, [&] {
    conn.execute("UPDATE konten SET person_id = ? WHERE id = ?", {Wert(z.person_id), konto_id});
    // When bezeichnung_auto is absent, an existing row keeps its flag and a new row starts with
    // false.
    conn.execute(
        "INSERT INTO konto_zuordnung (konto_id, unternehmen, bezeichnung_auto) VALUES (?, ?, ?) "
        "ON CONFLICT(konto_id) DO UPDATE SET unternehmen = excluded.unternehmen" +
            std::string(z.bezeichnung_auto ? ", bezeichnung_auto = excluded.bezeichnung_auto" : ""),
        {konto_id, Wert(z.unternehmen), z.bezeichnung_auto.value_or(false)});
  });
}

// Leaves the bezeichnung_auto flag in konto_zuordnung alone; a caller that wants it changed has to
// write it as well. An unknown id changes no row and raises nothing.
void konto_bezeichnung_setzen(Connection& conn, std::int64_t konto_id, std::string_view bezeichnung) {
  conn.execute("UPDATE konten SET bezeichnung = ? WHERE id = ?", {bezeichnung, konto_id});
}

std::optional<Zeile> konto_per_iban(Connection& conn, std::string_view iban) {
  const std::string n = konto_iban_norm(iban);
  // A text of nothing but spaces is empty after normalising and is answered without a query.
  if (n.empty()) return std::nullopt;
  return conn.query_one("SELECT * FROM konten WHERE iban = ?", {n});
}

namespace {

using util::Json;

// Null and numbers keep their JSON type; the remaining kinds go out as text.
Json als_json(const Wert& w) {
  switch (w.art()) {
    case Wert::Art::null: return nullptr;
    case Wert::Art::integer: return w.as_int();
    case Wert::Art::real: return w.as_double();
    default: return w.as_text();
  }
}

// Column names become keys, so two columns of the same name would leave just the later value. The
// queries here give their expressions an alias for that reason.
Json zeile_json(const Zeile& z) {
  Json j = Json::object();
  for (std::size_t i = 0; i < z.size(); ++i) j[z.names()[i]] = als_json(z[i]);
  return j;
}

std::string nur_ziffern(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// The length test comes first: the unsigned subtraction would wrap round for an ending longer than
// the text.
bool endet_mit(const std::string& s, const std::string& ende) {
  return s.size() >= ende.size() && s.compare(s.size() - ende.size(), ende.size(), ende) == 0;
}

// Members of a statement: by the federation's membership table where it
// exists, else by auszug_id (the two are kept alike by the writers here).
std::string mitglieder_sql() {
  // UNION drops a booking that is recorded in both places. The parameter :a occurs twice under one
  // name, so a single bind fills both.
  return "SELECT id FROM buchungen WHERE auszug_id = :a "
         "UNION SELECT buchung_id FROM bankauszug_mitglieder WHERE auszug_id = :a";
}

}  // namespace

// A German IBAN ends in the ten-digit account number, padded with zeros on the left: "1234567" is
// also tried as "0001234567". Fewer than six digits are refused because so short an ending would
// match by chance.
std::optional<Zeile> konto_per_kontonummer(Connection& conn, std::string_view kontonummer) {
  const std::string nummer = nur_ziffern(kontonummer);
  if (nummer.size() < 6) return std::nullopt;
  const std::string aufgefuellt = nummer.size() < 10 ? std::string(10 - nummer.size(), '0') + nummer : nummer;
  std::optional<Zeile> treffer;
  int n = 0;
  for (const auto& k : conn.query("SELECT * FROM konten ORDER BY id")) {
    const std::string ziffern = nur_ziffern(k["iban"].as_text());
    if (endet_mit(ziffern, aufgefuellt) || endet_mit(ziffern, nummer)) {
      ++n;
      treffer = k;
    }
  }
  // Two accounts with the same ending are no match, since picking one could file bookings under
  // the wrong account.
  return n == 1 ? treffer : std::nullopt;
}

// Inactive accounts are returned in both cases; without a kind they sort behind the active ones.
std::vector<Zeile> konten(Connection& conn, const std::optional<std::string>& art) {
  if (art) return conn.query("SELECT * FROM konten WHERE art = ? ORDER BY bezeichnung, id", {*art});
  return conn.query("SELECT * FROM konten ORDER BY aktiv DESC, art, bezeichnung, id");
}

void konto_loeschen(Connection& conn, std::int64_t konto_id) {
  Transaktion tx(conn);
  conn.execute("DELETE FROM konten WHERE id = ?", {konto_id});
  tx.commit();
}

// Proposes accounts from IBANs seen on bank documents that are not yet in konten, those with the
// most documents first. Fifteen characters is the length of the shortest IBAN in use. Where the
// documents name several suppliers, MAX takes the last in text order as the bank.
std::vector<Json> konto_vorschlaege(Connection& conn) {
  std::vector<Json> out;
  // an invoice carries the supplier's IBAN, not the user's: only bank documents count
  for (const auto& z : conn.query(
           "SELECT e.iban AS iban, COUNT(*) AS n, COALESCE(MAX(e.supplier), '') AS bank, "
           "MIN(e.document_date) AS von, MAX(e.document_date) AS bis "
           "FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id "
           "WHERE e.document_type = 'BANK_DOCUMENT' AND e.iban IS NOT NULL AND length(e.iban) >= 15 "
           "AND e.iban NOT IN (SELECT iban FROM konten) "
           "GROUP BY e.iban ORDER BY n DESC, e.iban")) {
    // a misread IBAN with a branch number glued to it would invent an account
    if (!normalize::iban_gueltig(z["iban"].as_text())) continue;
    out.push_back(zeile_json(z));
  }
  return out;
}

// Unset, unreadable, not an object and empty all come back as absent, so callers have one case for
// "no mapping stored".
std::optional<Json> konto_spalten(Connection& conn, std::int64_t konto_id) {
  auto text = conn.scalar("SELECT csv_spalten FROM konten WHERE id = ?", {konto_id}).opt_text();
  if (!text) return std::nullopt;
  try {
    auto j = Json::parse(*text);
    if (!j.is_object() || j.empty()) return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void konto_spalten_setzen(Connection& conn, std::int64_t konto_id, const std::optional<Json>& spalten) {
  Transaktion tx(conn);
  // An empty or non-object mapping is stored as NULL, matching what konto_spalten would return for
  // it.
  if (!spalten || !spalten->is_object() || spalten->empty())
    conn.execute("UPDATE konten SET csv_spalten = NULL WHERE id = ?", {konto_id});
  else
    conn.execute("UPDATE konten SET csv_spalten = ? WHERE id = ?", {journal::json_text(*spalten), konto_id});
  tx.commit();
}

// ---- statements ----

std::int64_t auszug_speichern(Connection& conn, const AuszugDaten& a) {
  // The same account and period updates the existing row instead of replacing it, so its id
  // survives and bookings that carry it in auszug_id still point to the right statement. The
  // import time is renewed.
  conn.execute(
      "INSERT INTO auszuege (konto_id, document_id, von, bis, profil, saldo_start_cents, saldo_ende_cents, geprueft, "
      "hinweis, zeilen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(konto_id, von, bis) DO UPDATE SET "
      "document_id = excluded.document_id, profil = excluded.profil, saldo_start_cents = excluded.saldo_start_cents, "
      "saldo_ende_cents = excluded.saldo_ende_cents, geprueft = excluded.geprueft, hinweis = excluded.hinweis, "
      "zeilen = excluded.zeilen, importiert = datetime('now')",
      {a.konto_id, Wert(a.document_id), a.von, a.bis, a.profil, Wert(a.saldo_start_cents), Wert(a.saldo_ende_cents),
       a.geprueft ? 1 : 0, Wert(a.hinweis), a.zeilen});
  // Looked up by the three conflict columns, because the update path gives no new row id.
  return conn.scalar("SELECT id FROM auszuege WHERE konto_id = ? AND von = ? AND bis = ?", {a.konto_id, a.von, a.bis})
      .as_int();
}

// Absent means there is no such statement; a statement without bookings gives two zeros.
std::optional<Umfang> auszug_umfang(Connection& conn, std::int64_t auszug_id) {
  if (conn.scalar("SELECT id FROM auszuege WHERE id = ?", {auszug_id}).is_null()) return std::nullopt;
  const std::string m = "WITH m AS (" + mitglieder_sql() + ") ";
  // Documents are gathered through the direct link and through shares, and UNION counts one
  // reached both ways once. Two bookings linked to document 7, with further shares on 7 and 9,
  // give 2 documents.
  auto st = conn.prepare(m +
                         "SELECT (SELECT COUNT(*) FROM m), (SELECT COUNT(*) FROM ("
                         "SELECT b.document_id AS d FROM buchungen b WHERE b.id IN (SELECT id FROM m) AND "
                         "b.document_id IS NOT NULL UNION SELECT z.document_id FROM zahlungsanteile z "
                         "WHERE z.buchung_id IN (SELECT id FROM m)))");
  st.bind(":a", auszug_id);
  // The outer SELECT has no FROM, so there is exactly one row to read and the result of step needs
  // no test.
  st.step();
  return Umfang{st.get_int(0), st.get_int(1)};
}

std::vector<Zeile> auszuege(Connection& conn, std::int64_t konto_id) {
  std::vector<Zeile> out;
  for (const auto& a : conn.query("SELECT * FROM auszuege WHERE konto_id = ? ORDER BY von DESC, bis DESC, id DESC",
                                  {konto_id})) {
    const auto u = auszug_umfang(conn, a["id"].as_int()).value_or(Umfang{});
    // A copy of the names, so the row from the query stays unchanged. Names and values are
    // extended in the same order and must stay equally long, because a column is found by its
    // position.
    auto namen = a.names();
    std::vector<Wert> werte;
    for (std::size_t i = 0; i < a.size(); ++i) werte.push_back(a[i]);
    namen.push_back("buchungen");
    werte.emplace_back(u.buchungen);
    namen.push_back("belege");
    werte.emplace_back(u.belege);
    out.emplace_back(std::move(namen), std::move(werte));
  }
  return out;
}

Umfang auszug_entfernen(Connection& conn, std::int64_t auszug_id) {
  // Counted before deleting, since afterwards the members are gone. The figures are handed back at
  // the end to tell what was removed; an unknown id gives zeros.
  const auto u = auszug_umfang(conn, auszug_id);
  if (!u) return {};
  Transaktion tx(conn);
  // The bookings go before the statement row, while the membership that mitglieder_sql reads is
  // still complete. One transaction covers both steps, so a statement cannot vanish and leave its
  // bookings behind.
  auto st = conn.prepare("DELETE FROM buchungen WHERE id IN (" + mitglieder_sql() + ")");
  st.bind(":a", auszug_id);
  st.step();
  conn.execute("DELETE FROM auszuege WHERE id = ?", {auszug_id});
  tx.commit();
  return *u;
}

// ---- bookings ----

std::optional<std::int64_t> buchung_speichern(Connection& conn, std::int64_t konto_id,
                                              std::optional<std::int64_t> auszug_id, const bank::Buchung& b,
                                              const std::string& zeilen_hash) {
  // The hash identifies a line within its account, so overlapping statements do not store it
  // twice. A known line is returned as absent; it is neither updated nor moved to the new
  // statement. The same hash in another account is a separate booking.
  if (!conn.scalar("SELECT id FROM buchungen WHERE konto_id = ? AND zeilen_hash = ?", {konto_id, zeilen_hash})
           .is_null())
    return std::nullopt;
  // Dates are stored as ISO text, which the range filters and substr calls in the queries rely on.
  // The amount has to yield a value from to_cents, while a missing balance is stored as NULL.
  conn.execute(
      "INSERT INTO buchungen (konto_id, auszug_id, buchungsdatum, valuta, gegenpartei, zweck, buchungstext, "
      "betrag_cents, waehrung, saldo_danach_cents, referenz, zeilen_hash, gegen_iban, storno) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {konto_id, Wert(auszug_id), bank::iso_datum(b.buchungsdatum),
       b.valuta ? Wert(bank::iso_datum(*b.valuta)) : Wert(), Wert(b.gegenpartei), Wert(b.zweck), Wert(b.buchungstext),
       *to_cents(b.betrag), b.waehrung, Wert(to_cents(b.saldo_danach)), Wert(b.referenz), zeilen_hash,
       Wert(b.gegen_iban), b.storno ? 1 : 0});
  // Read before the insert into bankauszug_mitglieder, which would replace the last row id with
  // its own.
  const std::int64_t id = conn.last_insert_rowid();
  // Keeps the second record of membership in step with auszug_id where the table exists.
  if (auszug_id && conn.table_exists("bankauszug_mitglieder"))
    conn.execute("INSERT OR IGNORE INTO bankauszug_mitglieder (auszug_id, buchung_id) VALUES (?, ?)", {*auszug_id, id});
  return id;
}

std::vector<Zeile> buchungen(Connection& conn, const BuchungFilter& f) {
  // Conditions and their values are added together, so placeholders and bound values stay in the
  // same order.
  Abfrage q;
  if (f.konto_id) q.und("b.konto_id = ?", {*f.konto_id});
  if (f.art) q.und("k.art = ?", {*f.art});
  if (f.von) q.und("b.buchungsdatum >= ?", {*f.von});
  if (f.bis) q.und("b.buchungsdatum <= ?", {*f.bis});
  // A search of nothing but spaces counts as no search.
  if (f.suche && !util::strip(*f.suche).empty()) {
    // a LIKE pattern: the person's % and _ stay literal
    std::string muster;
    // With the escape character, "50%_a" becomes "50\%\_a" and finds that text literally. The
    // backslash has to be escaped too, or one typed by the person would change the meaning of the
    // next character.
    for (char c : util::strip(*f.suche)) {
      if (c == '%' || c == '_' || c == '\\') muster += '\\';
      muster += c;
    }
    muster = "%" + muster + "%";
    q.und("(b.gegenpartei LIKE ? ESCAPE '\\' OR b.zweck LIKE ? ESCAPE '\\' OR b.buchungstext LIKE ? ESCAPE '\\')",
          {muster, muster, muster});
  }
  // Open here means without a direct link; payment shares are not looked at.
  if (f.nur_offen) q.und("b.document_id IS NULL");
  std::string sql =
      "SELECT b.*, k.bezeichnung AS konto, k.art AS konto_art, k.bank AS bank FROM buchungen b "
      "JOIN konten k ON k.id = b.konto_id" +
      q.wo() + " ORDER BY b.buchungsdatum DESC, b.id DESC";
  // Zero or a negative limit returns all rows.
  if (f.limit > 0) sql += " LIMIT " + std::to_string(f.limit);
  return conn.query(sql, q.werte);
}

// Without the table there can be no refund shares, so the answer is no and the query is not run.
bool buchung_ist_erstattung(Connection& conn, std::int64_t buchung_id) {
  if (!conn.table_exists("erstattungsanteile")) return false;
  return !conn.scalar("SELECT 1 FROM erstattungsanteile WHERE buchung_id = ? LIMIT 1", {buchung_id}).is_null();
}

// A booking serves either as payment or as refund. Has to be called before the payment is written,
// as buchung_zuordnen does ahead of its update.
void buchung_als_zahlung_pruefen(Connection& conn, std::int64_t buchung_id) {
  if (buchung_ist_erstattung(conn, buchung_id))
    throw BuchungFehler(i18n::gettext("Es sind schon Erstattungen zugeordnet. Entfernen Sie diese zuerst."));
}

bool buchung_eingeordnet(Connection& conn, std::int64_t buchung_id) {
  if (!conn.table_exists("buchung_einordnung")) return false;
  return !conn.scalar("SELECT 1 FROM buchung_einordnung WHERE buchung_id = ?", {buchung_id}).is_null();
}

// The old value is read before the delete and returned, so the caller can tell the person what was
// replaced. Opens no transaction; the caller supplies one to bind the removal to the new link.
std::optional<std::string> einordnung_ersetzen(Connection& conn, std::int64_t buchung_id) {
  if (!conn.table_exists("buchung_einordnung")) return std::nullopt;
  auto alt = conn.scalar("SELECT einordnung FROM buchung_einordnung WHERE buchung_id = ?", {buchung_id}).opt_text();
  if (alt) conn.execute("DELETE FROM buchung_einordnung WHERE buchung_id = ?", {buchung_id});
  return alt;
}

// Links a booking to a document, or unlinks it when document_id is absent. Returns the
// classification that the link pushed out, if there was one. Differing currencies or refund shares
// already present throw BuchungFehler before anything is changed.
std::optional<std::string> buchung_zuordnen(Connection& conn, std::int64_t buchung_id,
                                            std::optional<std::int64_t> document_id, const std::string& wie) {
  auto schritte = [&](Connection& c) -> std::optional<std::string> {
    auto b = c.query_one("SELECT waehrung FROM buchungen WHERE id = ?", {buchung_id});
    if (document_id && b) {
      auto ex = c.query_one("SELECT currency FROM extractions WHERE document_id = ?", {*document_id});
      if (ex) {
        auto w1 = (*b)["waehrung"].as_text();
        auto w2 = (*ex)["currency"].as_text();
        // An empty currency counts as EUR on both sides: empty against "EUR" passes, empty against
        // "USD" throws.
        if ((w1.empty() ? "EUR" : w1) != (w2.empty() ? "EUR" : w2))
          throw BuchungFehler(i18n::gettext("Buchung und Rechnung haben unterschiedliche Währungen."));
      }
    }
    std::optional<std::string> ersetzt;
    // Removal of the classification and the new link are committed together; an exception in
    // between keeps the old classification.
    Transaktion tx(c);
    if (document_id) {
      buchung_als_zahlung_pruefen(c, buchung_id);
      // a linked booking loses its classification: both would explain the same movement
      ersetzt = einordnung_ersetzen(c, buchung_id);
    }
    // Unlinking clears zuordnung along with document_id, so no row keeps a manner of matching
    // without a document.
    c.execute("UPDATE buchungen SET document_id = ?, zuordnung = ? WHERE id = ?",
              {Wert(document_id), document_id ? Wert(wie) : Wert(), buchung_id});
    tx.commit();
    // Links made by other means than "hand" are not journalled. The link is already stored at this
    // point, so a failure here is logged and does not undo it.
    if (wie == "hand" && b) {
      try {
        if (auto key = journal::buchungsschluessel(c, buchung_id)) {
          // The journal names the document by its content hash, because ids are local to one
          // database. Null stands for an unlinked booking, and also for a document without a
          // stored hash.
          Json sha = nullptr;
          if (document_id)
            if (auto s = c.scalar("SELECT sha256 FROM documents WHERE id = ?", {*document_id}).opt_text()) sha = *s;
          journal::schreibe(c, "buchung", *key, "beleg", sha);
        }
      } catch (const std::exception& e) {
        logging_setup::get_logger("konten")->debug("booking link not journalled: {}", e.what());
      }
    }
    return ersetzt;
  };
  // An unknown booking runs the steps directly, and their update then matches no row;
  // finanz_atomar is called for bookings that exist.
  if (conn.scalar("SELECT id FROM buchungen WHERE id = ?", {buchung_id}).is_null()) return schritte(conn);
  Finanzobjekte o;
  o.buchungen = {buchung_id};
  if (document_id) o.belege = {*document_id};
  return finanz_atomar(conn, o, schritte);
}

// ---- periods and figures ----

std::optional<std::string> fruehester_auszug(Connection& conn, const std::optional<std::string>& art) {
  if (art)
    return conn
        .scalar("SELECT MIN(a.von) FROM auszuege a JOIN konten k ON k.id = a.konto_id WHERE a.geprueft = 1 AND k.art = ?",
                {*art})
        .opt_text();
  return conn.scalar("SELECT MIN(von) FROM auszuege WHERE geprueft = 1").opt_text();
}

// Returns the periods of checked statements as they are stored; overlapping or adjoining ones are
// not merged, so the caller has to expect both.
std::vector<Zeile> abgedeckte_zeitraeume(Connection& conn, const std::optional<std::string>& art) {
  Abfrage q;
  q.und("a.geprueft = 1");
  if (art) q.und("k.art = ?", {*art});
  return conn.query("SELECT a.konto_id, k.art, k.bezeichnung, a.von, a.bis FROM auszuege a "
                    "JOIN konten k ON k.id = a.konto_id" +
                        q.wo() + " ORDER BY a.konto_id, a.von",
                    q.werte);
}

Json uebersicht(Connection& conn, const std::optional<int>& jahr) {
  // Starts with AND, so it can be appended where an ON or WHERE condition already stands. Without
  // a year it adds nothing.
  const std::string im_jahr = jahr ? " AND substr(b.buchungsdatum, 1, 4) = '" + std::to_string(*jahr) + "'" : "";
  Json j = Json::object();
  Json je_konto = Json::array();
  // The year condition extends the ON of the left join, not a WHERE, so an account without
  // bookings in that year stays in the list. COUNT(b.id) then gives 0, where COUNT(*) would give
  // 1.
  for (const auto& z : conn.query(
           "SELECT k.id, k.bezeichnung, k.art, k.bank, k.waehrung, COUNT(b.id) AS n, "
           "COALESCE(SUM(CASE WHEN b.betrag_cents > 0 THEN b.betrag_cents END), 0) AS ein, "
           "COALESCE(SUM(CASE WHEN b.betrag_cents < 0 THEN b.betrag_cents END), 0) AS aus, "
           "MIN(b.buchungsdatum) AS von, MAX(b.buchungsdatum) AS bis "
           "FROM konten k LEFT JOIN buchungen b ON b.konto_id = k.id" + im_jahr +
           " GROUP BY k.id ORDER BY k.art, k.bezeichnung, k.id"))
    je_konto.push_back(zeile_json(z));
  j["je_konto"] = je_konto;
  Json je_monat = Json::array();
  // Accounts are added up across a kind here, so bookings in other currencies are left out; a
  // missing currency counts as EUR. Outgoing sums keep their sign: 5000, -1200 and -300 give ein
  // 5000 and aus -1500.
  for (const auto& z : conn.query(
           "SELECT substr(b.buchungsdatum, 1, 7) AS monat, k.art AS art, "
           "COALESCE(SUM(CASE WHEN b.betrag_cents > 0 THEN b.betrag_cents END), 0) AS ein, "
           "COALESCE(SUM(CASE WHEN b.betrag_cents < 0 THEN b.betrag_cents END), 0) AS aus "
           "FROM buchungen b JOIN konten k ON k.id = b.konto_id WHERE COALESCE(NULLIF(b.waehrung, ''), 'EUR') = 'EUR'" +
           im_jahr + " GROUP BY monat, k.art ORDER BY monat, k.art"))
    je_monat.push_back(zeile_json(z));
  j["je_monat"] = je_monat;
  Json empfaenger = Json::array();
  // Outgoing amounts are negative, so ascending order puts the largest spending first. Grouping by
  // position uses the trimmed name with its placeholder, whereas the name gegenpartei would also
  // fit the raw column.
  for (const auto& z : conn.query(
           "SELECT COALESCE(NULLIF(trim(b.gegenpartei), ''), '(ohne Angabe)') AS gegenpartei, k.art AS art, "
           "COALESCE(NULLIF(b.waehrung, ''), 'EUR') AS waehrung, COUNT(*) AS n, SUM(b.betrag_cents) AS summe "
           "FROM buchungen b JOIN konten k ON k.id = b.konto_id WHERE b.betrag_cents < 0" + im_jahr +
           " GROUP BY 1, 2, 3 ORDER BY summe ASC, 1 LIMIT 20"))
    empfaenger.push_back(zeile_json(z));
  j["empfaenger"] = empfaenger;
  return j;
}

std::vector<Json> abdeckung(Connection& conn, int monate, const std::optional<std::string>& heute) {
  const std::string tag = heute.value_or(util::heute_iso());
  // For 2026-03-15 and 12 months the window runs from 2025-03-15 to 2026-04-15; the 31 days ahead
  // take in documents dated slightly in the future.
  const std::string ab = "date('" + tag + "', '-" + std::to_string(monate) + " months')";
  const std::string bis = "date('" + tag + "', '+31 days')";
  // Sorted newest first, and a month found through both documents and statements is kept once.
  std::set<std::string, std::greater<>> monatsliste;
  for (const auto& z : conn.query(
           "SELECT DISTINCT substr(e.document_date, 1, 7) FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id "
           "WHERE e.document_date IS NOT NULL AND e.document_date >= " + ab + " AND e.document_date <= " + bis))
    monatsliste.insert(z[0].as_text());
  // Statement months are added without regard to the window, and by the month in which a statement
  // begins.
  for (const auto& z : conn.query("SELECT DISTINCT substr(von, 1, 7) FROM auszuege")) monatsliste.insert(z[0].as_text());
  const auto aktive = conn.query("SELECT id FROM konten WHERE aktiv = 1 ORDER BY art, bezeichnung, id");
  std::vector<Json> out;
  for (const auto& monat : monatsliste) {
    Json m = Json::object();
    m["monat"] = monat;
    // documents without an amount have nothing to match
    m["belege"] = conn.scalar(
                          "SELECT COUNT(*) FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id "
                          "WHERE substr(e.document_date, 1, 7) = ? AND e.gross_amount_cents IS NOT NULL",
                          {monat})
                      .as_int();
    // Counts bookings, not documents: a document paid by two linked bookings adds 2 to the month
    // of its document date.
    m["zugeordnet"] = conn.scalar(
                              "SELECT COUNT(*) FROM buchungen b JOIN extractions e ON e.document_id = b.document_id "
                              "JOIN dok_aktiv d ON d.id = b.document_id WHERE substr(e.document_date, 1, 7) = ?",
                              {monat})
                          .as_int();
    Json ks = Json::object();
    for (const auto& k : aktive) {
      const auto kid = k[0].as_int();
      // A statement covers each month it touches: one from 2026-02-20 to 2026-03-10 counts for
      // February and for March. MAX makes a single checked statement enough for the month.
      auto z = conn.query_one(
          "SELECT MAX(geprueft) AS g, COUNT(*) AS n FROM auszuege WHERE konto_id = ? "
          "AND substr(von, 1, 7) <= ? AND substr(bis, 1, 7) >= ?",
          {kid, monat, monat});
      std::string zustand = "fehlt";
      if (z && (*z)["n"].as_int() > 0) zustand = (*z)["g"].as_int() == 1 ? "geprueft" : "ungeprueft";
      // JSON object keys are text, so the account id is written as a string.
      ks[std::to_string(kid)] = zustand;
    }
    m["konten"] = ks;
    out.push_back(std::move(m));
  }
  return out;
}

std::int64_t belege_im_monat(Connection& conn, const std::string& monat) {
  // The month as a range of the date index ("2026-03" up to "2026-0" followed
  // by the character after "3"): only the month's documents are read, not the
  // whole stock; the substr test keeps dates that are not ISO text out. The
  // bin is left out through its own small index instead of reading each
  // document's row (every document of the month, on every document page).
  std::string danach = monat;
  // "2026-09" becomes "2026-0:", as the colon follows the 9 in ASCII, and "2026-12" becomes
  // "2026-13"; both sort behind all days of their month. An empty text has no last character to
  // raise.
  if (!danach.empty()) danach.back() = static_cast<char>(danach.back() + 1);
  // Counts the documents still without payment: one with a directly linked booking or with a share
  // is left out, and so is one without an amount.
  return conn
      .scalar("SELECT COUNT(*) FROM extractions e "
              "WHERE e.document_date >= ?1 AND e.document_date < ?2 AND substr(e.document_date, 1, 7) = ?1 "
              "AND e.gross_amount_cents IS NOT NULL "
              "AND e.document_id NOT IN (SELECT id FROM documents WHERE deleted_at IS NOT NULL) "
              "AND NOT EXISTS (SELECT 1 FROM buchungen b WHERE b.document_id = e.document_id) "
              "AND NOT EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.document_id = e.document_id)",
              {monat, danach})
      .as_int();
}

std::vector<Json> saldoverlauf(Connection& conn, const std::optional<int>& jahr) {
  const std::string im_jahr = jahr ? " AND substr(b.buchungsdatum, 1, 4) = '" + std::to_string(*jahr) + "'" : "";
  // the last booking of each account and day by highest id; a day whose last
  // booking reports no balance has no point (no balance is ever computed)
  std::map<std::int64_t, Json> je_konto;
  // The map sorts by account id; this list keeps the order of the query, which is by account name.
  std::vector<std::int64_t> reihenfolge;
  // The year limits the inner query, and the outer one takes over the ids chosen there. The
  // balance is tested outside on purpose: inside, MAX would fall back to an earlier booking of the
  // day.
  for (const auto& z : conn.query(
           "SELECT b.konto_id, k.bezeichnung, k.art, b.buchungsdatum, b.saldo_danach_cents FROM buchungen b "
           "JOIN konten k ON k.id = b.konto_id WHERE b.id IN (SELECT MAX(id) FROM buchungen b WHERE 1 = 1" +
           im_jahr + " GROUP BY konto_id, buchungsdatum) AND b.saldo_danach_cents IS NOT NULL "
           "ORDER BY k.bezeichnung, b.konto_id, b.buchungsdatum")) {
    const auto kid = z[0].as_int();
    if (!je_konto.count(kid)) {
      je_konto[kid] = Json{{"konto", z[1].as_text()}, {"art", z[2].as_text()}, {"punkte", Json::array()}};
      reihenfolge.push_back(kid);
    }
    je_konto[kid]["punkte"].push_back(Json::array({z[3].as_text(), z[4].as_int()}));
  }
  std::vector<Json> out;
  // A course needs two points, so an account with a single reported balance is left out.
  for (auto kid : reihenfolge)
    if (je_konto[kid]["punkte"].size() >= 2) out.push_back(je_konto[kid]);
  return out;
}

}  // namespace fendrel::db
