#pragma once
// The user's register of bank accounts: which IBANs are the user's own can
// only the user say, so accounts come from the user and statement imports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::bank {
struct Buchung;
}

namespace fendrel::db {

struct KontoZuordnung {
  std::optional<std::int64_t> person_id;
  std::optional<std::string> unternehmen;
  std::optional<bool> bezeichnung_auto;
};

struct KontoDaten {
  std::string iban;
  std::string bank;
  std::string bezeichnung;
  std::string art = "FIRMA";  // FIRMA, PRIVAT, SPAREN, KREDIT
  std::optional<std::string> bic;
  std::optional<std::string> inhaber;
  std::string waehrung = "EUR";
  std::optional<std::string> profil;
  std::optional<std::string> notiz;
  std::optional<KontoZuordnung> zuordnung;
};

// Every blank removed, upper case.
std::string konto_iban_norm(std::string_view iban);

// Creates the account or updates it by IBAN (the BIC of an existing account
// stays); returns its id. Writes the tables directly (no bank federation in
// this build). The caller commits.
std::int64_t konto_anlegen(Connection& conn, const KontoDaten& k);
// Sets the owner: person on the account, company and automatic-label flag in
// konto_zuordnung. Its own transaction.
void konto_zuordnung_schreiben(Connection& conn, std::int64_t konto_id, const KontoZuordnung& z);
void konto_bezeichnung_setzen(Connection& conn, std::int64_t konto_id, std::string_view bezeichnung);
std::optional<Zeile> konto_per_iban(Connection& conn, std::string_view iban);
// German statements name an account number: the one account whose IBAN
// digits end with it (padded to 10 digits, or as given); none for fewer than
// 6 digits or several candidates.
std::optional<Zeile> konto_per_kontonummer(Connection& conn, std::string_view kontonummer);
// One kind by label, or all: active first, then kind and label.
std::vector<Zeile> konten(Connection& conn, const std::optional<std::string>& art = std::nullopt);
// Statements and bookings go with the account (by the schema).
void konto_loeschen(Connection& conn, std::int64_t konto_id);
// IBANs of bank documents not yet registered, with a valid check digit:
// {iban, n, bank, von, bis}, most documents first.
std::vector<util::Json> konto_vorschlaege(Connection& conn);
// The stored CSV column map; none when absent, unreadable, no object or empty.
std::optional<util::Json> konto_spalten(Connection& conn, std::int64_t konto_id);
// null or an empty object clears it.
void konto_spalten_setzen(Connection& conn, std::int64_t konto_id, const std::optional<util::Json>& spalten);

// ---- statements ----------------------------------------------------------------

struct AuszugDaten {
  std::int64_t konto_id = 0;
  std::optional<std::int64_t> document_id;
  std::string von, bis;  // ISO dates
  std::string profil;
  std::optional<std::int64_t> saldo_start_cents, saldo_ende_cents;
  bool geprueft = false;
  std::optional<std::string> hinweis;
  std::int64_t zeilen = 0;
};

// Stores the statement; for a known account and period the stored one is
// replaced (document, profile, balances, checked flag, note, lines, import
// time). No transaction of its own.
std::int64_t auszug_speichern(Connection& conn, const AuszugDaten& a);
// Latest period first, each with `buchungen` and `belege` (documents linked
// directly or through payment shares).
std::vector<Zeile> auszuege(Connection& conn, std::int64_t konto_id);
struct Umfang {
  std::int64_t buchungen = 0;
  std::int64_t belege = 0;
  bool operator==(const Umfang&) const = default;
};
std::optional<Umfang> auszug_umfang(Connection& conn, std::int64_t auszug_id);
// Removes the statement with its bookings (bookings first: the other order
// would leave them as orphans); returns the numbers as they were. Own transaction.
Umfang auszug_entfernen(Connection& conn, std::int64_t auszug_id);

// ---- bookings -----------------------------------------------------------------------

// The id of a new booking; none when the account already holds the line
// (overlapping statements double nothing). No transaction of its own.
std::optional<std::int64_t> buchung_speichern(Connection& conn, std::int64_t konto_id,
                                              std::optional<std::int64_t> auszug_id, const bank::Buchung& zeile,
                                              const std::string& zeilen_hash);

struct BuchungFilter {
  std::optional<std::int64_t> konto_id;
  std::optional<std::string> art, von, bis, suche;
  bool nur_offen = false;
  int limit = 500;
};
// With the account's label (`konto`), kind (`konto_art`) and `bank`; newest first.
std::vector<Zeile> buchungen(Connection& conn, const BuchungFilter& f = {});

// A value the bookings refuse; the text is shown to people.
class BuchungFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

bool buchung_ist_erstattung(Connection& conn, std::int64_t buchung_id);
// Fails when reimbursement shares name the booking.
void buchung_als_zahlung_pruefen(Connection& conn, std::int64_t buchung_id);
bool buchung_eingeordnet(Connection& conn, std::int64_t buchung_id);
// Deletes a person's classification and returns it. No transaction of its own.
std::optional<std::string> einordnung_ersetzen(Connection& conn, std::int64_t buchung_id);
// Links the booking to the document one to one (or unlinks it, none);
// returns the classification the link replaced. `wie` "auto" or "hand"; a
// hand decision is journalled.
std::optional<std::string> buchung_zuordnen(Connection& conn, std::int64_t buchung_id,
                                            std::optional<std::int64_t> document_id, const std::string& wie);

// ---- periods and figures ---------------------------------------------------------------

// Earliest `von` of a checked statement of accounts of that kind (none: all kinds).
std::optional<std::string> fruehester_auszug(Connection& conn, const std::optional<std::string>& art = "FIRMA");
// {konto_id, art, bezeichnung, von, bis} of every checked statement.
std::vector<Zeile> abgedeckte_zeitraeume(Connection& conn, const std::optional<std::string>& art = std::nullopt);
// {je_konto, je_monat, empfaenger}, cents computed in SQL.
util::Json uebersicht(Connection& conn, const std::optional<int>& jahr = std::nullopt);
// Per month: {monat, belege, zugeordnet, konten: {id: geprueft|ungeprueft|fehlt}}, latest first.
// `heute` ISO date (default: the local date).
std::vector<util::Json> abdeckung(Connection& conn, int monate = 18,
                                  const std::optional<std::string>& heute = std::nullopt);
// How many documents dated in the month, not in the bin, have a gross amount
// that no booking or payment share covers.
std::int64_t belege_im_monat(Connection& conn, const std::string& monat);
// {konto, art, punkte: [[tag, saldo_cents], ...]} for accounts with at least two points.
std::vector<util::Json> saldoverlauf(Connection& conn, const std::optional<int>& jahr = std::nullopt);

}  // namespace fendrel::db
