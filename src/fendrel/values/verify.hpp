#pragma once
// Verbatim verification: does what the model extracted actually stand in the
// document's cleaned text? A value that fails is flagged, never cleared.
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fendrel/core/models.hpp"
#include "fendrel/util/decimal.hpp"

namespace fendrel::verify {

// The digit strings of a text: every number run with its separators removed,
// and each space-separated piece of a run ("TOTAL 57.30 0.00 57.30" gives
// 57300005730, 5730 and 000). Computed once per text.
using DigitTokens = std::unordered_set<std::string>;

struct VerificationResult {
  // Only the checks that ran: "gross_amount", "net_amount", "vat_amount",
  // "invoice_number", "iban_in_text", "iban_checksum".
  std::map<std::string, bool> checks;
  bool hard_fail = false;
};

DigitTokens digit_tokens(std::string_view text);
// Whether the amount (its absolute value in cents, or its whole number when
// the cents are zero) is one of the digit tokens. Never raises.
bool amount_in_text(const util::Decimal& amount, const DigitTokens& tokens);
// Tolerant identifier search: case and separators ignored; from 6 characters
// on, one misread character is forgiven.
bool identifier_in_text(std::string_view identifier, std::string_view text);
bool iban_checksum_ok(std::string_view iban);

VerificationResult verify_extraction(const models::Extraction& extraction, std::string_view text);
// One "NOT_IN_TEXT" info issue per failed text check.
std::vector<models::ValidationIssue> not_in_text_issues(const VerificationResult& result);

}  // namespace fendrel::verify
