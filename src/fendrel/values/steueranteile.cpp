/*
 * Reads tax shares from receipt text with regular expressions, tests them by decimal arithmetic
 * and, if their sum matches the extraction's gross amount, writes them into a copy of the
 * extraction. Text goes through aus_text to korrigieren and on to the line items, where the till's
 * code ties an item to its rate. Entered and stored shares arrive as JSON through common readers
 * for cents and text; entered ones must pass the arithmetic, stored ones are read back without it.
 * Amounts are limited to MAX_CENTS as they are read, so adding up a share cannot overflow.
 */
#include "fendrel/values/steueranteile.hpp"

#include <cstdlib>
#include <map>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::steueranteile {

using util::Decimal;
using util::Regex;

namespace {

// An amount with exactly two decimals: a decimal comma with the integer part
// optionally grouped in threes by points or white space, or a decimal point.
#define BETRAG "(?:\\d{1,3}(?:[.\\s]\\d{3})+|\\d+),\\d{2}|\\d+\\.\\d{2}"
// The percent sign is required, so a bare number is not taken for a rate. BETRAG is an alternation
// without parentheses of its own, so a pattern has to wrap it in a group.
#define SATZ "\\d{1,2}(?:[.,]\\d{1,2})?\\s*%"

// A digit taken as the till's code must not be the first digit of the amount
// or rate that follows it ("Netto 40,00" has no code; it is not net 0,00 with code 4).
const Regex& netto_zeile() {
  // "Netto A 40,00" gives the code "A" in group 1 and "40,00" in group 2; the amount must end the
  // line.
  static const Regex re("^\\s*netto\\s*\\(?\\s*([^\\W\\d_]|\\d(?![\\d.,]))\\s*\\)?[^\\d]*(" BETRAG ")\\s*$",
                        util::re_icase);
  return re;
}
const Regex& steuer_zeile() {
  // From "+ 19% MwSt: 3,80" group 1 takes "19%" and group 2 takes "3,80".
  static const Regex re("^\\s*\\+?\\s*(" SATZ ")\\s*(?:mwst|ust)\\.?\\.?\\s*:?[^\\d]*(" BETRAG ")\\s*$",
                        util::re_icase);
  return re;
}
const Regex& tabellen_zeile() {
  // "A = 19% 20,00 3,80 23,80" fills groups 1 to 5 in that order, the code being optional. The
  // multiline flag lets finditer find rows inside the whole text, and \h at the end keeps a match
  // from running over the line break.
  static const Regex re("^\\s*(?:([A-D]|[1-9](?![\\d.,]))\\s*)?[=:]?\\s*(" SATZ ")\\s+(" BETRAG ")\\s+(" BETRAG
                        ")\\s+(" BETRAG ")\\h*$",
                        util::re_icase | util::re_multiline);
  return re;
}
const Regex& zeilen_marke() {
  // Case matters here: a line such as "Milch 1,19 A" needs an upper-case mark, which fits the
  // upper-cased codes that aus_text stores.
  static const Regex re("(?:" BETRAG ")\\s+([A-D1-9])\\s*$");
  return re;
}

#undef BETRAG
#undef SATZ

// Larger cent values are no amounts of a receipt; the bound keeps every sum
// of shares inside 64 bits.
constexpr int64_t MAX_CENTS = 1'000'000'000'000'000;

// A value beyond the bound becomes nullopt, so callers treat it like an unreadable one.
std::optional<int64_t> bounded(std::optional<int64_t> cents) {
  if (cents && (*cents > MAX_CENTS || *cents < -MAX_CENTS)) return std::nullopt;
  return cents;
}

// Amount text to cents, a half going away from zero.
std::optional<int64_t> cents_of(std::string_view text) {
  std::string s;
  for (char32_t c : util::to_u32(text)) {
    if (util::is_space(c)) continue;
    const int d = util::digit_value(c);
    if (d >= 0) {
      s += static_cast<char>('0' + d);
    } else {
      s += util::from_u32(std::u32string(1, c));
    }
  }
  // With a comma present, points can only be grouping and are dropped: "1.234,50" becomes
  // "1234.50" and then 123450 cents. Without a comma the point stays the decimal sign, so "12.50"
  // gives 1250.
  if (s.find(',') != std::string::npos) {
    std::string t;
    for (char c : s) {
      if (c == '.') continue;
      t += c == ',' ? '.' : c;
    }
    s = t;
  }
  try {
    auto d = Decimal::parse(s);
    if (!d) return std::nullopt;
    return bounded((*d * Decimal(100)).to_int(util::Rounding::half_up));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Blank lines are kept because aus_text looks a fixed number of lines ahead. CR LF counts as one
// break; as two it would add blank lines and could move a tax line out of reach.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// Keeps the first share per rate: a tax block printed twice counts once.
std::vector<Anteil> first_per_rate(std::vector<Anteil> shares) {
  std::vector<Anteil> out;
  std::set<std::string> seen;
  for (auto& a : shares) {
    if (seen.insert(a.satz).second) out.push_back(std::move(a));
  }
  return out;
}

std::optional<Decimal> rate_value(std::string_view satz) {
  try {
    return Decimal::parse(satz);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Rate divided by 100, exactly.
Decimal per_hundred(const Decimal& rate) { return Decimal::from_parts(rate.coefficient(), rate.scale() + 2); }

// Two decimals and a comma, without grouping, as the result is searched for literally in the
// receipt lines: 12.5 becomes "12,50".
std::string betrag_text(const Decimal& amount) {
  std::string s = amount.quantize(2, util::Rounding::half_up).to_string();
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

// Finds for an item the first receipt line that carries its description start and its amount and
// ends in a code, then takes the rate of that code. Items without such a line stay as they are.
void line_item_rates(models::Extraction& e, const std::vector<Anteil>& shares, std::string_view text) {
  std::map<std::string, std::string> rate_of_code;
  for (const auto& a : shares) {
    // emplace keeps the first rate if two shares carry the same code.
    if (!a.code.empty()) rate_of_code.emplace(a.code, a.satz);
  }
  if (rate_of_code.empty()) return;
  std::vector<std::string> lines;
  for (auto& line : split_lines(text)) {
    if (!util::strip(line).empty()) lines.push_back(std::move(line));
  }
  for (auto& item : e.line_items) {
    const std::string description =
        item.description ? util::lower(util::strip(*item.description)) : std::string();
    const std::optional<Decimal> amount = item.gross_amount ? item.gross_amount : item.net_amount;
    // With neither a description nor an amount, both filters below would let any line pass and the
    // item would get an unrelated mark.
    if (description.empty() && !amount) continue;
    // Only the first twelve code points are compared, so a longer description that continues
    // differently on the receipt still matches.
    const std::string head = util::substr_cp(description, 0, 12);
    const std::string amount_text = amount ? betrag_text(*amount) : std::string();
    std::string mark;
    for (const auto& line : lines) {
      const std::string low = util::lower(line);
      if (!head.empty() && low.find(head) == std::string::npos) continue;
      if (!amount_text.empty() && low.find(amount_text) == std::string::npos) continue;
      // The mark is read from the original line, since the pattern would not find a lower-cased
      // letter. A fitting line without a mark does not end the search.
      if (auto m = zeilen_marke().search(line)) {
        mark = m->str(1);
        break;
      }
    }
    auto it = rate_of_code.find(mark);
    if (mark.empty() || it == rate_of_code.end()) continue;
    const std::string& satz = it->second;
    // Without an amount the rate is all that can be set.
    if (!amount) {
      item.vat_rate = satz;
      continue;
    }
    auto rate = rate_value(satz);
    if (!rate) continue;
    try {
      // The price on a till receipt is gross.
      const Decimal gross = *amount;
      // Net is rounded and VAT is the remainder, so the two always add up to the gross: 1.99 at
      // 19% gives net 1.67 and VAT 0.32.
      const Decimal net = Decimal::divide(gross, Decimal(1) + per_hundred(*rate), 2, util::Rounding::half_up);
      item.gross_amount = gross;
      item.net_amount = net;
      item.vat_amount = gross - net;
      item.vat_rate = satz;
    } catch (const std::exception&) {
      continue;
    }
  }
}

// Accepts whole cents only, as a number or as digits in a string; a value with a fraction is
// refused, not rounded.
std::optional<int64_t> json_cents(const util::Json& v) {
  if (v.is_number_unsigned()) {
    // Compared before the cast, because a large unsigned value does not fit into int64_t.
    const auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(MAX_CENTS) ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(u));
  }
  if (v.is_number_integer()) return bounded(v.get<int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The range test must come before the cast, as converting a double outside the int64_t range
    // is undefined. 1200.0 passes as 1200, 12.5 does not, and NaN fails the comparisons.
    if (d >= -1.0e15 && d <= 1.0e15 && static_cast<double>(static_cast<int64_t>(d)) == d) {
      return static_cast<int64_t>(d);
    }
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string s = util::strip(v.get<std::string>());
    // At most 15 digits, so strtoll cannot overflow.
    static const Regex whole("[+-]?[0-9]{1,15}");
    if (whole.fullmatch(s)) return bounded(std::strtoll(s.c_str(), nullptr, 10));
  }
  return std::nullopt;
}

std::optional<std::string> json_text(const util::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return util::dumps(v);
  return std::nullopt;
}

}  // namespace

// The expected VAT is rounded to whole cents before the comparison: 2000 at "19" gives 380, so 379
// to 381 pass with a tolerance of 1. An unreadable rate or failing arithmetic counts as not
// fitting.
bool steuer_passt(int64_t netto, int64_t ust, std::string_view satz, int64_t toleranz) {
  auto rate = rate_value(satz);
  if (!rate) return false;
  try {
    const int64_t expected = (Decimal(netto) * per_hundred(*rate)).to_int(util::Rounding::half_up);
    // The difference of two 64-bit values may need more than 64 bits.
    const __int128 diff = static_cast<__int128>(ust) - expected;
    return diff <= toleranz && -diff <= toleranz;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<Anteil> aus_text(std::string_view text) {
  std::vector<Anteil> shares;
  if (text.empty()) return shares;
  const std::vector<std::string> lines = split_lines(text);
  // Form 1: a net line, then within two lines its tax line.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto net = netto_zeile().search(lines[i]);
    if (!net) continue;
    // The first tax line in reach ends the search for this net line, even if its values are then
    // rejected.
    for (std::size_t j = i + 1; j <= i + 2 && j < lines.size(); ++j) {
      auto tax = steuer_zeile().search(lines[j]);
      if (!tax) continue;
      auto satz = normalize::parse_vat_rate(tax->group(1));
      auto netto = cents_of(net->group(2));
      auto ust = cents_of(tax->group(2));
      // This form prints no gross, so it is taken as net plus VAT.
      if (satz && netto && ust && steuer_passt(*netto, *ust, *satz)) {
        shares.push_back({*satz, *netto, *ust, *netto + *ust, util::upper(net->group(1))});
      }
      break;
    }
  }
  // The table form is tried only if the first form gave no share, so the two are never mixed.
  if (!shares.empty()) return first_per_rate(std::move(shares));
  // Form 2: a table row with rate, net, VAT and gross.
  for (const auto& row : tabellen_zeile().finditer(text)) {
    auto satz = normalize::parse_vat_rate(row.group(2));
    auto netto = cents_of(row.group(3));
    auto ust = cents_of(row.group(4));
    auto brutto = cents_of(row.group(5));
    if (!satz || !netto || !ust || !brutto) continue;
    // The printed gross may be one cent off through rounding; it is stored as printed.
    if (std::llabs(*netto + *ust - *brutto) > TOLERANZ_ANTEIL) continue;
    if (!steuer_passt(*netto, *ust, *satz)) continue;
    shares.push_back({*satz, *netto, *ust, *brutto, util::upper(row.group(1))});
  }
  return first_per_rate(std::move(shares));
}

std::pair<models::Extraction, std::vector<Anteil>> korrigieren(models::Extraction e, std::string_view text) {
  std::vector<Anteil> shares = aus_text(text);
  // With fewer than two shares, or no gross to test them against, the extraction is returned
  // unchanged and with an empty list.
  if (shares.size() < 2 || !e.gross_amount) return {std::move(e), {}};
  try {
    int64_t netto = 0, ust = 0, brutto = 0;
    for (const auto& a : shares) {
      netto += a.netto;
      ust += a.ust;
      brutto += a.brutto;
    }
    const int64_t gross = e.gross_amount->to_cents(util::Rounding::half_up);
    const __int128 diff = static_cast<__int128>(gross) - brutto;
    // Shares of 2380 and 1070 cents add up to 3450, so a gross of 34.48 to 34.52 is accepted. Any
    // other gross means the shares are not applied.
    if (diff > TOLERANZ_SUMME || -diff > TOLERANZ_SUMME) return {std::move(e), {}};
    // Changed on a copy: a failure half-way leaves the extraction as it was.
    models::Extraction changed = e;
    changed.net_amount = Decimal::from_cents(netto);
    changed.vat_amount = Decimal::from_cents(ust);
    // With several rates no single header rate holds; validate_extraction reports one that is left
    // in place.
    changed.vat_rate.reset();
    line_item_rates(changed, shares, text);
    return {std::move(changed), std::move(shares)};
  } catch (const std::exception&) {
    return {std::move(e), {}};
  }
}

// Collects the problems of all rows before throwing once. A value that is not an array gives an
// empty list, not an error.
std::vector<Anteil> pruefe(const util::Json& zeilen) {
  std::vector<std::string> fehler;
  std::vector<Anteil> out;
  std::set<std::string> seen;
  if (!zeilen.is_array()) return out;
  int nr = 0;
  for (const auto& zeile : zeilen) {
    ++nr;
    const util::Json werte_nr = {{"nr", nr}};
    std::optional<std::string> satz;
    std::optional<int64_t> netto, ust, brutto;
    if (zeile.is_object()) {
      if (zeile.contains("satz")) {
        if (auto t = json_text(zeile["satz"])) {
          std::string s;
          // The percent sign is removed first, so "19 %", "19" and the number 19 are read alike.
          for (char c : *t)
            if (c != '%') s += c;
          satz = normalize::parse_vat_rate(util::strip(s));
        }
      }
      if (zeile.contains("netto")) netto = json_cents(zeile["netto"]);
      if (zeile.contains("ust")) ust = json_cents(zeile["ust"]);
      if (zeile.contains("brutto")) brutto = json_cents(zeile["brutto"]);
    }
    // The tests below need all four values, so an incomplete row is reported and left out of them.
    if (!satz || !netto || !ust || !brutto) {
      fehler.push_back(i18n::formatieren(i18n::gettext("Zeile %(nr)s ist unvollständig."), werte_nr));
      continue;
    }
    const util::Json werte = {{"nr", nr}, {"satz", *satz}};
    // A repeated rate is reported, but its row still goes through the arithmetic tests so that its
    // other problems are named too.
    if (!seen.insert(*satz).second) {
      fehler.push_back(i18n::formatieren(i18n::gettext("Der Satz %(satz)s %% steht zweimal da."), werte));
    }
    if (std::llabs(*netto + *ust - *brutto) > TOLERANZ_ANTEIL) {
      fehler.push_back(
          i18n::formatieren(i18n::gettext("Zeile %(nr)s: Netto und USt ergeben nicht das Brutto."), werte));
    } else if (!steuer_passt(*netto, *ust, *satz)) {
      fehler.push_back(i18n::formatieren(
          i18n::gettext("Zeile %(nr)s: Bei %(satz)s %% passt die USt nicht zum Netto."), werte));
    }
    // Rows with errors are added as well; the throw below discards the list in that case.
    out.push_back({*satz, *netto, *ust, *brutto, ""});
  }
  if (!fehler.empty()) {
    std::string message;
    for (const auto& f : fehler) {
      if (!message.empty()) message += ' ';
      message += f;
    }
    throw AnteilFehler(message);
  }
  return out;
}

std::optional<std::string> als_json(const std::vector<Anteil>& anteile) {
  if (anteile.empty()) return std::nullopt;
  util::Json list = util::Json::array();
  for (const auto& a : anteile) {
    util::Json o = util::Json::object();
    o["satz"] = a.satz;
    o["netto"] = a.netto;
    o["ust"] = a.ust;
    o["brutto"] = a.brutto;
    list.push_back(std::move(o));
  }
  util::JsonStyle style;
  style.ensure_ascii = false;
  return util::dumps(list, style);
}

// Stored rows are taken without repeating the arithmetic or normalizing the rate. A row lacking a
// usable value is skipped while the others are kept.
std::vector<Anteil> aus_json(std::string_view text) {
  std::vector<Anteil> out;
  if (util::strip(text).empty()) return out;
  util::Json data;
  try {
    data = util::loads(text);
  } catch (const std::exception&) {
    return out;
  }
  if (!data.is_array()) return out;
  for (const auto& o : data) {
    if (!o.is_object() || !o.contains("satz")) continue;
    auto satz = json_text(o["satz"]);
    auto netto = o.contains("netto") ? json_cents(o["netto"]) : std::nullopt;
    auto ust = o.contains("ust") ? json_cents(o["ust"]) : std::nullopt;
    auto brutto = o.contains("brutto") ? json_cents(o["brutto"]) : std::nullopt;
    if (!satz || !netto || !ust || !brutto) continue;
    out.push_back({*satz, *netto, *ust, *brutto, ""});
  }
  return out;
}


}  // namespace fendrel::steueranteile
