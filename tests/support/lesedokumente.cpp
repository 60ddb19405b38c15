/*
 * Draws lines of text with cairo, packs ZIP containers with libzip and returns fixed invoice XML.
 * zeilen_zeichnen() is the shared drawing step: pdf_mit_text() uses it directly on the PDF page,
 * where text stays text, while textbild() uses it on a 300 dpi bitmap that the PNG functions save
 * and pdf_gescannt() places on a page. docx_schreiben() builds its container through
 * zip_schreiben(). The functions that write files throw std::runtime_error when the library
 * reports a failure.
 */
#include "support/lesedokumente.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <zip.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "fendrel/ocr/programmlauf.hpp"

namespace fendrel::test {

namespace fs = std::filesystem;

namespace {

// `pt` is in points, but `rand` is already in units of the target, and `skala` is the number of
// those units per point. Nothing wraps or starts a new page: a long line runs over the right edge,
// and lines below the bottom are lost. At 11 pt with a margin of 60, an A4 page of 842 points has
// room for 44 baselines.
void zeilen_zeichnen(cairo_t* cr, const std::vector<std::string>& zeilen, double pt, double rand,
                     double skala) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, pt * skala);
  // cairo places text by its baseline, so the first one lies a font size below the margin: 60 + 11
  // = 71 on a PDF page, then 88.6 with the line step of 17.6.
  double y = rand + pt * skala;
  for (const auto& z : zeilen) {
    cairo_move_to(cr, rand, y);
    cairo_show_text(cr, z.c_str());
    y += pt * skala * 1.6;
  }
}

// The caller owns the returned surface and must destroy it.
cairo_surface_t* textbild(const std::vector<std::string>& zeilen, double pt, int breite_pt,
                          int hoehe_pt) {
  // Pixels per point at 300 dpi, about 4.17. An A4 page of 595 x 842 points becomes 2479 x 3508
  // pixels, as the casts cut off the fraction.
  const double skala = 300.0 / 72.0;
  cairo_surface_t* s = cairo_image_surface_create(
      CAIRO_FORMAT_RGB24, static_cast<int>(breite_pt * skala), static_cast<int>(hoehe_pt * skala));
  cairo_t* cr = cairo_create(s);
  // A new RGB24 surface starts out black, so black text would be invisible without this white
  // ground.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  zeilen_zeichnen(cr, zeilen, pt, 60 * skala, skala);
  // Drops the context alone; the surface holds its own reference count and stays valid for the
  // caller.
  cairo_destroy(cr);
  return s;
}

}  // namespace

void pdf_mit_text(const fs::path& ziel, const std::vector<std::vector<std::string>>& seiten) {
  // PDF surfaces are measured in points, so this is A4 and the text is drawn with a scale of 1.
  cairo_surface_t* s = cairo_pdf_surface_create(ziel.c_str(), 595, 842);
  cairo_t* cr = cairo_create(s);
  for (const auto& seite : seiten) {
    zeilen_zeichnen(cr, seite, 11, 60, 1.0);
    // Ends the page even if it has no lines, so an empty entry yields a blank page and page
    // numbers match the positions in `seiten`.
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes out the rest of the file. The status is read after it, so that late write
  // errors count too, and before the surface is destroyed.
  cairo_surface_finish(s);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("PDF nicht geschrieben");
  cairo_surface_destroy(s);
}

void pdf_gescannt(const fs::path& ziel, const std::vector<std::vector<std::string>>& seiten) {
  cairo_surface_t* s = cairo_pdf_surface_create(ziel.c_str(), 595, 842);
  cairo_t* cr = cairo_create(s);
  for (const auto& seite : seiten) {
    cairo_surface_t* bild = textbild(seite, 12, 595, 842);
    cairo_save(cr);
    // Shrinks the 300 dpi bitmap back to points: 2479 pixels * 0.24 is about 595. The save and
    // restore around it keep the scales from multiplying, which would draw the second page at
    // 0.0576.
    cairo_scale(cr, 72.0 / 300.0, 72.0 / 300.0);
    cairo_set_source_surface(cr, bild, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    // cairo keeps what the page still needs of the picture, so this reference can go before the
    // page is shown.
    cairo_surface_destroy(bild);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(s);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("PDF nicht geschrieben");
  cairo_surface_destroy(s);
}

void png_mit_text(const fs::path& ziel, const std::vector<std::string>& zeilen, double pt) {
  // The height follows the text, with 60 points of margin above and below: three lines at 12 pt
  // give 120 + 57.6, cut to 177 points or 737 pixels. The width stays that of A4.
  const int hoehe_pt = static_cast<int>(120 + zeilen.size() * pt * 1.6);
  cairo_surface_t* bild = textbild(zeilen, pt, 595, hoehe_pt);
  cairo_status_t st = cairo_surface_write_to_png(bild, ziel.c_str());
  // Freed before the status is checked, so the throw does not leak the bitmap.
  cairo_surface_destroy(bild);
  if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error("PNG nicht geschrieben");
}

void png_seite(const fs::path& ziel, const std::vector<std::string>& zeilen) {
  // The size is fixed at 2479 x 3508 pixels however few lines there are, unlike png_mit_text(),
  // which fits the height to them.
  cairo_surface_t* bild = textbild(zeilen, 11, 595, 842);
  cairo_status_t st = cairo_surface_write_to_png(bild, ziel.c_str());
  cairo_surface_destroy(bild);
  if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error("PNG nicht geschrieben");
}

void zip_schreiben(const fs::path& ziel,
                   const std::vector<std::pair<std::string, std::string>>& teile) {
  int err = 0;
  // TRUNCATE drops the members of an existing file; with CREATE alone the new parts would be added
  // to them.
  zip_t* z = zip_open(ziel.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("ZIP nicht anlegbar");
  for (const auto& [name, inhalt] : teile) {
    // libzip does not copy a buffer source, and the 0 in the next call tells it not to free the
    // buffer either. The copy therefore belongs to `halter`, which lives as long as the thread.
    auto* kopie = new std::string(inhalt);
    zip_source_t* src = zip_source_buffer(z, kopie->data(), kopie->size(), 0);
    // Without an overwrite flag libzip refuses a name that is already in the archive, so a
    // duplicate in `teile` ends in this exception.
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0)
      throw std::runtime_error("ZIP-Teil");
    // libzip reads the buffer at close; keep it alive until then.
    static thread_local std::vector<std::unique_ptr<std::string>> halter;
    halter.emplace_back(kopie);
  }
  // The archive is written here, not when parts are added, so a full disk or a missing folder can
  // show up as late as this.
  if (zip_close(z) != 0) throw std::runtime_error("ZIP nicht geschrieben");
}

void docx_schreiben(const fs::path& ziel, const std::vector<std::string>& absaetze) {
  std::string body;
  // Each entry becomes one paragraph with a single run. The text enters the XML as it is, so
  // ampersands and less-than signs must arrive already escaped.
  for (const auto& a : absaetze) body += "<w:p><w:r><w:t>" + a + "</w:t></w:r></w:p>";
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
      body + "</w:body></w:document>";
  zip_schreiben(
      ziel,
      {{"[Content_Types].xml",
        "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
        "content-types\"/>"},
       {"word/document.xml", doc}});
}

void qpdf(const std::vector<std::string>& args) {
  auto lauf = ocr::programm_ausfuehren("qpdf", args, std::chrono::seconds(60));
  // qpdf exits with 3 when it succeeded with warnings, which counts as success here; errors exit
  // with 2 and throw, as does running past 60 seconds.
  if (lauf.zeit_ueberschritten || (lauf.exit_code != 0 && lauf.exit_code != 3))
    throw std::runtime_error("qpdf: " + lauf.err);
}

std::string cii_rechnung(const std::string& profil) {
  // The amounts agree: 100.00 plus 19 % is 119.00, though the tax itself is not given as an
  // amount. Format 102 means YYYYMMDD, so the invoice of 15 March 2026 is due 30 days later, on 14
  // April. The country code is in lower case, the IBAN has spaces, and the tax number (FC) stands
  // before the VAT ID (VA), so a reader must go by schemeID, not by position.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<rsm:CrossIndustryInvoice xmlns:rsm="urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100"
 xmlns:ram="urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100"
 xmlns:udt="urn:un:unece:uncefact:data:standard:UnqualifiedDataType:100">
 <rsm:ExchangedDocumentContext><ram:GuidelineSpecifiedDocumentContextParameter><ram:ID>)" +
         profil +
         R"(</ram:ID></ram:GuidelineSpecifiedDocumentContextParameter></rsm:ExchangedDocumentContext>
 <rsm:ExchangedDocument><ram:ID>RE-2026-0042</ram:ID><ram:TypeCode>380</ram:TypeCode>
  <ram:IssueDateTime><udt:DateTimeString format="102">20260315</udt:DateTimeString></ram:IssueDateTime>
 </rsm:ExchangedDocument>
 <rsm:SupplyChainTradeTransaction>
  <ram:IncludedSupplyChainTradeLineItem><ram:SpecifiedTradeProduct><ram:Name>Beratung März</ram:Name></ram:SpecifiedTradeProduct></ram:IncludedSupplyChainTradeLineItem>
  <ram:ApplicableHeaderTradeAgreement>
   <ram:SellerTradeParty><ram:Name>Muster Werkstatt GmbH</ram:Name>
    <ram:PostalTradeAddress><ram:CountryID>de</ram:CountryID></ram:PostalTradeAddress>
    <ram:SpecifiedTaxRegistration><ram:ID schemeID="FC">12/345/67890</ram:ID></ram:SpecifiedTaxRegistration>
    <ram:SpecifiedTaxRegistration><ram:ID schemeID="VA">DE123456789</ram:ID></ram:SpecifiedTaxRegistration>
   </ram:SellerTradeParty>
   <ram:BuyerTradeParty><ram:Name>Erika Beispiel</ram:Name></ram:BuyerTradeParty>
  </ram:ApplicableHeaderTradeAgreement>
  <ram:ApplicableHeaderTradeSettlement>
   <ram:InvoiceCurrencyCode>EUR</ram:InvoiceCurrencyCode>
   <ram:SpecifiedTradeSettlementPaymentMeans><ram:PayeePartyCreditorFinancialAccount><ram:IBANID>DE02 1203 0000 0000 2020 51</ram:IBANID></ram:PayeePartyCreditorFinancialAccount></ram:SpecifiedTradeSettlementPaymentMeans>
   <ram:ApplicableTradeTax><ram:RateApplicablePercent>19.00</ram:RateApplicablePercent></ram:ApplicableTradeTax>
   <ram:SpecifiedTradePaymentTerms><ram:DueDateDateTime><udt:DateTimeString format="102">20260414</udt:DateTimeString></ram:DueDateDateTime></ram:SpecifiedTradePaymentTerms>
   <ram:SpecifiedTradeSettlementHeaderMonetarySummation>
    <ram:TaxBasisTotalAmount>100.00</ram:TaxBasisTotalAmount>
    <ram:GrandTotalAmount>119.00</ram:GrandTotalAmount>
   </ram:SpecifiedTradeSettlementHeaderMonetarySummation>
  </ram:ApplicableHeaderTradeSettlement>
 </rsm:SupplyChainTradeTransaction>
</rsm:CrossIndustryInvoice>
)";
}

// The reader goes by local element names, so the namespace names here are
// placeholders; only the element structure of a UBL credit note matters.
std::string ubl_rechnung() {
  // The trade name is a single blank, so the seller's usable name is the registered one further
  // down. The tax of 4.00 appears as total and again as subtotal; adding up every TaxAmount would
  // give 8.00 instead of the 4.00 that leads from 20.00 to 24.00.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<CreditNote xmlns="urn:beispiel:ubl:CreditNote-2"
 xmlns:cac="urn:beispiel:ubl:CommonAggregateComponents-2"
 xmlns:cbc="urn:beispiel:ubl:CommonBasicComponents-2">
 <cbc:ID>GS-7</cbc:ID>
 <cbc:IssueDate>2026-02-28</cbc:IssueDate>
 <cbc:DocumentCurrencyCode>EUR</cbc:DocumentCurrencyCode>
 <cac:AccountingSupplierParty><cac:Party>
  <cac:PartyName><cbc:Name> </cbc:Name></cac:PartyName>
  <cac:PostalAddress><cac:Country><cbc:IdentificationCode>AT</cbc:IdentificationCode></cac:Country></cac:PostalAddress>
  <cac:PartyTaxScheme><cbc:CompanyID>ATU12345678</cbc:CompanyID></cac:PartyTaxScheme>
  <cac:PartyLegalEntity><cbc:RegistrationName>Alpen Handel GmbH</cbc:RegistrationName></cac:PartyLegalEntity>
 </cac:Party></cac:AccountingSupplierParty>
 <cac:AccountingCustomerParty><cac:Party><cac:PartyLegalEntity><cbc:RegistrationName>Max Kunde</cbc:RegistrationName></cac:PartyLegalEntity></cac:Party></cac:AccountingCustomerParty>
 <cac:TaxTotal><cbc:TaxAmount currencyID="EUR">4.00</cbc:TaxAmount>
  <cac:TaxSubtotal><cbc:TaxAmount currencyID="EUR">4.00</cbc:TaxAmount><cac:TaxCategory><cbc:Percent>20</cbc:Percent></cac:TaxCategory></cac:TaxSubtotal>
 </cac:TaxTotal>
 <cac:LegalMonetaryTotal><cbc:TaxExclusiveAmount currencyID="EUR">20.00</cbc:TaxExclusiveAmount><cbc:TaxInclusiveAmount currencyID="EUR">24.00</cbc:TaxInclusiveAmount></cac:LegalMonetaryTotal>
</CreditNote>
)";
}

}  // namespace fendrel::test
