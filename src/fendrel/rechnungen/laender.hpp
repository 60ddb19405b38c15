#pragma once
// Countries of invoice parties and the form of EU VAT identification numbers.
// The names themselves live in the foundation's country table; this module
// reads what a user typed into a code, knows the EU members and checks a VAT
// number's structure and check digit without asking any register, so that a
// typing error is caught before it reaches an issued invoice.
#include <optional>
#include <string>
#include <string_view>

#include "fendrel/util/fehler.hpp"

namespace fendrel::rechnungen::laender {

// A country entry that fits no code and no name; the message is the trimmed entry.
class LandUnbekannt : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// Exactly two capital letters A to Z (known to the table or not).
bool gueltig(std::string_view code);
// The code of a typed entry: empty means DE, two letters are the code, else a
// German or English name compared case-folded. Throws LandUnbekannt.
std::string normalisieren(std::optional<std::string_view> eingabe);
// The German name for "de", the English one otherwise, the code when unknown.
std::string name(std::string_view code, std::string_view sprache = "de");
bool in_eu(std::string_view code);
// Form check of an EU VAT number with its prefix (EL for Greece, XI for
// Northern Ireland); blanks and hyphens are ignored, a blank entry is false.
bool ust_id_gueltig(std::string_view ust_id);
// The refusal of a typed VAT number, empty when it may stand: blank, valid,
// or with a prefix outside the EU checks (a Swiss or Norwegian number).
std::string ust_id_fehler(std::string_view ust_id);
// The country of a VAT number's prefix: EL gives GR, XI gives GB.
std::string ust_id_land(std::string_view ust_id);

}  // namespace fendrel::rechnungen::laender
