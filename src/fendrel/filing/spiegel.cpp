/*
 * Keeps a second folder tree in step with the store's documents. abgleichen has the target
 * approved by pruefe_ziel, compares the relative paths on both sides, links or copies what is new
 * or different, deletes what has no counterpart and clears folders left empty. Both functions rely
 * on a list file in the target: one reconcile writes it at its end, and the next check reads it to
 * tell the mirror's entries from foreign ones. Failures are gathered in the Bericht instead of
 * being thrown, and nach_lauf passes them to the log.
 */
#include "fendrel/filing/spiegel.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::spiegel {

namespace fs = std::filesystem;

namespace {

auto log() {
  static auto l = logging_setup::get_logger("spiegel");
  return l;
}

bool versteckt(const fs::path& p) { return p.filename().string().starts_with("."); }

bool beiblatt(const std::string& name) { return name.ends_with(".ocr.txt") || name.ends_with(".md"); }

bool ausgelassener_ordner(const std::string& name) { return name == "_zum_loeschen" || name == "Übergaben"; }

// Resolves links in the part of the path that exists and keeps the rest, so a target not yet
// created can be compared and a link leading into the data folder is noticed. If that fails, the
// path is only tidied as text.
fs::path aufgeloest(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// Compares whole components: seen from "/daten", "/daten/a" gives "a" and is inside, while
// "/daten2" gives "../daten2" and is not. An empty result means the two cannot be related and
// counts as outside.
bool gleich_oder_unter(const fs::path& pfad, const fs::path& wurzel) {
  auto rel = pfad.lexically_relative(wurzel);
  return !rel.empty() && (rel == "." || *rel.begin() != "..");
}

// Top-level names the last reconcile made from the store.
std::set<std::string> gemerkte_eintraege(const fs::path& ziel) {
  std::set<std::string> out;
  if (auto text = util::try_read_file(ziel / std::string(EIGENE_DATEI))) {
    std::size_t start = 0;
    while (start < text->size()) {
      auto pos = text->find('\n', start);
      std::string zeile = text->substr(start, pos == std::string::npos ? std::string::npos : pos - start);
      if (!zeile.empty()) out.insert(zeile);
      if (pos == std::string::npos) break;
      start = pos + 1;
    }
  }
  return out;
}

// Same file (device and node), or same size and modification time in whole seconds.
bool gleich(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  return sa.st_size == sb.st_size && sa.st_mtim.tv_sec == sb.st_mtim.tv_sec;
}

// The modification time must come along because gleich compares it: without it, each reconcile
// would take the copy for changed and copy it again.
void kopieren_mit_zeiten(const fs::path& von, const fs::path& nach) {
  fs::copy_file(von, nach, fs::copy_options::overwrite_existing);
  struct stat st {};
  if (::stat(von.c_str(), &st) == 0) {
    struct timespec zeiten[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, nach.c_str(), zeiten, 0);
  }
}

}  // namespace

std::string pruefe_ziel(std::string_view pfad, const config::Settings& settings) {
  std::string text = util::strip(pfad);
  if (text.empty()) return {};
  fs::path p = config::expand_user(fs::path(text));
  if (!p.is_absolute()) return i18n::gettext("Bitte einen vollständigen Pfad angeben.");
  fs::path ziel = aufgeloest(p);
  fs::path daten = aufgeloest(settings.data_dir);
  // Both directions matter. A target inside the data folder would be mirrored into itself, and a
  // data folder inside the target would be cleared away as surplus.
  if (gleich_oder_unter(ziel, daten) || gleich_oder_unter(daten, ziel))
    return i18n::gettext("Der Spiegel darf nicht im Datenordner liegen. Er wäre sonst sein eigener Inhalt.");
  std::error_code ec;
  auto status = fs::status(p, ec);
  if (fs::exists(status) && !fs::is_directory(status)) return i18n::gettext("Dort liegt eine Datei, kein Ordner.");
  if (fs::is_directory(status)) {
    auto gemerkt = gemerkte_eintraege(p);
    for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Names from the last list pass whether they are files or folders; the fixed names below
      // pass only as folders.
      if (name.starts_with(".") || gemerkt.count(name)) continue;
      bool fester = std::find(EIGENE_ORDNER.begin(), EIGENE_ORDNER.end(), name) != EIGENE_ORDNER.end();
      if (fester && it->is_directory(ec)) continue;
      return i18n::gettext(
          "In diesem Ordner liegt schon etwas anderes. Der Spiegel räumt auf und würde es entfernen; bitte einen "
          "leeren Ordner wählen.");
    }
  }
  return {};
}

Bericht abgleichen(const config::Settings& settings, const std::optional<std::string>& ziel_text) {
  Bericht b;
  b.ziel = util::strip(ziel_text.value_or(settings.paths.ablage_spiegel()));
  if (b.ziel.empty()) return b;
  if (auto satz = pruefe_ziel(b.ziel, settings); !satz.empty()) {
    b.fehler.push_back(satz);
    return b;
  }
  const fs::path ziel = config::expand_user(fs::path(b.ziel));
  const fs::path quelle = settings.store_dir();
  std::error_code ec;
  if (!fs::is_directory(quelle, ec)) {
    util::Json werte = util::Json::object();
    werte["ordner"] = quelle.string();
    b.fehler.push_back(i18n::formatieren(i18n::gettext("%(ordner)s: gibt es nicht"), werte));
    return b;
  }
  // The folder is created only after the check, so a refused target leaves no trace on the disk.
  try {
    fs::create_directories(ziel);
  } catch (const std::exception& e) {
    b.fehler.push_back(e.what());
    return b;
  }

  // Wanted: the documents of the store by relative path.
  std::map<std::string, fs::path> gewollt;
  for (auto it = fs::recursive_directory_iterator(quelle, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (it->is_directory(ec)) {
      // Applies at each depth, not just at the top: the folder's whole content stays out of the
      // wanted set, and copies of it in the mirror are removed further down.
      if (ausgelassener_ordner(name)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || name.starts_with(".") || beiblatt(name)) continue;
    // Both sets use the relative path with forward slashes as key; they must be built alike or
    // every file would look missing and surplus at once.
    gewollt.emplace(it->path().lexically_relative(quelle).generic_string(), it->path());
  }
  ec.clear();
  // Present: every non-hidden file over there.
  std::set<std::string> vorhanden;
  for (auto it = fs::recursive_directory_iterator(ziel, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) || versteckt(it->path())) continue;
    vorhanden.insert(it->path().lexically_relative(ziel).generic_string());
  }
  ec.clear();

  for (const auto& [rel, dokument] : gewollt) {
    fs::path dort = ziel / fs::path(rel);
    try {
      if (vorhanden.count(rel) && gleich(dokument, dort)) {
        ++b.unveraendert;
        continue;
      }
      fs::create_directories(dort.parent_path());
      // symlink_status also sees a link whose target is gone. The old entry has to go first,
      // because a hard link cannot replace an existing name, and because overwriting an entry
      // still hard-linked elsewhere would change that file's content too.
      if (fs::exists(fs::symlink_status(dort, ec))) fs::remove(dort);
      std::error_code link_fehler;
      fs::create_hard_link(dokument, dort, link_fehler);
      if (!link_fehler) {
        ++b.verknuepft;
      } else {
        // Linking fails across volumes, for instance, or on file systems without hard links; a
        // copy takes its place.
        kopieren_mit_zeiten(dokument, dort);
        ++b.kopiert;
      }
    } catch (const std::exception& e) {
      // A failure concerns this one document; the rest of the mirror is still brought up to date.
      b.fehler.push_back(rel + ": " + e.what());
    }
  }
  // Hidden files never entered this set, so the mirror's own list file survives the clearing.
  for (const auto& rel : vorhanden) {
    if (gewollt.count(rel)) continue;
    try {
      fs::remove(ziel / fs::path(rel));
      ++b.entfernt;
    } catch (const std::exception& e) {
      b.fehler.push_back(rel + ": " + e.what());
    }
  }
  // Empty folders, deepest first; the target itself stays.
  std::vector<fs::path> ordner;
  for (auto it = fs::recursive_directory_iterator(ziel, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) ordner.push_back(it->path());
  // Deeper paths first: once a/b/c is removed, a/b may be empty when its turn comes, and then a.
  // The folders were gathered beforehand so that nothing is deleted under a running iterator.
  std::sort(ordner.begin(), ordner.end(), [](const fs::path& a, const fs::path& b) {
    auto ta = std::distance(a.begin(), a.end()), tb = std::distance(b.begin(), b.end());
    return ta != tb ? ta > tb : a > b;
  });
  for (const auto& o : ordner) {
    std::error_code e2;
    if (fs::is_empty(o, e2) && !e2) fs::remove(o, e2);
  }
  // Remember the top-level entries made from the store, so that the next
  // check counts them as the mirror's own.
  std::set<std::string> oben;
  // "Kunden/A/x.pdf" leaves "Kunden"; a document directly at the top has no slash and is kept
  // whole.
  for (const auto& [rel, _] : gewollt) oben.insert(rel.substr(0, rel.find('/')));
  std::string liste;
  for (const auto& o : oben) liste += o + "\n";
  try {
    util::write_atomic(ziel / std::string(EIGENE_DATEI), liste);
  } catch (const std::exception& e) {
    log()->warn("Spiegel-Liste nicht geschrieben: {}", e.what());
  }
  log()->info("Spiegel {}: {} verknüpft, {} kopiert, {} entfernt, {} unverändert", b.ziel, b.verknuepft, b.kopiert,
              b.entfernt, b.unveraendert);
  return b;
}

void nach_lauf(const config::Settings& settings) {
  auto b = abgleichen(settings);
  // A refused target or single files that failed are worth a line; the
  // run itself is not affected.
  for (const auto& f : b.fehler) log()->warn("Spiegel: {}", f);
}

}  // namespace fendrel::spiegel
