// Recurring items from booking rows, and the balances, look-back and history over statements.
#include "fendrel/finance/dauerposten.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"

namespace fendrel::dauerposten {
namespace {

using Zeilen = std::vector<Buchungszeile>;

// Rows for one counterparty: (days before today, amount in cents).
Zeilen reihe(const std::string& heute, const std::vector<std::pair<int, std::int64_t>>& posten,
             const std::string& iban = "DE02 1203 0000 0000 2020 51", const std::string& name = "Hausverwaltung Kern") {
  Zeilen z;
  // The distance is counted back from heute, so 35 with 2026-06-15 gives 2026-05-11. The default
  // IBAN is written in groups with blanks.
  for (auto [vor, betrag] : posten) z.push_back({1, iso_aus_tagen(tage(heute) - vor), name, "Miete", betrag, iban});
  return z;
}

TEST(Dauerposten, RecognisesRhythmAmountAndConfidence) {
  const std::string heute = "2026-06-15";
  // A rent of 950.00 on the 1st of each of the last twelve months and a deposit of 2,850.00 once.
  Zeilen miete;
  for (int m = 0; m < 12; ++m) {
    // Months below 1 wrap into the year before: m = 5 gives 2026-01, m = 6 gives month 0 and so
    // 2025-12, and m = 11 ends at 2025-07.
    int monat = 6 - m, jahr = 2026;
    while (monat < 1) monat += 12, --jahr;
    char d[24];
    std::snprintf(d, sizeof d, "%04d-%02d-01", jahr, monat);
    miete.push_back({1, d, "Hausverwaltung Kern", "Miete", -95000, "DE02120300000000202051"});
  }
  // The deposit shares name and IBAN with the rent and therefore its key. It must neither shift
  // the recognised amount of 95000 nor open a second item.
  miete.push_back({1, "2025-07-03", "Hausverwaltung Kern", "Kaution", -285000, "DE02120300000000202051"});

  struct Fall {
    const char* was;
    Zeilen zeilen;
    std::size_t anzahl;
    const char* rhythmus;
    std::int64_t betrag, monatswert;
    const char* vertrauen;
  };
  // The amounts are expected without sign although the rows are outflows. In the spread case
  // 10000, 10000 and 10500 still give 10000, where a mean would give 10167. The yearly dates lie
  // 665 - 300 = 365 days apart, and 15000 / 12 = 1250 is the monthly value. Two dates are enough
  // for a yearly rhythm but not for a monthly one.
  const std::vector<Fall> faelle = {
      {"rent", miete, 1, "monatlich", 95000, 95000, "hoch"},
      {"spread above 2 %", reihe(heute, {{65, -10000}, {35, -10000}, {5, -10500}}), 1, "monatlich", 10000, 10000,
       "mittel"},
      {"yearly, two dates", reihe(heute, {{665, -15000}, {300, -15000}}), 1, "jaehrlich", 15000, 1250, "mittel"},
      {"quarterly, stopped after 160 days", reihe(heute, {{340, -3000}, {250, -3000}, {160, -3000}}), 0, "", 0, 0, ""},
      {"monthly, stopped after 60 days", reihe(heute, {{120, -3000}, {90, -3000}, {60, -3000}}), 0, "", 0, 0, ""},
      {"only two monthly dates", reihe(heute, {{35, -3000}, {5, -3000}}), 0, "", 0, 0, ""},
      {"to an own account", reihe(heute, {{65, -3000}, {35, -3000}, {5, -3000}}, "DE89370400440532013000"), 0, "", 0,
       0, ""},
      {"bank reference only", reihe(heute, {{65, -3000}, {35, -3000}, {5, -3000}}, "", "RF/2026/0815"), 0, "", 0, 0,
       ""},
  };
  for (const auto& f : faelle) {
    // The own account is passed in lower case and in groups, while the row holds
    // DE89370400440532013000, so the case passes only if both spellings are compared in one form.
    auto k = erkenne(f.zeilen, heute, {"de89 3704 0044 0532 0130 00"});
    ASSERT_EQ(k.size(), f.anzahl) << f.was;
    // Cases that expect no item end here, because k[0] would not exist for them.
    if (!f.anzahl) continue;
    EXPECT_EQ(k[0].rhythmus, f.rhythmus) << f.was;
    EXPECT_EQ(k[0].betrag, f.betrag) << f.was;
    EXPECT_EQ(k[0].monatswert, f.monatswert) << f.was;
    EXPECT_EQ(k[0].vertrauen, f.vertrauen) << f.was;
    EXPECT_EQ(k[0].art, "ausgabe");
  }
  auto rent = erkenne(miete, heute)[0];
  // Thirteen rows went in and twelve count: the deposit is left out of the item.
  EXPECT_EQ(rent.anzahl, 12);
  EXPECT_EQ(rent.gruppe, "Wohnen");
  EXPECT_EQ(rent.schluessel, "iban:DE02120300000000202051");
}

TEST(Dauerposten, NamesAndKeys) {
  EXPECT_EQ(normalisiere("Bäckerei Sonne GmbH, Abschlag 07"), "baeckerei sonne gmbh");
  // The umlaut spelling and its ae transcription must end in the same key, otherwise one partner
  // would split into two recurring items.
  EXPECT_EQ(schluessel("", "BAECKEREI SONNE GMBH"), "name:baeckerei sonne gmbh");
  EXPECT_EQ(schluessel("", "Bäckerei Sonne GmbH, Abschlag 07"), "name:baeckerei sonne gmbh");
  // An IBAN takes precedence over the name, with blanks removed and letters in upper case.
  EXPECT_EQ(schluessel(" de12 3 ", "X"), "iban:DE123");
  // A bank reference is no name, so there is no key. This is the same text with which the case
  // "bank reference only" above yields no item.
  EXPECT_EQ(schluessel("", "RF/2026/0815"), std::nullopt);
  EXPECT_EQ(gruppe_fuer("Stadtwerke Nord", "", "ausgabe"), "Energie");
  EXPECT_EQ(gruppe_fuer("Kunde", "", "einnahme"), "Einnahmen");
  // An outflow that matches no group falls back to Sonstiges.
  EXPECT_EQ(gruppe_fuer("Bäcker", "Brötchen", "ausgabe"), "Sonstiges");
}

// Writes accounts, statements and bookings straight into the tables. The ids build on each other:
// konto comes first, auszug needs its id, and buchung needs both.
class StaendeTest : public db::testing::RepoTest {
 public:
  std::int64_t konto(const std::string& iban, bool aktiv = true) {
    conn.execute("INSERT INTO konten (bezeichnung, bank, art, iban, aktiv) VALUES (?, 'Bank', 'FIRMA', ?, ?)",
                 {"Konto " + iban, iban, aktiv ? 1 : 0});
    return conn.last_insert_rowid();
  }
  std::int64_t auszug(std::int64_t k, const char* von, const char* bis, bool geprueft = true) {
    conn.execute("INSERT INTO auszuege (konto_id, von, bis, profil, geprueft) VALUES (?, ?, ?, 'camt', ?)",
                 {k, von, bis, geprueft ? 1 : 0});
    return conn.last_insert_rowid();
  }
  // Without a saldo the column is stored as NULL, which is different from a balance of 0.
  void buchung(std::int64_t k, std::int64_t a, const char* datum, std::int64_t betrag,
               std::optional<std::int64_t> saldo, const char* iban = "") {
    conn.execute(
        "INSERT INTO buchungen (konto_id, auszug_id, buchungsdatum, betrag_cents, saldo_danach_cents, zeilen_hash, "
        "gegen_iban, gegenpartei) VALUES (?, ?, ?, ?, ?, ?, ?, 'Partner')",
        {k, a, datum, betrag, saldo ? db::Wert(*saldo) : db::Wert(nullptr), std::to_string(++n), iban});
  }
  // Counted up for each booking, so that rows alike in date and amount still get different values
  // for zeilen_hash.
  int n = 0;
};

TEST_F(StaendeTest, BalancesLookBackAndHistory) {
  auto a = konto("DE11");
  auto b = konto("DE22");
  auto ohne_saldo = konto("DE33");
  auto sa = auszug(a, "2026-04-01", "2026-05-31");
  auto sb = auszug(b, "2026-05-10", "2026-05-31");
  auto sc = auszug(ohne_saldo, "2026-04-01", "2026-05-31");
  buchung(a, sa, "2026-04-03", 50000, 150000);
  // 150000 - 20000 leaves 130000. The counter IBAN "de 22" must be recognised as the account DE22
  // despite its spelling.
  buchung(a, sa, "2026-05-04", -20000, 130000, "de 22");  // to the own account b
  buchung(a, sa, "2026-05-20", -5000, 125000);
  buchung(b, sb, "2026-05-12", 20000, 20000, "DE11");
  buchung(ohne_saldo, sc, "2026-05-12", 700, std::nullopt);
  conn.commit();

  auto st = kontostaende(conn, {});
  ASSERT_EQ(st.size(), 2u);  // the account without any balance is missing

  // Two months up to the end date give April at index 0 and May at index 1.
  auto r = rueckblick(conn, {a}, 2, "2026-05-31");
  ASSERT_EQ(r["monate"].size(), 2u);
  EXPECT_EQ(r["monate"][0]["einnahmen"], 50000);
  EXPECT_EQ(r["monate"][1]["ausgaben"], 5000);  // the transfer to b does not count
  // The balance does include the transfer, 150000 - 20000 - 5000 = 125000, even though the
  // expenses leave it out.
  EXPECT_EQ(r["monate"][1]["kontostand"], 125000);
  EXPECT_EQ(r["monate"][1]["vollstaendig"], true);
  // The number of months is held between 1 and 120: 0 becomes 1 and 500 becomes 120.
  EXPECT_EQ(rueckblick(conn, {a}, 0, "2026-05-31")["monate"].size(), 1u);
  EXPECT_EQ(rueckblick(conn, {a}, 500, "2026-05-31")["monate"].size(), 120u);
  // Coverage of both accounts: May only from the 10th.
  auto beide = rueckblick(conn, {a, b}, 1, "2026-05-31")["monate"][0];
  // Account a is covered for the whole of May, but b starts on the 10th. One gap makes the month
  // incomplete for both, and the later start is reported.
  EXPECT_EQ(beide["vollstaendig"], false);
  EXPECT_EQ(beide["auszug_von"], "2026-05-10");

  auto v = verlauf(conn, {a}, 1, "2026-05-31");
  // The opening balance is the one after the last booking before May, from 3 April.
  EXPECT_EQ(v["anfang"], 150000);
  ASSERT_EQ(v["buchungen"].size(), 2u);
  // The history keeps the transfer to b in the list and marks it, whereas the look-back left it
  // out of the expenses.
  EXPECT_EQ(v["buchungen"][0]["art"], "umbuchung");
  // With no balance known the opening value is null, not 0.
  EXPECT_EQ(verlauf(conn, {ohne_saldo}, 1, "2026-05-31")["anfang"], nullptr);
}

}  // namespace
}  // namespace fendrel::dauerposten
