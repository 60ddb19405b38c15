// The mailbox routes against a real Dovecot on loopback.
#include <gtest/gtest.h>

#include <optional>

#include "api/api_server.hpp"
#include "cli/cli_hilfen.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/mailnachricht.hpp"
#include "support/mailserver.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::api {
namespace {

using util::Json;

// A data folder with one mail account "Buero" on a Dovecot of its own; the
// test delivers its messages, then starts the server.
class ApiPostfach : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::TestDovecot::da()) GTEST_SKIP() << "dovecot is not installed (scripts/install-deps)";
    dovecot.emplace();
    zert.emplace("SSL_CERT_FILE", dovecot->zertifikat().string());
    // The password goes to the encrypted file in the data folder.
    haupt.emplace("FENDREL_MASTER_PASSWORD", "haupt-geheim-123");
    test::cli::einrichten(dir.path(), "http://127.0.0.1:9");
    config::update_settings(dir.path(), [&](config::Settings& s) {
      config::MailAccount a;
      a.set_name("Buero");
      a.set_host("127.0.0.1");
      a.set_port(dovecot->port());
      a.set_user(dovecot->user());
      auto m = s.mail;
      m.set_accounts({a});
      m.set_enabled(true);
      s.mail = m;
    });
  }

  web::test_api::Server& starten() {
    {
      auto conn = db::connect(config::load_settings(dir.path()).db_path());
      fendrel::migrationsdienste::migrate(conn);
    }
    return server_.emplace(dir.path());
  }

  test::TempDir dir;
  std::optional<test::TestDovecot> dovecot;
  std::optional<test::Umgebungsvariable> zert, haupt;
  std::optional<web::test_api::Server> server_;
};

TEST_F(ApiPostfach, PasswordRulesAndFetchingNow) {
  dovecot->zustellen(test::test_mail("Rechnung", "a@lieferant.de", {{"R.pdf", "application/pdf", test::test_pdf(), ""}}));
  auto& server = starten();

  auto j = server.get_json("/api/postfach");
  ASSERT_EQ(j["konten"].size(), 1u);
  EXPECT_EQ(j["konten"][0]["zustand"], "ohne_zugang");
  EXPECT_EQ(j["regeln"][0]["nummer"], -1);
  EXPECT_EQ(server.post_json("/api/postfach/regel/-1/loeschen", Json::object(), 422)["detail"],
            "Diese Regel gibt es nicht.");
  EXPECT_EQ(server.post_json("/api/postfach/passwort", {{"konto", "Buero"}, {"passwort", ""}}, 422)["detail"],
            "Das Passwort ist leer.");
  j = server.post_json("/api/postfach/passwort", {{"konto", "Buero"}, {"passwort", dovecot->passwort()}});
  EXPECT_EQ(j["meldung"], "Passwort hinterlegt.");
  EXPECT_EQ(j["konten"][0]["passwort_da"], true);
  EXPECT_EQ(j.dump().find(dovecot->passwort()), std::string::npos);
  EXPECT_EQ(j["konten"][0]["zustand"], "ungetestet");

  j = server.post_json("/api/postfach/abrufen", Json::object());
  EXPECT_EQ(j["abruf"]["neu"], 1) << j["abruf"].dump();
  EXPECT_EQ(j["abruf"]["satz"],
            "1 Nachrichten gesehen, 1 passend: 1 neue Belege, 0 bereits bekannt. Die neuen Belege liegen bereit; "
            "ihre Verarbeitung wurde gestartet.");
  // With fetching on and no rule of its own, the broad rule was added first.
  ASSERT_EQ(j["regeln"].size(), 1u);
  EXPECT_EQ(j["regeln"][0]["nummer"], 0);
  EXPECT_EQ(j["regeln"][0]["name"], "Alle unterstützten Anhänge");
  EXPECT_EQ(j["konten"][0]["zustand"], "bereit");
  ASSERT_EQ(j["nachrichten"].size(), 1u);
  EXPECT_EQ(j["nachrichten"][0]["datei"], "R.pdf");
  EXPECT_EQ(j["abrufstand"][0]["letzte_uid"], 1);

  j = server.post_json("/api/postfach/regel", {{"absender", "lieferant.de"}, {"konto", "Buero"}});
  EXPECT_EQ(j["meldung"], "Regel hinzugefügt.");
  EXPECT_EQ(j["abrufstand"][0]["letzte_uid"], 0);
  EXPECT_EQ(j["regeln"][1]["name"], "Regel");
  j = server.post_json("/api/postfach/regel/1/loeschen", Json::object());
  EXPECT_EQ(j["regeln"].size(), 1u);

  // The message read fresh for the view, its HTML served under the policy.
  const auto id = j["nachrichten"][0]["id"].get<std::int64_t>();
  auto v = server.get_json("/api/postfach/nachricht/" + std::to_string(id));
  EXPECT_EQ(v["betreff"], "Rechnung");
  EXPECT_EQ(v["adresse"], "a@lieferant.de");
  EXPECT_NE(v["text"].get<std::string>().find("anbei die Unterlagen"), std::string::npos) << v.dump();
  ASSERT_EQ(v["belege"].size(), 1u);
  auto h = test::http_get(server.url("/api/postfach/nachricht/" + std::to_string(id) + "/html"));
  EXPECT_EQ(h.status, 200);
  server.get_json("/api/postfach/nachricht/999", 404);
  EXPECT_EQ(dovecot->flags().find("\\Seen"), std::string::npos);
}

// After a start the stored password is locked in the encrypted file until
// the master password is entered: the account says so instead of claiming
// that no password is stored, and the page is told to ask for it.
TEST_F(ApiPostfach, AStoredPasswordIsLockedUntilTheMasterPasswordIsEnteredAgain) {
  test::Umgebungsvariable bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  test::Umgebungsvariable lauf{"XDG_RUNTIME_DIR", nullptr};
  auto& server = starten();
  auto j = server.get_json("/api/postfach");
  EXPECT_EQ(j["gesperrt"], false) << "no encrypted file yet";
  EXPECT_EQ(j["konten"][0]["zustand"], "ohne_zugang");
  server.post_json("/api/postfach/passwort", {{"konto", "Buero"}, {"passwort", dovecot->passwort()}});
  ASSERT_TRUE(std::filesystem::exists(secrets::secrets_file(dir.path())));

  haupt.reset();  // as after a restart: the master password is known nowhere
  j = server.get_json("/api/postfach");
  EXPECT_EQ(j["gesperrt"], true);
  EXPECT_EQ(j["an"], true);
  EXPECT_EQ(j["konten"][0]["zustand"], "gesperrt");
  EXPECT_EQ(j["konten"][0]["passwort_da"], false);

  server.post_json("/api/hauptpasswort", {{"passwort", "haupt-geheim-123"}});
  j = server.get_json("/api/postfach");
  EXPECT_EQ(j["gesperrt"], false);
  EXPECT_EQ(j["konten"][0]["zustand"], "ungetestet");
  EXPECT_EQ(j["konten"][0]["passwort_da"], true);
  // the held password goes with the file, so that no later test finds it
  server.post_json("/api/hauptpasswort/vergessen", {{"bestaetigt", true}});
}

// A message the rule takes but that gives no document (an attachment of a
// kind never read, an empty one) is not fetched again: the fetch names it
// with each attachment's reason, the page's list marks it, and it stays unread.
TEST_F(ApiPostfach, AMessageNotTakenIsNamedWithItsReasonAndStaysUnread) {
  dovecot->zustellen(test::test_mail("Unterlagen", "a@lieferant.de",
                                    {{"belege.zip", "application/zip", std::string("PK\x03\x04rest", 8), ""},
                                     {"leer.pdf", "application/pdf", "", ""}}));
  dovecot->zustellen(test::test_mail("Rechnung", "a@lieferant.de", {{"R.pdf", "application/pdf", test::test_pdf(), ""}}));
  auto& server = starten();
  server.post_json("/api/postfach/passwort", {{"konto", "Buero"}, {"passwort", dovecot->passwort()}});

  auto j = server.post_json("/api/postfach/abrufen", Json::object());
  EXPECT_EQ(j["abruf"]["neu"], 1) << j["abruf"].dump();
  const auto satz = j["abruf"]["satz"].get<std::string>();
  EXPECT_NE(satz.find("2 Nachrichten gesehen, 2 passend: 1 neue Belege"), std::string::npos) << satz;
  EXPECT_NE(satz.find("Passend, aber kein Beleg übernommen: „Unterlagen“ (belege.zip ist keine Dateiart, die "
                      "fendrel liest, leer.pdf ist leer)."),
            std::string::npos)
      << satz;
  ASSERT_EQ(j["abruf"]["nachrichten"].size(), 2u);
  EXPECT_EQ(j["abruf"]["nachrichten"][0]["ergebnis"], "anhaenge");
  // The page's list holds the message without a document.
  int ohne_beleg = 0;
  for (const auto& n : j["nachrichten"]) ohne_beleg += n["beleg"].is_null() && n["anhaenge"] == 0 && n["betreff"] == "Unterlagen";
  EXPECT_EQ(ohne_beleg, 1) << j["nachrichten"].dump();
  EXPECT_EQ(dovecot->flags().find("\\Seen"), std::string::npos);
}

}  // namespace
}  // namespace fendrel::api
