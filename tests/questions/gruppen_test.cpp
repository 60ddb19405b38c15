// Answers grouped by shop, month or supplier over a stock in two currencies,
// with a document without date and one without any party.
#include <gtest/gtest.h>

#include "fendrel/db/suchtext.hpp"
#include "fendrel/questions/antworten.hpp"
#include "fendrel/questions/fragen.hpp"
#include "questions/fragen_bestand.hpp"

namespace fendrel::fragen {
namespace {

using models::DocumentType;

class Gruppen : public testing::FragenBestand {
 protected:
  void SetUp() override {
    a = beleg({.name = "a.pdf", .supplier = "Papierhaus", .datum = "2026-03-05", .brutto = "10.00", .text = "Toner"});
    b = beleg({.name = "b.pdf", .supplier = "Papierhaus", .datum = "2026-04-02", .brutto = "5.50", .text = "Toner",
           .typ = DocumentType::RECEIPT});
    c = beleg({.name = "c.pdf", .supplier = "Sklep", .datum = "2026-03-20", .brutto = "20.00", .text = "Toner",
           .currency = "PLN", .typ = DocumentType::RECEIPT});
    d = beleg({.name = "d.pdf", .supplier = "", .datum = "2026-04-10", .brutto = "3.00", .text = "Toner",
           .typ = DocumentType::RECEIPT});
    f = beleg({.name = "f.pdf", .supplier = "Papierhaus", .datum = "", .brutto = "2.00", .text = "Toner",
           .typ = DocumentType::RECEIPT});
    db::suchtext_alle(conn);
    conn.commit();
  }
  std::int64_t a = 0, b = 0, c = 0, d = 0, f = 0;
  models::QaAnswer antwort_ganz(const char* frage) {
    Umgebung u;
    u.conn = &conn;
    u.heute = Datum{std::chrono::year{2026}, std::chrono::month{10}, std::chrono::day{2}};
    return antworte(conn, deute(frage, u), nullptr, u.heute);
  }
  std::string antwort(const char* frage) { return antwort_ganz(frage).text; }
};

TEST_F(Gruppen, ShopsMonthsAndSuppliersCountEveryHitInItsCurrency) {
  auto enthaelt = [](const std::string& text, const std::vector<std::string>& zeilen) {
    for (const auto& z : zeilen) EXPECT_NE(text.find(z), std::string::npos) << z << "\n" << text;
  };
  // Papierhaus 10,00 + 5,50 + 2,00 = 17,50 €, its latest date 02.04.; the
  // document without a party counts as "unbekannt".
  enthaelt(antwort("Wo kaufe ich Toner?"), {"bei 3 Läden, zuletzt am 10.04.2026:\n",
                                            "\n| Papierhaus | 3 | 17,50 € | 02.04.2026 |\n| Sklep | 1 | 20,00 zł | "
                                            "20.03.2026 |\n| unbekannt | 1 | 3,00 € | 10.04.2026 |\n"});
  // 2026 only: April 5,50 + 3,00 = 8,50 €; March 10,00 € and 20,00 zł;
  // together 10,00 + 8,50 = 18,50 €.
  enthaelt(antwort("Ausgaben je Monat 2026"),
           {"4 Belege (Ausgaben), zusammen 20,00 zł + 18,50 €, je Monat:",
            "\n| April 2026 | 2 | 8,50 € |\n| März 2026 | 2 | 20,00 zł + 10,00 € |\n"});
  // All periods, largest sum first: 20,00 zł, 17,50 €, 3,00 €; in euro
  // 17,50 + 3,00 = 20,50.
  enthaelt(antwort("Ausgaben nach Lieferant"),
           {"5 Belege (Ausgaben), zusammen 20,50 € + 20,00 zł, je Lieferant:",
            "\n| Sklep | 1 | 20,00 zł |\n| Papierhaus | 3 | 17,50 € |\n| unbekannt | 1 | 3,00 € |\n"});
  // Every hit is a source, newest first, the one without a date last.
  std::vector<std::int64_t> quellen;
  for (const auto& [id, name] : antwort_ganz("Ausgaben nach Lieferant").source_documents) quellen.push_back(id);
  EXPECT_EQ(quellen, (std::vector<std::int64_t>{d, b, c, a, f}));
}

// Every hit is a source in the order SQLite itself sorts the dates (newest
// first in byte order, a shorter date after a longer one on a common start,
// the later entered first on one date, the undated last), dates as stored by
// other writers included; once with every date within 16 bytes and once with
// a longer one.
TEST_F(Gruppen, TheSourcesStandInTheOrderOfTheStoredDates) {
  const char* const daten[] = {"2026-03-05", "2026-03-05x", "2026-03", "2026-12-01", "2026-03-05", "2025",
                               "2026-03-051", "2026-03-04"};
  int n = 0;
  for (const char* d : daten) {
    const auto id = beleg({.name = "o" + std::to_string(++n) + ".pdf", .supplier = "Ordner", .brutto = "1.00",
                           .typ = DocumentType::RECEIPT});
    conn.execute("UPDATE extractions SET document_date = ? WHERE document_id = ?", {std::string(d), id});
  }
  conn.commit();
  auto sqlite_folge = [&] {
    std::vector<std::int64_t> ids;
    for (const auto& z : conn.query("SELECT d.id FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id "
                                    "ORDER BY e.document_date IS NULL, e.document_date DESC, d.id DESC"))
      ids.push_back(z[0].as_int());
    return ids;
  };
  auto quellen = [&] {
    std::vector<std::int64_t> ids;
    for (const auto& [id, name] : antwort_ganz("Ausgaben nach Lieferant").source_documents) ids.push_back(id);
    return ids;
  };
  EXPECT_EQ(quellen(), sqlite_folge());
  const auto lang = beleg({.name = "lang.pdf", .supplier = "Ordner", .brutto = "1.00", .typ = DocumentType::RECEIPT});
  conn.execute("UPDATE extractions SET document_date = '2026-03-05T10:00:00+01:00' WHERE document_id = ?", {lang});
  conn.commit();
  EXPECT_EQ(quellen(), sqlite_folge());
}

}  // namespace
}  // namespace fendrel::fragen
