#include "fendrel/federation/finanzkonflikte.hpp"

#include "fendrel/db/migrations.hpp"

namespace fendrel::finanzkonflikte {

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

}  // namespace fendrel::finanzkonflikte
