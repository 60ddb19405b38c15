/*
 * Exercises the word search over stored documents, from question text to answer text. A question
 * is split into search terms, belegsuche returns ranked rows plus a treffer entry looked up by
 * document id, deutlich judges whether that is a clear hit, and trefferliste turns it into an
 * answer whose route stands in weg. The database tests work on the fixture's connection, so
 * documents have to be stored through beleg before the search runs. Scores and wording are pinned
 * exactly, so a change of weighting or phrasing shows up here.
 */
#include "fendrel/questions/belegsuche.hpp"

#include <gtest/gtest.h>

#include "questions/fragen_bestand.hpp"

namespace fendrel::fragen {
namespace {

using testing::Beleg;

class Wortsuche : public testing::FragenBestand {};

TEST(Suchbegriffe, TokensStemsAndJoinedNeighbours) {
  // Without word kinds nothing is filtered: the seven lower-cased words come first in question
  // order, then the six joined neighbours, so "Klebe Band" can also match "Klebeband".
  EXPECT_EQ(suchbegriffe("Wann habe ich das Klebe Band gekauft?"),
            (std::vector<std::string>{"wann", "habe", "ich", "das", "klebe", "band", "gekauft", "wannhabe", "habeich",
                                      "ichdas", "dasklebe", "klebeband", "bandgekauft"}));
  Wortarten w;
  w.stoppwort = [](std::string_view t) { return t == "wann" || t == "habe" || t == "ich" || t == "das"; };
  w.erklaert = [](std::string_view t) { return t == "rechnung" || t == "gmbh"; };
  // Neighbours are joined only after filtering, so no "dasklebe" appears, and the year yields
  // neither a term nor a joined "gekauft2026".
  EXPECT_EQ(suchbegriffe("Wann habe ich das Klebe Band gekauft? 2026", w),
            (std::vector<std::string>{"klebe", "band", "gekauft", "klebeband", "bandgekauft"}));
  // explained words stay out while others remain, and count when nothing else is left
  EXPECT_EQ(suchbegriffe("Rechnung Baumarkt", w), (std::vector<std::string>{"baumarkt"}));
  EXPECT_EQ(suchbegriffe("Rechnung GmbH", w), (std::vector<std::string>{"rechnung", "gmbh", "rechnunggmbh"}));
  // Unlike suchbegriffe, frage_tokens keeps the upper case of the question.
  EXPECT_EQ(frage_tokens("Zdjęcia z Łodzi, ok?"), (std::vector<std::string>{"Zdjęcia", "z", "odzi", "ok"}));

  struct Fall {
    const char* wort;
    const char* stamm;
  };
  // Endings and the participle frame go ("gekauft" loses "ge" and "t"), but words that merely look
  // inflected must stay whole: "geld" keeps its "ge" and "bauer" its "er".
  for (const auto& f : std::vector<Fall>{{"rechnungen", "rechn"},
                                         {"gekauft", "kauf"},
                                         {"klebeband", "klebeband"},
                                         {"band", "band"},
                                         {"bauer", "bauer"},
                                         {"lieferungen", "liefer"},
                                         {"reifen", "reif"},
                                         {"geld", "geld"}})
    EXPECT_EQ(suchstamm(f.wort), f.stamm) << f.wort;
}

// A word on more documents than a term keeps: the best ranked stay (the
// name hit, then the newest), not the first the database happens to read.
TEST_F(Wortsuche, AFrequentWordKeepsItsBestRankedDocuments) {
  // i % 28 + 1 keeps the day between 1 and 28, and the zero is added while i % 28 is below 9: i =
  // 8 gives "09", i = 9 gives "10".
  for (int i = 0; i < 250; ++i)
    beleg({.name = "t" + std::to_string(i) + ".pdf", .supplier = "Laden " + std::to_string(i),
           .datum = "2025-01-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1),
           .text = "Duft Zitronella 50 ml"});
  // These two are stored after the 250 others, so a cut in storage order would lose them. The name
  // hit also has the oldest date, which shows that the place of the hit outranks the date.
  const auto neu = beleg({.name = "neu.pdf", .supplier = "Laden neu", .datum = "2026-06-01", .text = "Zitronella"});
  const auto name = beleg({.name = "name.pdf", .supplier = "Zitronella Kerzen", .datum = "2024-01-01"});
  auto s = belegsuche(conn, "zitronella");
  // 252 documents match and the term keeps 200.
  ASSERT_EQ(s.rows.size(), 200u);
  EXPECT_EQ(s.rows[0]["id"].as_int(), name);
  EXPECT_EQ(s.rows[1]["id"].as_int(), neu);
}

TEST_F(Wortsuche, RarityScoresDecideWhatIsAClearHit) {
  auto eins = beleg({.name = "bau.pdf", .supplier = "Hornbach Baumarkt"});
  auto s = belegsuche(conn, "hornbach");
  ASSERT_EQ(s.rows.size(), 1u);
  // The scores in this test fit 2 / (1 + ln n) for a name hit on n documents: n = 1 gives 2.0, n =
  // 20 gives 2 / 3.9957 = 0.5005, n = 21 gives 2 / 4.0445 = 0.4945.
  EXPECT_DOUBLE_EQ(s.treffer.at(eins).punkte, 2.0);
  EXPECT_TRUE(deutlich(s));

  for (int i = 0; i < 20; ++i) beleg({.name = "k" + std::to_string(i) + ".pdf", .supplier = "Kiosk " + std::to_string(i)});
  auto zwanzig = belegsuche(conn, "kiosk");
  ASSERT_EQ(zwanzig.rows.size(), 20u);
  // Each of these documents is hit in the same way, so the first map entry can stand for the rest.
  EXPECT_NEAR(zwanzig.treffer.begin()->second.punkte, 0.5005, 1e-4);
  EXPECT_TRUE(deutlich(zwanzig));
  // One more document pushes the score below the limit of deutlich, which therefore lies between
  // 0.4945 and 0.5005.
  beleg({.name = "k20.pdf", .supplier = "Kiosk 20"});
  auto einundzwanzig = belegsuche(conn, "kiosk");
  EXPECT_NEAR(einundzwanzig.treffer.begin()->second.punkte, 0.4945, 1e-4);
  EXPECT_FALSE(deutlich(einundzwanzig));
}

TEST_F(Wortsuche, LineItemsJoinedWordsAndCompoundParts) {
  auto klebe = beleg({.name = "obi.pdf", .supplier = "OBI", .positionen = {"Klebeband 50m", "Schrauben"}});
  auto folie = beleg({.name = "folie.pdf", .supplier = "Werbung Plus", .positionen = {"Leuchtkasten mit Scheibenfolie"}});
  auto s = belegsuche(conn, "klebe band");
  // Neither word stands alone in the line item; the joined term "klebeband" finds it, and the
  // second document must stay out.
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_EQ(s.treffer.at(klebe).positionen, (std::vector<std::string>{"Klebeband 50m"}));
  EXPECT_TRUE(s.treffer.at(klebe).treffsicher);

  auto a = trefferliste("klebe band", s);
  EXPECT_EQ(a.weg, "belegsuche");
  // The heading lists the terms searched, joined one included. Date and amount come from the
  // defaults in Beleg, so changing those breaks this text.
  EXPECT_EQ(a.text, "1 Beleg gefunden zu: klebe, band, klebeband\n\n- 05.03.2026 · OBI · 119,00 € · Position: Klebeband 50m · obi.pdf (#" +
                        std::to_string(klebe) + ")");
  ASSERT_EQ(a.source_documents.size(), 1u);

  // "Leuchtkastenfolie" stands nowhere whole; its head and tail do.
  auto k = belegsuche(conn, "leuchtkastenfolie");
  ASSERT_EQ(k.rows.size(), 1u);
  EXPECT_EQ(k.rows[0]["id"].as_int(), folie);
}

TEST_F(Wortsuche, AWordOnlyInTheTextIsAskedBackNotAnswered) {
  auto id = beleg({.name = "brief.pdf", .supplier = "Stadtwerke", .text = "Ihr Zählerstand vom Sommer"});
  auto s = belegsuche(conn, "zählerstand");
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_DOUBLE_EQ(s.treffer.at(id).punkte, 1.0);
  // The score of 1.0 is about twice the 0.5005 that passed as clear for a supplier name, so the
  // place of the hit decides here, not the number alone.
  EXPECT_FALSE(deutlich(s));
  auto a = trefferliste("zählerstand", s);
  EXPECT_EQ(a.weg, "rueckfrage");
  EXPECT_EQ(a.text,
            "Diese Frage habe ich nicht sicher verstanden. Gesucht habe ich nach: zählerstand. Keines dieser Wörter "
            "steht in einem Lieferanten- oder Kundennamen oder auf einer Position, sondern nur irgendwo im Text von 1 "
            "Beleg, zum Beispiel in brief.pdf (#" +
                std::to_string(id) + "). Das ist vermutlich Zufall und keine Antwort.");
  EXPECT_EQ(a.vorschlaege, (std::vector<std::string>{"Welche Belege mit \"zählerstand\"?"}));
  // A question back cites no sources, since the hit is not offered as an answer.
  EXPECT_TRUE(a.source_documents.empty());

  // With a reason the same hits are only listed as places found.
  auto mit_grund = trefferliste("zählerstand", s, nullptr, std::string("Das Modell antwortet nicht."));
  EXPECT_EQ(mit_grund.text, "Das Modell antwortet nicht.\n\nGefunden nur über die Wortsuche:\n- brief.pdf (#" +
                                std::to_string(id) + "): zählerstand");
  EXPECT_EQ(mit_grund.weg, "belegsuche");
}

TEST_F(Wortsuche, NoHitNamesTheTrashAndEqualScoresGoByDate) {
  auto alt = beleg({.name = "alt.pdf", .supplier = "Bäckerei Kunz", .datum = "2025-01-01"});
  auto neu = beleg({.name = "neu.pdf", .supplier = "Bäckerei Kunz", .datum = "2026-01-01"});
  auto gleich = beleg({.name = "gleich.pdf", .supplier = "Bäckerei Kunz", .datum = "2026-01-01"});
  auto s = belegsuche(conn, "BÄCKEREI");
  ASSERT_EQ(s.rows.size(), 3u);
  // With equal scores the newer date wins, and with equal dates the document stored first: neu
  // comes before gleich, alt is last.
  EXPECT_EQ(s.rows[0]["id"].as_int(), neu);
  EXPECT_EQ(s.rows[1]["id"].as_int(), gleich);
  EXPECT_EQ(s.rows[2]["id"].as_int(), alt);

  auto weg = beleg({.name = "weg.pdf", .supplier = "Gärtnerei Blum"});
  // Setting deleted_at is what moves a document to the trash for the search; the default search
  // then skips it.
  conn.execute("UPDATE documents SET deleted_at = '2026-02-01' WHERE id = ?", {weg});
  conn.commit();
  auto aktiv = belegsuche(conn, "gärtnerei");
  EXPECT_TRUE(aktiv.rows.empty());
  // With true as third argument the search finds the trashed document. Its rows are only passed on
  // as a hint, so the answer still counts as no hit.
  auto korb = belegsuche(conn, "gärtnerei", true);
  ASSERT_EQ(korb.rows.size(), 1u);
  auto a = trefferliste("gärtnerei", aktiv, &korb.rows);
  EXPECT_EQ(a.text, "Kein Beleg gefunden zu: gärtnerei. Gesucht wurde in Lieferant, Positionen und Belegtext. Hilft "
                    "ein anderes Wort, etwa der Laden oder ein Wort von der Position? Im Papierkorb liegt dazu: weg.pdf (#" +
                        std::to_string(weg) + ").");
  EXPECT_TRUE(a.source_documents.empty());
}

}  // namespace
}  // namespace fendrel::fragen
