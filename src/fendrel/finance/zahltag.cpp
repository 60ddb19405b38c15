/*
 * Moves a due date to the payment date when the receipt text confirms it, and otherwise hands the
 * extraction back unchanged.
 */
#include "fendrel/finance/zahltag.hpp"

#include "fendrel/util/regex.hpp"
#include "fendrel/values/normalize.hpp"

namespace fendrel::zahltag {

std::pair<models::Extraction, bool> korrigieren(models::Extraction ex, std::string_view text) {
  if (text.empty() || !ex.payment_due_date || !ex.document_date) return {std::move(ex), false};
  // An equal due date is plausible and stays, and an existing payment date is not overwritten.
  if (!(std::chrono::sys_days(*ex.payment_due_date) < std::chrono::sys_days(*ex.document_date)) || ex.payment_date)
    return {std::move(ex), false};
  static const util::Regex wort(
      R"((?:date of payment|payment date|paid on|paid|bezahlt am|zahlungsdatum|bezahlt)\s*[:\-]?\s*)"
      R"((\d{1,2}[./\-]\d{1,2}[./\-]\d{2,4}))",
      util::re_icase);
  try {
    for (const auto& m : wort.finditer(text)) {
      auto d = normalize::parse_date_string(m.group(1));
      // Every match is tried, since the text may name several payment days.
      if (d && *d == *ex.payment_due_date) {
        ex.payment_date = ex.payment_due_date;
        ex.payment_due_date.reset();
        return {std::move(ex), true};
      }
    }
  } catch (const util::RegexError&) {
  }
  return {std::move(ex), false};
}

}  // namespace fendrel::zahltag
