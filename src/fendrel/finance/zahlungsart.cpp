/*
 * Works out the payment method of a document from its text, type and IBAN, and checks and labels
 * given method values. The text runs through word lists in a fixed order, and the first list with
 * a hit decides. If none hits, the document type, the IBAN and a weaker list of transfer words
 * settle it. The lists are built at first use and then shared by all calls.
 */
#include "fendrel/finance/zahlungsart.hpp"

#include <algorithm>

#include "fendrel/util/wortliste.hpp"

namespace fendrel::zahlungsart {

namespace {

// The word lists of the methods that a word alone decides, in the order
// they are asked: card before cash (a card receipt may print change lines),
// direct debit before transfer.
struct Liste {
  std::string_view art;
  util::Wortliste woerter;
};

const std::array<Liste, 3>& entscheidende_listen() {
  static const std::array<Liste, 3> listen = {{
      {KARTE,
       util::Wortliste({"ec[- ]?(?:karte|cash)", "girocard", "kartenzahlung", "kartenzahlg", "kreditkarte",
                        "debitkarte", "visa", "mastercard", "maestro", "amex", "american express", "kontaktlos",
                        "contactless", "apple pay", "google pay", "paypal", "card payment", "debit card",
                        "credit card", "karta", R"(bezahlt\s+(?:(?:mit|per)\s+)?karte)"},
                       // a line that starts with the bare word and carries an amount
                       {R"(^[ \t]*karte\b[^\n]*\d[.,]\d\d)"}, util::re_multiline)},
      {BAR, util::Wortliste({"barzahlung", "bar bezahlt", "bar gezahlt", "bargeld", "bar erhalten", "gegeben",
                             "rückgeld", "rueckgeld", "wechselgeld", "zurück", "cash paid", "paid cash",
                             "paid in cash", "cash payment", "cash tendered", "tendered", "cash received",
                             "change due", "change given", "gotówką", "gotówka", "μετρητά", "μετρητα"})},
      {LASTSCHRIFT, util::Wortliste({"lastschrift", "sepa[- ]?lastschrift", "abbuchung", "bankeinzug",
                                     "einzugsermächtigung", "einzugsermaechtigung", "direct debit",
                                     "mandatsreferenz"})},
  }};
  return listen;
}

// These words are also printed on documents paid in other ways, so they are asked only after the
// deciding lists have found nothing.
const util::Wortliste& ueberweisung() {
  static const util::Wortliste w({"überweisung", "ueberweisung", "überweisen", "zahlbar bis", "zahlbar innerhalb",
                                  "zahlungsziel", "bank transfer", "bankverbindung", "iban", "bic"});
  return w;
}

// A failing pattern counts as no hit, so erkenne goes on to the next rule instead of breaking off.
bool hat(const util::Wortliste& w, std::string_view t) {
  try {
    return w.in(t);
  } catch (const util::RegexError&) {
    return false;
  }
}

}  // namespace

// The order decides between several hits: an invoice that says "Lastschrift" and shows an IBAN is
// direct debit, as the lists come before the IBAN. A missing text is treated as empty and leaves
// the decision to type and IBAN.
std::string erkenne(const std::optional<std::string>& text, std::string_view typ,
                    const std::optional<std::string>& iban) {
  if (typ == "BANK_DOCUMENT") return std::string(UNBEKANNT);
  const std::string_view t = text ? std::string_view(*text) : std::string_view();
  for (const auto& liste : entscheidende_listen())
    if (hat(liste.woerter, t)) return std::string(liste.art);
  const bool rechnung = typ == "INCOMING_INVOICE" || typ == "OUTGOING_INVOICE" || typ == "INVOICE_UNRESOLVED";
  const bool wort = hat(ueberweisung(), t);
  if (rechnung && ((iban && !iban->empty()) || wort)) return std::string(UEBERWEISUNG);
  // Stands before the plain word test, so a receipt that merely prints its "iban" still counts as
  // cash.
  if (typ == "RECEIPT" || typ == "EXPENSE") return std::string(BAR);
  if (wort) return std::string(UEBERWEISUNG);
  return std::string(UNBEKANNT);
}

bool gueltig(std::string_view wert) { return std::find(ARTEN.begin(), ARTEN.end(), wert) != ARTEN.end(); }

// A missing or unknown value gets the label of the last entry, so the fallback must stay at the
// end of BESCHRIFTUNG.
std::string_view beschriftung(const std::optional<std::string>& wert) {
  for (const auto& [k, name] : BESCHRIFTUNG)
    if (wert && k == *wert) return name;
  return BESCHRIFTUNG.back().second;
}

}  // namespace fendrel::zahlungsart
