// The expense statement as a PDF, read back with poppler's tools.
#include "fendrel/finance/auslagen_pdf.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "db/repo_fixture.hpp"
#include "fendrel/core/prozess.hpp"

namespace fendrel::auslagen_pdf {
namespace {

class AuslagenPdfTest : public db::testing::RepoTest {
 public:
  AuslagenPdfTest() {
    // The Greek name makes every statement depend on fonts and text extraction that go beyond
    // Latin letters.
    conn.execute("INSERT INTO personen (name) VALUES ('Σοφία Παπαδοπούλου')");
    person = conn.last_insert_rowid();
    conn.execute("INSERT INTO konten (iban, bank, bezeichnung, art) VALUES ('DE02120300000000202051', 'B', 'Geschäftskonto', 'FIRMA')");
    firma = conn.last_insert_rowid();
    conn.commit();
  }
  // The extraction's amount of 1.00 differs on purpose from the cents paid, and its date can
  // differ from the payment date. The statement's figures must therefore come from the recorded
  // expense; only supplier and currency come from the extraction.
  std::int64_t auslage(const std::string& lieferant, const std::string& gezahlt, std::int64_t cents,
                       const std::string& waehrung = "EUR", const std::string& erstattung = "vorgesehen") {
    auto e = extraktion(lieferant, "2024-03-01", "1.00");
    e.currency = waehrung;
    auto doc = mit_extraktion("d" + std::to_string(++n) + ".pdf", e);
    auslagen::erfassen(conn, doc, person, gezahlt, cents, erstattung);
    return doc;
  }
  std::int64_t buchung(const std::string& datum, std::int64_t cents) {
    // The counter `n` is shared with auslage(), so each booking gets a different line hash.
    conn.execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash) VALUES (?, ?, ?, ?)",
                 {firma, datum, cents, "h" + std::to_string(++n)});
    conn.commit();
    return conn.last_insert_rowid();
  }
  // Writes the PDF to a fixed name, runs the tool on it and returns its output. The file stays in
  // `dir`, where the image check picks it up later.
  std::string werkzeug(const std::string& pdf, std::vector<std::string> argv) {
    auto pfad = dir / "abrechnung.pdf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tool opens it.
    std::ofstream(pfad, std::ios::binary) << pdf;
    argv.push_back(pfad.string());
    // pdftotext writes to a file unless the output name is "-"; pdfinfo prints to standard output
    // anyway.
    if (argv.front() == "pdftotext") argv.push_back("-");
    auto e = prozess::ausfuehren(argv);
    EXPECT_EQ(e.returncode, 0) << e.stderr_text;
    return e.stdout_text;
  }
  std::int64_t person = 0, firma = 0;
  int n = 0;
};

std::size_t vorkommen(const std::string& text, const std::string& wort) {
  std::size_t k = 0;
  // The search moves on by one character, so overlapping matches would count too.
  for (auto p = text.find(wort); p != std::string::npos; p = text.find(wort, p + 1)) ++k;
  return k;
}

TEST_F(AuslagenPdfTest, GreekNamesAndTwoCurrenciesWithTotalsPerCurrency) {
  auto a = auslage("Ταβέρνα Ο Μύλος", "2024-03-05", 4250);
  auslage("Hotel London", "2024-03-06", 12000, "GBP");
  auslage("Bäckerei", "2024-03-07", 800, "EUR", "nicht_vorgesehen");
  auslage("Außerhalb", "2024-02-29", 999);
  auto b = buchung("2024-06-30", -2000);  // booked after the period, still listed
  auslagen::zuordnen(conn, b, {{a, 2000}});

  auto d = daten(conn, person, "2024-03-01", "2024-03-31", false);
  // Three of the four expenses remain, since the one paid on 2024-02-29 lies before the period.
  ASSERT_EQ(d.zeilen.size(), 3u);
  ASSERT_EQ(d.summen.size(), 2u);
  EXPECT_EQ(d.summen[0].waehrung, "EUR");
  // 4250 + 800 = 5050 was spent in euros. Only the 4250 is to be reimbursed, and 2000 of it is
  // covered, which leaves 2250 open.
  EXPECT_EQ(d.summen[0].ausgelegt_cents, 5050);
  EXPECT_EQ(d.summen[0].erstattet_cents, 2000);
  EXPECT_EQ(d.summen[0].offen_cents, 2250);  // the expense without reimbursement adds nothing open
  EXPECT_EQ(d.summen[1].waehrung, "GBP");
  EXPECT_EQ(d.summen[1].offen_cents, 12000);
  EXPECT_EQ(d.anteile.size(), 1u);

  // Without an end date the period stays open and is printed as "bis …".
  const std::string pdf = erzeuge(conn, person, "Σοφία Παπαδοπούλου", "Muster GmbH", "2024-03-01", std::nullopt, false,
                                  "2024-07-02");
  const std::string text = werkzeug(pdf, {"pdftotext", "-layout"});
  for (const char* s : {"Auslagenabrechnung", "Σοφία Παπαδοπούλου", "Ταβέρνα Ο Μύλος", "Muster GmbH",
                        "Zeitraum 01.03.2024 bis …", "Erstellt am 02.07.2024", "Summe EUR", "Summe GBP",
                        "120,00 £", "keine", "Zugeordnete Erstattungen", "30.06.2024", "Geschäftskonto",
                        "Seite 1", "Die Abrechnung enthält keine steuerliche Einordnung."})
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  EXPECT_EQ(text.find("Außerhalb"), std::string::npos);
  // 5050 cents and 12000 pence added together would read 170,50.
  EXPECT_EQ(text.find("170,50"), std::string::npos);  // no total across currencies
  const std::string info = werkzeug(pdf, {"pdfinfo"});
  EXPECT_NE(info.find("Auslagenabrechnung Σοφία Παπαδοπούλου"), std::string::npos) << info;
  EXPECT_NE(info.find("Muster GmbH"), std::string::npos) << info;

  // A page rendered as an image carries ink.
  auto bild = dir / "seite";
  // Uses the file left behind by werkzeug(). With -singlefile only one page is rendered and no
  // page number is added, so the image is named seite.png.
  auto e = prozess::ausfuehren({"pdftoppm", "-png", "-r", "60", "-singlefile", (dir / "abrechnung.pdf").string(), bild.string()});
  ASSERT_EQ(e.returncode, 0);
  EXPECT_GT(std::filesystem::file_size(bild.string() + ".png"), 2000u);
}

TEST_F(AuslagenPdfTest, EmptyStatementAndLongOneFlowOverPages) {
  auto leer = werkzeug(erzeuge(conn, person, "Σοφία", "", std::nullopt, std::nullopt, true, "2024-07-02"),
                       {"pdftotext", "-layout"});
  // A person without expenses still gets a statement, with zero amounts in euros.
  EXPECT_EQ(vorkommen(leer, "0,00 €"), 6u);  // summary and sum row
  EXPECT_NE(leer.find("Alle noch offenen Auslagen"), std::string::npos);
  EXPECT_EQ(leer.find("Zugeordnete Erstattungen"), std::string::npos);
  EXPECT_NE(leer.find("fendrel"), std::string::npos);

  // Seventy rows with names that wrap are enough to push the table over several pages.
  for (int i = 0; i < 70; ++i) auslage("Lieferant mit einem recht langen Namen, der umbrechen muss, Nr. " + std::to_string(i), "2024-03-05", 100 + i);
  const std::string lang(120, 'x');
  auto pdf = erzeuge(conn, person, "Σοφία " + lang, "", std::nullopt, std::nullopt, false, "2024-07-02");
  auto text = werkzeug(pdf, {"pdftotext", "-layout"});
  // pdftotext ends each page with a form feed, so counting them gives the number of pages.
  auto seiten = vorkommen(text, "\f");
  ASSERT_GE(seiten, 3u);
  EXPECT_EQ(vorkommen(text, "Gezahlt"), seiten);  // the header on every page
  EXPECT_NE(text.find("Seite " + std::to_string(seiten)), std::string::npos);
  EXPECT_EQ(text.find(lang), text.rfind(lang));  // the footer cuts the title, the heading shows it whole
  EXPECT_NE(text.find("Alle Auslagen"), std::string::npos);
}

}  // namespace
}  // namespace fendrel::auslagen_pdf
