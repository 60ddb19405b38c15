// The mail-accounts routes and the mailbox page's account routes against a
// real Dovecot and the recording SMTP server on loopback: the one-time
// take-over, saving with its checks, checking each function on its own,
// disconnecting, removing and choosing the send account.
#include <gtest/gtest.h>

#include "api/api_server.hpp"
#include "cli/cli_hilfen.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/mail/konten.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/fs.hpp"
#include "support/mailserver.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::api {
namespace {

using util::Json;
namespace fs = std::filesystem;

// Each test gets its own data folder and decides itself when the server starts, so configuration
// and environment can be prepared first. Members are destroyed in reverse order of declaration:
// the server goes before the master password variable and the folder it works on, so keep it
// declared last.
class EmailKonten : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Passwords go to the encrypted file in the data folder.
  test::Umgebungsvariable haupt{"FENDREL_MASTER_PASSWORD", "haupt-geheim-123"};
  // Empty until starten() runs; a test that uses the server earlier would dereference an empty
  // optional.
  std::optional<web::test_api::Server> server;

  void SetUp() override {
    // No model server is started for these tests; the address only completes the configuration.
    test::cli::einrichten(dir.path(), "http://127.0.0.1:9");
    auto conn = db::connect(config::load_settings(dir.path()).db_path());
    // The tables have to exist before a test writes to the database through a connection of its
    // own, as the status and fetch-state steps below do.
    fendrel::migrationsdienste::migrate(conn);
  }
  void starten() { server.emplace(dir.path()); }
  // Searches the accounts of a page's answer by name and returns a copy. A missing account is
  // recorded as a failure without ending the test; the null returned then makes the caller's
  // comparisons fail too.
  Json konto(const Json& seite, const std::string& name) {
    for (const auto& k : seite["konten"])
      if (k["name"] == name) return k;
    ADD_FAILURE() << "no account " << name << " in " << seite.dump();
    return nullptr;
  }
  // Reads the credential store directly instead of trusting the page's answer. IMAP passwords are
  // filed as "imap:" plus the account's name, SMTP passwords as "smtp:" plus the login user, so
  // accounts with the same SMTP user share one entry.
  std::optional<std::string> geheim(const std::string& name) {
    return secrets::get_secret(dir.path(), name);
  }
};

// Only the older SMTP fields are filled and no account exists, so the account in the first answer
// can only come from the take-over. It happens while the list is read, without a save.
TEST_F(EmailKonten, AnOlderSmtpAccessIsTakenOverOnceOnReading) {
  // Written before the server starts, so that the first read already finds the older access.
  config::update_settings(dir.path(), [](config::Settings& s) {
    auto e = s.email;
    e.set_smtp_host("smtp.example.org");
    e.set_smtp_user("buero@example.org");
    e.set_smtp_from("Anna Muster <buero@example.org>");
    s.email = e;
  });
  starten();
  auto j = server->get_json("/api/email-konten");
  ASSERT_EQ(j["konten"].size(), 1u);
  EXPECT_EQ(j["versand_konto"], "buero@example.org");
  const auto k = j["konten"][0];
  // The title is the display name in front of the angle brackets of smtp_from.
  EXPECT_EQ(k["titel"], "Anna Muster");
  EXPECT_EQ(k["empfang"], false);
  EXPECT_EQ(k["standard_versand"], true);
  // Only sending is listed because the account does not receive. No password was ever stored, so
  // the function is "ohne_zugang" rather than untested, and the account as a whole takes that
  // state.
  EXPECT_EQ(k["funktionen"], Json({{"versand", {{"zustand", "ohne_zugang"}, {"meldung", ""}}}}));
  EXPECT_EQ(k["zustand"], "ohne_zugang");
  // The marker in the configuration is what the test looks for as the sign of a finished
  // take-over. The whole file text is kept, so that any later write that changes it would show.
  const auto nach_erstem = util::read_file(dir / "config.toml");
  EXPECT_NE(nach_erstem.find("konten_uebernommen = true"), std::string::npos);
  server->get_json("/api/email-konten");
  EXPECT_EQ(util::read_file(dir / "config.toml"), nach_erstem) << "the second read writes nothing";
  const auto s = config::load_settings(dir.path());
  // The take-over copies: the older fields keep their values beside the new account.
  EXPECT_EQ(s.email.smtp_from(), "Anna Muster <buero@example.org>");
  EXPECT_EQ(s.email.smtp_host(), "smtp.example.org");
}

// Without a credential store and without the environment variable, the
// page sets the master password for the running program: before that a
// password is refused and nothing is saved; after it the account and its
// rule (with the start the form gave) are saved, the password only in the
// encrypted file. A wrong master password for an existing file is refused.
TEST_F(EmailKonten, TheMasterPasswordComesFromThePageAndStaysInMemory) {
  // Unsets the variable the fixture has set, for the length of this test.
  test::Umgebungsvariable ohne{"FENDREL_MASTER_PASSWORD", nullptr};
  // With neither the session bus nor the runtime folder named, no credential store is found, which
  // the page reports below as "schluesselbund" false. Otherwise the desktop of whoever runs the
  // test could change the outcome.
  test::Umgebungsvariable bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  test::Umgebungsvariable lauf{"XDG_RUNTIME_DIR", nullptr};
  starten();
  auto lage = server->get_json("/api/hauptpasswort");
  EXPECT_EQ(lage["gesetzt"], false);
  EXPECT_EQ(lage["datei"], false);
  EXPECT_EQ(lage["schluesselbund"], false);
  const Json neu = {{"adresse", "buero@example.org"}, {"empfang", true}, {"imap_host", "imap.example.org"},
                    {"passwort", "postfach-4711"}, {"ab", "2026-12-01"}};
  // The form itself is valid; the same one is accepted further down once a master password is set.
  // The refusal has to come before the account is written, or an account without its password
  // would be left behind.
  EXPECT_EQ(server->post_json("/api/email-konten/speichern", neu, 422)["detail"],
            "Kein Hauptpasswort gesetzt (FENDREL_MASTER_PASSWORD).");
  EXPECT_TRUE(config::load_settings(dir.path()).mail.accounts().empty());

  EXPECT_EQ(server->post_json("/api/hauptpasswort", {{"passwort", ""}}, 422)["detail"], "Bitte ein Hauptpasswort eingeben.");
  lage = server->post_json("/api/hauptpasswort", {{"passwort", "nur-im-speicher"}});
  EXPECT_EQ(lage["meldung"], "Hauptpasswort gesetzt. Es gilt, bis fendrel beendet wird.");
  EXPECT_EQ(lage["gesetzt"], true);
  server->post_json("/api/email-konten/speichern", neu);
  const auto s = config::load_settings(dir.path());
  ASSERT_EQ(s.mail.rules().size(), 1u);
  ASSERT_TRUE(s.mail.rules()[0].since());
  EXPECT_EQ(s.mail.rules()[0].since()->iso(), "2026-12-01");
  // The variable is still unset, so this read succeeds only because the master password given
  // through the page also holds for the test's own call.
  EXPECT_EQ(geheim("imap:" + s.mail.accounts()[0].name()), "postfach-4711");
  EXPECT_TRUE(fs::exists(secrets::secrets_file(dir.path())));
  // Searches the raw bytes of each regular file under the data folder, the configuration, the
  // database and the encrypted file included, for both passwords in plain text.
  for (const auto& datei : fs::recursive_directory_iterator(dir.path())) {
    if (!datei.is_regular_file()) continue;
    const auto inhalt = util::read_file(datei.path());
    EXPECT_EQ(inhalt.find("nur-im-speicher"), std::string::npos) << datei.path();
    EXPECT_EQ(inhalt.find("postfach-4711"), std::string::npos) << datei.path();
  }
  // The master password is set by now and the form carries no mail password, so the date alone
  // causes the refusal: "1.12." has no year and is not in the ISO form.
  EXPECT_EQ(server->post_json("/api/email-konten/speichern", {{"adresse", "x@example.org"}, {"empfang", true},
                                                              {"imap_host", "imap.example.org"}, {"ab", "1.12."}},
                              422)["detail"],
            "Das Datum, ab dem Belege abgeholt werden, ist ungültig (etwa 2026-01-31).");

  // The file exists now: only its password opens it.
  EXPECT_EQ(server->post_json("/api/hauptpasswort", {{"passwort", "falsch"}}, 422)["detail"],
            "Dieses Hauptpasswort öffnet zugangsdaten.zip nicht.");
  EXPECT_EQ(server->post_json("/api/hauptpasswort/aendern", {{"alt", "falsch"}, {"neu", "zwei"}}, 422)["detail"],
            "Das bisherige Hauptpasswort stimmt nicht.");
  // Changing the password keeps the contents: the stored mail password must still be readable
  // afterwards, now under the new master password.
  server->post_json("/api/hauptpasswort/aendern", {{"alt", "nur-im-speicher"}, {"neu", "zwei"}});
  EXPECT_EQ(geheim("imap:" + s.mail.accounts()[0].name()), "postfach-4711");
  // Forgetting deletes the encrypted file with the passwords in it, so it is refused without the
  // explicit confirmation. After it the file, the master password in memory and the stored mail
  // password are all gone.
  server->post_json("/api/hauptpasswort/vergessen", {}, 422);
  lage = server->post_json("/api/hauptpasswort/vergessen", {{"bestaetigt", true}});
  EXPECT_EQ(lage["datei"], false);
  EXPECT_EQ(lage["gesetzt"], false);
  EXPECT_FALSE(geheim("imap:" + s.mail.accounts()[0].name()));
}

// A value of another type than text is no password and no name: a number,
// a list or a control character would stand as some other text than the
// one typed. Each is refused with its sentence and changes nothing.
TEST_F(EmailKonten, AValueThatIsNoTextIsRefusedAsPasswordOrDeviceName) {
  // The fixture's master password has to be out of the way, so that "gesetzt" being false at the
  // end shows that none of the refused values was taken.
  test::Umgebungsvariable ohne{"FENDREL_MASTER_PASSWORD", nullptr};
  test::Umgebungsvariable bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  test::Umgebungsvariable lauf{"XDG_RUNTIME_DIR", nullptr};
  starten();
  const std::string PASSWORT = "Das Hauptpasswort muss Text sein, ohne Steuerzeichen.";
  const std::string NAME = "Der Name muss ein Text sein.";
  struct Fall {
    std::string pfad;
    Json body;
    std::string satz;
  };
  // The string with the zero byte is built with its length of 3; from the plain literal it would
  // end at the zero and arrive as the valid text "a". For the change route both fields are tried,
  // and the wrong type is named although there is no old password to compare with.
  const std::vector<Fall> faelle = {
      {"/api/hauptpasswort", {{"passwort", 123}}, PASSWORT},
      {"/api/hauptpasswort", {{"passwort", Json::array({"x"})}}, PASSWORT},
      {"/api/hauptpasswort", {{"passwort", std::string("a\0b", 3)}}, PASSWORT},
      {"/api/hauptpasswort", {{"passwort", "zeile\nzwei"}}, PASSWORT},
      {"/api/hauptpasswort/aendern", {{"alt", "x"}, {"neu", 123}}, PASSWORT},
      {"/api/hauptpasswort/aendern", {{"alt", Json::array({"x"})}, {"neu", "gut genug"}}, PASSWORT},
      {"/api/verbund/name", {{"name", Json::array({"x"})}}, NAME},
      {"/api/verbund/name", {{"name", 7}}, NAME},
      {"/api/verbund/name", {{"name", {{"x", 1}}}}, NAME},
  };
  // The configuration text and the device name are kept to show that no refused request changed
  // either.
  const auto vorher = util::read_file(dir / "config.toml");
  const auto name_vorher = verbund::selbst(dir.path()).name;
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.pfad + " " + f.body.dump());
    EXPECT_EQ(server->post_json(f.pfad, f.body, 422)["detail"], f.satz);
  }
  EXPECT_EQ(server->get_json("/api/hauptpasswort")["gesetzt"], false);
  EXPECT_EQ(util::read_file(dir / "config.toml"), vorher);
  EXPECT_EQ(verbund::selbst(dir.path()).name, name_vorher);
  // A name that is text is taken, trimmed.
  EXPECT_EQ(server->post_json("/api/verbund/name", {{"name", "  Laptop Büro "}})["meldung"], "Name gemerkt.");
  EXPECT_EQ(verbund::selbst(dir.path()).name, "Laptop Büro");
}

TEST_F(EmailKonten, SavingChecksTheFormAndNamesNewAccountsUniquely) {
  starten();
  struct Fall {
    Json body;
    std::string satz;
  };
  const Json gut = {{"adresse", "buero@example.org"}, {"empfang", true}, {"imap_host", "imap.example.org"}};
  // Builds a form from the valid one with some keys replaced, so that a case differs from an
  // accepted form only in what it names and its sentence cannot come from another field.
  auto mit = [&](Json aenderung) {
    auto b = gut;
    b.update(aenderung);
    return b;
  };
  // An empty SMTP host is put into the sentence as it is, hence the two spaces in a row. The last
  // case shows that a form with "name" edits an existing account: an unknown name is refused and
  // does not create one.
  const std::vector<Fall> faelle = {
      {mit({{"adresse", "kein at"}}), "Bitte eine gültige E-Mail-Adresse angeben."},
      {mit({{"adresse", "a b@example.org"}}), "Bitte eine gültige E-Mail-Adresse angeben."},
      {mit({{"empfang", false}}), "Ein Konto dient dem Empfang, dem Versand oder beidem."},
      {mit({{"imap_host", "imap..example.org"}}),
       "Der IMAP-Server imap..example.org ist ungültig, etwa imap.example.org."},
      {mit({{"imap_port", "70000"}}), "Der Port muss eine Zahl zwischen 1 und 65535 sein."},
      {mit({{"versand", true}, {"smtp_host", ""}}), "Der SMTP-Server  ist ungültig, etwa smtp.example.org."},
      {mit({{"name", "Gibt es nicht"}}), "Dieses Konto gibt es nicht: Gibt es nicht"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.body.dump());
    EXPECT_EQ(server->post_json("/api/email-konten/speichern", f.body, 422)["detail"], f.satz);
  }
  EXPECT_TRUE(config::load_settings(dir.path()).mail.accounts().empty()) << "a refusal stores nothing";

  auto j = server->post_json("/api/email-konten/speichern", mit({{"passwort", "imap-geheim"}}));
  EXPECT_EQ(j["meldung"], "Konto buero@example.org angelegt.");
  // The answer tells only that a password is there, through "passwort_da", and never repeats it.
  EXPECT_EQ(j.dump().find("imap-geheim"), std::string::npos);
  EXPECT_EQ(konto(j, "buero@example.org")["passwort_da"], true);
  // The form named no IMAP user, so the address serves as one.
  EXPECT_EQ(konto(j, "buero@example.org")["imap_benutzer"], "buero@example.org");
  auto s = config::load_settings(dir.path());
  EXPECT_TRUE(s.mail.enabled());
  // The first receiving account also switches fetching on and brings a rule of its own for the
  // inbox, so documents are collected without further setup. The form gave no start date, yet the
  // rule has one.
  ASSERT_EQ(s.mail.rules().size(), 1u);
  EXPECT_EQ(s.mail.rules()[0].name(), "Alle Belege");
  EXPECT_EQ(s.mail.rules()[0].account(), "buero@example.org");
  EXPECT_EQ(s.mail.rules()[0].folder(), "INBOX");
  EXPECT_TRUE(s.mail.rules()[0].belege_erkennen());
  EXPECT_TRUE(s.mail.rules()[0].since().has_value());
  EXPECT_EQ(util::read_file(dir / "config.toml").find("imap-geheim"), std::string::npos);
  EXPECT_EQ(geheim("imap:buero@example.org"), "imap-geheim");

  // Upper and lower case do not make a different name: the second account keeps its spelling but
  // gets the suffix "(2)". The names must differ because the stored password and the rule refer to
  // the account by name.
  j = server->post_json("/api/email-konten/speichern", mit({{"adresse", "BUERO@example.org"}}));
  EXPECT_EQ(j["konten"][1]["name"], "BUERO@example.org (2)");

  // Saving with an empty password keeps it; a new port makes receiving untested again.
  auto c = db::connect(config::load_settings(dir.path()).db_path());
  // No mail server runs in this test, so a successful check is written straight into the database;
  // the page shows the stored "ok" as "verbunden".
  mail::status_setzen(c, "buero@example.org", mail::EMPFANG, "ok");
  j = server->get_json("/api/email-konten");
  EXPECT_EQ(konto(j, "buero@example.org")["funktionen"]["empfang"]["zustand"], "verbunden");
  // Giving the name turns the save into an edit. The form has no password field at all, which
  // counts like an empty one, and port 994 makes the earlier check worthless.
  j = server->post_json("/api/email-konten/speichern", mit({{"name", "buero@example.org"}, {"imap_port", "994"}}));
  EXPECT_EQ(j["meldung"], "Konto buero@example.org gespeichert.");
  EXPECT_EQ(konto(j, "buero@example.org")["funktionen"]["empfang"]["zustand"], "ungeprueft");
  EXPECT_EQ(geheim("imap:buero@example.org"), "imap-geheim");
}

TEST_F(EmailKonten, EachFunctionIsCheckedOnItsOwnAndCanBeDisconnected) {
  if (!test::TestDovecot::da()) GTEST_SKIP() << "dovecot is not installed (scripts/install-deps)";
  test::TestDovecot dovecot;
  // Both servers share the user name but not the password, so receiving and sending can succeed or
  // fail independently of each other.
  test::TestSmtp smtp("starttls", dovecot.user(), "smtp-geheim");
  // One file with both self-signed certificates.
  util::write_atomic(dir / "ca.pem", util::read_file(dovecot.zertifikat()) + util::read_file(smtp.zertifikat()));
  // The variable names a single file, which is why the two certificates were joined.
  test::Umgebungsvariable zert("SSL_CERT_FILE", (dir / "ca.pem").string());
  starten();
  // The SMTP password is wrong on purpose while the IMAP one is right, so that the first check
  // gives a mixed result.
  const Json form = {{"adresse", "buero@example.org"},
                     {"anzeigename", "Büro"},
                     {"empfang", true},
                     {"versand", true},
                     {"imap_host", "127.0.0.1"},
                     {"imap_port", std::to_string(dovecot.port())},
                     {"imap_benutzer", dovecot.user()},
                     {"smtp_host", "127.0.0.1"},
                     {"smtp_port", std::to_string(smtp.port())},
                     {"smtp_benutzer", dovecot.user()},
                     {"passwort", dovecot.passwort()},
                     {"smtp_passwort", "falsch"}};
  auto j = server->post_json("/api/email-konten/speichern", form);
  EXPECT_EQ(j["versand_konto"], "buero@example.org") << "the only sender is mirrored";
  EXPECT_EQ(config::load_settings(dir.path()).email.smtp_from(), "Büro <buero@example.org>");

  // A failed function is a result and not a refused request: the answer carries
  // "pruefung_fehlerhaft" and a sentence for each function.
  j = server->post_json("/api/email-konten/pruefen", {{"name", "buero@example.org"}});
  EXPECT_EQ(j["pruefung_fehlerhaft"], true);
  EXPECT_EQ(j["meldung"],
            "Büro: Empfang funktioniert. Versand: Der Mailserver 127.0.0.1 lehnt Benutzer oder Passwort ab. Viele "
            "Anbieter verlangen ein eigenes App-Passwort.");
  auto k = konto(j, "buero@example.org");
  EXPECT_EQ(k["funktionen"]["empfang"]["zustand"], "verbunden");
  EXPECT_EQ(k["funktionen"]["versand"]["zustand"], "fehler");
  EXPECT_TRUE(k["funktionen"]["versand"].contains("geprueft_am"));
  // One failed function is enough to put the whole account in the error state, although receiving
  // works.
  EXPECT_EQ(k["zustand"], "fehler");

  // The empty password keeps the stored IMAP one, which the second check depends on; the corrected
  // SMTP password sets sending back to untested.
  auto korrigiert = form;
  korrigiert["name"] = "buero@example.org";
  korrigiert["passwort"] = "";
  korrigiert["smtp_passwort"] = "smtp-geheim";
  j = server->post_json("/api/email-konten/speichern", korrigiert);
  EXPECT_EQ(konto(j, "buero@example.org")["funktionen"]["versand"]["zustand"], "ungeprueft");
  j = server->post_json("/api/email-konten/pruefen", {{"name", "buero@example.org"}});
  EXPECT_EQ(j["meldung"], "Büro: Empfang funktioniert. Versand funktioniert.");
  EXPECT_EQ(j["pruefung_fehlerhaft"], false);
  EXPECT_EQ(konto(j, "buero@example.org")["zustand"], "verbunden");
  EXPECT_TRUE(smtp.nachrichten().empty()) << "a check sends nothing";
  // The check must not mark mail as read either, so the mailbox may not show the seen flag.
  EXPECT_EQ(dovecot.flags().find("\\Seen"), std::string::npos);

  // Disconnecting deletes both passwords but keeps the account with its servers, so connecting
  // again needs the password typed anew. Saving it then leads from "getrennt" to "ungeprueft", not
  // straight to connected.
  j = server->post_json("/api/email-konten/trennen", {{"name", "buero@example.org"}});
  EXPECT_EQ(j["meldung"], "Getrennt. Das Konto bleibt eingetragen und lässt sich wieder verbinden.");
  k = konto(j, "buero@example.org");
  EXPECT_EQ(k["funktionen"]["empfang"]["zustand"], "getrennt");
  EXPECT_EQ(k["funktionen"]["versand"]["zustand"], "getrennt");
  EXPECT_FALSE(geheim("imap:buero@example.org"));
  EXPECT_FALSE(geheim("smtp:" + dovecot.user()));
  korrigiert["passwort"] = dovecot.passwort();
  j = server->post_json("/api/email-konten/speichern", korrigiert);
  EXPECT_EQ(konto(j, "buero@example.org")["funktionen"]["empfang"]["zustand"], "ungeprueft");
}

TEST_F(EmailKonten, RemovingMovesTheSendAccountAndKeepsASharedSmtpPassword) {
  starten();
  // Both accounts log in as "team" and therefore share the entry "smtp:team". Each asks to be the
  // send account, so the one saved last gets it.
  auto sender = [](const std::string& adresse) {
    return Json{{"adresse", adresse},      {"versand", true},          {"smtp_host", "smtp.example.org"},
                {"smtp_benutzer", "team"}, {"smtp_passwort", "geteilt"}, {"standard_versand", true}};
  };
  server->post_json("/api/email-konten/speichern", sender("a@example.org"));
  auto j = server->post_json("/api/email-konten/speichern", sender("b@example.org"));
  EXPECT_EQ(j["versand_konto"], "b@example.org");
  EXPECT_EQ(server->post_json("/api/email-konten/versand", {{"name", "a@example.org"}})["meldung"],
            "Das Monatspaket geht künftig über a@example.org.");
  // The account just chosen for sending is removed; the remaining sender takes its place, and the
  // older SMTP fields follow it.
  j = server->post_json("/api/email-konten/entfernen", {{"name", "a@example.org"}});
  EXPECT_EQ(j["meldung"], "Konto entfernt. Bereits importierte Belege bleiben erhalten.");
  EXPECT_EQ(j["versand_konto"], "b@example.org");
  EXPECT_EQ(config::load_settings(dir.path()).email.smtp_from(), "b@example.org");
  EXPECT_EQ(geheim("smtp:team"), "geteilt") << "b still sends with it";
  // With the last sender gone nobody needs the shared password, so it is deleted, and the send
  // account and the older fields become empty.
  j = server->post_json("/api/email-konten/entfernen", {{"name", "b@example.org"}});
  EXPECT_EQ(j["versand_konto"], "");
  EXPECT_FALSE(geheim("smtp:team"));
  const auto s = config::load_settings(dir.path());
  // The joined text is empty only if both fields are.
  EXPECT_EQ(s.email.smtp_host() + s.email.smtp_from(), "");

  server->post_json("/api/email-konten/speichern",
                    {{"adresse", "nur@example.org"}, {"empfang", true}, {"imap_host", "imap.example.org"}});
  EXPECT_EQ(server->post_json("/api/email-konten/versand", {{"name", "nur@example.org"}}, 422)["detail"],
            "Dieses Konto ist nicht für den Versand eingerichtet.");
}

TEST_F(EmailKonten, TheMailboxPageSavesTestsAndRemovesAPasswordAccount) {
  starten();
  struct Fall {
    Json body;
    std::string satz;
  };
  // The missing fields are named together in one sentence, not one per attempt. Port "0" lies just
  // below the allowed range, and "abc" is no number at all.
  const std::vector<Fall> faelle = {
      {{{"host", "imap.example.org"}}, "Für das Konto fehlt noch: Name, Benutzer."},
      {{{"name", "B"}, {"host", "imap example.org"}, {"benutzer", "b"}},
       "Der Servername imap example.org ist ungültig, etwa imap.example.org."},
      {{{"name", "B"}, {"host", ".imap.org"}, {"benutzer", "b"}},
       "Der Servername .imap.org ist ungültig, etwa imap.example.org."},
      {{{"name", "B"}, {"host", "imap.org"}, {"benutzer", "b"}, {"port", "0"}},
       "Der Port muss eine Zahl zwischen 1 und 65535 sein, meist 993."},
      {{{"name", "B"}, {"host", "imap.org"}, {"benutzer", "b"}, {"port", "abc"}},
       "Der Port muss eine Zahl zwischen 1 und 65535 sein, meist 993."},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.body.dump());
    EXPECT_EQ(server->post_json("/api/postfach/konto", f.body, 422)["detail"], f.satz);
  }
  // A form without any account field is not an incomplete account: only the settings are saved,
  // and fetching stays off because "an" is missing.
  auto j = server->post_json("/api/postfach/konto", Json::object());
  EXPECT_EQ(j["meldung"], "Einstellungen gespeichert.");
  EXPECT_EQ(j["an"], false);

  // No port is given, so 993 is stored; the folder text is split at the comma and the parts are
  // trimmed.
  j = server->post_json("/api/postfach/konto",
                        {{"name", "Buero"}, {"host", "127.0.0.1"}, {"benutzer", "tester"}, {"an", true},
                         {"ordner", "INBOX, Rechnungen"}});
  EXPECT_EQ(j["meldung"],
            "Konto gespeichert, aber noch nicht verbunden. Nächster Schritt: unten das App-Passwort hinterlegen und "
            "die Verbindung testen.");
  ASSERT_EQ(j["konten"].size(), 1u);
  EXPECT_EQ(j["konten"][0]["port"], 993);
  EXPECT_EQ(j["konten"][0]["ordner"], Json({"INBOX", "Rechnungen"}));
  EXPECT_EQ(server->post_json("/api/postfach/konto/testen", {{"name", "Buero"}}, 422)["detail"],
            "Für Buero ist noch kein Zugang hinterlegt.");
  // Saving the receiving side again keeps what the account does for sending.
  config::update_settings(dir.path(), [](config::Settings& e) {
    auto m = e.mail;
    auto konten = m.accounts();
    konten[0].set_versand(true);
    konten[0].set_smtp_host("smtp.example.org");
    m.set_accounts(konten);
    e.mail = m;
  });
  // The same name updates the account in place: the new host is taken, there is still one account,
  // and its sending side is untouched.
  server->post_json("/api/postfach/konto", {{"name", "Buero"}, {"host", "127.0.0.2"}, {"benutzer", "tester"}, {"an", true}});
  const auto gespeichert = config::load_settings(dir.path()).mail.accounts();
  ASSERT_EQ(gespeichert.size(), 1u);
  EXPECT_EQ(gespeichert[0].host(), "127.0.0.2");
  EXPECT_TRUE(gespeichert[0].versand());
  EXPECT_EQ(gespeichert[0].smtp_host(), "smtp.example.org");

  // Only this part needs Dovecot, so it is left out where Dovecot is missing instead of skipping
  // the whole test; the removal below works either way.
  if (test::TestDovecot::da()) {
    test::TestDovecot dovecot;
    test::Umgebungsvariable zert("SSL_CERT_FILE", dovecot.zertifikat().string());
    server->post_json("/api/postfach/konto", {{"name", "Buero"},
                                              {"host", "127.0.0.1"},
                                              {"port", std::to_string(dovecot.port())},
                                              {"benutzer", dovecot.user()},
                                              {"an", true}});
    server->post_json("/api/postfach/passwort", {{"konto", "Buero"}, {"passwort", "falsch"}});
    const auto nein = server->post_json("/api/postfach/konto/testen", {{"name", "Buero"}}, 422);
    // Only the server's address is looked for in the message, not the whole wording.
    EXPECT_NE(nein["detail"].get<std::string>().find("127.0.0.1"), std::string::npos) << nein.dump();
    server->post_json("/api/postfach/passwort", {{"konto", "Buero"}, {"passwort", dovecot.passwort()}});
    j = server->post_json("/api/postfach/konto/testen", {{"name", "Buero"}});
    EXPECT_EQ(j["meldung"], "Verbindung zu Buero funktioniert, Ordner lesbar: INBOX.");
  }

  auto c = db::connect(config::load_settings(dir.path()).db_path());
  // A fetch state as a finished fetch would leave it, so that removing the account has something
  // to delete. It is committed so that the server's own connection can see it.
  db::save_imap_state(c, "Buero", "INBOX", 1, 5, std::nullopt);
  c.commit();
  j = server->post_json("/api/postfach/konto/entfernen", {{"name", "Buero"}});
  EXPECT_EQ(j["meldung"], "Konto getrennt und lokale Abrufdaten gelöscht. Bereits importierte Belege bleiben erhalten.");
  EXPECT_TRUE(j["konten"].empty());
  EXPECT_TRUE(j["abrufstand"].empty());
  EXPECT_EQ(j["an"], false);
  EXPECT_FALSE(geheim("imap:Buero"));
  // Removing the account a second time is refused, which also shows that the first removal really
  // took it out.
  EXPECT_EQ(server->post_json("/api/postfach/konto/entfernen", {{"name", "Buero"}}, 422)["detail"],
            "Dieses Konto gibt es nicht: Buero");
}

}  // namespace
}  // namespace fendrel::api
