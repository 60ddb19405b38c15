/*
 * Checks how a model for written answers is picked from the installed ones and what happens when
 * there is none. Embedding models are recognised first, names are then matched against the
 * installed list, and the choice builds on both. If nothing fits, OhneAntwortmodell wraps a client
 * so that embeddings go through and text calls throw.
 */
#include "fendrel/llm/antwortmodell.hpp"

#include <gtest/gtest.h>

namespace fendrel::llm {
namespace {

// Reported capabilities outrank the name: nomic-embed-text with "completion" is no embedding
// model, llama3.1 with only "embedding" is one. "bgex" and "e50" are near misses that a plain
// substring search would catch.
TEST(Antwortmodell, EmbeddingModelsByCapabilitiesOrName) {
  using Caps = std::optional<std::set<std::string>>;
  struct Case {
    std::string name;
    Caps caps;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{
           {"nomic-embed-text", {}, true},
           {"Snowflake-Arctic-EMBED", {}, true},
           {"bge-m3", {}, true},
           {"BAAI/bge", {}, true},
           {"multilingual-e5:large", {}, true},
           {"all-minilm", {}, true},
           {"paraphrase-multilingual", {}, true},
           {"qwen3:4b", {}, false},
           {"bgex", {}, false},
           {"qwen2.5:e50", {}, false},
           {"nomic-embed-text", Caps{{"completion", "embedding"}}, false},
           {"llama3.1", Caps{{"embedding"}}, true},
       }) {
    EXPECT_EQ(ist_einbettungsmodell(c.name, c.caps), c.expected) << c.name;
  }
}

// A missing tag equals ":latest" in both directions, and the result is the installed spelling.
// "qwen3" must not match "qwen3:8b".
TEST(Antwortmodell, InstalledNamesFoldOnlyLatest) {
  std::vector<std::string> installed = {"embeddinggemma:latest", "qwen3:8b", "mistral"};
  EXPECT_EQ(installiert(" embeddinggemma ", installed), "embeddinggemma:latest");
  EXPECT_EQ(installiert("mistral:latest", installed), "mistral");
  EXPECT_EQ(installiert("qwen3:8b", installed), "qwen3:8b");
  EXPECT_EQ(installiert("qwen3:4b", installed), std::nullopt);
  EXPECT_EQ(installiert("qwen3", installed), std::nullopt);
  EXPECT_EQ(installiert("", installed), std::nullopt);
}

TEST(Antwortmodell, ChoosesTheChatAnswerModel) {
  EXPECT_EQ(vorgabe(" llama3.1 ", "qwen3:4b"), "llama3.1");
  EXPECT_EQ(vorgabe("nomic-embed-text", " qwen3:4b "), "qwen3:4b");
  EXPECT_EQ(vorgabe("", "qwen3:4b"), "qwen3:4b");

  // The wish comes first, then the reading model, then another installed model that can write.
  // Embedding models are passed over at each step, so a list with only bge-m3 gives nothing.
  EXPECT_EQ(waehle("", "nomic-embed-text", {"nomic-embed-text", "llama3.1:latest"}), "llama3.1:latest");
  EXPECT_EQ(waehle("gemma3", "qwen3:4b", {"qwen3:4b", "gemma3:latest"}), "gemma3:latest");
  EXPECT_EQ(waehle("gemma3", "qwen3:4b", {"qwen3:4b"}), "qwen3:4b");
  EXPECT_EQ(waehle("gemma3", "qwen3:4b", {"bge-m3:latest"}), std::nullopt);
  EXPECT_EQ(waehle("gemma3", "qwen3:4b", {}), std::nullopt);
}

class OnlyEmbeds : public LLMClient {
 public:
  util::Json complete_structured(const std::string&, const std::string&, const RecordSpec&) override { return {}; }
  std::string complete_text(const std::string&, const std::string&) override { return "text"; }
  std::vector<std::vector<double>> embed(const std::vector<std::string>& t) override {
    return std::vector<std::vector<double>>(t.size(), {1.0});
  }
  std::pair<bool, std::string> healthy() override { return {true, "ok"}; }
};

TEST(Antwortmodell, WithoutAnswerModelOnlyEmbeddingsWork) {
  OnlyEmbeds inner;
  OhneAntwortmodell client(inner);
  EXPECT_THROW(client.complete_text("s", "u"), KeinAntwortmodell);
  EXPECT_THROW(client.complete_structured("s", "u", RecordSpec{}), KeinAntwortmodell);
  EXPECT_EQ(client.embed({"a", "b"}).size(), 2u);
  EXPECT_EQ(client.healthy(), std::make_pair(false, std::string("kein Antwortmodell installiert")));
  try {
    // Callers that catch only LlmError also get this case.
    client.complete_text("s", "u");
  } catch (const LlmError& e) {
    EXPECT_STREQ(e.what(), "kein Antwortmodell installiert");
    EXPECT_EQ(e.art(), Art::unbekannt);
  }
}

}  // namespace
}  // namespace fendrel::llm
