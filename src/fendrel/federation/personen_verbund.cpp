#include "fendrel/federation/personen_verbund.hpp"

#include "fendrel/db/migrations.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel::personen_verbund {

using util::Json;

namespace {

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

namespace {

bool aufzeichnen(db::Connection& conn) { return bereit(conn) && !journal::ist_stumm(); }

db::Zeile person_zeile(db::Connection& conn, std::int64_t person_id) {
  auto p = conn.query_one("SELECT * FROM personen WHERE id = ?", {person_id});
  if (!p || !p->has("global_id") || (*p)["global_id"].is_null()) throw Personenkonflikt("Personenidentität fehlt");
  return *p;
}

std::optional<std::string> sha_von(db::Connection& conn, std::int64_t document_id) {
  return conn.scalar("SELECT sha256 FROM documents WHERE id = ?", {document_id}).opt_text();
}

}  // namespace

void person_schreiben(db::Connection& conn, std::int64_t person_id) {
  if (!aufzeichnen(conn)) return;
  const auto p = person_zeile(conn, person_id);
  zustand(conn, "person", p["global_id"].as_text(), person_daten(p));
}

void vorgabe_schreiben(db::Connection& conn, std::optional<std::int64_t> person_id) {
  if (!aufzeichnen(conn)) return;
  Json wert = Json{{"person", nullptr}};
  if (person_id) wert["person"] = person_zeile(conn, *person_id)["global_id"].as_text();
  zustand(conn, "person_vorgabe", "vorgabe", wert);
}

void loeschung_schreiben(db::Connection& conn, std::int64_t person_id) {
  if (!aufzeichnen(conn)) return;
  const auto p = person_zeile(conn, person_id);
  Json daten = person_daten(p);
  daten["geloescht"] = true;
  zustand(conn, "person", p["global_id"].as_text(), daten);
}

bool entschieden(db::Connection& conn, std::int64_t document_id) {
  if (!bereit(conn)) return false;
  auto sha = sha_von(conn, document_id);
  if (!sha) return false;
  return conn.query_one("SELECT 1 FROM personen_verbund_zustand WHERE art = 'person_beleg' AND schluessel = ?", {*sha})
      .has_value();
}

void bewahren(db::Connection& conn, std::int64_t document_id) {
  if (!bereit(conn)) return;
  auto sha = sha_von(conn, document_id);
  if (!sha) return;
  auto text = conn.scalar("SELECT wert_json FROM personen_verbund_zustand WHERE art = 'person_beleg' AND schluessel = ?",
                          {*sha})
                  .opt_text();
  if (!text) return;
  db::Wert person;
  try {
    auto j = Json::parse(*text);
    if (j.is_object() && j.contains("person") && j["person"].is_string())
      person = conn.scalar("SELECT id FROM personen WHERE global_id = ?", {j["person"].get<std::string>()});
  } catch (const std::exception&) {
    return;  // an unreadable record decides nothing
  }
  conn.execute("UPDATE extractions SET person_id = ? WHERE document_id = ?", {person, document_id});
}

void zuordnung_schreiben(db::Connection& conn, std::int64_t document_id, std::optional<std::int64_t> person_id,
                         const std::string& quelle) {
  if (!bereit(conn)) return;
  auto sha = sha_von(conn, document_id);
  if (!sha) throw Personenkonflikt("Beleg fehlt");
  if (quelle == "auto" && !person_id && !entschieden(conn, document_id)) return;
  Json wert = Json{{"person", nullptr}, {"quelle", quelle}};
  if (person_id) wert["person"] = person_zeile(conn, *person_id)["global_id"].as_text();
  if (journal::ist_stumm()) {
    // the finance action that muted the journal carries the change; the
    // local state still says the document is decided
    conn.execute(
        "INSERT OR REPLACE INTO personen_verbund_zustand (art, schluessel, wert_json) VALUES ('person_beleg', ?, ?)",
        {*sha, journal::json_text(wert)});
    return;
  }
  zustand(conn, "person_beleg", *sha, wert);
}

void migration(db::Connection& conn) {
  if (bereit(conn)) return;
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
  conn.execute("UPDATE personen SET global_id = lower(hex(randomblob(16))) WHERE global_id IS NULL");
  for (const auto& p : conn.query("SELECT * FROM personen ORDER BY id")) {
    zustand(conn, "person", p["global_id"].as_text(), person_daten(p));
  }
  auto vorgaben = conn.query("SELECT * FROM personen WHERE vorgabe = 1");
  if (vorgaben.size() > 1) throw Personenkonflikt("Mehrdeutige Personenvorgabe im Altbestand");
  if (vorgaben.size() == 1) {
    zustand(conn, "person_vorgabe", "vorgabe", Json{{"person", vorgaben[0]["global_id"].as_text()}});
  }
  for (const auto& z : conn.query(
           "SELECT d.sha256, p.global_id FROM extractions e JOIN documents d ON d.id = e.document_id "
           "JOIN personen p ON p.id = e.person_id ORDER BY d.id")) {
    zustand(conn, "person_beleg", z[0].as_text(), Json{{"person", z[1].as_text()}, {"quelle", "bestand"}});
  }
}

}  // namespace fendrel::personen_verbund
