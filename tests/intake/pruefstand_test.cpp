// Review confirmations: a confirmation settles its own reason only while the
// data it refers to stays the same.
#include "fendrel/intake/pruefstand.hpp"

#include <gtest/gtest.h>

#include "fendrel/util/hash.hpp"
#include "support/korrektur_fixture.hpp"

namespace fendrel::pruefstand {
namespace {

using test::KorrekturTest;

// Read as the OCR text of the test documents. Its hash is part of their data state, which the last
// test compares.
const char* TEXT = "Muster GmbH\nRechnung Nr. RE-2024-001\nGesamt 119,00 EUR";

TEST(Pruefstand, KindsAndFieldsOfReasons) {
  EXPECT_EQ(art("validation_warning"), NEU_BEWERTET);
  EXPECT_EQ(art("probable_duplicate"), MENSCH);
  EXPECT_EQ(art("richtung_unklar"), MENSCH);  // by the prefix entry
  EXPECT_EQ(felder("richtung_unklar"), (std::vector<std::string>{"supplier", "customer", "document_type"}));
  EXPECT_EQ(art("pdf_passwort"), TECHNISCH);
  // An unknown reason is treated as TECHNISCH and depends on every field, so that a change to any
  // of them voids its confirmation. The 19 has to follow the list of fields when that grows or
  // shrinks.
  EXPECT_EQ(art("ganz_neu"), TECHNISCH);
  EXPECT_EQ(felder("ganz_neu").size(), 19u);  // everything
}

TEST(Pruefstand, FingerprintTakesOnlyTheReasonsFieldsAndKeepsUmlauts) {
  util::Json a = {{"supplier", "Müller"}, {"iban", nullptr}, {"gross_amount_cents", 11900}};
  util::Json b = a;
  b["supplier"] = "Meier";
  // The supplier is not among the fields of validation_warning, so both fingerprints agree. For
  // iban_geaendert it is, and they differ.
  EXPECT_EQ(stand(a, "validation_warning"), stand(b, "validation_warning"));
  EXPECT_NE(stand(a, "iban_geaendert"), stand(b, "iban_geaendert"));
  // {"iban": null, "supplier": "Müller"} with sorted keys and the umlaut as it is
  EXPECT_EQ(stand(a, "iban_geaendert"), util::sha256_hex("{\"iban\": null, \"supplier\": \"Müller\"}"));
  // A missing field counts as null.
  EXPECT_EQ(stand(util::Json{{"supplier", "Müller"}}, "iban_geaendert"), stand(a, "iban_geaendert"));
}

TEST_F(KorrekturTest, ConfirmationLapsesWhenItsDataChanges) {
  auto id = beleg("a.pdf", TEXT);
  auto e = rechnung();
  e.gross_amount = util::Decimal::from_string("120.00");
  speichern(id, e, {"validation_warning", "low_confidence"});
  // Naming a reason twice confirms it once, and it comes back once.
  EXPECT_EQ(bestaetigen(conn, id, {"validation_warning", "validation_warning"}),
            std::vector<std::string>{"validation_warning"});
  // The last argument filters the reasons before they are stored: the confirmed one drops out and
  // low_confidence stays open.
  db::set_status(conn, id, models::DocumentStatus::NEEDS_REVIEW, {"validation_warning", "low_confidence"}, std::nullopt,
                 pruefstand::entscheiden);
  conn.commit();
  EXPECT_EQ(gruende(id), std::vector<std::string>{"low_confidence"});

  // The supplier's name is no part of the arithmetic.
  conn.execute("UPDATE extractions SET supplier = 'Anders' WHERE document_id = ?", {static_cast<long long>(id)});
  EXPECT_TRUE(entscheiden(conn, id, {"validation_warning"}).empty());
  ASSERT_EQ(bestaetigungen(conn, id).size(), 1u);
  EXPECT_TRUE(bestaetigungen(conn, id)[0].gilt);

  // The gross amount is.
  conn.execute("UPDATE extractions SET gross_amount_cents = 12100 WHERE document_id = ?",
               {static_cast<long long>(id)});
  // Only reports that the confirmation no longer holds and leaves it in place. This has to be
  // checked before the next call, because entscheiden deletes it.
  EXPECT_FALSE(bestaetigungen(conn, id)[0].gilt);
  EXPECT_EQ(entscheiden(conn, id, {"validation_warning", "low_confidence"}),
            (std::vector<std::string>{"validation_warning", "low_confidence"}));
  EXPECT_TRUE(bestaetigte(conn, id).empty());  // deleted: it meant other data
}

TEST_F(KorrekturTest, EveryReasonConfirmedEndsProcessedAndOnlyItsOwnReasonIsSettled) {
  auto id = beleg("a.pdf", TEXT);
  speichern(id, rechnung(), {"low_confidence", "status_marker"});
  bestaetigen(conn, id, {"low_confidence"});
  // The full list of reasons is passed again, as a fresh evaluation would do. Only the confirmed
  // one is filtered out.
  db::set_status(conn, id, models::DocumentStatus::NEEDS_REVIEW, {"low_confidence", "status_marker"}, std::nullopt,
                 pruefstand::entscheiden);
  EXPECT_EQ(gruende(id), std::vector<std::string>{"status_marker"});
  EXPECT_EQ(status(id), "NEEDS_REVIEW");

  bestaetigen(conn, id, {"status_marker"});
  db::set_status(conn, id, models::DocumentStatus::NEEDS_REVIEW, {"low_confidence", "status_marker"}, std::nullopt,
                 pruefstand::entscheiden);
  conn.commit();
  EXPECT_TRUE(gruende(id).empty());
  // NEEDS_REVIEW was requested, but with no reason left the filter turns it into PROCESSED.
  EXPECT_EQ(status(id), "PROCESSED");
  EXPECT_EQ(bestaetigte(conn, id), (std::vector<std::string>{"low_confidence", "status_marker"}));
}

TEST_F(KorrekturTest, ConfirmedDuplicateComesBackWhenMarkedAsDuplicateOfAnother) {
  auto erster = beleg("a.pdf", TEXT);
  auto zweiter = beleg("b.pdf", TEXT);
  auto id = beleg("c.pdf", TEXT);
  speichern(erster, rechnung());
  speichern(zweiter, rechnung());
  // The confirmation given below refers to this original. Text and extraction stay as they are
  // afterwards, so the later change to zweiter alone is what voids it.
  db::set_duplicate(conn, id, erster);
  speichern(id, rechnung(), {"probable_duplicate"});
  bestaetigen(conn, id, {"probable_duplicate"});
  EXPECT_TRUE(entscheiden(conn, id, {"probable_duplicate"}).empty());
  db::set_duplicate(conn, id, zweiter);
  EXPECT_EQ(entscheiden(conn, id, {"probable_duplicate"}), std::vector<std::string>{"probable_duplicate"});
}

TEST_F(KorrekturTest, ReviewMarkForOneReasonOrAll) {
  auto id = beleg("a.pdf", TEXT);
  speichern(id, rechnung(), {"low_confidence", "status_marker"});
  // Returns the reasons still open. Without a reason, as in the second call, all of them are
  // settled.
  EXPECT_EQ(als_geprueft(conn, id, "status_marker"), std::vector<std::string>{"low_confidence"});
  EXPECT_EQ(gruende(id), std::vector<std::string>{"low_confidence"});
  EXPECT_EQ(status(id), "NEEDS_REVIEW");
  EXPECT_TRUE(als_geprueft(conn, id).empty());
  EXPECT_EQ(status(id), "PROCESSED");
  // als_geprueft finishes its own transaction, so the caller has nothing to commit.
  EXPECT_FALSE(conn.in_transaction());
  // Computed again from unchanged data, both stay settled.
  db::set_status(conn, id, models::DocumentStatus::NEEDS_REVIEW, {"low_confidence", "status_marker"}, std::nullopt,
                 pruefstand::entscheiden);
  EXPECT_EQ(status(id), "PROCESSED");
}

TEST_F(KorrekturTest, DatabaseWithoutTheTableHasNoConfirmations) {
  auto id = beleg("a.pdf", TEXT);
  speichern(id, rechnung());
  conn.execute("DROP TABLE pruefbestaetigungen");
  conn.commit();
  EXPECT_TRUE(bestaetigen(conn, id, {"low_confidence"}).empty());
  // Without stored confirmations every reason stays open, but duplicates are still removed and the
  // order of first appearance is kept: a, b, a becomes a, b.
  EXPECT_EQ(entscheiden(conn, id, {"a", "b", "a"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(bestaetigte(conn, id).empty());
  EXPECT_TRUE(verfallen(conn, id, {"a"}).empty());
  EXPECT_TRUE(bestaetigungen(conn, id).empty());
}

// The data state is what the fingerprints of the reasons are taken from, so a field added to it or
// left out decides which changes can void a confirmation.
TEST_F(KorrekturTest, DataStateOfADocument) {
  auto id = beleg("a.pdf", TEXT);
  speichern(id, rechnung("Muster GmbH", "RE-2024-001", {11900}));
  auto d = daten(conn, id);
  EXPECT_EQ(d["sha256"], "sha-a.pdf");
  // The text enters as a hash, so the state stays small however long the document is.
  EXPECT_EQ(d["ocr_text"], util::sha256_hex(TEXT));
  EXPECT_EQ(d["gross_amount_cents"], 11900);
  // Model name, validation result and row id say nothing about the document's content. They are
  // left out, so reading it again with the same result does not void a confirmation.
  EXPECT_FALSE(d.contains("model_name"));
  EXPECT_FALSE(d.contains("validation_status"));
  EXPECT_FALSE(d.contains("id"));
  ASSERT_EQ(d["positionen"].size(), 1u);
  EXPECT_EQ(d["positionen"][0]["gross_amount_cents"], 11900);
  // An unknown document gives an empty state and no exception.
  EXPECT_TRUE(daten(conn, 999).empty());
}

}  // namespace
}  // namespace fendrel::pruefstand
