// The Chromium app window: its command line, how its processes are told
// apart from the user's browser, and (under Xvfb with Debian's chromium) a
// real window opened by the program on its address and closed again.
#include "fendrel/shell/fenster.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "fendrel/core/prozess.hpp"
#include "fendrel/shell/starter.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::fenster {
namespace {

namespace fs = std::filesystem;

using Umgebung = test::Umgebungsvariable;

// The order of the arguments is part of the check, as later assertions pick them by index.
TEST(Fenster, CommandLineAndSwitch) {
  auto a = befehl("/usr/bin/chromium", "http://127.0.0.1:8000/", "/d/fenster");
  EXPECT_EQ(a, (std::vector<std::string>{"/usr/bin/chromium", "--app=http://127.0.0.1:8000/",
                                         "--user-data-dir=/d/fenster", "--no-first-run", "--no-default-browser-check",
                                         "--window-size=1280,900", "--disable-features=Translate,MediaRouter",
                                         "--hide-crash-restore-bubble"}));
  // A fourth argument, the pin, adds two switches behind the eight usual arguments, hence indexes
  // 8 and 9 of 10.
  auto mit = befehl("b", "https://x/", "/p", "AAAA=");
  ASSERT_EQ(mit.size(), 10u);
  EXPECT_EQ(mit[8], "--ignore-certificate-errors-spki-list=AAAA=");
  EXPECT_EQ(mit[9], "--test-type");
  // Case and surrounding blanks do not matter for the words that switch the window off. An empty
  // value or another word such as `chromium` leaves it on.
  for (auto [wert, aus] : std::vector<std::pair<const char*, bool>>{
           {" AUS ", true}, {"0", true}, {"off", true}, {"Nein", true}, {"chromium", false}, {"", false}}) {
    Umgebung u("FENDREL_FENSTER", std::string(wert));
    EXPECT_EQ(abgeschaltet(), aus) << wert;
  }
  test::TempDir dir;
  EXPECT_FALSE(zertifikat_pin(dir.path()));  // no certificate, no pin
}

// Chromium records an app window's bounds under the address's host and path,
// its dots splitting the key into nested objects. The window opens where the
// user left it, clamped to the recorded work area.
TEST(Fenster, OpensWhereTheUserLeftIt) {
  // An empty `platz` in a case means that the recorded entry is not used and the default place is
  // expected.
  struct Fall {
    const char* name;
    std::string eintraege;  // the objects under browser.app_window_placement
    std::string adresse;
    Platz platz;
  };
  // Builds one entry from its left, top, right and bottom edges, not from a size; `extra` is put
  // in before the closing brace and has to bring its own leading comma.
  auto eintrag = [](int l, int o, int r, int u, const char* extra = "") {
    return std::string(R"({"left":)") + std::to_string(l) + R"(,"top":)" + std::to_string(o) + R"(,"right":)" +
           std::to_string(r) + R"(,"bottom":)" + std::to_string(u) + extra + "}";
  };
  const std::string flaeche = R"(,"work_area_left":0,"work_area_top":0,"work_area_right":1440,"work_area_bottom":900)";
  // Edges 40 to 1140 and 50 to 750 give 1100 by 700 at 40,50. From -100 to 1900 the width is 2000,
  // which the work area cuts to 1440; the height of 1600 becomes 900, and the position moves to
  // 0,0. An 800 by 500 entry is dropped as too small. Without a work area the numbers are taken as
  // they are. The port is not part of the key, so the entry also serves port 8003, and a page
  // without an entry of its own falls back to that of `/start`.
  const std::vector<Fall> faelle = {
      {"kein Eintrag", "{}", "http://127.0.0.1:8000/start", {}},
      {"eigener Eintrag", R"({"127":{"0":{"0":{"1_/start":)" + eintrag(40, 50, 1140, 750, flaeche.c_str()) + "}}}}",
       "http://127.0.0.1:8003/start", {1100, 700, std::make_pair(40, 50), false}},
      {"zu groß für die Arbeitsflaeche", R"({"127":{"0":{"0":{"1_/start":)" + eintrag(-100, 10, 1900, 1610, flaeche.c_str()) +
       "}}}}", "http://127.0.0.1:8000/start", {1440, 900, std::make_pair(0, 0), false}},
      {"zu klein", R"({"127":{"0":{"0":{"1_/start":)" + eintrag(0, 0, 800, 500, flaeche.c_str()) + "}}}}",
       "http://127.0.0.1:8000/start", {}},
      {"ohne Arbeitsflaeche", R"({"127":{"0":{"0":{"1_/start":)" + eintrag(5, 6, 1005, 706, R"(,"maximized":true)") +
       "}}}}", "http://127.0.0.1:8000/start", {1000, 700, std::make_pair(5, 6), true}},
      {"andere Seite: die der Startseite", R"({"127":{"0":{"0":{"1_/start":)" + eintrag(0, 0, 1000, 700, flaeche.c_str()) +
       "}}}}", "http://127.0.0.1:8000/hochladen?geteilt=x", {1000, 700, std::make_pair(0, 0), false}},
      {"andere Seite mit eigenem Eintrag",
       R"({"127":{"0":{"0":{"1_/start":)" + eintrag(0, 0, 1000, 700, flaeche.c_str()) + R"(,"1_/hochladen":)" +
           eintrag(10, 10, 1210, 810, flaeche.c_str()) + "}}}}",
       "http://127.0.0.1:8000/hochladen?geteilt=x", {1200, 800, std::make_pair(10, 10), false}},
      {"anderer Rechnername", R"({"localhost_/start":)" + eintrag(0, 0, 1000, 700) + "}", "http://127.0.0.1:8000/start",
       {}},
      {"kaputter Eintrag", R"({"127":{"0":{"0":{"1_/start":{"left":"x"}}}}})", "http://127.0.0.1:8000/start", {}},
  };
  test::TempDir dir;
  fs::create_directories(dir / "Default");
  for (const auto& f : faelle) {
    // Each case overwrites the same Preferences file, so no entry carries over from the case
    // before.
    util::write_atomic(dir / "Default" / "Preferences",
                       R"({"browser":{"app_window_placement":)" + f.eintraege + "}}");
    EXPECT_EQ(platz(dir.path(), f.adresse), f.platz) << f.name;
  }
  // An unreadable Preferences file gives the default place instead of an exception.
  util::write_atomic(dir / "Default" / "Preferences", "kein JSON");
  EXPECT_EQ(platz(dir.path(), "http://127.0.0.1:8000/start"), Platz{});

  auto a = befehl("b", "http://127.0.0.1:8000/start", "/p", std::nullopt, {1100, 700, std::make_pair(40, 50), true});
  // Indexes 5 to 7: the recorded size takes the slot of the default `--window-size`, and the
  // position and the maximized switch follow directly behind it.
  EXPECT_EQ(std::vector<std::string>(a.begin() + 5, a.begin() + 8),
            (std::vector<std::string>{"--window-size=1100,700", "--window-position=40,50", "--start-maximized"}));
}

// The process list is handed in, so the rules can be checked without a running Chromium.
TEST(Fenster, ProcessesAreRecognisedByTheirProfile) {
  test::TempDir dir;
  const auto profil = (dir / "fenster").string();
  // Process 12 uses another profile and 14 has none. Process 13 counts although its path is
  // wrapped in quotes and ends in a slash.
  std::vector<Prozess> liste = {
      {10, {"/usr/lib/chromium/chromium", "--app=http://127.0.0.1:8000/", "--user-data-dir=" + profil}},
      {11, {"/usr/lib/chromium/chromium", "--type=renderer", "--extension-process", "--user-data-dir=" + profil}},
      {12, {"/usr/lib/chromium/chromium", "--type=renderer", "--user-data-dir=/home/u/.config/chromium"}},
      {13, {"chromium", "--type=gpu-process", "--user-data-dir=\"" + profil + "/\""}},
      {14, {"bash"}},
  };
  // A helper process of the window belongs to it as well.
  liste.push_back({16, {"chromium", "--type=utility", "--user-data-dir=" + profil, "--lang=de"}});
  auto eigene = prozesse(dir.path(), liste);
  // Processes 10, 11, 13 and 16 remain in list order, which puts 13 at index 2.
  ASSERT_EQ(eigene.size(), 4u);
  EXPECT_EQ(eigene[2].pid, 13);
  // A main process without a renderer has lost its window; an extension renderer does not count.
  EXPECT_FALSE(laeuft(dir.path(), liste));
  // An ordinary renderer of this profile is the one thing added, and it alone turns the answer to
  // true.
  liste.push_back({15, {"chromium", "--type=renderer", "--user-data-dir=" + profil}});
  EXPECT_TRUE(laeuft(dir.path(), liste));
  EXPECT_EQ(schliesse(dir.path()), 0);  // nothing of this profile really runs
}

// Reads one line of a child's standard output, waiting up to `sekunden`.
std::string zeile(int fd, double sekunden) {
  std::string s;
  auto ende = std::chrono::steady_clock::now() + std::chrono::duration<double>(sekunden);
  while (std::chrono::steady_clock::now() < ende) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 200 ms lets the loop look at its deadline again when the child stays
    // silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    // Reading byte by byte leaves everything after the newline in the pipe for the next call. End
    // of file or an error ends the wait, and what was read so far is returned.
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return s;
    s += c;
  }
  // A timeout gives the unfinished line, or an empty string if nothing came; callers must check
  // what they get.
  return s;
}

TEST(Fenster, RealWindowUnderXvfbOpensOnTheAddressAndIsClosed) {
  auto xvfb = auf_pfad("Xvfb");
  if (!xvfb || !fs::exists("/usr/lib/chromium/chromium"))
    GTEST_SKIP() << "Xvfb or Debian's chromium is not installed";
  test::TempDir dir;
  // With `-displayfd 1` the server picks a free display itself and writes its number to standard
  // output, so no fixed number can clash with another display.
  auto anzeige = prozess::starten({*xvfb, "-displayfd", "1", "-nolisten", "tcp"},
                                  {std::nullopt, prozess::Ausgabe::erfassen, prozess::Ausgabe::verwerfen, std::nullopt});
  auto nummer = zeile(anzeige.stdout_fd(), 20);
  if (nummer.empty()) {
    anzeige.toeten();
    GTEST_SKIP() << "the virtual display did not start";
  }
  // As root Chromium needs its sandbox switched off; the program itself never does that.
  const auto bin = dir / "bin";
  fs::create_directories(bin);
  std::string pfad = "/usr/bin:/bin";
  if (::geteuid() == 0) {
    util::write_atomic(bin / "chromium", "#!/bin/sh\nexec /usr/lib/chromium/chromium --no-sandbox \"$@\"\n");
    fs::permissions(bin / "chromium", fs::perms::owner_all);
    // The wrapper's folder comes first in PATH, so its `chromium` is found before the one in
    // /usr/bin.
    pfad = bin.string() + ":" + pfad;
  }
  const auto daten = dir / "daten";
  fs::create_directories(daten);
  util::write_atomic(daten / "config.toml", "[netz]\nport = " + std::to_string(starter::freier_port(0)) + "\n");
  // Where the user left the window last time, as Chromium recorded it.
  fs::create_directories(daten / "fenster" / "Default");
  // This entry yields 1100 by 700 at 40,50, the values looked for in the process arguments below.
  // It records no work area, so nothing is clamped to the size of the virtual display.
  util::write_atomic(daten / "fenster" / "Default" / "Preferences",
                     R"({"browser":{"app_window_placement":{"127":{"0":{"0":{"1_/start":{"left":40,"top":50,)"
                     R"("right":1140,"bottom":750,"maximized":false}}}}}}})");
  // These must be set before the program starts, as it takes them from its environment.
  // WAYLAND_DISPLAY is cleared so that the window goes to the virtual X display, and
  // FENDREL_FENSTER so that a setting of the caller cannot switch the window off.
  Umgebung e1("DISPLAY", ":" + nummer), e2("PATH", pfad), e3("FENDREL_DATA_DIR", daten.string()),
      e4("HOME", dir.path().string()), e5("WAYLAND_DISPLAY", nullptr), e6("FENDREL_FENSTER", nullptr);
  auto programm = prozess::starten({(fs::path(FENDREL_TEST_BINARY_DIR) / "fendrel").string()},
                                   {std::nullopt, prozess::Ausgabe::erfassen, prozess::Ausgabe::verwerfen,
                                    std::nullopt});
  auto gestartet = zeile(programm.stdout_fd(), 30);
  const std::string anfang = "fendrel läuft: ";
  // The address is cut out of this line next, so a different line has to end the test here.
  ASSERT_EQ(gestartet.rfind(anfang, 0), 0u) << gestartet;
  const auto adresse = gestartet.substr(anfang.size());

  bool offen = false;
  // Up to 900 rounds with 100 ms of sleep allow at least 90 seconds for a slow machine.
  for (int i = 0; i < 900 && !offen; ++i) {
    offen = laeuft(daten);
    if (!offen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(offen) << "no window renderer appeared";
  bool auf_adresse = false;
  // Only the beginning of the argument is compared, since a page path may follow the announced
  // address.
  for (const auto& p : prozesse(daten))
    for (const auto& a : p.argumente) auf_adresse = auf_adresse || a.rfind("--app=" + adresse, 0) == 0;
  EXPECT_TRUE(auf_adresse);
  bool am_platz = false;
  for (const auto& p : prozesse(daten)) {
    const auto& a = p.argumente;
    // Size and position have to appear in the same process; one match in each of two processes
    // would not do.
    am_platz = am_platz || (std::find(a.begin(), a.end(), "--window-size=1100,700") != a.end() &&
                            std::find(a.begin(), a.end(), "--window-position=40,50") != a.end());
  }
  EXPECT_TRUE(am_platz);
  // A window already shown: no second one.
  const auto vorher = prozesse(daten).size();
  EXPECT_TRUE(oeffne(adresse, daten));
  EXPECT_LE(prozesse(daten).size(), vorher + 2);  // renderers may come and go, no second main process

  // The result must be positive here, in contrast to the 0 that a profile without processes gives.
  EXPECT_GT(schliesse(daten, 5.0), 0);
  EXPECT_FALSE(laeuft(daten));
  EXPECT_TRUE(prozesse(daten).empty());
  EXPECT_TRUE(fs::is_directory(daten / "fenster"));  // the profile stays

  // The program is still running after its window was closed; it has to be ended separately and
  // must exit with 0.
  programm.beenden();
  EXPECT_EQ(programm.warten(std::chrono::seconds(30)), 0);
  // The display goes last, because the window and the program depended on it.
  anzeige.beenden();
  anzeige.warten(std::chrono::seconds(10));
}

}  // namespace
}  // namespace fendrel::fenster
