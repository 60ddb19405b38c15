/*
 * Builds the one descriptor under which finance writes run and the two checks, on schema and on
 * named rows, that decide whether it applies. The frame sits apart in an atomic pointer the
 * descriptor reads when asked.
 */
#include "fendrel/db/finanzvorgang.hpp"

#include <atomic>

namespace fendrel::db {

namespace {

bool bereit(Connection& conn) {
  try {
    // Order matters: the version is queried only once its table is known to exist; a lone version
    // 3 yields false.
    return conn.table_exists("finanzrelationen_schema") && conn.table_exists("finanzverbund_schema") &&
           !conn.scalar("SELECT 1 FROM finanzverbund_schema WHERE version = 2").is_null() &&
           conn.table_exists("personen_verbund_zustand");
  } catch (...) {
    // A failed check counts as not in force, so the work runs plainly.
    return false;
  }
}

// Installed frames are kept for the life of the process: an action that
// began under one still refers to it.
std::atomic<const Vorgangshaken*> g_haken{nullptr};

}  // namespace

void finanzrahmen_setzen(Vorgangshaken haken) { g_haken.store(new Vorgangshaken(std::move(haken))); }

const Vorgangsart& finanzvorgang() {
  // The UPDATE leaves the value as it was, yet is a write to SQLite. The lambda yields null until
  // a frame is installed.
  static const Vorgangsart art{
      "finanzrelationen_write",
      "UPDATE finanzrelationen_schema SET version = version WHERE version = 1",
      bereit,
      "Verschachtelte fremde Finanzverbindung.",
      "Innerer Rollback eines Finanzvorgangs.",
      [] { return g_haken.load(); },
  };
  return art;
}

bool finanzobjekte_da(Connection& conn, const Finanzobjekte& o) {
  // Empty lists pass; the first missing row ends the check.
  for (auto id : o.belege) {
    if (conn.scalar("SELECT 1 FROM documents WHERE id = ?", {static_cast<long long>(id)}).is_null()) return false;
  }
  for (auto id : o.buchungen) {
    if (conn.scalar("SELECT 1 FROM buchungen WHERE id = ?", {static_cast<long long>(id)}).is_null()) return false;
  }
  return true;
}

}  // namespace fendrel::db
