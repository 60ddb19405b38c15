#pragma once
// Review hints: the findings of the arithmetic checks grouped into at most
// one hint per thing a person can correct, each naming the field to correct;
// and the hint for a second reading by the model when the amounts do not add up.
#include <string>
#include <vector>

#include "fendrel/core/models.hpp"

namespace fendrel::pruefhinweise {

struct Hinweis {
  std::string art;   // "betraege", "betrag_fehlt", "datum", "waehrung"
  std::string feld;  // the Extraction field to correct

  bool operator==(const Hinweis&) const = default;
};

// The kind of a finding's code, empty when it has none.
std::string art_von(const std::string& code);

// At most one hint per kind, in the order betraege, betrag_fehlt, datum, waehrung.
std::vector<Hinweis> hinweise(const std::vector<models::ValidationIssue>& issues);
// Number of warnings of the kind "betraege".
int betraege_falsch(const models::ValidationReport& report);
// English hint for a second reading; never quotes the findings' numbers
// except values wrongly read as VAT rates.
std::string nachlese_hinweis(const models::ValidationReport& report);

}  // namespace fendrel::pruefhinweise
