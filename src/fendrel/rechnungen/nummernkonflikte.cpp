#include "fendrel/rechnungen/nummernkonflikte.hpp"

#include "fendrel/db/migrations.hpp"

namespace fendrel::rechnungen::nummernkonflikte {

bool bereit(db::Connection& conn) { return conn.table_exists("nummernkonflikte"); }

void migration(db::Connection& conn) {
  db::skript(conn, R"SQL(
CREATE TABLE IF NOT EXISTS nummernkonflikte (
  id INTEGER PRIMARY KEY,
  global_id TEXT NOT NULL UNIQUE,
  nummer TEXT NOT NULL,
  eigene_rechnung_id INTEGER REFERENCES rechnungen(id) ON DELETE RESTRICT,
  document_id INTEGER REFERENCES documents(id) ON DELETE RESTRICT,
  pdf_sha256 TEXT NOT NULL,
  xml_sha256 TEXT,
  register_json TEXT NOT NULL,
  herkunft TEXT NOT NULL DEFAULT '',
  erkannt TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE INDEX IF NOT EXISTS idx_nummernkonflikte_nummer ON nummernkonflikte(nummer);
CREATE TRIGGER IF NOT EXISTS nummernkonflikt_fest BEFORE UPDATE ON nummernkonflikte
BEGIN
  SELECT RAISE(ABORT, 'Nummernkonflikt bleibt erhalten');
END;
CREATE TRIGGER IF NOT EXISTS nummernkonflikt_bleibt BEFORE DELETE ON nummernkonflikte
BEGIN
  SELECT RAISE(ABORT, 'Nummernkonflikt bleibt erhalten');
END;
CREATE TRIGGER IF NOT EXISTS nummernkonflikt_beleg_bleibt BEFORE DELETE ON documents
WHEN EXISTS (SELECT 1 FROM nummernkonflikte WHERE document_id = OLD.id)
BEGIN
  SELECT RAISE(ABORT, 'Nummernkonflikt bleibt erhalten');
END;
CREATE TRIGGER IF NOT EXISTS nummernkonflikt_beleg_fest BEFORE UPDATE ON documents
WHEN EXISTS (SELECT 1 FROM nummernkonflikte WHERE document_id = OLD.id)
 AND (NEW.sha256 IS NOT OLD.sha256 OR NEW.deleted_at IS NOT OLD.deleted_at OR NEW.duplicate_of IS NOT OLD.duplicate_of)
BEGIN
  SELECT RAISE(ABORT, 'Nummernkonflikt bleibt erhalten');
END;
)SQL");
}

}  // namespace fendrel::rechnungen::nummernkonflikte
