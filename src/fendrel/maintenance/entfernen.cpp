/*
 * Removes fendrel from the machine, either the program with its helpers or, with alles set, the
 * data as well. bestand lists what would go as Posten rows for display. starte checks the folders,
 * drops stored credentials, has skript compose the removal script, launches it and then ends this
 * process, because the script waits for the process id to vanish before it deletes. The geht flags
 * in bestand and the delete commands in skript are separate lists and must be changed together, or
 * the user is shown something other than what happens.
 */
#include "fendrel/maintenance/entfernen.hpp"

#include "fendrel/core/xdg.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "fendrel/core/beenden.hpp"
#include "fendrel/core/datenordner.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/maintenance/datenhaltung.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/zitat.hpp"

namespace fendrel::entfernen {

namespace {

auto logger() { return logging_setup::get_logger("entfernen"); }

// Paths relative to the home folder. They are removed in both modes and must stay relative, since
// skript puts the shell's HOME in front of them.
const std::vector<std::string> BIBLIOTHEK = {
    "Library/Saved Application State/eu.zelk.fendrel.savedState", "Library/Preferences/eu.zelk.fendrel.plist",
    "Library/Caches/eu.zelk.fendrel", "Library/HTTPStorages/eu.zelk.fendrel"};

// The final sentence is embedded in scripts: nothing in a translation may
// end a quoted string or start an expansion.
std::string entschaerft(std::string s) {
  std::string o;
  // Works byte by byte, which leaves umlauts whole because no byte of a multi-byte UTF-8 character
  // equals one of these signs. An apostrophe is dropped, not escaped: "don't" becomes "dont".
  for (char c : s)
    if (std::string_view("\\\"'`$%").find(c) == std::string_view::npos) o += c;
  return o;
}

struct Altordner {
  fs::path pfad;
};

// Finds the folder left over from a move, and returns it only if it is clearly separate from the
// current one and bears marks of fendrel. Any doubt or exception gives nullopt, so the folder is
// then neither listed nor deleted.
std::optional<fs::path> alter_ordner(const fs::path& data_dir) {
  try {
    auto alt = datenordner::altlast();
    if (!alt) return std::nullopt;
    std::error_code ec;
    fs::path a = fs::weakly_canonical(*alt, ec), d = fs::weakly_canonical(data_dir, ec);
    if (ec || a == d) return std::nullopt;
    // Compares path components, not text, so /data/fendrel2 does not count as inside
    // /data/fendrel. A path also counts as inside itself.
    auto innerhalb = [](const fs::path& kind, const fs::path& eltern) {
      auto k = kind.begin();
      for (auto e = eltern.begin(); e != eltern.end(); ++e, ++k)
        if (k == kind.end() || *k != *e) return false;
      return true;
    };
    // Nesting is refused both ways: deleting an outer old folder would take the current data with
    // it, and an inner one already goes with the data folder.
    if (innerhalb(d, a) || innerhalb(a, d)) return std::nullopt;
    // Two kinds of evidence count: a name with ".alt-" together with traces of fendrel inside, or
    // the renamed settings file. The name alone is not enough.
    bool passt = (a.filename().string().find(".alt-") != std::string::npos && datenordner::hat_fendrel_spuren(a)) ||
                 fs::exists(a / "config.toml.umgezogen", ec);
    return passt ? std::optional<fs::path>(a) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Pointers to the data folder. The files are deleted outright, the folders only if they are empty
// by then.
struct Verweise {
  std::vector<fs::path> dateien, ordner;
};

Verweise verweise(const fs::path& data_dir) {
  try {
    auto [d, o] = datenordner::verweise_auf(data_dir);
    return {d, o};
  } catch (const std::exception& e) {
    // A failed search does not stop the removal; it goes ahead and the pointers stay behind.
    logger()->warn("Zeiger auf den Datenordner nicht ermittelt: {}", e.what());
    return {};
  }
}

}  // namespace

std::string Posten::groesse() const {
  // Absence is tested before size, since a missing item also has 0 bytes and would otherwise read
  // as empty.
  if (!da) return "nicht vorhanden";
  if (bytes == 0) return "leer";
  char buf[32];
  // nearbyint rounds halves to the even number by default: 1536 bytes are 1.5 and give "2 KB",
  // 2560 bytes are 2.5 and also give "2 KB". From 1 GiB on, one decimal is kept.
  if (bytes < 1'048'576) return std::to_string(static_cast<std::uint64_t>(std::nearbyint(bytes / 1024.0))) + " KB";
  if (bytes < 1'073'741'824)
    return std::to_string(static_cast<std::uint64_t>(std::nearbyint(bytes / 1'048'576.0))) + " MB";
  std::snprintf(buf, sizeof buf, "%.1f GB", bytes / 1'073'741'824.0);
  return buf;
}

util::Json Posten::to_json() const {
  return {{"was", was}, {"wo", wo}, {"bytes", bytes}, {"geht", geht}, {"da", da}, {"hinweis", hinweis}, {"groesse", groesse()}};
}

// Adds up file lengths below a path, or gives the length of a single file. Missing paths count as
// 0, and an error while walking ends the count with the sum so far.
std::uint64_t groesse_von(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return 0;
  if (fs::is_regular_file(st)) return fs::file_size(p, ec);
  std::uint64_t summe = 0;
  for (fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), ende;
       !ec && it != ende; it.increment(ec)) {
    std::error_code ec2;
    // Links to files are left out, and the iterator does not descend into linked folders by
    // default, so data stored elsewhere is not counted as freed.
    if (it->is_regular_file(ec2) && !it->is_symlink(ec2)) summe += it->file_size(ec2);
  }
  return summe;
}

// Climbs from the executable to the nearest enclosing .app bundle:
// /Applications/fendrel.app/Contents/MacOS/fendrel gives /Applications/fendrel.app. Unpackaged
// builds have no bundle to delete and return nullopt.
std::optional<fs::path> programm_pfad(const fs::path& executable, bool paketiert) {
  if (!paketiert) return std::nullopt;
  for (fs::path p = executable.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (p.extension() != ".app") continue;
    for (const auto& teil : p) {
      // macOS may run a downloaded app from a randomised read-only mount with this name in its
      // path. Deleting there would not remove the installed app, so the usual install location is
      // used if it exists.
      if (teil == "AppTranslocation") {
        std::error_code ec;
        if (fs::is_directory("/Applications/fendrel.app", ec)) return fs::path("/Applications/fendrel.app");
        return std::nullopt;
      }
    }
    return p;
  }
  return std::nullopt;
}

std::vector<std::string> autostart_eintraege(System system) {
  // The Windows answer follows the argument and can be had in any build, while the others depend
  // on the platform compiled for.
  if (system == System::windows)
    return {"Registrierung: HKCU\\…\\Run\\fendrel", "Aufgabenplanung: " + std::string(SCHTASK)};
#ifdef __APPLE__
  return {"~/Library/LaunchAgents/" + std::string(LAUNCHD_LABEL) + ".plist"};
#elif defined(__linux__)
  // The XDG entry of `fendrel autostart install`, where there is one.
  std::error_code ec;
  if (fs::exists(xdg::autostart_datei(), ec)) return {xdg::autostart_datei().string()};
  return {};
#else
  return {};
#endif
}

namespace {
// The menu and "Send To" entries that `make install` writes on Linux.
std::vector<fs::path> desktop_eintraege() {
#ifdef __linux__
  return {xdg::menue_datei(), xdg::senden_datei()};
#else
  return {};
#endif
}
}  // namespace

std::string schlussmeldung(bool alles) {
  return alles ? i18n::gettext("fendrel und alle Daten wurden entfernt.")
               : i18n::gettext("fendrel wurde entfernt. Ihre Belege bleiben im Datenordner.");
}

// Only reads and measures; nothing is deleted here. geht says whether a row goes in the chosen
// mode, da whether it exists at the moment.
std::vector<Posten> bestand(const fs::path& data_dir, const config::Settings& settings, bool alles) {
  auto _ = [](std::string_view t) { return i18n::gettext(t); };
  std::error_code ec;
  std::vector<Posten> liste;
  auto ordner = [&](std::string was, const fs::path& p, bool geht, std::string hinweis = "") {
    bool da = fs::exists(p, ec);
    liste.push_back({std::move(was), p.string(), groesse_von(p), geht, da, std::move(hinweis)});
  };
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  auto programm = ec ? std::nullopt : programm_pfad(exe, false);
  liste.push_back({_("Das Programm"), programm ? programm->string() : _("kein Paket (Quellcode-Checkout)"),
                   programm ? groesse_von(*programm) : 0, true, programm.has_value(), ""});
  ordner(_("Ollama und die Sprachmodelle"), data_dir / "ollama", true,
         _("nur das Ollama, das fendrel sich selbst geholt hat"));
  ordner(_("Profil des App-Fensters (Cookies, Local Storage, Verlauf)"), data_dir / "fenster", true);
  ordner(_("Protokolle"), settings.logs_dir(), true);
  ordner(_("Geladene Installer"), data_dir / "updates", true);
  auto autostart = autostart_eintraege();
  std::string wo;
  for (const auto& a : autostart) wo += (wo.empty() ? "" : ", ") + a;
  liste.push_back({_("Autostart beim Anmelden"), wo.empty() ? _("keiner") : wo, 0, true, !autostart.empty(), ""});
  // Outside Linux the list is empty and the row is left out altogether. On Linux the row appears
  // even if neither entry exists, marked as absent.
  if (const auto eintraege = desktop_eintraege(); !eintraege.empty()) {
    std::string orte;
    bool da = false;
    for (const auto& e : eintraege) {
      if (!fs::exists(e, ec)) continue;
      orte += (orte.empty() ? "" : ", ") + e.string();
      da = true;
    }
    liste.push_back({_("Einträge im Anwendungsmenü und unter „Senden an“"), da ? orte : _("keine"), 0, true, da, ""});
  }
  ordner(_("Belege im Datenordner"), data_dir / "dokumente", alles,
         _("die Originale im Quellordner werden nie angefasst"));
  {
    std::uint64_t b = groesse_von(settings.db_path()) + groesse_von(data_dir / "config.toml") +
                      groesse_von(secrets::secrets_file(data_dir));
    bool da = fs::exists(settings.db_path(), ec) || fs::exists(data_dir / "config.toml", ec);
    liste.push_back({_("Datenbank, Einstellungen und verschlüsselte Zugangsdaten"), data_dir.string(), b, alles, da, ""});
  }
  // A configured backup target keeps the backups out of the removal even with alles set, and the
  // row says so.
  bool getrennt = !settings.backup.target_dir().empty();
  ordner(_("Sicherungen"), settings.backups_dir(), alles && !getrennt,
         getrennt ? _("liegt außerhalb des Datenordners, wird nicht angefasst") : "");
  {
    fs::path berichte = settings.reports_dir();
    fs::path entwuerfe = data_dir / "entwuerfe";
    bool da = fs::exists(berichte, ec) || fs::exists(entwuerfe, ec);
    liste.push_back({_("Berichte und E-Mail-Entwürfe"), berichte.string(), groesse_von(berichte) + groesse_von(entwuerfe),
                     alles, da, ""});
  }
  auto namen = secrets::alle_namen(settings);
  std::string n;
  for (const auto& x : namen) n += (n.empty() ? "" : ", ") + x;
  liste.push_back({_("Zugangsdaten im Schlüsselbund"), n.empty() ? _("keine") : n, 0, alles, !namen.empty(), ""});
  if (auto alt = alter_ordner(data_dir))
    liste.push_back({_("Alter Datenordner vom Umzug"), alt->string(), groesse_von(*alt), alles, true,
                     _("stillgelegt nach dem Umzug auf ein anderes Laufwerk")});
  return liste;
}

// Builds the script as text without running it, so the Windows form can be composed on any system.
// The steps keep one order on both systems: wait for the program, stop helper processes, remove
// autostart, delete files, notify, delete the script.
Skript skript(const fs::path& data_dir, const config::Settings& settings, bool alles, pid_t pid, System system,
              const std::optional<fs::path>& programm) {
  auto alt = alles ? alter_ordner(data_dir) : std::nullopt;
  if (alles) {
    // Both folders are checked before any text is composed, so an exception from the check leaves
    // no half-built script.
    datenhaltung::loeschen_pruefen(data_dir);
    if (alt) datenhaltung::loeschen_pruefen(*alt);
  }
  auto vw = alles ? verweise(data_dir) : Verweise{};
  // Cleaned once here because the text ends up inside nested quotes on both systems.
  const std::string meldung = entschaerft(schlussmeldung(alles));
  const std::string p = std::to_string(pid);
  std::string s;
  if (system == System::windows) {
    auto z = [&](const std::string& zeile) { s += zeile + "\r\n"; };
    // Full paths keep another tool of the same name, such as a Unix find on PATH, from being
    // picked up.
    const std::string sys = "%SystemRoot%\\System32\\";
    z("@echo off");
    z("rem fendrel entfernt sich mit diesem selbst geschriebenen Skript.");
    // Switches the console to UTF-8. It must come before the first path, or umlauts in folder
    // names would be misread and the deletes would miss.
    z("\"" + sys + "chcp.com\" 65001 >NUL");
    z(":warten");
    // tasklist reports success even without a match, so find looks for the id in its output. Two
    // pings are sent about a second apart and serve as the pause between rounds.
    z("\"" + sys + "tasklist.exe\" /FI \"PID eq " + p + "\" 2>NUL | \"" + sys + "find.exe\" \"" + p +
      "\" >NUL && (\"" + sys + "ping.exe\" -n 2 127.0.0.1 >NUL & goto warten)");
    // Matches on the path of the executable, and the backslash before the star keeps a sibling
    // such as ollama2 out. The processes must end first because Windows does not delete a running
    // executable.
    z("powershell -NoProfile -WindowStyle Hidden -Command \"Get-Process ollama -ErrorAction SilentlyContinue | "
      "Where-Object { $_.Path -like (" + util::ps_zitat((data_dir / "ollama").string()) + " + '\\*') } | Stop-Process -Force\"");
    if (programm) {
      z("powershell -NoProfile -WindowStyle Hidden -Command \"Get-Process fendrel -ErrorAction SilentlyContinue | "
        "Where-Object { $_.Path -like (" + util::ps_zitat(programm->string()) + " + '\\*') } | Stop-Process -Force\"");
      // The loop expands the wildcard, so the uninstaller is found without knowing its exact name.
      // Without a match the body does not run.
      z("for %%u in (" + util::cmd_zitat((*programm / "unins*.exe").string()) + ") do \"%%u\" /VERYSILENT /NORESTART");
    }
    z("\"" + sys + "schtasks.exe\" /Delete /TN " + std::string(SCHTASK) + " /F >NUL 2>&1");
    if (alles) {
      z("rmdir /s /q " + util::cmd_zitat(data_dir.string()) + " 2>NUL");
      if (alt) z("rmdir /s /q " + util::cmd_zitat(alt->string()) + " 2>NUL");
      for (const auto& d : vw.dateien) z("del /q " + util::cmd_zitat(d.string()) + " 2>NUL");
      // Without /s, rmdir refuses a folder that still holds something, so foreign files beside the
      // pointers survive.
      for (const auto& o : vw.ordner) z("rmdir " + util::cmd_zitat(o.string()) + " 2>NUL");
    } else {
      for (const char* n : {"ollama", "fenster"}) z("rmdir /s /q " + util::cmd_zitat((data_dir / n).string()) + " 2>NUL");
      z("rmdir /s /q " + util::cmd_zitat(settings.logs_dir().string()) + " 2>NUL");
      z("rmdir /s /q " + util::cmd_zitat((data_dir / "updates").string()) + " 2>NUL");
      z("del /q " + util::cmd_zitat((data_dir / "laeuft.json").string()) + " 2>NUL");
    }
    // The icon lives only as long as its process, hence the sleep that matches the 8000 ms of the
    // balloon.
    z("powershell -NoProfile -WindowStyle Hidden -Command \"Add-Type -AssemblyName System.Windows.Forms; $n = New-Object "
      "System.Windows.Forms.NotifyIcon; $n.Icon = [System.Drawing.SystemIcons]::Information; $n.Visible = $true; "
      "$n.ShowBalloonTip(8000, 'fendrel', " + util::ps_zitat(meldung) + ", 'Info'); Start-Sleep -Seconds 8; $n.Dispose()\"");
    // The empty goto ends batch processing while the rest of the line still runs, so cmd does not
    // complain about its vanished file. This must stay the last line.
    z("(goto) 2>NUL & del /q \"%~f0\"");
    return {s, ".cmd"};
  }
  // Plain line feeds here: a carriage return would become part of the last argument of each bash
  // command.
  auto z = [&](const std::string& zeile) { s += zeile + "\n"; };
  z("#!/bin/bash");
  z("# fendrel entfernt sich mit diesem selbst geschriebenen Skript.");
  z("PID=" + p);
  // kill -0 sends no signal and only asks whether the process exists. 120 rounds of half a second
  // give it 60 seconds to quit before the forced end.
  z("for i in $(seq 1 120); do kill -0 \"$PID\" 2>/dev/null || break; sleep 0.5; done");
  z("kill -9 \"$PID\" 2>/dev/null");
  // Only processes whose executable lies in our own model-service folder are
  // ended; a command line that merely names the folder is not enough.
  z("OLLAMA=" + util::sh_zitat((data_dir / "ollama").string() + "/"));
  // Processes whose link cannot be read are skipped. Where there is no /proc, the pattern stays
  // unexpanded, readlink fails and the loop does nothing.
  z("for p in /proc/[0-9]*; do exe=$(readlink \"$p/exe\" 2>/dev/null) || continue; "
    "case \"$exe\" in \"$OLLAMA\"*) kill -9 \"${p#/proc/}\" 2>/dev/null;; esac; done");
  // Tries the newer and the older launchctl command; whichever does not apply fails silently.
  z("if command -v launchctl >/dev/null 2>&1; then launchctl bootout \"gui/$(id -u)/" + std::string(LAUNCHD_LABEL) +
    "\" 2>/dev/null; launchctl unload \"$HOME/Library/LaunchAgents/" + std::string(LAUNCHD_LABEL) +
    ".plist\" 2>/dev/null; fi");
  z("rm -f \"$HOME/Library/LaunchAgents/" + std::string(LAUNCHD_LABEL) + ".plist\"");
#ifdef __linux__
  {
    std::string eintraege = util::sh_zitat(xdg::autostart_datei().string());
    for (const auto& e : desktop_eintraege()) eintraege += " " + util::sh_zitat(e.string());
    z("rm -f " + eintraege);
  }
#endif
  if (programm) {
    z("pkill -9 -f " + util::sh_zitat((*programm / "Contents" / "MacOS").string() + "/") + " 2>/dev/null");
    z("rm -rf " + util::sh_zitat(programm->string()));
  }
  if (alles) {
    z("rm -rf " + util::sh_zitat(data_dir.string()));
    if (alt) z("rm -rf " + util::sh_zitat(alt->string()));
    for (const auto& d : vw.dateien) z("rm -f " + util::sh_zitat(d.string()));
    // Plain rmdir again, so a folder holding anything else stays.
    for (const auto& o : vw.ordner) z("rmdir " + util::sh_zitat(o.string()) + " 2>/dev/null");
  } else {
    // Names single entries instead of the data folder, so documents, database and settings stay.
    z("rm -rf " + util::sh_zitat((data_dir / "ollama").string()) + " " + util::sh_zitat((data_dir / "fenster").string()) + " " +
      util::sh_zitat(settings.logs_dir().string()) + " " + util::sh_zitat((data_dir / "updates").string()));
    z("rm -f " + util::sh_zitat((data_dir / "laeuft.json").string()));
  }
  // HOME stays outside the literal quoting so the shell expands it, while the spaces in "Saved
  // Application State" remain protected.
  for (const auto& b : BIBLIOTHEK) z("rm -rf \"$HOME\"/" + util::sh_zitat(b));
  // The message sits in double quotes within single quotes here, which is why both kinds were
  // stripped from it.
  z("if command -v osascript >/dev/null 2>&1; then osascript -e 'display notification \"" + meldung +
    "\" with title \"fendrel\"' >/dev/null 2>&1; elif command -v notify-send >/dev/null 2>&1; then notify-send "
    "fendrel " + util::sh_zitat(meldung) + " >/dev/null 2>&1; fi");
  z("rm -f \"$0\"");
  return {s, ".sh"};
}

fs::path starte(const fs::path& data_dir, const config::Settings& settings, bool alles, std::function<void()> beenden) {
  if (alles) {
    // skript checks the same folders again, but credentials are deleted before it is called.
    // Without this earlier check, a refusal would come after the passwords were already gone.
    datenhaltung::loeschen_pruefen(data_dir);
    if (auto alt = alter_ordner(data_dir)) datenhaltung::loeschen_pruefen(*alt);
    secrets::delete_all_secrets(data_dir, settings, false);
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  auto s = skript(data_dir, settings, alles, ::getpid(), System::posix, ec ? std::nullopt : programm_pfad(exe, false));
  const fs::path pfad = fs::temp_directory_path() / ("fendrel-entfernen" + s.endung);
  util::write_atomic(pfad, s.text);
  fs::permissions(pfad, fs::perms::owner_all, fs::perm_options::replace, ec);
  // bash gets the path as an argument, so the launch does not depend on the permission change
  // above having worked.
  prozess::starten({"/bin/bash", pfad.string()},
                   {std::nullopt, prozess::Ausgabe::verwerfen, prozess::Ausgabe::verwerfen, std::nullopt, {}, true});
  logger()->info("fendrel wird entfernt ({}), Skript {}", alles ? "samt Daten" : "Belege bleiben", pfad.string());
  // Detached so that starte can return the path at once and the caller has 1.5 seconds to answer
  // the user. The callback is moved in because this function's frame is gone by then.
  std::thread([beenden = std::move(beenden)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (beenden) {
      beenden();
      return;
    }
    // The desktop start quits the way its menu does; a plain web server
    // has no quit of its own and takes the termination signal.
    if (!::fendrel::beenden::programm_beenden()) ::kill(::getpid(), SIGTERM);
    // Backstop if the orderly quit hangs: about 7.5 seconds after the start the process ends
    // without running destructors, well within the 60 seconds the script waits.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    ::_exit(0);
  }).detach();
  return pfad;
}

// Deletes directly from this process, without a script. The check must come first, since
// remove_all takes the folder with all its contents.
void loesche_lokal(const fs::path& ordner) {
  datenhaltung::loeschen_pruefen(ordner);
  fs::remove_all(ordner);
}

}  // namespace fendrel::entfernen
