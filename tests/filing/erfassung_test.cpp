/*
 * Tests from which date on documents are taken into account, and that lists and counts respect it.
 * grenze uses the start of the earliest checked statement of a business account while the
 * automatic is on, otherwise the date set by hand. Its result is passed on to the queries as an
 * optional, where an empty value means no filter.
 */
#include "fendrel/filing/erfassung.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"

namespace fendrel::erfassung {
namespace {

class Erfassung : public db::testing::RepoTest {
 protected:
  std::int64_t konto(const std::string& iban, const std::string& art) {
    conn.execute("INSERT INTO konten (iban, bank, bezeichnung, art) VALUES (?, 'B', 'K', ?)", {iban, art});
    return conn.last_insert_rowid();
  }
  // The end is the 28th of the starting month, a day that exists in all months: 2022-03-01 gives
  // 2022-03-28.
  void auszug(std::int64_t konto_id, const std::string& von, bool geprueft) {
    conn.execute("INSERT INTO auszuege (konto_id, von, bis, profil, geprueft) VALUES (?, ?, ?, 'csv', ?)",
                 {konto_id, von, von.substr(0, 8) + "28", geprueft ? 1 : 0});
    conn.commit();
  }
};

TEST_F(Erfassung, FollowsEarliestCheckedBusinessStatement) {
  config::Settings s;
  EXPECT_EQ(grenze(conn, s), std::nullopt);  // no statement: no boundary
  const auto firma = konto("DE01", "FIRMA");
  const auto privat = konto("DE02", "PRIVAT");
  auszug(privat, "2020-01-01", true);   // private accounts never move it
  auszug(firma, "2019-01-01", false);   // unchecked statements neither
  EXPECT_EQ(grenze(conn, s), std::nullopt);
  auszug(firma, "2022-03-01", true);
  EXPECT_EQ(grenze(conn, s), "2022-03-01");
  auszug(firma, "2021-07-01", true);  // an earlier statement moves it back at once
  EXPECT_EQ(grenze(conn, s), "2021-07-01");
  EXPECT_EQ(grenze_als_datum(conn, s), config::Datum::parse("2021-07-01"));

  // Automatic off: only the date set by hand; the proposal still shows the automatic one.
  s.erfassung.set_erfassung_automatisch(false);
  // With the automatic off and no date set by hand there is no boundary at all; the statement from
  // 2021 is not used as a fallback.
  EXPECT_EQ(grenze(conn, s), std::nullopt);
  EXPECT_EQ(vorschlag(conn), "2021-07-01");
  s.erfassung.set_erfassung_ab(config::Datum::parse("2023-01-01"));
  EXPECT_EQ(grenze(conn, s), "2023-01-01");
}

TEST_F(Erfassung, ListsHonourTheBoundary) {
  config::Settings s;
  s.erfassung.set_erfassung_automatisch(false);
  s.erfassung.set_erfassung_ab(config::Datum::parse("2024-01-01"));
  mit_extraktion("alt.pdf", extraktion("Alt", "2023-05-05"));
  mit_extraktion("neu.pdf", extraktion("Neu", "2024-05-05"));
  EXPECT_EQ(db::list_documents(conn).size(), 2u);
  db::Filter ab_grenze;
  // The filter field takes the optional as it is, so the same code serves with and without a
  // boundary.
  ab_grenze.ab = grenze(conn, s);
  const auto liste = db::list_documents(conn, ab_grenze);
  ASSERT_EQ(liste.size(), 1u);
  EXPECT_EQ(liste[0]["file_name"].as_text(), "neu.pdf");
}

TEST_F(Erfassung, CountsHonourTheAutomaticBoundary) {
  config::Settings s;
  const auto alt = mit_extraktion("alt.pdf", extraktion("Alt", "2023-05-05"));
  mit_extraktion("neu.pdf", extraktion("Neu", "2024-05-05"));
  mit_extraktion("ohne_datum.pdf", extraktion("Ohne", ""));
  beleg("ungelesen.pdf");
  // The old document gets its own status in both columns, so its disappearance can be seen in both
  // counts.
  conn.execute("UPDATE documents SET status = 'PROCESSED', workflow_status = 'PAID' WHERE id = ?", {alt});
  conn.commit();
  EXPECT_EQ(db::status_counts(conn, grenze(conn, s))["TOTAL"], 4);  // no statement: no boundary
  auszug(konto("DE01", "FIRMA"), "2024-01-01", true);
  const auto c = db::status_counts(conn, grenze(conn, s));
  EXPECT_EQ(c.at("TOTAL"), 3);  // undated and unread documents still count
  // A status without documents stays in the map with 0, so at() does not throw. The workflow map
  // below instead drops PAID altogether.
  EXPECT_EQ(c.at("PROCESSED"), 0);
  EXPECT_EQ(c.at("PENDING"), 3);
  EXPECT_EQ(db::workflow_counts(conn, grenze(conn, s)), (std::map<std::string, std::int64_t>{{"OPEN", 3}}));
  // Without a boundary the old document counts again; the boundary filters and changes no row.
  EXPECT_EQ(db::workflow_counts(conn).at("PAID"), 1);
}

}  // namespace
}  // namespace fendrel::erfassung
