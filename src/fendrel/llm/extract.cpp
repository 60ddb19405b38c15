/*
 * Turns a document's text into extracted fields, topic tags or party names by asking a language
 * model for JSON in a given shape. Each call takes the same path: the text is cut to a size limit,
 * a system prompt and a RecordSpec are chosen, the client returns an answer in that record's
 * canonical form, and the result is copied into a C++ value. The RecordSpec builders supply both
 * the schema that goes to the model and the check on what comes back. Field extraction lets
 * failures reach its caller, while the tag and party calls log them and return an empty result.
 */
#include "fendrel/llm/extract.hpp"


#include <algorithm>

#include "fendrel/llm/prompts.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/core/logging_setup.hpp"

namespace fendrel::llm {

namespace {
// The program's logger: its lines reach processing.log, the console only as -v says.
logging_setup::Logger& protokoll() {
  // Created on the first call and kept for the life of the program, so its setup does not depend
  // on the order in which global objects are initialised.
  static logging_setup::Logger l = logging_setup::get_logger("llm.extract");
  return l;
}
}  // namespace

// Entries must be lowercase, because suggest_tags compares them with tags it has already
// lowercased. Only whole tags match: "rechnung" is refused, "rechnungsprüfung" would pass.
const std::vector<std::string> GENERIC_TAGS = {
    "eur",      "ust",      "euro",     "mwst",     "beleg",     "netto",      "summe",
    "belege",   "betrag",   "brutto",   "kosten",   "steuer",    "ausgabe",    "faktura",
    "zahlung",  "ausgaben", "dokument", "einnahme", "finanzen",  "rechnung",   "einnahmen",
    "vorsteuer", "rechnungen", "buchhaltung", "gesamtbetrag", "umsatzsteuer"};

namespace {

// Names must match RawExtraction's property names exactly; one that does not match drops out of
// the schema without an error. Listing line_items also decides that the nested definitions are
// kept.
const std::vector<std::string> kReceiptFields = {"document_date", "invoice_number", "supplier",  "description",
                                                 "net_amount",    "vat_amount",     "gross_amount", "vat_rate",
                                                 "currency",      "line_items"};
const std::vector<std::string> kOtherFields = {"document_date", "supplier",     "customer", "description", "net_amount",
                                               "vat_amount",    "gross_amount", "currency", "iban"};

// A record whose fields are a subset of RawExtraction's: its schema keeps
// those properties, and a valid answer is carried over field by field.
RecordSpec subset_of_raw_extraction(const std::string& title, const std::vector<std::string>& fields) {
  // Starting from the full schema keeps property types in step with RawExtraction: a changed type
  // there reaches the subsets without an edit here.
  util::Json full = RecordTraits<models::RawExtraction>::schema();
  util::Json schema = util::Json::object();
  util::Json props = util::Json::object();
  for (const auto& [key, value] : full.items()) {
    if (key == "properties") {
      for (const auto& f : fields)
        if (value.contains(f)) props[f] = value[f];
      schema["properties"] = props;
    } else if (key == "required") {
      // Reduced to the kept fields, since the schema would otherwise demand properties it no
      // longer declares. The key is left out when nothing remains.
      util::Json req = util::Json::array();
      for (const auto& r : value)
        if (std::find(fields.begin(), fields.end(), r.get<std::string>()) != fields.end()) req.push_back(r);
      if (!req.empty()) schema["required"] = req;
    } else if (key == "title") {
      schema["title"] = title;
    } else if (key == "$defs" || key == "definitions") {
      // The shared definitions go along only with line_items, so the receipt record keeps them and
      // the other record does not.
      if (std::find(fields.begin(), fields.end(), "line_items") != fields.end()) schema[key] = value;
    } else {
      schema[key] = value;
    }
  }
  RecordSpec spec;
  spec.name = title;
  spec.schema = schema;
  // The field list is captured by copy because the function outlives the reference parameter.
  // Fields outside the list are dropped, and the result is RawExtraction's own JSON, which is why
  // run_extraction can read every answer the same way.
  spec.validate = [fields](const util::Json& answer) -> util::Json {
    util::Json picked = util::Json::object();
    for (const auto& f : fields)
      if (answer.contains(f)) picked[f] = answer[f];
    return models::RawExtraction::from_json(picked).to_json();
  };
  return spec;
}

// A missing key and an explicit null both give nullopt, an empty string stays a value, and any
// other type throws.
std::optional<std::string> optional_string(const util::Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  if (!j[key].is_string()) throw std::invalid_argument(std::string(key) + ": Input should be a valid string");
  return j[key].get<std::string>();
}

util::Json nullable_string_schema(const std::string& title) {
  return util::Json{{"anyOf", util::Json::array({util::Json{{"type", "string"}}, util::Json{{"type", "null"}}})},
                    {"default", nullptr},
                    {"title", title}};
}

}  // namespace

std::pair<std::string, bool> truncate_middle(const std::string& text, std::size_t limit) {
  // Counted and cut in code points, so a multi-byte character such as "ü" is never split in two.
  std::u32string cps = util::to_u32(text);
  if (cps.size() <= limit) return {text, false};
  std::size_t head = limit * 6 / 10;  // 60 %, cut to a whole number
  // Taken as the difference so that rounding loses nothing: a limit of 7 gives a head of 4 and a
  // tail of 3, 20000 gives 12000 and 8000. The marker comes on top of the limit.
  std::size_t tail = limit - head;
  std::u32string_view v(cps);
  return {util::from_u32(v.substr(0, head)) + "\n[... gekürzt ...]\n" + util::from_u32(v.substr(cps.size() - tail)),
          true};
}

RecordSpec receipt_raw_spec() { return subset_of_raw_extraction("ReceiptRaw", kReceiptFields); }
RecordSpec other_raw_spec() { return subset_of_raw_extraction("OtherRaw", kOtherFields); }

RecordSpec tag_suggestion_spec() {
  RecordSpec spec;
  spec.name = "TagSuggestion";
  spec.schema = util::Json{
      {"properties",
       util::Json{{"tags", util::Json{{"items", util::Json{{"type", "string"}}}, {"title", "Tags"}, {"type", "array"}}}}},
      {"title", "TagSuggestion"},
      {"type", "object"}};
  // A missing list counts as no tags, but a null or a non-string entry throws. The result has a
  // "tags" array in every case, which suggest_tags relies on.
  spec.validate = [](const util::Json& answer) -> util::Json {
    util::Json tags = util::Json::array();
    if (answer.contains("tags")) {
      if (!answer["tags"].is_array()) throw std::invalid_argument("tags: Input should be a valid list");
      for (const auto& t : answer["tags"]) {
        if (!t.is_string()) throw std::invalid_argument("tags: Input should be a valid string");
        tags.push_back(t);
      }
    }
    return util::Json{{"tags", tags}};
  };
  return spec;
}

RecordSpec parteien_gelesen_spec() {
  RecordSpec spec;
  spec.name = "ParteienGelesen";
  spec.schema = util::Json{{"properties", util::Json{{"empfaenger_feld", nullable_string_schema("Empfaenger Feld")},
                                                     {"briefkopf", nullable_string_schema("Briefkopf")},
                                                     {"fusszeile", nullable_string_schema("Fusszeile")}}},
                           {"title", "ParteienGelesen"},
                           {"type", "object"}};
  spec.validate = [](const util::Json& answer) -> util::Json {
    util::Json out = util::Json::object();
    for (const char* key : {"empfaenger_feld", "briefkopf", "fusszeile"}) {
      auto v = optional_string(answer, key);
      out[key] = v ? util::Json(*v) : util::Json();
    }
    return out;
  };
  return spec;
}

std::pair<models::RawExtraction, bool> run_extraction(LLMClient& client, const std::string& text,
                                                      const models::LlmClassification& classification,
                                                      const std::string& hint) {
  auto [body, shortened] = truncate_middle(text);
  util::Json verdict = classification.to_json();
  // A verdict without a type gives an empty string and so ends in the general branch, as
  // "bank_statement" and "other" do.
  std::string doc_type = verdict.value("doc_type", "");
  const std::string* base = &prompts::EXTRACT_OTHER_SYSTEM;
  RecordSpec spec;
  if (doc_type == "invoice") {
    base = &prompts::EXTRACT_INVOICE_SYSTEM;
    spec = record_spec<models::RawExtraction>("RawExtraction");
  } else if (doc_type == "receipt" || doc_type == "expense") {
    base = &prompts::EXTRACT_RECEIPT_SYSTEM;
    spec = receipt_raw_spec();
  } else {
    spec = other_raw_spec();
  }
  // The hint belongs to the instructions: in the user text it could be taken
  // for part of the document.
  std::string system = hint.empty() ? *base : *base + "\n\n" + hint;
  util::Json answer = client.complete_structured(system, body, spec);
  return {models::RawExtraction::from_json(answer), shortened};
}

std::vector<std::string> suggest_tags(LLMClient& client, const std::string& text, std::size_t max_tags) {
  std::vector<std::string> kept;
  try {
    auto [body, shortened] = truncate_middle(text, 4000);
    util::Json answer = client.complete_structured(prompts::TAGS_SYSTEM, body, tag_suggestion_spec());
    for (const auto& t : answer["tags"]) {
      std::string tag = util::strip(t.get<std::string>());
      size_t a = tag.find_first_not_of(".,;:");
      size_t b = tag.find_last_not_of(".,;:");
      // A tag made only of these marks becomes empty and then falls to the length check; "Miete."
      // becomes "miete".
      tag = a == std::string::npos ? std::string() : tag.substr(a, b - a + 1);
      tag = util::lower(tag);
      size_t len = util::codepoint_length(tag);
      if (len < 2 || len > 30) continue;
      // Compared after cleaning, so "Miete" and "miete," count as one tag.
      if (std::find(kept.begin(), kept.end(), tag) != kept.end()) continue;
      if (std::find(GENERIC_TAGS.begin(), GENERIC_TAGS.end(), tag) != GENERIC_TAGS.end()) continue;
      kept.push_back(tag);
    }
  } catch (const std::exception& e) {
    protokoll()->warn("Schlagwort-Vorschlag fehlgeschlagen: {}", e.what());
    return {};
  }
  // Cut only after filtering, so refused tags take no places: six answers with two generic ones
  // still give four.
  if (kept.size() > max_tags) kept.resize(max_tags);
  return kept;
}

std::optional<ParteienGelesen> lies_parteien(LLMClient& client, const std::string& text) {
  try {
    // Keeps the first 3600 and last 2400 characters of a longer text, the ends where letterhead
    // and footer are expected.
    auto [body, shortened] = truncate_middle(text, 6000);
    util::Json answer = client.complete_structured(prompts::PARTEIEN_LESEN_SYSTEM, body, parteien_gelesen_spec());
    ParteienGelesen p;
    p.empfaenger_feld = optional_string(answer, "empfaenger_feld");
    p.briefkopf = optional_string(answer, "briefkopf");
    p.fusszeile = optional_string(answer, "fusszeile");
    return p;
  } catch (const std::exception& e) {
    protokoll()->warn("Lesen der Parteien fehlgeschlagen: {}", e.what());
    // Nothing means the call failed; a record with three empty members means the model answered
    // but found no names.
    return std::nullopt;
  }
}

}  // namespace fendrel::llm
