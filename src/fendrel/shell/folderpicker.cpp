/*
 * Probes whether a folder can be read, lists subfolders for a built-in browser and asks a desktop
 * tool for a choice. pruefe_ordner expands the path and runs probe, directly or on a detached
 * thread when a time limit is given; text() turns the resulting state into a sentence.
 * systemdialog finds a tool, runs the arguments from dialog_befehl and reads the path from its
 * output. Failures mostly come back as values: a blocked state, an empty result or the home
 * folder.
 */
#include "fendrel/shell/folderpicker.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/shell/fenster.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zitat.hpp"
#include "fendrel/util/systemfehler.hpp"

namespace fendrel::folderpicker {

namespace {

auto log() { return logging_setup::get_logger("folderpicker"); }

constexpr std::string_view TITEL = "Ordner für fendrel wählen";

// Trailing zeros vanish: 2.0 becomes "2", 2.5 stays "2.5".
std::string kurz(double zahl) {
  char puffer[32];
  std::snprintf(puffer, sizeof puffer, "%.15g", zahl);
  return puffer;
}

Ordnerlage probe(const std::string& pfad, bool zaehlen) {
  Ordnerlage l;
  l.pfad = pfad;
  try {
    // A failure here costs only the network wording in text(); the folder is still probed.
    l.netz = netzordner::ist_netzwerk(pfad);
  } catch (const std::exception&) {
    l.netz = false;
  }
  std::error_code ec;
  auto st = fs::status(pfad, ec);
  // A missing path can also set ec, so these two codes pass on to the exists check and become
  // LAGE_FEHLT. Other errors, such as a denied parent folder, mean blocked.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    l.lage = LAGE_GESPERRT;
    l.grund = i18n::gettext(systemfehler(ec.value()));
    return l;
  }
  if (!fs::exists(st)) {
    l.lage = LAGE_FEHLT;
    return l;
  }
  if (!fs::is_directory(st)) {
    l.lage = LAGE_FEHLT;
    l.grund = "ist kein Ordner";
    return l;
  }
  fs::directory_iterator it(pfad, ec);
  std::int64_t n = 0;
  if (!ec) {
    // A failed increment leaves its code in ec; the check after the loop then drops the partial
    // count and reports the folder as blocked.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      ++n;
      // One entry is enough to tell LAGE_OK from LAGE_LEER. A folder with 500 entries then has
      // dateien 1 and gezaehlt false, which text() shows as "lesbar" instead of a wrong count.
      if (!zaehlen) break;
    }
  }
  if (ec) {
    l.lage = LAGE_GESPERRT;
    l.grund = i18n::gettext(systemfehler(ec.value()));
    return l;
  }
  l.dateien = n;
  l.lage = n > 0 ? LAGE_OK : LAGE_LEER;
  l.gezaehlt = zaehlen;
  return l;
}

}  // namespace

std::optional<std::string> Ordnerlage::dienst() const { return quellumfang::cloud_dienst(pfad); }

// States are tested in turn, so whatever gets past LAGE_LEER is worded as blocked. grund does not
// appear in the sentence.
std::string Ordnerlage::text() const {
  if (lage == LAGE_OK) {
    if (!gezaehlt) return "lesbar";
    if (dateien == 1) return "1 Datei";
    return std::to_string(dateien) + " Einträge";
  }
  if (lage == LAGE_UNERREICHBAR) return "Netzwerkordner antwortet nicht. Ist das Gerät an und im selben Netz?";
  if (lage == LAGE_FEHLT)
    return netz ? "Netzwerkordner nicht erreichbar. Gerät aus, oder Freigabe nicht verbunden?"
                : "Ordner nicht gefunden. Umbenannt, verschoben oder gelöscht?";
  if (lage == LAGE_LEER) return "Noch leer. Neue Belege darin werden erkannt";
#ifdef __APPLE__
  if (netz) return "fendrel darf diese Freigabe nicht lesen. Im Finder einmal öffnen und anmelden";
#else
  if (netz) return "fendrel darf diese Freigabe nicht lesen. Im Dateimanager einmal öffnen und anmelden";
#endif
  auto d = dienst();
  return "fendrel darf diesen Ordner" + (d ? " in " + *d : std::string()) + " nicht lesen";
}

// Same search order as systemdialog, so the name given here is the tool that one would pick.
std::pair<bool, std::string> native_available() {
  for (auto name : {"zenity", "kdialog"})
    if (fenster::auf_pfad(name)) return {true, name};
  return {false, "kein Systemdialog verfügbar, Ordner unten auswählen"};
}

std::vector<std::string> dialog_befehl(const std::string& werkzeug, const std::optional<std::string>& start) {
  std::error_code ec;
  // A start folder that no longer exists is ignored: zenity then gets no start path, kdialog the
  // home folder.
  const bool gibt_es = start && fs::is_directory(*start, ec);
  if (fs::path(werkzeug).filename() == "zenity") {
    std::vector<std::string> a = {werkzeug, "--file-selection", "--directory", "--title=" + std::string(TITEL)};
    // With the trailing slash zenity opens inside the folder; without it the last part would be
    // taken as a name within the parent.
    if (gibt_es) a.push_back("--filename=" + *start + "/");
    return a;
  }
  return {werkzeug, "--getexistingdirectory", gibt_es ? *start : config::home_dir().string()};
}

// Escapes in a single pass, so the backslash added before a quote is not doubled itself: a"b
// becomes "a\"b" with the outer quotes.
std::string applescript_pfad(std::string_view pfad) {
  std::string s = "\"";
  for (char c : pfad) {
    if (c == '\\') s += "\\\\";
    else if (c == '"') s += "\\\"";
    else s += c;
  }
  return s + "\"";
}

std::string powershell_pfad(std::string_view pfad) { return util::ps_zitat(pfad); }

std::pair<std::optional<std::string>, bool> systemdialog(const std::optional<std::string>& start) {
  // No native window of our own exists in this build, so the platform's
  // tool is the only dialog.
  std::optional<std::string> werkzeug;
  for (auto name : {"zenity", "kdialog"})
    if ((werkzeug = fenster::auf_pfad(name))) break;
  if (!werkzeug) return {std::nullopt, false};
  try {
    prozess::Optionen o;
    o.zeitlimit = std::chrono::seconds(DIALOG_TIMEOUT);
    auto e = prozess::ausfuehren(dialog_befehl(*werkzeug, start), o);
    auto pfad = util::strip(e.stdout_text);
    std::optional<std::string> gewaehlt;
    if (!pfad.empty() && e.returncode == 0) gewaehlt = pfad;
    // Exit status 1 is read as a cancel, so the dialog counts as shown. Any other nonzero status,
    // say 2, gives (nothing, false).
    return {gewaehlt, e.returncode == 0 || e.returncode == 1};
  } catch (const prozess::Zeitueberschreitung&) {
    log()->info("folder dialog timed out");
    // A timeout is reported like a cancel, because the tool did start and was left unanswered.
    return {std::nullopt, true};
  } catch (const std::exception& e) {
    log()->warn("folder dialog failed: {}", e.what());
    return {std::nullopt, false};
  }
}

// Without the flag a cancel and a missing dialog look the same; systemdialog tells them apart.
std::optional<std::string> choose_native(const std::optional<std::string>& start) {
  return systemdialog(start).first;
}

// A null, empty or unusable path lists the home folder. An unreadable folder gives an empty list,
// with ordner and eltern still set so that the user can go back up.
Liste browse(const std::optional<std::string>& pfad) {
  const fs::path home = config::home_dir();
  fs::path ordner = pfad && !pfad->empty() ? config::expand_user(*pfad) : home;
  std::error_code ec;
  ordner = fs::absolute(ordner, ec);
  if (ec || !fs::is_directory(ordner, ec)) ordner = home;
  ordner = ordner.lexically_normal();
  // The trailing slash must go, since parent_path() of "/a/c/" is "/a/c", the folder itself. The
  // size test in the loop keeps "/" whole.
  auto s = ordner.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  ordner = s;
  Liste l;
  l.ordner = ordner.string();
  fs::directory_iterator it(ordner, ec);
  if (ec) {
    log()->info("directory not readable: {}", ordner.string());
  } else {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      auto name = it->path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      // A separate code, so an entry that cannot be examined is skipped without ending the loop
      // through ec.
      std::error_code e2;
      if (!it->is_directory(e2) || e2) continue;
      l.eintraege.push_back(Entry{name, it->path().string(), true});
    }
    std::sort(l.eintraege.begin(), l.eintraege.end(),
              [](const Entry& a, const Entry& b) { return util::lower(a.name) < util::lower(b.name); });
  }
  // The parent of "/" is "/" again, so eltern stays empty at the root.
  if (ordner.has_parent_path() && ordner.parent_path() != ordner) l.eltern = ordner.parent_path().string();
  return l;
}

std::vector<Entry> quick_targets() {
  const fs::path home = config::home_dir();
  std::vector<Entry> ziele;
  // Adds existing directories only and each path once. Paths are compared as text, so a link to a
  // listed folder still gets its own entry.
  auto dazu = [&](const std::string& name, const fs::path& p) {
    std::error_code ec;
    if (!fs::is_directory(p, ec)) return;
    for (const auto& z : ziele)
      if (z.path == p.string()) return;
    ziele.push_back(Entry{name, p.string(), true});
  };
  dazu("Benutzerordner", home);
  dazu("Schreibtisch", home / "Desktop");
  dazu("Dokumente", home / "Documents");
  dazu("Dokumente", home / "Dokumente");
  dazu("Downloads", home / "Downloads");
  dazu("iCloud Drive", home / "Library/Mobile Documents/com~apple~CloudDocs");
  try {
    for (const auto& n : netzordner::netzlaufwerke()) dazu(n.name, n.path);
  } catch (const std::exception& e) {
    log()->debug("Netzlaufwerke nicht gelistet: {}", e.what());
  }
  return ziele;
}

// Without a limit the probe runs on the caller's thread and blocks for as long as the file system
// does.
Ordnerlage pruefe_ordner(const std::string& pfad_in, bool zaehlen, std::optional<double> zeitgrenze) {
  const std::string pfad = config::expand_user(pfad_in).string();
  if (!zeitgrenze) {
    try {
      return probe(pfad, zaehlen);
    } catch (const std::exception& e) {
      return Ordnerlage{pfad, std::string(LAGE_GESPERRT), 0, e.what(), false, false};
    }
  }
  // The probe thread is left behind when it does not answer: a hanging
  // network folder must not hold the caller longer than the limit.
  auto ergebnis = std::make_shared<std::promise<Ordnerlage>>();
  auto zukunft = ergebnis->get_future();
  // The thread owns copies and a share of the promise, because it may outlive this call;
  // references to locals would dangle after a timeout.
  std::thread([ergebnis, pfad, zaehlen] {
    pthread_setname_np(pthread_self(), "ordnerprobe");
    try {
      ergebnis->set_value(probe(pfad, zaehlen));
    } catch (const std::exception& e) {
      // An exception leaving the thread would terminate the program, so it is turned into a
      // blocked result.
      ergebnis->set_value(Ordnerlage{pfad, std::string(LAGE_GESPERRT), 0, e.what(), false, false});
    }
  }).detach();
  if (zukunft.wait_for(std::chrono::duration<double>(*zeitgrenze)) != std::future_status::ready)
    return Ordnerlage{pfad, std::string(LAGE_UNERREICHBAR), 0, "keine Antwort in " + kurz(*zeitgrenze) + " s",
                      false, true};
  return zukunft.get();
}

bool einstellungen_oeffnen() { return false; }

}  // namespace fendrel::folderpicker
