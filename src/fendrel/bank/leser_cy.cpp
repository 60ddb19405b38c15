// Eurobank Cyprus statements: day blocks whose amounts are printed without
// sign, turnover and balance in either order; the balance chain decides.
#include <algorithm>

#include "fendrel/bank/leser.hpp"
#include "fendrel/bank/leser_intern.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::bank {

using namespace intern;
using util::Decimal;
namespace chr = std::chrono;

namespace {

// Matches the word also when it is printed with spaces between its letters. Like the other
// patterns here it is built once, at the first call.
const util::Regex& re_summe() {
  static const util::Regex re(R"(T\s*O\s*T\s*A\s*L\s*S|ΣΥΝΟΛ)", util::re_icase);
  return re;
}
// Used with fullmatch, so only a line consisting of nothing else counts, such as "1/3".
const util::Regex& re_seite() {
  static const util::Regex re(R"([0-9]{1,2}/[0-9]{1,2})");
  return re;
}
const util::Regex& re_uebertrag() {
  static const util::Regex re(R"(CARRIED\s+FORWARD|BALANCE\s+C/F|ΜΕΤΑΦΕΡΟΜΕΝΟ)", util::re_icase);
  return re;
}
// The word boundaries keep longer digit runs whole: "123456" matches, "1234567" does not.
const util::Regex& re_sechs_ziffern() {
  static const util::Regex re(R"(\b[0-9]{6}\b)");
  return re;
}
// Also matches the empty string. A line of digits, separators and white space alone carries no
// description.
const util::Regex& re_nur_zeichen() {
  static const util::Regex re(R"([0-9/@.,\-\s]*)");
  return re;
}
// Has no ignore-case flag, so the caller passes upper-case text.
const util::Regex& re_herkunft() {
  static const util::Regex re(R"(\bCY[0-9]{2}[A-Z0-9 ]{10}|\bCYPRUS\b)");
  return re;
}
const util::Regex& re_datum_voll() {
  static const util::Regex re(R"([0-9]{2}/[0-9]{2}/[0-9]{4})");
  return re;
}
// Three to 40 characters starting with a capital; lower-case letters and Greek script do not fit.
const util::Regex& re_namensform() {
  static const util::Regex re(R"([A-Z][A-Z0-9 &.'\-]{2,39})");
  return re;
}
// Searched anywhere in the line, so longer words are hit too: "EUROBANK" is refused because of
// EURO.
const util::Regex& re_unbrauchbar() {
  static const util::Regex re(
      R"(STATEMENT|ACCOUNT|IBAN|CURRENT|SAVINGS|EURO|BRANCH|CYPRUS|PAGE|DATE|TYPE|CURRENCY|INTEREST|BALANCE|)"
      R"(PENALTY|DEBIT|CREDIT|TOTAL|CHARGES|FORWARD|FEES?\b)",
      util::re_icase);
  return re;
}
const util::Regex& re_kontoart() {
  static const util::Regex re(R"(\b(?:CURRENT|SAVINGS|NOTICE|DEPOSIT)\s+ACCOUNT\b)", util::re_icase);
  return re;
}
const util::Regex& re_drei_gross() {
  static const util::Regex re(R"([A-Z]{3})");
  return re;
}

// The page pattern must fill the line, the other two may stand anywhere in it.
bool schliesst_block(std::string_view z) {
  return re_summe().search(z) || re_seite().fullmatch(z) || re_uebertrag().search(z);
}

bool ziffer(char c) { return c >= '0' && c <= '9'; }

// "dd/mm" at the start, not followed by another "/"; the rest after white space.
std::optional<std::pair<std::string, std::string>> blockanfang(const std::string& z) {
  if (z.size() < 5 || !ziffer(z[0]) || !ziffer(z[1]) || z[2] != '/' || !ziffer(z[3]) || !ziffer(z[4]))
    return std::nullopt;
  // A full date such as "05/03/2024" does not open a block.
  if (z.size() > 5 && z[5] == '/') return std::nullopt;
  const int tag = (z[0] - '0') * 10 + (z[1] - '0');
  const int monat = (z[3] - '0') * 10 + (z[4] - '0');
  if (tag < 1 || tag > 31 || monat < 1 || monat > 12) return std::nullopt;
  return std::make_pair(z.substr(0, 5), util::strip(std::string_view(z).substr(5)));
}

// deutsche_betraege gives start and end positions within the line; pieces that zahl cannot read
// are left out.
std::vector<Decimal> betraege_in(std::string_view zeile) {
  std::vector<Decimal> out;
  for (const auto& [von, bis] : deutsche_betraege(zeile))
    if (auto d = zahl(zeile.substr(von, bis - von))) out.push_back(*d);
  return out;
}

// The shape alone would accept "A 12", so three capitals in a row are required as well, and no
// word of the statement's own headings may occur.
bool brauchbarer_name(const std::string& t) {
  return re_namensform().fullmatch(t) && re_drei_gross().search(t) && !re_unbrauchbar().search(t);
}

// The new balances of every (turnover, new balance) pair of a block that
// fits the previous balance within 0.005, in the order they are tried:
// each amount as turnover against each other amount as new balance.
// A day block holds a handful of amounts; pairing looks at the first 64 so
// that a text with thousands of numbers on one line cannot stall a run.
std::vector<Decimal> passende_salden(const std::vector<Decimal>& betraege, const Decimal& vorher) {
  static const Decimal toleranz = Decimal::from_parts(5, 3);
  const size_t n = std::min<size_t>(betraege.size(), 64);
  std::vector<Decimal> out;
  // The amounts carry no sign, so the size of the balance change is compared with the turnover.
  // That covers both directions: after 1.000,00 a turnover of 50,00 fits 1.050,00 and also 950,00.
  for (size_t t = 0; t < n; ++t)
    for (size_t s = 0; s < n; ++s) {
      // Compares positions, not values: after 0,00 the amounts 100,00 and 100,00 are a valid
      // turnover and balance.
      if (s == t) continue;
      if (((betraege[s] - vorher).abs() - betraege[t]).abs() <= toleranz &&
          std::find(out.begin(), out.end(), betraege[s]) == out.end())
        out.push_back(betraege[s]);
    }
  return out;
}

}  // namespace

// After a closing line everything is ignored until the next date line, which keeps totals, page
// numbers and page headings out of the last block.
std::vector<CyBlock> cy_bloecke(std::string_view text) {
  std::vector<CyBlock> bloecke;
  bool offen = false;
  for (auto roh : zeilen(text)) {
    const std::string z = util::strip(roh);
    if (z.empty()) continue;
    // Asked before the date test, so a dated line that says "carried forward" closes the block
    // instead of opening one. A line holding only "05/03" counts as a page number.
    if (schliesst_block(z)) {
      offen = false;
      continue;
    }
    if (auto anfang = blockanfang(z)) {
      // The rest of the date line becomes the block's first line, so `zeilen` is never empty and
      // lies_eurobank_cy may call front() on it.
      bloecke.push_back({anfang->first, {anfang->second}});
      offen = true;
      continue;
    }
    if (offen) bloecke.back().zeilen.push_back(z);
  }
  return bloecke;
}

std::vector<Decimal> cy_betraege(const std::vector<std::string>& zeilen_) {
  std::vector<Decimal> out;
  for (const auto& z : zeilen_)
    for (auto& d : betraege_in(z)) out.push_back(d);
  return out;
}

std::string cy_text(const std::vector<std::string>& zeilen_) {
  std::string out;
  for (const auto& z : zeilen_) {
    std::string t;
    size_t pos = 0;
    for (const auto& [von, bis] : deutsche_betraege(z)) {
      // Relies on the ranges being in ascending order without overlap. Each amount is replaced by
      // a space so that the words around it do not run together.
      t.append(z, pos, von - pos);
      t += ' ';
      pos = bis;
    }
    t.append(z, pos, std::string::npos);
    // Runs after the amounts are cut out; the white space left by both removals is then collapsed.
    t = leerraum_zusammen(re_sechs_ziffern().sub("", t));
    if (t.empty() || re_nur_zeichen().fullmatch(t)) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

bool erkennt_eurobank_cy(std::string_view text) {
  if (!re_herkunft().search(util::upper(kopf(text, 3000)))) return false;
  const auto bloecke = cy_bloecke(text);
  size_t mit_zwei = 0;
  for (const auto& b : bloecke)
    if (cy_betraege(b.zeilen).size() >= 2) ++mit_zwei;
  // At least two blocks with two amounts, and at least half of all blocks: 3 of 6 is enough, 3 of
  // 7 is not.
  return mit_zwei >= 2 && mit_zwei * 2 >= bloecke.size();
}

std::optional<std::string> cy_inhaber(std::string_view text) {
  std::vector<std::string> z;
  const std::string anfang = kopf(text, 2500);  // the lines point into it
  for (auto roh : zeilen(anfang)) z.push_back(util::strip(roh));
  for (const auto& l : z) {
    if (!re_kontoart().search(l)) continue;
    // The account type has to go before the check, since its words are on the refused list:
    // "MUSTER LTD CURRENT ACCOUNT" becomes "MUSTER LTD".
    const std::string rest = leerraum_zusammen(re_kontoart().sub("", l));
    if (brauchbarer_name(rest)) return rest;
  }
  // Second choice when no line names an account type together with a usable name: the first line
  // of the opening part that looks like a name.
  for (const auto& l : z) {
    const size_t n = util::codepoint_length(l);
    if (n >= 3 && n <= 40 && brauchbarer_name(l)) return l;
  }
  return std::nullopt;
}

std::optional<Decimal> cy_uebertrag(std::string_view text) {
  std::vector<std::string> z;
  for (auto roh : zeilen(text)) {
    std::string t = util::strip(roh);
    // Blank lines are dropped so that z[i + 1] below is the next printed line.
    if (!t.empty()) z.push_back(std::move(t));
  }
  for (size_t i = 0; i < z.size(); ++i) {
    if (!re_uebertrag().search(z[i])) continue;
    auto betraege = betraege_in(z[i]);
    // The amount may stand on the line after the words. If neither line has one, the search goes
    // on to the next mention.
    if (betraege.empty() && i + 1 < z.size()) betraege = betraege_in(z[i + 1]);
    if (!betraege.empty()) return betraege.back();
  }
  return std::nullopt;
}

namespace {

// A day block with a date and at least one amount.
struct Tag {
  Datum gebucht;
  std::vector<Decimal> betraege;
  // Points into the block list of lies_eurobank_cy, which must outlive the Tag and must not grow
  // meanwhile.
  const CyBlock* block;
};

// The balance after day block k. For money going out both readings of a
// block fit the previous balance (turnover 45,50 and balance 954,50 after
// 1.000,00, or turnover 954,50 and balance 45,50), so the column order
// alone cannot decide; the next day block, or for the last one the
// carried-forward balance, tells which balance the bank printed.
std::optional<Decimal> neuer_saldo(const std::vector<Tag>& tage, size_t k, const Decimal& vorher,
                                   const std::optional<Decimal>& uebertrag) {
  const std::vector<Decimal> kandidaten = passende_salden(tage[k].betraege, vorher);
  if (kandidaten.empty()) return std::nullopt;
  // Usual for money coming in: after 1.000,00 the amounts 50,00 and 1.050,00 fit in one way only.
  if (kandidaten.size() == 1) return kandidaten.front();
  static const Decimal toleranz = Decimal::from_parts(5, 3);
  // If the next block holds 20,00 and 934,50, it fits 954,50 but not 45,50, so 954,50 is chosen.
  // Only one block ahead is looked at.
  for (const Decimal& c : kandidaten) {
    const bool passt = k + 1 < tage.size() ? !passende_salden(tage[k + 1].betraege, c).empty()
                                           : uebertrag && (c - *uebertrag).abs() <= toleranz;
    if (passt) return c;
  }
  // Nothing decides, so the first one tried is taken. With 45,50 printed before 954,50 that is
  // 954,50, the reading with the turnover in front.
  return kandidaten.front();
}

}  // namespace

Auszug lies_eurobank_cy(std::string_view text) {
  Auszug a;
  a.profil = "eurobank_cy";
  a.bank = "Eurobank Cyprus";
  a.iban = iban_aus(text);
  a.inhaber = cy_inhaber(text);

  // Day blocks print only day and month; the first readable full date at the top supplies the
  // year. Without it no block gets a date and no bookings result.
  std::optional<int> jahr;
  const std::string anfang = kopf(text, 600);  // outlives the matches that point into it
  for (const auto& m : re_datum_voll().finditer(anfang)) {
    if (auto d = datum_de(m.group())) {
      jahr = static_cast<int>(d->year());
      a.bis = d;
      break;
    }
  }

  const std::vector<CyBlock> bloecke = cy_bloecke(text);
  std::vector<Tag> tage;
  for (const CyBlock& block : bloecke) {
    if (!jahr) break;
    const auto gebucht = datum_de(block.schluessel, jahr);
    auto betraege = cy_betraege(block.zeilen);
    // Blocks without amounts are dropped here, so that "the next day block" in neuer_saldo is one
    // that can be checked.
    if (!gebucht || betraege.empty()) continue;
    tage.push_back({*gebucht, std::move(betraege), &block});
  }
  const std::optional<Decimal> uebertrag = cy_uebertrag(text);

  std::optional<Decimal> vorher;
  for (size_t k = 0; k < tage.size(); ++k) {
    const auto& [gebucht, betraege, block] = tage[k];
    const std::string beschreibung = cy_text(block->zeilen);
    const std::string gross = util::upper(beschreibung);

    if (!a.saldo_start) {
      const bool vortrag = enthaelt(gross, "B/F") || enthaelt(gross, "ΜΕΤΑΦΟΡΑ");
      // An opening line is known by its words or by printing the same amount twice. It sets the
      // start of the chain and is not a booking.
      if (vortrag || (betraege.size() >= 2 && betraege[0] == betraege[1])) {
        a.saldo_start = betraege.back();
        a.von = gebucht;
        vorher = betraege.back();
        continue;
      }
    }

    const std::string iso = iso_datum(gebucht);
    // No opening balance so far: the block's last amount is taken as the balance and only a note
    // is left, because without a previous balance the sign of the turnover is unknown.
    if (!vorher) {
      if (betraege.size() >= 2) {
        a.hinweise.push_back(iso + ": erster Saldo unbekannt, Zeile übersprungen");
        vorher = betraege.back();
        continue;
      }
    } else if (const auto neu = neuer_saldo(tage, k, *vorher, uebertrag)) {
      Buchung b;
      b.buchungsdatum = gebucht;
      // The sign comes from the balances: 954,50 after 1.000,00 gives -45,50.
      b.betrag = *neu - *vorher;
      b.saldo_danach = neu;
      b.buchungstext = nicht_leer(util::truncate_cp(cy_text({block->zeilen.front()}), 200));
      // The first line may hold nothing but amounts; then the text of the whole block stands in.
      if (!b.buchungstext) b.buchungstext = nicht_leer(util::truncate_cp(beschreibung, 200));
      const std::vector<std::string> andere(block->zeilen.begin() + 1, block->zeilen.end());
      b.gegenpartei = nicht_leer(util::truncate_cp(cy_text(andere), 120));
      a.buchungen.push_back(std::move(b));
      vorher = neu;
      continue;
    }
    // Reached when no pair fits the previous balance, or when a single amount comes before any
    // balance is known. `vorher` stays as it was, so the next block is checked against the last
    // accepted balance.
    const std::string was = beschreibung.empty() ? "Zeile" : util::truncate_cp(beschreibung, 40);
    a.hinweise.push_back(iso + ": " + was + ": Saldosprung passt nicht zum Betrag");
  }

  a.saldo_ende = uebertrag;
  // The substitute is the balance of the last booking, so it agrees with the chain by
  // construction; the note tells the reader that the foot of the statement did not confirm it.
  if (!a.saldo_ende && !a.buchungen.empty()) {
    a.saldo_ende = a.buchungen.back().saldo_danach;
    a.hinweise.push_back("Endsaldo nur aus der letzten Buchung, kein Übertrag am Fuß");
  }
  zeitraum_aus_buchungen(a);
  return a;
}

}  // namespace fendrel::bank
