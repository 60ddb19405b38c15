/*
 * Runs an HTTP server that answers like Ollama, with models and scripted rules in place of real
 * inference. Handlers parse and record a request, look up the model and take the first fitting
 * rule under the lock, then wait, fail or answer without it. Generate and chat share answer_for(),
 * the two embedding endpoints share embedding_model(), and streamed answers go through
 * stream_lines(). Tests may change models and rules while the server runs, because these lie in a
 * State guarded by its mutex. start() must come before requests, and stop() ends the server
 * thread.
 */
#include "fake_ollama.hpp"

#include <httplib.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "fendrel/util/regex.hpp"

namespace fendrel::test {

using util::Json;

// Shared by the server's handlers and the public methods. mu guards the models, rules, counters,
// requests and texts; stopping is atomic because pause() reads it without the lock. server is set
// and cleared by start() and stop() without taking mu.
struct FakeOllama::State {
  mutable std::mutex mu;
  std::vector<FakeModel> models;
  std::vector<FakeRule> rules;
  // Runs parallel to rules: index i counts the uses of rule i, so both must grow and be cleared
  // together.
  std::vector<int> used;  // answers given per rule
  std::vector<FakeRequest> requests;
  std::string version = "0.12.6";
  std::string default_response = "OK";
  std::atomic<bool> stopping{false};
  std::unique_ptr<httplib::Server> server;
};

namespace {

using State = FakeOllama::State;

// Makes names comparable: "embeddinggemma:latest" and "embeddinggemma" both give "embeddinggemma",
// while "qwen3:4b" keeps its tag.
std::string fold(const std::string& name) {
  static const std::string latest = ":latest";
  if (name.size() >= latest.size() && name.compare(name.size() - latest.size(), latest.size(), latest) == 0)
    return name.substr(0, name.size() - latest.size());
  return name;
}

// The counterpart of fold() for output: a name without a tag is shown with ":latest".
std::string full_name(const std::string& name) { return name.find(':') == std::string::npos ? name + ":latest" : name; }

bool has(const std::vector<std::string>& v, const std::string& x) {
  for (const auto& s : v)
    if (s == x) return true;
  return false;
}

std::string now_iso() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The remainder below one second, printed with six digits: 1.5 seconds after the epoch gives
  // 1970-01-01T00:00:01.500000Z.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

std::string digest_of(const std::string& name) {
  // A stable 64-digit hex "digest" per model name.
  std::string out;
  // h is carried from round to round, so the four blocks of 16 digits differ. The multiplication
  // wraps at 64 bits, which is well defined for unsigned values.
  uint64_t h = 1469598103934665603ULL;
  for (int round = 0; round < 4; ++round) {
    for (char c : name + std::to_string(round)) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    // 16 hex digits and the closing zero byte.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    out += buf;
  }
  return out;
}

Json details_of(const FakeModel& m) {
  // The part before the colon, "qwen3" for "qwen3:4b". Without a colon find() gives npos and the
  // whole name is taken.
  std::string family = m.name.substr(0, m.name.find(':'));
  return Json{{"parent_model", ""},       {"format", "gguf"},
              {"family", family},         {"families", Json::array({family})},
              {"parameter_size", "4.0B"}, {"quantization_level", "Q4_K_M"}};
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, Json{{"error", message}});
}

// Sleeps in small steps so that stop() is never held up by a long delay.
void pause(const State& st, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Looks at stopping about every 5 ms, so even a delay of minutes ends shortly after stop() sets
  // it. Callers must not hold mu here, or other requests would wait as well.
  while (!st.stopping && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Splits a text into small pieces at UTF-8 boundaries, like tokens.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  int cps = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Reads the length of the character from its first byte. A byte that cannot start a character
    // counts as 1, so the loop moves on even in broken UTF-8; append() stops at the end of the
    // text if the last character is cut off.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    cur.append(text, i, len);
    i += len;
    // A piece ends after four characters or after a space or newline: "Hello world" gives "Hell",
    // "o ", "worl", "d". Joined together the pieces yield the text again, and an empty text yields
    // none.
    if (++cps >= 4 || c == ' ' || c == '\n') {
      out.push_back(cur);
      cur.clear();
      cps = 0;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Counts words in slots chosen by a hash and scales the result to length 1. Texts that share words
// therefore get similar vectors, the same text gets the same vector, and word order plays no part.
std::vector<double> embedding_of(const std::string& text, int dims) {
  // At least one slot, as the modulo below would otherwise divide by zero.
  dims = std::max(dims, 1);
  std::vector<double> v(static_cast<size_t>(dims), 0.0);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    uint64_t h = 1469598103934665603ULL;
    for (char c : word) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    v[h % static_cast<uint64_t>(dims)] += 1.0;
    word.clear();
  };
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to the word, so an umlaut does not split it, but they are not
    // lowercased. ASCII letters are, so "Rot" and "rot" share a slot.
    if (u >= 0x80 || std::isalnum(u)) word += static_cast<char>(u < 0x80 ? std::tolower(u) : u);
    else flush();
  }
  // The last word has no separator behind it and would be lost without this call.
  flush();
  double norm = 0;
  for (double x : v) norm += x * x;
  // A text without words has length 0 and cannot be scaled; it gets a fixed unit vector instead of
  // a division by zero.
  if (norm == 0) {
    v[0] = 1.0;
    return v;
  }
  norm = std::sqrt(norm);
  // Two words in separate slots with counts 2 and 1 have length sqrt(5) and become about 0.894 and
  // 0.447.
  for (double& x : v) x /= norm;
  return v;
}

// The durations are fixed so that answers do not depend on the speed of the machine; only the
// token counts vary.
Json stats(int prompt_tokens, int eval_tokens) {
  return Json{{"total_duration", 1200000},   {"load_duration", 100000},   {"prompt_eval_count", prompt_tokens},
              {"prompt_eval_duration", 300000}, {"eval_count", eval_tokens}, {"eval_duration", 800000}};
}

bool search(const std::string& pattern, const std::string& subject) {
  // An empty pattern means "no condition". Others may match anywhere in the text, and with
  // re_dotall a dot also crosses line breaks.
  if (pattern.empty()) return true;
  return util::Regex(pattern, util::re_dotall).search(subject).has_value();
}

// Sorts the request's format into the three words a rule can ask for: missing, null or an empty
// string is "none", another string is "json", and anything else, such as a schema object, is
// "schema".
std::string format_kind(const Json& body) {
  if (!body.contains("format") || body["format"].is_null()) return "none";
  const auto& f = body["format"];
  if (f.is_string()) return f.get<std::string>() == "json" ? "json" : (f.get<std::string>().empty() ? "none" : "json");
  return "schema";
}

// Missing keys get defaults, so a rule without conditions on model, texts and format fits broadly,
// and times 0 sets no limit.
FakeRule rule_from_json(const Json& r) {
  FakeRule rule;
  rule.endpoint = r.value("endpoint", rule.endpoint);
  rule.model = r.value("model", "");
  rule.match = r.value("match", "");
  rule.match_system = r.value("match_system", "");
  rule.format = r.value("format", "");
  rule.response = r.value("response", "");
  // Takes precedence over response and is sent as text, which lets a script write a JSON answer
  // without escaping it.
  if (r.contains("response_json")) rule.response = r["response_json"].dump();
  rule.thinking = r.value("thinking", "");
  rule.status = r.value("status", 200);
  rule.error = r.value("error", "");
  rule.delay_ms = r.value("delay_ms", 0);
  rule.chunk_delay_ms = r.value("chunk_delay_ms", 0);
  rule.times = r.value("times", 0);
  return rule;
}

FakeModel model_from_json(const Json& m) {
  FakeModel model;
  // The one required key; at() throws when it is missing, and load_script() passes the exception
  // on.
  model.name = m.at("name").get<std::string>();
  if (m.contains("capabilities")) model.capabilities = m["capabilities"].get<std::vector<std::string>>();
  model.list_capabilities = m.value("list_capabilities", true);
  model.installed = m.value("installed", true);
  model.embedding_length = m.value("embedding_length", 64);
  return model;
}

// The installed model of that name (":latest" folded), if any.
const FakeModel* find_model(const State& st, const std::string& name) {
  // The result points into st.models. Callers hold the lock while they use it and copy the model
  // if they need it afterwards. Models with installed false are treated as absent until a pull
  // turns them on.
  for (const auto& m : st.models)
    if (m.installed && fold(m.name) == fold(name)) return &m;
  return nullptr;
}

// Finds the first rule that fits and counts its use. Caller holds the lock.
std::optional<FakeRule> pick_rule(State& st, const std::string& endpoint, const std::string& model,
                                  const std::string& prompt, const std::string& system, const std::string& format) {
  // Rules are tried in the order added, so special ones must come before general ones.
  for (size_t i = 0; i < st.rules.size(); ++i) {
    const FakeRule& r = st.rules[i];
    if (!r.endpoint.empty() && r.endpoint != endpoint) continue;
    if (!r.model.empty() && fold(r.model) != fold(model)) continue;
    if (!r.format.empty() && r.format != format) continue;
    // A used-up rule is passed over and the next fitting one takes its place: times = 1 with an
    // error followed by an unlimited rule gives one failure and then normal answers.
    if (r.times > 0 && st.used[i] >= r.times) continue;
    if (!search(r.match, prompt) || !search(r.match_system, system)) continue;
    // Counted only after every condition has held, so a request that fits another rule uses up
    // nothing here.
    ++st.used[i];
    return r;
  }
  return std::nullopt;
}

struct Answer {
  std::string response;
  std::string thinking;  // for the separate channel
  int status = 200;
  std::string error;
  int chunk_delay_ms = 0;
};

// The model the body names, if it has the capability asked for, and the rule
// that answers (both taken under the lock); nullopt when an error was sent.
struct ModellUndRegel {
  FakeModel model;
  std::optional<FakeRule> rule;
};
std::optional<ModellUndRegel> modell_und_regel(State& st, httplib::Response& res, const Json& body,
                                               const std::string& endpoint, const std::string& prompt,
                                               const std::string& system, const std::string& format,
                                               const std::string& faehigkeit, const std::string& wofuer) {
  std::string name = body.value("model", "");
  if (name.empty()) {
    send_error(res, 400, "model is required");
    return std::nullopt;
  }
  ModellUndRegel mr;
  {
    // Model lookup and rule choice share one lock, so both see the same state. An unknown model
    // returns before pick_rule() and leaves the counters alone.
    std::lock_guard lock(st.mu);
    const FakeModel* m = find_model(st, name);
    if (!m) {
      send_error(res, 404, "model \"" + name + "\" not found, try pulling it first");
      return std::nullopt;
    }
    // A copy, because the delay and the answer come after the lock is released, when add_model()
    // or remove_model() may change the vector.
    mr.model = *m;
    mr.rule = pick_rule(st, endpoint, name, prompt, system, format);
  }
  // Comes after the rule was picked, so a request refused here has still used up one of its turns.
  if (!has(mr.model.capabilities, faehigkeit)) {
    send_error(res, 400, "\"" + name + "\" does not support " + wofuer);
    return std::nullopt;
  }
  return mr;
}

// The rule's delay, then its error status if it has one; true when an error was sent.
bool regel_fehler(State& st, httplib::Response& res, const FakeRule& rule) {
  // The wait comes first, so a rule can also deliver its error late, for instance to test a
  // timeout.
  pause(st, rule.delay_ms);
  if (rule.status == 200) return false;
  send_error(res, rule.status, rule.error.empty() ? "error" : rule.error);
  return true;
}

// Shared by generate and chat: model checks, rule, delay, thinking placement.
std::optional<Answer> answer_for(State& st, httplib::Response& res, const std::string& endpoint, const Json& body,
                                 const std::string& prompt, const std::string& system) {
  // The endpoint is passed twice: once to find a rule, once as the wording of the "does not
  // support" message.
  auto mr = modell_und_regel(st, res, body, endpoint, prompt, system, format_kind(body), "completion", endpoint);
  if (!mr) return std::nullopt;
  const auto& [model, rule] = *mr;
  const std::string model_name = body.value("model", "");
  // Three cases matter below: think true, think false, and think absent. A value that is not a
  // boolean counts as absent.
  bool think_sent = body.contains("think") && body["think"].is_boolean();
  bool think = think_sent && body["think"].get<bool>();
  if (think && !has(model.capabilities, "thinking")) {
    send_error(res, 400, "\"" + model_name + "\" does not support thinking");
    return std::nullopt;
  }
  Answer a;
  if (rule) {
    if (regel_fehler(st, res, *rule)) return std::nullopt;
    a.response = rule->response;
    a.chunk_delay_ms = rule->chunk_delay_ms;
    // With think true the reasoning goes into its own field. Without think it is placed in <think>
    // tags ahead of the answer, and with think false it is dropped. For models without the
    // capability the rule's thinking is ignored.
    if (!rule->thinking.empty() && has(model.capabilities, "thinking")) {
      if (think) a.thinking = rule->thinking;
      else if (!think_sent) a.response = "<think>\n" + rule->thinking + "\n</think>\n\n" + a.response;
    }
  } else {
    // default_response can be changed while the server runs, hence the lock. A request that asks
    // for a format gets an empty object, so the caller still has valid JSON to parse.
    std::lock_guard lock(st.mu);
    a.response = format_kind(body) == "none" ? st.default_response : "{}";
  }
  return a;
}

// Streams unless the request says false, as Ollama does.
bool streaming(const Json& body) { return !(body.contains("stream") && body["stream"] == false); }

// Writes NDJSON lines produced by `lines` as a chunked answer.
void stream_lines(State& st, httplib::Response& res, std::vector<Json> lines, int chunk_delay_ms) {
  // The provider runs after the handler has returned, so it must own the lines and the position.
  // Both lie behind shared pointers because the callback is copyable and its copies must advance
  // the same index.
  auto shared = std::make_shared<std::vector<Json>>(std::move(lines));
  auto index = std::make_shared<size_t>(0);
  State* stp = &st;
  res.status = 200;
  res.set_chunked_content_provider("application/x-ndjson", [shared, index, stp, chunk_delay_ms](
                                                                size_t, httplib::DataSink& sink) {
    if (*index >= shared->size()) {
      sink.done();
      return true;
    }
    // The delay lies between lines; the first one goes out at once.
    if (*index > 0) pause(*stp, chunk_delay_ms);
    std::string line = (*shared)[*index].dump() + "\n";
    ++*index;
    // One line per call. A failed write returns false and ends the answer.
    return sink.write(line.data(), line.size());
  });
}

// An empty body counts as an empty object. Broken JSON and valid JSON that is no object take the
// same path: ok becomes false, the 400 is already set, and the caller must return without
// answering again.
Json parse_body(const httplib::Request& req, httplib::Response& res, bool& ok) {
  ok = true;
  if (req.body.empty()) return Json::object();
  try {
    Json j = Json::parse(req.body);
    if (!j.is_object()) throw std::runtime_error("not an object");
    return j;
  } catch (const std::exception&) {
    ok = false;
    send_error(res, 400, "invalid character in request body");
    return Json();
  }
}

// Takes the lock itself, so callers must not hold it. The handlers call it before they test ok, so
// requests with a broken body are logged too, with a null body.
void record(State& st, const httplib::Request& req, const Json& body) {
  std::lock_guard lock(st.mu);
  st.requests.push_back({req.method, req.path, req.method == "GET" ? Json() : body});
}

void handle_generate(State& st, const httplib::Request& req, httplib::Response& res) {
  bool ok;
  Json body = parse_body(req, res, ok);
  record(st, req, body);
  if (!ok) return;
  std::string prompt = body.value("prompt", ""), system = body.value("system", "");
  std::string model = body.value("model", "");
  // No rule is consulted for a load request. If the model is unknown, the code goes on to
  // answer_for(), which sends the 404.
  if (prompt.empty() && system.empty() && !model.empty()) {
    std::lock_guard lock(st.mu);
    if (find_model(st, model)) {  // an empty prompt only loads the model
      send_json(res, 200, Json{{"model", model}, {"created_at", now_iso()}, {"response", ""}, {"done", true},
                               {"done_reason", "load"}});
      return;
    }
  }
  auto a = answer_for(st, res, "generate", body, prompt, system);
  if (!a) return;
  // Serves both as the full answer without streaming and, with empty texts, as the closing line of
  // a stream.
  auto final_line = [&](const std::string& response, const std::string& thinking) {
    Json j{{"model", model}, {"created_at", now_iso()}, {"response", response}};
    if (!thinking.empty()) j["thinking"] = thinking;
    j["done"] = true;
    j["done_reason"] = "stop";
    j["context"] = Json::array({1, 2, 3});
    // Roughly one token per four bytes, and at least one: a prompt of 10 bytes counts as 3.
    j.update(stats(static_cast<int>(prompt.size() / 4 + 1), static_cast<int>(response.size() / 4 + 1)));
    return j;
  };
  if (!streaming(body)) {
    send_json(res, 200, final_line(a->response, a->thinking));
    return;
  }
  // Thinking comes ahead of the answer, and the line with done true comes last, since clients read
  // up to it.
  std::vector<Json> lines;
  for (const auto& p : pieces(a->thinking))
    lines.push_back(Json{{"model", model}, {"created_at", now_iso()}, {"response", ""}, {"thinking", p}, {"done", false}});
  for (const auto& p : pieces(a->response))
    lines.push_back(Json{{"model", model}, {"created_at", now_iso()}, {"response", p}, {"done", false}});
  lines.push_back(final_line("", ""));
  stream_lines(st, res, std::move(lines), a->chunk_delay_ms);
}

void handle_chat(State& st, const httplib::Request& req, httplib::Response& res) {
  bool ok;
  Json body = parse_body(req, res, ok);
  record(st, req, body);
  if (!ok) return;
  // Rules match against these two texts: the system messages joined by newlines, and the last user
  // message alone. Earlier user turns and assistant messages have no influence on the choice.
  std::string prompt, system;
  if (body.contains("messages") && body["messages"].is_array())
    for (const auto& m : body["messages"]) {
      if (!m.is_object()) continue;
      std::string role = m.value("role", ""), content = m.value("content", "");
      if (role == "system") system += (system.empty() ? "" : "\n") + content;
      else if (role == "user") prompt = content;
    }
  std::string model = body.value("model", "");
  auto a = answer_for(st, res, "chat", body, prompt, system);
  if (!a) return;
  // The thinking key is left out when empty, so a client sees it only on messages that carry
  // reasoning.
  auto message = [](const std::string& content, const std::string& thinking) {
    Json m{{"role", "assistant"}, {"content", content}};
    if (!thinking.empty()) m["thinking"] = thinking;
    return m;
  };
  auto final_line = [&](const std::string& content, const std::string& thinking) {
    Json j{{"model", model}, {"created_at", now_iso()}, {"message", message(content, thinking)}, {"done", true},
           {"done_reason", "stop"}};
    j.update(stats(static_cast<int>(prompt.size() / 4 + 1), static_cast<int>(content.size() / 4 + 1)));
    return j;
  };
  if (!streaming(body)) {
    send_json(res, 200, final_line(a->response, a->thinking));
    return;
  }
  std::vector<Json> lines;
  for (const auto& p : pieces(a->thinking))
    lines.push_back(Json{{"model", model}, {"created_at", now_iso()}, {"message", message("", p)}, {"done", false}});
  for (const auto& p : pieces(a->response))
    lines.push_back(Json{{"model", model}, {"created_at", now_iso()}, {"message", message(p, "")}, {"done", false}});
  // Empty content with done true; the text has gone out in full by then.
  lines.push_back(final_line("", ""));
  stream_lines(st, res, std::move(lines), a->chunk_delay_ms);
}

// Model lookup, capability check and rule for the embedding endpoints; nullopt when answered.
std::optional<FakeModel> embedding_model(State& st, httplib::Response& res, const Json& body,
                                         const std::string& joined) {
  // Both embedding paths look for rules under "embed", with the input as the prompt and no system
  // text or format.
  auto mr = modell_und_regel(st, res, body, "embed", joined, "", "none", "embedding", "embeddings");
  // A rule can delay or fail the request here, but its response is not used: the vectors come from
  // the input text.
  if (!mr || (mr->rule && regel_fehler(st, res, *mr->rule))) return std::nullopt;
  return mr->model;
}

void handle_embed(State& st, const httplib::Request& req, httplib::Response& res) {
  bool ok;
  Json body = parse_body(req, res, ok);
  record(st, req, body);
  if (!ok) return;
  std::vector<std::string> inputs;
  // Accepts one string or a list of strings. A missing input leaves the list empty and leads to an
  // empty list of embeddings.
  if (body.contains("input")) {
    if (body["input"].is_string()) inputs.push_back(body["input"].get<std::string>());
    else if (body["input"].is_array())
      for (const auto& x : body["input"]) {
        if (!x.is_string()) return send_error(res, 400, "invalid input type");
        inputs.push_back(x.get<std::string>());
      }
    else return send_error(res, 400, "invalid input type");
  }
  // Joined so that one pattern can match any of the inputs; the request uses up one turn of a rule
  // however many inputs it has.
  std::string joined;
  for (const auto& s : inputs) joined += s + "\n";
  auto model = embedding_model(st, res, body, joined);
  if (!model) return;
  Json vectors = Json::array();
  // One vector per input, in the same order, so the client can pair them by index.
  for (const auto& s : inputs) vectors.push_back(embedding_of(s, model->embedding_length));
  send_json(res, 200, Json{{"model", body.value("model", "")}, {"embeddings", vectors}, {"total_duration", 500000},
                           {"load_duration", 100000}, {"prompt_eval_count", static_cast<int>(joined.size() / 4)}});
}

void handle_embeddings_legacy(State& st, const httplib::Request& req, httplib::Response& res) {
  bool ok;
  Json body = parse_body(req, res, ok);
  record(st, req, body);
  if (!ok) return;
  std::string prompt = body.value("prompt", "");
  // This endpoint takes a single prompt and answers with one vector under "embedding", not a list
  // of vectors.
  auto model = embedding_model(st, res, body, prompt);
  if (!model) return;
  send_json(res, 200, Json{{"embedding", embedding_of(prompt, model->embedding_length)}});
}

void handle_tags(State& st, const httplib::Request& req, httplib::Response& res) {
  record(st, req, Json());
  std::optional<FakeRule> rule;
  Json models = Json::array();
  {
    std::lock_guard lock(st.mu);
    // No model is involved, so a rule that names one, such as qwen3:4b, does not fit here.
    rule = pick_rule(st, "tags", "", "", "", "none");
    for (const auto& m : st.models) {
      if (!m.installed) continue;
      std::string name = full_name(m.name);
      Json j{{"name", name},          {"model", name},
             {"modified_at", "2026-01-05T10:00:00.000000000+01:00"},
             {"size", 2500000000LL},  {"digest", digest_of(name)},
             {"details", details_of(m)}};
      // Switching this off lets a test cover a client that finds no capabilities in the list;
      // /api/show still reports them.
      if (m.list_capabilities) j["capabilities"] = m.capabilities;
      models.push_back(j);
    }
  }
  // The list was built before the wait, so it shows the models as they were when the request came
  // in. With status 200 the rule only delays the answer.
  if (rule) {
    pause(st, rule->delay_ms);
    if (rule->status != 200) return send_error(res, rule->status, rule->error.empty() ? "error" : rule->error);
  }
  send_json(res, 200, Json{{"models", models}});
}

void handle_show(State& st, const httplib::Request& req, httplib::Response& res) {
  bool ok;
  Json body = parse_body(req, res, ok);
  record(st, req, body);
  if (!ok) return;
  std::string name = body.value("model", "");
  if (name.empty()) name = body.value("name", "");
  if (name.empty()) return send_error(res, 400, "model is required");
  FakeModel model;
  std::optional<FakeRule> rule;
  {
    std::lock_guard lock(st.mu);
    const FakeModel* m = find_model(st, name);
    if (!m) return send_error(res, 404, "model '" + name + "' not found");
    // Copied under the lock, as the wait and the answer below run without it.
    model = *m;
    rule = pick_rule(st, "show", name, "", "", "none");
  }
  if (rule) {
    pause(st, rule->delay_ms);
    if (rule->status != 200) return send_error(res, rule->status, rule->error.empty() ? "error" : rule->error);
  }
  Json details = details_of(model);
  // The family also prefixes the keys in model_info, so a client reads the architecture first and
  // then, for qwen3:4b, "qwen3.context_length".
  std::string family = details["family"];
  send_json(res, 200,
            Json{{"license", ""},
                 {"modelfile", "# Modelfile generated by \"ollama show\"\nFROM " + full_name(model.name) + "\n"},
                 {"parameters", "temperature 0.6"},
                 {"template", "{{ .System }}\n{{ .Prompt }}"},
                 {"details", details},
                 {"model_info", Json{{"general.architecture", family},
                                     {family + ".context_length", 40960},
                                     {family + ".embedding_length", model.embedding_length}}},
                 {"capabilities", model.capabilities},
                 {"modified_at", "2026-01-05T10:00:00.000000000+01:00"}});
}

void handle_pull(State& st, const httplib::Request& req, httplib::Response& res) {
  bool ok;
  Json body = parse_body(req, res, ok);
  record(st, req, body);
  if (!ok) return;
  std::string name = body.value("model", "");
  if (name.empty()) name = body.value("name", "");
  std::optional<FakeRule> rule;
  bool known = false;
  {
    std::lock_guard lock(st.mu);
    // Picked before the loop because its status decides whether the model may be installed.
    rule = pick_rule(st, "pull", name, "", "", "none");
    for (auto& m : st.models)
      if (fold(m.name) == fold(name)) {
        known = true;
        // A rule with an error status leaves the model as it was. Otherwise it counts as installed
        // from here on, before the delay and the progress lines.
        if (!rule || rule->status == 200) m.installed = true;
      }
  }
  if (rule) {
    pause(st, rule->delay_ms);
    if (rule->status != 200) return send_error(res, rule->status, rule->error.empty() ? "error" : rule->error);
  }
  // Only names already in the list can be pulled, including those with installed false; a pull
  // does not create a model.
  if (!known) return send_error(res, 500, "pull model manifest: file does not exist");
  if (!streaming(body)) return send_json(res, 200, Json{{"status", "success"}});
  std::string digest = "sha256:" + digest_of(name);
  std::vector<Json> lines{Json{{"status", "pulling manifest"}}};
  // Progress at nothing, half and all of the total. substr(7, 12) skips "sha256:" and shows the
  // first twelve digits.
  for (long long done : {0LL, 1250000000LL, 2500000000LL})
    lines.push_back(Json{{"status", "pulling " + digest.substr(7, 12)}, {"digest", digest},
                         {"total", 2500000000LL}, {"completed", done}});
  lines.push_back(Json{{"status", "verifying sha256 digest"}});
  lines.push_back(Json{{"status", "writing manifest"}});
  lines.push_back(Json{{"status", "success"}});
  stream_lines(st, res, std::move(lines), rule ? rule->chunk_delay_ms : 0);
}

}  // namespace

FakeOllama::FakeOllama() : state_(std::make_shared<State>()) {}

FakeOllama::FakeOllama(const util::Json& script) : FakeOllama() { load_script(script); }

FakeOllama::~FakeOllama() { stop(); }

std::vector<FakeModel> FakeOllama::standard_models() {
  return {FakeModel{"qwen3:4b", {"completion", "thinking"}, true, true, 64},
          FakeModel{"embeddinggemma:latest", {"embedding"}, true, true, 64}};
}

// Applies the script part by part. When a later part throws, what was loaded before it stays in
// place.
void FakeOllama::load_script(const util::Json& script) {
  if (!script.is_object()) throw std::invalid_argument("fake model script must be a JSON object");
  if (script.contains("version")) set_version(script["version"].get<std::string>());
  if (script.contains("default_response")) set_default_response(script["default_response"].get<std::string>());
  if (script.contains("models"))
    for (const auto& m : script["models"]) add_model(model_from_json(m));
  if (script.contains("rules"))
    for (const auto& r : script["rules"]) {
      FakeRule rule = rule_from_json(r);
      // Compiled just to fail at loading time, not later inside a request. An empty pattern is
      // replaced by "x" because search() does not compile it either.
      util::Regex check_match(rule.match.empty() ? "x" : rule.match);  // throws on a broken pattern
      util::Regex check_system(rule.match_system.empty() ? "x" : rule.match_system);
      add_rule(std::move(rule));
    }
}

void FakeOllama::add_model(FakeModel model) {
  std::lock_guard lock(state_->mu);
  // A model of the same name is replaced in its place, with ":latest" ignored, so the list holds
  // one entry per folded name.
  for (auto& m : state_->models)
    if (fold(m.name) == fold(model.name)) {
      m = std::move(model);
      return;
    }
  state_->models.push_back(std::move(model));
}

void FakeOllama::remove_model(const std::string& name) {
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->models, [&](const FakeModel& m) { return fold(m.name) == fold(name); });
}

void FakeOllama::add_rule(FakeRule rule) {
  std::lock_guard lock(state_->mu);
  state_->rules.push_back(std::move(rule));
  // Keeps used as long as rules; pick_rule() indexes both with the same i.
  state_->used.push_back(0);
}

void FakeOllama::clear_rules() {
  std::lock_guard lock(state_->mu);
  state_->rules.clear();
  // A rule added later would otherwise inherit the count of an old one.
  state_->used.clear();
}

void FakeOllama::set_version(std::string version) {
  std::lock_guard lock(state_->mu);
  state_->version = std::move(version);
}

void FakeOllama::set_default_response(std::string text) {
  std::lock_guard lock(state_->mu);
  state_->default_response = std::move(text);
}

void FakeOllama::start(const std::string& host, int port) {
  if (state_->server) throw std::logic_error("fake model server already started");
  // Cleared so that a server started again after stop() keeps its delays.
  state_->stopping = false;
  auto server = std::make_unique<httplib::Server>();
  server->set_tcp_nodelay(true);  // as Go servers do; otherwise delayed ACKs add ~40 ms per answer
  // The handlers hold a plain reference, so the State must outlive the server thread; the
  // destructor ensures this by calling stop() first.
  State& st = *state_;
  server->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("Ollama is running", "text/plain; charset=utf-8");
  });
  server->Get("/api/version", [&st](const httplib::Request& req, httplib::Response& res) {
    // Must come before the lock below, since record() locks the same mutex and would block
    // forever.
    record(st, req, Json());
    std::lock_guard lock(st.mu);
    send_json(res, 200, Json{{"version", st.version}});
  });
  server->Get("/api/tags", [&st](const httplib::Request& q, httplib::Response& r) { handle_tags(st, q, r); });
  server->Post("/api/show", [&st](const httplib::Request& q, httplib::Response& r) { handle_show(st, q, r); });
  server->Post("/api/generate", [&st](const httplib::Request& q, httplib::Response& r) { handle_generate(st, q, r); });
  server->Post("/api/chat", [&st](const httplib::Request& q, httplib::Response& r) { handle_chat(st, q, r); });
  server->Post("/api/embed", [&st](const httplib::Request& q, httplib::Response& r) { handle_embed(st, q, r); });
  server->Post("/api/embeddings",
               [&st](const httplib::Request& q, httplib::Response& r) { handle_embeddings_legacy(st, q, r); });
  server->Post("/api/pull", [&st](const httplib::Request& q, httplib::Response& r) { handle_pull(st, q, r); });
  // Port 0 takes any free port; a failed bind on a fixed port becomes -1, so one test covers both
  // cases.
  int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) throw std::runtime_error("fake model server cannot listen on " + host + ":" + std::to_string(port));
  port_ = bound;
  host_ = host;
  // Stored only after binding has worked. If it fails, state_->server stays empty and start() can
  // be called again.
  state_->server = std::move(server);
  httplib::Server* raw = state_->server.get();
  // The thread gets the plain pointer; stop() joins it before releasing the server. The wait that
  // follows makes sure the server is running when start() returns, so that a test can send
  // requests or call stop() right away.
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeOllama::stop() {
  // Makes a second call harmless, such as the one from the destructor after a test has stopped the
  // server itself.
  if (!state_->server) return;
  // Set before the server is stopped, so that handlers waiting in pause() finish soon and the join
  // is not held up. The server is released last, after its thread has ended. Models, rules and
  // recorded requests remain.
  state_->stopping = true;
  state_->server->stop();
  if (thread_.joinable()) thread_.join();
  state_->server.reset();
}

// Meaningful once start() has stored the host and the port in use, which for port 0 is the one the
// system chose.
std::string FakeOllama::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::vector<FakeRequest> FakeOllama::requests() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy, so the test can go through it while further requests come in.
  return state_->requests;
}

std::vector<FakeRequest> FakeOllama::requests(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  std::vector<FakeRequest> out;
  for (const auto& r : state_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeOllama::clear_requests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

}  // namespace fendrel::test
