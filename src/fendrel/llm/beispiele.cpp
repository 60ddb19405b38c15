/*
 * Builds the hint that tells the model how earlier documents of the same supplier were corrected.
 * build_hint runs the steps in order: find_supplier reads the known suppliers and lets
 * choose_supplier look for one in the text, corrections_for_supplier fetches the newest correction
 * per field, and format_hint words them. If a step finds nothing, the hint is empty. Names and
 * text are compared in the form norm_text gives them, so both sides must go through it.
 */
#include "fendrel/llm/beispiele.hpp"


#include <algorithm>
#include <set>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/core/logging_setup.hpp"

namespace fendrel::llm {

namespace {
// The program's logger: its lines reach processing.log, the console only as -v says.
logging_setup::Logger& protokoll() {
  static logging_setup::Logger l = logging_setup::get_logger("llm.beispiele");
  return l;
}
}  // namespace

const std::vector<std::string> STABLE_FIELDS = {"iban",     "country",    "currency",
                                                "supplier", "vat_rate",   "tax_number",
                                                "company_registration_number"};

namespace {

// Knows lower case only, so callers must fold or lower the text first; a capital letter would be
// dropped like punctuation.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void append_utf8(std::string& out, char32_t c) { out += util::from_u32(std::u32string(1, c)); }

}  // namespace

std::string norm_name(const std::string& text) {
  // The bytes of non-ASCII letters are dropped, not transliterated: "Müller GmbH" becomes
  // "mllergmbh".
  std::string folded = util::casefold(text), out;
  for (char c : folded)
    if (ascii_alnum(c)) out += c;
  return out;
}

std::string norm_text(const std::string& text) {
  std::string lowered = util::lower(text), out;
  // A gap is only remembered here and written before the next kept character. That merges runs and
  // leaves no space at either end: " Müller & Co. " becomes "m ller co".
  bool gap = false;
  for (char c : lowered) {
    if (ascii_alnum(c)) {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out += c;
    } else {
      gap = true;  // bytes of non-ASCII characters count as other characters
    }
  }
  return out;
}

std::string quoted(const std::string& value) {
  bool has_single = value.find('\'') != std::string::npos;
  bool has_double = value.find('"') != std::string::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (char32_t c : util::to_u32(value)) {
    if (c == U'\\') out += "\\\\";
    else if (c == static_cast<char32_t>(q)) out += std::string("\\") + q;
    else if (c == U'\n') out += "\\n";
    else if (c == U'\r') out += "\\r";
    else if (c == U'\t') out += "\\t";
    else if (c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad) {
      // The range above ends at 0xad, so two hex digits are enough and the buffer holds the four
      // characters with their terminator.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else append_utf8(out, c);
  }
  out += q;
  return out;
}

std::optional<std::string> choose_supplier(const std::string& text, const std::vector<SupplierCount>& candidates,
                                           const EigeneFirma& is_own) {
  // Cut before normalising, so the limit counts characters of the original text.
  std::string haystack = norm_text(util::truncate_cp(text, 6000));
  for (const auto& c : candidates) {
    if (util::codepoint_length(c.supplier) < MIN_NAME_LENGTH) continue;
    // An empty function is allowed and means that no name is excluded.
    if (is_own && is_own(c.supplier)) continue;
    std::string needle = norm_text(c.supplier);
    // A name without any a-z or 0-9 normalises to nothing, and an empty needle would be found in
    // every text. The match is a plain substring, so it may also lie inside a longer word.
    if (!needle.empty() && haystack.find(needle) != std::string::npos) return c.supplier;
  }
  return std::nullopt;
}

std::string format_hint(const std::string& supplier, const std::vector<CorrectionRow>& rows) {
  std::vector<std::string> stable, format;
  for (const auto& r : rows) {
    // A stable field gives a line whatever the model wrote before. Other fields need a previous
    // value that differs from the corrected one, since the pair is what shows the form.
    if (std::find(STABLE_FIELDS.begin(), STABLE_FIELDS.end(), r.field_name) != STABLE_FIELDS.end()) {
      stable.push_back("- " + r.field_name + ": " + r.corrected_value);
    } else if (r.previous_value && !r.previous_value->empty() && *r.previous_value != r.corrected_value) {
      format.push_back("- " + r.field_name + ": format is like " + quoted(r.corrected_value) + " (model wrote " +
                       quoted(*r.previous_value) + ")");
    }
  }
  if (stable.empty() && format.empty()) return {};
  std::string hint = "Earlier corrections for the supplier \"" + supplier +
                     "\". Use them as guidance only. Every value you output must still appear literally in THIS "
                     "document.";
  if (!stable.empty()) {
    hint += "\nThese values are stable for this supplier:";
    for (const auto& l : stable) hint += "\n" + l;
  }
  if (!format.empty()) {
    hint += "\nFor these fields only the FORMAT is relevant, never copy the value:";
    for (const auto& l : format) hint += "\n" + l;
  }
  // Logs the counts alone, so no corrected values get into the log.
  protokoll()->info("Korrekturhinweis: {} feste, {} Formatzeilen", stable.size(), format.size());
  return hint;
}

std::optional<std::string> find_supplier(db::Connection& conn, const std::string& text, const EigeneFirma& is_own) {
  std::vector<SupplierCount> candidates;
  // Equal counts are ordered by name, so the same data leads to the same choice when several
  // suppliers occur in the text.
  for (const auto& row : conn.query(
           "SELECT e.supplier, COUNT(*) AS n FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id "
           "WHERE e.supplier IS NOT NULL AND length(e.supplier) >= ? GROUP BY e.supplier "
           "ORDER BY n DESC, e.supplier",
           {static_cast<long long>(MIN_NAME_LENGTH)}))
    candidates.push_back({row[0].as_text(), row[1].as_int()});
  return choose_supplier(text, candidates, is_own);
}

std::vector<CorrectionRow> corrections_for_supplier(db::Connection& conn, const std::string& supplier) {
  std::vector<CorrectionRow> rows;
  std::set<std::string> seen;
  // EXISTS instead of a join keeps a correction from appearing once per matching extraction. The
  // rowid settles corrections with the same time, which matters because the loop keeps the first
  // row of each field.
  for (const auto& row : conn.query(
           "SELECT c.field_name, c.corrected_value, c.previous_value FROM corrections c "
           "JOIN dok_aktiv d ON d.id = c.document_id "
           "WHERE c.scope = 'extraction' AND c.corrected_value IS NOT NULL AND c.corrected_value != '' "
           "AND EXISTS (SELECT 1 FROM extractions e WHERE e.document_id = c.document_id AND e.supplier = ?) "
           "ORDER BY c.corrected_at DESC, c.rowid DESC",
           {supplier})) {
    std::string field = row[0].as_text();
    if (!seen.insert(field).second) continue;  // only the field's newest correction
    rows.push_back({field, row[1].as_text(), row[2].opt_text()});
    // The limit counts distinct fields, as older corrections of a field were skipped above.
    if (rows.size() >= MAX_EXAMPLES) break;
  }
  return rows;
}

std::string build_hint(db::Connection& conn, const std::string& text, const EigeneFirma& is_own) {
  auto supplier = find_supplier(conn, text, is_own);
  if (!supplier) return {};
  auto rows = corrections_for_supplier(conn, *supplier);
  if (rows.empty()) return {};
  return format_hint(*supplier, rows);
}

}  // namespace fendrel::llm
