#pragma once
// The fixed figure queries of a request in the older intent schema
// (`QaIntent`): each returns document rows and figures computed in integer
// cents, never across currencies. One of them, the file search, answers
// questions about files (photos, screenshots, scans) from their capture
// dates and file kinds, and says how many files could not be dated instead
// of hiding them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/core/models.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/questions/qa_sql.hpp"

namespace fendrel::llm {
class LLMClient;
}

namespace fendrel::fragen {

inline constexpr std::size_t DATEIEN_HOECHSTENS = 300;  // rows of a file search

struct Kennzahlen {
  std::vector<db::Zeile> rows;
  Fakten fakten;
};

// The rows and figures of the intent's fixed query; nothing for an intent
// without one ("belege", "content_question", "freeform_sql").
std::optional<Kennzahlen> run_canned(db::Connection& conn, const models::QaIntent& intent);

// Files of the intent's kinds captured in its period (a day, a month, a
// quarter or a year on the capture time), at most 300, with the facts
// "Gefunden", "Datiert nach dem Dateinamen" and "Nicht datierbar".
Kennzahlen datei_suche(db::Connection& conn, const models::QaIntent& intent);

// (business-use documents of the intent's types in its period that count,
// all of them); nothing when the intent names no types or there are none.
std::optional<std::pair<std::int64_t, std::int64_t>> abdeckung(db::Connection& conn,
                                                               const models::QaIntent& intent);

// The answer to a file question: the model reads it into the intent schema;
// a file search answers with its facts and rows (`weg` "dateien"). Any other
// reading gives `trefferliste`'s answer, and so does a failed model call when
// the word search had hits (`treffer`); without hits the model's error
// leaves this function.
models::QaAnswer datei_antwort(db::Connection& conn, llm::LLMClient& client, std::string_view frage,
                               std::string_view heute_iso, bool treffer,
                               const std::function<models::QaAnswer()>& trefferliste);

}  // namespace fendrel::fragen
