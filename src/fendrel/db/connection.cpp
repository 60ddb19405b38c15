#include "fendrel/db/connection.hpp"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "fendrel/core/config.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/nach_commit.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::db {

namespace {

constexpr int kWartenMs = static_cast<int>(WARTEN_SEKUNDEN * 1000);

std::string fehlertext(sqlite3* db, int rc) {
  if (db) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

// An implicit transaction opens before these statements only.
bool ist_datenaenderung(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      auto e = sql.find('\n', i);
      if (e == std::string_view::npos) return false;
      i = e + 1;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      auto e = sql.find("*/", i + 2);
      if (e == std::string_view::npos) return false;
      i = e + 2;
    } else {
      break;
    }
  }
  std::string wort;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    wort.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
    ++i;
  }
  return wort == "INSERT" || wort == "UPDATE" || wort == "DELETE" || wort == "REPLACE";
}

// ---------------------------------------------------------------- LIKE ----
// A pattern compiles to segments separated by "%". Each segment is a fixed
// run of code points where kEins stands for "_". Matching anchors the first
// and last segment and finds the middle ones leftmost: with only "%" and "_"
// the leftmost placement is always optimal, so there is no backtracking and
// the cost stays bounded by text length times pattern length.
constexpr char32_t kEins = 0xFFFFFFFF;

struct Muster {
  std::vector<std::u32string> segmente;  // size = number of "%" + 1
  // "%text%" with no "_" (most patterns, of every word and party search):
  // the folded text as UTF-8. A code point run is found in UTF-8 exactly
  // where its bytes are, so the row's text is folded and searched as bytes,
  // without widening every row to UTF-32.
  std::optional<std::string> enthaelt;
};

std::u32string gefaltet(std::u32string_view zeichen) {
  return util::to_u32(util::casefold(util::from_u32(zeichen)));
}

Muster uebersetze(std::u32string_view pattern, std::optional<char32_t> escape) {
  Muster m;
  m.segmente.emplace_back();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char32_t c = pattern[i];
    if (escape && c == *escape && i + 1 < pattern.size()) {
      m.segmente.back() += gefaltet(pattern.substr(i + 1, 1));
      ++i;
    } else if (c == U'%') {
      m.segmente.emplace_back();
    } else if (c == U'_') {
      m.segmente.back().push_back(kEins);
    } else {
      m.segmente.back() += gefaltet(pattern.substr(i, 1));
    }
  }
  const auto& seg = m.segmente;
  if (seg.size() == 3 && seg[0].empty() && seg[2].empty() && seg[1].find(kEins) == std::u32string::npos)
    m.enthaelt = util::from_u32(seg[1]);
  return m;
}

bool passt_an(const std::u32string& text, std::size_t pos, const std::u32string& seg) {
  if (pos + seg.size() > text.size()) return false;
  for (std::size_t j = 0; j < seg.size(); ++j) {
    if (seg[j] != kEins && seg[j] != text[pos + j]) return false;
  }
  return true;
}

bool vergleiche(const Muster& m, const std::u32string& text) {
  const auto& s = m.segmente;
  if (s.size() == 1) return text.size() == s[0].size() && passt_an(text, 0, s[0]);
  const auto& erstes = s.front();
  const auto& letztes = s.back();
  if (text.size() < erstes.size() + letztes.size()) return false;
  if (!passt_an(text, 0, erstes)) return false;
  std::size_t ende = text.size() - letztes.size();
  if (!passt_an(text, ende, letztes)) return false;
  std::size_t pos = erstes.size();
  for (std::size_t k = 1; k + 1 < s.size(); ++k) {
    const auto& seg = s[k];
    bool gefunden = false;
    while (pos + seg.size() <= ende) {
      if (passt_an(text, pos, seg)) {
        gefunden = true;
        break;
      }
      ++pos;
    }
    if (!gefunden) return false;
    pos += seg.size();
  }
  return true;
}

const Muster& muster_aus_cache(std::string_view pattern, std::optional<char32_t> escape) {
  thread_local std::unordered_map<std::string, Muster> cache;
  std::string key(pattern);
  key.push_back('\0');
  if (escape) key += util::from_u32(std::u32string(1, *escape));
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  if (cache.size() >= 512) cache.clear();
  return cache.emplace(std::move(key), uebersetze(util::to_u32(pattern), escape)).first->second;
}

std::optional<char32_t> escape_zeichen(std::string_view escape) {
  auto u = util::to_u32(escape);
  if (u.size() != 1) throw DbFehler("ESCAPE expression must be a single character", SQLITE_ERROR);
  return u[0];
}

// The full case folding of a text of ASCII and Latin-1 letters (most German
// texts a LIKE reads) by table, the same as util::casefold gives; false for
// any other byte, which leaves the text to util::casefold.
bool latin1_falten(std::string_view s, std::string& out) {
  // Every character folds to as many bytes as it has (ß to "ss", µ to the
  // two bytes of Greek mu): the folding is written in place of a copy.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.resize(n);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      o[i++] = static_cast<unsigned char>(c - 'A') < 26 ? static_cast<unsigned char>(c + 32) : c;
      continue;
    }
    if ((c != 0xC2 && c != 0xC3) || i + 1 >= n) return false;
    auto d = p[i + 1];
    if (d < 0x80 || d > 0xBF) return false;
    if (c == 0xC2) {  // U+0080 … U+00BF: only the micro sign folds (to Greek mu)
      o[i] = d == 0xB5 ? 0xCE : c;
      o[i + 1] = d == 0xB5 ? 0xBC : d;
    } else if (d == 0x9F) {  // ß
      o[i] = 's';
      o[i + 1] = 's';
    } else {
      if (d <= 0x9E && d != 0x97) d = static_cast<unsigned char>(d + 0x20);  // À … Þ to à … þ; × stays
      o[i] = 0xC3;
      o[i + 1] = d;
    }
    i += 2;
  }
  return true;
}

// Whether the text matches: folded as the pattern was, then compared.
bool passt(const Muster& m, std::string_view text) {
  // A condition often tests several patterns against one row's long text
  // (the recognised text against each feature of a category): the last
  // folding is kept, compared byte for byte before it is reused.
  thread_local std::string zuletzt, zuletzt_gefaltet;
  thread_local bool gilt = false;  // false while a folding is unfinished (a throw)
  if (!gilt || text != zuletzt) {
    gilt = false;
    if (!latin1_falten(text, zuletzt_gefaltet)) zuletzt_gefaltet = util::casefold(text);
    zuletzt.assign(text);
    gilt = true;
  }
  return m.enthaelt ? zuletzt_gefaltet.find(*m.enthaelt) != std::string::npos
                    : vergleiche(m, util::to_u32(zuletzt_gefaltet));
}

void like_sql(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  auto text_of = [](sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
  };
  try {
    // A condition calls this once per row with the same bound pattern:
    // SQLite keeps the translated pattern with the statement for as long as
    // the argument stays the same (no key built and looked up per row).
    if (argc == 2)
      if (const auto* m = static_cast<const Muster*>(sqlite3_get_auxdata(ctx, 0))) {
        sqlite3_result_int(ctx, passt(*m, text_of(argv[1])) ? 1 : 0);
        return;
      }
    std::optional<char32_t> esc;
    if (argc == 3 && sqlite3_value_type(argv[2]) != SQLITE_NULL) esc = escape_zeichen(text_of(argv[2]));
    const Muster& m = muster_aus_cache(text_of(argv[0]), esc);
    const bool ok = passt(m, text_of(argv[1]));
    if (argc == 2) sqlite3_set_auxdata(ctx, 0, new Muster(m), [](void* p) { delete static_cast<Muster*>(p); });
    sqlite3_result_int(ctx, ok ? 1 : 0);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

// fendrel_in_liste(list, id): whether the id stands in the JSON list of ids.
// A list of most documents bound as `id IN (SELECT value FROM json_each(?))`
// is parsed and put into an index of its own by every statement before its
// first row; here it is read once per statement (SQLite keeps it with the
// statement while the bound list stays the same), and each row costs one
// bit test. A list whose ids lie far apart is kept sorted instead, so that
// one large id costs no large set of bits.
struct IdMenge {
  std::vector<std::uint64_t> bits;
  std::vector<std::int64_t> sortiert;  // when not as bits
  bool als_bits = true;

  explicit IdMenge(std::string_view liste) {
    std::vector<std::int64_t> ids;
    std::int64_t zahl = 0;
    bool in_zahl = false, negativ = false;
    const auto fertig = [&] {
      if (in_zahl) ids.push_back(negativ ? -zahl : zahl);
      in_zahl = negativ = false;
      zahl = 0;
    };
    for (char c : liste) {
      if (c >= '0' && c <= '9' && zahl < (std::int64_t{1} << 58)) {
        zahl = zahl * 10 + (c - '0');
        in_zahl = true;
      } else if (c == '-' && !in_zahl) {
        negativ = true;
      } else if (c < '0' || c > '9') {
        fertig();
      }
    }
    fertig();
    std::int64_t hoechste = 0;
    for (auto id : ids) {
      if (id < 0) als_bits = false;
      hoechste = std::max(hoechste, id);
    }
    if (als_bits && static_cast<std::size_t>(hoechste / 64) > 4 * ids.size() + 1024) als_bits = false;
    if (als_bits) {
      bits.resize(static_cast<std::size_t>(hoechste / 64) + 1);
      for (auto id : ids) bits[static_cast<std::size_t>(id / 64)] |= std::uint64_t{1} << (id % 64);
    } else {
      std::sort(ids.begin(), ids.end());
      sortiert = std::move(ids);
    }
  }
  bool enthaelt(std::int64_t id) const {
    if (!als_bits) return std::binary_search(sortiert.begin(), sortiert.end(), id);
    return id >= 0 && static_cast<std::size_t>(id / 64) < bits.size() &&
           (bits[static_cast<std::size_t>(id / 64)] >> (id % 64) & 1);
  }
};

void in_liste_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  try {
    const auto id = sqlite3_value_int64(argv[1]);
    if (const auto* m = static_cast<const IdMenge*>(sqlite3_get_auxdata(ctx, 0))) {
      sqlite3_result_int(ctx, m->enthaelt(id) ? 1 : 0);
      return;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    auto neu = std::make_unique<IdMenge>(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
    // SQLite may free the set at once when it cannot keep it: the answer
    // is taken before it is handed over.
    const bool drin = neu->enthaelt(id);
    sqlite3_set_auxdata(ctx, 0, neu.release(), [](void* q) { delete static_cast<IdMenge*>(q); });
    sqlite3_result_int(ctx, drin ? 1 : 0);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

void like_installieren(sqlite3* db) {
  int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  int rc = sqlite3_create_function(db, "like", 2, flags, nullptr, like_sql, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_create_function(db, "like", 3, flags, nullptr, like_sql, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(db, "fendrel_in_liste", 2, flags, nullptr, in_liste_sql, nullptr, nullptr);
  if (rc != SQLITE_OK) throw DbFehler(fehlertext(db, rc), rc);
}

// ------------------------------------------------------------ helpers ----

std::string uri_pfad(const fs::path& p) {
  std::string s = p.generic_string();
  std::string out = "file:";
  for (char c : s) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      default: out.push_back(c);
    }
  }
  return out + "?mode=ro";
}

void exec_raw(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbFehler(msg, sqlite3_extended_errcode(db));
  }
}

}  // namespace

// ------------------------------------------------------------- errors ----

bool DbFehler::busy_or_locked() const {
  return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED;
}
bool DbFehler::constraint() const { return primary_code() == SQLITE_CONSTRAINT; }

DatenbankUnlesbar::DatenbankUnlesbar(fs::path db_path, std::string ursache)
    : Fehler(db_path.string() + " laesst sich nicht lesen"),
      db_path_(std::move(db_path)),
      ursache_(std::move(ursache)) {}

// --------------------------------------------------------------- Wert ----

std::int64_t Wert::as_int() const {
  switch (art_) {
    case Art::integer: return i_;
    case Art::real: return static_cast<std::int64_t>(d_);
    case Art::text:
    case Art::blob: {
      try {
        return std::stoll(s_);
      } catch (...) {
        return 0;
      }
    }
    default: return 0;
  }
}

double Wert::as_double() const {
  switch (art_) {
    case Art::integer: return static_cast<double>(i_);
    case Art::real: return d_;
    case Art::text: {
      try {
        return std::stod(s_);
      } catch (...) {
        return 0;
      }
    }
    default: return 0;
  }
}

std::string Wert::as_text() const {
  switch (art_) {
    case Art::integer: return std::to_string(i_);
    case Art::real: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", d_);
      return buf;
    }
    case Art::text:
    case Art::blob: return s_;
    default: return {};
  }
}

std::optional<std::int64_t> Wert::opt_int() const {
  if (is_null()) return std::nullopt;
  return as_int();
}
std::optional<std::string> Wert::opt_text() const {
  if (is_null()) return std::nullopt;
  return as_text();
}
bool Wert::operator==(const Wert& o) const {
  if (art_ != o.art_) return false;
  switch (art_) {
    case Art::null: return true;
    case Art::integer: return i_ == o.i_;
    case Art::real: return d_ == o.d_;
    default: return s_ == o.s_;
  }
}

// ---------------------------------------------------------- Statement ----

struct Connection::Frist {
  std::chrono::milliseconds dauer{0};
  std::chrono::steady_clock::time_point ende{};
};


struct StatementVorrat {
  struct Eintrag {
    sqlite3_stmt* stmt;
    std::size_t verbraucht;
    bool schreibt;
  };
  // Statements that differ only in their literals (PRAGMA user_version = n)
  // must not fill memory: past this size the store starts afresh.
  static constexpr std::size_t kHoechstens = 256;
  std::mutex m;
  bool offen = true;  // false once the connection closed: statements are finalized, not kept
  std::unordered_map<std::string, Eintrag> eintraege;

  void leeren() {
    for (auto& [sql, e] : eintraege) sqlite3_finalize(e.stmt);
    eintraege.clear();
  }
  void schliessen() {
    std::lock_guard l(m);
    offen = false;
    leeren();
  }
};

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn), sql_(sql), vorrat_(conn.vorrat_) {
  if (vorrat_) {
    std::lock_guard l(vorrat_->m);
    auto it = vorrat_->eintraege.find(sql_);
    if (it != vorrat_->eintraege.end()) {
      stmt_ = it->second.stmt;
      verbraucht_ = it->second.verbraucht;
      schreibt_ = it->second.schreibt;
      vorrat_->eintraege.erase(it);
      return;
    }
  }
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn.db_, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) conn.raise(rc, sql);
  verbraucht_ = tail ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
  schreibt_ = stmt_ && ist_datenaenderung(sql.substr(0, verbraucht_));
}

Statement::~Statement() {
  if (!stmt_) return;
  if (vorrat_) {
    std::lock_guard l(vorrat_->m);
    if (vorrat_->offen && !vorrat_->eintraege.count(sql_)) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      if (vorrat_->eintraege.size() >= StatementVorrat::kHoechstens) vorrat_->leeren();
      vorrat_->eintraege.emplace(std::move(sql_), StatementVorrat::Eintrag{stmt_, verbraucht_, schreibt_});
      return;
    }
  }
  sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& o) noexcept
    : conn_(o.conn_),
      stmt_(o.stmt_),
      schreibt_(o.schreibt_),
      verbraucht_(o.verbraucht_),
      sql_(std::move(o.sql_)),
      vorrat_(std::move(o.vorrat_)) {
  o.stmt_ = nullptr;
}

Statement& Statement::bind(int index, const Wert& v) {
  int rc = SQLITE_OK;
  switch (v.art()) {
    case Wert::Art::null: rc = sqlite3_bind_null(stmt_, index); break;
    case Wert::Art::integer: rc = sqlite3_bind_int64(stmt_, index, v.as_int()); break;
    case Wert::Art::real: rc = sqlite3_bind_double(stmt_, index, v.as_double()); break;
    case Wert::Art::text:
      rc = sqlite3_bind_text64(stmt_, index, v.bytes().data(), v.bytes().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case Wert::Art::blob:
      rc = sqlite3_bind_blob64(stmt_, index, v.bytes().data(), v.bytes().size(), SQLITE_TRANSIENT);
      break;
  }
  if (rc != SQLITE_OK) conn_->raise(rc, "bind");
  return *this;
}

Statement& Statement::bind(std::string_view name, const Wert& v) {
  std::string n(name);
  if (n.empty() || (n[0] != ':' && n[0] != '@' && n[0] != '$')) n = ":" + n;
  int idx = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (idx == 0) throw DbFehler("unknown parameter " + n, SQLITE_RANGE);
  return bind(idx, v);
}

Statement& Statement::bind_all(const std::vector<Wert>& values) {
  int n = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(values.size()) != n) {
    throw DbFehler("Incorrect number of bindings supplied. The current statement uses " + std::to_string(n) +
                       ", and there are " + std::to_string(values.size()) + " supplied.",
                   SQLITE_RANGE);
  }
  for (int i = 0; i < n; ++i) bind(i + 1, values[static_cast<std::size_t>(i)]);
  return *this;
}

bool Statement::step() {
  if (!stmt_) return false;
  if (!sqlite3_stmt_busy(stmt_)) {
    if (schreibt_ && conn_->modus_ == Modus::schreiben && !conn_->in_transaction()) conn_->begin();
    if (conn_->frist_) conn_->frist_starten();
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3_reset(stmt_);
  conn_->raise(rc);
}

void Statement::reset() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }
std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}
int Statement::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    if (name == sqlite3_column_name(stmt_, i)) return i;
  }
  throw DbFehler("no such column: " + std::string(name), SQLITE_RANGE);
}
bool Statement::is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
std::int64_t Statement::get_int(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::get_double(int i) const { return sqlite3_column_double(stmt_, i); }
std::string Statement::get_text(int i) const { return std::string(text_view(i)); }
std::string_view Statement::text_view(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}
std::optional<std::int64_t> Statement::opt_int(int i) const {
  if (is_null(i)) return std::nullopt;
  return get_int(i);
}
std::optional<std::string> Statement::opt_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return get_text(i);
}
Wert Statement::get(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return Wert(static_cast<long long>(get_int(i)));
    case SQLITE_FLOAT: return Wert(get_double(i));
    case SQLITE_TEXT: return Wert(get_text(i));
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
      return Wert::blob(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
    }
    default: return Wert();
  }
}

// --------------------------------------------------------------- Zeile ----

Zeile::Zeile(std::vector<std::string> names, std::vector<Wert> values)
    : names_(std::make_shared<const std::vector<std::string>>(std::move(names))), values_(std::move(values)) {}

const Wert& Zeile::operator[](std::string_view name) const {
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return values_[i];
  }
  throw DbFehler("no such column: " + std::string(name), SQLITE_RANGE);
}
bool Zeile::has(std::string_view name) const {
  return names_ && std::find(names_->begin(), names_->end(), name) != names_->end();
}

// ---------------------------------------------------------- Connection ----

// Forgets what was learned of the schema of a handle being closed.
void schemabild_vergessen(sqlite3* db);

Connection::Connection(sqlite3* db, fs::path path, Modus modus)
    : db_(db), path_(std::move(path)), modus_(modus), vorrat_(std::make_shared<Vorrat>()) {}

Connection::~Connection() {
  nach_commit_intern::vergessen(db_);
  schemabild_vergessen(db_);
  if (vorrat_) vorrat_->schliessen();
  if (db_) sqlite3_close_v2(db_);
}
Connection::Connection(Connection&& o) noexcept
    : commit_sperre_(o.commit_sperre_),
      rollback_fehler_(std::move(o.rollback_fehler_)),
      gemerkte_fehler_(o.gemerkte_fehler_),
      letzter_fehler_(std::move(o.letzter_fehler_)),
      db_(o.db_),
      path_(std::move(o.path_)),
      modus_(o.modus_),
      frist_(std::move(o.frist_)),
      schutz_(std::move(o.schutz_)),
      vorrat_(std::move(o.vorrat_)) {
  o.db_ = nullptr;
}
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    nach_commit_intern::vergessen(db_);
    schemabild_vergessen(db_);
    if (vorrat_) vorrat_->schliessen();
    if (db_) sqlite3_close_v2(db_);
    vorrat_ = std::move(o.vorrat_);
    db_ = o.db_;
    o.db_ = nullptr;
    path_ = std::move(o.path_);
    modus_ = o.modus_;
    frist_ = std::move(o.frist_);
    schutz_ = std::move(o.schutz_);
    commit_sperre_ = o.commit_sperre_;
    rollback_fehler_ = std::move(o.rollback_fehler_);
    gemerkte_fehler_ = o.gemerkte_fehler_;
    letzter_fehler_ = std::move(o.letzter_fehler_);
  }
  return *this;
}

void Connection::raise(int rc, std::string_view) {
  int ext = db_ ? sqlite3_extended_errcode(db_) : rc;
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  DbFehler fehler = frist_ && (rc & 0xff) == SQLITE_INTERRUPT ? DbFehler("Zeitlimit der Abfrage ueberschritten", rc)
                                                             : DbFehler(fehlertext(db_, rc), ext);
  fehler_merken(fehler);
  throw fehler;
}

void Connection::execute(std::string_view sql, const std::vector<Wert>& params) {
  std::string_view rest = sql;
  bool erste = true;
  while (!rest.empty()) {
    Statement st(*this, rest);
    if (!st.handle()) break;
    if (erste && !params.empty()) st.bind_all(params);
    erste = false;
    while (st.step()) {
    }
    rest = rest.substr(st.verbraucht());
  }
  // COMMIT, END and the RELEASE of an outermost savepoint all come through here
  nach_commit_intern::pruefen(*this);
}

void Connection::execute_script(std::string_view sql) {
  std::string s(sql);
  try {
    exec_raw(db_, s.c_str());
  } catch (const DbFehler& e) {
    fehler_merken(e);
    throw;
  }
  nach_commit_intern::pruefen(*this);
}

std::vector<Zeile> Connection::query(std::string_view sql, const std::vector<Wert>& params) {
  Statement st(*this, sql);
  if (!params.empty() || (st.handle() && sqlite3_bind_parameter_count(st.handle()) > 0)) st.bind_all(params);
  std::vector<Zeile> out;
  std::shared_ptr<const std::vector<std::string>> shared;
  while (st.step()) {
    // The names are read after the first step: a kept statement is prepared
    // anew there when the schema changed meanwhile ("SELECT *" gains columns).
    if (!shared) {
      auto names = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < st.column_count(); ++i) names->push_back(st.column_name(i));
      shared = std::move(names);
    }
    std::vector<Wert> vals;
    vals.reserve(shared->size());
    for (int i = 0; i < st.column_count(); ++i) vals.push_back(st.get(i));
    out.emplace_back(shared, std::move(vals));
  }
  return out;
}

std::optional<Zeile> Connection::query_one(std::string_view sql, const std::vector<Wert>& params) {
  Statement st(*this, sql);
  if (!params.empty() || (st.handle() && sqlite3_bind_parameter_count(st.handle()) > 0)) st.bind_all(params);
  if (!st.step()) return std::nullopt;
  std::vector<std::string> names;
  std::vector<Wert> vals;
  for (int i = 0; i < st.column_count(); ++i) {
    names.push_back(st.column_name(i));
    vals.push_back(st.get(i));
  }
  return Zeile(std::move(names), std::move(vals));
}

Wert Connection::scalar(std::string_view sql, const std::vector<Wert>& params) {
  Statement st(*this, sql);
  if (!params.empty() || (st.handle() && sqlite3_bind_parameter_count(st.handle()) > 0)) st.bind_all(params);
  if (!st.step() || st.column_count() == 0) return Wert();
  return st.get(0);
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

void Connection::begin(bool immediate) { execute(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); }

void Connection::commit() {
  if (commit_sperre_ > 0) return;
  if (in_transaction()) execute("COMMIT");
}

void Connection::rollback() {
  if (commit_sperre_ > 0 && rollback_fehler_) rollback_fehler_();
  if (in_transaction()) execute("ROLLBACK");
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }

// Every route asks for tables and columns many times per request (a page
// that reads an optional column, a report that checks for a table), and each
// answer was a read of sqlite_master or pragma_table_info. The answers are
// kept for the schema version they were read at: SQLite moves that number
// with every schema change of any connection, so one read of it tells
// whether the kept answers still hold. Inside a transaction that has
// written, the schema may be one that a rollback takes back again, at a
// version another connection may then reach with a different schema: such
// answers are read fresh and not kept.
namespace {

std::vector<std::string> spalten_lesen(Connection& conn, std::string_view table) {
  std::vector<std::string> out;
  Statement st(conn, "SELECT name FROM pragma_table_info(?)");
  st.bind(1, std::string(table));
  while (st.step()) out.push_back(st.get_text(0));
  return out;
}

bool tabelle_lesen(Connection& conn, std::string_view name) {
  return !conn.scalar("SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name = ?", {std::string(name)})
              .is_null();
}

struct Schemabild {
  std::int64_t version = -1;
  bool tabellen_gelesen = false;
  std::unordered_set<std::string> tabellen;  // tables and views of the main schema
  std::unordered_map<std::string, std::vector<std::string>> spalten;  // by the name asked for

  const std::vector<std::string>& spalten_von(Connection& conn, std::string_view table) {
    auto it = spalten.find(std::string(table));
    if (it == spalten.end()) it = spalten.emplace(std::string(table), spalten_lesen(conn, table)).first;
    return it->second;
  }
};

// Kept by handle; a connection is used by one thread at a time, so only the
// map itself needs the lock. An entry goes when its handle is closed.
// Never destroyed: connections of static lifetime close after it otherwise.
struct Schemabilder {
  std::mutex sperre;
  std::unordered_map<sqlite3*, std::unique_ptr<Schemabild>> je_handle;
};
Schemabilder& schemabilder() {
  static auto* s = new Schemabilder;
  return *s;
}

}  // namespace

void schemabild_vergessen(sqlite3* db) {
  if (!db) return;
  auto& s = schemabilder();
  std::lock_guard lock(s.sperre);
  s.je_handle.erase(db);
}

namespace {

// None inside a transaction that has written or where the version cannot be read.
Schemabild* schemabild(Connection& conn) {
  sqlite3* db = conn.handle();
  if (!db || sqlite3_txn_state(db, "main") == SQLITE_TXN_WRITE) return nullptr;
  std::int64_t version = 0;
  try {
    version = conn.scalar("PRAGMA schema_version").as_int();
  } catch (const DbFehler&) {
    return nullptr;  // a guard that forbids the pragma: answers read each time
  }
  Schemabild* bild = nullptr;
  {
    auto& s = schemabilder();
    std::lock_guard lock(s.sperre);
    auto& eintrag = s.je_handle[db];
    if (!eintrag) eintrag = std::make_unique<Schemabild>();
    bild = eintrag.get();
  }
  if (bild->version != version) *bild = Schemabild{version, false, {}, {}};
  return bild;
}

}  // namespace

bool Connection::table_exists(std::string_view name) {
  auto* bild = schemabild(*this);
  if (!bild) return tabelle_lesen(*this, name);
  if (!bild->tabellen_gelesen) {
    for (const auto& z : query("SELECT name FROM sqlite_master WHERE type IN ('table','view')"))
      bild->tabellen.insert(z[0].as_text());
    bild->tabellen_gelesen = true;
  }
  return bild->tabellen.count(std::string(name)) > 0;
}

std::vector<std::string> Connection::columns(std::string_view table) {
  if (auto* bild = schemabild(*this)) return bild->spalten_von(*this, table);
  return spalten_lesen(*this, table);
}

bool Connection::column_exists(std::string_view table, std::string_view column) {
  auto* bild = schemabild(*this);
  const auto gelesen = bild ? std::vector<std::string>{} : spalten_lesen(*this, table);
  const auto& cols = bild ? bild->spalten_von(*this, table) : gelesen;
  return std::find(cols.begin(), cols.end(), column) != cols.end();
}

void Connection::frist_starten() {
  if (!frist_ || !schutz_ || !schutz_->zeitlimit) return;
  frist_->ende = std::chrono::steady_clock::now() + *schutz_->zeitlimit;
}

// ------------------------------------------------------------- opening ----

bool wirklich_beschaedigt(const fs::path& db_path) {
  sqlite3* db = nullptr;
  bool beschaedigt = false;
  int rc = sqlite3_open_v2(uri_pfad(db_path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    beschaedigt = true;
  } else {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
    if (rc != SQLITE_OK) {
      beschaedigt = true;
    } else {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        const auto* v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        beschaedigt = !(v && std::strcmp(v, "ok") == 0);
      } else {
        beschaedigt = true;  // an error, or no row at all
      }
    }
    sqlite3_finalize(st);
  }
  if (db) sqlite3_close_v2(db);
  return beschaedigt;
}

namespace {

// Steps 2-4 of opening failed: tell a lock from damage.
[[noreturn]] void oeffnen_fehlgeschlagen(const fs::path& db_path, const DbFehler& e) {
  if (e.busy_or_locked()) throw e;
  // A full disk makes opening fail as well (the shared-memory and WAL files
  // cannot grow): that is no damage of the file and says so as SQLITE_FULL.
  struct statvfs platz {};
  if (e.primary_code() == SQLITE_FULL ||
      (::statvfs(db_path.parent_path().c_str(), &platz) == 0 && platz.f_bavail == 0))
    throw DbFehler(std::string(e.what()) + " (kein Speicherplatz frei)", SQLITE_FULL);
  if (wirklich_beschaedigt(db_path)) throw DatenbankUnlesbar(db_path, e.what());
  throw e;
}

void wal_einschalten(sqlite3* db) {
  std::optional<std::chrono::steady_clock::time_point> frist;
  for (;;) {
    try {
      exec_raw(db, "PRAGMA journal_mode = WAL");
      return;
    } catch (const DbFehler& e) {
      if (!e.busy_or_locked()) throw;
      auto jetzt = std::chrono::steady_clock::now();
      if (!frist) frist = jetzt + std::chrono::milliseconds(kWartenMs);
      if (jetzt >= *frist) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

int autorisieren(void* arg, int action, const char* a, const char* b, const char* d, const char* t) {
  auto* schutz = static_cast<Schutz*>(arg);
  try {
    return schutz->authorizer(action, a, b, d, t);
  } catch (...) {
    return SQLITE_DENY;
  }
}

}  // namespace

// SQLite counts the memory it holds under one process-wide mutex unless told
// not to, and this build has no per-connection lookaside, so every allocation
// of every connection queued on that lock: a list search read in parallel on
// several connections went hardly faster than on one. Nothing reads those
// counts. It must be said before SQLite starts, so before any connection.
[[maybe_unused]] const int SPEICHERZAEHLUNG_AUS = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

// Most connections live for one request and start with an empty page
// cache; reading the file through a memory map spares them copying every
// page they touch out of the system's cache again.
constexpr const char* MMAP_PRAGMA = "PRAGMA mmap_size = 1073741824";

Connection connect(const fs::path& db_path) {
  if (db_path.has_parent_path()) fs::create_directories(db_path.parent_path());
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Connection conn(raw, db_path, Modus::schreiben);
  try {
    if (rc != SQLITE_OK) throw DbFehler(fehlertext(raw, rc), raw ? sqlite3_extended_errcode(raw) : rc);
    sqlite3_busy_timeout(raw, kWartenMs);
    wal_einschalten(raw);
    // With write-ahead logging, NORMAL keeps the database consistent after a
    // crash or power loss (only the last commits may be lost to a power cut);
    // FULL paid a disk sync at every one of a document's commits.
    exec_raw(raw, "PRAGMA synchronous = NORMAL");
    exec_raw(raw, "PRAGMA foreign_keys = ON");
    exec_raw(raw, "PRAGMA busy_timeout = 5000");
    exec_raw(raw, MMAP_PRAGMA);
  } catch (const DbFehler& e) {
    oeffnen_fehlgeschlagen(db_path, e);
  }
  like_installieren(raw);
  return conn;
}

Connection connect_readonly(const fs::path& db_path, const Schutz* schutz) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uri_pfad(db_path).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  Connection conn(raw, db_path, Modus::lesen);
  // No damage probe here: only the write connection tells damage from a lock.
  if (rc != SQLITE_OK) throw DbFehler(fehlertext(raw, rc), raw ? sqlite3_extended_errcode(raw) : rc);
  sqlite3_busy_timeout(raw, kWartenMs);
  exec_raw(raw, "PRAGMA query_only = ON");
  exec_raw(raw, "PRAGMA busy_timeout = 5000");
  exec_raw(raw, MMAP_PRAGMA);
  like_installieren(raw);
  if (schutz) {
    conn.schutz_ = std::make_unique<Schutz>(*schutz);
    Schutz* s = conn.schutz_.get();
    if (s->max_laenge) sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, *s->max_laenge);
    if (s->max_sql_laenge) sqlite3_limit(raw, SQLITE_LIMIT_SQL_LENGTH, *s->max_sql_laenge);
    if (s->max_spalten) sqlite3_limit(raw, SQLITE_LIMIT_COLUMN, *s->max_spalten);
    if (s->zeitlimit) {
      conn.frist_ = std::make_unique<Connection::Frist>();
      conn.frist_->dauer = *s->zeitlimit;
      conn.frist_starten();
      sqlite3_progress_handler(
          raw, 1000,
          [](void* arg) -> int {
            auto* f = static_cast<Connection::Frist*>(arg);
            return std::chrono::steady_clock::now() > f->ende ? 1 : 0;
          },
          conn.frist_.get());
    }
    if (s->authorizer) sqlite3_set_authorizer(raw, autorisieren, s);
  }
  return conn;
}

bool Connection::datei_verschwunden() {
  int verschoben = 0;
  if (!db_ || sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &verschoben) != SQLITE_OK) return false;
  return verschoben != 0;
}

bool bestand_ohne_datenbank(const config::Settings& settings) {
  std::error_code ec;
  if (fs::exists(settings.db_path(), ec) || ec) return false;
  auto hat_datei = [&](const fs::path& ordner, std::string_view endung) {
    for (auto it = fs::recursive_directory_iterator(ordner, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      const auto name = it->path().filename().string();
      if (name.empty() || name[0] == '.' || !it->is_regular_file(e2)) continue;
      if (name == "_ZUORDNUNGSREGEL.md") continue;  // written into an empty store, too
      if (endung.empty() || it->path().extension() == endung) return true;
    }
    return false;
  };
  return (fs::is_directory(settings.store_dir(), ec) && hat_datei(settings.store_dir(), "")) ||
         (fs::is_directory(settings.data_dir / "beiblaetter", ec) && hat_datei(settings.data_dir / "beiblaetter", ".md"));
}

Connection connect(const config::Settings& settings) {
  if (bestand_ohne_datenbank(settings))
    logging_setup::get_logger("db")->warn(
        "Die Datenbank fehlt ({}), der Datenordner enthält aber Belege. Eine leere Datenbank wird angelegt; "
        "\"fendrel reimport\" stellt die Belege mit ihren Korrekturen aus den Beiblättern wieder her.",
        util::sanitize_utf8(settings.db_path().string()));
  return connect(settings.db_path());
}
Connection connect_readonly(const config::Settings& settings, const Schutz* schutz) {
  return connect_readonly(settings.db_path(), schutz);
}

bool like(std::string_view pattern, std::string_view text, std::optional<std::string_view> escape) {
  std::optional<char32_t> esc;
  if (escape) esc = escape_zeichen(*escape);
  return passt(muster_aus_cache(pattern, esc), text);
}

// ------------------------------------------------------------- scopes ----

Transaktion::Transaktion(Connection& conn, bool immediate) : conn_(conn) {
  if (!conn_.in_transaction()) {
    conn_.begin(immediate);
    eigene_ = true;
  }
}

Transaktion::~Transaktion() {
  if (eigene_ && !fertig_ && conn_.in_transaction()) {
    try {
      conn_.execute("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaktion::commit() {
  if (eigene_ && !fertig_ && conn_.in_transaction()) conn_.execute("COMMIT");
  fertig_ = true;
}

namespace {
std::string sp_name(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}
}  // namespace

Savepoint::Savepoint(Connection& conn, std::string name) : conn_(conn), name_(std::move(name)) {
  conn_.execute("SAVEPOINT " + sp_name(name_));
}

Savepoint::~Savepoint() {
  if (offen_) {
    try {
      rollback();
    } catch (...) {
    }
  }
}

void Savepoint::release() {
  if (!offen_) return;
  offen_ = false;
  conn_.execute("RELEASE " + sp_name(name_));
}

void Savepoint::rollback() {
  if (!offen_) return;
  offen_ = false;
  conn_.execute("ROLLBACK TO " + sp_name(name_));
  conn_.execute("RELEASE " + sp_name(name_));
}

CommitSperre::CommitSperre(Connection& conn, std::function<void()> rollback_fehler)
    : conn_(conn), start_fehler_(conn.gemerkte_fehler_), vorher_(std::move(conn.rollback_fehler_)) {
  ++conn_.commit_sperre_;
  conn_.rollback_fehler_ = std::move(rollback_fehler);
}

CommitSperre::~CommitSperre() {
  --conn_.commit_sperre_;
  conn_.rollback_fehler_ = std::move(vorher_);
}

void online_kopie(const fs::path& quelle, const fs::path& ziel) {
  auto leser = connect_readonly(quelle);
  auto schreiber = connect(ziel);
  sqlite3_backup* b = sqlite3_backup_init(schreiber.handle(), "main", leser.handle(), "main");
  if (!b) schreiber.raise(sqlite3_errcode(schreiber.handle()), "backup");
  int rc = sqlite3_backup_step(b, -1);
  int ende = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) schreiber.raise(rc, "backup");
  if (ende != SQLITE_OK) schreiber.raise(ende, "backup");
  schreiber.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  schreiber.execute("PRAGMA journal_mode = DELETE");
}

util::Json als_json(const Zeile& z) {
  util::Json o = util::Json::object();
  for (std::size_t i = 0; i < z.size(); ++i) {
    const auto& w = z[i];
    const auto& name = z.names()[i];
    switch (w.art()) {
      case Wert::Art::null: o[name] = nullptr; break;
      case Wert::Art::integer: o[name] = w.as_int(); break;
      case Wert::Art::real: o[name] = w.as_double(); break;
      default: o[name] = w.as_text(); break;
    }
  }
  return o;
}

}  // namespace fendrel::db
