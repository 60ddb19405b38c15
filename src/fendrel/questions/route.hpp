#pragma once
// One question in, one answer out. The deterministic ways come first (the
// rule parser with its SQL answer, the content search for content
// questions, the word search for short questions with a clear hit); the
// local model is asked only when they do not suffice, and then merely to
// read the question. The router keeps no state: a follow-up question gets
// the previous request of its conversation as `vorher`.
#include <string_view>

#include "fendrel/core/config.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/questions/anfrage.hpp"
#include "fendrel/questions/deutung.hpp"

namespace fendrel::llm {
class LLMClient;
}

namespace fendrel::fragen {

// Whether `frage` answers this question before its first model call, so a
// caller may skip creating a model connection.
bool ohne_modell(db::Connection& conn, const config::Settings& settings, std::string_view frage,
                 const Anfrage* vorher = nullptr);

// The answer; its `weg` names the way that produced it. `protokoll` records
// the model reading when the caller wants to observe it.
models::QaAnswer ask(db::Connection& conn, const config::Settings& settings, llm::LLMClient& client,
                     std::string_view frage, const Anfrage* vorher = nullptr, Protokoll* protokoll = nullptr);

// Whether the question is about files (photos, scans, tables …).
bool dateifrage(std::string_view frage);

}  // namespace fendrel::fragen
