// The start page route on a small finance fixture.
#include <gtest/gtest.h>

#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/util/zeit.hpp"
#include "support/finanzdaten.hpp"
#include "web/finanz_server.hpp"

namespace fendrel::web {
namespace {

using testing::PlanServer;
using util::Json;

TEST_F(PlanServer, StartPageFiguresAndDeadlines) {
  // Before the fixture adds a document, the list of months is empty and not twelve months of
  // zeros.
  EXPECT_EQ(Json::parse(get("/uebersicht").body)["monate"], Json::array());  // no dated document yet
  std::int64_t frist = 0;
  {
    auto c = conn();
    test::Finanzdaten f(c);
    auto mit = f.konto("DE11");
    f.konto("DE22");  // no balance anywhere: not listed
    auto a = f.auszug(mit, "2026-01-01", "2026-12-31");
    // The balance after this booking, 5000 cents, is the figure expected for the account further
    // down.
    c.execute("INSERT INTO buchungen (konto_id, auszug_id, buchungsdatum, betrag_cents, saldo_danach_cents, "
              "zeilen_hash) VALUES (?, ?, date('now'), 100, 5000, 'x')",
              {mit, a});
    auto r = f.beleg("OUTGOING_INVOICE", util::heute_iso(), 11900, 1900);
    frist = db::upsert_reminder(c, r, util::heute_iso());
    // The commit and the end of the block come before the requests, so the server sees the
    // finished fixture.
    c.commit();
  }
  auto s = config::load_settings(dir.path());
  s.profil.set_steuerstatus("kleinunternehmer");
  config::save_settings(s);

  auto u = Json::parse(get("/uebersicht").body);
  // With the status "kleinunternehmer" the VAT figures are left out of the answer altogether, not
  // sent as zero.
  EXPECT_FALSE(u["zahlen"].contains("ust_aus"));
  EXPECT_FALSE(u["zahlen"]["waehrungen"][0].contains("ust_ein"));
  // The income is the gross amount, 11900 cents including 1900 VAT.
  EXPECT_EQ(u["zahlen"]["einnahmen"], 11900);
  EXPECT_EQ(u["zahlen"]["offene_rechnungen"], 1);
  EXPECT_EQ(u["monate"].size(), 12u);
  // Index 11 is the last of twelve months, the current one, where the document dated today falls.
  EXPECT_EQ(u["monate"][11]["laufend"], true);
  EXPECT_EQ(u["monate"][11]["ein"], 11900);
  ASSERT_EQ(u["kontostaende"].size(), 1u);
  EXPECT_EQ(u["kontostaende"][0]["saldo"], 5000);
  EXPECT_EQ(u["kleinunternehmer"]["umsatz"], 0);
  EXPECT_EQ(u["kleinunternehmer"]["grenze"], 2500000);
  ASSERT_EQ(u["fristen"].size(), 1u);

  // Completing the same deadline twice has to give the same answer both times.
  for (int mal = 0; mal < 2; ++mal) {
    auto a = post("/uebersicht/frist/" + std::to_string(frist) + "/erledigt", "{}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(Json::parse(a.body)["fristen"], Json::array());
  }
}

}  // namespace
}  // namespace fendrel::web
