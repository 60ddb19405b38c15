/*
 * Determines which files below the source folders are seen. Exclusions are rows of
 * quell_ausschluesse; Ausschlussliste loads the active ones into maps by path and by drive and
 * inode, and Durchgang walks a root with that list and hands each file to a callback as a Fund.
 * Containment is tested on text keys, so both sides must come from normiert or be built from such
 * a key. Changes to the exclusions commit first and then raise a version number held in memory.
 * The last part builds the identity of path, size and time by which known files are recognised.
 */
#include "fendrel/filing/quellumfang.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "fendrel/core/config.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::quellumfang {

namespace {

logging_setup::Logger log() {
  static auto l = logging_setup::get_logger("quellumfang");
  return l;
}

// Starts at zero in each process and is not stored, so it tells only of changes made by this
// process.
std::atomic<std::int64_t> g_version{0};
std::mutex g_version_sperre;

void version_erhoehen() {
  std::lock_guard<std::mutex> lock(g_version_sperre);
  g_version.fetch_add(1);
}

std::string ohne_endtrenner(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Steps up one level: "/a/b" gives "/a", "/a" gives "/", and "/" gives an empty text, which ends
// an upward search.
std::string eltern(const std::string& key) {
  auto pos = key.rfind('/');
  if (pos == std::string::npos) return {};
  if (pos == 0) return key.size() > 1 ? "/" : std::string{};
  return key.substr(0, pos);
}

std::string letzter_teil(const std::string& p) {
  auto s = ohne_endtrenner(p);
  auto pos = s.rfind('/');
  return pos == std::string::npos ? s : s.substr(pos + 1);
}

// A failing lookup yields an empty text instead of an exception, so the callers carry on with that
// as the device.
std::string geraet_von(db::Connection& conn) {
  try {
    return journal::geraet(conn);
  } catch (const std::exception&) {
    return {};
  }
}

Ausschluss aus_zeile(const db::Zeile& z) {
  Ausschluss a;
  a.id = z["id"].as_int();
  a.quelle = z["quelle"].as_text();
  a.pfad = z["pfad"].as_text();
  a.anzeige = z["anzeige"].as_text();
  // Drive, inode, file count and the time of lifting may be null in the table and stay empty here.
  a.laufwerk = z["laufwerk"].opt_int();
  a.knoten = z["knoten"].opt_int();
  a.grund = z["grund"].as_text();
  a.dateien = z["dateien"].opt_int();
  a.angelegt = z["angelegt"].as_text();
  a.aufgehoben = z["aufgehoben"].opt_text();
  return a;
}

bool ist_ordner(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Tries the strictest form first. canonical resolves every link but needs an existing path;
// weakly_canonical resolves the part that exists; the last step is purely textual. A key can
// therefore change when a missing folder appears and turns out to lie behind a link.
std::string normiert(const fs::path& path) {
  std::error_code ec;
  auto voll = config::expand_user(path);
  auto real = fs::canonical(voll, ec);
  if (!ec) return real.string();
  auto wc = fs::weakly_canonical(voll, ec);
  // Trailing slashes go, but the root must not shrink to an empty text.
  if (!ec) return ohne_endtrenner(wc.string()).empty() ? "/" : ohne_endtrenner(wc.string());
  auto abs = fs::absolute(voll, ec);
  return ec ? voll.string() : abs.lexically_normal().string();
}

bool liegt_in(const std::string& key, const std::string& bereich) {
  auto b = ohne_endtrenner(bereich);
  if (key == bereich || key == b) return true;
  // The character after the prefix must be a slash, so "/a/bc" does not lie in "/a/b". For the
  // root the prefix is empty and every absolute key passes.
  return key.size() > b.size() && key.compare(0, b.size(), b) == 0 && key[b.size()] == '/';
}

// Keeps all 64 bits; large values turn negative, for example the highest one becomes -1. Storing
// and looking up must both go through here, or such numbers would not match.
std::int64_t falten(std::uint64_t wert) { return static_cast<std::int64_t>(wert); }

std::string temp_schluessel() {
  std::error_code ec;
  auto t = fs::temp_directory_path(ec);
  return normiert(ec ? fs::path("/tmp") : t);
}

// The program's own folders as keys, which the walk compares directly with the key of each
// subfolder.
std::set<std::string> eigene_ordner(const config::Settings& settings, bool mit_temp) {
  std::set<std::string> s;
  s.insert(normiert(settings.store_dir()));
  s.insert(normiert(settings.db_path().parent_path()));
  s.insert(normiert(settings.backups_dir()));
  s.insert(normiert(settings.logs_dir()));
  s.insert(normiert(settings.data_dir / "output"));
  if (mit_temp) s.insert(temp_schluessel());
  if (!settings.paths.ablage_spiegel().empty()) s.insert(normiert(config::expand_user(settings.paths.ablage_spiegel())));
  return s;
}

bool nur_online(const struct stat& st) {
#if defined(__APPLE__)
  // Only this platform has st_flags; elsewhere the answer is always false.
  return (st.st_flags & 0x40000000u) != 0;
#else
  (void)st;
  return false;
#endif
}

util::Json Ausschluss::to_json() const {
  util::Json j = util::Json::object();
  std::string zeige = anzeige.empty() ? pfad : anzeige;
  j["id"] = id;
  j["quelle"] = quelle;
  j["pfad"] = pfad;
  j["anzeige"] = zeige;
  j["name"] = letzter_teil(zeige);
  j["grund"] = grund;
  j["dateien"] = dateien ? util::Json(*dateien) : util::Json(nullptr);
  j["angelegt"] = angelegt;
  j["aufgehoben"] = aufgehoben ? util::Json(*aufgehoben) : util::Json(nullptr);
  // Looked up on disk at the moment of the call, so the value can differ from one call to the
  // next.
  j["vorhanden"] = ist_ordner(pfad);
  return j;
}

// No connection or no table means no exclusions. A database error is logged, and the list comes
// back with what had been read by then.
std::vector<Ausschluss> ausschluesse(db::Connection* conn, bool mit_aufgehobenen) {
  std::vector<Ausschluss> out;
  if (!conn) return out;
  try {
    if (!conn->table_exists("quell_ausschluesse")) return out;
    std::string sql = "SELECT * FROM quell_ausschluesse WHERE geraet = ?";
    if (!mit_aufgehobenen) sql += " AND aufgehoben IS NULL";
    // Newest first; Ausschlussliste::aus relies on this when two rows share a path.
    sql += " ORDER BY angelegt DESC, id DESC";
    for (const auto& z : conn->query(sql, {geraet_von(*conn)})) out.push_back(aus_zeile(z));
  } catch (const db::DbFehler& e) {
    log()->warn("Ausschlüsse nicht lesbar: {}", e.what());
  }
  return out;
}

std::int64_t ausschluss_version() { return g_version.load(); }

// Excluding a folder that is already excluded adds nothing and changes nothing: the earlier row is
// returned with its own source, reason and file count.
Ausschluss ausschliessen(db::Connection& conn, const std::string& quelle, const fs::path& ordner,
                         const std::string& grund, std::optional<std::int64_t> dateien) {
  auto anzeige = config::expand_user(ordner).string();
  auto key = normiert(ordner);
  std::optional<std::int64_t> laufwerk, knoten;
  struct stat st {};
  // When the folder cannot be examined, both numbers stay null and the entry cannot be found again
  // after a move.
  if (::stat(anzeige.c_str(), &st) == 0) {
    laufwerk = falten(st.st_dev);
    knoten = falten(st.st_ino);
  }
  auto dev = geraet_von(conn);
  {
    db::Transaktion t(conn);
    auto da = conn.scalar("SELECT id FROM quell_ausschluesse WHERE geraet = ? AND pfad = ? AND aufgehoben IS NULL",
                          {dev, key});
    if (da.is_null()) {
      conn.execute(
          "INSERT INTO quell_ausschluesse (geraet, quelle, pfad, anzeige, laufwerk, knoten, grund, dateien) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {dev, quelle, key, anzeige, db::Wert(laufwerk), db::Wert(knoten), grund, db::Wert(dateien)});
    }
    t.commit();
  }
  // Read back so that the id and the columns filled in by the database are included.
  auto z = conn.query_one("SELECT * FROM quell_ausschluesse WHERE geraet = ? AND pfad = ? AND aufgehoben IS NULL",
                          {dev, key});
  // Raised after the commit, so whoever sees the new number also finds the new rows.
  version_erhoehen();
  log()->info("Ausschluss bestätigt: {} (Quelle {}, {})", anzeige, quelle, grund);
  return aus_zeile(*z);
}

std::optional<Ausschluss> aufheben(db::Connection& conn, std::int64_t id) {
  {
    db::Transaktion t(conn);
    // The row is kept and only marked. The condition preserves the first time when an exclusion is
    // lifted twice; an unknown id changes nothing and yields an empty result below.
    conn.execute("UPDATE quell_ausschluesse SET aufgehoben = datetime('now') WHERE id = ? AND aufgehoben IS NULL",
                 {id});
    t.commit();
  }
  version_erhoehen();
  auto z = conn.query_one("SELECT * FROM quell_ausschluesse WHERE id = ?", {id});
  if (!z) return std::nullopt;
  return aus_zeile(*z);
}

void umziehen(db::Connection& conn, const Ausschluss& a, const fs::path& neuer_pfad) {
  {
    db::Transaktion t(conn);
    // Only the paths change. Drive and inode stay as stored, and so does the caller's copy of the
    // entry.
    conn.execute("UPDATE quell_ausschluesse SET pfad = ?, anzeige = ? WHERE id = ?",
                 {normiert(neuer_pfad), neuer_pfad.string(), a.id});
    t.commit();
  }
  version_erhoehen();
  log()->info("Ausgeschlossener Ordner verschoben: {} -> {}", a.anzeige.empty() ? a.pfad : a.anzeige,
              neuer_pfad.string());
}

Ausschlussliste Ausschlussliste::aus(db::Connection* conn) {
  Ausschlussliste l;
  l.eintraege = ausschluesse(conn);
  for (const auto& a : l.eintraege) {
    // emplace keeps the first entry for a path, which is the newest because of the query's order.
    l.nach_pfad.emplace(a.pfad, a);
    // Only entries whose folder is gone from its old place are searched for by drive and inode;
    // while the path still holds a folder, the path decides.
    if (a.knoten && !ist_ordner(a.pfad)) l.verloren.emplace(std::make_pair(a.laufwerk.value_or(0), *a.knoten), a);
  }
  return l;
}

Ausschlussliste Ausschlussliste::aus_pfaden(const std::vector<fs::path>& pfade) {
  Ausschlussliste l;
  // These entries have no row in the table, so their ids count down from -1.
  std::int64_t id = -1;
  for (const auto& p : pfade) {
    Ausschluss a;
    a.id = id--;
    a.pfad = normiert(p);
    a.anzeige = config::expand_user(p).string();
    a.grund = "vorschau";
    l.eintraege.push_back(a);
    l.nach_pfad.emplace(a.pfad, a);
  }
  return l;
}

// Tests the key and then each folder above it, so the nearest exclusion wins: for "/a/b/c" the
// order is "/a/b/c", "/a/b", "/a", "/".
std::optional<Ausschluss> Ausschlussliste::trifft(const std::string& key) const {
  if (nach_pfad.empty()) return std::nullopt;
  std::string k = key;
  while (!k.empty()) {
    auto it = nach_pfad.find(k);
    if (it != nach_pfad.end()) return it->second;
    if (k == "/") break;
    k = eltern(k);
  }
  return std::nullopt;
}

std::optional<Ausschluss> Ausschlussliste::wiedergefunden(std::uint64_t laufwerk, std::uint64_t knoten,
                                                          const std::string& name) const {
  auto it = verloren.find({falten(laufwerk), falten(knoten)});
  if (it == verloren.end()) return std::nullopt;
  const auto& a = it->second;
  // Inode numbers are reused after a deletion, so the name must match too. A folder that was moved
  // and also renamed is therefore not recognised.
  if (letzter_teil(a.anzeige.empty() ? a.pfad : a.anzeige) != name) return std::nullopt;
  return a;
}

// Runs before each folder and each entry, so both callbacks should be cheap. An empty answer from
// `nachladen` keeps the current list; an abort leaves the whole walk as an exception.
void Durchgang::pruefen() {
  if (nachladen) {
    if (auto neu = nachladen()) ausschluesse = std::move(*neu);
  }
  if (abbruch && abbruch()) throw Abgebrochen();
}

void Durchgang::dateien(const fs::path& wurzel, const std::function<void(const Fund&)>& ziel,
                        const std::optional<fs::path>& home) {
  auto h = home ? *home : config::home_dir();
  auto anzeige = config::expand_user(wurzel).string();
  auto key = normiert(wurzel);
  auto geerbt = ausschluesse.trifft(key);
  // The root itself lies in an excluded area. With `mitzaehlen` the walk goes on and each Fund
  // carries the exclusion instead.
  if (geerbt && !mitzaehlen) return;
  ordner_gehen(anzeige, key, geerbt, h, ziel);
}

// `pfad` is the spelling shown to the user and opened on disk, `key` the resolved form used for
// comparisons. Both grow by the same name on the way down.
void Durchgang::ordner_gehen(const std::string& pfad, const std::string& key, const std::optional<Ausschluss>& geerbt,
                             const fs::path& home, const std::function<void(const Fund&)>& ziel) {
  pruefen();
  ++ordner;
  DIR* d = ::opendir(pfad.c_str());
  if (!d) {
    std::string fehler = std::strerror(errno);
    log()->warn("Unterordner nicht lesbar: {} ({})", pfad, fehler);
    // One unreadable folder is noted and skipped; the rest of the walk continues.
    nicht_lesbar.emplace_back(pfad);
    return;
  }
  struct Eintrag {
    std::string name;
    unsigned char typ;
  };
  std::vector<Eintrag> eintraege;
  errno = 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;  // hidden entries, "." and ".."
    eintraege.push_back({e->d_name, e->d_type});
  }
  int dfd = ::dirfd(d);
  // Directory order differs between file systems; sorting makes the order of the finds repeatable.
  std::sort(eintraege.begin(), eintraege.end(), [](const Eintrag& a, const Eintrag& b) { return a.name < b.name; });
  // Closes the listing on every way out, including the exception from pruefen. It must stay open
  // until then because fstatat uses its descriptor.
  struct Schliessen {
    DIR* d;
    ~Schliessen() { ::closedir(d); }
  } schliessen{d};

  const std::string basis = pfad == "/" ? std::string() : ohne_endtrenner(pfad);
  const std::string key_basis = key == "/" ? std::string() : key;
  for (const auto& e : eintraege) {
    pruefen();
    // The list may just have been reloaded. If this folder or one above it has been excluded
    // meanwhile, the walk stops here, and the levels above repeat the test for themselves.
    if (!mitzaehlen && ausschluesse && ausschluesse.trifft(key)) return;
    std::string voll = basis + "/" + e.name;
    unsigned char typ = e.typ;
    struct stat st {};
    bool st_da = false;
    if (typ == DT_UNKNOWN || typ == DT_REG) {
      // The entry can vanish or change its kind after the listing, so a failure skips it and the
      // type is taken afresh from the result.
      if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      st_da = true;
      if (S_ISLNK(st.st_mode))
        typ = DT_LNK;
      else if (S_ISDIR(st.st_mode))
        typ = DT_DIR;
      else if (S_ISREG(st.st_mode))
        typ = DT_REG;
      else
        continue;
    }
    if (typ == DT_LNK) {
      verknuepfung(voll, key, geerbt, ziel);
      continue;
    }
    if (typ == DT_DIR) {
      if (technischer_ordner(voll, home)) {
        ++technisch;
        continue;
      }
      // Appending the name is enough for a valid key, since the parent's key is resolved and this
      // entry is a real folder, not a link.
      std::string sub_key = key_basis + "/" + e.name;
      if (eigene.count(sub_key)) {
        eigene_gefunden.emplace_back(voll);
        continue;
      }
      std::optional<Ausschluss> eigen = geerbt;
      if (!eigen) {
        // A plain lookup suffices, because an exclusion further up has already arrived through
        // `geerbt`.
        auto it = ausschluesse.nach_pfad.find(sub_key);
        if (it != ausschluesse.nach_pfad.end()) eigen = it->second;
      }
      // Costs an extra fstatat for each folder, so it is done only when some excluded folder is
      // missing from its place.
      if (!eigen && !ausschluesse.verloren.empty()) {
        struct stat dst {};
        if (::fstatat(dfd, e.name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0) {
          if (auto w = ausschluesse.wiedergefunden(dst.st_dev, dst.st_ino, e.name)) {
            // The walk only records the new place and treats the folder as excluded; the table is
            // left as it is.
            verschoben.emplace_back(*w, fs::path(voll));
            eigen = w;
          }
        }
      }
      if (eigen && !mitzaehlen) continue;
      ordner_gehen(voll, sub_key, eigen, home, ziel);
      continue;
    }
    if (typ != DT_REG) continue;
    if (!st_da && ::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    Fund f;
    f.pfad = voll;
    f.ordner_schluessel = key;
    f.hat_eintrag = true;
    f.st = st;
    f.ausschluss = geerbt;
    f.verknuepft = false;
    ziel(f);
  }
}

void Durchgang::verknuepfung(const std::string& pfad, const std::string& ordner_key,
                             const std::optional<Ausschluss>& geerbt, const std::function<void(const Fund&)>& ziel) {
  struct stat st {};
  // Only links to regular files are followed. Broken links and links to folders are just counted,
  // so the walk cannot run in a circle or leave the root through a folder link.
  if (::stat(pfad.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ++verknuepfungen;
    return;
  }
  auto ziel_key = normiert(pfad);
  auto temp = temp_schluessel();
  for (const auto& e : eigene) {
    // The temporary folder is left out of this test, so a link into it is still reported unless
    // the target also lies in another of the own folders.
    if (e == temp) continue;
    if (liegt_in(ziel_key, e)) {
      ++verknuepfungen;
      return;
    }
  }
  auto ziel_aus = ausschluesse.trifft(ziel_key);
  if ((ziel_aus || geerbt) && !mitzaehlen) {
    ++verknuepfungen;
    return;
  }
  Fund f;
  f.pfad = pfad;
  f.ordner_schluessel = ordner_key;
  f.hat_eintrag = false;
  f.st = st;
  // The exclusion covering the target takes precedence over the one inherited from the folder that
  // holds the link.
  f.ausschluss = ziel_aus ? ziel_aus : geerbt;
  f.verknuepft = true;
  ziel(f);
}

// Sorts the sources into roots and those lying inside another one, so nested folders need not be
// walked twice. From "/a", "/a/b" and "/c" come the roots "/a" and "/c" and the pair "/a/b" in
// "/a".
Quellordnung quellen_ordnen(const std::vector<std::string>& quellen) {
  std::vector<std::string> keys;
  keys.reserve(quellen.size());
  for (const auto& q : quellen) keys.push_back(normiert(config::expand_user(q)));
  Quellordnung o;
  for (std::size_t i = 0; i < quellen.size(); ++i) {
    std::optional<std::size_t> container;
    for (std::size_t j = 0; j < quellen.size(); ++j) {
      if (i == j || !liegt_in(keys[i], keys[j])) continue;
      // Two spellings of one folder contain each other; the smaller text wins, so "/a/" is listed
      // as contained in "/a". The first match in input order is taken, which need not be the
      // nearest.
      if (keys[i] != keys[j] || quellen[j] < quellen[i]) {
        container = j;
        break;
      }
    }
    if (container)
      o.enthalten.emplace_back(quellen[i], quellen[*container]);
    else
      o.wurzeln.push_back(quellen[i]);
  }
  return o;
}

std::string Kennung::schluessel() const {
  std::string s = pfad;
  // A zero byte cannot occur in a path, so path "a1" with size 2 and path "a" with size 12 give
  // different keys.
  s += '\0';
  s += std::to_string(groesse);
  s += '\0';
  s += mtime;
  return s;
}

std::string mtime_text(const struct stat& st) {
  std::int64_t sek = st.st_mtim.tv_sec;
  std::int64_t ns = st.st_mtim.tv_nsec;
  // microseconds, ties to even, as the float time stamp would round
  std::int64_t us = ns / 1000;
  std::int64_t rest = ns % 1000;
  // 1500 ns lies halfway between 1 and 2 microseconds and goes to the even 2; 2500 ns also gives
  // 2.
  if (rest > 500 || (rest == 500 && (us % 2) == 1)) ++us;
  // Rounding can reach a full second: 999999600 ns becomes 1000000 microseconds, so the second
  // moves up by one and the fraction becomes zero.
  if (us >= 1000000) {
    us -= 1000000;
    ++sek;
  }
  std::time_t t = static_cast<std::time_t>(sek);
  std::string s = util::lokale_zeit_iso(t);
  // A zero fraction is left out entirely. The text is compared as it stands, so its form must
  // match the times already stored.
  if (us != 0) {
    char f[24];
    std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(us));
    s += f;
  }
  return s;
}

// Takes the path as given, without normiert; another spelling of the same file gives another
// identity.
Kennung kennung(const fs::path& pfad, const struct stat& st) {
  return Kennung{pfad.string(), static_cast<std::int64_t>(st.st_size), mtime_text(st)};
}

// Known are the files recorded with the documents, from any device, and the further locations of
// this device. The join drops locations whose document no longer exists. An error in the second
// query is only logged, so the documents alone then count.
BekannteDateien bekannte_dateien(db::Connection* conn) {
  BekannteDateien b;
  if (!conn) return b;
  auto st = conn->prepare("SELECT original_path, file_size, file_mtime FROM documents");
  while (st.step()) b.hinzu(Kennung{st.get_text(0), st.get_int(1), st.get_text(2)});
  try {
    auto dev = geraet_von(*conn);
    auto f = conn->prepare(
        "SELECT f.pfad, f.groesse, f.mtime FROM import_fundorte f JOIN documents d ON d.id = f.document_id "
        "WHERE f.geraet = ?");
    f.bind(1, dev);
    while (f.step()) b.hinzu(Kennung{f.get_text(0), f.get_int(1), f.get_text(2)});
  } catch (const db::DbFehler& e) {
    log()->debug("weitere Fundorte nicht lesbar: {}", e.what());
  }
  return b;
}

void merke_fundort(db::Connection& conn, const std::string& pfad, std::int64_t groesse, const std::string& mtime,
                   const std::string& sha256, std::int64_t document_id) {
  auto dev = geraet_von(conn);
  db::Transaktion t(conn);
  // One row per device and path: when a file at the same path has changed, its size, time, hash
  // and document replace the old ones, and the former identity is no longer known from this table.
  conn.execute(
      "INSERT INTO import_fundorte (geraet, pfad, groesse, mtime, sha256, document_id) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(geraet, pfad) DO UPDATE SET groesse = excluded.groesse, mtime = excluded.mtime, "
      "sha256 = excluded.sha256, document_id = excluded.document_id, zeit = datetime('now')",
      {dev, pfad, groesse, mtime, sha256, document_id});
  t.commit();
}

}  // namespace fendrel::quellumfang
