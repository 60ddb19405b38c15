/*
 * Gives each test its own data folder, a migrated database for it and a way to store documents.
 * SetUp points the settings at the folder before it connects, and migrates before a test can
 * insert. beleg then writes the file, records the hash of the same bytes, and adds one documents
 * row and one extractions row tied by id, so file and database agree until a test changes one of
 * them on purpose.
 */
#pragma once
// A data folder with a database and stored documents whose recorded SHA-256
// is that of their file, for the hand-over packages and the export.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::test {

class Bestand : public ::testing::Test {
 protected:
  TempDir dir;
  config::Settings s;
  // Empty until SetUp, because connecting needs the data folder in s; c() must not be called
  // earlier.
  std::optional<db::Connection> conn;

  void SetUp() override {
    s.data_dir = dir.path();
    s.ensure_dirs();
    conn.emplace(db::connect(s));
    fendrel::migrationsdienste::migrate(*conn);
  }
  db::Connection& c() { return *conn; }

  // A stored document with its reading: type, date (or none) and status.
  std::int64_t beleg(const std::string& stored, const std::string& typ, std::optional<std::string> datum,
                     const std::string& status = "PROCESSED", const std::string& inhalt = "") {
    static int n = 0;
    // The counter makes default contents differ, so two such documents do not share a SHA-256 even
    // under the same stored path.
    const std::string daten = inhalt.empty() ? "%PDF inhalt " + stored + " " + std::to_string(++n) : inhalt;
    const auto sha = util::sha256_hex(daten);
    auto p = s.data_dir / stored;
    std::filesystem::create_directories(p.parent_path());
    util::write_atomic(p, daten);
    c().execute(
        "INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, status, "
        "ocr_text, processed_at) VALUES (?, ?, ?, ?, ?, '2026-08-01T10:00:00', ?, ?, '2026-08-20T09:00:00')",
        {sha, p.filename().string(), stored, "/quelle/" + p.filename().string(),
         static_cast<std::int64_t>(daten.size()), status, std::string(60, 'x')});
    // Read before the next insert, which would replace it with the extraction's row id.
    auto id = c().last_insert_rowid();
    c().execute(
        "INSERT INTO extractions (document_id, document_type, confidence, document_date, gross_amount_cents, "
        "customer, supplier) VALUES (?, ?, 0.9, ?, 11900, 'Kunde A', 'Lieferant')",
        {id, typ, db::Wert(datum)});
    c().commit();
    return id;
  }
};

}  // namespace fendrel::test
