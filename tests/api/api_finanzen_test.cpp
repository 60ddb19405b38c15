// The money-flow page on a live server: company and private money and every
// currency stand apart, coverage per month, open items with their state, and
// linking what is beyond doubt.
#include <gtest/gtest.h>

#include "fendrel/util/zeit.hpp"
#include "support/finanzdaten.hpp"
#include "api/finanz_server.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

using web::testing::PlanServer;
using util::Json;

// Sets up one account each for company EUR, company USD and private money, then reads the page
// once and checks its sections against the same bookings.
TEST_F(PlanServer, MoneyFlowKeepsKindsAndCurrenciesApart) {
  // The ids outlive the inner block because the checks need them, while the connection that writes
  // the data ends with the block, before the page is requested.
  std::int64_t firma = 0, ueberfaellig = 0, frisch = 0;
  {
    auto c = conn();
    test::Finanzdaten f(c);
    firma = f.konto("DE11");
    const auto dollar = f.konto("DE33");
    // The currency is set on the account here and on its booking further down, since both tables
    // have a column for it.
    c.execute("UPDATE konten SET waehrung = 'USD' WHERE id = ?", {dollar});
    const auto privat = f.konto("DE22", "PRIVAT");
    f.buchung(firma, "2026-01-10", -10000);
    const auto namenlos = f.buchung(firma, "2026-01-12", -500);
    // A counterparty of blanks only must appear as "(ohne Angabe)" among the recipients.
    c.execute("UPDATE buchungen SET gegenpartei = '  ' WHERE id = ?", {namenlos});
    f.buchung(firma, "2026-01-20", 50000);
    const auto usd = f.buchung(dollar, "2026-01-15", -2000);
    c.execute("UPDATE buchungen SET waehrung = 'USD' WHERE id = ?", {usd});
    f.buchung(privat, "2026-02-05", -3150);
    // This statement covers January 2026 only, which makes that month "geprueft" and leaves the
    // current one "fehlt".
    f.auszug(firma, "2026-01-01", "2026-01-31");
    ueberfaellig = f.beleg("OUTGOING_INVOICE", "2026-01-02", 11900);
    // Dated today and due in 2099, so it is still open and not overdue whenever the test runs; the
    // other invoice is long past its due date.
    frisch = f.beleg("OUTGOING_INVOICE", util::heute_iso(), 5000);
    c.execute("UPDATE extractions SET payment_due_date = '2026-01-16', customer = 'Alt' WHERE document_id = ?",
              {ueberfaellig});
    c.execute("UPDATE extractions SET payment_due_date = '2099-01-01', customer = 'Neu' WHERE document_id = ?", {frisch});
    c.commit();
  }
  auto m = Json::parse(get("/finanzen").body);
  std::vector<std::pair<std::string, std::string>> bereiche;
  for (const auto& b : m["bereiche"]) bereiche.emplace_back(b["art"], b["titel"]);
  // A currency other than EUR gets its own key, "FIRMA:USD", so its amounts never join the euro
  // totals.
  EXPECT_EQ(bereiche, (std::vector<std::pair<std::string, std::string>>{{"FIRMA", "Firmenkonto (EUR)"},
                                                                         {"FIRMA:USD", "Firmenkonto (USD)"},
                                                                         {"PRIVAT", "Privatkonto (EUR)"}}));
  EXPECT_EQ(m["bereiche"][0]["ein"], 50000);
  // shown as "Ausgänge": the amount paid out, not a negative figure
  EXPECT_EQ(m["bereiche"][0]["aus"], 10500);
  EXPECT_EQ(m["bereiche"][0]["von"], "2026-01-10");
  EXPECT_EQ(m["trennung_noetig"], true);
  // Years come from the bookings: the invoice dated today adds none.
  EXPECT_EQ(m["jahre"], Json::array({2026}));

  // Monthly outflows from EUR bookings only, each kind apart.
  ASSERT_EQ(m["monate"].size(), 2u);
  // Unlike the totals per area, the monthly outflows keep their negative sign. The 20,00 USD of
  // January is missing from them.
  EXPECT_EQ(m["monate"][0]["aus"], (Json{{"FIRMA", -10500}}));
  // The share is a percentage of the strongest month: January is the maximum with 100, and
  // February has 3150 / 10500 = 30.
  EXPECT_EQ(m["monate"][0]["anteil"], 100);
  EXPECT_EQ(m["monate"][1]["aus"], (Json{{"PRIVAT", -3150}}));
  EXPECT_EQ(m["monate"][1]["anteil"], 30);
  EXPECT_EQ(m["grafiken"].size(), 2u);
  // The chart shows outflows as positive amounts, as the area totals do.
  EXPECT_EQ(m["grafiken"][0]["reihen"][0], (Json{{"monat", "2026-01"}, {"label", "01"}, {"ein", 50000}, {"aus", 10500}}));

  bool ohne_angabe = false;
  for (const auto& e : m["empfaenger"]) ohne_angabe = ohne_angabe || e["partei"] == "(ohne Angabe)";
  EXPECT_TRUE(ohne_angabe);

  // Coverage per month and account: checked, or missing.
  const auto id = std::to_string(firma);
  std::map<std::string, std::string> stand;
  for (const auto& z : m["abdeckung"]["zeilen"]) stand[z["monat"]] = z["konten"][id];
  EXPECT_EQ(stand["2026-01"], "geprueft");
  EXPECT_EQ(stand[util::heute_iso().substr(0, 7)], "fehlt");
  EXPECT_EQ(m["abdeckung"]["namen"]["fehlt"], "fehlt");

  // Open items carry their state for the page.
  std::map<std::int64_t, std::string> zustand;
  // State and colour are joined into one text, so a single comparison checks both.
  for (const auto& p : m["offene"]["forderungen"]) zustand[p["document_id"]] = p["stand"].get<std::string>() + "/" + p["farbe"].get<std::string>();
  EXPECT_EQ(zustand[ueberfaellig], "verzug/schlecht");
  EXPECT_EQ(zustand[frisch], "offen/neutral");

  // Filters of the booking list.
  EXPECT_EQ(Json::parse(get("/finanzen?konto=" + id + "&jahr=2026").body)["buchungen"].size(), 3u);
  EXPECT_EQ(Json::parse(get("/finanzen?suche=PART&jahr=2025").body)["buchungen"].size(), 0u);
  // Lower-case text finds four of the five bookings; the one with the blank counterparty drops
  // out.
  EXPECT_EQ(Json::parse(get("/finanzen?suche=part").body)["buchungen"].size(), 4u);
}

TEST_F(PlanServer, LinkingTakesOnlyWhatIsBeyondDoubtAndKeepsUndoneMatches) {
  // Without any data the action still succeeds and reports zero.
  EXPECT_EQ(Json::parse(post("/finanzen/zuordnen", "{}").body)["meldung"], "0 Buchungen zugeordnet.");
  std::int64_t rechnung = 0, buchung = 0, geloest = 0;
  {
    auto c = conn();
    test::Finanzdaten f(c);
    const auto k = f.konto("DE89370400440532013000");
    // Invoice number, customer and amount all agree with the booking below, which is what makes
    // this match certain.
    rechnung = f.beleg("OUTGOING_INVOICE", "2026-03-01", 11900);
    c.execute("UPDATE extractions SET invoice_number = 'RE-2026-077', customer = 'Alpha Handel' WHERE document_id = ?",
              {rechnung});
    buchung = f.buchung(k, "2026-03-10", 11900);
    c.execute("UPDATE buchungen SET zweck = 'Rechnung RE-2026-077', gegenpartei = 'Alpha Handel' WHERE id = ?",
              {buchung});
    // A match the user undid stays undone.
    const auto andere = f.beleg("OUTGOING_INVOICE", "2026-03-01", 23800);
    c.execute("UPDATE extractions SET invoice_number = 'RE-2026-078', customer = 'Beta' WHERE document_id = ?",
              {andere});
    geloest = f.buchung(k, "2026-03-11", 23800);
    c.execute("UPDATE buchungen SET zweck = 'Rechnung RE-2026-078', gegenpartei = 'Beta' WHERE id = ?", {geloest});
    // The event names both the booking and the document, because what was undone is this
    // particular pair.
    c.execute("INSERT INTO ereignisse (schluessel, art, buchung_id, document_id, text) VALUES ('geloest|x', 'geloest', "
              "?, ?, 'gelöst')",
              {geloest, andere});
    c.commit();
  }
  auto m = Json::parse(post("/finanzen/zuordnen", "{}").body);
  // Only the first pair is linked, and the sentence switches to the singular.
  EXPECT_EQ(m["meldung"], "1 Buchung zugeordnet.");
  auto c = conn();
  // The share must cover the whole 119,00, not merely exist.
  EXPECT_EQ(c.scalar("SELECT SUM(betrag_cents) FROM zahlungsanteile WHERE buchung_id = ? AND document_id = ?",
                     {buchung, rechnung})
                .as_int(),
            11900);
  // A link can stand in the booking's own document_id or in the payment shares, so both places are
  // checked.
  EXPECT_TRUE(c.scalar("SELECT document_id FROM buchungen WHERE id = ?", {geloest}).is_null());
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM zahlungsanteile WHERE buchung_id = ?", {geloest}).as_int(), 0);
  // A repeated run finds nothing more: the linked booking is not counted again and the undone pair
  // still stays apart.
  EXPECT_EQ(Json::parse(post("/finanzen/zuordnen", "{}").body)["meldung"], "0 Buchungen zugeordnet.");
}

}  // namespace
}  // namespace fendrel::api
