// The desktop entries of packaging/: what `make install` writes for a built
// program is accepted by desktop-file-validate, opens the files the program
// reads, and starts that program even from a path with blanks and quotes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fendrel/core/prozess.hpp"
#include "fendrel/shell/autostart.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

namespace fendrel {
namespace {

namespace fs = std::filesystem;

const fs::path PACKAGING = fs::path(FENDREL_SOURCE_DIR) / "packaging";

prozess::Ergebnis validieren(const fs::path& datei) { return prozess::ausfuehren({"desktop-file-validate", datei.string()}); }

std::string zeile_mit(const std::string& text, const std::string& anfang) {
  auto i = text.find("\n" + anfang);
  if (i == std::string::npos) return "";
  return text.substr(i + 1, text.find('\n', i + 1) - i - 1);
}

TEST(Desktopeintraege, InstalledForABuiltProgram) {
  test::TempDir dir;
  const std::string programm = (dir / "mein $HOME" / "\"fendrel\"" / "fendrel").string();
  auto r = prozess::ausfuehren({(PACKAGING / "install-desktop").string(), programm, (dir / "share").string()});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;

  const auto anwendung = dir / "share" / "applications" / "fendrel.desktop";
  const auto senden = dir / "share" / "Thunar" / "sendto" / "fendrel-senden.desktop";
  for (const auto& datei : {anwendung, senden}) {
    auto v = validieren(datei);
    EXPECT_EQ(v.returncode, 0) << datei << "\n" << v.stdout_text << v.stderr_text;
  }
  // The program word is quoted exactly as the autostart entry quotes it.
  const std::string wort = autostart::exec_zeile({programm});
  auto text = util::read_file(anwendung);
  EXPECT_EQ(zeile_mit(text, "Exec="), "Exec=" + wort + " %F");
  EXPECT_EQ(zeile_mit(text, "TryExec="), "TryExec=" + programm);
  EXPECT_EQ(zeile_mit(util::read_file(senden), "Exec="), "Exec=" + wort + " senden %F");
  for (const char* art : {"application/pdf;", "image/jpeg;", "image/png;", "image/tiff;", "image/heic;",
                          "application/xml;", "text/xml;"})
    EXPECT_NE(zeile_mit(text, "MimeType=").find(art), std::string::npos) << art;
  // The MIME cache lets file managers offer the program for these types.
  EXPECT_NE(util::read_file(dir / "share" / "applications" / "mimeinfo.cache").find("application/pdf=fendrel.desktop"),
            std::string::npos);

  // A relative program path would depend on where the file manager runs.
  r = prozess::ausfuehren({(PACKAGING / "install-desktop").string(), "build/fendrel", (dir / "zwei").string()});
  EXPECT_EQ(r.returncode, 2);
  EXPECT_FALSE(fs::exists(dir / "zwei"));
}

}  // namespace
}  // namespace fendrel
