#pragma once
// Expenses paid privately: a business expense that a person paid with their
// own money, whether the business pays it back, and which outgoing bookings
// of a business account did. Amount and payment date are stored, never
// taken from the document. A reimbursement is booked only when a person
// confirms it; suggestions come only from bookings to the IBAN of the
// person's refund account whose amount fits open expenses exactly.
//
// Writes run in their own transaction and journal the decision afterwards
// for the document (fields `auslage` and `erstattung`).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::auslagen {

// A refused action with one translated sentence.
class AuslageFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

inline constexpr int KANDIDATEN = 12;
inline constexpr int MOEGLICHKEITEN = 5;

struct Auslage {
  std::int64_t document_id = 0, person_id = 0;
  std::string person;
  std::optional<std::int64_t> erstattungskonto_id;
  std::string erstattungskonto;
  std::string zahlungsdatum;
  std::int64_t betrag_cents = 0;
  std::string erstattung;  // "vorgesehen" or "nicht_vorgesehen"
  std::optional<std::int64_t> buchung_id;
  std::int64_t erstattet_cents = 0, offen_cents = 0;
  std::string status;  // offen, teilweise, erstattet, keine_erstattung
  std::string belegdatum, lieferant, nummer, waehrung;
  // With `status_name`, the translated label.
  util::Json to_json() const;
};

// The translated label of a status.
std::string status_name(const std::string& status);

std::optional<Auslage> holen(db::Connection& conn, std::int64_t document_id);
// Ordered by payment date, then document id; the dates bound the payment
// date inclusively; status "noch_offen" means offen or teilweise.
std::vector<Auslage> liste(db::Connection& conn, std::optional<std::int64_t> person_id = std::nullopt,
                           const std::string& status = "", const std::string& von = "", const std::string& bis = "");
// gesamt_cents, anzahl and personen (person_id, person, offen_cents, anzahl).
util::Json noch_zu_erstatten(const std::vector<Auslage>& auslagen);

void konto_person(db::Connection& conn, std::int64_t konto_id, std::optional<std::int64_t> person_id);
util::Json konten_der_person(db::Connection& conn, std::int64_t person_id);

Auslage erfassen(db::Connection& conn, std::int64_t document_id, std::optional<std::int64_t> person_id,
                 const std::string& zahlungsdatum, std::optional<std::int64_t> betrag_cents,
                 const std::string& erstattung, std::optional<std::int64_t> erstattungskonto_id = std::nullopt,
                 std::optional<std::int64_t> buchung_id = std::nullopt);
// Removes the expense and its shares; returns the number of shares removed.
int aufheben(db::Connection& conn, std::int64_t document_id);
// Adds or changes reimbursement shares of one booking; returns the expenses of all its shares.
std::vector<Auslage> zuordnen(db::Connection& conn, std::int64_t buchung_id,
                              const std::vector<std::pair<std::int64_t, std::int64_t>>& anteile,
                              const std::string& herkunft = "hand");
std::optional<Auslage> anteil_entfernen(db::Connection& conn, std::int64_t anteil_id);
util::Json anteile(db::Connection& conn, std::optional<std::int64_t> document_id = std::nullopt);

util::Json vorschlaege(db::Connection& conn);
void vorschlag_bestaetigen(db::Connection& conn, std::int64_t buchung_id, std::vector<std::int64_t> belege);
void vorschlag_ablehnen(db::Connection& conn, std::int64_t buchung_id, std::vector<std::int64_t> belege);

}  // namespace fendrel::auslagen
