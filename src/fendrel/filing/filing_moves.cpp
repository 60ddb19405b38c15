// Filing moves: the move step with its sidecars, batch and manual moves,
// automatic filing, plans, the trash folder and the folder tree.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "fendrel/filing/ablage.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/filing/zuordnungsregel.hpp"

namespace fendrel::filing {

namespace {

// The logger is fetched on the first call and kept in a function-local static, so later calls
// reuse the same object.
auto log() {
  static auto l = logging_setup::get_logger("filing");
  return l;
}

// int64_t is a different built-in type from platform to platform; the cast fixes the type with
// which ids are bound as database values.
long long ll(std::int64_t v) { return static_cast<long long>(v); }

std::string tr(std::string_view text) { return i18n::gettext(text); }
// Translates first and fills in afterwards, so the lookup sees the constant text with placeholders
// such as %(name)s and not the finished sentence.
std::string tr(std::string_view text, const util::Json& werte) {
  return i18n::formatieren(i18n::gettext(text), werte);
}

// For display and notes: the root folder is the empty string internally and would otherwise show
// as nothing.
std::string anzeige(const std::string& ordner) { return ordner.empty() ? std::string(WURZEL) : ordner; }

// ---- file-system steps ----------------------------------------------------------------

[[noreturn]] void fs_fehler(const char* was, const fs::path& a, const fs::path& b, int err) {
  throw fs::filesystem_error(was, a, b, std::error_code(err, std::generic_category()));
}

// Renames without ever replacing an existing entry.
void umbenennen_ohne_ersetzen(const fs::path& von, const fs::path& nach) {
  // The kernel tests for the target and renames in one step, so a file that appears at the last
  // moment is not overwritten; the call then fails with EEXIST.
  if (::renameat2(AT_FDCWD, von.c_str(), AT_FDCWD, nach.c_str(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // File systems without the flag: a hard link refuses an existing name too.
    if (::link(von.c_str(), nach.c_str()) != 0) fs_fehler("link", von, nach, errno);
    // After the link the file has two names. If the old one cannot be removed, the new one is
    // taken away again, so the file is back where it was.
    if (::unlink(von.c_str()) != 0) {
      // Kept aside because the next unlink may change errno and the error reported should be that
      // of the first one.
      int e = errno;
      ::unlink(nach.c_str());
      fs_fehler("unlink", von, nach, e);
    }
    return;
  }
  // A rename cannot cross file systems, so the file is copied and the source removed last; an
  // exception in the copy or the time stamp leaves the source in place.
  if (err == EXDEV) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as an existing entry.
    if (fs::exists(fs::symlink_status(nach, ec))) fs_fehler("copy", von, nach, EEXIST);
    fs::copy_file(von, nach, fs::copy_options::none);
    // The copy would otherwise carry the time of copying as its modification time.
    fs::last_write_time(nach, fs::last_write_time(von));
    fs::remove(von);
    return;
  }
  fs_fehler("rename", von, nach, err);
}

// Copies a file keeping its access and modification times.
void kopieren_mit_zeiten(const fs::path& von, const fs::path& nach) {
  // With copy_options::none an existing target raises an exception and is not overwritten.
  fs::copy_file(von, nach, fs::copy_options::none);
  struct stat st {};
  // Times are best effort: if stat or utimensat fails, the copy stays and simply has newer times.
  if (::stat(von.c_str(), &st) == 0) {
    struct timespec zeiten[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, nach.c_str(), zeiten, 0);
  }
}

// True for paths strictly below `wurzel`, by text alone and without touching the disk. With the
// root /s, /s/a/b gives "a/b" and is below; /s gives "." and /x gives "../x", and neither is.
bool unter(const fs::path& pfad, const fs::path& wurzel) {
  auto rel = pfad.lexically_normal().lexically_relative(wurzel.lexically_normal());
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// Removes empty folders from `start` upwards, never at or above `wurzel`.
void leere_ordner_entfernen(fs::path start, const fs::path& wurzel) {
  std::error_code ec;
  // Ends at the root at the latest, since `unter` is false for the root itself; the first folder
  // that still holds something ends it earlier.
  while (unter(start, wurzel)) {
    if (!fs::is_directory(start, ec) || !fs::is_empty(start, ec) || ec) return;
    if (!fs::remove(start, ec) || ec) return;
    start = start.parent_path();
  }
}

// Creates a folder with its parents; returns the folders it created, outermost first.
std::vector<fs::path> ordner_anlegen(const fs::path& ordner) {
  std::vector<fs::path> neu;
  std::error_code ec;
  // Walks up until an entry exists. If /s exists and /s/a/b is wanted, it collects /s/a/b, then
  // /s/a in front of it, and stops at /s. This must run before create_directories, after which
  // nothing would be missing.
  for (fs::path p = ordner; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    neu.insert(neu.begin(), p);
    // The parent of a file-system root is the root itself; without this test the walk would not
    // end there.
    if (p == p.parent_path()) break;
  }
  fs::create_directories(ordner);
  return neu;
}

// Takes back what `ordner_anlegen` created, going through the list backwards so that inner folders
// go before their parents. A folder that has received content in the meantime stays.
void angelegte_entfernen(const std::vector<fs::path>& neu) {
  std::error_code ec;
  for (auto it = neu.rbegin(); it != neu.rend(); ++it)
    if (fs::is_directory(*it, ec) && fs::is_empty(*it, ec)) fs::remove(*it, ec);
}

// A name is taken unless it leads to the source file itself, so a document does not block its own
// name. A dangling link counts as taken, because it is not equivalent to the source.
bool belegt(const fs::path& kandidat, const fs::path& quelle) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(kandidat, ec))) return false;
  return !fs::equivalent(kandidat, quelle, ec);
}

// The wanted name, or the first free "stem (n).ext" for n = 2 .. 999.
std::string freier_name(const fs::path& ordner, const std::string& gewollt, const fs::path& quelle,
                        const std::string& ordnername) {
  if (!belegt(ordner / gewollt, quelle)) return gewollt;
  // The number goes before the last dot: "miete.pdf" becomes "miete (2).pdf" and "a.tar.gz"
  // becomes "a.tar (2).gz". A name whose last dot comes first, such as ".notiz", has no ending
  // here and becomes ".notiz (2)".
  auto punkt = gewollt.rfind('.');
  std::string stamm = punkt == std::string::npos || punkt == 0 ? gewollt : gewollt.substr(0, punkt);
  std::string endung = punkt == std::string::npos || punkt == 0 ? std::string() : gewollt.substr(punkt);
  for (int n = 2; n <= 999; ++n) {
    std::string kandidat = stamm + " (" + std::to_string(n) + ")" + endung;
    if (!belegt(ordner / kandidat, quelle)) return kandidat;
  }
  throw FilingError(tr("Zu viele gleichnamige Dateien in") + " " + ordnername + ".");
}

// A finished file move that can be taken back.
struct Umzug {
  // Paths as the database stores them. Both start out equal, and the new one changes once the file
  // has reached its target.
  std::string alter_pfad, neuer_pfad;
  fs::path quelle, ziel;
  // True when the source lies outside the store and was left there; taking the move back then
  // means deleting the copy.
  bool kopiert = false;
  std::vector<std::pair<fs::path, fs::path>> beiblaetter;  // moved: from, to
  // Callers must ask this before booking: equal paths mean that the file already lay where it
  // should, and there is nothing to write to the database.
  bool bewegt() const { return alter_pfad != neuer_pfad; }
};

// The move step: the document's file (and its sidecars) into `ordner` of the store.
Umzug umziehen(const config::Settings& settings, const models::DocumentRecord& doc, const std::string& ordner,
               const std::optional<std::string>& neuer_name) {
  // Refused before the first file-system step, so there is nothing to clean up. Callers that catch
  // std::exception see it like any other failed move.
  if (doc.source == "rechnung") throw RechnungBleibt(tr("Eine gestellte Rechnung bleibt an ihrem Ort."));
  Umzug u;
  u.alter_pfad = doc.stored_path;
  u.neuer_pfad = doc.stored_path;
  u.quelle = store::resolve_stored(settings.data_dir, doc.stored_path);
  const fs::path root = store_root(settings);
  const fs::path zielordner = ordner.empty() ? root : root / fs::path(ordner);
  // The list of new folders is kept so that a failed or needless move leaves no empty folders
  // behind.
  auto angelegt = ordner_anlegen(zielordner);
  try {
    std::error_code ec;
    if (!fs::is_regular_file(u.quelle, ec)) throw FilingError(tr("Datei fehlt im Store: ") + doc.stored_path);
    // The wanted name may come back numbered, so callers must take the final name from `ziel` and
    // not from what they asked for.
    std::string name = freier_name(zielordner, neuer_name.value_or(u.quelle.filename().string()), u.quelle,
                                   ordner.empty() ? root.filename().string() : zielordner.filename().string());
    u.ziel = zielordner / name;
    // The source already has this name in this folder. Returning with equal paths makes `bewegt()`
    // false.
    if (fs::exists(u.ziel, ec) && fs::equivalent(u.ziel, u.quelle, ec)) {
      angelegte_entfernen(angelegt);
      return u;
    }
    auto [md_alt, txt_alt] = filing::sidecar_pfade(settings, doc.stored_path);
    u.kopiert = store::ist_ausserhalb(settings.data_dir, doc.stored_path);
    if (u.kopiert) {
      // A file the user keeps elsewhere is copied, never moved, and only
      // when it is still the file that was taken in.
      fs::path tmp = u.ziel;
      // The copy is checked under a temporary name, so the final name does not show up before the
      // content is known to match. A leftover of that name is removed first, because the copy
      // refuses an existing target.
      tmp += ".tmp";
      fs::remove(tmp, ec);
      kopieren_mit_zeiten(u.quelle, tmp);
      // The hash is taken from the copy, so what is checked is exactly what gets filed, even if
      // the source changes meanwhile. Without a stored hash the check is skipped.
      if (!doc.sha256.empty() && store::file_sha256(tmp) != doc.sha256) {
        fs::remove(tmp, ec);
        throw FilingError(tr("Die Datei hat sich seit der Aufnahme geändert und bleibt im Eingang: ") +
                          u.quelle.filename().string());
      }
      try {
        // The name was free when it was chosen, but may have been taken during the copy; this then
        // fails instead of replacing the other file.
        umbenennen_ohne_ersetzen(tmp, u.ziel);
      } catch (...) {
        fs::remove(tmp, ec);
        throw;
      }
    } else {
      umbenennen_ohne_ersetzen(u.quelle, u.ziel);
    }
    // Stored relative to the data folder and with forward slashes, the form in which it goes into
    // the database.
    u.neuer_pfad = u.ziel.lexically_relative(settings.data_dir).generic_string();
    auto [md_neu, txt_neu] = filing::sidecar_pfade(settings, u.neuer_pfad);
    // Sidecar paths follow from the stored path, so they change with it. The sidecars come after
    // the document, whose move is already complete here.
    for (const auto& [alt, neu] : {std::pair{md_alt, md_neu}, std::pair{txt_alt, txt_neu}}) {
      // A document may lack either sidecar, and a path that stays the same needs no move.
      if (!fs::exists(alt, ec) || alt == neu) continue;
      try {
        fs::create_directories(neu.parent_path());
        fs::rename(alt, neu);
        // Noted only after the rename succeeded, so that `zuruecknehmen` does not try to bring
        // back a sidecar that stayed put.
        u.beiblaetter.emplace_back(alt, neu);
      } catch (const std::exception& e) {
        // A sidecar that cannot be moved does not undo the document's move; it stays at its old
        // place.
        log()->warn("sidecar move failed {}: {}", alt.filename().string(), e.what());
      }
    }
    // Folders emptied by the move are cleared up to the store root. A copied file leaves its
    // source folder as it was.
    if (!u.kopiert) leere_ordner_entfernen(u.quelle.parent_path(), root);
    return u;
  } catch (...) {
    angelegte_entfernen(angelegt);
    throw;
  }
}

// Puts the file (and its sidecars) back after the database step failed.
void zuruecknehmen(const config::Settings& settings, const Umzug& u) {
  // Runs while the database error is being handled. File-system errors are logged here and not
  // passed on, so the caller can rethrow the original one.
  try {
    std::error_code ec;
    if (u.kopiert) {
      fs::remove(u.ziel);
    } else {
      fs::create_directories(u.quelle.parent_path());
      // The way back does not overwrite either: if another file has taken the old name, this fails
      // and the document stays at the new place.
      umbenennen_ohne_ersetzen(u.ziel, u.quelle);
    }
    // Pairs are stored as from and to, so the rename runs from the second to the first. Errors are
    // ignored so that one sidecar does not stop the other.
    for (const auto& [alt, neu] : u.beiblaetter) {
      fs::create_directories(alt.parent_path(), ec);
      fs::rename(neu, alt, ec);
    }
    leere_ordner_entfernen(u.ziel.parent_path(), store_root(settings));
  } catch (const std::exception& e) {
    log()->error("Rücknahme gescheitert {} → {}: {}", u.neuer_pfad, u.alter_pfad, e.what());
  }
}

// The database step after a move; puts the file back when it fails.
void buchen_oder_zurueck(db::Connection& conn, const config::Settings& settings, std::int64_t id, const Umzug& u,
                         const ablage::Buchung& b) {
  try {
    ablage::buchen(conn, id, b);
  } catch (...) {
    // The files go back first and the exception travels on, so a caller's batch ends here.
    // Documents booked earlier in the batch keep their new place.
    zuruecknehmen(settings, u);
    throw;
  }
}

// Derives the folder from the path alone, with no folder from the database; used to tell a plain
// rename from a move.
std::string ordner_von_pfad(const std::string& stored_path) { return folder_of(stored_path, std::nullopt); }

struct Ziel {
  std::string ordner;
  // Set only under the standard scheme; when empty, the file keeps its present name.
  std::optional<std::string> name;
  std::optional<models::ExtractionRecord> ext;
  std::optional<std::string> konto;
  bool text = false;
};

// The folder (and, standard scheme, the name) automatic filing chooses.
Ziel ziel_von(db::Connection& conn, const config::Settings& settings, const models::DocumentRecord& doc) {
  Ziel z;
  z.ext = lade_extraktion(conn, doc.id);
  // Points into `z.ext`, which must not be reassigned while the pointer is in use.
  const models::ExtractionRecord* ext = z.ext ? &*z.ext : nullptr;
  z.konto = kontoname(conn, doc.id, ext);
  z.text = text_vorhanden(conn, doc.id);
  z.ordner = scheme_folder(settings, doc, ext, z.konto, z.text, &conn);
  if (ist_standard(settings)) z.name = zielname(conn, doc, ext);
  return z;
}

// The dated standard folder of a document, for the exception note.
std::optional<std::string> standard_ordner(db::Connection& conn, const config::Settings& settings,
                                           const models::DocumentRecord& doc,
                                           const std::optional<models::ExtractionRecord>& ext) {
  // Without an extraction there is no standard folder to compare with, and so no exception to
  // note.
  if (!ext) return std::nullopt;
  auto konto = kontoname(conn, doc.id, &*ext);
  bool text = text_vorhanden(conn, doc.id);
  if (ist_unterlagen(settings, &conn)) {
    auto z = zuordnung(doc, &*ext, konto, text);
    // Any other state means the rules did not settle on a folder, so the user's choice does not
    // count as an exception.
    if (z.stand == STAND_ZUGEORDNET) return z.ordner;
    return std::nullopt;
  }
  return klassischer_standardordner(&*ext, konto);
}

// After a pinned move: the exception note (standard scheme) and the journal entry.
void nach_pinnen(db::Connection& conn, const config::Settings& settings, std::int64_t id, const std::string& ziel,
                 const std::string& name) {
  // Read again after booking, so that the note carries the file name as it now stands in the
  // database.
  auto doc = lade_beleg(conn, id);
  if (doc && ist_standard(settings)) {
    try {
      auto ext = lade_extraktion(conn, id);
      auto standard = standard_ordner(conn, settings, *doc, ext);
      // Only a choice that departs from the scheme is noted; moving a document by hand to its
      // standard folder leaves no exception.
      if (standard && *standard != ziel) {
        zuordnungsregel::merke_ausnahme(
            settings, {doc->file_name, anzeige(ziel),
                       ext && ext->document_date ? models::iso_date(*ext->document_date) : std::string("unbekannt"),
                       "von Hand verschoben (Schema: " + *standard + ")"});
      }
    } catch (const std::exception& e) {
      // The move is already booked, so a failed note is only logged and the journal entry below is
      // still written.
      log()->warn("Ausnahme nicht notiert id={}: {}", id, e.what());
    }
  }
  // These three keys are the ones `ablage_uebernehmen` reads, so a change to their names or types
  // has to be made in both places.
  util::Json wert = util::Json::object();
  wert["ordner"] = ziel;
  wert["name"] = name;
  wert["angeheftet"] = true;
  journal::schreibe_belege(conn, {id}, "ablage", wert);
}

// ---- trash mark in the database ---------------------------------------------------------------

std::string platzhalter(std::size_t n) {
  // Gives "?,?,?" for 3. Zero would give an empty list, but the loops that call it run only while
  // ids are left.
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

void vermerken(db::Connection& conn, const std::vector<std::int64_t>& ids, const char* aktion) {
  try {
    // Goes in steps of 500 to bound the number of bound values per statement: 1200 ids make three
    // statements with 500, 500 and 200 ids.
    for (std::size_t start = 0; start < ids.size(); start += 500) {
      // The action comes first because its placeholder stands in the SELECT list, ahead of those
      // for the ids.
      std::vector<db::Wert> werte{aktion};
      std::size_t ende = std::min(ids.size(), start + 500);
      for (std::size_t i = start; i < ende; ++i) werte.emplace_back(ll(ids[i]));
      conn.execute(
          "INSERT OR IGNORE INTO verbund_vermerke (sha256, aktion, geraet) SELECT sha256, ?, '' "
          "FROM documents WHERE id IN (" +
              platzhalter(ende - start) + ")",
          werte);
    }
    conn.commit();
  } catch (const std::exception& e) {
    // The rollback may itself fail; that is swallowed because these notes must not disturb the
    // trash operation, which is already committed.
    try {
      conn.rollback();
    } catch (...) {
    }
    log()->debug("Verbund-Vermerk übersprungen: {}", e.what());
  }
}

// Sets or lifts the trash mark and returns how many rows really changed, which can be fewer than
// the ids given.
int markieren(db::Connection& conn, const std::vector<std::int64_t>& ids, bool loeschen) {
  if (ids.empty()) return 0;
  int n = 0;
  {
    // One transaction spans all blocks of 500 and is committed after the last one, so a long list
    // is marked as a unit.
    db::Transaktion t(conn);
    for (std::size_t start = 0; start < ids.size(); start += 500) {
      std::vector<db::Wert> werte;
      std::size_t ende = std::min(ids.size(), start + 500);
      for (std::size_t i = start; i < ende; ++i) werte.emplace_back(ll(ids[i]));
      std::string in = "(" + platzhalter(ende - start) + ")";
      if (loeschen) {
        // The IS NULL condition keeps the first deletion time when a document is put in the trash
        // again, and leaves such a document out of the count.
        conn.execute("UPDATE documents SET deleted_at = datetime('now') WHERE deleted_at IS NULL AND id IN " + in,
                     werte);
        n += conn.changes();
      } else {
        // Only documents that were in the trash count as restored.
        conn.execute("UPDATE documents SET deleted_at = NULL WHERE deleted_at IS NOT NULL AND id IN " + in, werte);
        n += conn.changes();
      }
    }
    t.commit();
  }
  conn.commit();
  // Comes after the commit, so a failure and rollback in there cannot undo the marks.
  vermerken(conn, ids, loeschen ? "papierkorb" : "wiederhergestellt");
  return n;
}

// A prefix test, so folders below the trash folder count as trash too.
bool im_papierkorb(const std::string& ordner) { return ordner.starts_with(PAPIERKORB); }

// Holds the one writer for the whole process. As a function-local static it is set up on first
// use, whatever the order in which other static objects are initialised.
Beiblattschreiber& beiblattschreiber() {
  static Beiblattschreiber s;
  return s;
}

void beiblaetter_nachziehen(db::Connection& conn, const config::Settings& settings,
                            const std::vector<std::int64_t>& ids) {
  // Until a writer has been set through `beiblattschreiber_setzen`, this does nothing.
  if (const auto& schreiben = beiblattschreiber()) schreiben(conn, settings, ids);
}

}  // namespace

// ---- Move ----------------------------------------------------------------------------------

bool Move::changes() const { return von != nach || (neuer_name && *neuer_name != file_name); }

// ---- batch move ------------------------------------------------------------------------------

Verschoben move_documents(db::Connection& conn, const config::Settings& settings,
                          const std::vector<std::int64_t>& ids, const std::string& ziel_roh,
                          const MoveOptionen& opt) {
  // An invalid target throws here, before the first document is touched; from then on, refused
  // moves are collected per document.
  const std::string ziel = validate_folder(settings, ziel_roh);
  Verschoben out;
  const bool db_modus = nur_datenbank(settings);
  for (auto id : ids) {
    auto doc = lade_beleg(conn, id);
    if (!doc) {
      out.fehler.push_back("#" + std::to_string(id) + ": " + tr("nicht gefunden"));
      continue;
    }
    const bool umbenennen = opt.neuer_name && *opt.neuer_name != doc->file_name;
    const std::string alt = folder_of(*doc);
    // In this mode only the folder in the database changes. The file stays put, and a wanted new
    // name is not applied.
    if (db_modus) {
      if (alt == ziel) {
        ++out.schon_da;
        continue;
      }
      ablage::buchen(conn, id,
                     {.ordner_setzen = true,
                      .ablage_ordner = ziel,
                      .pinned = opt.pin,
                      .aktion = "gedacht",
                      .von = alt,
                      .nach = ziel,
                      .grund = opt.grund});
      ++out.verschoben;
      // Only moves that pin reach the exception note and the journal; automatic ones pass `pin =
      // false` and leave neither.
      if (opt.pin) nach_pinnen(conn, settings, id, ziel, doc->file_name);
      continue;
    }
    if (alt == ziel && !umbenennen) {
      ++out.schon_da;
      continue;
    }
    Umzug u;
    try {
      // The name is handed over only when it differs from the recorded one; otherwise the file
      // keeps the name it has on disk.
      u = umziehen(settings, *doc, ziel, umbenennen ? opt.neuer_name : std::nullopt);
    } catch (const std::exception& e) {  // refusals, file system, store
      // One document's failure becomes a line in the result and the loop goes on with the next.
      out.fehler.push_back(doc->file_name + ": " + e.what());
      continue;
    }
    if (!u.bewegt()) {
      ++out.schon_da;
      continue;
    }
    // May differ from the wanted name: if "miete.pdf" was taken, the file is now "miete (2).pdf",
    // and that is what the database must hold.
    const std::string endname = u.ziel.filename().string();
    const bool nur_name = umbenennen && ordner_von_pfad(u.alter_pfad) == ordner_von_pfad(u.neuer_pfad);
    // Outside the try block above: a database error puts this file back, then leaves the function
    // and is not collected in `fehler`.
    buchen_oder_zurueck(conn, settings, id, u,
                        {.stored_path = u.neuer_pfad,
                         .pinned = opt.pin,
                         .file_name = umbenennen ? std::optional<std::string>(endname) : std::nullopt,
                         .aktion = nur_name ? "umbenannt" : "verschoben",
                         .von = u.alter_pfad,
                         .nach = u.neuer_pfad,
                         .grund = opt.grund});
    ++out.verschoben;
    if (opt.pin) nach_pinnen(conn, settings, id, ziel, umbenennen ? endname : doc->file_name);
  }
  return out;
}

// ---- manual move and rename ----------------------------------------------------------------------

std::string datei_umlegen(db::Connection& conn, const config::Settings& settings, std::int64_t document_id,
                          const std::string& ordner_roh, const std::string& name_roh) {
  auto doc = lade_beleg(conn, document_id);
  if (!doc) throw FilingError(tr("Diesen Beleg gibt es nicht."));
  if (doc->deleted_at) throw FilingError(tr("Der Beleg liegt im Papierkorb. Erst wiederherstellen, dann ablegen."));
  const std::string ordner = validate_folder(settings, ordner_roh);
  std::string name = util::strip(name_roh);
  if (name.empty()) throw FilingError(tr("Der Dateiname fehlt."));
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." || name == "..")
    throw FilingError(tr("Ein Dateiname enthält keinen Schrägstrich. Den Ordner wählen Sie im Feld darüber."));
  fs::path quelle = store::resolve_stored(settings.data_dir, doc->stored_path);
  const std::string aktueller_name = quelle.filename().string();
  // The ending comes from the file on disk, not from the file name recorded in the database.
  const std::string endung = fs::path(aktueller_name).extension().string();
  const std::string neue_endung = fs::path(name).extension().string();
  // Without an ending the present one is added, so "Miete" becomes "Miete.pdf". What follows the
  // last dot counts as the ending: for a PDF, "Stand 3.5" has ".5" and is refused. Upper and lower
  // case do not matter, so ".PDF" passes.
  if (neue_endung.empty()) {
    name += endung;
  } else if (util::lower(neue_endung) != util::lower(endung)) {
    util::Json werte = util::Json::object();
    werte["endung"] = endung.empty() ? std::string("(keine)") : endung;
    throw FilingError(tr("Die Endung %(endung)s bleibt. Mit einer anderen öffnet sich die Datei nicht mehr.", werte));
  }
  // Cleaned before the comparisons below, so that they and the move work with the same name.
  name = store::safe_name(name);
  if (nur_datenbank(settings)) {
    if (name != aktueller_name)
      throw FilingError(
          tr("In der Einstellung „Dateien bleiben, wo sie sind“ benennt fendrel keine Datei um. Nur der Ordner in "
             "fendrel lässt sich ändern."));
    auto r = move_documents(conn, settings, {document_id}, ordner, {.pin = true, .grund = "von Hand"});
    // With a single id there is at most one collected error; it is turned back into an exception
    // for the caller.
    if (!r.fehler.empty()) throw FilingError(r.fehler.front());
    // Only the folder in the database has changed, so the stored path is still the old one.
    return doc->stored_path;
  }
  std::error_code ec;
  if (!fs::is_regular_file(quelle, ec)) {
    util::Json werte = util::Json::object();
    werte["pfad"] = doc->stored_path;
    throw FilingError(tr("Die Datei fehlt am gespeicherten Ort: %(pfad)s", werte));
  }
  const fs::path root = store_root(settings);
  const fs::path ziel = (ordner.empty() ? root : root / fs::path(ordner)) / name;
  // A name chosen by hand is refused when taken, where the batch move would add a number. If the
  // entry is the source itself the move goes on, since renaming to its own name is no conflict.
  if (fs::exists(fs::symlink_status(ziel, ec)) && !fs::equivalent(ziel, quelle, ec)) {
    util::Json werte = util::Json::object();
    werte["name"] = name;
    throw FilingError(
        tr("Dort liegt schon eine Datei mit dem Namen %(name)s. fendrel überschreibt nichts; bitte einen anderen "
           "Namen wählen.",
           werte));
  }
  const bool umbenennen = name != aktueller_name;
  Umzug u = umziehen(settings, *doc, ordner, umbenennen ? std::optional<std::string>(name) : std::nullopt);
  // The document is already there under this name; it is neither booked nor pinned.
  if (!u.bewegt()) return u.alter_pfad;
  // Taken from the real target, because the name may have been occupied after the check above and
  // then been numbered by the move step.
  const std::string endname = u.ziel.filename().string();
  const bool nur_name = ordner_von_pfad(u.alter_pfad) == ordner_von_pfad(u.neuer_pfad);
  buchen_oder_zurueck(conn, settings, document_id, u,
                      {.stored_path = u.neuer_pfad,
                       .pinned = true,
                       .file_name = umbenennen ? std::optional<std::string>(endname) : std::nullopt,
                       .aktion = nur_name ? "umbenannt" : "verschoben",
                       .von = u.alter_pfad,
                       .nach = u.neuer_pfad,
                       .grund = "von Hand"});
  nach_pinnen(conn, settings, document_id, ordner, umbenennen ? endname : doc->file_name);
  return u.neuer_pfad;
}

// ---- automatic filing -------------------------------------------------------------------------------

std::optional<std::string> file_document(db::Connection& conn, const config::Settings& settings,
                                         std::int64_t document_id) {
  auto doc = lade_beleg(conn, document_id);
  // A pinned document keeps the folder the user chose; automatic filing leaves it alone.
  if (!doc || !settings.storage.auto_file() || doc->folder_pinned) return std::nullopt;
  Ziel z = ziel_von(conn, settings, *doc);
  const std::string kategorie = doc->kategorie.value_or("");
  // Without an extraction only these two categories are filed; others wait until there is one.
  if (!z.ext && kategorie != "UNTERLAGE" && kategorie != "SONSTIGE") return std::nullopt;
  const bool umbenennen = z.name && *z.name != doc->file_name;
  const std::string alt = folder_of(*doc);
  if (nur_datenbank(settings)) {
    if (alt == z.ordner) return std::nullopt;
    // `filed` marks the booking as automatic filing, and `pinned = false` lets a later run move
    // the document again.
    ablage::buchen(conn, document_id,
                   {.ordner_setzen = true,
                    .ablage_ordner = z.ordner,
                    .pinned = false,
                    .filed = true,
                    .aktion = "gedacht",
                    .von = alt,
                    .nach = z.ordner,
                    .grund = "Ablageschema"});
    return z.ordner;
  }
  if (alt == z.ordner && !umbenennen) return std::nullopt;
  Umzug u;
  try {
    u = umziehen(settings, *doc, z.ordner, umbenennen ? z.name : std::nullopt);
  } catch (const std::exception& e) {
    // The caller gets the same empty result as when nothing was to be done; the reason is found
    // only in the log.
    log()->warn("auto-filing skipped id={}: {}", document_id, e.what());
    return std::nullopt;
  }
  if (!u.bewegt()) return std::nullopt;
  const std::string endname = u.ziel.filename().string();
  buchen_oder_zurueck(conn, settings, document_id, u,
                      {.stored_path = u.neuer_pfad,
                       .pinned = false,
                       .file_name = umbenennen ? std::optional<std::string>(endname) : std::nullopt,
                       .filed = true,
                       .aktion = "verschoben",
                       .von = u.alter_pfad,
                       .nach = u.neuer_pfad,
                       .grund = "Ablageschema"});
  return z.ordner;
}

// ---- plans ------------------------------------------------------------------------------------------------

std::vector<Move> plan_moves(db::Connection& conn, const config::Settings& settings,
                             const std::optional<std::vector<std::int64_t>>& ids) {
  std::vector<std::int64_t> liste;
  // No list means all documents in `dok_aktiv`, while an empty list means none and gives an empty
  // plan.
  if (ids) {
    liste = *ids;
  } else {
    for (const auto& z : conn.query("SELECT id FROM dok_aktiv ORDER BY id")) liste.push_back(z[0].as_int());
  }
  const bool standard = ist_standard(settings);
  std::vector<Move> plan;
  for (auto id : liste) {
    auto doc = lade_beleg(conn, id);
    if (!doc || doc->folder_pinned) continue;
    Ziel z = ziel_von(conn, settings, *doc);
    // Schemes other than the standard one need an extraction to choose a folder.
    if (!standard && !z.ext) continue;
    const std::string alt = folder_of(*doc);
    if (alt == z.ordner && (!z.name || *z.name == doc->file_name)) continue;
    // `von` is in display form, with the root written out, while `nach` is the raw folder that
    // `apply_moves` hands on to `move_documents`.
    plan.push_back({doc->id, doc->file_name, anzeige(alt), z.ordner, "", z.name});
  }
  return plan;
}

std::pair<int, std::vector<std::string>> apply_moves(db::Connection& conn, const config::Settings& settings,
                                                     const std::vector<Move>& moves) {
  int n = 0;
  std::vector<std::string> fehler;
  for (const auto& m : moves) {
    // One call per document, so each keeps its own target and name. Without the pin, later
    // automatic runs may still move it.
    auto r = move_documents(conn, settings, {m.document_id}, m.nach,
                            {.pin = false, .neuer_name = m.neuer_name, .grund = "Ablageschema"});
    n += r.verschoben;
    fehler.insert(fehler.end(), r.fehler.begin(), r.fehler.end());
  }
  return {n, fehler};
}

// ---- trash --------------------------------------------------------------------------------------------------

std::pair<int, std::vector<std::string>> in_papierkorb(db::Connection& conn, const config::Settings& settings,
                                                       const std::vector<std::int64_t>& ids) {
  int n = 0;
  std::vector<std::string> fehler;
  const std::string korb(PAPIERKORB);
  for (auto id : ids) {
    auto doc = lade_beleg(conn, id);
    // Documents already in the trash folder are not moved again, but still get the mark below if
    // they lack it.
    if (!doc || im_papierkorb(folder_of(*doc))) continue;
    if (nur_datenbank(settings)) {
      // The file stays where it is, so both paths in the entry are the same and only the folder in
      // the database changes.
      ablage::buchen(conn, id,
                     {.ordner_setzen = true,
                      .ablage_ordner = korb,
                      .pinned = true,
                      .aktion = "papierkorb",
                      .von = doc->stored_path,
                      .nach = doc->stored_path,
                      .grund = "in den Papierkorb (nur Datenbank)"});
      ++n;
      continue;
    }
    Umzug u;
    try {
      u = umziehen(settings, *doc, korb, std::nullopt);
    } catch (const std::exception& e) {
      fehler.push_back(doc->file_name + ": " + e.what());
      continue;
    }
    if (!u.bewegt()) continue;
    // Pinned so that `file_document` and `plan_moves` do not file it back out of the trash.
    buchen_oder_zurueck(conn, settings, id, u,
                        {.stored_path = u.neuer_pfad,
                         .pinned = true,
                         .aktion = "papierkorb",
                         .von = u.alter_pfad,
                         .nach = u.neuer_pfad,
                         .grund = "in den Papierkorb"});
    ++n;
  }
  // Marks all the ids given, not just the files moved here. The returned count covers the moves,
  // so the two numbers can differ.
  markieren(conn, ids, true);
  beiblaetter_nachziehen(conn, settings, ids);
  return {n, fehler};
}

// Replaces the writer set before; an empty one switches the sidecar refresh off.
void beiblattschreiber_setzen(Beiblattschreiber schreiber) { beiblattschreiber() = std::move(schreiber); }

int wiederherstellen(db::Connection& conn, const config::Settings& settings, const std::vector<std::int64_t>& ids) {
  // The result is the number of marks lifted. The moves below do not affect it, even when one of
  // them fails.
  int n = markieren(conn, ids, false);
  for (auto id : ids) {
    auto doc = lade_beleg(conn, id);
    if (!doc || !im_papierkorb(folder_of(*doc))) continue;
    Ziel z = ziel_von(conn, settings, *doc);
    // The old folder is not looked up: the document goes where the scheme would put it now, or to
    // the root if it has no extraction. The scheme's name is not applied.
    std::string ziel = z.ext ? z.ordner : std::string();
    if (nur_datenbank(settings)) {
      // The pin from the trash is lifted, so automatic filing can take over again.
      ablage::buchen(conn, id,
                     {.ordner_setzen = true,
                      .ablage_ordner = ziel,
                      .pinned = false,
                      .aktion = "gedacht",
                      .von = std::string(PAPIERKORB),
                      .nach = ziel,
                      .grund = "wiederhergestellt"});
      continue;
    }
    Umzug u;
    try {
      u = umziehen(settings, *doc, ziel, std::nullopt);
    } catch (const std::exception& e) {
      log()->warn("restore skipped id={}: {}", id, e.what());
      continue;
    }
    if (!u.bewegt()) continue;
    buchen_oder_zurueck(conn, settings, id, u,
                        {.stored_path = u.neuer_pfad,
                         .pinned = false,
                         .aktion = "verschoben",
                         .von = u.alter_pfad,
                         .nach = u.neuer_pfad,
                         .grund = "wiederhergestellt"});
  }
  beiblaetter_nachziehen(conn, settings, ids);
  return n;
}

// Applies a filing state in the form written by `nach_pinnen`. Anything but an object, or an
// unknown document, yields an empty result and no error.
Verschoben ablage_uebernehmen(db::Connection& conn, const config::Settings& settings, std::int64_t document_id,
                              const util::Json& wert) {
  if (!wert.is_object()) return {};
  auto doc = lade_beleg(conn, document_id);
  if (!doc) return {};
  // A missing folder, or one that is not text, means the root.
  std::string ordner = wert.contains("ordner") && wert["ordner"].is_string() ? wert["ordner"].get<std::string>() : "";
  std::optional<std::string> name;
  if (wert.contains("name") && wert["name"].is_string()) name = wert["name"].get<std::string>();
  // Pinned unless the value says false outright; a missing key or another type counts as true.
  bool pin = !wert.contains("angeheftet") || !wert["angeheftet"].is_boolean() || wert["angeheftet"].get<bool>();
  // If folder and name already match, nothing is moved or written, so taking over the same state
  // twice adds no new journal entry.
  if (folder_of(*doc) == validate_folder(settings, ordner) && (!name || *name == doc->file_name)) return {};
  return move_documents(conn, settings, {document_id}, ordner, {.pin = pin, .neuer_name = name, .grund = "Abgleich"});
}

// ---- folder tree ----------------------------------------------------------------------------------------------

int FolderNode::depth() const {
  // The root has depth 0, "2024" has 1 and "2024/Miete" has 2.
  if (path.empty()) return 0;
  return static_cast<int>(std::count(path.begin(), path.end(), '/')) + 1;
}

std::string validate_folder(const config::Settings& settings, const std::string& folder) {
  std::string text = util::strip(folder);
  // Empty input or slashes alone stand for the root, which is returned as the empty string.
  auto b = text.find_first_not_of('/');
  if (b == std::string::npos) return {};
  // Cuts slashes at both ends: in "//a/b/" the first other character is at 2 and the last at 4,
  // which leaves the 3 characters "a/b".
  text = text.substr(b, text.find_last_not_of('/') - b + 1);
  std::vector<std::string> teile;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto pos = text.find('/', start);
    std::string stueck =
        util::strip(std::string_view(text).substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    // After the last piece, start is set past the end, which is what ends the loop.
    start = pos == std::string::npos ? text.size() + 1 : pos + 1;
    // Dropped, not resolved: "a/../b" becomes "a/b" and not "b".
    if (stueck.empty() || stueck == "." || stueck == "..") continue;
    teile.push_back(segment(stueck));
  }
  // Input such as "../.." has text but no usable piece. It is refused, so that a mistyped folder
  // does not silently become the root.
  if (teile.empty()) throw FilingError(tr("Kein gültiger Ordnername."));
  std::string joined;
  for (const auto& t : teile) joined += (joined.empty() ? "" : "/") + t;
  // Resolved with links followed, the folder must stay inside the store.
  const fs::path root = store_root(settings);
  std::error_code ec;
  // Root and target are both resolved, since comparing a resolved path with an unresolved one
  // would fail if the store itself is reached through a link. weakly_canonical also accepts
  // folders that do not exist yet.
  fs::path wurzel = fs::weakly_canonical(root, ec);
  if (ec) wurzel = root.lexically_normal();
  fs::path ziel = fs::weakly_canonical(root / fs::path(joined), ec);
  if (ec) ziel = (root / fs::path(joined)).lexically_normal();
  if (ziel != wurzel && !unter(ziel, wurzel)) throw FilingError(tr("Ordner läge außerhalb des Dokumentordners."));
  return joined;
}

std::string create_folder(const config::Settings& settings, const std::string& folder) {
  std::string ordner = validate_folder(settings, folder);
  if (ordner.empty()) throw FilingError(tr("Kein Ordnername angegeben."));
  // An existing folder is no error; the call then changes nothing.
  fs::create_directories(store_root(settings) / fs::path(ordner));
  log()->info("folder created {}", ordner);
  return ordner;
}

void delete_folder(const config::Settings& settings, const std::string& folder) {
  std::string ordner = validate_folder(settings, folder);
  if (ordner.empty()) throw FilingError(tr("Die Wurzel lässt sich nicht löschen."));
  fs::path p = store_root(settings) / fs::path(ordner);
  std::error_code ec;
  if (!fs::is_directory(p, ec)) throw FilingError(tr("Ordner gibt es nicht."));
  if (!fs::is_empty(p, ec)) throw FilingError(tr("Ordner ist nicht leer."));
  // This removes an empty folder only: should a file arrive after the check above, the call throws
  // and the file stays.
  fs::remove(p);
  log()->info("folder removed {}", ordner);
}

FolderNode folder_tree(db::Connection& conn, const config::Settings& settings, bool mit_zahlen) {
  // When files stay in place, folders may exist only in the database, so the counts are needed
  // there even if nobody asked for numbers.
  return folder_tree(conn, settings,
                     mit_zahlen || nur_datenbank(settings) ? counts_by_folder(conn)
                                                           : std::map<std::string, std::int64_t>{});
}

FolderNode folder_tree(db::Connection& conn, const config::Settings& settings,
                       const std::map<std::string, std::int64_t>& gezaehlt) {
  const fs::path root = store_root(settings);
  // Created first because the directory walk below needs an existing start.
  fs::create_directories(root);
  const bool unterlagen_standard = ist_standard(settings) && ist_unterlagen(settings, &conn);
  if (unterlagen_standard && !nur_datenbank(settings)) geruest_anlegen(settings);
  // A copy, since reading with [] is not possible on the const map.
  auto zahlen = gezaehlt;
  FolderNode wurzel;
  wurzel.name = unterlagen_standard ? tr("Meine Unterlagen") : tr("Alle Belege");
  wurzel.count = zahlen.count("") ? zahlen[""] : 0;

  std::set<std::string> pfade;
  std::error_code ec;
  // Uses the error code form: an error ends the walk without an exception, and the tree is built
  // from the folders found so far.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    if (it->path().filename().string().starts_with(".")) {
      // Keeps the walk out of the hidden folder, so that its subfolders do not appear either.
      it.disable_recursion_pending();
      continue;
    }
    pfade.insert(it->path().lexically_relative(root).generic_string());
  }
  // Adds folders that hold documents in the database but have no directory on disk.
  for (const auto& [ordner, n] : zahlen)
    if (!ordner.empty()) pfade.insert(ordner);

  // Every path and each of its ancestors gets a node.
  std::map<std::string, FolderNode> knoten;
  for (const auto& p : pfade) {
    std::size_t start = 0;
    while (start <= p.size()) {
      auto pos = p.find('/', start);
      // The prefix up to the next slash: "a/b/c" gives "a", "a/b" and then "a/b/c". On the last
      // round pos is npos and the whole path is taken.
      std::string teil = p.substr(0, pos);
      if (!knoten.count(teil)) {
        FolderNode k;
        k.path = teil;
        auto slash = teil.rfind('/');
        k.name = slash == std::string::npos ? teil : teil.substr(slash + 1);
        // Documents directly in this folder; an ancestor without documents of its own gets 0.
        k.count = zahlen.count(teil) ? zahlen[teil] : 0;
        knoten.emplace(teil, std::move(k));
      }
      if (pos == std::string::npos) break;
      start = pos + 1;
    }
  }
  // Deepest first, so that each node is complete before it is attached.
  std::vector<std::string> reihenfolge;
  for (const auto& [p, k] : knoten) reihenfolge.push_back(p);
  std::sort(reihenfolge.begin(), reihenfolge.end(), [](const std::string& a, const std::string& b) {
    auto ta = std::count(a.begin(), a.end(), '/'), tb = std::count(b.begin(), b.end(), '/');
    return ta != tb ? ta > tb : a < b;
  });
  // Also sums up: with 2 documents of its own and children totalling 3 and 1, a node gets a total
  // of 6. The children's totals must be final by then, hence the order of the loop below.
  auto sortieren = [](FolderNode& k) {
    std::sort(k.children.begin(), k.children.end(), [](const FolderNode& a, const FolderNode& b) {
      auto la = util::lower(a.name), lb = util::lower(b.name);
      // Names that differ only in case fall back to the exact comparison, which keeps their order
      // stable from call to call.
      return la != lb ? la < lb : a.name < b.name;
    });
    k.total = k.count;
    for (const auto& c : k.children) k.total += c.total;
  };
  for (const auto& p : reihenfolge) {
    // Taken out of the map by move. That is sound because all children are deeper, so they have
    // been attached by now, and the entry is not read again.
    FolderNode k = std::move(knoten[p]);
    sortieren(k);
    auto slash = p.rfind('/');
    if (slash == std::string::npos)
      wurzel.children.push_back(std::move(k));
    else
      knoten[p.substr(0, slash)].children.push_back(std::move(k));
  }
  // Comes last, when all top-level folders hang on the root, so its total covers the whole tree.
  sortieren(wurzel);
  return wurzel;
}

// Lists a node before its children, in their sorted order. The pointers lead into the given tree,
// which must outlive the result and must not be changed meanwhile.
std::vector<const FolderNode*> flatten(const FolderNode& node) {
  std::vector<const FolderNode*> out{&node};
  for (const auto& c : node.children) {
    auto teil = flatten(c);
    out.insert(out.end(), teil.begin(), teil.end());
  }
  return out;
}

}  // namespace fendrel::filing
