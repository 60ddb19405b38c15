// The Markdown reports: sections per currency, the VAT block by tax status,
// the capture limit line, old files cleaned, heads split off, and every
// table a valid GFM table as a Markdown parser reads it.
#include "fendrel/reports/generate.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <tuple>

#include "db/repo_fixture.hpp"
#include "support/finanzdaten.hpp"
#include "fendrel/reports/markdown.hpp"
#include "fendrel/reports/queries.hpp"
#include "fendrel/rechnungen/nummernkonflikte.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/web/markdown.hpp"

namespace fendrel::reports {
namespace {

namespace fs = std::filesystem;

// The search resumes one character after a hit, so overlapping hits would both count. The texts
// counted here, such as "<tr>" or a heading, cannot overlap themselves, which makes the number
// exact.
std::size_t zaehle(const std::string& text, const std::string& teil) {
  std::size_t n = 0;
  for (auto p = text.find(teil); p != std::string::npos; p = text.find(teil, p + 1)) ++n;
  return n;
}

// Reports are written to disk as well as returned as text, so the fixture pairs the database with
// settings whose folders exist under the test's own directory.
class Berichte : public db::testing::RepoTest {
 protected:
  // The base class builds conn before f, so f can take it. Its helpers and the raw SQL in the
  // tests then work on one connection and see each other's rows before a commit.
  Berichte() : f(conn) {
    settings.data_dir = dir / "daten";
    settings.ensure_dirs();
  }
  test::Finanzdaten f;
  config::Settings settings;
};

// Amounts go in as cents with gross first and VAT second: 11900 and 1900 must come out as 100,00 €
// net, 19,00 € VAT and 119,00 € gross.
TEST_F(Berichte, OverviewHasOneSectionPerCurrencyEurFirst) {
  EXPECT_EQ(zaehle(generate_overview(conn), "# Finanzübersicht (gesamt) [EUR]"), 1u)
      << "no documents: one EUR section with an empty table";
  f.beleg("OUTGOING_INVOICE", "2026-03-01", 11900, 1900);
  const auto usd = f.beleg("INCOMING_INVOICE", "2026-03-02", 5000, 0);
  // The helper takes no currency, so a foreign one is set on the extraction afterwards. This must
  // happen before the report is generated.
  conn.execute("UPDATE extractions SET currency = 'USD' WHERE document_id = ?", {usd});
  const auto brief = f.beleg("OTHER", "2026-03-03", 100);
  conn.execute("UPDATE extractions SET currency = 'CHF' WHERE document_id = ?", {brief});
  conn.commit();
  EXPECT_EQ(currencies(conn), (std::vector<std::string>{"EUR", "USD"})) << "a letter in CHF makes no section";
  const auto text = generate_overview(conn, "2026", std::nullopt, &settings);
  // Naming a period replaces "(gesamt)" in the heading. The two positions are kept because the
  // order of the sections matters, not just their presence.
  const auto eur = text.find("# Finanzübersicht 2026 [EUR]"), us = text.find("# Finanzübersicht 2026 [USD]");
  ASSERT_NE(eur, std::string::npos);
  ASSERT_NE(us, std::string::npos);
  EXPECT_LT(eur, us);
  EXPECT_NE(text.find("| Ausgangsrechnungen | 1 | 100,00 € | 19,00 € | 119,00 € |"), std::string::npos) << text;
  EXPECT_NE(text.find("| Eingangsrechnungen | 1 | 50,00 $ | 0,00 $ | 50,00 $ |"), std::string::npos) << text;
  // The difference is 19,00 € − 0,00 €. The USD invoice belongs to its own section and must not
  // enter this figure.
  EXPECT_NE(text.find("| **USt-Differenz (Ausgang minus Vorsteuer)** | **19,00 €** |"), std::string::npos);
}

TEST_F(Berichte, ANumberIssuedOnTwoDevicesIsSaidBeforeTheFigures) {
  // The word must be missing while no conflict is recorded; otherwise the check below would prove
  // nothing.
  EXPECT_EQ(generate_overview(conn).find("Nummernkonflikt"), std::string::npos);
  const util::Json fremd = {{"global_id", "g1"},
                            {"beleg_sha256", ""},
                            {"daten", {{"nummer", "RE-2026-0001"}, {"pdf_sha256", "ab"}, {"xml_sha256", nullptr}, {"stand", nullptr}}}};
  rechnungen::nummernkonflikte::erfassen(conn, fremd, std::nullopt, "laptop");
  conn.commit();
  const auto text = generate_overview(conn);
  // rfind with start position 0 is a prefix test: the notice has to open the report, followed by a
  // blank line and then the first heading. Merely containing it further down would fail.
  EXPECT_EQ(text.rfind("> **Nummernkonflikt:** " + rechnungen::nummernkonflikte::hinweis(conn) + "\n\n# Finanzübersicht", 0), 0u)
      << text;
}

// The invoice carries 19,00 € VAT on purpose. With a document without VAT, the missing figures
// could simply come from having nothing to show.
TEST_F(Berichte, SmallBusinessSeesTheSentenceInsteadOfVatFigures) {
  f.beleg("OUTGOING_INVOICE", "2026-03-01", 11900, 1900);
  conn.commit();
  settings.profil.set_steuerstatus("kleinunternehmer");
  // Overview and VAT report go through the same checks, so the tax status has to be honoured in
  // both generators.
  for (const auto& text : {generate_overview(conn, std::nullopt, std::nullopt, &settings),
                           generate_vat_report(conn, std::nullopt, std::nullopt, &settings)}) {
    EXPECT_NE(text.find("_Kein Ausweis: Steuerstatus Kleinunternehmer (§ 19 UStG)."), std::string::npos);
    EXPECT_EQ(text.find("Vorsteuer (Eingangsrechnungen)"), std::string::npos);
    EXPECT_EQ(text.find("| Kategorie | Satz |"), std::string::npos);
  }
}

// One invoice lies before the capture limit and one after it. The limit has to filter the standard
// reports, while a report for an expressly named earlier year ignores it.
TEST_F(Berichte, StandardReportsCarryTheLimitAndOldFilesGo) {
  const auto dok = f.beleg("INCOMING_INVOICE", "2025-06-01", 2000, 0, "Alt | GmbH");
  f.beleg("INCOMING_INVOICE", "2026-06-01", 3000, 0, "Neu GmbH");
  settings.erfassung.set_erfassung_automatisch(false);
  settings.erfassung.set_erfassung_ab(config::Datum::parse("2026-01-01"));
  conn.commit();
  const auto ordner = settings.reports_dir();
  // The files under the names overview.md and monthly/ have to disappear when the standard reports
  // are generated. The file under monate/ stands for one that must survive, so the cleaning may
  // not sweep the whole folder.
  util::write_atomic(ordner / "overview.md", "alt");
  fs::create_directories(ordner / "monthly");
  util::write_atomic(ordner / "monthly" / "2024-01.md", "alt");
  fs::create_directories(ordner / "monate");
  util::write_atomic(ordner / "monate" / "2024-02.md", "meins");

  const auto pfade = generate_all(conn, settings);
  ASSERT_EQ(pfade.size(), 5u);
  EXPECT_EQ(pfade[0].filename(), "uebersicht.md");
  EXPECT_EQ(pfade[4].filename(), "offene-rechnungen.md");
  for (const auto& p : pfade) {
    // Both marks are looked for in all five files, so a generator that leaves out the limit line
    // or the currency marker is named by its path in the failure.
    const auto text = util::read_file(p);
    EXPECT_NE(text.find("_Erfasst ab 01.01.2026._"), std::string::npos) << p;
    EXPECT_NE(text.find(std::string(WAEHRUNGSMARKE)), std::string::npos) << p;
  }
  const auto eingang = util::read_file(ordner / "eingangsrechnungen.md");
  EXPECT_EQ(eingang.find("Alt"), std::string::npos) << "before the limit";
  // Only the 2026 invoice of 30,00 € remains. Were the 2025 one counted too, the line would read
  // 50,00 € and 2 documents.
  EXPECT_NE(eingang.find("**Summen EUR:** Netto 30,00 € · USt 0,00 € · Brutto 30,00 € (1 Dokumente)"),
            std::string::npos)
      << eingang;
  EXPECT_FALSE(fs::exists(ordner / "overview.md"));
  EXPECT_FALSE(fs::exists(ordner / "monthly"));
  EXPECT_TRUE(fs::exists(ordner / "monate" / "2024-02.md"));

  // A period report of an earlier year counts that year in full.
  const auto jahr = util::read_file(generate_period(conn, settings, "2025"));
  // The limit line would be untrue here, because the 2025 invoice from before the limit is counted
  // in this report.
  EXPECT_EQ(jahr.find("_Erfasst ab"), std::string::npos);
  EXPECT_NE(jahr.find("| Eingangsrechnungen | 1 |"), std::string::npos);
  // The period becomes part of the file name, so it has to be checked before anything is written.
  // A quarter beyond 4 and a text with path parts both throw, and the check below makes sure the
  // refused quarter left no file.
  EXPECT_THROW(generate_period(conn, settings, "2026-Q5"), ZeitraumFehler);
  EXPECT_THROW(generate_period(conn, settings, "../../x"), ZeitraumFehler);
  EXPECT_FALSE(fs::exists(ordner / "2026-Q5.md"));
  (void)dok;
}

TEST_F(Berichte, EveryTableIsAValidGfmTable) {
  const auto k = f.konto("DE02120300000000202051");
  // A bare pipe would open a new cell and a line break would end the row. This one name therefore
  // tests both ways in which a value can break a table.
  const auto a = f.beleg("INCOMING_INVOICE", "2026-03-01", 10000, 1600, "Pipe | und\nZeile GmbH");
  // A part payment of 40,00 € keeps the invoice in the open list with 60,00 € left.
  f.anteil(f.buchung(k, "2026-03-05", -4000), a, 4000);
  f.beleg("OUTGOING_INVOICE", "2026-04-01", 11900, 1900);
  const auto r = f.beleg("RECEIPT", "2026-04-02", 1190, 140);
  // The two shares have to give the receipt a row for 19 % and another for 7 % in the VAT report.
  // Their amounts are stored in cents, so 500 is printed as 5,00 €.
  conn.execute("UPDATE extractions SET steueranteile = ? WHERE document_id = ?",
               {R"([{"satz": "19", "netto": 500, "ust": 95}, {"satz": "7", "netto": 500, "ust": 35}])", r});
  const auto pruefen = f.beleg("EXPENSE", "2026-04-03", 100);
  conn.execute("UPDATE documents SET status = 'NEEDS_REVIEW', review_reasons = '[\"summe\"]' WHERE id = ?", {pruefen});
  conn.commit();
  generate_all(conn, settings);
  struct Fall {
    const char* datei;
    std::size_t tabellen, zeilen;  // tables and body rows the parser must see
  };
  // Body rows are written as a sum with one term per table. The first VAT table has 4: the
  // outgoing invoice, the incoming invoice and the receipt's two rates. The open list has 2: the
  // partly paid incoming invoice and the unpaid outgoing one.
  const Fall faelle[] = {{"uebersicht.md", 3, 3 + 4 + 1},
                         {"eingangsrechnungen.md", 1, 1},
                         {"umsatzsteuer.md", 2, 4 + 3},
                         {"offene-rechnungen.md", 1, 2}};
  for (const auto& fall : faelle) {
    const auto text = util::read_file(settings.reports_dir() / fall.datei);
    // The count is taken from the rendered HTML and not from the Markdown text. A row with a
    // broken delimiter line still looks like a table in the text, but the parser turns it into a
    // paragraph.
    const auto html = web::markdown_html(text);
    SCOPED_TRACE(std::string(fall.datei) + "\n" + text);
    EXPECT_EQ(zaehle(html, "<table>"), fall.tabellen);
    // A table head holds one row, so taking the number of heads from the number of rows leaves the
    // body rows.
    EXPECT_EQ(zaehle(html, "<tr>") - zaehle(html, "<thead>"), fall.zeilen);
    // GFM writes no <tbody> for a table without body rows, so equal counts also mean that no table
    // is empty.
    EXPECT_EQ(zaehle(html, "<tbody>"), fall.tabellen);
  }
  // The pipe stays inside its cell.
  const auto eingang = web::markdown_html(util::read_file(settings.reports_dir() / "eingangsrechnungen.md"));
  // In the rendered cell the pipe has lost its escape and the line break has become a space.
  EXPECT_NE(eingang.find("<td>Pipe | und Zeile GmbH</td>"), std::string::npos) << eingang;
  const auto ust = util::read_file(settings.reports_dir() / "umsatzsteuer.md");
  EXPECT_NE(ust.find("| Quittungen/Bons | 19 % | 1 | 5,00 € | 0,95 € |"), std::string::npos) << ust;
  EXPECT_NE(ust.find("| Quittungen/Bons | 7 % | 1 | 5,00 € | 0,35 € |"), std::string::npos) << ust;
  const auto offen = util::read_file(settings.reports_dir() / "offene-rechnungen.md");
  EXPECT_NE(offen.find("| 100,00 € | 60,00 € |"), std::string::npos) << offen;
}

// March gets three documents in two currencies, and April gets one large invoice that would show
// up at once if the month filter let it through.
TEST_F(Berichte, MonthReportHasATablePerTypeSourcesUnderIncomeAndVatPerCurrency) {
  const auto aus = f.beleg("OUTGOING_INVOICE", "2026-03-01", 11900, 1900, "Kunde AG");
  f.beleg("INCOMING_INVOICE", "2026-03-02", 5950, 950, "Lieferant GmbH");
  const auto usd = f.beleg("INCOMING_INVOICE", "2026-03-09", 5000, 0);
  conn.execute("UPDATE extractions SET currency = 'USD' WHERE document_id = ?", {usd});
  f.beleg("INCOMING_INVOICE", "2026-04-02", 99900, 0, "April GmbH");
  conn.commit();
  const auto text = generate_month(conn, "2026-03", &settings);
  SCOPED_TRACE(text);
  EXPECT_EQ(text.rfind("# Monatsbericht März 2026\n", 0), 0u);
  EXPECT_NE(text.find("## Ausgangsrechnungen"), std::string::npos);
  EXPECT_NE(text.find("## Eingangsrechnungen"), std::string::npos);
  EXPECT_EQ(text.find("April GmbH"), std::string::npos) << "another month stays out";
  EXPECT_EQ(zaehle(text, "Berechnet aus:"), 1u) << "sources under the income table only";
  // The source reference carries the document's id, which ties the income figure to the invoice it
  // was computed from.
  EXPECT_NE(text.find("(#" + std::to_string(aus) + ")"), std::string::npos);
  // Expenses in different currencies are set side by side and never added into one number: 59,50 €
  // and 50,00 $.
  EXPECT_NE(text.find("**Summe:** 59,50 € + 50,00 $"), std::string::npos);
  // Output VAT 19,00 € minus input VAT 9,50 € leaves 9,50 €. The USD row is present even though
  // its three figures are zero.
  EXPECT_NE(text.find("| EUR | 19,00 € | 9,50 € | 9,50 € |"), std::string::npos);
  EXPECT_NE(text.find("| USD | 0,00 $ | 0,00 $ | 0,00 $ |"), std::string::npos);
  // One table for outgoing invoices, one for incoming invoices and one for VAT. Types without a
  // document in the month add none.
  EXPECT_EQ(zaehle(web::markdown_html(text), "<table>"), 3u);
  // A month report accepts a month only. A year and a quarter are valid periods elsewhere but have
  // to be refused here, just like a path.
  for (const char* kein_monat : {"2026", "2026-Q1", "../x"})
    EXPECT_THROW(generate_month(conn, kein_monat, &settings), ZeitraumFehler) << kein_monat;
}

// These functions work on names and text alone, so the test needs neither the database nor the
// settings of the fixture.
TEST(Berichtsnamen, PeriodsTitlesAndHeads) {
  EXPECT_EQ(zeitraum_aus("monate/2026-08.md"), "2026-08");
  EXPECT_EQ(zeitraum_aus("2026-Q3.md"), "2026-Q3");
  // The shape of a month is not enough; the number has to be a real month. A name that fails this
  // is treated like any other file, as the last title case below shows.
  EXPECT_EQ(zeitraum_aus("2026-13.md"), std::nullopt);
  EXPECT_EQ(zeitraum_aus("notizen.md"), std::nullopt);
  // The group and title follow from the name alone. An earlier name such as vat_report.md still
  // gets a proper title, and a name without a valid period falls back to the group "Bericht" with
  // the file name minus its extension.
  const struct {
    const char* name;
    const char* gruppe;
    const char* titel;
  } faelle[] = {{"uebersicht.md", "Gesamt", "Finanzübersicht"},
                {"vat_report.md", "Gesamt", "Umsatzsteuer"},
                {"monate/2026-08.md", "Monat", "Monatsbericht August 2026"},
                {"2026-Q3.md", "Zeitraum", "Finanzübersicht 3. Quartal 2026"},
                {"2026-13.md", "Bericht", "2026-13"}};
  for (const auto& f : faelle) {
    const auto t = titel_fuer(f.name);
    EXPECT_EQ(t.gruppe, f.gruppe) << f.name;
    EXPECT_EQ(t.titel, f.titel) << f.name;
  }
  // The heading, the creation line and the currency marker are all cut off. Only the time is
  // handed back from the creation line, without the sentence that follows it.
  const auto [zeit, rest] =
      kopf_trennen("# Finanzübersicht\n\n_Erzeugt am 01.02.2026 10:30. Nur geprüfte Dokumente (ohne Duplikate)._"
                   "\n\n<!-- waehrungen:1 -->\n\n| a |\n| --- |");
  EXPECT_EQ(zeit, "01.02.2026 10:30");
  EXPECT_EQ(rest, "| a |\n| --- |");
  // Without a recognised head nothing may be lost: the time stays empty and the text comes back
  // unchanged.
  const auto [keine, gleich] = kopf_trennen("Text ohne Kopf");
  EXPECT_FALSE(keine);
  EXPECT_EQ(gleich, "Text ohne Kopf");
}

// Adds nothing to the fixture; it only gives the test below a suite name of its own.
class Offene : public Berichte {};

TEST_F(Offene, OpenAmountAfterPaymentsDiscountAndOverpayment) {
  const auto k = f.konto("DE02120300000000202051");
  // The amount expected is the invoice of 100,00 € minus payments minus discount. With 40,00 €
  // paid and 2,00 € discount taken, 58,00 € stay open.
  struct Fall {
    std::vector<std::int64_t> zahlungen;
    std::optional<std::int64_t> skonto;
    std::optional<std::int64_t> offen;  // nothing: not listed
  };
  // paid too much (105,00 of 100,00): it owes nothing, so it is no open
  // invoice; its credit of 5,00 is the finance page's
  const Fall faelle[] = {{{4000}, {}, 6000}, {{4000}, 200, 5800}, {{10000}, {}, {}}, {{10500}, {}, {}}, {{}, {}, 10000}};
  // Ids are collected in the order of the cases, so the same index finds a case and its invoice in
  // the checks below.
  std::vector<std::int64_t> ids;
  for (const auto& fall : faelle) {
    const auto d = f.beleg("INCOMING_INVOICE", "2026-03-01", 10000);
    // Money going out is a negative booking, while the share that assigns it to the invoice is
    // positive.
    for (auto c : fall.zahlungen) f.anteil(f.buchung(k, "2026-03-05", -c), d, c);
    if (fall.skonto)
      conn.execute("INSERT INTO skonto (document_id, satz_hundertstel, status, skonto_cents) VALUES (?, 200, "
                   "'gezogen', ?)",
                   {d, *fall.skonto});
    ids.push_back(d);
  }
  // paid by a date alone: not listed; the same with a half payment: the other half
  const auto datum = f.beleg("INCOMING_INVOICE", "2026-03-01", 10000);
  // No booking backs this date, so the date alone has to count as full payment.
  conn.execute("UPDATE extractions SET payment_date = '2026-03-02' WHERE document_id = ?", {datum});
  const auto halb = f.beleg("INCOMING_INVOICE", "2026-03-01", 10000);
  // Here the date stands beside a real payment of 50,00 €. The recorded amount outweighs the date,
  // otherwise the other half would vanish from the list. The due date is one day before the
  // reporting day used below.
  conn.execute("UPDATE extractions SET payment_date = '2026-03-02', payment_due_date = '2026-03-10' WHERE "
               "document_id = ?",
               {halb});
  f.anteil(f.buchung(k, "2026-03-06", -5000), halb, 5000);
  conn.commit();
  std::map<std::int64_t, std::optional<std::int64_t>> offen;
  for (const auto& r : unpaid_invoices(conn, settings, std::nullopt, "2026-03-11")) offen[r.id] = r.offen_cents;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (faelle[i].offen) {
      // Reading a map with [] creates a missing entry, so presence is asserted first. Without that
      // a missing invoice would show up as an empty amount and not as absent.
      ASSERT_TRUE(offen.count(ids[i])) << i;
      EXPECT_EQ(offen[ids[i]], faelle[i].offen) << i;
    } else {
      EXPECT_FALSE(offen.count(ids[i])) << i;
    }
  }
  EXPECT_FALSE(offen.count(datum));
  ASSERT_TRUE(offen.count(halb));
  EXPECT_EQ(offen[halb], 5000);
  const auto liste = unpaid_invoices(conn, settings, std::nullopt, "2026-03-11");
  EXPECT_EQ(liste.front().id, halb) << "the one with a due date first";
  // Due on 10 March and looked at on 11 March: one day late is already overdue.
  EXPECT_TRUE(liste.front().overdue);
}

// The reference day is passed in, so the result does not depend on the day the test runs.
TEST_F(Berichte, MonthlySeriesEndsWithTheCurrentMonth) {
  EXPECT_TRUE(monthly_series(conn, 12, "2026-05-20").empty()) << "no dated documents";
  f.beleg("OUTGOING_INVOICE", "2026-03-10", 11900);
  f.beleg("RECEIPT", "2026-03-11", 500);
  conn.commit();
  // Twelve months ending with May 2026 start in June 2025. Index 9 is therefore March 2026, the
  // month with the two documents; months without documents still take up their place.
  const auto reihe = monthly_series(conn, 12, "2026-05-20");
  ASSERT_EQ(reihe.size(), 12u);
  EXPECT_EQ(reihe.front().month, "2025-06");
  EXPECT_EQ(reihe.back().month, "2026-05");
  EXPECT_EQ(reihe.back().label, "Mai");
  EXPECT_TRUE(reihe.back().laufend);
  EXPECT_FALSE(reihe[9].laufend);
  EXPECT_EQ(reihe[9].month, "2026-03");
  EXPECT_EQ(reihe[9].income_cents, 11900);
  EXPECT_EQ(reihe[9].expense_cents, 500);
  // The second argument is a lower bound that includes its own day: from 11 March the receipt of
  // that date still yields the month, while from 1 April nothing is left.
  EXPECT_EQ(available_months(conn, "2026-03-11"), std::vector<std::string>{"2026-03"});
  EXPECT_TRUE(available_months(conn, "2026-04-01").empty());
}

// The last argument lists the columns to align right, counted from 0, so {1} gives "---:" to the
// amount column. In the body cell the pipe gets a backslash.
TEST(Tabelle, EscapesPipesAndAlignsRight) {
  EXPECT_EQ(table({"a|b", "Betrag"}, {{"x|y", "1,00 €"}}, {1}), "| a|b | Betrag |\n| --- | ---: |\n| x\\|y | 1,00 € |");
}

}  // namespace
}  // namespace fendrel::reports

namespace fendrel::reports {
namespace {

// Each document adds its bases and tax to the row of each of its rates: its
// tax shares first, else the tax groups of an issued invoice (a cancellation
// carries them negated), else its line items when they add up to its head;
// anything that does not add up keeps its head. One document per month.
TEST_F(Berichte, EachDocumentAddsItsBasesAndTaxToTheRowOfEachRate) {
  // An empty rate or a missing amount is stored as NULL, which lets a case leave out exactly what
  // the report then has to derive or reject.
  struct Linie {
    std::string satz;
    std::optional<std::int64_t> netto, ust;
  };
  struct Fall {
    // The month doubles as the key of the case: asking for one month returns the rows of one
    // document. A new case needs a month not yet used here.
    std::string name, monat, kopfsatz;
    std::int64_t netto, ust;
    std::vector<Linie> positionen;
    // Both are JSON, in different units: the groups hold decimal euros as text ("100.00"), the
    // shares hold whole cents (10000). An empty text means that the case has none.
    std::string gruppen, anteile;
    // The keys are rates in their normal form, so "19 %", "19.00" and "19%" all come back as "19".
    // "gemischt" is the row of a document whose parts could not be used and which has no rate in
    // its head.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> soll;  // rate -> net, VAT
  };
  const std::vector<Fall> faelle = {
      {"lines with their VAT", "2026-01", "", 30000, 4500,
       {{"19", 20000, 3800}, {"7", 10000, 700}}, "", "",
       {{"19", {20000, 3800}}, {"7", {10000, 700}}}},
      // 105,00 × 19 % = 19,95; 33,00 × 7 % = 2,31
      {"lines without VAT: the rate on each group's base", "2026-02", "", 10500 + 3300, 1995 + 231,
       {{"19 %", 5000, std::nullopt}, {"7,0", 3300, std::nullopt}, {"19.00", 5500, std::nullopt}}, "", "",
       {{"19", {10500, 1995}}, {"7", {3300, 231}}}},
      {"lines short of the head keep the head", "2026-03", "", 30000, 4500,
       {{"19", 15000, 2850}, {"7", 10000, 700}}, "", "", {{"gemischt", {30000, 4500}}}},
      {"a line without a rate keeps the head", "2026-04", "", 30000, 4500,
       {{"19", 20000, 3800}, {"", 10000, 700}}, "", "", {{"gemischt", {30000, 4500}}}},
      {"one rate however it is written", "2026-05", "19.00", 20000, 3800,
       {{"19", 10000, 1900}, {"19%", 10000, 1900}}, "", "", {{"19", {20000, 3800}}}},
      {"a cancelled issued invoice: its groups negated", "2026-06", "", -15000, -2250, {},
       R"([{"kategorie":"S","satz":"19","basis":"100.00","steuer":"19.00"},{"kategorie":"S","satz":"7.00","basis":"50","steuer":"3.5"}])",
       "", {{"19", {-10000, -1900}}, {"7", {-5000, -350}}}},
      {"groups that do not add up keep the head", "2026-07", "", 15000, 2250, {},
       R"([{"kategorie":"S","satz":"19","basis":"90.00","steuer":"17.10"},{"kategorie":"S","satz":"7","basis":"50","steuer":"3.5"}])",
       "", {{"gemischt", {15000, 2250}}}},
      {"tax shares come before the lines", "2026-08", "", 30000, 4500, {{"19", 30000, 4500}},
       "", R"([{"satz":"19","netto":10000,"ust":1900,"brutto":11900},{"satz":"7","netto":20000,"ust":1400,"brutto":21400}])",
       {{"19", {10000, 1900}}, {"7", {20000, 1400}}}},
  };
  for (const auto& fall : faelle) {
    // The helper wants the gross amount, hence net plus VAT. For the cancellation both are
    // negative, which gives −172,50 €.
    const auto doc = f.beleg("INCOMING_INVOICE", fall.monat + "-15", fall.netto + fall.ust, fall.ust);
    conn.execute("UPDATE extractions SET vat_rate = ?, steueranteile = ? WHERE document_id = ?",
                 {fall.kopfsatz.empty() ? db::Wert(nullptr) : db::Wert(fall.kopfsatz),
                  fall.anteile.empty() ? db::Wert(nullptr) : db::Wert(fall.anteile), doc});
    // Line items hang on the extraction and not on the document, so its id has to be looked up
    // first.
    const auto ex = conn.scalar("SELECT id FROM extractions WHERE document_id = ?", {doc}).as_int();
    for (std::size_t i = 0; i < fall.positionen.size(); ++i) {
      const auto& p = fall.positionen[i];
      conn.execute("INSERT INTO line_items (extraction_id, position, vat_rate, net_amount_cents, vat_amount_cents) "
                   "VALUES (?, ?, ?, ?, ?)",
                   {ex, static_cast<std::int64_t>(i + 1), p.satz.empty() ? db::Wert(nullptr) : db::Wert(p.satz),
                    p.netto ? db::Wert(*p.netto) : db::Wert(nullptr), p.ust ? db::Wert(*p.ust) : db::Wert(nullptr)});
    }
    // Only cases with groups get a row in the invoice register. It is a cancellation whose groups
    // are stored with positive amounts: a basis of 100.00 has to come back as −10000 cents.
    if (!fall.gruppen.empty())
      conn.execute("INSERT INTO rechnungen (entwurf_kennung, art, status, nummer, document_id, stand) VALUES (?, "
                   "'storno', 'gestellt', ?, ?, ?)",
                   {"g" + std::to_string(doc), "ST-" + std::to_string(doc), doc,
                    R"({"rechnung": {"status": "regel"}, "behandlung": {"kategorie": "S", "gruppen": )" + fall.gruppen +
                        "}}"});
  }
  conn.commit();
  // Checking starts after all cases are stored, so a month also proves that the documents of the
  // other months stay out of it.
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.name);
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> ist;
    for (const auto& r : vat_by_rate(conn, fall.monat, std::nullopt)) {
      // A document split over two rates counts once in either row, so the number is 1 even where
      // the document yields several rows.
      EXPECT_EQ(r["n"].as_int(), 1);
      ist[r["vat_rate"].as_text()] = {r["net_cents"].as_int(), r["vat_cents"].as_int()};
    }
    // Whole maps are compared: an additional rate fails the case just as a wrong amount does.
    EXPECT_EQ(ist, fall.soll);
  }
}

// However a document's line items are spread over rates, and whether they add
// up or not, the rows of the VAT report carry exactly the heads' net and VAT.
TEST_F(Berichte, TheRowsOfTheVatReportAddUpToTheHeads) {
  // The seed is new in each run and is printed with a failure. To repeat a failed run, put the
  // printed number in its place.
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 zufall(seed);
  // Both ends are included: bis(4) yields 0 to 4, so the loop over lines below makes one to five
  // of them.
  auto bis = [&](int n) { return std::uniform_int_distribution<int>(0, n)(zufall); };
  // Some rates appear in two spellings, so lines of one document may have to be merged into one
  // row.
  const std::vector<std::string> saetze = {"19", "7", "0", "19 %", "7,00", "16"};
  std::int64_t netto = 0, ust = 0;
  for (int d = 0; d < 60; ++d) {
    std::vector<std::pair<std::string, std::int64_t>> zeilen;
    std::int64_t n = 0, u = 0;
    for (int i = bis(4); i >= 0; --i) {
      const auto satz = saetze[bis(5)];
      // From −200,00 to 1.800,00, so lines that reduce the invoice occur as well.
      const std::int64_t betrag = bis(200000) - 20000;
      // Takes the leading digits only: "7,00" gives 7 and "19 %" gives 19. For plain digits the
      // search finds nothing and the whole text is used.
      const auto s = std::stoll(satz.substr(0, satz.find_first_not_of("0123456789")));
      zeilen.emplace_back(satz, betrag);
      n += betrag;
      // Rounds half away from zero on both sides, because integer division cuts towards zero: 1050
      // at 7 % is 7350, plus 50 and divided by 100 gives 74, and −1050 gives −74. Rounding is per
      // line, so the sum can differ by cents from the rate applied to a group's total.
      u += (betrag * s + (betrag < 0 ? -50 : 50)) / 100;
    }
    // now and then a head that disagrees with its lines
    if (bis(3) == 0) n += bis(500) - 250;
    // Up to 3 cents either way, independently of the change to the net amount, so a head may
    // disagree in one figure, in both or in none.
    if (bis(3) == 0) u += bis(6) - 3;
    // Days run from 10 to 28, which keeps them two digits long and valid in September.
    const auto doc = f.beleg(bis(1) ? "INCOMING_INVOICE" : "OUTGOING_INVOICE", "2026-09-" + std::to_string(10 + bis(18)),
                             n + u, u);
    const auto ex = conn.scalar("SELECT id FROM extractions WHERE document_id = ?", {doc}).as_int();
    // The lines are stored without a VAT amount, so the report has to work out the tax itself and
    // still meet the head to the cent.
    for (std::size_t i = 0; i < zeilen.size(); ++i)
      conn.execute("INSERT INTO line_items (extraction_id, position, vat_rate, net_amount_cents) VALUES (?, ?, ?, ?)",
                   {ex, static_cast<std::int64_t>(i + 1), zeilen[i].first, zeilen[i].second});
    netto += n;
    ust += u;
  }
  conn.commit();
  std::int64_t zeilen_netto = 0, zeilen_ust = 0;
  // Rows of both document types are summed together. Only the totals are compared, since how a
  // document is split depends on the random lines.
  for (const auto& r : vat_by_rate(conn, "2026-09", std::nullopt)) {
    zeilen_netto += r["net_cents"].as_int();
    zeilen_ust += r["vat_cents"].as_int();
  }
  EXPECT_EQ(zeilen_netto, netto);
  EXPECT_EQ(zeilen_ust, ust);
}

// The VAT of a period as the return asks for it: a reverse-charge service
// received owes VAT and deducts the same, a small-business sale and a
// reverse-charge sale are lines of their own and no 0 % line, and a discount
// corrects the VAT of the period in which it was taken (§ 17 UStG).
TEST_F(Berichte, VatReturnFiguresFollowReverseChargeSmallBusinessAndDiscounts) {
  // Output VAT 190,00; a discount of 2 % granted on it, paid in May: 2 % of 1.190,00 = 23,80, of it 3,80 VAT.
  const auto verkauf = f.beleg("OUTGOING_INVOICE", "2026-04-02", 119000, 19000, "Fennwerk");
  // Input VAT 38,00; a discount taken in April: 2 % of 238,00 = 4,76, of it 0,76 VAT.
  const auto einkauf = f.beleg("INCOMING_INVOICE", "2026-04-03", 23800, 3800, "Papier & Co");
  // A cloud service from Ireland, 200,00 net: 19 % = 38,00 owed and deducted.
  const auto cloud = f.beleg("INCOMING_INVOICE", "2026-04-04", 20000, 0, "Cloudhost Ltd");
  // A received reverse-charge invoice is marked on its extraction. For the issued ones below, the
  // case comes from the state stored in the invoice register.
  conn.execute("UPDATE extractions SET steuergrund = 'REVERSE_CHARGE', vat_rate = '0' WHERE document_id = ?", {cloud});
  // An issued sale under reverse charge and one by a small business, both without VAT.
  const auto rc = f.beleg("OUTGOING_INVOICE", "2026-04-05", 50000, 0, "Fennwerk");
  const auto klein = f.beleg("OUTGOING_INVOICE", "2026-04-06", 30000, 0, "Fennwerk");
  for (const auto& [doc, stand] : std::vector<std::pair<std::int64_t, std::string>>{
           {rc, R"({"rechnung": {"status": "regel"}, "behandlung": {"kategorie": "AE"}})"},
           {klein, R"({"rechnung": {"status": "kleinunternehmer"}, "behandlung": {"kategorie": "E"}})"}}) {
    // With the rate 0 both sales would end up in a 0 % line if their case were not recognised,
    // which is what the last check on the rows looks for.
    conn.execute("UPDATE extractions SET vat_rate = '0' WHERE document_id = ?", {doc});
    conn.execute("INSERT INTO rechnungen (entwurf_kennung, art, status, nummer, document_id, stand) VALUES (?, "
                 "'rechnung', 'gestellt', ?, ?, ?)",
                 {"k" + std::to_string(doc), "RE-" + std::to_string(doc), doc, stand});
  }
  // The payment date decides the period of a discount, not the invoice date. The sale is from
  // April but its discount is from May. The VAT part is 19/119 of the discount: 23,80 gives 3,80
  // and 4,76 gives 0,76. Both kinds keep it in the same column.
  for (const auto& [doc, am, skonto, vat] : std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t>>{
           {verkauf, "2026-05-10", 2380, 380}, {einkauf, "2026-04-10", 476, 76}})
    conn.execute("INSERT INTO skonto (document_id, satz_hundertstel, status, gezahlt_am, skonto_cents, vorsteuer_cents) "
                 "VALUES (?, 200, 'gezogen', ?, ?, ?)",
                 {doc, am, skonto, vat});
  conn.commit();

  const auto april = vat_by_rate(conn, "2026-04", std::nullopt);
  // The last argument says whether input VAT may be deducted. The same April rows are used again
  // below with false.
  const auto a = ust_abrechnung(conn, april, "EUR", "2026-04", std::nullopt, true);
  EXPECT_EQ(a.ausgang, 19000);
  EXPECT_EQ(a.vorsteuer, 3800);
  EXPECT_EQ(a.rc_netto, 20000);
  // The invoice itself shows no VAT, so the tax is computed from the net amount: 200,00 · 19 % =
  // 38,00. It is owed and deducted alike and cancels out.
  EXPECT_EQ(a.rc_steuer, 3800);
  EXPECT_EQ(a.rc_vorsteuer, 3800);
  EXPECT_EQ(a.skonto_gewaehrt, 0) << "granted in May";
  EXPECT_EQ(a.skonto_gezogen, 76);
  // 190,00 + 38,00 − 38,00 − 38,00 + 0,76
  EXPECT_EQ(a.zahllast(), 19000 + 3800 - 3800 - 3800 + 76);
  // May has no invoices at all, so the result comes from the discount alone: 3,80 less output VAT
  // makes the amount negative.
  const auto mai = ust_abrechnung(conn, vat_by_rate(conn, "2026-05", std::nullopt), "EUR", "2026-05", std::nullopt, true);
  EXPECT_EQ(mai.skonto_gewaehrt, 380);
  EXPECT_EQ(mai.zahllast(), -380);
  // A small business deducts nothing but owes the reverse-charge VAT.
  const auto ku = ust_abrechnung(conn, april, "EUR", "2026-04", std::nullopt, false);
  // The tax is owed in full, but the matching deduction falls away together with the rest of the
  // input VAT.
  EXPECT_EQ(ku.rc_steuer, 3800);
  EXPECT_EQ(ku.rc_vorsteuer + ku.vorsteuer + ku.skonto_gezogen, 0);

  // Type and case together form the key, because three outgoing invoices of the month have to land
  // in three different rows.
  std::map<std::string, std::pair<std::string, std::int64_t>> zeilen;  // type/case -> rate, net
  for (const auto& z : april)
    zeilen[z["document_type"].as_text() + "/" + z["fall"].as_text()] = {z["vat_rate"].as_text(), z["net_cents"].as_int()};
  EXPECT_EQ(zeilen["OUTGOING_INVOICE/13b"], (std::pair<std::string, std::int64_t>{"§ 13b", 50000}));
  EXPECT_EQ(zeilen["OUTGOING_INVOICE/19"], (std::pair<std::string, std::int64_t>{"§ 19", 30000}));
  EXPECT_EQ(zeilen["INCOMING_INVOICE/13b"], (std::pair<std::string, std::int64_t>{"§ 13b", 20000}));
  // An ordinary sale has an empty case, so its key ends with the slash.
  EXPECT_EQ(zeilen.count("OUTGOING_INVOICE/"), 1u);
  for (const auto& [k, v] : zeilen) EXPECT_NE(v.first, "0") << k << ": no 0 % line is left";

  const auto text = generate_vat_report(conn, "2026-04", std::nullopt, &settings);
  // The printed report has to agree with the figures above. The discount taken appears with a
  // minus because it is shown as a correction of the input VAT, whereas the amount due rises by
  // it.
  for (const char* zeile : {"| Ausgangsrechnungen | § 19 UStG (Kleinunternehmer) | 1 | 300,00 € | 0,00 € |",
                            "| Umsatzsteuer nach § 13b UStG (Leistungsempfänger) | 38,00 € |",
                            "| Vorsteuer nach § 13b UStG | 38,00 € |",
                            "| Berichtigung § 17 UStG: gezogenes Skonto | -0,76 € |"})
    EXPECT_NE(text.find(zeile), std::string::npos) << zeile << "\n" << text;
}

}  // namespace
}  // namespace fendrel::reports
