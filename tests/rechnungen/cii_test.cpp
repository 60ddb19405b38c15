/*
 * Turns sample invoices into XML with cii::baue and compares the result with values written out
 * here. Most tests take an invoice by name through fall, parse the built string into Xml and query
 * it by XPath, so they check content and order but not layout. The schema check runs apart from
 * this, on the raw string, both on intact output and on text broken on purpose. The samples are
 * shared by the tests and read as const, so a test that needs a variant derives its own invoice
 * from one.
 */
#include "fendrel/rechnungen/cii.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>
#include <vector>

#include "fendrel/core/i18n.hpp"
#include "rechnungen/muster.hpp"

namespace fendrel::rechnungen {
namespace {

using muster::FAELLE;

// Uses at(), so a misspelt case name throws instead of quietly yielding an empty invoice. The
// returned reference points into the collection and is valid only as long as that collection
// lives.
const Rechnung& fall(const std::string& name) { return FAELLE().at(name); }

// Parsed form of one built invoice. pugixml does not resolve namespaces: a path matches the prefix
// as literal text, so ram:, rsm:, udt: and qdt: must be spelled as the builder writes them. A
// parse error is recorded as a test failure in the constructor, but the test goes on with whatever
// was loaded.
struct Xml {
  pugi::xml_document doc;
  explicit Xml(const std::string& text) { EXPECT_TRUE(doc.load_string(text.c_str())); }
  // Keeps one entry per matching node, with an empty string for an element without text. Comparing
  // the whole vector therefore checks number and order of the elements as well as their values.
  std::vector<std::string> alle(const std::string& pfad) const {
    std::vector<std::string> o;
    for (const auto& n : doc.select_nodes(pfad.c_str())) o.push_back(n.node().text().get());
    return o;
  }
  // Takes the first match. The marker keeps a missing element apart from one that exists but is
  // empty, which gives "".
  std::string eins(const std::string& pfad) const {
    auto n = doc.select_node(pfad.c_str());
    return n ? n.node().text().get() : "<fehlt>";
  }
  bool da(const std::string& pfad) const { return bool(doc.select_node(pfad.c_str())); }
};

// Anchored at the header settlement because invoice lines are checked for tax categories of their
// own. It has no trailing slash, so callers append "/ram:..."; SUMMEN ends in one and takes the
// bare element name.
const std::string KOPF_STEUER = "//ram:ApplicableHeaderTradeSettlement/ram:ApplicableTradeTax";
const std::string SUMMEN = "//ram:SpecifiedTradeSettlementHeaderMonetarySummation/";

TEST(Cii, EveryEligibleReferenceInvoicePassesTheSchemaAndTheOthersAreRefused) {
  for (const auto& [name, r] : FAELLE()) {
    SCOPED_TRACE(name);
    // These two samples are the ones for which no XML can be built; baue must refuse them with
    // OhneXml. A new sample that is refused as well has to be added here.
    if (name == "nur-steuernummer" || name == "kleinbetrag-ohne-empfaenger") {
      EXPECT_THROW(cii::baue(r), cii::OhneXml);
      continue;
    }
    std::string xml = cii::baue(r);
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    EXPECT_NO_THROW(cii::schema_pruefen(xml));
    // A second build must give the same bytes, so nothing like a clock time or a random id may
    // enter the output.
    EXPECT_EQ(cii::baue(r), xml);
  }
}

TEST(Cii, SchemaViolationNamesTheFirstFinding) {
  std::string xml = cii::baue(fall("a"));
  // Buyer before seller: the order the schema forbids.
  auto verkaeufer = xml.find("<ram:SellerTradeParty>");
  // The end lies behind the closing tag, so the block moved below is a complete element and the
  // text stays well-formed; only the order is wrong.
  auto ende = xml.find("</ram:SellerTradeParty>") + std::string("</ram:SellerTradeParty>").size();
  std::string block = xml.substr(verkaeufer, ende - verkaeufer);
  xml.erase(verkaeufer, ende - verkaeufer);
  // Searched after the erase on purpose: a position taken before it would be too large by the
  // length of the removed block.
  auto nach_kaeufer = xml.find("</ram:BuyerTradeParty>") + std::string("</ram:BuyerTradeParty>").size();
  xml.insert(nach_kaeufer, block);
  try {
    cii::schema_pruefen(xml);
    FAIL() << "no finding";
  } catch (const cii::SchemaFehler& e) {
    EXPECT_EQ(e.fehlerart(), Fehlerart::ungueltig);  // a refusal with its sentence, not a fault of the server
    EXPECT_NE(std::string(e.what()).find("Zeile "), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("SellerTradeParty"), std::string::npos) << e.what();
  }
  // Text that is not even well-formed must surface as the same exception type as a schema
  // violation.
  EXPECT_THROW(cii::schema_pruefen("<rsm:CrossIndustryInvoice"), cii::SchemaFehler);
  // The sentence is in the language of the page that asked.
  i18n::SpracheGuard englisch("en");
  try {
    // Checks the same reordered document again; the guard is still in scope here, so only the
    // language of the sentence differs.
    cii::schema_pruefen(xml);
    FAIL() << "no finding";
  } catch (const cii::SchemaFehler& e) {
    EXPECT_EQ(std::string(e.what()).rfind("The e-invoice part violates the Factur-X EN 16931 XML Schema: Line ", 0), 0u)
        << e.what();
  }
}

TEST(Cii, TaxCasesMapToCategoriesRatesAndExemptions) {
  // One expected tax treatment: kategorie must appear on each header tax group and each invoice
  // line, befreiung is the exemption code or empty. notiz says whether the tax note is expected,
  // ust_ids whether a registration with scheme VA is.
  struct Fall {
    std::string name, kategorie, befreiung;
    std::vector<std::string> saetze;  // header rates, empty for none
    bool notiz, ust_ids;
  };
  const std::vector<Fall> faelle = {
      {"a", "S", "", {"19", "7"}, false, true},
      {"c", "E", "", {"0"}, true, true},
      {"rc-eu", "AE", "VATEX-EU-AE", {"0"}, true, true},
      {"ig-lieferung", "K", "VATEX-EU-IC", {"0"}, true, true},
      {"drittland", "O", "VATEX-EU-O", {}, true, false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    const Rechnung& r = fall(f.name);
    Xml x(cii::baue(r));
    // A case without rates still has one tax group. For "drittland" this expects {"O"} and no rate
    // element, for "a" with two rates {"S", "S"}.
    EXPECT_EQ(x.alle(KOPF_STEUER + "/ram:CategoryCode"), std::vector<std::string>(f.saetze.empty() ? 1 : f.saetze.size(), f.kategorie));
    EXPECT_EQ(x.alle(KOPF_STEUER + "/ram:RateApplicablePercent"), f.saetze);
    EXPECT_EQ(x.alle("//ram:ExemptionReasonCode"), f.befreiung.empty() ? std::vector<std::string>{}
                                                                      : std::vector<std::string>{f.befreiung});
    if (f.notiz) {
      // The same sentence must stand in two places, as a note on the document and as the exemption
      // reason of the tax group.
      EXPECT_EQ(x.eins("//rsm:ExchangedDocument/ram:IncludedNote/ram:Content"), r.steuerhinweis());
      EXPECT_EQ(x.eins(KOPF_STEUER + "/ram:ExemptionReason"), r.steuerhinweis());
    } else {
      EXPECT_FALSE(x.da("//ram:IncludedNote"));
      EXPECT_FALSE(x.da("//ram:ExemptionReason"));
    }
    EXPECT_EQ(x.da("//ram:SpecifiedTaxRegistration/ram:ID[@schemeID='VA']"), f.ust_ids);
    EXPECT_EQ(x.alle("//ram:IncludedSupplyChainTradeLineItem//ram:CategoryCode"),
              std::vector<std::string>(r.felder().positionen.size(), f.kategorie));
  }
  Xml a(cii::baue(fall("a")));
  // Follows from the prices and quantities below: 1.5 x 80.00 + 1000 x 0.0049 = 124.90, of which
  // 19 percent is 23.731, so 23.73; 2 x 24.90 = 49.80, of which 7 percent is 3.486, so 3.49. Net
  // 174.70 plus 27.22 tax gives the grand total 201.92.
  EXPECT_EQ(a.alle(KOPF_STEUER + "/ram:CalculatedAmount"), (std::vector<std::string>{"23.73", "3.49"}));
  EXPECT_EQ(a.alle("//ram:SpecifiedTaxRegistration/ram:ID"), (std::vector<std::string>{"DE812345673", "214/5123/4567"}));
  // Prices show at least two decimals here but keep further ones: 0.0049 rounded to cents would
  // turn a line of 4.90 into nothing.
  EXPECT_EQ(a.alle("//ram:NetPriceProductTradePrice/ram:ChargeAmount"),
            (std::vector<std::string>{"80.00", "24.90", "0.0049"}));
  EXPECT_EQ(a.alle("//ram:BilledQuantity"), (std::vector<std::string>{"1.5", "2", "1000"}));
  EXPECT_EQ(std::string(a.doc.select_node("//ram:BilledQuantity").node().attribute("unitCode").value()), "HUR");
  EXPECT_EQ(a.eins(SUMMEN + "ram:GrandTotalAmount"), "201.92");
  // Dates are written as year, month and day without separators.
  EXPECT_EQ(a.eins("//ram:IssueDateTime/udt:DateTimeString"), "20261001");
  EXPECT_FALSE(a.da("//ram:PaymentReference"));  // no IBAN
  EXPECT_FALSE(a.da("//ram:SpecifiedTradeSettlementPaymentMeans"));

  Xml ig(cii::baue(fall("ig-lieferung")));
  EXPECT_EQ(ig.eins("//ram:ShipToTradeParty/ram:Name"), "Polder Techniek B.V.");
  EXPECT_EQ(ig.eins("//ram:ShipToTradeParty/ram:PostalTradeAddress/ram:CountryID"), "NL");
  Xml dri(cii::baue(fall("drittland")));
  EXPECT_EQ(dri.eins("//ram:SellerTradeParty/ram:SpecifiedLegalOrganization/ram:ID"), "HRB 31415");
  EXPECT_FALSE(dri.da("//ram:RateApplicablePercent"));
}

TEST(Cii, SpecialFormsOfInvoice) {
  Xml usd(cii::baue(fall("fremdwaehrung")));
  EXPECT_EQ(usd.eins("//ram:TaxCurrencyCode"), "EUR");
  EXPECT_EQ(usd.eins("//ram:InvoiceCurrencyCode"), "USD");
  // The tax total appears twice, first in the invoice currency USD and then in the tax currency
  // EUR. The order matters, as the next check reads the second element by index.
  EXPECT_EQ(usd.alle(SUMMEN + "ram:TaxTotalAmount"), (std::vector<std::string>{"27.22", "25.09"}));
  EXPECT_EQ(std::string(usd.doc.select_nodes((SUMMEN + "ram:TaxTotalAmount").c_str())[1].node().attribute("currencyID").value()), "EUR");

  Xml nl(cii::baue(fall("nachlass")));
  // Lines and header use the same element name for allowances and charges. The two path prefixes
  // keep them apart; a bare search would mix both.
  const std::string zeile = "//ram:SpecifiedLineTradeSettlement/ram:SpecifiedTradeAllowanceCharge/";
  EXPECT_EQ(nl.alle(zeile + "ram:Reason"), std::vector<std::string>{"Rabatt"});
  EXPECT_EQ(nl.eins(zeile + "ram:CalculationPercent"), "10");
  // 10 percent of 800.00 is 80.00, which leaves the line total of 720.00.
  EXPECT_EQ(nl.eins(zeile + "ram:BasisAmount"), "800.00");
  EXPECT_EQ(nl.eins(zeile + "ram:ActualAmount"), "80.00");
  EXPECT_EQ(nl.eins("//ram:IncludedSupplyChainTradeLineItem/ram:SpecifiedLineTradeSettlement/"
                    "ram:SpecifiedTradeSettlementLineMonetarySummation/ram:LineTotalAmount"),
            "720.00");
  const std::string kopf = "//ram:ApplicableHeaderTradeSettlement/ram:SpecifiedTradeAllowanceCharge/";
  // The indicator false marks an allowance and true a charge, so the allowance comes first. Just
  // one of the two carries a base amount: 36.25 on 724.90 is 5 percent, 36.245 rounded up.
  EXPECT_EQ(nl.alle(kopf + "ram:ChargeIndicator/udt:Indicator"), (std::vector<std::string>{"false", "true"}));
  EXPECT_EQ(nl.alle(kopf + "ram:ActualAmount"), (std::vector<std::string>{"36.25", "4.90"}));
  EXPECT_EQ(nl.alle(kopf + "ram:BasisAmount"), std::vector<std::string>{"724.90"});
  EXPECT_EQ(nl.eins(SUMMEN + "ram:ChargeTotalAmount"), "4.90");
  EXPECT_EQ(nl.eins(SUMMEN + "ram:AllowanceTotalAmount"), "36.25");
  EXPECT_EQ(nl.eins(SUMMEN + "ram:GrandTotalAmount"), "878.02");
  // The closing line break is part of the expected value, and the percentage is written with two
  // decimals.
  EXPECT_EQ(nl.eins("//ram:SpecifiedTradePaymentTerms/ram:Description"), "#SKONTO#TAGE=14#PROZENT=2.00#\n");

  Xml sch(cii::baue(fall("schluss")));
  EXPECT_EQ(sch.alle("//rsm:ExchangedDocument/ram:IncludedNote/ram:Content"),
            (std::vector<std::string>{
                "Abschlagsrechnung 2026-AB1-0001 vom 01.10.2026: netto 1800.00, Umsatzsteuer 342.00, brutto 2142.00",
                "Abschlagsrechnung 2026-AB2-0001 vom 01.10.2026: netto 1800.00, Umsatzsteuer 342.00, brutto 2142.00"}));
  // The sum of the two advance invoices noted above, gross: 2 x 2142.00.
  EXPECT_EQ(sch.eins(SUMMEN + "ram:TotalPrepaidAmount"), "4284.00");
  EXPECT_EQ(sch.eins(SUMMEN + "ram:DuePayableAmount"), "3260.60");
  // Reads the first reference, which has to be the second of the two advance invoices.
  EXPECT_EQ(sch.eins("//ram:InvoiceReferencedDocument/ram:IssuerAssignedID"), "2026-AB2-0001");

  Xml storno(cii::baue(fall("storno-a")));
  // 381 is the document type code for a credit note; 326, checked further down, is the one for a
  // partial invoice.
  EXPECT_EQ(storno.eins("//rsm:ExchangedDocument/ram:TypeCode"), "381");
  EXPECT_EQ(storno.eins("//ram:InvoiceReferencedDocument/ram:IssuerAssignedID"), "2026-A-0001");
  EXPECT_EQ(storno.eins("//ram:InvoiceReferencedDocument/ram:FormattedIssueDateTime/qdt:DateTimeString"), "20261001");
  // a cancellation takes the amount back: no payment instruction to the seller
  EXPECT_FALSE(storno.da("//ram:SpecifiedTradeSettlementPaymentMeans"));
  EXPECT_FALSE(storno.da("//ram:PaymentReference"));
  // The qualified name is needed: the local variable storno hides the function of that name.
  // Unlike the plain cancellation above, this one keeps a payment means group, but with code 1 and
  // without account or reference.
  Xml xr_storno(cii::baue(rechnungen::storno(fall("xrechnung"), "2026-XS-0001", muster::tag(2026, 10, 5))));
  EXPECT_EQ(xr_storno.alle("//ram:SpecifiedTradeSettlementPaymentMeans/ram:TypeCode"), std::vector<std::string>{"1"});
  EXPECT_FALSE(xr_storno.da("//ram:PayeePartyCreditorFinancialAccount"));
  EXPECT_FALSE(xr_storno.da("//ram:PaymentReference"));
  EXPECT_EQ(Xml(cii::baue(fall("abschlag-1"))).eins("//rsm:ExchangedDocument/ram:TypeCode"), "326");

  Xml zr(cii::baue(fall("zeitraum")));
  EXPECT_EQ(zr.eins("//ram:BillingSpecifiedPeriod/ram:StartDateTime/udt:DateTimeString"), "20260901");
  // The end date is the last day of the period itself, not the day after it.
  EXPECT_EQ(zr.eins("//ram:BillingSpecifiedPeriod/ram:EndDateTime/udt:DateTimeString"), "20260930");
}

TEST(Cii, XRechnungAndItsCorrection) {
  Xml xr(cii::baue(fall("xrechnung")));
  EXPECT_EQ(xr.eins("//ram:BusinessProcessSpecifiedDocumentContextParameter/ram:ID"), cii::PROZESS);
  EXPECT_EQ(xr.eins("//ram:GuidelineSpecifiedDocumentContextParameter/ram:ID"), cii::PROFIL_XRECHNUNG);
  EXPECT_EQ(xr.eins("//ram:BuyerReference"), "03-12345-67");
  EXPECT_EQ(xr.eins("//ram:SellerTradeParty/ram:DefinedTradeContact/ram:PersonName"), "Jona Weidlich");
  // The seller's address comes first, then the buyer's.
  EXPECT_EQ(xr.alle("//ram:URIUniversalCommunication/ram:URIID[@schemeID='EM']"),
            (std::vector<std::string>{"rechnung@weidlich-beratung.example", "bauamt@hemmingen.example"}));
  EXPECT_EQ(xr.eins("//ram:PaymentReference"), "2026-XR-0001");
  // 58 is the code for a SEPA credit transfer, so IBAN and BIC are expected with it.
  EXPECT_EQ(xr.eins("//ram:SpecifiedTradeSettlementPaymentMeans/ram:TypeCode"), "58");
  EXPECT_EQ(xr.eins("//ram:PayeePartyCreditorFinancialAccount/ram:IBANID"), "DE02120300000000202051");
  EXPECT_EQ(xr.eins("//ram:PayeeSpecifiedCreditorFinancialInstitution/ram:BICID"), "BYLADEM1001");
  EXPECT_EQ(xr.eins("//ram:SpecifiedTradePaymentTerms/ram:Description"), "#SKONTO#TAGE=10#PROZENT=2.00#\n");

  // A credit note asks for no payment: no reference, the neutral code 1 and no discount terms.
  Xml gs(cii::baue(fall("xrechnung-gutschrift")));
  EXPECT_FALSE(gs.da("//ram:PaymentReference"));
  EXPECT_EQ(gs.alle("//ram:SpecifiedTradeSettlementPaymentMeans/ram:TypeCode"), std::vector<std::string>{"1"});
  EXPECT_FALSE(gs.da("//ram:SpecifiedTradePaymentTerms/ram:Description"));
  // The guideline id depends on the invoice: sample "a" carries the general profile, not the
  // XRechnung one.
  EXPECT_EQ(Xml(cii::baue(fall("a"))).eins("//ram:GuidelineSpecifiedDocumentContextParameter/ram:ID"), cii::PROFIL);
}

TEST(Cii, TextsAreEscapedAndPercentagesKeepTheirStoredForm) {
  // fall gives a const invoice, so the changes go into a new one that mit returns.
  Rechnung r = fall("a").mit([](Felder& f) {
    f.positionen[0].bezeichnung = "Beratung <Teil 1> & \"mehr\"";
    f.positionen[0].rabatt = Decimal::from_string("2.50");
  });
  std::string xml = cii::baue(r);
  EXPECT_NO_THROW(cii::schema_pruefen(xml));
  Xml x(xml);
  // The parser undoes one level of escaping. Getting the original characters back shows that the
  // text was escaped exactly once.
  EXPECT_EQ(x.eins("//ram:SpecifiedTradeProduct/ram:Name"), "Beratung <Teil 1> & \"mehr\"");
  // The digits stay as stored: 2.50 is not shortened to 2.5, while the discount sample above gives
  // a plain 10.
  EXPECT_EQ(x.eins("//ram:SpecifiedTradeAllowanceCharge/ram:CalculationPercent"), "2.50");
  EXPECT_EQ(cii::skonto_text(fall("a")), "");
}

}  // namespace
}  // namespace fendrel::rechnungen
