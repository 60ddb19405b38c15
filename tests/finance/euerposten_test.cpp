// EÜR items by hand and by supplier rule.
#include "fendrel/finance/euerposten.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"

namespace fendrel::euerposten {
namespace {

class PostenTest : public db::testing::RepoTest {
 public:
  // The type defaults to an incoming invoice, one of the types for which zeigen is true, so tests
  // that are not about the type get a document that can carry an item.
  std::int64_t doc(const std::string& name, const std::string& lieferant,
                   models::DocumentType typ = models::DocumentType::INCOMING_INVOICE) {
    auto e = extraktion(lieferant);
    e.document_type = typ;
    return mit_extraktion(name, e);
  }
  void lieferant(std::int64_t d, const std::string& name) {
    conn.execute("UPDATE extractions SET supplier = ? WHERE document_id = ?", {name, d});
    conn.commit();
  }
};

TEST(Katalog, HasTheTwentyTwoItemsInOrder) {
  ASSERT_EQ(alle().size(), 22u);
  // The strict comparison also fails when two items share the same reihe value, not only when they
  // are out of order.
  for (std::size_t i = 1; i < alle().size(); ++i) EXPECT_LT(alle()[i - 1].reihe, alle()[i].reihe);
  EXPECT_EQ(name("edv"), "Laufende EDV-Kosten");
  // An unknown identifier is returned as its own name instead of failing, so callers always have
  // something to print.
  EXPECT_EQ(name("gibtsnicht"), "gibtsnicht");
  EXPECT_TRUE(finden("gwg")->anschaffung);
  EXPECT_FALSE(finden("raum")->anschaffung);
  // The key lowers the case, umlauts included, trims the ends and folds each run of spaces or tabs
  // into one space. Punctuation stays, so "Müller-GmbH" is another supplier than "Müller GmbH".
  EXPECT_EQ(lieferant_schluessel("  Müller \t  GmbH\n"), "müller gmbh");
  EXPECT_EQ(lieferant_schluessel("MÜLLER GMBH"), "müller gmbh");
  EXPECT_NE(lieferant_schluessel("Müller-GmbH"), "müller gmbh");
  auto i = info();
  ASSERT_EQ(i["gwg"].size(), 3u);
  EXPECT_NE(i["gwg"][0].get<std::string>().find("800 Euro netto"), std::string::npos);
  EXPECT_NE(i["anlage"][2].get<std::string>().find("Stand 2026."), std::string::npos);
}

TEST_F(PostenTest, SettingChecksAndTrimsTheIdentifier) {
  auto d = doc("a.pdf", "Hoster");
  // The blanks around the identifier are dropped before the lookup, but its case counts: "EDV"
  // below is refused although "edv" exists.
  setzen(conn, d, " edv ");
  EXPECT_EQ(lesen(conn, d), "edv");
  EXPECT_EQ(quelle(conn, d), "hand");
  try {
    setzen(conn, d, "EDV");
    ADD_FAILURE();
  } catch (const PostenFehler& e) {
    EXPECT_STREQ(e.what(), "Diesen Posten gibt es nicht.");
  }
  // The refused call must leave the earlier choice in place, not clear it.
  EXPECT_EQ(lesen(conn, d), "edv");
  // An empty identifier is no error but the way to clear an item. The source goes with it, so the
  // document no longer counts as set by hand.
  setzen(conn, d, "");
  EXPECT_EQ(lesen(conn, d), "");
  EXPECT_EQ(quelle(conn, d), "");
}

TEST_F(PostenTest, ItemFieldOnlyForExpenseTypes) {
  EXPECT_TRUE(zeigen(conn, doc("a.pdf", "X")));
  EXPECT_TRUE(zeigen(conn, doc("b.pdf", "X", models::DocumentType::RECEIPT)));
  EXPECT_FALSE(zeigen(conn, doc("c.pdf", "X", models::DocumentType::OUTGOING_INVOICE)));
  EXPECT_FALSE(zeigen(conn, doc("d.pdf", "X", models::DocumentType::INVOICE_UNRESOLVED)));
  EXPECT_FALSE(zeigen(conn, beleg("e.pdf")));
  // Types defined by the user have no fixed direction in the code; the column richtung decides,
  // and only AUSGABE makes one an expense type.
  conn.execute("INSERT INTO belegtypen (kennung, name, richtung) VALUES ('EIGEN_MIETE', 'Miete', 'AUSGABE'), "
               "('EIGEN_HONORAR', 'Honorar', 'EINNAHME')");
  conn.commit();
  EXPECT_TRUE(ist_ausgabetyp(conn, "EIGEN_MIETE"));
  EXPECT_FALSE(ist_ausgabetyp(conn, "EIGEN_HONORAR"));
}

TEST_F(PostenTest, RulesSetItemsButNeverOverAHandChoice) {
  // The first three spellings all give the key "hoster gmbh". The hyphen gives the fourth a key of
  // its own, so the rule must not reach it.
  auto muster = doc("a.pdf", "Hoster GmbH");
  auto hand = doc("b.pdf", "hoster   gmbh");
  auto neu = doc("c.pdf", "HOSTER GMBH");
  auto anders = doc("d.pdf", "Hoster-GmbH");
  setzen(conn, muster, "edv");
  setzen(conn, hand, "werbung");
  auto regel = regel_anlegen(conn, muster);
  EXPECT_EQ(regel_anlegen(conn, hand), regel);  // same key: the rule is replaced, its id kept
  // The rule takes its item from the document it was last made from, here the one with "werbung".
  EXPECT_EQ(regel_fuer(conn, "Hoster GmbH")->posten, "werbung");
  // The rule is made once more so that it holds "edv" again for the checks below.
  setzen(conn, hand, "edv");
  regel_anlegen(conn, hand);

  EXPECT_EQ(regel_anwenden(conn, hand), std::nullopt);  // set by hand
  EXPECT_EQ(lesen(conn, hand), "edv");
  EXPECT_EQ(regel_anwenden(conn, neu), std::optional<std::string>("edv"));
  EXPECT_EQ(quelle(conn, neu), "regel:" + std::to_string(regel));
  EXPECT_EQ(regel_anwenden(conn, neu), std::nullopt);  // already set by this rule
  EXPECT_EQ(regel_anwenden(conn, anders), std::nullopt);
  EXPECT_EQ(lesen(conn, anders), "");

  // After deleting the rule, its items stay until the document is evaluated again.
  regel_loeschen(conn, regel);
  EXPECT_EQ(quelle(conn, neu), "regel:" + std::to_string(regel));
  // The source still names the deleted rule, so this evaluation clears the item. The result is
  // nullopt all the same: it says that no item was set, not that nothing changed.
  EXPECT_EQ(regel_anwenden(conn, neu), std::nullopt);
  EXPECT_EQ(lesen(conn, neu), "");
  // The item chosen by hand has the source "hand" and outlives the rule that was made from it.
  EXPECT_EQ(lesen(conn, hand), "edv");
}

TEST_F(PostenTest, RuleRefusalsAndIgnoredRuleItems) {
  auto ohne = doc("a.pdf", "Hoster");
  auto leer = doc("b.pdf", "");
  auto anlage = doc("c.pdf", "Hoster");
  // The first document lacks an item and the second a supplier, and both get the same sentence.
  // The third has both, but its item is an asset, which is decided for each object.
  const std::vector<std::pair<std::int64_t, const char*>> faelle = {
      {ohne, "Für eine Regel braucht der Beleg Lieferant und Posten."},
      {leer, "Für eine Regel braucht der Beleg Lieferant und Posten."},
      {anlage, "GWG und Anlagevermögen sind Entscheidungen je Gegenstand, keine Regel."},
  };
  setzen(conn, leer, "edv");
  setzen(conn, anlage, "anlage");
  for (const auto& [d, satz] : faelle) {
    try {
      regel_anlegen(conn, d);
      ADD_FAILURE() << satz;
    } catch (const PostenFehler& e) {
      EXPECT_STREQ(e.what(), satz);
    }
  }
  // The rule is written straight into the table because it names an item that is not in the
  // catalogue. It matches the supplier key "hoster", yet applying it must not store the unknown
  // identifier.
  conn.execute("INSERT INTO euer_regeln (lieferant, posten) VALUES ('hoster', 'gibtsnicht')");
  conn.commit();
  EXPECT_EQ(regel_anwenden(conn, ohne), std::nullopt);
  EXPECT_EQ(lesen(conn, ohne), "");
}

TEST_F(PostenTest, SuggestionAndCounts) {
  auto a = doc("a.pdf", "Bahn ");
  auto b = doc("b.pdf", "bahn");
  setzen(conn, a, "reise");
  // Suppliers are compared by key, so " BAHN" finds the document stored with "Bahn " and suggests
  // its item.
  EXPECT_EQ(vorschlag(conn, b, " BAHN"), "reise");
  // Document b has no item yet, so once a itself is left out nothing remains to suggest.
  EXPECT_EQ(vorschlag(conn, a, "Bahn"), "");  // never the document's own item
  EXPECT_EQ(vorschlag(conn, b, "  "), "");
  setzen(conn, b, "fahrtkosten");
  auto h = haeufig(conn);
  EXPECT_EQ(h["reise"], 1);
  EXPECT_EQ(h["fahrtkosten"], 1);
}

}  // namespace
}  // namespace fendrel::euerposten
