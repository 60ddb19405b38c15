#pragma once
// The single rows behind two lines of the EÜR that stand for work still to
// do: paid expenses without EÜR item and bank outflows that no document
// explains. Beside them the pairs that may count twice, the outflows without
// document per item, the classification of such outflows by hand, and the
// automatic classification of transfers between own accounts at import.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::euer_zeilen {

inline constexpr const char* KONTOGEBUEHR = "kontogebuehr";
inline constexpr const char* PRIVATENTNAHME = "privatentnahme";
inline constexpr const char* UMBUCHUNG = "umbuchung";
// VAT paid to the tax office (an outflow) or refunded by it (an inflow).
inline constexpr const char* UMSATZSTEUER = "umsatzsteuer";
inline constexpr const char* GELDTRANSIT_ZURUECK = "geldtransit_zurueck";

// The remaining amount of a booking aliased b: its absolute amount minus its payment shares.
extern const char* const REST_CENTS;

// Sentences are not translated.
class ZeilenFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

std::string einordnung_name(const std::string& wert);

util::Json belege_ohne_posten(db::Connection& conn, const config::Settings& settings, int jahr);
// Outflows without document and classification; `finanzamt` marks those to a tax office.
util::Json buchungen_ohne_beleg(db::Connection& conn, int jahr);
// Inflows from a tax office without document and classification (a VAT refund
// to be classified), in the same form.
util::Json eingaenge_vom_finanzamt(db::Connection& conn, int jahr);
util::Json moegliche_doppelquellen(db::Connection& conn, int jahr);
// The classified outflows without document per item; `konten` is a condition
// on b.konto_id that keeps one business's accounts.
std::map<std::string, std::int64_t> ohne_beleg_je_posten(db::Connection& conn, int jahr,
                                                         const std::string& konten = "1 = 1");

void einordnen(db::Connection& conn, std::int64_t buchung_id, const std::string& wert);
// Where a classified booking's own text or counterparty says something else
// than its classification (the tax office or VAT words under "Sonstiges",
// income tax words under VAT), the sentence that says so; empty otherwise.
// The classification stands: the sentence only tells.
std::string widerspruch(db::Connection& conn, std::int64_t buchung_id);
// Every classified booking of the year without document whose text
// contradicts its classification: buchung_id, datum, cents, einordnung (its
// name) and hinweis (the sentence).
util::Json widersprueche(db::Connection& conn, int jahr);
std::string einordnung_quelle(db::Connection& conn, std::int64_t buchung_id);
std::vector<std::int64_t> geldtransit(db::Connection& conn, const std::vector<std::int64_t>& buchung_ids);
void geldtransit_merken(db::Connection& conn, std::int64_t buchung_id);
util::Json kandidaten(db::Connection& conn, std::int64_t buchung_id, int limit = 10);
// Assigns the booking and the further bookings (duplicates dropped, order
// kept), each with its full amount, to the document by hand, as one finance
// operation; a classification of a booking is replaced.
void zuordnen(db::Connection& conn, const config::Settings& settings, const zahlungen::Folgen& folgen,
              std::int64_t buchung_id, std::int64_t document_id, const std::vector<std::int64_t>& weitere = {});

std::string rechnungsnummer(const std::vector<std::string>& texte);
// The facts of a statement line: gegenpartei (main label), details, iban, rechnungsnummer.
util::Json angaben(const std::string& gegenpartei, const std::string& zweck, const std::string& buchungstext,
                   const std::string& referenz, const std::string& gegen_iban);

}  // namespace fendrel::euer_zeilen
