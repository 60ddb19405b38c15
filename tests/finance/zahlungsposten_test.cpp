// The EÜR payment set: every source, VAT shares and a generated year end to end.
#include "fendrel/finance/zahlungsposten.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "db/repo_fixture.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "support/finanzdaten.hpp"

namespace fendrel::zahlungsposten {
namespace {

class MengeTest : public db::testing::RepoTest {
 public:
  // (source, date, amount, VAT share) of one document's payments in payment order.
  std::vector<std::tuple<int, std::string, std::int64_t, std::int64_t>> zahlungen(std::int64_t doc) {
    std::vector<std::tuple<int, std::string, std::int64_t, std::int64_t>> out;
    for (const auto& z : conn.query("SELECT quelle, datum, betrag, ust FROM (" +
                                        mit_ust_sql(zahlungsposten_sql(schalter(conn))) +
                                        ") WHERE document_id = ? ORDER BY datum, quelle, id",
                                    {doc}))
      out.emplace_back(static_cast<int>(z[0].as_int()), z[1].as_text(), z[2].as_int(), z[3].as_int());
    return out;
  }
  test::Finanzdaten f{conn};
};

using P = std::vector<std::tuple<int, std::string, std::int64_t, std::int64_t>>;

TEST_F(MengeTest, SourcesCountEachDocumentOnce) {
  auto k = f.konto("DE11");
  // Instalments: VAT shares add up exactly to 19.00.
  auto raten = f.beleg("INCOMING_INVOICE", "2025-12-20", 11900, 1900);
  for (auto [datum, c] : {std::pair{"2025-12-28", 3967}, {"2025-12-30", 3967}, {"2026-01-03", 3966}})
    f.anteil(f.buchung(k, datum, -c), raten, c);
  // A collective line of 300.00 split 100/200 counts through its shares only.
  auto a = f.beleg("INCOMING_INVOICE", "2026-01-05", 10000);
  auto b = f.beleg("INCOMING_INVOICE", "2026-01-05", 20000);
  auto sammel = f.buchung(k, "2026-01-10", -30000, a);
  f.anteil(sammel, a, 10000);
  f.anteil(sammel, b, 20000);
  // By hand 100.00 with 40.00 from the bank: 40 at the booking, 60 at the entered date.
  auto hand = f.beleg("INCOMING_INVOICE", "2026-02-01", 10000);
  f.anteil(f.buchung(k, "2026-02-10", -4000), hand, 4000);
  f.hand_bezahlt(hand, "2026-02-05");
  // The automatic note of the paid status is no payment.
  auto auto_bezahlt = f.beleg("INCOMING_INVOICE", "2026-02-01", 5000);
  f.hand_bezahlt(auto_bezahlt, "2026-02-05", "automatisch beim Status „Bezahlt“ gesetzt");
  // A cash receipt counts on its date until a bank line is linked.
  auto bar = f.beleg("RECEIPT", "2026-03-01", 1190, 190, "Kiosk", "bar");
  conn.commit();

  EXPECT_EQ(zahlungen(raten), (P{{0, "2025-12-28", 3967, 633}, {0, "2025-12-30", 3967, 634}, {0, "2026-01-03", 3966, 633}}));
  EXPECT_EQ(zahlungen(a), (P{{0, "2026-01-10", 10000, 0}}));
  EXPECT_EQ(zahlungen(b), (P{{0, "2026-01-10", 20000, 0}}));
  EXPECT_EQ(zahlungen(hand), (P{{3, "2026-02-05", 6000, 0}, {0, "2026-02-10", 4000, 0}}));
  EXPECT_EQ(zahlungen(auto_bezahlt), P{});
  EXPECT_EQ(zahlungen(bar), (P{{4, "2026-03-01", 1190, 190}}));

  f.anteil(f.buchung(k, "2026-02-20", -6000), hand, 6000);
  f.buchung(k, "2026-03-02", -1190, bar);
  conn.commit();
  EXPECT_EQ(zahlungen(hand), (P{{0, "2026-02-10", 4000, 0}, {0, "2026-02-20", 6000, 0}}));
  EXPECT_EQ(zahlungen(bar), (P{{1, "2026-03-02", 1190, 190}}));
}

TEST_F(MengeTest, IncomeHistoryAndOpenIncome) {
  auto k = f.konto("DE11");
  auto r1 = f.beleg("OUTGOING_INVOICE", "2025-12-28", 11900, 1900);
  f.buchung(k, "2026-01-03", 11900, r1);
  f.beleg("OUTGOING_INVOICE", "2026-04-01", 5000);  // unpaid
  f.beleg("INCOMING_INVOICE", "2026-04-01", 7000);  // not income
  conn.execute("INSERT INTO kasse_bewegungen (datum, art, text, betrag_cents) VALUES ('2026-05-01', 'einnahme', 'x', 2000), "
               "('2026-05-02', 'einlage', 'y', 9000)");
  conn.commit();
  auto v = einnahmen_verlauf(conn, 2026);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].datum, "2026-01-03");
  EXPECT_EQ(v[0].netto_cents(), 10000);
  EXPECT_EQ(v[1].cents, 2000);
  EXPECT_TRUE(einnahmen_verlauf(conn, 2025).empty());
  EXPECT_EQ(offene_einnahmen_cents(conn, 2026), 5000);
}

// A year of generated documents and bookings: the sums per EÜR item equal
// what the test computes from the same facts on its own.
TEST_F(MengeTest, GeneratedYearSumsPerItem) {
  std::mt19937 zufall(20260101);
  auto wahl = [&](int n) { return static_cast<int>(zufall() % static_cast<unsigned>(n)); };
  const std::vector<std::string> posten = {"", "raum", "edv", "reise", "werbung", "sonstiges", "gwg"};
  const std::vector<std::string> typen = {"INCOMING_INVOICE", "RECEIPT", "EXPENSE"};
  auto k = f.konto("DE11");
  std::map<std::string, std::int64_t> erwartet;
  auto datum = [&](int jahr) {
    char b[24];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d", jahr, 1 + wahl(12), 1 + wahl(28));
    return std::string(b);
  };
  for (int i = 0; i < 300; ++i) {
    const auto item = posten[static_cast<std::size_t>(wahl(static_cast<int>(posten.size())))];
    const std::int64_t brutto = 100 + wahl(200000);
    const auto belegdatum = datum(2026);
    auto doc = f.beleg(typen[static_cast<std::size_t>(wahl(3))], belegdatum, brutto, brutto * 19 / 119, "L" + std::to_string(i),
                       "");
    if (!item.empty()) euerposten::setzen(conn, doc, item);
    auto zaehlt = [&](const std::string& d, std::int64_t c) {
      if (d.substr(0, 4) == "2026") erwartet[item] += c;
    };
    switch (wahl(5)) {
      case 0: {  // whole linked line, sometimes paid next year
        auto d = wahl(4) == 0 ? datum(2027) : datum(2026);
        f.buchung(k, d, -brutto, doc);
        zaehlt(d, brutto);
        break;
      }
      case 1: {  // two shares
        const auto teil = brutto / 3;
        auto d1 = datum(2026), d2 = datum(wahl(3) ? 2026 : 2025);
        f.anteil(f.buchung(k, d1, -teil), doc, teil);
        f.anteil(f.buchung(k, d2, -(brutto - teil)), doc, brutto - teil);
        zaehlt(d1, teil);
        zaehlt(d2, brutto - teil);
        break;
      }
      case 2: {  // paid by hand, partly by bank
        const auto bank = brutto / 4;
        auto d = datum(2026), h = datum(2026);
        f.anteil(f.buchung(k, d, -bank), doc, bank);
        f.hand_bezahlt(doc, h);
        zaehlt(d, bank);
        zaehlt(h, brutto - bank);
        break;
      }
      case 3:  // unpaid
        break;
      default:  // cash
        conn.execute("UPDATE extractions SET zahlungsart = 'bar', document_type = 'RECEIPT' WHERE document_id = ?",
                     {doc});
        zaehlt(belegdatum, brutto);
    }
  }
  // Documents that do not count: in the trash, a duplicate, private use.
  for (const char* sql : {"UPDATE documents SET deleted_at = '2026-12-01' WHERE id = ?",
                          "UPDATE documents SET nutzung = 'privat' WHERE id = ?"}) {
    auto doc = f.beleg("INCOMING_INVOICE", "2026-05-05", 99999);
    euerposten::setzen(conn, doc, "edv");
    f.buchung(k, "2026-05-06", -99999, doc);
    conn.execute(sql, {doc});
  }
  conn.commit();

  std::map<std::string, std::int64_t> ist;
  for (const auto& z : je_beleg(conn, nullptr, 2026)) ist[z.posten] += z.cents;
  for (auto it = erwartet.begin(); it != erwartet.end();) it = it->second == 0 ? erwartet.erase(it) : std::next(it);
  EXPECT_EQ(ist, erwartet);
}

}  // namespace
}  // namespace fendrel::zahlungsposten
