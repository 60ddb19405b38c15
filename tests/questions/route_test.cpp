#include "fendrel/questions/route.hpp"

#include <gtest/gtest.h>

#include "fendrel/llm/client.hpp"
#include "fendrel/questions/katalog.hpp"
#include "fragen_bestand.hpp"
#include "support/fake_ollama.hpp"

namespace fendrel::fragen {
namespace {

class Weg : public testing::FragenBestand {
 protected:
  void SetUp() override {
    beleg({.name = "bau.pdf", .supplier = "Hornbach Baumarkt", .positionen = {"Klebeband 50m"}});
    beleg({.name = "strom.pdf", .supplier = "Stadtwerke", .text = "Ihr Zählerstand vom Sommer"});
  }
  config::Settings settings;
  OhneModell ohne;
};

TEST_F(Weg, DeterministicWaysAnswerBeforeAnyModelCall) {
  struct Fall {
    const char* frage;
    const char* weg;
    bool ohne_modell;
  };
  for (const Fall& f : {Fall{"Wie viel habe ich 2026 bei Hornbach ausgegeben?", "fragen", true},
                        Fall{"klebeband", "belegsuche", true},
                        Fall{"Zeig mir das Foto vom Baumarkt", "belegsuche", false}}) {
    EXPECT_EQ(ohne_modell(conn, settings, f.frage), f.ohne_modell) << f.frage;
    Protokoll p;
    auto a = ask(conn, settings, ohne, f.frage, nullptr, &p);
    EXPECT_EQ(a.weg, f.weg) << f.frage << "\n" << a.text;
    EXPECT_EQ(p.aufrufe, 0) << f.frage;
  }
}

TEST_F(Weg, AFailedModelReadingFallsBackAndSaysWhy) {
  // Not short, no sure reading: the model is asked, fails, and the word
  // search's places are listed under the reason.
  Protokoll p;
  auto a = ask(conn, settings, ohne, "Was war eigentlich mit dem Zählerstand im Sommer los", nullptr, &p);
  EXPECT_EQ(p.aufrufe, 1);
  EXPECT_EQ(a.weg, "belegsuche") << a.text;
  EXPECT_EQ(a.text.rfind(p.fehlertext, 0), 0u) << a.text;

  // Nothing found anywhere: the reason alone, as a failure.
  Protokoll q;
  auto f = ask(conn, settings, ohne, "Erzähl mir bitte etwas über quantenphysik und sterne", nullptr, &q);
  EXPECT_EQ(f.weg, "fehler") << f.text;
  EXPECT_EQ(f.text, q.fehlertext);
}

TEST_F(Weg, TheModelIsAskedThroughTheModelService) {
  test::FakeOllama fake;
  fake.add_model({.name = "qwen3:4b", .capabilities = {"completion"}});
  test::FakeRule r;
  r.endpoint = "";
  r.match = "Question:";
  r.response = R"({"thema":"inhalt","operation":"liste","gegenpartei":null,"rolle":null,"zahlungsrichtung":null,)"
               R"("von":null,"bis":null,"woerter":[],"phrase":null,"nur_offene":null,"gruppierung":null,"unklar":null})";
  fake.add_rule(r);
  fake.start();
  llm::ClientOptions o;
  o.base_url = fake.base_url();
  o.timeout_seconds = 10;
  llm::OllamaClient client(o);
  Protokoll p;
  auto a = ask(conn, settings, client, "Was war eigentlich mit dem Zählerstand im Sommer los", nullptr, &p);
  EXPECT_EQ(p.aufrufe, 1);
  EXPECT_TRUE(p.fehler.empty()) << p.fehler;
  EXPECT_EQ(a.weg, "inhalt") << a.text;
}

}  // namespace
}  // namespace fendrel::fragen
