/*
 * Checks whether extracted values really stand in a document's text by comparing forms stripped of
 * layout. verify_extraction breaks the text once into digit strings for the amounts, and searches
 * the text itself for invoice number and IBAN, whose checksum it also tests. Each check that runs
 * leaves true or false under its name; a missing name means there was no value to check.
 * not_in_text_issues works on that finished result and turns failed text checks into info
 * findings.
 */
#include "fendrel/values/verify.hpp"

#include <cstddef>
#include <utility>

#include "fendrel/values/normalize.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::verify {

using util::Decimal;

namespace {

// Amounts hold at most 28 significant digits; an amount with more cannot be brought to cents and counts as not found.
constexpr int MAX_SIGNIFICANT = 28;

std::string only_digits(std::string_view run) {
  static const util::Regex non_digit("\\D+");
  return non_digit.sub("", run);
}

// Case-folded, only a-z and 0-9 kept.
std::string reduce(std::string_view text) {
  // Folding comes first so that capitals fall into a-z. Bytes outside ASCII are dropped, as are
  // separators: "RE-2024/001" becomes "re2024001".
  std::string out;
  for (char c : util::casefold(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

int digit_count(__int128 v) {
  if (v < 0) v = -v;
  // Starts at one so that zero counts as one digit.
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

DigitTokens digit_tokens(std::string_view text) {
  // A run begins and ends with a digit; between them only digits, points,
  // commas, apostrophes, spaces and no-break spaces (never a line break or tab).
  static const util::Regex run_re("\\d(?:[\\d.,' \\x{a0}]*\\d)?");
  static const util::Regex spaces("[ \\x{a0}]+");
  DigitTokens tokens;
  for (const auto& m : run_re.finditer(text)) {
    const std::string_view run = m.group(0);
    tokens.insert(only_digits(run));
    // A space can separate columns or thousands, so both readings are kept: "1 234,50" gives
    // 123450 as a whole, and 1 and 23450 as pieces.
    if (run.find(' ') != std::string_view::npos || run.find("\u00a0") != std::string_view::npos) {
      for (const auto& piece : spaces.split(run)) {
        std::string digits = only_digits(piece);
        if (!digits.empty()) tokens.insert(std::move(digits));
      }
    }
  }
  return tokens;
}

bool amount_in_text(const Decimal& amount, const DigitTokens& tokens) {
  try {
    // The sign is dropped, so -57.30 is found where the text prints 57.30.
    const Decimal cents = amount.abs().quantize(2, util::Rounding::half_even);
    const __int128 coefficient = cents.coefficient();
    if (digit_count(coefficient) > MAX_SIGNIFICANT) return false;
    // The coefficient of a two-place value, written with at least three
    // digits: 1234.50 -> "123450", 0.05 -> "005".
    std::string cent_form;
    __int128 v = coefficient;
    // Runs at least once, so a zero amount yields "0", which the padding turns into "000".
    do {
      cent_form.insert(cent_form.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v > 0);
    while (cent_form.size() < 3) cent_form.insert(cent_form.begin(), '0');
    if (tokens.count(cent_form)) return true;
    // A whole amount may be printed without cents: 1200.00 is looked up as "120000" and then as
    // "1200".
    if (coefficient % 100 == 0) {
      const std::string whole = cent_form.substr(0, cent_form.size() - 2);
      if (tokens.count(whole)) return true;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

bool identifier_in_text(std::string_view identifier, std::string_view text) {
  const std::string needle = reduce(identifier);
  // An identifier made only of separators reduces to nothing, and find would report an empty
  // needle in every text.
  if (needle.empty()) return false;
  const std::string haystack = reduce(text);
  if (haystack.find(needle) != std::string::npos) return true;
  // Short identifiers need the exact match above: with one free character, "1234" would also match
  // "1294".
  if (needle.size() < 6 || haystack.size() < needle.size()) return false;
  // One misread character (O for 0, l for 1); nothing added or missing.
  const std::size_t n = needle.size();
  // Slides a window of the needle's length over the text and leaves a window at its second
  // difference.
  for (std::size_t start = 0; start + n <= haystack.size(); ++start) {
    int differences = 0;
    for (std::size_t i = 0; i < n && differences <= 1; ++i) {
      if (haystack[start + i] != needle[i]) ++differences;
    }
    if (differences <= 1) return true;
  }
  return false;
}

bool iban_checksum_ok(std::string_view iban) { return normalize::iban_gueltig(iban); }

VerificationResult verify_extraction(const models::Extraction& e, std::string_view text) {
  VerificationResult result;
  const DigitTokens tokens = digit_tokens(text);
  if (e.gross_amount) result.checks["gross_amount"] = amount_in_text(*e.gross_amount, tokens);
  if (e.net_amount) result.checks["net_amount"] = amount_in_text(*e.net_amount, tokens);
  if (e.vat_amount) result.checks["vat_amount"] = amount_in_text(*e.vat_amount, tokens);
  if (e.invoice_number && !e.invoice_number->empty()) {
    result.checks["invoice_number"] = identifier_in_text(*e.invoice_number, text);
  }
  if (e.iban && !e.iban->empty()) {
    result.checks["iban_in_text"] = identifier_in_text(*e.iban, text);
    result.checks["iban_checksum"] = iban_checksum_ok(*e.iban);
  }
  // Uses find because operator[] would insert a check that never ran.
  auto failed = [&](const char* name) {
    auto it = result.checks.find(name);
    return it != result.checks.end() && !it->second;
  };
  // Net, VAT and IBAN failures do not make the result hard, and neither does a gross amount or
  // invoice number that was absent.
  result.hard_fail = failed("gross_amount") || failed("invoice_number");
  return result;
}

std::vector<models::ValidationIssue> not_in_text_issues(const VerificationResult& result) {
  struct Row {
    const char* check;
    const char* field;
    const char* label;
  };
  // The table fixes the order of the findings and maps iban_in_text to the field iban.
  // iban_checksum has no row, so a wrong checksum gives no finding here.
  static const Row rows[] = {
      {"gross_amount", "gross_amount", "Brutto"},
      {"net_amount", "net_amount", "Netto"},
      {"vat_amount", "vat_amount", "Umsatzsteuer"},
      {"invoice_number", "invoice_number", "Rechnungsnummer"},
      {"iban_in_text", "iban", "IBAN"},
  };
  std::vector<models::ValidationIssue> issues;
  for (const Row& row : rows) {
    auto it = result.checks.find(row.check);
    if (it == result.checks.end() || it->second) continue;
    models::ValidationIssue issue;
    issue.code = "NOT_IN_TEXT";
    issue.severity = "info";
    issue.field = row.field;
    issue.message = std::string(row.label) + " nicht im Belegtext gefunden";
    issues.push_back(std::move(issue));
  }
  return issues;
}

}  // namespace fendrel::verify
