/*
 * Makes a browsable, checksummed archive of a stock of documents and invoices, verifies and lists
 * such archives, and can swap the live stock for a nearly empty successor at program start. An
 * archive grows in a hidden folder from a database snapshot: originals are copied, CSV, JSON and
 * HTML are exported, a successor database and config are prepared, and manifests with SHA-256
 * digests are written before two renames publish the result. Verification rereads the folder and
 * compares it with its manifest. The start-up swap first creates an archive, then moves files
 * under a journal whose phase decides whether an interrupted run is completed or rolled back. File
 * reads go through helpers that refuse symbolic links and files that change while being read.
 */
#include "fendrel/maintenance/bestandsarchiv.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "fendrel/core/aktivitaet.hpp"
#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/typlabels.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/reports/markdown.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/util/zitat.hpp"
#include "fendrel/run/migrationsdienste.hpp"

namespace fendrel::bestandsarchiv {

namespace {

using util::Json;

auto logger() { return logging_setup::get_logger("bestandsarchiv"); }

// Throws and doesn't return, so functions can call it in a branch or catch block without a return
// value after it. Without an argument the exception carries the general sentence ALLGEMEIN.
[[noreturn]] void fehler(std::string_view grund = ALLGEMEIN) { throw ArchivFehler(std::string(grund)); }

constexpr std::size_t BLOCK = 1'048'576;
// Tables whose rows vorbereiten carries from the snapshot into the new database. Apart from these,
// the new database holds just what the migrations put there.
const std::array<std::string_view, 4> NUMMERNTABELLEN = {"nummernkreise", "ausstellrecht", "nummern",
                                                          "nummern_protokoll"};
// Names the swap may move, and the list a journal is held against before a rollback. The -wal and
// -shm companions belong to it because SQLite would otherwise find the old write-ahead log beside
// the new database.
const std::array<std::string_view, 4> TAUSCHNAMEN = {"fendrel.sqlite", "fendrel.sqlite-wal", "fendrel.sqlite-shm",
                                                      "config.toml"};

// ---------------------------------------------------------------- paths and reading

bool hat_punktpunkt(const fs::path& p) {
  // Compares whole path components, so "a/../b" is refused while a file called "a..b" passes.
  for (const auto& t : p)
    if (t == "..") return true;
  return false;
}

// Walks from the topmost ancestor down without following links: every entry
// exists and is no link, every ancestor a folder, the path itself a regular
// file (or a folder when one is expected).
void sicherer_pfad(const fs::path& p, bool ordner) {
  fs::path abs = p.is_absolute() ? p : fs::absolute(p);
  // The walk below only appends components; a ".." would make the accumulated path step back out
  // of folders it has already examined.
  if (hat_punktpunkt(abs)) fehler();
  fs::path laufend = abs.root_path();
  std::vector<fs::path> teile;
  // The first component of an absolute path is the root itself and is skipped. "." and the empty
  // component left by a trailing slash are dropped, so "/data/./x.pdf" is walked as "/data" and
  // then "/data/x.pdf".
  for (auto it = std::next(abs.begin()); it != abs.end(); ++it)
    if (!it->empty() && *it != ".") teile.push_back(*it);
  for (std::size_t i = 0; i < teile.size(); ++i) {
    laufend /= teile[i];
    struct stat st {};
    // lstat describes the entry itself, so a link is recognised as one wherever in the path it
    // stands.
    if (::lstat(laufend.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) fehler();
    bool letzter = i + 1 == teile.size();
    if (!letzter && !S_ISDIR(st.st_mode)) fehler();
    if (letzter && (ordner ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) fehler();
  }
}

// A dangling link counts as existing here, since the entry itself is there. An lstat that fails
// for another reason, such as a forbidden folder, counts as not existing.
bool existiert_ohne_folgen(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Owns one descriptor and closes it at the end of the scope, also when fehler() throws in between.
// It must not be copied, because both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads a file in blocks, checking before and after that it is the same
// regular file at the same place and unchanged while read.
template <class F>
void sicher_lesen(const fs::path& p, F&& block) {
  sicherer_pfad(p, false);
  struct stat vor {};
  if (::lstat(p.c_str(), &vor) != 0) fehler();
  // O_NOFOLLOW covers just the last component; the ancestors are covered by sicherer_pfad before
  // and after the read.
  Fd f{::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) fehler();
  struct stat offen {};
  // Device and inode must equal those seen before opening. That closes the gap between lstat and
  // open, in which another file could have been put under the same name.
  if (::fstat(f.fd, &offen) != 0 || !S_ISREG(offen.st_mode) || offen.st_dev != vor.st_dev || offen.st_ino != vor.st_ino)
    fehler();
  std::string puffer(BLOCK, '\0');
  for (;;) {
    ssize_t n = ::read(f.fd, puffer.data(), puffer.size());
    if (n < 0) {
      // A signal interrupted the call before data arrived; nothing was consumed, so the read is
      // simply repeated.
      if (errno == EINTR) continue;
      fehler();
    }
    if (n == 0) break;
    // The block is handed on before the final comparison has run. What a callback has collected
    // may therefore be used only once sicher_lesen has returned without throwing.
    block(puffer.data(), static_cast<std::size_t>(n));
  }
  struct stat nach {};
  // The same open file must still have its size and its modification time down to the nanosecond;
  // a writer working in parallel would otherwise yield a mix of old and new content.
  if (::fstat(f.fd, &nach) != 0 || nach.st_dev != offen.st_dev || nach.st_ino != offen.st_ino ||
      nach.st_size != offen.st_size || nach.st_mtim.tv_sec != offen.st_mtim.tv_sec ||
      nach.st_mtim.tv_nsec != offen.st_mtim.tv_nsec)
    fehler();
  sicherer_pfad(p, false);
  // The open descriptor stays valid even if the name is replaced, so the path is looked up once
  // more to confirm that it still leads to the file that was read.
  struct stat wieder {};
  if (::lstat(p.c_str(), &wieder) != 0 || wieder.st_dev != offen.st_dev || wieder.st_ino != offen.st_ino) fehler();
}

std::string sicher_hash(const fs::path& p) {
  util::Sha256 h;
  sicher_lesen(p, [&](const char* d, std::size_t n) { h.update(d, n); });
  return h.hex();
}

// Keeps the whole content in memory, which suits the manifests, journals and settings it is used
// for; originals go through sicher_hash or sicher_kopieren in blocks.
std::string sicher_text(const fs::path& p) {
  std::string s;
  sicher_lesen(p, [&](const char* d, std::size_t n) { s.append(d, n); });
  return s;
}

// write may accept fewer bytes than offered. If 4 of 10 bytes are taken, the pointer moves on by 4
// and the remaining 6 go into the next round.
void alles_schreiben(int fd, const char* d, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, d, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fehler();
    }
    d += w;
    n -= static_cast<std::size_t>(w);
  }
}

// O_EXCL makes the call fail when the name already exists, even as a dangling link, so existing
// content is not truncated. The caller owns the returned descriptor and wraps it in Fd.
int neu_anlegen(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fehler();
  return fd;
}

// Must run before the descriptor is closed. A failed fsync aborts, because the content might not
// have reached the disk. The mode is set once more as the umask may have removed bits when the
// file was created.
void abschliessen(int fd) {
  if (::fsync(fd) != 0) fehler();
  ::fchmod(fd, 0600);
}

// A new file (never overwriting), synced, owner-only.
void neu_schreiben(const fs::path& p, std::string_view inhalt) {
  Fd f{neu_anlegen(p)};
  alles_schreiben(f.fd, inhalt.data(), inhalt.size());
  abschliessen(f.fd);
}

// Copies through the safe reading; the digest is of the bytes written.
std::string sicher_kopieren(const fs::path& von, const fs::path& nach) {
  // The target exists before the source is read, so a failing source leaves a partial file behind.
  // Callers copy into a working folder that they remove as a whole on failure.
  Fd f{neu_anlegen(nach)};
  util::Sha256 h;
  sicher_lesen(von, [&](const char* d, std::size_t n) {
    alles_schreiben(f.fd, d, n);
    h.update(d, n);
  });
  abschliessen(f.fd);
  return h.hex();
}

// A new or renamed entry is durable only once its folder has been synced too. This is best effort:
// a folder that can't be opened or synced raises no error.
void ordner_syncen(const fs::path& p) {
  Fd f{::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (f.fd >= 0) ::fsync(f.fd);
}

// Fails if the name is already taken, in contrast to ordner_mit_eltern. On return the folder is
// therefore new, and the exclusive file creation inside it meets no leftovers.
void ordner_anlegen(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0) fehler();
}

// Creates the missing levels from the top down. An existing entry is accepted whatever its kind,
// links included, which is why erstellen runs sicherer_pfad over the result. EEXIST is tolerated
// because another process may have created the level in the meantime.
void ordner_mit_eltern(const fs::path& p) {
  std::error_code ec;
  fs::path laufend;
  for (const auto& t : p) {
    laufend /= t;
    if (!fs::exists(fs::symlink_status(laufend, ec))) {
      if (::mkdir(laufend.c_str(), 0700) != 0 && errno != EEXIST) fehler();
    }
  }
}

std::string json_text(const Json& j) {
  util::JsonStyle stil;
  stil.indent = 2;
  stil.ensure_ascii = false;
  return util::dumps(j, stil);
}

// A JSON file replaced atomically: a new sibling ".<name>.<uuid>.neu",
// synced, then renamed over the target; the folder is synced.
void json_ersetzen(const fs::path& ziel, const Json& j) {
  // The temporary file lies in the target's own folder and so on the same file system, which
  // rename needs to replace the target in one step. Readers see either the old or the new content.
  fs::path tmp = ziel.parent_path() / ("." + ziel.filename().string() + "." + neue_kennung() + ".neu");
  try {
    neu_schreiben(tmp, json_text(j));
    if (::rename(tmp.c_str(), ziel.c_str()) != 0) fehler();
    ordner_syncen(ziel.parent_path());
  } catch (...) {
    // After a successful rename the temporary name no longer exists, and removing it again does
    // nothing.
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

// Both paths must be on one file system, since rename fails across two. An existing target file is
// replaced. If the folders differ, both are synced: one gained an entry, the other lost one.
void ersetzen(const fs::path& von, const fs::path& nach) {
  if (::rename(von.c_str(), nach.c_str()) != 0) fehler();
  ordner_syncen(nach.parent_path());
  if (von.parent_path() != nach.parent_path()) ordner_syncen(von.parent_path());
}

// ---------------------------------------------------------------- database

void integritaet(const fs::path& datei) {
  auto c = db::connect_readonly(datei);
  auto rows = c.query("PRAGMA integrity_check");
  if (rows.size() != 1 || rows[0][0].as_text() != "ok") fehler();
  if (!c.query("PRAGMA foreign_key_check").empty()) fehler();
}

// Sorting by name gives the tables a fixed order, from which exportieren derives the numbers of
// its file names.
std::vector<std::string> tabellen(db::Connection& c) {
  std::vector<std::string> namen;
  for (const auto& z : c.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    namen.push_back(z[0].as_text());
  return namen;
}

// A table that doesn't exist counts as 0 rows, so databases without invoices can be counted as
// well. The name is put into the SQL text and must come from the schema or a literal, as it does
// at the callers.
std::int64_t zeilen_von(db::Connection& c, const std::string& tabelle) {
  if (!c.table_exists(tabelle)) return 0;
  return c.scalar("SELECT COUNT(*) FROM \"" + tabelle + "\"").as_int();
}

// One reference from a database row to a file on disk. pfad is the text as stored, quelle the path
// resolved from it, and endung the suffix for the copy. Without a digest the copy can't be
// compared with an expected value.
struct Original {
  std::string tabelle;
  std::int64_t id = 0;
  std::string spalte;
  std::string pfad;
  std::optional<std::string> digest;
  fs::path quelle;
  std::string endung;
};

// Lower-cases the suffix and admits a short list: "Scan.PDF" gives ".pdf", while "notes.docx" and
// a name without a suffix give ".bin".
std::string endung_von(const std::string& pfad) {
  std::string e = fs::path(pfad).extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::set<std::string> bekannt = {".pdf", ".png", ".jpg", ".jpeg", ".tiff", ".txt", ".xml"};
  return bekannt.count(e) ? e : ".bin";
}

// Stored paths come in two forms. An absolute one is used as it stands if it contains no ".."; a
// relative one must pass relativ_zulaessig and is placed below data_dir. Either way the result
// must be a regular file reached without links, otherwise the whole run stops.
fs::path quelle_von(const fs::path& data_dir, const std::string& pfad) {
  fs::path p(pfad);
  if (p.is_absolute()) {
    if (hat_punktpunkt(p)) fehler();
  } else {
    if (!relativ_zulaessig(pfad)) fehler();
    p = data_dir / p;
  }
  sicherer_pfad(p, false);
  return p;
}

// The order of this list matters to callers: erstellen keeps its copies at the same index, and
// exportieren pairs the two by position.
std::vector<Original> originale(db::Connection& c, const fs::path& data_dir) {
  std::vector<Original> liste;
  if (c.column_exists("documents", "stored_path")) {
    // Without a digest column the query selects NULL in its place, so the rows keep the same shape
    // and the digest stays unset.
    bool mit_digest = c.column_exists("documents", "sha256");
    for (const auto& z : c.query(std::string("SELECT id, stored_path, ") + (mit_digest ? "sha256" : "NULL") +
                                 " FROM documents ORDER BY id")) {
      Original o{"documents", z[0].as_int(), "stored_path", z[1].as_text(), z[2].opt_text(), {}, {}};
      // A document row without a path stops the run, whereas invoices with an empty path are
      // filtered out by their query below.
      if (o.pfad.empty()) fehler();
      liste.push_back(std::move(o));
    }
  }
  if (c.table_exists("rechnungen")) {
    bool mit_digest = c.column_exists("rechnungen", "pdf_sha256");
    // An invoice can contribute two entries. If row 7 fills both columns, two originals with id 7
    // arise, both with the value of pdf_sha256, and both copies are later linked under that
    // invoice.
    for (const char* spalte : {"datei", "pdf_pfad"}) {
      if (!c.column_exists("rechnungen", spalte)) continue;
      for (const auto& z : c.query(std::string("SELECT id, ") + spalte + ", " + (mit_digest ? "pdf_sha256" : "NULL") +
                                   " FROM rechnungen WHERE COALESCE(" + spalte + ", '') <> '' ORDER BY id")) {
        liste.push_back({"rechnungen", z[0].as_int(), spalte, z[1].as_text(), z[2].opt_text(), {}, {}});
      }
    }
    // Invoices in one of these three statuses that point to no document must have at least one
    // file of their own; otherwise the archive would lack their original, and the run stops.
    if (c.column_exists("rechnungen", "document_id") && c.column_exists("rechnungen", "status")) {
      std::set<std::int64_t> mit_datei;
      for (const auto& o : liste)
        if (o.tabelle == "rechnungen") mit_datei.insert(o.id);
      for (const auto& z : c.query("SELECT id FROM rechnungen WHERE document_id IS NULL AND status IN "
                                   "('wird_gestellt', 'gestellt', 'storniert')"))
        if (!mit_datei.count(z[0].as_int())) fehler();
    }
  }
  // Paths are resolved after the queries. A single original that is absent or not a regular file
  // ends the whole collection.
  for (auto& o : liste) {
    o.quelle = quelle_von(data_dir, o.pfad);
    o.endung = endung_von(o.pfad);
    // An empty digest text means the same as NULL, namely nothing to compare with.
    if (o.digest && o.digest->empty()) o.digest.reset();
  }
  return liste;
}

// ---------------------------------------------------------------- stock alone

bool wahrhaft(const Json& v) {
  // Empty strings, arrays and objects, zero and null count as not set. A non-empty string counts
  // as set whatever it says, so the text "false" is true here.
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// Looks for signs of a shared stock at this level and in nested objects: {"a": {"modus":
// "shared"}} is found through the recursive call. Keys such as "shared" count only with a set
// value, so shared = false is no sign.
bool teilungszeichen(const Json& j) {
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if ((k == "shared" || k == "sync" || k == "sync_dir" || k == "shared_dir" || k == "verbund") && wahrhaft(v))
      return true;
    if ((k == "mode" || k == "modus" || k == "betriebsart") && v.is_string() &&
        (v.get<std::string>() == "shared" || v.get<std::string>() == "verbund"))
      return true;
    if (teilungszeichen(v)) return true;
  }
  return false;
}

// Turns the parsed TOML into JSON so that teilungszeichen can search the config file with the same
// rules as the loaded settings. A value that fits none of the four scalar types, such as a date,
// becomes null.
Json toml_json(const toml::node& n) {
  if (auto* t = n.as_table()) {
    Json o = Json::object();
    for (const auto& [k, v] : *t) o[std::string(k.str())] = toml_json(v);
    return o;
  }
  if (auto* a = n.as_array()) {
    Json l = Json::array();
    for (const auto& v : *a) l.push_back(toml_json(v));
    return l;
  }
  if (auto v = n.value<bool>()) return *v;
  if (auto v = n.value<std::int64_t>()) return *v;
  if (auto v = n.value<double>()) return *v;
  if (auto v = n.value<std::string>()) return *v;
  return nullptr;
}

// Accepts a stock only if four places show no sharing: verbund.json, the device table, the loaded
// settings and the raw config.toml. The first two raise GETEILT, the others the general sentence.
// erstellen calls this for the live database and again for the snapshot.
void allein_pruefen(const config::Settings& settings, db::Connection& c) {
  const fs::path verbund = settings.data_dir / "verbund.json";
  if (existiert_ohne_folgen(verbund)) {
    Json j;
    try {
      j = util::loads(sicher_text(verbund));
    } catch (const ArchivFehler&) {
      // Errors from the file reading keep their own sentence. Without this clause the next one
      // would catch them too and turn them into GETEILT.
      throw;
    } catch (const std::exception&) {
      // Content that can't be parsed is treated as shared, since its absence of a secret can't be
      // shown.
      fehler(GETEILT);
    }
    if (!j.is_object()) fehler(GETEILT);
    if ((j.contains("geheimnis") && wahrhaft(j["geheimnis"])) || (j.contains("shared") && wahrhaft(j["shared"])))
      fehler(GETEILT);
  }
  // A device row with selbst = 0 is enough to refuse; a table holding just rows with other values
  // passes.
  if (c.table_exists("verbund_geraete") && c.column_exists("verbund_geraete", "selbst") &&
      c.query_one("SELECT 1 FROM verbund_geraete WHERE selbst = 0 LIMIT 1"))
    fehler(GETEILT);
  if (teilungszeichen(config::to_json(settings))) fehler();
  const fs::path cfg = settings.data_dir / "config.toml";
  if (existiert_ohne_folgen(cfg)) {
    try {
      auto tabelle = toml::parse(sicher_text(cfg));
      if (teilungszeichen(toml_json(tabelle))) fehler();
    } catch (const toml::parse_error&) {
      fehler();
    }
  }
}

// ---------------------------------------------------------------- export

std::string html(std::string_view s) { return util::html_escape(s); }

// Works byte by byte, so a multi-byte character becomes several escapes: "ü" in UTF-8 is turned
// into "%C3%BC" and a space into "%20". The slash stays, because whole relative paths are passed
// in.
std::string url(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string o;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') o += static_cast<char>(c);
    else {
      o += '%';
      o += hex[c >> 4];
      o += hex[c & 15];
    }
  }
  return o;
}

// A spreadsheet could take text that begins with one of these characters for a formula, so an
// apostrophe is put in front: "=A1" becomes "'=A1". Plain numbers are exempt, which keeps a
// negative amount such as "-12,50" a number.
std::string csv_zelle(const std::string& s, char trenner) {
  static const util::Regex zahl(R"(-?\d+(,\d+)?)");
  std::string v = s;
  if (!v.empty() && !zahl.fullmatch(v) && std::string_view("=+-@\t\r").find(v[0]) != std::string_view::npos)
    v = "'" + v;
  return util::csv_feld(v, trenner);
}

std::string csv_zeile(const std::vector<std::string>& zellen, char trenner) {
  std::string z;
  for (std::size_t i = 0; i < zellen.size(); ++i) z += (i ? std::string(1, trenner) : "") + csv_zelle(zellen[i], trenner);
  return z + "\r\n";
}

// The raw table export leaves out the apostrophe of csv_zelle, so that cell contents stay as they
// are in the database.
std::string roh_csv_zelle(const std::string& v) { return util::csv_feld(v, ','); }

// Padding to three digits guarantees a digit before the comma: 5 becomes "005" and then "0,05".
// For -1234 the sign is set aside first, giving "-12,34".
std::string betrag_text(std::int64_t cents) {
  std::string s = std::to_string(cents < 0 ? -cents : cents);
  while (s.size() < 3) s = "0" + s;
  return (cents < 0 ? "-" : "") + s.substr(0, s.size() - 2) + "," + s.substr(s.size() - 2);
}

// Uses the first seven characters, so "2024-03-15" is passed on as "2024-03". The argument must be
// a date in that form.
std::string monat(const std::string& iso) {
  return datumstext::monat_jahr(std::string_view(iso).substr(0, 7), datumstext::Sprache::aktuell);
}

// One document as the page and belege.csv show it. datum is empty unless the stored text has the
// form YYYY-MM-DD, waehrung is filled only together with cents, and original is the path of the
// copy relative to the archive folder.
struct Zeile {
  std::int64_t id;
  std::string datum, partner, text, art, waehrung, datei, original;
  std::optional<std::int64_t> cents;
  bool papierkorb = false;
};

// One invoice with its texts already translated; originale holds relative paths and may be empty.
struct Rechnungszeile {
  std::string nummer, datum, art, status;
  std::vector<std::string> originale;
};

// The style sheet is embedded in the page, whose content policy forbids loading anything from
// elsewhere.
const char* STIL = R"CSS(body{margin:0;background:#f6f5f1;color:#1c1b19;font:15px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif}
main{max-width:1120px;margin:0 auto;padding:40px 24px 64px;display:grid;gap:28px}
a{color:#1f5fbf}a:hover{color:#143f80}
.marke{font-size:13px;color:#5b5a55}h1{margin:4px 0;font-size:26px}
.kopf{display:flex;justify-content:space-between;align-items:flex-start;gap:16px;flex-wrap:wrap}
.geprueft{background:#e3efe6;color:#1d5a32;font-size:13px;font-weight:600;border-radius:999px;padding:4px 12px}
.kacheln{display:grid;grid-template-columns:repeat(auto-fit,minmax(200px,1fr));gap:12px}
.kachel,.kasten,.hinweis{background:#fff;border:1px solid #e3e1da;border-radius:12px}
.kachel{padding:14px 16px}.kachel b{display:block;font-size:24px;font-weight:600}.kachel small{color:#5b5a55}
.kasten,.hinweis{padding:18px 20px}
.knopf{display:inline-flex;align-items:center;min-height:40px;padding:0 14px;border:1px solid #cfccc3;border-radius:8px;text-decoration:none;margin-right:8px}
.knopf.voll{background:#1c1b19;color:#fff;border-color:#1c1b19}
.jahre a{display:inline-block;border:1px solid #cfccc3;border-radius:999px;padding:2px 10px;margin:0 6px 6px 0;text-decoration:none}
.liste{background:#fff;border:1px solid #e3e1da;border-radius:12px;overflow-x:auto}
table{border-collapse:collapse;width:100%}th{font-size:12px;color:#5b5a55;text-align:left}
th,td{padding:10px 12px;border-bottom:1px solid #e3e1da;vertical-align:top}
tr.monat td{background:#faf9f6;font-size:12px;font-weight:600;color:#5b5a55}
.art{background:#f0eee8;border-radius:6px;font-size:12px;padding:1px 6px;margin-right:4px}
.zahl{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
.leer{border:1px dashed #cfccc3;border-radius:12px;padding:18px 20px}
.roh table{font:12px ui-monospace,monospace}.roh td{max-width:420px;word-break:break-all}
small.text{display:block;color:#5b5a55}
)CSS";

// Everything seite needs for the page. belege must be sorted newest first with undated entries at
// the end, and tabellen and tabellen_dateien belong together by index.
struct Export {
  std::vector<Zeile> belege;
  std::vector<Rechnungszeile> rechnungen;
  std::vector<std::pair<std::string, std::int64_t>> tabellen;  // name, rows
  std::vector<std::string> tabellen_dateien;                    // stem per table
  std::size_t originale = 0;
  std::string db_name = "fendrel.sqlite";
};

std::string seite(const Export& e, const std::string& kennung) {
  const std::string sprache = i18n::aktuell().empty() ? "de" : i18n::aktuell();
  // Both helpers escape after translating, and f also after inserting its values, so their results
  // can go into the markup as they are. Other texts need html() at the place of use.
  auto t = [](std::string_view s) { return html(i18n::gettext(s)); };
  auto f = [](std::string_view s, const Json& w) { return html(i18n::formatieren(i18n::gettext(s), w)); };
  const std::time_t jetzt = std::time(nullptr);
  const std::string datum = util::lokale_zeit("%d.%m.%Y", jetzt), zeit = util::lokale_zeit("%H:%M", jetzt);

  std::size_t ohne_datum = 0;
  std::string von, bis;
  std::vector<std::pair<std::string, std::size_t>> jahre;
  // Relies on the order of belege: the first dated entry supplies bis and the last one von. With
  // 2024-05-02, 2024-01-10 and 2023-12-30 the period runs from 2023-12-30 to 2024-05-02, and jahre
  // becomes 2024 with 2 and 2023 with 1.
  for (const auto& b : e.belege) {
    if (b.datum.empty()) {
      ++ohne_datum;
      continue;
    }
    if (bis.empty()) bis = b.datum;
    von = b.datum;
    std::string j = b.datum.substr(0, 4);
    if (jahre.empty() || jahre.back().first != j) jahre.push_back({j, 0});
    ++jahre.back().second;
  }
  // status already holds the translated text, so drafts are recognised by comparing with the
  // translation of "Entwurf".
  std::size_t gestellt = 0;
  for (const auto& r : e.rechnungen)
    if (r.status != i18n::gettext("Entwurf")) ++gestellt;

  std::string s = "<!DOCTYPE html>\n<html lang=\"" + html(sprache) + "\">\n<head>\n<meta charset=\"utf-8\">\n";
  s += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // Blocks scripts and loaded resources when the page is opened from disk; inline styles stay
  // allowed because the style sheet stands in the page itself.
  s += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
       "base-uri 'none'; form-action 'none'\">\n";
  s += "<title>" + t("Bestandsarchiv") + "</title>\n<style>" + std::string(STIL) + "</style>\n</head>\n<body><main>\n";
  s += "<header class=\"kopf\"><div><div class=\"marke\">fendrel · " + t("Bestandsarchiv") + "</div><h1>" +
       f("Archiv vom %(datum)s", {{"datum", datum}}) + "</h1><div>" +
       f("Erstellt um %(zeit)s · Kennung %(kennung)s", {{"zeit", zeit}, {"kennung", kennung.substr(0, 8)}}) +
       "</div></div><span class=\"geprueft\">" + t("Bei der Erstellung vollständig geprüft") + "</span></header>\n";
  s += "<section class=\"kacheln\">";
  s += "<div class=\"kachel\">" + t("Belege") + "<b>" + std::to_string(e.belege.size()) + "</b>" +
       (ohne_datum ? "<small>" + f("davon %(n)s ohne Datum", {{"n", ohne_datum}}) + "</small>" : "") + "</div>";
  s += "<div class=\"kachel\">" + t("Zeitraum") + "<b>" +
       (von.empty() ? "" : f("%(von)s bis %(bis)s", {{"von", monat(von)}, {"bis", monat(bis)}})) + "</b></div>";
  s += "<div class=\"kachel\">" + t("Ausgestellte Rechnungen") + "<b>" + std::to_string(gestellt) + "</b></div>";
  s += "<div class=\"kachel\">" + t("Originaldateien") + "<b>" + std::to_string(e.originale) + "</b><small>" +
       t("unverändert kopiert") + "</small></div></section>\n";
  s += "<section class=\"hinweis\"><p>" +
       t("Diese Seite funktioniert ohne fendrel, in jedem Browser. Ein Klick auf einen Beleg öffnet das Original.") +
       "</p>";
  // The links appear under the same conditions under which exportieren writes the two CSV files,
  // so they don't lead nowhere.
  if (!e.belege.empty()) s += "<a class=\"knopf voll\" href=\"belege.csv\">" + t("Belege als CSV") + "</a>";
  if (!e.rechnungen.empty()) s += "<a class=\"knopf\" href=\"rechnungen.csv\">" + t("Rechnungen als CSV") + "</a>";
  s += "</section>\n<section><h2>" + t("Belege") + "</h2>\n";
  if (e.belege.empty()) {
    s += "<p class=\"leer\">" + t("In diesem Archiv sind keine Belege.") + "</p>";
  } else {
    if (jahre.size() > 1 || ohne_datum) {
      s += "<p class=\"jahre\">";
      for (const auto& [j, n] : jahre) s += "<a href=\"#j" + j + "\">" + j + " · " + std::to_string(n) + "</a>";
      if (ohne_datum) s += "<a href=\"#ohne\">" + t("Ohne Datum") + " · " + std::to_string(ohne_datum) + "</a>";
      s += "</p>";
    }
    s += "<div class=\"liste\"><table><thead><tr><th>" + t("Datum") + "</th><th>" + t("Geschäftspartner") + "</th><th>" +
         t("Art") + "</th><th class=\"zahl\">" + t("Betrag") + "</th><th>" + t("Original") + "</th></tr></thead><tbody>";
    // gruppe starts empty, so the first row opens a group. A heading row is added when the month
    // changes, and the year anchor goes on the first month of a year: for 2024-05, 2024-01 and
    // 2023-12 the anchors are j2024 on the first and j2023 on the third. This keeps the ids unique
    // and matches the jump links above.
    std::string gruppe, jahr_gesehen;
    for (const auto& b : e.belege) {
      std::string g = b.datum.empty() ? "ohne" : b.datum.substr(0, 7);
      if (g != gruppe) {
        gruppe = g;
        std::string anker;
        if (g == "ohne") anker = " id=\"ohne\"";
        else if (b.datum.substr(0, 4) != jahr_gesehen) {
          jahr_gesehen = b.datum.substr(0, 4);
          anker = " id=\"j" + jahr_gesehen + "\"";
        }
        s += "<tr class=\"monat\"" + anker + "><td colspan=\"5\">" +
             (g == "ohne" ? t("Ohne Datum") : html(monat(b.datum))) + "</td></tr>";
      }
      s += "<tr><td>" + html(reports::fmt_date(b.datum)) + "</td><td>" + html(b.partner) +
           (b.text.empty() ? "" : "<small class=\"text\">" + html(b.text) + "</small>") + "</td><td>" +
           (b.art.empty() ? "" : "<span class=\"art\">" + html(b.art) + "</span>") +
           (b.papierkorb ? "<span class=\"art\">" + t("Papierkorb") + "</span>" : "") + "</td><td class=\"zahl\">" +
           (b.cents ? html(reports::fmt_cents(b.cents, b.waehrung)) : "") + "</td><td>" +
           (b.original.empty() ? html(b.datei)
                               : "<a href=\"" + html(url(b.original)) + "\">" + html(b.datei) + "</a>") +
           "</td></tr>";
    }
    s += "</tbody></table></div>";
  }
  s += "</section>\n<section><h2>" + t("Ausgestellte Rechnungen") + "</h2>\n";
  if (e.rechnungen.empty()) {
    s += "<p class=\"leer\">" + t("In diesem Archiv sind keine ausgestellten Rechnungen.") + "</p>";
  } else {
    s += "<div class=\"liste\"><table><thead><tr><th>" + t("Nummer") + "</th><th>" + t("Datum") + "</th><th>" +
         t("Art") + "</th><th>" + t("Status") + "</th><th>" + t("Original") + "</th></tr></thead><tbody>";
    for (const auto& r : e.rechnungen) {
      std::string links;
      for (const auto& o : r.originale)
        links += (links.empty() ? "" : " ") + std::string("<a href=\"") + html(url(o)) + "\">" +
                 html(fs::path(o).filename().string()) + "</a>";
      s += "<tr><td>" + html(r.nummer) + "</td><td>" + html(reports::fmt_date(r.datum)) + "</td><td>" + html(r.art) +
           "</td><td>" + html(r.status) + "</td><td>" + links + "</td></tr>";
    }
    s += "</tbody></table></div>";
  }
  s += "</section>\n<details class=\"kasten roh\"><summary>" + t("Technische Daten für Fachleute") + "</summary><p>" +
       t("Vollständige Datenbank") + ": <a href=\"" + html(url(e.db_name)) + "\">" + html(e.db_name) + "</a></p>";
  for (std::size_t i = 0; i < e.tabellen.size(); ++i) {
    const auto& [name, n] = e.tabellen[i];
    // The stem consists of digits only and therefore goes into the links without escaping.
    const auto& stamm = e.tabellen_dateien[i];
    s += "<details><summary>" + html(name) + " · " + std::to_string(n) + "</summary><p><a href=\"tabellen/" + stamm +
         ".csv\">CSV</a> <a href=\"tabellen/" + stamm + ".json\">JSON</a></p></details>";
  }
  s += "</details>\n<footer>" + t("Jede Datei dieses Ordners ist mit SHA-256 in manifest.json verzeichnet.") +
       "</footer>\n</main></body>\n</html>\n";
  return s;
}

// NULL and empty text look the same in the CSV; the JSON file beside it keeps them apart. Binary
// content becomes a small JSON object with its base64 text.
std::string wert_text(const db::Wert& w) {
  if (w.is_null()) return "";
  if (w.art() == db::Wert::Art::blob) return util::dumps(Json{{"base64", util::base64(w.bytes())}});
  return w.as_text();
}

// Keeps the storage class of the value, so integers, floating-point numbers and NULL can be told
// apart in the JSON export.
Json wert_json(const db::Wert& w) {
  switch (w.art()) {
    case db::Wert::Art::null: return nullptr;
    case db::Wert::Art::integer: return w.as_int();
    case db::Wert::Art::real: return w.as_double();
    case db::Wert::Art::text: return w.as_text();
    case db::Wert::Art::blob: return Json{{"base64", util::base64(w.bytes())}};
  }
  return nullptr;
}

// Writes the readable part of the archive into a folder that must not yet contain these files.
// kopien[i] has to be the copy of orig[i]. The page comes last because it shows the row counts
// gathered while the tables are written.
void exportieren(db::Connection& c, const fs::path& archiv, const std::vector<Original>& orig,
                 const std::vector<std::string>& kopien, const std::string& kennung) {
  Export e;
  e.originale = orig.size();
  // Maps table and row id to the copies. The value is a list because an invoice may have one file
  // per path column.
  std::map<std::pair<std::string, std::int64_t>, std::vector<std::string>> kopie_von;
  for (std::size_t i = 0; i < orig.size(); ++i) kopie_von[{orig[i].tabelle, orig[i].id}].push_back(kopien[i]);

  // Documents with their extraction.
  std::map<std::string, std::string> eigene;
  // The labels are optional. If they can't be loaded, the map stays empty and such types get a
  // name derived from their identifier further down.
  try {
    eigene = belegtypen::labels(c);
  } catch (const std::exception&) {
  }
  static const util::Regex iso(R"(\d{4}-\d{2}-\d{2})");
  std::vector<Zeile> datiert, undatiert;
  // The left join keeps documents without an extraction; their extraction columns are NULL, and
  // they appear without date, type and amount.
  for (const auto& z : c.query(
           "SELECT d.id, d.file_name, d.deleted_at, e.document_type, e.supplier, e.customer, e.description, "
           "e.document_date, e.gross_amount_cents, e.currency FROM documents d LEFT JOIN extractions e ON "
           "e.document_id = d.id ORDER BY d.id")) {
    Zeile b;
    b.id = z[0].as_int();
    b.datei = z[1].as_text();
    b.papierkorb = !z[2].is_null() && !z[2].as_text().empty();
    std::string typ = z[3].as_text();
    // The partner is the other side of the transaction: the customer for an outgoing invoice, the
    // supplier for other types.
    b.partner = typ == "OUTGOING_INVOICE" ? z[5].as_text() : z[4].as_text();
    b.text = z[6].as_text();
    std::string d = z[7].as_text();
    // Tests the shape alone. "2024-3-5" doesn't match, so such a document is listed among the
    // undated ones.
    if (iso.fullmatch(d)) b.datum = d;
    if (!typ.empty()) {
      // Three sources in order: the built-in label, which is translated, then a label stored in
      // the database, then a name formed from the identifier.
      if (auto l = typlabels::type_label(typ)) b.art = i18n::gettext(*l);
      else if (eigene.count(typ)) b.art = eigene[typ];
      else b.art = belegtypen::name_aus_kennung(typ);
    }
    // An amount counts only if it is stored as an integer. Otherwise cents stays unset, and the
    // page and the CSV leave the cell empty instead of showing zero.
    if (z[8].art() == db::Wert::Art::integer) {
      b.cents = z[8].as_int();
      b.waehrung = z[9].as_text().empty() ? "EUR" : z[9].as_text();
    }
    if (auto it = kopie_von.find({"documents", b.id}); it != kopie_von.end()) b.original = it->second.front();
    (b.datum.empty() ? undatiert : datiert).push_back(std::move(b));
  }
  // Newest first. Dates in this form sort correctly as text, and on equal dates the higher id
  // leads. seite depends on this order for the period, the years and the month groups.
  std::stable_sort(datiert.begin(), datiert.end(), [](const Zeile& a, const Zeile& b) {
    return a.datum != b.datum ? a.datum > b.datum : a.id > b.id;
  });
  e.belege = std::move(datiert);
  // Undated documents follow in ascending id order and form the single group at the end of the
  // page.
  e.belege.insert(e.belege.end(), undatiert.begin(), undatiert.end());

  if (c.table_exists("rechnungen") && c.column_exists("rechnungen", "status")) {
    static const std::map<std::string, std::string> ARTEN = {
        {"rechnung", "Rechnung"}, {"storno", "Storno"}, {"angebot", "Angebot"}, {"mahnung", "Mahnung"}};
    static const std::map<std::string, std::string> STATUS = {
        {"wird_gestellt", "wird gestellt"}, {"gestellt", "gestellt"}, {"storniert", "storniert"}, {"entwurf", "Entwurf"}};
    for (const auto& z : c.query("SELECT id, COALESCE(nummer, ''), COALESCE(datum, ''), art, status FROM rechnungen "
                                 "ORDER BY datum DESC, id DESC")) {
      auto it = kopie_von.find({"rechnungen", z[0].as_int()});
      bool entwurf = z[4].as_text() == "entwurf";
      // A draft is listed only if a file of it was copied.
      if (entwurf && it == kopie_von.end()) continue;
      Rechnungszeile r;
      r.nummer = z[1].as_text();
      r.datum = z[2].as_text();
      auto a = ARTEN.find(z[3].as_text());
      // An unknown kind or status is shown as it is stored, so the row isn't lost.
      r.art = a != ARTEN.end() ? i18n::gettext(a->second) : z[3].as_text();
      auto st = STATUS.find(z[4].as_text());
      r.status = st != STATUS.end() ? i18n::gettext(st->second) : z[4].as_text();
      if (it != kopie_von.end()) r.originale = it->second;
      e.rechnungen.push_back(std::move(r));
    }
  }

  if (!e.belege.empty()) {
    std::string csv = csv_zeile({i18n::gettext("Datum"), i18n::gettext("Geschäftspartner"), i18n::gettext("Art"),
                                 i18n::gettext("Beschreibung"), i18n::gettext("Betrag"), i18n::gettext("Währung"),
                                 i18n::gettext("Original"), i18n::gettext("Papierkorb")},
                                ';');
    for (const auto& b : e.belege)
      csv += csv_zeile({b.datum, b.partner, b.art, b.text, b.cents ? betrag_text(*b.cents) : "",
                        b.cents ? b.waehrung : "", b.original, b.papierkorb ? "x" : ""},
                       ';');
    neu_schreiben(archiv / "belege.csv", csv);
  }
  if (!e.rechnungen.empty()) {
    std::string csv = csv_zeile({i18n::gettext("Nummer"), i18n::gettext("Datum"), i18n::gettext("Art"),
                                 i18n::gettext("Status"), i18n::gettext("Original")},
                                ';');
    for (const auto& r : e.rechnungen) {
      std::string o;
      for (const auto& p : r.originale) o += (o.empty() ? "" : " ") + p;
      csv += csv_zeile({r.nummer, r.datum, r.art, r.status, o}, ';');
    }
    neu_schreiben(archiv / "rechnungen.csv", csv);
  }

  ordner_anlegen(archiv / "tabellen");
  auto namen = tabellen(c);
  // At least three digits, more once there are 1000 tables or more: with 12 tables the eighth has
  // index 7 and gets the stem "007". Numbered stems keep table names out of the file names.
  std::size_t stellen = std::max<std::size_t>(3, std::to_string(namen.size()).size());
  for (std::size_t i = 0; i < namen.size(); ++i) {
    std::string stamm = std::to_string(i);
    stamm = std::string(stellen - std::min(stellen, stamm.size()), '0') + stamm;
    auto stmt = c.prepare("SELECT * FROM \"" + namen[i] + "\"");
    Json spalten = Json::array(), zeilen = Json::array();
    for (int k = 0; k < stmt.column_count(); ++k) spalten.push_back(stmt.column_name(k));
    std::string csv;
    {
      std::string kopf;
      for (int k = 0; k < stmt.column_count(); ++k) kopf += (k ? "," : "") + roh_csv_zelle(stmt.column_name(k));
      csv = kopf + "\r\n";
    }
    std::int64_t n = 0;
    // One pass feeds both formats, so rows and columns have the same order in them. The whole
    // table is held in memory until both files are written.
    while (stmt.step()) {
      Json zeile = Json::array();
      std::string z;
      for (int k = 0; k < stmt.column_count(); ++k) {
        auto w = stmt.get(k);
        zeile.push_back(wert_json(w));
        z += (k ? "," : "") + roh_csv_zelle(wert_text(w));
      }
      zeilen.push_back(std::move(zeile));
      csv += z + "\r\n";
      ++n;
    }
    neu_schreiben(archiv / "tabellen" / (stamm + ".json"),
                  json_text(Json{{"tabelle", namen[i]}, {"spalten", spalten}, {"zeilen", zeilen}}));
    neu_schreiben(archiv / "tabellen" / (stamm + ".csv"), csv);
    e.tabellen.push_back({namen[i], n});
    e.tabellen_dateien.push_back(stamm);
  }
  neu_schreiben(archiv / "index.html", seite(e, kennung));
}

// ---------------------------------------------------------------- prepared stock

void vorbereiten(const config::Settings& settings, db::Connection& snap, const fs::path& ordner) {
  // The rows are copied into a freshly migrated database, so the snapshot must have the schema
  // version that this program creates.
  if (snap.scalar("PRAGMA user_version").as_int() != db::schema_version()) fehler();
  const fs::path neu = ordner / "fendrel.sqlite";
  {
    auto c = db::connect(neu);
    migrationsdienste::migrate(c);
    db::Transaktion t(c);
    for (auto tabelle : NUMMERNTABELLEN) {
      std::string name(tabelle);
      if (!snap.table_exists(name) || !c.table_exists(name)) continue;
      // The columns are listed by name, so the two tables may order them differently. For id and
      // nummer the lists become "id", "nummer" and ?, ?.
      auto spalten = snap.columns(name);
      std::string liste, platz;
      for (const auto& s : spalten) {
        liste += (liste.empty() ? "\"" : ", \"") + s + "\"";
        platz += platz.empty() ? "?" : ", ?";
      }
      auto ziel = c.prepare("INSERT INTO \"" + name + "\" (" + liste + ") VALUES (" + platz + ")");
      for (const auto& z : snap.query("SELECT " + liste + " FROM \"" + name + "\"")) {
        ziel.reset();
        // Bind positions start at 1, hence k + 1. rechnung_id is set to NULL because the invoices
        // themselves aren't carried over and the reference would point to no row.
        for (std::size_t k = 0; k < spalten.size(); ++k)
          ziel.bind(static_cast<int>(k + 1), spalten[k] == "rechnung_id" ? db::Wert() : z[k]);
        ziel.step();
      }
    }
    t.commit();
    c.commit();
    // Each invoice number in use must also stand in nummern. Otherwise the new database would hold
    // no record that the number was given out, and the run stops.
    if (snap.table_exists("rechnungen") && snap.column_exists("rechnungen", "nummer") && snap.table_exists("nummern") &&
        snap.column_exists("nummern", "nummer") &&
        snap.query_one("SELECT 1 FROM rechnungen r WHERE COALESCE(r.nummer, '') <> '' AND NOT EXISTS (SELECT 1 FROM "
                       "nummern n WHERE n.nummer = r.nummer) LIMIT 1"))
      fehler();
    // Brings the write-ahead log into the main file and then leaves WAL mode. The single file
    // fendrel.sqlite must be complete on its own, since the swap later copies it without
    // companions.
    c.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    c.execute("PRAGMA journal_mode = DELETE");
  }
  ::chmod(neu.c_str(), 0600);
  integritaet(neu);

  Json j = config::to_json(settings);
  // Overwrites a value only if the section and key exist, so no new keys are introduced. The calls
  // below empty the inbox and mirror paths and the connect values, and switch the two mail options
  // off.
  auto leeren = [&](const char* teil, const char* schluessel, Json wert) {
    if (j.contains(teil) && j[teil].is_object() && j[teil].contains(schluessel)) j[teil][schluessel] = std::move(wert);
  };
  leeren("paths", "inbox", Json::array());
  leeren("paths", "ablage_spiegel", "");
  leeren("mail", "enabled", false);
  leeren("email", "automatisch", false);
  leeren("connect", "kennung", "");
  leeren("connect", "gekoppelt_am", "");
  // The accounts keep their other data; just the receiving flag is turned off where it exists.
  if (j.contains("mail") && j["mail"].contains("accounts") && j["mail"]["accounts"].is_array())
    for (auto& konto : j["mail"]["accounts"])
      if (konto.is_object() && konto.contains("empfang")) konto["empfang"] = false;
  auto neue_einstellungen = config::settings_from_json(j, settings.data_dir);
  neu_schreiben(ordner / "config.toml", config::to_toml(neue_einstellungen));
}

// ---------------------------------------------------------------- trees and manifests

Json baum_hashen(const fs::path& wurzel, const std::set<std::string>& ohne = {}) {
  // Maps names relative to the root, joined with "/", to SHA-256 digests, for example
  // "originale/000000.pdf". Links and special files end the run. Names in ohne are relative to the
  // root too, so "manifest.json" leaves out the one at the top and not one in a subfolder.
  Json dateien = Json::object();
  std::vector<std::pair<std::string, fs::path>> liste;
  // The function calls itself for subfolders and therefore needs a named std::function instead of
  // a plain lambda.
  std::function<void(const fs::path&, const std::string&)> gehen = [&](const fs::path& ordner, const std::string& rel) {
    sicherer_pfad(ordner, true);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ordner, ec)) {
      // symlink_status doesn't follow the link, so a link to a folder is refused rather than
      // entered.
      auto st = fs::symlink_status(e.path());
      std::string name = rel.empty() ? e.path().filename().string() : rel + "/" + e.path().filename().string();
      if (fs::is_symlink(st)) fehler();
      if (fs::is_directory(st)) gehen(e.path(), name);
      else if (fs::is_regular_file(st)) {
        if (!ohne.count(name)) liste.push_back({name, e.path()});
      } else fehler();
    }
    if (ec) fehler();
  };
  gehen(wurzel, "");
  std::sort(liste.begin(), liste.end());
  for (const auto& [name, pfad] : liste) dateien[name] = sicher_hash(pfad);
  return dateien;
}

// Files are synced during the walk, the folders afterwards. Errors are passed over, as in
// ordner_syncen.
void baum_syncen(const fs::path& wurzel) {
  std::vector<fs::path> ordner = {wurzel};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(wurzel, ec), ende; !ec && it != ende; it.increment(ec)) {
    if (it->is_directory()) ordner.push_back(it->path());
    else {
      Fd f{::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
      if (f.fd >= 0) ::fsync(f.fd);
    }
  }
  // More path components means deeper, so subfolders are synced before the folders that contain
  // them: "/a/b/c" with four components comes before "/a/b" with three.
  std::sort(ordner.begin(), ordner.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& o : ordner) ordner_syncen(o);
}

// The width and the offset +00:00 are fixed, as in "2024-03-15T08:30:00+00:00". Such texts sort by
// time, which auflisten uses.
std::string utc_jetzt() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

bool ganzzahl(const Json& v) { return v.is_number_integer() && !v.is_boolean() && v.get<std::int64_t>() >= 0; }

// The full verification of one archive folder; returns its manifest.
Json voll_pruefen(const fs::path& ordner, std::string_view kennung) {
  // Comes before the first disk access, because callers have already made the identifier part of
  // the path.
  if (!kennung_kanonisch(kennung)) fehler();
  sicherer_pfad(ordner, true);
  Json m;
  try {
    m = util::loads(sicher_text(ordner / "manifest.json"));
  } catch (const ArchivFehler&) {
    throw;
  } catch (const std::exception&) {
    fehler();
  }
  static const util::Regex iso(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})?)");
  // contains stands before every access, so an absent key leads to the ordinary error. The id
  // inside must match the requested one, which exposes a folder that was renamed or exchanged.
  if (!m.is_object() || !m.contains("version") || !m["version"].is_number_integer() || m["version"] != 1 ||
      !m.contains("id") || m["id"] != std::string(kennung) || !m.contains("dateien") || !m["dateien"].is_object() ||
      !m["dateien"].contains("index.html") || !m["dateien"].contains("fendrel.sqlite") || !m.contains("erstellt_am") ||
      !m["erstellt_am"].is_string() || !iso.fullmatch(m["erstellt_am"].get<std::string>()) ||
      !m.contains("belege") || !ganzzahl(m["belege"]) || !m.contains("rechnungen") || !ganzzahl(m["rechnungen"]))
    fehler();
  // The names serve as relative paths elsewhere, so they have to keep the same rules as the paths
  // passed to datei.
  for (auto it = m["dateien"].begin(); it != m["dateien"].end(); ++it)
    if (!relativ_zulaessig(it.key()) || !it.value().is_string()) fehler();
  // The comparison is exact in both directions: a changed, an absent and an additional file all
  // fail. manifest.json is left out because it can't contain its own digest.
  if (baum_hashen(ordner, {"manifest.json"}) != m["dateien"]) fehler();
  integritaet(ordner / "fendrel.sqlite");
  auto c = db::connect_readonly(ordner / "fendrel.sqlite");
  // The counts in the manifest must agree with the archived database, as auflisten shows them
  // without opening it.
  if (zeilen_von(c, "documents") != m["belege"].get<std::int64_t>() ||
      zeilen_von(c, "rechnungen") != m["rechnungen"].get<std::int64_t>())
    fehler();
  return m;
}

fs::path archiv_ordner(const config::Settings& s) { return s.data_dir / "archive"; }

// Runs f and replaces any standard exception with the general sentence. The specific reason,
// GETEILT included, goes to the log alone.
template <class F>
auto protokolliert(std::string_view schritt, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    logger()->warn("{} abgebrochen: {}", schritt, e.what());
    throw ArchivFehler(std::string(ALLGEMEIN));
  }
}

}  // namespace

// A random UUID of version 4. Byte 6 gets the version in its upper half, so 0xab becomes 0x4b;
// byte 8 gets the variant bits 10, so 0xff becomes 0xbf. The 32 hex digits are then split
// 8-4-4-4-12.
std::string neue_kennung() {
  std::string b = util::random_bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = util::to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Accepts lower-case digits only and ignores version and variant. A match contains neither slash
// nor dot and can serve as a single folder name.
bool kennung_kanonisch(std::string_view text) {
  static const util::Regex form(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
  return form.fullmatch(std::string(text)).has_value();
}

// Describes which relative names may be joined to a folder: no backslash, NUL, leading slash or
// drive prefix such as "C:", and no empty, "." or ".." component.
bool relativ_zulaessig(std::string_view pfad) {
  if (pfad.empty() || pfad.find('\\') != std::string_view::npos || pfad.find('\0') != std::string_view::npos)
    return false;
  if (pfad.front() == '/') return false;
  if (pfad.size() >= 2 && std::isalpha(static_cast<unsigned char>(pfad[0])) && pfad[1] == ':') return false;
  std::size_t start = 0;
  // The condition includes start equal to the length, so that a trailing slash is noticed: for
  // "a/" the second round starts at 2, finds an empty component and refuses.
  while (start <= pfad.size()) {
    auto ende = pfad.find('/', start);
    auto teil = pfad.substr(start, ende == std::string_view::npos ? std::string_view::npos : ende - start);
    if (teil.empty() || teil == "." || teil == "..") return false;
    if (ende == std::string_view::npos) break;
    start = ende + 1;
  }
  return true;
}

util::Json vorschau(const config::Settings& settings) {
  return protokolliert("Vorprüfung", [&] {
    auto c = db::connect_readonly(settings.db_path());
    allein_pruefen(settings, c);
    // The transaction makes the following queries see one state of the database, even if the
    // program writes to it meanwhile.
    c.execute("BEGIN");
    auto rows = c.query("PRAGMA integrity_check");
    if (rows.size() != 1 || rows[0][0].as_text() != "ok") fehler();
    auto orig = originale(c, settings.data_dir);
    // Compares the stored digests with the files as they are now. erstellen would stop on the same
    // mismatch, but after it had begun to copy.
    for (const auto& o : orig)
      if (o.digest && sicher_hash(o.quelle) != *o.digest) fehler();
    Json tab = Json::object();
    for (const auto& n : tabellen(c)) tab[n] = zeilen_von(c, n);
    Json j = {{"belege", zeilen_von(c, "documents")},
              {"rechnungen", zeilen_von(c, "rechnungen")},
              {"tabellen", tab},
              {"originale", orig.size()}};
    c.execute("COMMIT");
    return j;
  });
}

util::Json erstellen(const config::Settings& settings) {
  const std::string kennung = neue_kennung();
  const std::string vorbereitet = "fendrel-backup-archiv-" + kennung;
  const fs::path archive = archiv_ordner(settings);
  const fs::path backups = settings.backups_dir();
  // Work takes place under a leading dot and the ending ".unfertig". Such names fail
  // kennung_kanonisch, so auflisten passes over an archive that is still being built.
  const fs::path archiv_tmp = archive / ("." + kennung + ".unfertig");
  const fs::path vor_tmp = backups / ("." + vorbereitet + ".unfertig");
  // Folders to remove on failure: index 0 is the archive, index 1 the prepared stock. After a
  // rename the entry is changed to the new path, so the cleanup finds the folder under its current
  // name.
  std::vector<fs::path> angelegt;
  try {
    {
      // Refuses a shared stock before anything is created. The block closes this connection before
      // the copy begins.
      auto live = db::connect_readonly(settings.db_path());
      allein_pruefen(settings, live);
    }
    ordner_mit_eltern(archive);
    ordner_mit_eltern(backups);
    sicherer_pfad(archive, true);
    sicherer_pfad(backups, true);
    ordner_anlegen(archiv_tmp);
    angelegt.push_back(archiv_tmp);
    ordner_anlegen(vor_tmp);
    angelegt.push_back(vor_tmp);

    const fs::path snapshot = archiv_tmp / "fendrel.sqlite";
    // From here on rows, counts and file references are read from the copy, so the export and the
    // manifest describe the same state while the live database may move on.
    db::online_kopie(settings.db_path(), snapshot);
    ::chmod(snapshot.c_str(), 0600);

    auto snap = db::connect_readonly(snapshot);
    integritaet(snapshot);
    allein_pruefen(settings, snap);
    auto orig = originale(snap, settings.data_dir);

    std::vector<std::string> kopien;
    Json manifest_orig = Json::array();
    if (!orig.empty()) ordner_anlegen(archiv_tmp / "originale");
    for (std::size_t i = 0; i < orig.size(); ++i) {
      std::string nr = std::to_string(i);
      // Pads to six digits, so index 12 becomes "000012"; a longer number stays as it is. Numbered
      // names avoid clashes between originals with the same file name.
      nr = std::string(6 - std::min<std::size_t>(6, nr.size()), '0') + nr;
      std::string rel = "originale/" + nr + orig[i].endung;
      std::string sha = sicher_kopieren(orig[i].quelle, archiv_tmp / rel);
      // The digest is that of the bytes just written, so this covers both the source and the copy.
      // Originals without a stored digest are accepted, and their new digest goes into the
      // manifest.
      if (orig[i].digest && sha != *orig[i].digest) fehler();
      kopien.push_back(rel);
      manifest_orig.push_back({{"tabelle", orig[i].tabelle},
                               {"id", orig[i].id},
                               {"spalte", orig[i].spalte},
                               {"pfad", orig[i].pfad},
                               {"sha256", sha},
                               {"datei", rel}});
    }
    const fs::path cfg = settings.data_dir / "config.toml";
    if (existiert_ohne_folgen(cfg)) sicher_kopieren(cfg, archiv_tmp / "config.toml");

    exportieren(snap, archiv_tmp, orig, kopien, kennung);
    vorbereiten(settings, snap, vor_tmp);
    const std::string erstellt = utc_jetzt();
    const std::int64_t belege = zeilen_von(snap, "documents"), rechnungen = zeilen_von(snap, "rechnungen");

    Json kopf = {{"id", kennung},           {"archiv_id", kennung},   {"erstellt_am", erstellt},
                 {"belege", belege},        {"rechnungen", rechnungen}, {"vorbereiteter_snapshot", vorbereitet}};
    // Has to be taken before the manifest is written beside the files. The list then names just
    // the database and config.toml, and neubeginn_ausfuehren later expects exactly these two in
    // its own folder.
    Json vor_dateien = baum_hashen(vor_tmp);
    Json vor_manifest = kopf;
    vor_manifest["dateien"] = vor_dateien;
    neu_schreiben(vor_tmp / "manifest.json", json_text(vor_manifest));

    Json manifest = kopf;
    manifest["version"] = 1;
    manifest["originale"] = manifest_orig;
    // Has to come after the last export and before manifest.json exists, since voll_pruefen leaves
    // that file out when it compares.
    manifest["dateien"] = baum_hashen(archiv_tmp);
    manifest["vorbereitete_dateien"] = vor_dateien;
    neu_schreiben(archiv_tmp / "manifest.json", json_text(manifest));

    // Reads the finished folder again from disk, so an archive is published only after passing the
    // same verification that later calls apply.
    voll_pruefen(archiv_tmp, kennung);
    integritaet(vor_tmp / "fendrel.sqlite");
    baum_syncen(archiv_tmp);
    baum_syncen(vor_tmp);
    // The prepared stock is moved first. An archive that is visible under its final name therefore
    // already has the snapshot its manifest refers to.
    ersetzen(vor_tmp, backups / vorbereitet);
    angelegt[1] = backups / vorbereitet;
    ersetzen(archiv_tmp, archive / kennung);
    angelegt[0] = archive / kennung;
    ordner_syncen(archive);
    ordner_syncen(backups);
    ordner_syncen(settings.data_dir);
    return Json{{"archiv_id", kennung}, {"vorbereiteter_snapshot", vorbereitet}};
  } catch (const std::exception& e) {
    logger()->warn("Archiv abgebrochen: {}", e.what());
    std::error_code ec;
    // Removes in reverse order of creation and ignores errors while doing so, so that the caller
    // still gets the original failure as an ArchivFehler.
    for (auto it = angelegt.rbegin(); it != angelegt.rend(); ++it) fs::remove_all(*it, ec);
    throw ArchivFehler(std::string(ALLGEMEIN));
  }
}

// Other exceptions, for instance from the database, are turned into the general ArchivFehler, so
// callers have one type to handle.
util::Json pruefen(const config::Settings& settings, std::string_view kennung) {
  try {
    auto m = voll_pruefen(archiv_ordner(settings) / std::string(kennung), kennung);
    return Json{{"ok", true}, {"archiv_id", std::string(kennung)}, {"dateien", m["dateien"].size()}};
  } catch (const ArchivFehler&) {
    throw;
  } catch (const std::exception&) {
    fehler();
  }
}

// Verifies each archive completely, so the time grows with the total size of the archives.
// Archives that fail are left out without an error.
util::Json auflisten(const config::Settings& settings) {
  const fs::path archive = archiv_ordner(settings);
  std::vector<Json> liste;
  std::error_code ec;
  if (!existiert_ohne_folgen(archive)) return Json::array();
  fs::directory_iterator it(archive, ec);
  if (ec) fehler();
  for (; it != fs::directory_iterator{}; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!kennung_kanonisch(name)) continue;
    try {
      auto m = voll_pruefen(it->path(), name);
      liste.push_back(
          {{"id", name}, {"erstellt_am", m["erstellt_am"]}, {"belege", m["belege"]}, {"rechnungen", m["rechnungen"]}});
    } catch (const std::exception&) {
    }
  }
  // Newest first by the creation text; the id decides between equal times, so the order doesn't
  // depend on the folder listing.
  std::sort(liste.begin(), liste.end(), [](const Json& a, const Json& b) {
    return std::make_pair(a["erstellt_am"].get<std::string>(), a["id"].get<std::string>()) >
           std::make_pair(b["erstellt_am"].get<std::string>(), b["id"].get<std::string>());
  });
  return Json(liste);
}

// Returns a path only for a name listed in the manifest, after verifying the whole archive.
// manifest.json isn't listed there and is refused at once.
fs::path datei(const config::Settings& settings, std::string_view kennung, std::string_view relativ) {
  if (!relativ_zulaessig(relativ) || relativ == "manifest.json") fehler();
  try {
    const fs::path ordner = archiv_ordner(settings) / std::string(kennung);
    auto m = voll_pruefen(ordner, kennung);
    if (!m["dateien"].contains(std::string(relativ))) fehler();
    return ordner / std::string(relativ);
  } catch (const ArchivFehler&) {
    throw;
  } catch (const std::exception&) {
    fehler();
  }
}

// ---------------------------------------------------------------- the swap at start

namespace {

// Holds a hook that is called with a step number from 1 to 10 during the swap. Living inside the
// function, it is created on first use.
std::function<void(int)>& haltepunkt() {
  static std::function<void(int)> h;
  return h;
}
void halt(int n) {
  if (haltepunkt()) haltepunkt()(n);
}

// config.toml lies in data_dir, the database and its companions beside db_path(), which may be
// another folder.
fs::path live_pfad(const config::Settings& s, std::string_view name) {
  if (name == "config.toml") return s.data_dir / "config.toml";
  return s.db_path().parent_path() / std::string(name);
}

// Records the failure first and removes the request afterwards, so the next start doesn't try
// again. If writing fails but an older record exists, that one stands; with no record at all the
// request is still removed and the error is thrown.
void fehler_festhalten(const config::Settings& s, std::string_view satz) {
  const fs::path fehlerdatei = s.data_dir / std::string(FEHLER);
  try {
    json_ersetzen(fehlerdatei, Json{{"ok", false}, {"fehler", std::string(satz)}});
  } catch (const std::exception&) {
    if (!existiert_ohne_folgen(fehlerdatei)) {
      std::error_code ec;
      fs::remove(s.data_dir / std::string(ABSICHT), ec);
      fehler();
    }
  }
  std::error_code ec;
  fs::remove(s.data_dir / std::string(ABSICHT), ec);
  ordner_syncen(s.data_dir);
}

// The order lets this step be repeated. The request goes first and the swap folder with its
// finished journal last; after an interruption in between, the next start finds the journal and
// calls this again. In the reverse order a remaining request would start a second swap.
Json abschliessen_schritt(const config::Settings& s, const Json& ergebnis) {
  std::error_code ec;
  fs::remove(s.data_dir / std::string(ABSICHT), ec);
  fs::remove(s.data_dir / std::string(FEHLER), ec);
  ordner_syncen(s.data_dir);
  halt(10);
  fs::remove_all(s.data_dir / std::string(TAUSCH), ec);
  ordner_syncen(s.data_dir);
  aktivitaet::eintragen(s, "neubeginn");
  Json j = {{"ok", true}};
  if (ergebnis.is_object())
    for (auto it = ergebnis.begin(); it != ergebnis.end(); ++it) j[it.key()] = it.value();
  return j;
}

void zuruecknehmen(const config::Settings& s, const Json& journal) {
  const fs::path alt = s.data_dir / std::string(TAUSCH) / "alt";
  if (!journal.contains("vorhanden") || !journal["vorhanden"].is_array()) fehler();
  std::set<std::string> vorhanden;
  // The names are validated before the first file is moved, because they decide below what may be
  // deleted.
  for (const auto& v : journal["vorhanden"]) {
    if (!v.is_string() || std::find(TAUSCHNAMEN.begin(), TAUSCHNAMEN.end(), v.get<std::string>()) == TAUSCHNAMEN.end())
      fehler();
    vorhanden.insert(v.get<std::string>());
  }
  for (auto name : TAUSCHNAMEN) {
    const fs::path gesichert = alt / std::string(name);
    const fs::path live = live_pfad(s, name);
    // Three cases per name. A saved file is moved back over the new one. A live file that wasn't
    // there before is removed. A file that existed but wasn't saved hadn't been moved yet and
    // stays. The function can therefore run again after being interrupted itself.
    if (existiert_ohne_folgen(gesichert)) {
      sicherer_pfad(gesichert, false);
      ersetzen(gesichert, live);
    } else if (!vorhanden.count(std::string(name)) && existiert_ohne_folgen(live)) {
      fs::remove(live);
    }
  }
  ordner_syncen(s.db_path().parent_path());
  ordner_syncen(s.data_dir);
}

}  // namespace

void haltepunkte_setzen(std::function<void(int)> h) { haltepunkt() = std::move(h); }

// Returns nothing if no swap was requested, otherwise a result with "ok". Before the journal
// reaches the phase "fertig", a failure leads back to the old stock; from then on, an interrupted
// run is completed at the next start.
std::optional<util::Json> neubeginn_ausfuehren(const config::Settings& s) {
  const fs::path tausch = s.data_dir / std::string(TAUSCH);
  const fs::path absicht = s.data_dir / std::string(ABSICHT);

  // A transaction left open by an earlier start is dealt with first.
  if (existiert_ohne_folgen(tausch)) {
    try {
      sicherer_pfad(tausch, true);
      const fs::path journal_datei = tausch / "journal.json";
      if (existiert_ohne_folgen(journal_datei)) {
        Json journal = util::loads(sicher_text(journal_datei));
        // The new files were in place and had passed their check, so just the cleaning up is
        // repeated.
        if (journal.value("phase", "") == "fertig") return abschliessen_schritt(s, journal.value("ergebnis", Json::object()));
        zuruecknehmen(s, journal);
      } else if (existiert_ohne_folgen(tausch / "alt") && !fs::is_empty(tausch / "alt")) {
        fehler();
      }
      // Reached after a rollback or when nothing had been moved yet; in both cases the old stock
      // is live and the folder can go.
      fs::remove_all(tausch);
      fehler_festhalten(s, ALLGEMEIN);
      return Json{{"ok", false}, {"fehler", std::string(ALLGEMEIN)}};
    } catch (const ArchivFehler&) {
      throw;
    } catch (const std::exception& e) {
      logger()->warn("Neubeginn abgebrochen: {}", e.what());
      fehler();
    }
  }
  if (!existiert_ohne_folgen(absicht)) return std::nullopt;

  // Stays empty until files may have been moved. The handler at the end uses this to decide
  // whether a rollback is needed.
  std::optional<Json> journal;
  std::string satz(ALLGEMEIN);
  try {
    Json marke = util::loads(sicher_text(absicht));
    if (!marke.is_object()) fehler();
    // The failure is recorded in advance, so a process that dies on the way leaves a record.
    // abschliessen_schritt removes it on success.
    json_ersetzen(s.data_dir / std::string(FEHLER), Json{{"ok", false}, {"fehler", std::string(ALLGEMEIN)}});
    halt(1);
    Json ergebnis = erstellen(s);
    halt(2);
    const std::string kennung = ergebnis["archiv_id"];
    auto manifest = voll_pruefen(archiv_ordner(s) / kennung, kennung);
    const fs::path vor = s.backups_dir() / ergebnis["vorbereiteter_snapshot"].get<std::string>();
    sicherer_pfad(vor, true);
    if (existiert_ohne_folgen(tausch)) fehler();
    ordner_anlegen(tausch);
    ordner_anlegen(tausch / "neu");
    ordner_anlegen(tausch / "alt");
    halt(3);
    // Copies instead of moving, so the prepared stock remains complete in the backup folder and
    // the later renames start from the swap folder.
    for (const char* n : {"fendrel.sqlite", "config.toml"}) sicher_kopieren(vor / n, tausch / "neu" / n);
    halt(4);
    // Verified once more after the copying. The archive is the only full copy that remains after
    // the swap cleans up, and its manifest supplies the digests for the two copied files.
    manifest = voll_pruefen(archiv_ordner(s) / kennung, kennung);
    if (baum_hashen(tausch / "neu") != manifest["vorbereitete_dateien"]) fehler();
    integritaet(tausch / "neu" / "fendrel.sqlite");
    (void)toml::parse(sicher_text(tausch / "neu" / "config.toml"));
    // Notes which live files exist before the swap; the -wal and -shm files, for instance, may be
    // absent. The rollback needs this to tell a new file from one that hasn't been moved.
    Json vorhanden = Json::array();
    for (auto name : TAUSCHNAMEN) {
      auto live = live_pfad(s, name);
      if (existiert_ohne_folgen(live)) {
        sicherer_pfad(live, false);
        vorhanden.push_back(std::string(name));
      }
    }
    journal = Json{{"phase", "bereit"}, {"ergebnis", ergebnis}, {"vorhanden", vorhanden}};
    // The journal must be on disk before the first live file moves. From then on, a start after an
    // interruption can undo the moves.
    json_ersetzen(tausch / "journal.json", *journal);
    ordner_syncen(tausch / "neu");
    ordner_syncen(s.data_dir);
    halt(5);
    // The companions move together with the database, so no old write-ahead log stays beside the
    // new file.
    for (const auto& v : vorhanden) {
      std::string name = v.get<std::string>();
      ersetzen(live_pfad(s, name), tausch / "alt" / name);
      halt(6);
    }
    fs::create_directories(s.db_path().parent_path());
    ersetzen(tausch / "neu" / "fendrel.sqlite", live_pfad(s, "fendrel.sqlite"));
    halt(7);
    ersetzen(tausch / "neu" / "config.toml", live_pfad(s, "config.toml"));
    halt(8);
    // The database is examined again at its final place while a rollback is still possible.
    integritaet(live_pfad(s, "fendrel.sqlite"));
    Json fertig = *journal;
    fertig["phase"] = "fertig";
    // This is the point of no return for a restart: with "bereit" it rolls back, with "fertig" it
    // completes the swap.
    json_ersetzen(tausch / "journal.json", fertig);
    halt(9);
    return abschliessen_schritt(s, ergebnis);
  } catch (const std::exception& e) {
    logger()->warn("Neubeginn abgebrochen: {}", e.what());
    if (dynamic_cast<const ArchivFehler*>(&e)) satz = e.what();
    if (journal) {
      try {
        if (auto text = util::try_read_file(tausch / "journal.json")) {
          auto j = util::loads(*text);
          // Sets the phase back before undoing anything. If the rollback were interrupted with
          // "fertig" still in the journal, the next start would clean up and delete the saved
          // files.
          if (j.is_object() && j.value("phase", "") == "fertig") json_ersetzen(tausch / "journal.json", *journal);
        }
        zuruecknehmen(s, *journal);
      } catch (const std::exception& e2) {
        // The swap folder is kept on purpose here. Its journal and the saved files allow the next
        // start to try the rollback again.
        logger()->warn("Neubeginn nicht zurückgenommen: {}", e2.what());
        fehler_festhalten(s, ALLGEMEIN);
        fehler();
      }
    }
    std::error_code ec;
    // Only reached when nothing was moved or the rollback succeeded, so the folder holds no needed
    // files.
    fs::remove_all(tausch, ec);
    fehler_festhalten(s, satz);
    return Json{{"ok", false}, {"fehler", std::string(ALLGEMEIN)}};
  }
}

}  // namespace fendrel::bestandsarchiv
