/*
 * Resolves typed countries to codes and checks VAT numbers offline. ust_id_gueltig strips
 * separators, capitalises, splits off the two-letter prefix and passes the remainder to the
 * country function that PRUEFUNGEN holds for it. Each country function tests length and characters
 * before it does arithmetic, because the digit helpers check no bounds and assume ASCII digits.
 * ust_id_fehler builds the user's message on top of that and lets prefixes without a check pass.
 */
#include "fendrel/rechnungen/laender.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/laender.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::rechnungen::laender {

namespace {

// Holds country codes, so Greece is GR here, while the table of VAT checks uses the prefix EL.
constexpr std::array<std::string_view, 27> EU = {"AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI",
                                                 "FR", "DE", "GR", "HU", "IE", "IT", "LV", "LT", "LU",
                                                 "MT", "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE"};

// False for empty text, so callers need no separate test before they convert or index.
bool ziffern(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
int z(char c) { return c - '0'; }
bool gross(char c) { return c >= 'A' && c <= 'Z'; }

// Weighted digit sum of the first weights.size() digits.
int gewichtet(std::string_view n, std::initializer_list<int> gewichte) {
  // No bounds check: n must hold at least as many digits as there are weights.
  int s = 0, i = 0;
  for (int g : gewichte) s += z(n[i++]) * g;
  return s;
}

// ISO 7064 MOD 11,10 over all but the last digit.
bool mod11_10(std::string_view n) {
  // For 12345678 p runs 2, 8, 2, 1, 1, 3, 9, 3, and 11 - 3 gives the check digit 8. At the 7 the
  // sum is 10, which reduces to 0 and must count as 10; otherwise p would become 0 and stay out of
  // step.
  int p = 10;
  for (size_t i = 0; i + 1 < n.size(); ++i) {
    int s = (z(n[i]) + p) % 10;
    if (s == 0) s = 10;
    p = (2 * s) % 11;
  }
  int pruef = 11 - p;
  if (pruef == 10) pruef = 0;
  return pruef == z(n.back());
}

// Counts from the right, and the last digit, the check digit, is not doubled. For "18" the sum is
// 8 + 2 = 10, which passes.
bool luhn(std::string_view n) {
  int s = 0;
  bool doppelt = false;
  for (size_t i = n.size(); i-- > 0;) {
    int d = z(n[i]);
    if (doppelt) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    s += d;
    doppelt = !doppelt;
  }
  return s % 10 == 0;
}

// The remainder of a long digit string modulo m.
int rest(std::string_view n, int m) {
  // Works digit by digit, so numbers too long for an integer type do not overflow.
  int r = 0;
  for (char c : n) r = (r * 10 + z(c)) % m;
  return r;
}

// The U belongs to the number and stays after the prefix is removed. For U12345675 the digit sums
// give 31, plus 4 is 35, and the distance to the next ten is 5, the last digit.
bool at(std::string_view n) {
  if (n.size() != 9 || n[0] != 'U' || !ziffern(n.substr(1))) return false;
  std::string_view d = n.substr(1);
  int s = 0;
  for (int i = 0; i < 7; ++i) {
    int p = z(d[i]) * (i % 2 ? 2 : 1);
    s += p / 10 + p % 10;
  }
  return (10 - (s + 4) % 10) % 10 == z(d[7]);
}

// A nine-digit number is the older form and gets a leading 0. For 0123456749 the first eight
// digits leave 48 modulo 97, and 97 - 48 = 49 matches the last two.
bool be(std::string_view n) {
  std::string t(n);
  if (t.size() == 9) t = "0" + t;
  if (t.size() != 10 || !ziffern(t) || (t[0] != '0' && t[0] != '1')) return false;
  return 97 - rest(t.substr(0, 8), 97) == std::stoi(t.substr(8));
}

bool bg(std::string_view n) {
  if (!ziffern(n)) return false;
  if (n.size() == 9) {
    int r = gewichtet(n, {1, 2, 3, 4, 5, 6, 7, 8}) % 11;
    // A remainder of 10 fits no single digit, so a second set of weights decides, and there 10
    // counts as 0.
    if (r == 10) r = gewichtet(n, {3, 4, 5, 6, 7, 8, 9, 10}) % 11 % 10;
    return r == z(n[8]);
  }
  if (n.size() != 10) return false;
  // a person's number, a foreigner's number, or another legal form
  int p = gewichtet(n, {2, 4, 8, 5, 10, 9, 7, 3, 6}) % 11 % 10;
  if (p == z(n[9])) return true;
  if (gewichtet(n, {21, 19, 17, 13, 11, 9, 7, 3, 1}) % 10 == z(n[9])) return true;
  // The third and last rule for ten digits; one match among the three is enough. Here 11 becomes
  // 0, and 10 makes the number invalid under this rule.
  int a = 11 - gewichtet(n, {4, 3, 2, 7, 6, 5, 4, 3, 2}) % 11;
  if (a == 11) a = 0;
  return a != 10 && a == z(n[9]);
}

bool cy(std::string_view n) {
  if (n.size() != 9 || !ziffern(n.substr(0, 8)) || !gross(n[8]) || n.substr(0, 2) == "12") return false;
  static constexpr int ungerade[10] = {1, 0, 5, 7, 9, 13, 15, 17, 19, 21};
  int s = 0;
  // The first, third, fifth and seventh digits count by the table, the others by their own value.
  // The sum modulo 26 selects the letter, 0 being A.
  for (int i = 0; i < 8; ++i) s += i % 2 == 0 ? ungerade[z(n[i])] : z(n[i]);
  return char('A' + s % 26) == n[8];
}

bool cz(std::string_view n) {
  if (!ziffern(n)) return false;
  if (n.size() == 8) {
    if (n[0] == '9') return false;
    // c lies between 1 and 11, and its last digit counts, so 10 gives 0 and 11 gives 1. For
    // 1234567 the sum is 112, the remainder 2 and the check digit 9.
    int c = 11 - gewichtet(n, {8, 7, 6, 5, 4, 3, 2}) % 11;
    return c % 10 == z(n[7]);
  }
  if (n.size() == 9) return true;  // short birth numbers carry no check digit
  if (n.size() == 10) return rest(n, 11) == 0;
  return false;
}

bool de(std::string_view n) { return n.size() == 9 && ziffern(n) && n[0] != '0' && mod11_10(n); }

// The check digit is part of the sum with weight 1, so the total itself must be divisible by 11:
// 12345674 gives 106 + 4 = 110.
bool dk(std::string_view n) {
  return n.size() == 8 && ziffern(n) && n[0] != '0' && gewichtet(n, {2, 7, 6, 5, 4, 3, 2, 1}) % 11 == 0;
}

bool ee(std::string_view n) {
  if (n.size() != 9 || !ziffern(n) || n.substr(0, 2) != "10") return false;
  return (10 - gewichtet(n, {3, 7, 1, 3, 7, 1, 3, 7}) % 10) % 10 == z(n[8]);
}

bool el(std::string_view n) {
  if (n.size() != 9 || !ziffern(n)) return false;
  // A remainder of 10 counts as 0. For 12345678 the sum is 1004, which leaves 3, so 123456783
  // passes.
  return gewichtet(n, {256, 128, 64, 32, 16, 8, 4, 2}) % 11 % 10 == z(n[8]);
}

// The first character chooses the rule: a digit, X to Z and K to M end in a letter taken from the
// number modulo 23, while the other permitted letters use a digit sum. For 12345678 the remainder
// is 14, which is Z.
bool es(std::string_view n) {
  if (n.size() != 9 || !ziffern(n.substr(1, 7))) return false;
  static constexpr std::string_view BUCHSTABEN = "TRWAGMYFPDXBNJZSQVHLCKE";
  char erst = n[0], letzt = n[8];
  auto dni = [&](std::string_view zahl) {
    return BUCHSTABEN[static_cast<size_t>(std::stol(std::string(zahl)) % 23)] == letzt;
  };
  if (erst >= '0' && erst <= '9') return ziffern(n.substr(0, 8)) && dni(n.substr(0, 8));
  // X, Y and Z stand for a leading 0, 1 and 2 in the number that is divided.
  if (erst == 'X' || erst == 'Y' || erst == 'Z')
    return dni(std::string(1, char('0' + (erst - 'X'))) + std::string(n.substr(1, 7)));
  if (erst == 'K' || erst == 'L' || erst == 'M') return dni(n.substr(1, 7));
  if (std::string_view("ABCDEFGHJNPQRSUVW").find(erst) == std::string_view::npos) return false;
  int s = 0;
  for (int i = 0; i < 7; ++i) {
    int d = z(n[1 + i]);
    if (i % 2 == 0) {
      d *= 2;
      s += d / 10 + d % 10;
    } else {
      s += d;
    }
  }
  int c = (10 - s % 10) % 10;
  // The check character may be the digit or its letter, without regard to the first letter. For
  // A1234567 the sum is 26 and c is 4, so both 4 and D pass.
  return letzt == char('0' + c) || letzt == "JABCDEFGHI"[c];
}

bool fi(std::string_view n) {
  if (n.size() != 8 || !ziffern(n)) return false;
  int r = gewichtet(n, {7, 9, 10, 5, 8, 4, 2}) % 11;
  // Remainder 1 would need the check digit 10, so no valid number has it.
  if (r == 1) return false;
  return (r == 0 ? 0 : 11 - r) == z(n[7]);
}

bool fr(std::string_view n) {
  if (n.size() != 11 || !ziffern(n.substr(2))) return false;
  std::string_view schluessel = n.substr(0, 2), siren = n.substr(2);
  // For 123456789 the remainder modulo 97 is 39, and (12 + 117) % 97 = 32, so 32123456789 passes.
  if (ziffern(schluessel)) return std::stoi(std::string(schluessel)) == (12 + 3 * rest(siren, 97)) % 97;
  // keys with letters (newer numbers) have no published check
  auto zeichen = [](char c) { return (c >= '0' && c <= '9') || (gross(c) && c != 'O' && c != 'I'); };
  return zeichen(schluessel[0]) && zeichen(schluessel[1]);
}

bool hr(std::string_view n) { return n.size() == 11 && ziffern(n) && mod11_10(n); }

bool hu(std::string_view n) {
  return n.size() == 8 && ziffern(n) && (10 - gewichtet(n, {9, 7, 3, 1, 9, 7, 3}) % 10) % 10 == z(n[7]);
}

bool ie(std::string_view n) {
  static constexpr std::string_view ALPHABET = "WABCDEFGHIJKLMNOPQRSTUV";
  std::string t(n);
  // the old form: digit, letter or + or *, five digits, check letter
  if (t.size() == 8 && t[0] >= '0' && t[0] <= '9' && (gross(t[1]) || t[1] == '+' || t[1] == '*') &&
      ziffern(t.substr(2, 5)) && gross(t[7]))
    t = "0" + t.substr(2, 5) + t.substr(0, 1) + t.substr(7);
  if ((t.size() != 8 && t.size() != 9) || !ziffern(t.substr(0, 7))) return false;
  if (ALPHABET.find(t[7]) == std::string::npos) return false;
  int s = gewichtet(t, {8, 7, 6, 5, 4, 3, 2});
  if (t.size() == 9) {
    auto pos = ALPHABET.find(t[8]);
    if (pos == std::string::npos || pos > 8) return false;
    // A second letter, W to H in the alphabet's order, adds its position times 9. 1234567 sums to
    // 112 and needs T; with a final A it is 121 and needs F, giving 1234567FA.
    s += int(pos) * 9;
  }
  return ALPHABET[size_t(s % 23)] == t[7];
}

bool it(std::string_view n) {
  if (n.size() != 11 || !ziffern(n) || n.substr(0, 7) == "0000000") return false;
  // Digits eight to ten must lie in the accepted ranges before the Luhn sum over all eleven digits
  // is tried.
  int amt = std::stoi(std::string(n.substr(7, 3)));
  if (!((amt >= 1 && amt <= 100) || amt == 120 || amt == 121 || amt == 888 || amt == 999)) return false;
  return luhn(n);
}

bool lt(std::string_view n) {
  if (!ziffern(n) || (n.size() != 9 && n.size() != 12)) return false;
  if (n[n.size() - 2] != '1') return false;
  size_t k = n.size() - 1;
  // The weights run from 1 to 9 and start over, shifted by versatz. The second pass starts at 3
  // and is used only when the first leaves 10; if it leaves 10 as well, the digit is 0.
  auto summe = [&](int versatz) {
    int s = 0;
    for (size_t i = 0; i < k; ++i) s += z(n[i]) * int(1 + (i + size_t(versatz)) % 9);
    return s % 11;
  };
  int r = summe(0);
  if (r == 10) r = summe(2) % 10;
  return r == z(n.back());
}

// The last two digits are the first six modulo 89: 123456 leaves 13, so 12345613 passes.
bool lu(std::string_view n) {
  return n.size() == 8 && ziffern(n) && rest(n.substr(0, 6), 89) == std::stoi(std::string(n.substr(6)));
}

bool lv(std::string_view n) {
  if (n.size() != 11 || !ziffern(n)) return false;
  // Only the ranges of day and month are tested in this branch; no check digit is compared.
  if (z(n[0]) <= 3) {
    // a person's code: its first six digits are the birth date
    int tag = std::stoi(std::string(n.substr(0, 2))), monat = std::stoi(std::string(n.substr(2, 2)));
    return tag >= 1 && tag <= 31 && monat >= 1 && monat <= 12;
  }
  int r = 3 - gewichtet(n, {9, 1, 4, 8, 3, 10, 2, 5, 7, 6}) % 11;
  // Brings the result into the range of a digit: a remainder of 5 gives -2 and then 9. The value
  // -1 is left alone because it marks an invalid number.
  if (r < -1) r += 11;
  return r != -1 && r == z(n[10]);
}

bool mt(std::string_view n) {
  if (n.size() != 8 || !ziffern(n) || n[0] == '0') return false;
  // The check value has two digits and runs from 1 to 37. For 100011 the sum is 20, so 10001117
  // passes.
  return 37 - gewichtet(n, {3, 4, 6, 7, 8, 9}) % 37 == std::stoi(std::string(n.substr(6)));
}

bool nl(std::string_view n) {
  if (n.size() != 12 || !ziffern(n.substr(0, 9)) || n[9] != 'B' || !ziffern(n.substr(10))) return false;
  // sole traders since 2020: MOD 97 over the whole number with its prefix
  std::string ganz = "2321" + std::string(n.substr(0, 9)) + "11" + std::string(n.substr(10));
  if (rest(ganz, 97) == 1) return true;
  // The older rule over the first nine digits, tried only when MOD 97 fails; either one is enough.
  int r = gewichtet(n, {9, 8, 7, 6, 5, 4, 3, 2}) % 11;
  return r != 10 && r == z(n[8]);
}

// A remainder of 10 has no check digit: 123456789 sums to 230, which leaves 10, so no tenth digit
// makes it valid.
bool pl(std::string_view n) {
  if (n.size() != 10 || !ziffern(n)) return false;
  int r = gewichtet(n, {6, 5, 7, 2, 3, 4, 5, 6, 7}) % 11;
  return r != 10 && r == z(n[9]);
}

bool pt(std::string_view n) {
  if (n.size() != 9 || !ziffern(n) || n[0] == '0') return false;
  int r = 11 - gewichtet(n, {9, 8, 7, 6, 5, 4, 3, 2}) % 11;
  // 10 and 11 both become 0. For 12345678 the sum 156 leaves 2, so the digit is 9.
  return (r >= 10 ? 0 : r) == z(n[8]);
}

bool ro(std::string_view n) {
  if (n.size() < 2 || n.size() > 10 || !ziffern(n) || n[0] == '0') return false;
  // Padding on the left keeps the weights aligned with the check digit at the end, whatever the
  // length. "19" gives the sum 2, and 20 % 11 = 9 matches.
  std::string t = std::string(10 - n.size(), '0') + std::string(n);
  int s = gewichtet(t, {7, 5, 3, 2, 1, 7, 5, 3, 2});
  return s * 10 % 11 % 10 == z(t[9]);
}

// The Luhn sum covers the first ten digits only; the 01 at the end stays out of it.
bool se(std::string_view n) {
  return n.size() == 12 && ziffern(n) && n.substr(10) == "01" && luhn(n.substr(0, 10));
}

bool si(std::string_view n) {
  if (n.size() != 8 || !ziffern(n) || n[0] == '0') return false;
  int r = 11 - gewichtet(n, {8, 7, 6, 5, 4, 3, 2}) % 11;
  if (r == 11) return false;
  // 10 becomes 0, while 11, from a remainder of 0, was already refused above.
  return (r == 10 ? 0 : r) == z(n[7]);
}

bool sk(std::string_view n) {
  if (n.size() != 10 || !ziffern(n) || n[0] == '0') return false;
  if (std::string_view("234789").find(n[2]) == std::string_view::npos) return false;
  // Ten digits can exceed 32 bits, hence the 64-bit value.
  std::int64_t v = std::stoll(std::string(n));
  return v % 11 == 0;
}

bool xi(std::string_view n) {
  // government departments and health authorities
  if (n.size() == 5 && (n.substr(0, 2) == "GD" || n.substr(0, 2) == "HA") && ziffern(n.substr(2))) {
    int k = std::stoi(std::string(n.substr(2)));
    return n[0] == 'G' ? k < 500 : k >= 500;
  }
  if (!ziffern(n) || (n.size() != 9 && n.size() != 12)) return false;
  // The last two of the first nine digits are added as one number, and two variants pass, one of
  // them shifted by 55. For 1234567 the weighted sum is 112, so both 82 and 27 are accepted. The
  // last three digits of a twelve-digit number are not checked.
  int s = gewichtet(n, {8, 7, 6, 5, 4, 3, 2}) + std::stoi(std::string(n.substr(7, 2)));
  return s % 97 == 0 || (s + 55) % 97 == 0;
}

// Keyed by VAT prefix, not country code, hence EL and XI. The functions receive the number without
// its prefix. Built once, on the first call.
const std::map<std::string_view, std::function<bool(std::string_view)>>& PRUEFUNGEN() {
  static const std::map<std::string_view, std::function<bool(std::string_view)>> p = {
      {"AT", at}, {"BE", be}, {"BG", bg}, {"CY", cy}, {"CZ", cz}, {"DE", de}, {"DK", dk},
      {"EE", ee}, {"EL", el}, {"ES", es}, {"FI", fi}, {"FR", fr}, {"HR", hr}, {"HU", hu},
      {"IE", ie}, {"IT", it}, {"LT", lt}, {"LU", lu}, {"LV", lv}, {"MT", mt}, {"NL", nl},
      {"PL", pl}, {"PT", pt}, {"RO", ro}, {"SE", se}, {"SI", si}, {"SK", sk}, {"XI", xi}};
  return p;
}

// Changes ASCII letters only, so the bytes of UTF-8 umlauts stay intact.
std::string ascii_gross(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

}  // namespace

bool gueltig(std::string_view code) { return code.size() == 2 && gross(code[0]) && gross(code[1]); }

std::string normalisieren(std::optional<std::string_view> eingabe) {
  std::string t = eingabe ? util::strip(*eingabe) : std::string();
  if (t.empty()) return "DE";
  std::string g = ascii_gross(t);
  // Two letters are accepted before any name is compared, so "xx" gives XX although no table entry
  // was consulted.
  if (gueltig(g)) return g;
  std::string gefaltet = util::casefold(t);
  for (const auto& l : ::fendrel::laender::LAENDER)
    if (util::casefold(l.deutsch) == gefaltet || util::casefold(l.englisch) == gefaltet) return std::string(l.code);
  throw LandUnbekannt(t);
}

std::string name(std::string_view code, std::string_view sprache) {
  return ::fendrel::laender::name(code, sprache == "de" ? "de" : "en");
}

bool in_eu(std::string_view code) { return std::find(EU.begin(), EU.end(), code) != EU.end(); }

bool ust_id_gueltig(std::string_view ust_id) {
  std::string n;
  for (char c : ust_id)
    if (c != ' ' && c != '-' && c != '\t') n += c;
  n = ascii_gross(n);
  if (n.size() < 3) return false;
  auto it = PRUEFUNGEN().find(std::string_view(n).substr(0, 2));
  return it != PRUEFUNGEN().end() && it->second(std::string_view(n).substr(2));
}

std::string ust_id_fehler(std::string_view ust_id) {
  std::string n;
  for (char c : ust_id)
    if (c != ' ' && c != '-' && c != '\t') n += c;
  n = ascii_gross(n);
  if (n.empty()) return "";
  // A prefix must be two letters to count as foreign. CHE123456789 therefore passes unchecked,
  // while 123456789 without a prefix goes on to the check and is refused.
  const bool fremd = n.size() >= 2 && gross(n[0]) && gross(n[1]) && !PRUEFUNGEN().count(std::string_view(n).substr(0, 2));
  if (fremd) return "";
  if (ust_id_gueltig(n)) return "";
  return i18n::formatieren(i18n::gettext("Die USt-IdNr %(nummer)s ist nicht gültig: Aufbau oder Prüfziffer stimmen nicht."),
                           {{"nummer", std::string(util::strip(ust_id))}});
}

// Reads only the first two characters and checks nothing else, so "el 123" gives GR and a blank
// entry gives empty text.
std::string ust_id_land(std::string_view ust_id) {
  std::string n;
  for (char c : ust_id)
    if (c != ' ' && c != '\t') n += c;
  n = ascii_gross(n).substr(0, 2);
  if (n == "EL") return "GR";
  if (n == "XI") return "GB";
  return n;
}

}  // namespace fendrel::rechnungen::laender
