/*
 * Decides where the data folder lies and moves it to another place. A pointer file in the
 * configuration folder names the folder, and a forwarding file in the default folder repeats the
 * place so that a lost pointer can be rebuilt. A move has two stages: the target is checked and
 * recorded as pending, and a later call carries it out under locks on both folders, by renaming or
 * else by copying. The pointer switches only once the data are at the target; a failed move stays
 * pending with its reason noted.
 */
#include "fendrel/core/datenordner.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>


#include "fendrel/core/config.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::datenordner {

namespace {
// The program's logger: its lines reach processing.log, the console only as -v says.
logging_setup::Logger& protokoll() {
  static logging_setup::Logger l = logging_setup::get_logger("datenordner");
  return l;
}
}  // namespace

namespace {

// While set, verschiebe skips the rename and takes the copying route as if the target were on
// another volume.
std::atomic<bool> g_umbenennen_verbieten{false};
// A value of 0 or more replaces the measured free space in pruefe_ziel; -1 means measure.
std::atomic<std::int64_t> g_freier_platz{-1};

// A single one of these entries is enough for hat_fendrel_spuren to treat a folder as holding
// data.
const char* const kFendrelInhalt[] = {"config.toml", "database", "dokumente"};
const char* const kFehlerSchluessel[] = {"umzug_fehler", "umzug_fehler_grund", "umzug_fehler_zeit"};

// Trims Unicode white space.

// Replaces %(name)s placeholders.
std::string fuelle(std::string text, std::initializer_list<std::pair<const char*, std::string>> werte) {
  for (const auto& [name, wert] : werte) {
    std::string ph = std::string("%(") + name + ")s";
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // cannot cause an endless loop.
    for (size_t p = text.find(ph); p != std::string::npos; p = text.find(ph, p + wert.size()))
      text.replace(p, ph.size(), wert);
  }
  return text;
}


// Lexical form for comparing two spellings of one path.
fs::path normal(const fs::path& p) {
  // Works on the text alone, without resolving links: "/a/./b/" and "/a/b" become equal. The size
  // check below keeps the root "/" from being trimmed to nothing.
  fs::path n = config::expand_user(p).lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}
bool gleich(const fs::path& a, const fs::path& b) { return normal(a) == normal(b); }

fs::path aufgeloest(const fs::path& p) {
  std::error_code ec;
  // Resolves links in the part of the path that exists and keeps the rest lexically, so a target
  // not yet created can be compared too.
  fs::path r = fs::weakly_canonical(fs::absolute(config::expand_user(p), ec), ec);
  return ec ? normal(p) : normal(r);
}

bool liegt_in(const fs::path& inner, const fs::path& outer) {
  auto i = aufgeloest(inner), o = aufgeloest(outer);
  // Compares whole path components, so /data/ab does not lie in /data/a. A folder does not lie in
  // itself: for equal paths both iterators end together and the result is false.
  auto ii = i.begin(), oi = o.begin();
  for (; oi != o.end(); ++oi, ++ii)
    if (ii == i.end() || *ii != *oi) return false;
  return ii != i.end();
}

std::string text_of(const util::Json& j, const char* key) {
  // A missing key, a value of another type and an empty string all give "", so callers need only
  // one test.
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A missing, unreadable or malformed file gives an empty object, and entries that are not strings
// are dropped. A damaged pointer is therefore treated like an absent one.
util::Json lese_objekt(const fs::path& file) {
  util::Json out = util::Json::object();
  auto text = util::try_read_file(file);
  if (!text) return out;
  util::Json j = util::Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it->is_string()) out[it.key()] = *it;
  return out;
}

void schreibe_objekt(const fs::path& file, const util::Json& j) {
  fs::create_directories(file.parent_path());
  // The replace handler keeps dump from throwing on bytes that are not valid UTF-8, which a path
  // may contain.
  util::write_atomic(file, j.dump(2, ' ', false, util::Json::error_handler_t::replace) + "\n");
}

// At most n code points.
std::string kuerze(const std::string& s, size_t n) {
  size_t cps = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut never splits
    // one. "aäb" with n = 2 stops at byte 3 and gives "aä".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (cps == n) return s.substr(0, i);
      ++cps;
    }
  }
  return s;
}

// The part of an old pointer every new one keeps.
util::Json bleibende(const util::Json& z) {
  util::Json out = util::Json::object();
  // Neither umzug_von nor the error keys are taken over, so a pointer built on this starts without
  // a pending move or an old failure.
  for (const char* k : {"vorher", "altlast"})
    if (auto v = text_of(z, k); !util::strip(v).empty()) out[k] = v;
  return out;
}

std::vector<std::string> zeilen(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The <= lets an empty string or a trailing newline run through once more; the blank line this
  // yields is dropped.
  while (pos <= s.size()) {
    size_t nl = s.find('\n', pos);
    std::string line = util::strip(s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (!line.empty()) out.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Builds the list of abandoned folders, oldest first and one per line. A folder already listed
// moves to the end: A, B and then A again gives B, A.
std::string vorher_mit(const util::Json& z, const fs::path& quelle) {
  auto liste = zeilen(text_of(z, "vorher"));
  std::string q = quelle.string();
  liste.erase(std::remove(liste.begin(), liste.end(), q), liste.end());
  liste.push_back(q);
  // Only the latest ten stay; an eleventh entry pushes out the oldest.
  if (liste.size() > 10) liste.erase(liste.begin(), liste.end() - 10);
  std::string out;
  for (size_t i = 0; i < liste.size(); ++i) out += (i ? "\n" : "") + liste[i];
  return out;
}

bool mit_datenbank(const fs::path& folder) {
  std::error_code ec;
  // Asks for both files, unlike hat_fendrel_spuren, which is content with one entry. A default
  // folder with mere remnants thus does not override the forwarding.
  return fs::is_regular_file(folder / "config.toml", ec) && fs::is_regular_file(folder / "database" / "fendrel.sqlite", ec);
}

// Empty for a move: no entries, or in the default folder only the forwarding file.
bool leer(const fs::path& folder) {
  std::error_code ec;
  bool ist_vorgabe = gleich(folder, vorgabe_ordner());
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (ist_vorgabe && e.path().filename() == "umgezogen.json") continue;
    return false;
  }
  // A folder that cannot be read gives no entries but sets ec, and so counts as not empty.
  return !ec;
}

std::optional<fs::path> umgezogener_ordner() {
  auto w = weiterleitung();
  if (!w) return std::nullopt;
  // A complete data folder in the default place wins over a forwarding file left there.
  if (mit_datenbank(vorgabe_ordner())) return std::nullopt;
  if (!hat_fendrel_spuren(*w)) {
    protokoll()->warn("Weiterleitung zeigt auf {}, dort liegen keine fendrel-Daten", w->string());
    return std::nullopt;
  }
  protokoll()->info("Zeiger fehlt, Weiterleitung aus dem Vorgabeordner gilt: {}", w->string());
  return w;
}

void halte_weiterleitung(const util::Json& z) {
  try {
    // During a pending move the data still lie in umzug_von, so the forwarding must name that
    // folder and not the future one in "ordner".
    std::string ort = util::strip(text_of(z, "umzug_von"));
    if (ort.empty()) ort = util::strip(text_of(z, "ordner"));
    std::error_code ec;
    // Data in the default folder need no forwarding; a file left there would point away from them.
    if (ort.empty() || gleich(ort, vorgabe_ordner())) {
      fs::remove(weiterleitung_datei(), ec);
      return;
    }
    util::Json neu = util::Json::object();
    neu["ordner"] = config::expand_user(ort).string();
    if (auto a = text_of(z, "altlast"); !a.empty()) neu["altlast"] = a;
    // An unchanged file is not rewritten, as this runs with each pointer write and before each
    // attempted move.
    if (lese_objekt(weiterleitung_datei()) == neu) return;
    schreibe_objekt(weiterleitung_datei(), neu);
  } catch (const std::exception& e) {
    // Only logged: the pointer is the main record, and a failure here must not undo or stop the
    // caller's work.
    protokoll()->warn("Weiterleitung im Vorgabeordner nicht geschrieben: {}", e.what());
  }
}

std::string fehlertext(const std::string& art, const std::string& quelle, const std::string& ziel,
                       const std::string& grund) {
  if (art == "quelle_fehlt")
    return fuelle(
        "Der Datenordner %(quelle)s ist nicht zu finden. Der Umzug nach %(ziel)s wartet, bis er wieder erreichbar ist.",
        {{"quelle", quelle}, {"ziel", ziel}});
  if (art == "ziel_nicht_leer")
    return fuelle("Der Datenordner bleibt in %(quelle)s: Der Zielordner %(ziel)s ist nicht leer.",
                  {{"quelle", quelle}, {"ziel", ziel}});
  // Any other kind ends here, and only this text uses the reason.
  return fuelle("Der Datenordner konnte nicht nach %(ziel)s verschoben werden: %(fehler)s",
                {{"ziel", ziel}, {"fehler", grund}});
}

std::string scheitern(const std::string& art, const std::string& grund_voll, const fs::path& quelle,
                      const fs::path& ziel) {
  // Shortened before the comparison below, since the pointer holds the shortened form; a long
  // reason would otherwise look new each time.
  std::string grund = kuerze(grund_voll, 300);
  util::Json z = lese_zeiger();
  // The same failure repeated leaves the pointer alone, so umzug_fehler_zeit keeps the time it
  // first occurred. umzug_von stays in place, which keeps the move pending.
  if (!(text_of(z, "umzug_fehler") == art && text_of(z, "umzug_fehler_grund") == grund)) {
    z["umzug_fehler"] = art;
    z["umzug_fehler_grund"] = grund;
    z["umzug_fehler_zeit"] = util::lokale_zeit("%Y-%m-%d %H:%M");
    try {
      schreibe_zeiger(z);
    } catch (const std::exception& e) {
      protokoll()->warn("Fehlschlag des Umzugs nicht im Zeiger vermerkt: {}", e.what());
    }
  }
  return fehlertext(art, quelle.string(), ziel.string(), grund);
}

// Folders missing on the way from `target` up to the first existing one, innermost first.
std::vector<fs::path> fehlende_ordner(const fs::path& target) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With only /a present, /a/b/c gives /a/b/c and /a/b. symlink_status makes a dangling link count
  // as existing, so it is not taken for a folder to be created.
  for (fs::path p = target; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    out.push_back(p);
    if (p == p.parent_path()) break;
  }
  return out;
}

// Takes the list from fehlende_ordner. Innermost first matters: a parent is empty only after its
// child is gone. The first folder that has contents or cannot be removed ends the clean-up.
void raeume_auf(const std::vector<fs::path>& angelegt) {
  for (const auto& p : angelegt) {
    std::error_code ec;
    if (!fs::is_directory(p, ec) || !fs::is_empty(p, ec) || ec) return;
    if (!fs::remove(p, ec) || ec) return;
  }
}

bool ist_datenbankdatei(const fs::path& rel) {
  auto it = rel.begin();
  // Matches only directly below the top-level "database" folder; a file of the same name deeper in
  // the tree is copied like any other.
  if (it == rel.end() || *it != "database") return false;
  ++it;
  if (it == rel.end()) return false;
  fs::path name = *it;
  if (++it != rel.end()) return false;
  for (const char* n : {"fendrel.sqlite", "fendrel.sqlite-wal", "fendrel.sqlite-shm", "fendrel.sqlite-journal"})
    if (name == n) return true;
  return false;
}

void kopiere_eintrag_zeiten(const fs::path& from, const fs::path& to) {
  // Errors while setting mode or time are ignored, but a source whose time cannot be read throws
  // and makes the copy fail.
  std::error_code ec;
  fs::permissions(to, fs::status(from).permissions(), ec);
  fs::last_write_time(to, fs::last_write_time(from), ec);
}

// The tree with links kept as links and file times and modes copied, leaving
// out the database files (those are copied through SQLite's backup).
void kopiere_baum(const fs::path& quelle, const fs::path& ziel) {
  fs::create_directory(ziel);
  std::vector<std::pair<fs::path, fs::path>> ordner{{quelle, ziel}};
  for (auto it = fs::recursive_directory_iterator(quelle); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    fs::path rel = p.lexically_relative(quelle);
    fs::path dst = ziel / rel;
    auto st = it->symlink_status();
    // Must be tested first and on symlink_status, so a link to a folder is recreated as a link and
    // its contents are not copied.
    if (fs::is_symlink(st)) {
      fs::copy_symlink(p, dst);
    } else if (fs::is_directory(st)) {
      fs::create_directory(dst);
      ordner.emplace_back(p, dst);
    } else if (fs::is_regular_file(st)) {
      if (ist_datenbankdatei(rel)) continue;
      fs::copy_file(p, dst);
      kopiere_eintrag_zeiten(p, dst);
    } else {
      // Sockets, pipes and devices stop the move, because skipping them would lose them without
      // notice.
      throw fs::filesystem_error("besondere Datei, nicht kopierbar", p, std::make_error_code(std::errc::not_supported));
    }
  }
  // Folders get their mode and time last, children before parents: creating entries changes a
  // folder's time, and a read-only mode would block creating them.
  for (auto it = ordner.rbegin(); it != ordner.rend(); ++it) kopiere_eintrag_zeiten(it->first, it->second);
}

struct Sqlite {
  sqlite3* db = nullptr;
  ~Sqlite() {
    // SQLite may hand out a handle even when opening fails, so closing depends on the pointer and
    // not on the result code.
    if (db) sqlite3_close(db);
  }
};

void kopiere_datenbank(const fs::path& quelle, const fs::path& ziel) {
  fs::path src = quelle / "database" / "fendrel.sqlite";
  fs::path dst = ziel / "database" / "fendrel.sqlite";
  std::error_code ec;
  if (!fs::exists(src, ec)) return;
  fs::create_directories(dst.parent_path());
  Sqlite a;
  // Opening alone does not read the file, so the query is what shows whether it really is a
  // database. Anything else is copied byte for byte below.
  bool ist_sqlite = sqlite3_open_v2(src.c_str(), &a.db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                    sqlite3_exec(a.db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ist_sqlite) {
    fs::copy_file(src, dst);
    kopiere_eintrag_zeiten(src, dst);
    return;
  }
  Sqlite b;
  auto fehler = [](sqlite3* db) {
    return std::string("Datenbank nicht kopiert: ") + (db ? sqlite3_errmsg(db) : "kein Speicher");
  };
  if (sqlite3_open_v2(dst.c_str(), &b.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    throw util::FileError(fehler(b.db));
  // The backup reads through SQLite and so includes committed changes still in the -wal file,
  // which copying the main file alone would miss.
  sqlite3_backup* bk = sqlite3_backup_init(b.db, "main", a.db, "main");
  if (!bk) throw util::FileError(fehler(b.db));
  // -1 copies all pages in one step; any result other than SQLITE_DONE means the copy is
  // incomplete.
  int rc = sqlite3_backup_step(bk, -1);
  sqlite3_backup_finish(bk);
  if (rc != SQLITE_DONE) throw util::FileError(fehler(b.db));
}

// Rename, or copy across volumes. Returns true when the data were copied.
bool verschiebe(const fs::path& quelle, const fs::path& ziel) {
  std::error_code ec;
  // Checked beforehand because a rename may silently replace an empty folder. ziehe_um removes an
  // empty target before calling.
  if (fs::exists(fs::symlink_status(ziel, ec)))
    throw util::FileError("Ziel " + ziel.string() + " ist schon da");
  if (!g_umbenennen_verbieten) {
    fs::rename(quelle, ziel, ec);
    // Any rename error leads to copying, not just a target on another volume.
    if (!ec) return false;
  } else {
    ec = std::make_error_code(std::errc::cross_device_link);
  }
  protokoll()->info("Umbenennen nach {} ging nicht ({}), es wird kopiert", ziel.string(), ec.message());
  try {
    kopiere_baum(quelle, ziel);
    kopiere_datenbank(quelle, ziel);
  } catch (const std::exception& e) {
    std::error_code rm;
    // Removes the half-made copy. The source has only been read up to here, so it remains the
    // valid data folder.
    fs::remove_all(ziel, rm);
    throw util::FileError(e.what());
  }
  return true;
}

// Puts the copied source out of use without deleting it and returns where it now lies. The new
// name is the old one plus ".alt-" and the local time.
fs::path lege_still(const fs::path& quelle) {
  fs::path alt = quelle.parent_path() / (quelle.filename().string() + ".alt-" + util::lokale_zeit("%Y%m%d-%H%M%S"));
  std::error_code ec;
  fs::rename(quelle, alt, ec);
  if (!ec) return alt;
  protokoll()->warn("Alter Datenordner {} nicht umbenannt: {}", quelle.string(), ec.message());
  // If the folder cannot be renamed, moving its config.toml aside is enough for statt_verlassenem
  // to no longer see it as in use.
  fs::rename(quelle / "config.toml", quelle / "config.toml.umgezogen", ec);
  if (ec) protokoll()->warn("{} im alten Datenordner nicht umbenannt: {}", (quelle / "config.toml").string(), ec.message());
  return quelle;
}

std::optional<std::string> ziehe_um(const fs::path& quelle, const fs::path& ziel) {
  std::error_code ec;
  if (!fs::is_directory(quelle, ec)) {
    // Source gone but data at the target: the move itself is already done, as after a stop between
    // the rename and the pointer write. Only the pointer is brought up to date, and no message is
    // returned.
    if (hat_fendrel_spuren(ziel)) {
      util::Json alt = lese_zeiger();
      util::Json z = bleibende(alt);
      z["ordner"] = ziel.string();
      z["vorher"] = vorher_mit(alt, quelle);
      schreibe_zeiger(z);
      return std::nullopt;
    }
    protokoll()->error("Umzug wartet: Quelle {} fehlt, Ziel {} ohne fendrel-Daten", quelle.string(), ziel.string());
    return scheitern("quelle_fehlt", "", quelle, ziel);
  }
  if (fs::exists(fs::symlink_status(ziel, ec)) && !(fs::is_directory(ziel, ec) && leer(ziel))) {
    protokoll()->error("Umzug abgelehnt: Ziel {} ist nicht leer", ziel.string());
    return scheitern("ziel_nicht_leer", "", quelle, ziel);
  }
  // Noted before anything is created, so that a failure removes only folders this move added.
  auto angelegt = fehlende_ordner(ziel.parent_path());
  bool kopiert = false;
  try {
    fs::create_directories(ziel.parent_path());
    if (fs::is_directory(ziel)) {
      // The target may be the default folder, where leer allows the forwarding file. It has to go
      // first, or removing the folder would fail.
      fs::remove(ziel / "umgezogen.json");
      fs::remove(ziel);
    }
    verschiebe(quelle, ziel);
    // After a rename the source is gone; if it is still there, the data were copied.
    kopiert = fs::exists(quelle);
  } catch (const std::exception& e) {
    protokoll()->error("Umzug des Datenordners nach {} gescheitert: {}", ziel.string(), e.what());
    raeume_auf(angelegt);
    // Restores the forwarding file, which may have been deleted above when the target is the
    // default folder.
    halte_weiterleitung(lese_zeiger());
    return scheitern("fehler", e.what(), quelle, ziel);
  }
  util::Json alt = lese_zeiger();
  util::Json z = bleibende(alt);
  z["ordner"] = ziel.string();
  z["vorher"] = vorher_mit(alt, quelle);
  // Written before the old folder is touched: if the program stops here, the pointer already names
  // the complete copy. The second write only adds where the old data lie.
  schreibe_zeiger(z);
  if (kopiert) {
    z["altlast"] = lege_still(quelle).string();
    schreibe_zeiger(z);
  }
  protokoll()->info("Datenordner verschoben: {} -> {}", quelle.string(), ziel.string());
  return fuelle("Der Datenordner liegt jetzt in %(ziel)s.", {{"ziel", ziel.string()}});
}

// The process-wide table of held lock files: path -> (descriptor, hold count).
struct Gehalten {
  int fd;
  int anzahl;
};
std::mutex& tabelle_mutex() {
  static std::mutex m;
  return m;
}
// Needed because flock belongs to the open file: a second open of the same lock file in this
// process would be refused like a foreign one.
std::map<std::string, Gehalten>& tabelle() {
  static std::map<std::string, Gehalten> t;
  return t;
}

}  // namespace

void detail::umbenennen_verbieten(bool an) { g_umbenennen_verbieten = an; }
void detail::freier_platz(std::optional<std::uint64_t> bytes) {
  g_freier_platz = bytes ? static_cast<std::int64_t>(*bytes) : -1;
}

// --- places ---------------------------------------------------------------------

fs::path zeiger_ordner() {
  // An empty variable counts as unset.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return fs::path(x) / "fendrel";
  return config::home_dir() / ".config" / "fendrel";
}
fs::path zeiger_datei() { return zeiger_ordner() / "ordner.json"; }
fs::path vorgabe_ordner() { return config::default_data_dir(); }
fs::path weiterleitung_datei() { return vorgabe_ordner() / "umgezogen.json"; }
fs::path sperr_ordner() { return zeiger_ordner() / "sperren"; }

util::Json lese_zeiger() { return lese_objekt(zeiger_datei()); }

void schreibe_zeiger(const util::Json& zeiger) {
  // The pointer goes first and its errors reach the caller; the forwarding is derived from it and
  // merely logs a failure.
  schreibe_objekt(zeiger_datei(), zeiger);
  halte_weiterleitung(zeiger);
}

std::optional<fs::path> weiterleitung() {
  std::string o = util::strip(text_of(lese_objekt(weiterleitung_datei()), "ordner"));
  if (o.empty()) return std::nullopt;
  fs::path p = config::expand_user(o);
  // A relative path has no fixed meaning here, and a forwarding to the default folder would lead
  // back to itself.
  if (!p.is_absolute() || gleich(p, vorgabe_ordner())) return std::nullopt;
  return p;
}

std::optional<fs::path> gewaehlter_ordner() {
  util::Json z = lese_zeiger();
  // The order matters: with a move pending, "ordner" already names the target while the data are
  // still in umzug_von.
  for (const char* k : {"umzug_von", "ordner"})
    if (auto v = util::strip(text_of(z, k)); !v.empty()) return config::expand_user(v);
  return umgezogener_ordner();
}

std::optional<std::pair<fs::path, fs::path>> offener_umzug() {
  util::Json z = lese_zeiger();
  auto von = util::strip(text_of(z, "umzug_von")), nach = util::strip(text_of(z, "ordner"));
  if (von.empty() || nach.empty()) return std::nullopt;
  return std::make_pair(config::expand_user(von), config::expand_user(nach));
}

bool ist_eingestellt(const fs::path& folder) {
  auto g = gewaehlter_ordner();
  return gleich(folder, g ? *g : vorgabe_ordner());
}

// Returns the folder to use in place of one that was given up, or nothing if the named folder is
// still good or no better one is known.
std::optional<fs::path> statt_verlassenem(const fs::path& named) {
  fs::path p = config::expand_user(named);
  std::error_code ec;
  // A config.toml means the folder is in use, even if it is listed in "vorher", as after moving
  // back to it.
  if (fs::exists(p / "config.toml", ec)) return std::nullopt;
  bool verlassen = false;
  for (const auto& line : zeilen(text_of(lese_zeiger(), "vorher")))
    if (gleich(line, p)) verlassen = true;
  // The default folder also counts as abandoned through its forwarding file, which helps when
  // "vorher" does not list it.
  if (!verlassen && gleich(p, vorgabe_ordner()) && weiterleitung()) verlassen = true;
  if (!verlassen) return std::nullopt;
  auto current = gewaehlter_ordner();
  if (!current || gleich(*current, p)) return std::nullopt;
  protokoll()->warn("{} ist verlassen, der Datenordner liegt jetzt in {}", p.string(), current->string());
  return current;
}

// --- checking and recording a move ---------------------------------------------------

Zielpruefung pruefe_ziel(std::string_view target_text, const fs::path& source_in) {
  Zielpruefung r;
  auto nein = [&](std::string grund) {
    r.ok = false;
    r.grund = std::move(grund);
    return r;
  };
  std::string t = util::strip(target_text);
  if (t.empty()) return nein("Bitte einen Ordner wählen.");
  fs::path ziel = config::expand_user(t);
  if (!ziel.is_absolute()) return nein("Bitte einen vollständigen Pfad angeben.");
  fs::path quelle = config::expand_user(source_in);
  // The lexical test catches other spellings, the resolved one catches links that lead to the same
  // folder.
  if (gleich(ziel, quelle) || aufgeloest(ziel) == aufgeloest(quelle)) return nein("Das ist schon der aktuelle Datenordner.");
  if (liegt_in(ziel, quelle))
    return nein("Der Zielordner liegt im Datenordner. Dann verschiebt sich fendrel in sich selbst.");
  if (liegt_in(quelle, ziel))
    return nein("Der Datenordner liegt schon im Zielordner. Bitte einen Ordner daneben wählen.");
  std::error_code ec;
  if (fs::exists(ziel, ec) && !fs::is_directory(ziel, ec)) return nein("Dort liegt eine Datei, kein Ordner.");
  if (fs::is_directory(ziel, ec)) {
    if (hat_fendrel_spuren(ziel))
      return nein("In diesem Ordner liegen schon fendrel-Daten. Bitte einen leeren Ordner wählen.");
    if (!leer(ziel)) return nein("Der Ordner ist nicht leer. Bitte einen leeren Ordner wählen.");
  }
  auto angelegt = fehlende_ordner(ziel);
  try {
    fs::create_directories(ziel);
    fs::path probe = ziel / ".fendrel-probe";
    // Writing a file is the real test, as permission bits alone do not show a read-only volume.
    // Folders created for it are removed again on each way out.
    util::write_atomic(probe, "");
    fs::remove(probe);
  } catch (const std::exception& e) {
    raeume_auf(angelegt);
    std::string fehler = e.what();
    if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) fehler = fe->code().message();
    return nein(fuelle("fendrel darf dort nicht schreiben (%(fehler)s).", {{"fehler", fehler}}));
  }
  std::uint64_t noetig = 0;
  if (fs::is_directory(quelle, ec)) {
    for (auto it = fs::recursive_directory_iterator(quelle, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      // Links are not counted, since the copy recreates them without their contents.
      if (it->is_regular_file(e2) && !it->is_symlink(e2)) {
        auto s = it->file_size(e2);
        if (!e2) noetig += s;
      }
    }
  }
  std::uint64_t frei = 0;
  // Has to run before raeume_auf, because the free space cannot be read for a folder that is gone.
  auto sp = fs::space(ziel, ec);
  if (!ec) frei = sp.available;
  if (g_freier_platz >= 0) frei = static_cast<std::uint64_t>(g_freier_platz.load());
  raeume_auf(angelegt);
  r.frei_bytes = frei;
  r.noetig_bytes = noetig;
  // Asks for a tenth more than the data: 1000 MB need 1100 MB, so 1050 MB are refused. A zero on
  // either side skips the test, as when the free space could not be read.
  if (frei > 0 && noetig > 0 && static_cast<double>(frei) < static_cast<double>(noetig) * 1.1)
    return nein(fuelle("Dort ist zu wenig Platz: %(noetig)s werden gebraucht, %(frei)s sind frei.",
                       {{"noetig", menschlich(noetig)}, {"frei", menschlich(frei)}}));
  r.ok = true;
  return r;
}

Zielpruefung merke_umzug(const fs::path& source, std::string_view target) {
  Zielpruefung r = pruefe_ziel(target, source);
  if (!r.ok) return r;
  // Starting from the lasting keys clears the failure of an earlier attempt. Nothing is moved
  // here; umzug_von marks the move as pending until fuehre_umzug_aus runs.
  util::Json z = bleibende(lese_zeiger());
  fs::path ziel = config::expand_user(util::strip(target));
  fs::path quelle = config::expand_user(source);
  z["ordner"] = ziel.string();
  z["umzug_von"] = quelle.string();
  schreibe_zeiger(z);
  protokoll()->info("Umzug vorgemerkt: {} -> {}", quelle.string(), ziel.string());
  return r;
}

void verwirf_umzug() {
  util::Json z = lese_zeiger();
  std::string quelle = text_of(z, "umzug_von");
  z.erase("umzug_von");
  for (const char* k : kFehlerSchluessel) z.erase(k);
  // The data never left the source, so "ordner" returns to it. Without a pending move "ordner"
  // stays as it is.
  if (!util::strip(quelle).empty()) z["ordner"] = quelle;
  if (z.empty()) {
    std::error_code ec;
    fs::remove(zeiger_datei(), ec);
    // With an empty object this deletes the forwarding file, so both records vanish together.
    halte_weiterleitung(z);
    return;
  }
  schreibe_zeiger(z);
}

// Answers without changing anything: the source must be a folder, and the target must be absent or
// an empty folder.
bool umzug_kann_gelingen() {
  auto m = offener_umzug();
  if (!m) return false;
  std::error_code ec;
  if (!fs::is_directory(m->first, ec)) return false;
  if (!fs::exists(fs::symlink_status(m->second, ec))) return true;
  return fs::is_directory(m->second, ec) && leer(m->second);
}

void gleiche_weiterleitung_ab() {
  util::Json z = lese_zeiger();
  // The pointer leads when it has entries, and the forwarding is adjusted to it. Only without one
  // does the code below rebuild the pointer from the forwarding.
  if (!z.empty()) {
    halte_weiterleitung(z);
    return;
  }
  auto w = weiterleitung();
  // umgezogener_ordner adds the checks that the default folder holds no full data and that the
  // forwarded folder does hold some.
  if (!w || !umgezogener_ordner()) return;
  util::Json neu = util::Json::object();
  neu["ordner"] = w->string();
  if (auto a = text_of(lese_objekt(weiterleitung_datei()), "altlast"); !a.empty()) neu["altlast"] = a;
  try {
    schreibe_zeiger(neu);
  } catch (const std::exception& e) {
    protokoll()->warn("Datenordner-Zeiger nicht wiederhergestellt: {}", e.what());
  }
}

std::optional<std::string> fuehre_umzug_aus() {
  // Comes first so that a lost pointer is rebuilt before it is asked for a pending move.
  gleiche_weiterleitung_ab();
  auto m = offener_umzug();
  if (!m) return std::nullopt;
  auto [quelle, ziel] = *m;
  Ordnersperre sq(quelle);
  // Waits for neither lock: with a folder in use the move stays pending for a later call, and the
  // empty result is the same as for no move.
  if (!sq.nehmen(0)) {
    protokoll()->warn("Umzug wartet: {} wird von einem anderen Prozess bedient", quelle.string());
    return std::nullopt;
  }
  Ordnersperre sz(ziel);
  if (!sz.nehmen(0)) {
    protokoll()->warn("Umzug wartet: {} wird von einem anderen Prozess bedient", ziel.string());
    return std::nullopt;
  }
  // Read again under the locks, since another process may have finished, dropped or changed the
  // move in the meantime.
  if (offener_umzug() != m) return std::nullopt;
  auto result = ziehe_um(quelle, ziel);
  // The lock names were fixed in the constructors, so the move does not affect them. If ziehe_um
  // throws, the destructors release both.
  sz.freigeben();
  sq.freigeben();
  return result;
}

std::optional<Umzugsfehler> umzugsfehler() {
  // A recorded failure counts only while its move is still pending.
  auto m = offener_umzug();
  if (!m) return std::nullopt;
  util::Json z = lese_zeiger();
  std::string art = text_of(z, "umzug_fehler");
  if (art.empty()) return std::nullopt;
  return Umzugsfehler{fehlertext(art, m->first.string(), m->second.string(), text_of(z, "umzug_fehler_grund")),
                      text_of(z, "umzug_fehler_zeit")};
}

std::optional<fs::path> altlast() {
  std::string a = util::strip(text_of(lese_zeiger(), "altlast"));
  std::error_code ec;
  // Once the old folder has been deleted or moved by hand, the entry in the pointer is no longer
  // reported.
  if (a.empty() || !fs::exists(fs::symlink_status(a, ec))) return std::nullopt;
  return fs::path(a);
}

std::pair<std::vector<fs::path>, std::vector<fs::path>> verweise_auf(const fs::path& folder) {
  std::vector<fs::path> dateien, ordner;
  util::Json z = lese_zeiger();
  for (const char* k : {"ordner", "umzug_von"}) {
    auto v = util::strip(text_of(z, k));
    if (!v.empty() && gleich(v, folder)) {
      dateien.push_back(zeiger_datei());
      ordner.push_back(zeiger_ordner());
      // One match is enough; without the break a pointer naming the folder under both keys would
      // be listed twice.
      break;
    }
  }
  if (auto w = weiterleitung(); w && gleich(*w, folder)) {
    dateien.push_back(weiterleitung_datei());
    ordner.push_back(vorgabe_ordner());
  }
  return {dateien, ordner};
}

std::string menschlich(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double v = static_cast<double>(bytes);
  const char* units[] = {"KB", "MB", "GB"};
  int u = -1;
  // Stops at GB: 1536 bytes give "1.5 KB", while 1024 GB stay "1024.0 GB". At least one division
  // takes place here, so u is a valid index afterwards.
  while (u < 2 && v >= 1024) {
    v /= 1024;
    ++u;
    if (v < 1024) break;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

bool hat_fendrel_spuren(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  for (const char* e : kFendrelInhalt)
    if (fs::exists(fs::symlink_status(folder / e, ec))) return true;
  return false;
}

// --- lock ------------------------------------------------------------------------

std::string sperr_schluessel(const fs::path& folder) {
  // Links, other spellings and differently composed umlauts must all lead to the same lock file,
  // or two processes could both hold the folder.
  return util::nfc(aufgeloest(folder).string());
}

Ordnersperre::Ordnersperre(const fs::path& folder)
    : datei_(sperr_ordner() / (util::sha256_hex(sperr_schluessel(folder)).substr(0, 32) + ".lock")) {}

Ordnersperre::~Ordnersperre() { freigeben(); }

bool Ordnersperre::nehmen(double warten) {
  std::lock_guard lock(tabelle_mutex());
  auto& t = tabelle();
  const std::string key = datei_.string();
  // Already held in this process: the object joins the existing lock at once. Calling it twice on
  // one object counts only once, which matches the single decrement in freigeben.
  if (auto it = t.find(key); it != t.end()) {
    if (!gehalten_) {
      ++it->second.anzahl;
      gehalten_ = true;
    }
    return true;
  }
  fs::create_directories(datei_.parent_path());
  // warten is in seconds; 0 or less means one attempt without waiting if another process holds the
  // lock.
  auto frist = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, warten));
  int ersetzt = 0;
  while (true) {
    // O_CLOEXEC keeps the descriptor from programs started later, which would otherwise hold the
    // lock beyond this process.
    int fd = ::open(datei_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw DatenordnerError("Sperrdatei " + datei_.string() + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      if (std::chrono::steady_clock::now() >= frist) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    struct stat a {}, b {};
    // Compares device and inode of the locked file with what the path names now.
    if (::fstat(fd, &a) != 0 || ::stat(datei_.c_str(), &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
      // The file was replaced between open and lock: the lock guards nothing.
      ::flock(fd, LOCK_UN);
      ::close(fd);
      // A replaced file is no sign of another holder, so even without waiting time it is tried up
      // to three times.
      if (++ersetzt >= 3 && std::chrono::steady_clock::now() >= frist) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // The descriptor stays open in the table, because closing it would end the lock.
    t[key] = Gehalten{fd, 1};
    gehalten_ = true;
    return true;
  }
}

void Ordnersperre::freigeben() {
  // Makes a repeated call harmless, so the destructor may follow an explicit release without
  // lowering the count twice.
  if (!gehalten_) return;
  std::lock_guard lock(tabelle_mutex());
  gehalten_ = false;
  auto& t = tabelle();
  auto it = t.find(datei_.string());
  if (it == t.end()) return;
  // With two holders the first release goes from 2 to 1 and keeps the lock; the second unlocks.
  // The lock file itself stays on disk.
  if (--it->second.anzahl > 0) return;
  ::flock(it->second.fd, LOCK_UN);
  ::close(it->second.fd);
  t.erase(it);
}

}  // namespace fendrel::datenordner
