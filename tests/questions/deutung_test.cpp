/*
 * Covers the path on which a language model reads a question. kontext builds the prompt,
 * frage_an_modell sends it and records the outcome in a Protokoll, and zu_anfrage turns the
 * reading into an Anfrage while dropping what the question does not attest. abweichungen and
 * zusammenfuehren then set that reading against the parser's own, and kanonisch puts a reading
 * back into words. The model is played by a local fake server, and the later tests feed JSON
 * directly, so no real model is needed.
 */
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
  // The name that occurs in the question moves to the front; the others follow alphabetically, not
  // in the order given.
  auto namen = naechste_namen("Was hat Müller Bau berechnet?", {"Zeta AG", "Bäckerei Kunz", "Müller Bau GmbH", "Alpha"},
                              einfacher_kern);
  EXPECT_EQ(namen, (std::vector<std::string>{"Müller Bau GmbH", "Alpha", "Bäckerei Kunz", "Zeta AG"}));
  EXPECT_EQ(kontext("Wie viel?", "2026-03-01", {"Meine Firma GmbH"}, {}),
            "Today: 2026-03-01 (Europe/Berlin)\nOwn company (never the gegenpartei): Meine Firma GmbH\n"
            "Known business partners: none\nQuestion: Wie viel?");
  // The first line, "Today: 2026-03-01 (Europe/Berlin)" plus its newline, is 34 characters long,
  // so the own company has to start at offset 34. An empty list reads "unknown" here but "none"
  // for the partners.
  EXPECT_EQ(kontext("?", "2026-03-01", {}, {"A", "B"}).find("Own company (never the gegenpartei): unknown\nKnown "
                                                             "business partners: A; B\n"),
            34u);
}

TEST(Deutung, AttestedNamesAndTimeHints) {
  EXPECT_TRUE(belegt("müller bau", "Was hat Müllr Bau 2025 berechnet?"));  // a typo passes
  EXPECT_TRUE(belegt("hornbach", "rechnungen von hornbach"));
  EXPECT_FALSE(belegt("obi", "rechnungen von obi"));  // no part of four characters
  EXPECT_FALSE(belegt("hornbach", "rechnungen vom baumarkt"));

  // Time words count in German and English, in any case, as bare dates and as the first part of a
  // compound such as "Quartalsumsatz".
  for (const char* mit : {"Umsatz 2025", "seit 16.6.", "im März", "letzten Monat", "2026-03", "am 3. Mai",
                          "SINCE last week", "Quartalsumsatz"})
    EXPECT_TRUE(zeithinweis(mit)) << mit;
  // Near misses: five digits are no year, and "Abbau" merely begins with the time word "ab".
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

  // Replaces the fake's only rule. Each rule matches on "Question:", which kontext writes into the
  // prompt, so without clearing first an earlier answer would compete with the new one.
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
  // A reading comes back only on success; on failure the result is empty and the Protokoll tells
  // why. Each call below gets a fresh Protokoll so that counts and errors do not mix.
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
  // Looks at the request the fake received, to prove that the partner list reached the model. The
  // match stops at "M", so it does not depend on how the umlaut is written in the dump.
  EXPECT_NE(util::dumps(anfragen.back().body).find("Known business partners: M"), std::string::npos);

  regel(R"({"thema": "wetter", "operation": "summe"})");  // outside the schema
  Protokoll falsch;
  EXPECT_FALSE(frage_an_modell(client, "Wetter?", "2026-03-01", {}, {}, falsch));
  EXPECT_EQ(falsch.fehler, "ungueltig");
  EXPECT_FALSE(falsch.fehlertext.empty());

  // A copy of the options with only the address changed, to a free local port where nothing is
  // expected to listen, so the connection fails instead of the answer.
  llm::ClientOptions weg = o;
  weg.base_url = "http://127.0.0.1:" + std::to_string(test::freier_port());
  llm::OllamaClient nicht_da(weg);
  Protokoll fern;
  EXPECT_FALSE(frage_an_modell(nicht_da, "Umsatz?", "2026-03-01", {}, {}, fern));
  EXPECT_EQ(fern.fehler, "nicht_erreichbar");
  EXPECT_EQ(fern.fehlertext, llm::fehlertext(llm::Art::nicht_erreichbar));
}

Datum d(int j, unsigned m, unsigned t) { return Datum{std::chrono::year{j}, std::chrono::month{m}, std::chrono::day{t}}; }

Deutung lesung(std::string_view json) { return Deutung::from_json(util::loads(json)); }

// The fields most cases leave null, without braces or a trailing comma. It has to come last in the
// object, after a fragment that ends in a comma.
const std::string LEER = R"("rolle":null,"zahlungsrichtung":null,"woerter":[],"phrase":null,"nur_offene":null,)"
                         R"("gruppierung":null,"unklar":null)";

TEST(Deutung, TheReadingKeepsOnlyWhatTheQuestionAttests) {
  const Datum heute = d(2026, 3, 1);
  const std::vector<std::string> eigene = {"Meine Firma GmbH"};
  const std::vector<std::string> bekannte = {"Müller Bau GmbH", "Meine Firma GmbH", "Hornbach"};
  // Adds the braces and fixes today, the own firm and the known partners, so a case varies only
  // the question and the fields the model returned.
  auto lies = [&](std::string_view frage, const std::string& felder) {
    return zu_anfrage(lesung("{" + felder + "}"), frage, nullptr, heute, eigene, bekannte);
  };
  const std::string summe = R"("thema":"rechnungen","operation":"summe",)";

  // The own firm is never the other party, and a partner the question does
  // not name is invented: both vanish without a question back.
  for (const char* partei : {"Meine Firma GmbH", "Hornbach"}) {
    // The own firm stands in the question and even among the known partners, yet is dropped;
    // Hornbach is known but not in the question.
    auto a = lies("Was hat Meine Firma 2025 berechnet?", summe + R"("gegenpartei":")" + partei +
                                                              R"(","von":null,"bis":null,)" + LEER);
    EXPECT_FALSE(a.partei) << partei;
    EXPECT_TRUE(a.unklar.empty()) << partei;
  }
  // A typo in the question still attests the known name.
  auto tippfehler = lies("Umsatz mit Müllr Bau 2025?",
                         summe + R"("gegenpartei":"Müller Bau GmbH","von":"2025-01-01","bis":"2025-12-31",)" + LEER);
  EXPECT_EQ(tippfehler.partei_namen, (std::vector<std::string>{"Müller Bau GmbH"}));
  EXPECT_TRUE(tippfehler.vom_modell && tippfehler.sicher);
  ASSERT_TRUE(tippfehler.zeitraum);
  EXPECT_EQ(tippfehler.zeitraum->name, "01.01.2025 bis 31.12.2025");
  // A sum over invoices without a role leaves the direction open, so incoming and outgoing
  // invoices both stay in.
  EXPECT_EQ(tippfehler.typen, (std::vector<std::string>{"INCOMING_INVOICE", "OUTGOING_INVOICE"}));
  // Named in the question but nowhere in the documents: asked back.
  auto fremd = lies("Umsatz mit Kranich?", summe + R"("gegenpartei":"Kranich","von":null,"bis":null,)" + LEER);
  EXPECT_FALSE(fremd.partei);
  ASSERT_EQ(fremd.unklar.size(), 1u);
  EXPECT_EQ(fremd.unklar[0], "„Kranich“ kommt in den Belegen nicht vor. Welchen Partner meinen Sie?");

  // A period without any time word in the question is dropped; an open end reads "… bis".
  EXPECT_FALSE(lies("Umsatz mit Hornbach?", summe + R"("gegenpartei":null,"von":"2025-01-01","bis":null,)" + LEER)
                   .zeitraum);
  auto offen = lies("Umsatz seit 1.3.2025?", summe + R"("gegenpartei":null,"von":"2025-03-01","bis":null,)" + LEER);
  ASSERT_TRUE(offen.zeitraum);
  EXPECT_EQ(offen.zeitraum->name, "01.03.2025 bis");

  // Impossible dates and reversed periods become questions back.
  struct Fall {
    const char* von;
    const char* bis;
    const char* satz;
  };
  for (const Fall& f : {Fall{"2026-02-31", "2026-03-31", "Das Modell hat ein Datum gelesen"},
                        Fall{"2026-04-01", "2026-03-01", "Der Beginn liegt nach dem Ende"}}) {
    auto a = lies("Umsatz im Februar 2026?", summe + R"("gegenpartei":null,"von":")" + f.von + R"(","bis":")" +
                                                  f.bis + R"(",)" + LEER);
    EXPECT_FALSE(a.zeitraum) << f.von;
    ASSERT_EQ(a.unklar.size(), 1u) << f.von;
    // rfind with position 0 can only match at the very start, so this checks the beginning of the
    // sentence and leaves its rest free.
    EXPECT_EQ(a.unklar[0].rfind(f.satz, 0), 0u) << a.unklar[0];
    // The parser's valid period is not questioned because of the model's misreading.
    Anfrage p;
    p.zeitraum = Zeitraum{d(2026, 2, 1), d(2026, 2, 28), "Februar 2026"};
    // Changes the model's reading in place: its date question goes because the parser found a
    // valid period.
    ungueltiges_datum_verwerfen(p, a);
    EXPECT_TRUE(a.unklar.empty()) << f.von;
  }

  // Words must stand in the question and carry; grouping needs a grouping word.
  auto woerter = lies("Wie viel kostete Klebeband je Monat 2026?",
                      R"("thema":"positionen","operation":"summe","gegenpartei":null,"von":"2026-01-01",)"
                      R"("bis":"2026-12-31","rolle":null,"zahlungsrichtung":null,"woerter":["Klebeband","Schrauben",)"
                      R"("und","kl"],"phrase":null,"nur_offene":true,"gruppierung":"monat","unklar":null)");
  // Of four words one survives, lower-cased: "Schrauben" and "und" are not in the question, and
  // "kl" is only the start of a word in it.
  EXPECT_EQ(woerter.woerter, (std::vector<std::string>{"klebeband"}));
  // A word stands in the question as a whole word, not inside another one.
  auto teilwort = lies("Wann gab es den Bonus?",
                       R"("thema":"positionen","operation":"wann","gegenpartei":null,"von":null,"bis":null,)"
                       R"("rolle":null,"zahlungsrichtung":null,"woerter":["bon","bonus"],"phrase":null,)"
                       R"("nur_offene":null,"gruppierung":null,"unklar":null)");
  EXPECT_EQ(teilwort.woerter, (std::vector<std::string>{"bonus"}));
  EXPECT_EQ(woerter.gruppierung, "monat");
  EXPECT_FALSE(woerter.bezahlt);  // the question asks for nothing open
  EXPECT_FALSE(woerter.typen);
}

TEST(Deutung, ReadingsAreComparedMergedAndPutAsQuestions) {
  Anfrage kunde;  // the parser: invoices to a customer in March
  // Two readings of the same question, set up by hand so that each comparison below turns on a
  // known difference.
  kunde.frage = "Umsatz mit Kranich im März";
  kunde.typen = std::vector<std::string>{"OUTGOING_INVOICE"};
  kunde.partei = "kranich";
  kunde.partei_namen = {"Kranich GmbH"};
  kunde.zeitraum = Zeitraum{d(2026, 3, 1), d(2026, 3, 31), "März 2026"};

  Anfrage zahlung;  // the model: money received from the same firm in April
  zahlung.thema = "zahlungen";
  zahlung.zahlungsrichtung = "eingang";
  zahlung.partei = "kranich gmbh";
  zahlung.partei_namen = {"KRANICH GMBH"};
  zahlung.zeitraum = Zeitraum{d(2026, 4, 1), d(2026, 4, 30), "April"};
  // Same firm in other spelling is no disagreement; parser invoices against
  // model payments differ in direction.
  EXPECT_EQ(abweichungen(kunde, zahlung), (std::vector<std::string>{"zeitraum", "richtung"}));
  // With period and payment direction evened out, the difference between invoices and payments
  // alone still counts as "richtung".
  zahlung.zeitraum = kunde.zeitraum;
  zahlung.zahlungsrichtung.reset();
  EXPECT_EQ(abweichungen(kunde, zahlung), (std::vector<std::string>{"richtung"}));
  EXPECT_TRUE(abweichungen(kunde, Anfrage{}).empty());  // silence is no disagreement

  // The sentence uses the stock's spelling of the name and the dates of the period, not its label
  // "März 2026".
  EXPECT_EQ(kanonisch(kunde), "Wie viel habe ich Kranich GmbH in Rechnung gestellt vom 01.03.2026 bis 31.03.2026?");
  Anfrage bezahlt = zahlung;
  bezahlt.zahlungsrichtung = "eingang";
  // A period without an end is worded with "ab" instead of "vom … bis".
  bezahlt.zeitraum = Zeitraum{d(2026, 3, 1), std::nullopt, ""};
  EXPECT_EQ(kanonisch(bezahlt), "Wie viel hat KRANICH GMBH an mich bezahlt ab 01.03.2026?");
  Anfrage nichts;
  nichts.woerter = {"strom"};
  EXPECT_EQ(kanonisch(nichts), "Summe zu strom?");

  // Merge: the parser's gaps are filled, its own findings stay.
  Anfrage p;
  // The parser found no party here and took "kranich" for a search word. Once the model supplies
  // the party, that word must go, or the search would ask for the name a second time.
  p.frage = "Was habe ich Kranich für Holz gezahlt?";
  p.woerter = {"kranich", "holz"};
  Anfrage m;
  m.absicht = "summe";
  m.partei = "kranich";
  m.partei_namen = {"Kranich GmbH"};
  m.thema = "zahlungen";
  m.zahlungsrichtung = "ausgang";
  m.bezug = "zahlung";
  m.typen = std::vector<std::string>{"INCOMING_INVOICE"};
  m.woerter = {"holz", "bretter"};
  m.zeitraum = Zeitraum{d(2026, 1, 1), d(2026, 12, 31), "2026"};
  m.unklar = {"Welche?"};
  auto z = zusammenfuehren(p, m);
  EXPECT_EQ(z.partei_namen, m.partei_namen);
  // The remaining words are united without duplicates: "holz" stands in both lists but appears
  // once.
  EXPECT_EQ(z.woerter, (std::vector<std::string>{"holz", "bretter"}));  // the name's word went
  EXPECT_EQ(z.thema, "zahlungen");
  EXPECT_EQ(z.bezug, "zahlung");
  EXPECT_EQ(z.typen, m.typen);
  EXPECT_EQ(z.absicht, "summe");
  EXPECT_EQ(z.zeitraum, m.zeitraum);
  EXPECT_EQ(z.unklar, m.unklar);
  EXPECT_TRUE(z.vom_modell && z.sicher);
  // Now the parser has its own intent and period, and both must win over the model's "summe" and
  // 2026.
  p.absicht = "anzahl";
  p.zeitraum = Zeitraum{d(2025, 1, 1), d(2025, 12, 31), "2025"};
  auto eigen = zusammenfuehren(p, m);
  EXPECT_EQ(eigen.absicht, "anzahl");
  EXPECT_EQ(eigen.zeitraum, p.zeitraum);
}

}  // namespace
}  // namespace fendrel::fragen
