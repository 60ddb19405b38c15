#pragma once
// Bank federation: readiness, the schema step with the first versioned
// states of accounts, bookings and statements, the local write path of a
// statement import and a statement's removal (rows, memberships, the
// versioned state of every written object and its journal row, all in one
// transaction), and the receiving side that applies another device's states.
//
// Rows of the bank stock are originals: receiving never changes an existing
// account, and a statement only ever gains its lines or becomes checked with
// the same economic originals. Whatever does not fit exactly waits.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/bank/modelle.hpp"

#include "fendrel/util/fehler.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/konten.hpp"

namespace fendrel::finanzverbund {

// A refusal of the bank stock; a kind of reading error, so that whoever
// reads a statement shows its sentence like any other.
class BankKonflikt : public bank::LeseFehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
  using bank::LeseFehler::LeseFehler;
};

// True when finanzverbund_schema holds version 2.
bool bereit(db::Connection& conn);
// Sets up the module's tables and the versioned states of the existing bank
// objects inside savepoint finanzverbund_migration (opening BEGIN IMMEDIATE
// when no transaction is open). Does nothing when ready.
void migration(db::Connection& conn);

using bank::DoppelterAuszug;

// A bank object whose state exceeds what one transfer to another device
// carries (8 MiB).
class Uebertragungsgrenze : public BankKonflikt {
 public:
  using BankKonflikt::BankKonflikt;
};

// The note a statement too large for the transfer carries.
inline constexpr const char* ZU_GROSS_ZUM_UEBERTRAGEN =
    "Der Auszug ist zu groß für die Übertragung an die anderen Geräte (über 8 MiB) und bleibt auf diesem Gerät; "
    "seine Buchungen gehen einzeln hinüber.";

struct ImportZahlen {
  std::int64_t neu = 0;
  std::int64_t bekannt = 0;
  std::vector<std::int64_t> neue_ids;
  // the statement is stored here but its state waits: too large for a transfer
  bool zu_gross = false;
};

// Releases one payment (booking, document) of a booking that leaves the
// stock; runs inside the bank transaction.
using Loesen = std::function<void(std::int64_t buchung, std::int64_t beleg)>;

// Stores a read statement with its bookings into the account (`konto` is
// its row) in one transaction; `hashes` are the row hashes of the bookings
// in order. An unchecked statement of the same period read again with a
// balance chain that now adds up becomes checked; its lines whose purpose
// text changed are replaced, their payments released through `loesen`.
// Throws BankKonflikt, or DoppelterAuszug when the same period of the
// account was read from another document.
ImportZahlen import_schreiben(db::Connection& conn, const bank::Auszug& auszug, const db::Zeile& konto,
                              std::optional<std::int64_t> document_id, const std::vector<std::string>& hashes,
                              const Loesen& loesen = {});

struct Umfang {
  std::int64_t buchungen = 0;
  std::int64_t belege = 0;
};
// Removes the statement: bookings only it held go (each with a deletion
// state), shared ones stay; the statement's deletion state names them.
// `loesen` releases one payment (booking, document) of an exclusive booking
// first; a booking that refunds an expense is refused. Unknown statement:
// zero counts.
Umfang lokal_entfernen(db::Connection& conn, std::int64_t auszug_id, const Loesen& loesen);

// Local account writes. Each changes the rows and journals the account's
// new versioned state in the same transaction, so that partners receive it;
// while the federation is not ready they write the rows only.
// Creates the account or updates it by IBAN (the BIC of an existing one
// stays); an existing account keeps its kind and currency (BankKonflikt).
std::int64_t konto_schreiben(db::Connection& conn, const db::KontoDaten& k);
void bezeichnung_schreiben(db::Connection& conn, std::int64_t konto_id, const std::string& bezeichnung);
// The CSV column mapping; null or an empty object clears it.
void spalten_schreiben(db::Connection& conn, std::int64_t konto_id, const std::optional<util::Json>& spalten);
// Removes an account ("bankkonto") or a statement ("bankauszug") by local id
// and journals the deletion; an account that still holds statements or
// lines is refused. Unknown id: nothing happens.
void entfernen(db::Connection& conn, const std::string& tabelle, std::int64_t id);

// The versioned state stored for the identity, or null.
util::Json kopf(db::Connection& conn, const std::string& tabelle, const std::string& schluessel);

// Applies one journalled state of another device (kinds "bankkonto",
// "bankbuchung", "bankauszug"; key: the IBAN, IBAN#row hash, or the
// statement key). Absent when the entry must wait (not ready, another kind,
// a refusal of the received data, a missing document or account);
// otherwise (null, whether a row of the stock changed). Runs under the
// savepoint "finanzverbund_bank" inside the caller's transaction (one of its
// own, BEGIN IMMEDIATE, when none is open) and writes no journal entry.
std::optional<std::pair<util::Json, bool>> uebertrage(db::Connection& conn, const std::string& tabelle,
                                                      const std::string& schluessel, const util::Json& wert);

}  // namespace fendrel::finanzverbund
