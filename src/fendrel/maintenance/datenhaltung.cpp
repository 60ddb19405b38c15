/*
 * Decides whether a data folder may be finally deleted by searching it for stored user data.
 * pruefen looks at archives, backups, the document store and the database in turn, and the first
 * hit becomes a locked result. The helpers answer yes or no and throw Unsicher when they cannot
 * tell, which pruefen also turns into a lock, so doubt never permits deletion. loeschen_pruefen
 * turns a locked result into an exception. The answer describes the folder only at the moment of
 * the check, as nothing on disk is held afterwards.
 */
#include "fendrel/maintenance/datenhaltung.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <string_view>

#include "fendrel/core/i18n.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/filing/filing.hpp"

namespace fendrel::datenhaltung {

namespace {

constexpr std::string_view BESTAND = i18n::vormerken(
    "Der Bestand enthält Belege, Finanzdaten, Sicherungen oder Bestandsarchive. Endgültiges Löschen ist "
    "gesperrt. Archivieren Sie den Bestand oder entfernen Sie das Programm ohne Daten. Ein Export hebt "
    "diesen Schutz nicht auf.");
constexpr std::string_view ARCHIVE = i18n::vormerken(
    "Es gibt Bestandsarchive. Solange sie bestehen, ist endgültiges Löschen gesperrt. Entfernen Sie das "
    "Programm ohne Daten, dann bleiben Archive und Bestand erhalten.");
constexpr std::string_view UNSICHER = i18n::vormerken(
    "Der Bestand lässt sich nicht sicher prüfen. Endgültiges Löschen ist gesperrt. Prüfen Sie den "
    "Datenordner oder entfernen Sie das Programm ohne Daten.");

// Tables whose holding a single row locks final deletion.
constexpr std::array<std::string_view, 42> GESCHUETZT = {
    "konten", "skonto", "nummern", "auslagen", "auszuege", "buchungen", "documents", "reminders",
    "ereignisse", "filing_log", "finanzplan", "line_items", "uebergaben", "corrections", "euer_posten",
    "extractions", "forderungen", "anlagegueter", "document_tags", "nummernkreise", "iban_bestaetigt",
    "kasse_abschluss", "kasse_geloescht", "konto_zuordnung", "zahlungsanteile", "kasse_bewegungen",
    "nummern_protokoll", "skonto_positionen", "buchung_einordnung", "erstattungsanteile",
    "skonto_lieferanten", "uebergabe_dokumente", "erstattung_abgelehnt", "richtungskorrekturen",
    "rechnung_verbund_alias", "dokument_verknuepfungen", "richtungsentscheidungen",
    "finanzverbund_tombstones", "kasse_abschluss_aufgehoben", "rechnung_verbund_protokoll",
    "rechnung_verbund_abschlaege", "kontierung"};

// The only entries the database folder may hold without locking deletion: the SQLite file and its
// two WAL-mode side files.
constexpr std::array<std::string_view, 3> DB_NAMEN = {"fendrel.sqlite", "fendrel.sqlite-wal", "fendrel.sqlite-shm"};

// Signals that a question could not be answered. It does not derive from std::exception, so only a
// handler for this type or a catch-all stops it.
struct Unsicher {};

// Absolute, no "..", not a root or the home folder; walked from the top
// without following links, stopping at the first entry that does not exist.
void pfadregel(const fs::path& p) {
  if (!p.is_absolute()) throw Unsicher{};
  for (const auto& t : p)
    if (t == "..") throw Unsicher{};
  if (p == p.root_path()) throw Unsicher{};
  // Compared as normalised text, so "/home/./x" matches a HOME of "/home/x".
  if (const char* home = std::getenv("HOME"); home && *home && fs::path(home).lexically_normal() == p.lexically_normal())
    throw Unsicher{};
  fs::path laufend = p.root_path();
  for (auto it = std::next(p.begin()); it != p.end(); ++it) {
    if (it->empty()) continue;
    struct stat st {};
    // Checks the parent before each step down, so the last component itself may be a file, as
    // datenbank_belegt needs. For /a/b/c, the paths /, /a and /a/b must be directories, while /a,
    // /a/b and /a/b/c must not be links.
    if (::lstat(laufend.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) throw Unsicher{};
    laufend /= *it;
    if (::lstat(laufend.c_str(), &st) != 0) {
      if (errno == ENOENT) return;
      throw Unsicher{};
    }
    if (S_ISLNK(st.st_mode)) throw Unsicher{};
  }
}

// Uses lstat, so a dangling link counts as existing. st is filled only when the result is true;
// any error but ENOENT is doubt, not absence.
bool existiert(const fs::path& p, struct stat& st) {
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw Unsicher{};
}

// A folder that exists and holds at least one entry, hidden ones included.
bool belegt(const fs::path& ordner) {
  pfadregel(ordner);
  struct stat st {};
  if (!existiert(ordner, st)) return false;
  if (!S_ISDIR(st.st_mode)) throw Unsicher{};
  std::error_code ec;
  fs::directory_iterator it(ordner, ec);
  if (ec) throw Unsicher{};
  // The iterator skips "." and "..", so starting at the end means the folder is empty.
  return it != fs::directory_iterator{};
}

// The document store holds something when any file lies in it. The empty
// folder skeleton and its layout marker, which the program lays out itself as
// soon as the folder tree is first shown, hold nothing of the user's.
bool ablage_belegt(const fs::path& ordner) {
  pfadregel(ordner);
  struct stat st {};
  if (!existiert(ordner, st)) return false;
  if (!S_ISDIR(st.st_mode)) throw Unsicher{};
  std::error_code ec;
  fs::recursive_directory_iterator it(ordner, fs::directory_options::none, ec), ende;
  if (ec) throw Unsicher{};
  for (; it != ende; it.increment(ec)) {
    if (ec) throw Unsicher{};
    struct stat e {};
    if (::lstat(it->path().c_str(), &e) != 0) throw Unsicher{};
    if (S_ISDIR(e.st_mode)) continue;
    // Exempt only as a regular file directly in the store; the same name in a subfolder, or as a
    // link, counts as content.
    if (it.depth() == 0 && it->path().filename() == filing::MARKER_DATEI && S_ISREG(e.st_mode)) continue;
    return true;
  }
  // A failed increment moves the iterator to the end and leaves the loop. Without this check an
  // unreadable subfolder would pass for an empty one.
  if (ec) throw Unsicher{};
  return false;
}

bool datenbank_belegt(const fs::path& datei) {
  pfadregel(datei);
  struct stat st {};
  if (!existiert(datei, st)) return false;
  if (!S_ISREG(st.st_mode)) throw Unsicher{};
  try {
    auto conn = db::connect_readonly(datei);
    // One transaction lets the integrity check and all table queries read the same state, even if
    // another process writes meanwhile.
    conn.execute("BEGIN");
    auto rows = conn.query("PRAGMA quick_check");
    if (rows.size() != 1 || rows[0][0].as_text() != "ok") throw Unsicher{};
    std::set<std::string> namen(GESCHUETZT.begin(), GESCHUETZT.end());
    for (const auto& a : db::ALTLASTEN()) namen.insert(a);
    for (const auto& tabelle : namen) {
      // A database need not have every listed table; a missing one holds no rows.
      if (!conn.table_exists(tabelle)) continue;
      if (conn.query_one("SELECT 1 FROM \"" + tabelle + "\" LIMIT 1")) return true;
    }
    // Draft invoices alone do not lock. NULL is tested separately because NULL <> 'entwurf' is not
    // true in SQL, so such a row would otherwise be missed.
    if (conn.table_exists("rechnungen") && conn.column_exists("rechnungen", "status") &&
        conn.query_one("SELECT 1 FROM rechnungen WHERE status IS NULL OR status <> 'entwurf' LIMIT 1"))
      return true;
    return false;
  } catch (const Unsicher&) {
    throw;
  } catch (const std::exception&) {
    throw Unsicher{};
  }
}

Pruefung gesperrt(std::string_view grund, bool archiv = false) {
  return {true, i18n::gettext(grund), archiv};
}

}  // namespace

util::Json Pruefung::to_json() const {
  util::Json j = util::Json::object();
  j["gesperrt"] = gesperrt;
  j["grund"] = grund;
  // The key is left out rather than written as false.
  if (archiv) j["archiv"] = true;
  return j;
}

Pruefung pruefen(const fs::path& data_dir, bool sicherungen_behalten) {
  try {
    pfadregel(data_dir);
    struct stat st {};
    if (existiert(data_dir, st) && !S_ISDIR(st.st_mode)) throw Unsicher{};
    // Archives come first so that their own message wins over the general one, and
    // sicherungen_behalten does not affect them.
    if (belegt(data_dir / "archive")) return gesperrt(ARCHIVE, true);
    if (!sicherungen_behalten && belegt(data_dir / "backups")) return gesperrt(BESTAND);
    if (ablage_belegt(data_dir / "dokumente")) return gesperrt(BESTAND);
    const fs::path db_ordner = data_dir / "database";
    pfadregel(db_ordner);
    if (existiert(db_ordner, st)) {
      if (!S_ISDIR(st.st_mode)) throw Unsicher{};
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(db_ordner, ec)) {
        pfadregel(e.path());
        auto name = e.path().filename().string();
        // An unknown entry, such as a renamed copy of the database or a subfolder, may hold user
        // data and locks unopened.
        if (std::find(DB_NAMEN.begin(), DB_NAMEN.end(), name) == DB_NAMEN.end()) return gesperrt(BESTAND);
      }
      // If the folder cannot be opened, the loop runs zero times, and only this check tells that
      // from an empty folder.
      if (ec) throw Unsicher{};
    }
    const fs::path datei = db_ordner / "fendrel.sqlite";
    if (datenbank_belegt(datei)) return gesperrt(BESTAND);
    // Side files without the main database file may still hold data, so a leftover
    // fendrel.sqlite-wal locks.
    if (!existiert(datei, st) && belegt(db_ordner)) return gesperrt(BESTAND);
    return {};
  } catch (...) {
    return gesperrt(UNSICHER);
  }
}

void loeschen_pruefen(const fs::path& data_dir, bool sicherungen_behalten) {
  auto p = pruefen(data_dir, sicherungen_behalten);
  if (p.gesperrt) throw AufbewahrungFehler(p.grund);
}

}  // namespace fendrel::datenhaltung
