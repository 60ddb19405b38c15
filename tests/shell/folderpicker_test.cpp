// Folder dialogs through the desktop's tool (a stand-in `zenity` here), the
// built-in folder browser and the readability probe with its sentences.
#include "fendrel/shell/folderpicker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "fendrel/core/config.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

namespace fendrel::folderpicker {
namespace {

namespace fs = std::filesystem;

// PATH holds only the given folder while it lives.
class NurPfad {
 public:
  explicit NurPfad(const fs::path& ordner) {
    if (const char* p = std::getenv("PATH")) alt_ = p;
    ::setenv("PATH", ordner.c_str(), 1);
  }
  ~NurPfad() { ::setenv("PATH", alt_.c_str(), 1); }

 private:
  std::string alt_;
};

void skript(const fs::path& ziel, const std::string& rumpf) {
  util::write_atomic(ziel, "#!/bin/sh\n" + rumpf);
  fs::permissions(ziel, fs::perms::owner_all);
}

TEST(Folderpicker, SystemDialogThroughZenityOnThePath) {
  test::TempDir dir;
  const auto bin = dir / "bin";
  fs::create_directories(bin);
  const auto start = dir / "Start \"Ordner\"";
  fs::create_directories(start);
  const auto protokoll = dir / "argumente.txt";
  // Prints each argument on a line of its own, then the chosen folder.
  skript(bin / "zenity", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + protokoll.string() +
                             "'; done\nprintf '/home/gewählt/mit Leerzeichen\\n'\n");
  NurPfad pfad(bin);
  EXPECT_EQ(native_available(), (std::pair<bool, std::string>{true, "zenity"}));
  auto [gewaehlt, geoeffnet] = systemdialog(start.string());
  EXPECT_EQ(gewaehlt, "/home/gewählt/mit Leerzeichen");
  EXPECT_TRUE(geoeffnet);
  EXPECT_EQ(util::read_file(protokoll), "--file-selection\n--directory\n--title=Ordner für fendrel wählen\n--filename=" +
                                            start.string() + "/\n");

  // Exit status 1 is a cancel: no path, but the dialog did open.
  skript(bin / "zenity", "exit 1\n");
  EXPECT_EQ(systemdialog(), (std::pair<std::optional<std::string>, bool>{std::nullopt, true}));
  EXPECT_EQ(choose_native(), std::nullopt);
  // Any other status: the dialog did not come, the pages show the built-in browser.
  skript(bin / "zenity", "exit 5\n");
  EXPECT_EQ(systemdialog(), (std::pair<std::optional<std::string>, bool>{std::nullopt, false}));

  // kdialog is the second choice; without both there is no system dialog.
  fs::remove(bin / "zenity");
  skript(bin / "kdialog", "printf '%s\\n' \"$2\"\n");
  EXPECT_EQ(native_available().second, "kdialog");
  EXPECT_EQ(systemdialog(start.string()).first, start.string());
  fs::remove(bin / "kdialog");
  EXPECT_EQ(native_available(),
            (std::pair<bool, std::string>{false, "kein Systemdialog verfügbar, Ordner unten auswählen"}));
  EXPECT_EQ(systemdialog(), (std::pair<std::optional<std::string>, bool>{std::nullopt, false}));
}

TEST(Folderpicker, QuotingForTheOtherSystemsScripts) {
  EXPECT_EQ(applescript_pfad(R"(/Users/a "b"\c)"), R"("/Users/a \"b\"\\c")");
  EXPECT_EQ(powershell_pfad(R"(C:\Belege\O'Brien)"), R"('C:\Belege\O''Brien')");
}

TEST(Folderpicker, BuiltInBrowserListsVisibleFoldersOnly) {
  test::TempDir dir;
  for (auto n : {"beta", "Alpha", ".versteckt", "gamma"}) fs::create_directories(dir / n);
  { std::ofstream(dir / "datei.pdf") << "x"; }
  auto l = browse(dir.path().string());
  EXPECT_EQ(l.ordner, dir.path().string());
  std::vector<std::string> namen;
  for (const auto& e : l.eintraege) namen.push_back(e.name);
  EXPECT_EQ(namen, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(l.eltern, dir.path().parent_path().string());
  // A file as start opens the home folder; the root has no parent.
  EXPECT_EQ(browse((dir / "datei.pdf").string()).ordner, config::home_dir().lexically_normal().string());
  EXPECT_FALSE(browse("/").eltern);
}

TEST(Folderpicker, ProbeStatesAndSentences) {
  test::TempDir dir;
  fs::create_directories(dir / "leer");
  fs::create_directories(dir / "eins");
  fs::create_directories(dir / "zwei");
  { std::ofstream(dir / "eins" / "a.pdf") << "x"; }
  { std::ofstream(dir / "zwei" / "a.pdf") << "x"; }
  { std::ofstream(dir / "zwei" / "b.pdf") << "x"; }
  struct Fall {
    fs::path pfad;
    bool zaehlen;
    std::string lage, text, grund;
  };
  const Fall faelle[] = {
      {dir / "fehlt", true, "fehlt", "Ordner nicht gefunden. Umbenannt, verschoben oder gelöscht?", ""},
      {dir / "eins" / "a.pdf", true, "fehlt", "Ordner nicht gefunden. Umbenannt, verschoben oder gelöscht?",
       "ist kein Ordner"},
      {dir / "leer", true, "leer", "Noch leer. Neue Belege darin werden erkannt", ""},
      {dir / "eins", true, "ok", "1 Datei", ""},
      {dir / "zwei", true, "ok", "2 Einträge", ""},
      {dir / "zwei", false, "ok", "lesbar", ""},
  };
  for (const auto& f : faelle) {
    for (std::optional<double> grenze : {std::optional<double>{}, std::optional<double>{5.0}}) {
      auto l = pruefe_ordner(f.pfad.string(), f.zaehlen, grenze);
      EXPECT_EQ(l.lage, f.lage) << f.pfad;
      EXPECT_EQ(l.text(), f.text) << f.pfad;
      EXPECT_EQ(l.grund, f.grund) << f.pfad;
      EXPECT_FALSE(l.netz);
    }
  }
  // A folder that exists but may not be listed is "gesperrt" with the system's reason, not "leer".
  if (::geteuid() != 0) {
    fs::permissions(dir / "zwei", fs::perms::none);
    auto l = pruefe_ordner((dir / "zwei").string());
    EXPECT_EQ(l.lage, "gesperrt");
    EXPECT_FALSE(l.grund.empty());
    EXPECT_EQ(l.text(), "fendrel darf diesen Ordner nicht lesen");
    fs::permissions(dir / "zwei", fs::perms::owner_all);
  }
  Ordnerlage netz{"/mnt/nas", "unerreichbar", 0, "keine Antwort in 5 s", false, true};
  EXPECT_EQ(netz.text(), "Netzwerkordner antwortet nicht. Ist das Gerät an und im selben Netz?");
  netz.lage = "gesperrt";
  // the file manager of this system, not the Mac's Finder
  EXPECT_EQ(netz.text(), "fendrel darf diese Freigabe nicht lesen. Im Dateimanager einmal öffnen und anmelden");
}

}  // namespace
}  // namespace fendrel::folderpicker
