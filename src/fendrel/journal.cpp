/*
 * Appends entries to the table verbund_journal, each with a running counter and the device name,
 * both kept in verbund_stand. The writers for documents and single entries go through
 * schreibe_viele, which swallows database errors, so a failed entry doesn't stop the caller.
 * schreibe_kasse inserts directly and lets them through. A per-thread mute flag turns these
 * writers into no-ops.
 */
#include "fendrel/journal.hpp"

#include <spdlog/spdlog.h>

namespace fendrel::journal {

namespace {
thread_local bool t_stumm = false;
}

// Guards nest because each restores the value it found: an Entscheidung inside a Stumm lets
// entries through until it ends, then the thread is mute again.
Stumm::Stumm() : vorher_(t_stumm) { t_stumm = true; }
Stumm::~Stumm() { t_stumm = vorher_; }
Entscheidung::Entscheidung() : vorher_(t_stumm) { t_stumm = false; }
Entscheidung::~Entscheidung() { t_stumm = vorher_; }
bool ist_stumm() { return t_stumm; }

std::string json_text(const util::Json& wert) {
  util::JsonStyle stil;
  stil.ensure_ascii = false;
  return util::dumps(wert, stil);
}

std::string geraet(db::Connection& conn) {
  if (!conn.table_exists("verbund_stand")) return {};
  return conn.scalar("SELECT wert FROM verbund_stand WHERE schluessel = 'geraet'").as_text();
}

// Reserves a block of anzahl numbers and returns its first. With 7 stored and anzahl 3, the row
// becomes 10 and the result is 8, for entries 8, 9 and 10; without a row, the block starts at 1.
std::int64_t _naechster_zaehler(db::Connection& conn, std::int64_t anzahl) {
  conn.execute(
      "INSERT INTO verbund_stand (schluessel, wert) VALUES ('zaehler', ?) "
      "ON CONFLICT(schluessel) DO UPDATE SET wert = CAST(CAST(wert AS INTEGER) + ? AS TEXT)",
      {std::to_string(anzahl), static_cast<long long>(anzahl)});
  auto stand = conn.scalar("SELECT CAST(wert AS INTEGER) FROM verbund_stand WHERE schluessel = 'zaehler'").as_int();
  return stand - anzahl + 1;
}

namespace {
void einfuegen(db::Connection& conn, const std::string& tabelle, const std::vector<Eintrag>& eintraege) {
  auto zaehler = _naechster_zaehler(conn, static_cast<std::int64_t>(eintraege.size()));
  auto dev = geraet(conn);
  auto st = conn.prepare(
      "INSERT OR IGNORE INTO verbund_journal (tabelle, schluessel, feld, wert_json, zaehler, geraet) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  for (std::size_t i = 0; i < eintraege.size(); ++i) {
    const auto& [key, feld, wert] = eintraege[i];
    st.reset();
    st.bind_all({tabelle, key, feld, json_text(wert), static_cast<long long>(zaehler + static_cast<std::int64_t>(i)), dev});
    while (st.step()) {
    }
  }
}
}  // namespace

// Entries with an empty key are dropped first. The result counts those handed to the insert,
// including any that OR IGNORE skipped.
int schreibe_viele(db::Connection& conn, const std::string& tabelle, const std::vector<Eintrag>& eintraege) {
  std::vector<Eintrag> mit_key;
  for (const auto& e : eintraege) {
    if (!std::get<0>(e).empty()) mit_key.push_back(e);
  }
  if (mit_key.empty() || ist_stumm()) return 0;
  try {
    db::Transaktion tx(conn);
    db::Savepoint sp(conn, "journal_eintrag");
    try {
      einfuegen(conn, tabelle, mit_key);
    } catch (const db::DbFehler& e) {
      // Takes back the counter step along with the rows, while earlier work in the transaction
      // stays and is committed.
      sp.rollback();
      tx.commit();
      spdlog::debug("Journaleintrag übersprungen: {}", e.what());
      return 0;
    }
    sp.release();
    tx.commit();
  } catch (const db::DbFehler& e) {
    spdlog::debug("Journaleintrag übersprungen: {}", e.what());
    return 0;
  }
  return static_cast<int>(mit_key.size());
}

bool schreibe(db::Connection& conn, const std::string& tabelle, const std::string& schluessel,
              const std::string& feld, const util::Json& wert) {
  return schreibe_viele(conn, tabelle, {{schluessel, feld, wert}}) > 0;
}

// Entries are keyed by the file hash, not the row id; ids without a hash are skipped.
int schreibe_belege(db::Connection& conn, const std::vector<std::int64_t>& ids, const std::string& feld,
                    const util::Json& wert, const std::string& tabelle) {
  std::vector<Eintrag> eintraege;
  for (auto id : ids) {
    auto sha = conn.scalar("SELECT sha256 FROM documents WHERE id = ?", {static_cast<long long>(id)});
    if (!sha.is_null()) eintraege.emplace_back(sha.as_text(), feld, wert);
  }
  return schreibe_viele(conn, tabelle, eintraege);
}

// Opens no transaction, so counter and entry stand or fall together only inside the caller's.
void schreibe_kasse(db::Connection& conn, const std::string& tabelle, const std::string& schluessel,
                    const util::Json& wert) {
  if (ist_stumm()) return;
  einfuegen(conn, tabelle, {{schluessel, "zustand", wert}});
}

}  // namespace fendrel::journal
