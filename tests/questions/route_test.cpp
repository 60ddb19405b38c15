#include "fendrel/questions/route.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "fendrel/core/i18n.hpp"
#include "fendrel/db/repository.hpp"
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

// A sure reading with a word the stock lacks asks the model; when it fails,
// the rule-based answer says so in the reader's language.
TEST_F(Weg, TheRuleOnlyNoteSpeaksTheReadersLanguage) {
  const auto frage = "Wie viel habe ich 2026 bei Hornbach für Zement ausgegeben?";
  for (const auto& [sprache, satz] :
       {std::pair{"de", "Gedeutet nur nach festen Regeln; die Deutungszeile zeigt, was zählt."},
        std::pair{"en", "Read by the fixed rules only; the reading line shows what counts."},
        std::pair{"pl", "Odczytane tylko według stałych reguł; wiersz odczytu pokazuje, co się liczy."}}) {
    Protokoll p;
    const auto a = i18n::mit_sprache(sprache, [&] { return ask(conn, settings, ohne, frage, nullptr, &p); });
    EXPECT_EQ(p.aufrufe, 1) << sprache;
    EXPECT_NE(a.text.find(satz), std::string::npos) << sprache << "\n" << a.text;
  }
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

// The known parties are kept between questions: a party a document gains,
// loses or changes shows in the very next answer, whether this connection
// changed it (committed or still inside its transaction) or another one did.
TEST_F(Weg, APartyChangedByAnyConnectionShowsInTheNextAnswer) {
  const auto nord = beleg({.name = "nord.pdf", .supplier = "Kranich Nord GmbH", .brutto = "50.00"});
  const auto frage = "Wie viel habe ich 2026 bei Kranich ausgegeben?";
  const auto summe = [&](const char* erwartet, const char* name) {
    const auto a = ask(conn, settings, ohne, frage);
    EXPECT_EQ(a.weg, "fragen") << a.text;
    EXPECT_NE(a.text.find(erwartet), std::string::npos) << a.text;
    ASSERT_TRUE(a.anfrage) << a.text;
    EXPECT_EQ((*a.anfrage)["partei_namen"], util::Json::array({name})) << a.text;
  };
  const auto zwei_firmen = [&] {
    const auto a = ask(conn, settings, ohne, frage);
    EXPECT_EQ(a.weg, "rueckfrage") << a.text;
    EXPECT_NE(a.text.find("Kranich Nord GmbH, Kranich Süd GmbH"), std::string::npos) << a.text;
  };
  summe("50,00 € in 1 Beleg", "Kranich Nord GmbH");

  // A second Kranich by this connection: the word names two firms.
  const auto sued = beleg({.name = "sued.pdf", .supplier = "Kranich Süd GmbH", .brutto = "30.00"});
  zwei_firmen();

  // Renamed inside this connection's open transaction: it sees its own
  // change; after the rollback the two firms are back.
  db::update_extraction_field(conn, sued, "supplier", "Falke GmbH");
  summe("50,00 € in 1 Beleg", "Kranich Nord GmbH");
  conn.rollback();
  zwei_firmen();

  // Renamed by another connection: not before its commit, at once after.
  {
    auto andere = db::connect(db_pfad());
    db::update_extraction_field(andere, sued, "supplier", "Falke GmbH");
    zwei_firmen();
    andere.commit();
  }
  summe("50,00 € in 1 Beleg", "Kranich Nord GmbH");
  {
    auto andere = db::connect(db_pfad());
    db::update_extraction_field(andere, nord, "supplier", "Kranich Ost GmbH");
    andere.commit();
  }
  summe("50,00 € in 1 Beleg", "Kranich Ost GmbH");
}

// A stock large enough for the pass over it to be read in parts, on several
// connections at once: every hit is counted once, the sources are all the
// hits newest first (the id breaking ties on a day), and a change of this
// connection's open transaction, which only it sees, is in the answer.
TEST_F(Weg, AnAnswerOverALargeStockCountsEveryHitOnceInOrder) {
  struct Quittung {
    std::int64_t id;
    std::string datum;
  };
  std::vector<Quittung> quittungen;
  for (int i = 1; i <= 17000; ++i) {
    char datum[11], brutto[16];
    std::snprintf(datum, sizeof datum, "2025-%02d-%02d", 1 + i % 12, 1 + i % 28);
    std::snprintf(brutto, sizeof brutto, "%d.%02d", i / 100, i % 100);
    const bool quittung = i % 4 != 0;
    const auto id = beleg({.name = "b" + std::to_string(i) + ".pdf", .supplier = "Laden " + std::to_string(i % 50),
                           .datum = datum, .brutto = brutto,
                           .typ = quittung ? models::DocumentType::RECEIPT : models::DocumentType::INCOMING_INVOICE},
                          false);
    if (quittung) quittungen.push_back({id, datum});
  }
  conn.commit();
  // Receipts i = 1..17000 without the multiples of 4, i cents each:
  // 17000 * 17001 / 2 - 4 * (4250 * 4251 / 2) = 108,375,000 cents in 12750.
  const auto pruefen = [&](const char* summe, const char* anzahl) {
    const auto a = ask(conn, settings, ohne, "Summe aller Quittungen");
    EXPECT_EQ(a.weg, "fragen") << a.text;
    EXPECT_NE(a.text.find(std::string(summe) + " in " + anzahl + " Belegen"), std::string::npos) << a.text;
    auto soll = quittungen;
    std::sort(soll.begin(), soll.end(), [](const Quittung& x, const Quittung& y) {
      return x.datum != y.datum ? x.datum > y.datum : x.id > y.id;
    });
    ASSERT_EQ(a.source_documents.size(), soll.size());
    for (std::size_t i = 0; i < soll.size(); ++i)
      ASSERT_EQ(a.source_documents[i].first, soll[i].id) << "source " << i;
  };
  pruefen("1.083.750,00 €", "12750");
  // One more receipt of 10.00 € inside this connection's open transaction.
  quittungen.push_back(
      {beleg({.name = "neu.pdf", .supplier = "Laden 1", .datum = "2025-12-31", .brutto = "10.00",
              .typ = models::DocumentType::RECEIPT},
             false),
       "2025-12-31"});
  pruefen("1.083.760,00 €", "12751");
  conn.rollback();
  quittungen.pop_back();
  pruefen("1.083.750,00 €", "12750");
}

// An answer with no hit names what lies in the trash: the three deleted
// documents last filed, newest first.
TEST_F(Weg, NoHitNamesTheNewestDeletedDocumentsWithTheWord) {
  std::vector<std::int64_t> geloescht;
  for (const char* name : {"z1.pdf", "z2.pdf", "z3.pdf", "z4.pdf"})
    geloescht.push_back(beleg({.name = name, .supplier = "Baustoffe Kern", .positionen = {"Zement 25 kg"}}));
  beleg({.name = "z5.pdf", .supplier = "Baustoffe Kern", .positionen = {"Kies"}});
  for (const auto id : geloescht)
    conn.execute("UPDATE documents SET deleted_at = '2026-04-01' WHERE id = ?", {id});
  conn.commit();
  const auto a = ask(conn, settings, ohne, "Wann habe ich Zement gekauft?");
  const auto verweis = [&](int i) { return "z" + std::to_string(i + 1) + ".pdf (#" + std::to_string(geloescht[i]) + ")"; };
  EXPECT_NE(a.text.find("Im Papierkorb liegt dazu: " + verweis(3) + ", " + verweis(2) + ", " + verweis(1) + "."),
            std::string::npos)
      << a.text;
  EXPECT_TRUE(a.source_documents.empty()) << a.text;
}

// The model service answers every reading with the given fields.
class MitModell : public Weg {
 protected:
  void antwortet(const std::string& felder) {
    fake.clear_rules();
    test::FakeRule r;
    r.endpoint = "";
    r.match = "Question:";
    r.response = "{" + felder + R"(,"woerter":[],"phrase":null,"nur_offene":null,"gruppierung":null,"unklar":null})";
    fake.add_rule(r);
  }
  llm::OllamaClient& client() {
    if (!client_) {
      fake.add_model({.name = "qwen3:4b", .capabilities = {"completion"}});
      fake.start();
      llm::ClientOptions o;
      o.base_url = fake.base_url();
      o.timeout_seconds = 10;
      client_.emplace(o);
    }
    return *client_;
  }
  test::FakeOllama fake;
  std::optional<llm::OllamaClient> client_;
};

// Sure with a period, but "schrauben" is on no document: not complete, so the model reads it too.
constexpr const char* FRAGE = "Wie viel habe ich im März 2026 bei Hornbach für Schrauben ausgegeben?";

TEST_F(MitModell, DisagreeingReadingsBecomeAQuestionBackWithBothReadings) {
  auto& c = client();
  antwortet(R"("thema":"belege","operation":"summe","gegenpartei":"Hornbach","rolle":null,)"
            R"("zahlungsrichtung":null,"von":"2026-04-01","bis":"2026-04-30")");
  Protokoll p;
  auto a = ask(conn, settings, c, FRAGE, nullptr, &p);
  EXPECT_EQ(p.aufrufe, 1);
  EXPECT_EQ(p.abweichungen, (std::vector<std::string>{"zeitraum"}));
  EXPECT_EQ(a.weg, "rueckfrage");
  EXPECT_EQ(a.text.rfind("Die Frage lässt sich verschieden lesen (zeitraum). Nach den festen Regeln: ", 0), 0u)
      << a.text;
  EXPECT_NE(a.text.find("Nach dem Modell: "), std::string::npos);
  ASSERT_EQ(a.vorschlaege.size(), 2u);
  EXPECT_NE(a.vorschlaege[0].find("vom 01.03.2026 bis 31.03.2026"), std::string::npos) << a.vorschlaege[0];
  EXPECT_NE(a.vorschlaege[1].find("vom 01.04.2026 bis 30.04.2026"), std::string::npos) << a.vorschlaege[1];
  ASSERT_TRUE(a.anfrage);
  EXPECT_EQ((*a.anfrage)["frage"], FRAGE);
  EXPECT_TRUE(a.source_documents.empty());
}

TEST_F(MitModell, AgreeingReadingsAreMergedAndAnsweredFromSql) {
  auto& c = client();
  // The same period; the model adds nothing that contradicts the parser.
  antwortet(R"("thema":"belege","operation":"summe","gegenpartei":"Hornbach","rolle":null,)"
            R"("zahlungsrichtung":null,"von":"2026-03-01","bis":"2026-03-31")");
  Protokoll p;
  auto a = ask(conn, settings, c, FRAGE, nullptr, &p);
  EXPECT_TRUE(p.abweichungen.empty());
  EXPECT_EQ(a.weg, "modell") << a.text;
  EXPECT_NE(a.text.find("Deutung durch das Modell"), std::string::npos) << a.text;

  // A date the model invented is no reason to doubt the parser's valid period.
  antwortet(R"("thema":"belege","operation":"summe","gegenpartei":null,"rolle":null,)"
            R"("zahlungsrichtung":null,"von":"2026-02-31","bis":"2026-03-31")");
  auto b = ask(conn, settings, c, FRAGE);
  EXPECT_EQ(b.weg, "modell") << b.text;
  EXPECT_EQ(b.text.find("Datum gelesen"), std::string::npos) << b.text;
}


TEST_F(MitModell, AFileQuestionIsAnsweredFromTheFilesCaptureDates) {
  auto& c = client();
  const auto id = db::register_document(conn, "sha-foto", "IMG_0001.jpg", "dokumente/IMG_0001.jpg",
                                        "/quelle/IMG_0001.jpg", 100, "2026-01-01T00:00:00");
  conn.execute("UPDATE documents SET datei_art = 'foto', aufgenommen = '2025-07-14T10:00:00' WHERE id = ?", {id});
  conn.commit();
  fake.clear_rules();
  test::FakeRule r;
  r.endpoint = "";
  r.match = "Asked:";
  r.response = R"({"intent":"datei_suche","datei_art":"foto","datum":"2025-07-14"})";
  fake.add_rule(r);
  auto a = ask(conn, settings, c, "Zeig mir die Fotos vom 14. Juli 2025");
  EXPECT_EQ(a.weg, "dateien") << a.text;
  EXPECT_EQ(a.text.rfind("Gefunden: 1 Foto\n", 0), 0u) << a.text;
  EXPECT_EQ(a.source_documents, (std::vector<std::pair<std::int64_t, std::string>>{{id, "IMG_0001.jpg"}}));
}

}  // namespace
}  // namespace fendrel::fragen
