/*
 * Checks the hints a user has dismissed, which are kept as a list of ids in config.toml, and the
 * table of explanation texts. ausblenden adds an id and zurueckholen empties the list; both return
 * the list as it then stands, and ausgeblendet reads it back from the folder. The configuration is
 * saved first, so each test starts from an existing file with nothing dismissed.
 */
#include "fendrel/maintenance/hinweise.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fendrel/core/config.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/maintenance/erklaerungen.hpp"
#include "support/tempdir.hpp"

namespace fendrel::hinweise {
namespace {

namespace fs = std::filesystem;

TEST(Hinweise, DismissOnceAndBringBackWithoutNeedlessWrites) {
  test::TempDir dir;
  config::Settings s;
  s.data_dir = dir.path();
  config::save_settings(s);
  const auto datei = dir / "config.toml";

  EXPECT_EQ(ausblenden(dir.path(), "ordner-erklaerung"), (std::vector<std::string>{"ordner-erklaerung"}));
  auto nach_erstem = fs::last_write_time(datei);
  auto inhalt = fs::file_size(datei);
  // Setting the time back an hour makes a rewrite visible even where file times are coarse: a
  // second save would bring the time back to now.
  fs::last_write_time(datei, nach_erstem - std::chrono::hours(1));
  EXPECT_EQ(ausblenden(dir.path(), "ordner-erklaerung"), (std::vector<std::string>{"ordner-erklaerung"}));
  EXPECT_EQ(fs::last_write_time(datei), nach_erstem - std::chrono::hours(1));  // not rewritten
  EXPECT_EQ(fs::file_size(datei), inhalt);
  EXPECT_EQ(ausblenden(dir.path(), "9"), (std::vector<std::string>{"ordner-erklaerung", "9"}));
  EXPECT_EQ(ausgeblendet(dir.path()), (std::vector<std::string>{"ordner-erklaerung", "9"}));

  EXPECT_TRUE(zurueckholen(dir.path()).empty());
  EXPECT_TRUE(ausgeblendet(dir.path()).empty());
  // The same trick for the empty list: bringing back when nothing is dismissed must leave the file
  // alone.
  auto leer = fs::last_write_time(datei) - std::chrono::hours(1);
  fs::last_write_time(datei, leer);
  EXPECT_TRUE(zurueckholen(dir.path()).empty());
  EXPECT_EQ(fs::last_write_time(datei), leer);
}

TEST(Hinweise, InvalidIdsAreRefused) {
  test::TempDir dir;
  config::Settings s;
  s.data_dir = dir.path();
  config::save_settings(s);
  // One breach per entry: capital letter, underscore, leading hyphen, empty, non-ASCII letter,
  // blank, and 65 characters. The 64 characters accepted below mark the upper limit from the other
  // side.
  for (const std::string& k : {std::string("Ordner"), std::string("or_dner"), std::string("-ordner"), std::string(""),
                               std::string("ä"), std::string("a b"), std::string(65, 'a')}) {
    try {
      ausblenden(dir.path(), k);
      // Reached only if no exception came; without it an accepted id would pass unnoticed.
      ADD_FAILURE() << k;
    } catch (const HinweisFehler& e) {
      EXPECT_EQ(std::string(e.what()), "Keine gültige Kennung: '" + k + "'");
    }
  }
  EXPECT_TRUE(gueltige_kennung("a"));
  EXPECT_TRUE(gueltige_kennung(std::string(64, 'a')));
  EXPECT_TRUE(ausgeblendet(dir.path()).empty());
}

TEST(Erklaerungen, TableInOrderAndServedWhole) {
  std::vector<std::string> ids;
  for (const auto& e : erklaerungen::ERKLAERUNGEN()) {
    ids.emplace_back(e.id);
    EXPECT_FALSE(e.titel.empty());
    EXPECT_FALSE(e.warum.empty());
  }
  // The order is part of the check, so a new or moved table entry has to be changed here too.
  EXPECT_EQ(ids, (std::vector<std::string>{"einstellungen", "konten", "finanzen", "dokumente", "uebersicht", "export"}));
  EXPECT_FALSE(erklaerungen::fuer("berichte"));
  ASSERT_TRUE(erklaerungen::fuer("konten"));
  EXPECT_EQ(erklaerungen::fuer("konten")->titel, "Wozu Konten?");
  // Served in the current language; a language without a catalogue serves German.
  auto j = i18n::mit_sprache("pl", [] { return erklaerungen::alle_uebersetzt(); });
  EXPECT_EQ(j["export"]["titel"], "Co trafia do paczki dokumentów?");
  EXPECT_EQ(j["export"]["schritte"].size(), 2u);
  EXPECT_EQ(j["konten"]["id"], "konten");
  // The fallback is only tested if "xx" really has no catalogue, so this condition is checked
  // before the German title is expected.
  ASSERT_FALSE(std::filesystem::exists(i18n::katalog_pfad("xx")));
  j = i18n::mit_sprache("xx", [] { return erklaerungen::alle_uebersetzt(); });
  EXPECT_EQ(j["export"]["titel"], "Was kommt ins Belegpaket?");
}

}  // namespace
}  // namespace fendrel::hinweise
