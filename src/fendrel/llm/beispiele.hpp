#pragma once
// The correction hint: what the user corrected earlier on documents of the
// same supplier, told to the model as guidance before stage 2. Stable fields
// are shown as values, changing fields only by their form.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fendrel::db {
class Connection;
}

namespace fendrel::llm {

extern const std::vector<std::string> STABLE_FIELDS;
inline constexpr std::size_t MAX_EXAMPLES = 6;
inline constexpr std::size_t MIN_NAME_LENGTH = 4;

// Whether a name is the user's own company (which stands on almost every
// document and so is never taken as the supplier).
using EigeneFirma = std::function<bool(const std::string&)>;

struct SupplierCount {
  std::string supplier;
  std::int64_t count = 0;
};

struct CorrectionRow {
  std::string field_name;
  std::string corrected_value;
  std::optional<std::string> previous_value;
};

// Case-folded, every character other than a-z and 0-9 removed (a coarse name key).
std::string norm_name(const std::string& text);
// Lower-cased, every run of characters other than a-z and 0-9 one space, trimmed.
std::string norm_text(const std::string& text);
// The value in the usual string-literal form: single quotes, or double quotes
// when it holds a single quote and no double quote; backslash, the chosen
// quote and controls escaped (\n \r \t, other controls, DEL..NBSP and SHY as \xNN).
std::string quoted(const std::string& value);

// The first candidate (most frequent first) that is long enough, not the own
// company and found in the normalised first 6000 characters of the text.
std::optional<std::string> choose_supplier(const std::string& text, const std::vector<SupplierCount>& candidates,
                                           const EigeneFirma& is_own);
// The hint text for the rows (newest first), empty when no row gives a line.
std::string format_hint(const std::string& supplier, const std::vector<CorrectionRow>& rows);

// The database steps: suppliers of active documents' extractions with their
// counts; the newest correction per field for one supplier (at most 6).
std::optional<std::string> find_supplier(db::Connection& conn, const std::string& text, const EigeneFirma& is_own);
std::vector<CorrectionRow> corrections_for_supplier(db::Connection& conn, const std::string& supplier);
std::string build_hint(db::Connection& conn, const std::string& text, const EigeneFirma& is_own);

}  // namespace fendrel::llm
