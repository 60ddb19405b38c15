#include "fendrel/core/datenstand.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "fendrel/core/config.hpp"

namespace fendrel::datenstand {

namespace {

// Every page polls the stamp, so most polls must not reach SQLite: asking the
// one connection for its data_version begins a read transaction each time,
// and all polls of all pages waited for it. A poll answers the last
// authoritative answer again when it can prove that no commit happened since
// that answer's query began; otherwise it asks SQLite.
//
// The proof depends on the journal mode the database is in:
//
// - Write-ahead log. A commit becomes visible when the writer stores a new
//   wal-index header in the -shm file's shared mapping; the header's change
//   counter moves with every commit, a reset of the log draws new salts, and
//   the writer stores the header twice (second copy first) so that readers
//   can tell a half-written one. The -wal file's size and mtime are no proof:
//   the writer's last write() precedes the header update, and a query that
//   runs in between sees the old state while nothing on the file changes
//   afterwards. So the header (read through SQLite's own mapping of the
//   connection's -shm) is compared byte by byte; it is read before the
//   authoritative query, so it can only be older than the state that query
//   saw, never newer.
// - Rollback journal. A commit writes the database file itself, only while
//   holding the exclusive lock, which a starting read waits for. A query that
//   began at T therefore saw every write before T, and a later write stamps
//   the file with an mtime of at least the coarse clock at that moment, which
//   lags the real one by at most a kernel tick. If T is more than a tick
//   beyond the file's mtime, any later write gives another mtime; within that
//   margin the next poll asks SQLite again. File systems with whole-second
//   (or two-second) times get a margin of seconds; they are told by an mtime
//   on a whole millisecond, which a fine clock hits once in a million.
//
// In both modes the database file's device, inode, size and mtime are part
// of the comparison. The inode tells a replaced database (a restore renames
// another file into place): the connection, still reading the old file, is
// then closed and a new one opened, which moves the stamp's counter. The
// file is stat()ed before the connection opens, so a replacement in between
// only costs one more reopen. A step of the system clock cannot make this
// unsound: an mtime written after the step equals the remembered one only on
// the very nanosecond; a step back merely keeps polls on SQLite until the
// clock passes the file's mtime again.
constexpr long long FEIN_NS = 50'000'000;
constexpr long long GROB_NS = 2'100'000'000;

// The wal-index header: 48 bytes, stored twice at the start of the -shm file.
constexpr std::size_t KOPF_WORTE = 12;
using Kopf = std::array<std::uint32_t, KOPF_WORTE>;

struct Datei {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t groesse = 0;
  long long mtime = 0;
  bool operator==(const Datei&) const = default;
};

Datei datei_aus(const struct stat& s) {
  return {s.st_dev, s.st_ino, s.st_size,
          static_cast<long long>(s.st_mtim.tv_sec) * 1000000000LL + s.st_mtim.tv_nsec};
}

long long jetzt_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct Zustand {
  // Polls that only compare take it shared; opening, asking and closing the
  // connection take it alone, since closing unmaps the header polls read.
  std::shared_mutex lock;
  std::filesystem::path pfad;
  sqlite3* db = nullptr;
  // PRAGMA data_version, prepared once per connection.
  sqlite3_stmt* frage = nullptr;
  long long zaehler = 0;
  dev_t dev = 0;  // the file the connection was opened on
  ino_t ino = 0;
  // SQLite's mapping of the -shm file while the connection is in WAL mode;
  // valid until the connection closes (nobody can leave WAL mode while this
  // connection holds its shared lock on the database).
  const volatile std::uint32_t* walindex = nullptr;
  bool rollback = false;  // the connection's last read was in rollback-journal mode

  // The last authoritative answer, and whether polls may repeat it.
  bool gemerkt = false;
  Datei datei;
  Kopf kopf{};
  std::string teil;
};

Zustand& zustand() {
  static Zustand z;
  return z;
}

void zu(Zustand& z) {
  if (z.frage) sqlite3_finalize(z.frage);
  z.frage = nullptr;
  z.walindex = nullptr;
  if (z.db) sqlite3_close_v2(z.db);
  z.db = nullptr;
  z.gemerkt = false;
  z.rollback = false;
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

// Reads the header as SQLite's readers do: first copy, barrier, second copy;
// false when they differ (a writer is storing a new one).
bool kopf_lesen(const volatile std::uint32_t* w, Kopf& aus) {
  Kopf zweite;
  for (std::size_t i = 0; i < KOPF_WORTE; ++i) aus[i] = w[i];
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (std::size_t i = 0; i < KOPF_WORTE; ++i) zweite[i] = w[KOPF_WORTE + i];
  return aus == zweite;
}

// Held shared or alone.
bool unveraendert(const Zustand& z, const std::filesystem::path& db_path, const Datei& d) {
  if (!z.gemerkt || z.pfad.native() != db_path.native() || !(d == z.datei)) return false;
  if (z.rollback) return true;
  Kopf k;
  return z.walindex && kopf_lesen(z.walindex, k) && k == z.kopf;
}

// After a successful read: SQLite's mapping of the wal-index, or the note
// that the connection reads in rollback-journal mode. The mapping is only
// asked for in WAL mode, where the connection has it already; asking in
// rollback mode would create the -shm file.
void modus_feststellen(Zustand& z) {
  z.rollback = false;
  sqlite3_stmt* st = nullptr;
  std::string modus;
  if (sqlite3_prepare_v2(z.db, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    if (auto* t = sqlite3_column_text(st, 0)) modus = reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(st);
  if (modus != "wal") {
    z.rollback = !modus.empty();
    return;
  }
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(z.db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods ||
      f->pMethods->iVersion < 2 || !f->pMethods->xShmMap)
    return;
  volatile void* p = nullptr;
  int rc = f->pMethods->xShmMap(f, 0, 32768, 0, &p);
  if ((rc == SQLITE_OK || rc == SQLITE_READONLY) && p) z.walindex = static_cast<const volatile std::uint32_t*>(p);
}

// Held alone. `d` was taken before the call.
std::string fragen(Zustand& z, const std::filesystem::path& db_path, const Datei& d) {
  if (z.pfad.native() != db_path.native() || !z.db || z.dev != d.dev || z.ino != d.ino) {
    zu(z);
    z.pfad.clear();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri(db_path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      if (db) sqlite3_close_v2(db);
      return {};
    }
    sqlite3_busy_timeout(db, 1000);
    z.db = db;
    z.pfad = db_path;
    z.dev = d.dev;
    z.ino = d.ino;
    ++z.zaehler;
  }
  z.gemerkt = false;
  Kopf kopf{};
  const bool kopf_gelesen = z.walindex && kopf_lesen(z.walindex, kopf);
  const long long beginn = jetzt_ns();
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
  // A mapping found only now was not read before the query: this answer is
  // not remembered, the next one is.
  const bool hatte_kopf = z.walindex != nullptr;
  if (!z.walindex) modus_feststellen(z);
  const long long spielraum = d.mtime % 1000000 == 0 ? GROB_NS : FEIN_NS;
  z.gemerkt = (z.rollback || (hatte_kopf && kopf_gelesen)) && beginn - d.mtime > spielraum;
  z.datei = d;
  z.kopf = kopf;
  z.teil = teil;
  return teil;
}

// The database part, and the file's mtime for a caller that lists the
// database among its files.
std::string datenbankteil(const std::filesystem::path& db_path, std::optional<long long>& mtime) {
  auto& z = zustand();
  struct stat s {};
  if (::stat(db_path.c_str(), &s) != 0) {
    {
      std::shared_lock g(z.lock);
      if (!z.db) return {};
    }
    std::unique_lock g(z.lock);
    zu(z);
    z.pfad.clear();
    return {};
  }
  const Datei d = datei_aus(s);
  mtime = d.mtime;
  {
    std::shared_lock g(z.lock);
    if (unveraendert(z, db_path, d)) return z.teil;
  }
  std::unique_lock g(z.lock);
  // Another poll may have asked while this one waited.
  if (unveraendert(z, db_path, d)) return z.teil;
  return fragen(z, db_path, d);
}

std::string mtime_ns(const std::filesystem::path& p) {
  struct stat s {};
  if (::stat(p.c_str(), &s) != 0) return "-";
  long long ns = static_cast<long long>(s.st_mtim.tv_sec) * 1000000000LL + s.st_mtim.tv_nsec;
  return std::to_string(ns);
}

}  // namespace

std::string kennung(const std::filesystem::path& db_path, const std::vector<std::filesystem::path>& files) {
  std::optional<long long> db_mtime;
  std::string out = datenbankteil(db_path, db_mtime);
  for (const auto& f : files) {
    // The database's own mtime was just read; a second stat() would tell the same.
    if (db_mtime && f.native() == db_path.native()) out += "." + std::to_string(*db_mtime);
    else out += "." + mtime_ns(f);
  }
  return out;
}

std::string kennung(const config::Settings& settings) {
  return kennung(settings.db_path(), {settings.config_path()});
}

void schliessen() {
  auto& z = zustand();
  std::unique_lock g(z.lock);
  zu(z);
  z.pfad.clear();
}

}  // namespace fendrel::datenstand
