// The list actions of the settings page against a live server: each answers
// the whole new state, refusals are one sentence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "api_server.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/web/http_server.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

using web::test_api::Server;
using util::Json;

// GoogleTest builds a new fixture for every test, so each one starts with its own directory and
// server and sees nothing of the lists another test has changed.
class ApiListen : public ::testing::Test {
 protected:
  // The settings file is in place before the server is built on the same directory.
  ApiListen() {
    util::write_atomic(dir_ / "config.toml", "[netz]\nport = 8000\n");
    server_ = std::make_unique<Server>(dir_.path());
  }
  // Declared before server_, so it is destroyed after it: the directory outlives the server that
  // works in it.
  test::TempDir dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(ApiListen, PersonsKeepTheDefaultFirstAndRefuseIncompleteActions) {
  auto& s = *server_;
  // Variants arrive as one text with one per line. Blank lines drop out and each line is trimmed,
  // so this input becomes the two entries "Z. Muster" and "Zora M.".
  s.post_json("/api/personen/anlegen", {{"name", "Zora"}, {"varianten", "Z. Muster\n\n  Zora M. "}});
  // Anna is added second but as the default, which puts her at index 0 and moves Zora to index 1.
  // Her name is stored trimmed with inner runs of spaces reduced to one, and the duplicate check
  // further down is made against that form.
  auto a = s.post_json("/api/personen/anlegen", {{"name", "  Anna   Muster "}, {"vorgabe", true}});
  ASSERT_EQ(a["personen"].size(), 2u);
  EXPECT_EQ(a["personen"][0]["name"], "Anna Muster");
  EXPECT_EQ(a["personen"][0]["vorgabe"], true);
  EXPECT_EQ(a["personen"][1]["varianten"], Json::array({"Z. Muster", "Zora M."}));
  EXPECT_EQ(s.post_json("/api/personen/anlegen", {{"name", "Anna Muster"}}, 422)["detail"], "„Anna Muster“ gibt es schon.");

  const auto zora = a["personen"][1]["id"];
  // Only the note is sent. Name and both variants must survive, so a field left out means
  // unchanged, not emptied.
  auto b = s.post_json("/api/personen/aendern", {{"id", zora}, {"notiz", "Tochter"}});
  EXPECT_EQ(b["personen"][1]["name"], "Zora");
  EXPECT_EQ(b["personen"][1]["notiz"], "Tochter");
  EXPECT_EQ(b["personen"][1]["varianten"].size(), 2u);

  // Leaving out the id clears the default for everyone. An id of the wrong type is refused
  // instead, as the table below checks with true.
  auto c = s.post_json("/api/personen/vorgabe", Json::object());
  for (const auto& p : c["personen"]) EXPECT_EQ(p["vorgabe"], false);
  s.post_json("/api/personen/loeschen", {{"id", zora}});
  EXPECT_EQ(s.post_json("/api/personen/vorgabe", {{"id", zora}}, 422)["detail"], "Diese Person gibt es nicht.");

  // One refused call: aktion completes the path, satz is the exact sentence expected in detail.
  struct Fall {
    std::string aktion;
    Json body;
    std::string satz;
  };
  // The first case names an id but no field to change and is refused as incomplete, not as an
  // unknown person.
  for (const auto& f : std::vector<Fall>{{"aendern", {{"id", "x"}}, "Die Angaben sind unvollständig."},
                                         {"loeschen", Json::object(), "Die Angaben sind unvollständig."},
                                         {"vorgabe", {{"id", true}}, "Die Angaben sind unvollständig."},
                                         {"umtaufen", Json::object(), "Unbekannte Aktion: umtaufen"}})
    EXPECT_EQ(s.post_json("/api/personen/" + f.aktion, f.body, 422)["detail"], f.satz) << f.aktion;
}

TEST_F(ApiListen, OwnDocumentTypesGetUniqueIdsAndFixedOnesStayFixed) {
  auto& s = *server_;
  auto a = s.get_json("/api/belegtypen");
  // The fixed types fill indexes 0 to 6, so own types begin at index 7.
  ASSERT_EQ(a["typen"].size(), 7u);
  EXPECT_EQ(a["typen"][0]["kennung"], "INCOMING_INVOICE");
  EXPECT_EQ(a["richtungen"][2]["kennung"], "KEINE");

  s.post_json("/api/belegtypen/anlegen", {{"name", "Bewirtung"}});
  // The name differs from the first, but the exclamation mark does not reach the id. Both would be
  // EIGEN_BEWIRTUNG, so the second gets the suffix _2.
  auto b = s.post_json("/api/belegtypen/anlegen", {{"name", "Bewirtung!"}, {"richtung", "KEINE"}});
  ASSERT_EQ(b["typen"].size(), 9u);
  EXPECT_EQ(b["typen"][7]["kennung"], "EIGEN_BEWIRTUNG");
  EXPECT_EQ(b["typen"][8]["kennung"], "EIGEN_BEWIRTUNG_2");
  EXPECT_EQ(b["typen"][8]["richtung"], "KEINE");

  // The sentence repeats the name as it was typed, in lower case.
  EXPECT_EQ(s.post_json("/api/belegtypen/anlegen", {{"name", "eingangsrechnungen"}}, 422)["detail"],
            "„eingangsrechnungen“ gibt es schon als festen Typ.");
  EXPECT_EQ(s.post_json("/api/belegtypen/umbenennen", {{"kennung", "RECEIPT"}, {"name", "Bons"}}, 422)["detail"],
            "Diesen Belegtyp gibt es nicht.");
  EXPECT_EQ(s.post_json("/api/belegtypen/loeschen", Json::object(), 422)["detail"], "Die Angaben sind unvollständig.");
  EXPECT_EQ(s.post_json("/api/belegtypen/loeschen", {{"kennung", "EIGEN_BEWIRTUNG_2"}})["typen"].size(), 8u);
}

TEST_F(ApiListen, TaxStatusHistoryAndThresholdNotices) {
  auto& s = *server_;
  // Refused before any status is set; the history checked below holds only the two later entries.
  EXPECT_EQ(s.post_json("/api/steuerstatus", {{"gewinnermittlung", "schaetzung"}}, 422)["detail"],
            "Unbekannte Gewinnermittlung.");
  s.post_json("/api/steuerstatus", {{"steuerstatus", "kleinunternehmer"}, {"seit", "2024-01-01"}});
  auto a = s.post_json("/api/steuerstatus", {{"steuerstatus", "regelbesteuerung"}, {"seit", "2025-03-01"}, {"gewinnermittlung", "euer"}});
  EXPECT_EQ(a["verlauf"], Json::array({{{"ab", "2024-01-01"}, {"status", "kleinunternehmer"}},
                                       {{"ab", "2025-03-01"}, {"status", "regelbesteuerung"}}}));
  EXPECT_EQ(a["gewinnermittlung"], "euer");
  // The new date is later than the first entry but earlier than the last, 2025-03-01. Only the
  // last one counts, and the sentence shows it in German notation.
  auto falsch = s.post_json("/api/steuerstatus", {{"steuerstatus", "kleinunternehmer"}, {"seit", "2025-01-01"}}, 422);
  EXPECT_EQ(falsch["detail"], "Ein Wechsel muss nach dem letzten Eintrag liegen, dem 01.03.2025.");

  // A refused request dismisses none of its keys, not even those before the refused one.
  auto q = s.post_json("/api/steuergrenzen/quittieren", {{"schluessel", Json::array({"steuergrenze-a", "ordner"})}}, 422);
  EXPECT_EQ(q["detail"], "Das ist kein Grenzhinweis.");
  // A notice that has nothing to do with tax thresholds, dismissed to show at the end that it
  // stays dismissed.
  s.post_json("/api/hinweise/aus", {{"id", "ordner-erklaerung"}});
  s.post_json("/api/steuergrenzen/quittieren", {{"schluessel", Json::array({"steuergrenze-b"})}, {"nie_wieder", true}});
  // Read back from disk, so this checks what was saved. The key steuergrenze-a from the refused
  // request must not appear.
  auto g = config::load_settings(dir_.path());
  EXPECT_EQ(g.oberflaeche.ausgeblendete_hinweise(),
            (std::vector<std::string>{"ordner-erklaerung", "steuergrenze-b"}));
  EXPECT_TRUE(g.profil.grenzhinweise_aus());

  // Switching the notices back on also forgets the dismissed threshold keys: steuergrenze-b goes,
  // ordner-erklaerung stays.
  auto b = s.post_json("/api/steuerstatus", {{"grenzhinweise", true}});
  EXPECT_EQ(b["grenzhinweise"], true);
  EXPECT_EQ(config::load_settings(dir_.path()).oberflaeche.ausgeblendete_hinweise(),
            std::vector<std::string>{"ordner-erklaerung"});
}

TEST_F(ApiListen, ConnectWithoutPairing) {
  auto& s = *server_;
  // Disconnecting without a pairing is not an error; it answers the unpaired state.
  auto a = s.post_json("/api/connect/trennen", Json::object());
  EXPECT_EQ(a["gekoppelt"], false);
  EXPECT_EQ(a["dienst"], config::load_settings(dir_.path()).connect.dienst());
  EXPECT_EQ(s.post_json("/api/connect/koppeln", {{"code", "  "}}, 422)["detail"], "Bitte den Kopplungscode eingeben.");
  EXPECT_EQ(s.post_json("/api/connect/loesen", Json::object(), 422)["detail"], "Diese Aktion gibt es nicht: loesen");
}

// A code redeemed through the route: the settings file gains the mailbox, the
// answer the state, and neither carries the password.
TEST_F(ApiListen, ConnectPairsThroughTheServiceAndDisconnects) {
  int aufrufe = 0;
  HttpServer dienst([&aufrufe](Request& q) {
    if (q.method != "POST" || q.path != "/api/connect/koppeln") return Response::json({}, 404);
    ++aufrufe;
    // The comparison is exact, so " AB   12 " is accepted below only because the route tidies the
    // spaces before passing the code on.
    if (Json::parse(q.body)["code"] != "AB 12") return Response::json({{"text", "Unbekannter Code."}}, 404);
    return Response::json({{"kennung", "c-1"},
                           {"adresse", "c-1@connect.example"},
                           {"passwort", "streng-geheim"},
                           {"smtp", "smtp.connect.example"},
                           {"tunnel", {{"host", "t1.tunnel.example"}, {"token", "tok-geheim"}}},
                           {"bezahlt_bis", "2027-01-31"}});
  });
  // Port 0 lets the system choose a free port, which must be bound before it can be written into
  // the settings. A failure here leaves the test before the thread exists; a std::thread destroyed
  // unjoined would end the program.
  ASSERT_TRUE(dienst.binden("127.0.0.1", 0));
  std::thread faden([&dienst] { dienst.bedienen(); });
  // The value is copied because setenv may invalidate the pointer from getenv. nullopt keeps "not
  // set" apart from "set but empty" for the restore at the end.
  const char* alt = std::getenv("FENDREL_MASTER_PASSWORD");
  const std::optional<std::string> altwert = alt ? std::optional<std::string>(alt) : std::nullopt;
  ::setenv("FENDREL_MASTER_PASSWORD", "test-hauptpasswort", 1);
  // Replaces the whole file while the server is already running, so the pairing has to pick up the
  // service address from the new content.
  util::write_atomic(dir_ / "config.toml", "[netz]\nport = 8000\n[connect]\ndienst = \"http://127.0.0.1:" +
                                               std::to_string(dienst.port()) + "\"\n");
  auto& s = *server_;

  // Uses post rather than post_json to get the raw status and body. The service's 404 reaches the
  // page as 422 with its text as detail.
  auto falsch = s.post("/api/connect/koppeln", Json{{"code", "XY"}}.dump());
  EXPECT_EQ(falsch.status, 422);
  EXPECT_EQ(Json::parse(falsch.body)["detail"], "Unbekannter Code.");
  auto a = s.post("/api/connect/koppeln", Json{{"code", " AB   12 "}}.dump());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(aufrufe, 2);
  // Password and token both contain "geheim", so one search covers both, here and in the settings
  // file.
  EXPECT_EQ(a.body.find("geheim"), std::string::npos);
  auto j = Json::parse(a.body);
  EXPECT_EQ(j["gekoppelt"], true);
  EXPECT_EQ(j["adresse"], "c-1@connect.example");
  EXPECT_EQ(j["versand"], true);
  EXPECT_EQ(j["postfach_aktiv"], true);
  EXPECT_EQ(s.get_json("/api/connect"), j);
  const auto toml = util::read_file(dir_ / "config.toml");
  EXPECT_EQ(toml.find("geheim"), std::string::npos);
  const auto g = config::load_settings(dir_.path());
  EXPECT_EQ(g.mail.accounts().size(), 1u);
  for (const auto& k : g.mail.accounts()) EXPECT_EQ(k.host(), "mail.connect.fendrel.example");
  EXPECT_EQ(secrets::get_secret(dir_.path(), "imap:Connect"), "streng-geheim");

  auto b = s.post_json("/api/connect/trennen", Json::object());
  EXPECT_EQ(b["gekoppelt"], false);
  EXPECT_EQ(b["postfach_aktiv"], false);
  EXPECT_EQ(aufrufe, 2);
  // Disconnecting removes the mailbox from the settings and the token from the stored secrets.
  EXPECT_TRUE(config::load_settings(dir_.path()).mail.accounts().empty());
  EXPECT_EQ(secrets::get_secret(dir_.path(), "connect:token"), std::nullopt);

  if (altwert) ::setenv("FENDREL_MASTER_PASSWORD", altwert->c_str(), 1);
  else ::unsetenv("FENDREL_MASTER_PASSWORD");
  // Stop first, then join: the thread ends only once bedienen returns.
  dienst.stoppen();
  faden.join();
}

}  // namespace
}  // namespace fendrel::api
