/*
 * Stores bank accounts under a normalised IBAN together with their owner. Saving and lookup pass
 * the IBAN through the same normalisation, so a number typed with blanks or in lower case finds
 * the row saved earlier. Ownership is split between a column of konten and a row in
 * konto_zuordnung. Both are written inside the caller's transaction if one is open, otherwise in
 * one opened for the purpose.
 */
#include "fendrel/db/konten.hpp"

#include "fendrel/util/text.hpp"

namespace fendrel::db {

std::string konto_iban_norm(std::string_view iban) {
  std::u32string out;
  for (char32_t c : util::to_u32(iban))
    if (!util::is_space(c)) out += c;
  return util::upper(util::from_u32(out));
}

std::int64_t konto_anlegen(Connection& conn, const KontoDaten& k) {
  const std::string iban = konto_iban_norm(k.iban);
  conn.execute(
      "INSERT INTO konten (iban, bic, bank, bezeichnung, art, inhaber, waehrung, profil, notiz) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(iban) DO UPDATE SET bank = excluded.bank, "
      "bezeichnung = excluded.bezeichnung, art = excluded.art, inhaber = excluded.inhaber, "
      "waehrung = excluded.waehrung, profil = excluded.profil, notiz = excluded.notiz",
      {iban, Wert(k.bic), k.bank, k.bezeichnung, k.art, Wert(k.inhaber), k.waehrung, Wert(k.profil), Wert(k.notiz)});
  // The id is read back by IBAN because the statement above may have updated an existing row, and
  // then the last insert id would not name it.
  const std::int64_t id = conn.scalar("SELECT id FROM konten WHERE iban = ?", {iban}).as_int();
  if (k.zuordnung) {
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

void konto_zuordnung_schreiben(Connection& conn, std::int64_t konto_id, const KontoZuordnung& z) {
  const bool eigene = !conn.in_transaction();
  if (eigene) conn.begin(true);
  try {
    conn.execute("UPDATE konten SET person_id = ? WHERE id = ?", {Wert(z.person_id), konto_id});
    // With bezeichnung_auto unset, an existing row keeps its flag and a new row starts with false;
    // with it set, the flag is overwritten too.
    conn.execute(
        "INSERT INTO konto_zuordnung (konto_id, unternehmen, bezeichnung_auto) VALUES (?, ?, ?) "
        "ON CONFLICT(konto_id) DO UPDATE SET unternehmen = excluded.unternehmen" +
            std::string(z.bezeichnung_auto ? ", bezeichnung_auto = excluded.bezeichnung_auto" : ""),
        {konto_id, Wert(z.unternehmen), z.bezeichnung_auto.value_or(false)});
    if (eigene) conn.commit();
  } catch (...) {
    // A transaction the caller opened is left to the caller, who learns of the failure from the
    // rethrown error.
    if (eigene) conn.rollback();
    throw;
  }
}

void konto_bezeichnung_setzen(Connection& conn, std::int64_t konto_id, std::string_view bezeichnung) {
  conn.execute("UPDATE konten SET bezeichnung = ? WHERE id = ?", {bezeichnung, konto_id});
}

std::optional<Zeile> konto_per_iban(Connection& conn, std::string_view iban) {
  const std::string n = konto_iban_norm(iban);
  // Input that is empty or consists of blanks alone means no account, and no query is made.
  if (n.empty()) return std::nullopt;
  return conn.query_one("SELECT * FROM konten WHERE iban = ?", {n});
}

}  // namespace fendrel::db
