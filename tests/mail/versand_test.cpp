// Sending mail and the monthly package to a real SMTP server on loopback
// that requires TLS and a login.
#include "fendrel/mail/versand.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fendrel/core/secrets.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/mail/mime.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/mailserver.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::mail {
namespace {

namespace fs = std::filesystem;

// Fixture that pairs a TestSmtp server with settings pointing at it. A test calls starten first:
// until then server_ and the overrides are empty and settings_ has no data folder, so oeffnen
// would have no proper database path.
class VersandTest : public ::testing::Test {
 protected:
  // The same modus goes to the server and into the mail settings, so both ends agree on how TLS
  // begins. SSL_CERT_FILE makes the client accept the server's own certificate, and the password
  // is handed over in the variable whose name is derived from the account.
  void starten(const std::string& modus) {
    server_ = std::make_unique<test::TestSmtp>(modus);
    zert_.emplace("SSL_CERT_FILE", server_->zertifikat().string());
    pw_.emplace(secrets::env_var_name("smtp:sender@example.org").c_str(), "smtp-geheim");
    settings_ = config::load_settings(dir_.path());
    settings_.data_dir = dir_.path();
    settings_.ensure_dirs();
    auto e = settings_.email;
    e.set_to_name("Steuerbüro Beispiel");
    e.set_to_address("kanzlei@example.org");
    e.set_smtp_host("127.0.0.1");
    e.set_smtp_port(server_->port());
    e.set_smtp_user("sender@example.org");
    e.set_smtp_from("Anna Muster <sender@example.org>");
    e.set_smtp_verschluesselung(modus);
    settings_.email = e;
  }
  // Makes a package of exactly groesse bytes. Ten bytes are written and resize_file fills up the
  // rest, so paket(100) ends in 90 zero bytes. The inner braces close the stream first; a later
  // flush could otherwise write after the resize.
  fs::path paket(std::uintmax_t groesse) {
    const auto p = dir_ / "Belege_2026-03.zip";
    { std::ofstream f(p, std::ios::binary); f << "PK\x03\x04 paket"; }
    fs::resize_file(p, groesse);
    return p;
  }
  // The migration creates the tables that the mail log is written to and read from, so it has to
  // run before the first send.
  db::Connection oeffnen() {
    auto conn = db::connect(settings_.db_path());
    fendrel::migrationsdienste::migrate(conn);
    return conn;
  }

  std::unique_ptr<test::TestSmtp> server_;
  std::optional<test::Umgebungsvariable> zert_, pw_;
  test::TempDir dir_;
  config::Settings settings_;
};

TEST_F(VersandTest, PackageGoesOutWithStarttlsAndLoginAndIsRecorded) {
  starten("starttls");
  auto conn = oeffnen();
  Monatspaket p;
  p.monat = "2026-03";
  p.pfad = paket(4096);
  // Bank is put in before Kasse on purpose of the order check below: the mail text must list
  // 10_Kasse first, then 20_Bank.
  p.ordner = {{"20_Bank", 3}, {"10_Kasse", 2}};
  auto erg = sende_monatspaket(conn, settings_, p);
  EXPECT_EQ(erg.betreff, "Belege März 2026");
  EXPECT_TRUE(erg.hinweis.empty());
  ASSERT_EQ(server_->nachrichten().size(), 1u);
  const auto umschlag = util::Json::parse(server_->umschlaege()[0]);
  EXPECT_EQ(umschlag["login"], "sender@example.org");
  EXPECT_EQ(umschlag["tls"], true);
  EXPECT_EQ(umschlag["to"][0], "kanzlei@example.org");
  const auto m = parse_message(server_->nachrichten()[0]);
  EXPECT_EQ(m.subject, "Belege März 2026");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].filename, "Belege_2026-03.zip");
  EXPECT_EQ(m.attachments[0].size(), 4096u);
  const auto text = paket_text(settings_, p, true);
  EXPECT_NE(text.find("- Kasse (bar bezahlt): 2\n- Bank (per Konto bezahlt): 3"), std::string::npos) << text;
  auto log = db::list_email_log(conn);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["month"].as_text(), "2026-03");
  EXPECT_EQ(log[0]["via"].as_text(), "smtp");
  // The log column holds the names as JSON text, hence the brackets and quotes in the expected
  // value.
  EXPECT_EQ(log[0]["attachment_names"].as_text(), "[\"Belege_2026-03.zip\"]");
}

TEST_F(VersandTest, OverTheLimitThePackageStaysBehindAndTheMailSaysSo) {
  starten("ssl");
  auto conn = oeffnen();
  Monatspaket p;
  p.monat = "2026-03";
  // One byte over is the smallest size that must no longer be attached. The mail itself still goes
  // out and is logged, with zero attachments.
  p.pfad = paket(GRENZE_BYTES + 1);
  auto erg = sende_monatspaket(conn, settings_, p);
  EXPECT_TRUE(erg.anhaenge.empty());
  EXPECT_NE(erg.hinweis.find("Paket zu groß für den Anhang, liegt unter"), std::string::npos);
  ASSERT_EQ(server_->nachrichten().size(), 1u);
  const auto m = parse_message(server_->nachrichten()[0]);
  EXPECT_TRUE(m.attachments.empty());
  EXPECT_NE(server_->nachrichten()[0].find("20 MB"), std::string::npos);
  auto log = db::list_email_log(conn);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["attachments"].as_int(), 0);
  // Two attachments together over the limit: refused before anything is sent.
  const auto a = dir_ / "a.pdf", b = dir_ / "b.pdf";
  // Each file has 15 MiB and would pass alone; together they make 30 MiB, so the limit has to be
  // applied to the sum.
  for (const auto& f : {a, b}) {
    std::ofstream(f) << "%PDF";
    fs::resize_file(f, 15u * 1024 * 1024);
  }
  try {
    sende(settings_, "kanzlei@example.org", "Zwei", "Text", {a, b});
    ADD_FAILURE() << "sent";
  } catch (const VersandFehler& e) {
    EXPECT_STREQ(e.what(), "Die Anhänge sind größer als 20 MB, das nehmen die meisten Postfächer nicht an.");
  }
  // The one message is the package mail from above, so the refused one never reached the server.
  EXPECT_EQ(server_->nachrichten().size(), 1u);
}

TEST_F(VersandTest, RefusalsSendNothingAndRecordNothing) {
  starten("starttls");
  auto conn = oeffnen();
  // aendern breaks one condition per case, either in its copy of the settings or in the
  // environment. satz is the beginning of the expected message.
  struct Fall {
    std::string name;
    std::function<void(config::Settings&)> aendern;
    std::string satz;
  };
  std::vector<Fall> faelle = {
      {"falsches Passwort", [](config::Settings&) { ::setenv("FENDREL_SECRET_SMTP_SENDER_EXAMPLE_ORG", "x", 1); },
       "Der Mailserver lehnt Benutzer oder Passwort ab."},
      {"ohne Verschlüsselung kein Passwort",
       [](config::Settings& s) {
         auto e = s.email;
         e.set_smtp_verschluesselung("keine");
         s.email = e;
       },
       "Ohne Verschlüsselung sendet fendrel kein Passwort."},
      {"fremdes Zertifikat", [](config::Settings&) { ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1); },
       "Versand fehlgeschlagen: "},
      {"kein Empfänger",
       [](config::Settings& s) {
         auto e = s.email;
         e.set_to_address("");
         s.email = e;
       },
       "Keine Empfängeradresse eingetragen"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // Both variables are set afresh in each round because two cases overwrite them with a plain
    // setenv. Without this the wrong password would still be in place when the certificate case
    // runs.
    test::Umgebungsvariable zert("SSL_CERT_FILE", server_->zertifikat().string());
    test::Umgebungsvariable pw("FENDREL_SECRET_SMTP_SENDER_EXAMPLE_ORG", "smtp-geheim");
    auto s = settings_;
    f.aendern(s);
    Monatspaket p;
    p.monat = "2026-03";
    p.pfad = paket(100);
    try {
      sende_monatspaket(conn, s, p);
      ADD_FAILURE() << "sent";
    } catch (const VersandFehler& e) {
      // rfind with position 0 tests for a prefix, since the certificate message goes on with a
      // reason after the colon.
      EXPECT_EQ(std::string(e.what()).rfind(f.satz, 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find("smtp-geheim"), std::string::npos);
    }
  }
  // Checked once after the loop, so a message or log row left by any of the four cases shows up
  // here.
  EXPECT_TRUE(server_->nachrichten().empty());
  EXPECT_TRUE(db::list_email_log(conn).empty());
}

}  // namespace
}  // namespace fendrel::mail
