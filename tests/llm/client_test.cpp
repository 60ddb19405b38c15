/*
 * Runs the Ollama client against a fake server and checks both the requests it sends and what it
 * makes of the answers. A structured call picks its format from the record's schema, validates the
 * answer and makes one repair attempt; a text call may think and has its thoughts removed.
 * Failures end up as LlmError with a kind, which fehlertext turns into a message for the user.
 * Server rules are used in the order they were added, so tests queue a bad answer before a good
 * one.
 */
#include "fendrel/llm/client.hpp"

#include "fendrel/core/config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "support/fake_ollama.hpp"

namespace fendrel::llm {
namespace {

using test::FakeModel;
using test::FakeOllama;
using test::FakeRule;
using util::Json;

// The anyOf with a null branch is what admits_null looks for, and so what decides between the two
// call modes below.
Json nullable_string() { return Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "null"}}})}}; }

// A small record with one field that admits null: goes in JSON mode.
RecordSpec loose_spec() {
  RecordSpec spec;
  spec.name = "Loose";
  spec.schema = Json{{"properties", Json{{"name", nullable_string()}, {"count", Json{{"type", "integer"}}}}},
                     {"required", Json::array({"count"})},
                     {"title", "Loose"},
                     {"type", "object"}};
  // Stands in for the record's own validation. Its exception text matters, since the client has to
  // carry it into the final error after a failed repair.
  spec.validate = [](const Json& j) -> Json {
    if (!j.contains("count") || !j["count"].is_number_integer()) throw std::invalid_argument("count: Field required");
    // A missing name becomes null instead of an error, as only count is required.
    return Json{{"name", j.value("name", Json())}, {"count", j["count"]}};
  };
  return spec;
}

// A record without null: goes strict with its schema as the format.
RecordSpec strict_spec() {
  RecordSpec spec = loose_spec();
  spec.schema["properties"]["name"] = Json{{"type", "string"}};
  return spec;
}

// A port where a connection is refused for the whole test program: bound but
// never listening, so no server started by another test can take it over.
int closed_port() {
  // The static makes the socket open once, on first use; later calls return the same port.
  static const int port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t laenge = sizeof a;
    // The port in the address is still zero, so the system picks a free one, and getsockname then
    // reads which one it was.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &laenge) != 0)
      throw std::runtime_error("no port to hold closed");
    return static_cast<int>(ntohs(a.sin_port));  // fd stays open until the program ends
  }();
  return port;
}

// Gives each test a fresh server with the standard models already installed. Tests add rules and
// further models while it is running.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& m : FakeOllama::standard_models()) server.add_model(m);
    server.start();
  }
  // The model names stay at the defaults of ClientOptions, which the tests expect to be qwen3:4b
  // and embeddinggemma.
  ClientOptions options(double timeout = 30) {
    ClientOptions o;
    o.base_url = server.base_url() + "/";  // a trailing slash must not matter
    o.timeout_seconds = timeout;
    return o;
  }
  // With times at 1 the rule answers one call and then makes way for the next rule. The default 0
  // sets no limit.
  FakeRule generate_rule(std::string response, int times = 0) {
    FakeRule r;
    r.response = std::move(response);
    r.times = times;
    return r;
  }
  FakeOllama server;
};

// Missing models are reported before unfit ones are considered, and each message names the models
// concerned. ":latest" is folded, but qwen3:14b does not stand in for qwen3:4b.
TEST_F(ClientTest, HealthReportsExactlyWhatIsMissingOrUnfit) {
  struct Case {
    const char* what;
    std::vector<FakeModel> installed;
    std::string model, embedding;
    std::pair<bool, std::string> expected;
  };
  std::vector<Case> cases = {
      {"both installed", FakeOllama::standard_models(), "qwen3:4b", "embeddinggemma", {true, "ok"}},
      {"latest folded the other way", FakeOllama::standard_models(), "qwen3:4b", "embeddinggemma:latest", {true, "ok"}},
      {"nothing installed", {}, "qwen3:4b", "embeddinggemma", {false, "Modelle fehlen: qwen3:4b, embeddinggemma"}},
      {"other tag is another model",
       {FakeModel{"qwen3:14b", {"completion"}}, FakeModel{"embeddinggemma", {"embedding"}}},
       "qwen3:4b",
       "embeddinggemma",
       {false, "Modelle fehlen: qwen3:4b"}},
      {"embedding model as reading model", FakeOllama::standard_models(), "embeddinggemma", "embeddinggemma",
       {false, "Modell kann keine Texte schreiben: embeddinggemma"}},
      {"text model as embedding model", FakeOllama::standard_models(), "qwen3:4b", "qwen3:4b",
       {false, "Modell kann keine Suchvektoren bilden: qwen3:4b"}},
      {"older server without capabilities in the list",
       {FakeModel{"qwen3:4b", {"completion"}, false}, FakeModel{"embeddinggemma", {"embedding"}, false}},
       "qwen3:4b",
       "embeddinggemma",
       {true, "ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own set of installed models, so it starts a server of its own and leaves
    // the fixture's unused.
    FakeOllama s;
    for (const auto& m : c.installed) s.add_model(m);
    s.start();
    OllamaClient client({s.base_url(), c.model, c.embedding, 16384, 30});
    EXPECT_EQ(client.healthy(), c.expected);
    // The check must rest on the model list and capabilities alone. A generate request would load
    // a model just to look at its state.
    EXPECT_TRUE(s.requests("/api/generate").empty());
  }
}

TEST_F(ClientTest, SettingsNameTheServerAndTheModels) {
  config::Settings settings;
  settings.llm.set_base_url(server.base_url());
  settings.llm.set_model("llama3.1:8b");
  settings.llm.set_num_ctx(8192);
  settings.llm.set_timeout_seconds(60);
  OllamaClient client(settings);
  EXPECT_EQ(client.base_url(), server.base_url());
  EXPECT_EQ(client.model(), "llama3.1:8b");
  EXPECT_EQ(client.embedding_model(), "embeddinggemma");
  EXPECT_EQ(client.num_ctx(), 8192);
  EXPECT_EQ(client.timeout_seconds(), 60);
  // Only the reading model is reported: the embedding model was left at its default and is
  // installed on the server.
  EXPECT_EQ(client.healthy(), std::make_pair(false, std::string("Modelle fehlen: llama3.1:8b")));
}

// healthy() returns a flag and a text, and raise_unhealthy finds the matching exception type from
// that text. Changing the wording of a message can therefore change which exception callers see.
TEST_F(ClientTest, HealthOfAnUnreachableServiceAndTheFailureItBecomes) {
  OllamaClient client({"http://127.0.0.1:" + std::to_string(closed_port()), "qwen3:4b", "embeddinggemma", 16384, 5});
  auto [ok, message] = client.healthy();
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "Ollama nicht erreichbar. Ollama starten (ollama serve) und erneut versuchen; fendrel doctor zeigt, was fehlt.");
  EXPECT_THROW(raise_unhealthy(message), OllamaNichtErreichbar);
  EXPECT_THROW(raise_unhealthy("Modelle fehlen: qwen3:4b"), ModellFehlt);
  try {
    raise_unhealthy("Modell kann keine Texte schreiben: x");
    // The two specific types are caught first because both are also LlmErrors; a handler for the
    // base type placed above them would hide a wrong type.
    FAIL();
  } catch (const OllamaNichtErreichbar&) {
    FAIL();
  } catch (const ModellFehlt&) {
    FAIL();
  } catch (const LlmError& e) {
    EXPECT_EQ(e.art(), Art::unbekannt);
  }
}

// The loose record has a field that admits null, so the format is plain "json" and the shape is
// described in the system prompt instead. The hint lists the fields in schema order, name before
// count.
TEST_F(ClientTest, JsonModeSendsTheShapeHintAndTheFixedOptions) {
  server.add_rule(generate_rule(R"({"name": "Müller", "count": 3})"));
  OllamaClient client(options());
  Json out = client.complete_structured("Be exact.", "the document", loose_spec());
  EXPECT_EQ(out, (Json{{"name", "Müller"}, {"count", 3}}));

  auto calls = server.requests("/api/generate");
  ASSERT_EQ(calls.size(), 1u);
  const Json& body = calls[0].body;
  EXPECT_EQ(body["model"], "qwen3:4b");
  EXPECT_EQ(body["system"],
            "Be exact.\n\nReturn ONLY a JSON object of EXACTLY this shape (no extra keys; each value of the given "
            "type, or null):\n{\"name\": \"string or null\", \"count\": \"integer\"}");
  EXPECT_EQ(body["prompt"], "the document");
  EXPECT_EQ(body["format"], "json");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["keep_alive"], "30m");
  EXPECT_EQ(body["think"], false);  // the model thinks, but never with a format
  EXPECT_EQ(body["options"], (Json{{"temperature", 0}, {"num_ctx", 16384}, {"num_predict", 2048}}));
  // The thinking capability is asked once per client.
  client.complete_structured("Be exact.", "again", loose_spec());
  // Two structured calls were made by now, yet the server was asked for the model's capabilities
  // only once.
  EXPECT_EQ(server.requests("/api/show").size(), 1u);
}

// Here the schema itself goes out as the format, so the system prompt stays as the caller wrote
// it.
TEST_F(ClientTest, RecordWithoutNullGoesStrictWithItsSchema) {
  server.add_rule(generate_rule(R"({"name": "x", "count": 1})"));
  OllamaClient client(options());
  client.complete_structured("sys", "user", strict_spec());
  auto calls = server.requests("/api/generate");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body["system"], "sys");
  EXPECT_EQ(calls[0].body["format"], strict_spec().schema);
}

// The first attempt runs in JSON mode, the repair with the full schema although the record admits
// null. The rule limited to one use supplies the broken answer, the second one the repaired
// answer.
TEST_F(ClientTest, InvalidThenValidAnswerIsRepairedWithTheStrictSchema) {
  server.add_rule(generate_rule("Sure! Here is the JSON: {name: oops", 1));
  server.add_rule(generate_rule(R"({"name": null, "count": 7})"));
  OllamaClient client(options());
  Json out = client.complete_structured("sys", "user", loose_spec());
  EXPECT_EQ(out["count"], 7);
  auto calls = server.requests("/api/generate");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].body["system"], "sys");  // no shape hint on the repair
  EXPECT_EQ(calls[1].body["format"], loose_spec().schema);
}

// The second answer is valid JSON but lacks count. The error keeps only this later answer as raw
// text, while its message names the reasons of both attempts, so neither is lost.
TEST_F(ClientTest, TwoInvalidAnswersRaiseInvalidOutputWithTheSecondRawAnswer) {
  server.add_rule(generate_rule("not json", 1));
  server.add_rule(generate_rule(R"({"name": "x"})"));
  OllamaClient client(options());
  try {
    client.complete_structured("sys", "user", loose_spec());
    FAIL() << "expected LlmInvalidOutput";
  } catch (const LlmInvalidOutput& e) {
    EXPECT_EQ(e.art(), Art::ungueltig);
    EXPECT_EQ(e.raw(), R"({"name": "x"})");
    EXPECT_EQ(e.modell(), "qwen3:4b");
    std::string what = e.what();
    EXPECT_EQ(what.rfind("Erstversuch: ", 0), 0u) << what;
    EXPECT_NE(what.find("; Zweitversuch: count: Field required"), std::string::npos) << what;
  }
}

// The rule has no limit and would answer a second request too, so the single recorded call shows
// that no repair was tried. The schema is sent even for a record that admits null.
TEST_F(ClientTest, StrictCallMakesNoSecondAttempt) {
  server.add_rule(generate_rule("[]"));
  OllamaClient client(options());
  EXPECT_THROW(client.complete_strict("sys", "user", loose_spec()), LlmInvalidOutput);
  auto calls = server.requests("/api/generate");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body["format"], loose_spec().schema);
  EXPECT_EQ(calls[0].body["think"], false);
}

// Thinking is switched on only if the model has the capability, and then the token limit rises
// from 2048 to 8192, since the thoughts use up part of it. A model without the capability gets no
// "think" key at all.
TEST_F(ClientTest, FreeTextThinksInItsOwnChannelAndStripsInlineThinking) {
  FakeRule rule = generate_rule("Antwort");
  rule.thinking = "Let me think about this.";
  server.add_rule(rule);
  OllamaClient client(options());
  EXPECT_EQ(client.complete_text("sys", "frage"), "Antwort");
  auto calls = server.requests("/api/generate");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body["think"], true);
  EXPECT_FALSE(calls[0].body.contains("format"));
  EXPECT_EQ(calls[0].body["options"]["num_predict"], 8192);

  // A model without a thinking channel that still writes its thoughts inline.
  server.add_model(FakeModel{"deepseek-r1:1.5b", {"completion"}});
  // The earlier rule has no limit and would keep answering, so it has to go before the new one can
  // take effect.
  server.clear_rules();
  server.add_rule(generate_rule("<think>\nHmm.\n</think>\n\n  Antwort\n"));
  client.set_model("deepseek-r1:1.5b");
  // Clears the log so that the counts below cover only the calls made after the switch of model.
  server.clear_requests();
  EXPECT_EQ(client.complete_text("sys", "frage"), "Antwort");
  calls = server.requests("/api/generate");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].body.contains("think"));
  EXPECT_EQ(calls[0].body["options"]["num_predict"], 2048);
  EXPECT_EQ(server.requests("/api/show").size(), 1u);  // asked again after the switch
}

// A closing tag without an opening one drops everything before it, as in "x</think>Antwort". An
// opening tag that is never closed leaves the text as it is, so a cut-off answer does not turn
// into an empty one.
TEST(StripThinking, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{{"<think>a</think>Antwort", "Antwort"},
                                         {"x</think>Antwort", "Antwort"},
                                         {"<think>\nzwei\nZeilen\n</think>\nA<think>b</think>B ", "AB"},
                                         {"  nur Text \n", "nur Text"},
                                         {"<think>offen", "<think>offen"}}) {
    EXPECT_EQ(strip_thinking(c.in), c.out) << c.in;
  }
}

// Each kind of failure has to reach the caller as its own Art, together with the model that was
// used, because the message for the user depends on both.
TEST_F(ClientTest, TransportFailuresCarryTheirKind) {
  FakeRule slow = generate_rule("{}");
  slow.match = "slow";
  // The delay of five seconds is ten times the limit of 0.5 set for this case, so the timeout
  // comes first even on a slow machine.
  slow.delay_ms = 5000;
  server.add_rule(slow);
  FakeRule broken = generate_rule("");
  broken.match = "broken";
  broken.status = 500;
  broken.error = "llama runner process has terminated: signal: killed";
  server.add_rule(broken);
  struct Case {
    const char* what;
    std::string base_url, model, prompt;
    Art art;
    double zeitlimit = 10;  // generous, so that a busy machine does not turn an answer into a timeout
  };
  std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port());
  std::vector<Case> cases = {
      {"connection refused", unreachable, "qwen3:4b", "x", Art::nicht_erreichbar},
      {"slow answer", server.base_url(), "qwen3:4b", "slow", Art::zeitablauf, 0.5},
      {"model not installed", server.base_url(), "llama3.1:8b", "x", Art::modell_fehlt},
      {"embedding model asked to write", server.base_url(), "embeddinggemma", "x", Art::ungeeignet},
      {"server error", server.base_url(), "qwen3:4b", "broken", Art::unbekannt},
      {"address of another protocol", "file:///etc", "qwen3:4b", "x", Art::unbekannt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OllamaClient client({c.base_url, c.model, "embeddinggemma", 2048, c.zeitlimit});
    try {
      client.complete_text("sys", c.prompt);
      FAIL() << "expected LlmError";
    } catch (const LlmError& e) {
      // Compared by name so that a mismatch prints readable kinds.
      EXPECT_EQ(art_name(e.art()), art_name(c.art)) << e.what();
      EXPECT_EQ(e.modell(), c.model);
      EXPECT_EQ(std::string(e.what()).rfind("LLM-Aufruf fehlgeschlagen: ", 0), 0u);
    }
  }
  OllamaClient client({unreachable, "qwen3:4b", "embeddinggemma", 2048, 1});
  try {
    client.complete_text("sys", "x");
  } catch (const LlmError& e) {
    // The message shown to users leaves out the technical text and the address.
    EXPECT_EQ(fehlertext(e),
              "Das lokale KI-Modell ist nicht erreichbar. Fragen, die fendrel ohne Modell versteht, gehen weiter. "
              "Einrichten lässt es sich unter Einstellungen, Modelle.");
  }
}

// A message can be made from an LlmError, from a kind with a model name, or from any other
// exception. The last case gives a general sentence and does not pass on the exception's text.
TEST(Fehlertext, NamesTheModelWhereItMatters) {
  EXPECT_EQ(fehlertext(LlmError("x", Art::modell_fehlt, "qwen3:4b")),
            "Das eingestellte Modell qwen3:4b ist nicht installiert. Ein installiertes Modell lässt sich unter "
            "Einstellungen, Modelle wählen.");
  EXPECT_EQ(fehlertext(Art::ungeeignet, "bge-m3"),
            "Das eingestellte Modell bge-m3 kann keine Texte schreiben (es ist ein Suchmodell). Unter Einstellungen, "
            "Modelle ein Antwortmodell wählen.");
  EXPECT_EQ(fehlertext(std::runtime_error("curl: (7) whatever")),
            "Das lokale KI-Modell hat einen Fehler gemeldet. Details stehen im Protokoll.");
}

TEST_F(ClientTest, EmbeddingsAndTheirFailure) {
  OllamaClient client(options());
  auto vectors = client.embed({"Rechnung Hosting", "Miete Büro"});
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_EQ(vectors[0].size(), 64u);
  auto calls = server.requests("/api/embed");
  ASSERT_EQ(calls.size(), 1u);
  // Both texts travel in one request, and the vectors come back one for each text.
  EXPECT_EQ(calls[0].body, (Json{{"model", "embeddinggemma"}, {"input", {"Rechnung Hosting", "Miete Büro"}}}));

  ClientOptions o = options();
  o.embedding_model = "nomic-embed-text";  // not installed
  OllamaClient missing(o);
  try {
    missing.embed({"x"});
    FAIL();
  } catch (const LlmError& e) {
    // A missing embedding model has the kind embeddings, not modell_fehlt as in a text call, so
    // callers can tell that only the search is affected.
    EXPECT_EQ(e.art(), Art::embeddings);
    EXPECT_EQ(e.modell(), "nomic-embed-text");
    EXPECT_EQ(std::string(e.what()).rfind("Embedding fehlgeschlagen: ", 0), 0u);
  }
}

TEST_F(ClientTest, ModelListsAndCapabilities) {
  server.add_model(FakeModel{"llama3.1:8b", {"completion", "tools"}, false});
  server.add_model(FakeModel{"bge-m3", {"embedding"}});
  OllamaClient client(options());
  // modelle() returns the names as the server lists them, tag included and in the order of
  // installation.
  EXPECT_EQ(client.modelle(),
            (std::vector<std::string>{"qwen3:4b", "embeddinggemma:latest", "llama3.1:8b", "bge-m3:latest"}));
  auto [writers, embedders] = antwortmodelle(server.base_url());
  // antwortmodelle() sorts the names and drops ":latest". The llama model does not state its
  // capabilities in the list and still has to land among the writers.
  EXPECT_EQ(writers, (std::vector<std::string>{"llama3.1:8b", "qwen3:4b"}));
  EXPECT_EQ(embedders, (std::vector<std::string>{"bge-m3", "embeddinggemma"}));

  std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port());
  // Without a server this function gives two empty lists, while modelle() below throws for the
  // same address.
  auto [w, e] = antwortmodelle(unreachable);
  EXPECT_TRUE(w.empty() && e.empty());
  OllamaClient gone({unreachable, "qwen3:4b", "embeddinggemma", 2048, 2});
  try {
    gone.modelle();
    FAIL();
  } catch (const OllamaNichtErreichbar& e) {
    EXPECT_STREQ(e.what(), kNichtErreichbarText);
    EXPECT_EQ(e.art(), Art::nicht_erreichbar);
  }
}

TEST(ShapeHint, DescribesEachFieldInOrder) {
  Json schema = {
      {"$defs",
       {{"Item", {{"properties", {{"label", nullable_string()}, {"qty", {{"type", "number"}}}}}, {"type", "object"}}}}},
      {"properties",
       {{"kind", {{"enum", {"a", "b"}}, {"type", "string"}}},
        {"flag", {{"type", "boolean"}}},
        {"ort", {{"anyOf", {{{"enum", {"x", "ü"}}}, {{"type", "null"}}}}}},
        {"tags", {{"items", {{"type", "string"}}}, {"type", "array"}}},
        {"items", {{"items", {{"$ref", "#/$defs/Item"}}}, {"type", "array"}, {"default", Json::array()}}}}},
      {"type", "object"}};
  // The fields keep the order of the schema. An enum is written as its values joined by a bar, an
  // array as one sample element in brackets, and the reference to Item is replaced by that
  // record's own shape.
  EXPECT_EQ(shape_hint(schema),
            R"({"kind": "a|b", "flag": "true|false", "ort": "x|ü or null", "tags": ["string"], )"
            R"("items": [{"label": "string or null", "qty": "number"}]})");
  EXPECT_TRUE(admits_null(schema));
  // The only null left is the one in the label of Item, one level down.
  schema["properties"].erase("ort");
  EXPECT_FALSE(admits_null(schema));  // null inside a nested record does not count
}

}  // namespace
}  // namespace fendrel::llm
