#include "fendrel/maintenance/backup.hpp"

#include "fendrel/rechnungen/nummern.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <ctime>
#include <thread>

#include <sqlite3.h>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/maintenance/entfernen.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/util/zitat.hpp"
#include "fendrel/util/systemfehler.hpp"

namespace fendrel::backup {

namespace {

const std::string_view VOLL_TEXT =
    "Kein Speicherplatz mehr frei, die Sicherung wurde nicht angelegt. Der bisherige Stand ist "
    "unverändert. Platz auf dem Datenträger schaffen und erneut versuchen.";

auto logger() { return logging_setup::get_logger("backup"); }

std::string lokalzeit(std::chrono::system_clock::time_point zeit, const char* format) {
  return util::lokale_zeit(format, std::chrono::system_clock::to_time_t(zeit));
}

void nur_besitzer(const fs::path& p, fs::perms rechte) {
  std::error_code ec;
  fs::permissions(p, rechte, fs::perm_options::replace, ec);
}

// Copies a file with its access and modification times.
void kopieren_mit_zeiten(const fs::path& von, const fs::path& nach) {
  fs::copy_file(von, nach, fs::copy_options::overwrite_existing);
  struct stat st {};
  if (::stat(von.c_str(), &st) == 0) {
    struct timespec zeiten[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, nach.c_str(), zeiten, 0);
  }
}

bool platte_voll(int fehlernummer) { return fehlernummer == ENOSPC || fehlernummer == EDQUOT; }

std::string fmt(std::string_view text, const util::Json& werte) { return i18n::formatieren(i18n::gettext(text), werte); }

[[noreturn]] void unbrauchbar(std::string_view text, const util::Json& werte) {
  throw WiederherstellenFehler(fmt(text, werte));
}

// The backup folder for a name from outside: a direct child of the backups
// folder after resolving links, "." and "..".
fs::path aufloesen(const config::Settings& settings, std::string_view name) {
  std::error_code ec;
  fs::path basis = fs::weakly_canonical(settings.backups_dir(), ec);
  fs::path ziel = fs::weakly_canonical(settings.backups_dir() / fs::path(std::string(name)), ec);
  if (name.empty() || ec || ziel == basis || ziel.parent_path() != basis)
    unbrauchbar("Diesen Stand gibt es nicht: %(name)s", {{"name", std::string(name)}});
  return ziel;
}

bool ist_absolut(const std::string& p) {
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

// A relative stored path, walked from the data folder without following
// links: every part a real folder, the last a regular file.
bool datei_sicher_da(const fs::path& data_dir, const std::string& gespeichert) {
  if (gespeichert.empty()) return false;
  fs::path rel(gespeichert);
  if (rel.has_root_name() || rel.has_root_directory()) return false;
  std::vector<std::string> teile;
  for (const auto& t : rel) {
    std::string s = t.string();
    if (s == "..") return false;
    if (s.empty() || s == ".") continue;
    teile.push_back(s);
  }
  if (teile.empty()) return false;
  std::error_code ec;
  fs::path pfad = fs::canonical(data_dir, ec);
  if (ec) return false;
  for (std::size_t i = 0; i < teile.size(); ++i) {
    pfad /= teile[i];
    struct stat st {};
    if (::lstat(pfad.c_str(), &st) != 0) return false;
    bool letzter = i + 1 == teile.size();
    if (letzter ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}



fs::path db_pfad(const fs::path& data_dir) { return data_dir / "database" / "fendrel.sqlite"; }

void standard_beenden(std::chrono::milliseconds verzoegerung) {
  std::thread([verzoegerung] {
    std::this_thread::sleep_for(verzoegerung);
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    ::_exit(0);
  }).detach();
}

}  // namespace

std::string ordnername(std::chrono::system_clock::time_point zeit) {
  return std::string(PRAEFIX) + lokalzeit(zeit, "%Y%m%d-%H%M%S");
}

namespace {

// A backup in the making lies under ".<final name>.<pid>.teil", a name no
// listing or rotation takes for a backup; it gets its final name only once
// it is whole and checked.
constexpr std::string_view TEIL_ENDUNG = ".teil";

fs::path teil_name(const fs::path& ordner) {
  return ordner.parent_path() /
         ("." + ordner.filename().string() + "." + std::to_string(::getpid()) + std::string(TEIL_ENDUNG));
}

// The folders of backups that a killed program left unfinished (their
// process is gone); a backup another process is still writing stays.
void unfertige_entfernen(const fs::path& basis) {
  std::error_code ec;
  std::vector<fs::path> weg;
  for (const auto& e : fs::directory_iterator(basis, ec)) {
    const auto n = e.path().filename().string();
    if (n.size() <= 1 + PRAEFIX.size() + TEIL_ENDUNG.size() || n[0] != '.' || n.compare(1, PRAEFIX.size(), PRAEFIX) != 0 ||
        n.compare(n.size() - TEIL_ENDUNG.size(), TEIL_ENDUNG.size(), TEIL_ENDUNG) != 0)
      continue;
    const auto rumpf = n.substr(0, n.size() - TEIL_ENDUNG.size());
    const auto punkt = rumpf.rfind('.');
    long pid = -1;
    try {
      pid = std::stol(rumpf.substr(punkt + 1));
    } catch (const std::exception&) {
    }
    if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) == 0) continue;
    if (pid == ::getpid()) continue;
    weg.push_back(e.path());
  }
  for (const auto& p : weg) fs::remove_all(p, ec);
}

// A snapshot is whole when SQLite finds it sound, it holds the documents
// table and nothing of it waits in a write-ahead file beside it.
void snapshot_pruefen(const fs::path& snapshot) {
  std::error_code ec;
  if (fs::exists(fs::path(snapshot.string() + "-wal"), ec) && fs::file_size(fs::path(snapshot.string() + "-wal"), ec) > 0)
    throw std::runtime_error("snapshot has a write-ahead file");
  auto kopie = db::connect_readonly(snapshot);
  const auto befund = kopie.scalar("PRAGMA quick_check").as_text();
  if (befund != "ok") throw std::runtime_error("snapshot check failed: " + befund);
  if (!kopie.table_exists("documents")) throw std::runtime_error("snapshot holds no documents table");
}

void ordner_sichern(const fs::path& ordner) {
  int fd = ::open(ordner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

bool vollstaendig(const fs::path& ordner) {
  std::error_code ec;
  if (!fs::is_regular_file(ordner / "fendrel.sqlite", ec)) return false;
  auto text = util::try_read_file(ordner / "manifest.json");
  if (!text) return false;
  try {
    return util::loads(*text).is_object();
  } catch (const std::exception&) {
    return false;
  }
}

fs::path create_backup(db::Connection& conn, const config::Settings& settings,
                       const std::optional<fs::path>& schonen) {
  const fs::path basis = settings.backups_dir();
  const std::string name = ordnername(std::chrono::system_clock::now());
  fs::path ordner = basis / name;
  fs::create_directories(basis);
  nur_besitzer(basis, fs::perms::owner_all);
  unfertige_entfernen(basis);
  // The part folder is this call's own: another backup of this process or
  // of another one in the same second writes into a folder of its own.
  fs::path teil;
  for (;;) {
    static std::atomic<unsigned> laufend{0};
    teil = teil_name(basis / (name + "-" + std::to_string(laufend.fetch_add(1) + 1)));
    if (fs::create_directory(teil)) break;
  }
  nur_besitzer(teil, fs::perms::owner_all);

  try {
    // The snapshot comes from a read-only connection of its own: one
    // consistent state while other connections go on writing, and no clash
    // with a transaction the caller holds open.
    const fs::path snapshot = teil / "fendrel.sqlite";
    db::online_kopie(conn.path(), snapshot);
    nur_besitzer(snapshot, fs::perms::owner_read | fs::perms::owner_write);
    snapshot_pruefen(snapshot);
    const std::string digest = util::sha256_file_hex(snapshot);

    const fs::path config_datei = settings.data_dir / "config.toml";
    if (fs::exists(config_datei)) {
      kopieren_mit_zeiten(config_datei, teil / "config.toml");
      nur_besitzer(teil / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
    }

    auto kopie = db::connect_readonly(snapshot);
    util::Json dokumente = util::Json::object();
    for (const auto& [status, anzahl] : db::status_counts(kopie)) dokumente[status] = anzahl;
    util::Json manifest = util::Json::object();
    manifest["app_version"] = std::string(bauinfo::VERSION);
    manifest["schema_version"] = kopie.scalar("PRAGMA user_version").as_int();
    manifest["created_at"] = lokalzeit(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%S");
    manifest["documents"] = dokumente;
    // The snapshot's digest lets a restore see a damaged or swapped file.
    manifest["datenbank_sha256"] = digest;
    util::JsonStyle stil;
    stil.indent = 2;
    stil.ensure_ascii = false;
    util::write_atomic(teil / "manifest.json", util::dumps(manifest, stil), util::OwnerOnly::yes);
    ordner_sichern(teil);
    // Whole and checked: only now does it carry a backup's name, the first
    // one free at this moment (a backup finished meanwhile keeps its own).
    for (int n = 2;; ++n) {
      if (::renameat2(AT_FDCWD, teil.c_str(), AT_FDCWD, ordner.c_str(), RENAME_NOREPLACE) == 0) break;
      const int fehler = errno;
      if (fehler == EINVAL && !fs::exists(ordner)) {  // a file system without the flag
        fs::rename(teil, ordner);
        break;
      }
      if (fehler != EEXIST && fehler != ENOTEMPTY && fehler != EINVAL)
        throw fs::filesystem_error("rename", teil, ordner, std::error_code(fehler, std::generic_category()));
      ordner = basis / (name + "-" + std::to_string(n));
    }
    ordner_sichern(basis);
  } catch (const db::DbFehler& e) {
    std::error_code ec;
    fs::remove_all(teil, ec);
    if (e.primary_code() == SQLITE_FULL) throw SicherungFehler(std::string(VOLL_TEXT));
    throw;
  } catch (const fs::filesystem_error& e) {
    std::error_code ec;
    fs::remove_all(teil, ec);
    if (platte_voll(e.code().value())) throw SicherungFehler(std::string(VOLL_TEXT));
    throw;
  } catch (const util::FileError& e) {
    std::error_code ec;
    fs::remove_all(teil, ec);
    if (std::string_view(e.what()).find(systemfehler(ENOSPC)) != std::string_view::npos ||
        std::string_view(e.what()).find(std::strerror(ENOSPC)) != std::string_view::npos)
      throw SicherungFehler(std::string(VOLL_TEXT));
    throw;
  } catch (...) {
    std::error_code ec;
    fs::remove_all(teil, ec);
    throw;
  }
  rotieren(settings, schonen);
  logger()->info("Sicherung angelegt: {}", ordner.filename().string());
  return ordner;
}

void rotieren(const config::Settings& settings, const std::optional<fs::path>& schonen) {
  const fs::path basis = settings.backups_dir();
  std::error_code ec;
  std::vector<fs::path> ordner;
  // Only whole backups count: a folder left unfinished never pushes a good
  // one out.
  for (const auto& e : fs::directory_iterator(basis, ec)) {
    if (e.path().filename().string().rfind(PRAEFIX, 0) == 0 && vollstaendig(e.path())) ordner.push_back(e.path());
  }
  std::sort(ordner.begin(), ordner.end());
  const std::size_t behalten = static_cast<std::size_t>(std::max<std::int64_t>(1, settings.backup.keep()));
  if (ordner.size() <= behalten) return;
  fs::path geschont;
  if (schonen) geschont = fs::weakly_canonical(*schonen, ec);
  for (std::size_t i = 0; i + behalten < ordner.size(); ++i) {
    if (schonen && fs::weakly_canonical(ordner[i], ec) == geschont) continue;
    // Out of the list first, then gone: a kill while deleting leaves an
    // unfinished folder, never a backup with half its files.
    const fs::path weg = teil_name(ordner[i]);
    fs::rename(ordner[i], weg, ec);
    fs::remove_all(ec ? ordner[i] : weg, ec);
  }
}

std::vector<Eintrag> list_backups(const config::Settings& settings) {
  std::vector<Eintrag> liste;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(settings.backups_dir(), ec)) {
    if (e.path().filename().string().rfind(PRAEFIX, 0) != 0 || !vollstaendig(e.path())) continue;
    Eintrag eintrag{e.path(), util::Json::object()};
    if (auto text = util::try_read_file(e.path() / "manifest.json")) {
      try {
        auto j = util::loads(*text);
        if (j.is_object()) eintrag.manifest = std::move(j);
      } catch (const std::exception&) {
      }
    }
    liste.push_back(std::move(eintrag));
  }
  std::sort(liste.begin(), liste.end(), [](const Eintrag& a, const Eintrag& b) {
    return a.path.filename().string() > b.path.filename().string();
  });
  return liste;
}

namespace {

struct Gesucht {
  std::string pfad, sha256;  // sha256 empty: no document's file (an issued invoice's)
};

// Where the current database keeps the file with this hash, when it lies
// there with exactly these bytes: a correction or a move renamed it after
// the backup was taken.
std::optional<std::string> nach_hash(db::Connection* jetzt, const fs::path& data_dir, const std::string& sha) {
  if (!jetzt || sha.empty()) return std::nullopt;
  for (const auto& z : jetzt->query("SELECT stored_path FROM documents WHERE sha256 = ?", {sha})) {
    const auto p = z[0].as_text();
    if (ist_absolut(p) || !datei_sicher_da(data_dir, p)) continue;
    if (util::sha256_file_hex(store::resolve_stored(data_dir, p)) == sha) return p;
  }
  return std::nullopt;
}

// The checks a backup must pass before anything changes; returns the
// documents found under another name (stored path in the backup → now).
std::vector<std::pair<std::string, std::string>> pruefen(const fs::path& data_dir, const fs::path& ordner) {
  const std::string name = ordner.filename().string();
  const fs::path snapshot = ordner / "fendrel.sqlite";
  std::error_code ec;
  if (!fs::is_directory(ordner, ec) || !fs::is_regular_file(snapshot, ec))
    unbrauchbar("Diesen Stand gibt es nicht: %(name)s", {{"name", name}});

  std::vector<Gesucht> pfade;
  try {
    auto kopie = db::connect_readonly(snapshot);
    auto befund = kopie.scalar("PRAGMA integrity_check").as_text();
    if (befund != "ok") unbrauchbar("%(name)s ist beschädigt (%(befund)s).", {{"name", name}, {"befund", befund}});
    if (!kopie.table_exists("documents"))
      unbrauchbar("%(name)s ist beschädigt (%(befund)s).",
                  {{"name", name}, {"befund", i18n::gettext("die Datenbank darin ist leer")}});
    auto version = kopie.scalar("PRAGMA user_version").as_int();
    if (version > db::schema_version())
      unbrauchbar("%(name)s stammt von einer neueren Programmversion und lässt sich hier nicht einspielen.",
                  {{"name", name}});
    if (kopie.column_exists("documents", "stored_path")) {
      std::string sql = "SELECT stored_path, sha256 FROM documents";
      if (kopie.column_exists("documents", "deleted_at")) sql += " WHERE deleted_at IS NULL OR deleted_at = ''";
      for (const auto& z : kopie.query(sql)) pfade.push_back({z[0].as_text(), z[1].is_null() ? "" : z[1].as_text()});
    }
    if (kopie.column_exists("rechnungen", "datei") && kopie.column_exists("rechnungen", "status") &&
        kopie.column_exists("rechnungen", "document_id")) {
      for (const auto& z : kopie.query("SELECT datei FROM rechnungen WHERE document_id IS NULL AND status IN "
                                       "('gestellt', 'storniert') AND COALESCE(datei, '') <> ''"))
        pfade.push_back({z[0].as_text(), ""});
    }
  } catch (const WiederherstellenFehler&) {
    throw;
  } catch (const std::exception&) {
    unbrauchbar("%(name)s lässt sich nicht lesen, die Sicherung ist beschädigt.", {{"name", name}});
  }

  // A backup without its manifest, or with data still in a write-ahead
  // file, was never finished: its main file alone may be an empty database.
  const fs::path wal(snapshot.string() + "-wal");
  if (!vollstaendig(ordner) || (fs::exists(wal, ec) && fs::file_size(wal, ec) > 0))
    unbrauchbar("%(name)s ist beschädigt (%(befund)s).",
                {{"name", name}, {"befund", i18n::gettext("die Sicherung wurde nicht fertig geschrieben")}});

  // A manifest digest (written since backups carry one) must match the file.
  if (auto text = util::try_read_file(ordner / "manifest.json")) {
    try {
      auto manifest = util::loads(*text);
      if (manifest.is_object() && manifest.contains("datenbank_sha256") && manifest["datenbank_sha256"].is_string() &&
          manifest["datenbank_sha256"].get<std::string>() != util::sha256_file_hex(snapshot))
        unbrauchbar("%(name)s ist beschädigt (%(befund)s).",
                    {{"name", name}, {"befund", i18n::gettext("Prüfsumme stimmt nicht")}});
    } catch (const WiederherstellenFehler&) {
      throw;
    } catch (const std::exception&) {
    }
  }

  std::vector<std::pair<std::string, std::string>> gefunden;
  std::optional<db::Connection> jetzt;
  for (const auto& p : pfade) {
    if (ist_absolut(p.pfad) || datei_sicher_da(data_dir, p.pfad)) continue;
    if (!jetzt && fs::is_regular_file(db_pfad(data_dir), ec)) {
      try {
        jetzt.emplace(db::connect_readonly(db_pfad(data_dir)));
      } catch (const std::exception&) {
      }
    }
    auto neu = nach_hash(jetzt ? &*jetzt : nullptr, data_dir, p.sha256);
    if (!neu) unbrauchbar("Die Datei fehlt am gespeicherten Ort: %(pfad)s", {{"pfad", p.pfad}});
    gefunden.emplace_back(p.pfad, *neu);
  }
  return gefunden;
}

// A copy of the backup's database whose documents point to where their files
// lie now; the backup itself stays as it was written.
fs::path umbenannte_kopie(const fs::path& data_dir, const fs::path& ordner,
                          const std::vector<std::pair<std::string, std::string>>& gefunden) {
  const fs::path ziel = db_pfad(data_dir).parent_path() / "fendrel.sqlite.einspielen";
  const fs::path teil(ziel.string() + ".part");
  std::error_code ec;
  fs::remove(teil, ec);
  fs::copy_file(ordner / "fendrel.sqlite", teil);
  nur_besitzer(teil, fs::perms::owner_read | fs::perms::owner_write);
  sqlite3* raw = nullptr;
  bool gut = sqlite3_open_v2(teil.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  if (gut) gut = sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  if (gut)
    gut = sqlite3_prepare_v2(raw, "UPDATE documents SET stored_path = ?1 WHERE stored_path = ?2", -1, &st, nullptr) ==
          SQLITE_OK;
  for (const auto& [alt, neu] : gefunden) {
    if (!gut) break;
    sqlite3_bind_text(st, 1, neu.c_str(), static_cast<int>(neu.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, alt.c_str(), static_cast<int>(alt.size()), SQLITE_TRANSIENT);
    gut = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (gut) gut = sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  const std::string grund = raw ? sqlite3_errmsg(raw) : "";
  sqlite3_close(raw);
  if (!gut) {
    fs::remove(teil, ec);
    unbrauchbar("%(name)s lässt sich nicht an die umbenannten Dateien anpassen (%(befund)s).",
                {{"name", ordner.filename().string()}, {"befund", grund}});
  }
  fs::rename(teil, ziel);
  return ziel;
}

std::string posix_skript(const fs::path& data_dir, const fs::path& ordner, const fs::path& quelle, pid_t pid,
                         const std::string& digest, const std::optional<fs::path>& programm) {
  const std::string W = util::sh_zitat((data_dir / TAUSCH_ORDNER).string());
  const std::string DB = util::sh_zitat(db_pfad(data_dir).string());
  const std::string QUELLE = util::sh_zitat(quelle.string());
  std::string s;
  s += "#!/bin/bash\n";
  s += "# fendrel spielt eine Sicherung mit diesem selbst geschriebenen Skript ein.\n";
  s += "PID=" + std::to_string(pid) + "\n";
  s += "for i in $(seq 1 120); do kill -0 \"$PID\" 2>/dev/null || break; sleep 0.5; done\n";
  s += "kill -9 \"$PID\" 2>/dev/null\n";
  s += "set -e\n";
  s += "W=" + W + "\n";
  s += "DB=" + DB + "\n";
  // The new file is copied next to the database and checked before anything
  // of the current state is touched.
  s += "rm -rf \"$W\"\n";
  s += "mkdir -p \"$W\"\n";
  s += "printf '%s\\n' " + util::sh_zitat(ordner.string()) + " > \"$W/quelle\"\n";
  s += "cp " + QUELLE + " \"$W/neu.sqlite.part\"\n";
  s += "echo " + util::sh_zitat(digest + "  ") + "\"$W/neu.sqlite.part\" | sha256sum -c --status - || { rm -rf \"$W\"; exit 1; }\n";
  s += "sync \"$W/neu.sqlite.part\"\n";
  s += "mv -f \"$W/neu.sqlite.part\" \"$W/neu.sqlite\"\n";
  // The current database moves aside, its write-ahead files first, so they
  // are never left beside another database file.
  s += "mkdir -p \"$W/alt\"\n";
  s += "if [ -e \"$DB-wal\" ]; then mv -f \"$DB-wal\" \"$W/alt/fendrel.sqlite-wal\"; fi\n";
  s += "if [ -e \"$DB-shm\" ]; then mv -f \"$DB-shm\" \"$W/alt/fendrel.sqlite-shm\"; fi\n";
  s += "if [ -e \"$DB\" ]; then mv -f \"$DB\" \"$W/alt/fendrel.sqlite\"; fi\n";
  s += "mkdir -p \"$(dirname \"$DB\")\"\n";
  s += "mv -f \"$W/neu.sqlite\" \"$DB\"\n";
  if (fs::exists(ordner / "config.toml")) {
    const std::string ZIEL = util::sh_zitat((data_dir / "config.toml").string());
    const std::string TEIL = util::sh_zitat((data_dir / "config.toml.wiederherstellen").string());
    s += "cp " + util::sh_zitat((ordner / "config.toml").string()) + " " + TEIL + "\n";
    s += "mv -f " + TEIL + " " + ZIEL + "\n";
  }
  s += "sync\n";
  s += "touch \"$W/fertig\"\n";
  if (quelle != ordner / "fendrel.sqlite") s += "rm -f " + QUELLE + "\n";
  if (programm) {
    s += "export FENDREL_DATA_DIR=" + util::sh_zitat(data_dir.string()) + "\n";
    s += "nohup " + util::sh_zitat((*programm / "Contents" / "MacOS" / "fendrel").string()) + " >/dev/null 2>&1 &\n";
  }
  s += "rm -f \"$0\"\n";
  // The script lies in a private folder of its own; it goes with it.
  s += "rmdir \"$(dirname \"$0\")\" 2>/dev/null || true\n";
  return s;
}

std::string windows_skript(const fs::path& data_dir, const fs::path& ordner, const fs::path& quelle, pid_t pid,
                           const std::optional<fs::path>& programm) {
  const std::string db = db_pfad(data_dir).string();
  const std::string p = std::to_string(pid);
  std::string s;
  auto zeile = [&](const std::string& z) { s += z + "\r\n"; };
  zeile("@echo off");
  zeile("rem fendrel spielt eine Sicherung mit diesem selbst geschriebenen Skript ein.");
  zeile(":warten");
  zeile("\"%SystemRoot%\\System32\\tasklist.exe\" /FI \"PID eq " + p + "\" 2>NUL | \"%SystemRoot%\\System32\\find.exe\" \"" +
        p + "\" >NUL && (\"%SystemRoot%\\System32\\ping.exe\" -n 2 127.0.0.1 >NUL & goto warten)");
  zeile("del /q " + util::cmd_zitat(db + "-wal") + " " + util::cmd_zitat(db + "-shm") + " 2>NUL");
  zeile("copy /y " + util::cmd_zitat(quelle.string()) + " " + util::cmd_zitat(db) + " >NUL");
  if (fs::exists(ordner / "config.toml"))
    zeile("copy /y " + util::cmd_zitat((ordner / "config.toml").string()) + " " +
          util::cmd_zitat((data_dir / "config.toml").string()) + " >NUL");
  if (programm) {
    zeile("set " + util::cmd_zitat("FENDREL_DATA_DIR=" + data_dir.string()));
    zeile("start \"\" " + util::cmd_zitat((*programm / "fendrel.exe").string()));
  }
  zeile("(goto) 2>NUL & del /q \"%~f0\"");
  return s;
}

}  // namespace

Skript wiederherstellen_skript(const fs::path& data_dir, const config::Settings& settings, std::string_view name,
                               pid_t pid, System system, const std::optional<fs::path>& programm) {
  fs::path ordner = aufloesen(settings, name);
  auto gefunden = pruefen(data_dir, ordner);
  const fs::path quelle = gefunden.empty() ? ordner / "fendrel.sqlite" : umbenannte_kopie(data_dir, ordner, gefunden);
  if (system == System::windows)
    return {windows_skript(data_dir, ordner, quelle, pid, programm), ".cmd", ordner, std::move(gefunden)};
  return {posix_skript(data_dir, ordner, quelle, pid, util::sha256_file_hex(quelle), programm), ".sh", ordner,
          std::move(gefunden)};
}

fs::path skript_ablegen(const Skript& skript) {
  // A folder only we can enter, under a name no one could have chosen
  // before: a fixed name in the shared temporary folder could be taken, or
  // be a link another account laid there.
  std::string muster = (fs::temp_directory_path() / "fendrel-wiederherstellen-XXXXXX").string();
  if (!::mkdtemp(muster.data()))
    throw SicherungFehler(
        i18n::formatieren(i18n::gettext("Das Skript für die Wiederherstellung ließ sich nicht anlegen: %(grund)s"),
                          {{"grund", i18n::gettext(systemfehler(errno))}}));
  const fs::path pfad = fs::path(muster) / ("fendrel-wiederherstellen" + skript.endung);
  util::write_atomic(pfad, skript.text, util::OwnerOnly::yes);
  nur_besitzer(pfad, fs::perms::owner_all);
  return pfad;
}

namespace {
Gestartet wiederherstellung_beginnen(db::Connection& conn, const fs::path& data_dir, const config::Settings& settings,
                                     std::string_view name, std::chrono::milliseconds verzoegerung,
                                     std::function<void()> beenden);
}  // namespace

Gestartet wiederherstellen_starten(db::Connection& conn, const fs::path& data_dir, const config::Settings& settings,
                                  std::string_view name, std::chrono::milliseconds verzoegerung,
                                  std::function<void()> beenden) {
  // One restore at a time for a data folder, in this process or another:
  // the lock is held until the process ends (a restore that started ends
  // it), or given back when the start fails.
  const fs::path sperrdatei = data_dir / ".wiederherstellen.sperre";
  const int sperre = ::open(sperrdatei.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (sperre < 0) throw util::FileError("Wiederherstellung: Sperrdatei lässt sich nicht anlegen: " + sperrdatei.string());
  if (::flock(sperre, LOCK_EX | LOCK_NB) != 0) {
    ::close(sperre);
    throw WiederherstellenFehler(i18n::gettext("Eine Wiederherstellung läuft schon; eine zweite kann erst nach dem "
                                               "Neustart beginnen."));
  }
  try {
    return wiederherstellung_beginnen(conn, data_dir, settings, name, verzoegerung, std::move(beenden));
  } catch (...) {
    ::close(sperre);
    throw;
  }
}

namespace {

Gestartet wiederherstellung_beginnen(db::Connection& conn, const fs::path& data_dir, const config::Settings& settings,
                                     std::string_view name, std::chrono::milliseconds verzoegerung,
                                     std::function<void()> beenden) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  auto skript = wiederherstellen_skript(data_dir, settings, name, ::getpid(), System::posix,
                                        ec ? std::nullopt : entfernen::programm_pfad(exe, false));
  // The current state first, sparing the chosen backup from the rotation.
  create_backup(conn, settings, skript.ordner);
  // The numbers issued since the backup are not in it: issuing stays blocked
  // until a new circle is opened or the number state is taken over. The mark
  // lives in the device store, outside what the restore overwrites.
  rechnungen::nummern::ruecksicherung_vermerken();
  util::write_atomic(data_dir / BEGLEITDATEIEN_VERMERK, skript.ordner.filename().string() + "\n");
  const fs::path pfad = skript_ablegen(skript);
  // Detached in a session of its own, with no input or output.
  prozess::starten({"/bin/bash", pfad.string()},
                   {std::nullopt, prozess::Ausgabe::verwerfen, prozess::Ausgabe::verwerfen, std::nullopt, {}, true});
  logger()->info("Wiederherstellung von {} gestartet, Skript {}", skript.ordner.filename().string(), pfad.string());
  for (const auto& [alt, neu] : skript.umbenannt)
    logger()->info("Datei nach ihrer Prüfsumme gefunden: {} liegt jetzt unter {}", alt, neu);
  if (beenden) {
    std::thread([verzoegerung, beenden = std::move(beenden)] {
      std::this_thread::sleep_for(verzoegerung);
      beenden();
    }).detach();
  } else {
    standard_beenden(verzoegerung);
  }
  return {pfad, std::move(skript.umbenannt)};
}

}  // namespace

bool wiederherstellung_fortsetzen(const fs::path& data_dir) {
  const fs::path w = data_dir / TAUSCH_ORDNER;
  std::error_code ec;
  if (!fs::is_directory(w, ec)) return false;
  const fs::path db = db_pfad(data_dir);
  const fs::path alt = w / "alt";
  if (!fs::exists(w / "fertig", ec)) {
    if (fs::exists(w / "neu.sqlite", ec)) {
      // Not swapped yet: whatever moved aside goes back, the database file
      // before its write-ahead files.
      for (const char* n : {"fendrel.sqlite", "fendrel.sqlite-wal", "fendrel.sqlite-shm"}) {
        fs::path ziel = db.parent_path() / n;
        if (fs::exists(alt / n, ec) && !fs::exists(ziel, ec)) fs::rename(alt / n, ziel);
      }
      logger()->warn("Unterbrochene Wiederherstellung zurückgenommen; der bisherige Stand gilt.");
    } else if (fs::is_directory(alt, ec)) {
      // Swapped: only the configuration may be missing.
      if (auto quelle = util::try_read_file(w / "quelle")) {
        std::string q = *quelle;
        while (!q.empty() && (q.back() == '\n' || q.back() == '\r')) q.pop_back();
        fs::path cfg = fs::path(q) / "config.toml";
        if (fs::is_regular_file(cfg, ec)) util::write_atomic(data_dir / "config.toml", util::read_file(cfg), util::OwnerOnly::yes);
      }
      logger()->warn("Unterbrochene Wiederherstellung abgeschlossen.");
    }
  }
  fs::remove_all(w, ec);
  fs::remove(data_dir / "config.toml.wiederherstellen", ec);
  fs::remove(db.parent_path() / "fendrel.sqlite.einspielen", ec);
  return true;
}

std::optional<int> begleitdateien_nachziehen(db::Connection& conn, const config::Settings& settings) {
  const fs::path vermerk = settings.data_dir / BEGLEITDATEIEN_VERMERK;
  std::error_code ec;
  if (fs::exists(vermerk, ec)) {
    if (conn.table_exists("beiblatt_erneuern")) {
      // Queued first, so that a stop half-way leaves the rest for the next
      // start; trashed documents too, since their sidecars record the mark.
      db::Transaktion t(conn);
      conn.execute("INSERT OR IGNORE INTO beiblatt_erneuern (document_id) SELECT id FROM documents");
      t.commit();
    } else {
      int anzahl = 0;
      auto zeilen = conn.query("SELECT id, stored_path FROM documents ORDER BY id");
      for (const auto& z : zeilen) {
        fs::path datei = store::resolve_stored(settings.data_dir, z[1].as_text());
        if (!fs::is_regular_file(datei, ec)) continue;
        try {
          sidecar::write_sidecar(conn, settings, z[0].as_int());
          ++anzahl;
        } catch (const std::exception& e) {
          logger()->warn("Begleitdatei für Beleg {} nicht geschrieben: {}", z[0].as_int(), e.what());
        }
      }
      fs::remove(vermerk, ec);
      logger()->info("{} Begleitdateien nach der Wiederherstellung neu geschrieben", anzahl);
      return anzahl;
    }
    fs::remove(vermerk, ec);
    return sidecar::ausstehende_schreiben(conn, settings).value_or(0);
  }
  // after a schema step that queued documents for a rewrite
  return sidecar::ausstehende_schreiben(conn, settings);
}

}  // namespace fendrel::backup
