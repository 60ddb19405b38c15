/*
 * Plays one long scenario against a freshly migrated database: conflicts between an own invoice
 * and a foreign document with the same number are recorded, counted, listed and summed up in a
 * notice. The fixture wraps each recording in a transaction. The steps build on one another,
 * because later counts include the rows that earlier steps left behind.
 */
#include "fendrel/rechnungen/nummernkonflikte.hpp"

#include <gtest/gtest.h>

#include "fendrel/core/i18n.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/rechnungen/ablage.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::rechnungen::nummernkonflikte {
namespace {

using util::Json;

// Builds a register object as another device would send it. The PDF hash is derived from the id,
// so g1 carries "abg1" and two objects differ in content even when their numbers agree.
Json objekt(const std::string& global_id, const std::string& nummer, const std::string& beleg_sha = "") {
  return {{"global_id", global_id},
          {"beleg_sha256", beleg_sha},
          {"daten", {{"nummer", nummer}, {"pdf_sha256", "ab" + global_id}, {"xml_sha256", nullptr}, {"stand", nullptr}}}};
}

class KonfliktTest : public ::testing::Test {
 protected:
  KonfliktTest() : conn_(db::connect(tmp_ / "fendrel.sqlite")) { migrationsdienste::migrate(conn_); }
  std::int64_t zahl(const std::string& sql) { return conn_.scalar(sql).as_int(); }
  // True means a new conflict was stored, false that this one was already on record.
  bool erfasse(const Json& o, std::optional<std::int64_t> eigen, const std::string& herkunft) {
    return db::in_transaktion(conn_, [&] { return erfassen(conn_, o, eigen, herkunft); });
  }
  // Declared before the connection, so the folder exists when the database opens and is removed
  // only after the connection has closed.
  test::TempDir tmp_;
  db::Connection conn_;
};

TEST_F(KonfliktTest, RecordedOnceKeptUnchangedAndListed) {
  ASSERT_TRUE(bereit(conn_));
  EXPECT_EQ(hinweis(conn_), "");
  const auto eigen = ablage::entwurf_anlegen(conn_, "eigen");
  // Registered under the hash f00d, so the first conflict can be resolved to a local document id;
  // the second names no hash and gets null.
  const auto fremd_doc = db::in_transaktion(conn_, [&] {
    return db::register_document(conn_, "f00d", "fremd.pdf", "dokumente/fremd.pdf", "verbund", 10, "2026-10-01T10:00:00");
  });
  conn_.execute("INSERT INTO verbund_geraete (kennung, name) VALUES ('laptop', 'Laptop im Büro')");

  EXPECT_TRUE(erfasse(objekt("g1", "RE-2026-0001", "f00d"), eigen, "laptop"));
  EXPECT_FALSE(erfasse(objekt("g1", "RE-2026-0001", "f00d"), eigen, "laptop"));  // the same record again
  EXPECT_TRUE(erfasse(objekt("g2", "RE-2026-0001"), eigen, "fremdgeraet"));       // a second foreign document
  EXPECT_EQ(anzahl(conn_), 2);
  // Three calls but two log lines: the repetition writes none.
  EXPECT_EQ(zahl("SELECT count(*) FROM nummern_protokoll WHERE art = 'nummernkonflikt'"), 2);
  EXPECT_EQ(conn_.scalar("SELECT text FROM nummern_protokoll WHERE art = 'nummernkonflikt' ORDER BY id").as_text(),
            "Fremdes Dokument g1 von laptop mit gleicher Nummer erhalten, beide Originale bleiben");

  const Json l = liste(conn_);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["fremd"]["dokument_id"], fremd_doc);
  EXPECT_EQ(l[0]["fremd"]["geraet"], "Laptop im Büro");
  EXPECT_TRUE(l[1]["fremd"]["dokument_id"].is_null());
  EXPECT_EQ(l[1]["fremd"]["geraet"], "fremdgeraet");  // no paired name: the id itself
  EXPECT_EQ(l[1]["eigen"]["rechnung_id"], eigen);
  EXPECT_EQ(l[1]["eigen"]["datum"], "");

  // entries and the foreign document stay as they are
  for (const char* sql : {"UPDATE nummernkonflikte SET nummer = 'x'", "DELETE FROM nummernkonflikte",
                          "UPDATE documents SET deleted_at = '2026-10-02' WHERE sha256 = 'f00d'",
                          "DELETE FROM documents WHERE sha256 = 'f00d'"})
    EXPECT_ANY_THROW(conn_.execute(sql)) << sql;
  EXPECT_EQ(anzahl(conn_), 2);

  // A conflict without an own invoice and without a named device still counts, which brings the
  // notice to 3.
  EXPECT_TRUE(erfasse(objekt("g3", "RE-2026-0002"), std::nullopt, ""));
  EXPECT_EQ(i18n::mit_sprache("de", [&] { return hinweis(conn_); }),
            "3 Rechnungsnummern wurden auf zwei Geräten für verschiedene Dokumente vergeben. Beide Dokumente sind "
            "jeweils erhalten. Details unter Rechnungen, Nummernkonflikte.");
  EXPECT_ANY_THROW(erfasse(Json{{"global_id", "g4"}}, std::nullopt, ""));  // a register object without its keys
}

}  // namespace
}  // namespace fendrel::rechnungen::nummernkonflikte
