#pragma once
// The pure side of cash discounts: the terms read from a document text, the
// deduction per VAT rate (net and VAT part kept apart), partial payments, the
// effective annual rate and the deadline on bank working days. No database,
// no settings; agreements and payments build on this.
//
// Recognition is deliberately conservative: a rate above 20 % or a period
// above 120 days is taken for something else (a VAT rate, a delivery time).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/util/decimal.hpp"

namespace fendrel::skonto {

// The terms an invoice states.
struct Bedingung {
  util::Decimal satz;                        // rate in percent
  std::optional<std::int64_t> frist_tage;    // period in days from the reference date
  std::optional<std::string> frist_datum;    // or a fixed last day (ISO)
  std::optional<std::int64_t> zahlungsziel_tage;
  bool operator==(const Bedingung&) const = default;
};

// The terms in a text, or nothing. Never fails.
std::optional<Bedingung> erkenne(std::string_view text);

// The net payment target in days (1 to 365) named in a text, or nothing.
std::optional<std::int64_t> zahlungsziel_aus(std::string_view text);

// True when the text says plainly that no discount is granted.
bool ohne_skonto(std::string_view text);

// Rate in hundredths as stored: rate times 100, half up.
std::int64_t hundertstel(const util::Decimal& satz);

// ---- arithmetic -------------------------------------------------------------------

using Datum = std::chrono::year_month_day;

// One invoice line as the discount sees it.
struct Position {
  std::int64_t position = 0;
  std::optional<std::string> beschreibung;
  util::Decimal brutto;
  std::string ust_satz;  // "19", "7", "5.5"; empty when not known
  bool skontofaehig = true;
};

// The deduction at one VAT rate.
struct Anteil {
  std::string ust_satz;
  util::Decimal brutto, skonto, netto, ust;
};

struct Ergebnis {
  util::Decimal brutto, skontofaehig, nicht_skontofaehig, satz, skonto, zahlbetrag, bemessung, vorsteuer;
  std::vector<Anteil> anteile;  // by rate text, the empty rate last
};

struct Teilzahlung {
  util::Decimal gezahlt, beglichen, rest;
  Ergebnis ergebnis;  // of the settled part
};

// Cents, half up.
util::Decimal cent(const util::Decimal& d);
Ergebnis berechne(const util::Decimal& satz, const std::vector<Position>& positionen);
Teilzahlung teilzahlung(const util::Decimal& satz, const std::vector<Position>& positionen,
                        const util::Decimal& gezahlt);
// What is refunded of a credit note once the discount was taken.
util::Decimal gutschrift_kuerzen(const util::Decimal& satz, const util::Decimal& gutschrift);
// Effective annual rate of taking the discount, one decimal (half even).
std::optional<util::Decimal> jahreszins(const util::Decimal& satz, std::optional<std::int64_t> ziel_tage,
                                        std::optional<std::int64_t> frist_tage);
// [{satz, brutto, skonto, netto, ust}] with amounts as "100.00".
std::string als_json(const Ergebnis& e);

// ---- deadline -------------------------------------------------------------------------

struct Frist {
  std::string bezug;
  Datum bezugsdatum{}, ende{}, eingang_bis{}, ueberweisen_bis{};
  int vorlauf = 0;
  std::string region;
  std::optional<Datum> zahlungsziel;
  std::int64_t resttage = 0;
  bool verstrichen = false, warnen = false;
  // Empty when the period ends on a bank working day; else why it does not
  // (the holiday's name, "Samstag" or "Sonntag").
  std::string verschoben() const;
};

struct FristAngaben {
  std::string bezug;
  std::optional<Datum> bezugsdatum;
  Datum heute{};
  int vorlauf = 2;
  std::string region = "DE";
  int warn_tage = 3;
};
std::optional<Frist> frist(const Bedingung& b, const FristAngaben& a);

// ---- texts ----------------------------------------------------------------------------

// 2 -> "2", 2.50 -> "2,5".
std::string prozent_text(const util::Decimal& satz);
// "1.234,50 €" whatever the currency.
std::string geld_text(const util::Decimal& betrag);
// 15.04.2026
std::string datum_text(const Datum& d);
// "19 %" -> "19", "7,50" -> "7.5"; empty or unreadable -> "".
std::string satz_text(std::string_view roh);

}  // namespace fendrel::skonto
