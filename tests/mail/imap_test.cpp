// The IMAP client against a real Dovecot with TLS on a loopback port.
#include "fendrel/mail/imap.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "fendrel/mail/imap_antwort.hpp"
#include "fendrel/mail/mime.hpp"
#include "support/feindlicher_imap.hpp"
#include "support/freier_port.hpp"
#include "support/mailnachricht.hpp"
#include "support/mailserver.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::mail {
namespace {

using test::TestAnhang;

config::MailAccount konto(int port, const std::string& user = "tester", const std::string& host = "127.0.0.1") {
  config::MailAccount a;
  a.set_name("Buero");
  a.set_host(host);
  a.set_port(port);
  a.set_user(user);
  return a;
}

// Gives each test its own Dovecot and points SSL_CERT_FILE at that server's certificate before the
// test body opens a client. Members are destroyed in reverse order, so the variable's holder goes
// before the server whose certificate it names.
class ImapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp at once and keeps the test body from running, so the still empty
    // server_ is not dereferenced there.
    if (!test::TestDovecot::da()) GTEST_SKIP() << "dovecot is not installed (scripts/install-deps)";
    server_ = std::make_unique<test::TestDovecot>();
    zert_ = std::make_unique<test::Umgebungsvariable>("SSL_CERT_FILE", server_->zertifikat().string());
  }
  std::unique_ptr<test::TestDovecot> server_;
  std::unique_ptr<test::Umgebungsvariable> zert_;
};

// Delivers three messages, reads them through one client, closes it and then checks the flags on
// the server. The messages cover a plain attachment, encoded names with a nameless image, and no
// attachment at all.
TEST_F(ImapTest, FetchesAttachmentsAboveTheUidWithoutMarkingAnythingRead) {
  const std::string pdf = test::test_pdf();
  server_->zustellen(test::test_mail("Ihre Rechnung 2026-03", "Muster GmbH <rechnung@muster.de>",
                                     {{"R-1.pdf", "application/pdf", pdf, ""}}, "r1@muster.de"));
  // Subject and first file name are MIME-encoded and must come back as UTF-8 text. The image has
  // no file name, so the client has to supply "anhang" and keep the content ID.
  server_->zustellen(test::test_mail("=?UTF-8?Q?Geb=C3=BChren_f=C3=BCr_M=C3=A4rz?=", "amt@stadt.de",
                                     {{"=?UTF-8?B?R2Viw7xocmVuX03DpHJ6LnBkZg==?=", "application/pdf", pdf, ""},
                                      {"", "image/png", "\x89PNG-ohne-namen", "logo@stadt"}}));
  server_->zustellen(test::test_mail("Newsletter", "news@shop.de", {}));

  ImapTlsClient c(konto(server_->port()), "geheim");
  auto st = c.folder_state("INBOX");
  EXPECT_GT(st.uidvalidity, 0);
  // Three deliveries into a fresh mailbox take UIDs 1 to 3, so the next one is 4.
  EXPECT_EQ(st.uidnext, 4);

  // The second argument is an exclusive lower bound: 0 takes in UID 1, and the later call with 3
  // leaves out message 3. The last argument caps the number of messages.
  auto alle = c.fetch("INBOX", 0, std::nullopt, 200);
  ASSERT_EQ(alle.size(), 3u);
  EXPECT_EQ(alle[0].uid, 1);
  EXPECT_EQ(alle[0].subject, "Ihre Rechnung 2026-03");
  EXPECT_NE(alle[0].sender.find("rechnung@muster.de"), std::string::npos);
  ASSERT_TRUE(alle[0].message_id);
  EXPECT_EQ(*alle[0].message_id, "r1@muster.de");
  ASSERT_TRUE(alle[0].date);
  EXPECT_EQ(alle[0].date->iso_ohne_zone(), "2026-03-02T10:15:00");
  ASSERT_EQ(alle[0].attachments.size(), 1u);
  EXPECT_EQ(alle[0].attachments[0].payload, pdf);
  EXPECT_EQ(alle[0].attachments[0].content_type, "application/pdf");

  EXPECT_EQ(alle[1].subject, "Gebühren für März");
  ASSERT_EQ(alle[1].attachments.size(), 2u);
  EXPECT_EQ(alle[1].attachments[0].filename, "Gebühren_März.pdf");
  EXPECT_EQ(alle[1].attachments[1].filename, "anhang");
  EXPECT_EQ(alle[1].attachments[1].content_id.value_or(""), "logo@stadt");
  EXPECT_TRUE(alle[2].attachments.empty());

  // "UID 4:*" still names message 3: nothing new must come back.
  EXPECT_TRUE(c.fetch("INBOX", 3, std::nullopt, 200).empty());
  // UIDs 2 and 3 both lie above 1, but the cap is 1. The lowest has to come first, or a caller
  // that continues from the last UID it saw would skip message 2.
  auto ab2 = c.fetch("INBOX", 1, std::nullopt, 1);
  ASSERT_EQ(ab2.size(), 1u);
  EXPECT_EQ(ab2[0].uid, 2);

  auto roh = c.rohdaten("INBOX", st.uidvalidity, 1, std::nullopt);
  ASSERT_TRUE(roh);
  EXPECT_EQ(parse_message(*roh).subject, "Ihre Rechnung 2026-03");
  // A UID counts only together with its UIDVALIDITY. With a different value the message can still
  // be found by its message ID; without one, nothing is returned, although UID 2 exists in the
  // folder.
  EXPECT_TRUE(c.rohdaten("INBOX", st.uidvalidity + 1, 1, "r1@muster.de"));
  EXPECT_FALSE(c.rohdaten("INBOX", st.uidvalidity + 1, 2, std::nullopt));
  c.close();

  // The listing has one line per message. Counting three lines first makes sure that the missing
  // \Seen is not just the result of an empty listing.
  const auto flags = server_->flags();
  EXPECT_EQ(std::count(flags.begin(), flags.end(), '\n'), 3) << flags;
  EXPECT_EQ(flags.find("\\Seen"), std::string::npos) << flags;
}

TEST_F(ImapTest, SinceNarrowsTheSearchByTheMessageDay) {
  server_->zustellen(test::test_mail("alt", "a@b.de", {}, "", "Tue, 3 Feb 2026 09:00:00 +0100"));
  ImapTlsClient c(konto(server_->port()), "geheim");
  // SINCE compares the server's arrival day, which is today for delivered mail.
  EXPECT_EQ(c.fetch("INBOX", 0, std::string("2000-01-01"), 200).size(), 1u);
  // The UID bound of 0 would admit the message, so an empty result shows that the date has to
  // match as well.
  EXPECT_TRUE(c.fetch("INBOX", 0, std::string("2999-01-01"), 200).empty());
}

TEST_F(ImapTest, EachConnectionFailureHasItsSentence) {
  // eigenes_zertifikat says whether the fixture's SSL_CERT_FILE stays in force. erwartet is
  // searched for as a part of the message, so a case may leave off the end of its sentence.
  struct Fall {
    std::string name;
    config::MailAccount konto;
    std::string passwort;
    bool eigenes_zertifikat;
    std::string erwartet;
  };
  const int frei = test::freier_port();
  std::vector<Fall> faelle = {
      {"falsches Passwort", konto(server_->port()), "falsch", true, "Anmeldung bei 127.0.0.1 fehlgeschlagen."},
      {"fremdes Zertifikat", konto(server_->port()), "geheim", false,
       "Die sichere Verbindung zu 127.0.0.1 ließ sich nicht prüfen (TLS-Zertifikat)."},
      {"falscher Name im Zertifikat", konto(server_->port(), "tester", "127.0.0.2"), "geheim", true,
       "Die sichere Verbindung zu 127.0.0.2 ließ sich nicht prüfen"},
      {"kein Server", konto(frei), "geheim", true, "127.0.0.1:" + std::to_string(frei) + " ist nicht erreichbar."},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // Lives for one pass of the loop. The cases after it need the server's certificate again, so
    // the override must not outlast its own case.
    std::optional<test::Umgebungsvariable> ohne;
    if (!f.eigenes_zertifikat) ohne.emplace("SSL_CERT_FILE", "/nonexistent/ca.pem");
    try {
      // The constructor already connects and logs in, so all four failures are expected here,
      // without a further call.
      ImapTlsClient c(f.konto, f.passwort, 5);
      ADD_FAILURE() << "connected";
    } catch (const MailError& e) {
      EXPECT_NE(std::string(e.what()).find(f.erwartet), std::string::npos) << e.what();
      // Whatever went wrong, the password that was tried must not turn up in the error text.
      EXPECT_EQ(std::string(e.what()).find(f.passwort), std::string::npos) << e.what();
    }
  }
}

// What the server sends is read the same however the bytes arrive: a line
// end or a literal split between two reads, a literal holding CRLF; a number
// too long for a UID is no UID; the bytes ending early end the reading.
TEST(ImapAntworten, ReadAlikeWhateverTheReadsAndTakeOnlyWhatIsThere) {
  // The first literal is 5 + 2 + 4 = 11 bytes, its inner CRLF included, so a reader that stopped
  // at line ends would cut it. The last answer announces 50 bytes but the data ends after "zu
  // kurz".
  const std::string roh =
      "* SEARCH 3 7 99999999999999999999 12\r\n"
      "* 1 FETCH (UID 7 BODY[] {11}\r\nZeile\r\nZwei)\r\n"
      "* 2 FETCH (UID 123456789012345678901 BODY[] {2}\r\nab)\r\n"
      "a1 OK fertig\r\n"
      "* 3 FETCH (UID 9 BODY[] {50}\r\nzu kurz";
  // Everything at once, then single bytes, which split each CRLF and each literal, then an uneven
  // size in between.
  for (std::size_t stueck : {roh.size(), std::size_t{1}, std::size_t{5}}) {
    SCOPED_TRACE("reads of " + std::to_string(stueck) + " bytes");
    std::size_t pos = 0;
    // Stands in for the connection: each call adds the next piece to the buffer. append stops at
    // the end of roh, so the last piece may be shorter and pos may pass the end, which is why the
    // test is >= and not ==.
    Antwortleser leser([&](std::string& puffer) {
      if (pos >= roh.size()) throw std::runtime_error("Verbindung beendet");
      puffer.append(roh, pos, stueck);
      pos += stueck;
    });
    std::vector<Antwort> antworten;
    // The loop has no end of its own; the exception from the exhausted source stops it. The fifth,
    // incomplete answer throws inside antwort(), before push_back, so exactly four are kept.
    EXPECT_THROW(for (;;) antworten.push_back(leser.antwort()), std::runtime_error);
    ASSERT_EQ(antworten.size(), 4u);
    EXPECT_EQ(antworten[3].text, "a1 OK fertig");
    // The number of 20 digits is dropped without spoiling its neighbours, and the 12 behind it is
    // still read.
    EXPECT_EQ(gesuchte_uids(antworten), (std::vector<std::int64_t>{3, 7, 12}));
    auto nachrichten = abgerufene(antworten);
    ASSERT_EQ(nachrichten.size(), 2u);
    EXPECT_EQ(nachrichten[0], (std::pair<std::int64_t, std::string>{7, "Zeile\r\nZwei"}));
    EXPECT_EQ(nachrichten[1].first, 0) << "a UID past 18 digits is none";
    EXPECT_EQ(nachrichten[1].second, "ab");
  }
}

TEST(ImapSaetze, LoginSentenceByHostAndCause) {
  EXPECT_NE(login_satz("outlook.office365.com", 993, Fehlerquelle::server, "AUTHENTICATIONFAILED").find("Microsoft"),
            std::string::npos);
  auto google = login_satz("imap.gmail.com", 993, Fehlerquelle::server, "[AUTHENTICATIONFAILED] Invalid");
  EXPECT_NE(google.find("Anmeldung bei imap.gmail.com fehlgeschlagen. Benutzer und Passwort prüfen. Google verlangt"),
            std::string::npos);
  EXPECT_NE(login_satz("imap.mail.me.com", 993, Fehlerquelle::server, "LOGIN failed").find(" iCloud verlangt"),
            std::string::npos);
  EXPECT_EQ(login_satz("mx.example.org", 993, Fehlerquelle::server, "server busy"),
            "Verbindung zu mx.example.org fehlgeschlagen: server busy");
  // The server's text is cut to 200 characters: of the 300 sent, 200 follow the fixed beginning.
  EXPECT_EQ(login_satz("mx", 1, Fehlerquelle::server, std::string(300, 'x')).size(),
            std::string("Verbindung zu mx fehlgeschlagen: ").size() + 200);
}

TEST(ImapSaetze, FolderNamesInModifiedUtf7) {
  EXPECT_EQ(ordnername_kodieren("INBOX"), "INBOX");
  // ü is U+00FC. Its 16 bits, filled up with two zero bits, make three groups of six, 0, 15 and
  // 48, which are A, P and w in Base64. "&" opens such a run and "-" closes it, so a plain "&" has
  // to be written "&-".
  EXPECT_EQ(ordnername_kodieren("Entwürfe"), "Entw&APw-rfe");
  EXPECT_EQ(ordnername_kodieren("A&B"), "A&-B");
  // Three characters of 16 bits are 48 bits, exactly eight Base64 characters, so no filling bits
  // are needed.
  EXPECT_EQ(ordnername_kodieren("日本語"), "&ZeVnLIqe-");
}


// A literal announced past the limit (however many digits its size has) is
// refused before a byte of it is read, and a line that never ends is
// refused once it passes the limit: the fetch ends with a sentence naming
// the server, the connection is closed (the server can send no more), and
// the client answers further calls with an error instead of reading on.
TEST(ImapFeindlich, ALiteralOrALinePastTheLimitEndsTheConnection) {
  ::signal(SIGPIPE, SIG_IGN);  // the server writes into a closed connection
  // flut is what the server sends in place of a proper answer. hoechstens bounds how much it can
  // push out before the client hangs up, which shows that the client did not read on.
  struct Fall {
    const char* was;
    std::string flut;
    std::uint64_t hoechstens;  // of the endless bytes the server gets out
  };
  const std::uint64_t MiB = 1024 * 1024;
  // An announced size can be refused at once, so 16 MiB leaves room for bytes already under way.
  // The endless line announces nothing and is read up to the limit first, hence the limit is added
  // to its bound.
  const std::vector<Fall> faelle = {
      {"a literal of 10^12 bytes", "* 1 FETCH (UID 1 BODY[] {1000000000000}\r\n", 16 * MiB},
      {"a literal of 40 digits", "* 1 FETCH (UID 1 BODY[] {" + std::string(40, '9') + "}\r\n", 16 * MiB},
      {"a literal just past the limit", "* 1 FETCH (UID 1 BODY[] {" + std::to_string(MAX_NACHRICHT_BYTES + 1) + "}\r\n",
       16 * MiB},
      {"a line without an end", "* 1 FETCH (UID 1 BODY[] ", MAX_NACHRICHT_BYTES + 16 * MiB},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.was);
    // Each case needs a fresh server and client, since the previous connection was ended by the
    // refusal. The certificate variable has to be set before the client is constructed.
    test::FeindlicherImapServer server(f.flut);
    test::Umgebungsvariable zert("SSL_CERT_FILE", server.zertifikat().string());
    ImapTlsClient c(konto(server.port()), "geheim", 20);
    try {
      c.fetch("INBOX", 0, std::nullopt, 200);
      ADD_FAILURE() << "fetched";
    } catch (const MailError& e) {
      EXPECT_EQ(std::string(e.what()), "Abruf aus 'INBOX' fehlgeschlagen: Der Server 127.0.0.1 sendet mehr als " +
                                           std::to_string(MAX_NACHRICHT_BYTES / MiB) +
                                           " MB am Stück; fendrel hat die Verbindung beendet.");
    }
    EXPECT_LT(server.gesendet(), f.hoechstens);
    EXPECT_THROW(c.fetch("INBOX", 0, std::nullopt, 200), MailError);
    EXPECT_NO_THROW(c.close());
  }
}

// The reader's own limit, apart from the connection: a literal, a line and
// one answer's lines and literals together are held to it.
TEST(ImapAntworten, ALineALiteralAndAnAnswerAreHeldToTheLimit) {
  struct Fall {
    const char* was;
    std::string roh;
    bool zu_gross;
  };
  // The limit here is 100 bytes. The first answer fills it exactly: 24 for the opening line with
  // its CRLF, 73 for the literal, 3 for the closing bracket and CRLF. The two literals of 40 each
  // fit alone, but with their lines come to 111. Leading zeros do not make a size large: the last
  // literal is 5 bytes.
  const std::vector<Fall> faelle = {
      {"an answer at the limit", "* 1 FETCH (BODY[] {73}\r\n" + std::string(73, 'a') + ")\r\n", false},
      {"a literal past it", "* 1 FETCH (BODY[] {101}\r\n" + std::string(101, 'a') + ")\r\n", true},
      {"a line past it", std::string(101, 'z') + "\r\n", true},
      {"a line past it, without an end", std::string(300, 'z'), true},
      {"literals adding up past it", "* 1 FETCH (A {40}\r\n" + std::string(40, 'a') + " B {40}\r\n" +
                                         std::string(40, 'b') + ")\r\n",
       true},
      {"a literal with leading zeros", "* 1 FETCH (BODY[] {00000000000000000000005}\r\nabcde)\r\n", false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.was);
    std::size_t pos = 0;
    // Remembers the buffer's largest size after a read, so that the check at the end also covers
    // cases that threw.
    std::size_t groesster_puffer = 0;
    Antwortleser leser(
        [&](std::string& puffer) {
          if (pos >= f.roh.size()) throw std::runtime_error("Verbindung beendet");
          puffer.append(f.roh, pos, 7);
          pos += 7;
          groesster_puffer = std::max(groesster_puffer, puffer.size());
        },
        100);
    if (f.zu_gross) {
      EXPECT_THROW(leser.antwort(), AntwortZuGross);
    } else {
      EXPECT_EQ(leser.antwort().literale.size(), 1u);
    }
    // The limit can be noticed only after a read has been added, so the buffer may exceed it by
    // one read of 7 bytes. For the line of 300 bytes this shows that reading stopped early.
    EXPECT_LE(groesster_puffer, 100u + 7u);
  }
}

}  // namespace
}  // namespace fendrel::mail
