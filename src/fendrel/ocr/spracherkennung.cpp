/*
 * Scores a text by counting listed words, telltale letters and Cyrillic or Greek characters, then
 * turns the points into shares per language. erkenne does all the scoring; the page, document and
 * "much text without language" functions are built on it, and Befund::sprachen reads the shares it
 * stored. The lookup tables are built once on first use and stay unchanged afterwards, so calls
 * share no other state. A language is named only when both its points and its share reach the
 * header's limits.
 */
#include "fendrel/ocr/spracherkennung.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "fendrel/util/text.hpp"

namespace fendrel::ocr {

namespace {

// One language's words under its two-letter code. The pointers refer to string literals, which
// live as long as the program.
struct Wortliste {
  const char* sprache;
  std::vector<const char*> woerter;
};

// Entries must be written in case-folded form, because erkenne looks up folded words by exact
// match. A word may stand in several lists: "netto" is in the German and the Polish one and so
// counts half for each.
const std::vector<Wortliste>& woerter() {
  static const std::vector<Wortliste> liste = {
      {"de",
       {"der",
        "die",
        "das",
        "und",
        "mit",
        "für",
        "von",
        "zu",
        "im",
        "ist",
        "nicht",
        "ein",
        "eine",
        "einer",
        "den",
        "dem",
        "des",
        "auf",
        "bei",
        "aus",
        "wir",
        "sie",
        "ihr",
        "ihre",
        "ihren",
        "unser",
        "bitte",
        "vielen",
        "dank",
        "sehr",
        "geehrte",
        "rechnung",
        "rechnungsnummer",
        "rechnungsdatum",
        "datum",
        "betrag",
        "gesamtbetrag",
        "rechnungsbetrag",
        "nettobetrag",
        "netto",
        "brutto",
        "mwst",
        "ust",
        "umsatzsteuer",
        "summe",
        "zahlbar",
        "innerhalb",
        "tagen",
        "ohne",
        "abzug",
        "straße",
        "strasse",
        "gmbh",
        "steuernummer",
        "lieferung",
        "leistung",
        "menge",
        "preis",
        "einzelpreis",
        "gesamt",
        "kunde",
        "kundennummer",
        "zahlung",
        "überweisung",
        "bankverbindung",
        "quittung",
        "kassenbon",
        "auftrag",
        "bestellung",
        "lieferant",
        "fällig"}},
      {"en",
       {"the",    "and",     "of",      "to",       "for",      "with",        "is",       "are",
        "this",   "that",    "your",    "our",      "you",      "we",          "invoice",  "date",
        "total",  "due",     "amount",  "subtotal", "tax",      "payment",     "please",   "thank",
        "thanks", "number",  "ltd",     "inc",      "street",   "description", "quantity", "price",
        "paid",   "receipt", "bill",    "balance",  "customer", "order",       "from",     "within",
        "days",   "terms",   "account", "bank"}},
      {"fr", {"le",          "la",        "les",      "des",       "du",     "de",       "et",
              "pour",        "avec",      "en",       "est",       "une",    "un",       "au",
              "aux",         "sur",       "par",      "nous",      "vous",   "votre",    "facture",
              "date",        "total",     "montant",  "tva",       "ht",     "ttc",      "paiement",
              "merci",       "numéro",    "rue",      "sarl",      "sas",    "prix",     "quantité",
              "désignation", "réception", "échéance", "règlement", "client", "commande", "jours",
              "pénalités",   "retard",    "siret",    "siren"}},
      {"pl",
       {"i",        "w",          "z",       "na",          "do",        "dla",        "od",
        "jest",     "nie",        "się",     "oraz",        "za",        "faktura",    "data",
        "kwota",    "netto",      "brutto",  "razem",       "suma",      "zapłaty",    "płatności",
        "nip",      "sprzedawca", "nabywca", "ul",          "termin",    "ilość",      "cena",
        "wartość",  "dziękujemy", "podatek", "wystawienia", "sprzedaży", "zamówienie", "przelew",
        "rachunek", "dni",        "usługa",  "usługi",      "stawka"}},
      {"es",
       {"el",       "la",     "los",     "las",    "de",   "del",       "y",          "para",
        "con",      "en",     "es",      "una",    "un",   "por",       "su",         "factura",
        "fecha",    "total",  "importe", "iva",    "pago", "gracias",   "número",     "calle",
        "cantidad", "precio", "cliente", "pedido", "base", "imponible", "vencimiento"}},
      {"it",
       {"il",      "lo",       "la",     "gli",     "le",     "di",         "del",     "della",
        "e",       "per",      "con",    "in",      "è",      "una",        "un",      "su",
        "fattura", "data",     "totale", "importo", "iva",    "pagamento",  "grazie",  "numero",
        "via",     "quantità", "prezzo", "cliente", "ordine", "imponibile", "scadenza"}},
      {"tr", {"ve",     "bir",      "bu",     "için",  "ile",     "da",      "de",    "fatura",
              "tarih",  "tarihi",   "toplam", "tutar", "tutarı",  "kdv",     "ödeme", "teşekkür",
              "numara", "numarası", "adet",   "fiyat", "müşteri", "sipariş", "vergi"}},
  };
  return liste;
}

// word -> languages in list order; each gets 1/n point.
const std::unordered_map<std::string, std::vector<std::string>>& wortsprachen() {
  static const auto tabelle = [] {
    std::unordered_map<std::string, std::vector<std::string>> t;
    // A word entered twice in one list would put that language into its entry twice and give it
    // two of the n parts.
    for (const auto& l : woerter())
      for (const char* w : l.woerter) t[w].push_back(l.sprache);
    return t;
  }();
  return tabelle;
}

// Characters that point to one language; each stands in one set only. English has no set, so it
// scores by words alone.
const std::vector<std::pair<std::string, std::u32string>>& zeichen() {
  static const std::vector<std::pair<std::string, std::u32string>> z = {
      {"de", U"ßäöü"}, {"fr", U"èêàçùœâîôëû"}, {"pl", U"ąęłśźżćń"},
      {"es", U"ñ¿¡"},  {"tr", U"ışğ"},         {"it", U"òì"},
  };
  return z;
}

// Decides where words end: digits, punctuation and the underscore all separate, so
// "rechnung_datum" gives two words.
bool ist_buchstabe(char32_t c) { return c != U'_' && util::is_alnum(c) && !util::is_decimal(c); }

double runde(double v, int stellen) {
  const double f = std::pow(10.0, stellen);
  return std::round(v * f) / f;
}

}  // namespace

// Compares shares already rounded to three places, so 0.1996 was stored as 0.2 and still counts.
// The order of anteile is kept. The list can be filled even when no language is sure.
std::vector<std::string> Befund::sprachen() const {
  std::vector<std::string> out;
  for (const auto& [code, anteil] : anteile)
    if (anteil >= MIN_ANTEIL_MEHRSPRACHIG) out.push_back(code);
  return out;
}

Befund erkenne(std::optional<std::string_view> text) {
  Befund befund;
  if (!text || text->empty()) return befund;
  const std::u32string roh = util::to_u32(*text);
  // Figures and punctuation alone give the empty finding, even with a scoring sign such as "¿"
  // among them.
  if (std::none_of(roh.begin(), roh.end(), ist_buchstabe)) return befund;

  // Languages in the order in which they first received points.
  std::vector<std::pair<std::string, double>> punkte;
  // A linear search is enough for at most nine languages, and the vector keeps the order of
  // arrival that decides ties later.
  auto add = [&](const std::string& code, double p) {
    for (auto& [c, v] : punkte)
      if (c == code) {
        v += p;
        return;
      }
    punkte.emplace_back(code, p);
  };

  const std::u32string gefaltet = util::to_u32(util::casefold(*text));
  const auto& tabelle = wortsprachen();
  std::u32string wort;
  auto wort_zaehlen = [&] {
    if (wort.empty()) return;
    // The table's keys are UTF-8, so the collected code points are converted back first.
    auto it = tabelle.find(util::from_u32(wort));
    if (it != tabelle.end())
      for (const auto& code : it->second) add(code, 1.0 / static_cast<double>(it->second.size()));
    wort.clear();
  };
  for (char32_t c : gefaltet) {
    if (ist_buchstabe(c))
      wort.push_back(c);
    else
      wort_zaehlen();
  }
  // A text that ends in a letter has no separator after its last word, which would otherwise go
  // uncounted.
  wort_zaehlen();

  // Adds to the word points: "für" earns German 1 as a word and 0.5 for its "ü". Every occurrence
  // counts, also in words that are in no list.
  for (const auto& [code, zeichensatz] : zeichen()) {
    std::size_t n = 0;
    for (char32_t c : gefaltet)
      if (zeichensatz.find(c) != std::u32string::npos) ++n;
    if (n > 0) add(code, 0.5 * static_cast<double>(n));
  }
  std::size_t kyrillisch = 0, griechisch = 0;
  for (char32_t c : roh) {
    if (c >= 0x0400 && c <= 0x04FF) ++kyrillisch;
    if ((c >= 0x0370 && c <= 0x03FF) || (c >= 0x1F00 && c <= 0x1FFF)) ++griechisch;
  }
  // These two scripts have no word list. Four characters make one point, so twelve reach
  // MIN_TREFFER.
  if (kyrillisch > 0) add("ru", static_cast<double>(kyrillisch) / 4.0);
  if (griechisch > 0) add("el", static_cast<double>(griechisch) / 4.0);

  double summe = 0;
  for (const auto& [c, v] : punkte) summe += v;
  // Letters without any hit end here, before the division by summe and the access to the first
  // entry.
  if (summe <= 0) return befund;
  // Stable, so languages with equal points stay in the order in which they first scored.
  std::stable_sort(punkte.begin(), punkte.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [c, v] : punkte) befund.anteile.emplace_back(c, runde(v / summe, 3));
  befund.treffer = runde(summe, 2);
  const auto& [staerkste, p] = punkte.front();
  // Tested on the unrounded values. Three languages with 3 points each have enough points, but a
  // share of 0.333 each, so none is named.
  if (p >= MIN_TREFFER && p / summe >= MIN_ANTEIL_SICHER) befund.sprache = staerkste;
  return befund;
}

// Each page is judged on its own and keeps its index; an empty page yields an empty finding
// instead of being skipped.
std::vector<Befund> erkenne_seiten(const std::vector<std::string>& seiten) {
  std::vector<Befund> out;
  out.reserve(seiten.size());
  for (const auto& s : seiten) out.push_back(erkenne(s));
  return out;
}

std::optional<std::string> dokumentsprache(std::string_view text) { return erkenne(text).sprache; }

// Counts letters only, so a long column of figures does not qualify. The language is scored only
// once the minimum is reached; with the default, 39 letters return false at once.
bool viel_text_ohne_sprache(std::string_view text, int minimum) {
  const std::u32string roh = util::to_u32(text);
  const auto buchstaben = std::count_if(roh.begin(), roh.end(), ist_buchstabe);
  return buchstaben >= minimum && !erkenne(text).sicher();
}

}  // namespace fendrel::ocr
