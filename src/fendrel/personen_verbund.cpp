/*
 * Gives each person a lasting global id and records the first federation states for persons, the
 * default person and document assignments. The migration runs once, guarded by the state table: it
 * creates the schema, fills in missing ids, then writes states that refer to those ids. Each state
 * passes through one helper that updates the current value, the known versions and the journal
 * together.
 */
#include "fendrel/personen_verbund.hpp"

#include "fendrel/db/migrations.hpp"
#include "fendrel/journal.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel::personen_verbund {

using util::Json;

namespace {

// REPLACE keeps only the latest value per art and key, while the version table gathers a hash of
// each distinct text. Writing the same content again adds no version row.
void zustand(db::Connection& conn, const std::string& art, const std::string& schluessel, const Json& inhalt) {
  auto text = journal::json_text(inhalt);
  conn.execute("INSERT OR REPLACE INTO personen_verbund_zustand (art, schluessel, wert_json) VALUES (?, ?, ?)",
               {art, schluessel, text});
  conn.execute("INSERT OR IGNORE INTO personen_verbund_version (art, schluessel, version) VALUES (?, ?, ?)",
               {art, schluessel, util::sha256_hex(text)});
  journal::schreibe_kasse(conn, art, schluessel, inhalt);
}

Json person_daten(const db::Zeile& p) {
  return {{"global_id", p["global_id"].as_text()}, {"name", p["name"].as_text()},
          {"varianten", p["varianten"].as_text()}, {"notiz", p["notiz"].as_text()},
          {"angelegt", p["angelegt"].as_text()},   {"geloescht", false}};
}

}  // namespace

bool bereit(db::Connection& conn) { return conn.table_exists("personen_verbund_zustand"); }

void migration(db::Connection& conn) {
  if (bereit(conn)) return;
  // SQLite has no IF NOT EXISTS for ADD COLUMN, hence the explicit check.
  if (!conn.column_exists("personen", "global_id")) conn.execute("ALTER TABLE personen ADD COLUMN global_id TEXT");
  db::skript(conn, R"SQL(
CREATE UNIQUE INDEX IF NOT EXISTS idx_personen_global ON personen(global_id);
CREATE TABLE IF NOT EXISTS personen_verbund_zustand (
  art TEXT NOT NULL,
  schluessel TEXT NOT NULL,
  wert_json TEXT NOT NULL,
  PRIMARY KEY (art, schluessel)
);
CREATE TABLE IF NOT EXISTS personen_verbund_version (
  art TEXT NOT NULL,
  schluessel TEXT NOT NULL,
  version TEXT NOT NULL,
  PRIMARY KEY (art, schluessel, version)
);
CREATE TRIGGER IF NOT EXISTS person_global_neu AFTER INSERT ON personen WHEN NEW.global_id IS NULL
BEGIN
  UPDATE personen SET global_id = lower(hex(randomblob(16))) WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS person_global_fest BEFORE UPDATE OF global_id ON personen
WHEN OLD.global_id IS NOT NULL AND NEW.global_id IS NOT OLD.global_id
BEGIN
  SELECT RAISE(ABORT, 'Personenidentität ist unveränderlich');
END;
)SQL");
  // The update trigger allows this step because it blocks only changes to an id that is already
  // set. It must precede the states below, which use global_id as key or value.
  conn.execute("UPDATE personen SET global_id = lower(hex(randomblob(16))) WHERE global_id IS NULL");
  for (const auto& p : conn.query("SELECT * FROM personen ORDER BY id")) {
    zustand(conn, "person", p["global_id"].as_text(), person_daten(p));
  }
  auto vorgaben = conn.query("SELECT * FROM personen WHERE vorgabe = 1");
  // Rows have been written by now, so the caller's transaction must be rolled back when this
  // throws.
  if (vorgaben.size() > 1) throw Personenkonflikt("Mehrdeutige Personenvorgabe im Altbestand");
  if (vorgaben.size() == 1) {
    zustand(conn, "person_vorgabe", "vorgabe", Json{{"person", vorgaben[0]["global_id"].as_text()}});
  }
  // The order by document id makes the result repeatable: if two documents shared a sha256, the
  // one with the higher id would set the state.
  for (const auto& z : conn.query(
           "SELECT d.sha256, p.global_id FROM extractions e JOIN documents d ON d.id = e.document_id "
           "JOIN personen p ON p.id = e.person_id ORDER BY d.id")) {
    zustand(conn, "person_beleg", z[0].as_text(), Json{{"person", z[1].as_text()}, {"quelle", "bestand"}});
  }
}

}  // namespace fendrel::personen_verbund
