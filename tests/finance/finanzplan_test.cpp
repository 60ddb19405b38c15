// The plan document: shape check, size limit, storing and completing plans of older devices.
#include "fendrel/finance/finanzplan.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/core/journal.hpp"

namespace fendrel::finanzplan {
namespace {

// The smallest plan that passes the check. The cases below change it in one place, so a refusal
// can be traced to that change.
util::Json plan() { return util::loads(R"({"version": 1, "budget": [], "sonderposten": []})"); }

// Returns the sentence of the refusal, or an empty string when the plan is accepted. Any other
// kind of exception passes through and fails the test.
std::string fehler_von(const util::Json& p) {
  try {
    pruefe(p);
  } catch (const PlanFehler& e) {
    return e.what();
  }
  return "";
}

TEST(Finanzplan, ShapeCheck) {
  auto mit = [](const char* k, util::Json w) {
    auto p = plan();
    p[k] = std::move(w);
    return p;
  };
  // Takes several keys because one case removes both lists, to fix which of them is named first.
  auto ohne = [](std::initializer_list<const char*> ks) {
    auto p = plan();
    for (auto k : ks) p.erase(k);
    return p;
  };
  // With both lists missing the sentence names sonderposten, so the order of the checks matters. A
  // list of the wrong type counts as missing. The version must be a whole number from 1 on, and
  // JSON true does not pass as 1. The key konten may be absent, but when present it must be a list
  // of numbers: null is refused.
  const std::vector<std::pair<util::Json, std::string>> faelle = {
      {util::Json::array(), "Das ist kein Finanzplan."},
      {"plan", "Das ist kein Finanzplan."},
      {nullptr, "Das ist kein Finanzplan."},
      {ohne({"sonderposten", "budget"}), "Dem Plan fehlt die Liste sonderposten."},
      {ohne({"budget"}), "Dem Plan fehlt die Liste budget."},
      {mit("budget", util::Json::object()), "Dem Plan fehlt die Liste budget."},
      {mit("version", true), "Der Plan nennt keine gültige Version."},
      {mit("version", 0), "Der Plan nennt keine gültige Version."},
      {mit("version", 1.5), "Der Plan nennt keine gültige Version."},
      {mit("version", "1"), "Der Plan nennt keine gültige Version."},
      {mit("konten", util::loads("[1, true]")), "Die Kontenauswahl des Plans ist unlesbar."},
      {mit("konten", nullptr), "Die Kontenauswahl des Plans ist unlesbar."},
      {mit("konten", util::loads("[1, 2]")), ""},
      {plan(), ""},
  };
  for (const auto& [p, satz] : faelle) EXPECT_EQ(fehler_von(p), satz) << util::dumps(p);
}

TEST(Finanzplan, SizeLimitCountsUtf8Bytes) {
  auto p = plan();
  p["notiz"] = "";
  // The size is measured with the empty note already in place, so its key, quotes and separators
  // are counted and the remainder is free for the value alone.
  const auto rest = MAX_BYTES - als_text(p).size();
  // The text now has MAX_BYTES bytes but one character less. With the "x" added below it has
  // MAX_BYTES characters and one byte more, so a check that counted characters would wrongly
  // accept it. The assertion also relies on "ä" being written as itself, since an escape would be
  // longer.
  p["notiz"] = std::string(rest - 2, 'x') + "ä";  // two bytes for one character
  ASSERT_EQ(als_text(p).size(), MAX_BYTES);
  EXPECT_EQ(fehler_von(p), "");
  p["notiz"] = p["notiz"].get<std::string>() + "x";
  EXPECT_EQ(fehler_von(p), "Der Plan ist zu groß, um gespeichert zu werden.");
}

class PlanSpeichernTest : public db::testing::RepoTest {};

TEST_F(PlanSpeichernTest, StoresOneRowAndJournalsUnlessMuted) {
  // A fresh database has no plan, and reading it gives an empty result, not an error.
  EXPECT_FALSE(lesen(conn));
  auto p = plan();
  p["text"] = "Büro";
  speichern(conn, p);
  p["version"] = 2;
  // Saving again replaces the plan in the same row, so the table never grows past one row here.
  speichern(conn, p);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM finanzplan").as_int(), 1);
  // The stored text keeps the order in which the keys were added and leaves the umlaut unescaped.
  EXPECT_EQ(conn.scalar("SELECT plan FROM finanzplan").as_text(),
            R"({"version": 2, "budget": [], "sonderposten": [], "text": "Büro"})");
  EXPECT_EQ(*lesen(conn), p);
  const auto vorher = journalzeilen();
  {
    // Journalling is muted as long as this object lives, so the inner block ends the muting before
    // the lines are counted. The plan itself is still stored.
    journal::Stumm stumm;
    p["version"] = 3;
    speichern(conn, p);
  }
  EXPECT_EQ(journalzeilen(), vorher);
  EXPECT_EQ((*lesen(conn))["version"], 3);
  // The shape is checked before anything is written: after the refusal version 3 is still there.
  EXPECT_THROW(speichern(conn, util::Json::array()), PlanFehler);
  EXPECT_EQ((*lesen(conn))["version"], 3);
  // This is valid JSON but no plan. Reading treats it like a missing plan instead of handing a
  // list to the caller.
  conn.execute("UPDATE finanzplan SET plan = '[1, 2]'");
  conn.commit();
  EXPECT_FALSE(lesen(conn));
}

TEST(Finanzplan, OlderDevicePlansAreCompleted) {
  auto eigen = util::loads(R"({"version": 1, "budgetfelder": true, "zugeklappt": ["Wohnen"], "sonderposten": [],
    "budget": [
      {"id": "a", "art": "ausgabe", "betrag": 1000, "herkunft": "dauerposten", "text": "Stadtwerke Nord", "gruppe": "Energie"},
      {"id": "b", "art": "ausgabe", "betrag": 500, "herkunft": "dauerposten", "text": "Zeitung", "gruppe": "", "partner": "p1"},
      {"id": "c", "art": "einnahme", "betrag": 9000, "herkunft": "manuell", "text": "Honorar"}]})");
  // This plan comes without budgetfelder and without herkunft or partner in its items. Item a
  // differs in amount and text, b only in its group, "neu" is unknown here, and the last entry is
  // not even an object.
  auto empfangen = util::loads(R"({"version": 1, "sonderposten": [], "budget": [
      {"id": "a", "art": "ausgabe", "betrag": 1200, "text": "Strom", "gruppe": "Energie"},
      {"id": "b", "art": "ausgabe", "betrag": 500, "text": "Zeitung", "gruppe": "Sonstiges alt"},
      {"id": "c", "art": "einnahme", "betrag": 9000, "text": "Honorar neu"},
      {"id": "neu", "art": "ausgabe", "betrag": 1}, 7]})");
  auto r = altgeraet_ergaenzen(eigen, empfangen);
  // The completed plan carries the mark that the received one lacked. A plan that already has it
  // is taken as complete and left as it is, as the check further down shows.
  EXPECT_EQ(r["budgetfelder"], 1);
  EXPECT_EQ(r["zugeklappt"], eigen["zugeklappt"]);
  EXPECT_EQ(r["budget"][0]["herkunft"], "manuell");  // amount changed
  // The name comes from the local text "Stadtwerke Nord" in lower case, not from the received text
  // "Strom".
  EXPECT_EQ(r["budget"][0]["partner_name"], "stadtwerke nord");
  // The amount is 500 on both sides, so the local origin is kept, unlike for item a, where 1000
  // became 1200.
  EXPECT_EQ(r["budget"][1]["herkunft"], "dauerposten");
  EXPECT_EQ(r["budget"][1]["partner"], "p1");
  EXPECT_EQ(r["budget"][1]["gruppe"], "");  // single item here, replacement group there
  EXPECT_FALSE(r["budget"][2].contains("partner_name"));  // income
  // An item without a local counterpart has nothing to be completed from and passes unchanged.
  EXPECT_EQ(r["budget"][3], empfangen["budget"][3]);
  // An entry that is not an object is neither dropped nor an error, and it keeps its place.
  EXPECT_EQ(r["budget"][4], 7);

  empfangen["budgetfelder"] = true;
  EXPECT_EQ(altgeraet_ergaenzen(eigen, empfangen), empfangen);
  EXPECT_EQ(altgeraet_ergaenzen(util::Json::array(), empfangen), empfangen);
}

}  // namespace
}  // namespace fendrel::finanzplan
