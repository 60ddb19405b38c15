#pragma once
// Capture of discounted payments: the outcome of a payment is written into
// the invoice's discount agreement. Payments come typed on the receipt page,
// from a bank booking that the matching links to the invoice (or takes away),
// or as a reduction a person accepts for the difference between invoice and
// booking. A customer's deduction after the deadline is recorded as
// unjustified and can be claimed back; any recorded payment can be reset.
// Stored texts here are German and are shown unchanged.
#include <cstdint>
#include <optional>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/skonto_vereinbarung.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::skonto {

// A refused discount action; its one sentence is shown to people.
class SkontoFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

struct Erfassung {
  Datum am{};
  bool mit_skonto = true;
  std::optional<util::Decimal> betrag;
  std::optional<std::string> grund;
  std::string quelle = "hand";  // or "bank"
  std::optional<std::int64_t> buchung_id;
  std::optional<util::Decimal> nachlass;
};

// Records a payment and returns the new evaluation. The workflow status
// follows a settled or reopened invoice through folgen.status_setzen.
Lage zahlung_erfassen(db::Connection& conn, std::int64_t document_id, const config::Settings& settings,
                      const zahlungen::Folgen& folgen, const Erfassung& e);
// An unjustified deduction claimed back; other states are returned unchanged.
std::optional<Lage> rueckbelasten(db::Connection& conn, std::int64_t document_id, const config::Settings& settings,
                                  const zahlungen::Folgen& folgen);
// Back to "offen" (a payment recorded in error).
std::optional<Lage> zuruecksetzen(db::Connection& conn, std::int64_t document_id, const config::Settings& settings);

// The day a booking counts as paid: for a granted discount the value date
// when there is one, else (and always for a received one) the booking date.
Datum zahlungstag(const db::Zeile& buchung, std::string_view richtung);

// "voll", "skonto", "skonto_spaet", "skonto_unbelegt" or "anders".
struct Befund {
  std::string art;
  util::Decimal betrag;
  Datum am{};
  util::Decimal differenz;
};
Befund einordnen(const Lage& l, const util::Decimal& betrag, const Datum& am);

// The agreement's reaction to a booking linked to (or, without one, taken
// from) the invoice: the hint for the user, or nothing. Idempotent per booking.
std::optional<std::string> bei_buchung(db::Connection& conn, const config::Settings& settings,
                                       const zahlungen::Folgen& folgen, std::int64_t document_id,
                                       std::optional<std::int64_t> buchung_id);

// Refuses a reduction that cannot be recorded, before anything is written.
void nachlass_pruefen(db::Connection& conn, std::int64_t document_id, const util::Decimal& nachlass);
// Records the booking as payment with the reduction accepted as discount;
// without an agreement one is made by hand with the effective rate.
std::string nachlass_aus_buchung(db::Connection& conn, const config::Settings& settings,
                                 const zahlungen::Folgen& folgen, std::int64_t document_id,
                                 std::int64_t buchung_id, const util::Decimal& nachlass);

}  // namespace fendrel::skonto
