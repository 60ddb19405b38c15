/*
 * Pins how the record types are read from JSON, written back and rejected when a value does not
 * fit. Most tests follow one path: from_json builds a record, single fields are compared, and
 * to_json must give the same document again. Bad input has to raise ValidationError with the
 * dotted path of the field, so those tests catch the error and look inside instead of only
 * expecting a throw. Schemas and several outputs are compared as text, which makes key order,
 * spacing and escaping part of what is tested.
 */
#include "fendrel/core/models.hpp"

#include <gtest/gtest.h>

namespace fendrel::models {
namespace {

using namespace std::chrono;
using util::dumps;

// The answer formats handed to the model, byte for byte.
TEST(ModelsSchema, ExactJsonSchemas) {
  struct Case {
    const char* name;
    Json schema;
    const char* expected;
  };
  // The expected texts are cut at a fixed width, often inside a word: "o and utgoing" join to
  // "outgoing". A space added at a cut would become part of the text. An optional field reads as a
  // choice between its type and null with default null, and only fields without a default are
  // listed under "required".
  const Case cases[] = {
      {"LlmClassification", LlmClassification::json_schema(),
       R"J({"properties": {"doc_type": {"enum": ["invoice", "receipt", "bank_statement", "expense",)J"
       R"J( "other"], "title": "Doc Type", "type": "string"}, "direction": {"enum": ["incoming", "o)J"
       R"J(utgoing", "unknown"], "title": "Direction", "type": "string"}, "language": {"enum": ["de)J"
       R"J(", "en", "pl", "other"], "title": "Language", "type": "string"}, "confidence": {"maximum)J"
       R"J(": 1.0, "minimum": 0.0, "title": "Confidence", "type": "number"}}, "required": ["doc_typ)J"
       R"J(e", "direction", "language", "confidence"], "title": "LlmClassification", "type": "objec)J"
       R"J(t"})J"},
      {"RawExtraction", RawExtraction::json_schema(),
       R"J({"$defs": {"RawLineItem": {"properties": {"description": {"anyOf": [{"type": "string"}, )J"
       R"J({"type": "null"}], "default": null, "title": "Description"}, "quantity": {"anyOf": [{"ty)J"
       R"J(pe": "string"}, {"type": "null"}], "default": null, "title": "Quantity"}, "unit_price": )J"
       R"J({"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "title": "Unit Price")J"
       R"J(}, "net_amount": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "tit)J"
       R"J(le": "Net Amount"}, "vat_rate": {"anyOf": [{"type": "string"}, {"type": "null"}], "defau)J"
       R"J(lt": null, "title": "Vat Rate"}, "vat_amount": {"anyOf": [{"type": "string"}, {"type": ")J"
       R"J(null"}], "default": null, "title": "Vat Amount"}, "gross_amount": {"anyOf": [{"type": "s)J"
       R"J(tring"}, {"type": "null"}], "default": null, "title": "Gross Amount"}}, "title": "RawLin)J"
       R"J(eItem", "type": "object"}}, "properties": {"document_date": {"anyOf": [{"type": "string")J"
       R"J(}, {"type": "null"}], "default": null, "title": "Document Date"}, "invoice_number": {"an)J"
       R"J(yOf": [{"type": "string"}, {"type": "null"}], "default": null, "title": "Invoice Number")J"
       R"J(}, "supplier": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "title)J"
       R"J(": "Supplier"}, "customer": {"anyOf": [{"type": "string"}, {"type": "null"}], "default":)J"
       R"J( null, "title": "Customer"}, "description": {"anyOf": [{"type": "string"}, {"type": "nul)J"
       R"J(l"}], "default": null, "title": "Description"}, "net_amount": {"anyOf": [{"type": "strin)J"
       R"J(g"}, {"type": "null"}], "default": null, "title": "Net Amount"}, "vat_amount": {"anyOf":)J"
       R"J( [{"type": "string"}, {"type": "null"}], "default": null, "title": "Vat Amount"}, "gross)J"
       R"J(_amount": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "title": "G)J"
       R"J(ross Amount"}, "vat_rate": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": )J"
       R"J(null, "title": "Vat Rate"}, "currency": {"anyOf": [{"type": "string"}, {"type": "null"}])J"
       R"J(, "default": null, "title": "Currency"}, "payment_due_date": {"anyOf": [{"type": "string)J"
       R"J("}, {"type": "null"}], "default": null, "title": "Payment Due Date"}, "payment_date": {")J"
       R"J(anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "title": "Payment Date")J"
       R"J(}, "iban": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "title": ")J"
       R"J(Iban"}, "tax_number": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null,)J"
       R"J( "title": "Tax Number"}, "company_registration_number": {"anyOf": [{"type": "string"}, {)J"
       R"J("type": "null"}], "default": null, "title": "Company Registration Number"}, "country": {)J"
       R"J("anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "title": "Country"}, ")J"
       R"J(line_items": {"items": {"$ref": "#/$defs/RawLineItem"}, "title": "Line Items", "type": ")J"
       R"J(array"}}, "title": "RawExtraction", "type": "object"})J"},
      {"QaIntent", QaIntent::json_schema(),
       R"J({"properties": {"intent": {"enum": ["belege", "datei_suche", "content_question", "freefo)J"
       R"J(rm_sql", "vat_summary", "expenses", "income", "unpaid_invoices", "top_suppliers", "docum)J"
       R"J(ent_search"], "title": "Intent", "type": "string"}, "absicht": {"anyOf": [{"enum": ["wan)J"
       R"J(n", "wo", "summe", "anzahl", "liste", "letzte", "erste", "groesste", "kleinste", "durchs)J"
       R"J(chnitt", "ust", "offen"], "type": "string"}, {"type": "null"}], "default": null, "title")J"
       R"J(: "Absicht"}, "phrasen": {"items": {"type": "string"}, "title": "Phrasen", "type": "arra)J"
       R"J(y"}, "woerter": {"items": {"type": "string"}, "title": "Woerter", "type": "array"}, "par)J"
       R"J(tei": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "title": "Parte)J"
       R"J(i"}, "kategorie": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "ti)J"
       R"J(tle": "Kategorie"}, "von": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": )J"
       R"J(null, "title": "Von"}, "bis": {"anyOf": [{"type": "string"}, {"type": "null"}], "default)J"
       R"J(": null, "title": "Bis"}, "betrag_min": {"anyOf": [{"type": "string"}, {"type": "null"}])J"
       R"J(, "default": null, "title": "Betrag Min"}, "betrag_max": {"anyOf": [{"type": "string"}, )J"
       R"J({"type": "null"}], "default": null, "title": "Betrag Max"}, "bezahlt": {"anyOf": [{"type)J"
       R"J(": "boolean"}, {"type": "null"}], "default": null, "title": "Bezahlt"}, "zahlungsart": {)J"
       R"J("anyOf": [{"enum": ["bar", "karte", "ueberweisung"], "type": "string"}, {"type": "null"})J"
       R"J(], "default": null, "title": "Zahlungsart"}, "richtung": {"anyOf": [{"enum": ["ausgaben")J"
       R"J(, "einnahmen"], "type": "string"}, {"type": "null"}], "default": null, "title": "Richtun)J"
       R"J(g"}, "gruppierung": {"anyOf": [{"enum": ["monat", "jahr", "lieferant"], "type": "string")J"
       R"J(}, {"type": "null"}], "default": null, "title": "Gruppierung"}, "year": {"anyOf": [{"typ)J"
       R"J(e": "integer"}, {"type": "null"}], "default": null, "title": "Year"}, "month": {"anyOf":)J"
       R"J( [{"type": "integer"}, {"type": "null"}], "default": null, "title": "Month"}, "quarter":)J"
       R"J( {"anyOf": [{"type": "integer"}, {"type": "null"}], "default": null, "title": "Quarter"})J"
       R"J(, "supplier": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "title")J"
       R"J(: "Supplier"}, "min_amount": {"anyOf": [{"type": "string"}, {"type": "null"}], "default")J"
       R"J(: null, "title": "Min Amount"}, "document_type": {"anyOf": [{"type": "string"}, {"type":)J"
       R"J( "null"}], "default": null, "title": "Document Type"}, "datei_art": {"anyOf": [{"type": )J"
       R"J("string"}, {"type": "null"}], "default": null, "title": "Datei Art"}, "datum": {"anyOf":)J"
       R"J( [{"type": "string"}, {"type": "null"}], "default": null, "title": "Datum"}}, "required")J"
       R"J(: ["intent"], "title": "QaIntent", "type": "object"})J"},
      {"ChatBefehl", ChatBefehl::json_schema(),
       R"J({"properties": {"aktion": {"enum": ["frage", "status", "verschieben", "schlagwort", "fri)J"
       R"J(st", "loeschen", "export", "verarbeiten", "postfach", "unklar"], "title": "Aktion", "typ)J"
       R"J(e": "string"}, "ids": {"items": {"type": "integer"}, "title": "Ids", "type": "array"}, ")J"
       R"J(lieferant": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "title": )J"
       R"J("Lieferant"}, "jahr": {"anyOf": [{"type": "integer"}, {"type": "null"}], "default": null)J"
       R"J(, "title": "Jahr"}, "monat": {"anyOf": [{"type": "integer"}, {"type": "null"}], "default)J"
       R"J(": null, "title": "Monat"}, "typ": {"anyOf": [{"type": "string"}, {"type": "null"}], "de)J"
       R"J(fault": null, "title": "Typ"}, "bearbeitung": {"anyOf": [{"type": "string"}, {"type": "n)J"
       R"J(ull"}], "default": null, "title": "Bearbeitung"}, "nur_unbezahlt": {"default": false, "t)J"
       R"J(itle": "Nur Unbezahlt", "type": "boolean"}, "min_betrag": {"anyOf": [{"type": "string"},)J"
       R"J( {"type": "null"}], "default": null, "title": "Min Betrag"}, "suchtext": {"anyOf": [{"ty)J"
       R"J(pe": "string"}, {"type": "null"}], "default": null, "title": "Suchtext"}, "ordner": {"an)J"
       R"J(yOf": [{"type": "string"}, {"type": "null"}], "default": null, "title": "Ordner"}, "wert)J"
       R"J(": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "title": "Wert"}},)J"
       R"J( "required": ["aktion"], "title": "ChatBefehl", "type": "object"})J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the written text and not the parsed value, so reordering the fields of a record
    // fails here even if the schema means the same.
    EXPECT_EQ(dumps(c.schema), c.expected);
  }
}

TEST(ModelsVerbatim, NumbersInTheAnswerBecomeText) {
  // Text fields accept JSON numbers and keep them as short text. 19.90 turns into "19.9" because a
  // parsed number no longer knows its trailing zero, while 100.0 keeps ".0" and stays apart from
  // the whole number 10. The unknown key "extra" is ignored.
  auto raw = RawExtraction::from_json(Json::parse(
      R"({"gross_amount": 12.5, "net_amount": 10, "currency": "EUR", "vat_rate": 19.90,
          "vat_amount": 100.0, "iban": 1e-05, "extra": 7,
          "line_items": [{"quantity": 2, "unit_price": 19.90, "description": "Tee"}]})"));
  EXPECT_EQ(raw.gross_amount, "12.5");
  EXPECT_EQ(raw.net_amount, "10");
  EXPECT_EQ(raw.currency, "EUR");
  EXPECT_EQ(raw.vat_rate, "19.9");
  EXPECT_EQ(raw.vat_amount, "100.0");
  EXPECT_EQ(raw.iban, "1e-05");
  EXPECT_FALSE(raw.supplier.has_value());
  ASSERT_EQ(raw.line_items.size(), 1u);
  EXPECT_EQ(raw.line_items[0].quantity, "2");
  EXPECT_EQ(raw.line_items[0].unit_price, "19.9");
  EXPECT_EQ(raw.line_items[0].description, "Tee");
  // After the first reading the numbers are text, so a second pass must change nothing.
  EXPECT_EQ(RawExtraction::from_json(raw.to_json()).to_json(), raw.to_json());
}

// Unlike numbers, true, false, lists and objects are not turned into text.
TEST(ModelsVerbatim, FlagsAndStructuresInTextFieldsFail) {
  // The path counts list items from 0, so the second line item gives "line_items.1.quantity". If
  // the document itself is not an object, there is no field to name and the path is empty.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"supplier": true})", "supplier"},
      {R"({"supplier": ["a"]})", "supplier"},
      {R"({"line_items": [{"quantity": "1"}, {"quantity": false}]})", "line_items.1.quantity"},
      {R"({"line_items": {"quantity": "1"}})", "line_items"},
      {R"([1, 2])", ""},
  };
  for (const auto& [text, field] : cases) {
    SCOPED_TRACE(text);
    try {
      from_json_text<RawExtraction>(text);
      // Reached only if no error was thrown; without it, input accepted by mistake would let the
      // case pass.
      ADD_FAILURE() << "validated";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.field(), field);
      // The record named is the outermost one, even when the fault lies in a line item.
      EXPECT_EQ(e.record(), "RawExtraction");
    }
  }
  // JSON that breaks off raises the same ValidationError, so a caller of from_json_text need not
  // catch a parser error as well.
  EXPECT_THROW(from_json_text<RawExtraction>("{\"supplier\": "), ValidationError);
}

TEST(ModelsDocumentType, TypkennungAcceptsMembersAndUserTypes) {
  // A name from the fixed list becomes that member and does not count as custom.
  DocType fixed = typkennung("RECEIPT");
  EXPECT_EQ(fixed, DocumentType::RECEIPT);
  EXPECT_FALSE(fixed.is_custom());

  // A type with the prefix EIGEN_ is kept as its text: value and name are equal, and fixed() is
  // empty because no member matches.
  auto e = Extraction::from_json(Json{{"document_type", "EIGEN_MIETE"}, {"confidence", 0.5}});
  EXPECT_TRUE(e.document_type.is_custom());
  EXPECT_EQ(e.document_type.value(), "EIGEN_MIETE");
  EXPECT_EQ(e.document_type.name(), "EIGEN_MIETE");
  EXPECT_FALSE(e.document_type.fixed().has_value());

  // Up to 60 characters may follow the prefix; the 61st makes it invalid.
  EXPECT_TRUE(ist_typkennung("EIGEN_" + std::string(60, 'A')));
  EXPECT_FALSE(ist_typkennung("EIGEN_" + std::string(61, 'A')));
  // Nothing is trimmed or changed to upper case: a trailing space, lower case and a letter outside
  // ASCII all fail, and so does the bare prefix.
  for (const char* bad :
       {"EIGEN_", "eigen_miete", "invoice", "EIGEN_MIETE ", "EIGEN_MIETÉ", "receipt", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(typkennung(bad), ValueError);
    try {
      // The same bad word gives ValueError when converted directly, but ValidationError with the
      // field name when it arrives inside a record.
      Extraction::from_json(Json{{"document_type", bad}, {"confidence", 0.5}});
      ADD_FAILURE() << "validated";
    } catch (const ValidationError& err) {
      EXPECT_EQ(err.field(), "document_type");
      EXPECT_NE(std::string(err.what()).find("Unbekannter Belegtyp: '" + std::string(bad) + "'"),
                std::string::npos);
    }
  }
  // The type checks its text on construction too, so an invalid one cannot be made by going past
  // typkennung.
  EXPECT_THROW(Typkennung("EIGEN_"), ValueError);
}

TEST(ModelsClassification, ConfidenceBoundsAndNull) {
  // A discarded value stands for leaving the key out, because null is a case of its own here.
  auto make = [](Json confidence) {
    Json j = {{"doc_type", "invoice"}, {"direction", "incoming"}, {"language", "de"}};
    if (!confidence.is_discarded()) j["confidence"] = confidence;
    return j;
  };
  // An explicit null is accepted and leaves confidence empty, although the schema asks for a
  // number. Leaving the key out is an error, as the last value in the loop below shows.
  EXPECT_FALSE(LlmClassification::from_json(make(nullptr)).confidence.has_value());
  // A whole number is accepted for the fraction, and both bounds, 0 and 1, belong to the range.
  EXPECT_EQ(LlmClassification::from_json(make(1)).confidence, 1.0);
  EXPECT_EQ(LlmClassification::from_json(make(0.0)).confidence, 0.0);
  for (Json bad : {Json(1.2), Json(-0.01), Json("hoch"), Json(Json::value_t::discarded)}) {
    SCOPED_TRACE(bad.dump());
    try {
      LlmClassification::from_json(make(bad));
      ADD_FAILURE() << "validated";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.field(), "confidence");
    }
  }
  Json wrong = make(0.5);
  // "fr" is outside the listed languages; it is not mapped to "other".
  wrong["language"] = "fr";
  EXPECT_THROW(LlmClassification::from_json(wrong), ValidationError);
}

TEST(ModelsWorkflow, ParseStatusWordsAndLabels) {
  // German and English words are accepted in any case, with white space around them removed. The
  // last literal is split because E is a hex digit: written in one piece, \xa0E would be read as a
  // single escape. Its two ends are a no-break space and an em space, which trimming ASCII white
  // space alone would leave in place.
  const std::pair<const char*, WorkflowStatus> cases[] = {
      {" Bezahlt ", WorkflowStatus::PAID},
      {"offen", WorkflowStatus::OPEN},
      {"OPEN", WorkflowStatus::OPEN},
      {"paid", WorkflowStatus::PAID},
      {"Eingereicht", WorkflowStatus::SUBMITTED},
      {"submitted", WorkflowStatus::SUBMITTED},
      {"erledigt\n", WorkflowStatus::DONE},
      {"Done", WorkflowStatus::DONE},
      {"\xc2\xa0"
       "ERLEDIGT\xe2\x80\x83",
       WorkflowStatus::DONE},  // Unicode white space
  };
  for (const auto& [text, status] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_workflow_status(text), status);
  }
  try {
    // Punctuation is not trimmed, so the word does not match. The message repeats the input and
    // offers the German words, though English ones work too.
    parse_workflow_status("bezahlt!");
    ADD_FAILURE() << "parsed";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Unbekannter Status 'bezahlt!' (erlaubt: offen, bezahlt, eingereicht, erledigt)");
  }
  // Empty input is an error, not a default of open.
  EXPECT_THROW(parse_workflow_status(""), ValueError);
  EXPECT_EQ(workflow_label(WorkflowStatus::OPEN), "Offen");
  EXPECT_EQ(workflow_label(WorkflowStatus::PAID), "Bezahlt");
  EXPECT_EQ(workflow_label(WorkflowStatus::SUBMITTED), "Eingereicht");
  EXPECT_EQ(workflow_label(WorkflowStatus::DONE), "Erledigt");
}

// A filled invoice for the tests below. The amounts have different scales on purpose, and currency
// is left unset so that its default shows up in the output.
Extraction sample_extraction() {
  Extraction e;
  e.document_type = DocumentType::INCOMING_INVOICE;
  e.confidence = 0.9;
  e.document_date = 2024y / March / 5;
  e.supplier = "M\xc3\xbcller GmbH";
  e.net_amount = Decimal::from_string("100.00");
  e.vat_amount = Decimal::from_string("19.00");
  e.gross_amount = Decimal::from_string("119.00");
  e.vat_rate = "19";
  LineItem li;
  li.position = 1;
  li.description = "Beratung";
  li.quantity = Decimal(2);
  // Three decimals, and an exponent in the gross amount, show whether an amount is written as it
  // was given or brought to a common form.
  li.unit_price = Decimal::from_string("50.000");
  li.gross_amount = Decimal::from_string("1E+2");
  e.line_items.push_back(li);
  e.erechnung_felder = {"supplier"};
  return e;
}

TEST(ModelsExtraction, JsonFormFieldOrderAndRoundTrip) {
  Extraction e = sample_extraction();
  const std::string expected =
      R"({"document_type": "INCOMING_INVOICE", "confidence": 0.9, "language": null, )"
      R"("document_date": "2024-03-05", "invoice_number": null, "supplier": "M\u00fcller GmbH", )"
      R"("customer": null, "description": null, "net_amount": "100.00", "vat_amount": "19.00", )"
      R"("gross_amount": "119.00", "vat_rate": "19", "currency": "EUR", "payment_due_date": null, )"
      R"("payment_date": null, "iban": null, "tax_number": null, )"
      R"("company_registration_number": null, "country": null, "line_items": [{"position": 1, )"
      R"("description": "Beratung", "quantity": "2", "unit_price": "50.000", "net_amount": null, )"
      R"("vat_rate": null, "vat_amount": null, "gross_amount": "1E+2"}], "model_name": null, )"
      R"("erechnung_profil": null, "erechnung_felder": ["supplier"]})";
  EXPECT_EQ(dumps(e.to_json()), expected);

  Extraction back = from_json_text<Extraction>(expected);
  EXPECT_EQ(dumps(back.to_json()), expected);
  EXPECT_EQ(back.gross_amount->to_string(), "119.00");  // the scale survives
  // Decimals compare by value, so 1E+2 equals 100, while its text form is kept, as the equal
  // output above shows.
  EXPECT_EQ(back.line_items[0].gross_amount, Decimal(100));
  EXPECT_EQ(back.document_date, 2024y / March / 5);

  // Amounts given as numbers are read exactly as their shortest text.
  Json j = e.to_json();
  // 119.1 has no exact binary form, so going through its shortest text is what keeps stray digits
  // out of the amount.
  j["gross_amount"] = 119.1;
  j["net_amount"] = 100;
  auto numeric = Extraction::from_json(j);
  EXPECT_EQ(numeric.gross_amount->to_string(), "119.1");
  EXPECT_EQ(numeric.net_amount->to_string(), "100");
}

TEST(ModelsExtraction, RecordFieldsFollowTheExtraction) {
  ExtractionRecord r;
  // Assigns just the Extraction part of the record; the fields the record adds keep their values
  // and are set below.
  static_cast<Extraction&>(r) = sample_extraction();
  r.id = 7;
  r.document_id = 3;
  r.validation_status = "WARNING";
  ValidationIssue issue;
  issue.code = "LINE_VAT_MISMATCH";
  issue.line_position = 1;
  r.validation_errors.push_back(issue);
  r.zahlungsart = "ueberweisung";
  Json j = r.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // An Extraction writes 23 keys and the record adds 6, which makes 29. Index 22 is therefore the
  // last inherited key and 23 the first added one.
  ASSERT_EQ(keys.size(), 29u);
  EXPECT_EQ(keys[22], "erechnung_felder");
  // status_marker and the others must follow in this order; status_marker was not set, yet its key
  // is written.
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 23, keys.end()),
            (std::vector<std::string>{"id", "document_id", "validation_status", "validation_errors",
                                      "status_marker", "zahlungsart"}));
  auto back = ExtractionRecord::from_json(j);
  EXPECT_EQ(back.to_json(), j);
  // Fields the issue was not given come out with their defaults: severity "warning", field null
  // and an empty message.
  EXPECT_EQ(dumps(back.validation_errors[0].to_json()),
            R"({"code": "LINE_VAT_MISMATCH", "severity": "warning", "field": null, )"
            R"("line_position": 1, "message": ""})");
  // document_id has no default, so a record without it cannot be read.
  j.erase("document_id");
  EXPECT_THROW(ExtractionRecord::from_json(j), ValidationError);
}

TEST(ModelsDocumentRecord, DefaultsTimestampsAndRoundTrip) {
  // Gives 11 fields in the forms a stored row may have, such as 1 for a flag and a space between
  // date and time. The other fields have to take their defaults.
  Json row = {{"id", 4},
              {"sha256", std::string(64, 'a')},
              {"file_name", "rechnung.pdf"},
              {"stored_path", "belege/2024/rechnung.pdf"},
              {"original_path", "/home/a/rechnung.pdf"},
              {"file_size", 1234},
              {"status", "NEEDS_REVIEW"},
              {"review_reasons", Json::array({"iban_geaendert"})},
              {"created_at", "2024-01-31 10:00:00"},
              {"deleted_at", "2024-02-01T08:30:15.5Z"},
              {"folder_pinned", 1}};
  auto d = DocumentRecord::from_json(row);
  EXPECT_EQ(d.status, DocumentStatus::NEEDS_REVIEW);
  EXPECT_EQ(d.workflow_status, WorkflowStatus::OPEN);
  EXPECT_EQ(d.source, "ordner");
  EXPECT_EQ(d.attempt_count, 0);
  EXPECT_EQ(d.drehung, 0);
  EXPECT_TRUE(d.folder_pinned);
  ASSERT_TRUE(d.created_at.has_value());
  // The space becomes T, and no zone is added where the text had none.
  EXPECT_EQ(d.created_at->iso(), "2024-01-31T10:00:00");
  // A fraction is filled up to six digits, so .5 becomes .500000, and the Z is kept.
  EXPECT_EQ(d.deleted_at->iso(), "2024-02-01T08:30:15.500000Z");
  Json j = d.to_json();
  // All 32 fields are written, although the row gave just 11.
  EXPECT_EQ(j.size(), 32u);
  EXPECT_EQ(j["status"], "NEEDS_REVIEW");
  EXPECT_EQ(j["workflow_status"], "OPEN");
  EXPECT_EQ(DocumentRecord::from_json(j).to_json(), j);
}

TEST(ModelsValidation, FailuresNameTheField) {
  // The smallest document that validates. The cases below change one key each, so the error can
  // only come from that key. The short sha256 shows that its length is not checked.
  Json doc = {{"id", 1},
              {"sha256", "ab"},
              {"file_name", "a.pdf"},
              {"stored_path", "a.pdf"},
              {"original_path", "a.pdf"},
              {"file_size", 1},
              {"status", "PENDING"}};
  struct Case {
    const char* key;
    Json value;  // discarded: remove the key
    const char* field;
  };
  // A field with a default may be missing but not null, as source shows. workflow_status takes the
  // member name, such as OPEN, and not the German word that parse_workflow_status accepts. "DONE"
  // is a workflow status, not a document status. A flag may be 1, as in the test above, but not 2.
  const Case doc_cases[] = {
      {"sha256", Json(Json::value_t::discarded), "sha256"},
      {"status", "DONE", "status"},
      {"status", nullptr, "status"},
      {"file_size", 3.5, "file_size"},
      {"file_size", "12a", "file_size"},
      {"source", nullptr, "source"},
      {"workflow_status", "offen", "workflow_status"},
      {"created_at", "31.01.2024", "created_at"},
      {"review_reasons", Json::array({1}), "review_reasons.0"},
      {"folder_pinned", 2, "folder_pinned"},
  };
  for (const auto& c : doc_cases) {
    SCOPED_TRACE(c.key);
    // Starts from a fresh copy, so a change does not carry over into the next case.
    Json j = doc;
    if (c.value.is_discarded()) {
      j.erase(c.key);
    } else {
      j[c.key] = c.value;
    }
    try {
      DocumentRecord::from_json(j);
      ADD_FAILURE() << "validated";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.field(), c.field);
      EXPECT_EQ(e.record(), "DocumentRecord");
    }
  }
  Json ex = {{"document_type", "RECEIPT"}, {"confidence", 0.7}};
  // February 30 has the right shape but does not exist. Amounts need a point instead of a comma,
  // and NaN is refused although it looks like a number to many parsers. A line item needs its
  // position, and a fault inside it is reported with the item's index.
  const Case ex_cases[] = {
      {"document_date", "2024-02-30", "document_date"},
      {"gross_amount", "12,50", "gross_amount"},
      {"gross_amount", "NaN", "gross_amount"},
      {"gross_amount", true, "gross_amount"},
      {"currency", nullptr, "currency"},
      {"confidence", Json(Json::value_t::discarded), "confidence"},
      {"line_items", Json::parse(R"([{"position": 1, "quantity": "x"}])"), "line_items.0.quantity"},
      {"line_items", Json::parse(R"([{"description": "ohne Position"}])"), "line_items.0.position"},
  };
  for (const auto& c : ex_cases) {
    SCOPED_TRACE(c.key);
    Json j = ex;
    if (c.value.is_discarded()) {
      j.erase(c.key);
    } else {
      j[c.key] = c.value;
    }
    try {
      Extraction::from_json(j);
      ADD_FAILURE() << "validated";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.field(), c.field);
    }
  }
  // Records built in code are checked by the same rules.
  ValidationIssue issue;
  // The severity starts as "warning", and "info" is accepted too, but "error" is not a known word.
  // validate applies this to a record that did not come from JSON.
  issue.code = "X";
  issue.severity = "error";
  EXPECT_THROW(validate(issue), ValidationError);
  issue.severity = "info";
  EXPECT_NO_THROW(validate(issue));
}

TEST(ModelsQa, IntentCommandAndAnswer) {
  // Only intent is required. Fields left out become empty, so woerter is an empty list and not an
  // error.
  auto intent = from_json_text<QaIntent>(
      R"({"intent": "expenses", "absicht": "summe", "phrasen": ["Tankstelle"], "year": 2024,
          "bezahlt": true, "gruppierung": "monat"})");
  EXPECT_EQ(intent.intent, "expenses");
  EXPECT_EQ(intent.absicht, "summe");
  EXPECT_EQ(intent.year, 2024);
  EXPECT_EQ(intent.bezahlt, true);
  EXPECT_TRUE(intent.woerter.empty());
  EXPECT_EQ(QaIntent::from_json(intent.to_json()).to_json(), intent.to_json());
  // A word outside the fixed list is an error for an optional field as well; it is not turned into
  // null.
  EXPECT_THROW(from_json_text<QaIntent>(R"({"intent": "expenses", "absicht": "warum"})"),
               ValidationError);
  EXPECT_THROW(from_json_text<QaIntent>(R"({"absicht": "summe"})"), ValidationError);

  auto cmd =
      from_json_text<ChatBefehl>(R"({"aktion": "status", "ids": [3, 4], "wert": "bezahlt"})");
  EXPECT_EQ(cmd.ids, (std::vector<int64_t>{3, 4}));
  EXPECT_FALSE(cmd.nur_unbezahlt);
  // The compact form drops the spaces after commas and colons, while key order and null fields
  // stay as in the normal form.
  EXPECT_EQ(dumps(cmd.to_json(), {.compact = true}),
            R"({"aktion":"status","ids":[3,4],"lieferant":null,"jahr":null,"monat":null,)"
            R"("typ":null,"bearbeitung":null,"nur_unbezahlt":false,"min_betrag":null,)"
            R"("suchtext":null,"ordner":null,"wert":"bezahlt"})");
  EXPECT_THROW(from_json_text<ChatBefehl>(R"({"aktion": "hacken"})"), ValidationError);

  QaAnswer answer;
  answer.text = "**3** Belege";
  // Each source is a pair of document id and title, written as a list of two and read back as a
  // pair.
  answer.source_documents = {{12, "Rechnung M\xc3\xbcller"}, {13, "Quittung"}};
  answer.anfrage = Json{{"intent", "belege"}};
  Json j = answer.to_json();
  EXPECT_EQ(dumps(j["source_documents"]), R"([[12, "Rechnung M\u00fcller"], [13, "Quittung"]])");
  auto back = QaAnswer::from_json(j);
  EXPECT_EQ(back.source_documents, answer.source_documents);
  EXPECT_EQ(back.anfrage, answer.anfrage);
  // anfrage holds a JSON object, so plain text in its place is refused.
  j["anfrage"] = "text";
  EXPECT_THROW(QaAnswer::from_json(j), ValidationError);
}

TEST(ModelsOcr, DefaultsAndEngines) {
  // Text and engine are enough: the page count starts at 1, while offsets and confidence stay
  // empty. An empty confidence is written as null, not as 0.
  auto o = OcrResult::from_json(Json{{"text", "Seite 1"}, {"engine", "text-layer"}});
  EXPECT_EQ(o.page_count, 1);
  EXPECT_TRUE(o.page_offsets.empty());
  EXPECT_FALSE(o.confidence.has_value());
  EXPECT_EQ(dumps(o.to_json()),
            R"({"text": "Seite 1", "engine": "text-layer", "confidence": null, "page_count": 1, )"
            R"("page_offsets": []})");
  // The engine has to be one of the known names, and any other name is an error even if the text
  // is fine.
  EXPECT_THROW(OcrResult::from_json(Json{{"text", "x"}, {"engine", "ocrmypdf"}}), ValidationError);
}

TEST(ModelsDates, IsoDatesAndTimestamps) {
  EXPECT_EQ(parse_iso_date("2024-02-29"), 2024y / February / 29);
  // A time of midnight is accepted because no information is lost. With 10:00:00, in the list
  // below, the same date gives no value.
  EXPECT_EQ(parse_iso_date("2024-02-29T00:00:00"), 2024y / February / 29);
  // Failure is an empty result and not an exception. 2023 is no leap year, and "2024-2-29" lacks
  // the leading zero.
  for (const char* bad : {"2023-02-29", "2024-2-29", "29.02.2024", "2024-02-29T10:00:00", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_iso_date(bad).has_value());
  }
  // Missing seconds, or a missing time, are filled with zeros, and .123 becomes .123000. The
  // offset is kept and not converted to UTC; -0530 just gains its colon.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-01-31 10:00:00", "2024-01-31T10:00:00"},
      {"2024-01-31T10:00", "2024-01-31T10:00:00"},
      {"2024-01-31", "2024-01-31T00:00:00"},
      {"2024-01-31T10:00:00.123Z", "2024-01-31T10:00:00.123000Z"},
      {"2024-01-31T10:00:00+01:00", "2024-01-31T10:00:00+01:00"},
      {"2024-01-31T10:00:00-0530", "2024-01-31T10:00:00-05:30"},
  };
  for (const auto& [text, iso] : cases) {
    SCOPED_TRACE(text);
    auto dt = DateTime::parse(text);
    ASSERT_TRUE(dt.has_value());
    EXPECT_EQ(dt->iso(), iso);
  }
  // An hour of 25, a separator other than T or a space, and a plus sign without an offset after it
  // each make the whole text invalid; no part of it is kept.
  for (const char* bad : {"2024-01-31T25:00:00", "2024-01-31X10:00", "2024-01-31T10:00:00+", "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DateTime::parse(bad).has_value());
  }
}

}  // namespace
}  // namespace fendrel::models
