/*
 * Replaces an implausible supplier by a company name found in the text. pruefen asks
 * unglaubwuerdig first and only then lets aus_text pass head and foot lines to kandidat, which
 * cuts the name out or refuses the line. Names are compared in the form reduziert gives them, so
 * case, blanks and punctuation do not matter.
 */
#include "fendrel/values/firmenname.hpp"

#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::firmenname {

namespace {

// A name from a Latin letter or digit, then as few name characters as
// possible, one white-space character and a legal form that ends the name.
const util::Regex& firma() {
  // The longer GmbH forms must come before plain GmbH, or "GmbH & Co. KG" would end at "GmbH".
  // Short forms such as AG or AS stand outside the case-insensitive group, so that lower-case
  // words like "as" do not count as a legal form.
  static const util::Regex re(
      "[A-Za-z0-9\\x{C0}-\\x{FF}\\x{100}-\\x{17E}][\\w&.,'’\\- ]{1,60}?\\s"
      "(?:(?i:GmbH\\s?&\\s?Co\\.?\\s?KGaA|GmbH\\s?&\\s?Co\\.?\\s?KG|GmbH|mbH|UG\\s?\\(haftungsbeschr(?:ä|a)nkt\\)"
      "|KGaA|OHG|GbR|e\\.\\s?K\\.|e\\.\\s?V\\.|Ltd\\.?|Limited|LLC|Inc\\.?|Corp\\.?|PLC|LLP|B\\.\\s?V\\.|N\\.\\s?V\\."
      "|S\\.A\\.R\\.L\\.?|S\\.A\\.S\\.?|S\\.A\\.|SARL|S\\.R\\.L\\.?|SRL|S\\.p\\.A\\.?|sp\\.\\s?z\\s?o\\.o\\.?|s\\.r\\.o\\.?)"
      "|AG|UG|KG|SE|EG|AB|OY|A/S|ApS|AS|IKE|OOO|SA|BV|NV)"
      "(?=$|[\\s,;|·•/)])");
  return re;
}

// Lines addressed to the recipient, or about a bank, never name the supplier.
const util::Regex& nie_verwenden() {
  // A match anywhere in the line rules it out, not just at its start.
  static const util::Regex re(
      "\\b(?:an|to|bill to|rechnungsempf(?:ä|a)nger|kunde|customer|lieferadresse|empf(?:ä|a)nger|nabywca|bank|"
      "iban|bic|konto|paypal|klarna)\\b",
      util::re_icase);
  return re;
}

const util::Regex& fuehrende_woerter() {
  // The word edge protects names that merely begin like a label: "Vonovia" keeps its "Von".
  static const util::Regex re(
      "^(?:rechnung|invoice|faktura|quittung|beleg|receipt|von|from|by|seller|verk(?:ä|a)ufer|sprzedawca|"
      "lieferant|supplier|aussteller)\\b[:\\s]*",
      util::re_icase);
  return re;
}

const util::Regex& trenner() {
  static const util::Regex re("\\s[|·•]\\s|\\s-\\s|,\\s(?=\\D)");
  return re;
}

// Case-folded, only a-z and 0-9 kept.
std::string reduziert(std::string_view text) {
  // Bytes of non-ASCII letters are dropped, not transliterated: "Müller & Söhne" becomes
  // "mllershne". Both sides of a comparison must therefore pass through here.
  std::string out;
  for (char c : util::casefold(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::optional<std::string> kandidat(const std::string& line, const std::vector<std::string>& eigene) {
  if (nie_verwenden().search(line)) return std::nullopt;
  auto m = firma().search(line);
  if (!m) return std::nullopt;
  std::string name;
  for (const auto& word : util::split_whitespace(m->group(0))) {
    if (!name.empty()) name += ' ';
    name += word;
  }
  name = util::strip_chars(name, " ,.-");
  const auto parts = trenner().split(name);
  // The legal form ends the match, so the company is in the last piece: "Webshop - Beispiel GmbH"
  // gives "Beispiel GmbH".
  if (!parts.empty()) name = util::strip(parts.back());
  // Labels may follow one another: "Rechnung von Beispiel GmbH" loses "Rechnung", then "von", and
  // the loop ends when nothing more is removed.
  for (;;) {
    std::string shorter = fuehrende_woerter().sub("", name, 1);
    if (shorter == name) break;
    name = shorter;
  }
  const std::string r = reduziert(name);
  if (r.size() < 4) return std::nullopt;
  for (const auto& own : eigene) {
    // A name without any Latin letter or digit reduces to nothing and
    // would otherwise match every candidate.
    if (own.empty()) continue;
    // Tested both ways, as either name may carry the legal form or an addition the other lacks.
    if (r.find(own) != std::string::npos || own.find(r) != std::string::npos) return std::nullopt;
  }
  return name;
}

}  // namespace

bool unglaubwuerdig(const models::Extraction& e) {
  if (!e.supplier || util::strip(*e.supplier).empty()) return true;
  const std::string sup = reduziert(*e.supplier);
  if (sup.size() < 2) return true;
  for (const auto& item : e.line_items) {
    if (!item.description) continue;
    const std::string desc = reduziert(*item.description);
    if (desc.empty()) continue;
    // Containment needs six characters, so that short names do not match by chance: "Drucker" is
    // rejected for the item "Drucker schwarz", while "Toner" passes for "Toner schwarz".
    if (sup == desc || (sup.size() >= 6 && desc.find(sup) != std::string::npos)) return true;
  }
  return false;
}

std::optional<std::string> aus_text(std::string_view text, const std::vector<std::string>& eigene_namen) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = util::strip(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  std::vector<std::string> eigene;
  for (const auto& n : eigene_namen) eigene.push_back(reduziert(n));
  // Holds pointers into `lines`, which must not grow from here on.
  std::vector<const std::string*> order;
  for (std::size_t i = 0; i < lines.size() && i < static_cast<std::size_t>(KOPF); ++i) order.push_back(&lines[i]);
  const std::size_t foot = lines.size() > static_cast<std::size_t>(FUSS) ? lines.size() - FUSS : 0;
  for (std::size_t i = foot; i < lines.size(); ++i) order.push_back(&lines[i]);
  for (const std::string* line : order) {
    // The first usable line wins, so the letterhead goes before the footer.
    if (auto name = kandidat(*line, eigene)) return name;
  }
  return std::nullopt;
}

std::pair<models::Extraction, bool> pruefen(models::Extraction e, std::string_view text,
                                            const std::vector<std::string>& eigene_namen) {
  // The issuer of an outgoing invoice is the user; the other party is the customer.
  if (e.document_type == models::DocumentType::OUTGOING_INVOICE) return {std::move(e), false};
  if (!unglaubwuerdig(e)) return {std::move(e), false};
  auto found = aus_text(text, eigene_namen);
  // A name that differs only in case or punctuation is no repair; the supplier keeps its spelling
  // and the flag stays false.
  if (!found || reduziert(*found) == reduziert(e.supplier.value_or(""))) return {std::move(e), false};
  e.supplier = std::move(*found);
  return {std::move(e), true};
}

}  // namespace fendrel::firmenname
