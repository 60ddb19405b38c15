/*
 * Pins how the rule-based parser reads a question. deute takes the question and an Umgebung with
 * partner names, today's date, the previous question and the own firm, and returns an Anfrage. The
 * helper lies fixes that environment and lesung flattens the result into one line, so most tests
 * are tables of question and expected line. The later tests cover what the line does not show:
 * inherited readings, the own firm, and questions back whose suggested replies must be understood
 * when sent in again.
 */
#include "fendrel/questions/fragen.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>

#include "fendrel/core/i18n.hpp"
#include "fendrel/questions/katalog.hpp"
#include "fendrel/questions/parteien.hpp"

namespace fendrel::fragen {
namespace {

Datum d(int j, unsigned m, unsigned t) { return Datum{std::chrono::year{j}, std::chrono::month{m}, std::chrono::day{t}}; }

// Chosen to provoke the matching: "Mai Verlag" begins with a month name, and "Bäckerei Korn" has
// to be found through "Bäcker" as well as through "Korn".
const std::vector<std::string> STOCK = {"Seeblick", "Brenntal GmbH", "Tannwerk AG", "Bäckerei Korn", "Mai Verlag"};

// The reading of a request in one line: the intent, then only the fields
// that are set, in record order.
std::string lesung(const Anfrage& a) {
  // Defaults are left out, so an expected line also proves that a field not mentioned is unset.
  // The order of the calls below is part of the expected strings; moving one changes the readings
  // of whole tables.
  std::string s = a.absicht;
  auto dazu = [&](const std::string& k, const std::string& v) { s += " " + k + "=" + v; };
  auto liste = [](const std::vector<std::string>& v) {
    std::string o;
    for (const auto& x : v) o += (o.empty() ? "" : ",") + x;
    return o;
  };
  if (!a.phrasen.empty()) dazu("phrasen", liste(a.phrasen));
  if (!a.woerter.empty()) dazu("woerter", liste(a.woerter));
  // Shows the party as found in the question, then in brackets the stock names it stands for, as
  // in "bäcker(Bäckerei Korn)".
  if (a.partei) dazu("partei", *a.partei + "(" + liste(a.partei_namen) + ")");
  if (a.kategorie) dazu("kategorie", *a.kategorie);
  if (a.zeitraum) dazu("zeit", a.zeitraum->name);
  // Amounts are whole cents: "über 500 Euro" shows as min=50000.
  if (a.betrag_min) dazu("min", std::to_string(*a.betrag_min));
  if (a.betrag_max) dazu("max", std::to_string(*a.betrag_max));
  if (a.bezahlt) dazu("bezahlt", *a.bezahlt ? "ja" : "nein");
  if (a.zahlungsart) dazu("art", *a.zahlungsart);
  if (a.nutzung) dazu("nutzung", *a.nutzung);
  if (a.typen_name) dazu("typen", *a.typen_name);
  if (a.richtung) dazu("richtung", *a.richtung);
  if (a.gruppierung) dazu("je", *a.gruppierung);
  // A single result is the normal case and is not shown; "die drei teuersten" gives obersten=3.
  if (a.obersten > 1) dazu("obersten", std::to_string(a.obersten));
  if (a.thema) dazu("thema", *a.thema);
  if (a.zahlungsrichtung) dazu("zahlung", *a.zahlungsrichtung + "/" + a.bezug);
  if (a.teilweise) dazu("teilweise", "ja");
  // Only the number of open points is shown; tests that care about the wording check unklar
  // themselves.
  if (!a.unklar.empty()) dazu("unklar", std::to_string(a.unklar.size()));
  s += a.sicher ? " sicher" : " unsicher";
  return s;
}

// Today is fixed at 2 October 2026, so relative times stay stable: "last year" is 2025 and "this
// month" is October 2026. vorher is only pointed to, so the earlier reading must live until the
// call returns. No connection is set, hence nothing can be looked up in documents.
Anfrage lies(const std::string& frage, const Anfrage* vorher = nullptr, std::vector<std::string> eigene = {}) {
  Umgebung u;
  u.parteien_liste = STOCK;
  u.heute = d(2026, 10, 2);
  u.vorher = vorher;
  u.eigene = std::move(eigene);
  return deute(frage, u);
}

// Every probe question of the catalogue, and more in English and Polish,
// reads as the rules say (today 2026-10-02; the stock knows five names).
TEST(Fragen, CatalogueReadings) {
  // The table also fixes which signal wins. "Wann war ich zuletzt" is letzte, not wann, because
  // "zuletzt" outranks the question word. "An Brenntal gezahlt" is an outgoing payment on incoming
  // invoices, while "bar bezahlt" without a partner stays an expense with a payment method. A
  // period without a year falls in 2026, so "im Juli" is Juli 2026. Bare words such as
  // "Leuchtkasten Schaufenster" are kept as search words but marked unsicher.
  const std::pair<std::string, std::string> faelle[] = {
      {"Wann gab es Pizza?", "wann woerter=pizza sicher"},
      {"Wann war ich zuletzt bei Seeblick?", "letzte partei=seeblick(Seeblick) sicher"},
      {"Wo habe ich zuletzt getankt?", "letzte kategorie=kraftstoff sicher"},
      {"Wo kaufe ich Papier?", "wo woerter=papier sicher"},
      {"Wieviel habe ich an Brenntal gezahlt?", "summe partei=brenntal(Brenntal GmbH) typen=Eingangsrechnungen thema=zahlungen zahlung=ausgang/zahlung sicher"},
      {"Was habe ich 2026 für Hosting ausgegeben?", "summe kategorie=hosting zeit=2026 richtung=ausgaben sicher"},
      {"Wieviel Miete im Juli?", "summe kategorie=miete zeit=Juli 2026 sicher"},
      {"Summe aller Quittungen", "summe typen=Quittungen sicher"},
      {"Wieviel Trinkgeld habe ich bezahlt?", "summe woerter=trinkgeld richtung=ausgaben sicher"},
      {"Wie viele Belege im August?", "anzahl zeit=August 2026 sicher"},
      {"Wie viele Rechnungen von Brenntal?", "anzahl partei=brenntal(Brenntal GmbH) typen=Rechnungen sicher"},
      {"Welche Rechnungen sind offen?", "offen bezahlt=nein typen=Rechnungen sicher"},
      {"Welche Belege über 500 Euro?", "liste min=50000 sicher"},
      {"Zeige alle Eingangsrechnungen über 1.000 Euro", "liste min=100000 typen=Eingangsrechnungen sicher"},
      {"Wie viel Umsatzsteuer habe ich 2026 ausgewiesen?", "ust zeit=2026 sicher"},
      {"Welche Rechnungen sind noch nicht bezahlt?", "summe bezahlt=nein typen=Rechnungen sicher"},
      {"Alle Barbelege 2026", "liste woerter=barbelege zeit=2026 art=bar sicher"},
      {"Welche Eingangsrechnungen im Q2?", "liste zeit=Q2 2026 typen=Eingangsrechnungen sicher"},
      {"Letzte Rechnung von Tannwerk?", "letzte partei=tannwerk(Tannwerk AG) typen=Rechnungen sicher"},
      {"Teuerster Beleg 2026?", "groesste zeit=2026 sicher"},
      {"Durchschnittliche Ausgaben pro Monat 2026?", "durchschnitt zeit=2026 richtung=ausgaben je=monat sicher"},
      {"Ausgaben je Monat 2026", "summe zeit=2026 richtung=ausgaben je=monat sicher"},
      {"Ausgaben nach Lieferant", "summe richtung=ausgaben je=lieferant sicher"},
      {"Wieviel Vorsteuer im Q2 2026?", "ust zeit=Q2 2026 sicher"},
      {"Wie viel Umsatzsteuer schulde ich?", "ust bezahlt=nein sicher"},
      {"Wie hoch ist meine Zahllast?", "ust sicher"},
      {"Was ist noch offen?", "offen bezahlt=nein typen=Rechnungen sicher"},
      {"Was habe ich bar bezahlt?", "summe art=bar richtung=ausgaben sicher"},
      {"Was habe ich für Software ausgegeben?", "summe kategorie=software richtung=ausgaben sicher"},
      {"Reisekosten 2026", "liste kategorie=reise zeit=2026 sicher"},
      {"Wann gab es „Leuchtkasten für Schaufenster“?", "wann phrasen=Leuchtkasten für Schaufenster sicher"},
      {"How much did I spend on travel last year?", "summe kategorie=reise zeit=2025 richtung=ausgaben sicher"},
      {"Which invoices are unpaid?", "offen bezahlt=nein typen=Rechnungen sicher"},
      {"Ile wydałem na paliwo w tym roku?", "summe kategorie=kraftstoff zeit=2026 richtung=ausgaben sicher"},
      {"Które faktury są niezapłacone?", "offen bezahlt=nein typen=Rechnungen sicher"},
      {"Wie oft war ich beim Bäcker?", "anzahl partei=bäcker(Bäckerei Korn) sicher"},
      {"Was schulde ich noch wem?", "offen bezahlt=nein typen=Eingangsrechnungen sicher"},
      {"Die drei teuersten Sachen aus dem Sommer", "groesste zeit=Sommer 2026 obersten=3 sicher"},
      {"Leuchtkasten Schaufenster", "liste woerter=leuchtkasten,schaufenster unsicher"},
      {"Was steht in der Rechnung von Brenntal?", "liste partei=brenntal(Brenntal GmbH) typen=Rechnungen thema=inhalt unsicher"},
      // more English and Polish
      {"Which receipts over 100 euro in Q1?", "liste zeit=Q1 2026 min=10000 typen=Quittungen sicher"},
      {"What was the most expensive invoice from Tannwerk?", "groesste partei=tannwerk(Tannwerk AG) typen=Rechnungen sicher"},
      {"How many receipts did I get this month?", "anzahl zeit=Oktober 2026 typen=Quittungen sicher"},
      {"Expenses by supplier in 2025", "summe zeit=2025 richtung=ausgaben je=lieferant sicher"},
      {"Ile faktur od Tannwerk?", "anzahl partei=tannwerk(Tannwerk AG) typen=Rechnungen sicher"},
      {"Pokaż paragony z ostatnich 3 miesięcy", "liste zeit=letzte 3 Monate typen=Quittungen sicher"},
      {"Ile zapłaciłem kartą w zeszłym roku?", "summe zeit=2025 art=karte richtung=ausgaben sicher"},
      {"Kiedy ostatnio kupiłem paliwo?", "letzte kategorie=kraftstoff sicher"},
  };
  // The question is streamed into the failure message, since the loop would otherwise not show
  // which row failed.
  for (const auto& [frage, soll] : faelle) EXPECT_EQ(lesung(lies(frage)), soll) << frage;
  // the probe list itself: forty questions, one route each
  EXPECT_EQ(KATALOG().size(), 40u);
  int fragen = 0;
  // The comparison adds 0 or 1, so this counts the catalogue questions routed to "fragen"; the
  // other three of the forty go elsewhere.
  for (const auto& p : KATALOG()) fragen += p.weg == "fragen";
  EXPECT_EQ(fragen, 37);
}

// The whole probe catalogue in German, English and Polish: each question
// of the catalogue as people ask it in the other two languages reads as the
// German one does, apart from words that are language's own.
TEST(Fragen, TheCatalogueReadsAlikeInAllThreeLanguages) {
  // One expected reading serves all three languages. Where they differ, soll holds a %s that is
  // filled per language from eigen.
  struct Fall {
    const char* de;
    const char* en;
    const char* pl;
    const char* soll;
  };
  const Fall faelle[] = {
      {"Wann gab es Pizza?", "When did I have pizza?", "Kiedy była pizza?", "wann woerter=pizza sicher"},
      {"Wann war ich zuletzt bei Seeblick?", "When was I last at Seeblick?", "Kiedy ostatnio byłem w Seeblick?",
       "letzte partei=seeblick(Seeblick) sicher"},
      {"Wo habe ich zuletzt getankt?", "Where did I last get fuel?", "Gdzie ostatnio kupiłem paliwo?",
       "letzte kategorie=kraftstoff sicher"},
      {"Wo kaufe ich Papier?", "Where do I buy paper?", "Gdzie kupuję papier?", "wo woerter=%s sicher"},
      {"Wieviel habe ich an Brenntal gezahlt?", "How much were my payments to Brenntal?",
       "Ile łącznie płatności wychodzących do Brenntal?",
       "summe partei=brenntal(Brenntal GmbH) typen=Eingangsrechnungen thema=zahlungen zahlung=ausgang/zahlung sicher"},
      {"Was habe ich 2026 für Hosting ausgegeben?", "What did I spend on hosting in 2026?",
       "Ile wydałem w 2026 na hosting?", "summe kategorie=hosting zeit=2026 richtung=ausgaben sicher"},
      {"Wieviel Miete im Juli?", "How much rent in July?", "Ile za czynsz w lipcu?",
       "summe kategorie=miete zeit=Juli 2026 sicher"},
      {"Summe aller Quittungen", "Sum of all receipts", "Suma wszystkich paragonów", "summe typen=Quittungen sicher"},
      {"Wieviel Trinkgeld habe ich bezahlt?", "How much did I spend on tips?", "Ile napiwku zapłaciłem?",
       "summe woerter=trinkgeld richtung=ausgaben sicher"},
      {"Wie viele Belege im August?", "How many documents in August?", "Ile dokumentów w sierpniu?",
       "anzahl zeit=August 2026 sicher"},
      {"Wie viele Rechnungen von Brenntal?", "How many invoices from Brenntal?", "Ile faktur od Brenntal?",
       "anzahl partei=brenntal(Brenntal GmbH) typen=Rechnungen sicher"},
      {"Welche Rechnungen sind offen?", "Which invoices are outstanding?", "Które faktury są otwarte?",
       "offen bezahlt=nein typen=Rechnungen sicher"},
      {"Welche Belege über 500 Euro?", "Which documents over 500 euro?", "Które dokumenty powyżej 500 euro?",
       "liste min=50000 sicher"},
      {"Zeige alle Eingangsrechnungen über 1.000 Euro", "Show all incoming invoices over 1,000 euro",
       "Pokaż wszystkie faktury zakupu powyżej 1000 euro", "liste min=100000 typen=Eingangsrechnungen sicher"},
      {"Wie viel Umsatzsteuer habe ich 2026 ausgewiesen?", "How much VAT did I show in 2026?",
       "Ile podatku VAT w 2026?", "ust zeit=2026 sicher"},
      {"Welche Rechnungen sind noch nicht bezahlt?", "Which invoices are not paid yet?",
       "Które faktury są jeszcze niezapłacone?", "%s bezahlt=nein typen=Rechnungen sicher"},
      {"Alle Barbelege 2026", "All cash receipts 2026", "Wszystkie paragony gotówkowe 2026", "liste %s sicher"},
      {"Welche Eingangsrechnungen im Q2?", "Which incoming invoices in Q2?", "Które faktury zakupu w Q2?",
       "liste zeit=Q2 2026 typen=Eingangsrechnungen sicher"},
      {"Letzte Rechnung von Tannwerk?", "Last invoice from Tannwerk?", "Ostatnia faktura od Tannwerk?",
       "letzte partei=tannwerk(Tannwerk AG) typen=Rechnungen sicher"},
      {"Teuerster Beleg 2026?", "Most expensive document 2026?", "Najdroższy dokument 2026?", "groesste zeit=2026 sicher"},
      {"Durchschnittliche Ausgaben pro Monat 2026?", "Average expenses per month 2026?",
       "Średnie wydatki miesięcznie 2026?", "durchschnitt zeit=2026 richtung=ausgaben je=monat sicher"},
      {"Ausgaben je Monat 2026", "Expenses per month 2026", "Wydatki miesięcznie 2026",
       "summe zeit=2026 richtung=ausgaben je=monat sicher"},
      {"Ausgaben nach Lieferant", "Expenses by supplier", "Wydatki według dostawcy",
       "summe richtung=ausgaben je=lieferant sicher"},
      {"Wieviel Vorsteuer im Q2 2026?", "How much VAT in Q2 2026?", "Ile podatku w Q2 2026?",
       "ust zeit=Q2 2026 sicher"},
      {"Wie viel Umsatzsteuer schulde ich?", "How much VAT do I owe?", "Ile podatku jestem winien?",
       "ust bezahlt=nein sicher"},
      {"Wie hoch ist meine Zahllast?", "How high is my VAT?", "Jak wysoki jest mój podatek?", "ust sicher"},
      {"Was ist noch offen?", "What is still outstanding?", "Co jest jeszcze otwarte?",
       "offen bezahlt=nein typen=Rechnungen sicher"},
      {"Was habe ich bar bezahlt?", "What did I spend in cash?", "Za co zapłaciłem gotówką?",
       "summe art=bar richtung=ausgaben sicher"},
      {"Was habe ich für Software ausgegeben?", "What did I spend on software?", "Ile wydałem na oprogramowanie?",
       "summe kategorie=software richtung=ausgaben sicher"},
      {"Reisekosten 2026", "Travel 2026", "Podróże 2026", "liste kategorie=reise zeit=2026 sicher"},
      {"Wann gab es „Leuchtkasten für Schaufenster“?", "When did I buy “light box for shop window”?",
       "Kiedy kupiłem „lampa do witryny”?", "wann phrasen=%s sicher"},
      {"Wie viel habe ich letztes Jahr für Reisen ausgegeben?", "How much did I spend on travel last year?",
       "Ile wydałem w zeszłym roku na podróże?", "summe kategorie=reise zeit=2025 richtung=ausgaben sicher"},
      {"Welche Rechnungen sind unbezahlt?", "Which invoices are unpaid?", "Które faktury są niezapłacone?",
       "offen bezahlt=nein typen=Rechnungen sicher"},
      {"Wie viel habe ich dieses Jahr für Sprit ausgegeben?", "How much did I spend on fuel this year?",
       "Ile wydałem na paliwo w tym roku?", "summe kategorie=kraftstoff zeit=2026 richtung=ausgaben sicher"},
      {"Welche Rechnungen sind überfällig?", "Which invoices are overdue?", "Jakie faktury są nieopłacone?",
       "offen bezahlt=nein typen=Rechnungen sicher"},
      {"Wie oft war ich bei Korn?", "How often was I at Korn?", "Jak często byłem w Korn?",
       "anzahl partei=korn(Bäckerei Korn) sicher"},
      {"Was schulde ich noch wem?", "What do I owe?", "Ile jestem winien?",
       "offen bezahlt=nein typen=Eingangsrechnungen sicher"},
      {"Die drei teuersten Sachen aus dem Sommer", "The three most expensive things from the summer",
       "Trzy najdroższe rzeczy latem", "groesste zeit=Sommer 2026 obersten=3 sicher"},
      {"Leuchtkasten Schaufenster", "Light box window", "Lampa witryna", "liste woerter=%s unsicher"},
      {"Was steht in der Rechnung von Brenntal?", "What does the invoice from Brenntal say?",
       "Co jest napisane w fakturze od Brenntal?",
       "liste partei=brenntal(Brenntal GmbH) typen=Rechnungen thema=inhalt unsicher"},
  };
  // What differs by language fills the %s of the expected reading.
  const std::map<std::string, std::array<const char*, 3>> eigen = {
      {"Wo kaufe ich Papier?", {"papier", "paper", "papier"}},
      {"Welche Rechnungen sind noch nicht bezahlt?", {"summe", "summe", "offen"}},
      {"Alle Barbelege 2026",
       {"woerter=barbelege zeit=2026 art=bar", "zeit=2026 art=bar typen=Quittungen",
        "zeit=2026 art=bar typen=Quittungen"}},
      {"Wann gab es „Leuchtkasten für Schaufenster“?",
       {"Leuchtkasten für Schaufenster", "light box for shop window", "lampa do witryny"}},
      {"Leuchtkasten Schaufenster", {"leuchtkasten,schaufenster", "light,box,window", "lampa,witryna"}},
  };
  // Ties the table to the catalogue by size: a question added there needs a row here in all three
  // languages. It is an ASSERT so that a mismatch stops the test before the loop.
  ASSERT_EQ(std::size(faelle), KATALOG().size());
  for (std::size_t i = 0; i < std::size(faelle); ++i) {
    const auto& f = faelle[i];
    // The order German, English, Polish has to match the order of the values in eigen, as the same
    // index s picks from both.
    const char* fragen[] = {f.de, f.en, f.pl};
    for (int s = 0; s < 3; ++s) {
      std::string soll = f.soll;
      // eigen is keyed by the exact German question. Each row named there must contain %s, because
      // replace throws when find returns npos; a row with %s but no entry would be compared with
      // the placeholder still in it. Example: "liste woerter=%s unsicher" with s = 1 becomes
      // "liste woerter=light,box,window unsicher".
      if (auto it = eigen.find(f.de); it != eigen.end()) soll.replace(soll.find("%s"), 2, it->second[s]);
      EXPECT_EQ(lesung(lies(fragen[s])), soll) << fragen[s];
    }
  }
}

TEST(Fragen, RulesWhoseOrderIsBehaviour) {
  // Rows where two rules could claim the same words. "Mai Verlag" must be taken as a partner
  // before "Mai" is read as a month. "Hat an mich bezahlt" turns the payment round to eingang and
  // the type to outgoing invoices. "1.000,50" and "1,000.50" both give 100050 cents, the last mark
  // being the decimal one. 31.02.2026 yields an open point instead of a period, and 25 requested
  // results are capped at 20.
  const std::pair<std::string, std::string> faelle[] = {
      {"Wieviel hat Brenntal an mich bezahlt?",
       "summe partei=brenntal(Brenntal GmbH) typen=Ausgangsrechnungen thema=zahlungen zahlung=eingang/zahlung sicher"},
      {"Was habe ich teilweise bezahlt?", "liste richtung=ausgaben thema=zahlungen teilweise=ja sicher"},
      {"Wie viel Umsatzsteuer schulde ich?", "ust bezahlt=nein sicher"},
      {"Größte Rechnung", "groesste typen=Rechnungen sicher"},
      {"grösste Rechnung", "groesste typen=Rechnungen sicher"},
      {"ab 2026", "liste zeit=2026 unsicher"},
      {"Belege mehr als 1.000,50", "liste min=100050 sicher"},
      {"Belege unter 1,000.50 zł", "liste max=100050 sicher"},
      {"Rechnungen an Seeblick geschickt", "liste partei=seeblick(Seeblick) typen=Ausgangsrechnungen unsicher"},
      {"Rechnungen von Tannwerk erhalten", "liste partei=tannwerk(Tannwerk AG) typen=Eingangsrechnungen unsicher"},
      {"Welche Belege vom Mai Verlag?", "liste partei=mai verlag(Mai Verlag) sicher"},
      {"Welche Belege vom 31.02.2026?", "liste unklar=1 sicher"},
      {"Private Belege mit Karte", "liste art=karte nutzung=privat sicher"},
      {"die 25 teuersten Belege", "groesste obersten=20 sicher"},
      {"Welche Belege haben kein Trinkgeld?", "liste woerter=trinkgeld sicher"},
  };
  for (const auto& [frage, soll] : faelle) EXPECT_EQ(lesung(lies(frage)), soll) << frage;
  // ohne_position is not part of the line lesung builds, so the "kein" has to be checked
  // separately; the reading above only shows the word itself.
  EXPECT_TRUE(lies("Welche Belege haben kein Trinkgeld?").ohne_position);
  EXPECT_EQ(lies("Welche Belege vom 31.02.2026?").unklar[0], "Das Datum „31.02.2026“ gibt es nicht.");
}

// Every form of the smallest and largest words names the ask and is no
// word to search for, in German, English and Polish alike.
TEST(Fragen, SmallestAndLargestInEveryFormAreTheAskNotASearchWord) {
  // No expected line contains woerter=, which is the point: the superlative is used up as the
  // intent. "Beleg" and "dokument" set no type, while "receipt" and "paragony" narrow to
  // Quittungen and "faktura" to Rechnungen. "Die zwei billigsten" also sets obersten=2.
  const std::pair<std::string, std::string> faelle[] = {
      {"Kleinster Beleg 2025?", "kleinste zeit=2025 sicher"},
      {"Kleinstes Dokument 2025", "kleinste zeit=2025 sicher"},
      {"Günstigster Beleg 2025?", "kleinste zeit=2025 sicher"},
      {"Billigster Beleg 2025?", "kleinste zeit=2025 sicher"},
      {"Die zwei billigsten Belege 2025", "kleinste zeit=2025 obersten=2 sicher"},
      {"Niedrigster Beleg 2025?", "kleinste zeit=2025 sicher"},
      {"Die drei niedrigsten Belege 2025", "kleinste zeit=2025 obersten=3 sicher"},
      {"Smallest document 2025?", "kleinste zeit=2025 sicher"},
      {"Minimum receipt 2025", "kleinste zeit=2025 typen=Quittungen sicher"},
      {"Najmniejszy dokument 2025?", "kleinste zeit=2025 sicher"},
      {"Najniższa faktura 2025?", "kleinste zeit=2025 typen=Rechnungen sicher"},
      {"Najniższe paragony 2025", "kleinste zeit=2025 typen=Quittungen sicher"},
      {"Höchster Beleg 2025?", "groesste zeit=2025 sicher"},
      {"Priciest receipt 2025", "groesste zeit=2025 typen=Quittungen sicher"},
      {"Najwyższa faktura 2025?", "groesste zeit=2025 typen=Rechnungen sicher"},
  };
  for (const auto& [frage, soll] : faelle) EXPECT_EQ(lesung(lies(frage)), soll) << frage;
}

TEST(Fragen, AmountsToCents) {
  // A single mark followed by three digits separates thousands: "1.000" is 1000 euro, so 100000
  // cents, and "12,345" is 12345 euro, so 1234500. With fewer digits after it the mark is a
  // decimal one: "1,5" is 150 cents. If both marks occur, the last is the decimal one; a space
  // also separates thousands.
  const std::pair<const char*, std::int64_t> faelle[] = {
      {"1.000", 100000}, {"1,5", 150}, {"12,345", 1234500}, {"1.000,50", 100050}, {"1,000.50", 100050},
      {"1 000", 100000}, {"500", 50000}};
  for (const auto& [text, soll] : faelle) EXPECT_EQ(cents(text), soll) << text;
  // far beyond any amount or period: saturated, never an overflow
  EXPECT_EQ(cents("123456789012345678901"), 99999999999999999);
  // The same upper limit must hold when the amount arrives through a whole question, not just
  // through cents.
  EXPECT_EQ(lies("Belege über 123456789012345678901 Euro").betrag_min, 99999999999999999);
  // Checks only that a period still comes out of an absurd number of days; where it begins is left
  // open.
  EXPECT_TRUE(lies("letzte 99999999999 Tage").zeitraum);
  // a quoted phrase in text that is not UTF-8: read, never thrown out of range
  const auto kaputt = lies("\xdaZ~'Z~'Z \"Kl\xe4" "ber\" 2026");
  // The literal above is split after \xe4 because "b" and "e" are hex digits and would otherwise
  // be read as part of the escape. This has to be an ASSERT, since back() on an empty vector is
  // undefined.
  ASSERT_FALSE(kaputt.phrasen.empty());
  // Compares just the two plain letters before the invalid byte, so the test does not fix what
  // becomes of that byte.
  EXPECT_EQ(kaputt.phrasen.back().substr(0, 2), "Kl");
}

TEST(Fragen, FollowUpsRefineThePreviousQuestion) {
  const auto vorher = lies("Wieviel an Brenntal 2026?");
  // The follow-ups below are worded as changes to exactly this reading, so the test stops if the
  // starting point is wrong.
  ASSERT_EQ(lesung(vorher), "summe partei=brenntal(Brenntal GmbH) zeit=2026 sicher");
  // The first four are fragments: they keep partner and year and replace or add one thing. "und im
  // Juli?" swaps 2026 for Juli 2026, "nur bezahlte" adds the paid state, "als Liste" changes the
  // intent. The last two are complete questions and must inherit nothing, neither the partner nor,
  // in the first of them, the year.
  const std::pair<std::string, std::string> faelle[] = {
      {"und im Juli?", "summe partei=brenntal(Brenntal GmbH) zeit=Juli 2026 sicher"},
      {"nur bezahlte", "summe partei=brenntal(Brenntal GmbH) zeit=2026 bezahlt=ja sicher"},
      {"je Monat", "summe partei=brenntal(Brenntal GmbH) zeit=2026 je=monat sicher"},
      {"als Liste", "liste partei=brenntal(Brenntal GmbH) zeit=2026 sicher"},
      {"Welche Rechnungen sind offen?", "offen bezahlt=nein typen=Rechnungen sicher"},
      {"Teuerster Beleg 2026?", "groesste zeit=2026 sicher"},
  };
  for (const auto& [frage, soll] : faelle) {
    const auto a = lies(frage, &vorher);
    EXPECT_EQ(lesung(a), soll) << frage;
    // Derives the expected geerbt flag from the expected line: no follow-up here names a partner
    // itself, so one in the result can only be inherited. A new row that names its own partner
    // would need another check.
    EXPECT_EQ(a.geerbt, soll.find("partei=") != std::string::npos) << frage;
  }
}

TEST(Fragen, OwnFirmReadsAsIAndIsNeverAParty) {
  // Brenntal GmbH is also in STOCK, so this shows that being the own firm wins over being a known
  // partner.
  const auto a = lies("Rechnungen an Brenntal GmbH", nullptr, {"Brenntal GmbH"});
  EXPECT_TRUE(a.eigene_genannt);
  EXPECT_FALSE(a.partei);
  // The name leaves no trace in the reading, neither as a partner nor as search words.
  EXPECT_EQ(lesung(a), "liste typen=Rechnungen unsicher");
}

TEST(Fragen, OpenPaymentDirectionAsksBack) {
  // Built by hand instead of through lies, because the same environment is reused for the
  // question, the Polish run and the replies sent back.
  Umgebung u;
  u.parteien_liste = STOCK;
  u.heute = d(2026, 10, 2);
  const auto a = deute("Welche Zahlungen gingen 2026 ein?", u);
  // The direction follows from the separated verb "gingen … ein", so here nothing has to be asked.
  EXPECT_EQ(a.zahlungsrichtung, "eingang");
  // no direction word, no types, and no roles without a connection
  const auto b = deute("Was wurde tatsächlich bezahlt von Seeblick?", u);
  ASSERT_EQ(b.unklar.size(), 1u);
  EXPECT_EQ(b.unklar[0], "Meinen Sie Geld, das Sie bekommen haben, oder Geld, das Sie bezahlt haben?");
  // Each reply is the original question with the missing direction in brackets, so it can be sent
  // as a complete question that needs no memory of this one.
  EXPECT_EQ(b.rueckfrage_vorschlaege,
            (std::vector<std::string>{"Was wurde tatsächlich bezahlt von Seeblick? (Zahlungseingänge)",
                                      "Was wurde tatsächlich bezahlt von Seeblick? (Zahlungsausgänge)"}));
  // An open point does not make the reading unsicher: the question was understood, only the
  // direction is missing.
  EXPECT_TRUE(b.sicher);
  // the replies are understood when sent back
  EXPECT_EQ(deute(b.rueckfrage_vorschlaege[0], u).zahlungsrichtung, "eingang");
  EXPECT_EQ(deute(b.rueckfrage_vorschlaege[1], u).zahlungsrichtung, "ausgang");
  // In Polish the question back and its replies are Polish, and the replies
  // are understood too.
  const auto pl = i18n::mit_sprache("pl", [&] { return deute("Was wurde tatsächlich bezahlt von Seeblick?", u); });
  ASSERT_EQ(pl.unklar.size(), 1u);
  EXPECT_EQ(pl.unklar[0], "Chodzi o pieniądze otrzymane czy zapłacone?");
  // Only the added brackets follow the language; the question itself stays as it was typed, in
  // German.
  EXPECT_EQ(pl.rueckfrage_vorschlaege,
            (std::vector<std::string>{"Was wurde tatsächlich bezahlt von Seeblick? (wpływy)",
                                      "Was wurde tatsächlich bezahlt von Seeblick? (płatności wychodzące)"}));
  // The replies are read outside mit_sprache on purpose of the check: Polish direction words must
  // be understood whatever language is set. The order is fixed, money received first and money
  // paid second.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto antwort = deute(pl.rueckfrage_vorschlaege[i], u);
    EXPECT_EQ(antwort.zahlungsrichtung, i == 0 ? "eingang" : "ausgang");
    // A reply that led to another open point would send the user round in a circle.
    EXPECT_TRUE(antwort.unklar.empty());
    // The bracketed words must be used up as the direction and not become search terms. woerter[0]
    // is safe to name here, as the message is evaluated only when the list is not empty.
    EXPECT_TRUE(antwort.woerter.empty()) << antwort.woerter[0];
  }
}

}  // namespace
}  // namespace fendrel::fragen
