/*
 * Checks the structured form of a question: how it is put into the German closing line, how it is
 * written to JSON and read back, and when it counts as having a subject. The tests fill an Anfrage
 * by hand, field by field, so no question text is interpreted here. The closing line is compared
 * as a whole string, which pins wording, separators and order together. Reading back must restore
 * an equal object, or throw AnfrageFehler when the input cannot be used.
 */
#include "fendrel/questions/anfrage.hpp"

#include <gtest/gtest.h>

#include "fendrel/util/json.hpp"

namespace fendrel::fragen {
namespace {

using util::Json;

Datum d(int j, unsigned m, unsigned t) { return Datum{std::chrono::year{j}, std::chrono::month{m}, std::chrono::day{t}}; }

TEST(Anfrage, BareQuestionReadsAsListOverAllPeriods) {
  Anfrage a;
  a.frage = "x";
  // Without a period the line says so explicitly, and an untouched intent reads as a list.
  EXPECT_EQ(a.deutung(), "Verstanden als: Liste · alle Zeiträume");
}

TEST(Anfrage, ClosingLinePartsInTheirOrder) {
  Anfrage a;
  a.frage = "q";
  a.absicht = "summe";
  a.phrasen = {"Leuchtkasten für Schaufenster"};
  a.woerter = {"pizza", "bier"};
  a.partei = "kranich";
  a.partei_namen = {"Kranich Nord GmbH", "Kranich Süd GmbH"};
  a.kategorie = "software";
  // Five suppliers, one more than the line shows: it lists four and ends with "…".
  a.kategorie_lieferanten = {"A", "B", "C", "D", "E"};
  a.person_name = "Anna";
  a.nutzung = "privat";
  a.typen = std::vector<std::string>{"RECEIPT"};
  a.typen_name = "Quittungen";
  a.zeitraum = Zeitraum{d(2026, 1, 1), d(2026, 12, 31), "2026"};
  // Amounts are whole cents: 50000 becomes "500,00 €" and 100050 becomes "1.000,50 €".
  a.betrag_min = 50000;
  a.betrag_max = 100050;
  a.bezahlt = false;
  a.zahlungsart = "karte";
  a.gruppierung = "monat";
  a.obersten = 3;
  a.geerbt = true;
  a.vom_modell = true;
  EXPECT_EQ(a.deutung(),
            "Verstanden als: Summe · „Leuchtkasten für Schaufenster“ · pizza, bier · Name enthält „kranich“ (2 Namen) · "
            "Kategorie Software (Lieferanten: A, B, C, D …) · Belege von Anna · nur private Belege · Quittungen · 2026 · "
            "ab 500,00 € · bis 1.000,50 € · nur offene · mit Karte · je Monat · die 3 obersten · "
            "Gegenstand aus der vorigen Frage · Deutung durch das Modell");
  // With exactly one matching name the line gives that name instead of the search word and a
  // count. An empty supplier list drops the brackets after the category.
  a.partei_namen = {"Kranich Nord GmbH"};
  a.kategorie_lieferanten.clear();
  EXPECT_NE(a.deutung().find(" · Lieferant oder Kunde Kranich Nord GmbH · Kategorie Software · "), std::string::npos);
}

TEST(Anfrage, PaymentQuestionNamesWhichDateThePeriodFilters) {
  Anfrage a;
  a.frage = "q";
  a.absicht = "summe";
  a.thema = "zahlungen";
  a.zahlungsrichtung = "eingang";
  a.typen = std::vector<std::string>{"OUTGOING_INVOICE"};
  a.typen_name = "Ausgangsrechnungen";
  // Although a type name is set, "Ausgangsrechnungen" is not printed: for payments the direction
  // takes its place.
  EXPECT_EQ(a.deutung(), "Verstanden als: Summe · Zahlungseingänge · alle Zeiträume");
  a.zeitraum = Zeitraum{d(2026, 1, 1), d(2026, 12, 31), "2026"};
  // `bezug` decides which date the period applies to, and the line names it just before the
  // period.
  a.bezug = "zahlung";
  EXPECT_EQ(a.deutung(), "Verstanden als: Summe · Zahlungseingänge · Zeitraum nach Zahlungsdatum · 2026");
  a.bezug = "beleg";
  a.zahlungsrichtung = "ausgang";
  EXPECT_EQ(a.deutung(), "Verstanden als: Summe · Zahlungsausgänge · Zeitraum nach Rechnungsdatum · 2026");
}

TEST(Anfrage, WireFormKeysInOrderAndRoundTrip) {
  Anfrage a;
  a.frage = "Wieviel an Kränich?";
  a.typen = std::vector<std::string>{"INCOMING_INVOICE", "OUTGOING_INVOICE"};
  a.typen_name = "Rechnungen";
  // A period may be open at the start; the missing date is written as null and its key is kept.
  a.zeitraum = Zeitraum{std::nullopt, d(2026, 9, 30), "bis 30.09.2026"};
  a.betrag_min = 100;
  const auto j = a.als_dict();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> soll = {
      "frage", "absicht", "sicher", "phrasen", "woerter", "partei", "partei_namen", "kategorie",
      "kategorie_lieferanten", "person_id", "person_name", "betrag_min", "betrag_max", "bezahlt", "zahlungsart",
      "nutzung", "typen", "typen_name", "richtung", "gruppierung", "obersten", "geerbt", "vom_modell", "thema",
      "zahlungsrichtung", "bezug", "teilweise", "ohne_position", "eigene_genannt", "unklar",
      "rueckfrage_vorschlaege", "nicht_beruecksichtigt", "zeitraum"};
  // The expected order is not alphabetical, so the JSON type must keep insertion order. `zeitraum`
  // comes last, although it is set before `betrag_min` here.
  EXPECT_EQ(keys, soll);
  EXPECT_EQ(util::dumps(j["zeitraum"], {.ensure_ascii = false}),
            R"({"von": null, "bis": "2026-09-30", "name": "bis 30.09.2026"})");
  EXPECT_NE(util::dumps(j, {.ensure_ascii = false}).find("\"frage\": \"Wieviel an Kränich?\""), std::string::npos);
  EXPECT_EQ(Anfrage::aus_dict(j), a);
  auto mehr = j;
  // An unknown key is ignored on reading, so additional fields do not make a stored question
  // unreadable.
  mehr["unbekannt"] = 5;
  EXPECT_EQ(Anfrage::aus_dict(mehr), a);
}

TEST(Anfrage, ReadingBackFailsOnMissingQuestionOrBadDate) {
  EXPECT_THROW(Anfrage::aus_dict(Json{{"absicht", "summe"}}), AnfrageFehler);
  // The date is well formed but 30 February does not exist, so the calendar is checked as well as
  // the format.
  EXPECT_THROW(Anfrage::aus_dict(Json{{"frage", "x"}, {"zeitraum", {{"von", "2026-02-30"}}}}), AnfrageFehler);
  EXPECT_THROW(Anfrage::aus_dict(Json{{"frage", "x"}, {"obersten", "drei"}}), AnfrageFehler);
  // An empty string and null both mean "no date". The period itself still exists, with an empty
  // name, and is not dropped.
  const auto a = Anfrage::aus_dict(Json{{"frage", "x"}, {"zeitraum", {{"von", ""}, {"bis", nullptr}}}});
  ASSERT_TRUE(a.zeitraum);
  EXPECT_FALSE(a.zeitraum->von);
  EXPECT_EQ(a.zeitraum->name, "");
}

TEST(Anfrage, SubjectComesFromWordsPartyCategoryOrPerson) {
  Anfrage a;
  a.frage = "x";
  EXPECT_FALSE(a.gegenstand());
  // A period and a payment state only narrow a search; neither makes a subject. The person id set
  // below does so without a name.
  a.zeitraum = Zeitraum{};
  a.bezahlt = true;
  EXPECT_FALSE(a.gegenstand());
  a.person_id = 2;
  EXPECT_TRUE(a.gegenstand());
}

}  // namespace
}  // namespace fendrel::fragen
