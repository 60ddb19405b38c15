/*
 * Covers accounts keyed by IBAN: opening one again updates the stored row and returns the same id,
 * and the owner assignment is merged rather than replaced. It runs on a freshly migrated database
 * in a temp folder.
 */
#include "fendrel/db/konten.hpp"

#include <gtest/gtest.h>

#include "fendrel/db/migrations.hpp"
#include "support/tempdir.hpp"

namespace db = fendrel::db;

TEST(Konten, CreateUpdateByIbanAndOwner) {
  fendrel::test::TempDir dir;
  auto conn = db::connect(dir / "f.sqlite");
  db::migrate(conn);
  conn.commit();
  db::KontoDaten k;
  // Spaced lower case on purpose: the lookup below uses the compact upper-case form and must still
  // find the row.
  k.iban = "de02 1203 0000 0000 2020 51";
  k.bank = "Bank A";
  k.bezeichnung = "Giro";
  k.bic = "BYLADEM1001";
  const auto id = db::konto_anlegen(conn, k);
  conn.commit();
  k.bank = "Bank B";
  k.bic = "ANDERS";
  k.art = "PRIVAT";
  k.zuordnung = db::KontoZuordnung{std::nullopt, std::string("firma-1"), std::nullopt};
  EXPECT_EQ(db::konto_anlegen(conn, k), id);
  conn.commit();
  auto z = db::konto_per_iban(conn, "DE02120300000000202051");
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)["bank"].as_text(), "Bank B");
  EXPECT_EQ((*z)["bic"].as_text(), "BYLADEM1001");  // the BIC of an existing account stays
  EXPECT_EQ((*z)["art"].as_text(), "PRIVAT");
  EXPECT_EQ(conn.scalar("SELECT unternehmen FROM konto_zuordnung WHERE konto_id = ?", {id}).as_text(), "firma-1");
  db::konto_zuordnung_schreiben(conn, id, {std::nullopt, std::string("firma-2"), true});
  // An unset third value keeps the stored flag, so bezeichnung_auto stays 1.
  db::konto_zuordnung_schreiben(conn, id, {std::nullopt, std::string("firma-3"), std::nullopt});
  EXPECT_EQ(conn.scalar("SELECT bezeichnung_auto FROM konto_zuordnung WHERE konto_id = ?", {id}).as_int(), 1);
  EXPECT_FALSE(db::konto_per_iban(conn, "  "));
}
