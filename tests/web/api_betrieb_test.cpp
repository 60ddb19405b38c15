// The operations routes against a live server: switches, typed confirmation
// words and refusals that change nothing.
#include <gtest/gtest.h>

#include "api_server.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

namespace fendrel::web {
namespace {

namespace fs = std::filesystem;
using test_api::Server;
using util::Json;

TEST(ApiBetrieb, SwitchesAndRefusals) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[updates]\nautomatisch = true\n");
  Server s(dir.path());

  auto seite = s.get_json("/api/betrieb");
  EXPECT_EQ(seite["gefahr"]["bestaetigung"], "ALLES LÖSCHEN");
  EXPECT_EQ(seite["gefahr"]["belege"], 0);
  EXPECT_EQ(seite["datenordner"]["pfad"], dir.path().string());
  EXPECT_EQ(seite["zugang"]["geschuetzt"], false);

  auto u = s.post_json("/api/betrieb/updates/pruefen", {{"an", false}});
  EXPECT_EQ(u["updates"]["pruefen"], false);
  EXPECT_EQ(u["updates"]["automatisch"], false);
  EXPECT_FALSE(config::load_settings(dir.path()).updates.automatisch());

  struct Fall {
    std::string pfad;
    Json body;
    std::string satz;
  };
  const std::vector<Fall> faelle = {
      {"/api/betrieb/updates/beta", {{"an", true}}, "Diesen Schalter gibt es nicht: beta"},
      {"/api/betrieb/freigabe", {{"an", true}}, "Dafür fehlt noch ein Passwort und ein Zertifikat."},
      {"/api/betrieb/smtp-passwort", {{"passwort", "geheim"}}, "Erst den Benutzer des Postfachs eintragen, dann das Passwort."},
      {"/api/betrieb/verarbeitung/alle", Json::object(),
       "Diese Aktion wurde durch die sichere Neuerkennung mit Änderungsvorschlägen ersetzt."},
      {"/api/betrieb/entfernen", {{"bestaetigung", "entfernn"}}, "Zum Entfernen bitte „entfernen“ eintippen."},
      {"/api/betrieb/alles-entfernen", {{"bestaetigung", "alles weg"}}, "Zur Bestätigung bitte genau „ALLES LÖSCHEN“ eintippen."},
      // The test's data folder is not the one the pointer names: it was given explicitly.
      {"/api/betrieb/datenordner", {{"pfad", (dir / "neu").string()}},
       "Der Datenordner ist beim Start ausdrücklich vorgegeben (--data-dir) und lässt sich hier nicht ändern."},
  };
  for (const auto& f : faelle) EXPECT_EQ(s.post_json(f.pfad, f.body, 422)["detail"], f.satz) << f.pfad;
  EXPECT_TRUE(fs::exists(dir / "config.toml"));
  EXPECT_FALSE(config::load_settings(dir.path()).netz.freigabe());
  EXPECT_EQ(s.post_json("/api/betrieb/freigabe", {{"an", false}})["heimnetz"]["freigabe"], false);

  // The former re-evaluation's preview still answers, changing nothing.
  auto vorschau = s.get_json("/api/betrieb/verarbeitung/vorschau");
  EXPECT_EQ(vorschau["belege"], 0);

  // With an SMTP user and an empty field nothing is stored and nothing is there.
  s.post_json("/api/einstellungen/email", {{"email", {{"smtp_user", "ich@example.org"}}}});
  EXPECT_EQ(s.post_json("/api/betrieb/smtp-passwort", {{"passwort", ""}})["smtp_passwort_da"], false);

  // Case does not matter for the confirmation word.
  auto weg = s.post_json("/api/betrieb/alles-entfernen", {{"bestaetigung", " alles löschen "}});
  EXPECT_EQ(weg["eingerichtet"], false);
  EXPECT_FALSE(fs::exists(dir / "config.toml"));
}

}  // namespace
}  // namespace fendrel::web
