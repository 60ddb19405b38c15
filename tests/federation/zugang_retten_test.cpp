// The local reset of a forgotten password through an owner-only code file.
#include "fendrel/federation/zugang_retten.hpp"

#include <gtest/gtest.h>

#include "fendrel/util/fs.hpp"
#include "fendrel/util/text.hpp"
#include "support/tempdir.hpp"

namespace fendrel::zugang_retten {
namespace {

// Runs the local password reset from start to end in a temporary data folder: starten writes a
// code file, zuruecksetzen takes the code read back from it, and zugang::rohdaten shows what
// remains in the access file. Within a test the order of steps matters, since each one works on
// the state the step before left in that folder. Refusals are compared by their exact German text,
// collected through fehler_von.
const char* UNGUELTIG =
    "Der Wiederherstellungscode ist ungültig oder abgelaufen. Starten Sie die Wiederherstellung erneut.";

// Gives an empty string when f throws nothing, so comparing with a message also fails when a call
// that should be refused goes through. Other exception types are not caught here.
std::string fehler_von(const std::function<void()>& f) {
  try {
    f();
  } catch (const zugang::ZugangFehler& e) {
    return e.what();
  }
  return "";
}

TEST(ZugangRetten, CodeFileIsPrivateAndReusedWhileValid) {
  test::TempDir dir;
  EXPECT_EQ(fehler_von([&] { starten(dir.path()); }), "Es ist kein Zugangspasswort gesetzt.");
  zugang::setze_passwort(dir.path(), "altes Passwort");
  auto pfad = starten(dir.path());
  EXPECT_EQ(pfad, dir / "Zugang-wiederherstellen.txt");
  const auto code = util::strip(util::read_file(pfad));
  EXPECT_EQ(code.size(), 32u);
  // The mask keeps the bits of group and others: 0600 leaves nothing, 0640 would leave 0040 and
  // fail.
  EXPECT_EQ(fs::status(pfad).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  // Only the digest lies in the access file; no temporary file is left.
  EXPECT_EQ(util::read_file(zugang::datei(dir.path())).find(code), std::string::npos);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename().string().rfind(".zugang-retten-", 0), 0u);
  EXPECT_EQ(starten(dir.path()), pfad);
  EXPECT_EQ(util::strip(util::read_file(pfad)), code);
  // Without its file the code is not reused.
  fs::remove(pfad);
  starten(dir.path());
  EXPECT_NE(util::strip(util::read_file(pfad)), code);
}

TEST(ZugangRetten, RefusalsKeepAValidCodeUntilFiveWrongCodes) {
  test::TempDir dir;
  zugang::setze_passwort(dir.path(), "altes Passwort");
  // Opened before the reset so that the check below can show that a reset ends existing sessions.
  auto keks = zugang::erzeuge_sitzung(dir.path(), "");
  auto pfad = starten(dir.path());
  const auto code = util::strip(util::read_file(pfad));
  // Both refusals come with the right code, so they must not use it up or remove its file.
  EXPECT_EQ(fehler_von([&] { zuruecksetzen(dir.path(), code, "neues Passwort", "anderes Passwort"); }),
            "Die Passwörter stimmen nicht überein.");
  EXPECT_EQ(fehler_von([&] { zuruecksetzen(dir.path(), code, "kurz", "kurz"); }),
            "Das Passwort braucht mindestens 8 Zeichen.");
  // The code still works: with blanks around it, too.
  zuruecksetzen(dir.path(), "  " + code + "\n", "neues Passwort", "neues Passwort");
  EXPECT_FALSE(fs::exists(pfad));
  EXPECT_FALSE(zugang::sitzung_gueltig(dir.path(), keks));
  EXPECT_TRUE(zugang::pruefe(dir.path(), "neues Passwort"));
  EXPECT_FALSE(zugang::rohdaten(dir.path()).contains("rettung"));
  EXPECT_EQ(fehler_von([&] { zuruecksetzen(dir.path(), code, "noch ein Passwort", "noch ein Passwort"); }), UNGUELTIG);

  pfad = starten(dir.path());
  const auto zweiter = util::strip(util::read_file(pfad));
  // Four wrong codes leave the file in place; the fifth removes file and record, after which even
  // the right code is refused.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fehler_von([&] { zuruecksetzen(dir.path(), "falsch", "neues Passwort", "neues Passwort"); }), UNGUELTIG);
    EXPECT_TRUE(fs::exists(pfad));
  }
  EXPECT_EQ(fehler_von([&] { zuruecksetzen(dir.path(), "falsch", "neues Passwort", "neues Passwort"); }), UNGUELTIG);
  EXPECT_FALSE(fs::exists(pfad));
  EXPECT_FALSE(zugang::rohdaten(dir.path()).contains("rettung"));
  EXPECT_EQ(fehler_von([&] { zuruecksetzen(dir.path(), zweiter, "neues Passwort", "neues Passwort"); }), UNGUELTIG);
  EXPECT_EQ(fehler_von([&] { zeigen(dir.path()); }), "Starten Sie zuerst die Wiederherstellung.");
}

TEST(ZugangRetten, ExpiredCodeIsDroppedOnUse) {
  test::TempDir dir;
  zugang::setze_passwort(dir.path(), "altes Passwort");
  auto pfad = starten(dir.path());
  const auto code = util::strip(util::read_file(pfad));
  // Moves the end of validity far into the past instead of waiting. Code and file stay as they
  // were, so the refusal comes from the expiry alone.
  zugang::aendern(dir.path(), [](util::Json& j) {
    j["rettung"]["bis"] = 1000.0;
    return true;
  });
  EXPECT_EQ(fehler_von([&] { zuruecksetzen(dir.path(), code, "neues Passwort", "neues Passwort"); }), UNGUELTIG);
  EXPECT_FALSE(fs::exists(pfad));
  // An expired record gives a new code on the next start.
  EXPECT_NE(util::strip(util::read_file(starten(dir.path()))), code);
}

}  // namespace
}  // namespace fendrel::zugang_retten
