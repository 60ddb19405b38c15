// ING transaction list (export from online banking, one table cell per line)
// and ING current-account statement (booking lines with continuation lines).
#include <algorithm>

#include "fendrel/bank/leser.hpp"
#include "fendrel/bank/leser_intern.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::bank {

using namespace intern;
using util::Decimal;

// ------------------------------------------------------------ transaction list

namespace {

// Written as i + 1 < size so that an empty list does not wrap around below zero.
bool zwei_daten_hintereinander(const std::vector<std::string>& z) {
  for (size_t i = 0; i + 1 < z.size(); ++i)
    if (volles_datum(z[i]) && volles_datum(z[i + 1])) return true;
  return false;
}

// Blank lines are kept, so two dates with a blank line between them are not neighbours.
std::vector<std::string> getrimmte_zeilen(std::string_view text) {
  std::vector<std::string> out;
  for (auto z : zeilen(text)) out.push_back(util::strip(z));
  return out;
}

}  // namespace

bool erkennt_ing_umsatz(std::string_view text) {
  if (!enthaelt(text, "Umsatzanzeige") || !enthaelt(text, "ING-DiBa")) return false;
  // A text with a CSV header is refused here even if it carries both words, since this reader
  // expects one table cell per line.
  if (erkennt_csv(text)) return false;
  return zwei_daten_hintereinander(getrimmte_zeilen(text));
}

Auszug lies_ing_umsatz(std::string_view text) {
  Auszug a;
  a.profil = "ing_umsatzanzeige";
  a.bank = "ING-DiBa AG";
  a.iban = iban_aus(text);
  const std::vector<std::string> z = getrimmte_zeilen(text);
  const size_t n = z.size();
  // Facts of each line, computed once.
  std::vector<char> datum(n), betragszeile(n);
  for (size_t k = 0; k < n; ++k) {
    datum[k] = volles_datum(z[k]);
    // Both conditions are needed: an amount without the euro sign may be part of a purpose text
    // and must not end the block.
    betragszeile[k] = enthaelt(z[k], "€") && !deutsche_betraege(z[k]).empty();
  }
  // Two dates in a row, booking date and value date, mark the start of a booking.
  auto datumspaar = [&](size_t k) { return k + 1 < n && datum[k] && datum[k + 1]; };

  size_t ohne_betrag_bis = 0;  // a block starting before this line has no amount line
  size_t i = 0;
  while (i + 1 < n) {
    // The second condition keeps the run time linear: a start whose body begins at or before that
    // line would walk to the same end again.
    if (!datumspaar(i) || i + 2 <= ohne_betrag_bis) {
      ++i;
      continue;
    }
    std::vector<std::string> koerper;
    size_t j = i + 2;
    // Stops at the next date pair as well, so a booking without an amount line does not swallow
    // the one after it.
    while (j < n && !betragszeile[j] && !datumspaar(j)) {
      if (!z[j].empty()) koerper.push_back(z[j]);
      ++j;
    }
    std::vector<Decimal> betraege;
    if (j < n && betragszeile[j]) {
      for (const auto& [von, bis] : deutsche_betraege(z[j]))
        if (auto d = zahl(std::string_view(z[j]).substr(von, bis - von))) betraege.push_back(*d);
    }
    if (betraege.empty()) {
      // Every later start up to j ends at the same place without an amount.
      ohne_betrag_bis = j;
      // Advances by one line only, because the next date pair may start inside the lines just
      // passed.
      ++i;
      continue;
    }
    Buchung b;
    b.buchungsdatum = *datum_de(z[i]);
    b.valuta = datum_de(z[i + 1]);
    // The last amount on the line is the turnover and the one before it the balance: "954,50 €
    // 20,00 €" gives a booking of 20,00 with 954,50 afterwards.
    b.betrag = betraege.back();
    if (betraege.size() >= 2) b.saldo_danach = betraege[betraege.size() - 2];
    // The lines between dates and amount are read by position: first the counterparty, then the
    // booking text, and whatever follows is joined into the purpose.
    if (!koerper.empty()) b.gegenpartei = koerper[0];
    if (koerper.size() > 1) b.buchungstext = koerper[1];
    if (koerper.size() > 2) {
      std::string zweck;
      for (size_t k = 2; k < koerper.size(); ++k) {
        if (!zweck.empty()) zweck += ' ';
        zweck += koerper[k];
      }
      b.zweck = zweck;
    }
    a.buchungen.push_back(std::move(b));
    i = j + 1;
  }
  salden_aus_kette(a);
  return a;
}

// ------------------------------------------------------------ current account

namespace {

// The parts of a booking line as text, cut out by shape only; buchung_aus turns them into values.
struct IngZeile {
  std::string datum;
  std::string text;
  std::string betrag;
};

bool ascii_ziffer(char32_t c) { return c >= U'0' && c <= U'9'; }

// A trimmed line "dd.mm.yyyy <booking text> <amount>" whose amount is
// -?\d{1,3}(\.\d{3})*,\d{2}; glued: the amount followed directly by one or
// two digits of the neighbouring column (which are dropped).
std::optional<IngZeile> ing_zeile(std::string_view zeile, bool verklebt) {
  if (zeile.size() < 14) return std::nullopt;
  // Positions below count characters, not bytes, so an umlaut in the booking text or a special
  // space does not shift them.
  const std::u32string z = util::to_u32(zeile);
  if (z.size() < 14) return std::nullopt;
  for (size_t k : {0, 1, 3, 4, 6, 7, 8, 9})
    if (!ascii_ziffer(z[k])) return std::nullopt;
  if (z[2] != U'.' || z[5] != U'.' || !util::is_space(z[10])) return std::nullopt;
  // The amount is the last word, so the search runs backwards. It stops at position 10 at the
  // latest, which is known to be white space.
  size_t w = z.size();  // last white space
  while (w > 10 && !util::is_space(z[w - 1])) --w;
  if (w == z.size()) return std::nullopt;  // line ends in white space: not trimmed
  --w;
  if (w < 12) return std::nullopt;  // white space, text, white space
  const std::u32string token = z.substr(w + 1);

  size_t p = 0;
  if (p < token.size() && token[p] == U'-') ++p;
  size_t lauf = 0;
  while (p < token.size() && ascii_ziffer(token[p])) ++p, ++lauf;
  // One to three digits before the first point: "1.234,56" fits, "1234,56" does not.
  if (lauf < 1 || lauf > 3) return std::nullopt;
  while (p + 3 < token.size() && token[p] == U'.' && ascii_ziffer(token[p + 1]) && ascii_ziffer(token[p + 2]) &&
         ascii_ziffer(token[p + 3]))
    p += 4;
  if (p >= token.size() || token[p] != U',') return std::nullopt;
  const size_t komma = p++;
  size_t nachkomma = 0;
  while (p < token.size() && ascii_ziffer(token[p])) ++p, ++nachkomma;
  if (p != token.size()) return std::nullopt;
  // The two modes exclude each other, so a line is never both a regular and a glued booking. Two
  // decimals are regular, three or four mean glued digits.
  if (verklebt ? (nachkomma < 3 || nachkomma > 4) : nachkomma != 2) return std::nullopt;

  IngZeile out;
  out.datum = util::from_u32(z.substr(0, 10));
  std::string text = util::strip(util::from_u32(z.substr(10, w - 10)));
  if (text.empty()) text = " ";  // only white space between date and amount
  out.text = text;
  // Keeps the comma and two decimals: "-1.234,567" becomes "-1.234,56". For a regular amount this
  // is the whole word.
  out.betrag = util::from_u32(token.substr(0, komma + 3));
  return out;
}

// The booking text: its first word is the posting text, the rest the counterparty.
void teile_buchungstext(const std::string& text, Buchung& b) {
  const auto sp = text.find(' ');
  b.buchungstext = nicht_leer(text.substr(0, sp));
  b.gegenpartei = sp == std::string::npos ? std::nullopt : nicht_leer(util::strip(text.substr(sp + 1)));
}

// The shape test accepts digits that form no date, such as "99.99.2024", so the result is empty
// when date or amount cannot be read.
std::optional<Buchung> buchung_aus(const IngZeile& z) {
  const auto datum = datum_de(z.datum);
  const auto betrag = zahl(std::string_view(z.betrag));
  if (!datum || !betrag) return std::nullopt;
  Buchung b;
  b.buchungsdatum = *datum;
  b.betrag = *betrag;
  teile_buchungstext(z.text, b);
  return b;
}

// Tests the shape only. The ten characters are plain ASCII, so the caller may cut at byte 10
// without splitting a character.
bool beginnt_mit_datum(std::string_view s) {
  if (s.size() < 10) return false;
  for (size_t k : {0, 1, 3, 4, 6, 7, 8, 9})
    if (s[k] < '0' || s[k] > '9') return false;
  return s[2] == '.' && s[5] == '.';
}

const util::Regex& re_alter_saldo() {
  static const util::Regex re(R"(Alter Saldo\s+(-?[0-9.]+,[0-9]{2}))");
  return re;
}
const util::Regex& re_neuer_saldo() {
  static const util::Regex re(R"(Neuer Saldo\s+(-?[0-9.]+,[0-9]{2}))");
  return re;
}
const util::Regex& re_kontonummer() {
  static const util::Regex re(R"(Girokonto\s+Nummer\s+([0-9]+))");
  return re;
}

}  // namespace

bool erkennt_ing_giro(std::string_view text) {
  if (!enthaelt(text, "Girokonto") && !enthaelt(text, "ING-DiBa")) return false;
  // A fee overview is turned away unless the text also contains "Kontoauszug".
  if (enthaelt(text, "Entgeltaufstellung") && !enthaelt(text, "Kontoauszug")) return false;
  for (auto z : zeilen(text)) {
    const std::string t = util::strip(z);
    // Glued lines count too, so a statement is still recognised when all its booking lines are
    // glued.
    if (ing_zeile(t, false) || ing_zeile(t, true)) return true;
  }
  return false;
}

std::optional<std::string> ing_inhaber(std::string_view text) {
  std::vector<std::string> z;
  for (auto zeile : zeilen(text)) z.push_back(util::strip(zeile));
  for (size_t k = 0; k < z.size(); ++k) {
    // The holder stands above the bank's own line; if nothing usable is found there, the next such
    // line is tried.
    if (!beginnt_mit(z[k], "ING-DiBa AG")) continue;
    std::vector<std::string> gesammelt;
    // Looks at up to six lines above, from the nearest upwards.
    for (size_t j = k; j > 0 && k - j < 6;) {
      --j;
      const std::string& l = z[j];
      if (l.empty() || hat_ziffer(l)) {
        // Blank lines and lines with digits, such as a street or postcode, are skipped until the
        // first name line; after that they end the name.
        if (gesammelt.empty()) continue;
        break;
      }
      gesammelt.push_back(l);
      if (gesammelt.size() == 3) break;
    }
    if (gesammelt.empty()) continue;
    std::string name;
    // Collected from bottom to top, so it is put together in reverse.
    for (auto it = gesammelt.rbegin(); it != gesammelt.rend(); ++it) {
      if (!name.empty()) name += ' ';
      name += *it;
    }
    return util::truncate_cp(name, 120);
  }
  return std::nullopt;
}

Auszug lies_ing_giro(std::string_view text) {
  Auszug a;
  a.profil = "ing_giro";
  a.bank = "ING-DiBa AG";
  a.iban = iban_aus(text);
  a.inhaber = ing_inhaber(text);
  if (auto m = re_kontonummer().search(text)) a.kontonummer = m->str(1);

  std::optional<Buchung> offen;
  std::vector<std::string> zweck_zeilen;
  // Moves the open booking with its collected purpose lines into the list and resets both. It does
  // nothing when none is open, so it may be called at every boundary.
  auto schliessen = [&] {
    if (!offen) return;
    std::string zweck;
    for (const auto& z : zweck_zeilen) {
      if (!zweck.empty()) zweck += ' ';
      zweck += z;
    }
    offen->zweck = nicht_leer(zweck);
    a.buchungen.push_back(std::move(*offen));
    offen.reset();
    zweck_zeilen.clear();
  };

  for (auto roh : zeilen(text)) {
    const std::string t = util::strip(roh);
    if (auto bz = ing_zeile(t, false)) {
      // Must run before `offen` is overwritten, or the booking above would be lost.
      schliessen();
      // Stays empty if the line cannot be read; the lines that follow are then dropped until the
      // next booking line.
      offen = buchung_aus(*bz);
      continue;
    }
    // A line with a glued amount is a booking of its own (taken by the second
    // pass), never part of the booking above it.
    if (ing_zeile(t, true)) {
      schliessen();
      continue;
    }
    if (!offen || t.empty()) continue;
    if (beginnt_mit(t, "Referenz:")) {
      offen->referenz = nicht_leer(util::strip(std::string_view(t).substr(t.find(':') + 1)));
      continue;
    }
    if (beginnt_mit(t, "Mandat:")) continue;
    std::string rest = t;
    if (beginnt_mit_datum(t)) {
      // The first continuation line that starts with a date gives the value date. "02.01.2024
      // Rechnung 17" sets it and leaves "Rechnung 17" for the purpose; later dates at a line start
      // are only cut off.
      if (!offen->valuta) {
        const auto woerter = util::split_whitespace(t);
        if (!woerter.empty()) offen->valuta = datum_de(woerter[0]);
      }
      rest = util::strip(std::string_view(t).substr(10));
    }
    if (!rest.empty()) zweck_zeilen.push_back(rest);
  }
  // The last booking has no following line that would close it.
  schliessen();

  if (auto m = re_alter_saldo().search(text)) a.saldo_start = zahl(m->group(1));
  if (auto m = re_neuer_saldo().search(text)) a.saldo_ende = zahl(m->group(1));
  // Needs both balances and the regular bookings, so it comes after them.
  if (!a.saldo_geht_auf()) repariere_verklebte(a, text);
  // After the repair, so that a booking it adds lies inside the period.
  zeitraum_aus_buchungen(a);
  return a;
}

void repariere_verklebte(Auszug& a, std::string_view text) {
  if (!a.saldo_start || !a.saldo_ende) return;
  std::vector<Buchung> kandidaten;
  for (auto roh : zeilen(text)) {
    if (auto z = ing_zeile(util::strip(roh), true))
      if (auto b = buchung_aus(*z)) kandidaten.push_back(std::move(*b));
  }
  if (kandidaten.empty()) return;
  // What the bookings read so far leave unexplained: from 1.000,00 to 900,00 with a sum of -60,00,
  // -40,00 is missing.
  const Decimal fehlt = *a.saldo_ende - *a.saldo_start - a.summe();
  Decimal summe;
  for (const auto& b : kandidaten) summe += b.betrag;
  const std::string anzahl = std::to_string(kandidaten.size());
  // All glued lines are accepted together or not at all. Their sum has to match the gap within
  // 0.02; otherwise the list stays unchanged and only a note is added.
  if ((summe - fehlt).abs() > Decimal::from_parts(2, 2)) {
    a.hinweise.push_back("Saldo geht nicht auf (" + fehlt.to_scientific_string() + " fehlen); " + anzahl +
                         " Zeile(n) mit verklebtem Betrag gefunden, aber sie erklären die Differenz nicht.");
    return;
  }
  for (auto& b : kandidaten) a.buchungen.push_back(std::move(b));
  // The added bookings stand at the end and have to move to their dates. The stable sort keeps the
  // order within a day, with the added ones after those already there.
  std::stable_sort(a.buchungen.begin(), a.buchungen.end(),
                   [](const Buchung& x, const Buchung& y) { return x.buchungsdatum < y.buchungsdatum; });
  a.hinweise.push_back(anzahl + " Zeile(n) mit verklebter Ziffer im Betrag gelesen, die Saldokette bestätigt die Werte.");
}

}  // namespace fendrel::bank
