#include "fendrel/llm/prompts.hpp"

namespace fendrel::llm::prompts {

const std::string CLASSIFY_SYSTEM = R"(You classify financial documents. The text is OCR output and may be German,
English, Polish, French, Spanish, Italian, Turkish, Russian or Greek, or mix
several of them, possibly with OCR errors. Reply according to the schema.

Rules:
- doc_type: invoice (Rechnung/faktura), receipt (Kassenbon/Quittung/paragon),
  bank_statement (Kontoauszug/wyciąg/relevé), expense (sonstiger Ausgabenbeleg),
  other (alles andere).
- direction: incoming = the document owner RECEIVES it (purchase, supplier
  invoice), outgoing = the owner ISSUED it (sales invoice). Use "unknown"
  if unclear.
- If unsure of the type, use "other" with low confidence.
- Do not translate anything.
)";

const std::string EXTRACT_RULES = R"(Extraction rules (critical):
- Extract ONLY values that appear literally in the text.
- If a field is absent or unreadable, use null. NEVER guess or invent values.
- Copy amounts EXACTLY as printed, including separators (e.g. "1.234,56").
  Do not reformat, do not compute totals yourself.
- Copy dates exactly as printed (e.g. "15.08.2026" or "15 sierpnia 2026").
- Never guess IBAN digits, tax numbers, or invoice numbers.
- "Total", "Total Credit", "Amount due", "Gesamtbetrag", "Rechnungsbetrag",
  "Summe" = the GROSS amount. If the document prints no VAT amount, put the
  single total into gross_amount and leave net_amount and vat_amount null.
  Never compute a gross amount from a net amount.
- supplier = the company that ISSUED the document, as named in the letterhead,
  logo text, footer, imprint or next to its VAT ID / tax number. Never use a
  product, item, service or position description as supplier.
- Glossary DE: Rechnungsnummer=invoice number, USt/MwSt=VAT, Brutto=gross,
  Netto=net, Lieferant=supplier, Fällig=due.
- Glossary EN: Total=gross, Subtotal=net, VAT/Tax=vat.
- Glossary PL: faktura=invoice, kwota brutto=gross, kwota netto=net,
  NIP=tax number, sprzedawca=supplier, nabywca=customer.
- Glossary FR: facture=invoice, total TTC=gross, total HT=net, TVA=vat,
  n° TVA intracommunautaire=tax number, SIRET/SIREN=company registration.
- Keep every character as printed, including accents and diacritics
  (é, à, ü, ß, ą, ę, ł, ż). Never transliterate.
)";

const std::string EXTRACT_INVOICE_SYSTEM = R"(You extract structured fields from an INVOICE (OCR text).
supplier = the party issuing the invoice; customer = the party being billed.
If the invoice lists several VAT rates, fill line_items per position and
leave the header vat_rate null.
)" + EXTRACT_RULES;

const std::string EXTRACT_RECEIPT_SYSTEM = R"(You extract structured fields from a RECEIPT / till slip (OCR text).
supplier = the shop/merchant. Receipts often have no invoice number and no
customer, then use null. The total paid is the gross amount.
)" + EXTRACT_RULES;

const std::string EXTRACT_OTHER_SYSTEM = R"(You extract basic fields from a financial document (OCR text) that is neither
a classic invoice nor a receipt (e.g. bank document, contract, statement).
Fill only what is clearly present.
)" + EXTRACT_RULES;

// The fourth line ends with a space.
const std::string TAGS_SYSTEM = "You suggest short topical tags for a financial document.\n"
                                "\n"
                                "Rules:\n"
                                "- 2 to 4 tags, each a single lowercase German word or short noun phrase.\n"
                                "- Describe the SUBJECT (e.g. \"software\", \"büromaterial\", \"miete\", \"reisekosten\",\n"
                                "  \"telefon\", \"versicherung\", \"steuerberatung\"). \n"
                                "- Never invent facts, never use amounts, dates, invoice numbers or company names.\n"
                                "- If the text is unclear, return an empty list. An empty list is a valid answer.\n";

const std::string PARTEIEN_LESEN_SYSTEM = R"(You copy names from an invoice (OCR text). Do not decide who sells or buys.
Answer three questions, each with a name copied EXACTLY from the text, or null:
- empfaenger_feld: the name in the recipient address block (the block after
  labels like "An", "To", "Bill to", "Rechnungsempfänger", "Kunde", "Nabywca",
  or the address window below the small sender line).
- briefkopf: the company or person name in the letterhead at the very top.
- fusszeile: the company name in the footer (register entry, managing
  director, bank account holder).
Copy only names. No addresses, no numbers. If unsure, use null.
)";

}  // namespace fendrel::llm::prompts
