#include "fendrel/values/gesamtbetrag.hpp"

#include "fendrel/util/regex.hpp"
#include "fendrel/values/verify.hpp"

namespace fendrel::gesamtbetrag {

using util::Decimal;

namespace {

const util::Regex& steuerwort() {
  static const util::Regex re(
      "\\b(?:vat|mwst|ust|ust-id|ustid|tva|iva|btw|moms|vsk|dph|pdv|kdv|nds|umsatzsteuer|mehrwertsteuer|"
      "steuer|tax)\\b|φπα|ндс|\\d\\s*%",
      util::re_icase);
  return re;
}

const util::Regex& prozent() {
  static const util::Regex re("\\d\\s*%");
  return re;
}

}  // namespace

std::pair<models::Extraction, bool> korrigieren(models::Extraction e, std::string_view text) {
  if (text.empty() || !e.net_amount) return {std::move(e), false};
  try {
    if (*e.net_amount <= Decimal(0)) return {std::move(e), false};
    const verify::DigitTokens tokens = verify::digit_tokens(text);
    auto printed = [&](const Decimal& d) { return verify::amount_in_text(d, tokens); };
    const Decimal n = *e.net_amount;

    if (e.gross_amount && e.vat_amount && *e.vat_amount > Decimal(0)) {
      const Decimal g = *e.gross_amount;
      const Decimal v = *e.vat_amount;
      const Decimal sum = n + v;
      // A gross with one misread digit: net, VAT and their sum all stand on the paper.
      if (sum != g && printed(n) && printed(v) && printed(sum)) {
        e.gross_amount = sum;
        return {std::move(e), true};
      }
      // Two part payments read as net and VAT, without any tax on the paper.
      if (sum == g && v > n * Decimal::from_string(HOECHSTER_SATZ) && printed(g) && !steuerwort().search(text)) {
        e.net_amount.reset();
        e.vat_amount.reset();
        e.vat_rate.reset();
        return {std::move(e), true};
      }
    }

    // A single printed total taken as net: it is the gross, and no net is invented.
    if (!printed(n)) return {std::move(e), false};
    if (e.gross_amount && (*e.gross_amount <= n || printed(*e.gross_amount))) return {std::move(e), false};
    if (e.vat_amount && !e.vat_amount->is_zero() && printed(*e.vat_amount)) return {std::move(e), false};
    if (!e.gross_amount && prozent().search(text)) return {std::move(e), false};
    e.gross_amount = n;
    e.net_amount.reset();
    e.vat_amount.reset();
    e.vat_rate.reset();
    return {std::move(e), true};
  } catch (const std::exception&) {
    return {std::move(e), false};
  }
}

}  // namespace fendrel::gesamtbetrag
