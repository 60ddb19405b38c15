// The small-business turnover limits and their findings.
#include "fendrel/finance/steuerstatus.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "support/finanzdaten.hpp"
#include "support/tempdir.hpp"

namespace fendrel::steuerstatus {
namespace {

using Z = std::vector<Zahlung>;

// Checks income against the small-business turnover limits, first on plain lists of payments and
// then through the database with settings. Amounts are in cents. befunde_aus turns this year's and
// last year's payments into findings, each with a key, a text and the day it takes effect. pruefe
// collects the payments itself and leaves out findings the user has acknowledged.
TEST(Steuerstatus, FindingsFromTheTurnover) {
  struct Fall {
    const char* was;
    // Payments of the year that "heute" falls in, and of the year before it.
    Z dieses, vorjahr;
    const char* heute;
    // Cents of an invoice not paid yet, counted on top of the payments to see whether it would
    // cross a limit.
    std::int64_t extra;
    std::vector<std::string> schluessel;
    std::string wirkung;  // of the last finding
  };
  // Reaching a limit is not crossing it: exactly 25,000 still only warns. The key carries the year
  // of the turnover, not of the check, so income from 2026 looked at in 2027 keeps 2026. The limit
  // depends on the year as well, since 23,000 is already too much for 2023.
  const std::vector<Fall> faelle = {
      {"exactly 20,000 warns", {{"2026-03-01", 2000000}}, {}, "2026-06-01", 0,
       {"steuergrenze-2026-vorjahr-vorwarnung"}, "2027-01-01"},
      {"19,999.99 is quiet", {{"2026-03-01", 1999999}}, {}, "2026-06-01", 0, {}, ""},
      {"exactly 25,000 still warns", {{"2026-03-01", 2500000}}, {}, "2026-06-01", 0,
       {"steuergrenze-2026-vorjahr-vorwarnung"}, "2027-01-01"},
      {"current-year limit crossed by the second payment",
       {{"2026-02-01", 6000000}, {"2026-05-20", 5000000}}, {}, "2026-06-01", 0,
       {"steuergrenze-2026-vorjahr-ueberschritten", "steuergrenze-2026-jahr-ueberschritten"}, "2026-05-20"},
      {"last year's excess shows in the new year", {}, {{"2026-05-01", 2600000}}, "2027-02-01", 0,
       {"steuergrenze-2026-vorjahr-ueberschritten"}, "2027-01-01"},
      {"last year's warning does not", {}, {{"2026-05-01", 2100000}}, "2027-02-01", 0, {}, ""},
      {"an invoice would cross", {{"2026-02-01", 9600000}}, {}, "2026-06-01", 500000,
       {"steuergrenze-2026-vorjahr-ueberschritten", "steuergrenze-2026-jahr-ueberschritten"}, "2026-06-01"},
      {"without the invoice a warning", {{"2026-02-01", 9600000}}, {}, "2026-06-01", 0,
       {"steuergrenze-2026-vorjahr-ueberschritten", "steuergrenze-2026-jahr-vorwarnung"}, ""},
      {"2024 has no current-year limit", {{"2024-02-01", 2100000}}, {{"2023-02-01", 2300000}}, "2024-06-01", 0,
       {"steuergrenze-2023-vorjahr-ueberschritten", "steuergrenze-2024-vorjahr-vorwarnung"}, "2025-01-01"},
  };
  for (const auto& f : faelle) {
    auto b = befunde_aus(f.dieses, f.vorjahr, 0, f.heute, f.extra);
    std::vector<std::string> keys;
    for (const auto& x : b) keys.push_back(x.schluessel());
    // Compares the order too: the finding on the previous-year limit comes before the one on the
    // current-year limit.
    EXPECT_EQ(keys, f.schluessel) << f.was;
    if (!b.empty()) {
      EXPECT_EQ(b.back().wirkung_ab, f.wirkung) << f.was;
    }
  }
  auto b = befunde_aus({{"2026-02-01", 6000000}, {"2026-05-20", 5000000}}, {}, 0, "2026-06-01");
  EXPECT_EQ(b[1].umsatz_cents, 11000000);
  // Searching backwards from position 0 can only match at the start, so this tests the beginning
  // of the text.
  EXPECT_EQ(b[1].text.rfind("Mit der Zahlung vom 20.05.2026 liegen Ihre erfassten Einnahmen 2026 über 100.000,00 €", 0),
            0u);
  // 96,000 paid plus an invoice of 5,000 would make 101,000, so the text speaks of the invoice and
  // not of a payment.
  EXPECT_EQ(befunde_aus({{"2026-02-01", 9600000}}, {}, 0, "2026-06-01", 500000)[1].text.rfind("Mit dieser Rechnung lägen", 0),
            0u);
  EXPECT_NE(befunde_aus({{"2026-03-01", 2000000}}, {}, 0, "2026-06-01")[0].text.find("20.000,00 €"), std::string::npos);
}

class GrenzTest : public db::testing::RepoTest {};

TEST_F(GrenzTest, NetIncomeStatusAndAcknowledgement) {
  test::Finanzdaten f(conn);
  auto k = f.konto("DE11");
  // 23,800 gross with 3,800 VAT count with their 20,000 net.
  auto d = f.beleg("OUTGOING_INVOICE", "2026-02-01", 2380000, 380000);
  f.buchung(k, "2026-02-10", 2380000, d);
  conn.commit();

  config::Settings s;
  s.data_dir = dir.path();
  s.profil.set_steuerstatus("regelbesteuerung");
  // The income is the same as below, but the limits concern only small businesses.
  EXPECT_TRUE(pruefe(conn, s, "2026-06-01").empty());
  s.profil.set_steuerstatus("kleinunternehmer");
  auto b = pruefe(conn, s, "2026-06-01");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].umsatz_cents, 2000000);
  EXPECT_EQ(fuer_anzeige(conn, s, "2026-06-01")["satz"], kein_rat());

  // Acknowledging works on the settings in the data directory, so they have to be saved first.
  config::save_settings(s);
  EXPECT_THROW(quittieren(dir.path(), "anderer-hinweis"), GrenzFehler);
  quittieren(dir.path(), b[0].schluessel());
  // The copy in memory doesn't know about the acknowledgement until it is loaded again.
  s = config::load_settings(dir.path());
  EXPECT_TRUE(pruefe(conn, s, "2026-06-01").empty());
  // The extra flag turns off all these hints, not just the one with this key.
  quittieren(dir.path(), b[0].schluessel(), true);
  s = config::load_settings(dir.path());
  EXPECT_TRUE(s.profil.grenzhinweise_aus());
  wieder_anzeigen(s);
  // The finding is back, so wieder_anzeigen has cleared both the general switch and the single
  // acknowledgement.
  EXPECT_EQ(pruefe(conn, s, "2026-06-01").size(), 1u);
}

}  // namespace
}  // namespace fendrel::steuerstatus
