/*
 * Writes an invoice as UN/CEFACT Cross Industry Invoice XML and checks such XML against the
 * Factur-X EN 16931 schema. baue refuses invoices that get no XML, then goes through the invoice
 * from top to bottom while Baum appends each element; partei and kategorie_und_satz fill blocks
 * that occur more than once. Sums, tax groups and rates come from Rechnung and are only formatted
 * here. baue does not validate its result: schema_pruefen is a separate step on the finished
 * bytes, with a schema loaded once per process.
 */
#include "fendrel/rechnungen/cii.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/rechnungen/abbildung.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::rechnungen::cii {

using i18n::_;

namespace {

namespace fs = std::filesystem;

constexpr const char* NS_RSM = "urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100";
constexpr const char* NS_RAM = "urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100";
constexpr const char* NS_QDT = "urn:un:unece:uncefact:data:standard:QualifiedDataType:100";
constexpr const char* NS_UDT = "urn:un:unece:uncefact:data:standard:UnqualifiedDataType:100";

// libxml2 works on UTF-8 in unsigned bytes, so the cast changes no data but the text must already
// be UTF-8.
const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
// The pointer is valid only as long as the string lives; that suffices because libxml2 copies
// names, contents and attribute values.
const xmlChar* x(const std::string& s) { return x(s.c_str()); }

bool leer(const std::string& s) { return util::strip(s).empty(); }

// Value formats of the document.
std::string betrag(const Decimal& d) { return runden(d).quantize(2, util::Rounding::half_up).to_string(); }
// A rate or percentage: integral values without decimals, any other as stored.
std::string prozent(const Decimal& d) {
  // Truncating and comparing finds integral values: 19.00 equals 19 and is written as 19, while
  // 5.5 truncates to 5, differs, and keeps its decimals.
  if (d == Decimal(d.to_int(util::Rounding::down))) return std::to_string(d.to_int(util::Rounding::down));
  return d.to_string();
}
// Gives the year, month and day form that date format 102 stands for: 5 March 2024 becomes
// 20240305.
std::string datum(const Datum& t) {
  char b[16];
  std::snprintf(b, sizeof b, "%04d%02d%02d", t.jahr, t.monat, t.tag);
  return b;
}
std::string datum_punkt(const Datum& t) { return datumstext::punktdatum(t.jahr, t.monat, t.tag); }
std::string ohne_leerzeichen(std::string_view s) {
  std::string o;
  for (char c : s)
    if (c != ' ') o += c;
  return o;
}

// Builds the tree; every element goes through `kind`, in the order written.
class Baum {
 public:
  // The root must exist before the namespaces, since they are declared on it, so it is created
  // without one and gets rsm at the end. Declaring all four here lets the elements below use the
  // prefixes without declaring them again.
  Baum() : doc_(xmlNewDoc(x("1.0")), &xmlFreeDoc) {
    wurzel_ = xmlNewDocNode(doc_.get(), nullptr, x("CrossIndustryInvoice"), nullptr);
    xmlDocSetRootElement(doc_.get(), wurzel_);
    rsm_ = xmlNewNs(wurzel_, x(NS_RSM), x("rsm"));
    ram_ = xmlNewNs(wurzel_, x(NS_RAM), x("ram"));
    qdt_ = xmlNewNs(wurzel_, x(NS_QDT), x("qdt"));
    udt_ = xmlNewNs(wurzel_, x(NS_UDT), x("udt"));
    xmlSetNs(wurzel_, rsm_);
  }
  xmlNodePtr wurzel() const { return wurzel_; }
  // "ram:Name" and the like; text (escaped by libxml2) when given.
  xmlNodePtr kind(xmlNodePtr eltern, std::string_view name, const std::string* text = nullptr) {
    // The name must carry a prefix; one other than rsm, ram or qdt counts as udt.
    auto doppel = name.find(':');
    std::string praefix(name.substr(0, doppel)), lokal(name.substr(doppel + 1));
    xmlNsPtr ns = praefix == "rsm" ? rsm_ : praefix == "ram" ? ram_ : praefix == "qdt" ? qdt_ : udt_;
    // xmlNewChild appends at the end, so the order of calls is the order in the document, and the
    // schema prescribes that order. The text is added separately because xmlNewChild would read
    // its content for entity references, and a bare & in a company name would break it;
    // xmlNodeAddContent takes raw text.
    xmlNodePtr k = xmlNewChild(eltern, ns, x(lokal), nullptr);
    if (text) xmlNodeAddContent(k, x(*text));
    return k;
  }
  xmlNodePtr kind(xmlNodePtr eltern, std::string_view name, const std::string& text) {
    return kind(eltern, name, &text);
  }
  xmlNodePtr kind(xmlNodePtr eltern, std::string_view name, const char* text) {
    return kind(eltern, name, std::string(text));
  }
  void attribut(xmlNodePtr k, const char* name, const std::string& wert) { xmlNewProp(k, x(name), x(wert)); }
  // A date element: udt:DateTimeString (qdt inside a referenced document) format 102.
  void datum_el(xmlNodePtr eltern, std::string_view name, const Datum& t, bool qdt = false) {
    xmlNodePtr k = kind(eltern, name);
    xmlNodePtr s = kind(k, qdt ? "qdt:DateTimeString" : "udt:DateTimeString", datum(t));
    attribut(s, "format", "102");
  }
  std::string bytes() const {
    xmlChar* puffer = nullptr;
    int laenge = 0;
    // libxml2 allocates the buffer and leaves it to the caller, so it is copied and then released
    // with xmlFree. The last argument asks for indented output.
    xmlDocDumpFormatMemoryEnc(doc_.get(), &puffer, &laenge, "UTF-8", 1);
    std::string o(reinterpret_cast<const char*>(puffer), std::size_t(laenge));
    xmlFree(puffer);
    return o;
  }

 private:
  // Owns the whole tree. The root, the namespaces and each node returned by kind belong to this
  // document and must not be used once the Baum is gone.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc_;
  xmlNodePtr wurzel_ = nullptr;
  xmlNsPtr rsm_ = nullptr, ram_ = nullptr, qdt_ = nullptr, udt_ = nullptr;
};

// BG-4 / BG-7: the party block of seller and buyer.
void partei(Baum& b, xmlNodePtr eltern, const char* element, const Partei& p, bool verkaeufer, bool xr,
            std::string_view kat) {
  xmlNodePtr k = b.kind(eltern, element);
  b.kind(k, "ram:Name", p.name);  // BT-27 / BT-44
  if (verkaeufer && !leer(p.register_))
    b.kind(b.kind(k, "ram:SpecifiedLegalOrganization"), "ram:ID", p.register_);  // BT-30
  // XRechnung demands a seller contact, so the block is written whole, with the sender's name
  // standing in for a missing account holder.
  if (verkaeufer && xr) {  // BG-6
    xmlNodePtr kontakt = b.kind(k, "ram:DefinedTradeContact");
    b.kind(kontakt, "ram:PersonName", leer(p.kontoinhaber) ? p.name : p.kontoinhaber);           // BT-41
    b.kind(b.kind(kontakt, "ram:TelephoneUniversalCommunication"), "ram:CompleteNumber", p.telefon);  // BT-42
    b.kind(b.kind(kontakt, "ram:EmailURIUniversalCommunication"), "ram:URIID", p.email);        // BT-43
  }
  xmlNodePtr adresse = b.kind(k, "ram:PostalTradeAddress");
  b.kind(adresse, "ram:PostcodeCode", p.plz);  // BT-38 / BT-53
  b.kind(adresse, "ram:LineOne", p.strasse);   // BT-35 / BT-50
  b.kind(adresse, "ram:CityName", p.ort);      // BT-37 / BT-52
  b.kind(adresse, "ram:CountryID", p.land);    // BT-40 / BT-55
  // XRechnung also wants an electronic address for the parties; the scheme EM marks it as an
  // e-mail address.
  if (xr && !leer(p.email)) {                  // BT-34 / BT-49
    xmlNodePtr uri = b.kind(b.kind(k, "ram:URIUniversalCommunication"), "ram:URIID", p.email);
    b.attribut(uri, "schemeID", "EM");
  }
  // In category O, not subject to VAT, EN 16931 forbids the VAT identifiers of both parties. The
  // seller's tax number below is a different entry, marked FC instead of VA, and stays.
  if (!leer(p.ust_id) && kat != "O") {  // BT-31 / BT-48
    xmlNodePtr id = b.kind(b.kind(k, "ram:SpecifiedTaxRegistration"), "ram:ID", p.ust_id);
    b.attribut(id, "schemeID", "VA");
  }
  if (verkaeufer && !leer(p.steuernummer)) {  // BT-32
    xmlNodePtr id = b.kind(b.kind(k, "ram:SpecifiedTaxRegistration"), "ram:ID", p.steuernummer);
    b.attribut(id, "schemeID", "FC");
  }
}

// The category, and the rate unless the category is O.
void kategorie_und_satz(Baum& b, xmlNodePtr k, std::string_view kat, const Decimal& satz) {
  b.kind(k, "ram:CategoryCode", std::string(kat));
  if (kat != "O") b.kind(k, "ram:RateApplicablePercent", prozent(satz));
}

}  // namespace

// Gives the structured discount line that XRechnung expects in the payment terms: 2 percent within
// 10 days becomes #SKONTO#TAGE=10#PROZENT=2.00# and a line break. If either the percentage or the
// days are missing, the text is empty and baue leaves the description out.
std::string skonto_text(const Rechnung& r) {
  const auto& f = r.felder();
  if (!f.skonto_prozent || !f.skonto_tage) return "";
  return "#SKONTO#TAGE=" + std::to_string(*f.skonto_tage) + "#PROZENT=" +
         f.skonto_prozent->quantize(2, util::Rounding::half_up).to_string() + "#\n";
}

std::string baue(const Rechnung& r) {
  // Comes before any element is built, so a refused invoice leaves no partial result.
  if (!abbildung::e_rechnung_moeglich(r))
    throw OhneXml(i18n::formatieren(_("Für die Rechnung von %(name)s entsteht kein E-Rechnungsteil."),
                                    {{"name", r.felder().aussteller.name}}));
  const Felder& f = r.felder();
  const bool xr = r.ist_xrechnung();
  const std::string kat(r.kategorie());
  // The same sentence serves as document note and as exemption reason in each tax group. Category
  // S is normally taxed and needs neither, so it stays empty there.
  const std::string hinweis = kat == "S" ? "" : r.steuerhinweis();
  // A cancellation or correction takes an amount back: it asks nobody to pay the seller.
  const bool zahlung = f.art == Art::rechnung && !r.ist_storno() && !leer(f.aussteller.iban);
  Baum b;
  xmlNodePtr w = b.wurzel();

  xmlNodePtr kontext = b.kind(w, "rsm:ExchangedDocumentContext");
  if (xr) b.kind(b.kind(kontext, "ram:BusinessProcessSpecifiedDocumentContextParameter"), "ram:ID", PROZESS.data());  // BT-23
  b.kind(b.kind(kontext, "ram:GuidelineSpecifiedDocumentContextParameter"), "ram:ID",
         std::string(xr ? PROFIL_XRECHNUNG : PROFIL));  // BT-24

  xmlNodePtr dokument = b.kind(w, "rsm:ExchangedDocument");
  b.kind(dokument, "ram:ID", f.nummer);                      // BT-1
  b.kind(dokument, "ram:TypeCode", std::string(r.typcode()));  // BT-3
  b.datum_el(dokument, "ram:IssueDateTime", f.datum);        // BT-2
  if (kat != "S") b.kind(b.kind(dokument, "ram:IncludedNote"), "ram:Content", hinweis);  // BT-22
  // The totals carry the earlier invoices only as one gross sum, so the split into net and tax for
  // each of them stands in these notes.
  for (const auto& v : f.vorrechnungen)  // BT-22, German in every document language
    b.kind(b.kind(dokument, "ram:IncludedNote"), "ram:Content",
           "Abschlagsrechnung " + v.nummer + " vom " + datum_punkt(v.datum) + ": netto " + betrag(v.netto()) +
               ", Umsatzsteuer " + betrag(v.steuer()) + ", brutto " + betrag(v.brutto()));

  xmlNodePtr handel = b.kind(w, "rsm:SupplyChainTradeTransaction");
  int nr = 0;
  for (const auto& p : f.positionen) {  // BG-25
    xmlNodePtr zeile = b.kind(handel, "ram:IncludedSupplyChainTradeLineItem");
    b.kind(b.kind(zeile, "ram:AssociatedDocumentLineDocument"), "ram:LineID", std::to_string(++nr));  // BT-126
    b.kind(b.kind(zeile, "ram:SpecifiedTradeProduct"), "ram:Name", p.bezeichnung);                 // BT-153
    // The unit price is written as stored and not through betrag, so a price such as 0.125 keeps
    // its third decimal. The quantity below is treated the same way.
    b.kind(b.kind(b.kind(zeile, "ram:SpecifiedLineTradeAgreement"), "ram:NetPriceProductTradePrice"),
           "ram:ChargeAmount", p.einzelpreis.to_string());  // BT-146
    xmlNodePtr menge =
        b.kind(b.kind(zeile, "ram:SpecifiedLineTradeDelivery"), "ram:BilledQuantity", p.menge.to_string());  // BT-129
    b.attribut(menge, "unitCode", p.einheit);  // BT-130
    xmlNodePtr abr = b.kind(zeile, "ram:SpecifiedLineTradeSettlement");
    xmlNodePtr steuer = b.kind(abr, "ram:ApplicableTradeTax");
    b.kind(steuer, "ram:TypeCode", "VAT");
    kategorie_und_satz(b, steuer, kat, r.wirksamer_satz(p.satz));  // BT-151, BT-152
    // A line without discount gets no block at all. Otherwise the false indicator marks a
    // deduction, and percentage, basis and amount belong together: 10 percent on 200.00 reads 10,
    // 200.00 and 20.00.
    if (p.rabatt != 0) {  // BG-27
      xmlNodePtr n = b.kind(abr, "ram:SpecifiedTradeAllowanceCharge");
      b.kind(b.kind(n, "ram:ChargeIndicator"), "udt:Indicator", "false");
      b.kind(n, "ram:CalculationPercent", prozent(p.rabatt));    // BT-138
      b.kind(n, "ram:BasisAmount", betrag(p.grundbetrag()));     // BT-137
      b.kind(n, "ram:ActualAmount", betrag(p.rabatt_betrag()));  // BT-136
      b.kind(n, "ram:Reason", "Rabatt");                         // BT-139
    }
    b.kind(b.kind(abr, "ram:SpecifiedTradeSettlementLineMonetarySummation"), "ram:LineTotalAmount",
           betrag(p.netto()));  // BT-131
  }

  xmlNodePtr vereinbarung = b.kind(handel, "ram:ApplicableHeaderTradeAgreement");
  if (!leer(f.empfaenger.leitweg_id)) b.kind(vereinbarung, "ram:BuyerReference", f.empfaenger.leitweg_id);  // BT-10
  partei(b, vereinbarung, "ram:SellerTradeParty", f.aussteller, true, xr, kat);
  partei(b, vereinbarung, "ram:BuyerTradeParty", f.empfaenger, false, xr, kat);

  xmlNodePtr lieferung = b.kind(handel, "ram:ApplicableHeaderTradeDelivery");
  // Category K is the supply within the EU, for which EN 16931 wants the country of delivery. The
  // buyer's own address serves as the place of delivery.
  if (kat == "K") {  // BG-13
    xmlNodePtr an = b.kind(lieferung, "ram:ShipToTradeParty");
    b.kind(an, "ram:Name", f.empfaenger.name);  // BT-70
    xmlNodePtr adresse = b.kind(an, "ram:PostalTradeAddress");  // BG-15
    b.kind(adresse, "ram:PostcodeCode", f.empfaenger.plz);
    b.kind(adresse, "ram:LineOne", f.empfaenger.strasse);
    b.kind(adresse, "ram:CityName", f.empfaenger.ort);
    b.kind(adresse, "ram:CountryID", f.empfaenger.land);
  }
  // Written for every invoice, also when a service period follows below; the period then ends on
  // this same date.
  b.datum_el(b.kind(lieferung, "ram:ActualDeliverySupplyChainEvent"), "ram:OccurrenceDateTime",
             f.leistungsdatum);  // BT-72

  xmlNodePtr abrechnung = b.kind(handel, "ram:ApplicableHeaderTradeSettlement");
  if (zahlung) b.kind(abrechnung, "ram:PaymentReference", f.nummer);  // BT-83
  // Belongs to the second tax total further down: an invoice in another currency names EUR as tax
  // currency and must then also state its tax in EUR. Change both conditions together.
  if (f.waehrung != "EUR") b.kind(abrechnung, "ram:TaxCurrencyCode", "EUR");  // BT-6
  b.kind(abrechnung, "ram:InvoiceCurrencyCode", f.waehrung);  // BT-5
  // Code 58 is the SEPA credit transfer. zahlung already ensures that an IBAN is there; account
  // name and BIC are added only when filled.
  if (zahlung) {  // BG-16
    xmlNodePtr mittel = b.kind(abrechnung, "ram:SpecifiedTradeSettlementPaymentMeans");
    b.kind(mittel, "ram:TypeCode", "58");  // BT-81
    xmlNodePtr konto = b.kind(mittel, "ram:PayeePartyCreditorFinancialAccount");
    b.kind(konto, "ram:IBANID", ohne_leerzeichen(f.aussteller.iban));  // BT-84
    if (!leer(f.aussteller.kontoinhaber)) b.kind(konto, "ram:AccountName", f.aussteller.kontoinhaber);  // BT-85
    if (!leer(f.aussteller.bic))
      b.kind(b.kind(mittel, "ram:PayeeSpecifiedCreditorFinancialInstitution"), "ram:BICID", f.aussteller.bic);  // BT-86
  } else if (xr && r.ist_storno()) {
    // XRechnung demands payment means in every document. A cancellation has no account to name, so
    // code 1, instrument not defined, fills the place.
    b.kind(b.kind(abrechnung, "ram:SpecifiedTradeSettlementPaymentMeans"), "ram:TypeCode", "1");
  }
  // One block per tax group. Reason and reason code are for categories other than the normal rate,
  // and the percentage is left out for O.
  for (const auto& g : r.steuergruppen()) {  // BG-23, highest rate first
    xmlNodePtr s = b.kind(abrechnung, "ram:ApplicableTradeTax");
    b.kind(s, "ram:CalculatedAmount", betrag(g.steuer));  // BT-117
    b.kind(s, "ram:TypeCode", "VAT");
    if (kat != "S") b.kind(s, "ram:ExemptionReason", hinweis);  // BT-120
    b.kind(s, "ram:BasisAmount", betrag(g.basis));              // BT-116
    b.kind(s, "ram:CategoryCode", kat);                         // BT-118
    if (!r.befreiungscode().empty()) b.kind(s, "ram:ExemptionReasonCode", std::string(r.befreiungscode()));  // BT-121
    if (kat != "O") b.kind(s, "ram:RateApplicablePercent", prozent(g.satz));  // BT-119
  }
  if (f.leistung_von) {  // BG-14
    xmlNodePtr zeitraum = b.kind(abrechnung, "ram:BillingSpecifiedPeriod");
    b.datum_el(zeitraum, "ram:StartDateTime", *f.leistung_von);  // BT-73
    b.datum_el(zeitraum, "ram:EndDateTime", f.leistungsdatum);   // BT-74
  }
  // Each entry holds one amount at one rate, plus the index of the Nachlass it comes from, which
  // supplies direction, percentage and reason. The index must therefore refer to f.nachlaesse in
  // its unchanged order.
  for (const auto& wert : r.nachlass_werte()) {  // BG-20 / BG-21
    const Nachlass& n = f.nachlaesse[wert.index];
    xmlNodePtr k = b.kind(abrechnung, "ram:SpecifiedTradeAllowanceCharge");
    b.kind(b.kind(k, "ram:ChargeIndicator"), "udt:Indicator", n.zuschlag ? "true" : "false");
    // A percentage needs its basis, which is the sum of the positions at this entry's rate and not
    // the whole net: with 100.00 at 19 percent and 50.00 at 7 percent, the entry for 19 names
    // 100.00. A fixed amount states neither percentage nor basis.
    if (n.prozent) {
      Decimal summe = 0;
      for (const auto& [satz, s] : r.positionssummen())
        if (satz == wert.satz) summe = s;
      b.kind(k, "ram:CalculationPercent", prozent(*n.prozent));  // BT-94 / BT-101
      b.kind(k, "ram:BasisAmount", betrag(summe));               // BT-93 / BT-100
    }
    b.kind(k, "ram:ActualAmount", betrag(wert.betrag));  // BT-92 / BT-99
    b.kind(k, "ram:Reason", n.grund);                    // BT-97 / BT-104
    xmlNodePtr s = b.kind(k, "ram:CategoryTradeTax");
    b.kind(s, "ram:TypeCode", "VAT");
    kategorie_und_satz(b, s, kat, wert.satz);  // BT-95 / BT-102, BT-96 / BT-103
  }
  xmlNodePtr bedingungen = b.kind(abrechnung, "ram:SpecifiedTradePaymentTerms");
  if (std::string skonto = skonto_text(r); !skonto.empty()) b.kind(bedingungen, "ram:Description", skonto);  // BT-20
  b.datum_el(bedingungen, "ram:DueDateDateTime", f.faellig);  // BT-9

  xmlNodePtr summen = b.kind(abrechnung, "ram:SpecifiedTradeSettlementHeaderMonetarySummation");
  b.kind(summen, "ram:LineTotalAmount", betrag(r.netto()));  // BT-106
  // Both totals appear as soon as there is any allowance or charge, so one of them may read 0.00.
  if (!r.nachlass_werte().empty()) {
    b.kind(summen, "ram:ChargeTotalAmount", betrag(r.zuschlaege()));  // BT-108
    b.kind(summen, "ram:AllowanceTotalAmount", betrag(r.rabatte()));  // BT-107
  }
  b.kind(summen, "ram:TaxBasisTotalAmount", betrag(r.basis()));  // BT-109
  // The element can occur twice, so the currency attribute is what tells the two tax totals apart.
  b.attribut(b.kind(summen, "ram:TaxTotalAmount", betrag(r.steuer())), "currencyID", f.waehrung);  // BT-110
  if (f.waehrung != "EUR")
    b.attribut(b.kind(summen, "ram:TaxTotalAmount", betrag(r.steuer_eur())), "currencyID", "EUR");  // BT-111
  b.kind(summen, "ram:GrandTotalAmount", betrag(r.brutto()));  // BT-112
  // EN 16931 takes the payable amount as gross less prepaid: 1190.00 with 400.00 already invoiced
  // leaves 790.00. The gross total above stays undiminished.
  if (!f.vorrechnungen.empty()) b.kind(summen, "ram:TotalPrepaidAmount", betrag(r.vorab_brutto()));  // BT-113
  b.kind(summen, "ram:DuePayableAmount", betrag(r.zahlbetrag()));  // BT-115

  // Must be called after the totals, because the schema places the reference there. The date is
  // optional, and its inner element uses qdt instead of udt.
  auto bezug = [&](const std::string& nummer, const std::optional<Datum>& tag) {  // BG-3
    xmlNodePtr k = b.kind(abrechnung, "ram:InvoiceReferencedDocument");
    b.kind(k, "ram:IssuerAssignedID", nummer);                              // BT-25
    if (tag) b.datum_el(k, "ram:FormattedIssueDateTime", *tag, true);  // BT-26
  };
  // A cancellation refers to the invoice it cancels. A final invoice refers only to the last of
  // its partial invoices; the others are named in the notes at the top.
  if (r.ist_storno())
    bezug(f.storno_von_nummer, f.storno_von_datum);
  else if (!f.vorrechnungen.empty())
    bezug(f.vorrechnungen.back().nummer, f.vorrechnungen.back().datum);
  return b.bytes();
}

// The folder is fixed when the program is built, so the schema must be found under that source
// path at run time.
fs::path schema_ordner() { return fs::path(FENDREL_SOURCE_DIR) / "third_party" / "facturx-en16931"; }

namespace {

// Keeps the first libxml2 message that has text and ignores later ones, which often only follow
// from it.
struct Befund {
  std::string text;
  void merken(const xmlError* e) {
    if (!text.empty() || !e) return;
    // The message may be null, and libxml2 usually ends it with a line break, which is trimmed so
    // that it fits into a sentence.
    std::string m = e->message ? e->message : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    text = e->line > 0 ? i18n::formatieren(_("Zeile %(n)s: %(text)s"), {{"n", std::to_string(e->line)}, {"text", m}}) : m;
  }
};

// Callback for libxml2, hence the C linkage. ziel is the pointer given at registration and must be
// a Befund that outlives the context.
extern "C" void befund_merken(void* ziel, xmlErrorPtr e) { static_cast<Befund*>(ziel)->merken(e); }

// schema is null exactly when loading failed; only then are pfad and possibly befund filled.
struct Schema {
  xmlSchemaPtr schema = nullptr;
  std::string pfad, befund;  // why it could not be loaded
};

// Loads on first use; the static makes this happen once even with several threads. A failure is
// kept too, so a schema file put in place later counts only after a restart.
const Schema& schema() {
  static const Schema s = [] {
    Schema s;
    const std::string pfad = (schema_ordner() / "Factur-X_EN16931.xsd").string();
    Befund befund;
    std::unique_ptr<xmlSchemaParserCtxt, decltype(&xmlSchemaFreeParserCtxt)> ctx(
        xmlSchemaNewParserCtxt(pfad.c_str()), &xmlSchemaFreeParserCtxt);
    if (ctx) {
      // befund is declared before ctx and so is destroyed after it, which keeps the registered
      // pointer valid.
      xmlSchemaSetParserStructuredErrors(ctx.get(), befund_merken, &befund);
      s.schema = xmlSchemaParse(ctx.get());
    }
    if (!s.schema) {
      s.pfad = pfad;
      s.befund = befund.text;
    }
    return s;
  }();
  return s;
}

}  // namespace

// Returns silently when the XML is valid and otherwise throws SchemaFehler. Its kind tells the
// cases apart: nicht_verfuegbar when the schema cannot be loaded, intern when memory runs out, and
// the default kind when the XML itself is malformed or breaks the schema.
void schema_pruefen(std::string_view xml) {
  const Schema& s = schema();
  if (!s.schema)
    throw SchemaFehler(i18n::formatieren(_("Das XML-Schema %(pfad)s lässt sich nicht laden: %(befund)s"),
                                         {{"pfad", s.pfad}, {"befund", s.befund}}),
                       Fehlerart::nicht_verfuegbar);
  Befund befund;
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> pctx(xmlNewParserCtxt(), &xmlFreeParserCtxt);
  if (!pctx) throw SchemaFehler(_("Kein Speicher für die XML-Prüfung."), Fehlerart::intern);
  // NONET forbids fetching anything over the network. The other two flags stop libxml2 from
  // printing messages; the context still records the error, which is read from it below.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlCtxtReadMemory(pctx.get(), xml.data(), int(xml.size()), "rechnung.xml", nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  if (!doc) {
    befund.merken(xmlCtxtGetLastError(pctx.get()));
    throw SchemaFehler(i18n::formatieren(_("Der E-Rechnungsteil ist kein wohlgeformtes XML: %(befund)s"),
                                         {{"befund", befund.text}}));
  }
  // The schema is shared between calls, but the validation context holds the state of one run and
  // is made anew each time.
  std::unique_ptr<xmlSchemaValidCtxt, decltype(&xmlSchemaFreeValidCtxt)> vctx(xmlSchemaNewValidCtxt(s.schema),
                                                                              &xmlSchemaFreeValidCtxt);
  if (!vctx) throw SchemaFehler(_("Kein Speicher für die XML-Prüfung."), Fehlerart::intern);
  xmlSchemaSetValidStructuredErrors(vctx.get(), befund_merken, &befund);
  // Returns 0 for a valid document, a positive code for a violation and -1 for an internal
  // failure. The last may come without a message, hence the substitute text.
  int ergebnis = xmlSchemaValidateDoc(vctx.get(), doc.get());
  if (ergebnis != 0)
    throw SchemaFehler(i18n::formatieren(_("Der E-Rechnungsteil verletzt das XML-Schema Factur-X EN 16931: %(befund)s"),
                                         {{"befund", befund.text.empty() ? _("Prüfung nicht möglich") : befund.text}}));
}

}  // namespace fendrel::rechnungen::cii
