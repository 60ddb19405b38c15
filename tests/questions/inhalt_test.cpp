/*
 * Tests answering questions about document contents from indexed text, with a fake model server
 * supplying the reply. The fixture stores two documents, indexes their text and points a client at
 * the fake. A test sets the model's reply with antwortet, then calls frage, which runs
 * inhalt_antwort over the database and that client. The checks cover which quotes and amounts are
 * accepted, what is shown when a reply is rejected, and how hand corrections override figures in
 * the text. The last test exercises the passage cutter fenster without database or model.
 */
#include "fendrel/questions/inhalt.hpp"

#include <gtest/gtest.h>

#include "fendrel/llm/client.hpp"
#include "fendrel/rag/index.hpp"
#include "questions/fragen_bestand.hpp"
#include "support/fake_ollama.hpp"

namespace fendrel::fragen {
namespace {

using testing::Beleg;

// Documents with recognised text in the search index and a model stand-in
// without an embedding model (so the full-text search answers alone).
class Inhaltsfrage : public testing::FragenBestand {
 protected:
  void SetUp() override {
    fake.add_model({.name = "qwen3:4b", .capabilities = {"completion"}});
    fake.start();
    llm::ClientOptions o;
    o.base_url = fake.base_url();
    o.timeout_seconds = 10;
    client = std::make_unique<llm::OllamaClient>(o);

    // The stored gross amount matches the 480,00 EUR in the text, which the correction test relies
    // on. Both texts contain "Kündigungsfrist", so the default question finds two documents
    // although the contract alone answers it.
    vertrag = beleg({.name = "vertrag.pdf", .supplier = "Vermieter Huber", .brutto = "480.00"});
    rag::index_text_only(conn, vertrag,
                         "Mietvertrag Gewerberaum. Die Kündigungsfrist beträgt drei Monate zum Quartalsende. "
                         "Die Miete beträgt 480,00 EUR monatlich.");
    brief = beleg({.name = "brief.pdf", .supplier = "Stadtwerke"});
    rag::index_text_only(conn, brief, "Kündigungsfrist für den Stromvertrag: ein Monat zum Monatsende.");
  }

  // Drops earlier rules first, so a test that sets several replies in turn gets the latest one.
  // Call it before frage.
  void antwortet(const std::string& json) {
    fake.clear_rules();
    test::FakeRule r;
    r.endpoint = "";
    r.match = "Frage:";
    r.response = json;
    fake.add_rule(r);
  }

  models::QaAnswer frage(const std::string& f = "Welche Kündigungsfrist hat der Mietvertrag?") {
    return inhalt_antwort(conn, *client, f);
  }

  // Members are destroyed in reverse order, so the client goes away before the server it talks to.
  test::FakeOllama fake;
  std::unique_ptr<llm::OllamaClient> client;
  std::int64_t vertrag = 0, brief = 0;
};

// The first quote arrives already wrapped in „“ and must appear with a single pair. The scope
// counts both searched documents, while the sources list just the quoted one.
TEST_F(Inhaltsfrage, AVerifiedQuoteIsShownWithItsDocumentAndTheScope) {
  antwortet(R"({"gefunden": true, "antwort": "Die Kündigungsfrist beträgt drei Monate.",
    "belege": [{"beleg": )" + std::to_string(vertrag) + R"(, "zitat": "„Die Kündigungsfrist beträgt drei Monate zum Quartalsende.“"},
               {"beleg": )" + std::to_string(vertrag) + R"(, "zitat": "drei"}]})");
  auto a = frage();
  EXPECT_EQ(a.weg, "inhalt");
  EXPECT_EQ(a.text.substr(0, a.text.find('\n')), "Die Kündigungsfrist beträgt drei Monate.");
  EXPECT_NE(a.text.find("\n- „Die Kündigungsfrist beträgt drei Monate zum Quartalsende.“ (vertrag.pdf #" +
                        std::to_string(vertrag) + ")"),
            std::string::npos)
      << a.text;
  EXPECT_EQ(a.text.find("„drei“"), std::string::npos);  // a quote under six characters is ignored
  EXPECT_NE(a.text.find("Textstellen aus 2 Belegen"), std::string::npos) << a.text;
  // The expected ending is 42 bytes long, all ASCII; changing the wording means changing this
  // number too.
  EXPECT_EQ(a.text.substr(a.text.size() - 42), ", nur Volltextsuche (Suchvektoren fehlen).");
  ASSERT_EQ(a.source_documents.size(), 1u);
  EXPECT_EQ(a.source_documents[0].first, vertrag);
}

// The reply names the contract's id, but the words stand in the letter's text. The document
// containing the quote decides the source, not the id given by the model.
TEST_F(Inhaltsfrage, AQuoteFromAnotherDocumentIsCreditedToIt) {
  antwortet(R"({"gefunden": true, "antwort": "Beim Strom gilt ein Monat.",
    "belege": [{"beleg": )" + std::to_string(vertrag) + R"(, "zitat": "Stromvertrag: ein Monat zum Monatsende"}]})");
  auto a = frage();
  ASSERT_EQ(a.source_documents.size(), 1u) << a.text;
  EXPECT_EQ(a.source_documents[0].first, brief);
  EXPECT_NE(a.text.find("(brief.pdf #" + std::to_string(brief) + ")"), std::string::npos);
}

TEST_F(Inhaltsfrage, UnbackedAnswersFallBackToThePassages) {
  struct Fall {
    std::string name, json, grund;
  };
  // This quote is genuine, so the case using it can fail on the amount 99,00 alone.
  const std::string quote = "\"zitat\": \"Die Kündigungsfrist beträgt drei Monate zum Quartalsende.\"";
  const std::string beleg_id = std::to_string(vertrag);
  const std::vector<Fall> faelle = {
      {"invented quote",
       R"({"gefunden": true, "antwort": "Sechs Monate.", "belege": [{"beleg": )" + beleg_id +
           R"(, "zitat": "Die Frist beträgt sechs Monate."}]})",
       "Die Antwort des Modells ließ sich nicht wörtlich belegen."},
      {"amount nowhere in quotes or values",
       R"({"gefunden": true, "antwort": "Drei Monate, Strafe 99,00 EUR.", "belege": [{"beleg": )" + beleg_id + ", " +
           quote + "}]}",
       "Die Antwort des Modells ließ sich nicht wörtlich belegen."},
      {"reply that fails the record's checks", R"({"nichts": 1})",
       "Das lokale KI-Modell hat keine verwertbare Antwort geliefert."},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    antwortet(f.json);
    auto a = frage();
    EXPECT_EQ(a.weg, "inhalt");
    // rfind with position 0 tests for a prefix: the reason must open the answer.
    if (!f.grund.empty()) EXPECT_EQ(a.text.rfind(f.grund, 0), 0u) << a.text;
    EXPECT_NE(a.text.find("Passende Textstellen:\n- vertrag.pdf (#" + beleg_id + "): „"), std::string::npos) << a.text;
    EXPECT_NE(a.text.find("Geprüfte Angaben:\n[vertrag.pdf (#" + beleg_id + ")]"), std::string::npos) << a.text;
    EXPECT_EQ(a.text.find("Sechs Monate"), std::string::npos);
  }

  // A reply of "not found" is no failure: it yields its own text, which limits the statement to
  // the passages searched.
  antwortet(R"({"gefunden": false, "antwort": "", "belege": []})");
  EXPECT_EQ(frage().text.rfind("In den durchsuchten Textstellen steht dazu nichts. Das heißt nicht, dass es in den "
                               "Belegen fehlt. Durchsucht: ",
                               0),
            0u);
}

TEST_F(Inhaltsfrage, AHandCorrectedAmountSupersedesTheOldFigureInTheText) {
  // The current value becomes 84000 cents, 840,00 €, while the correction row keeps the previous
  // 480.00. The indexed text still says 480,00.
  conn.execute("UPDATE extractions SET gross_amount_cents = 84000 WHERE document_id = ?", {vertrag});
  conn.execute("INSERT INTO corrections (document_id, scope, field_name, corrected_value, previous_value, corrected_at) "
               "VALUES (?, 'extraction', 'gross_amount', '840.00', '480.00', '2026-04-02 10:00:00')",
               {vertrag});
  conn.commit();
  EXPECT_EQ(ueberholte_schreibweisen(conn, vertrag), (std::vector<std::string>{"480,00", "480.00"}));
  EXPECT_NE(gepruefte_angaben(conn, vertrag).find("- Brutto: 840,00 € (von Hand korrigiert am 02.04.2026)"),
            std::string::npos);

  // The quote is genuine and stops before the figure, so the rejection comes from the outdated
  // 480,00 in the answer.
  antwortet(R"({"gefunden": true, "antwort": "Die Miete beträgt 480,00 EUR.", "belege": [{"beleg": )" +
            std::to_string(vertrag) + R"(, "zitat": "Die Miete beträgt"}]})");
  auto a = frage("Wie hoch ist die Miete im Mietvertrag?");
  EXPECT_EQ(a.text.rfind("Die Antwort des Modells ließ sich nicht wörtlich belegen.", 0), 0u) << a.text;
  EXPECT_NE(a.text.find("[überholt: 480,00, von Hand korrigiert]"), std::string::npos) << a.text;
  // the model saw the mark, not the old figure
  auto anfragen = fake.requests();
  // The last request belongs to the frage call above. The phrase searched for is plain ASCII, so
  // JSON escaping cannot hide it.
  ASSERT_FALSE(anfragen.empty());
  EXPECT_EQ(util::dumps(anfragen.back().body).find("480,00 EUR monatlich"), std::string::npos);

  // Same quote, but 840,00 is accepted although no indexed text contains it: the corrected gross
  // amount backs it.
  antwortet(R"({"gefunden": true, "antwort": "Die Miete beträgt 840,00 €.", "belege": [{"beleg": )" +
            std::to_string(vertrag) + R"(, "zitat": "Die Miete beträgt"}]})");
  auto richtig = frage("Wie hoch ist die Miete im Mietvertrag?");
  EXPECT_EQ(richtig.text.rfind("Die Miete beträgt 840,00 €.\n", 0), 0u) << richtig.text;
  EXPECT_NE(richtig.text.find("Hinweis: von Hand korrigiert am 02.04.2026."), std::string::npos);
}

TEST(Fenster, WindowsAroundTheWordsMergedAndCut) {
  std::string text = std::string(50, 'a') + "Frist" + std::string(50, 'b') + "Frist" + std::string(200, 'c');
  // With a margin of 10 the hits at 50 and 105 give the ranges 40 to 65 and 95 to 120. They do not
  // meet, so an ellipsis joins them.
  EXPECT_EQ(fenster(text, {"frist"}, 1000, 10), std::string(10, 'a') + "Frist" + std::string(10, 'b') + " … " +
                                                    std::string(10, 'b') + "Frist" + std::string(10, 'c'));
  // The limit of 12 cuts inside the word: ten letters of margin plus "Fr".
  EXPECT_EQ(fenster(text, {"frist"}, 12, 10), std::string(10, 'a') + "Fr");
  // Without a hit the start of the text is returned, cut to the limit.
  EXPECT_EQ(fenster(text, {"nichts"}, 5, 10), "aaaaa");
  // The ranges 0 to 10 and 5 to 15, clamped to the text, overlap and give the whole text without
  // an ellipsis.
  EXPECT_EQ(fenster("xxFrist Fristyy", {"frist"}, 100, 3), "xxFrist Fristyy");  // touching ranges merge
}

}  // namespace
}  // namespace fendrel::fragen
