#pragma once
// Values from the model's verbatim strings: amounts, dates, VAT rates,
// currencies, IBANs, country codes and placeholders. This is the one place
// that parses them; everything else in the program calls these functions.
// Nothing here raises on bad input: what is no value comes back absent.
#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "fendrel/core/models.hpp"
#include "fendrel/util/decimal.hpp"

namespace fendrel::normalize {

using Date = models::Date;

// The most digits an amount may have (a longer digit string is a reference
// number, not money).
inline constexpr int MAX_STELLEN = 15;

// Amounts in German and English notation: "1.234,56", "1,234.56", "(12,50)",
// "€ 1.299,00". Currency marks may stand beside the number, words may not.
std::optional<util::Decimal> parse_amount(std::string_view text);
// The same rules, for quantities and unit prices.
std::optional<util::Decimal> parse_decimal(std::string_view text);

// Three-letter currency code; never absent (falls back to the default).
std::string parse_currency(std::string_view text, std::string_view default_code = "EUR");

// Calendar date in the usual notations ("05.03.2026", "2026-03-05",
// "5. März 2026", "March 5, 2026"); absent when impossible.
std::optional<Date> parse_date_string(std::string_view text);
// Month number (1-12) of a month name or abbreviation in one of the known
// languages, 0 when the word names no month.
int month_of_word(std::string_view word);

// The first number of the text as a short rate text: "19 %" -> "19", "7,70 %" -> "7.7".
std::optional<std::string> parse_vat_rate(std::string_view text);

// Compact upper-case IBAN without spaces, points and hyphens (no check-digit test).
std::optional<std::string> normalize_iban(std::string_view text);
// ISO 13616 check digits (MOD 97-10).
bool iban_gueltig(std::string_view text);

// Two-letter country code from a code or a country word ("Deutschland" -> "DE").
std::optional<std::string> parse_country(std::string_view text);

// Whether a value is a placeholder the model wrote instead of nothing ("N/A", "string or null").
bool ist_platzhalter(std::string_view text);

// Free text: white space collapsed and trimmed; empty or placeholder gives absent.
std::optional<std::string> clean_string(std::string_view text);

// Recognised text before any rule reads it: NFC, no control characters,
// spaces collapsed per line, at most one empty line in a row.
std::string clean_ocr_text(std::string_view text);

// The model's verbatim answer as typed values. Empty line items are dropped
// and the rest renumbered; a header amount the model left out becomes the
// sum over the line items when every item has it.
models::Extraction normalize_extraction(const models::RawExtraction& raw,
                                        const models::LlmClassification& classification,
                                        const models::DocType& document_type,
                                        std::string_view default_currency = "EUR",
                                        std::optional<std::string> model_name = std::nullopt);

// The same functions for the optional fields of the records: an absent
// value stays absent (and is no placeholder).
template <class T>
concept OptionalText = std::same_as<T, std::optional<std::string>>;

template <OptionalText T>
std::optional<util::Decimal> parse_amount(const T& t) {
  return t ? parse_amount(std::string_view(*t)) : std::nullopt;
}
template <OptionalText T>
std::optional<util::Decimal> parse_decimal(const T& t) {
  return t ? parse_decimal(std::string_view(*t)) : std::nullopt;
}
template <OptionalText T>
std::string parse_currency(const T& t, std::string_view default_code = "EUR") {
  return parse_currency(t ? std::string_view(*t) : std::string_view(), default_code);
}
template <OptionalText T>
std::optional<Date> parse_date_string(const T& t) {
  return t ? parse_date_string(std::string_view(*t)) : std::nullopt;
}
template <OptionalText T>
std::optional<std::string> parse_vat_rate(const T& t) {
  return t ? parse_vat_rate(std::string_view(*t)) : std::nullopt;
}
template <OptionalText T>
std::optional<std::string> normalize_iban(const T& t) {
  return t ? normalize_iban(std::string_view(*t)) : std::nullopt;
}
template <OptionalText T>
std::optional<std::string> parse_country(const T& t) {
  return t ? parse_country(std::string_view(*t)) : std::nullopt;
}
template <OptionalText T>
bool ist_platzhalter(const T& t) {
  return t && ist_platzhalter(std::string_view(*t));
}
template <OptionalText T>
std::optional<std::string> clean_string(const T& t) {
  return t ? clean_string(std::string_view(*t)) : std::nullopt;
}

}  // namespace fendrel::normalize
