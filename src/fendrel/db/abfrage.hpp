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

// A text as an SQL string literal, for fragments that travel as SQL text
// without their own placeholders (the business filters of the reports).
inline std::string text_literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// "('a', 'b')" for an IN list; an empty list matches nothing.
inline std::string text_liste(const std::vector<std::string>& werte) {
  std::string s = "(";
  for (std::size_t i = 0; i < werte.size(); ++i) s += (i ? ", " : "") + text_literal(werte[i]);
  return s + (werte.empty() ? "NULL)" : ")");
}

}  // namespace fendrel::db
