#include "fendrel/questions/deutung.hpp"

#include <gtest/gtest.h>

#include "fendrel/llm/client.hpp"
#include "fendrel/util/text.hpp"
#include "support/fake_ollama.hpp"
#include "support/freier_port.hpp"

namespace fendrel::fragen {
namespace {

std::string einfacher_kern(std::string_view name) {
  std::string out;
  for (const auto& w : util::split_whitespace(util::casefold(name)))
    if (w != "gmbh" && w != "ag") out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(Deutung, ContextLinesAndNearestNames) {
  auto namen = naechste_namen("Was hat Müller Bau berechnet?", {"Zeta AG", "Bäckerei Kunz", "Müller Bau GmbH", "Alpha"},
                              einfacher_kern);
  EXPECT_EQ(namen, (std::vector<std::string>{"Müller Bau GmbH", "Alpha", "Bäckerei Kunz", "Zeta AG"}));
  EXPECT_EQ(kontext("Wie viel?", "2026-03-01", {"Meine Firma GmbH"}, {}),
            "Today: 2026-03-01 (Europe/Berlin)\nOwn company (never the gegenpartei): Meine Firma GmbH\n"
            "Known business partners: none\nQuestion: Wie viel?");
  EXPECT_EQ(kontext("?", "2026-03-01", {}, {"A", "B"}).find("Own company (never the gegenpartei): unknown\nKnown "
                                                             "business partners: A; B\n"),
            34u);
}

TEST(Deutung, AttestedNamesAndTimeHints) {
  EXPECT_TRUE(belegt("müller bau", "Was hat Müllr Bau 2025 berechnet?"));  // a typo passes
  EXPECT_TRUE(belegt("hornbach", "rechnungen von hornbach"));
  EXPECT_FALSE(belegt("obi", "rechnungen von obi"));  // no part of four characters
  EXPECT_FALSE(belegt("hornbach", "rechnungen vom baumarkt"));

  for (const char* mit : {"Umsatz 2025", "seit 16.6.", "im März", "letzten Monat", "2026-03", "am 3. Mai",
                          "SINCE last week", "Quartalsumsatz"})
    EXPECT_TRUE(zeithinweis(mit)) << mit;
  for (const char* ohne : {"Umsatz mit Hornbach", "Rechnung 12345", "Wo ist der Abbau?"})
    EXPECT_FALSE(zeithinweis(ohne)) << ohne;
}

TEST(Deutung, TheModelCallRecordsSuccessAndEveryFailureKind) {
  test::FakeOllama fake;
  fake.add_model({.name = "qwen3:4b", .capabilities = {"completion"}});
  fake.start();
  llm::ClientOptions o;
  o.base_url = fake.base_url();
  o.timeout_seconds = 10;
  llm::OllamaClient client(o);

  auto regel = [&](const std::string& antwort) {
    fake.clear_rules();
    test::FakeRule r;
    r.endpoint = "";
    r.match = "Question:";
    r.response = antwort;
    fake.add_rule(r);
  };
  regel(R"({"thema": "rechnungen", "operation": "summe", "gegenpartei": "Müller", "rolle": "kunde",
    "zahlungsrichtung": null, "von": "2025-01-01", "bis": "2025-12-31", "woerter": [], "phrase": null,
    "nur_offene": null, "gruppierung": null, "unklar": null})");
  Protokoll p;
  auto d = frage_an_modell(client, "Umsatz mit Müller 2025?", "2026-03-01", {}, {"Müller Bau GmbH"}, p);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->thema, "rechnungen");
  EXPECT_EQ(d->rolle, "kunde");
  EXPECT_EQ(d->von, "2025-01-01");
  EXPECT_EQ(p.aufrufe, 1);
  EXPECT_TRUE(p.roh);
  EXPECT_EQ(p.fehler, "");
  auto anfragen = fake.requests();
  ASSERT_FALSE(anfragen.empty());
  EXPECT_NE(util::dumps(anfragen.back().body).find("Known business partners: M"), std::string::npos);

  regel(R"({"thema": "wetter", "operation": "summe"})");  // outside the schema
  Protokoll falsch;
  EXPECT_FALSE(frage_an_modell(client, "Wetter?", "2026-03-01", {}, {}, falsch));
  EXPECT_EQ(falsch.fehler, "ungueltig");
  EXPECT_FALSE(falsch.fehlertext.empty());

  llm::ClientOptions weg = o;
  weg.base_url = "http://127.0.0.1:" + std::to_string(test::freier_port());
  llm::OllamaClient nicht_da(weg);
  Protokoll fern;
  EXPECT_FALSE(frage_an_modell(nicht_da, "Umsatz?", "2026-03-01", {}, {}, fern));
  EXPECT_EQ(fern.fehler, "nicht_erreichbar");
  EXPECT_EQ(fern.fehlertext, llm::fehlertext(llm::Art::nicht_erreichbar));
}

}  // namespace
}  // namespace fendrel::fragen
