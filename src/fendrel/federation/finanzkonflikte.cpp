#include "fendrel/federation/finanzkonflikte.hpp"

#include "fendrel/db/migrations.hpp"
#include "fendrel/federation/finanzrelationen.hpp"

namespace fendrel::finanzkonflikte {

using util::Json;

void migration(db::Connection& conn) {
  db::skript(conn, R"SQL(
CREATE TABLE IF NOT EXISTS finanzkonflikt_entscheidungen (
  id INTEGER PRIMARY KEY,
  zeitpunkt TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f','now')),
  geraet TEXT NOT NULL,
  partner TEXT NOT NULL,
  vorgang TEXT NOT NULL,
  wahl TEXT NOT NULL CHECK (wahl IN ('eigen','fremd')),
  objekte_json TEXT NOT NULL
);
)SQL");
}

namespace {

Json lesen(const std::string& text) {
  try {
    return util::loads(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Whether every record of the manifest is known here; false for anything unreadable.
bool alle_bekannt(db::Connection& conn, const Json& manifest) {
  if (!manifest.is_object() || !manifest.contains("objekte") || !manifest["objekte"].is_array() ||
      manifest["objekte"].empty())
    return false;
  for (const auto& r : manifest["objekte"]) {
    if (!r.is_object() || !r.contains("art") || !r["art"].is_string() || !r.contains("key") || !r["key"].is_string() ||
        !r.contains("revision") || !r["revision"].is_string())
      return false;
    const auto kopf = conn.scalar("SELECT wert_json FROM finanzrelationen_stand WHERE art = ? AND key = ?",
                                  {r["art"].get<std::string>(), r["key"].get<std::string>()})
                          .opt_text();
    if (!kopf || !finanzrelationen::bekannt(lesen(*kopf), r["revision"].get<std::string>())) return false;
  }
  return true;
}

}  // namespace

int bekannte_erledigen(db::Connection& conn) {
  if (!finanzrelationen::bereit(conn)) return 0;
  int n = 0;
  for (const auto& z : conn.query("SELECT id, schluessel, wert_json FROM verbund_journal WHERE angewendet = 0 AND "
                                  "tabelle = 'finanzrelation' AND feld = 'zustand' ORDER BY id")) {
    if (z[2].is_null()) continue;
    const Json manifest = lesen(z[2].as_text());
    if (!alle_bekannt(conn, manifest)) continue;
    conn.execute("INSERT OR IGNORE INTO finanzrelationen_empfang (key, hash) VALUES (?, ?)",
                 {z[1].as_text(), finanzrelationen::kanonischer_hash(manifest)});
    conn.execute("UPDATE verbund_journal SET angewendet = 1 WHERE id = ?", {z[0].as_int()});
    ++n;
  }
  return n;
}

Json entscheidungen(db::Connection& conn, int grenze) {
  Json out = Json::array();
  if (!conn.table_exists("finanzkonflikt_entscheidungen")) return out;
  for (const auto& z : conn.query("SELECT zeitpunkt, geraet, partner, wahl, objekte_json FROM "
                                  "finanzkonflikt_entscheidungen ORDER BY zeitpunkt DESC, id DESC LIMIT ?",
                                  {static_cast<long long>(grenze)}))
    out.push_back({{"zeitpunkt", z[0].as_text()},
                   {"geraet", z[1].as_text()},
                   {"partner", z[2].as_text()},
                   {"wahl", z[3].as_text()},
                   {"objekte", lesen(z[4].as_text())}});
  return out;
}

}  // namespace fendrel::finanzkonflikte
