#pragma once
// The WHERE clause of a query that filters by optional criteria: each set
// criterion adds one condition and its values, in placeholder order.
#include <string>
#include <utility>
#include <vector>

#include "fendrel/db/connection.hpp"

namespace fendrel::db {

struct Abfrage {
  std::vector<std::string> bedingungen;
  std::vector<Wert> werte;

  void und(std::string bedingung, std::vector<Wert> w = {}) {
    bedingungen.push_back(std::move(bedingung));
    for (auto& x : w) werte.push_back(std::move(x));
  }
  // " WHERE a AND b"; empty without a condition.
  std::string wo() const {
    std::string out;
    for (std::size_t i = 0; i < bedingungen.size(); ++i) out += (i ? " AND " : " WHERE ") + bedingungen[i];
    return out;
  }
};

}  // namespace fendrel::db
