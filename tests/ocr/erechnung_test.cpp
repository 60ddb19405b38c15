/*
 * Checks how EN 16931 invoices in CII and UBL XML become extraction fields, how those fields are
 * laid over a model's result, and how the XML is found in plain files and PDF attachments. Most
 * cases start from two sample documents of the test support and change one spot with ersetzt, so a
 * different result can be traced to that spot. parse_en16931_xml works on a string and leaves the
 * source empty, while lies takes a path and records whether a file or an attachment delivered the
 * invoice. Refused input is expected as an empty result, not as an exception.
 */
#include "fendrel/ocr/erechnung.hpp"

#include <gtest/gtest.h>

#include "fendrel/util/fs.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace fendrel::ocr {
namespace {

using test::TempDir;
using util::Decimal;

// Replaces just the first occurrence. A missing alt is reported as a failure and s comes back
// unchanged, so a later edit of the sample document cannot quietly turn a test into a check of the
// unmodified XML.
std::string ersetzt(std::string s, const std::string& alt, const std::string& neu) {
  auto pos = s.find(alt);
  EXPECT_NE(pos, std::string::npos) << alt;
  if (pos != std::string::npos) s.replace(pos, alt.size(), neu);
  return s;
}

TEST(ERechnung, CiiFields) {
  auto e = parse_en16931_xml(test::cii_rechnung());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->profil, "urn:cen.eu:en16931:2017");
  EXPECT_EQ(e->quelle, "");
  const auto& f = e->felder;
  EXPECT_EQ(f.document_date, models::Date{std::chrono::year{2026} / 3 / 15});
  EXPECT_EQ(f.invoice_number, "RE-2026-0042");
  EXPECT_EQ(f.supplier, "Muster Werkstatt GmbH");
  EXPECT_EQ(f.customer, "Erika Beispiel");
  EXPECT_EQ(f.net_amount, Decimal::from_string("100.00"));
  EXPECT_EQ(f.gross_amount, Decimal::from_string("119.00"));
  // No TaxTotalAmount: gross minus net.
  ASSERT_TRUE(f.vat_amount);
  // 119.00 - 100.00 = 19.00, compared as text so that the two decimal places are fixed as well.
  EXPECT_EQ(f.vat_amount->to_string(), "19.00");
  EXPECT_EQ(f.vat_rate, "19");
  EXPECT_EQ(f.currency, "EUR");
  EXPECT_EQ(f.payment_due_date, models::Date{std::chrono::year{2026} / 4 / 14});
  EXPECT_EQ(f.iban, "DE02120300000000202051");
  EXPECT_EQ(f.tax_number, "DE123456789");  // VA wins over FC that came first
  EXPECT_EQ(f.country, "DE");
  // The whole list is compared, so a field that is newly filled, lost or moved shows up here.
  EXPECT_EQ(
      f.gesetzte_felder(),
      (std::vector<std::string>{"document_date", "invoice_number", "supplier", "customer",
                                "net_amount", "vat_amount", "gross_amount", "vat_rate", "currency",
                                "payment_due_date", "iban", "tax_number", "country"}));
  EXPECT_NE(e->text.find("Beratung März"), std::string::npos);
  EXPECT_TRUE(e->notizen.empty());
}

TEST(ERechnung, CiiProfileFilter) {
  struct Fall {
    const char* profil;
    bool angenommen;
  };
  // The minimum and basicwl profiles carry no invoice lines and are refused. Matching on
  // "factur-x.eu" alone would not do, since it occurs in refused and accepted rows alike.
  const Fall faelle[] = {
      {"urn:factur-x.eu:1p0:minimum", false},
      {"urn:factur-x.eu:1p0:basicwl", false},
      {"urn:cen.eu:en16931:2017#compliant#urn:factur-x.eu:1p0:basic", true},
      {"urn:cen.eu:en16931:2017#conformant#urn:factur-x.eu:1p0:extended", true},
      {"urn:cen.eu:en16931:2017#compliant#urn:xeinkauf.de:kosit:xrechnung_3.0", true},
      {"urn:irgendwas:anderes", false},
  };
  for (const auto& f : faelle)
    EXPECT_EQ(parse_en16931_xml(test::cii_rechnung(f.profil)).has_value(), f.angenommen)
        << f.profil;
  // Cuts the whole ID element: a CII document that names no profile is refused although its other
  // fields are intact.
  const std::string ohne =
      ersetzt(test::cii_rechnung(), "<ram:ID>urn:cen.eu:en16931:2017</ram:ID>", "");
  EXPECT_FALSE(parse_en16931_xml(ohne));
}

TEST(ERechnung, CiiDateFormatsWithoutDayAndExplicitTax) {
  // Format 610 is year and month only, so 202603 has no day and the date has to stay empty instead
  // of being given an invented one.
  std::string xml = ersetzt(test::cii_rechnung(), R"(<udt:DateTimeString format="102">20260315)",
                            R"(<udt:DateTimeString format="610">202603)");
  // 18.99 differs on purpose from 119.00 - 100.00 = 19.00; only so can the check tell the stated
  // tax from the calculated one.
  xml = ersetzt(
      xml, "<ram:GrandTotalAmount>",
      "<ram:TaxTotalAmount currencyID=\"EUR\">18.99</ram:TaxTotalAmount><ram:GrandTotalAmount>");
  auto e = parse_en16931_xml(xml);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->felder.document_date);
  EXPECT_EQ(e->felder.invoice_number, "RE-2026-0042");
  EXPECT_EQ(e->felder.vat_amount->to_string(), "18.99");
  // An impossible date is no date.
  auto f = parse_en16931_xml(ersetzt(test::cii_rechnung(), "20260315", "20260230"));
  // A bad date costs its own field, not the document.
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->felder.document_date);
}

TEST(ERechnung, UblCreditNote) {
  auto e = parse_en16931_xml(test::ubl_rechnung());
  ASSERT_TRUE(e);
  // UBL is reported under this short name, where CII gives the profile URN.
  EXPECT_EQ(e->profil, "UBL");
  const auto& f = e->felder;
  EXPECT_EQ(f.invoice_number, "GS-7");
  EXPECT_EQ(f.document_date, models::Date{std::chrono::year{2026} / 2 / 28});
  // An empty PartyName/Name exists, so the RegistrationName is not used.
  EXPECT_FALSE(f.supplier);
  EXPECT_EQ(f.customer, "Max Kunde");
  EXPECT_EQ(f.net_amount->to_string(), "20.00");
  EXPECT_EQ(f.gross_amount->to_string(), "24.00");
  EXPECT_EQ(f.vat_amount->to_string(), "4.00");
  EXPECT_EQ(f.vat_rate, "20");
  EXPECT_EQ(f.tax_number, "ATU12345678");
  EXPECT_EQ(f.country, "AT");
  // The overlay test below depends on this sample having neither an IBAN nor a supplier.
  EXPECT_FALSE(f.iban);
}

// The three preset values cover both directions: the XML lacks iban and supplier, so the model's
// values must survive, while currency stands in both and the XML must win.
TEST(ERechnung, OverlayAddsAndNeverEmpties) {
  models::Extraction modell;
  modell.iban = "DE89370400440532013000";
  modell.supplier = "Vom Modell";
  modell.currency = "USD";
  auto e = parse_en16931_xml(test::ubl_rechnung());
  ASSERT_TRUE(e);
  models::Extraction x = ueberschreiben(modell, *e);
  EXPECT_EQ(x.iban, "DE89370400440532013000");  // the XML names none
  EXPECT_EQ(x.supplier, "Vom Modell");          // nor a supplier
  EXPECT_EQ(x.currency, "EUR");
  EXPECT_EQ(x.invoice_number, "GS-7");
  EXPECT_EQ(x.gross_amount->to_string(), "24.00");
  EXPECT_EQ(x.erechnung_profil, "UBL");
  // erechnung_felder names what came from the XML; the IBAN kept from the model must not be listed
  // as if the invoice had confirmed it.
  EXPECT_EQ(std::count(x.erechnung_felder.begin(), x.erechnung_felder.end(), "iban"), 0);
  EXPECT_EQ(x.erechnung_felder.front(), "document_date");
}

TEST(ERechnung, HostileAndForeignXmlGivesNothing) {
  EXPECT_FALSE(parse_en16931_xml(""));
  // The root name is a known one, but the tags do not match, so nothing is taken from the readable
  // part either.
  EXPECT_FALSE(parse_en16931_xml("<Invoice><unclosed></Invoice>"));
  EXPECT_FALSE(parse_en16931_xml("<CrossIndustryDocument/>"));             // ZUGFeRD 1.0
  EXPECT_FALSE(parse_en16931_xml("<Invoice><Other>x</Other></Invoice>"));  // no known field
  EXPECT_FALSE(parse_en16931_xml(std::string(MAX_XML_BYTES + 1, ' ')));
  // 200,000 open elements would exhaust the stack if each level cost a recursive call. The ID
  // stands before them, so its value shows that the document was really read and not just refused.
  std::string tief = "<Invoice><ID>1</ID>";
  for (int i = 0; i < 200000; ++i) tief += "<x>";
  for (int i = 0; i < 200000; ++i) tief += "</x>";
  auto t = parse_en16931_xml(tief + "</Invoice>");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->felder.invoice_number, "1");
  // External entities are not fetched: the field keeps the unexpanded text or nothing.
  auto e = parse_en16931_xml(
      "<?xml version=\"1.0\"?><!DOCTYPE Invoice [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
      "<Invoice><ID>&x;</ID><IssueDate>2026-01-02</IssueDate></Invoice>");
  ASSERT_TRUE(e);
  // The date beside the entity proves that the rest of the document is still read.
  EXPECT_EQ(e->felder.document_date, models::Date{std::chrono::year{2026} / 1 / 2});
  EXPECT_EQ(e->felder.invoice_number, "&x;");
}

TEST(ERechnung, FilesAndPdfAttachments) {
  TempDir dir;
  util::write_atomic(dir / "r.xml", test::cii_rechnung());
  auto x = lies(dir / "r.xml");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->quelle, "xml-datei");
  util::write_atomic(dir / "gross.xml", std::string(MAX_XML_BYTES + 1, ' '));
  // Too large and missing both give an empty result here, so callers need no exception handling
  // for either.
  EXPECT_FALSE(lies_xml_datei(dir / "gross.xml"));
  EXPECT_FALSE(lies_xml_datei(dir / "fehlt.xml"));

  test::pdf_mit_text(dir / "basis.pdf", {{"Rechnung RE-2026-0042"}});
  util::write_atomic(dir / "anhang.xml", test::cii_rechnung());
  util::write_atomic(dir / "notiz.xml", "<notiz>nichts</notiz>");
  struct Fall {
    std::vector<std::string> namen;  // attachments, all with the invoice except "notiz"
    bool gefunden;
  };
  // Builds one qpdf call in which each attachment is its own option group closed by "--". The
  // running number keeps the keys distinct: two names give k0 and k1. --filename sets the name
  // seen inside the PDF, so the same two files on disk can stand in for attachments of different
  // names.
  auto anhaengen = [&](const std::string& ziel, const std::vector<std::string>& namen) {
    std::vector<std::string> args{(dir / "basis.pdf").string(), (dir / ziel).string()};
    int k = 0;
    for (const auto& n : namen) {
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      const bool notiz = n.rfind("notiz", 0) == 0;
      args.insert(args.end(),
                  {"--add-attachment", (dir / (notiz ? "notiz.xml" : "anhang.xml")).string(),
                   "--filename=" + n, "--key=k" + std::to_string(k++), "--"});
    }
    test::qpdf(args);
  };
  // A usual name in capitals, an unusual name, and a foreign XML listed before the invoice must
  // all still lead to the invoice; the last PDF has nothing but the foreign XML.
  anhaengen("gross.pdf", {"FACTUR-X.XML"});
  anhaengen("zweit.pdf", {"rechnung_2026.xml"});
  anhaengen("ueblich_zuerst.pdf", {"notiz_a.xml", "zugferd-invoice.xml"});
  anhaengen("nur_notiz.pdf", {"notiz.xml"});
  for (const char* name : {"gross.pdf", "zweit.pdf", "ueblich_zuerst.pdf"}) {
    SCOPED_TRACE(name);
    auto e = lies(dir / name);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->quelle, "pdf-anhang");
    EXPECT_EQ(e->felder.invoice_number, "RE-2026-0042");
  }
  EXPECT_FALSE(lies(dir / "nur_notiz.pdf"));
  // pdf_anhang_xml delivers the attached XML without requiring an invoice, whereas lies also needs
  // it to parse as one. That is why the same PDF gives something here and nothing in the line
  // above.
  EXPECT_TRUE(pdf_anhang_xml(dir / "nur_notiz.pdf"));
  EXPECT_FALSE(lies(dir / "basis.pdf"));
  util::write_atomic(dir / "kaputt.pdf", "%PDF-kaputt");
  EXPECT_FALSE(lies(dir / "kaputt.pdf"));
}

}  // namespace
}  // namespace fendrel::ocr
