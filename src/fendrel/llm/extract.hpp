#pragma once
// Stage 2: copy the fields out of the text, every value a verbatim string,
// with a record type and prompt made for the document's kind; plus the two
// optional short calls (topic tags, party names) that never fail the road.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/llm/client.hpp"
#include "fendrel/core/models.hpp"

namespace fendrel::llm {

inline constexpr std::size_t MAX_INPUT_CHARS = 20000;

// Tags that say nothing about a document's subject; never kept.
extern const std::vector<std::string> GENERIC_TAGS;

// Whole up to `limit` characters; else the first 60 % and the last 40 % of
// the limit with "\n[... gekürzt ...]\n" between them, reported as shortened.
std::pair<std::string, bool> truncate_middle(const std::string& text, std::size_t limit = MAX_INPUT_CHARS);

// The record types of stage 2 besides RawExtraction (their fields are a
// subset of it; the answer is carried over into a RawExtraction) and of the
// two short calls.
RecordSpec receipt_raw_spec();
RecordSpec other_raw_spec();
RecordSpec tag_suggestion_spec();
RecordSpec parteien_gelesen_spec();

// `hint` goes into the system text, never into the user text. Failures of
// the client pass through. Returns the answer and whether the text was cut.
std::pair<models::RawExtraction, bool> run_extraction(LLMClient& client, const std::string& text,
                                                      const models::LlmClassification& classification,
                                                      const std::string& hint = {});

// At most `max_tags` cleaned tags; never fails (empty on any failure).
std::vector<std::string> suggest_tags(LLMClient& client, const std::string& text, std::size_t max_tags = 4);

struct ParteienGelesen {
  std::optional<std::string> empfaenger_feld;
  std::optional<std::string> briefkopf;
  std::optional<std::string> fusszeile;
};

// The three names as they stand on the document, or nothing; never fails.
std::optional<ParteienGelesen> lies_parteien(LLMClient& client, const std::string& text);

}  // namespace fendrel::llm
