// The scripted model server must answer as Ollama does, or the client's
// tests prove nothing about a real installation.
#include "support/fake_ollama.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <sstream>

namespace fendrel::test {
namespace {

using util::Json;

// A final line break adds no entry and blank lines are skipped, so back() is the last object the
// server sent. An empty body gives an empty list, which is why callers check the size first.
std::vector<Json> ndjson(const std::string& body) {
  std::vector<Json> lines;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(Json::parse(line));
  return lines;
}

class FakeOllamaTest : public ::testing::Test {
 protected:
  // The script is loaded before start(), and the port is read after it, since the client needs the
  // port of the running server. The third model is known but not installed, which the pull test
  // depends on.
  void SetUp() override {
    server.load_script(Json::parse(R"({
      "version": "0.12.6",
      "models": [
        {"name": "qwen3:4b", "capabilities": ["completion", "thinking"]},
        {"name": "embeddinggemma", "capabilities": ["embedding"], "embedding_length": 16},
        {"name": "llama3.2:1b", "capabilities": ["completion"], "installed": false}
      ],
      "rules": [
        {"endpoint": "generate", "match": "Kassenbon", "response_json": {"doc_type": "receipt"},
         "thinking": "A till slip."},
        {"endpoint": "chat", "match": "Hallo", "response": "Guten Tag!"}
      ]
    })"));
    server.start();
    http = std::make_unique<httplib::Client>("127.0.0.1", server.port());
  }
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns Json. When no response arrives, a null Json comes back and res is never
  // dereferenced.
  Json post(const std::string& path, const Json& body, int expected_status = 200) {
    auto res = http->Post(path.c_str(), body.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return Json();
    EXPECT_EQ(res->status, expected_status) << res->body;
    return Json::parse(res->body);
  }
  FakeOllama server;
  std::unique_ptr<httplib::Client> http;
};

TEST_F(FakeOllamaTest, GenerateStreamsNdjsonUnlessToldNotTo) {
  auto res = http->Post("/api/generate", Json{{"model", "qwen3:4b"}, {"prompt", "Ein Kassenbon"}}.dump(),
                        "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-ndjson");
  auto lines = ndjson(res->body);
  // Three lines are the least that show streaming: two pieces of text and the closing object.
  ASSERT_GE(lines.size(), 3u);
  std::string text;
  // The bound i + 1 < size() leaves out the closing object. With three lines, i takes the values 0
  // and 1.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["done"], false);
    text += lines[i]["response"].get<std::string>();
  }
  EXPECT_EQ(lines.back()["done"], true);
  EXPECT_EQ(lines.back()["done_reason"], "stop");
  EXPECT_TRUE(lines.back().contains("eval_count"));
  // Without "think" a thinking model writes its thoughts inline.
  EXPECT_EQ(text, "<think>\nA till slip.\n</think>\n\n{\"doc_type\":\"receipt\"}");

  // With "stream" false the body is a single object that post() can parse. "think" true moves the
  // thoughts into their own field; false drops them, so neither the field nor the inline tags
  // appear.
  Json one = post("/api/generate", {{"model", "qwen3:4b"}, {"prompt", "Kassenbon"}, {"stream", false}, {"think", true}});
  EXPECT_EQ(one["response"], "{\"doc_type\":\"receipt\"}");
  EXPECT_EQ(one["thinking"], "A till slip.");
  EXPECT_EQ(one["done"], true);
  Json quiet = post("/api/generate", {{"model", "qwen3:4b"}, {"prompt", "Kassenbon"}, {"stream", false}, {"think", false}});
  EXPECT_EQ(quiet["response"], "{\"doc_type\":\"receipt\"}");
  EXPECT_FALSE(quiet.contains("thinking"));
}

// The wording depends on the endpoint: for an unknown model, generate uses double quotes and a
// pull hint, show uses single quotes. A known model asked for the wrong task gives 400, not 404.
TEST_F(FakeOllamaTest, ErrorsUseOllamasStatusAndWording) {
  EXPECT_EQ(post("/api/generate", {{"model", "mistral"}, {"prompt", "x"}, {"stream", false}}, 404)["error"],
            "model \"mistral\" not found, try pulling it first");
  EXPECT_EQ(post("/api/generate", {{"model", "embeddinggemma"}, {"prompt", "x"}, {"stream", false}}, 400)["error"],
            "\"embeddinggemma\" does not support generate");
  EXPECT_EQ(post("/api/embed", {{"model", "qwen3:4b"}, {"input", "x"}}, 400)["error"],
            "\"qwen3:4b\" does not support embeddings");
  EXPECT_EQ(post("/api/show", {{"model", "mistral"}}, 404)["error"], "model 'mistral' not found");
  EXPECT_EQ(post("/api/generate", {{"prompt", "x"}}, 400)["error"], "model is required");
}

TEST_F(FakeOllamaTest, TagsShowChatEmbedVersionAndPull) {
  auto tags = http->Get("/api/tags");
  ASSERT_TRUE(tags);
  Json models = Json::parse(tags->body)["models"];
  ASSERT_EQ(models.size(), 2u);  // the model not yet pulled is not listed
  // The script names this model without a tag; the list adds ":latest".
  EXPECT_EQ(models[1]["name"], "embeddinggemma:latest");
  EXPECT_EQ(models[1]["capabilities"], Json::array({"embedding"}));
  EXPECT_TRUE(models[0]["details"].contains("family"));

  Json show = post("/api/show", {{"name", "embeddinggemma:latest"}});  // the older key still works
  EXPECT_EQ(show["capabilities"], Json::array({"embedding"}));

  // The whole message object is compared, so a stray "thinking" key would fail here even though
  // qwen3:4b is a thinking model.
  Json chat = post("/api/chat", {{"model", "qwen3:4b"},
                                 {"messages", Json::array({Json{{"role", "user"}, {"content", "Hallo"}}})},
                                 {"stream", false}});
  EXPECT_EQ(chat["message"], (Json{{"role", "assistant"}, {"content", "Guten Tag!"}}));

  // Equal texts must give equal vectors and a different text another one. The length 16 comes from
  // embedding_length in the script.
  Json embed = post("/api/embed", {{"model", "embeddinggemma"}, {"input", {"Miete Büro", "Miete Büro", "Hosting"}}});
  ASSERT_EQ(embed["embeddings"].size(), 3u);
  EXPECT_EQ(embed["embeddings"][0].size(), 16u);
  EXPECT_EQ(embed["embeddings"][0], embed["embeddings"][1]);
  EXPECT_NE(embed["embeddings"][0], embed["embeddings"][2]);

  auto version = http->Get("/api/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(Json::parse(version->body)["version"], "0.12.6");

  // Without a "stream" field the progress arrives line by line. The pull changes the server's
  // state: the list grows from two models to three.
  auto pull = http->Post("/api/pull", Json{{"model", "llama3.2:1b"}}.dump(), "application/json");
  ASSERT_TRUE(pull);
  auto lines = ndjson(pull->body);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["status"], "pulling manifest");
  EXPECT_EQ(lines.back()["status"], "success");
  EXPECT_EQ(Json::parse(http->Get("/api/tags")->body)["models"].size(), 3u);
  EXPECT_EQ(post("/api/pull", {{"model", "nichtda"}, {"stream", false}}, 500)["error"],
            "pull model manifest: file does not exist");
  // The refused pull is recorded as well, so one success and one failure make two.
  EXPECT_EQ(server.requests("/api/pull").size(), 2u);
}

}  // namespace
}  // namespace fendrel::test
