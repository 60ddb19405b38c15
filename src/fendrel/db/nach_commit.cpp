#include "fendrel/db/nach_commit.hpp"

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "fendrel/core/logging_setup.hpp"

namespace fendrel::db {

namespace {

using Aufgaben = std::vector<std::function<void(Connection&)>>;

// Keyed by the SQLite handle, which stays the same when a connection moves.
std::mutex sperre;
std::unordered_map<sqlite3*, Aufgaben> wartend;
// How many handles have tasks waiting: the statements of every connection
// ask, nearly always to hear none.
std::atomic<std::size_t> handles_mit_aufgaben{0};

// A rollback of the whole transaction, asked for or forced by an error,
// takes the waiting tasks along; the hook may not touch the database.
void bei_rollback(void* p) {
  std::lock_guard lock(sperre);
  if (wartend.erase(static_cast<sqlite3*>(p)) > 0) --handles_mit_aufgaben;
}

Aufgaben abholen(sqlite3* db) {
  std::lock_guard lock(sperre);
  auto it = wartend.find(db);
  if (it == wartend.end()) return {};
  Aufgaben out = std::move(it->second);
  wartend.erase(it);
  --handles_mit_aufgaben;
  return out;
}

void ausfuehren(Connection& conn) {
  while (!conn.in_transaction()) {
    auto aufgaben = abholen(conn.handle());
    if (aufgaben.empty()) return;
    for (auto& a : aufgaben) {
      try {
        a(conn);
      } catch (const std::exception& e) {
        logging_setup::get_logger("db")->warn("work after commit failed: {}", e.what());
      }
    }
  }
}

}  // namespace

void nach_commit(Connection& conn, std::function<void(Connection&)> aufgabe) {
  sqlite3* db = conn.handle();
  if (!db) return;
  {
    std::lock_guard lock(sperre);
    auto [it, neu] = wartend.try_emplace(db);
    if (neu) {
      ++handles_mit_aufgaben;
      sqlite3_rollback_hook(db, bei_rollback, db);
    }
    it->second.push_back(std::move(aufgabe));
  }
  if (!conn.in_transaction()) ausfuehren(conn);
}

namespace nach_commit_intern {

void pruefen(Connection& conn) {
  if (handles_mit_aufgaben.load(std::memory_order_relaxed) == 0 || conn.in_transaction()) return;
  ausfuehren(conn);
}

void vergessen(sqlite3* db) {
  if (!db || handles_mit_aufgaben.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(sperre);
  if (wartend.erase(db) > 0) {
    --handles_mit_aufgaben;
    sqlite3_rollback_hook(db, nullptr, nullptr);
  }
}

}  // namespace nach_commit_intern

}  // namespace fendrel::db
