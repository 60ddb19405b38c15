// Round trips of the model client against the scripted model server on
// 127.0.0.1: what the client and the HTTP layer cost per call, model aside.
#include <benchmark/benchmark.h>

#include "fendrel/llm/client.hpp"
#include "support/fake_ollama.hpp"

namespace {

using fendrel::util::Json;

// An object schema with one property, supplier, which may be a string or null. The validate step
// hands the reply back unchanged, so it adds next to nothing to the measured call.
fendrel::llm::RecordSpec spec() {
  fendrel::llm::RecordSpec s;
  s.schema = Json{{"properties", {{"supplier", {{"anyOf", {{{"type", "string"}}, {{"type", "null"}}}}}}}},
                  {"type", "object"}};
  s.validate = [](const Json& j) { return j; };
  return s;
}

// Server, rule, client and text are set up before the loop, so only the calls are timed. The
// scripted reply fits the schema of spec().
void BM_StructuredCall(benchmark::State& state) {
  fendrel::test::FakeOllama server;
  for (auto& m : fendrel::test::FakeOllama::standard_models()) server.add_model(m);
  fendrel::test::FakeRule rule;
  rule.response = R"({"supplier": "Müller GmbH"})";
  server.add_rule(rule);
  server.start();
  fendrel::llm::OllamaClient client({server.base_url(), "qwen3:4b", "embeddinggemma", 16384, 30});
  std::string text(static_cast<size_t>(state.range(0)), 'x');
  auto s = spec();
  for (auto _ : state) benchmark::DoNotOptimize(client.complete_structured("sys", text, s));
  // Counts the document text alone, without the system prompt or the reply: 100 calls with 2500
  // characters give 250,000 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StructuredCall)->Arg(2500)->Arg(20000);

// Same server and client settings as BM_StructuredCall, but without a scripted rule.
void BM_HealthCheck(benchmark::State& state) {
  fendrel::test::FakeOllama server;
  for (auto& m : fendrel::test::FakeOllama::standard_models()) server.add_model(m);
  server.start();
  fendrel::llm::OllamaClient client({server.base_url(), "qwen3:4b", "embeddinggemma", 16384, 30});
  for (auto _ : state) benchmark::DoNotOptimize(client.healthy());
}
BENCHMARK(BM_HealthCheck);

}  // namespace
