/*
 * Checks how document file names are made and read back, mostly through tables of input and
 * expected output. Text is first reduced to ASCII slugs, dateiname and baue then join such parts
 * with underscores, and ist_gueltig and lies take finished names. Names that cannot be built raise
 * NamensFehler, while a name that cannot be read gives an empty optional. The last test looks for
 * status markers in running text.
 */
#include "fendrel/filing/belegname.hpp"

#include <gtest/gtest.h>

using namespace fendrel::belegname;
using fendrel::models::parse_iso_date;

namespace {
// Dereferences the parsed optional without a check, so iso must be a valid date.
Date tag(const char* iso) { return *parse_iso_date(iso); }
}  // namespace

TEST(Belegname, SlugsFoldUnicodeAndCut) {
  struct Fall {
    std::string ein, aus;
  } faelle[] = {
      {"", ""},
      {"Muster GmbH", "Muster-GmbH"},
      {"Bäcker Bau GmbH", "Baecker-Bau-GmbH"},
      {"Müßig & Söhne", "Muessig-Soehne"},
      {"Café Crème S.A.", "Cafe-Creme-S-A"},
      {"M U S T E R GmbH", "MUSTER-GmbH"},
      {"A B", "A-B"},  // two single letters are no letter-spaced word
      {"Ελληνική Εταιρεία", ""},
      {"ООО Ромашка", ""},
      {"  --Alpha//Druck--  ", "Alpha-Druck"},
      // 45 characters of several words: back to the last whole word within 40.
      {"Sehr Lange Firmenbezeichnung Handelsgesellschaft", "Sehr-Lange-Firmenbezeichnung"},
      {std::string(45, 'x'), std::string(40, 'x')},
  };
  for (const auto& f : faelle) EXPECT_EQ(slug(f.ein), f.aus) << f.ein;

  // Unlike slug, which turns the dots of "S.A." into hyphens, a document number keeps its dots.
  // Runs still shrink to one character, so "B..7" becomes "B.7".
  EXPECT_EQ(belegnummer_slug("RE 2026/17"), "RE-2026-17");
  EXPECT_EQ(belegnummer_slug("  -A\\\\B..7 #1- "), "A-B.7-1");
  EXPECT_EQ(belegnummer_slug(""), "");
  // Only the last extension counts, in lower case and without its dot. A trailing dot gives none.
  EXPECT_EQ(endung_von("a.PDF"), "pdf");
  EXPECT_EQ(endung_von("a.pdf.pdf"), "pdf");
  EXPECT_EQ(endung_von("ohne"), "");
  EXPECT_EQ(endung_von("punkt."), "");
}

// A marker pushes out the document number: "A-7" is gone once ANGEBOT is set. On outgoing
// documents the number stands in for the issuer, who returns only when there is no number.
TEST(Belegname, FilingRuleExamples) {
  struct Fall {
    std::string richtung;
    std::optional<Date> datum;
    std::optional<std::string> nummer, marker;
    std::string aus;
  } faelle[] = {
      {"incoming", tag("2026-08-15"), "RE-1", {}, "2026-08-15_Muster-GmbH_RE-1.pdf"},
      {"incoming", {}, "RE-1", {}, "Muster-GmbH_RE-1.pdf"},
      {"incoming", tag("2026-08-15"), {}, {}, "2026-08-15_Muster-GmbH.pdf"},
      {"incoming", tag("2026-08-15"), "A-7", "ANGEBOT", "2026-08-15_Muster-GmbH_ANGEBOT.pdf"},
      {"outgoing", tag("2026-08-15"), "2026-0042", {}, "2026-08-15_Ausgangsrechnung_2026-0042.pdf"},
      {"outgoing", tag("2026-08-15"), {}, {}, "2026-08-15_Ausgangsrechnung_Muster-GmbH.pdf"},
      {"outgoing", tag("2026-08-15"), "17", "PRO-FORMA", "2026-08-15_PRO-FORMA.pdf"},
      {"outgoing", tag("2026-08-15"), {}, "PRO-FORMA", "2026-08-15_PRO-FORMA_Muster-GmbH.pdf"},
  };
  for (const auto& f : faelle)
    EXPECT_EQ(dateiname({.datum = f.datum,
                         .aussteller = "Muster GmbH",
                         .endung = ".PDF",
                         .richtung = f.richtung,
                         .nummer = f.nummer,
                         .marker = f.marker}),
              f.aus);

  // Returns the message instead of letting the exception out. The fallback text makes a missing
  // exception show up as an ordinary mismatch.
  auto fehler = [](Angaben a) {
    try {
      dateiname(a);
    } catch (const NamensFehler& e) {
      return std::string(e.what());
    }
    return std::string("kein Fehler");
  };
  // A marker alone does not identify a document; a number or a date is still needed.
  EXPECT_EQ(fehler({.aussteller = "Muster GmbH", .endung = "pdf", .marker = "ANGEBOT"}),
            "weder Rechnungsnummer noch Datum");
  EXPECT_EQ(fehler({.datum = tag("2026-08-15"), .aussteller = "Ελληνική", .endung = "pdf"}),
            "kein lateinischer Ausstellername aus 'Ελληνική', Handelsnamen von Beleg oder Website eintragen");
  EXPECT_EQ(fehler({.datum = tag("2026-08-15"), .aussteller = "X", .endung = ""}), "keine Dateiendung");
}

TEST(Belegname, FullGrammarBuildValidateParse) {
  Angaben a{.datum = tag("2026-05-29"), .aussteller = "Muster Bau", .endung = "pdf", .betrag = "12,4",
            .waehrung = " eur "};
  EXPECT_EQ(baue(a), "2026-05-29_Muster-Bau_12.40EUR.pdf");
  // The tie is not rounded up: 1.005 gives 1.00, where rounding half up would give 1.01.
  a.betrag = "1.005";
  EXPECT_EQ(baue(a), "2026-05-29_Muster-Bau_1.00EUR.pdf");
  a.betrag = "-3.5";
  a.richtung = "outgoing";
  a.nummer = "RE 7";
  EXPECT_EQ(baue(a), "AUSGANG_2026-05-29_Muster-Bau_RE-7_-3.50EUR.pdf");
  // An amount needs its currency, so clearing only the currency makes the build fail.
  a.waehrung.reset();
  EXPECT_THROW(baue(a), NamensFehler);
  a.waehrung = "EUR";
  a.betrag = "zwölf";
  try {
    baue(a);
    FAIL();
  } catch (const NamensFehler& e) {
    EXPECT_STREQ(e.what(), "kein gültiger Betrag: 'zwölf'");
  }
  EXPECT_THROW(baue({.aussteller = "X", .endung = "pdf"}), NamensFehler);

  // Each rejected name has one flaw: a space, an umlaut, a decimal comma, a leading hyphen, an
  // upper-case extension or Greek letters.
  struct Gueltig {
    std::string name;
    bool ok;
  } g[] = {{"2026-05-29_Muster-Bau.pdf", true},
           {"AUSGANG_2026-05-29_Muster-Bau_RE-7_12.00EUR.pdf", true},
           {"2026-05-29_Muster Bau.pdf", false},
           {"2026-05-29_Müller.pdf", false},
           {"2026-05-29_Muster-Bau_12,40EUR.pdf", false},
           {"2026-05-29_-Muster.pdf", false},
           {"2026-05-29_Muster.PDF", false},
           {"2026-05-29_Αλφα.pdf", false}};
  for (const auto& f : g) EXPECT_EQ(ist_gueltig(f.name), f.ok) << f.name;

  auto b = lies("2026-05-29_Muster-Bau_12.40EUR.jpg");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->lieferant, "Muster-Bau");
  EXPECT_FALSE(b->belegnummer);
  EXPECT_EQ(b->betrag->to_string(), "12.40");
  EXPECT_EQ(*b->waehrung, "EUR");
  // Compared as text, so key order matters too. Absent fields appear as null, and the amount is a
  // string, which keeps the final zero of 12.40.
  EXPECT_EQ(b->as_dict().dump(),
            R"({"direction":"incoming","invoice_date":"2026-05-29","period":"2026-05","supplier":"Muster-Bau",)"
            R"("document_no":null,"status_marker":null,"amount":"12.40","currency":"EUR"})");
  b = lies("AUSGANG_2026-05-29_Muster-Bau_RE-7_12.00EUR.pdf");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->richtung, "outgoing");
  EXPECT_EQ(*b->belegnummer, "RE-7");
  // The marker sits where a number could stand, yet must not be read as one.
  b = lies("2026-05-29_Muster-Bau_ANGEBOT.pdf");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->marker, "ANGEBOT");
  EXPECT_FALSE(b->belegnummer);
  // Well formed, but February has no 30th, so the date is checked against the calendar.
  EXPECT_FALSE(lies("2026-02-30_Muster-Bau.pdf"));
  EXPECT_FALSE(lies("2026-05-29_Muster Bau.pdf"));
}

// When several markers occur, one wins: "Angebot" beats "Gutschein", although the latter alone
// gives VOUCHER.
TEST(Belegname, StatusMarkersByPrecedence) {
  struct Fall {
    std::string text;
    std::optional<std::string> marker;
  } faelle[] = {
      {"", {}},
      {"Rechnung Nr. 5", {}},
      {"Unser Angebot und ein Gutschein", "ANGEBOT"},
      {"PRO FORMA invoice, Order Confirmation", "PRO-FORMA"},
      {"AUFTRAGSBESTÄTIGUNG 77", "AUFTRAGSBESTAETIGUNG"},
      {"Ihr Gutschein", "VOUCHER"},
      {"Gutscheine", {}},  // the word only, not a longer one
      {"Quote No. 4", "ANGEBOT"},
      {"You sent a payment to Muster", "ZAHLUNGSBELEG"},
      {"Zahlungsbestätigung", "ZAHLUNGSBELEG"},
  };
  for (const auto& f : faelle) EXPECT_EQ(marker_im_text(f.text), f.marker) << f.text;
}
