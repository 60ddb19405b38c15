#include "fendrel/questions/gespraech.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fendrel/db/repository.hpp"
#include "questions/fragen_bestand.hpp"

namespace fendrel::gespraech {
namespace {

TEST(Kennung, NewIdsAreValidAndIncomingOnesAreChecked) {
  auto k = neue_kennung();
  EXPECT_EQ(gueltig(k), k);
  EXPECT_NE(neue_kennung(), k);
  const std::string a(32, 'a');
  EXPECT_EQ(gueltig("  " + std::string(32, 'A') + " "), a);  // upper case accepted, lower-cased
  for (const std::string falsch : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g", std::string()})
    EXPECT_EQ(gueltig(falsch), "") << falsch;
  EXPECT_EQ(gueltig_wert(util::Json(17)), "");
  EXPECT_EQ(gueltig_wert(util::Json(a)), a);
}

TEST(Sperren, OneLockPerConversationAndNoneSharedWithoutId) {
  auto k = neue_kennung();
  EXPECT_EQ(sperre(k), sperre(k));
  EXPECT_NE(sperre(""), sperre(""));
}

TEST(Sperren, TheRegistryStaysBoundedAndKeepsLocksInUse) {
  // Ids come from clients: a flood of new ones must not grow the registry
  // without end, and a lock someone holds is never replaced.
  auto gehalten_id = neue_kennung();
  auto gehalten = sperre(gehalten_id);
  for (std::size_t i = 0; i < 3 * MAX_SPERREN; ++i) sperre(neue_kennung());
  EXPECT_LE(sperren_anzahl(), MAX_SPERREN);
  EXPECT_EQ(sperre(gehalten_id), gehalten);
}

class VorigeAnfrage : public fragen::testing::FragenBestand {};

TEST_F(VorigeAnfrage, OnlyTheLastEntryOfTheSameConversationCounts) {
  auto a = neue_kennung(), b = neue_kennung();
  db::chat_merken(conn, "Umsatz mit Kunde A?", "…", {}, "frage", a, util::Json{{"frage", "Umsatz mit Kunde A?"}});
  db::chat_merken(conn, "Umsatz mit Kunde B?", "…", {}, "frage", b, util::Json{{"frage", "Umsatz mit Kunde B?"}});
  ASSERT_TRUE(vorige_anfrage_json(conn, a));
  EXPECT_EQ((*vorige_anfrage_json(conn, a))["frage"], "Umsatz mit Kunde A?");
  EXPECT_FALSE(vorige_anfrage_json(conn, ""));
  EXPECT_FALSE(vorige_anfrage_json(conn, neue_kennung()));

  // A command is stored without a request: the question after it starts afresh.
  db::chat_merken(conn, "Markiere #3 als bezahlt", "1 Beleg umgestellt.", {}, "befehl", a);
  EXPECT_FALSE(vorige_anfrage_json(conn, a));

  // A stored request that is no JSON object gives no context, not an error.
  db::chat_merken(conn, "?", "…", {}, "frage", b);
  conn.execute("UPDATE chat_verlauf SET anfrage = '{kaputt' WHERE id = (SELECT max(id) FROM chat_verlauf)");
  conn.commit();
  EXPECT_FALSE(vorige_anfrage_json(conn, b));
}

}  // namespace
}  // namespace fendrel::gespraech
