/*
 * Checks the invoice model from the outside: fields go into a Felder, the Rechnung constructor
 * validates them and throws Ungueltig, and the computed figures are read back as text. The first
 * tests read the shared catalogue muster::FAELLE(); the later ones mostly start from klein(),
 * change a few fields and build a new Rechnung from them. Because the checks run in the
 * constructor, a Felder may pass through invalid states while a test edits it. The catalogue is
 * const, so variants are made through mit() or a copy of felder() and leave the other tests' data
 * alone.
 */
#include "fendrel/rechnungen/modell.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/i18n.hpp"
#include "muster.hpp"

namespace fendrel::rechnungen {
namespace {

using muster::d;
using muster::tag;

// A small valid invoice of a German standard-taxed issuer, to vary per case.
Felder klein() {
  // No rate is given, and the tests below count on the default of 19. The base case is therefore
  // 100.00 net, 19.00 tax and 119.00 gross, numbers that many refusal cases are built around.
  return muster::grund("T", muster::einzelunternehmer(), Steuerstatus::regel,
                       {{.bezeichnung = "Beratung", .menge = 1, .einzelpreis = d("100.00")}});
}

// Amounts are compared as text so that the scale counts too: a total of "0.0" or "0" would fail
// where "0.00" is expected.
std::string text_von(const Decimal& x) { return x.to_string(); }

// One row of printed totals; fall is the key into muster::FAELLE().
struct Soll {
  std::string fall;
  std::string netto;
  // A vector and not a map, so the order of the groups is checked along with their contents.
  std::vector<std::pair<std::string, std::string>> gruppen;  // rate -> "basis/steuer"
  // zahlbetrag differs from brutto in the row "schluss" alone, where the interim invoices are
  // deducted: 7544.60 - 4284.00 = 3260.60. A cash discount does not lower it, as "nachlass" shows
  // with 878.02 in both columns.
  std::string steuer, brutto, zahlbetrag;
};

TEST(ModellMuster, EveryReferenceInvoiceGivesItsPrintedTotals) {
  // Row "a" worked through: 1.5 x 80.00 = 120.00 and 1000 x 0.0049 = 4.90 make 124.90 at 19 %, tax
  // 23.731, so 23.73; 2 x 24.90 = 49.80 at 7 % gives 3.486, so 3.49. Cancellations are expected
  // with positive amounts. The cross-border rows expect a group at rate 0 although their positions
  // leave the rate at its default.
  const std::vector<Soll> soll = {
      {"a", "174.70", {{"19", "124.90/23.73"}, {"7", "49.80/3.49"}}, "27.22", "201.92", "201.92"},
      {"b", "174.70", {{"19", "124.90/23.73"}, {"7", "49.80/3.49"}}, "27.22", "201.92", "201.92"},
      {"c", "440.00", {{"0", "440.00/0.00"}}, "0.00", "440.00", "440.00"},
      {"d", "440.00", {{"0", "440.00/0.00"}}, "0.00", "440.00", "440.00"},
      {"nur-steuernummer", "440.00", {{"0", "440.00/0.00"}}, "0.00", "440.00", "440.00"},
      {"einheiten", "195.00", {{"19", "195.00/37.05"}}, "37.05", "232.05", "232.05"},
      {"storno-a", "174.70", {{"19", "124.90/23.73"}, {"7", "49.80/3.49"}}, "27.22", "201.92", "201.92"},
      {"storno-c", "440.00", {{"0", "440.00/0.00"}}, "0.00", "440.00", "440.00"},
      {"rc-zypern", "1140.00", {{"0", "1140.00/0.00"}}, "0.00", "1140.00", "1140.00"},
      {"rc-eu", "1140.00", {{"0", "1140.00/0.00"}}, "0.00", "1140.00", "1140.00"},
      {"ig-lieferung", "500.00", {{"0", "500.00/0.00"}}, "0.00", "500.00", "500.00"},
      {"drittland", "1140.00", {{"0", "1140.00/0.00"}}, "0.00", "1140.00", "1140.00"},
      {"storno-rc", "1140.00", {{"0", "1140.00/0.00"}}, "0.00", "1140.00", "1140.00"},
      {"nachlass", "774.70", {{"19", "688.65/130.84"}, {"7", "54.70/3.83"}}, "134.67", "878.02", "878.02"},
      {"fremdwaehrung", "174.70", {{"19", "124.90/23.73"}, {"7", "49.80/3.49"}}, "27.22", "201.92", "201.92"},
      {"abschlag-1", "1800.00", {{"19", "1800.00/342.00"}}, "342.00", "2142.00", "2142.00"},
      {"abschlag-2", "1800.00", {{"19", "1800.00/342.00"}}, "342.00", "2142.00", "2142.00"},
      {"schluss", "6340.00", {{"19", "6340.00/1204.60"}}, "1204.60", "7544.60", "3260.60"},
      {"teilstorno", "49.80", {{"7", "49.80/3.49"}}, "3.49", "53.29", "53.29"},
      {"gutschrift", "20.00", {{"19", "20.00/3.80"}}, "3.80", "23.80", "23.80"},
      {"teilstorno-rest", "174.70", {{"19", "114.90/21.82"}, {"7", "49.80/3.48"}}, "25.30", "190.00", "190.00"},
      {"kleinbetrag", "24.00", {{"19", "12.00/2.28"}, {"7", "12.00/0.84"}}, "3.12", "27.12", "27.12"},
      {"zeitraum", "174.70", {{"19", "124.90/23.73"}, {"7", "49.80/3.49"}}, "27.22", "201.92", "201.92"},
      {"kleinbetrag-ohne-empfaenger", "12.00", {{"19", "12.00/2.28"}}, "2.28", "14.28", "14.28"},
      {"xrechnung", "174.70", {{"19", "124.90/23.73"}, {"7", "49.80/3.49"}}, "27.22", "201.92", "201.92"},
      {"xrechnung-gutschrift", "15.00", {{"19", "15.00/2.85"}}, "2.85", "17.85", "17.85"},
  };
  // Together with the lookup by name below, the equal size makes sure that a case added to the
  // catalogue also gets a row here. It is an ASSERT, so a mismatch ends the test before the loop.
  ASSERT_EQ(soll.size(), muster::FAELLE().size());
  for (const auto& s : soll) {
    SCOPED_TRACE(s.fall);
    // at() throws for an unknown name, so a misspelt row fails instead of being skipped.
    const Rechnung& r = muster::FAELLE().at(s.fall);
    EXPECT_EQ(text_von(r.netto()), s.netto);
    std::vector<std::pair<std::string, std::string>> gruppen;
    // Folds each computed group into the notation of the table, so one comparison covers count,
    // order, rate, base and tax.
    for (const auto& g : r.steuergruppen()) gruppen.emplace_back(text_von(g.satz), text_von(g.basis) + "/" + text_von(g.steuer));
    EXPECT_EQ(gruppen, s.gruppen);
    EXPECT_EQ(text_von(r.steuer()), s.steuer);
    EXPECT_EQ(text_von(r.brutto()), s.brutto);
    EXPECT_EQ(text_von(r.zahlbetrag()), s.zahlbetrag);
  }
}

// Covers the figures that the common table has no column for: allowances, cash discount, euro
// amounts and deducted interim invoices.
TEST(ModellMuster, SpecialFormsCarryTheirFurtherFigures) {
  const auto& f = muster::FAELLE();
  const Rechnung& nl = f.at("nachlass");
  // The line discount is already inside netto: 10 x 80.00 less 10 % is 720.00, plus 49.80 and
  // 4.90. Document allowances come after it, on the way from netto to basis: 774.70 - 36.25 + 4.90
  // = 743.35.
  EXPECT_EQ(text_von(nl.netto()), "774.70");
  // 5 % of the 724.90 at rate 19 is 36.245, rounded up to 36.25.
  EXPECT_EQ(text_von(nl.rabatte()), "36.25");
  EXPECT_EQ(text_von(nl.zuschlaege()), "4.90");
  EXPECT_EQ(text_von(nl.basis()), "743.35");
  // 2 % of the gross 878.02 is 17.5604. The value is optional and is dereferenced here because
  // this case sets a discount.
  EXPECT_EQ(text_von(*nl.skonto_betrag()), "17.56");
  EXPECT_EQ(text_von(nl.zahlbetrag() - *nl.skonto_betrag()), "860.46");
  EXPECT_EQ(nl.skonto_bis(), tag(2026, 10, 15));

  const Rechnung& usd = f.at("fremdwaehrung");
  EXPECT_EQ(text_von(usd.steuer_eur()), "25.09");  // 21.87 + 3.22, each group converted first
  // The gross total is converted in one step, 201.92 / 1.0850 = 186.101, unlike the tax, which is
  // summed from converted groups.
  EXPECT_EQ(text_von(usd.brutto_eur()), "186.10");

  const Rechnung& sch = f.at("schluss");
  // Sums over both interim invoices, each 1800.00 net and 342.00 tax.
  EXPECT_EQ(text_von(sch.vorab_netto()), "3600.00");
  EXPECT_EQ(text_von(sch.vorab_steuer()), "684.00");
  EXPECT_EQ(text_von(sch.vorab_brutto()), "4284.00");
  // The fixed allowance of 10.00 for what was already credited comes off 174.70.
  EXPECT_EQ(text_von(f.at("teilstorno-rest").basis()), "164.70");
  // For an invoice in euro the euro amount is the gross amount itself.
  EXPECT_EQ(text_von(f.at("kleinbetrag").brutto_eur()), "27.12");
}

TEST(ModellMuster, ClassificationOfEachCase) {
  // The expected codes are plain strings; an empty befreiung means that no exemption code is
  // expected, which holds here for the small-business cases with category E as well.
  struct Fall {
    std::string name, kategorie, befreiung, typcode;
    bool storno, xrechnung;
  };
  // A selection of the catalogue, with no check for completeness. Partial cancellations and
  // credits share type code 381 with full cancellations, and ist_storno() is expected to be true
  // for all of them.
  const std::vector<Fall> faelle = {
      {"a", "S", "", "380", false, false},
      {"c", "E", "", "380", false, false},
      {"storno-a", "S", "", "381", true, false},
      {"storno-c", "E", "", "381", true, false},
      {"rc-zypern", "AE", "VATEX-EU-AE", "380", false, false},
      {"ig-lieferung", "K", "VATEX-EU-IC", "380", false, false},
      {"drittland", "O", "VATEX-EU-O", "380", false, false},
      {"abschlag-1", "S", "", "326", false, false},
      {"schluss", "S", "", "380", false, false},
      {"teilstorno", "S", "", "381", true, false},
      {"gutschrift", "S", "", "381", true, false},
      {"xrechnung", "S", "", "380", false, true},
      {"xrechnung-gutschrift", "S", "", "381", true, true},
  };
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.name);
    const Rechnung& r = muster::FAELLE().at(fall.name);
    EXPECT_EQ(r.kategorie(), fall.kategorie);
    EXPECT_EQ(r.befreiungscode(), fall.befreiung);
    EXPECT_EQ(r.typcode(), fall.typcode);
    EXPECT_EQ(r.ist_storno(), fall.storno);
    EXPECT_EQ(r.ist_xrechnung(), fall.xrechnung);
    // Each tax group repeats the category of the whole invoice, so one invoice never mixes
    // categories in these cases.
    for (const auto& g : r.steuergruppen()) EXPECT_EQ(g.kategorie, fall.kategorie);
  }
  // a full cancellation keeps the invoice's kind and counts through its reference
  const Rechnung& st = muster::FAELLE().at("storno-a");
  // Code that looks for cancellations by art alone would miss this one; ist_storno() and type code
  // 381 are still expected for it above.
  EXPECT_EQ(st.felder().art, Art::rechnung);
  EXPECT_EQ(st.felder().storno_von_nummer, "2026-A-0001");
  EXPECT_EQ(st.felder().storno_von_datum, tag(2026, 10, 1));
  // The due date is the day of the cancellation, not the 15 October of the original.
  EXPECT_EQ(st.felder().faellig, tag(2026, 10, 2));
}

TEST(ModellMuster, TaxNotesFollowStatusAndCaseInTheDocumentLanguage) {
  const auto& f = muster::FAELLE();
  EXPECT_EQ(f.at("a").steuerhinweis(), "");
  EXPECT_EQ(f.at("c").steuerhinweis(), "Steuerfreier Kleinunternehmer gemäß § 19 UStG. Es wird keine Umsatzsteuer berechnet.");
  EXPECT_EQ(f.at("ig-lieferung").steuerhinweis(), "Steuerfreie innergemeinschaftliche Lieferung (Art. 138 MwStSystRL).");
  // mit() works on a copy, so the catalogue entry keeps its German text while this one switches
  // the document language.
  Rechnung englisch = f.at("rc-eu").mit([](Felder& x) { x.sprache = "en"; });
  EXPECT_EQ(englisch.steuerhinweis(), "Reverse charge: VAT to be accounted for by the recipient. No VAT is charged.");
  // The position still carries the default rate of 19. The private status decides the note and the
  // category, not the rate on the line.
  Rechnung privat = Rechnung(klein()).mit([](Felder& x) { x.status = Steuerstatus::privat; });
  EXPECT_EQ(privat.steuerhinweis(), "Rechnung einer Privatperson. Es wird keine Umsatzsteuer ausgewiesen.");
  EXPECT_EQ(privat.kategorie(), "E");
}

// Each line is rounded by itself, twice at most; tax is computed once per group.
TEST(ModellRunden, LinesAndGroupsRoundAtTheirOwnStep) {
  struct Fall {
    std::string name;
    std::vector<Position> positionen;
    std::string netto, steuer;
  };
  // Each row isolates one rounding step. In the first, 19 % of 0.09 is 0.0171, so 0.02; taxing
  // each line would give 0.0057, so 0.01, three times and 0.03 in total. In the row with the line
  // discount, 0.005 becomes 0.01 before it is subtracted, which leaves 0.03.
  const std::vector<Fall> faelle = {
      {"three lines of 0.03: tax on the group, not per line",
       {{.bezeichnung = "a", .menge = 1, .einzelpreis = d("0.03")},
        {.bezeichnung = "b", .menge = 1, .einzelpreis = d("0.03")},
        {.bezeichnung = "c", .menge = 1, .einzelpreis = d("0.03")}},
       "0.09", "0.02"},
      {"1.5 x 10.005 is 15.0075, half up to 15.01",
       {{.bezeichnung = "a", .menge = d("1.5"), .einzelpreis = d("10.005")}}, "15.01", "2.85"},
      {"a tie on the line rounds away from zero: 0.5 x 0.25 is 0.125",
       {{.bezeichnung = "a", .menge = d("0.5"), .einzelpreis = d("0.25")}}, "0.13", "0.02"},
      {"a tie of the tax rounds away from zero: 2.50 at 7 % is 0.175",
       {{.bezeichnung = "a", .menge = 1, .einzelpreis = d("2.50"), .satz = 7}}, "2.50", "0.18"},
      {"line discount 12.5 % of 0.04 is 0.005, half up to 0.01",
       {{.bezeichnung = "a", .menge = 1, .einzelpreis = d("0.04"), .rabatt = d("12.5")}}, "0.03", "0.01"},
      {"1.50000 has one place and is accepted",
       {{.bezeichnung = "a", .menge = d("1.50000"), .einzelpreis = d("2.0000")}}, "3.00", "0.57"},
  };
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.name);
    Felder f = klein();
    // Only the positions change; status, country and dates stay those of klein(), so a difference
    // in the totals comes from the rounding.
    f.positionen = fall.positionen;
    Rechnung r(f);
    EXPECT_EQ(text_von(r.netto()), fall.netto);
    EXPECT_EQ(text_von(r.steuer()), fall.steuer);
  }
}

TEST(ModellRunden, PercentAllowanceReferToTheirRatesPositionSum) {
  Felder f = klein();
  f.positionen = {{.bezeichnung = "a", .menge = 1, .einzelpreis = d("100.05")}};
  // The fixed allowance stands first on purpose of the check: if the percentage were taken of what
  // remains, 10 % of 50.05 would round to 5.01 instead of 10.01.
  f.nachlaesse = {{.grund = "fest", .satz = 19, .betrag = d("50.00")},
                  {.grund = "zehn Prozent", .satz = 19, .prozent = 10}};
  Rechnung r(f);
  // 10 % of 100.05 is 10.005: rounded half up, and never of the base already reduced by 50
  EXPECT_EQ(text_von(r.nachlass_werte()[1].betrag), "10.01");
  // 100.05 - 50.00 - 10.01 = 40.04.
  EXPECT_EQ(text_von(r.basis()), "40.04");
  // a document allowance may be the whole rate (100 %), a line discount may not
  f.nachlaesse = {{.grund = "alles", .satz = 19, .prozent = 100}};
  EXPECT_EQ(text_von(Rechnung(f).brutto()), "0.00");
}

TEST(ModellRunden, ForeignCurrencyConvertsEachGroupBeforeSumming) {
  Felder f = klein();
  f.waehrung = "USD";
  // The rate is stated as foreign units per euro, so amounts are divided by it. The currency needs
  // both rate and rate date, otherwise the constructor refuses.
  f.kurs = d("1.0850");
  f.kurs_datum = tag(2026, 9, 30);
  f.positionen = {{.bezeichnung = "a", .menge = 1, .einzelpreis = d("100.00")}};
  EXPECT_EQ(text_von(Rechnung(f).steuer_eur()), "17.51");  // 19.00 / 1.0850 = 17.511
  f.kurs = 2;
  EXPECT_EQ(text_von(Rechnung(f).in_euro(d("0.25"))), "0.13");  // a tie rounds away from zero
  EXPECT_EQ(text_von(Rechnung(f).in_euro(d("-0.25"))), "-0.13");
  // two groups of 0.05 each: converted per group 0.02 + 0.02, where the sum converted would give 0.03
  f.kurs = 3;
  // The prices are chosen so that both taxes meet at the same cent from different rates: 19 % of
  // 0.26 is 0.0494 and 7 % of 0.70 is 0.049, both rounded to 0.05.
  f.positionen = {{.bezeichnung = "a", .menge = 1, .einzelpreis = d("0.26")},
                  {.bezeichnung = "b", .menge = 1, .einzelpreis = d("0.70"), .satz = 7}};
  Rechnung r(f);
  // Must stop the test on failure, because the next lines index into the groups.
  ASSERT_EQ(r.steuergruppen().size(), 2u);
  EXPECT_EQ(text_von(r.steuergruppen()[0].steuer), "0.05");
  EXPECT_EQ(text_von(r.steuergruppen()[1].steuer), "0.05");
  EXPECT_EQ(text_von(r.steuer_eur()), "0.04");
}

TEST(ModellRunden, SmallAmountLimitIsInclusiveAndDecidedInEuro) {
  Felder f = klein();
  f.kleinbetrag = true;
  f.positionen = {{.bezeichnung = "a", .menge = 1, .einzelpreis = d("210.08")}};  // tax 39.9152
  // 210.08 + 39.92 lands exactly on the limit, which is still allowed.
  EXPECT_EQ(text_von(Rechnung(f).brutto()), "250.00");
  f.positionen[0].einzelpreis = d("210.09");  // 250.0071 -> 250.01
  // The braces matter: as a statement of its own, Rechnung(f); would declare a new variable named
  // f instead of building an invoice from the fields.
  EXPECT_THROW(Rechnung{f}, Ungueltig);
  f.positionen = {{.bezeichnung = "a", .menge = 1, .einzelpreis = d("250.00"), .satz = 19}};
  // Under this status the rate of 19 on the line counts as 0, so 250.00 net is also 250.00 gross
  // and sits on the limit again.
  f.status = Steuerstatus::kleinunternehmer;
  EXPECT_EQ(text_von(Rechnung(f).brutto()), "250.00");
  f.positionen[0].einzelpreis = d("250.01");
  EXPECT_THROW(Rechnung{f}, Ungueltig);
  // 500 Swiss francs at 2.5 to the euro are 200 euro
  f.waehrung = "CHF";
  f.kurs = d("2.5");
  f.kurs_datum = tag(2026, 9, 30);
  f.positionen[0].einzelpreis = d("500.00");
  // The limit is compared after conversion. In the invoice's own currency, 500.00 would be over
  // 250 and the constructor would throw.
  EXPECT_EQ(text_von(Rechnung(f).brutto_eur()), "200.00");
}

TEST(ModellRunden, FinalInvoiceMayBeFullyPrepaid) {
  Felder f = klein();
  // The interim invoice is the same 119.00 as the final one, so the deduction leaves exactly zero.
  // It is taken before f becomes a final invoice.
  Rechnung ab = Rechnung(f).mit([](Felder& x) { x.rechnungsart = Rechnungsart::abschlag; });
  f.rechnungsart = Rechnungsart::schluss;
  f.vorrechnungen = {muster::vorrechnung(ab)};
  EXPECT_EQ(text_von(Rechnung(f).zahlbetrag()), "0.00");
  // One cent more tax lifts the deduction to 119.01 against 119.00. The amount left to pay may be
  // zero but not negative.
  f.vorrechnungen[0].gruppen[0].steuer = d("19.01");
  EXPECT_THROW(Rechnung{f}, Ungueltig);
}

TEST(ModellRunden, CashDiscountDeadlineAndAmount) {
  Felder f = klein();
  f.datum = tag(2026, 3, 1);
  // Tax is 159.6646, rounded to 159.66, which makes the gross total a round number for the
  // discount of 3 %.
  f.positionen = {{.bezeichnung = "a", .menge = 1, .einzelpreis = d("840.34")}};  // 1,000.00 gross
  f.skonto_prozent = 3;
  f.skonto_tage = 10;
  Rechnung r(f);
  EXPECT_EQ(text_von(r.zahlbetrag()), "1000.00");
  // The deadline counts from the invoice date: 1 March plus 10 days.
  EXPECT_EQ(r.skonto_bis(), tag(2026, 3, 11));
  EXPECT_EQ(text_von(*r.skonto_betrag()), "30.00");
  // Adding days has to carry over month and year.
  EXPECT_EQ(plus_tage(tag(2026, 12, 25), 10), tag(2027, 1, 4));
  // skonto_tage stays set. Days without a percentage are accepted and mean no discount, so both
  // optionals come back empty; a percentage without days is refused further below.
  f.skonto_prozent.reset();
  EXPECT_FALSE(Rechnung(f).skonto_bis());
  EXPECT_FALSE(Rechnung(f).skonto_betrag());
}

TEST(ModellStorno, CancellationOfASmallAmountInvoiceStaysValid) {
  const Rechnung& kb = muster::FAELLE().at("kleinbetrag");
  // The small-amount flag is carried over to the cancellation, and the constructor has to accept
  // the two together although it refuses the flag on an offer.
  Rechnung st = storno(kb, "2026-KB-0002", tag(2026, 10, 2));
  EXPECT_TRUE(st.felder().kleinbetrag);
  EXPECT_EQ(st.typcode(), "381");
  EXPECT_EQ(st.brutto(), kb.brutto());
  // the final-invoice checks do not apply to a cancellation of a final invoice
  Felder sch = muster::FAELLE().at("schluss").felder();
  Rechnung st_sch = storno(Rechnung(sch), "2026-SCH-0002", tag(2026, 10, 2));
  // The cancellation keeps the deductions as well: it cancels the 3260.60 that were left to pay,
  // not the full 7544.60.
  EXPECT_EQ(text_von(st_sch.zahlbetrag()), "3260.60");
}

TEST(ModellStorno, ChangedCopiesAreNewCheckedValues) {
  Rechnung r(klein());
  // The change is applied to a copy of the fields and the result goes through the same checks as a
  // new invoice. That is why clearing the positions below throws and r itself stays intact.
  Rechnung kopie = r.mit([](Felder& f) { f.nummer = "X-1"; });
  EXPECT_EQ(r.felder().nummer, "2026-T-0001");
  EXPECT_EQ(kopie.felder().nummer, "X-1");
  EXPECT_FALSE(r == kopie);
  EXPECT_THROW(r.mit([](Felder& f) { f.positionen.clear(); }), Ungueltig);
  // the same number with another scale is another document text
  EXPECT_FALSE(r == r.mit([](Felder& f) { f.positionen[0].einzelpreis = d("100.0"); }));
  // Equality goes by content: two invoices built separately from equal fields are equal.
  EXPECT_TRUE(r == Rechnung(klein()));
}

// Every check of the model, one case each, with its sentence.
TEST(ModellPruefungen, EachCheckRefusesWithItsSentence) {
  struct Fall {
    // Here satz is the sentence of the refusal, not a tax rate as in Position.
    std::string satz;
    // Receives a fresh klein() and makes it invalid in one respect, so that the expected check is
    // the one that answers.
    std::function<void(Felder&)> aendern;
  };
  // Some of the lambdas below capture this by reference. It lives until the end of the test and so
  // outlasts their calls in the loop.
  const Partei eu_kunde{.name = "Polder B.V.", .land = "NL", .ust_id = "NL004495445B01"};
  const std::vector<Fall> faelle = {
      {"Das Land muss ein zweistelliger Ländercode sein, etwa DE, AT oder CY.", [](Felder& f) { f.empfaenger.land = "de"; }},
      {"Menge und Einzelpreis haben höchstens 4 Nachkommastellen.", [](Felder& f) { f.positionen[0].menge = d("1.00005"); }},
      {"Menge muss größer als null sein.", [](Felder& f) { f.positionen[0].menge = 0; }},
      {"Negative Preise sind gesperrt (Rabatte und Gutschriften).", [](Felder& f) { f.positionen[0].einzelpreis = d("-1"); }},
      {"Diese Einheit gibt es nicht.", [](Felder& f) { f.positionen[0].einheit = "XYZ"; }},
      {"Jede Position braucht eine Bezeichnung.", [](Felder& f) { f.positionen[0].bezeichnung = "  "; }},
      {"Ein Rabatt liegt zwischen 0 und 100 Prozent, mit höchstens zwei Nachkommastellen.",
       [](Felder& f) { f.positionen[0].rabatt = 100; }},
      {"Ein Rabatt liegt zwischen 0 und 100 Prozent, mit höchstens zwei Nachkommastellen.",
       [](Felder& f) { f.positionen[0].rabatt = d("1.125"); }},
      {"Ein Rabatt oder Zuschlag hat entweder Prozent oder einen Betrag.",
       [](Felder& f) { f.nachlaesse = {{.grund = "x", .prozent = 5, .betrag = 5}}; }},
      {"Jeder Rabatt und Zuschlag braucht eine Bezeichnung.", [](Felder& f) { f.nachlaesse = {{.grund = "", .prozent = 5}}; }},
      {"Prozent liegen über 0 und höchstens bei 100.", [](Felder& f) { f.nachlaesse = {{.grund = "x", .prozent = d("100.01")}}; }},
      {"Ein fester Rabatt oder Zuschlag ist ein Betrag über 0 in Cent.",
       [](Felder& f) { f.nachlaesse = {{.grund = "x", .betrag = d("0.005")}}; }},
      {"Diese Währung bietet fendrel nicht an.", [](Felder& f) { f.waehrung = "XAU"; }},
      {"Bei einer Rechnung in fremder Währung gehören Kurs und Kursdatum dazu; die Umsatzsteuer steht zusätzlich in Euro "
       "auf der Rechnung.",
       [](Felder& f) {
         f.waehrung = "USD";
         // The rate date is left out; a rate alone is not enough.
         f.kurs = d("1.08");
       }},
      {"Eine Rechnung braucht mindestens eine Position.", [](Felder& f) { f.positionen.clear(); }},
      {"Der Leistungszeitraum endet vor seinem Beginn.", [](Felder& f) { f.leistung_von = tag(2026, 10, 1); }},
      {"Abschlagsrechnungen zieht nur eine Schlussrechnung ab.",
       [](Felder& f) { f.vorrechnungen = {{"2026-AB-1", tag(2026, 9, 1), {{19, d("10.00"), d("1.90")}}}}; }},
      {"Eine Schlussrechnung zieht mindestens eine Abschlagsrechnung ab.",
       [](Felder& f) { f.rechnungsart = Rechnungsart::schluss; }},
      {"Die Abschlagsrechnungen sind höher als die Schlussrechnung.",
       [](Felder& f) {
         f.rechnungsart = Rechnungsart::schluss;
         // 119.01 to deduct from 119.00, the smallest excess there is.
         f.vorrechnungen = {{"2026-AB-1", tag(2026, 9, 1), {{19, d("100.00"), d("19.01")}}}};
       }},
      {"Skonto liegt über 0 und unter 100 Prozent.",
       [](Felder& f) {
         // 100 is outside the range here, while a document allowance may reach it. The days are
         // filled in so that the missing deadline cannot be the reason for the refusal.
         f.skonto_prozent = 100;
         f.skonto_tage = 10;
       }},
      {"Zum Skonto gehört eine Frist von mindestens einem Tag.", [](Felder& f) { f.skonto_prozent = 2; }},
      {"Eine Kleinbetragsrechnung ist eine gewöhnliche Rechnung.",
       [](Felder& f) {
         f.kleinbetrag = true;
         f.art = Art::angebot;
       }},
      {"Eine Kleinbetragsrechnung geht bis 250 Euro einschließlich Steuer.",
       [](Felder& f) {
         f.kleinbetrag = true;
         // 3 x 119.00 = 357.00 gross.
         f.positionen[0].menge = 3;
       }},
      {"Ein Rabatt oder Zuschlag gehört zu einem Steuersatz, der auf der Rechnung vorkommt.",
       [](Felder& f) { f.nachlaesse = {{.grund = "x", .satz = 7, .prozent = 5}}; }},
      {"Die Rabatte sind höher als die Positionen.", [](Felder& f) { f.nachlaesse = {{.grund = "x", .betrag = d("100.01")}}; }},
      {"Eine feste Steuer gibt es nur am Storno.", [](Felder& f) { f.steuer_fest = {{19, d("19.00")}}; }},
      {"Die Steuer weicht zu weit von ihrer Bemessung ab.",
       [](Felder& f) {
         // The kind has to be a cancellation first, otherwise the check that forbids a fixed tax
         // elsewhere would answer.
         f.art = Art::storno;
         f.steuer_fest = {{19, d("18.00")}};  // exactly 1 from 19.00
       }},
      {"Die Steuer weicht zu weit von ihrer Bemessung ab.",
       [](Felder& f) {
         f.art = Art::storno;
         f.steuer_fest = {{7, d("0.00")}};  // no basis at that rate
       }},
      {"Reverse Charge, innergemeinschaftliche Lieferung und nicht steuerbare Umsätze gibt es nur für Unternehmen.",
       [](Felder& f) {
         f.status = Steuerstatus::privat;
         f.steuerfall = Steuerfall::reverse_charge;  // refused before any VAT number is looked at
       }},
      {"Reverse Charge braucht eine gültige USt-IdNr des Empfängers.",
       [](Felder& f) {
         f.steuerfall = Steuerfall::reverse_charge;
         // Differs in its last digit from the number that the catalogue case "rc-zypern" passes
         // with, so having the right shape does not make a number valid.
         f.empfaenger.ust_id = "DE136695977";
       }},
      {"Reverse Charge braucht die USt-IdNr oder Steuernummer des Ausstellers.",
       [&](Felder& f) {
         f.steuerfall = Steuerfall::reverse_charge;
         f.empfaenger = eu_kunde;
         // A blank counts as missing. Both identifiers have to go, since either of them would
         // satisfy this check.
         f.aussteller.ust_id = " ";
         f.aussteller.steuernummer = "";
       }},
      {"Eine innergemeinschaftliche Lieferung geht an ein Unternehmen in einem anderen EU-Land.",
       [](Felder& f) {
         f.steuerfall = Steuerfall::ig_lieferung;
         f.empfaenger.ust_id = "DE136695976";  // Germany to Germany
       }},
      {"Eine innergemeinschaftliche Lieferung braucht die gültige USt-IdNr beider Seiten.",
       [&](Felder& f) {
         f.steuerfall = Steuerfall::ig_lieferung;
         f.empfaenger = eu_kunde;
         // The tax number of klein() remains, but it does not replace the VAT number for this kind
         // of supply.
         f.aussteller.ust_id = "";
       }},
      {"Bei deutscher Regelbesteuerung gelten 19 % und 7 %.", [](Felder& f) { f.positionen[0].satz = 16; }},
      {"Der Steuersatz muss über 0 und höchstens 30 Prozent sein.",
       [](Felder& f) {
         // With an issuer outside Germany the fixed rates 19 and 7 no longer bind, and the general
         // range up to 30 is what refuses 30.5.
         f.aussteller.land = "AT";
         f.positionen[0].satz = d("30.5");
       }},
  };
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.satz);
    // Built anew for each case, so no change leaks into the next one.
    Felder f = klein();
    fall.aendern(f);
    try {
      Rechnung r(f);
      // Reached when the constructor did not throw. It records a failure without ending the loop,
      // so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const Ungueltig& e) {
      // The expected side is a std::string, so this compares the characters and not two pointers.
      EXPECT_EQ(e.what(), fall.satz);
      EXPECT_EQ(e.fehlerart(), Fehlerart::ungueltig);
    }
  }
}

TEST(ModellPruefungen, WhatTheChecksLetThrough) {
  Felder f = klein();
  // small business: every rate counts as 0, so any allowance rate and line rate is fine
  f.status = Steuerstatus::kleinunternehmer;
  f.positionen[0].satz = 16;
  f.nachlaesse = {{.grund = "x", .satz = 7, .prozent = 5}};
  // The line rate 16 and the allowance rate 7 both fall into the one group at 0.
  EXPECT_EQ(Rechnung(f).steuergruppen().size(), 1u);
  // an issuer abroad under standard taxation may charge its own rate
  f = klein();
  f.aussteller.land = "AT";
  f.positionen[0].satz = 20;
  EXPECT_EQ(text_von(Rechnung(f).steuer()), "20.00");
  // a tax fixed 0.99 off its own rounding stays within tolerance
  f = klein();
  f.art = Art::storno;
  // The computed tax is 19.00. A difference of 0.99 passes, while the case with 18.00 above,
  // exactly 1 off, is refused: the bound is exclusive.
  f.steuer_fest = {{19, d("18.01")}};
  EXPECT_EQ(text_von(Rechnung(f).steuer()), "18.01");
  // a country the table lacks is still a code
  f = klein();
  f.empfaenger.land = "UK";
  EXPECT_NO_THROW(Rechnung{f});
}

TEST(ModellPruefungen, RefusalsSpeakTheInterfaceLanguageButDocumentsDoNot) {
  // Stays in scope to the end of the test, so the tax note at the bottom is read under the English
  // interface too.
  i18n::SpracheGuard englisch("en");
  Felder f = klein();
  f.positionen.clear();
  try {
    Rechnung r(f);
    ADD_FAILURE();
  } catch (const Ungueltig& e) {
    // Two C strings would be compared by address with EXPECT_EQ, hence EXPECT_STREQ.
    EXPECT_STREQ(e.what(), "An invoice needs at least one line.");
  }
  // The note follows the language field of the invoice, not that of the interface.
  EXPECT_EQ(muster::FAELLE().at("c").steuerhinweis(),
            "Steuerfreier Kleinunternehmer gemäß § 19 UStG. Es wird keine Umsatzsteuer berechnet.");
}

TEST(ModellPruefungen, WordsOfTheKindsAndTypedNumbers) {
  EXPECT_EQ(steuerfall_aus("ig_lieferung"), Steuerfall::ig_lieferung);
  EXPECT_EQ(rechnungsart_aus("schluss"), Rechnungsart::schluss);
  EXPECT_EQ(korrektur_aus("gutschrift"), Korrektur::gutschrift);
  // An unknown word throws with a sentence of its own for each kind; there is no fallback to a
  // default value.
  const std::vector<std::pair<std::function<void()>, std::string>> faelle = {
      {[] { steuerfall_aus("export"); }, "Diese steuerliche Behandlung gibt es nicht."},
      {[] { rechnungsart_aus("teil"); }, "Diese Rechnungsart gibt es nicht."},
      {[] { korrektur_aus("halb"); }, "Diese Korrektur gibt es nicht."},
      {[] { zahl_aus("zwei"); }, "Menge und Preis müssen Zahlen sein."},
      {[] { zahl_aus("NaN"); }, "Menge und Preis müssen Zahlen sein."},
  };
  for (const auto& [aufruf, satz] : faelle) {
    try {
      aufruf();
      ADD_FAILURE() << satz;
    } catch (const Ungueltig& e) {
      EXPECT_EQ(e.what(), satz);
    }
  }
  // Parsing keeps the trailing zero, which matters because the scale is part of an invoice's
  // identity.
  EXPECT_EQ(zahl_aus("1.50").to_string(), "1.50");
  // German and plain forms; a single separator is the decimal one, several of one kind group thousands
  const std::vector<std::pair<std::string, std::optional<std::string>>> eingaben = {
      {"1.200,00", "1200.00"}, {"1200,00", "1200.00"},     {"1200.00", "1200.00"},   {"1,200.00", "1200.00"},
      {"4,5", "4.5"},          {"4.5", "4.5"},             {"1.234.567", "1234567"}, {"1 200,50", "1200.50"},
      {"-3,25", "-3.25"},      {",5", "0.5"},              {"0,125", "0.125"},       {"12", "12"},
      {"1.2.3", std::nullopt}, {"1.20,5,0", std::nullopt}, {"1,", std::nullopt},     {"12.34.56", std::nullopt},
      {"", std::nullopt},      {"€", std::nullopt},        {"1e3", std::nullopt},    {"1.200,00.5", std::nullopt},
  };
  for (const auto& [eingabe, wert] : eingaben) {
    // Returns an empty optional for unreadable input instead of throwing like zahl_aus(). With
    // both separators present, the last one is the decimal: "1.200,00" and "1,200.00" both give
    // 1200.00. Groups must have three digits, so "12.34.56" is refused, and so is an exponent as
    // in "1e3".
    const auto z = eingabe_zahl(eingabe);
    EXPECT_EQ(z ? std::optional<std::string>(z->to_string()) : std::nullopt, wert) << "'" << eingabe << "'";
  }
  // Trailing zeros do not count, which is how a quantity of 1.50000 passes the limit of four
  // places. A positive exponent counts as no places, not as a negative number.
  EXPECT_EQ(stellen(d("1.50000")), 1);
  EXPECT_EQ(stellen(d("1.00005")), 5);
  EXPECT_EQ(stellen(d("1E+2")), 0);
  // Ties go away from zero on the negative side too, not towards the larger number.
  EXPECT_EQ(runden(d("-0.005")).to_string(), "-0.01");
}

}  // namespace
}  // namespace fendrel::rechnungen
