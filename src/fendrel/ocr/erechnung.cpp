/*
 * Turns a PDF attachment or an XML file into invoice fields. lies picks the reader by file
 * extension; both readers bound the size, hand the bytes to parse_en16931_xml and then note the
 * source on the result. The parser looks at the root element, sends the tree to the CII or the UBL
 * mapping and gives up if no field was found. Both mappings search by chains of element names, and
 * a value that fails its check stays absent instead of failing the invoice. ueberschreiben then
 * lays the present fields over an extraction made elsewhere.
 */
#include "fendrel/ocr/erechnung.hpp"


#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>

#include "fendrel/ocr/fehler.hpp"
#include "fendrel/ocr/pdf.hpp"
#include "fendrel/ocr/xmltext.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/core/logging_setup.hpp"

namespace fendrel::ocr {

namespace {
// The program's logger: its lines reach processing.log, the console only as -v says.
logging_setup::Logger& protokoll() {
  static logging_setup::Logger l = logging_setup::get_logger("ocr.erechnung");
  return l;
}
}  // namespace

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> UEBLICHE_NAMEN = {"factur-x.xml", "zugferd-invoice.xml",
                                                            "xrechnung.xml", "invoice.xml"};
// These words are looked for before the known ones in profil_angenommen, so they win when an id
// contains both.
constexpr std::array<std::string_view, 2> ABGELEHNTE_PROFILE = {"minimum", "basicwl"};
constexpr std::array<std::string_view, 4> BEKANNTE_PROFILE = {"en16931", "factur-x", "zugferd",
                                                              "xrechnung"};

std::string klein(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool enthaelt(const std::string& text, std::string_view wort) {
  return text.find(wort) != std::string::npos;
}

// Next element after `n` in document order below `wurzel`, without recursion.
pugi::xml_node naechstes(pugi::xml_node n, const pugi::xml_node& wurzel) {
  // Child first, then sibling, then the nearest ancestor's sibling. The climb stops at the root,
  // so the walk does not leave its subtree; an empty node tells the callers' loops that it is
  // over.
  if (auto c = n.first_child()) return c;
  while (n && n != wurzel) {
    if (auto s = n.next_sibling()) return s;
    n = n.parent();
  }
  return {};
}

// Does `n` end the chain, each element the child of the one before, with the
// chain's first element anywhere below the root?
bool kette_passt(pugi::xml_node n, const std::vector<std::string_view>& kette,
                 const pugi::xml_node& wurzel) {
  // Compares from the last name upwards through the parents. For {"SellerTradeParty", "Name"} a
  // Name directly below SellerTradeParty fits, while one below a further child does not. The root
  // itself cannot be part of a chain.
  for (std::size_t i = kette.size(); i-- > 0;) {
    if (!n || n == wurzel || n.type() != pugi::node_element || lokaler_name(n) != kette[i])
      return false;
    n = n.parent();
  }
  return true;
}

// Matches come in document order, which the callers rely on when they take the first usable one.
std::vector<pugi::xml_node> alle(const pugi::xml_node& wurzel,
                                 const std::vector<std::string_view>& kette) {
  std::vector<pugi::xml_node> treffer;
  for (pugi::xml_node n = naechstes(wurzel, wurzel); n; n = naechstes(n, wurzel))
    if (n.type() == pugi::node_element && kette_passt(n, kette, wurzel)) treffer.push_back(n);
  return treffer;
}

// Stops at the first element that fits, even if it has no text; text_an then yields nothing and
// does not look for a later one.
pugi::xml_node erstes(const pugi::xml_node& wurzel, const std::vector<std::string_view>& kette) {
  for (pugi::xml_node n = naechstes(wurzel, wurzel); n; n = naechstes(n, wurzel))
    if (n.type() == pugi::node_element && kette_passt(n, kette, wurzel)) return n;
  return {};
}

// The element's own text (its text children), trimmed; empty counts as absent.
std::optional<std::string> text_von(const pugi::xml_node& n) {
  if (!n) return std::nullopt;
  std::string t;
  // Text may be split over several nodes, for instance around a CDATA section, so the pieces are
  // joined before trimming. Text inside child elements is not included.
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) t += c.value();
  t = util::strip(t);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> text_an(const pugi::xml_node& wurzel,
                                   const std::vector<std::string_view>& kette) {
  return text_von(erstes(wurzel, kette));
}

// Amounts in XML are plain decimal numbers ("1234.50"); a grouping or a
// decimal comma there is not EN 16931 and is refused.
std::optional<util::Decimal> betrag(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // "1234.50" passes; "1.234,50" and "1,234.50" are stopped by the comma, and "1e3" by the letter.
  // What passes may still be malformed, such as "1.2.3", and is left to Decimal::parse.
  if (text->find_first_not_of("+-0123456789.") != std::string::npos) return std::nullopt;
  return util::Decimal::parse(*text);
}

std::optional<std::string> satz(const std::optional<std::string>& text) {
  auto d = betrag(text);
  // A rate goes through the same check as an amount, but a negative one is dropped. The result is
  // text because vat_rate is stored as text.
  if (!d || d->is_negative()) return std::nullopt;
  return d->trimmed().to_string();
}

// Removes white space and raises letters, so "de12 3456" becomes "DE123456". Neither length nor
// check digits are tested here.
std::optional<std::string> iban_kompakt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string out;
  for (char c : *text)
    if (!std::isspace(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (out.empty()) return std::nullopt;
  return out;
}

// The month is checked before it indexes the table. February gets its extra day in 2024 and 2000,
// but not in 1900, which divides by 100 and not by 400.
bool gueltiges_datum(int j, int m, int t) {
  if (j < 1 || m < 1 || m > 12 || t < 1) return false;
  static const int tage[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool schalt = (j % 4 == 0 && j % 100 != 0) || j % 400 == 0;
  return t <= tage[m - 1] + (m == 2 && schalt ? 1 : 0);
}

std::optional<models::Date> iso(int j, int m, int t) {
  if (!gueltiges_datum(j, m, t)) return std::nullopt;
  return models::Date{std::chrono::year{j}, std::chrono::month{static_cast<unsigned>(m)},
                      std::chrono::day{static_cast<unsigned>(t)}};
}

bool nur_ziffern(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// CII DateTimeString: format "102" (the default) with exactly YYYYMMDD.
std::optional<models::Date> cii_datum(const pugi::xml_node& n) {
  if (!n) return std::nullopt;
  std::string format = n.attribute("format") ? n.attribute("format").value() : "102";
  auto text = text_von(n);
  // Eight digits exactly, so the stoi calls below can neither throw nor overflow. "20240229"
  // becomes 29 February 2024; "20230229" has the right form but is turned away by iso.
  if (format != "102" || !text || text->size() != 8 || !nur_ziffern(*text)) return std::nullopt;
  return iso(std::stoi(text->substr(0, 4)), std::stoi(text->substr(4, 2)),
             std::stoi(text->substr(6, 2)));
}

// Only the first ten characters count, so "2024-03-01Z" or a date with a zone offset is read as 1
// March 2024. The length test comes first because the positions 4 and 7 are then read directly.
std::optional<models::Date> ubl_datum(const std::optional<std::string>& text) {
  if (!text || text->size() < 10) return std::nullopt;
  const std::string s = text->substr(0, 10);
  if (s[4] != '-' || s[7] != '-' || !nur_ziffern(s.substr(0, 4)) || !nur_ziffern(s.substr(5, 2)) ||
      !nur_ziffern(s.substr(8, 2)))
    return std::nullopt;
  return iso(std::stoi(s.substr(0, 4)), std::stoi(s.substr(5, 2)), std::stoi(s.substr(8, 2)));
}

// Only the length is tested, not whether such a country exists: "de" becomes "DE", while "DEU"
// yields nothing.
std::optional<std::string> land(const std::optional<std::string>& text) {
  if (!text || util::codepoint_length(*text) != 2) return std::nullopt;
  return util::upper(*text);
}

// A stated tax amount is kept. Otherwise gross 119.00 and net 100.00 give 19.00; if either is
// missing, the tax stays absent.
void mwst_ergaenzen(ErechnungFelder& f) {
  if (!f.vat_amount && f.net_amount && f.gross_amount)
    f.vat_amount = *f.gross_amount - *f.net_amount;
}

// Each field is looked up on its own, so a missing or refused one does not affect the others,
// except the tax amount, which may be derived from net and gross. That step must therefore follow
// all three amounts.
ErechnungFelder cii_felder(const pugi::xml_node& r) {
  ErechnungFelder f;
  f.document_date = cii_datum(erstes(r, {"ExchangedDocument", "IssueDateTime", "DateTimeString"}));
  f.invoice_number = text_an(r, {"ExchangedDocument", "ID"});
  f.supplier = text_an(r, {"SellerTradeParty", "Name"});
  f.customer = text_an(r, {"BuyerTradeParty", "Name"});
  f.net_amount = betrag(
      text_an(r, {"SpecifiedTradeSettlementHeaderMonetarySummation", "TaxBasisTotalAmount"}));
  f.gross_amount =
      betrag(text_an(r, {"SpecifiedTradeSettlementHeaderMonetarySummation", "GrandTotalAmount"}));
  f.vat_amount =
      betrag(text_an(r, {"SpecifiedTradeSettlementHeaderMonetarySummation", "TaxTotalAmount"}));
  mwst_ergaenzen(f);
  // Elements without text are skipped, but the first one with text ends the search, even if satz
  // refuses it. With several rates on an invoice only this first one is kept.
  for (const auto& n : alle(r, {"ApplicableTradeTax", "RateApplicablePercent"}))
    if (auto t = text_von(n)) {
      f.vat_rate = satz(t);
      break;
    }
  f.currency = text_an(r, {"InvoiceCurrencyCode"});
  f.payment_due_date =
      cii_datum(erstes(r, {"SpecifiedTradePaymentTerms", "DueDateDateTime", "DateTimeString"}));
  f.iban = iban_kompakt(text_an(
      r, {"SpecifiedTradeSettlementPaymentMeans", "PayeePartyCreditorFinancialAccount", "IBANID"}));
  // The seller may have several tax registrations in any order, so all are read before choosing:
  // "VA" first, then "FC", then the first with any other or no scheme. An FC number listed ahead
  // of a VA number still loses to it.
  std::optional<std::string> va, fc, irgendeine;
  for (const auto& n : alle(r, {"SellerTradeParty", "SpecifiedTaxRegistration", "ID"})) {
    auto t = text_von(n);
    if (!t) continue;
    const std::string schema = n.attribute("schemeID").value();
    if (schema == "VA" && !va) va = t;
    if (schema == "FC" && !fc) fc = t;
    if (!irgendeine) irgendeine = t;
  }
  f.tax_number = va ? va : (fc ? fc : irgendeine);
  f.country = land(text_an(r, {"SellerTradeParty", "PostalTradeAddress", "CountryID"}));
  return f;
}

std::optional<std::string> partei_name(const pugi::xml_node& r, std::string_view partei) {
  // The registered name is used only if the party has no PartyName/Name element.
  if (auto n = erstes(r, {partei, "Party", "PartyName", "Name"})) return text_von(n);
  return text_an(r, {partei, "Party", "PartyLegalEntity", "RegistrationName"});
}

ErechnungFelder ubl_felder(const pugi::xml_node& r) {
  ErechnungFelder f;
  f.document_date = ubl_datum(text_an(r, {"IssueDate"}));
  // A chain of one name matches at any depth, so the first ID in document order counts. In the UBL
  // element order the invoice's own ID stands ahead of those in its references, parties and lines.
  f.invoice_number = text_an(r, {"ID"});
  f.supplier = partei_name(r, "AccountingSupplierParty");
  f.customer = partei_name(r, "AccountingCustomerParty");
  f.net_amount = betrag(text_an(r, {"LegalMonetaryTotal", "TaxExclusiveAmount"}));
  f.gross_amount = betrag(text_an(r, {"LegalMonetaryTotal", "TaxInclusiveAmount"}));
  // Parent and child must be adjacent, so the TaxAmount inside a TaxSubtotal does not match here.
  f.vat_amount = betrag(text_an(r, {"TaxTotal", "TaxAmount"}));
  mwst_ergaenzen(f);
  for (const auto& n : alle(r, {"TaxTotal", "TaxSubtotal", "TaxCategory", "Percent"}))
    if (auto t = text_von(n)) {
      f.vat_rate = satz(t);
      break;
    }
  f.currency = text_an(r, {"DocumentCurrencyCode"});
  f.payment_due_date = ubl_datum(text_an(r, {"DueDate"}));
  f.iban = iban_kompakt(text_an(r, {"PaymentMeans", "PayeeFinancialAccount", "ID"}));
  f.tax_number = text_an(r, {"AccountingSupplierParty", "Party", "PartyTaxScheme", "CompanyID"});
  f.country = land(text_an(
      r, {"AccountingSupplierParty", "Party", "PostalAddress", "Country", "IdentificationCode"}));
  return f;
}

// Refusal comes first: an id that holds both "factur-x" and "minimum" is turned away although
// "factur-x" is known. An id with none of the words is refused too.
bool profil_angenommen(const std::string& id) {
  const std::string k = klein(id);
  for (auto w : ABGELEHNTE_PROFILE)
    if (enthaelt(k, w)) return false;
  for (auto w : BEKANNTE_PROFILE)
    if (enthaelt(k, w)) return true;
  return false;
}

}  // namespace

// The names are written out by hand, so a new field needs a line here. Without it ueberschreiben
// would not record the field, and an invoice with only that field would count as empty in
// parse_en16931_xml.
std::vector<std::string> ErechnungFelder::gesetzte_felder() const {
  std::vector<std::string> n;
  if (document_date) n.push_back("document_date");
  if (invoice_number) n.push_back("invoice_number");
  if (supplier) n.push_back("supplier");
  if (customer) n.push_back("customer");
  if (net_amount) n.push_back("net_amount");
  if (vat_amount) n.push_back("vat_amount");
  if (gross_amount) n.push_back("gross_amount");
  if (vat_rate) n.push_back("vat_rate");
  if (currency) n.push_back("currency");
  if (payment_due_date) n.push_back("payment_due_date");
  if (iban) n.push_back("iban");
  if (tax_number) n.push_back("tax_number");
  if (country) n.push_back("country");
  return n;
}

// Works on its own copy of the extraction. An absent XML field leaves the existing value as it is,
// so a partly filled invoice does not erase anything. The list of taken fields is replaced, not
// extended.
models::Extraction ueberschreiben(models::Extraction x, const ErechnungErgebnis& e) {
  const auto& f = e.felder;
  if (f.document_date) x.document_date = f.document_date;
  if (f.invoice_number) x.invoice_number = f.invoice_number;
  if (f.supplier) x.supplier = f.supplier;
  if (f.customer) x.customer = f.customer;
  if (f.net_amount) x.net_amount = f.net_amount;
  if (f.vat_amount) x.vat_amount = f.vat_amount;
  if (f.gross_amount) x.gross_amount = f.gross_amount;
  if (f.vat_rate) x.vat_rate = f.vat_rate;
  if (f.currency) x.currency = *f.currency;
  if (f.payment_due_date) x.payment_due_date = f.payment_due_date;
  if (f.iban) x.iban = f.iban;
  if (f.tax_number) x.tax_number = f.tax_number;
  if (f.country) x.country = f.country;
  x.erechnung_profil = e.profil;
  x.erechnung_felder = f.gesetzte_felder();
  return x;
}

std::optional<ErechnungErgebnis> parse_en16931_xml(std::string_view bytes) {
  try {
    // The limit is tested here again because callers may pass bytes that went through neither file
    // reader.
    if (bytes.empty() || bytes.size() > MAX_XML_BYTES) return std::nullopt;
    pugi::xml_document doc;
    std::string fehler;
    if (!xml_parsen(doc, bytes, fehler)) {
      protokoll()->info("E-Rechnung: XML nicht wohlgeformt ({})", fehler);
      return std::nullopt;
    }
    const pugi::xml_node wurzel = doc.document_element();
    const std::string_view art = lokaler_name(wurzel);
    ErechnungErgebnis e;
    try {
      // For CII the profile decides whether the invoice is read at all, so a missing id ends it
      // here. UBL is not filtered: its CustomizationID is only noted, with "UBL" in its place if
      // absent.
      if (art == "CrossIndustryInvoice") {
        auto id = text_an(wurzel, {"ExchangedDocumentContext",
                                   "GuidelineSpecifiedDocumentContextParameter", "ID"});
        if (!id || !profil_angenommen(*id)) {
          protokoll()->info("E-Rechnung: Profil ausgeschlossen oder unbekannt ({})", id.value_or(""));
          return std::nullopt;
        }
        e.profil = *id;
        e.felder = cii_felder(wurzel);
      } else if (art == "Invoice" || art == "CreditNote") {
        e.profil = text_an(wurzel, {"CustomizationID"}).value_or("UBL");
        e.felder = ubl_felder(wurzel);
      } else {
        return std::nullopt;
      }
    } catch (const std::exception& ex) {
      protokoll()->warn("E-Rechnung: XML gelesen, aber nicht auswertbar ({})", ex.what());
      return std::nullopt;
    }
    // A root element of the right name is not enough; without a single usable field the file does
    // not count as an e-invoice.
    if (e.felder.gesetzte_felder().empty()) {
      protokoll()->info("E-Rechnung: keine bekannten Felder in der XML gefunden");
      return std::nullopt;
    }
    e.text = textstuecke(doc, MAX_XML_TEXT_CHARS);
    return e;
  } catch (const std::exception& ex) {
    protokoll()->warn("E-Rechnung: XML gelesen, aber nicht auswertbar ({})", ex.what());
    return std::nullopt;
  }
}

namespace {

// Same as pdf_anhang_xml, but also tells a found attachment that is too large.
std::optional<PdfAnhang> anhang_suchen(const fs::path& path) {
  std::vector<PdfAnhang> liste;
  try {
    // Only NichtLesbar is handled here, as a PDF that cannot be opened. Other exceptions go on to
    // the caller; lies_pdf logs them as a warning.
    liste = anhaenge(path, MAX_XML_BYTES);
  } catch (const NichtLesbar& e) {
    protokoll()->debug("E-Rechnung: {} nicht zu öffnen ({})", path.filename().string(), e.what());
    return std::nullopt;
  }
  auto ueblich = [](const std::string& name) {
    const std::string k = klein(name);
    return std::find(UEBLICHE_NAMEN.begin(), UEBLICHE_NAMEN.end(), k) != UEBLICHE_NAMEN.end();
  };
  // Two passes over the same list: the usual names first, then other names ending in ".xml". So
  // "factur-x.xml" wins even if "anlage.xml" is listed before it.
  for (int durchgang = 0; durchgang < 2; ++durchgang) {
    for (auto& a : liste) {
      const std::string k = klein(a.name);
      const bool passt =
          durchgang == 0 ? ueblich(a.name)
                         : (!ueblich(a.name) && k.size() >= 4 && k.substr(k.size() - 4) == ".xml");
      if (!passt) continue;
      // An oversized match ends the search and is returned, so that lies_pdf can log why it was
      // refused. An unreadable or empty one is passed over instead.
      if (a.zu_gross) return a;
      if (!a.daten || a.daten->empty()) {
        protokoll()->debug("E-Rechnung: Anhang {} nicht lesbar", a.name);
        continue;
      }
      return a;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> pdf_anhang_xml(const fs::path& path) {
  auto a = anhang_suchen(path);
  if (!a || a->zu_gross) return std::nullopt;
  return a->daten;
}

std::optional<ErechnungErgebnis> lies_pdf(const fs::path& path) {
  std::optional<PdfAnhang> a;
  try {
    a = anhang_suchen(path);
  } catch (const std::exception& e) {
    protokoll()->warn("E-Rechnung: Anhang von {} nicht lesbar ({})", path.filename().string(), e.what());
    return std::nullopt;
  }
  if (!a) return std::nullopt;
  if (a->zu_gross) {
    protokoll()->info("E-Rechnung: {} über der Größengrenze, abgelehnt", a->name);
    return std::nullopt;
  }
  // The dereference holds because anhang_suchen returns an attachment that is not too large only
  // if its data is present and not empty.
  auto e = parse_en16931_xml(*a->daten);
  if (e) e->quelle = "pdf-anhang";
  return e;
}

std::optional<ErechnungErgebnis> lies_xml_datei(const fs::path& path) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      protokoll()->warn("E-Rechnung: {} nicht lesbar", path.filename().string());
      return std::nullopt;
    }
    // One byte more than allowed is requested: if it arrives, the file is too large, and no more
    // of it has to be read. A shorter file ends in eof and fail but not bad, so gcount then gives
    // its true size.
    bytes.resize(MAX_XML_BYTES + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) {
      protokoll()->warn("E-Rechnung: {} nicht lesbar", path.filename().string());
      return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (bytes.size() > MAX_XML_BYTES) {
    protokoll()->info("E-Rechnung: {} über der Größengrenze, abgelehnt", path.filename().string());
    return std::nullopt;
  }
  auto e = parse_en16931_xml(bytes);
  if (e) e->quelle = "xml-datei";
  return e;
}

// The extension is compared in lower case, so ".PDF" works as well. Other files are turned down
// without being opened.
std::optional<ErechnungErgebnis> lies(const fs::path& path) {
  const std::string ext = klein(path.extension().string());
  if (ext == ".pdf") return lies_pdf(path);
  if (ext == ".xml") return lies_xml_datei(path);
  return std::nullopt;
}

}  // namespace fendrel::ocr
