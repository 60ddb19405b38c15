/*
 * Empties the data folder in a fixed order: protection check, stored credentials, then the entries
 * themselves with config.toml last. Entries on the keep list are skipped, the log folder is
 * cleared leniently, and everything else has to go or the operation throws. Deletions are retried
 * with growing pauses, because a file may resist only for a moment. The returned list names what
 * was removed and is also written to the log.
 */
#include "fendrel/maintenance/zuruecksetzen.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/core/datenordner.hpp"
#include "fendrel/core/datenstand.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/maintenance/datenhaltung.hpp"
#include "fendrel/maintenance/entfernen.hpp"

namespace fendrel::zuruecksetzen {

namespace {

auto logger() { return logging_setup::get_logger("zuruecksetzen"); }

// Matched against the names of top-level entries only; a file of the same name deeper down is
// deleted with its folder.
const std::vector<std::string> BEHALTEN = {"laeuft.json", "ollama", "updates"};

// Read-only files (taken over from a CD, say) and files held open briefly by
// scanners resist a first attempt: lift the protection and try again.
template <class F>
void mit_wiederholung(const fs::path& p, F&& loeschen) {
  // Four attempts with pauses of 0, 0.2, 0.5 and 1 second, 1.7 seconds in all. The fifth, after
  // the loop, is outside the try, so its error reaches the caller.
  for (double warten : {0.0, 0.2, 0.5, 1.0}) {
    try {
      loeschen();
      return;
    } catch (const fs::filesystem_error&) {
      std::error_code ec;
      // An entry that has vanished meanwhile counts as deleted. symlink_status looks at the link
      // itself, so a dangling link still counts as present.
      if (!fs::exists(fs::symlink_status(p, ec))) return;
      std::this_thread::sleep_for(std::chrono::duration<double>(warten));
      // Rights are added to the entry itself, and nofollow keeps a link's target unchanged. A
      // failure here is ignored, as the next attempt shows whether it mattered.
      auto rechte = fs::perms::owner_read | fs::perms::owner_write;
      if (fs::is_directory(fs::symlink_status(p, ec))) rechte |= fs::perms::owner_exec;
      fs::permissions(p, rechte, fs::perm_options::add | fs::perm_options::nofollow, ec);
    }
  }
  loeschen();
}

void ordner_entfernen(const fs::path& ordner) {
  // Deepest entries first, each with the retry rule; links are removed as links.
  std::vector<fs::path> eintraege;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(ordner, ec), ende; !ec && it != ende; it.increment(ec))
    eintraege.push_back(it->path());
  // More path components come first: "a/b/c" goes before "a/b", so a folder is empty by the time
  // fs::remove reaches it.
  std::sort(eintraege.begin(), eintraege.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& e : eintraege) mit_wiederholung(e, [&] { fs::remove(e); });
  mit_wiederholung(ordner, [&] { fs::remove(ordner); });
}

// Logs hold no document data and never fail the operation.
void logs_leeren(const fs::path& logs) {
  std::vector<fs::path> eintraege;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(logs, ec), ende; !ec && it != ende; it.increment(ec))
    eintraege.push_back(it->path());
  std::sort(eintraege.begin(), eintraege.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& e : eintraege) {
    if (fs::is_directory(fs::symlink_status(e, ec))) {
      fs::remove(e, ec);
      continue;
    }
    try {
      mit_wiederholung(e, [&] { fs::remove(e); });
    } catch (const std::exception&) {
      // A log that cannot be deleted is at least cut to zero length; only if that fails too is a
      // warning written.
      fs::resize_file(e, 0, ec);
      if (ec) logger()->warn("Protokoll blieb stehen: {}", e.filename().string());
    }
  }
  fs::remove(logs, ec);
}

}  // namespace

util::Json betroffene_ordner(const fs::path& data_dir) {
  util::Json liste = util::Json::array();
  for (const char* name : {"backups", "logs"}) {
    std::error_code ec;
    bool da = fs::exists(data_dir / name, ec);
    liste.push_back({{"name", name}, {"da", da}, {"groesse", da ? datenordner::menschlich(entfernen::groesse_von(data_dir / name)) : "0 B"}});
  }
  return liste;
}

std::vector<std::string> alles_entfernen(const fs::path& data_dir, bool sicherungen_behalten) {
  datenhaltung::loeschen_pruefen(data_dir, sicherungen_behalten);
  std::vector<std::string> entfernt;
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) return entfernt;
  auto behalten = BEHALTEN;
  if (sicherungen_behalten) behalten.push_back("backups");

  if (fs::exists(data_dir / "config.toml", ec)) {
    // Settings that cannot be read still know the fixed credential names.
    config::Settings settings;
    // Set before loading, so that if load_settings throws, the defaults still point at this folder
    // for the credential step.
    settings.data_dir = data_dir;
    try {
      settings = config::load_settings(data_dir);
    } catch (const std::exception&) {
    }
    try {
      // Only the part before the colon is reported; a name without a colon is kept whole.
      for (const auto& name : secrets::delete_all_secrets(data_dir, settings, true))
        entfernt.push_back("Zugangsdaten: " + name.substr(0, name.find(':')));
    } catch (const std::exception&) {
      throw fs::filesystem_error("Zugangsdaten konnten nicht entfernt werden.",
                                 std::make_error_code(std::errc::io_error));
    }
  }

  // Both steps come before the first deletion. The pause lasts until the function returns, so the
  // closing log line falls within it.
  datenstand::schliessen();
  logging_setup::DateiprotokollPausiert pause(data_dir);

  // The names are collected first, because deleting entries while a directory iterator runs may
  // change what it delivers.
  std::vector<fs::path> eintraege;
  for (const auto& e : fs::directory_iterator(data_dir)) eintraege.push_back(e.path());
  std::sort(eintraege.begin(), eintraege.end(), [](const fs::path& a, const fs::path& b) {
    bool a_cfg = a.filename() == "config.toml", b_cfg = b.filename() == "config.toml";
    // True when only b is config.toml, which puts it last. If a deletion fails midway the file is
    // still there, and a repeated call goes through the credential step again.
    if (a_cfg != b_cfg) return b_cfg;
    return a.filename().string() < b.filename().string();
  });
  for (const auto& e : eintraege) {
    const std::string name = e.filename().string();
    if (std::find(behalten.begin(), behalten.end(), name) != behalten.end()) continue;
    // The link is examined, not its target: a link to a folder is removed as a link and the folder
    // behind it stays untouched.
    auto st = fs::symlink_status(e);
    if (name == "logs" && fs::is_directory(st)) {
      logs_leeren(e);
    } else if (fs::is_directory(st)) {
      ordner_entfernen(e);
    } else {
      mit_wiederholung(e, [&] { fs::remove(e); });
    }
    entfernt.push_back(name);
  }
  std::string namen;
  for (const auto& n : entfernt) namen += (namen.empty() ? "" : ", ") + n;
  logger()->info("Alle Daten entfernt: {}", namen.empty() ? "nichts da" : namen);
  return entfernt;
}

}  // namespace fendrel::zuruecksetzen
