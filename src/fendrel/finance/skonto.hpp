#pragma once
// Cash-discount terms read from a document text, and the backfill that
// stores them for invoices taken in before agreements were kept.
//
// Recognition is deliberately conservative: a rate above 20 % or a period
// above 120 days is taken for something else (a VAT rate, a delivery time).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fendrel/db/connection.hpp"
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

// Rate in hundredths as stored: rate times 100, half up.
std::int64_t hundertstel(const util::Decimal& satz);

// For every active incoming or outgoing invoice without an agreement: stores
// the terms read from its text with source "text" and status "offen".
// Runs on the caller's transaction; returns the number stored.
std::int64_t nachtragen(db::Connection& conn);

}  // namespace fendrel::skonto
