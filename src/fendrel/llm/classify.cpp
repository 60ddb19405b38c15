/*
 * Asks the model for the kind of a document, showing it just an excerpt, and maps the answer to a
 * provisional document type.
 */
#include "fendrel/llm/classify.hpp"

#include "fendrel/llm/prompts.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::llm {

std::string classification_excerpt(const std::string& text) {
  std::u32string cps = util::to_u32(text);
  // Counts code points, so no character is cut in half. Above the limit the two parts cannot
  // overlap: of 2501 characters exactly one is replaced by the marker.
  if (cps.size() <= CLASSIFY_MAX_CHARS + CLASSIFY_TAIL_CHARS) return text;
  return util::from_u32(std::u32string_view(cps).substr(0, CLASSIFY_MAX_CHARS)) + "\n[...]\n" +
         util::from_u32(std::u32string_view(cps).substr(cps.size() - CLASSIFY_TAIL_CHARS));
}

models::LlmClassification run_classification(LLMClient& client, const std::string& text) {
  return client.complete_structured_as<models::LlmClassification>(prompts::CLASSIFY_SYSTEM,
                                                                   classification_excerpt(text));
}

models::DocumentType resolve_document_type(const models::LlmClassification& classification) {
  // A missing doc_type, like one not listed here, ends as OTHER.
  util::Json j = classification.to_json();
  std::string doc_type = j.value("doc_type", "");
  if (doc_type == "invoice") return models::DocumentType::INVOICE_UNRESOLVED;
  if (doc_type == "receipt") return models::DocumentType::RECEIPT;
  if (doc_type == "bank_statement") return models::DocumentType::BANK_DOCUMENT;
  if (doc_type == "expense") return models::DocumentType::EXPENSE;
  return models::DocumentType::OTHER;
}

}  // namespace fendrel::llm
