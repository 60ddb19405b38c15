// Autostart: the XDG entry of this system, checked by desktop-file-validate,
// the agent file and the task's command line, and the platform sentences.
#include "fendrel/shell/autostart.hpp"

#include <gtest/gtest.h>

#include "fendrel/core/config.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::autostart {
namespace {

// The program the entry starts: this test program itself.
std::string fs_programm() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The three text builders are called directly with plain values, so this test neither writes a
// file nor starts a tool.
TEST(Autostart, CommandAgentFileAndTaskLine) {
  // With the third argument false the data folder is named by `--data-dir`, which stands before
  // the verb `web`; with true, as in the next call, the folder is left out of the command.
  auto a = befehl("/Programme/fendrel app/fendrel", "/daten", false, 8000);
  EXPECT_EQ(a, (std::vector<std::string>{"/Programme/fendrel app/fendrel", "--data-dir", "/daten", "web", "--port",
                                         "8000", "--no-open"}));
  EXPECT_EQ(befehl("fendrel", "/daten", true, 8010),
            (std::vector<std::string>{"fendrel", "web", "--port", "8010", "--no-open"}));
  // Both the ampersand and the angle brackets must come out as XML entities, or the agent file
  // could not be parsed. The expected pieces include indentation and line breaks, so a change of
  // layout fails here too.
  auto datei = plist({"/A & B/<fendrel>", "web"});
  EXPECT_NE(datei.find("    <key>Label</key>\n    <string>eu.zelk.fendrel</string>\n"), std::string::npos);
  EXPECT_NE(datei.find("        <string>/A &amp; B/&lt;fendrel&gt;</string>\n        <string>web</string>\n"),
            std::string::npos);
  EXPECT_NE(datei.find("    <key>RunAtLoad</key>\n    <true/>\n    <key>KeepAlive</key>\n    <true/>\n"),
            std::string::npos);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(datei.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"", 0),
            0u);
  // An argument is put in quotes when it contains a blank. `a"b` has none, so it just gets a
  // backslash before its quote. In `C:\x y\` the last backslash is doubled, because a single one
  // would escape the closing quote.
  EXPECT_EQ(windows_zeile({R"(C:\Program Files\fendrel\fendrel.exe)", "web", R"(a"b)", R"(C:\x y\)"}),
            R"("C:\Program Files\fendrel\fendrel.exe" web a\"b "C:\x y\\")");
}

// The platform is an argument, so both refusals can be tested on this system.
TEST(Autostart, UnsupportedElsewhereAndRefusedInTheWindowsPackage) {
  test::TempDir dir;
  try {
    install(dir.path(), 8000, Plattform::andere);
    // Reached when install returns without throwing; FAIL ends the test there.
    FAIL();
  } catch (const AutostartFehler& e) {
    EXPECT_STREQ(e.what(), "Autostart wird nur auf macOS und Windows unterstützt");
  }
  EXPECT_THROW(remove(Plattform::andere), AutostartFehler);
  try {
    install(dir.path(), 8000, Plattform::windows_paket);
    FAIL();
  } catch (const AutostartFehler& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unter Windows richtet der Installer den Autostart ein", 0), 0u);
  }
}

// The tool and the home folder are handed in, so launchctl is not run and the agent file lands in
// the temporary folder.
TEST(Autostart, MacAgentReplacedOnInstallAndRemovedQuietly) {
  test::TempDir home;
  std::vector<std::vector<std::string>> aufrufe;
  auto tool = [&](const std::vector<std::string>& a) {
    aufrufe.push_back(a);
    // A default result counts as success: install goes on after it, while the status 1 used
    // further down makes it throw.
    return prozess::Ergebnis{};
  };
  auto text = install(home / "daten", 8000, Plattform::macos, tool, home.path());
  const auto datei = home / "Library/LaunchAgents/eu.zelk.fendrel.plist";
  EXPECT_EQ(text, "launchd-Eintrag installiert: " + datei.string());
  EXPECT_TRUE(std::filesystem::exists(datei));
  EXPECT_EQ(install(home / "daten", 8000, Plattform::macos, tool, home.path()), text);  // twice: replaced
  // Two installs with two calls each: unload, then load. The unload is issued on the first install
  // as well, when no agent file existed yet. ASSERT stops the test before the indexing below could
  // run past the end.
  ASSERT_EQ(aufrufe.size(), 4u);
  EXPECT_EQ(aufrufe[0], (std::vector<std::string>{"launchctl", "unload", datei.string()}));
  EXPECT_EQ(aufrufe[1], (std::vector<std::string>{"launchctl", "load", datei.string()}));
  auto fehler = [](const std::vector<std::string>& a) {
    // `a[1]` is the launchctl subcommand, so the unload still succeeds and only the load fails.
    // The blanks and the newline around the message must be gone from the exception text.
    return prozess::Ergebnis{a[1] == "load" ? 1 : 0, "", " Load failed: 5 \n"};
  };
  // The inner handler compares the sentence and throws again, so that EXPECT_THROW can still check
  // the type.
  EXPECT_THROW(
      {
        try {
          install(home / "daten", 8000, Plattform::macos, fehler, home.path());
        } catch (const AutostartFehler& e) {
          EXPECT_STREQ(e.what(), "launchctl load fehlgeschlagen: Load failed: 5");
          throw;
        }
      },
      AutostartFehler);
  EXPECT_EQ(remove(Plattform::macos, tool, home.path()), "launchd-Eintrag entfernt: " + datei.string());
  EXPECT_FALSE(std::filesystem::exists(datei));
  EXPECT_EQ(remove(Plattform::macos, tool, home.path()), "launchd-Eintrag entfernt: " + datei.string());
}

// An Exec value: reserved characters quote the argument, inside the quotes
// " ` $ and \ get a backslash, "%" is doubled, and the whole value escapes
// backslashes once more as a string.
TEST(Autostart, ExecLineQuoting) {
  struct Fall {
    std::vector<std::string> argumente;
    std::string zeile;
  };
  // Two escapes follow each other: `$` becomes `\$` inside the quotes and then `\\$` as a string,
  // and one backslash grows to two and then four. A percent sign alone is doubled without causing
  // quotes, while an empty argument needs quotes to remain visible.
  const std::vector<Fall> faelle = {
      {{"/usr/bin/fendrel", "web", "--port", "8000"}, "/usr/bin/fendrel web --port 8000"},
      {{"/home/a b/fendrel"}, R"("/home/a b/fendrel")"},
      {{"/x/$HOME/`id`/fendrel"}, R"("/x/\\$HOME/\\`id\\`/fendrel")"},
      {{R"(/x/a"b\c)"}, R"("/x/a\\"b\\\\c")"},
      {{"/x/100%"}, "/x/100%%"},
      {{"/x/~/(a);b&c|d*e?f#g<h>i'j"}, R"("/x/~/(a);b&c|d*e?f#g<h>i'j")"},
      {{"fendrel", ""}, R"(fendrel "")"},
  };
  for (const auto& f : faelle) EXPECT_EQ(exec_zeile(f.argumente), f.zeile) << f.argumente.front();
}

// Returns the validator's exit status, 0 for a valid entry. Its two output streams are joined so
// that a failed check can show the complaint wherever it was printed.
int validieren(const std::filesystem::path& datei, std::string* ausgabe = nullptr) {
  auto e = prozess::ausfuehren({"desktop-file-validate", datei.string()});
  if (ausgabe) *ausgabe = e.stdout_text + e.stderr_text;
  return e.returncode;
}

// The login entry: written under XDG_CONFIG_HOME (else ~/.config), valid,
// starting `web` without a browser on the port, naming a folder given from
// outside; replaced when installed again; removed without complaint twice.
TEST(Autostart, XdgEntryWrittenValidAndRemoved) {
  test::TempDir home;
  // Both variables point into the temporary folder before the first install, which keeps the
  // user's own autostart entry out of the test.
  test::Umgebungsvariable h("HOME", home.path().string());
  test::Umgebungsvariable x("XDG_CONFIG_HOME", (home / "konfig").string());
  const auto datei = home / "konfig" / "autostart" / "fendrel.desktop";
  const auto daten = home / "meine daten";
  EXPECT_EQ(xdg_datei(), datei);

  EXPECT_EQ(install(daten, 8123), "Autostart-Eintrag installiert: " + datei.string());
  std::string meldung;
  EXPECT_EQ(validieren(datei, &meldung), 0) << meldung;
  auto text = util::read_file(datei);
  // install runs inside this test program, so the entry must name this executable. The blank in
  // `meine daten` makes the quoting matter, and the newlines on both sides pin the whole line.
  EXPECT_NE(text.find("\nExec=" + exec_zeile({fs_programm(), "--data-dir", daten.string(), "web", "--port", "8123",
                                                "--no-open"}) +
                          "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nNoDisplay=true\n"), std::string::npos);

  // The folder the pointer names is found by `web` itself and not written.
  EXPECT_EQ(install(config::default_data_dir(), 8000), "Autostart-Eintrag installiert: " + datei.string());
  EXPECT_EQ(util::read_file(datei).find("--data-dir"), std::string::npos);
  EXPECT_EQ(validieren(datei), 0);

  EXPECT_EQ(remove(), "Autostart-Eintrag entfernt: " + datei.string());
  EXPECT_FALSE(std::filesystem::exists(datei));
  EXPECT_EQ(remove(), "Autostart-Eintrag entfernt: " + datei.string());

  // Without XDG_CONFIG_HOME (or with a relative one) the entry lives in ~/.config.
  test::Umgebungsvariable relativ("XDG_CONFIG_HOME", "relativ");
  EXPECT_EQ(xdg_datei(), home / ".config" / "autostart" / "fendrel.desktop");
}

}  // namespace
}  // namespace fendrel::autostart
