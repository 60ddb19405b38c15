#pragma once
// Connections to the one SQLite database of a data folder.
//
// A thin RAII layer over the sqlite3 C API: Connection, Statement (bind, step,
// columns by position or name), implicit transactions (a data-changing statement opens a deferred transaction when none is
// open; it lasts until commit() or rollback()), savepoint scopes, the
// case-folding LIKE, damage recognition (DatenbankUnlesbar) and the hooks
// that guard read-only connections running outside SQL.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace fendrel::config {
struct Settings;
}

namespace fendrel::db {

namespace fs = std::filesystem;

// How long a connection waits for a lock held by another connection.
inline constexpr double WARTEN_SEKUNDEN = 5.0;

// Any failure SQLite reports; carries the extended result code.
class DbFehler : public Fehler {
 public:
  DbFehler(const std::string& message, int extended_code)
      : Fehler(message), code_(extended_code) {}
  // A database another connection holds is unavailable for now; any other
  // failure is a fault of ours.
  Fehlerart fehlerart() const noexcept override {
    return busy_or_locked() ? Fehlerart::nicht_verfuegbar : Fehlerart::intern;
  }
  int extended_code() const { return code_; }
  int primary_code() const { return code_ & 0xff; }
  bool busy_or_locked() const;  // SQLITE_BUSY or SQLITE_LOCKED
  bool constraint() const;      // integrity error (constraint, trigger RAISE)

 private:
  int code_;
};

// The database file exists but is damaged or not a database at all. Whoever
// catches it points to the backups and never tries to repair the file.
class DatenbankUnlesbar : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  explicit DatenbankUnlesbar(fs::path db_path, std::string ursache = {});
  const fs::path& db_path() const { return db_path_; }
  const std::string& ursache() const { return ursache_; }  // the original error text

 private:
  fs::path db_path_;
  std::string ursache_;
};

// A bound or read value: NULL, integer, real, text or blob.
class Wert {
 public:
  enum class Art { null, integer, real, text, blob };
  Wert() = default;
  Wert(std::nullptr_t) {}
  Wert(int v) : art_(Art::integer), i_(v) {}
  Wert(long v) : art_(Art::integer), i_(v) {}
  Wert(long long v) : art_(Art::integer), i_(v) {}
  Wert(unsigned v) : art_(Art::integer), i_(v) {}
  Wert(bool v) : art_(Art::integer), i_(v ? 1 : 0) {}
  Wert(double v) : art_(Art::real), d_(v) {}
  Wert(const char* v) : art_(v ? Art::text : Art::null), s_(v ? v : "") {}
  Wert(std::string v) : art_(Art::text), s_(std::move(v)) {}
  Wert(std::string_view v) : art_(Art::text), s_(v) {}
  Wert(std::vector<std::uint8_t> v) : art_(Art::blob), s_(v.begin(), v.end()) {}
  template <class T>
  Wert(const std::optional<T>& v) {
    if (v) *this = Wert(*v);
  }
  static Wert blob(std::string bytes) {
    Wert w;
    w.art_ = Art::blob;
    w.s_ = std::move(bytes);
    return w;
  }

  Art art() const { return art_; }
  bool is_null() const { return art_ == Art::null; }
  std::int64_t as_int() const;       // text is parsed, real truncated, NULL gives 0
  double as_double() const;
  std::string as_text() const;       // NULL gives ""
  const std::string& bytes() const { return s_; }  // text or blob bytes
  std::optional<std::int64_t> opt_int() const;
  std::optional<std::string> opt_text() const;
  bool operator==(const Wert& o) const;

 private:
  Art art_ = Art::null;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};

class Connection;
struct StatementVorrat;

// A prepared statement. Not copyable; used on the thread of its connection.
class Statement {
 public:
  Statement(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const Wert& value);  // 1-based
  Statement& bind(std::string_view name, const Wert& value);  // ":name"
  Statement& bind_all(const std::vector<Wert>& values);
  // One step: true while a row is available. Opens the implicit transaction
  // before a data-changing statement runs on a connection in autocommit.
  bool step();
  void reset();

  int column_count() const;
  std::string column_name(int i) const;
  int column_index(std::string_view name) const;  // throws DbFehler when unknown
  bool is_null(int i) const;
  std::int64_t get_int(int i) const;
  double get_double(int i) const;
  std::string get_text(int i) const;
  // The column's text without a copy; valid until the next step or reset.
  std::string_view text_view(int i) const;
  std::optional<std::int64_t> opt_int(int i) const;
  std::optional<std::string> opt_text(int i) const;
  Wert get(int i) const;
  Wert get(std::string_view name) const { return get(column_index(name)); }

  sqlite3_stmt* handle() { return stmt_; }
  std::size_t verbraucht() const { return verbraucht_; }  // bytes of the SQL text used

 private:
  Connection* conn_;
  sqlite3_stmt* stmt_ = nullptr;
  bool schreibt_ = false;  // INSERT / UPDATE / DELETE / REPLACE
  std::size_t verbraucht_ = 0;
  std::string sql_;  // the text it was prepared from: its key in the connection's store
  // The connection's store of statements, shared so that a Statement that
  // outlives its Connection (or one moved away) never reaches into it.
  std::shared_ptr<StatementVorrat> vorrat_;
};

// One row read out of a statement, addressable by position and by name.
class Zeile {
 public:
  Zeile() = default;
  Zeile(std::vector<std::string> names, std::vector<Wert> values);
  Zeile(std::shared_ptr<const std::vector<std::string>> names, std::vector<Wert> values)
      : names_(std::move(names)), values_(std::move(values)) {}
  std::size_t size() const { return values_.size(); }
  const Wert& operator[](std::size_t i) const { return values_.at(i); }
  const Wert& operator[](int i) const { return values_.at(static_cast<std::size_t>(i)); }
  const Wert& operator[](std::string_view name) const;
  const Wert& operator[](const char* name) const { return (*this)[std::string_view(name)]; }
  bool has(std::string_view name) const;
  const std::vector<std::string>& names() const { return *names_; }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Wert> values_;
};

// A row as a JSON object: column name to value (NULL as null, numbers as
// numbers, text and blobs as text).
util::Json als_json(const Zeile& z);

// Optional guards for a read-only connection that runs outside SQL
// (model-written queries): an authorizer, a time limit per statement run and
// SQLite's own length limits.
struct Schutz {
  // Called for every action SQLite prepares; return SQLITE_OK, SQLITE_DENY or
  // SQLITE_IGNORE (sqlite3_set_authorizer semantics).
  std::function<int(int action, const char* a, const char* b, const char* db, const char* trigger)>
      authorizer;
  std::optional<std::chrono::milliseconds> zeitlimit;  // per Statement::step series
  std::optional<int> max_laenge;        // SQLITE_LIMIT_LENGTH
  std::optional<int> max_sql_laenge;    // SQLITE_LIMIT_SQL_LENGTH
  std::optional<int> max_spalten;       // SQLITE_LIMIT_COLUMN
};

enum class Modus { schreiben, lesen };

class Connection {
 public:
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a statement (or a script of several without parameters) to its end.
  void execute(std::string_view sql, const std::vector<Wert>& params = {});
  // Runs several statements as they come (sqlite3_exec); no implicit BEGIN.
  void execute_script(std::string_view sql);
  std::vector<Zeile> query(std::string_view sql, const std::vector<Wert>& params = {});
  std::optional<Zeile> query_one(std::string_view sql, const std::vector<Wert>& params = {});
  // First column of the first row, or NULL.
  Wert scalar(std::string_view sql, const std::vector<Wert>& params = {});
  Statement prepare(std::string_view sql) { return Statement(*this, sql); }

  bool in_transaction() const;
  // BEGIN (or BEGIN IMMEDIATE); fails when a transaction is already open.
  void begin(bool immediate = false);
  // Commit / roll back the open transaction; nothing when none is open.
  // Inside a commit lock (Vorgangsbindung) commit does nothing and rollback fails.
  void commit();
  void rollback();

  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool table_exists(std::string_view name);
  bool column_exists(std::string_view table, std::string_view column);
  std::vector<std::string> columns(std::string_view table);

  const fs::path& path() const { return path_; }
  Modus modus() const { return modus_; }
  // Whether the database file was deleted or renamed since it was opened:
  // writes then go into a file nobody will ever open again.
  bool datei_verschwunden();
  sqlite3* handle() { return db_; }

  // Starts the time limit of the Schutz anew (the next statements must finish
  // within it). No effect without a zeitlimit.
  void frist_starten();

  // Internal: the commit lock of a finance action (see finanzrelationen).
  int commit_sperre_ = 0;
  std::function<void()> rollback_fehler_;
  int gemerkte_fehler_ = 0;  // database errors raised while the lock was held
  std::optional<DbFehler> letzter_fehler_;
  void fehler_merken(const DbFehler& e) {
    if (commit_sperre_ > 0) {
      ++gemerkte_fehler_;
      letzter_fehler_ = e;
    }
  }

  [[noreturn]] void raise(int rc, std::string_view where = {});

  struct Frist;
  using Vorrat = StatementVorrat;

 private:
  friend Connection connect(const fs::path&);
  friend Connection connect_readonly(const fs::path&, const Schutz*);
  friend class Statement;
  Connection(sqlite3* db, fs::path path, Modus modus);

  sqlite3* db_ = nullptr;
  fs::path path_;
  Modus modus_ = Modus::schreiben;
  std::unique_ptr<Frist> frist_;
  std::unique_ptr<Schutz> schutz_;
  // Prepared statements kept for reuse: preparing the same SQL again and
  // again was a sixth of a processing run's CPU. A statement goes back here,
  // reset and unbound, when its Statement ends.
  std::shared_ptr<Vorrat> vorrat_;
};

// The write connection (WAL, foreign keys on, busy wait 5 s, LIKE replaced).
// Creates the folder of the file. Raises DatenbankUnlesbar on a damaged file,
// the lock error (DbFehler busy/locked) on a lock.
Connection connect(const fs::path& db_path);
// A strictly read-only connection (URI mode=ro, query_only). With `schutz`
// it also carries the given authorizer, time limit and length limits.
Connection connect_readonly(const fs::path& db_path, const Schutz* schutz = nullptr);
// The same on the database of the settings' data folder (Settings::db_path()).
Connection connect(const config::Settings& settings);
Connection connect_readonly(const config::Settings& settings, const Schutz* schutz = nullptr);

// The case-folding LIKE as plain C++ (what the SQL function computes for
// non-NULL arguments). Throws DbFehler for an escape that is not one character.
bool like(std::string_view pattern, std::string_view text,
          std::optional<std::string_view> escape = std::nullopt);

// A consistent single-file copy of the database at `quelle` into the new file
// `ziel`, made by SQLite's online backup in one step from a read-only
// connection: writers on other connections go on meanwhile. The copy has no
// write-ahead file and journal mode DELETE.
void online_kopie(const fs::path& quelle, const fs::path& ziel);

// The data folder holds documents (a store with files, or sidecars of files
// kept outside it) while its database file is missing: the database was lost
// and `reimport` can rebuild it. connect() logs a warning in that case.
bool bestand_ohne_datenbank(const config::Settings& settings);

// Whether a file that failed to open is really damaged (quick_check on a
// read-only probe connection). Exposed for tests and for the backup code.
bool wirklich_beschaedigt(const fs::path& db_path);

// A transaction scope: BEGIN (IMMEDIATE when asked) unless one is open; at
// scope end without commit() a transaction it opened is rolled back.
class Transaktion {
 public:
  explicit Transaktion(Connection& conn, bool immediate = false);
  ~Transaktion();
  Transaktion(const Transaktion&) = delete;
  Transaktion& operator=(const Transaktion&) = delete;
  void commit();  // commits when it opened the transaction
  bool eigene() const { return eigene_; }

 private:
  Connection& conn_;
  bool eigene_ = false;
  bool fertig_ = false;
};

// Runs `arbeit()` in one transaction: joins the open one, or opens one
// (IMMEDIATE unless asked otherwise) and commits it when `arbeit` returns; an
// exception rolls back a transaction opened here and passes on.
template <class F>
decltype(auto) in_transaktion(Connection& conn, F&& arbeit, bool immediate = true) {
  Transaktion tx(conn, immediate);
  if constexpr (std::is_void_v<decltype(arbeit())>) {
    arbeit();
    tx.commit();
  } else {
    decltype(auto) ergebnis = arbeit();
    tx.commit();
    return ergebnis;
  }
}

// A savepoint scope: SAVEPOINT name; release() keeps the work, the
// destructor without release() rolls back to it and releases it.
class Savepoint {
 public:
  Savepoint(Connection& conn, std::string name);
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  void release();
  void rollback();  // roll back to the savepoint and release it

 private:
  Connection& conn_;
  std::string name_;
  bool offen_ = true;
};

// While alive, commit() on the connection commits nothing and rollback()
// fails with the given text; database errors raised meanwhile are counted so
// that the owner can fail even if an action swallowed them.
class CommitSperre {
 public:
  // `rollback_fehler` is called by rollback() and must throw.
  CommitSperre(Connection& conn, std::function<void()> rollback_fehler);
  ~CommitSperre();
  CommitSperre(const CommitSperre&) = delete;
  CommitSperre& operator=(const CommitSperre&) = delete;
  bool fehler_gesehen() const { return conn_.gemerkte_fehler_ > start_fehler_; }
  // The last database error seen while the lock was held.
  const std::optional<DbFehler>& letzter_fehler() const { return conn_.letzter_fehler_; }

 private:
  Connection& conn_;
  int start_fehler_;
  std::function<void()> vorher_;
};

}  // namespace fendrel::db
