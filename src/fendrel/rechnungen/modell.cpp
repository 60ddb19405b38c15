/*
 * Builds a checked invoicing document from a plain set of fields and derives its amounts from
 * them. The constructor first checks the parts on their own, then adds up lines, allowances, taxes
 * and deductions into stored results, and last applies the rules that need those results. A built
 * document is not edited in place: a change or a cancellation copies the fields and goes through
 * the constructor again. The small functions around this translate between kinds and their words,
 * read typed numbers and keep rounding in one place.
 */
#include "fendrel/rechnungen/modell.hpp"

#include <algorithm>
#include <chrono>

#include "fendrel/core/i18n.hpp"
#include "fendrel/rechnungen/laender.hpp"
#include "fendrel/rechnungen/texte.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::rechnungen {

namespace {

using i18n::_;

// `satz` is the translated sentence.
[[noreturn]] void abweisen(const std::string& satz) { throw Ungueltig(satz); }

const Decimal NULL_CENT = Decimal::from_cents(0);
const Decimal HUNDERT = 100;

// The percentage of an amount, exact until the one rounding to cents.
Decimal prozent_von(const Decimal& betrag, const Decimal& prozent) {
  // Raising the scale by two divides by 100 without losing a digit. For 33.33 at 19 percent,
  // 633.27 becomes 6.3327 and rounds to 6.33.
  Decimal produkt = betrag * prozent;
  return runden(Decimal::from_parts(produkt.coefficient(), produkt.scale() + 2));
}

// Text made only of blanks counts as empty, so a required name cannot be satisfied with spaces.
bool leer(std::string_view s) { return util::strip(s).empty(); }

template <class T>
bool alle_gleich(const std::vector<T>& a, const std::vector<T>& b) {
  // The size test must come first: this form of std::equal walks all of a and would read past the
  // end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// --- words of the kinds ---

std::string_view text_von(Steuerstatus v) {
  // These words are also what steuerstatus_aus matches against, so changing one makes values
  // written with the old word unreadable. The empty result after the switch is reached only by a
  // value outside the enumerators.
  switch (v) {
    case Steuerstatus::regel: return "regel";
    case Steuerstatus::kleinunternehmer: return "kleinunternehmer";
    case Steuerstatus::privat: return "privat";
  }
  return "";
}
std::string_view text_von(Art v) {
  switch (v) {
    case Art::rechnung: return "rechnung";
    case Art::storno: return "storno";
    case Art::angebot: return "angebot";
    case Art::mahnung: return "mahnung";
  }
  return "";
}
std::string_view text_von(Steuerfall v) {
  // steuerhinweis builds its text key from these words too, so renaming one needs a matching key
  // in the texts.
  switch (v) {
    case Steuerfall::inland: return "inland";
    case Steuerfall::reverse_charge: return "reverse_charge";
    case Steuerfall::ig_lieferung: return "ig_lieferung";
    case Steuerfall::nicht_steuerbar: return "nicht_steuerbar";
  }
  return "";
}
std::string_view text_von(Rechnungsart v) {
  switch (v) {
    case Rechnungsart::normal: return "normal";
    case Rechnungsart::abschlag: return "abschlag";
    case Rechnungsart::schluss: return "schluss";
  }
  return "";
}
std::string_view text_von(Korrektur v) {
  switch (v) {
    case Korrektur::voll: return "voll";
    case Korrektur::teil: return "teil";
    case Korrektur::gutschrift: return "gutschrift";
  }
  return "";
}

std::optional<Steuerstatus> steuerstatus_aus(std::string_view t) {
  // Reading back goes through text_von, so each word is written down once. The list does not grow
  // by itself: a new enumerator must be added here as well, or its word is not recognised.
  // Matching is exact, including case.
  for (auto v : {Steuerstatus::regel, Steuerstatus::kleinunternehmer, Steuerstatus::privat})
    if (text_von(v) == t) return v;
  return std::nullopt;
}
std::optional<Art> art_aus(std::string_view t) {
  for (auto v : {Art::rechnung, Art::storno, Art::angebot, Art::mahnung})
    if (text_von(v) == t) return v;
  return std::nullopt;
}
Steuerfall steuerfall_aus(std::string_view t) {
  for (auto v : {Steuerfall::inland, Steuerfall::reverse_charge, Steuerfall::ig_lieferung, Steuerfall::nicht_steuerbar})
    if (text_von(v) == t) return v;
  // abweisen does not return, which is why no value follows the loop.
  abweisen(_("Diese steuerliche Behandlung gibt es nicht."));
}
Rechnungsart rechnungsart_aus(std::string_view t) {
  for (auto v : {Rechnungsart::normal, Rechnungsart::abschlag, Rechnungsart::schluss})
    if (text_von(v) == t) return v;
  abweisen(_("Diese Rechnungsart gibt es nicht."));
}
Korrektur korrektur_aus(std::string_view t) {
  for (auto v : {Korrektur::voll, Korrektur::teil, Korrektur::gutschrift})
    if (text_von(v) == t) return v;
  abweisen(_("Diese Korrektur gibt es nicht."));
}

namespace {

// Digits in groups of three after a first group of one to three: "1", "12.345", "1.234.567".
bool gruppiert(std::string_view ganz, char trenner) {
  // gruppe counts the digits since the last separator; erste holds until the first separator is
  // seen.
  std::size_t gruppe = 0;
  bool erste = true;
  for (char c : ganz) {
    if (c == trenner) {
      // A separator closes a group: the first may have one to three digits, later ones exactly
      // three. "1.23.456" fails at the second dot with a group of two, and a leading separator
      // fails with a group of zero.
      if (gruppe == 0 || (erste && gruppe > 3) || (!erste && gruppe != 3)) return false;
      erste = false;
      gruppe = 0;
    } else if (c >= '0' && c <= '9') {
      ++gruppe;
    } else {
      return false;
    }
  }
  // The last group has no separator behind it, so it is judged here. Without any separator, any
  // number of digits above zero passes.
  return erste ? gruppe > 0 : gruppe == 3;
}

}  // namespace

std::optional<Decimal> eingabe_zahl(std::string_view eingabe) {
  std::string t;
  for (char c : eingabe)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') t += c;
  // A no-break or narrow no-break space between thousands, as some keyboards type it.
  for (const std::string_view nbsp : {std::string_view("\xC2\xA0"), std::string_view("\xE2\x80\xAF")})
    for (auto p = t.find(nbsp); p != std::string::npos; p = t.find(nbsp)) t.erase(p, nbsp.size());
  if (t.empty()) return std::nullopt;
  std::string zeichen;
  // Only one leading sign is taken. A second one, or one at the end, stays in the text and fails
  // the digit test below.
  if (t.front() == '-' || t.front() == '+') {
    if (t.front() == '-') zeichen = "-";
    t.erase(0, 1);
  }
  const auto komma = t.rfind(','), punkt = t.rfind('.');
  // The last separator is the decimal one when both kinds stand; a single kind
  // standing once is the decimal separator; several of one kind group thousands.
  char dezimal = 0, tausend = 0;
  if (komma != std::string::npos && punkt != std::string::npos) {
    dezimal = komma > punkt ? ',' : '.';
    tausend = komma > punkt ? '.' : ',';
  } else if (komma != std::string::npos || punkt != std::string::npos) {
    const char sep = komma != std::string::npos ? ',' : '.';
    if (std::count(t.begin(), t.end(), sep) == 1)
      dezimal = sep;
    else
      tausend = sep;
  }
  std::string ganz = t, rest;
  if (dezimal) {
    const auto at = t.rfind(dezimal);
    ganz = t.substr(0, at);
    rest = t.substr(at + 1);
    // A decimal separator needs digits after it, so "5," is no number.
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  }
  // Lets ",5" through as 0.5.
  if (ganz.empty() && !rest.empty()) ganz = "0";
  if (tausend) {
    // Grouping has to be checked before the separators are removed; afterwards "1.23.456" could
    // not be told from a proper number.
    if (!gruppiert(ganz, tausend)) return std::nullopt;
    ganz.erase(std::remove(ganz.begin(), ganz.end(), tausend), ganz.end());
  }
  if (ganz.empty() || ganz.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // Typed trailing zeros are passed on: "1,50" reaches the parser as "1.50".
  return Decimal::parse(zeichen + ganz + (rest.empty() ? "" : "." + rest));
}

Decimal zahl_aus(std::string_view t) {
  auto d = eingabe_zahl(t);
  if (!d) abweisen(_("Menge und Preis müssen Zahlen sein."));
  return *d;
}

// --- fixed tables ---

const std::vector<Decimal>& SAETZE_REGEL() {
  // A local static is built on the first call, so the table is ready even when another file asks
  // for it during its own start-up. The returned reference stays valid until static objects are
  // destroyed at exit.
  static const std::vector<Decimal> s = {19, 7};
  return s;
}

const std::vector<std::string_view>& WAEHRUNGEN() {
  static const std::vector<std::string_view> w = {"EUR", "USD", "GBP", "CHF", "PLN", "CZK", "HUF",
                                                  "RON", "BGN", "SEK", "NOK", "DKK", "TRY", "JPY",
                                                  "CNY", "CAD", "AUD", "AED", "ILS"};
  return w;
}

const std::vector<Einheit>& EINHEITEN() {
  // Position::pruefen accepts only the codes listed here. "C62" is the default unit of a Position,
  // so removing it would refuse each line that leaves the unit unset.
  static const std::vector<Einheit> e = {{"C62", "Stück"}, {"HUR", "Std."}, {"DAY", "Tag"}, {"MON", "Monat"},
                                         {"LS", "pauschal"}, {"KGM", "kg"},  {"GRM", "g"},   {"TNE", "t"},
                                         {"LTR", "l"},       {"MTR", "m"},   {"KMT", "km"},  {"MTK", "m²"},
                                         {"MTQ", "m³"}};
  return e;
}

// The extern declaration in the header gives these constants external linkage. Without it, a const
// at namespace level would be visible in this file only and other users would fail to link.
const std::string_view HINWEIS_19 =
    i18n::vormerken("Steuerfreier Kleinunternehmer gemäß § 19 UStG. Es wird keine Umsatzsteuer berechnet.");
const std::string_view HINWEIS_PRIVAT =
    i18n::vormerken("Rechnung einer Privatperson. Es wird keine Umsatzsteuer ausgewiesen.");

// Knows only the tax case. A domestic document without tax needs "E" instead of "S", which
// Rechnung::kategorie decides before it would come here.
std::string_view kategorie_von(Steuerfall f) {
  switch (f) {
    case Steuerfall::inland: return "S";
    case Steuerfall::reverse_charge: return "AE";
    case Steuerfall::ig_lieferung: return "K";
    case Steuerfall::nicht_steuerbar: return "O";
  }
  return "";
}

std::string_view befreiungscode_von(Steuerfall f) {
  switch (f) {
    case Steuerfall::inland: return "";
    case Steuerfall::reverse_charge: return "VATEX-EU-AE";
    case Steuerfall::ig_lieferung: return "VATEX-EU-IC";
    case Steuerfall::nicht_steuerbar: return "VATEX-EU-O";
  }
  return "";
}

// 0.125 becomes 0.13 and -0.125 becomes -0.13.
Decimal runden(const Decimal& betrag) { return betrag.quantize(2, util::Rounding::half_up); }

// The limits on digits use this count, so 2.50000 passes a limit of four. The floor at 0 keeps a
// negative scale from being returned.
int stellen(const Decimal& wert) { return std::max(0, wert.trimmed().scale()); }

bool genau_gleich(const Decimal& a, const Decimal& b) {
  // 1.5 is coefficient 15 with scale 1, 1.50 is 150 with scale 2, so they differ here although the
  // number is the same.
  return a.coefficient() == b.coefficient() && a.scale() == b.scale();
}
bool genau_gleich(const std::optional<Decimal>& a, const std::optional<Decimal>& b) {
  // Two absent values are equal, one absent value differs from any present one; the order of the
  // tests keeps an empty optional from being read.
  return a.has_value() == b.has_value() && (!a || genau_gleich(*a, *b));
}

// --- the parts ---

void Partei::pruefen() const {
  // Only the country is checked for every party. Tax numbers are required by some tax cases only,
  // so Rechnung::pruefen looks at them.
  if (!laender::gueltig(land)) abweisen(_("Das Land muss ein zweistelliger Ländercode sein, etwa DE, AT oder CY."));
}

// A price of 0 is allowed, a quantity of 0 is not. Together with a discount below 100 percent this
// keeps netto from going below zero, though it can round to 0.00. The rate is not checked here
// because its limits depend on the status, the tax case and the issuer's country.
void Position::pruefen() const {
  if (stellen(menge) > STELLEN || stellen(einzelpreis) > STELLEN)
    throw Ungueltig(i18n::formatieren(_("Menge und Einzelpreis haben höchstens %(n)s Nachkommastellen."),
                                      {{"n", std::to_string(STELLEN)}}));
  if (menge <= 0) abweisen(_("Menge muss größer als null sein."));
  if (einzelpreis < 0) abweisen(_("Negative Preise sind gesperrt (Rabatte und Gutschriften)."));
  auto& e = EINHEITEN();
  if (std::none_of(e.begin(), e.end(), [&](const Einheit& x) { return x.code == einheit; }))
    abweisen(_("Diese Einheit gibt es nicht."));
  if (leer(bezeichnung)) abweisen(_("Jede Position braucht eine Bezeichnung."));
  if (rabatt < 0 || rabatt >= HUNDERT || stellen(rabatt) > 2)
    abweisen(_("Ein Rabatt liegt zwischen 0 und 100 Prozent, mit höchstens zwei Nachkommastellen."));
}

Decimal Position::grundbetrag() const { return runden(menge * einzelpreis); }
// The discount is taken from the amount already rounded, so the three figures of a line add up as
// printed. 1.5 × 0.33 is 0.495, rounded to 0.50; 10 percent of it is 0.05, leaving 0.45 with no
// further rounding.
Decimal Position::rabatt_betrag() const { return prozent_von(grundbetrag(), rabatt); }
Decimal Position::netto() const { return grundbetrag() - rabatt_betrag(); }

bool operator==(const Position& a, const Position& b) {
  // Written out so that decimals are compared with their scale. A new field of Position must be
  // added here by hand, or two lines differing in it count as equal.
  return a.bezeichnung == b.bezeichnung && genau_gleich(a.menge, b.menge) &&
         genau_gleich(a.einzelpreis, b.einzelpreis) && a.einheit == b.einheit && genau_gleich(a.satz, b.satz) &&
         genau_gleich(a.rabatt, b.rabatt);
}

void Nachlass::pruefen() const {
  // Equal presence means both or neither, and both are refused. wert relies on this when it reads
  // prozent without testing it.
  if (prozent.has_value() == betrag.has_value()) abweisen(_("Ein Rabatt oder Zuschlag hat entweder Prozent oder einen Betrag."));
  if (leer(grund)) abweisen(_("Jeder Rabatt und Zuschlag braucht eine Bezeichnung."));
  // Unlike the discount on a line, 100 percent is allowed here: the positions of a rate can be
  // waived entirely.
  if (prozent && (*prozent <= 0 || *prozent > HUNDERT || stellen(*prozent) > 2))
    abweisen(_("Prozent liegen über 0 und höchstens bei 100."));
  if (betrag && (*betrag <= 0 || stellen(*betrag) > 2))
    abweisen(_("Ein fester Rabatt oder Zuschlag ist ein Betrag über 0 in Cent."));
}

Decimal Nachlass::wert(const Decimal& positionssumme) const {
  // The result is positive for allowances and charges alike; rechnen chooses the direction from
  // zuschlag. A fixed amount ignores the position sum.
  return betrag ? *betrag : prozent_von(positionssumme, *prozent);
}

bool operator==(const Nachlass& a, const Nachlass& b) {
  return a.zuschlag == b.zuschlag && a.grund == b.grund && genau_gleich(a.satz, b.satz) &&
         genau_gleich(a.prozent, b.prozent) && genau_gleich(a.betrag, b.betrag);
}

// Adds up the group figures as they are stored and does not compute tax again from rates, so the
// final invoice deducts what the groups state. Without groups the sum is zero.
Decimal Vorrechnung::netto() const {
  Decimal s = NULL_CENT;
  for (const auto& g : gruppen) s += g.basis;
  return s;
}
Decimal Vorrechnung::steuer() const {
  Decimal s = NULL_CENT;
  for (const auto& g : gruppen) s += g.steuer;
  return s;
}
Decimal Vorrechnung::brutto() const { return netto() + steuer(); }

bool operator==(const Gruppe& a, const Gruppe& b) {
  return genau_gleich(a.satz, b.satz) && genau_gleich(a.basis, b.basis) && genau_gleich(a.steuer, b.steuer);
}
bool operator==(const Steuerfest& a, const Steuerfest& b) {
  return genau_gleich(a.satz, b.satz) && genau_gleich(a.steuer, b.steuer);
}

bool operator==(const Vorrechnung& a, const Vorrechnung& b) {
  return a.nummer == b.nummer && a.datum == b.datum && alle_gleich(a.gruppen, b.gruppen);
}

bool operator==(const Felder& a, const Felder& b) {
  // Comparing two documents comes down to this list, since their amounts follow from the fields.
  // The compiler does not notice a field left out, so a new one in Felder has to be added here
  // too.
  return a.nummer == b.nummer && a.datum == b.datum && a.leistungsdatum == b.leistungsdatum &&
         a.faellig == b.faellig && a.aussteller == b.aussteller && a.empfaenger == b.empfaenger &&
         a.status == b.status && alle_gleich(a.positionen, b.positionen) && a.waehrung == b.waehrung &&
         a.storno_von_nummer == b.storno_von_nummer && a.storno_von_datum == b.storno_von_datum && a.art == b.art &&
         a.gueltig_bis == b.gueltig_bis && a.bezug_nummer == b.bezug_nummer && a.bezug_datum == b.bezug_datum &&
         genau_gleich(a.offen, b.offen) && genau_gleich(a.gezahlt, b.gezahlt) &&
         genau_gleich(a.mahnkosten, b.mahnkosten) && genau_gleich(a.zinsen, b.zinsen) &&
         a.mahnstufe == b.mahnstufe && a.text == b.text && a.storno_grund == b.storno_grund &&
         a.sprache == b.sprache && a.steuerfall == b.steuerfall && a.rechnungsart == b.rechnungsart &&
         alle_gleich(a.vorrechnungen, b.vorrechnungen) && a.korrektur == b.korrektur &&
         alle_gleich(a.nachlaesse, b.nachlaesse) && genau_gleich(a.skonto_prozent, b.skonto_prozent) &&
         a.skonto_tage == b.skonto_tage && genau_gleich(a.kurs, b.kurs) && a.kurs_datum == b.kurs_datum &&
         a.kleinbetrag == b.kleinbetrag && a.leistung_von == b.leistung_von &&
         alle_gleich(a.steuer_fest, b.steuer_fest);
}

// --- the document ---

Rechnung::Rechnung(Felder felder) : f_(std::move(felder)) {
  // The order is fixed twice over: it decides which message the user gets, and rechnen relies on
  // parts that have passed their own checks.
  f_.aussteller.pruefen();
  f_.empfaenger.pruefen();
  for (const auto& p : f_.positionen) p.pruefen();
  for (const auto& n : f_.nachlaesse) n.pruefen();
  auto& w = WAEHRUNGEN();
  if (std::find(w.begin(), w.end(), f_.waehrung) == w.end()) abweisen(_("Diese Währung bietet fendrel nicht an."));
  // The exchange rate must be known to be above zero before pruefen runs, because the small-amount
  // check there divides by it.
  if (f_.waehrung != "EUR" && (!f_.kurs || *f_.kurs <= 0 || !f_.kurs_datum))
    abweisen(_("Bei einer Rechnung in fremder Währung gehören Kurs und Kursdatum dazu; die Umsatzsteuer steht zusätzlich in "
        "Euro auf der Rechnung."));
  if (f_.positionen.empty()) abweisen(_("Eine Rechnung braucht mindestens eine Position."));
  if (f_.leistung_von && *f_.leistung_von > f_.leistungsdatum) abweisen(_("Der Leistungszeitraum endet vor seinem Beginn."));
  // rechnen has to come before pruefen, which reads its sums. It appends to lists it does not
  // clear, so it may run only once per object.
  rechnen();
  pruefen();
}

// The callback works on a copy, so this document stays as it was when the change throws or the new
// combination is refused.
Rechnung Rechnung::mit(const std::function<void(Felder&)>& aendern) const {
  Felder kopie = f_;
  aendern(kopie);
  return Rechnung(std::move(kopie));
}

// storno leaves art as it was and sets only the reference number, so both signs have to be looked
// at.
bool Rechnung::ist_storno() const { return f_.art == Art::storno || !f_.storno_von_nummer.empty(); }

bool Rechnung::ohne_steuer() const {
  return f_.status == Steuerstatus::kleinunternehmer || f_.status == Steuerstatus::privat ||
         f_.steuerfall != Steuerfall::inland;
}

std::string_view Rechnung::kategorie() const {
  // The tax case comes before the status. Asked the other way round, reverse charge would come out
  // as "E" instead of "AE".
  if (f_.steuerfall != Steuerfall::inland) return kategorie_von(f_.steuerfall);
  return ohne_steuer() ? "E" : "S";
}

std::string_view Rechnung::befreiungscode() const { return befreiungscode_von(f_.steuerfall); }

std::string Rechnung::steuerhinweis() const {
  // As in kategorie, the tax case wins: a kleinunternehmer with reverse charge prints the note for
  // reverse charge.
  if (f_.steuerfall != Steuerfall::inland)
    return texte::text(f_.sprache, "hinweis_" + std::string(text_von(f_.steuerfall)));
  if (f_.status == Steuerstatus::kleinunternehmer) return texte::text(f_.sprache, "hinweis_19");
  if (f_.status == Steuerstatus::privat) return texte::text(f_.sprache, "hinweis_privat");
  return "";
}

// With tax off, each rate becomes 0, so lines entered with 19 and 7 fall into one group.
Decimal Rechnung::wirksamer_satz(const Decimal& satz) const { return ohne_steuer() ? Decimal(0) : satz; }

// Example: lines of 100.00 at 19 and 50.00 at 7, an allowance of 10 percent at 19 and a charge of
// 5.00 at 7. The bases are 90.00 and 55.00, the taxes 17.10 and 3.85. basis_ is 150.00 - 10.00 +
// 5.00 = 145.00, steuer_ 20.95 and brutto_ 165.95.
void Rechnung::rechnen() {
  // The returned pointer leads into the list and is valid only until something is appended, so it
  // is used at once and not kept.
  auto eintrag = [](std::vector<std::pair<Decimal, Decimal>>& liste, const Decimal& satz) -> Decimal* {
    for (auto& [s, v] : liste)
      if (s == satz) return &v;
    return nullptr;
  };
  netto_ = NULL_CENT;
  for (const auto& p : f_.positionen) {
    Decimal n = p.netto();
    netto_ += n;
    Decimal satz = wirksamer_satz(p.satz);
    if (Decimal* s = eintrag(summen_, satz))
      *s += n;
    else
      summen_.emplace_back(satz, n);
  }
  rabatte_ = NULL_CENT;
  zuschlaege_ = NULL_CENT;
  for (std::size_t i = 0; i < f_.nachlaesse.size(); ++i) {
    const Nachlass& n = f_.nachlaesse[i];
    Decimal satz = wirksamer_satz(n.satz);
    const Decimal* summe = eintrag(summen_, satz);
    // Percentages refer to the line sum and not to what earlier allowances left: two of 10 percent
    // on 100.00 take off 20.00. A rate without a line counts as sum zero and is still recorded, so
    // that pruefen can find and refuse it.
    Decimal wert = n.wert(summe ? *summe : NULL_CENT);
    (n.zuschlag ? zuschlaege_ : rabatte_) += wert;
    werte_.push_back({i, satz, wert});
  }
  for (const auto& [satz, summe] : summen_) {
    Decimal b = summe;
    for (const auto& w : werte_)
      if (w.satz == satz) b = f_.nachlaesse[w.index].zuschlag ? b + w.betrag : b - w.betrag;
    basen_.emplace_back(satz, b);
  }
  const std::string kat(kategorie());
  for (const auto& [satz, b] : basen_) {
    // Tax is rounded once per rate, not per line. Three lines of 0.33 at 19 percent give 0.19 on
    // 0.99; rounding each line would give 0.18.
    Decimal steuer = prozent_von(b, satz);
    // A fixed tax replaces the computed one; if a rate is listed twice, the last entry counts.
    // pruefen later limits how far it may deviate.
    for (const auto& fest : f_.steuer_fest)
      if (fest.satz == satz) steuer = fest.steuer;
    gruppen_.push_back({kat, satz, b, steuer});
  }
  // Only the groups are sorted. basen_ and summen_ keep the order of the lines, so an index into
  // one does not fit the other.
  std::stable_sort(gruppen_.begin(), gruppen_.end(),
                   [](const Steuergruppe& a, const Steuergruppe& b) { return a.satz > b.satz; });
  // Equals the sum of basen_ only because pruefen refuses an allowance or charge whose rate has no
  // line.
  basis_ = netto_ - rabatte_ + zuschlaege_;
  steuer_ = NULL_CENT;
  for (const auto& g : gruppen_) steuer_ += g.steuer;
  brutto_ = basis_ + steuer_;
  vorab_netto_ = vorab_steuer_ = vorab_brutto_ = NULL_CENT;
  for (const auto& v : f_.vorrechnungen) {
    vorab_netto_ += v.netto();
    vorab_steuer_ += v.steuer();
    vorab_brutto_ += v.brutto();
  }
  zahlbetrag_ = brutto_ - vorab_brutto_;
}

void Rechnung::pruefen() const {
  // kinds
  if (!f_.vorrechnungen.empty() && f_.rechnungsart != Rechnungsart::schluss)
    abweisen(_("Abschlagsrechnungen zieht nur eine Schlussrechnung ab."));
  // A cancellation is exempt from both checks. For others the deductions may equal the total,
  // which leaves 0.00 to pay.
  if (f_.rechnungsart == Rechnungsart::schluss && !ist_storno()) {
    if (f_.vorrechnungen.empty()) abweisen(_("Eine Schlussrechnung zieht mindestens eine Abschlagsrechnung ab."));
    if (vorab_brutto_ > brutto_) abweisen(_("Die Abschlagsrechnungen sind höher als die Schlussrechnung."));
  }
  if (f_.skonto_prozent) {
    const Decimal& p = *f_.skonto_prozent;
    if (p <= 0 || p >= HUNDERT || stellen(p) > 2) abweisen(_("Skonto liegt über 0 und unter 100 Prozent."));
    // Because of this check, skonto_bis has a date whenever a built document has a discount
    // percentage.
    if (!f_.skonto_tage || *f_.skonto_tage < 1) abweisen(_("Zum Skonto gehört eine Frist von mindestens einem Tag."));
  }
  if (f_.kleinbetrag) {
    if (f_.art != Art::rechnung || f_.rechnungsart != Rechnungsart::normal)
      abweisen(_("Eine Kleinbetragsrechnung ist eine gewöhnliche Rechnung."));
    // The limit is compared in euro, so foreign amounts are converted first. 250.00 passes and
    // 250.01 does not.
    if (brutto_eur() > KLEINBETRAG_GRENZE) abweisen(_("Eine Kleinbetragsrechnung geht bis 250 Euro einschließlich Steuer."));
  }
  // allowances and charges
  for (const auto& w : werte_)
    if (std::none_of(summen_.begin(), summen_.end(), [&](const auto& s) { return s.first == w.satz; }))
      abweisen(_("Ein Rabatt oder Zuschlag gehört zu einem Steuersatz, der auf der Rechnung vorkommt."));
  for (const auto& [satz, b] : basen_)
    if (b < 0) abweisen(_("Die Rabatte sind höher als die Positionen."));
  // fixed tax
  if (!f_.steuer_fest.empty()) {
    if (!ist_storno()) abweisen(_("Eine feste Steuer gibt es nur am Storno."));
    for (const auto& fest : f_.steuer_fest) {
      // fest.satz must be an effective rate, so on a document without tax only 0 finds its basis.
      auto b = std::find_if(basen_.begin(), basen_.end(), [&](const auto& x) { return x.first == fest.satz; });
      // The deviation must stay below one whole currency unit. On 100.00 at 19 percent, 19.99 is
      // accepted and 20.00 refused. The test for a missing basis comes first because the second
      // half reads it.
      if (b == basen_.end() || (fest.steuer - prozent_von(b->second, fest.satz)).abs() >= 1)
        abweisen(_("Die Steuer weicht zu weit von ihrer Bemessung ab."));
    }
  }
  // tax case: only what the chosen case demands of the parties
  if (f_.steuerfall != Steuerfall::inland && f_.status == Steuerstatus::privat)
    abweisen(_("Reverse Charge, innergemeinschaftliche Lieferung und nicht steuerbare Umsätze gibt es nur für Unternehmen."));
  if (f_.steuerfall == Steuerfall::reverse_charge) {
    // The recipient needs a valid VAT number, while for the issuer either number will do and is
    // only required not to be blank.
    if (!laender::ust_id_gueltig(f_.empfaenger.ust_id)) abweisen(_("Reverse Charge braucht eine gültige USt-IdNr des Empfängers."));
    if (leer(f_.aussteller.ust_id) && leer(f_.aussteller.steuernummer))
      abweisen(_("Reverse Charge braucht die USt-IdNr oder Steuernummer des Ausstellers."));
  }
  if (f_.steuerfall == Steuerfall::ig_lieferung) {
    if (!laender::in_eu(f_.empfaenger.land) || f_.empfaenger.land == f_.aussteller.land)
      abweisen(_("Eine innergemeinschaftliche Lieferung geht an ein Unternehmen in einem anderen EU-Land."));
    if (!laender::ust_id_gueltig(f_.empfaenger.ust_id) || !laender::ust_id_gueltig(f_.aussteller.ust_id))
      abweisen(_("Eine innergemeinschaftliche Lieferung braucht die gültige USt-IdNr beider Seiten."));
  }
  // rates
  if (f_.status == Steuerstatus::regel && f_.steuerfall == Steuerfall::inland) {
    // Rates matter only here, since in the other cases they count as 0. Looking at the lines is
    // enough: an allowance or charge has already been tied to the rate of one. A rate of 0 is
    // refused in both branches.
    const auto& regel = SAETZE_REGEL();
    for (const auto& p : f_.positionen) {
      if (f_.aussteller.land == "DE") {
        if (std::find(regel.begin(), regel.end(), p.satz) == regel.end())
          abweisen(_("Bei deutscher Regelbesteuerung gelten 19 % und 7 %."));
      } else if (p.satz <= 0 || p.satz > SATZ_HOECHSTENS) {
        abweisen(_("Der Steuersatz muss über 0 und höchstens 30 Prozent sein."));
      }
    }
  }
}

Decimal Rechnung::in_euro(const Decimal& betrag) const {
  // kurs is the amount of foreign currency for one euro: 110.00 at 1.10 is 100.00 euro.
  if (f_.waehrung == "EUR" || !f_.kurs) return betrag;
  // the quotient rounded once to cents, ties away from zero, as runden does
  return Decimal::divide(betrag, *f_.kurs, 2, util::Rounding::half_up);
}

Decimal Rechnung::steuer_eur() const {
  Decimal s = NULL_CENT;
  // Rounding each group makes the euro figures add up, but the sum can differ from converting
  // steuer_ at once: two groups of 0.01 at a rate of 2 give 0.02 here and 0.01 there.
  for (const auto& g : gruppen_) s += in_euro(g.steuer);
  return s;
}

Decimal Rechnung::brutto_eur() const { return in_euro(brutto_); }

std::string_view Rechnung::typcode() const {
  // Asked first, so the cancellation of an interim invoice is "381" and not "326". A final invoice
  // shares "380" with a normal one.
  if (ist_storno()) return "381";
  return f_.rechnungsart == Rechnungsart::abschlag ? "326" : "380";
}

bool Rechnung::ist_xrechnung() const {
  return (f_.art == Art::rechnung || f_.art == Art::storno) && !leer(f_.empfaenger.leitweg_id);
}

std::optional<Datum> Rechnung::skonto_bis() const {
  if (!f_.skonto_prozent || !f_.skonto_tage) return std::nullopt;
  // The period runs from the document date, not from the delivery or due date.
  return plus_tage(f_.datum, *f_.skonto_tage);
}

std::optional<Decimal> Rechnung::skonto_betrag() const {
  if (!f_.skonto_prozent) return std::nullopt;
  // Taken from what is still to be paid after deductions: 2 percent of 595.00 is 11.90.
  return prozent_von(zahlbetrag_, *f_.skonto_prozent);
}

Rechnung storno(const Rechnung& rechnung, std::string nummer, Datum datum) {
  Felder f = rechnung.felder();
  // The old number and date must be saved before the next lines overwrite them. Amounts keep their
  // sign and art stays unchanged; the reference number alone makes the copy a cancellation. The
  // constructor checks it again and can refuse it.
  f.storno_von_nummer = f.nummer;
  f.storno_von_datum = f.datum;
  f.nummer = std::move(nummer);
  f.datum = datum;
  f.faellig = datum;
  return Rechnung(std::move(f));
}

Datum plus_tage(const Datum& tag, std::int64_t tage) {
  using namespace std::chrono;
  // Counting in days lets chrono handle month ends and leap years: 30 January plus 3 days is 2
  // February. A negative tage goes back. The month must be 1 to 12, since the conversion gives no
  // defined day otherwise.
  sys_days d = year_month_day{year{tag.jahr}, month{unsigned(tag.monat)}, day{unsigned(tag.tag)}};
  year_month_day n{d + days{tage}};
  return Datum{int(n.year()), int(unsigned(n.month())), int(unsigned(n.day()))};
}

}  // namespace fendrel::rechnungen
