#pragma once
// The deterministic pieces that model-written text and SQL lean on:
//
// - the verbatim number check: a text the model wrote may only name money
//   amounts that stand in the fact block it was given;
// - model-written SQL, run under a stack of guards: a text filter, then a
//   read-only connection (query_only) whose authorizer allows reading the
//   active documents through their view and two extraction tables only and
//   a fixed list of functions, SQLite's length limit, a time limit checked
//   by the progress handler, and a cap on the rows fetched;
// - the plain answer from facts, the sources of rows and the usable-text test.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/core/models.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::fragen {

// A statement refused by a guard or failing under it; the message is the
// German reason shown to the person.
class UnsafeSqlError : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::abgelehnt; }
};

// Limits of a guarded statement run.
struct SqlGrenzen {
  std::chrono::milliseconds zeit{3000};  // the statement is stopped after this
  int zeilen = 200;                      // rows fetched at most
  int laenge = 1'000'000;                // longest string or blob SQLite may build
};

struct SqlErgebnis {
  std::vector<std::string> spalten;
  std::vector<std::vector<db::Wert>> zeilen;
};

// The cleaned statement: whitespace and backticks trimmed, a leading "sql"
// word dropped, only what stands before the first semicolon. Refuses what
// does not begin with SELECT or WITH and what names a writing or
// administrative keyword.
std::string prefilter_sql(std::string_view sql);

// Text filter, then the statement wrapped in an outer SELECT with the row
// cap, run on a guarded read-only connection to `db_path` that is closed on
// every way out. Any refusal or database error is an UnsafeSqlError.
SqlErgebnis execute_safe_sql(const std::filesystem::path& db_path, std::string_view sql,
                             const SqlGrenzen& grenzen = {});

// The guarded connection alone, without the text filter: what stays between
// a statement that slipped past the filter and the data.
SqlErgebnis geschuetzt_abfragen(const std::filesystem::path& db_path, const std::string& sql,
                                const SqlGrenzen& grenzen = {});

// Whether a model-written text names only amounts of the fact block: every
// currency-marked number literally, every amount in its normal form.
bool verbatim_check(std::string_view text, std::string_view fakten);
// The normal forms ("1234.56") of the amounts in a text, in order.
std::vector<std::string> betraege(std::string_view text);

// A model text worth showing: not empty, no unfinished thinking block, no
// thinking aloud at its start.
bool ist_brauchbar(std::string_view text);

// Ordered facts: German label and value.
using Fakten = std::vector<std::pair<std::string, std::string>>;

// (id, file name) of rows in order of first appearance; rows without id or
// file name are skipped.
std::vector<std::pair<std::int64_t, std::string>> quellen_von(const std::vector<db::Zeile>& rows);

// "<label>: <value>" per fact; with rows, a blank line, "Quellen:" and one
// line per row for the first 60.
std::string plain_answer(const Fakten& fakten, const std::vector<db::Zeile>& rows);

}  // namespace fendrel::fragen

namespace fendrel::llm {
class LLMClient;
}

namespace fendrel::fragen {

// "Vorberechnete Kennzahlen (wörtlich zu übernehmen):" with one line per
// fact and, with rows, the first `hoechstens` documents one line each.
std::string fact_block(const Fakten& fakten, const std::vector<db::Zeile>& rows, std::size_t hoechstens = 60);

// The verified values of the documents some passages come from, for a
// prompt: each document once, in order of first appearance, its block as the
// content questions write it, blocks joined by blank lines under "Geprüfte
// Angaben (gelten, wo ein Auszug widerspricht):" and a blank line; empty when
// no document has values.
std::string verified_block(db::Connection& conn, const std::vector<std::int64_t>& belege);

// A question answered by model-written SQL under the guards: the model
// writes the statement, the guarded run computes the rows and figures, and
// the model's wording is shown only when every amount in it stands in the
// figures; otherwise the figures themselves are the answer. `weg` "sql".
models::QaAnswer answer_freeform(db::Connection& conn, llm::LLMClient& client, std::string_view frage,
                                 const SqlGrenzen& grenzen = {});

}  // namespace fendrel::fragen
