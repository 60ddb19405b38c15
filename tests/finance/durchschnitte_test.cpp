// Monthly averages per partner with their unclear documents.
#include "fendrel/finance/durchschnitte.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "support/finanzdaten.hpp"

namespace fendrel::durchschnitte {
namespace {

class SchnittTest : public db::testing::RepoTest {
 public:
  test::Finanzdaten f{conn};
  std::int64_t konto = 0, auszug = 0;
  // The statement spans both years, so the bookings of these tests fall within its period.
  void SetUp() override {
    konto = f.konto("DE11");
    auszug = f.auszug(konto, "2025-01-01", "2026-12-31");
  }
  // Takes a positive amount and books it as an outflow. The partner's name is set afterwards by an
  // update.
  std::int64_t zahlung(const std::string& datum, std::int64_t cents, const std::string& name) {
    auto b = f.buchung(konto, datum, -cents, std::nullopt, "", auszug);
    conn.execute("UPDATE buchungen SET gegenpartei = ? WHERE id = ?", {name, b});
    return b;
  }
  // With the fixed day 2026-07-15 and six months the period is January to June 2026, since the
  // month in progress does not count.
  util::Json partner(std::int64_t monate = 6) {
    conn.commit();
    return ermittle(conn, {}, monate, "2026-07-15")["partner"];
  }
};

TEST(Durchschnitte, MonthsAndRelatedNames) {
  EXPECT_EQ(volle_monate("2026-03-10", 1), (std::vector<std::string>{"2026-02"}));
  // Counting back from the 31st must not slip over the shorter months. The list runs from the
  // oldest month to the newest.
  EXPECT_EQ(volle_monate("2026-01-31", 2), (std::vector<std::string>{"2025-11", "2025-12"}));
  EXPECT_TRUE(verwandt("baumarkt nord", "baumarkt nord gmbh"));
  // Names are related by whole words: "nordost" starts with "nord" but is a different word.
  EXPECT_FALSE(verwandt("baumarkt nordost", "baumarkt nord"));
}

TEST_F(SchnittTest, CashPurchasesAverageOverThePeriod) {
  f.beleg("RECEIPT", "2026-02-03", 3000, 0, "Kiosk Ecke", "bar");
  f.beleg("RECEIPT", "2026-05-03", 3000, 0, "Kiosk Ecke", "bar");
  auto p = partner();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["summe"], 6000);
  // The divisor is the length of the period, not the active months: 6000 / 6 = 1000, where 6000 /
  // 2 would give 3000.
  EXPECT_EQ(p[0]["schnitt"], 1000);
  EXPECT_EQ(p[0]["aktive_monate"], 2);
  EXPECT_EQ(p[0]["vorlaeufig"], false);
  // Zero months are raised to one, the full month before the given day.
  EXPECT_EQ(ermittle(conn, {}, 0, "2026-03-01")["zeitraum"]["monate"], util::Json({"2026-02"}));
}

TEST_F(SchnittTest, MatchedDocumentsCountThroughTheirBooking) {
  auto d = f.beleg("INCOMING_INVOICE", "2026-03-01", 11900, 0, "Hoster GmbH");
  f.anteil(zahlung("2026-03-05", 11900, "Hoster GmbH"), d, 11900);
  auto p = partner();
  ASSERT_EQ(p.size(), 1u);
  // The invoice and its booking are one expense. Adding both would give 23800.
  EXPECT_EQ(p[0]["summe"], 11900);
  EXPECT_EQ(p[0]["buchungen"], 1);
  EXPECT_EQ(p[0]["belege"], 0);
  EXPECT_EQ(p[0]["zusammengefuehrt"], 1);
}

TEST_F(SchnittTest, UnclearDocumentsAndTheirReasons) {
  // Paid exactly ten days later, but not matched.
  f.beleg("INCOMING_INVOICE", "2026-03-01", 11900, 0, "Hoster GmbH");
  zahlung("2026-03-11", 11900, "Hoster GmbH");
  // Part payment of an invoice; the same for a till receipt gives no reason.
  f.beleg("INCOMING_INVOICE", "2026-04-01", 50000, 0, "Maler Kunz");
  zahlung("2026-04-06", 20000, "Maler Kunz");
  f.beleg("RECEIPT", "2026-04-01", 50000, 0, "Markt Eins");
  zahlung("2026-04-06", 20000, "Markt Eins");
  // 40 + 60 + 100 and one booking of 100 two days later.
  f.beleg("INCOMING_INVOICE", "2026-05-01", 4000, 0, "Baumarkt Nord GmbH");
  f.beleg("INCOMING_INVOICE", "2026-05-01", 6000, 0, "Baumarkt Nord GmbH");
  f.beleg("INCOMING_INVOICE", "2026-05-01", 10000, 0, "Baumarkt Nord GmbH");
  // The booking of 100 equals the third invoice and also the sum 40 + 60, so one counts as paid
  // and two as a collective payment. Its name yields the key "baumarkt nord", not that of the
  // invoices, so they meet only as related names.
  zahlung("2026-05-03", 10000, "Baumarkt Nord, Filiale 3");
  // A booking 8 days before the invoice is no possible payment.
  f.beleg("INCOMING_INVOICE", "2026-06-10", 7000, 0, "Druckerei");
  zahlung("2026-06-02", 7000, "Druckerei");

  std::map<std::string, util::Json> je;
  // Collected by key, so the checks do not depend on the order of the partners.
  for (const auto& p : partner()) je[p["schluessel"].get<std::string>()] = p;
  // Without a match both the invoice and the booking count: 11900 + 11900 = 23800. That possible
  // double count is why the invoice is unclear.
  EXPECT_EQ(je["hoster gmbh"]["summe"], 23800);
  EXPECT_EQ(je["hoster gmbh"]["gruende"]["bezahlt"], 1);
  EXPECT_EQ(je["hoster gmbh"]["sicher_schnitt"], 1983);  // 11900 / 6 without the unclear invoice
  EXPECT_EQ(je["maler kunz"]["gruende"]["teilzahlung"], 1);
  // Same amounts and dates as for the painter, but a till receipt is not expected to be paid in
  // parts.
  EXPECT_EQ(je["markt eins"]["unklar"], 0);
  EXPECT_EQ(je["baumarkt nord gmbh"]["gruende"]["bezahlt"], 1);
  EXPECT_EQ(je["baumarkt nord gmbh"]["gruende"]["sammelzahlung"], 2);
  // The display name keeps its capitals and loses the branch after the comma.
  EXPECT_EQ(je["baumarkt nord"]["name"], "Baumarkt Nord");
  EXPECT_EQ(je["druckerei"]["unklar"], 0);
}

}  // namespace
}  // namespace fendrel::durchschnitte
