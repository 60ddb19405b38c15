// The mail intake against a real Dovecot: attachments of matching messages
// become waiting documents, nothing is marked read, nothing is taken twice.
#include "fendrel/mail/abruf.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <stdexcept>

#include "cli/cli_hilfen.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/mail/konten.hpp"
#include "fendrel/mail/regeln.hpp"
#include "support/freier_port.hpp"
#include "support/mailnachricht.hpp"
#include "support/mailserver.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::mail {
namespace {

namespace fs = std::filesystem;

// A bare invoice root with an empty document element. It holds no amounts or parties, yet the
// intake has to keep it as an .xml document.
const char* XRECHNUNG =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<rsm:CrossIndustryInvoice xmlns:rsm=\"urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100\">"
    "<rsm:ExchangedDocument/></rsm:CrossIndustryInvoice>\n";

// The name "Buero" ties several things together: the variable that holds the password, the start
// of each error sentence, original_path and the key of the stored state. Renaming it here means
// changing all of them.
config::MailAccount konto(int port) {
  config::MailAccount a;
  a.set_name("Buero");
  a.set_host("127.0.0.1");
  a.set_port(port);
  a.set_user("tester");
  return a;
}

// The sender may be a domain with the at sign, a bare "stadt.de", or empty, in which case the rule
// does not restrict the sender.
config::MailRule regel(const std::string& name, const std::string& von) {
  config::MailRule r;
  r.set_name(name);
  r.set_from_address(von);
  return r;
}

class AbrufTest : public ::testing::Test {
 protected:
  // Order matters: the server has to exist before its certificate and port can be used, and the
  // directories have to exist before a test opens the database.
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test reaches the server_
    // pointer that is still null.
    if (!test::TestDovecot::da()) GTEST_SKIP() << "dovecot is not installed (scripts/install-deps)";
    server_ = std::make_unique<test::TestDovecot>();
    // The client checks the server's certificate against this file. If it named another one, each
    // fetch would end like the "fremdes Zertifikat" case further down.
    zert_.emplace("SSL_CERT_FILE", server_->zertifikat().string());
    // The name derived here is FENDREL_SECRET_IMAP_BUERO, which the connection test writes out in
    // full.
    geheim_.emplace(secrets::env_var_name("imap:Buero").c_str(), "geheim");
    settings_ = config::load_settings(dir_.path());
    settings_.data_dir = dir_.path();
    settings_.ensure_dirs();
    auto mail = settings_.mail;
    mail.set_enabled(true);
    mail.set_accounts({konto(server_->port())});
    mail.set_rules({regel("Lieferanten", "@muster.de"), regel("Amt", "stadt.de")});
    settings_.mail = mail;
  }

  // The migration creates the tables, so it has to run before the first query. It also runs on a
  // database that is already up to date, as when the command line test opens it after its own
  // runs.
  db::Connection oeffnen() {
    auto conn = db::connect(settings_.db_path());
    fendrel::migrationsdienste::migrate(conn);
    return conn;
  }

  // Delivers four messages whose order the tests rely on: they become UIDs 1 to 4 and entries 0 to
  // 3 of message_details. The first three match a rule and carry 2 + 1 + 1 = 4 attachments; the
  // newsletter matches none.
  void postfach_fuellen() {
    const auto pdf = test::test_pdf();
    server_->zustellen(test::test_mail("Ihre Rechnung", "Muster GmbH <rechnung@muster.de>",
                                       {{"R-1.pdf", "application/pdf", pdf, ""},
                                        {"Foto Kassenbon.JPG", "image/jpeg", test::test_jpeg(), ""}},
                                       "r1@muster.de"));
    // The attachment's name climbs out of its directory, to show that such a path does not decide
    // where the file is stored.
    server_->zustellen(test::test_mail("E-Rechnung", "buchhaltung@muster.de",
                                       {{"../../xrechnung.xml", "application/xml", XRECHNUNG, ""}}, "r2@muster.de"));
    // The file name arrives as a MIME encoded word and must be readable in the database
    // afterwards. The rule for this sender is written without the at sign.
    server_->zustellen(test::test_mail("Gebühren", "amt@stadt.de",
                                       {{"=?UTF-8?B?R2Viw7xocmVuX03DpHJ6LnBkZg==?=", "application/pdf",
                                         test::test_pdf("Gebuehren"), ""}},
                                       "g1@stadt.de"));
    server_->zustellen(test::test_mail("Newsletter März", "news@shop.de",
                                       {{"angebot.pdf", "application/pdf", test::test_pdf("Angebot"), ""}}));
  }

  std::unique_ptr<test::TestDovecot> server_;
  // Optional because the certificate path is known only once the server exists; in a skipped run
  // both stay empty.
  std::optional<test::Umgebungsvariable> zert_, geheim_;
  test::TempDir dir_;
  config::Settings settings_;
};

TEST_F(AbrufTest, TakesMatchingAttachmentsOnceAndLeavesEverythingUnread) {
  postfach_fuellen();
  auto conn = oeffnen();
  auto s = sync(conn, settings_);
  // The message after << is evaluated only when the check fails, so front() is never called on an
  // empty list.
  ASSERT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(s.accounts, 1);
  EXPECT_EQ(s.messages_seen, 4);
  EXPECT_EQ(s.messages_matched, 3);
  EXPECT_EQ(s.documents_new, 4);
  ASSERT_EQ(s.message_details.size(), 4u);
  // ergebnis gives the outcome for each message. "regel" means that no rule covers the sender,
  // here the newsletter; a message that was taken names its rule in the field regel.
  EXPECT_EQ(s.message_details[3].ergebnis, "regel");
  EXPECT_EQ(s.message_details[0].regel.value_or(""), "Lieferanten");

  auto docs = conn.query("SELECT file_name, stored_path, original_path, source, status FROM documents ORDER BY id");
  ASSERT_EQ(docs.size(), 4u);
  std::vector<std::string> namen;
  for (const auto& d : docs) {
    namen.push_back(d["file_name"].as_text());
    EXPECT_EQ(d["source"].as_text(), "mail");
    // The intake only stores: the documents wait as PENDING for later processing.
    EXPECT_EQ(d["status"].as_text(), "PENDING");
    // Stored under our own name; the message's name never reaches the disk.
    const auto gespeichert = fs::path(d["stored_path"].as_text()).filename().string();
    EXPECT_NE(gespeichert.find("_mail_anhang."), std::string::npos) << gespeichert;
    EXPECT_TRUE(fs::exists(settings_.data_dir / d["stored_path"].as_text()));
  }
  EXPECT_EQ(namen[0], "R-1.pdf");
  // The extension is stored in lower case, so "Foto Kassenbon.JPG" ends in .jpg.
  EXPECT_EQ(fs::path(docs[1]["stored_path"].as_text()).extension(), ".jpg");
  EXPECT_EQ(fs::path(docs[2]["stored_path"].as_text()).extension(), ".xml");
  EXPECT_EQ(namen[3], "Gebühren_März.pdf");
  // The origin is made up of account, folder, UID and attachment name.
  EXPECT_EQ(docs[0]["original_path"].as_text(), "imap://Buero/INBOX#1/R-1.pdf");

  const auto flags = server_->flags();
  // One line for each of the four messages shows that the listing is complete. Without this count,
  // an empty listing would pass the check for \Seen below.
  EXPECT_EQ(std::count(flags.begin(), flags.end(), '\n'), 4) << flags;
  EXPECT_EQ(flags.find("\\Seen"), std::string::npos) << flags;

  // A second run sees nothing new; a new UIDVALIDITY reads all again but stores nothing twice.
  auto zweiter = sync(conn, settings_);
  // The first run stored UID 4 as the last one, so nothing is left to read.
  EXPECT_EQ(zweiter.messages_seen, 0);
  EXPECT_EQ(zweiter.documents_new, 0);
  // In IMAP, UIDs hold only as long as UIDVALIDITY stays the same. With a new value the remembered
  // UID 4 means nothing, so all four messages are read again and their four attachments are
  // recognised as known.
  server_->uidvalidity_setzen(4242);
  auto dritter = sync(conn, settings_);
  ASSERT_TRUE(dritter.errors.empty()) << dritter.errors.front();
  EXPECT_EQ(dritter.messages_seen, 4);
  EXPECT_EQ(dritter.documents_new, 0);
  EXPECT_EQ(dritter.documents_known, 4);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM documents").as_int(), 4);
  auto stand = db::get_imap_state(conn, "Buero", "INBOX");
  ASSERT_TRUE(stand);
  // The new value is saved together with the last UID, so that the next run can again start after
  // message 4.
  EXPECT_EQ((*stand)["uidvalidity"].as_int(), 4242);
  EXPECT_EQ((*stand)["last_uid"].as_int(), 4);
  EXPECT_EQ(status_lesen(conn).at({"Buero", "empfang"}).zustand, "ok");
}

// An encoded NUL in an attachment's name cuts nothing: the NUL is left out,
// the name keeps its extension and the attachment is taken.
TEST_F(AbrufTest, AnAttachmentNameWithAnEncodedNulIsTakenWithTheNulLeftOut) {
  // The message is built without a file name, so its header line can be replaced as a whole by one
  // that carries the encoded name.
  auto roh = test::test_mail("Rechnung", "rechnung@muster.de", {{"", "application/pdf", test::test_pdf("Nul"), ""}});
  const std::string ohne = "Content-Disposition: attachment\r\n";
  // Must stop the test: replace() with npos as its position would throw.
  ASSERT_NE(roh.find(ohne), std::string::npos);
  // In this notation %00 is the NUL and %C3%A4 the two UTF-8 bytes of "ä". Code that treated the
  // name as a C string would end it at "Rechnung" and lose the extension.
  roh.replace(roh.find(ohne), ohne.size(),
              "Content-Disposition: attachment; filename*=UTF-8''Rechnung%00M%C3%A4rz.pdf\r\n");
  server_->zustellen(roh);
  auto conn = oeffnen();
  auto s = sync(conn, settings_);
  ASSERT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(s.documents_new, 1);
  auto docs = conn.query("SELECT file_name FROM documents");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["file_name"].as_text(), "RechnungMärz.pdf");
}

// Each message no rule took says why: before the rule's start, without an
// attachment, or outside every rule's sender; a folder no rule covers is
// named as skipped.
TEST_F(AbrufTest, SaysWhyMessagesDidNotMatch) {
  // The rule starts on 1 March 2026 and also asks for receipts. It names no folder, so it covers
  // both INBOX and Archiv.
  auto mail = settings_.mail;
  auto mit_beginn = regel("Lieferanten", "@muster.de");
  mit_beginn.set_since(config::Datum::parse("2026-03-01"));
  mit_beginn.set_belege_erkennen(true);
  mail.set_rules({mit_beginn});
  auto k = konto(server_->port());
  k.set_folders({"INBOX", "Archiv"});
  mail.set_accounts({k});
  settings_.mail = mail;
  const auto pdf = test::test_pdf();
  // Dated 16 February, two weeks before the rule starts; sender and attachment would otherwise
  // fit.
  server_->zustellen(test::test_mail("Rechnung Februar", "rechnung@muster.de", {{"R-2.pdf", "application/pdf", pdf, ""}},
                                     "alt@muster.de", "Mon, 16 Feb 2026 09:00:00 +0100"));
  // Sender and date fit, but there is nothing attached.
  server_->zustellen(test::test_mail("Rückfrage", "rechnung@muster.de", {}, "ohne@muster.de"));
  server_->zustellen(test::test_mail("Rechnung", "shop@anders.de", {{"R-3.pdf", "application/pdf", pdf, ""}}, "x@anders.de"));
  server_->zustellen(test::test_mail("Rechnung März", "rechnung@muster.de", {{"R-4.pdf", "application/pdf", pdf, ""}},
                                     "neu@muster.de"));
  auto conn = oeffnen();
  const auto s = sync(conn, settings_);
  ASSERT_EQ(s.message_details.size(), 4u);
  std::vector<std::string> gruende;
  for (const auto& d : s.message_details) gruende.push_back(d.ergebnis);
  // The reasons come in the order of delivery, and "neu" marks the one message that was taken.
  EXPECT_EQ(gruende, (std::vector<std::string>{"vor_beginn", "ohne_anhang", "regel", "neu"}));
  EXPECT_EQ(s.messages_matched, 1);
  EXPECT_EQ(s.documents_new, 1);
  EXPECT_EQ(s.ordner_ohne_regel, std::vector<std::string>{});
  // A rule bound to INBOX leaves the other folder unread and named.
  mit_beginn.set_folder("INBOX");
  // set_rules() was given a copy, so a change to mit_beginn has no effect until the rule is set in
  // mail again and mail is assigned back to the settings.
  mail.set_rules({mit_beginn});
  settings_.mail = mail;
  const auto s2 = sync(conn, settings_);
  EXPECT_EQ(s2.ordner_ohne_regel, std::vector<std::string>{"Buero/Archiv"});
}

// A rule that wants receipts looks for the receipt words in subject, sender
// and file names: a long word also inside a compound, a short one ("bon",
// "bill") only as a word of its own, so a bonus letter is no receipt.
TEST(Belegwoerter, ShortWordsCountAsWholeWordsOnly) {
  struct Fall {
    const char* betreff;
    const char* datei;
    bool beleg;
  };
  // In the first four rows the short word only begins a longer one, as in "Bonus" or "Billige".
  // "Bons" still counts, the underscore in "bon_17.pdf" ends the word, and "Kassenbon" and
  // "Stromrechnung" show that compounds are found.
  const Fall faelle[] = {
      {"Ihr Bonus für 2026", "Bonusprogramm.pdf", false},
      {"Einladung nach Bonn", "programm.pdf", false},
      {"Bonität geprüft", "auskunft.pdf", false},
      {"Billige Angebote", "flyer.pdf", false},
      {"Bon vom Markt", "scan.pdf", true},
      {"Ihre Bons", "scan.pdf", true},
      {"Einkauf", "bon_17.pdf", true},
      {"Einkauf", "Kassenbon.jpg", true},
      {"Your bill", "march.pdf", true},
      {"Stromrechnung Januar", "januar.pdf", true},
      {"Post", "Rechnung_1234.pdf", true},
      {"Rechnungsnummer 77", "anhang.pdf", true},
  };
  // The rule has no sender, so the receipt words alone decide.
  config::MailRule r;
  r.set_belege_erkennen(true);
  for (const auto& f : faelle) {
    Message m;
    m.subject = f.betreff;
    // Neither the sender nor the content holds a receipt word, so the result comes from the
    // subject or the file name.
    m.sender = "info@shop.example";
    m.attachments.push_back({f.datei, "x", "application/pdf", std::nullopt});
    EXPECT_EQ(matches(m, r), f.beleg) << f.betreff << " / " << f.datei;
  }
}

// Through the fetch: the bonus letter is left with its reason, the receipt is taken.
TEST_F(AbrufTest, ABonusLetterIsNoReceipt) {
  auto mail = settings_.mail;
  auto r = regel("Belege", "");
  r.set_belege_erkennen(true);
  mail.set_rules({r});
  settings_.mail = mail;
  // Both messages carry the same PDF, so the different outcome comes from the words around it and
  // not from the content.
  const auto pdf = test::test_pdf();
  server_->zustellen(test::test_mail("Ihr Bonus", "treue@shop.example", {{"Bonuspunkte.pdf", "application/pdf", pdf, ""}},
                                     "b1@shop.example"));
  server_->zustellen(test::test_mail("Ihr Bon", "kasse@shop.example", {{"einkauf.pdf", "application/pdf", pdf, ""}},
                                     "b2@shop.example"));
  auto conn = oeffnen();
  const auto s = sync(conn, settings_);
  ASSERT_TRUE(s.errors.empty()) << s.errors.front();
  ASSERT_EQ(s.message_details.size(), 2u);
  // "beleg" is the reason for a message that a rule left because no receipt word was found.
  EXPECT_EQ(s.message_details[0].ergebnis, "beleg");
  EXPECT_EQ(s.message_details[1].ergebnis, "neu");
  EXPECT_EQ(s.documents_new, 1);
}

// Each case breaks one thing. sync() must then report exactly one error instead of throwing, store
// no document, and leave the same sentence in the account's state.
TEST_F(AbrufTest, AFailingConnectionChangesNothingAndSaysWhy) {
  postfach_fuellen();
  auto conn = oeffnen();
  struct Fall {
    std::string name;
    std::function<void(config::Settings&)> aendern;
    std::string erwartet;
  };
  // A port on which no server is expected to listen; the number also appears in the expected
  // sentence.
  const int frei = test::freier_port();
  std::vector<Fall> faelle = {
      {"falsches Passwort", [](config::Settings&) { ::setenv("FENDREL_SECRET_IMAP_BUERO", "falsch", 1); },
       "Buero: Anmeldung bei 127.0.0.1 fehlgeschlagen."},
      {"fremdes Zertifikat", [](config::Settings&) { ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1); },
       "Buero: Die sichere Verbindung zu 127.0.0.1 ließ sich nicht prüfen"},
      {"kein Server",
       [frei](config::Settings& s) {
         auto m = s.mail;
         m.set_accounts({konto(frei)});
         s.mail = m;
       },
       "Buero: 127.0.0.1:" + std::to_string(frei) + " ist nicht erreichbar."},
      {"kein Passwort", [](config::Settings&) { ::unsetenv("FENDREL_SECRET_IMAP_BUERO"); },
       "Buero: Kein Passwort hinterlegt. Setzen mit:  fendrel postfach passwort Buero"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // Certificate and password are set to working values at the start of each round, before
    // aendern() changes them. Otherwise the wrong password of the first case would still be in
    // place in the second.
    test::Umgebungsvariable zert("SSL_CERT_FILE", server_->zertifikat().string());
    test::Umgebungsvariable pw("FENDREL_SECRET_IMAP_BUERO", "geheim");
    // The case works on a copy, so the port of "kein Server" does not carry over into the next
    // round.
    auto s = settings_;
    f.aendern(s);
    auto ergebnis = sync(conn, s);
    ASSERT_EQ(ergebnis.errors.size(), 1u);
    // Only the beginning is compared, because the certificate sentence continues after the
    // expected part.
    EXPECT_EQ(ergebnis.errors[0].rfind(f.erwartet, 0), 0u) << ergebnis.errors[0];
    EXPECT_EQ(ergebnis.errors[0].find("geheim"), std::string::npos);
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM documents").as_int(), 0);
    // With no state for the folder, a later fetch does not take any message for already read.
    EXPECT_FALSE(db::get_imap_state(conn, "Buero", "INBOX"));
    const auto st = status_lesen(conn).at({"Buero", "empfang"});
    EXPECT_EQ(st.zustand, "fehler");
    EXPECT_EQ(st.meldung.value_or(""), ergebnis.errors[0]);
  }
}

// A failure that is no mail error leaves the account's state with a sentence
// a person can read: one of our errors with its own sentence, a busy
// database, or a pointer to the log for anything else; never a type name.
TEST(AbrufFehler, TheAccountStateSaysWhatAPersonCanRead) {
  // Needs no Dovecot: the factory given to sync() throws where a client would be created, so port
  // 1 is never contacted.
  test::TempDir dir;
  // A password is set so that the account does not fail for the lack of one.
  test::Umgebungsvariable geheim(secrets::env_var_name("imap:Buero").c_str(), "geheim");
  auto settings = config::load_settings(dir.path());
  settings.data_dir = dir.path();
  settings.ensure_dirs();
  auto mail = settings.mail;
  mail.set_enabled(true);
  mail.set_accounts({konto(1)});
  settings.mail = mail;
  auto conn = db::connect(settings.db_path());
  fendrel::migrationsdienste::migrate(conn);
  // An error of our own kind whose text is already written for people, so it must reach the state
  // word for word after the account name.
  struct Abgelehnt : Fehler {
    using Fehler::Fehler;
    Fehlerart fehlerart() const noexcept override { return Fehlerart::abgelehnt; }
  };
  struct Fall {
    std::string name;
    std::function<void()> werfen;
    std::string zeile;
  };
  // The first and third texts are technical and must be replaced: "database is locked" is
  // recognised by SQLITE_BUSY, and the text of the out_of_range is left out in favour of a pointer
  // to the log.
  const std::vector<Fall> faelle = {
      {"belegte Datenbank", [] { throw db::DbFehler("database is locked", SQLITE_BUSY); },
       "Buero: Die Datenbank war gerade belegt; der nächste Abruf versucht es erneut."},
      {"eigener Satz", [] { throw Abgelehnt("Der Speicherort ist gesperrt."); }, "Buero: Der Speicherort ist gesperrt."},
      {"Fehler des Programms", [] { throw std::out_of_range("vector::_M_range_check"); },
       "Buero: Der Abruf ist gescheitert. Der Grund steht im Protokoll (logs/processing.log)."},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // werfen() throws in each case, so the return is not reached; it only satisfies the declared
    // return type.
    const ClientFabrik fabrik = [&](const config::MailAccount&, const std::string&,
                                    int) -> std::unique_ptr<ImapClient> { f.werfen(); return nullptr; };
    const auto ergebnis = sync(conn, settings, std::nullopt, fabrik);
    ASSERT_EQ(ergebnis.errors.size(), 1u);
    EXPECT_EQ(ergebnis.errors[0], f.zeile);
    // The rounds share one database, so each case must also replace the sentence the one before it
    // left.
    const auto st = status_lesen(conn).at({"Buero", "empfang"});
    EXPECT_EQ(st.zustand, "fehler");
    EXPECT_EQ(st.meldung.value_or(""), f.zeile);
  }
}

// Covers three ways of having nothing to do. In the first two, ziel names the page where the
// setting can be changed; a disconnected account is simply passed over.
TEST_F(AbrufTest, OffOrWithoutAccountOrDisconnectedTakesNothing) {
  postfach_fuellen();
  auto conn = oeffnen();
  auto aus = settings_;
  auto m = aus.mail;
  m.set_enabled(false);
  aus.mail = m;
  auto s = sync(conn, aus);
  EXPECT_EQ(s.ziel.value_or(""), "/postfach#abruf");
  // Fetching is still switched off in m, so this also shows that a missing account takes
  // precedence over the switch.
  m.set_accounts({});
  aus.mail = m;
  EXPECT_EQ(sync(conn, aus).ziel.value_or(""), "/einstellungen#email-konten");
  // The disconnection is kept in the database, not in the settings: settings_ still has the
  // account and is enabled, yet no account is counted and no error is reported.
  status_setzen(conn, "Buero", EMPFANG, "getrennt");
  s = sync(conn, settings_);
  EXPECT_EQ(s.accounts, 0);
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM documents").as_int(), 0);
}

TEST_F(AbrufTest, CommandLineSyncThenStatus) {
  test::cli::Umgebung umgebung;
  postfach_fuellen();
  // The command reads its settings from the data directory, so they have to be saved before the
  // first call.
  config::save_settings(settings_);
  const std::string ordner = settings_.data_dir.string();
  auto r = test::cli::fendrel_cli({"--data-dir", ordner, "--json", "postfach", "sync"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  auto j = util::Json::parse(r.stdout_text);
  EXPECT_EQ(j["documents_new"], 4);
  EXPECT_EQ(j["messages_matched"], 3);
  r = test::cli::fendrel_cli({"--data-dir", ordner, "postfach", "sync"});
  // A run that finds nothing new ends with code 4, so scripts can tell it from a run that took
  // documents, which ends with 0.
  EXPECT_EQ(r.returncode, 4) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("Neue Belege: 0"), std::string::npos) << r.stdout_text;
  r = test::cli::fendrel_cli({"--data-dir", ordner, "postfach", "status"});
  EXPECT_EQ(r.returncode, 0);
  EXPECT_NE(r.stdout_text.find("Postfach-Abruf"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("INBOX"), std::string::npos) << r.stdout_text;
  auto conn = oeffnen();
  // Each of the two sync calls leaves a job and the status call leaves none, so two rows are
  // expected.
  auto jobs = conn.query("SELECT status, trigger FROM jobs WHERE kind = 'mail' ORDER BY id");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["status"].as_text(), "DONE");
  EXPECT_EQ(jobs[0]["trigger"].as_text(), "cli");
  // Fetching through the command line must not mark messages as read either.
  const auto flags = server_->flags();
  EXPECT_EQ(flags.find("\\Seen"), std::string::npos) << flags;
}

}  // namespace
}  // namespace fendrel::mail
