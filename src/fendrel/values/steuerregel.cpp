/*
 * Looks for reverse-charge wording in the case-folded text and, where it stands, completes a lone
 * net or gross amount with its equal and a VAT of zero. A VAT other than zero stops this, and then
 * no reason is returned either.
 */
#include "fendrel/values/steuerregel.hpp"

#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::steuerregel {

namespace {

// Searched in the case-folded text.
const util::Regex& wording() {
  // The pattern is in lower case to fit the case-folded input; umlauts are also accepted as ae or
  // a.
  static const util::Regex re(
      "reverse[ -]?charge"
      "|steuerschuldnerschaft\\s+des\\s+leistungsempf(?:ä|ae|a)nger"
      "|umsatzsteuer\\s+schuldet\\s+der\\s+leistungsempf(?:ä|ae|a)nger"
      "|§\\s*13\\s?b|13b\\s+ustg"
      "|vat\\s+(?:is\\s+)?to\\s+be\\s+accounted\\s+for\\s+by\\s+the\\s+(?:recipient|customer)"
      "|(?:recipient|customer)\\s+is\\s+liable\\s+(?:to\\s+account\\s+)?for\\s+(?:the\\s+)?vat"
      "|(?:art\\.?|article|artikel)\\s*(?:194|196)[\\s,]+(?:der\\s|of\\s+the\\s)?"
      "(?:mwst-?systrl|mehrwertsteuer-?systemrichtlinie|vat\\s+directive|directive|richtlinie)"
      "|odwrotne\\s+obci(?:ą|a)(?:ż|z)enie");
  return re;
}

}  // namespace

std::optional<std::string> erkenne(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (wording().search(util::casefold(text))) return std::string(REVERSE_CHARGE);
  return std::nullopt;
}

std::pair<models::Extraction, std::optional<std::string>> anwenden(models::Extraction e,
                                                                   std::string_view text) {
  auto reason = erkenne(text);
  if (!reason) return {std::move(e), std::nullopt};
  // A VAT on the invoice wins: a rate in a footer need not apply to it.
  if (e.vat_amount && !e.vat_amount->is_zero()) return {std::move(e), std::nullopt};
  // A net of 500.00 without a gross becomes net 500.00, gross 500.00 and VAT 0.
  if (e.net_amount && !e.gross_amount) {
    e.gross_amount = e.net_amount;
  } else if (e.gross_amount && !e.net_amount) {
    e.net_amount = e.gross_amount;
  } else {
    // With both amounts or neither there is nothing to fill, but the reason is still returned.
    return {std::move(e), reason};
  }
  e.vat_amount = util::Decimal(0);
  if (!e.vat_rate) e.vat_rate = "0";
  return {std::move(e), reason};
}

}  // namespace fendrel::steuerregel
