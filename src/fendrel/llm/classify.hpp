#pragma once
// Stage 1: what kind of document is this? The model sees the beginning and
// the end of the text and answers with an LlmClassification.
#include <cstddef>
#include <string>

#include "fendrel/llm/client.hpp"
#include "fendrel/core/models.hpp"

namespace fendrel::llm {

inline constexpr std::size_t CLASSIFY_MAX_CHARS = 1500;
inline constexpr std::size_t CLASSIFY_TAIL_CHARS = 1000;

// The text as stage 1 sees it: whole up to 2500 characters, else the first
// 1500, "\n[...]\n" and the last 1000.
std::string classification_excerpt(const std::string& text);

// Failures of the client pass through.
models::LlmClassification run_classification(LLMClient& client, const std::string& text);

// The provisional document type; an invoice gets no direction here.
models::DocumentType resolve_document_type(const models::LlmClassification& classification);

}  // namespace fendrel::llm
