// Autostart: the agent file and the task's command line, and the platform
// sentence on this system.
#include "fendrel/shell/autostart.hpp"

#include <gtest/gtest.h>

#include "support/tempdir.hpp"

namespace fendrel::autostart {
namespace {

TEST(Autostart, CommandAgentFileAndTaskLine) {
  auto a = befehl("/Programme/fendrel app/fendrel", "/daten", false, 8000);
  EXPECT_EQ(a, (std::vector<std::string>{"/Programme/fendrel app/fendrel", "--data-dir", "/daten", "web", "--port",
                                         "8000", "--no-open"}));
  EXPECT_EQ(befehl("fendrel", "/daten", true, 8010),
            (std::vector<std::string>{"fendrel", "web", "--port", "8010", "--no-open"}));
  auto datei = plist({"/A & B/<fendrel>", "web"});
  EXPECT_NE(datei.find("    <key>Label</key>\n    <string>eu.zelk.fendrel</string>\n"), std::string::npos);
  EXPECT_NE(datei.find("        <string>/A &amp; B/&lt;fendrel&gt;</string>\n        <string>web</string>\n"),
            std::string::npos);
  EXPECT_NE(datei.find("    <key>RunAtLoad</key>\n    <true/>\n    <key>KeepAlive</key>\n    <true/>\n"),
            std::string::npos);
  EXPECT_EQ(datei.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"", 0),
            0u);
  EXPECT_EQ(windows_zeile({R"(C:\Program Files\fendrel\fendrel.exe)", "web", R"(a"b)", R"(C:\x y\)"}),
            R"("C:\Program Files\fendrel\fendrel.exe" web a\"b "C:\x y\\")");
}

TEST(Autostart, UnsupportedHereAndRefusedInTheWindowsPackage) {
  test::TempDir dir;
  try {
    install(dir.path());
    FAIL();
  } catch (const AutostartFehler& e) {
    EXPECT_STREQ(e.what(), "Autostart wird nur auf macOS und Windows unterstützt");
  }
  EXPECT_THROW(remove(), AutostartFehler);
  try {
    install(dir.path(), 8000, Plattform::windows_paket);
    FAIL();
  } catch (const AutostartFehler& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unter Windows richtet der Installer den Autostart ein", 0), 0u);
  }
}

TEST(Autostart, MacAgentReplacedOnInstallAndRemovedQuietly) {
  test::TempDir home;
  std::vector<std::vector<std::string>> aufrufe;
  auto tool = [&](const std::vector<std::string>& a) {
    aufrufe.push_back(a);
    return prozess::Ergebnis{};
  };
  auto text = install(home / "daten", 8000, Plattform::macos, tool, home.path());
  const auto datei = home / "Library/LaunchAgents/eu.zelk.fendrel.plist";
  EXPECT_EQ(text, "launchd-Eintrag installiert: " + datei.string());
  EXPECT_TRUE(std::filesystem::exists(datei));
  EXPECT_EQ(install(home / "daten", 8000, Plattform::macos, tool, home.path()), text);  // twice: replaced
  ASSERT_EQ(aufrufe.size(), 4u);
  EXPECT_EQ(aufrufe[0], (std::vector<std::string>{"launchctl", "unload", datei.string()}));
  EXPECT_EQ(aufrufe[1], (std::vector<std::string>{"launchctl", "load", datei.string()}));
  auto fehler = [](const std::vector<std::string>& a) {
    return prozess::Ergebnis{a[1] == "load" ? 1 : 0, "", " Load failed: 5 \n"};
  };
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

}  // namespace
}  // namespace fendrel::autostart
