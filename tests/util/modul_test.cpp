#include "fendrel/util/modul.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/json.hpp"
#include "support/tempdir.hpp"

namespace fendrel::util {
namespace {

namespace fs = std::filesystem;

// The files the loader opened for a run of the program, as LD_DEBUG names
// them ("file=libfoo.so.1 [0];  needed by …" at the start and for dlopen).
std::set<std::string> geladen(const std::vector<std::string>& argumente, std::string* ausgabe,
                              std::vector<std::string> umgebung = {}) {
  std::vector<std::string> argv{(fs::path(FENDREL_TEST_BINARY_DIR) / "fendrel").string()};
  argv.insert(argv.end(), argumente.begin(), argumente.end());
  prozess::Optionen o;
  umgebung.push_back("LD_DEBUG=files");
  o.umgebung = std::move(umgebung);
  const auto e = prozess::ausfuehren(argv, o);
  EXPECT_EQ(e.returncode, 0) << e.stderr_text;
  *ausgabe = e.stdout_text;
  std::set<std::string> namen;
  std::istringstream zeilen(e.stderr_text);
  for (std::string z; std::getline(zeilen, z);) {
    const auto a = z.find("file=");
    if (a == std::string::npos) continue;
    const auto b = z.find_first_of(" \t[", a + 5);
    namen.insert(fs::path(z.substr(a + 5, b - a - 5)).filename().string());
  }
  return namen;
}

// The short commands must not pay for photo, PDF or mail work they never do:
// neither the modules, OpenCV nor the libraries behind them are opened.
TEST(Programmstart, VersionAndHelpOpenNoneOfTheLibrariesLoadedOnDemand) {
  for (const std::vector<std::string>& argumente : {std::vector<std::string>{"--version"}, {"--help"}}) {
    std::string ausgabe;
    const auto namen = geladen(argumente, &ausgabe);
    EXPECT_FALSE(ausgabe.empty()) << argumente[0];
    ASSERT_TRUE(std::any_of(namen.begin(), namen.end(), [](const std::string& n) { return n.rfind("libc.so", 0) == 0; }))
        << "LD_DEBUG named no library; the reading of its output is broken";
    std::vector<std::string> nicht_geladen = {"fendrel_mime", "fendrel_pdfbild", "libgmime", "libgio", "libgpgme",
                                              "libpoppler", "libqpdf", "libexiv2", "libheif", "libcairo", "libpango"};
#if defined(FENDREL_OPENCV_BRUECKE)
    // Without the bridge (other machines, the sanitizer builds) OpenCV is linked.
    for (const char* n : {"libopencv", "libtbb", "liblapack", "libblas", "libgfortran", "libGLX", "libX11"})
      nicht_geladen.emplace_back(n);
#endif
#if defined(FENDREL_HTTPLIB_BRUECKE)
    // The HTTP library, with the OpenSSL set-up it runs when loaded, only for serving.
    nicht_geladen.emplace_back("libcpp-httplib");
#endif
#if defined(FENDREL_OPENSSL_BRUECKE)
    // TLS and certificates only where they are used; hashing needs neither.
    nicht_geladen.emplace_back("libssl");
    nicht_geladen.emplace_back("libcrypto");
#endif
#if defined(FENDREL_ZIP_BRUECKE)
    nicht_geladen.emplace_back("libzip");
#endif
    for (const std::string& anfang : nicht_geladen) {
      for (const auto& n : namen)
        EXPECT_NE(n.rfind(anfang, 0), 0u) << argumente[0] << " opened " << n;
    }
  }
}

#if defined(FENDREL_OPENSSL_BRUECKE)
// Hashing needs no OpenSSL: a backup hashes its database snapshot for the
// manifest and loads neither libssl nor libcrypto; the digest is the one
// sha256sum finds.
TEST(Programmstart, ABackupHashesItsSnapshotWithoutOpenSSL) {
  test::TempDir home;
  const fs::path daten = home.path() / "daten";
  auto s = config::load_settings(daten);
  s.data_dir = daten;
  s.ensure_dirs();
  config::save_settings(s);
  std::string ausgabe;
  const auto namen = geladen({"--data-dir", daten.string(), "backup"}, &ausgabe,
                             {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home.path() / "cfg").string()});
  ASSERT_TRUE(namen.count("libc.so.6")) << "LD_DEBUG named no library";
  for (const auto& n : namen) {
    EXPECT_NE(n.rfind("libssl", 0), 0u) << n;
    EXPECT_NE(n.rfind("libcrypto", 0), 0u) << n;
  }
  std::vector<fs::path> sicherungen;
  for (const auto& e : fs::directory_iterator(daten / "backups")) sicherungen.push_back(e.path());
  ASSERT_EQ(sicherungen.size(), 1u) << ausgabe;
  const auto manifest = util::loads(util::read_file(sicherungen[0] / "manifest.json"));
  const auto summe = prozess::ausfuehren({"sha256sum", (sicherungen[0] / "fendrel.sqlite").string()});
  ASSERT_EQ(summe.returncode, 0);
  EXPECT_EQ(manifest["datenbank_sha256"].get<std::string>(), summe.stdout_text.substr(0, 64));
}
#endif

TEST(Modul, AMissingModuleNamesWhereItWasLookedFor) {
  const Modul m = modul_oeffnen("fendrel_gibt_es_nicht.so", "einstieg");
  EXPECT_EQ(m.einstieg, nullptr);
  EXPECT_TRUE(m.fehler.empty());
  EXPECT_NE(m.gesucht.find((fs::path(FENDREL_TEST_BINARY_DIR) / "fendrel_gibt_es_nicht.so").string()),
            std::string::npos)
      << m.gesucht;
}

TEST(Modul, AModuleWithoutTheEntryBelongsToAnotherBuild) {
  const Modul m = modul_oeffnen("fendrel_mime.so", "fendrel_gibt_es_nicht");
  EXPECT_EQ(m.einstieg, nullptr);
  EXPECT_TRUE(m.gesucht.empty());
  EXPECT_EQ(m.fehler, modul_anderer_stand(m.pfad));
  EXPECT_NE(m.fehler.find("fendrel_mime.so gehört zu einem anderen Stand des Programms"), std::string::npos);
  EXPECT_NE(modul_oeffnen("fendrel_mime.so", "fendrel_mime_funktionen").einstieg, nullptr);
}

}  // namespace
}  // namespace fendrel::util
