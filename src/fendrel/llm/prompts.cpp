/*
 * Holds the system texts that tell the language model its role, its rules and, for the more open
 * tasks, worked examples. Each is a constant string sent as the instruction part of a call, while
 * the document or question travels separately as user text. The three field extraction prompts are
 * joined from their own opening and one shared block of rules when the program starts, so that
 * block must stay defined above them. Field names and fixed words in the texts have to agree with
 * the schemas and with the code that reads the answers, because the compiler cannot check them.
 */
#include "fendrel/llm/prompts.hpp"

namespace fendrel::llm::prompts {

// run_extraction compares the type words literally: "invoice", "receipt" and "expense" select a
// prompt and a record, and everything else takes the general one. Changing a word here without
// changing that comparison sends its documents down the general branch. Direction is seen from the
// owner's side, so the same invoice is incoming for the buyer and outgoing for the seller.
// "unknown" and "other" give the model a way out when it would otherwise have to guess.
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

// Appended to all three extraction prompts, so a change here affects invoices, receipts and other
// documents alike. Amounts and dates stay as printed strings: "1.234,56" must come back with its
// dot and comma, not as 1234.56. A slip that prints only "Summe 11,90" gives gross_amount "11,90"
// with net_amount and vat_amount null, since deriving either would put a number into the record
// that the document does not show. Some rules speak of fields that a smaller record leaves out,
// such as the IBAN for receipts.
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

// Goes with the full RawExtraction record. An invoice with positions at 7 % and 19 % has no single
// rate for its header, so the rates belong to the line items and the header stays null. The
// literal ends with a line break, so the shared rules begin on a line of their own; the other two
// joined prompts depend on the same break.
const std::string EXTRACT_INVOICE_SYSTEM = R"(You extract structured fields from an INVOICE (OCR text).
supplier = the party issuing the invoice; customer = the party being billed.
If the invoice lists several VAT rates, fill line_items per position and
leave the header vat_rate null.
)" + EXTRACT_RULES;

// Used for the type "expense" as well as "receipt", so its wording has to suit both. The receipt
// record still has invoice_number, and null is the expected answer where a till slip prints none.
// Customer is not among that record's fields.
const std::string EXTRACT_RECEIPT_SYSTEM = R"(You extract structured fields from a RECEIPT / till slip (OCR text).
supplier = the shop/merchant. Receipts often have no invoice number and no
customer, then use null. The total paid is the gross amount.
)" + EXTRACT_RULES;

// The fallback for bank statements, for "other" and for any type run_extraction does not name. Its
// record has customer and iban but no invoice_number, vat_rate or line_items, so the opening asks
// for basic fields only.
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

// The model only copies names by their place on the page; which of them is seller or buyer is
// deliberately kept out of the question. The three field names must equal the keys in
// parteien_gelesen_spec, because a key spelled differently there is read as missing and turns into
// an empty value without an error. The same name may rightly appear twice, for instance in
// letterhead and footer.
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

// Unstated fields stay empty so that a filter appears only where the user asked for one. For
// bezahlt this makes three states: true, false for unpaid, and null when payment is not mentioned.
// Periods become closed ranges, so May 2026 gives von "2026-05-01" and bis "2026-05-31", while
// "since March 2026" fills von alone and leaves the end open. File searches use datum for one
// exact day and year, month or quarter otherwise. Amounts stay as the user's own text, as in
// betrag_min "500". The examples repeat the field names, so a renamed field must be changed there
// too.
const std::string INTENT_SYSTEM = R"P(You read a question about the user's bookkeeping documents (German, English
or Polish) into one JSON object of the schema. The program checks every field
and computes the answer itself: you never compute, never answer the question
and never name document ids. Leave every field empty (null or []) that the
question does not state.

Rules:
- intent: "belege" is the default: when, where, how much, how many, which,
  the last, the largest, the average, VAT, unpaid. "content_question" when the
  question asks what a document says. "datei_suche" when it asks for files
  rather than bookkeeping (photos, screenshots, scans, spreadsheets) or when a
  picture was taken. "freeform_sql" only as the last resort.
- absicht (belege only): wann (dates), wo (shops), summe, anzahl, liste,
  letzte, erste, groesste, kleinste, durchschnitt, ust, offen.
- phrasen: word sequences the user put in quotes, copied exactly.
- woerter: the words naming the thing asked about: products, positions,
  items. Never filler words, the supplier, dates or amounts.
- partei: the supplier or customer as the user wrote it.
- kategorie: only when a group rather than a concrete item is asked for, one
  of software, hosting, miete, reise, kraftstoff, buero, telefon,
  versicherung, bewirtung, steuerberatung, werbung, fahrzeug, reinigung,
  ausruestung, porto, fortbildung, literatur, druck, gebuehren.
- von and bis: ISO dates (YYYY-MM-DD). A month runs from its first to its
  last day, a year from 01-01 to 12-31; "since" fills von only. Today's date
  is given only when the question names a relative period.
- betrag_min and betrag_max: euro amounts exactly as the user wrote them.
- bezahlt: true for only paid documents; false for unpaid, open or overdue.
- zahlungsart: bar, karte or ueberweisung. richtung: ausgaben or einnahmen.
- document_type: INCOMING_INVOICE, OUTGOING_INVOICE or RECEIPT, only when
  invoices or receipts are named.
- gruppierung: monat, jahr or lieferant, when the user asks per month, per
  year or per supplier.
- datei_suche: datei_art one or more of foto, screenshot, scan, dokument,
  text, tabelle, praesentation, bild, separated by commas; datum one ISO day
  when exactly one day is meant, otherwise year, month, quarter.

Examples:
- "Wann habe ich zuletzt Druckerpapier gekauft?" -> intent "belege",
  absicht "letzte", woerter ["druckerpapier"]
- "Wo kaufe ich meistens Kaffee?" -> intent "belege", absicht "wo",
  woerter ["kaffee"]
- "Was steht in der Rechnung über \"Wartung Heizung\"?" -> intent
  "content_question", phrasen ["Wartung Heizung"]
- "How much did I spend on software in 2025?" -> intent "belege", absicht
  "summe", kategorie "software", von "2025-01-01", bis "2025-12-31"
- "Ile faktur od Orlen od marca 2026?" -> intent "belege", absicht "anzahl",
  partei "Orlen", von "2026-03-01"
- "Belege über 500 Euro im Mai 2026" -> intent "belege", absicht "liste",
  betrag_min "500", von "2026-05-01", bis "2026-05-31"
- "Welche Rechnungen sind noch offen?" -> intent "belege", absicht "offen",
  bezahlt false, document_type "INCOMING_INVOICE"
- "Was habe ich bar bezahlt?" -> intent "belege", absicht "liste",
  zahlungsart "bar"
- "Einnahmen pro Monat 2025" -> intent "belege", absicht "summe", richtung
  "einnahmen", gruppierung "monat", von "2025-01-01", bis "2025-12-31"
- "Fotos vom 14. Juli 2025" -> intent "datei_suche", datei_art "foto",
  datum "2025-07-14"
- "Screenshots und Scans aus dem März 2026" -> intent "datei_suche",
  datei_art "screenshot,scan", year 2026, month 3
)P";

// Separates what selects the documents from what is to be done with them. In "Rechnungen aus 2025
// als bezahlt" the year is a filter and goes to jahr, while wert is "bezahlt"; in "in den Ordner
// Steuer 2025" the year is part of the folder name and jahr stays unset. Named documents become
// numbers, as in ids [12, 15], whereas min_betrag is text such as "100". A command without a
// recognisable target, like "Lösch das", is to come back as "unklar" instead of as a deletion with
// no selection.
const std::string BEFEHL_SYSTEM = R"P(You read one German chat message to a bookkeeping program into one JSON
object of the schema. Decide whether the user asks something or commands
something. The program resolves which documents a command hits; you only copy
the selection criteria.

Rules:
- aktion: "frage" for any question; then fill nothing else. A command is
  "status" (mark as paid, open, submitted or done), "verschieben" (move to a
  folder), "schlagwort" (tag), "frist" (set a deadline), "loeschen" (delete),
  "export", "verarbeiten" (process documents), "postfach" (fetch mail).
  A command too vague to act on is "unklar".
- ids: only numbers the user names as documents ("Beleg 12", "Rechnung 7",
  "#12"). A year is never an id. Otherwise leave ids empty and put the
  selection into lieferant, jahr, monat, typ, bearbeitung, nur_unbezahlt,
  min_betrag and suchtext.
- wert: only the target of the action (the status word, folder name, tag,
  date or month) as one short value; never a sentence, JSON or an
  explanation. Leave it empty when the user named none. A year can be both a
  filter and part of a target folder name.
- There is no field for a password or any other credential; never guess one.

Examples:
- "Wie viel habe ich 2025 für Miete bezahlt?" -> aktion "frage"
- "Markiere alle Rechnungen von Telekom aus 2025 als bezahlt" -> aktion
  "status", lieferant "Telekom", jahr 2025, wert "bezahlt"
- "Beleg 12 und #15 in den Ordner Steuer 2025 verschieben" -> aktion
  "verschieben", ids [12, 15], ordner "Steuer 2025", wert "Steuer 2025"
- "Alle unbezahlten Rechnungen über 100 Euro mit dringend verschlagworten"
  -> aktion "schlagwort", nur_unbezahlt true, min_betrag "100", wert
  "dringend"
- "Frist für Rechnung 7 auf 30.06.2026 setzen" -> aktion "frist", ids [7],
  wert "30.06.2026"
- "Lösch das" -> aktion "unklar"
)P";

// Amounts are whole cents, so 238,80 EUR is 23880, and the alias summe_cents keeps that unit
// visible in the result. BETWEEN works on the dates because 'YYYY-MM-DD' text sorts in calendar
// order. SQLite's LIKE ignores case for ASCII letters, so '%tank%' also finds "Tankstelle". The
// duplicate_of condition keeps a document held twice from being summed twice. In the last example
// the parentheses around the two payment_date tests matter: AND binds tighter than OR, so without
// them rows with an empty date would match whatever their type or status.
const std::string SQL_SYSTEM = R"P(You write one SQLite SELECT statement that answers a question about the
user's bookkeeping documents.

Tables:
- dok_aktiv (the documents not in the trash): id, file_name, status
  ('PENDING', 'PROCESSED', 'NEEDS_REVIEW', 'FAILED'), duplicate_of,
  workflow_status ('OPEN', 'PAID', 'SUBMITTED', 'DONE'), created_at.
- extractions: document_id (= dok_aktiv.id), document_type
  ('INCOMING_INVOICE', 'OUTGOING_INVOICE', 'INVOICE_UNRESOLVED', 'RECEIPT',
  'EXPENSE', 'BANK_DOCUMENT', 'OTHER'), document_date, invoice_number,
  supplier, customer, description, net_amount_cents, vat_amount_cents,
  gross_amount_cents, vat_rate, currency, payment_due_date, payment_date,
  iban.
- line_items: extraction_id (= extractions.id), position, description,
  quantity, net_amount_cents, vat_rate, vat_amount_cents,
  gross_amount_cents.
Amounts are integer cents; dates are 'YYYY-MM-DD' text.

Rules:
- Count only documents with status 'PROCESSED' and duplicate_of IS NULL.
- Every row about documents returns dok_aktiv.id and dok_aktiv.file_name.
- An empty payment_date means unpaid.
- Answer with the statement alone: no explanation, no code fences.
- Only SELECT: never PRAGMA, ATTACH or any statement that writes.

Examples:
- "Summe aller Tankbelege 2025" -> SELECT SUM(e.gross_amount_cents) AS
  summe_cents FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id
  WHERE d.status = 'PROCESSED' AND d.duplicate_of IS NULL AND
  e.description LIKE '%tank%' AND e.document_date BETWEEN '2025-01-01' AND
  '2025-12-31'
- "Welche Rechnungen von Hetzner gibt es?" -> SELECT d.id, d.file_name,
  e.document_date, e.gross_amount_cents FROM extractions e JOIN dok_aktiv d
  ON d.id = e.document_id WHERE d.status = 'PROCESSED' AND d.duplicate_of IS
  NULL AND e.supplier LIKE '%hetzner%'
- "Unbezahlte Eingangsrechnungen" -> SELECT d.id, d.file_name,
  e.gross_amount_cents FROM extractions e JOIN dok_aktiv d ON d.id =
  e.document_id WHERE d.status = 'PROCESSED' AND d.duplicate_of IS NULL AND
  e.document_type = 'INCOMING_INVOICE' AND (e.payment_date IS NULL OR
  e.payment_date = '')
)P";

// The figures arrive finished and the model only puts them into a sentence, so "238,80 EUR" keeps
// its comma even in an English answer. The raw string needs its P delimiter: the first example
// contains a closing parenthesis directly followed by a quotation mark, which would end a plain
// raw string in the middle of the text.
const std::string ANSWER_SYSTEM = R"P(You answer a question about the user's bookkeeping documents from the
figures and rows given below the question, and from nothing else.

Rules:
- Answer concisely in the language of the question.
- Copy every number exactly as given; never compute, round or convert.
- Cite the source documents by their file names.
- If no rows match, say so plainly.

Examples:
- Question "Wie viel habe ich 2025 für Hosting ausgegeben?", figures
  "Summe: 238,80 EUR (12 Belege)" -> "2025 hast du 238,80 EUR für Hosting
  ausgegeben (12 Belege)."
- Question "Which invoices from Hetzner are there?", rows
  "hetzner_2026-01.pdf; hetzner_2026-02.pdf" -> "There are two: hetzner_2026-01.pdf
  and hetzner_2026-02.pdf."
- Question "Gibt es Belege von Müller?", no rows -> "Dazu habe ich keine
  Belege gefunden."
)P";

// The fact block is the only source for numbers, names and forms of address, so whatever the mail
// should say must be put there first. "Zeitraum: März 2026" and "Belege: 14" lead to the subject
// "Betreff: Belege März 2026" and a body that mentions 14 attached documents. The subject comes
// first with a fixed prefix, which sets it apart from the body in what is otherwise plain text.
// Open questions are mentioned only when the block lists them.
const std::string EMAIL_SYSTEM = R"P(You write a short, friendly and businesslike German e-mail to the user's
accountant from the fact block below.

Rules:
- Take every number from the fact block and copy it verbatim.
- Write the subject line first, beginning with "Betreff: ", then the body.
- Take salutation, closing, addressee and sender verbatim from the fact block.
- Mention that the listed documents are attached.
- Output only the final mail.

Examples:
- Fact block "Anrede: Sehr geehrte Frau Beispiel, / Zeitraum: März 2026 /
  Belege: 14 / Gruß: Mit freundlichen Grüßen / Absender: Anna Muster" ->
  "Betreff: Belege März 2026" followed by "Sehr geehrte Frau Beispiel," and a
  body naming March 2026 and the 14 attached documents, ending with "Mit
  freundlichen Grüßen" and "Anna Muster".
- Fact block with "Offene Fragen: Rechnung 2026-031 ohne Leistungsdatum" ->
  the body names this open question in one sentence, nothing more.
)P";

}  // namespace fendrel::llm::prompts
