#pragma once
// Content questions: what a document says (contract terms, a period of
// notice, what a letter demands), answered from passages of the recognised
// text. The model must back every statement with a quote, and each quote is
// checked character for character against the passages before anything is
// shown; amounts it writes must stand in its quotes or the verified values.
// A figure corrected by hand wins over the old figure in the text, which is
// marked as superseded. When no checked answer comes about, the passages
// themselves are shown.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/models.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/questions/belegsuche.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::llm {
class LLMClient;
}

namespace fendrel::fragen {

inline constexpr std::size_t EVIDENZ_BUDGET = 14000;  // characters of passage text per question
inline constexpr std::size_t FENSTER = 700;           // characters on each side of a search-word hit
inline constexpr int EVIDENZ_K = 8;                   // chunks retrieved

struct Textstelle {
  std::int64_t beleg = 0;
  std::string datei;
  std::string text;
};

struct Suchbericht {
  bool vektoren = false;
  std::size_t abschnitte = 0, belege = 0, zeichen = 0;
};

// The model's answer to a content question.
struct InhaltAntwort {
  struct Zitat {
    std::int64_t beleg = 0;
    std::string zitat;
  };
  bool gefunden = false;
  std::string antwort;
  std::vector<Zitat> belege;

  util::Json to_json() const;
  static InhaltAntwort from_json(const util::Json& j);
  static util::Json json_schema();
};

// The words a passage is cut around: tokens of at least four characters,
// not filler, not digits only, each by its stem, without repeats.
std::vector<std::string> inhalt_suchwoerter(std::string_view frage, const Wortarten& w = {});

// Windows of `fenster` characters around every occurrence of the words,
// merged, cut to the budget and joined by " … "; without occurrences the
// first `budget` characters.
std::string fenster(std::string_view text, const std::vector<std::string>& woerter, std::size_t budget,
                    std::size_t breite = FENSTER);

// Passages for a question: hybrid search when the embedding service answers,
// else full-text; the party's documents first when one is named.
std::pair<std::vector<Textstelle>, Suchbericht> evidenz(db::Connection& conn, llm::LLMClient& client,
                                                       std::string_view frage,
                                                       const std::optional<std::string>& partei = std::nullopt,
                                                       const Wortarten& w = {});

// The verified values of a document ("[<file> (#<id>)]" and one line per
// field with a value); empty without an extraction.
std::string gepruefte_angaben(db::Connection& conn, std::int64_t beleg);

// Previous values of hand-corrected amounts, in the three spellings a text
// may carry them (1.250,00, 1250,00, 1250.00).
std::vector<std::string> ueberholte_schreibweisen(db::Connection& conn, std::int64_t beleg);

// The answer to a content question, `weg` "inhalt"; `anfrage` (the parsed
// request's JSON form) is carried into the answer when given.
models::QaAnswer inhalt_antwort(db::Connection& conn, llm::LLMClient& client, std::string_view frage,
                                const std::optional<std::string>& partei = std::nullopt,
                                const std::optional<util::Json>& anfrage = std::nullopt, const Wortarten& w = {});

}  // namespace fendrel::fragen
