#include "fendrel/federation/finanzrelationen.hpp"

#include "fendrel/core/journal.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/federation/personen_verbund.hpp"

namespace fendrel::finanzrelationen {

using util::Json;

namespace {
void stand(db::Connection& conn, const std::string& art, const std::string& key, const Json& wert) {
  conn.execute("INSERT OR REPLACE INTO finanzrelationen_stand (art, key, wert_json) VALUES (?, ?, ?)",
               {art, key, journal::json_text(wert)});
}
}  // namespace

bool bereit(db::Connection& conn) { return db::finanzvorgang().bereit(conn); }

void migration(db::Connection& conn) {
  if (!finanzverbund::bereit(conn) || !personen_verbund::bereit(conn)) {
    throw Relationskonflikt("Bank- und Personenschema fehlen.");
  }
  if (conn.table_exists("finanzrelationen_schema")) return;
  db::skript(conn, R"SQL(
CREATE TABLE IF NOT EXISTS finanzrelationen_stand (
  art TEXT,
  key TEXT,
  wert_json TEXT NOT NULL,
  PRIMARY KEY (art, key)
);
CREATE TABLE IF NOT EXISTS finanzrelationen_empfang (
  key TEXT PRIMARY KEY,
  hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS finanzrelationen_sidecar (
  document_id INTEGER PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS finanzrelationen_schema (version INTEGER PRIMARY KEY);
INSERT OR IGNORE INTO finanzrelationen_schema (version) VALUES (1);
)SQL");
  // Every document that takes part in a finance relation gets its state.
  auto belege = conn.query(R"SQL(
SELECT d.id, d.sha256, d.workflow_status, d.nutzung, e.payment_date FROM documents d
LEFT JOIN extractions e ON e.document_id = d.id
WHERE EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.document_id = d.id)
   OR EXISTS (SELECT 1 FROM erstattungsanteile r WHERE r.document_id = d.id)
   OR EXISTS (SELECT 1 FROM auslagen a WHERE a.document_id = d.id)
   OR EXISTS (SELECT 1 FROM skonto s WHERE s.document_id = d.id)
   OR EXISTS (SELECT 1 FROM buchungen b WHERE b.document_id = d.id)
   OR (d.deleted_at IS NULL AND (d.workflow_status <> 'OPEN' OR d.nutzung = 'privat'))
   OR e.payment_date IS NOT NULL
   OR EXISTS (SELECT 1 FROM forderungen f WHERE f.document_id = d.id AND (f.mahnkosten_cents <> 0
        OR f.zinsen_cents <> 0 OR f.tilgung <> 'gesetzlich' OR f.mahnstufe <> 0 OR f.erinnert_am IS NOT NULL
        OR f.gemahnt_am IS NOT NULL OR f.privatkunde <> 0 OR f.notiz <> ''))
ORDER BY d.id
)SQL");
  for (const auto& b : belege) {
    Json anteile = Json::array();
    for (const auto& a : conn.query(
             "SELECT k.iban || '#' || bu.zeilen_hash, z.betrag_cents, z.zuordnung FROM zahlungsanteile z "
             "JOIN buchungen bu ON bu.id = z.buchung_id JOIN konten k ON k.id = bu.konto_id "
             "WHERE z.document_id = ? ORDER BY z.id",
             {b["id"]})) {
      anteile.push_back(Json{{"buchung", a[0].as_text()}, {"betrag_cents", a[1].as_int()}, {"zuordnung", a[2].as_text()}});
    }
    Json voll = Json::array();
    for (const auto& a : conn.query(
             "SELECT k.iban || '#' || bu.zeilen_hash FROM buchungen bu JOIN konten k ON k.id = bu.konto_id "
             "WHERE bu.document_id = ? ORDER BY bu.id",
             {b["id"]})) {
      voll.push_back(a[0].as_text());
    }
    Json wert = {{"workflow_status", b["workflow_status"].as_text()},
                 {"nutzung", b["nutzung"].as_text()},
                 {"payment_date", b["payment_date"].is_null() ? Json(nullptr) : Json(b["payment_date"].as_text())},
                 {"zahlungsanteile", anteile},
                 {"buchungen", voll}};
    stand(conn, "beleg", b["sha256"].as_text(), wert);
  }
  for (const auto& k : conn.query(
           "SELECT k.iban, p.global_id FROM konten k JOIN personen p ON p.id = k.person_id ORDER BY k.id")) {
    stand(conn, "konto", k[0].as_text(), Json{{"person", k[1].as_text()}});
  }
}

Vorgang::Vorgang(db::Connection& conn, Objekte) : db::Vorgang(conn, db::finanzvorgang()) {}

}  // namespace fendrel::finanzrelationen
