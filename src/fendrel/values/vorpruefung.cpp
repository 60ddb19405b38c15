/*
 * Decides whether a text is worth sending to the model: lohnt_extraktion tries a currency, a
 * bookkeeping word and the digit count in turn, and the first hit gives the reason.
 */
#include "fendrel/values/vorpruefung.hpp"

#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::vorpruefung {

const util::Regex& WAEHRUNG() {
  static const util::Regex re(
      "[€$£¥₺₽]|\\bzł\\b|\\b(?:EUR|USD|PLN|CHF|GBP|SEK|NOK|DKK|CZK|HUF|JPY|CAD|AUD|TRY|RON|BGN)\\b",
      util::re_icase);
  return re;
}

const util::Regex& BELEGWORT() {
  static const util::Regex re(
      "\\b(?:rechnung|invoice|faktur\\w*|factur\\w*|fattur\\w*|quittung|beleg|receipt|bon|kassenbon|summe|"
      "gesamt\\w*|total\\w*|suma|importo|montant|betrag|zahlung|payment|netto|brutto|mwst|ust|vat|tva|iva|"
      "btw|mehrwertsteuer|umsatzsteuer|podatek|kontoauszug|statement|saldo|balance|iban)\\b",
      util::re_icase);
  return re;
}

int ziffern(std::string_view text) {
  int n = 0;
  // Walks code points, not bytes, so a digit encoded in several bytes counts once.
  for (char32_t c : util::to_u32(text)) {
    if (util::is_digit(c)) ++n;
  }
  return n;
}

std::pair<bool, std::string> lohnt_extraktion(std::string_view text) {
  if (WAEHRUNG().search(text)) return {true, "waehrung"};
  if (BELEGWORT().search(text)) return {true, "belegwort"};
  // A full date alone reaches the limit: "01.02.2024" has eight digits.
  if (ziffern(text) >= MIN_ZIFFERN) return {true, "genug_zahlen"};
  return {false, "zu_wenig_zahlen"};
}

}  // namespace fendrel::vorpruefung
