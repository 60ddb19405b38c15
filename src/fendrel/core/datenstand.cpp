#include "fendrel/core/datenstand.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>

#include "fendrel/core/config.hpp"

namespace fendrel::datenstand {

namespace {

struct Zustand {
  std::mutex lock;
  std::filesystem::path pfad;
  sqlite3* db = nullptr;
  // PRAGMA data_version, prepared once per connection: every poll of every
  // page asks it, and all of them wait for this one connection.
  sqlite3_stmt* frage = nullptr;
  long long zaehler = 0;
};

Zustand& zustand() {
  static Zustand z;
  return z;
}

void zu(Zustand& z) {
  if (z.frage) sqlite3_finalize(z.frage);
  z.frage = nullptr;
  if (z.db) sqlite3_close_v2(z.db);
  z.db = nullptr;
}

std::string uri(const std::filesystem::path& p) {
  std::string out = "file:";
  for (char c : p.generic_string()) {
    if (c == '%') out += "%25";
    else if (c == '?') out += "%3f";
    else if (c == '#') out += "%23";
    else out.push_back(c);
  }
  return out + "?mode=ro";
}

std::string datenbankteil(const std::filesystem::path& db_path) {
  auto& z = zustand();
  std::lock_guard<std::mutex> g(z.lock);
  if (z.pfad != db_path || !z.db) {
    zu(z);
    std::error_code ec;
    if (!std::filesystem::exists(db_path, ec)) {
      z.pfad.clear();
      return {};
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri(db_path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      if (db) sqlite3_close_v2(db);
      z.pfad.clear();
      return {};
    }
    sqlite3_busy_timeout(db, 1000);
    z.db = db;
    z.pfad = db_path;
    ++z.zaehler;
  }
  std::string teil;
  int rc = z.frage ? SQLITE_OK : sqlite3_prepare_v2(z.db, "PRAGMA data_version", -1, &z.frage, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(z.frage);
  if (rc == SQLITE_ROW) {
    teil = std::to_string(z.zaehler) + "." + std::to_string(sqlite3_column_int64(z.frage, 0));
  }
  if (z.frage) sqlite3_reset(z.frage);
  if (rc != SQLITE_ROW) {
    zu(z);
    z.pfad.clear();
    return {};
  }
  return teil;
}

std::string mtime_ns(const std::filesystem::path& p) {
  struct stat s {};
  if (::stat(p.c_str(), &s) != 0) return "-";
  long long ns = static_cast<long long>(s.st_mtim.tv_sec) * 1000000000LL + s.st_mtim.tv_nsec;
  return std::to_string(ns);
}

}  // namespace

std::string kennung(const std::filesystem::path& db_path, const std::vector<std::filesystem::path>& files) {
  std::string out = datenbankteil(db_path);
  for (const auto& f : files) out += "." + mtime_ns(f);
  return out;
}

std::string kennung(const config::Settings& settings) {
  return kennung(settings.db_path(), {settings.config_path()});
}

void schliessen() {
  auto& z = zustand();
  std::lock_guard<std::mutex> g(z.lock);
  zu(z);
  z.pfad.clear();
}

}  // namespace fendrel::datenstand
