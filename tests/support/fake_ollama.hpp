#pragma once
// A model server for tests and benchmarks that speaks Ollama's HTTP API on
// 127.0.0.1 and answers from a script instead of a model.
//
// Endpoints (request and answer shapes as Ollama publishes them):
//   GET  /                 "Ollama is running"
//   GET  /api/version      {"version": "..."}
//   GET  /api/tags         {"models": [{"name", "model", "modified_at", "size", "digest",
//                            "details": {...}, "capabilities": [...]}]}   (capabilities only when
//                            the model's `list_capabilities` is true, as on newer servers)
//   POST /api/show         {"model"} (or the older {"name"}) → {"modelfile", "parameters", "template",
//                            "details", "model_info", "capabilities", "modified_at"}; 404 when unknown
//   POST /api/generate     {"model", "prompt", "system", "format", "stream", "think", "options",
//                            "keep_alive"} → {"model", "created_at", "response", "thinking"?, "done",
//                            "done_reason", "context", durations and counts}
//   POST /api/chat         {"model", "messages": [{"role", "content"}], "format", "stream", "think",
//                            "options"} → {"model", "created_at", "message": {"role": "assistant",
//                            "content", "thinking"?}, "done", "done_reason", durations and counts}
//   POST /api/embed        {"model", "input": text or [texts]} → {"model", "embeddings": [[...]], ...}
//   POST /api/embeddings   the older {"model", "prompt"} → {"embedding": [...]}
//   POST /api/pull         {"model"} → status lines "pulling manifest" ... "success"; the model
//                            must be in the script with "installed": false and is installed after
// Streaming: whenever "stream" is not false (generate, chat, pull), the answer is NDJSON
// (application/x-ndjson), one JSON object per line, the last with "done": true, as Ollama sends it.
// Errors are {"error": "..."} with Ollama's status and wording: unknown model 404
// `model "x" not found, try pulling it first`; a model without "completion" asked to generate
// 400 `"x" does not support generate`; "think": true for a model without "thinking" 400
// `"x" does not support thinking`; embedding with a model without "embedding" 400
// `"x" does not support embeddings`. A model with "thinking" and no "think" field in the request
// writes its thinking into the answer as "<think>\n...\n</think>\n\n" (as qwen3 does); with
// "think": true it goes to the separate "thinking" field; with "think": false it is left out.
// Embeddings are deterministic: words hashed into `embedding_length` buckets, L2-normalised, so
// texts sharing words lie close together.
//
// Script (JSON file for the `fake_ollama` program, or the same through load_script / the C++ API):
// {
//   "version": "0.12.6",
//   "default_response": "OK",          // generate/chat answer when no rule matches and no format
//                                      // is asked ("{}" is answered when a format is asked)
//   "models": [ {"name": "qwen3:4b", "capabilities": ["completion", "thinking"],
//                "list_capabilities": true, "installed": true, "embedding_length": 64} ],
//   "rules": [ {                        // first matching rule answers; all keys optional
//       "endpoint": "generate",         // generate | chat | embed | show | tags | version | pull | "" (any)
//       "model": "qwen3:4b",            // "" = any; ":latest" is folded on both sides
//       "match": "Rechnung",            // PCRE searched in the prompt (chat: last user message)
//       "match_system": "classify",     // PCRE searched in the system text
//       "format": "schema",             // "" any | "none" | "json" | "schema": what the request carries
//       "response": "{\"doc_type\": \"invoice\"}",   // answer text (invalid JSON is fine)
//       "response_json": {"doc_type": "invoice"},   // or an object, written as the answer text
//       "thinking": "Let me see.",      // text of the thinking channel
//       "status": 500, "error": "boom", // an error answer instead ({"error": ...})
//       "delay_ms": 0,                  // wait before answering (interrupted by stop())
//       "chunk_delay_ms": 0,            // wait between streamed lines
//       "times": 0                      // answers at most this often, then is skipped; 0 = always
//   } ]
// }
// Every request is recorded (method, path, parsed body) for tests to inspect.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fendrel/util/json.hpp"

namespace fendrel::test {

struct FakeModel {
  std::string name;                                    // "qwen3:4b"
  std::vector<std::string> capabilities{"completion"};  // as Ollama names them
  bool list_capabilities = true;                        // false: /api/tags omits them (older servers)
  bool installed = true;                                // false: only reachable through /api/pull
  int embedding_length = 64;
};

struct FakeRule {
  std::string endpoint = "generate";
  std::string model;
  std::string match;
  std::string match_system;
  std::string format;
  std::string response;
  std::string thinking;
  int status = 200;
  std::string error;
  int delay_ms = 0;
  int chunk_delay_ms = 0;
  int times = 0;
};

struct FakeRequest {
  std::string method;
  std::string path;
  util::Json body;  // null for GET
};

class FakeOllama {
 public:
  FakeOllama();
  explicit FakeOllama(const util::Json& script);
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  // The usual pair: "qwen3:4b" (completion, thinking) and "embeddinggemma:latest" (embedding).
  static std::vector<FakeModel> standard_models();

  void load_script(const util::Json& script);  // adds models and rules; throws on a malformed script
  void add_model(FakeModel model);
  void remove_model(const std::string& name);
  void add_rule(FakeRule rule);
  void clear_rules();
  void set_version(std::string version);
  void set_default_response(std::string text);

  // Listens on host:port (0 = any free port) on a thread of its own.
  void start(const std::string& host = "127.0.0.1", int port = 0);
  // Interrupts delays and waits for running answers.
  void stop();
  int port() const { return port_; }
  std::string base_url() const;

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(const std::string& path) const;
  void clear_requests();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
  int port_ = 0;
  std::string host_;
};

}  // namespace fendrel::test
