#pragma once
// Records that cross module borders: processing and business state of a
// document, document types, OCR result, the model's verbatim answers, the
// parsed extraction, validation findings, stored rows and the structured
// readings of questions and chat commands.
//
// Every record is a plain struct with
//   Json to_json() const            all fields in declaration order, absent as null,
//                                   decimals as Decimal::to_scientific_string, dates as ISO text
//   static X from_json(const Json&) checks and converts like a lax record validator;
//                                   throws ValidationError naming the field
// and the four records the language model answers with also have
//   static Json json_schema()       the JSON Schema handed to the model.
//
// Fields fixed to a small set of texts are std::string checked against the
// lists below; named enumerations are enum classes.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::models {

using util::Decimal;
using util::Json;
using Date = std::chrono::year_month_day;

class ModelError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

// A value that is not one of the allowed ones (unknown status word or type).
class ValueError : public ModelError {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using ModelError::ModelError;
};

// A record that does not validate. field() is the path of the offending
// field ("line_items.1.quantity"), empty when the input as a whole is wrong.
class ValidationError : public ModelError {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  ValidationError(std::string record, std::string field, std::string reason);
  const std::string& record() const { return record_; }
  const std::string& field() const { return field_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string record_, field_, reason_;
};

// ---- dates and times --------------------------------------------------

std::string iso_date(const Date& d);  // "2024-01-31"
// "YYYY-MM-DD" (a date-and-time text at midnight is accepted too).
std::optional<Date> parse_iso_date(std::string_view text);

struct DateTime {
  Date date{};
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<int> utc_offset_minutes;  // absent: naive local or UTC text

  // "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.ffffff]]" or with "T", optional "Z"/"+HH:MM".
  static std::optional<DateTime> parse(std::string_view text);
  // "2024-01-31T10:00:00", ".ffffff" when microseconds are set, "Z" or "+01:00".
  std::string iso() const;
  bool operator==(const DateTime&) const = default;
};

// ---- enumerations -----------------------------------------------------

// Technical processing state (documents.status).
enum class DocumentStatus { PENDING, PROCESSED, NEEDS_REVIEW, FAILED };
// Business state a person sets (documents.workflow_status).
enum class WorkflowStatus { OPEN, PAID, SUBMITTED, DONE };
// The fixed document types.
enum class DocumentType {
  INCOMING_INVOICE,
  OUTGOING_INVOICE,
  INVOICE_UNRESOLVED,
  RECEIPT,
  EXPENSE,
  BANK_DOCUMENT,
  OTHER,
};

std::string_view to_string(DocumentStatus s);
std::string_view to_string(WorkflowStatus s);
std::string_view to_string(DocumentType t);
// Exact value lookup ("PAID"), nullopt for anything else.
std::optional<DocumentStatus> document_status_from(std::string_view text);
std::optional<WorkflowStatus> workflow_status_from(std::string_view text);
std::optional<DocumentType> document_type_from(std::string_view text);

inline constexpr std::array<DocumentType, 7> ALL_DOCUMENT_TYPES = {DocumentType::INCOMING_INVOICE,
                                                                   DocumentType::OUTGOING_INVOICE,
                                                                   DocumentType::INVOICE_UNRESOLVED,
                                                                   DocumentType::RECEIPT,
                                                                   DocumentType::EXPENSE,
                                                                   DocumentType::BANK_DOCUMENT,
                                                                   DocumentType::OTHER};

// Display labels of the business states.
inline constexpr std::array<std::pair<WorkflowStatus, std::string_view>, 4> WORKFLOW_LABELS = {{
    {WorkflowStatus::OPEN, "Offen"},
    {WorkflowStatus::PAID, "Bezahlt"},
    {WorkflowStatus::SUBMITTED, "Eingereicht"},
    {WorkflowStatus::DONE, "Erledigt"},
}};
// Words a person may type for a business state (already lower-case).
inline constexpr std::array<std::pair<std::string_view, WorkflowStatus>, 8> WORKFLOW_ALIASES = {{
    {"offen", WorkflowStatus::OPEN},
    {"open", WorkflowStatus::OPEN},
    {"bezahlt", WorkflowStatus::PAID},
    {"paid", WorkflowStatus::PAID},
    {"eingereicht", WorkflowStatus::SUBMITTED},
    {"submitted", WorkflowStatus::SUBMITTED},
    {"erledigt", WorkflowStatus::DONE},
    {"done", WorkflowStatus::DONE},
}};
std::string_view workflow_label(WorkflowStatus s);
// Trimmed, lower-cased and looked up in WORKFLOW_ALIASES.
// Throws ValueError "Unbekannter Status '<text>' (erlaubt: offen, bezahlt,
// eingereicht, erledigt)".
WorkflowStatus parse_workflow_status(std::string_view text);

// ---- document types: fixed and user-defined --------------------------

inline constexpr std::string_view PRAEFIX_EIGEN = "EIGEN_";
// Whether text is "EIGEN_" followed by 1 to 60 of A-Z, 0-9 and "_".
bool ist_typkennung(std::string_view text);

// Identifier of a user-defined document type ("EIGEN_MIETE").
class Typkennung {
 public:
  explicit Typkennung(std::string id);  // throws ValueError on a malformed id
  const std::string& value() const { return id_; }
  const std::string& name() const { return id_; }
  bool operator==(const Typkennung&) const = default;

 private:
  std::string id_;
};

// A document type as records carry it: fixed member or user-defined id.
// value() and name() are the same text either way.
class DocType {
 public:
  DocType(DocumentType t) : v_(t) {}           // NOLINT: implicit by design
  DocType(Typkennung t) : v_(std::move(t)) {}  // NOLINT
  std::string_view value() const;
  std::string_view name() const { return value(); }
  bool is_custom() const { return std::holds_alternative<Typkennung>(v_); }
  std::optional<DocumentType> fixed() const;
  bool operator==(const DocType&) const = default;
  bool operator==(DocumentType t) const { return fixed() == t; }

 private:
  std::variant<DocumentType, Typkennung> v_;
};

// A member name gives that member, a user-type id gives a Typkennung;
// anything else throws ValueError "Unbekannter Belegtyp: '<value>'".
DocType typkennung(std::string_view value);

// ---- allowed texts of the fixed-choice fields -------------------------

inline constexpr std::array<std::string_view, 4> OCR_ENGINES = {"text-layer", "tesseract",
                                                                "apple_vision", "mixed"};
inline constexpr std::array<std::string_view, 5> LLM_DOC_TYPES = {
    "invoice", "receipt", "bank_statement", "expense", "other"};
inline constexpr std::array<std::string_view, 3> LLM_DIRECTIONS = {"incoming", "outgoing",
                                                                   "unknown"};
inline constexpr std::array<std::string_view, 4> LLM_LANGUAGES = {"de", "en", "pl", "other"};
inline constexpr std::array<std::string_view, 2> ISSUE_SEVERITIES = {"warning", "info"};
inline constexpr std::array<std::string_view, 2> VALIDATION_STATUSES = {"OK", "WARNING"};
inline constexpr std::array<std::string_view, 10> QA_INTENTS = {
    "belege",   "datei_suche", "content_question", "freeform_sql",  "vat_summary",
    "expenses", "income",      "unpaid_invoices",  "top_suppliers", "document_search"};
inline constexpr std::array<std::string_view, 12> QA_ABSICHTEN = {
    "wann",  "wo",       "summe",    "anzahl",       "liste", "letzte",
    "erste", "groesste", "kleinste", "durchschnitt", "ust",   "offen"};
inline constexpr std::array<std::string_view, 3> QA_ZAHLUNGSARTEN = {"bar", "karte",
                                                                     "ueberweisung"};
inline constexpr std::array<std::string_view, 2> QA_RICHTUNGEN = {"ausgaben", "einnahmen"};
inline constexpr std::array<std::string_view, 3> QA_GRUPPIERUNGEN = {"monat", "jahr", "lieferant"};
inline constexpr std::array<std::string_view, 10> CHAT_AKTIONEN = {
    "frage",    "status", "verschieben", "schlagwort", "frist",
    "loeschen", "export", "verarbeiten", "postfach",   "unklar"};

// ---- records -------------------------------------------------------------

// The recognised text of one document.
struct OcrResult {
  std::string text;
  std::string engine;  // one of OCR_ENGINES
  std::optional<double> confidence;
  int64_t page_count = 1;
  // Character offset in `text` at which each page begins; empty for one part.
  std::vector<int64_t> page_offsets;

  Json to_json() const;
  static OcrResult from_json(const Json& j);
};

// The model's first-stage verdict.
struct LlmClassification {
  std::string doc_type;   // LLM_DOC_TYPES
  std::string direction;  // LLM_DIRECTIONS
  std::string language;   // LLM_LANGUAGES
  // 0.0 to 1.0; the key is required, but a null answer is accepted.
  std::optional<double> confidence;

  Json to_json() const;
  static LlmClassification from_json(const Json& j);
  static Json json_schema();
};

// One line item as the model read it (verbatim texts).
struct RawLineItem {
  std::optional<std::string> description, quantity, unit_price, net_amount, vat_rate, vat_amount,
      gross_amount;

  Json to_json() const;
  // Numbers in the answer are taken as their text ("12", "19.9"); flags fail.
  static RawLineItem from_json(const Json& j);
  static Json json_schema();
};

// The model's verbatim answer for one document.
struct RawExtraction {
  std::optional<std::string> document_date, invoice_number, supplier, customer, description,
      net_amount, vat_amount, gross_amount, vat_rate, currency, payment_due_date, payment_date,
      iban, tax_number, company_registration_number, country;
  std::vector<RawLineItem> line_items;

  Json to_json() const;
  static RawExtraction from_json(const Json& j);
  static Json json_schema();
};

// One parsed line item (table line_items).
struct LineItem {
  int64_t position = 0;  // 1-based position on the document
  std::optional<std::string> description;
  std::optional<Decimal> quantity, unit_price, net_amount;
  std::optional<std::string> vat_rate;  // the rate as written, e.g. "19"
  std::optional<Decimal> vat_amount, gross_amount;

  Json to_json() const;
  static LineItem from_json(const Json& j);
};

// The parsed, typed fields of a document.
struct Extraction {
  DocType document_type = DocumentType::OTHER;
  double confidence = 0.0;
  std::optional<std::string> language;
  std::optional<Date> document_date;
  std::optional<std::string> invoice_number, supplier, customer, description;
  std::optional<Decimal> net_amount, vat_amount, gross_amount;
  std::optional<std::string> vat_rate;
  std::string currency = "EUR";
  std::optional<Date> payment_due_date, payment_date;
  std::optional<std::string> iban, tax_number, company_registration_number, country;
  std::vector<LineItem> line_items;
  std::optional<std::string> model_name;        // the model that produced the values
  std::optional<std::string> erechnung_profil;  // profile of a taken-over e-invoice
  std::vector<std::string> erechnung_felder;    // fields taken over from it

  Json to_json() const;
  static Extraction from_json(const Json& j);

 protected:
  void write_fields(Json& j) const;
  void read_fields(const Json& j, const char* record);
};

// One coded finding of the arithmetic checks.
struct ValidationIssue {
  std::string code;                  // e.g. "LINE_VAT_MISMATCH"
  std::string severity = "warning";  // ISSUE_SEVERITIES
  std::optional<std::string> field;
  std::optional<int64_t> line_position;
  std::string message;

  // Exactly these five keys, absent values as null (extractions.validation_errors).
  Json to_json() const;
  static ValidationIssue from_json(const Json& j);
};

struct ValidationReport {
  std::string status;  // VALIDATION_STATUSES
  std::vector<ValidationIssue> issues;

  Json to_json() const;
  static ValidationReport from_json(const Json& j);
};

// One row of documents.
struct DocumentRecord {
  int64_t id = 0;
  std::string sha256;
  std::string file_name;
  std::string stored_path;
  std::string original_path;
  int64_t file_size = 0;
  DocumentStatus status = DocumentStatus::PENDING;
  std::vector<std::string> review_reasons;
  std::optional<int64_t> duplicate_of;
  std::optional<std::string> ocr_engine;
  std::optional<double> ocr_confidence;
  int64_t attempt_count = 0;
  std::optional<std::string> error;
  std::optional<DateTime> created_at, processed_at;
  std::string source = "ordner";
  std::optional<DateTime> deleted_at;  // set while in the trash
  WorkflowStatus workflow_status = WorkflowStatus::OPEN;
  bool folder_pinned = false;
  std::optional<std::string> beleg_art;
  std::optional<DateTime> filed_at;
  std::optional<std::string> ablage_ordner, kategorie, kategorie_quelle, kategorie_grund, datei_art,
      aufgenommen, kamera;
  std::optional<int64_t> bild_breite, bild_hoehe;
  std::optional<std::string> datum_quelle;
  int64_t drehung = 0;

  Json to_json() const;
  static DocumentRecord from_json(const Json& j);
};

// A stored extraction: the fields of Extraction, then these.
struct ExtractionRecord : Extraction {
  int64_t id = 0;
  int64_t document_id = 0;
  std::string validation_status = "OK";  // VALIDATION_STATUSES
  std::vector<ValidationIssue> validation_errors;
  std::optional<std::string> status_marker;
  std::optional<std::string> zahlungsart;  // payment kind code

  Json to_json() const;
  static ExtractionRecord from_json(const Json& j);
};

// The model's structured reading of a question.
struct QaIntent {
  std::string intent;                  // QA_INTENTS
  std::optional<std::string> absicht;  // QA_ABSICHTEN
  std::vector<std::string> phrasen;
  std::vector<std::string> woerter;
  std::optional<std::string> partei, kategorie, von, bis, betrag_min, betrag_max;
  std::optional<bool> bezahlt;
  std::optional<std::string> zahlungsart;  // QA_ZAHLUNGSARTEN
  std::optional<std::string> richtung;     // QA_RICHTUNGEN
  std::optional<std::string> gruppierung;  // QA_GRUPPIERUNGEN
  std::optional<int64_t> year, month, quarter;
  std::optional<std::string> supplier, min_amount, document_type, datei_art, datum;

  Json to_json() const;
  static QaIntent from_json(const Json& j);
  static Json json_schema();
};

// A command read from a chat message: selection criteria only.
struct ChatBefehl {
  std::string aktion;  // CHAT_AKTIONEN
  std::vector<int64_t> ids;
  std::optional<std::string> lieferant;
  std::optional<int64_t> jahr, monat;
  std::optional<std::string> typ, bearbeitung;
  bool nur_unbezahlt = false;
  std::optional<std::string> min_betrag, suchtext, ordner, wert;

  Json to_json() const;
  static ChatBefehl from_json(const Json& j);
  static Json json_schema();
};

// An answer to a question.
struct QaAnswer {
  std::string text;                                               // Markdown
  std::vector<std::pair<int64_t, std::string>> source_documents;  // (document id, label)
  std::optional<std::string> sql;
  std::vector<std::string> vorschlaege;
  std::optional<std::string> weg;  // the route the answer took
  std::optional<Json> anfrage;     // the parsed request (an object)

  Json to_json() const;
  static QaAnswer from_json(const Json& j);
};

// Parses JSON text and validates it as R; bad JSON is a ValidationError too.
template <class R>
R from_json_text(std::string_view text);

// Checks a record built in code by the same rules as from_json.
template <class R>
void validate(const R& record) {
  (void)R::from_json(record.to_json());
}

// nlohmann conversions, so that `Json j = record;` and `j.get<R>()` work.
#define FENDREL_MODELS_ADL(R)                                   \
  inline void to_json(Json& j, const R& r) { j = r.to_json(); } \
  inline void from_json(const Json& j, R& r) { r = R::from_json(j); }
FENDREL_MODELS_ADL(OcrResult)
FENDREL_MODELS_ADL(LlmClassification)
FENDREL_MODELS_ADL(RawLineItem)
FENDREL_MODELS_ADL(RawExtraction)
FENDREL_MODELS_ADL(LineItem)
FENDREL_MODELS_ADL(Extraction)
FENDREL_MODELS_ADL(ValidationIssue)
FENDREL_MODELS_ADL(ValidationReport)
FENDREL_MODELS_ADL(DocumentRecord)
FENDREL_MODELS_ADL(ExtractionRecord)
FENDREL_MODELS_ADL(QaIntent)
FENDREL_MODELS_ADL(ChatBefehl)
FENDREL_MODELS_ADL(QaAnswer)
#undef FENDREL_MODELS_ADL

}  // namespace fendrel::models
