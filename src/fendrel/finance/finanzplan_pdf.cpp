/*
 * Turns the plan, the page's calculation and the statement data into the bytes of a PDF. erzeuge
 * first has pruefe_rechnung reject or normalise the calculation, then appends paragraphs, tables
 * and a chart to one Aufbau in reading order, and at last moves that content into a Dokument for
 * setzen. Small readers such as feld, text and aktiv turn missing or oddly typed JSON values into
 * defaults, so a damaged entry costs a cell and not the document. Amounts stay whole cents in
 * integers until geld formats them.
 */
#include "fendrel/finance/finanzplan_pdf.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>

#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/util/pdfsatz.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::finanzplan_pdf {

namespace {

using namespace pdfsatz;
using util::Json;

const char* const MONATE[] = {"Jan", "Feb", "Mär", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};

// A JSON number as whole cents (fractions cut toward zero); anything else 0.
std::int64_t cents(const Json& w) {
  if (w.is_number_integer()) return w.get<std::int64_t>();
  if (w.is_number_float()) {
    const double d = w.get<double>();
    return std::isfinite(d) ? static_cast<std::int64_t>(std::trunc(d)) : 0;
  }
  return 0;
}
// Gives 0 for a missing key as well as for a wrong type, so a caller that must tell "no value"
// from zero, as with kontostand, has to test for that itself.
std::int64_t feld(const Json& o, const char* k) { return o.is_object() && o.contains(k) ? cents(o[k]) : 0; }
// A value that is no string is given as its JSON text, so the year 2026 stored as a number reads
// like the string "2026". Missing and null both give an empty text, which callers take as "not
// given".
std::string text(const Json& o, const char* k) {
  if (!o.is_object() || !o.contains(k) || o[k].is_null()) return "";
  return o[k].is_string() ? o[k].get<std::string>() : o[k].dump();
}
// Only an explicit boolean false switches an item off; a missing key, null or the text "false"
// leaves it active.
bool aktiv(const Json& o) { return !o.contains("aktiv") || !o["aktiv"].is_boolean() || o["aktiv"].get<bool>(); }

std::string geld(std::int64_t c) {
  const bool minus = c < 0;
  // Adding 1 before negating keeps the smallest 64-bit value from overflowing. For c = -123456
  // this gives 123455 + 1 = 123456.
  const std::uint64_t a = minus ? static_cast<std::uint64_t>(-(c + 1)) + 1 : static_cast<std::uint64_t>(c);
  auto ganz = std::to_string(a / 100);
  std::string g;
  for (std::size_t i = 0; i < ganz.size(); ++i) {
    // A dot goes in where the number of digits still to come is a multiple of three, but not
    // before the first digit: 123456 cents have ganz "1234", the dot falls at i = 1, and the
    // result is "1.234,56 €".
    if (i && (ganz.size() - i) % 3 == 0) g += '.';
    g += ganz[i];
  }
  char r[4];
  std::snprintf(r, sizeof r, "%02u", static_cast<unsigned>(a % 100));
  return (minus ? "-" : "") + g + "," + r + " €";
}

std::vector<std::string> zeilen(const std::string& t) {
  std::vector<std::string> out;
  std::size_t a = 0;
  // The <= lets an empty text give one empty line and a final newline one more; erzeuge strips and
  // skips such lines, so they leave no gap in the address.
  while (a <= t.size()) {
    auto e = t.find('\n', a);
    if (e == std::string::npos) e = t.size();
    out.push_back(t.substr(a, e - a));
    a = e + 1;
  }
  return out;
}

std::string datum(const std::string& t) { return datumstext::punktdatum(t); }

const Farbe GRAU = Farbe::hex("#555555");
const Farbe BLAU = Farbe::hex("#1f4e9a");

Stil koerper() { return Stil{.groesse = 9.5, .zeilenabstand = 13}; }
Stil klein() { return Stil{.groesse = 8, .zeilenabstand = 10.5, .farbe = GRAU}; }
Stil titel() { return Stil{.fett = true, .groesse = 17, .zeilenabstand = 21, .abstand_nach = 2}; }
Stil abschnitt() { return Stil{.fett = true, .groesse = 11.5, .zeilenabstand = 15, .abstand_vor = 10, .abstand_nach = 4}; }

// Collects the content in reading order. breite is the text width, of which the tables take shares
// for their columns.
struct Aufbau {
  std::vector<Element> inhalt;
  double breite;

  void absatz(std::string t, Stil s, bool mit_naechstem = false) {
    inhalt.emplace_back(Absatz{std::move(t), std::move(s), Ausrichtung::links, mit_naechstem});
  }
  void abstand(double h) { inhalt.emplace_back(Abstand{h}); }
  void ueberschrift(const std::string& t, const std::string& quelle) {
    absatz(t, abschnitt(), true);
    auto q = klein();
    q.farbe = BLAU;
    absatz(quelle, q, true);
  }
  // Returns a table with head and style but without rows; the caller fills zeilen and moves it
  // into inhalt. anteile are fractions of breite. Where ausrichtung is shorter, the first column
  // is set left and the others right, which suits a label followed by amounts.
  Tabelle tabelle(const std::vector<std::string>& kopf, const std::vector<double>& anteile,
                  const std::vector<Ausrichtung>& ausrichtung = {}) {
    Tabelle t;
    for (std::size_t i = 0; i < anteile.size(); ++i)
      t.spalten.push_back({breite * anteile[i], i < ausrichtung.size() ? ausrichtung[i]
                                                : i == 0              ? Ausrichtung::links
                                                                      : Ausrichtung::rechts});
    t.kopf = kopf;
    t.stil = Stil{.groesse = 9, .zeilenabstand = 11.5, .farbe = Farbe::hex("#222222")};
    t.kopfstil = t.stil;
    t.kopfstil.fett = true;
    t.kopflinie = Linie{0.6, Farbe::hex("#888888")};
    t.zeilenlinie = Linie{0.25, Farbe::hex("#dddddd")};
    t.polster_oben = t.polster_unten = 2.5;
    return t;
  }
};

std::vector<double> fuenf_spalten() { return {0.16, 0.18, 0.18, 0.18, 0.30}; }

// Axis steps between `unten` and `oben` aiming at `anzahl` steps.
std::vector<double> achsenschritte(double unten, double oben, int anzahl) {
  // A span of 0 has no logarithm, so it counts as 1. unten must not exceed oben; diagramm ensures
  // this with lo at most 0 and hi above 1.
  double spanne = oben - unten;
  if (spanne == 0) spanne = 1;
  const double roh = spanne / std::max(anzahl, 1);
  // The power of ten at or below the raw step, so that a factor from 1 to 10 is sought. For 0 to
  // 530000 in 4 steps roh is 132500 and groesse 100000; factor 1 is too small, factor 2 fits, and
  // the step is 200000 cents.
  const double groesse = std::pow(10.0, std::floor(std::log10(roh)));
  double schritt = 10 * groesse;
  for (double f : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (f * groesse >= roh) {
      schritt = f * groesse;
      break;
    }
  std::vector<double> out;
  // Starts at the first multiple of schritt not below unten, so a range around zero gets a line at
  // 0. The tiny addition keeps a last step that repeated adding pushed just above oben. The
  // example gives 0, 200000 and 400000.
  for (double w = std::ceil(unten / schritt) * schritt; w <= oben + 0.000001; w += schritt) out.push_back(std::round(w));
  return out;
}

std::string ganze_euro(double c) {
  const auto e = static_cast<std::int64_t>(std::nearbyint(c / 100.0));
  auto g = geld(e * 100);
  // Cuts the ending by its length in bytes, since the euro sign takes several in UTF-8. It must
  // match what geld writes: "2.000,00 €" becomes "2.000".
  return g.substr(0, g.size() - std::string(",00 €").size());
}

// Draws the balances as a line with points over a value axis. Points are spaced by position, not
// by date, so they must arrive in order. Without points the drawing keeps its height but has no
// parts.
Zeichnung diagramm(const std::vector<std::pair<std::string, std::int64_t>>& punkte, double breite, double hoehe) {
  Zeichnung z{hoehe, {}};
  if (punkte.empty()) return z;
  const double l = 46, u = 18, r = 6, o = 8;
  const double pw = breite - l - r, ph = hoehe - u - o;
  // Starting from 0 and 1 keeps the zero level on the axis and hi - lo above 0 even if no balance
  // is positive; py divides by that difference.
  double lo = 0, hi = 1;
  for (const auto& p : punkte) {
    lo = std::min(lo, static_cast<double>(p.second));
    hi = std::max(hi, static_cast<double>(p.second));
  }
  if (lo < 0) lo *= 1.08;
  hi *= 1.06;
  const auto n = punkte.size();
  // A single point goes to the middle, as the general formula would divide by n - 1 = 0.
  auto px = [&](std::size_t i) { return n == 1 ? l + pw / 2 : l + pw * static_cast<double>(i) / static_cast<double>(n - 1); };
  // Larger amounts get smaller values, because y counts from the top. With hoehe 150 the plot is
  // 124 high: lo lands at 150 - 18 = 132 and hi at 150 - 142 = 8, the upper margin.
  auto py = [&](double w) { return hoehe - (u + (w - lo) / (hi - lo) * ph); };
  const Stil achse{.groesse = 7, .zeilenabstand = 8.5, .farbe = Farbe::hex("#666666")};
  for (double w : achsenschritte(lo, hi, 4)) {
    z.teile.emplace_back(Strich{l, py(w), l + pw, py(w), Linie{0.5, Farbe::hex("#c8c8c8")}});
    z.teile.emplace_back(Beschriftung{l - 4, py(w) - 2.5 - 8.5 / 2 + 2.5, ganze_euro(w), achse, Ausrichtung::rechts});
  }
  if (lo < 0) z.teile.emplace_back(Strich{l, py(0), l + pw, py(0), Linie{0.9, Farbe::hex("#888888")}});
  for (std::size_t i = 1; i < n; ++i)
    z.teile.emplace_back(Strich{px(i - 1), py(static_cast<double>(punkte[i - 1].second)), px(i),
                                py(static_cast<double>(punkte[i].second)), Linie{1.4, BLAU}});
  for (std::size_t i = 0; i < n; ++i) z.teile.emplace_back(Kreis{px(i), py(static_cast<double>(punkte[i].second)), 1.8, BLAU});
  // Thins out the month names: up to 11 points are all labelled; with 12 points k is 2 and names
  // stand at 0, 2, 4, 6, 8, 10 and, by the extra condition, at the last point 11.
  const std::size_t k = std::max<std::size_t>(1, n / 6);
  for (std::size_t i = 0; i < n; ++i)
    if (i % k == 0 || i + 1 == n)
      z.teile.emplace_back(Beschriftung{px(i), hoehe - 4 - 8.5, monatsname(punkte[i].first), achse, Ausrichtung::mitte});
  return z;
}

// Says in a few words why statements do not cover a month fully, or gives an empty text. Only an
// explicit false in vollstaendig counts as incomplete. erzeuge turns the result into a star and a
// note.
std::string luecke(const Json& m) {
  if (!m.contains("vollstaendig") || !m["vollstaendig"].is_boolean() || m["vollstaendig"].get<bool>()) return "";
  const auto von = text(m, "auszug_von"), bis = text(m, "auszug_bis");
  if (von.empty() || bis.empty()) return i18n::gettext("kein Auszug");
  const auto teile = m.contains("auszug_teile") ? feld(m, "auszug_teile") : 1;
  // With several parts the first and last day say nothing about the gap between them, so this case
  // comes before the comparisons by date.
  if (teile > 1) return i18n::gettext("Auszug mit Lücken");
  // ISO dates compare as text in calendar order. For March 2026 with monat_bis 2026-03-31, a
  // statement from the 10th to the 31st gives the "ab" note, one from the 1st to the 20th the
  // "bis" note, and one from the 10th to the 20th names both days.
  const auto erster = text(m, "monat") + "-01";
  const auto monat_bis = text(m, "monat_bis");
  if (von > erster && bis >= monat_bis)
    return i18n::formatieren(i18n::gettext("Auszug ab %(datum)s"), {{"datum", datum(von)}});
  if (von <= erster) return i18n::formatieren(i18n::gettext("Auszug bis %(datum)s"), {{"datum", datum(bis)}});
  return i18n::formatieren(i18n::gettext("Auszug vom %(von)s bis %(bis)s"), {{"von", datum(von)}, {"bis", datum(bis)}});
}

}  // namespace

std::string monatsname(const std::string& monat) {
  if (monat.size() >= 7) {
    const auto z = monat.substr(5, 2);
    // Both characters must be digits before stoi, which could otherwise throw. The cast is needed
    // because isdigit is undefined for negative char values.
    if (std::isdigit(static_cast<unsigned char>(z[0])) && std::isdigit(static_cast<unsigned char>(z[1]))) {
      const int m = std::stoi(z);
      if (m >= 1 && m <= 12) return std::string(MONATE[m - 1]) + " " + monat.substr(0, 4);
    }
  }
  return monat;
}

// Throws PdfFehler if no usable month is left or the plan is too long. Otherwise it builds a copy
// whose totals are integers in cents, so erzeuge can read them without checks of its own.
Json pruefe_rechnung(const Json& r) {
  if (!r.is_object() || !r.contains("monate") || !r["monate"].is_array())
    throw PdfFehler(i18n::gettext("Die Prognose fehlt, das PDF hätte keine Zahlen."));
  Json monate = Json::array();
  for (const auto& m : r["monate"])
    if (m.is_object() && m.contains("monat") && m["monat"].is_string()) monate.push_back(m);
  if (monate.empty()) throw PdfFehler(i18n::gettext("Die Prognose hat keine Monate."));
  const Json jahre_roh = r.contains("jahre") && r["jahre"].is_array() ? r["jahre"] : Json::array();
  if (monate.size() > MONATE_MAX || jahre_roh.size() > JAHRE_MAX)
    throw PdfFehler(i18n::gettext("Die Prognose ist zu lang für ein Dokument."));
  const auto einnahmen = feld(r, "einnahmen"), ausgaben = feld(r, "ausgaben");
  for (auto& m : monate) {
    // The page's own total wins. Without it the fixed monthly amount and the month's extra amount
    // are added: einnahmen 300000 and ein 50000 give 350000. This must precede the year loop,
    // which adds up these totals.
    m["ein_gesamt"] = m.contains("einGesamt") ? cents(m["einGesamt"]) : einnahmen + feld(m, "ein");
    m["aus_gesamt"] = m.contains("ausGesamt") ? cents(m["ausGesamt"]) : ausgaben + feld(m, "aus");
  }
  Json jahre = Json::array();
  for (auto j : jahre_roh) {
    if (!j.is_object()) continue;
    // The hyphen makes the year match as a whole: "2026-" fits 2026-01, while a cut-off "202-"
    // does not.
    const auto praefix = text(j, "jahr") + "-";
    std::int64_t ein = 0, aus = 0;
    for (const auto& m : monate)
      if (m["monat"].get<std::string>().rfind(praefix, 0) == 0) {
        ein += m["ein_gesamt"].get<std::int64_t>();
        aus += m["aus_gesamt"].get<std::int64_t>();
      }
    // The months added up serve only where the page gave no total for the year, and they cover
    // just the months present in monate.
    j["ein_gesamt"] = j.contains("einGesamt") ? cents(j["einGesamt"]) : ein;
    j["aus_gesamt"] = j.contains("ausGesamt") ? cents(j["ausGesamt"]) : aus;
    jahre.push_back(std::move(j));
  }
  Json tief = r.contains("tiefmonat") && r["tiefmonat"].is_object() && !r["tiefmonat"].empty() ? r["tiefmonat"]
                                                                                                : Json(nullptr);
  return {{"monate", monate},
          {"jahre", jahre},
          {"einnahmen", einnahmen},
          {"ausgaben", ausgaben},
          {"ueberschuss", feld(r, "ueberschuss")},
          {"tiefmonat", tief},
          {"minusmonate", feld(r, "minusmonate")}};
}

// Writes the document from top to bottom, so the order of the statements is the order on paper.
// The pointer vectors used for filtering and sorting point into the parameters and into rechnung,
// which must stay unchanged until the rows are written.
std::string erzeuge(const Json& plan, const Json& rechnung_roh, const Kopf& kopf_roh, const Json& kontostaende,
                    const Json& rueckblick, const std::string& heute) {
  const auto rechnung = pruefe_rechnung(rechnung_roh);
  Kopf kopf{util::strip(kopf_roh.name), util::strip(kopf_roh.anschrift), util::strip(kopf_roh.empfaenger),
            util::strip(kopf_roh.zweck)};
  Dokument d;
  Aufbau a{{}, d.seite.textbreite()};
  const auto stand_text = datum(heute);

  a.absatz(i18n::gettext("Finanzübersicht und Finanzplan"), titel());
  if (!kopf.name.empty()) {
    auto s = koerper();
    s.fett = true;
    a.absatz(kopf.name, s);
  }
  for (const auto& zeile : zeilen(kopf.anschrift))
    if (auto t = util::strip(zeile); !t.empty()) a.absatz(t, koerper());
  if (!kopf.empfaenger.empty())
    a.absatz(i18n::formatieren(i18n::gettext("Für: %(empfaenger)s"), {{"empfaenger", kopf.empfaenger}}), koerper());
  if (!kopf.zweck.empty())
    a.absatz(i18n::formatieren(i18n::gettext("Zweck: %(zweck)s"), {{"zweck", kopf.zweck}}), koerper());
  a.absatz(i18n::formatieren(i18n::gettext("Stand: %(datum)s"), {{"datum", stand_text}}), koerper());
  a.abstand(6);
  a.absatz(i18n::gettext("Zwei Sorten Zahlen, je Abschnitt beschriftet: laut Kontoauszug sind Buchungen, die so "
                         "stattgefunden haben. Planung sind Annahmen des Kunden über Einnahmen, Ausgaben und einmalige "
                         "Posten; der prognostizierte Kontostand ist daraus gerechnet."),
           klein());

  // Balances
  a.ueberschrift(i18n::gettext("Kontostände"), i18n::gettext("Quelle: Kontoauszug, letzter bekannter Stand je Konto"));
  std::vector<const Json*> staende;
  if (kontostaende.is_array())
    for (const auto& k : kontostaende)
      if (k.is_object()) staende.push_back(&k);
  if (!staende.empty()) {
    auto t = a.tabelle({i18n::gettext("Konto"), i18n::gettext("Stand vom"), i18n::gettext("Kontostand")}, {0.5, 0.25, 0.25});
    std::int64_t summe = 0;
    for (const auto* k : staende) {
      t.zeilen.push_back({{text(*k, "bezeichnung"), datum(text(*k, "datum")), geld(feld(*k, "saldo"))}});
      summe += feld(*k, "saldo");
    }
    if (staende.size() > 1) t.zeilen.push_back({{i18n::gettext("Summe"), "", geld(summe)}});
    a.inhalt.emplace_back(std::move(t));
  } else {
    a.absatz(i18n::gettext("Kein Kontoauszug eingelesen."), klein());
  }

  // The last months
  a.ueberschrift(i18n::gettext("Die letzten Monate"), i18n::gettext("Quelle: Kontoauszug, Ein- und Ausgänge je Monat"));
  std::vector<const Json*> rueck;
  if (rueckblick.is_object() && rueckblick.contains("monate") && rueckblick["monate"].is_array())
    for (const auto& m : rueckblick["monate"])
      if (m.is_object()) rueck.push_back(&m);
  bool daten = false;
  for (const auto* m : rueck)
    daten = daten || (m->contains("kontostand") && !(*m)["kontostand"].is_null()) || feld(*m, "einnahmen") ||
            feld(*m, "ausgaben");
  if (daten) {
    auto t = a.tabelle({i18n::gettext("Monat"), i18n::gettext("Einnahmen"), i18n::gettext("Ausgaben"),
                        i18n::gettext("Überschuss"), i18n::gettext("Kontostand")},
                       fuenf_spalten());
    std::vector<std::string> vermerke;
    for (const auto* m : rueck) {
      const auto name = monatsname(text(*m, "monat"));
      const auto notiz = luecke(*m);
      const auto label = notiz.empty() ? name : name + " *";
      if (!notiz.empty()) vermerke.push_back(name + ": " + notiz);
      // Without a statement the amounts would print as 0,00 € and look like real figures, so the
      // note takes the place of the income and the other cells stay empty.
      if (!notiz.empty() && text(*m, "auszug_von").empty()) {
        t.zeilen.push_back({{label, notiz, "", "", ""}});
        continue;
      }
      const auto ein = feld(*m, "einnahmen"), aus = feld(*m, "ausgaben");
      const bool stand = m->contains("kontostand") && !(*m)["kontostand"].is_null();
      t.zeilen.push_back({{label, geld(ein), geld(aus), geld(ein - aus), stand ? geld(feld(*m, "kontostand")) : ""}});
    }
    a.inhalt.emplace_back(std::move(t));
    if (!vermerke.empty()) {
      std::string alle;
      for (const auto& v : vermerke) alle += (alle.empty() ? "" : "; ") + v;
      a.abstand(2);
      a.absatz(i18n::formatieren(i18n::gettext("* Monat nicht ganz durch Auszüge belegt. %(vermerke)s. Einnahmen und "
                                               "Ausgaben zählen nur die belegten Tage."),
                                 {{"vermerke", alle}}),
               klein());
    }
  } else {
    a.absatz(i18n::gettext("Keine geprüften Auszüge für diesen Zeitraum."), klein());
  }

  // Monthly budget by group
  struct Gruppe {
    std::string name;
    bool einnahme;
    std::int64_t summe = 0;
    std::size_t folge;
  };
  std::vector<Gruppe> gruppen;
  std::vector<const Json*> budget;
  if (plan.contains("budget") && plan["budget"].is_array())
    for (const auto& b : plan["budget"])
      if (b.is_object() && aktiv(b)) budget.push_back(&b);
  for (const auto* b : budget) {
    const bool ein = text(*b, "art") == "einnahme";
    // An item without a group gets a row under its own text, and one without either goes to the
    // collective group.
    auto g = text(*b, "gruppe");
    if (g.empty()) g = text(*b, "text");
    if (g.empty()) g = i18n::gettext("Sonstiges");
    auto it = std::find_if(gruppen.begin(), gruppen.end(), [&](const Gruppe& x) { return x.name == g && x.einnahme == ein; });
    if (it == gruppen.end()) {
      // push_back may move the elements and so invalidates the iterator, which is set again to the
      // new last entry.
      gruppen.push_back({g, ein, 0, gruppen.size()});
      it = gruppen.end() - 1;
    }
    // The direction comes from art alone: amounts of -5000 and 5000 in one expense group add up to
    // 10000.
    it->summe += std::llabs(feld(*b, "betrag"));
  }
  // Income first, then the largest sums; equal sums keep the order in which their groups first
  // appeared.
  std::stable_sort(gruppen.begin(), gruppen.end(), [](const Gruppe& x, const Gruppe& y) {
    if (x.einnahme != y.einnahme) return x.einnahme;
    return x.summe > y.summe;
  });
  a.ueberschrift(i18n::gettext("Monatliches Budget"),
                 i18n::gettext("Planung: was jeden Monat gleich anfällt, nach Angabe des Kunden"));
  {
    auto t = a.tabelle({i18n::gettext("Gruppe"), i18n::gettext("je Monat")}, {0.7, 0.3});
    for (const auto& g : gruppen)
      t.zeilen.push_back({{g.einnahme ? g.name + " " + i18n::gettext("(Einnahme)") : g.name,
                           geld(g.einnahme ? g.summe : -g.summe)}});
    auto fett = t.stil;
    fett.fett = true;
    // These totals are the page's figures from rechnung, not the sum of the rows above.
    t.zeilen.push_back({{i18n::gettext("Einnahmen gesamt"), geld(rechnung["einnahmen"].get<std::int64_t>())}, fett});
    t.zeilen.push_back({{i18n::gettext("Ausgaben gesamt"), geld(-rechnung["ausgaben"].get<std::int64_t>())}, fett});
    t.zeilen.push_back({{i18n::gettext("Überschuss je Monat"), geld(rechnung["ueberschuss"].get<std::int64_t>())}, fett});
    a.inhalt.emplace_back(std::move(t));
  }

  // Forecast
  const auto aktuell = heute.substr(0, 7);
  std::vector<const Json*> prognose;
  for (const auto& m : rechnung["monate"])
    if (m["monat"].get<std::string>() >= aktuell) prognose.push_back(&m);
  // A plan wholly in the past would leave nothing to show, so its months are taken from the start
  // instead.
  if (prognose.empty())
    for (const auto& m : rechnung["monate"]) prognose.push_back(&m);
  // The chart and the table below share this shortened list and so show the same months.
  if (prognose.size() > PROGNOSE_MONATE) prognose.resize(PROGNOSE_MONATE);
  a.ueberschrift(i18n::gettext("Prognose des Kontostands"),
                 i18n::gettext("Planung: Kontostand am Monatsende, gerechnet aus Budget und Sonderposten"));
  a.absatz(i18n::gettext("Einnahmen und Ausgaben enthalten das monatliche Budget und die Sonderposten des Monats."),
           klein(), true);
  a.abstand(3);
  std::vector<std::pair<std::string, std::int64_t>> punkte;
  for (const auto* m : prognose) punkte.emplace_back(text(*m, "monat"), feld(*m, "bestand"));
  a.inhalt.emplace_back(diagramm(punkte, a.breite, 150));
  a.abstand(4);
  {
    auto t = a.tabelle({i18n::gettext("Monat"), i18n::gettext("Einnahmen"), i18n::gettext("Ausgaben"),
                        i18n::gettext("Saldo"), i18n::gettext("Kontostand")},
                       fuenf_spalten());
    for (const auto* m : prognose)
      t.zeilen.push_back({{monatsname(text(*m, "monat")), geld(feld(*m, "ein_gesamt")), geld(-feld(*m, "aus_gesamt")),
                           geld(feld(*m, "saldo")), geld(feld(*m, "bestand"))}});
    a.inhalt.emplace_back(std::move(t));
  }
  // The lowest balance and the months below zero come from the calculation as a whole, so they can
  // refer to months beyond those in the table.
  std::vector<std::string> tief;
  if (rechnung["tiefmonat"].is_object())
    tief.push_back(i18n::formatieren(i18n::gettext("Tiefster Stand: %(betrag)s im %(monat)s"),
                                     {{"betrag", geld(feld(rechnung["tiefmonat"], "bestand"))},
                                      {"monat", monatsname(text(rechnung["tiefmonat"], "monat"))}}));
  if (rechnung["minusmonate"].get<std::int64_t>() != 0)
    tief.push_back(i18n::formatieren(i18n::gettext("Monate im Minus: %(n)s"), {{"n", rechnung["minusmonate"]}}));
  if (!tief.empty()) {
    a.abstand(3);
    std::string s;
    for (const auto& t : tief) s += (s.empty() ? "" : " · ") + t;
    a.absatz(s, klein());
  }

  // Part two
  a.inhalt.emplace_back(Seitenumbruch{});
  a.absatz(i18n::gettext("Einzelheiten der Planung"), titel());
  a.ueberschrift(i18n::gettext("Budgetposten"),
                 i18n::gettext("Planung: jeder Posten des monatlichen Budgets, wie der Kunde ihn eingetragen hat"));
  if (!budget.empty()) {
    // Income first, then by group name, and within a group in the plan's order. Names compare byte
    // by byte, so one starting with an umlaut comes after Z; items without a group lead their
    // half.
    auto sortiert = budget;
    std::stable_sort(sortiert.begin(), sortiert.end(), [](const Json* x, const Json* y) {
      const bool ex = text(*x, "art") == "einnahme", ey = text(*y, "art") == "einnahme";
      if (ex != ey) return ex;
      return text(*x, "gruppe") < text(*y, "gruppe");
    });
    auto t = a.tabelle({i18n::gettext("Gruppe"), i18n::gettext("Posten"), i18n::gettext("je Monat")}, {0.28, 0.47, 0.25},
                       {Ausrichtung::links, Ausrichtung::links, Ausrichtung::rechts});
    for (const auto* b : sortiert) {
      const auto betrag = std::llabs(feld(*b, "betrag"));
      t.zeilen.push_back(
          {{text(*b, "gruppe"), text(*b, "text"), geld(text(*b, "art") == "einnahme" ? betrag : -betrag)}});
    }
    a.inhalt.emplace_back(std::move(t));
  } else {
    a.absatz(i18n::gettext("Keine Budgetposten."), koerper());
  }
  a.ueberschrift(i18n::gettext("Sonderposten"),
                 i18n::gettext("Planung: einmalige Einnahmen und Ausgaben mit Monat und Verbindlichkeit"));
  std::vector<const Json*> sonder;
  if (plan.contains("sonderposten") && plan["sonderposten"].is_array())
    for (const auto& s : plan["sonderposten"])
      if (s.is_object() && aktiv(s)) sonder.push_back(&s);
  if (!sonder.empty()) {
    std::stable_sort(sonder.begin(), sonder.end(),
                     [](const Json* x, const Json* y) { return text(*x, "monat") < text(*y, "monat"); });
    auto t = a.tabelle({i18n::gettext("Monat"), i18n::gettext("Posten"), i18n::gettext("Stand"), i18n::gettext("Betrag")},
                       {0.18, 0.47, 0.15, 0.20},
                       {Ausrichtung::links, Ausrichtung::links, Ausrichtung::links, Ausrichtung::rechts});
    for (const auto* s : sonder) {
      const auto stand = text(*s, "stand");
      // Known states get a translated word; an unknown one is printed as it stands, so the entry
      // does not vanish.
      const auto stand_text = stand == "fix"        ? i18n::gettext("fest")
                              : stand == "geplant"  ? i18n::gettext("geplant")
                              : stand == "unsicher" ? i18n::gettext("unsicher")
                                                    : stand;
      const auto betrag = std::llabs(feld(*s, "betrag"));
      t.zeilen.push_back({{monatsname(text(*s, "monat")), text(*s, "text"), stand_text,
                           geld(text(*s, "art") == "einnahme" ? betrag : -betrag)}});
    }
    a.inhalt.emplace_back(std::move(t));
  } else {
    a.absatz(i18n::gettext("Keine Sonderposten."), koerper());
  }
  if (!rechnung["jahre"].empty()) {
    a.ueberschrift(i18n::gettext("Kontostand je Jahresende"), i18n::gettext("Planung: bis zum Ende des Plans"));
    auto t = a.tabelle({i18n::gettext("Jahr"), i18n::gettext("Einnahmen"), i18n::gettext("Ausgaben"),
                        i18n::gettext("Saldo"), i18n::gettext("Kontostand")},
                       fuenf_spalten());
    for (const auto& j : rechnung["jahre"])
      t.zeilen.push_back({{text(j, "jahr"), geld(feld(j, "ein_gesamt")), geld(-feld(j, "aus_gesamt")),
                           geld(feld(j, "saldo")), geld(feld(j, "ende"))}});
    a.inhalt.emplace_back(std::move(t));
  }
  a.abstand(10);
  a.absatz(i18n::gettext("Hinweise"), abschnitt(), true);
  a.absatz(i18n::formatieren(
               i18n::gettext("Kontostände und die letzten Monate stammen aus eingelesenen Kontoauszügen, deren "
                             "Saldokette geprüft wurde. Budget, Sonderposten und Prognose sind Angaben und Annahmen "
                             "des Kunden und keine Zusage über künftige Zahlungen. Erstellt mit fendrel am %(datum)s; "
                             "die Belege dazu liegen beim Kunden."),
               {{"datum", stand_text}}),
           klein());

  const auto doktitel = kopf.name.empty() ? i18n::gettext("Finanzübersicht")
                                          : i18n::gettext("Finanzübersicht") + " " + kopf.name;
  d.metadaten = {doktitel, kopf.name.empty() ? "fendrel" : kopf.name, i18n::gettext("Finanzübersicht und Finanzplan"),
                 "fendrel"};
  Fuss f;
  // The footer takes a shortened title while the metadata keep the whole one. The lambda holds its
  // own copy of the text.
  const auto fusstitel = util::substr_cp(doktitel, 0, 90);
  f.links = [fusstitel](int, int) { return fusstitel; };
  f.rechts = [](int n, int) { return i18n::formatieren(i18n::gettext("Seite %(n)s"), {{"n", n}}); };
  d.fuss = f;
  d.inhalt = std::move(a.inhalt);
  try {
    return setzen(d);
  } catch (const PdfsatzFehler& e) {
    // A full disk becomes a PdfFehler with advice for the user; other failures keep their original
    // type. The test reads errno as the failing call left it, so nothing that could change errno
    // may run before it in this handler.
    if (errno == ENOSPC)
      throw PdfFehler(
          "Kein Speicherplatz mehr frei, das PDF konnte nicht erzeugt werden. Platz auf dem Datenträger schaffen und "
          "erneut versuchen.");
    throw;
  }
}

}  // namespace fendrel::finanzplan_pdf
