#pragma once
// Records of a read bank statement: one booking (Buchung), one statement
// (Auszug) and the reading error (LeseFehler). Every statement reader fills
// these; the import stores them as integer cents.
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::bank {

// A calendar date without time or time zone.
using Datum = std::chrono::year_month_day;

// "YYYY-MM-DD".
std::string iso_datum(const Datum& d);
// Reads exactly "YYYY-MM-DD"; absent for other text or a day that does not exist.
std::optional<Datum> iso_datum_lesen(std::string_view text);
Datum plus_tage(const Datum& d, int tage);

// More bookings than this in one statement means the file is no real statement.
inline constexpr std::size_t MAX_BUCHUNGEN = 100000;

// The error of statement reading and import; what() is one German sentence
// for the person. Federation conflicts derive from it.
class LeseFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// The same statement read again from another document; `vorhanden` is the
// document that already holds it.
class DoppelterAuszug : public LeseFehler {
 public:
  explicit DoppelterAuszug(std::int64_t vorhanden)
      : LeseFehler("Dieser Auszug ist schon eingelesen (Beleg #" + std::to_string(vorhanden) +
                   "). Die Datei ist ein Doppel."),
        vorhanden(vorhanden) {}
  std::int64_t vorhanden;
};

// Amounts beyond this magnitude or precision are no amounts of a bank
// statement; readers treat them as unreadable. The bound keeps sums of
// MAX_BUCHUNGEN amounts far inside Decimal's range.
std::optional<util::Decimal> betrag_im_rahmen(const std::optional<util::Decimal>& betrag);

// One booking line of a statement.
struct Buchung {
  Datum buchungsdatum{};
  util::Decimal betrag;  // negative: money left the account
  std::optional<Datum> valuta;
  std::optional<std::string> gegenpartei;
  std::optional<std::string> zweck;
  std::optional<std::string> buchungstext;
  std::string waehrung = "EUR";
  std::optional<util::Decimal> saldo_danach;
  std::optional<std::string> referenz;
  std::optional<std::string> gegen_iban;  // without spaces, upper case
  bool storno = false;  // the format itself marks the booking as a reversal

  bool ist_ausgang() const { return betrag.is_negative(); }
  // The row hash: the idempotency key of a stored booking. `iban` is the
  // IBAN of the account the booking is stored in; `vorkommen` counts equal
  // lines within one statement (the first one's hash carries no count, so
  // hashes of single lines are the same as ever).
  std::string hash(std::string_view iban, std::size_t vorkommen = 1) const;
};

// One read statement.
struct Auszug {
  std::string profil;
  std::optional<std::string> iban;
  std::optional<std::string> kontonummer;
  std::optional<std::string> bank;
  std::optional<std::string> inhaber;
  std::string waehrung = "EUR";
  std::optional<Datum> von;
  std::optional<Datum> bis;
  std::optional<util::Decimal> saldo_start;
  std::optional<util::Decimal> saldo_ende;
  std::vector<Buchung> buchungen;
  std::vector<std::string> hinweise;
  std::vector<Auszug> weitere;  // statements of other accounts in the same file

  util::Decimal summe() const;
  util::Decimal eingang() const;
  util::Decimal ausgang() const;  // negative or 0
  // Opening balance plus the bookings equals the closing balance within the
  // tolerance (inclusive); false when a balance is missing.
  bool saldo_geht_auf(const util::Decimal& toleranz = util::Decimal::from_parts(2, 2)) const;
  // von/bis, else the earliest/latest booking date; absent when an end stays unknown.
  std::optional<std::pair<Datum, Datum>> zeitraum() const;
};

// The row hashes of a statement's bookings in order: two equal lines (same
// date, amount, counterparty, purpose and balance) are two payments and get
// the occurrence numbers 1 and 2, so both are stored and a re-import of the
// statement finds both again.
std::vector<std::string> zeilen_hashes(const std::vector<Buchung>& buchungen, std::string_view iban);

}  // namespace fendrel::bank
