// The access password: its throttle, the stored form, sessions and device names.
#include "fendrel/federation/zugang.hpp"

#include <gtest/gtest.h>

#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel::zugang {
namespace {

// Checks the access password in temporary data folders: setting, checking, changing and removing
// it, the wait after wrong attempts, the sessions issued under it and the device names shown for
// them. The state is read with rohdaten and altered with aendern, so a wait can be held open or
// skipped without sleeping. Tests that store something make their own folder, so failure counts
// and sessions do not carry over from one to the next.
const std::string PW = "lang genug 123";

// Moves the last failure back, as if the wait had passed.
void fehlversuch_verschieben(const fs::path& dir, double sekunden) {
  aendern(dir, [sekunden](util::Json& j) {
    // With no failure recorded there is nothing to shift. A negative amount shortens the wait, a
    // positive one holds it open.
    if (j.contains("letzter_fehlversuch"))
      j["letzter_fehlversuch"] = j["letzter_fehlversuch"].get<double>() + sekunden;
    return true;
  });
}
// 1000 seconds is more than the longest wait of 300, so the wait is over whatever the failure
// count.
void wartezeit_verstreichen(const fs::path& dir) { fehlversuch_verschieben(dir, -1000); }

TEST(Zugang, WaitGrowsWithFailuresAndRefusesEvenTheRightPassword) {
  struct Fall {
    int fehlversuche, warten;
  };
  // The pairs sit on the edges of the steps: 2 failures cost nothing, the 3rd starts 1 second, the
  // 5th 5, the 8th 30 and the 12th 300, where it stays.
  for (auto [n, w] : std::vector<Fall>{{0, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 5}, {7, 5}, {8, 30}, {11, 30}, {12, 300}, {40, 300}})
    EXPECT_EQ(wartezeit(n), w) << n;

  test::TempDir dir;
  EXPECT_FALSE(pruefe(dir.path(), PW));  // no password: false, nothing counted
  setze_passwort(dir.path(), PW);
  EXPECT_FALSE(pruefe(dir.path(), "falsch 1"));
  EXPECT_FALSE(pruefe(dir.path(), "falsch 2"));
  EXPECT_EQ(gesperrt_bis(dir.path()), 0);  // two failures: no wait
  EXPECT_FALSE(pruefe(dir.path(), "falsch 3"));
  EXPECT_GT(gesperrt_bis(dir.path()), 0);
  // The wait of one second is held open, however slow the password hash runs.
  fehlversuch_verschieben(dir.path(), 60);
  // During the wait the right password is refused and not counted.
  EXPECT_FALSE(pruefe(dir.path(), PW));
  EXPECT_EQ(rohdaten(dir.path())["fehlversuche"], 3);
  wartezeit_verstreichen(dir.path());
  // A success after the wait sets the count back to 0, so the next typing error starts at the
  // first step again.
  EXPECT_TRUE(pruefe(dir.path(), PW));
  EXPECT_EQ(rohdaten(dir.path())["fehlversuche"], 0);
  EXPECT_EQ(gesperrt_bis(dir.path()), 0);
}

TEST(Zugang, PasswordIsStoredTrimmedAndCheckedAsTyped) {
  test::TempDir dir;
  // Seven characters are one too few. The next password has exactly eight once its blanks are
  // trimmed, so it passes.
  EXPECT_THROW(setze_passwort(dir.path(), "7zeiche"), ZugangFehler);
  setze_passwort(dir.path(), "  8zeichen  ");
  const auto j = rohdaten(dir.path());
  // Base64 with padding: 16 bytes make 6 groups of 4 characters, 32 bytes make 11 groups, which
  // gives 24 and 44.
  EXPECT_EQ(j["salz"].get<std::string>().size(), 24u);  // 16 bytes
  EXPECT_EQ(j["hash"].get<std::string>().size(), 44u);  // 32 bytes
  EXPECT_FALSE(j.contains("sitzungsgeheimnis"));  // the secret is not kept in the file
  EXPECT_EQ(sitzungsgeheimnis(dir.path()).size(), 43u);
  EXPECT_EQ(util::read_file(datei(dir.path())).find("8zeichen"), std::string::npos);
  // Only storing trims. The blanks typed here are part of the input, so it counts as a wrong
  // password.
  EXPECT_FALSE(pruefe(dir.path(), "  8zeichen  "));
  wartezeit_verstreichen(dir.path());
  EXPECT_TRUE(pruefe(dir.path(), "8zeichen"));
  entferne_passwort(dir.path());
  EXPECT_FALSE(zustand(dir.path()).passwort_gesetzt);
  EXPECT_FALSE(pruefe(dir.path(), "8zeichen"));
}

TEST(Zugang, SessionsAreListedEndedOneByOneOrAllTogether) {
  test::TempDir dir;
  setze_passwort(dir.path(), PW);
  auto a = erzeuge_sitzung(dir.path(), "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0) Version/17.0 Mobile Safari/604.1");
  auto b = erzeuge_sitzung(dir.path(), "");
  auto liste = sitzungen(dir.path());
  ASSERT_EQ(liste.size(), 2u);
  // Compared as a set, so the test does not depend on the order of the list.
  std::set<std::string> geraete = {liste[0].geraet, liste[1].geraet};
  EXPECT_EQ(geraete, (std::set<std::string>{"iPhone · Safari", "Unbekanntes Gerät"}));
  const auto id_a = kennung_von(dir.path(), a);
  EXPECT_EQ(id_a.size(), 12u);
  EXPECT_EQ(kennung_von(dir.path(), a.substr(0, a.size() - 1) + "x"), "");
  // The result tells whether a session was there to end, so the second call with the same id gives
  // false. The other session must survive this.
  EXPECT_TRUE(sitzung_beenden(dir.path(), id_a));
  EXPECT_FALSE(sitzung_beenden(dir.path(), id_a));
  EXPECT_FALSE(sitzung_gueltig(dir.path(), a));
  EXPECT_TRUE(sitzung_gueltig(dir.path(), b));
  alle_abmelden(dir.path());
  EXPECT_FALSE(sitzung_gueltig(dir.path(), b));
  EXPECT_TRUE(sitzungen(dir.path()).empty());
  EXPECT_TRUE(zustand(dir.path()).passwort_gesetzt);  // the password stays
}

TEST(Zugang, ChangingOrRemovingNeedsTheCurrentPassword) {
  test::TempDir dir;
  // Gives the refusal's text, or an empty string if the call went through. The bool result is
  // dropped, so accepted changes call aendere_passwort directly.
  auto fehler = [&](std::string_view bisher, std::string_view neu, std::string_view wdh) -> std::string {
    try {
      aendere_passwort(dir.path(), bisher, neu, wdh);
    } catch (const ZugangFehler& e) {
      return e.what();
    }
    return "";
  };
  // The first password needs no current one.
  EXPECT_EQ(fehler("", PW, PW + "x"), "Die beiden Eingaben sind nicht gleich.");
  EXPECT_TRUE(aendere_passwort(dir.path(), "", PW, PW));
  auto keks = erzeuge_sitzung(dir.path(), "");
  // An empty new password asks for removal, which needs the current one just as a change does.
  // After both refusals the password and the open session must still stand.
  EXPECT_EQ(fehler("", "", ""), "Das bisherige Passwort stimmt nicht.");
  EXPECT_EQ(fehler("geraten 1", "neu und lang", "neu und lang"), "Das bisherige Passwort stimmt nicht.");
  EXPECT_TRUE(zustand(dir.path()).passwort_gesetzt);
  EXPECT_TRUE(sitzung_gueltig(dir.path(), keks));
  EXPECT_TRUE(aendere_passwort(dir.path(), PW, "neu und lang", "neu und lang"));
  EXPECT_FALSE(sitzung_gueltig(dir.path(), keks));
  // Two blanks count as empty, so this removes the password, and the result is false because none
  // is set afterwards.
  EXPECT_FALSE(aendere_passwort(dir.path(), "neu und lang", "  ", "  "));
  EXPECT_FALSE(zustand(dir.path()).passwort_gesetzt);
}

TEST(Zugang, AnOlderFilesSessionSecretMovesIntoTheCredentialStoreAndItsCookiesStayValid) {
  // Runs once with a master password in the environment and once without, where the credential
  // store cannot take the secret. The cookie has to stay valid in both cases.
  for (const bool mit_speicher : {true, false}) {
    test::Umgebungsvariable pw("FENDREL_MASTER_PASSWORD", mit_speicher ? "test-hauptpasswort" : nullptr);
    test::TempDir dir;
    setze_passwort(dir.path(), "8zeichen!");
    const auto keks = erzeuge_sitzung(dir.path(), "Firefox");
    // The file as an older version wrote it: the secret in the clear.
    auto j = rohdaten(dir.path());
    // Fetched before the file is rewritten, because the current form of the file does not hold it.
    const auto geheimnis = sitzungsgeheimnis(dir.path());
    j.erase("sitzungsstand");
    j["sitzungsgeheimnis"] = geheimnis;
    util::write_atomic(datei(dir.path()), j.dump(2));
    // This first check also moves the secret: the file no longer contains it afterwards. The
    // second check shows that the same cookie is still accepted from the new place.
    EXPECT_TRUE(sitzung_gueltig(dir.path(), keks)) << mit_speicher;
    EXPECT_EQ(util::read_file(datei(dir.path())).find(geheimnis), std::string::npos) << mit_speicher;
    EXPECT_TRUE(sitzung_gueltig(dir.path(), keks)) << mit_speicher;
    EXPECT_EQ(secrets::get_secret(dir.path(), "zugang:sitzungsgeheimnis").has_value(), mit_speicher);
    alle_abmelden(dir.path());
    EXPECT_FALSE(sitzung_gueltig(dir.path(), keks)) << mit_speicher;
  }
}

TEST(Zugang, DeviceNames) {
  struct Fall {
    std::string ua, name;
  };
  // Several strings match more than one name, so the more specific one has to win: the Edge line
  // also holds Chrome and Safari, the Android line also Linux, the iPad line also Mac OS X. With a
  // known system but no browser only the device is named, and with neither it is just Gerät.
  const std::vector<Fall> faelle = {
      {"", "Unbekanntes Gerät"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36",
       "Android-Gerät · Chrome"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) Version/17.0 Safari/604.1", "iPad · Safari"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120.0 Safari/537.36 Edg/120.0", "Windows-PC · Edge"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0; rv:121.0) Gecko/20100101 Firefox/121.0", "Mac · Firefox"},
      {"Mozilla/5.0 (X11; Linux x86_64)", "Linux-Rechner"},
      {"curl/8.0", "Gerät"},
  };
  for (const auto& f : faelle) EXPECT_EQ(geraetename(f.ua), f.name) << f.ua;
}

}  // namespace
}  // namespace fendrel::zugang
