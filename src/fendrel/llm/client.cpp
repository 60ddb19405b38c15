/*
 * Talks to an Ollama server over HTTP: generates text or JSON bound to a schema, makes embeddings,
 * and reads which models are installed and what they can do. Each exchange goes through perform,
 * which returns the body of a good answer or throws TransportError. generate and embed turn
 * failures into LlmError, whose kind fehlertext later words for the user. complete_structured and
 * complete_strict also check the answer against the RecordSpec. The client keeps one connection
 * and remembers whether its model thinks until set_model clears that; RoheModellliste opens a
 * fresh connection per request.
 */
#include "fendrel/llm/client.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "fendrel/util/fehler.hpp"
#include "fendrel/util/http.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/core/logging_setup.hpp"

namespace fendrel::llm {

namespace {
// The program's logger: its lines reach processing.log, the console only as -v says.
logging_setup::Logger& protokoll() {
  static logging_setup::Logger l = logging_setup::get_logger("llm.client");
  return l;
}
}  // namespace

// ---------------------------------------------------------------- HTTP transport

namespace {

// A failure of one HTTP exchange, with what the classification needs.
class TransportError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  // Kept apart from the text so that classify need not rely on wording alone. The status stays 0
  // unless the server answered, which goes with the kind http.
  enum class Kind { timeout, connect, http, other };
  TransportError(Kind kind, const std::string& text, long status = 0)
      : Fehler(text), kind(kind), status(status) {}
  Kind kind;
  long status;
};

// Paths are appended with a leading slash, so a base address ending in one or more slashes would
// otherwise give a double slash.
std::string strip_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// One request on `sitzung` (a kept connection is reused).
// Returns the body of a 2xx answer; everything else throws TransportError.
std::string perform(util::http::Sitzung& sitzung, const std::string& url, const std::string* post_body,
                    double timeout_seconds) {
  util::http::Anfrage a;
  a.url = url;
  // A model on this machine is never reached through a proxy from the environment.
  a.ohne_proxy = "127.0.0.1,localhost,::1";
  // The address comes from the settings: never let it name a file or another protocol.
  a.protokolle = "http,https";
  a.zeitlimit_sekunden = timeout_seconds;
  // Without a body the request carries no JSON headers; get_json and tags use it that way.
  if (post_body) {
    a.kopfzeilen = {"Content-Type: application/json",
                    "Expect:"};  // no 100-continue round trip before each prompt
    a.body = *post_body;
  }
  util::http::Antwort antwort;
  // The HTTP layer's own exception ends here. Callers see TransportError, whose kind keeps timeout
  // and failed connection apart because the user is told different things about them.
  try {
    antwort = sitzung.senden(a);
  } catch (const util::http::HttpFehler& e) {
    using G = util::http::HttpFehler::Grund;
    auto kind = e.grund() == G::zeitablauf  ? TransportError::Kind::timeout
                : e.grund() == G::verbindung ? TransportError::Kind::connect
                                             : TransportError::Kind::other;
    throw TransportError(kind, e.what());
  }
  const long status = antwort.status;
  std::string& body = antwort.body;
  if (status < 200 || status >= 300) {
    // Ollama explains itself in {"error": "..."}; the status goes with it.
    std::string text = body;
    // If the body is not JSON or has no error string, the raw body stays as the text.
    try {
      auto j = util::Json::parse(body);
      if (j.is_object() && j.contains("error") && j["error"].is_string()) text = j["error"].get<std::string>();
    } catch (const std::exception&) {
    }
    // An empty body still gives a readable message, such as "HTTP 502 (status code: 502)".
    if (text.empty()) text = "HTTP " + std::to_string(status);
    throw TransportError(TransportError::Kind::http, text + " (status code: " + std::to_string(status) + ")", status);
  }
  // body is a reference into antwort, so a plain return would copy the whole answer.
  return std::move(body);
}

util::Json parse_answer(const std::string& body) {
  // A broken answer becomes a TransportError too, so it is reported like other failures of the
  // exchange.
  try {
    return util::Json::parse(body);
  } catch (const std::exception& e) {
    throw TransportError(TransportError::Kind::other, std::string("unreadable answer from the server: ") + e.what());
  }
}

std::string ascii_lower(std::string s) {
  // std::tolower is undefined for negative values, which the bytes of umlauts can be where char is
  // signed; hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

// The kind of a failed generation; first match wins.
Art classify(const std::exception& failure) {
  // Null for an exception of another type; then the message text decides alone.
  const auto* t = dynamic_cast<const TransportError*>(&failure);
  std::string text = ascii_lower(failure.what());
  if ((t && t->kind == TransportError::Kind::timeout) || contains(text, "timed out")) return Art::zeitablauf;
  if ((t && t->status == 404) || contains(text, "not found")) return Art::modell_fehlt;
  // The status is required here as well, because the words alone are too general. A 400 with "does
  // not support generate" means that the model is there but cannot write, unlike the 404 above.
  if (t && t->status == 400 && contains(text, "not support")) return Art::ungeeignet;
  if ((t && t->kind == TransportError::Kind::connect) || contains(text, "failed to connect") ||
      contains(text, "connection refused"))
    return Art::nicht_erreichbar;
  return Art::unbekannt;
}


}  // namespace

// ---------------------------------------------------------------- failures

std::string art_name(Art art) {
  switch (art) {
    case Art::nicht_erreichbar: return "nicht_erreichbar";
    case Art::modell_fehlt: return "modell_fehlt";
    case Art::ungueltig: return "ungueltig";
    case Art::ungeeignet: return "ungeeignet";
    case Art::zeitablauf: return "zeitablauf";
    case Art::embeddings: return "embeddings";
    case Art::unbekannt: break;
  }
  return "unbekannt";
}

std::string fehlertext(Art art, const std::string& modell) {
  switch (art) {
    case Art::nicht_erreichbar:
      // The text is looked up first and filled in afterwards where it has a placeholder. The
      // literal is the translation key, so changing it here without the catalogues loses the
      // translation.
      return i18n::gettext(
          "Das lokale KI-Modell ist nicht erreichbar. Fragen, die fendrel ohne Modell versteht, gehen weiter. "
          "Einrichten lässt es sich unter Einstellungen, Modelle.");
    case Art::modell_fehlt:
      return i18n::formatieren(i18n::gettext("Das eingestellte Modell %(modell)s ist nicht installiert. Ein "
                                             "installiertes Modell lässt sich unter Einstellungen, Modelle wählen."),
                               util::Json{{"modell", modell}});
    case Art::ungeeignet:
      return i18n::formatieren(
          i18n::gettext("Das eingestellte Modell %(modell)s kann keine Texte schreiben (es ist ein Suchmodell). "
                        "Unter Einstellungen, Modelle ein Antwortmodell wählen."),
          util::Json{{"modell", modell}});
    case Art::zeitablauf:
      return i18n::gettext(
          "Das lokale KI-Modell hat nicht rechtzeitig geantwortet. Vielleicht lädt es gerade oder ist "
          "ausgelastet; später erneut versuchen.");
    case Art::ungueltig:
      return i18n::gettext(
          "Das lokale KI-Modell hat keine verwertbare Antwort geliefert. Die Frage anders formulieren oder ein "
          "anderes Antwortmodell wählen.");
    case Art::embeddings:
      return i18n::gettext("Die semantische Suche ist nicht verfügbar; gesucht wurde nur im Volltext.");
    case Art::unbekannt:
      break;
  }
  return i18n::gettext("Das lokale KI-Modell hat einen Fehler gemeldet. Details stehen im Protokoll.");
}

// Only an LlmError carries a kind and a model. Other exceptions get the general sentence, which
// keeps their technical text away from the user.
std::string fehlertext(const std::exception& failure) {
  if (const auto* e = dynamic_cast<const LlmError*>(&failure)) return fehlertext(e->art(), e->modell());
  return fehlertext(Art::unbekannt);
}

void raise_unhealthy(const std::string& message) {
  // Recovers the kind of failure from the start of the message, so these prefixes must stay in
  // step with the texts healthy() returns. Its messages about a model lacking a capability match
  // neither prefix and become a plain LlmError.
  if (message.rfind("Ollama nicht erreichbar", 0) == 0) throw OllamaNichtErreichbar(message);
  if (message.rfind("Modelle fehlen", 0) == 0) throw ModellFehlt(message);
  throw LlmError(message);
}

// ---------------------------------------------------------------- schema helpers

namespace {

// Follows one reference step and gives back a pointer into node or root, so both must outlive its
// use. A reference that cannot be resolved yields the node itself, never null.
const util::Json* resolve_ref(const util::Json& node, const util::Json& root) {
  if (!node.is_object() || !node.contains("$ref") || !node["$ref"].is_string()) return &node;
  std::string ref = node["$ref"].get<std::string>();
  for (const char* prefix : {"#/$defs/", "#/definitions/"}) {
    std::string p(prefix);
    if (ref.rfind(p, 0) == 0) {
      std::string key = p.substr(2, p.size() - 3);  // "$defs" or "definitions"
      const std::string name = ref.substr(p.size());
      if (root.contains(key) && root[key].contains(name)) return &root[key][name];
    }
  }
  return &node;
}

// Recognises the three ways a schema can allow null: the type "null", a list of types containing
// it, or an anyOf with such an alternative. References inside anyOf are not followed.
bool node_admits_null(const util::Json& node) {
  if (!node.is_object()) return false;
  if (node.contains("type")) {
    const auto& t = node["type"];
    if (t.is_string() && t.get<std::string>() == "null") return true;
    if (t.is_array())
      for (const auto& x : t)
        if (x.is_string() && x.get<std::string>() == "null") return true;
  }
  if (node.contains("anyOf") && node["anyOf"].is_array())
    for (const auto& alt : node["anyOf"])
      if (node_admits_null(alt)) return true;
  return false;
}

util::Json describe(const util::Json& raw, const util::Json& root);

// Calls describe for each property, which comes back here for nested objects. References are
// followed with no depth limit, so the schema must not refer to itself.
util::Json describe_object(const util::Json& node, const util::Json& root) {
  util::Json out = util::Json::object();
  if (node.contains("properties"))
    for (const auto& [key, prop] : node["properties"].items()) out[key] = describe(prop, root);
  return out;
}

// Type description of one property; " or null" only on plain descriptions.
util::Json describe(const util::Json& raw, const util::Json& root) {
  const util::Json& node = *resolve_ref(raw, root);
  bool nullable = node_admits_null(node);
  util::Json base;
  const util::Json* target = &node;
  if (node.contains("anyOf") && node["anyOf"].is_array()) {
    std::vector<const util::Json*> alts;
    // Null alternatives are taken out because nullable already records them. If one alternative is
    // left, it is described in place of the anyOf; with several there is no single type to name,
    // so target stays null and the text is "string".
    for (const auto& alt : node["anyOf"])
      if (!(alt.is_object() && alt.contains("type") && alt["type"] == "null")) alts.push_back(&alt);
    target = alts.size() == 1 ? resolve_ref(*alts[0], root) : nullptr;
  }
  if (!target) {
    base = "string";
  } else if (target->contains("enum") && (*target)["enum"].is_array()) {
    // The allowed values become one string, so an enum of "a" and "b" reads "a|b". Null is left
    // out, as it is no value to choose by name.
    std::string joined;
    for (const auto& v : (*target)["enum"]) {
      if (v.is_null()) continue;
      if (!joined.empty()) joined += "|";
      joined += v.is_string() ? v.get<std::string>() : v.dump();
    }
    base = joined;
  } else {
    std::string type;
    if (target->contains("type")) {
      const auto& t = (*target)["type"];
      // For a list of types the last one other than null counts: ["string", "null"] gives
      // "string".
      if (t.is_string()) type = t.get<std::string>();
      else if (t.is_array())
        for (const auto& x : t)
          if (x.is_string() && x.get<std::string>() != "null") type = x.get<std::string>();
    }
    if (type == "integer") base = "integer";
    else if (type == "number") base = "number";
    else if (type == "boolean") base = "true|false";
    else if (type == "array") {
      // An array is shown with one sample element. It returns before the null suffix is added,
      // since that can only be appended to a string.
      util::Json item = target->contains("items") ? describe((*target)["items"], root) : util::Json("string");
      return util::Json::array({item});
    } else if (type == "object" || target->contains("properties"))
      return describe_object(*target, root);
    else base = "string";
  }
  // For example, an anyOf of integer and null reads "integer or null".
  if (nullable && base.is_string()) base = base.get<std::string>() + " or null";
  return base;
}

}  // namespace

// Looks at the top-level properties only; a nullable field deeper in a nested object does not
// count.
bool admits_null(const util::Json& schema) {
  if (!schema.contains("properties")) return false;
  for (const auto& [key, prop] : schema["properties"].items())
    if (node_admits_null(*resolve_ref(prop, schema))) return true;
  return false;
}

std::string shape_hint(const util::Json& schema) {
  util::JsonStyle style;
  style.ensure_ascii = false;
  return util::dumps(describe_object(schema, schema), style);
}

std::string strip_thinking(const std::string& text) {
  std::string s = text;
  static const std::string open = "<think>", close = "</think>";
  // Each pass removes one closed block and searches again from the start. An opening tag without
  // its end stops the loop, and the text after it is kept.
  for (size_t start; (start = s.find(open)) != std::string::npos;) {
    size_t end = s.find(close, start + open.size());
    if (end == std::string::npos) break;
    s.erase(start, end + close.size() - start);
  }
  // A closing tag left over has no opening one before it, as when the answer began in the middle
  // of the thinking. All up to it goes: "plan</think> yes" becomes "yes".
  if (size_t end = s.find(close); end != std::string::npos) s.erase(0, end + close.size());
  return util::strip(s);
}

// Makes "x" and "x:latest" the same key. Other tags stay, as they denote different models. Names
// must pass through here before they are looked up in a Faehigkeiten map.
std::string normalise_name(const std::string& name) {
  std::string n = util::strip(name);
  static const std::string latest = ":latest";
  if (n.size() >= latest.size() && n.compare(n.size() - latest.size(), latest.size(), latest) == 0)
    n.erase(n.size() - latest.size());
  return n;
}

// ---------------------------------------------------------------- OllamaClient

struct OllamaClient::Api {
  util::http::Sitzung sitzung;
};

ClientOptions client_options(const config::LlmConfig& llm) {
  ClientOptions o;
  o.base_url = llm.base_url();
  o.model = llm.model();
  o.embedding_model = llm.embedding_model();
  o.num_ctx = static_cast<int>(llm.num_ctx());
  o.timeout_seconds = static_cast<double>(llm.timeout_seconds());
  return o;
}

OllamaClient::OllamaClient(ClientOptions options) : options_(std::move(options)) {}
OllamaClient::OllamaClient(const config::Settings& settings) : OllamaClient(client_options(settings.llm)) {}
// Defined here because Api is an incomplete type outside this place, and destroying it needs the
// full definition.
OllamaClient::~OllamaClient() = default;

void OllamaClient::set_model(const std::string& model) {
  options_.model = model;
  // The remembered answer belongs to the old model; without the reset the next request could ask
  // for thinking from a model that has none.
  thinking_.reset();
}

util::Json OllamaClient::post_json(const std::string& path, const util::Json& body) {
  // The session is created at the first request and then kept, so later requests can reuse the
  // connection.
  if (!api_) api_ = std::make_unique<Api>();
  std::string text = body.dump();
  return parse_answer(perform(api_->sitzung, strip_trailing_slash(options_.base_url) + path, &text,
                              options_.timeout_seconds));
}

util::Json OllamaClient::get_json(const std::string& path) {
  if (!api_) api_ = std::make_unique<Api>();
  return parse_answer(
      perform(api_->sitzung, strip_trailing_slash(options_.base_url) + path, nullptr, options_.timeout_seconds));
}

// Asks the server once and remembers the result. A failed lookup is remembered as false too, so it
// costs no second request before each prompt and lasts until set_model.
bool OllamaClient::thinks() {
  if (!thinking_) {
    try {
      util::Json caps = RoheModellliste(options_.base_url, options_.timeout_seconds).show(options_.model);
      caps = caps.value("capabilities", util::Json::array());
      thinking_ = caps.is_array() && std::find(caps.begin(), caps.end(), util::Json("thinking")) != caps.end();
    } catch (const std::exception&) {
      thinking_ = false;
    }
  }
  return *thinking_;
}

std::string OllamaClient::generate(const std::string& system, const std::string& user, const util::Json* format) {
  try {
    bool channel = thinks();
    // Thinking is allowed for free text only. With a format the answer has to be the JSON itself.
    bool think = channel && format == nullptr;
    util::Json body = util::Json::object();
    body["model"] = options_.model;
    body["system"] = system;
    body["prompt"] = user;
    if (format) body["format"] = *format;
    body["stream"] = false;
    // Temperature 0 keeps answers as repeatable as possible. A thinking model gets the larger
    // token limit because its reasoning is generated as well and could use up 2048 before the
    // answer begins.
    body["options"] = {{"temperature", 0}, {"num_ctx", options_.num_ctx}, {"num_predict", think ? 8192 : 2048}};
    body["keep_alive"] = "30m";
    // For a model that can think the field is sent even when false, which switches thinking off.
    // For other models it is left out.
    if (channel) body["think"] = think;
    util::Json answer = post_json("/api/generate", body);
    if (!answer.is_object() || !answer.contains("response") || !answer["response"].is_string())
      throw TransportError(TransportError::Kind::other, "answer without a response field");
    return answer["response"].get<std::string>();
  } catch (const std::exception& e) {
    protokoll()->warn("LLM-Aufruf an {} fehlgeschlagen: {}", options_.model, e.what());
    // Failures of the request and of reading the answer leave here as LlmError, with the kind
    // classify found and the model's name. fehlertext needs both.
    throw LlmError(std::string("LLM-Aufruf fehlgeschlagen: ") + e.what(), classify(e), options_.model);
  }
}

namespace {

// The validation error's text, or nothing when the answer fits.
std::optional<std::string> try_validate(const std::string& raw, const RecordSpec& spec, util::Json& out) {
  // Three things count as an error: text that is not JSON, JSON that is not an object, and an
  // exception from the validator. In each case out is left unchanged.
  try {
    util::Json parsed = util::Json::parse(raw);
    if (!parsed.is_object()) return std::string("the answer is not a JSON object");
    // The validator's return value is taken, not the parsed object, so it may normalise the
    // record. Without a validator any object passes.
    out = spec.validate ? spec.validate(parsed) : parsed;
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

util::Json OllamaClient::complete_structured(const std::string& system, const std::string& user,
                                             const RecordSpec& spec) {
  std::string first_system = system;
  util::Json first_format = spec.schema;
  // With nullable fields the first attempt uses the looser format "json" and describes the shape
  // in the system text instead. The strict schema is then held back for the repair.
  if (admits_null(spec.schema)) {
    first_system = system +
                   "\n\nReturn ONLY a JSON object of EXACTLY this shape (no extra keys; each value of the given "
                   "type, or null):\n" +
                   shape_hint(spec.schema);
    first_format = "json";
  }
  util::Json out;
  // A failure in generate itself, such as a timeout, is not repaired but goes straight to the
  // caller. The second attempt is for answers that arrived and did not fit.
  std::string raw = generate(first_system, user, &first_format);
  auto first_error = try_validate(raw, spec, out);
  if (!first_error) return out;
  // One repair: the unchanged system text with the strict schema as the format.
  raw = generate(system, user, &spec.schema);
  auto second_error = try_validate(raw, spec, out);
  if (!second_error) return out;
  // Names both errors but carries the raw text of the second answer, since raw was overwritten.
  throw LlmInvalidOutput("Erstversuch: " + *first_error + "; Zweitversuch: " + *second_error, raw, options_.model);
}

// One attempt with the schema as the format, with neither the shape text nor the repair of
// complete_structured.
util::Json OllamaClient::complete_strict(const std::string& system, const std::string& user, const RecordSpec& spec) {
  util::Json out;
  std::string raw = generate(system, user, &spec.schema);
  if (auto error = try_validate(raw, spec, out)) throw LlmInvalidOutput(*error, raw, options_.model);
  return out;
}

std::string OllamaClient::complete_text(const std::string& system, const std::string& user) {
  // Passing no format lets a thinking model think, and some models write that into the answer
  // itself, so it is cut out here.
  return strip_thinking(generate(system, user, nullptr));
}

std::vector<std::vector<double>> OllamaClient::embed(const std::vector<std::string>& texts) {
  try {
    // All texts go in one request.
    util::Json body = {{"model", options_.embedding_model}, {"input", texts}};
    util::Json answer = post_json("/api/embed", body);
    if (!answer.is_object() || !answer.contains("embeddings") || !answer["embeddings"].is_array())
      throw TransportError(TransportError::Kind::other, "answer without embeddings");
    std::vector<std::vector<double>> vectors;
    for (const auto& v : answer["embeddings"]) vectors.push_back(v.get<std::vector<double>>());
    // Callers can match vectors to texts only by position, so a different count is a failure and
    // not a shorter result.
    if (vectors.size() != texts.size())
      throw TransportError(TransportError::Kind::other, "answer holds " + std::to_string(vectors.size()) +
                                                            " vectors for " + std::to_string(texts.size()) + " texts");
    return vectors;
  } catch (const std::exception& e) {
    // The kind is embeddings whatever the cause, so the user reads that only the full text was
    // searched, and not that the model is unreachable.
    throw LlmError(std::string("Embedding fehlgeschlagen: ") + e.what(), Art::embeddings, options_.embedding_model);
  }
}

std::vector<std::string> OllamaClient::modelle() {
  try {
    util::Json answer = get_json("/api/tags");
    std::vector<std::string> names;
    if (answer.is_object() && answer.contains("models") && answer["models"].is_array())
      for (const auto& m : answer["models"]) {
        std::string name;
        // The model field is preferred; name is the fallback when it is missing or empty.
        // faehigkeiten reads entries the same way.
        if (m.contains("model") && m["model"].is_string()) name = m["model"].get<std::string>();
        if (name.empty() && m.contains("name") && m["name"].is_string()) name = m["name"].get<std::string>();
        if (!name.empty()) names.push_back(name);
      }
    return names;
  } catch (const std::exception& e) {
    protokoll()->warn("Modellliste von Ollama nicht lesbar: {}", e.what());
    // An unreadable list is reported as unreachable as well; the real cause goes to the log.
    throw OllamaNichtErreichbar(kNichtErreichbarText);
  }
}

// Checks in order whether the server answers, whether both models are installed and whether each
// can do its job, and returns the first problem as text. Transport failures are returned too, not
// thrown.
std::pair<bool, std::string> OllamaClient::healthy() {
  Faehigkeiten caps;
  try {
    caps = faehigkeiten(RoheModellliste(options_.base_url, options_.timeout_seconds));
  } catch (const std::exception& e) {
    protokoll()->warn("Ollama-Transportfehler in healthy(): {}", e.what());
    return {false, kNichtErreichbarText};
  }
  std::vector<std::string> missing;
  // Both sides are normalised, so a configured "x" finds an installed "x:latest". The message
  // keeps the name as configured.
  for (const auto* name : {&options_.model, &options_.embedding_model})
    if (!caps.count(normalise_name(*name))) missing.push_back(*name);
  if (!missing.empty()) {
    std::string message = "Modelle fehlen: ";
    for (size_t i = 0; i < missing.size(); ++i) message += (i ? ", " : "") + missing[i];
    return {false, message};
  }
  // The index operator would insert a missing name, but the check above has ensured that both are
  // present. A model whose capabilities could not be read has an empty set and is reported here.
  if (!caps[normalise_name(options_.model)].count("completion"))
    return {false, "Modell kann keine Texte schreiben: " + options_.model};
  if (!caps[normalise_name(options_.embedding_model)].count("embedding"))
    return {false, "Modell kann keine Suchvektoren bilden: " + options_.embedding_model};
  return {true, "ok"};
}

// ---------------------------------------------------------------- capability lists

RoheModellliste::RoheModellliste(const std::string& base_url, double timeout_seconds)
    : base_(strip_trailing_slash(base_url)), timeout_(timeout_seconds) {}

util::Json RoheModellliste::tags() const {
  // A session of its own for each call keeps these methods const and independent of the client's
  // connection.
  util::http::Sitzung h;
  util::Json answer = parse_answer(perform(h, base_ + "/api/tags", nullptr, timeout_));
  // No list, or null, means that nothing is installed; a value of another type is an error, as it
  // says nothing about the models.
  if (!answer.is_object() || !answer.contains("models") || answer["models"].is_null()) return util::Json::array();
  if (!answer["models"].is_array()) throw TransportError(TransportError::Kind::other, "models is not a list");
  return answer["models"];
}

util::Json RoheModellliste::show(const std::string& name) const {
  util::http::Sitzung h;
  std::string body = util::Json{{"model", name}}.dump();
  return parse_answer(perform(h, base_ + "/api/show", &body, timeout_));
}

Faehigkeiten faehigkeiten(const RoheModellliste& liste) {
  Faehigkeiten result;
  for (const auto& m : liste.tags()) {
    if (!m.is_object()) continue;
    std::string name;
    if (m.contains("model") && m["model"].is_string()) name = m["model"].get<std::string>();
    if (name.empty() && m.contains("name") && m["name"].is_string()) name = m["name"].get<std::string>();
    if (util::strip(name).empty()) continue;
    std::set<std::string> caps;
    util::Json listed = m.contains("capabilities") ? m["capabilities"] : util::Json();
    // The extra request is made only for entries that do not list their capabilities themselves,
    // so it can cost one round trip per model.
    if (!listed.is_array()) {
      try {
        listed = liste.show(name).value("capabilities", util::Json::array());
      } catch (const std::exception&) {
        // One model that cannot be queried gets an empty set and the rest are still read. A
        // failure of tags(), in contrast, reaches the caller.
        listed = util::Json::array();
      }
    }
    if (listed.is_array())
      for (const auto& c : listed)
        if (c.is_string()) caps.insert(c.get<std::string>());
    // If two entries fold to the same name, the later one replaces the earlier.
    result[normalise_name(name)] = std::move(caps);
  }
  return result;
}

std::pair<std::vector<std::string>, std::vector<std::string>> antwortmodelle(const std::string& base_url,
                                                                             double timeout_seconds) {
  std::vector<std::string> completion, embedding;
  try {
    for (const auto& [name, caps] : faehigkeiten(RoheModellliste(base_url, timeout_seconds))) {
      // Two separate tests, so a model with both capabilities is in both lists and one with
      // neither, or with unknown ones, is in none.
      if (caps.count("completion")) completion.push_back(name);
      if (caps.count("embedding")) embedding.push_back(name);
    }
  } catch (const std::exception& e) {
    protokoll()->debug("Modellliste nicht lesbar: {}", e.what());
    // Two empty lists also stand for a server that could not be reached, so callers cannot tell
    // that from having no models.
    return {};
  }
  return {completion, embedding};  // std::map keeps them sorted by name
}

}  // namespace fendrel::llm
