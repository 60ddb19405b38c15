#pragma once
// The one way to a language model: a small interface and its implementation
// for Ollama's HTTP API (libcurl). Every failure is an LlmError whose kind
// lets pages show a plain German sentence instead of the transport's text.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::config {
class LlmConfig;
struct Settings;
}  // namespace fendrel::config

namespace fendrel::llm {

// ---------------------------------------------------------------- failures

enum class Art { unbekannt, nicht_erreichbar, modell_fehlt, ungueltig, ungeeignet, zeitablauf, embeddings };

// "nicht_erreichbar", "modell_fehlt", ... as stored and logged.
std::string art_name(Art art);

class LlmError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  explicit LlmError(const std::string& message, Art art = Art::unbekannt, std::string modell = {})
      : Fehler(message), art_(art), modell_(std::move(modell)) {}
  Art art() const { return art_; }
  const std::string& modell() const { return modell_; }

 private:
  Art art_;
  std::string modell_;
};

class OllamaNichtErreichbar : public LlmError {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  explicit OllamaNichtErreichbar(const std::string& message, std::string modell = {})
      : LlmError(message, Art::nicht_erreichbar, std::move(modell)) {}
};

class ModellFehlt : public LlmError {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  explicit ModellFehlt(const std::string& message, std::string modell = {})
      : LlmError(message, Art::modell_fehlt, std::move(modell)) {}
};

class LlmInvalidOutput : public LlmError {
 public:
  LlmInvalidOutput(const std::string& message, std::string raw, std::string modell = {})
      : LlmError(message, Art::ungueltig, std::move(modell)), raw_(std::move(raw)) {}
  const std::string& raw() const { return raw_; }  // the last raw answer

 private:
  std::string raw_;
};

// The German sentence for people, chosen by the failure's kind (through the
// translation function once the catalogues exist). Any other exception counts
// as kind "unbekannt".
std::string fehlertext(const std::exception& failure);
std::string fehlertext(Art art, const std::string& modell = {});

// Message of a failed health check when Ollama does not answer, and of
// `modelle` when listing fails. The run relies on its first words.
inline constexpr const char* kNichtErreichbarText =
    "Ollama nicht erreichbar. Ollama starten (ollama serve) und erneut versuchen; fendrel doctor zeigt, was fehlt.";

// The failure a run raises for an unhealthy message: "Ollama nicht erreichbar…"
// → OllamaNichtErreichbar, "Modelle fehlen…" → ModellFehlt, else LlmError.
[[noreturn]] void raise_unhealthy(const std::string& message);

// ---------------------------------------------------------------- record types

// What the client needs to know about a record type: its JSON Schema (sent as
// the strict answer format and read for the shape hint) and a validation that
// turns a parsed answer into the record's canonical JSON or throws with a
// readable message.
struct RecordSpec {
  std::string name;
  util::Json schema;
  std::function<util::Json(const util::Json&)> validate;
};

// Record types plug in by offering `static util::Json json_schema()`,
// `static T from_json(const util::Json&)` (throwing on a mismatch) and
// `util::Json to_json() const`, or by specialising RecordTraits<T>.
template <class T>
struct RecordTraits {
  static util::Json schema() { return T::json_schema(); }
  static T from(const util::Json& j) { return T::from_json(j); }
  static util::Json to(const T& value) { return value.to_json(); }
};

template <class T>
RecordSpec record_spec(std::string name = {}) {
  RecordSpec spec;
  spec.name = std::move(name);
  spec.schema = RecordTraits<T>::schema();
  spec.validate = [](const util::Json& j) -> util::Json { return RecordTraits<T>::to(RecordTraits<T>::from(j)); };
  return spec;
}

// Whether any property of the schema admits null (JSON mode with the shape
// hint then; otherwise the strict schema goes as the answer format).
bool admits_null(const util::Json& schema);
// The shape hint: field names in declaration order mapped to their type
// descriptions, written with ", " and ": " and non-ASCII kept.
std::string shape_hint(const util::Json& schema);

// "<think>…</think>" blocks removed, then everything up to a stray "</think>",
// ends stripped.
std::string strip_thinking(const std::string& text);
// Trimmed, a trailing ":latest" dropped.
std::string normalise_name(const std::string& name);

// ---------------------------------------------------------------- the interface

class LLMClient {
 public:
  virtual ~LLMClient() = default;
  // A validated answer in the record's canonical JSON form.
  virtual util::Json complete_structured(const std::string& system, const std::string& user,
                                         const RecordSpec& spec) = 0;
  virtual std::string complete_text(const std::string& system, const std::string& user) = 0;
  virtual std::vector<std::vector<double>> embed(const std::vector<std::string>& texts) = 0;
  // Never throws; (ok, message).
  virtual std::pair<bool, std::string> healthy() = 0;

  template <class T>
  T complete_structured_as(const std::string& system, const std::string& user) {
    return RecordTraits<T>::from(complete_structured(system, user, record_spec<T>()));
  }
};

struct ClientOptions {
  std::string base_url = "http://127.0.0.1:11434";
  std::string model = "qwen3:4b";
  std::string embedding_model = "embeddinggemma";
  int num_ctx = 16384;
  double timeout_seconds = 180;
};

// The values of the settings section `llm`: address, reading model,
// embedding model, context window and time limit.
ClientOptions client_options(const config::LlmConfig& llm);

class OllamaClient : public LLMClient {
 public:
  explicit OllamaClient(ClientOptions options = {});
  explicit OllamaClient(const config::Settings& settings);
  ~OllamaClient() override;
  OllamaClient(const OllamaClient&) = delete;
  OllamaClient& operator=(const OllamaClient&) = delete;

  util::Json complete_structured(const std::string& system, const std::string& user,
                                 const RecordSpec& spec) override;
  std::string complete_text(const std::string& system, const std::string& user) override;
  std::vector<std::vector<double>> embed(const std::vector<std::string>& texts) override;
  std::pair<bool, std::string> healthy() override;

  // One strict call with the schema, no repair: a miss raises LlmInvalidOutput.
  util::Json complete_strict(const std::string& system, const std::string& user, const RecordSpec& spec);
  template <class T>
  T complete_strict_as(const std::string& system, const std::string& user) {
    return RecordTraits<T>::from(complete_strict(system, user, record_spec<T>()));
  }
  // Installed model names in Ollama's order; OllamaNichtErreichbar on failure.
  std::vector<std::string> modelle();

  const std::string& base_url() const { return options_.base_url; }
  const std::string& model() const { return options_.model; }
  const std::string& embedding_model() const { return options_.embedding_model; }
  int num_ctx() const { return options_.num_ctx; }
  double timeout_seconds() const { return options_.timeout_seconds; }
  // Switching the model forgets the remembered thinking capability.
  void set_model(const std::string& model);

 private:
  bool thinks();
  std::string generate(const std::string& system, const std::string& user, const util::Json* format);
  util::Json post_json(const std::string& path, const util::Json& body);
  util::Json get_json(const std::string& path);

  ClientOptions options_;
  std::optional<bool> thinking_;
  struct Api;                  // the reused HTTP connection for generation and embedding
  std::unique_ptr<Api> api_;  // created on the first call that needs it
};

// The record T from one model call: a single strict call with the schema
// where the client is Ollama's (a reading that must not be repaired into
// something the model did not say), the client's own structured call
// otherwise. A reply that fails T's checks is an unusable answer like any
// other: LlmError with Art::ungueltig. `roh`, when given, receives the reply.
template <class T>
T antwort_als(LLMClient& client, const std::string& system, const std::string& user, std::string name,
              util::Json* roh = nullptr) {
  const auto spec = record_spec<T>(std::move(name));
  auto* ollama = dynamic_cast<OllamaClient*>(&client);
  util::Json antwort =
      ollama ? ollama->complete_strict(system, user, spec) : client.complete_structured(system, user, spec);
  try {
    T wert = RecordTraits<T>::from(antwort);
    if (roh) *roh = std::move(antwort);
    return wert;
  } catch (const LlmError&) {
    throw;
  } catch (const std::exception& e) {
    throw LlmError(e.what(), Art::ungueltig);
  }
}

// ---------------------------------------------------------------- capability lists

// The plain HTTP calls of the health check and the capability lists; they
// create no API client and never touch generation.
class RoheModellliste {
 public:
  RoheModellliste(const std::string& base_url, double timeout_seconds);
  util::Json tags() const;                       // GET /api/tags; `models` list (empty when missing)
  util::Json show(const std::string& name) const;  // POST /api/show; the whole answer

 private:
  std::string base_;
  double timeout_;
};

using Faehigkeiten = std::map<std::string, std::set<std::string>>;
// Normalised installed name → capabilities; /api/show for servers whose list
// has none. Throws LlmError when the list cannot be had.
Faehigkeiten faehigkeiten(const RoheModellliste& liste);
// (names with "completion", names with "embedding"), each sorted; two empty
// lists when Ollama does not answer.
std::pair<std::vector<std::string>, std::vector<std::string>> antwortmodelle(const std::string& base_url,
                                                                             double timeout_seconds = 3);

}  // namespace fendrel::llm
