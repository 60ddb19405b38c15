#pragma once
// The aggregate SQL behind the figures about documents. Every aggregate
// counts only processed business documents that are not duplicates.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/db/connection.hpp"

namespace fendrel::reports {

inline constexpr const char* BASE_FILTER = "d.status = 'PROCESSED' AND d.duplicate_of IS NULL";
inline constexpr const char* BETRIEBLICH_FILTER =
    "d.status = 'PROCESSED' AND d.duplicate_of IS NULL AND d.nutzung = 'betrieblich'";

// A period is nothing (all time), "YYYY", "YYYY-MM" or "YYYY-Qn" (n 1 to 4).
struct ZeitraumFehler : Fehler {
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// A condition on e.document_date (empty for no period) and its parameters.
std::pair<std::string, std::vector<db::Wert>> period_clause(const std::optional<std::string>& period);
// Document date empty or not before the capture limit; empty without a limit.
std::pair<std::string, std::vector<db::Wert>> ab_clause(const std::optional<std::string>& ab);

struct TypSumme {
  std::int64_t count = 0, net_cents = 0, vat_cents = 0, gross_cents = 0, ohne_netto = 0;
};

// Per document type present: the count and the sums in one currency (a
// document without currency counts as EUR).
std::map<std::string, TypSumme> totals_by_type(db::Connection& conn, const std::optional<std::string>& period = {},
                                               const std::string& currency = "EUR",
                                               const std::optional<std::string>& ab = {});

}  // namespace fendrel::reports
