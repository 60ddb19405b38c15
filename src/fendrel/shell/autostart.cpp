/*
 * Registers a command that starts the web server at login, and removes that registration again.
 * install builds one argument vector with befehl and turns it into the form the platform wants: a
 * desktop entry, a launchd property list or a schtasks command line. Each form has its own
 * escaping, so the arguments stay unescaped until that last step. The desktop entry is written
 * directly, while launchd and schtasks are driven through the caller's ausfuehren callback;
 * without it those platforms end in AutostartFehler.
 */
#include "fendrel/shell/autostart.hpp"

#include "fendrel/core/xdg.hpp"

#include <unistd.h>

#include <cstdlib>

#include "fendrel/core/config.hpp"
#include "fendrel/core/datenordner.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/systemfehler.hpp"

namespace fendrel::autostart {

namespace {

std::string xml(std::string_view s) {
  std::string r;
  for (char c : s) {
    // Works on the source characters one by one, so the ampersand of an inserted entity is not
    // escaped again. Quotes may stay, because the result is used as element text and not as an
    // attribute.
    if (c == '&') r += "&amp;";
    else if (c == '<') r += "&lt;";
    else if (c == '>') r += "&gt;";
    else r += c;
  }
  return r;
}

fs::path agent_datei(const fs::path& home) {
  return (home.empty() ? config::home_dir() : home) / "Library/LaunchAgents" / (std::string(LABEL) + ".plist");
}

// The running program's own path, links resolved.
std::string programm() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the bare name is used, and whoever starts the entry must find it
  // on a search path.
  return ec ? std::string("fendrel") : p.string();
}

}  // namespace

Plattform plattform() {
#ifdef __linux__
  return Plattform::xdg;
#else
  return Plattform::andere;
#endif
}

fs::path xdg_datei() { return xdg::autostart_datei(); }

std::vector<std::string> befehl(const std::string& prog, const fs::path& datenordner, bool ordner_eingestellt,
                                int port) {
  std::vector<std::string> a = {prog};
  if (!ordner_eingestellt) {
    a.push_back("--data-dir");
    a.push_back(datenordner.string());
  }
  for (std::string s : {std::string("web"), std::string("--port"), std::to_string(port), std::string("--no-open")})
    a.push_back(s);
  return a;
}

std::string plist(const std::vector<std::string>& argumente) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>" + std::string(LABEL) + "</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n";
  for (const auto& a : argumente) s += "        <string>" + xml(a) + "</string>\n";
  s +=
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <true/>\n"
      "</dict>\n"
      "</plist>\n";
  return s;
}

std::string windows_zeile(const std::vector<std::string>& argumente) {
  std::string zeile;
  for (const auto& a : argumente) {
    if (!zeile.empty()) zeile += ' ';
    // An empty argument needs quotes too, or it would vanish from the line and shift the ones
    // after it.
    const bool quote = a.empty() || a.find_first_of(" \t") != std::string::npos;
    if (quote) zeile += '"';
    // Backslashes are counted and held back until the next character is known. Before a quote, n
    // of them become 2n+1, so \" turns into \\\"; before other characters they are written
    // unchanged.
    std::size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        zeile.append(backslashes * 2 + 1, '\\');
      } else {
        zeile.append(backslashes, '\\');
      }
      backslashes = 0;
      zeile += c;
    }
    zeile.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) zeile += '"';
  }
  return zeile;
}

std::string exec_zeile(const std::vector<std::string>& argumente) {
  // Characters that force quoting; inside quotes only ", `, $ and \ need a backslash.
  static constexpr std::string_view RESERVIERT = " \t\n\"'\\><~|&;$*?#()`";
  std::string zeile;
  for (const auto& a : argumente) {
    if (!zeile.empty()) zeile += ' ';
    const bool quote = a.empty() || a.find_first_of(RESERVIERT) != std::string::npos;
    if (quote) zeile += '"';
    for (char c : a) {
      if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) zeile += '\\';
      // A percent sign starts a field code in Exec, quoted or not, so 50% is written as 50%%.
      if (c == '%') zeile += '%';
      zeile += c;
    }
    if (quote) zeile += '"';
  }
  // The key's value is a string: its own escapes for backslash and control characters.
  std::string wert;
  // This second pass must run after the quoting, because a reader undoes the string escapes first.
  // The argument a\b is "a\\b" after the loop above and "a\\\\b" in the file.
  for (char c : zeile) {
    if (c == '\\') wert += "\\\\";
    else if (c == '\n') wert += "\\n";
    else if (c == '\t') wert += "\\t";
    else if (c == '\r') wert += "\\r";
    else wert += c;
  }
  return wert;
}

std::string xdg_eintrag(const std::vector<std::string>& argumente) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=fendrel\n"
         "Comment=Web-Oberfläche beim Anmelden im Hintergrund starten\n"
         "Exec=" + exec_zeile(argumente) + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string install(const fs::path& datenordner, int port, Plattform p, Ausfuehren ausfuehren, const fs::path& home) {
  if (p == Plattform::windows_paket)
    throw AutostartFehler(
        "Unter Windows richtet der Installer den Autostart ein (beim Installieren: fendrel beim Anmelden im "
        "Hintergrund starten).");
  // Only the XDG branch works without a command runner, as it just writes a file.
  if (p == Plattform::andere || (p != Plattform::xdg && !ausfuehren)) throw AutostartFehler(NUR_MAC_WINDOWS);
  const bool eingestellt = datenordner::ist_eingestellt(datenordner);
  auto argumente = befehl(programm(), datenordner, eingestellt, port);
  if (p == Plattform::xdg) {
    // The session starts every entry of this folder at login; an older
    // entry is simply replaced.
    auto datei = xdg_datei();
    try {
      fs::create_directories(datei.parent_path());
      util::write_atomic(datei, xdg_eintrag(argumente));
    } catch (const std::exception& e) {
      throw AutostartFehler("Autostart-Eintrag nicht geschrieben: " + std::string(e.what()));
    }
    return "Autostart-Eintrag installiert: " + datei.string();
  }
  if (p == Plattform::macos) {
    auto datei = agent_datei(home);
    fs::create_directories(datei.parent_path());
    util::write_atomic(datei, plist(argumente));
    // The result is ignored because unloading fails when no agent was loaded. An agent from an
    // earlier install has to go first so that load takes the new file.
    ausfuehren({"launchctl", "unload", datei.string()});
    auto e = ausfuehren({"launchctl", "load", datei.string()});
    // launchctl can report a failed load on stderr and still exit with 0, so both are checked. If
    // the text is blank after stripping, the message carries the exit code.
    if (e.returncode != 0 || !e.stderr_text.empty()) {
      auto t = util::strip(e.stderr_text);
      throw AutostartFehler("launchctl load fehlgeschlagen: " + (t.empty() ? std::to_string(e.returncode) : t));
    }
    return "launchd-Eintrag installiert: " + datei.string();
  }
  // /f replaces a task of the same name without asking. /tr takes the whole command as a single
  // argument, hence the joined and quoted line.
  auto e = ausfuehren({"schtasks", "/create", "/f", "/tn", TASK_NAME, "/sc", "onlogon", "/tr",
                       windows_zeile(argumente)});
  if (e.returncode != 0) throw AutostartFehler("schtasks fehlgeschlagen: " + util::strip(e.stderr_text));
  return std::string("Geplante Aufgabe installiert: ") + TASK_NAME;
}

std::string remove(Plattform p, Ausfuehren ausfuehren, const fs::path& home) {
  if (p == Plattform::xdg) {
    auto datei = xdg_datei();
    std::error_code ec;
    // A file that does not exist sets no error here, so removing twice succeeds.
    fs::remove(datei, ec);
    if (ec) throw AutostartFehler("Autostart-Eintrag nicht entfernt: " + systemfehler(ec.value()));
    return "Autostart-Eintrag entfernt: " + datei.string();
  }
  if (p == Plattform::macos && ausfuehren) {
    auto datei = agent_datei(home);
    // Unloading comes before the deletion because launchctl is given the path of the agent file.
    ausfuehren({"launchctl", "unload", datei.string()});
    std::error_code ec;
    fs::remove(datei, ec);
    return "launchd-Eintrag entfernt: " + datei.string();
  }
  // windows_paket is accepted here although install refuses it; both Windows variants use the same
  // task name.
  if ((p == Plattform::windows || p == Plattform::windows_paket) && ausfuehren) {
    ausfuehren({"schtasks", "/delete", "/tn", TASK_NAME, "/f"});
    return std::string("Geplante Aufgabe entfernt: ") + TASK_NAME;
  }
  throw AutostartFehler(NUR_MAC_WINDOWS);
}

}  // namespace fendrel::autostart
