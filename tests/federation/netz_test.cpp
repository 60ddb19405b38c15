#include "fendrel/federation/netz.hpp"

#include <gtest/gtest.h>
#include "fendrel/core/config.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/federation/zugang.hpp"
#include "support/tempdir.hpp"
#include "support/zertifikat.hpp"

namespace fendrel::netz {

namespace {

const std::string OHNE_PASSWORT = "Freigabe ist eingeschaltet, aber kein Passwort gesetzt.";
const std::string OHNE_ZERTIFIKAT = "Freigabe ist eingeschaltet, aber kein Zertifikat vorhanden.";

TEST(Netz, ListeningBeyondThisComputerNeedsSharingPasswordAndCertificate) {
  struct Fall {
    bool freigabe, passwort, zertifikat;
    std::string host;
    std::vector<std::string> hinweise;
  };
  const std::vector<Fall> faelle = {
      {false, true, true, "127.0.0.1", {}},
      {true, false, false, "127.0.0.1", {OHNE_PASSWORT, OHNE_ZERTIFIKAT}},
      {true, true, false, "127.0.0.1", {OHNE_ZERTIFIKAT}},
      {true, false, true, "127.0.0.1", {OHNE_PASSWORT}},
      {true, true, true, "0.0.0.0", {}},
  };
  for (const auto& f : faelle) {
    test::TempDir dir;
    if (f.passwort) zugang::setze_passwort(dir.path(), "lang genug 123");
    if (f.zertifikat) test::zertifikat_schreiben(dir.path());
    auto s = config::parse_settings(f.freigabe ? "[netz]\nfreigabe = true\n" : "", dir.path());
    auto b = bindung(s, dir.path());
    EXPECT_EQ(b.host, f.host);
    EXPECT_EQ(b.tls, f.host == "0.0.0.0");
    EXPECT_EQ(b.hinweise, f.hinweise);
    EXPECT_EQ(b.frei(), f.host != "127.0.0.1");
    EXPECT_EQ(b.schema(), b.tls ? "https" : "http");
  }
  // A certificate file that does not read counts as missing.
  test::TempDir dir;
  zugang::setze_passwort(dir.path(), "lang genug 123");
  util::write_atomic(dir / "fendrel-zertifikat.pem", "kein Zertifikat");
  util::write_atomic(dir / "fendrel-zertifikat.schluessel", "kein Schlüssel");
  auto b = bindung(config::parse_settings("[netz]\nfreigabe = true\n", dir.path()), dir.path());
  EXPECT_EQ(b.hinweise, std::vector<std::string>{OHNE_ZERTIFIKAT});
}

TEST(Netz, CurrentBindingIsReplacedAsAWhole) {
  aktuell_setzen(std::nullopt);
  EXPECT_EQ(aktuell(), nullptr);
  Bindung b;
  b.port = 8001;
  aktuell_setzen(b);
  auto alt = aktuell();
  b.fenster_port = 8001;
  aktuell_setzen(b);
  EXPECT_FALSE(alt->fenster_port);  // a reader keeps the value it took
  EXPECT_EQ(aktuell()->fenster_port, 8001);
  aktuell_setzen(std::nullopt);
}

TEST(Zugang, SessionsAreSignedListedAndExpire) {
  test::TempDir dir;
  EXPECT_FALSE(zugang::zustand(dir.path()).passwort_gesetzt);
  EXPECT_THROW(zugang::setze_passwort(dir.path(), "  kurz   "), zugang::ZugangFehler);
  zugang::setze_passwort(dir.path(), "lang genug 123");
  EXPECT_TRUE(zugang::zustand(dir.path()).passwort_gesetzt);
  // The access file is the owner's alone.
  auto rechte = std::filesystem::status(zugang::datei(dir.path())).permissions();
  EXPECT_EQ(rechte & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  auto keks = zugang::erzeuge_sitzung(dir.path(), "Firefox");
  EXPECT_TRUE(zugang::sitzung_gueltig(dir.path(), keks));
  EXPECT_FALSE(zugang::sitzung_gueltig(dir.path(), std::nullopt));
  EXPECT_FALSE(zugang::sitzung_gueltig(dir.path(), "ohne-punkt"));
  // The same body with another end is not signed.
  auto punkt = keks.find('.');
  auto doppel = keks.find(':');
  auto verlaengert = keks.substr(0, doppel + 1) + "99999999999" + keks.substr(punkt);
  EXPECT_FALSE(zugang::sitzung_gueltig(dir.path(), verlaengert));
  // Signed but expired, or no longer listed.
  auto j = util::Json::parse(util::read_file(zugang::datei(dir.path())));
  auto geheimnis = j["sitzungsgeheimnis"].get<std::string>();
  auto id = keks.substr(0, doppel);
  auto alt = id + ":1000";
  EXPECT_FALSE(zugang::sitzung_gueltig(dir.path(), alt + "." + util::hmac_sha256_hex(geheimnis, alt)));
  j["sitzungen"].erase(id);
  util::write_atomic(zugang::datei(dir.path()), j.dump(2));
  EXPECT_FALSE(zugang::sitzung_gueltig(dir.path(), keks));
}

}  // namespace
}  // namespace fendrel::netz
