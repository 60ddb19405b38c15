#pragma once
// One question in, one answer out. The deterministic ways come first (the
// rule parser with its SQL answer, the content search for content
// questions, the word search for short questions with a clear hit); the
// local model is asked only when they do not suffice, and then merely to
// read the question. The router keeps no state: a follow-up question gets
// the previous request of its conversation as `vorher`.
#include <optional>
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

// The rule parser's reading of a question in the router's surroundings
// (the stock's parties, the user's own company names, the previous request).
Anfrage lies(db::Connection& conn, const config::Settings& settings, std::string_view frage,
             const Anfrage* vorher = nullptr);

// Whether `frage` answers this question before its first model call, so a
// caller may skip creating a model connection. `gelesen`, when given,
// receives the reading, for `ask` to reuse.
bool ohne_modell(db::Connection& conn, const config::Settings& settings, std::string_view frage,
                 const Anfrage* vorher = nullptr, std::optional<Anfrage>* gelesen = nullptr);

// The answer; its `weg` names the way that produced it. `protokoll` records
// the model reading when the caller wants to observe it; `gelesen` is the
// reading `ohne_modell` made of the same question, so it is not read twice.
models::QaAnswer ask(db::Connection& conn, const config::Settings& settings, llm::LLMClient& client,
                     std::string_view frage, const Anfrage* vorher = nullptr, Protokoll* protokoll = nullptr,
                     const Anfrage* gelesen = nullptr);

// Whether the question is about files (photos, scans, tables …).
bool dateifrage(std::string_view frage);

}  // namespace fendrel::fragen
