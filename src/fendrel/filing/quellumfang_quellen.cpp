// The sources as a whole: the check of each source folder, the settle time
// of new files, the folders the walk never enters, and the walk over all
// sources with its problems worded for people.
#include "fendrel/filing/quellumfang.hpp"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/systemfehler.hpp"

namespace fendrel::quellumfang {

namespace {

logging_setup::Logger log() {
  static auto l = logging_setup::get_logger("quellumfang");
  return l;
}

// The settle time in seconds, one value for the whole process. It is atomic because a walk in one
// thread may read it while another sets it or an OhneRuhezeit swaps it out.
std::atomic<double> g_reife{REIFE_SEKUNDEN};

std::string klein(std::string s) {
  // The detour over unsigned char is required: bytes of UTF-8 names can be negative as char, and
  // std::tolower is undefined for such values.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool endet_mit(const std::string& s, const std::string& e) {
  // The size test comes first, since the subtraction would wrap around for a name shorter than the
  // ending.
  return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// Matches the word itself or the word followed by a blank, hyphen or underscore, so "OneDrive -
// Firma" and "onedrive_alt" fit "onedrive" but "OneDrives" does not. Only the path part is
// lowered, so the word must be passed in lower case.
bool komponente_passt(const std::string& teil, const std::string& wort) {
  auto t = klein(teil);
  if (t == wort) return true;
  return t.size() > wort.size() && t.compare(0, wort.size(), wort) == 0 &&
         (t[wort.size()] == ' ' || t[wort.size()] == '-' || t[wort.size()] == '_');
}

}  // namespace

// Decides from the text of the path alone and does not touch the disk, so it also works for
// folders that are gone or do not answer. The fixed names are compared with their exact case, the
// bundle endings against the lowered name.
bool technischer_ordner(const fs::path& pfad, const fs::path& home) {
  static const std::set<std::string> namen = {"_erledigt",         "node_modules", "__pycache__", "site-packages",
                                              "Program Files",     "Program Files (x86)",         "ProgramData",
                                              "Windows",           "System Volume Information",   "$RECYCLE.BIN",
                                              "$Recycle.Bin"};
  static const std::vector<std::string> endungen = {".app",      ".pkg",        ".lproj",     ".bundle",
                                                    ".xcassets", ".framework",  ".tvlibrary", ".xcodeproj",
                                                    ".musiclibrary", ".photoslibrary"};
  auto name = pfad.filename().string();
  // A path that ends in a slash has an empty filename; its last folder is then found through
  // parent_path.
  if (name.empty()) name = pfad.parent_path().filename().string();
  if (!name.empty() && name[0] == '.') return true;
  if (namen.count(name)) return true;
  auto k = klein(name);
  for (const auto& e : endungen)
    if (endet_mit(k, e)) return true;
  auto eltern = pfad.parent_path();
  auto h = home.lexically_normal();
  // The home path loses its trailing slashes because it is compared as text: "/home/a/" would not
  // equal the parent "/home/a". The size test leaves a bare "/" alone.
  std::string hs = h.string();
  while (hs.size() > 1 && hs.back() == '/') hs.pop_back();
  std::string es = eltern.string();
  if (name == "AppData" && es == hs) return true;
  // Library itself is not refused here, only what lies directly in it, both under the home folder
  // and at the root. The two exceptions hold the synchronised folders that cloud_dienst
  // recognises, so the walk must be able to get through to them.
  if (eltern.filename() == "Library" && (eltern.parent_path().string() == hs || eltern.parent_path() == "/") &&
      name != "CloudStorage" && name != "Mobile Documents")
    return true;
  auto ps = pfad.string();
  if (ps == "/System" || ps == "/Applications" || ps == hs + "/Applications") return true;
  return false;
}

// Names the cloud service from the path text without any disk access, which lets pruefe_ordner
// call it before it knows whether the folder answers. Fixed locations are tried first, then the
// single folder names; the first hit wins.
std::optional<std::string> cloud_dienst(const fs::path& pfad) {
  auto s = pfad.string();
  static const std::vector<std::pair<std::string, std::string>> stuecke = {
      {"Library/CloudStorage/GoogleDrive", "Google Drive"}, {"Library/CloudStorage/OneDrive", "OneDrive"},
      {"Library/CloudStorage/Dropbox", "Dropbox"},          {"Library/Mobile Documents", "iCloud Drive"},
      {"/Volumes/GoogleDrive", "Google Drive"}};
  // A plain substring search, so an account suffix does no harm:
  // "Library/CloudStorage/GoogleDrive-abc/Belege" still gives Google Drive.
  for (const auto& [stueck, dienst] : stuecke)
    if (s.find(stueck) != std::string::npos) return dienst;
  static const std::vector<std::pair<std::string, std::string>> worte = {
      {"onedrive", "OneDrive"},         {"dropbox", "Dropbox"},          {"google drive", "Google Drive"},
      {"googledrive", "Google Drive"},  {"my drive", "Google Drive"},    {"icloud drive", "iCloud Drive"},
      {"iclouddrive", "iCloud Drive"}};
  // Goes from the root inwards, so for "/OneDrive/Dropbox/x" the outer folder decides and the
  // answer is OneDrive.
  for (const auto& teil : pfad) {
    for (const auto& [wort, dienst] : worte)
      if (komponente_passt(teil.string(), wort)) return dienst;
  }
  return std::nullopt;
}

double reifezeit() { return g_reife.load(); }
// Negative values become 0, which zu_frisch reads as settle time switched off.
void reifezeit_setzen(double sekunden) { g_reife.store(std::max(0.0, sekunden)); }

namespace {

// Identity and state of a file in one comparable value. The change time is included because a
// program can set the modification time back, while writing to the file still moves the change
// time.
Ausgewachsen::Stand stand_aus(const struct stat& st) {
  // Whole nanoseconds in an integer keep the comparison exact; a double cannot hold present-day
  // times to the nanosecond.
  auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
          static_cast<long long>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// The files some Ausgewachsen alive took as settled, at the state it saw.
struct Ruhige {
  std::mutex m;
  // A multiset, because two living Ausgewachsen may record the same state. Each takes back only
  // its own copy, so the state stays known until the last of them is gone.
  std::multiset<Ausgewachsen::Stand> staende;
};
// Number of recorded states, readable without the mutex, so that the check made for each file
// costs no lock while nothing is recorded.
std::atomic<std::size_t> g_ruhige_zahl{0};
Ruhige& ruhige() {
  static auto* r = new Ruhige;  // never destroyed: checked until the very end
  return *r;
}

bool als_ruhig_gesehen(const struct stat& st) {
  // Relaxed order is enough for this shortcut: if a zero is read slightly late, the file's age
  // decides as usual.
  if (g_ruhige_zahl.load(std::memory_order_relaxed) == 0) return false;
  auto& r = ruhige();
  std::lock_guard lock(r.m);
  // The whole state has to match, so a file written to after it was recorded is judged by its age
  // again.
  return r.staende.count(stand_aus(st)) > 0;
}

}  // namespace

// Tells whether a file may still be in the middle of being written. The later of modification and
// change time counts, so a file copied in with an old modification time is still new here. A
// settle time of 0 turns the check off, and a state recorded as settled passes whatever its age.
bool zu_frisch(const struct stat& st, std::chrono::system_clock::time_point jetzt) {
  double reife = reifezeit();
  if (reife <= 0) return false;
  if (als_ruhig_gesehen(st)) return false;
  auto sek = [](const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; };
  double spaeter = std::max(sek(st.st_mtim), sek(st.st_ctim));
  double now = std::chrono::duration<double>(jetzt.time_since_epoch()).count();
  double alter = now - spaeter;
  // With a settle time of 30 s, an age of 12 s is fresh and one of 45 s is not. Slightly future
  // times, such as -5 s from a differing clock, count as fresh too; from 60 s ahead on they do
  // not, or a file dated next year would be held back until then.
  return alter > -60.0 && alter < reife;
}

bool zu_frisch(const struct stat& st) { return zu_frisch(st, std::chrono::system_clock::now()); }

// Reading the old value and setting 0 happen in one atomic step. Nested objects must end in
// reverse order of their creation, otherwise an inner 0 is restored over the real settle time.
OhneRuhezeit::OhneRuhezeit() : vorher_(g_reife.exchange(0.0)) {}
OhneRuhezeit::~OhneRuhezeit() { g_reife.store(vorher_); }

// Blocks the caller for the pause, but once for all folders together and only if there are fresh
// files. What it records holds for zu_frisch in the whole process, for as long as this object
// lives.
Ausgewachsen::Ausgewachsen(const std::vector<fs::path>& ordner, std::chrono::milliseconds pause) {
  // The fresh files first, then one pause, then each looked at again.
  std::vector<std::pair<fs::path, Stand>> frisch;
  // One reference time for the whole search, so a long walk does not let later files age past the
  // limit.
  const auto jetzt = std::chrono::system_clock::now();
  for (const auto& o : ordner) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(o, fs::directory_options::skip_permission_denied, ec), ende;
         !ec && it != ende; it.increment(ec)) {
      struct stat st {};
      // lstat does not follow links, so symbolic links are passed over like folders and other
      // special entries.
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Files another living object has already recorded are not fresh here and need no second
      // wait.
      if (zu_frisch(st, jetzt)) frisch.emplace_back(it->path(), stand_aus(st));
    }
  }
  if (frisch.empty()) return;
  geschaut_ = true;
  std::this_thread::sleep_for(pause);
  for (const auto& [pfad, vorher] : frisch) {
    struct stat st {};
    // A file that vanished during the pause counts as growing, just like one whose state changed.
    if (::lstat(pfad.c_str(), &st) == 0 && stand_aus(st) == vorher) ruhig_.push_back(vorher);
    else ++wachsend_;
  }
  if (ruhig_.empty()) return;
  auto& r = ruhige();
  std::lock_guard lock(r.m);
  r.staende.insert(ruhig_.begin(), ruhig_.end());
  g_ruhige_zahl.fetch_add(ruhig_.size());
}

Ausgewachsen::~Ausgewachsen() {
  if (ruhig_.empty()) return;
  auto& r = ruhige();
  std::lock_guard lock(r.m);
  // Erasing through the iterator removes one copy; erasing by value would also take the copies of
  // other living objects.
  for (const auto& s : ruhig_)
    if (auto it = r.staende.find(s); it != r.staende.end()) r.staende.erase(it);
  g_ruhige_zahl.fetch_sub(ruhig_.size());
}

// Asks a folder for its state without letting the caller hang. stat and opendir on a lost network
// drive can block for a long time and cannot be called off, so they run in a thread of their own
// and the caller waits at most the given number of seconds.
Ordnerlage pruefe_ordner(const fs::path& ordner, double zeitlimit_sekunden) {
  struct Zustand {
    std::mutex m;
    std::condition_variable cv;
    bool fertig = false;
    Ordnerlage lage;
  };
  // Shared ownership, because after a timeout the caller returns while the thread may still be
  // waiting and will write its result later. For the same reason the thread captures by value and
  // nothing of the caller's stack.
  auto z = std::make_shared<Zustand>();
  auto dienst = cloud_dienst(ordner);
  std::thread([z, ordner, dienst] {
    Ordnerlage l;
    l.dienst = dienst;
    try {
      struct stat st {};
      if (::stat(ordner.c_str(), &st) != 0) {
        // errno is saved at once, as later calls may overwrite it.
        int n = errno;
        if (n == EACCES || n == EPERM) {
          l.lage = "gesperrt";
          l.grund = i18n::gettext(systemfehler(n));
          l.text = "fendrel darf diesen Ordner nicht lesen";
        } else {
          l.lage = "fehlt";
          l.grund = i18n::gettext(systemfehler(n));
          l.text = "Der Ordner ist nicht vorhanden";
        }
      } else if (!S_ISDIR(st.st_mode)) {
        l.lage = "fehlt";
        l.grund = "kein Ordner";
        l.text = "Unter diesem Pfad liegt eine Datei, kein Ordner";
      } else if (DIR* d = ::opendir(ordner.c_str())) {
        bool leer = true;
        // Reading stops at the first real entry, so a huge folder costs no more than a small one.
        // Hidden files count as content here.
        while (auto* e = ::readdir(d)) {
          if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
          leer = false;
          break;
        }
        ::closedir(d);
        l.lage = leer ? "leer" : "ok";
        l.text = leer ? "Der Ordner ist leer" : "Der Ordner ist lesbar";
      } else {
        l.lage = "gesperrt";
        l.grund = i18n::gettext(systemfehler(errno));
        l.text = "fendrel darf diesen Ordner nicht lesen";
      }
    } catch (const std::exception& e) {
      // An exception leaving a detached thread would end the whole program, so it is turned into a
      // result.
      l.lage = "gesperrt";
      l.grund = e.what();
      l.text = "fendrel darf diesen Ordner nicht lesen";
    }
    // An empty folder is fit for the walk as well; durchgehen deals with missing files afterwards.
    l.ok = l.lage == "ok" || l.lage == "leer";
    std::lock_guard<std::mutex> lock(z->m);
    z->lage = std::move(l);
    z->fertig = true;
    z->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(z->m);
  // The predicate covers a thread that finished before the wait began and also wake-ups without
  // cause. With a limit of 5.0 the reason below reads "keine Antwort in 5 s".
  if (!z->cv.wait_for(lock, std::chrono::duration<double>(zeitlimit_sekunden), [&] { return z->fertig; })) {
    Ordnerlage l;
    l.lage = "unerreichbar";
    l.dienst = dienst;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", zeitlimit_sekunden);
    l.grund = std::string("keine Antwort in ") + buf + " s";
    l.text = "Der Ordner antwortet nicht, vielleicht ist das Netzlaufwerk getrennt";
    return l;
  }
  return z->lage;
}

// Checks all sources first and only then walks the roots, handing each file found to ziel. A
// source that fails adds a sentence to probleme and does not stop the others; sentences already in
// the list stay.
void durchgehen(const std::vector<std::string>& quellen, std::vector<std::string>& probleme,
                Durchgang& dg, const std::function<void(const Fund&)>& ziel,
                db::Connection* conn) {
  (void)conn;
  std::vector<std::string> lesbar;
  for (const auto& q : quellen) {
    auto ordner = config::expand_user(q);
    // The checks run one after another, so three sources that do not answer hold up the start by
    // about 15 s.
    auto l = pruefe_ordner(ordner, 5.0);
    auto name = ordner.string();
    if (l.ok) {
      lesbar.push_back(name);
    } else if (l.lage == "gesperrt") {
      log()->error("Quellordner nicht lesbar: {} ({})", name, l.grund);
      probleme.push_back("Quellordner nicht lesbar: " + name + " (" + l.grund + "). " + l.text +
                         ". Unter Einstellungen bei diesem Ordner auf „Zugriff anfordern“ klicken, sonst bleibt er "
                         "unbeachtet.");
    } else if (l.lage == "unerreichbar") {
      log()->warn("Quellordner nicht erreichbar: {} ({})", name, l.grund);
      probleme.push_back("Quellordner nicht erreichbar (Zeitüberschreitung): " + name + " (" + l.grund + "). " +
                         l.text);
    } else {
      log()->warn("Quellordner {}: {}", l.lage, name);
      probleme.push_back("Quellordner " + l.lage + ": " + name + ". " + l.text);
    }
  }
  // Only readable sources are put in order. Those lying inside another are logged, and the walk
  // below goes over the roots alone.
  auto ordnung = quellen_ordnen(lesbar);
  for (const auto& [innen, aussen] : ordnung.enthalten)
    log()->info("Quellordner {} liegt in {} und wird mit ihm gelesen", innen, aussen);
  for (const auto& wurzel : ordnung.wurzeln) {
    auto key = normiert(wurzel);
    if (dg.ausschluesse.trifft(key)) {
      probleme.push_back("Quellordner " + wurzel +
                         " liegt in einem ausgeschlossenen Bereich und wird nicht gelesen. Unter Einstellungen > "
                         "Quellordner lässt sich der Ausschluss zurücknehmen.");
      continue;
    }
    // The counters in dg run on across all roots, so the values before the walk are kept and
    // subtracted after it: 4 technical folders before and 7 after make 3 for this source.
    int technisch0 = dg.technisch, links0 = dg.verknuepfungen;
    auto eigene0 = dg.eigene_gefunden.size(), unlesbar0 = dg.nicht_lesbar.size();
    std::int64_t gefunden = 0;
    dg.dateien(wurzel, [&](const Fund& f) {
      ++gefunden;
      ziel(f);
    });
    int technisch = dg.technisch - technisch0;
    auto unlesbar = dg.nicht_lesbar.size() - unlesbar0;
    bool ausgelassen = technisch > 0 || dg.verknuepfungen > links0 || dg.eigene_gefunden.size() > eigene0;
    if (technisch > 0) log()->info("Quellordner {}: {} technische Ordner ausgelassen", wurzel, technisch);
    if (unlesbar > 0)
      probleme.push_back("Quellordner " + wurzel + ": " + std::to_string(unlesbar) +
                         " Unterordner nicht lesbar, ihr Inhalt fehlt in diesem Lauf.");
    // No files is a problem only if something was left out or unreadable, since the person may
    // then expect documents there. A folder that is simply empty gets a log line.
    if (gefunden == 0) {
      if (ausgelassen || unlesbar > 0)
        probleme.push_back("Quellordner enthält keine Dateien: " + wurzel);
      else
        log()->info("Quellordner ist leer: {}", wurzel);
    }
  }
}

}  // namespace fendrel::quellumfang
