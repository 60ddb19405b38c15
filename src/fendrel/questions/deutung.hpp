#pragma once
// The model's reading of a question into a narrow, typed schema with the
// same business meaning as the rule parser's request: topic, operation,
// counterparty with role, payment direction, period, item words, exact
// phrase, open items only, grouping. The model is told today's date, the
// user's own company names and the nearest known partner names; it may not
// invent anything, and what fails a check on its reading becomes a question
// back or is dropped.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/questions/anfrage.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::llm {
class LLMClient;
}

namespace fendrel::fragen {

// Every field is required in the schema (a value or null), so the model
// answers each one explicitly.
struct Deutung {
  std::string thema;      // rechnungen, zahlungen, positionen, inhalt, belege
  std::string operation;  // summe, anzahl, liste, letzte, erste, groesste, kleinste, durchschnitt, offen, ust, wann, wo
  std::optional<std::string> gegenpartei, rolle, zahlungsrichtung, von, bis;
  std::vector<std::string> woerter;
  std::optional<std::string> phrase;
  std::optional<bool> nur_offene;
  std::optional<std::string> gruppierung, unklar;

  util::Json to_json() const;
  static Deutung from_json(const util::Json& j);  // throws on a value outside the schema
  static util::Json json_schema();
};

// What one model reading cost and how it went, for the router and for measurement.
struct Protokoll {
  int aufrufe = 0;
  double sekunden = 0;
  std::string fehler;      // failure kind or empty
  std::string fehlertext;  // the failure sentence for people or empty
  std::optional<util::Json> roh;
  std::vector<std::string> abweichungen;
};

extern const std::string DEUTUNG_SYSTEM;

// The distinct tokens of the case-folded question with at least three characters.
std::vector<std::string> fragewoerter(std::string_view frage);

// At most 40 known names, nearest to the question first, then alphabetically.
// `kern` gives a name's core (lower case, legal-form words removed).
std::vector<std::string> naechste_namen(std::string_view frage, const std::vector<std::string>& namen,
                                        const std::function<std::string(std::string_view)>& kern);

// The four lines sent as the user message.
std::string kontext(std::string_view frage, std::string_view heute_iso, const std::vector<std::string>& eigene,
                    const std::vector<std::string>& naechste);

// One model call; empty when it failed or the answer does not fit the
// schema (the protocol then names the kind and the sentence). Never throws.
std::optional<Deutung> frage_an_modell(llm::LLMClient& client, std::string_view frage, std::string_view heute_iso,
                                       const std::vector<std::string>& eigene, const std::vector<std::string>& naechste,
                                       Protokoll& protokoll);

// Whether a name's core is attested in the text: some part of the core of at
// least four characters has a word of the text that begins with the part's
// first four characters and is similar to it (ratio at least 0.8). A typo
// passes; a name the text does not contain does not.
bool belegt(std::string_view name_kern, std::string_view text);

// Whether the question carries a hint of time (a date, a month or year word,
// "seit", "bis", …); without one a period the model read is dropped.
bool zeithinweis(std::string_view frage);

}  // namespace fendrel::fragen

// ---- From the model's reading to a request, compared with the parser's ----

namespace fendrel::fragen {

// The model's reading checked against the question and turned into a request
// marked as coming from the model and sure. Nothing the question does not
// attest survives: an invented or own party vanishes, an unknown party or an
// impossible date becomes a question back, a period without any time word
// in the question is dropped. `bekannte` are the known partner names.
Anfrage zu_anfrage(const Deutung& d, std::string_view frage, db::Connection* conn, const Datum& heute,
                   const std::vector<std::string>& eigene, const std::vector<std::string>& bekannte);

// A valid period of the parser is not questioned because the model misread a
// date: the model's date complaints go when the parser has a period.
void ungueltiges_datum_verwerfen(const Anfrage& p, Anfrage& m);

// The field codes where both readings say something and disagree, in the
// order "zeitraum", "partei", "thema", "richtung".
std::vector<std::string> abweichungen(const Anfrage& p, const Anfrage& m);

// The parser's request completed by the model's (only when nothing differs).
Anfrage zusammenfuehren(Anfrage p, const Anfrage& m);

// The request as a plain question the parser understands, for a button
// under a question back.
std::string kanonisch(const Anfrage& a);

}  // namespace fendrel::fragen
