#include "fendrel/rag/index.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_chunks.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/fake_ollama.hpp"
#include "support/tempdir.hpp"

namespace fendrel::rag {
namespace {

using Vektoren = std::vector<std::vector<double>>;

// A model client whose embeddings the test decides.
class Einbetter : public llm::LLMClient {
 public:
  std::function<Vektoren(const std::vector<std::string>&)> embed_fn;
  int aufrufe = 0;
  util::Json complete_structured(const std::string&, const std::string&, const llm::RecordSpec&) override {
    throw llm::LlmError("not used");
  }
  std::string complete_text(const std::string&, const std::string&) override { throw llm::LlmError("not used"); }
  Vektoren embed(const std::vector<std::string>& texte) override {
    ++aufrufe;
    return embed_fn(texte);
  }
  std::pair<bool, std::string> healthy() override { return {true, ""}; }
};

// One axis per keyword: texts naming the same keywords lie close together.
Vektoren nach_stichwort(const std::vector<std::string>& texte) {
  static const std::vector<std::string> achsen = {"Heizung", "Strom", "Wasser", "Versicherung"};
  Vektoren out;
  for (const auto& t : texte) {
    std::vector<double> v;
    for (const auto& a : achsen) v.push_back(t.find(a) != std::string::npos ? 1.0 : 0.0);
    out.push_back(v);
  }
  return out;
}

class IndexTest : public ::testing::Test {
 protected:
  IndexTest() : conn(db::connect(dir / "fendrel.sqlite")) {
    fendrel::migrationsdienste::migrate(conn);
    client.embed_fn = nach_stichwort;
  }

  std::int64_t beleg(const std::string& name, const std::string& text) {
    auto id = db::register_document(conn, "sha-" + name, name, "dokumente/" + name, "/q/" + name, 1, "2024-01-01");
    conn.execute("UPDATE documents SET ocr_text = ? WHERE id = ?", {text, id});
    conn.commit();
    return id;
  }
  std::int64_t zahl(const std::string& sql, const std::vector<db::Wert>& p = {}) { return conn.scalar(sql, p).as_int(); }

  test::TempDir dir;
  db::Connection conn;
  Einbetter client;
};

TEST_F(IndexTest, TextOnlyIndexFindsWordsOfTheRecognisedText) {
  auto a = beleg("a.pdf", "Rechnung für die Druckerpatrone\nBetrag 19,99 EUR");
  auto b = beleg("b.pdf", "Mietvertrag Wohnung Hauptstraße");
  EXPECT_EQ(index_text_only(conn, a, "Rechnung für die Druckerpatrone\nBetrag 19,99 EUR"), 1);
  EXPECT_EQ(index_text_only(conn, b, "Mietvertrag Wohnung Hauptstraße"), 1);
  EXPECT_FALSE(conn.in_transaction());

  auto treffer = search(conn, nullptr, "Druckerpatrone");
  ASSERT_EQ(treffer.size(), 1u);
  EXPECT_EQ(treffer[0].document_id, a);
  EXPECT_EQ(treffer[0].file_name, "a.pdf");
  EXPECT_DOUBLE_EQ(treffer[0].score, 1.0 / 61);
  // A compound still finds its first part through the prefix term; case does not matter.
  EXPECT_EQ(search(conn, nullptr, "DRUCKERPATRONEN")[0].document_id, a);
  EXPECT_EQ(search(conn, nullptr, "hauptstraße")[0].document_id, b);
  EXPECT_TRUE(search(conn, nullptr, "?!").empty());

  // Indexing again replaces the chunks as a whole: the old words are gone.
  std::string lang;
  for (int i = 0; i < 500; ++i) lang += "Zeile " + std::to_string(i) + " Stromzähler\n";
  auto n = index_text_only(conn, a, lang);
  EXPECT_GT(n, 2);
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM chunks WHERE document_id = ?", {a}), n);
  EXPECT_EQ(zahl("SELECT MAX(seq) FROM chunks WHERE document_id = ?", {a}), n - 1);
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM chunks WHERE document_id = ? AND embedding IS NOT NULL", {a}), 0);
  EXPECT_TRUE(search(conn, nullptr, "Druckerpatrone").empty());
  EXPECT_EQ(search(conn, nullptr, "Stromzähler", 3).size(), 3u);

  // A blank text leaves the document without chunks.
  EXPECT_EQ(index_text_only(conn, b, "  "), 0);
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM chunks WHERE document_id = ?", {b}), 0);
  EXPECT_TRUE(search(conn, nullptr, "Mietvertrag").empty());
}

// A word found in nearly every chunk: more places rank first, a shorter
// text wins at the same count, equal ranks keep the older chunk first, and
// the limit cuts that order.
TEST_F(IndexTest, CommonWordRanksByCountLengthThenAge) {
  const std::vector<std::string> texte = {"Miete Januar Februar", "Miete Miete Januar", "Miete Januar",
                                          "Miete Januar Februar", "Miete Miete Januar", "Strom Januar",
                                          "Miete Miete Miete Januar Februar März April"};
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < texte.size(); ++i) {
    ids.push_back(beleg("m" + std::to_string(i) + ".pdf", texte[i]));
    index_text_only(conn, ids.back(), texte[i]);
  }
  auto reihe = [&](int k) {
    std::vector<std::int64_t> out;
    for (const auto& t : search(conn, nullptr, "Miete", k)) out.push_back(t.document_id);
    return out;
  };
  EXPECT_EQ(reihe(6), (std::vector<std::int64_t>{ids[1], ids[4], ids[6], ids[2], ids[0], ids[3]}));
  EXPECT_EQ(reihe(4), (std::vector<std::int64_t>{ids[1], ids[4], ids[6], ids[2]}));
  EXPECT_EQ(reihe(1), (std::vector<std::int64_t>{ids[1]}));
}

TEST_F(IndexTest, EmbeddedChunksStoreLittleEndianFloat32) {
  auto a = beleg("a.pdf", "Heizung");
  client.embed_fn = [](const std::vector<std::string>& t) { return Vektoren(t.size(), {1.0, -2.5, 0.1}); };
  EXPECT_EQ(embed_document(conn, client, a, "Heizung Abrechnung"), 1);
  EXPECT_EQ(client.aufrufe, 1);
  auto blob = conn.scalar("SELECT embedding FROM chunks WHERE document_id = ?", {a}).bytes();
  ASSERT_EQ(blob.size(), 12u);
  EXPECT_EQ(blob.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));  // 1.0f
  EXPECT_EQ(blob.substr(4, 4), std::string("\x00\x00\x20\xc0", 4));  // -2.5f
  auto zurueck = vektor_aus_bytes(blob);
  ASSERT_EQ(zurueck.size(), 3u);
  EXPECT_FLOAT_EQ(zurueck[2], 0.1f);
}

TEST_F(IndexTest, FailedEmbeddingLeavesTextOnlyChunksAndRaises) {
  auto a = beleg("a.pdf", "Heizkostenabrechnung 2025");
  client.embed_fn = [](const std::vector<std::string>&) -> Vektoren {
    throw llm::OllamaNichtErreichbar("Ollama nicht erreichbar");
  };
  EXPECT_THROW(embed_document(conn, client, a, "Heizkostenabrechnung 2025"), llm::OllamaNichtErreichbar);
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM chunks WHERE document_id = ? AND embedding IS NULL", {a}), 1);
  // The search still answers from the full text; the failing query embedding is only logged.
  auto treffer = search(conn, &client, "Heizkostenabrechnung");
  ASSERT_EQ(treffer.size(), 1u);
  EXPECT_EQ(treffer[0].document_id, a);
}

TEST_F(IndexTest, VectorCountThatDoesNotFitKeepsThePreviousChunks) {
  auto a = beleg("a.pdf", "alt");
  index_text_only(conn, a, "alter Text Wasserzähler");
  client.embed_fn = [](const std::vector<std::string>&) { return Vektoren{{1.0}, {2.0}}; };
  EXPECT_THROW(embed_document(conn, client, a, "neuer Text"), IndexFehler);
  EXPECT_EQ(conn.scalar("SELECT text FROM chunks WHERE document_id = ?", {a}).as_text(), "alter Text Wasserzähler");
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(IndexTest, HybridSearchFusesBothRankings) {
  auto strom = beleg("strom.pdf", "");
  auto heiz = beleg("heizung.pdf", "");
  embed_document(conn, client, strom, "Stromrechnung Abschlag Strom");
  embed_document(conn, client, heiz, "Jahresabrechnung Heizung Gas");
  client.aufrufe = 0;

  // "Strom" is first in both rankings: 2/61. The heating chunk is found by
  // neither the words nor the vector (orthogonal) and still ranks second by
  // its vector, which is all the vector side has left: 1/62.
  auto t = search(conn, &client, "Strom");
  EXPECT_EQ(client.aufrufe, 1);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].document_id, strom);
  EXPECT_DOUBLE_EQ(t[0].score, 2.0 / 61);
  EXPECT_EQ(t[1].document_id, heiz);
  EXPECT_DOUBLE_EQ(t[1].score, 1.0 / 62);

  // Only the words find "Jahresabrechnung"; the vector ranking (all zero
  // similarity) still brings both chunks, in no fixed order.
  t = search(conn, &client, "Jahresabrechnung");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].document_id, heiz);
  EXPECT_GT(t[0].score, 1.0 / 61);

  // Without a client the full text answers alone.
  t = search(conn, nullptr, "Jahresabrechnung");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_DOUBLE_EQ(t[0].score, 1.0 / 61);
  EXPECT_TRUE(search(conn, &client, "Strom", 0).empty());
}

TEST(RagFusion, ScoresAndTieOrder) {
  // 7 is first in both lists; 3 and 9 tie (second in one list each) and keep
  // the order in which they were first met.
  auto f = detail::fusion({{7, 3}, {7, 9}});
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].first, 7);
  EXPECT_DOUBLE_EQ(f[0].second, 2.0 / 61);
  EXPECT_EQ(f[1].first, 3);
  EXPECT_EQ(f[2].first, 9);
  EXPECT_DOUBLE_EQ(f[1].second, 1.0 / 62);
  // Found only by the vectors, a chunk ranks behind an equal full-text one.
  f = detail::fusion({{1}, {2}});
  EXPECT_EQ(f[0].first, 1);
  EXPECT_EQ(f[1].first, 2);
  EXPECT_TRUE(detail::fusion({{}, {}}).empty());
}

TEST_F(IndexTest, ChunksOfTrashedDocumentsNeverComeBack) {
  auto a = beleg("a.pdf", "");
  auto b = beleg("b.pdf", "");
  index_text_only(conn, a, "Versicherung Versicherung Versicherung Police");
  index_text_only(conn, b, "Versicherung Kfz");
  db::soft_delete(conn, {a});
  auto t = search(conn, nullptr, "Versicherung");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].document_id, b);
  db::restore(conn, {a});
  EXPECT_EQ(search(conn, nullptr, "Versicherung").size(), 2u);
}

TEST_F(IndexTest, VectorsOfAnotherDimensionWaitForReindex) {
  auto a = beleg("a.pdf", "Wasser Abrechnung");
  auto b = beleg("b.pdf", "Strom Abrechnung");
  // An old three-dimensional model.
  client.embed_fn = [](const std::vector<std::string>& t) { return Vektoren(t.size(), {1.0, 0.0, 0.0}); };
  EXPECT_EQ(reindex_all(conn, client), 2);
  EXPECT_EQ(detail::vektor_rangfolge(conn, {1.0, 0.0, 0.0}, 5).size(), 2u);
  // The new four-dimensional model: nothing to compare with yet.
  client.embed_fn = nach_stichwort;
  EXPECT_TRUE(detail::vektor_rangfolge(conn, {0.0, 0.0, 1.0, 0.0}, 5).empty());
  client.aufrufe = 0;
  EXPECT_EQ(reindex_all(conn, client), 2);
  EXPECT_EQ(client.aufrufe, 2);
  auto r = detail::vektor_rangfolge(conn, {0.0, 0.0, 3.0, 0.0}, 5);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(conn.scalar("SELECT document_id FROM chunks WHERE id = ?", {r[0].first}).as_int(), a);
  EXPECT_DOUBLE_EQ(r[0].second, 1.0);  // cosine, whatever the query's length
  EXPECT_DOUBLE_EQ(r[1].second, 0.0);
  (void)b;
}

TEST_F(IndexTest, ReindexGoesByIdSkipsTrashAndStopsAtTheFirstFailure) {
  auto a = beleg("a.pdf", "Heizung eins");
  auto leer = beleg("leer.pdf", "");
  auto b = beleg("b.pdf", "Strom zwei");
  auto weg = beleg("weg.pdf", "Wasser drei");
  db::soft_delete(conn, {weg});
  std::vector<std::string> gesehen;
  client.embed_fn = [&](const std::vector<std::string>& t) {
    gesehen.insert(gesehen.end(), t.begin(), t.end());
    if (t[0].find("Strom") != std::string::npos) throw llm::LlmError("kaputt");
    return nach_stichwort(t);
  };
  EXPECT_THROW(reindex_all(conn, client), llm::LlmError);
  EXPECT_EQ(gesehen, (std::vector<std::string>{"Heizung eins", "Strom zwei"}));
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM chunks WHERE document_id = ? AND embedding IS NOT NULL", {a}), 1);
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM chunks WHERE document_id = ? AND embedding IS NULL", {b}), 1);
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM chunks WHERE document_id IN (?, ?)", {leer, weg}), 0);
}

TEST_F(IndexTest, BrokenVectorsRankLast) {
  auto a = beleg("a.pdf", "");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  db::replace_chunks(conn, a,
                     {{0, "unendlich", vektor_bytes({inf, 1.0})},
                      {1, "gut", vektor_bytes({-1.0, 0.5})},
                      {2, "nan", vektor_bytes({nan, 1.0})},
                      {3, "sehr gut", vektor_bytes({2.0, 0.1})}});
  conn.commit();
  std::vector<std::string> reihe;
  for (const auto& [id, sim] : detail::vektor_rangfolge(conn, {1.0, 0.0}, 4)) {
    reihe.push_back(conn.scalar("SELECT text FROM chunks WHERE id = ?", {id}).as_text());
  }
  EXPECT_EQ(reihe, (std::vector<std::string>{"sehr gut", "nan", "gut", "unendlich"}));
}

// The cache of stacked vectors outlives connections; it must follow the
// database it was built from.
TEST_F(IndexTest, VectorCacheFollowsTheDatabase) {
  auto a = beleg("a.pdf", "Heizung");
  embed_document(conn, client, a, "Heizung");
  ASSERT_EQ(detail::vektor_rangfolge(conn, {1.0, 0.0, 0.0, 0.0}, 5).size(), 1u);

  // A second database with the same numbers (one vector, id 1) but another one.
  test::TempDir anderswo;
  auto conn2 = db::connect(anderswo / "fendrel.sqlite");
  fendrel::migrationsdienste::migrate(conn2);
  auto x = db::register_document(conn2, "sha-x", "x.pdf", "dokumente/x.pdf", "/q/x.pdf", 1, "2024-01-01");
  conn2.commit();
  embed_document(conn2, client, x, "Strom");
  auto r = detail::vektor_rangfolge(conn2, {1.0, 0.0, 0.0, 0.0}, 5);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_DOUBLE_EQ(r[0].second, 0.0);  // the Strom vector, not the cached Heizung one

  // A new vector in the first database is seen; a removed one is gone.
  auto b = beleg("b.pdf", "Heizung Strom");
  embed_document(conn, client, b, "Heizung Strom");
  EXPECT_EQ(detail::vektor_rangfolge(conn, {1.0, 0.0, 0.0, 0.0}, 5).size(), 2u);
  index_text_only(conn, a, "Heizung");
  r = detail::vektor_rangfolge(conn, {1.0, 0.0, 0.0, 0.0}, 5);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(conn.scalar("SELECT document_id FROM chunks WHERE id = ?", {r[0].first}).as_int(), b);
}

// The road's step, with the fake model service on 127.0.0.1.
TEST_F(IndexTest, RoadStepIndexesWithOrWithoutTheModelService) {
  test::FakeOllama fake;
  for (auto& m : test::FakeOllama::standard_models()) fake.add_model(m);
  fake.start();
  llm::ClientOptions o;
  o.base_url = fake.base_url();
  o.timeout_seconds = 10;
  llm::OllamaClient ollama(o);

  auto a = beleg("a.pdf", "");
  auto b = beleg("b.pdf", "");
  suchindex_schritt(conn, &ollama, a, "Gutschrift Kundennummer 88231");
  suchindex_schritt(conn, nullptr, b, "Lieferschein Kundennummer 88231");
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM chunks WHERE document_id = ? AND length(embedding) = 4 * 64", {a}), 1);
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM chunks WHERE document_id = ? AND embedding IS NULL", {b}), 1);
  EXPECT_FALSE(fake.requests("/api/embed").empty());
  // The document list's search text followed as well.
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM dok_suche_offen"), 0);

  auto t = search(conn, &ollama, "Gutschrift");
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t[0].document_id, a);
  EXPECT_EQ(search(conn, &ollama, "Kundennummer").size(), 2u);

  // With the service stopped the step raises after writing the text.
  fake.stop();
  EXPECT_THROW(suchindex_schritt(conn, &ollama, b, "Lieferschein Nachtrag"), llm::LlmError);
  EXPECT_EQ(search(conn, &ollama, "Nachtrag").at(0).document_id, b);
}

}  // namespace
}  // namespace fendrel::rag
