#include "fendrel/federation/finanzverbund.hpp"

#include "fendrel/db/migrations.hpp"
#include "fendrel/core/journal.hpp"

namespace fendrel::finanzverbund {

using util::Json;

namespace {

constexpr std::size_t kGrenze = 8388608;

Json zeile_als_objekt(const db::Zeile& z, std::initializer_list<const char*> weglassen = {}) {
  Json j = Json::object();
  for (std::size_t i = 0; i < z.size(); ++i) {
    const auto& name = z.names()[i];
    bool weg = false;
    for (const char* w : weglassen) weg = weg || name == w;
    if (weg) continue;
    const auto& w = z[i];
    switch (w.art()) {
      case db::Wert::Art::null: j[name] = nullptr; break;
      case db::Wert::Art::integer: j[name] = w.as_int(); break;
      case db::Wert::Art::real: j[name] = w.as_double(); break;
      default: j[name] = w.as_text();
    }
  }
  return j;
}

// A versioned state: content, basis, revision and history.
void zustand(db::Connection& conn, const std::string& tabelle, const std::string& schluessel, const Json& inhalt) {
  Json wert = {{"inhalt", inhalt}, {"basis", nullptr}, {"revision", 1}, {"verlauf", Json::array()}};
  auto text = journal::json_text(wert);
  if (text.size() > kGrenze) throw BankKonflikt("Bankobjekt überschreitet die Übertragungsgrenze.");
  conn.execute("INSERT OR REPLACE INTO bankverbund_revisionen (tabelle, schluessel, wert_json) VALUES (?, ?, ?)",
               {tabelle, schluessel, text});
  journal::schreibe_kasse(conn, tabelle, schluessel, wert);
}

void einrichten(db::Connection& conn) {
  db::skript(conn, R"SQL(
CREATE TABLE IF NOT EXISTS finanzverbund_schema (version INTEGER PRIMARY KEY);
INSERT OR IGNORE INTO finanzverbund_schema (version) VALUES (1);
CREATE TABLE IF NOT EXISTS bankauszug_mitglieder (
  auszug_id INTEGER NOT NULL REFERENCES auszuege(id) ON DELETE CASCADE,
  buchung_id INTEGER NOT NULL REFERENCES buchungen(id) ON DELETE CASCADE,
  PRIMARY KEY (auszug_id, buchung_id)
);
CREATE INDEX IF NOT EXISTS bankmitglied_buchung ON bankauszug_mitglieder(buchung_id);
CREATE TABLE IF NOT EXISTS bankverbund_geloescht (
  tabelle TEXT NOT NULL,
  schluessel TEXT NOT NULL,
  wert_json TEXT NOT NULL,
  PRIMARY KEY (tabelle, schluessel)
);
INSERT OR IGNORE INTO bankauszug_mitglieder (auszug_id, buchung_id)
  SELECT auszug_id, id FROM buchungen WHERE auszug_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS bankverbund_revisionen (
  tabelle TEXT NOT NULL,
  schluessel TEXT NOT NULL,
  wert_json TEXT NOT NULL,
  PRIMARY KEY (tabelle, schluessel)
);
)SQL");
  for (const auto& g : conn.query("SELECT tabelle, schluessel, wert_json FROM bankverbund_geloescht")) {
    zustand(conn, g[0].as_text(), g[1].as_text(), util::loads(g[2].as_text()));
  }
  for (const auto& k : conn.query("SELECT * FROM konten ORDER BY id")) {
    zustand(conn, "bankkonto", k["iban"].as_text(), zeile_als_objekt(k, {"id", "angelegt"}));
  }
  for (const auto& b : conn.query(
           "SELECT k.iban AS konto_iban, b.* FROM buchungen b JOIN konten k ON k.id = b.konto_id ORDER BY b.id")) {
    zustand(conn, "bankbuchung", b["konto_iban"].as_text() + "#" + b["zeilen_hash"].as_text(),
            zeile_als_objekt(b, {"id", "konto_id", "auszug_id", "document_id", "zuordnung"}));
  }
  for (const auto& a : conn.query(
           "SELECT k.iban AS konto_iban, a.* FROM auszuege a JOIN konten k ON k.id = a.konto_id ORDER BY a.id")) {
    Json inhalt = zeile_als_objekt(a, {"id", "konto_id", "document_id", "importiert"});
    Json mitglieder = Json::array();
    for (const auto& m : conn.query(
             "SELECT b.zeilen_hash FROM bankauszug_mitglieder m JOIN buchungen b ON b.id = m.buchung_id "
             "WHERE m.auszug_id = ? ORDER BY b.buchungsdatum, b.id",
             {a["id"]})) {
      mitglieder.push_back(a["konto_iban"].as_text() + "#" + m[0].as_text());
    }
    inhalt["mitglieder"] = mitglieder;
    Json key = Json::array({a["konto_iban"].as_text(), a["von"].as_text(), a["bis"].as_text()});
    zustand(conn, "bankauszug", journal::json_text(key), inhalt);
  }
  conn.execute("INSERT OR IGNORE INTO finanzverbund_schema (version) VALUES (2)");
}

}  // namespace

bool bereit(db::Connection& conn) {
  if (!conn.table_exists("finanzverbund_schema")) return false;
  return !conn.scalar("SELECT 1 FROM finanzverbund_schema WHERE version = 2").is_null();
}

void migration(db::Connection& conn) {
  if (bereit(conn)) return;
  db::in_transaktion(conn, [&] {
    db::Savepoint sp(conn, "finanzverbund_migration");
    einrichten(conn);
    sp.release();
  });
}

}  // namespace fendrel::finanzverbund
