// Gmail through its REST API against the fake Google: history-based sync,
// the first fetch in slices, retries and pacing, the intake on top of it,
// and sending the monthly package through the upload endpoint.
#include "fendrel/mail/gmail.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fendrel/db/repository.hpp"
#include "fendrel/mail/abruf.hpp"
#include "fendrel/mail/konten.hpp"
#include "fendrel/mail/versand.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/fs.hpp"
#include "mail/google_umgebung.hpp"
#include "support/mailnachricht.hpp"

namespace fendrel::mail {
namespace {

namespace fs = std::filesystem;
using test::GmailNachricht;
using test::Stoerung;

std::string nachricht(int n, bool mit_anhang = true) {
  std::vector<test::TestAnhang> a;
  if (mit_anhang) a.push_back({"R-" + std::to_string(n) + ".pdf", "application/pdf", test::test_pdf("R" + std::to_string(n)), ""});
  return test::test_mail("Rechnung " + std::to_string(n), "Muster GmbH <rechnung@muster.de>", a,
                         "r" + std::to_string(n) + "@muster.de");
}

class Gmail : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pacing is switched off here, so the recorded waits come from retries alone and a test can
    // compare them exactly.
    gmail_takt_setzen(0);
    // The hook records the seconds a client wants to wait and returns at once. It captures this
    // fixture, so TearDown has to take it out again before the fixture is destroyed.
    gmail_warten_setzen([this](double s) { wartezeiten_.push_back(s); });
    settings_ = u_.einstellungen();
    token_ = u_.google.refresh_token_ausstellen("ich@gmail.example");
  }
  void TearDown() override {
    // A value of -1 brings back the built-in gap. The setting is shared by the whole process and
    // would otherwise reach into the next test.
    gmail_takt_setzen(-1);
    gmail_warten_setzen({});
  }
  // Collects the subjects, not any identifiers, in the order of the fetch, so that one comparison
  // checks both selection and order.
  std::vector<std::string> ids(const std::vector<Message>& m) {
    std::vector<std::string> out;
    for (const auto& x : m) out.push_back(x.subject);
    return out;
  }

  test::GoogleUmgebung u_;
  config::Settings settings_;
  std::string token_;
  // Seconds the clients asked to wait, in order; nothing sleeps for them.
  std::vector<double> wartezeiten_;
};

TEST(GmailKennung, UidsAndUidvalidity) {
  // Sixteen hex digits fill 64 bits. The leading digit 1 leaves the top bit clear, so the mask
  // seen in the next case changes nothing here.
  EXPECT_EQ(uid_aus_kennung("18c0a1b2c3d4e5f6"), 0x18c0a1b2c3d4e5f6);
  EXPECT_EQ(uid_aus_kennung("ffffffffffffffff"), 0x7fffffffffffffff);  // masked to 63 bits
  EXPECT_EQ(uid_aus_kennung("18c0g1"), 0x992fc6cb);                   // "g" is no hex digit: CRC-32
  EXPECT_EQ(label_uidvalidity("INBOX"), 0x89453189);
  // Even an empty label has to give a positive value.
  EXPECT_GT(label_uidvalidity(""), 0);
}

TEST_F(Gmail, LabelsResolveIgnoringCaseAndInboxNeedsNoRequest) {
  u_.google.label("Label_7", "Rechnungen");
  GmailClient c(settings_, token_);
  // Any spelling of the inbox gives the value of "INBOX", and the count of 0 below shows that the
  // label list was not needed for it.
  EXPECT_EQ(c.folder_state("inbox").uidvalidity, label_uidvalidity("INBOX"));
  EXPECT_EQ(u_.google.zahl("/gmail/v1/users/me/labels"), 0);
  // The value is derived from the label's id, Label_7, and not from the name that was asked for.
  EXPECT_EQ(c.folder_state("rechnungen").uidvalidity, label_uidvalidity("Label_7"));
  try {
    c.folder_state("Steuer");
    FAIL();
  } catch (const MailError& e) {
    EXPECT_STREQ(e.what(), "Gmail-Label 'Steuer' nicht gefunden.");
  }
  EXPECT_EQ(u_.google.zahl("/gmail/v1/users/me/labels"), 1);  // loaded once per client
}

TEST_F(Gmail, FirstFetchComesInSlicesOldestFirstAndThenFollowsTheHistory) {
  for (int i = 1; i <= 1200; ++i) u_.google.hinzufuegen({"", nachricht(i, false)});
  // While the position stays 0 the client is told nothing else about earlier runs, so this set is
  // what moves the scan forward: after run one it holds 200 uids, after run two 400. It is filled
  // only after a fetch has returned, as an intake would do it.
  std::set<std::int64_t> verarbeitet;  // what the intake would have logged
  GmailClient c(settings_, token_);
  c.bereits_gesehen([&](std::int64_t uid) { return verarbeitet.count(uid) > 0; });
  std::int64_t position = 0;
  int laeufe = 0;
  std::vector<std::string> reihenfolge;
  do {
    // Read before the fetch on purpose. The position stored after a full scan must be the one from
    // its beginning, so that mail arriving during the scan is still reported by the next history
    // request.
    const auto stand_beim_start = u_.google.history_id();
    auto m = c.fetch("INBOX", position, std::nullopt, 200);
    ++laeufe;
    ASSERT_LE(m.size(), 200u);
    for (const auto& x : m) {
      verarbeitet.insert(x.uid);
      reihenfolge.push_back(x.subject);
    }
    // A missing position becomes -1, which fails the checks below and ends the loop, whereas 0
    // would look like a scan that still has slices to come.
    position = c.abrufstand().value_or(-1);
    // Runs one to five leave messages over and must keep the position at 0. Run six takes the last
    // 200 and may move it.
    if (laeufe < 6) {
      EXPECT_EQ(position, 0) << "run " << laeufe;
    } else {
      EXPECT_EQ(position, stand_beim_start);
    }
  } while (position == 0 && laeufe < 10);
  // 1200 messages at 200 a run make six runs. The limit of ten in the loop only keeps a client
  // that makes no progress from running forever.
  EXPECT_EQ(laeufe, 6);
  // The exact count shows that no slice repeated or dropped a message, and it must hold before
  // front and back are read.
  ASSERT_EQ(reihenfolge.size(), 1200u);
  EXPECT_EQ(reihenfolge.front(), "Rechnung 1");
  EXPECT_EQ(reihenfolge.back(), "Rechnung 1200");

  // A follow-up fetch loads only what arrived since.
  u_.google.anfragen_leeren();
  u_.google.hinzufuegen({"", nachricht(1201)});
  u_.google.hinzufuegen({"", nachricht(1202)});
  auto neu = c.fetch("INBOX", position, std::nullopt, 200);
  EXPECT_EQ(ids(neu), (std::vector<std::string>{"Rechnung 1201", "Rechnung 1202"}));
  EXPECT_EQ(c.abrufstand(), u_.google.history_id());
  // The path with the trailing slash counts loads of single messages.
  EXPECT_EQ(u_.google.zahl("/gmail/v1/users/me/messages/"), 2);
  // This shorter path also matches the two loads counted above, so a total of 2 means that no list
  // request came on top.
  EXPECT_EQ(u_.google.zahl("/gmail/v1/users/me/messages"), 2);  // no listing
  ASSERT_EQ(neu[0].attachments.size(), 1u);
  EXPECT_EQ(neu[0].attachments[0].filename, "R-1201.pdf");
  EXPECT_EQ(neu[0].message_id.value_or(""), "r1201@muster.de");
  ASSERT_TRUE(neu[0].date);
}

TEST_F(Gmail, FollowUpNeverSplitsAnEntryAndMovesOnlyToTheLastOneTaken) {
  // Taken before the messages are added, so all five lie after this position in the history.
  const auto start = u_.google.history_id();
  for (int i = 1; i <= 5; ++i) u_.google.hinzufuegen({"", nachricht(i, false)});
  GmailClient c(settings_, token_);
  auto m = c.fetch("INBOX", start, std::nullopt, 3);
  EXPECT_EQ(m.size(), 3u);
  // Each message added here moves the history on by one. With three of five taken the position is
  // start + 3; jumping to the current end would lose messages 4 and 5.
  EXPECT_EQ(c.abrufstand(), start + 3);
  m = c.fetch("INBOX", start + 3, std::nullopt, 3);
  EXPECT_EQ(ids(m), (std::vector<std::string>{"Rechnung 4", "Rechnung 5"}));
  EXPECT_EQ(c.abrufstand(), u_.google.history_id());
}

TEST_F(Gmail, RetriesFollowGooglesAnswers) {
  u_.google.hinzufuegen({"", nachricht(1)});
  // Builds the JSON body of a Google error. The reason is put into errors[0] only when one is
  // given, so the 429 cases do without it and the 403 case carries userRateLimitExceeded.
  const auto ein_fehler = [](int status, std::string grund = "") {
    util::Json e = {{"code", status}, {"message", "Quota exceeded for quota metric 'Queries' per minute"}};
    if (!grund.empty()) e["errors"] = util::Json::array({util::Json{{"reason", grund}}});
    return util::Json{{"error", e}};
  };
  struct Fall {
    std::string name;
    std::vector<Stoerung> stoerungen;
    std::string fehler;  // empty: the fetch succeeds
    // Lower and upper bound for each expected wait, in order. Both lists must have the same
    // length, and empty lists mean that the client must not wait at all. The range leaves room for
    // a wait that is not exactly 30 seconds.
    std::vector<double> min_warten, max_warten;
  };
  const std::string quote =
      "Google begrenzt gerade den Abruf. Bereits geladene Nachrichten werden übernommen. Bitte warten Sie eine Minute "
      "vor dem nächsten Abruf.";
  // A disturbance lists path, status, body, Retry-After and how often it strikes. Two 503 answers
  // cost waits of 1 and 2 seconds before the third try succeeds. A Retry-After of 5 is raised to
  // about 30, while 120 is too long to sit out and ends the fetch without waiting. After the first
  // 401 the token is renewed, and the second one is final.
  const std::vector<Fall> faelle = {
      {"server errors wait 1, 2 seconds", {{"/gmail/v1/users/me/profile", 503, {}, "", 2}}, "", {1, 2}, {1, 2}},
      {"a 429 with Retry-After 5 waits about 30 seconds",
       {{"/gmail/v1/users/me/profile", 429, ein_fehler(429), "5", 1}}, "", {30}, {31}},
      {"a 403 per-minute limit counts as rate limit",
       {{"/gmail/v1/users/me/profile", 403, ein_fehler(403, "userRateLimitExceeded"), "", 1}}, "", {30}, {31}},
      {"Retry-After 120 fails at once", {{"/gmail/v1/users/me/profile", 429, ein_fehler(429), "120", 1}}, quote, {}, {}},
      {"a refused request names Google's reason",
       {{"/gmail/v1/users/me/profile", 400, {{"error", {{"code", 400}, {"message", "Invalid label"}}}}, "", 1}},
       "Gmail API hat den Abruf abgelehnt: Invalid label", {}, {}},
      {"two 401 in a row renew only once",
       {{"/gmail/v1/users/me/profile", 401, {{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}}, "", 2}},
       "Gmail API hat den Abruf abgelehnt: Invalid Credentials", {}, {}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // The list belongs to the fixture and would otherwise still hold the waits of the case before.
    wartezeiten_.clear();
    GmailClient c(settings_, token_);
    // Every case must use up its own disturbances, since one left over would strike the profile
    // request of the next case.
    for (const auto& s : f.stoerungen) u_.google.stoeren(s);
    try {
      auto m = c.fetch("INBOX", 0, std::nullopt, 10);
      // Catches a fetch that succeeds although the case names an error sentence.
      EXPECT_TRUE(f.fehler.empty()) << "no failure";
      EXPECT_EQ(m.size(), 1u);
    } catch (const MailError& e) {
      EXPECT_EQ(e.what(), f.fehler);
    }
    // Has to stop the test on a mismatch, because the loop below uses the same index for the
    // bounds.
    ASSERT_EQ(wartezeiten_.size(), f.min_warten.size());
    for (std::size_t i = 0; i < wartezeiten_.size(); ++i) {
      EXPECT_GE(wartezeiten_[i], f.min_warten[i]);
      EXPECT_LE(wartezeiten_[i], f.max_warten[i]);
    }
  }
  // An expired access token is renewed once and the request goes through.
  GmailClient c(settings_, token_);
  u_.google.access_tokens_verfallen();
  EXPECT_EQ(c.fetch("INBOX", 0, std::nullopt, 10).size(), 1u);
  // Nobody answers: three waits (1, 2, 4), then the sentence.
  test::Umgebungsvariable weg("FENDREL_GOOGLE_GMAIL", "http://127.0.0.1:1");
  // A client of its own is created after the variable points to a port where nobody listens.
  GmailClient w(settings_, token_);
  wartezeiten_.clear();
  try {
    w.fetch("INBOX", 0, std::nullopt, 10);
    FAIL();
  } catch (const MailError& e) {
    // Only the beginning is compared; what follows the colon is the connection error and may
    // differ between systems.
    EXPECT_EQ(std::string(e.what()).rfind("Gmail API ist nicht erreichbar: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(wartezeiten_, (std::vector<double>{1, 2, 4}));
}

TEST_F(Gmail, ARateLimitAfterSomeMessagesKeepsThemAndAGoneMessageIsSkipped) {
  std::vector<std::string> id;
  // The ids are kept because the disturbances below are aimed at single messages by their path.
  for (int i = 1; i <= 4; ++i) id.push_back(u_.google.hinzufuegen({"", nachricht(i)}));
  GmailClient c(settings_, token_);
  // Deleted between listing and loading.
  u_.google.stoeren({"/gmail/v1/users/me/messages/" + id[1], 404, {{"error", {{"code", 404}, {"message", "gone"}}}}});
  // The third message hits a limit that asks for 120 seconds, too long to wait. The fetch ends
  // there, and the fourth message is not loaded although nothing is wrong with it.
  u_.google.stoeren({"/gmail/v1/users/me/messages/" + id[2], 429, {{"error", {{"code", 429}, {"message", "x"}}}}, "120"});
  auto m = c.fetch("INBOX", 0, std::nullopt, 10);
  // Message 2 is gone and 3 is refused, so 1 is the only one left. What was already loaded is
  // returned, not thrown away with an exception.
  EXPECT_EQ(ids(m), (std::vector<std::string>{"Rechnung 1"}));
  // The position stays at 0 because the scan did not finish. Moving it on would leave messages 3
  // and 4 out of the next fetch.
  EXPECT_EQ(c.abrufstand(), 0);
  // Since the fetch returned normally, the caller has to ask abruffehler() to learn that it was
  // cut short.
  EXPECT_NE(c.abruffehler().find("Google begrenzt gerade den Abruf."), std::string::npos);
  // On the first message the rate limit is the fetch's failure.
  u_.google.stoeren({"/gmail/v1/users/me/messages/" + id[0], 429, {{"error", {{"code", 429}, {"message", "x"}}}}, "120"});
  // With nothing loaded there is no partial result to save, so the limit comes out as an
  // exception.
  EXPECT_THROW(c.fetch("INBOX", 0, std::nullopt, 10), GmailQuotaError);
}

TEST_F(Gmail, AllClientsOfOneAccountShareFourRequestsASecond) {
  gmail_takt_setzen(-1);  // the real gap of 250 ms; waits are only recorded
  // Both clients use the same refresh token and so stand for one account. They must share one
  // schedule, not keep 250 ms each for themselves.
  GmailClient a(settings_, token_), b(settings_, token_);
  wartezeiten_.clear();
  for (int i = 0; i < 2; ++i) {
    a.folder_state("INBOX");
    a.fetch("INBOX", 0, std::nullopt, 1);
    b.fetch("INBOX", 0, std::nullopt, 1);
  }
  // Without real sleeping, every further request is given a later slot.
  ASSERT_GE(wartezeiten_.size(), 3u);
  // The hook returns at once, so the clock hardly moves while each request books a slot 0.25
  // seconds after the last. The fourth request in a row would already be told to wait about 0.75
  // seconds. If the clients paced themselves separately, the waits would grow more slowly.
  EXPECT_GT(wartezeiten_.back(), 0.5);
}

TEST_F(Gmail, ALoggedMessageIsFoundAgainByItsMessageId) {
  u_.google.hinzufuegen({"", nachricht(1)});
  const auto roh = nachricht(2);
  u_.google.hinzufuegen({"", roh});
  GmailClient c(settings_, token_);
  // The folder position and uid are passed as 0, so the Message-ID alone must find the mail. Angle
  // brackets around it are accepted, and the bytes returned equal those that were put in.
  EXPECT_EQ(c.rohdaten("INBOX", 0, 0, "<r2@muster.de>").value_or(""), roh);
  // An id that matches nothing gives an empty result, not an exception.
  EXPECT_FALSE(c.rohdaten("INBOX", 0, 0, "weg@muster.de"));
  EXPECT_FALSE(c.rohdaten("INBOX", 0, 0, std::nullopt));
}

// --- the intake on top of it ------------------------------------------------------------

class GmailAbruf : public Gmail {
 protected:
  void SetUp() override {
    // The base goes first, because it issues token_ and installs the wait hook; the settings it
    // loaded are replaced right after.
    Gmail::SetUp();
    // The account name "Privat" ties the parts together: it is the end of the secret's key below,
    // the host part of the stored paths and the key of the sync state. The single rule takes mail
    // from muster.de only.
    settings_ = u_.einstellungen(
        "[mail]\nenabled = true\n[[mail.accounts]]\nname = \"Privat\"\nhost = \"gmail.googleapis.com\"\nport = 443\n"
        "user = \"ich@gmail.example\"\nauth = \"google\"\n[[mail.rules]]\nname = \"Muster\"\nfrom = \"muster.de\"\n");
    // The directories must exist before the database file is opened in them.
    settings_.ensure_dirs();
    secrets::set_secret(u_.dir.path(), "oauth:google:Privat", token_);
    conn_.emplace(db::connect(settings_.db_path()));
    // The tables have to be there before sync reads or writes its state.
    migrationsdienste::migrate(*conn_);
  }
  // Optional because the path of the database is known only once SetUp has loaded the settings.
  std::optional<db::Connection> conn_;
};

TEST_F(GmailAbruf, AttachmentsBecomeWaitingDocumentsAndASecondSyncTakesOnlyWhatIsNew) {
  u_.google.hinzufuegen({"", nachricht(1)});
  // This sender matches no rule. The mail counts as seen, but its PDF becomes no document, hence 3
  // messages and 2 documents below.
  u_.google.hinzufuegen({"", test::test_mail("Newsletter", "news@shop.example",
                                             {{"angebot.pdf", "application/pdf", test::test_pdf("Angebot"), ""}})});
  u_.google.hinzufuegen({"", nachricht(2)});
  auto s = sync(*conn_, settings_);
  ASSERT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(s.messages_seen, 3);
  EXPECT_EQ(s.documents_new, 2);
  auto docs = conn_->query("SELECT file_name, original_path, source, status FROM documents ORDER BY id");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0]["file_name"].as_text(), "R-1.pdf");
  EXPECT_EQ(docs[0]["source"].as_text(), "mail");
  EXPECT_EQ(docs[0]["status"].as_text(), "PENDING");
  EXPECT_EQ(docs[0]["original_path"].as_text().rfind("gmail://Privat/INBOX#", 0), 0u);
  auto stand = db::get_imap_state(*conn_, "Privat", "INBOX");
  ASSERT_TRUE(stand);
  // For a Gmail account the last_uid column holds the history position, not the uid of a message.
  EXPECT_EQ((*stand)["last_uid"].as_int(), u_.google.history_id());
  EXPECT_EQ(status_lesen(*conn_).at({"Privat", "empfang"}).zustand, "ok");

  u_.google.anfragen_leeren();
  u_.google.hinzufuegen({"", nachricht(3)});
  s = sync(*conn_, settings_);
  ASSERT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(s.messages_seen, 1);
  EXPECT_EQ(s.documents_new, 1);
  // One load for one new message: the second sync continued from the stored position.
  EXPECT_EQ(u_.google.zahl("/gmail/v1/users/me/messages/"), 1);

  // Google forgot the stored history position: a full scan, in which the
  // seen-check drops what was processed (the newsletter by its marker row).
  u_.google.history_vergessen_bis(u_.google.history_id() + 1);
  // Added after the history was forgotten, so this is the one message that the full scan has to
  // find as new.
  u_.google.hinzufuegen({"", nachricht(4)});
  u_.google.anfragen_leeren();
  s = sync(*conn_, settings_);
  ASSERT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(s.messages_seen, 1);
  EXPECT_EQ(s.documents_new, 1);
  // The history is asked once; after the refusal the client changes over to listing and does not
  // repeat the request.
  EXPECT_EQ(u_.google.zahl("/gmail/v1/users/me/history"), 1);
  // The seen-check works on the listed ids, before loading. Of the five messages in the mailbox
  // only the new one is downloaded.
  EXPECT_EQ(u_.google.zahl("/gmail/v1/users/me/messages/"), 1);
  EXPECT_EQ(conn_->query("SELECT id FROM documents").size(), 4u);
}

TEST_F(GmailAbruf, ARefusedRefreshAsksToSignInAgain) {
  // The token remains in the local store; only Google has stopped accepting it.
  u_.google.widerrufen(token_);
  auto s = sync(*conn_, settings_);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0],
            "Privat: Google hat die Berechtigung nicht mehr anerkannt (Token has been expired or revoked.). "
            "Google-Zugriff erloschen; bitte erneut mit Google verbinden.");
  // The state differs from "ok" in a way that tells a lost grant from a passing error such as a
  // rate limit.
  EXPECT_EQ(status_lesen(*conn_).at({"Privat", "empfang"}).zustand, "erneut_anmelden");
}

TEST_F(GmailAbruf, ARateLimitMidwayKeepsTheLoadedAndFetchesOnlyTheRestNextTime) {
  std::vector<std::string> id;
  for (int i = 1; i <= 3; ++i) id.push_back(u_.google.hinzufuegen({"", nachricht(i)}));
  // Strikes the second of three messages, so one is loaded before it and one is still waiting
  // behind it.
  u_.google.stoeren({"/gmail/v1/users/me/messages/" + id[1], 429, {{"error", {{"code", 429}, {"message", "x"}}}}, "120"});
  auto s = sync(*conn_, settings_);
  // The first document is stored although the same run reports an error.
  EXPECT_EQ(s.documents_new, 1);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_NE(s.errors[0].find("Privat/INBOX: Google begrenzt gerade den Abruf."), std::string::npos) << s.errors[0];
  // The stored 0 makes the next run a full scan again, which is how messages 2 and 3 are found.
  EXPECT_EQ((*db::get_imap_state(*conn_, "Privat", "INBOX"))["last_uid"].as_int(), 0);
  u_.google.anfragen_leeren();
  s = sync(*conn_, settings_);
  ASSERT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(s.documents_new, 2);
  // Two loads, not three: message 1 was logged in the first run and is left out before loading.
  EXPECT_EQ(u_.google.zahl("/gmail/v1/users/me/messages/"), 2);
}

// --- sending ----------------------------------------------------------------------------------

class GmailVersand : public GmailAbruf {
 protected:
  void SetUp() override {
    // Needs the finished GmailAbruf setup, since the account named below comes from the settings
    // loaded there.
    GmailAbruf::SetUp();
    auto e = settings_.email;
    // Must be the name of the configured account, because the credential is looked up under
    // oauth:google:Privat.
    e.set_google_konto("Privat");
    e.set_to_address("kanzlei@example.org");
    e.set_to_name("Kanzlei");
    settings_.email = e;
    // Four signature bytes and 18 zeros make the 22-byte end record of an empty ZIP archive. The
    // zeros are added as a counted string, since a plain literal would be cut off at the first of
    // them.
    util::write_atomic(u_.dir / "paket.zip", "PK\x05\x06" + std::string(18, '\0'));
    paket_.monat = "2026-03";
    paket_.pfad = u_.dir / "paket.zip";
    paket_.ordner = {{"20_Bank", 2}};
  }
  Monatspaket paket_;
};

TEST_F(GmailVersand, ThePackageGoesThroughTheUploadEndpointAndIsRecorded) {
  EXPECT_EQ(bereit(settings_), std::make_pair(true, std::string("bereit")));
  const auto erg = sende_monatspaket(*conn_, settings_, paket_);
  EXPECT_EQ(erg.anhaenge, std::vector<std::string>{"paket.zip"});
  const auto gesendet = u_.google.gesendet();
  // Must hold before the first mail is read, and it also shows that the package went out just
  // once.
  ASSERT_EQ(gesendet.size(), 1u);
  EXPECT_NE(gesendet[0].find("kanzlei@example.org"), std::string::npos) << gesendet[0].substr(0, 400);
  EXPECT_NE(gesendet[0].find("ich@gmail.example"), std::string::npos);
  EXPECT_NE(gesendet[0].find("paket.zip"), std::string::npos);
  const auto log = db::list_email_log(*conn_);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["via"].as_text(), "gmail");
}

TEST_F(GmailVersand, FailuresOfTheGmailWayAreOneSentenceEach) {
  struct Fall {
    std::string name;
    // Runs directly before the sending attempt. What it stores stays in place for the following
    // cases, so the order of the table matters: the third case has to put the working token back
    // after the second stored a revoked one.
    std::function<void()> vorher;
    std::string satz;
  };
  const std::vector<Fall> faelle = {
      {"a grant without the send scope",
       [&] { secrets::set_secret(u_.dir.path(), "oauth:google:Privat", u_.google.refresh_token_ausstellen("ich@gmail.example", false)); },
       "Google hat den Versand nicht freigegeben. Bitte am Konto „Versand über Google freigeben“ wählen."},
      {"a refresh Google refuses",
       [&] {
         // A separate token is revoked here, so that token_ stays valid for the next case.
         const auto t = u_.google.refresh_token_ausstellen("ich@gmail.example");
         u_.google.widerrufen(t);
         secrets::set_secret(u_.dir.path(), "oauth:google:Privat", t);
       },
       "Google hat die Anmeldung nicht mehr anerkannt. Bitte das Konto erneut verbinden."},
      {"Gmail refuses the message",
       [&] {
         // With a valid credential again, the request gets as far as the upload, and the refusal
         // comes from there and not from the sign-in.
         secrets::set_secret(u_.dir.path(), "oauth:google:Privat", token_);
         u_.google.stoeren({"/upload/", 400, {{"error", {{"code", 400}, {"message", "Invalid To header"}}}}});
       },
       "Gmail hat die Nachricht abgelehnt: Invalid To header"},
      {"a deleted credential", [&] { secrets::delete_secret(u_.dir.path(), "oauth:google:Privat"); },
       "Google ist nicht verbunden. Bitte das Konto erneut verbinden."},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    f.vorher();
    try {
      sende_monatspaket(*conn_, settings_, paket_);
      FAIL();
    } catch (const VersandFehler& e) {
      EXPECT_EQ(e.what(), f.satz);
    }
  }
  // Checked after all the cases: a failed attempt leaves neither a sent message nor a row in the
  // log.
  EXPECT_TRUE(u_.google.gesendet().empty());
  EXPECT_TRUE(db::list_email_log(*conn_).empty());
}

}  // namespace
}  // namespace fendrel::mail
