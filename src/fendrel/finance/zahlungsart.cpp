#include "fendrel/finance/zahlungsart.hpp"

#include <algorithm>

#include "fendrel/util/regex.hpp"

namespace fendrel::zahlungsart {

namespace {

// Every list matches case-insensitively with word boundaries around the whole
// alternative; letters of every script are word characters.
const util::Regex& karte() {
  static const util::Regex r(
      R"((?m)\b(?:ec[- ]?(?:karte|cash)|girocard|kartenzahlung|kartenzahlg|kreditkarte|debitkarte|visa|mastercard|)"
      R"(maestro|amex|american express|kontaktlos|contactless|apple pay|google pay|paypal|card payment|debit card|)"
      R"(credit card|karta|bezahlt\s+(?:(?:mit|per)\s+)?karte)\b|^[ \t]*karte\b[^\n]*\d[.,]\d\d)",
      util::re_icase);
  return r;
}

const util::Regex& bar() {
  static const util::Regex r(
      R"(\b(?:barzahlung|bar bezahlt|bar gezahlt|bargeld|bar erhalten|gegeben|rückgeld|rueckgeld|wechselgeld|zurück|)"
      R"(cash paid|paid cash|paid in cash|cash payment|cash tendered|tendered|cash received|change due|change given|)"
      R"(gotówką|gotówka|μετρητά|μετρητα)\b)",
      util::re_icase);
  return r;
}

const util::Regex& lastschrift() {
  static const util::Regex r(
      R"(\b(?:lastschrift|sepa[- ]?lastschrift|abbuchung|bankeinzug|einzugsermächtigung|einzugsermaechtigung|)"
      R"(direct debit|mandatsreferenz)\b)",
      util::re_icase);
  return r;
}

const util::Regex& ueberweisung() {
  static const util::Regex r(
      R"(\b(?:überweisung|ueberweisung|überweisen|zahlbar bis|zahlbar innerhalb|zahlungsziel|bank transfer|)"
      R"(bankverbindung|iban|bic)\b)",
      util::re_icase);
  return r;
}

bool hat(const util::Regex& r, std::string_view t) {
  try {
    return r.search(t).has_value();
  } catch (const util::RegexError&) {
    return false;
  }
}

}  // namespace

std::string erkenne(const std::optional<std::string>& text, std::string_view typ,
                    const std::optional<std::string>& iban) {
  if (typ == "BANK_DOCUMENT") return std::string(UNBEKANNT);
  const std::string_view t = text ? std::string_view(*text) : std::string_view();
  if (hat(karte(), t)) return std::string(KARTE);
  if (hat(bar(), t)) return std::string(BAR);
  if (hat(lastschrift(), t)) return std::string(LASTSCHRIFT);
  const bool rechnung = typ == "INCOMING_INVOICE" || typ == "OUTGOING_INVOICE" || typ == "INVOICE_UNRESOLVED";
  const bool wort = hat(ueberweisung(), t);
  if (rechnung && ((iban && !iban->empty()) || wort)) return std::string(UEBERWEISUNG);
  if (typ == "RECEIPT" || typ == "EXPENSE") return std::string(BAR);
  if (wort) return std::string(UEBERWEISUNG);
  return std::string(UNBEKANNT);
}

bool gueltig(std::string_view wert) { return std::find(ARTEN.begin(), ARTEN.end(), wert) != ARTEN.end(); }

std::string_view beschriftung(const std::optional<std::string>& wert) {
  for (const auto& [k, name] : BESCHRIFTUNG)
    if (wert && k == *wert) return name;
  return BESCHRIFTUNG.back().second;
}

}  // namespace fendrel::zahlungsart
