// The verb `autostart`, run as the real program: its sentences and exit
// codes, and the entry it leaves in the test's own configuration folder.
#include <gtest/gtest.h>

#include "cli/cli_hilfen.hpp"
#include "fendrel/util/fs.hpp"

namespace fendrel::test::cli {
namespace {

TEST(AutostartVerb, InstallRemoveAndRefusals) {
  Umgebung umgebung;
  const auto data = umgebung.home / "daten";
  const auto eintrag = umgebung.home / "cfg" / "autostart" / "fendrel.desktop";
  const std::string dd = data.string();
  struct Schritt {
    std::vector<std::string> args;
    int rc;
    std::string ausgabe;
  };
  auto pruefen = [&](const std::vector<Schritt>& schritte) {
    for (const auto& s : schritte) {
      std::vector<std::string> args = {"--data-dir", dd};
      args.insert(args.end(), s.args.begin(), s.args.end());
      auto r = fendrel_cli(args);
      EXPECT_EQ(r.returncode, s.rc) << s.args.back() << "\n" << r.stdout_text << r.stderr_text;
      EXPECT_EQ(r.stdout_text.rfind(s.ausgabe, 0), 0u) << s.args.back() << "\n" << r.stdout_text;
    }
  };
  pruefen({{{"autostart", "install"}, 3, "Noch keine Konfiguration gefunden."}});
  EXPECT_FALSE(fs::exists(eintrag));

  einrichten(data, "http://127.0.0.1:9");
  pruefen({
      {{"autostart", "install", "--port", "8123"}, 0, "Autostart-Eintrag installiert: " + eintrag.string() + "\n"},
      {{"autostart", "einschalten"}, 2, "Erwartet: install oder remove\n"},
  });
  auto text = util::read_file(eintrag);
  EXPECT_NE(text.find(" --data-dir " + dd + " web --port 8123 --no-open\n"), std::string::npos) << text;
  pruefen({{{"autostart", "remove"}, 0, "Autostart-Eintrag entfernt: " + eintrag.string() + "\n"}});
  EXPECT_FALSE(fs::exists(eintrag));

  // A file where the autostart folder belongs: neither way can succeed.
  fs::remove_all(eintrag.parent_path());
  util::write_atomic(eintrag.parent_path(), "kein Ordner");
  pruefen({
      {{"autostart", "install"}, 1, "Autostart-Eintrag nicht geschrieben: "},
      {{"autostart", "remove"}, 1, "Autostart-Eintrag nicht entfernt: "},
  });
}

}  // namespace
}  // namespace fendrel::test::cli
