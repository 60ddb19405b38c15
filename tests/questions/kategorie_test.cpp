// A category question over the search index: a feature in the description,
// the recognised text or a line item counts, a learned supplier counts, and
// a document changed since its index row was written is compared on its row.
#include <gtest/gtest.h>

#include "fendrel/db/suchtext.hpp"
#include "fendrel/questions/antworten.hpp"
#include "fendrel/questions/fragen.hpp"
#include "fendrel/questions/parteien.hpp"
#include "questions/fragen_bestand.hpp"

namespace fendrel::fragen {
namespace {

using testing::Beleg;

class Kategoriefrage : public testing::FragenBestand {
 protected:
  // Questions asked on this stock on a fixed day, 2 October 2026.
  Umgebung umgebung() {
    Umgebung u;
    u.conn = &conn;
    u.heute = Datum{std::chrono::year{2026}, std::chrono::month{10}, std::chrono::day{2}};
    return u;
  }
};

TEST_F(Kategoriefrage, FeaturesCountThroughTheIndexAndOnChangedRows) {
  const auto lizenz = beleg({.name = "lizenz.pdf", .supplier = "Hans Meier", .datum = "2026-02-01", .brutto = "119.00",
                             .description = "Softwarelizenz Jahresabo"});
  const auto ide = beleg({.name = "ide.pdf", .supplier = "Kiosk Nord", .datum = "2026-03-01", .brutto = "50.00",
                          .text = "JetBrains IDE Abo"});
  const auto o2 = beleg({.name = "o2.pdf", .supplier = "Laden", .datum = "2026-03-02", .brutto = "9.99",
                         .positionen = {"O2 Prepaid"}});
  const auto spaeter = beleg({.name = "spaeter.pdf", .supplier = "Bäckerei", .datum = "2026-04-01", .brutto = "3.50",
                              .text = "Brötchen"});
  beleg({.name = "brot.pdf", .supplier = "Bäckerei Süd", .datum = "2026-04-02", .brutto = "4.00", .text = "Brot"});
  beleg({.name = "alt.pdf", .supplier = "Hans Meier", .datum = "2025-02-01", .brutto = "119.00",
         .description = "Softwarelizenz Jahresabo"});
  db::suchtext_alle(conn);
  conn.commit();
  // Changed after its index row was written: marked, compared on the row.
  conn.execute("UPDATE documents SET ocr_text = 'Slack Jahresplan' WHERE id = ?", {spaeter});
  conn.commit();
  ASSERT_FALSE(conn.scalar("SELECT 1 FROM dok_suche_offen WHERE document_id = ?", {spaeter}).is_null());

  const auto u = umgebung();
  const auto a = antworte(conn, deute("Wie viel habe ich 2026 für Software ausgegeben?", u), nullptr, u.heute);
  // 119,00 + 50,00 + 3,50 = 172,50 (2026 only, the bakery's bread has no feature)
  EXPECT_NE(a.text.find("172,50 € in 3 Belegen"), std::string::npos) << a.text;
  std::vector<std::int64_t> ids;
  for (const auto& [id, name] : a.source_documents) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{spaeter, ide, lizenz}));
  // A feature too short for the index's trigrams is still found.
  const auto t = antworte(conn, deute("Was habe ich 2026 für Telefon ausgegeben?", u), nullptr, u.heute);
  ASSERT_EQ(t.source_documents.size(), 1u) << t.text;
  EXPECT_EQ(t.source_documents[0].first, o2);
  EXPECT_EQ(kategorie_lieferanten(conn, "software"), (std::vector<std::string>{"Bäckerei", "Hans Meier", "Kiosk Nord"}));
}

// An answer reads the search index once per set of words; a change between
// two answers, by this connection or another one, is seen by the second.
TEST_F(Kategoriefrage, TheIndexReadOnceStillSeesEveryChange) {
  beleg({.name = "lizenz.pdf", .supplier = "Hans Meier", .datum = "2026-02-01", .brutto = "119.00",
         .description = "Softwarelizenz Jahresabo"});
  const auto spaeter = beleg({.name = "kiosk.pdf", .supplier = "Kiosk Nord", .datum = "2026-03-01", .brutto = "50.00",
                              .text = "Zeitschrift"});
  db::suchtext_alle(conn);
  conn.commit();
  const auto u = umgebung();
  const auto frage = "Wie viel habe ich 2026 für Software ausgegeben?";
  auto summe = [&] { return antworte(conn, deute(frage, u), nullptr, u.heute).text; };

  Vorauswahlspeicher speicher;
  EXPECT_NE(summe().find("119,00 € in 1 Beleg"), std::string::npos) << summe();
  {
    auto andere = db::connect(db_pfad());
    andere.execute("UPDATE documents SET ocr_text = 'JetBrains IDE Abo' WHERE id = ?", {spaeter});
    andere.commit();
  }
  // 119,00 + 50,00 = 169,00
  EXPECT_NE(summe().find("169,00 € in 2 Belegen"), std::string::npos) << summe();
  beleg({.name = "o2.pdf", .supplier = "Laden", .datum = "2026-04-01", .brutto = "10.00", .text = "Slack Jahresplan"});
  // 169,00 + 10,00 = 179,00
  EXPECT_NE(summe().find("179,00 € in 3 Belegen"), std::string::npos) << summe();
}

// A word or feature on most documents: the index then only rules rows out,
// the rest are compared on their fields, and the hits come in their order
// (newest first, the higher id first on the same day, undated last).
TEST_F(Kategoriefrage, AWordOnMostDocumentsKeepsHitsOrderAndSuppliers) {
  const auto a = beleg({.name = "a.pdf", .supplier = "Laden", .datum = "2026-03-05", .text = "Papier A4"});
  const auto b = beleg({.name = "b.pdf", .supplier = "Kiosk", .datum = "2026-03-05", .text = "Kopierpapier"});
  const auto c = beleg({.name = "c.pdf", .supplier = "Kiosk", .datum = "", .description = "Papierkorb"});
  const auto d = beleg({.name = "d.pdf", .supplier = "Laden", .datum = "2026-05-01", .positionen = {"Druckerpapier"}});
  // In the index text through its file name only: not a hit.
  beleg({.name = "papier.pdf", .supplier = "Kiosk", .datum = "2026-06-01", .text = "Toner"});
  beleg({.name = "e.pdf", .supplier = "Kiosk", .datum = "2026-01-02", .text = "Toner"});
  db::suchtext_alle(conn);
  conn.commit();
  const auto u = umgebung();
  const auto wo = antworte(conn, deute("Wo kaufe ich Papier?", u), nullptr, u.heute);
  std::vector<std::int64_t> ids;
  for (const auto& [id, name] : wo.source_documents) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{d, b, a, c})) << wo.text;

  // Rent on four of the nine documents, and a supplier named by a feature:
  // the index names five, so it narrows nothing. Laden 1 of 2 and the
  // estate agent 2 of 2 documents with a feature count, the kiosk's 1 of 4
  // does not (a feature on at least half of a supplier's documents).
  beleg({.name = "m1.pdf", .supplier = "Hausverwaltung Ost", .text = "Miete Juli"});
  beleg({.name = "m2.pdf", .supplier = "Hausverwaltung Ost", .text = "Miete August"});
  conn.execute("UPDATE documents SET ocr_text = 'Miete Lager' WHERE id = ?", {a});
  conn.execute("UPDATE documents SET ocr_text = 'Miete Stand' WHERE id = ?", {b});
  beleg({.name = "f.pdf", .supplier = "Atelier Frei", .text = "Farbe"});
  db::suchtext_alle(conn);
  conn.commit();
  EXPECT_EQ(kategorie_lieferanten(conn, "miete"),
            (std::vector<std::string>{"Atelier Frei", "Hausverwaltung Ost", "Laden"}));
}

// A category sum names what of it is still owed: the open invoices among its
// hits, not its receipts; with no invoice among them nothing is owed.
TEST_F(Kategoriefrage, ASumNamesTheOpenInvoicesAmongItsHits) {
  beleg({.name = "abo.pdf", .supplier = "Hans Meier", .datum = "2026-02-01", .brutto = "50.00",
         .description = "Softwarelizenz Jahresabo"});
  beleg({.name = "app.pdf", .supplier = "Kiosk Nord", .datum = "2026-03-01", .brutto = "20.00",
         .description = "Software App", .typ = models::DocumentType::RECEIPT});
  beleg({.name = "alt.pdf", .supplier = "Kiosk Nord", .datum = "2025-03-01", .brutto = "30.00",
         .description = "Software App", .typ = models::DocumentType::RECEIPT});
  db::suchtext_alle(conn);
  conn.commit();
  const auto u = umgebung();
  const auto mit = antworte(conn, deute("Wie viel habe ich 2026 für Software ausgegeben?", u), nullptr, u.heute);
  // 50,00 + 20,00 = 70,00; open only the invoice's 50,00
  EXPECT_NE(mit.text.find("70,00 € in 2 Belegen"), std::string::npos) << mit.text;
  EXPECT_NE(mit.text.find("Davon noch offen: 50,00 € in 1 Beleg."), std::string::npos) << mit.text;
  const auto ohne = antworte(conn, deute("Wie viel habe ich 2025 für Software ausgegeben?", u), nullptr, u.heute);
  EXPECT_NE(ohne.text.find("30,00 € in 1 Beleg"), std::string::npos) << ohne.text;
  EXPECT_EQ(ohne.text.find("Davon noch offen"), std::string::npos) << ohne.text;
}

}  // namespace
}  // namespace fendrel::fragen
