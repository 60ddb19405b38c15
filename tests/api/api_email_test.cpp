// The page for the accountant over a live server: the months, the preview
// counted as the package counts, building for download without recording a
// hand-over, and the refusals in their order (set-up, action, month).
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "api/finanz_server.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/mail/mime.hpp"
#include "fendrel/util/fs.hpp"
#include "support/finanzdaten.hpp"
#include "support/mailprogramm.hpp"
#include "support/mailserver.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::api {
namespace {

using util::Json;
using web::testing::PlanServer;
namespace fs = std::filesystem;

// Runs the accountant's page over a small fixed set of books: two incoming documents in February
// 2026, one of them paid by a bank line, and one outgoing invoice in March. SetUp stores these
// rows and a file for each document, and the counts and months the tests expect follow from them.
// The tests mostly post an action, then check its answer, the page read again, and the files or
// rows left behind. The table email_log records hand-overs, so its row count separates a package
// that was sent from one that was only built. Tests that send or open mail set up a fake server or
// program first.
class EmailSeite : public PlanServer {
 protected:
  void SetUp() override {
    auto c = conn();
    test::Finanzdaten f(c);
    const auto konto = f.konto("DE89370400440532013000");
    for (const auto& [typ, datum, brutto] : std::vector<std::tuple<std::string, std::string, std::int64_t>>{
             {"INCOMING_INVOICE", "2026-02-03", 11900}, {"RECEIPT", "2026-02-10", 2380},
             {"OUTGOING_INVOICE", "2026-03-05", 50000}}) {
      const auto id = f.beleg(typ, datum, brutto);
      const auto stored = c.scalar("SELECT stored_path FROM documents WHERE id = ?", {id}).as_text();
      // stored_path is relative to the data directory, and its folders have to exist before the
      // file is written. The id in the content keeps the files different from one another.
      fs::create_directories((dir / stored).parent_path());
      util::write_atomic(dir / stored, "%PDF-1.4 Beleg " + std::to_string(id));
      // Only the first document gets a bank line: one day later, with the amount negated (11900
      // becomes -11900) and linked to the document. The 2380 receipt and the March invoice stay
      // without one.
      if (datum == "2026-02-03") f.buchung(konto, "2026-02-04", -brutto, id);
    }
    // Other connections to the database see these rows only after the commit.
    c.commit();
  }
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A wrong
  // status is reported with the path and body, and the body is parsed all the same, so refusals
  // can be read through here too.
  Json post_json(const std::string& pfad, const Json& body, long status = 200) {
    auto a = post(pfad, body.dump());
    EXPECT_EQ(a.status, status) << pfad << " " << a.body;
    return Json::parse(a.body);
  }
};

TEST_F(EmailSeite, PreviewCountsWhatThePackageWouldHold) {
  auto a = get("/email?monat=2026-02");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = Json::parse(a.body);
  EXPECT_EQ(j["monate"], Json({"2026-02", "2026-03"}));
  EXPECT_EQ(j["vorschau"]["monat"], "2026-02");
  // The February invoice and the receipt; the March invoice belongs to the other month.
  EXPECT_EQ(j["vorschau"]["belege"], 2);
  EXPECT_EQ(j["vorschau"]["gegenprobe"]["geht_auf"], true);
  EXPECT_EQ(j["vorschau"]["uebergeben"], nullptr);
  EXPECT_EQ(j["nachtrag"], Json({{"anzahl", 0}, {"monate", Json::array()}}));
  // No recipient address has been set in this test, so the page gives the reason instead of
  // offering to send.
  EXPECT_EQ(j["versand_bereit"], false);
  EXPECT_EQ(j["versand_grund"], "Keine Empfängeradresse eingetragen (Einstellungen → E-Mail).");
  EXPECT_EQ(j["entwurf"], nullptr);
  // A value that is no month shows the suggestion: the latest month before
  // the current one.
  j = Json::parse(get("/email?monat=2026-13").body);
  EXPECT_EQ(j["vorschau"]["monat"], "2026-03");
}

// The newest run of the monthly job stays on the page: a failed automatic
// send until a later run succeeds.
TEST_F(EmailSeite, TheLastAutomaticRunShowsOnThePage) {
  EXPECT_EQ(Json::parse(get("/email").body)["automatik"]["letzter"], nullptr);
  {
    auto c = conn();
    // The row is written directly, so no job has to run. Its summary is JSON whose error the page
    // shows as fehler. trigger is quoted because it is a keyword in SQL.
    c.execute("INSERT INTO jobs (kind, \"trigger\", started_at, finished_at, status, summary) VALUES ('monatspaket', "
              "'scheduler', '2026-03-01 06:00:00', '2026-03-01 06:00:02', 'ERROR', ?)",
              {Json{{"monat", "2026-02"}, {"error", "Der Mailserver lehnt Benutzer oder Passwort ab."}}.dump()});
    c.commit();
  }
  auto l = Json::parse(get("/email").body)["automatik"]["letzter"];
  EXPECT_EQ(l["status"], "ERROR");
  EXPECT_EQ(l["monat"], "2026-02");
  EXPECT_EQ(l["fehler"], "Der Mailserver lehnt Benutzer oder Passwort ab.");
  // The time shown is the end of the run, 06:00:02, not its start at 06:00:00.
  EXPECT_EQ(l["am"], "2026-03-01 06:00:02");
}

TEST_F(EmailSeite, BuildingLeavesAnArchiveEachTimeAndRecordsNoHandOver) {
  auto j = post_json("/email/paket", {{"monat", "2026-02"}});
  const auto& p = j["paket"];
  EXPECT_EQ(p["datei"], "buchhaltung_2026-02.zip");
  EXPECT_EQ(p["belege"], 2);
  EXPECT_EQ(p["verschluesselt"], false);
  EXPECT_EQ(p["gegenprobe"]["differenz"], 0);
  EXPECT_EQ(p["sprache"], "de");
  EXPECT_TRUE(p["bewegungen"].empty()) << "the one line is covered by its document";
  EXPECT_EQ(p["zaehler"].size(), 2u);
  // A second build for the same month takes the next free name, with _2, and leaves the first
  // archive in place. The password affects only this one.
  j = post_json("/email/paket", {{"monat", "2026-02"}, {"passwort", "geheim"}});
  EXPECT_EQ(j["paket"]["datei"], "buchhaltung_2026-02_2.zip");
  EXPECT_EQ(j["paket"]["verschluesselt"], true);
  EXPECT_TRUE(fs::exists(dir / "output" / "export" / "buchhaltung_2026-02.zip"));
  EXPECT_EQ(conn().scalar("SELECT COUNT(*) FROM email_log").as_int(), 0);
  // Both stay listed with their month and size once the page is opened again;
  // a foreign file in the export folder is no package.
  util::write_atomic(dir / "output" / "export" / "notizen.zip", "x");
  const auto seite = Json::parse(get("/email?monat=2026-02").body);
  ASSERT_EQ(seite["pakete"].size(), 2u) << seite["pakete"].dump();
  // Names are gathered in a set, so the check does not depend on the order in which the page lists
  // the packages.
  std::set<std::string> namen;
  for (const auto& paket : seite["pakete"]) {
    namen.insert(paket["datei"].get<std::string>());
    EXPECT_EQ(paket["monat"], "2026-02");
    const auto bytes = fs::file_size(dir / "output" / "export" / paket["datei"].get<std::string>());
    // The size is given in units of 1024 bytes, rounded to the nearest whole number. In the
    // default rounding mode nearbyint takes halves to the even side, so 2560 bytes, which are 2.5,
    // give 2.
    EXPECT_EQ(paket["kb"], static_cast<std::int64_t>(std::nearbyint(bytes / 1024.0)));
    // 19 characters are a date and time down to the second, as in "2026-03-01 06:00:02".
    EXPECT_EQ(paket["erstellt"].get<std::string>().size(), 19u);
  }
  EXPECT_EQ(namen, (std::set<std::string>{"buchhaltung_2026-02.zip", "buchhaltung_2026-02_2.zip"}));
}

TEST_F(EmailSeite, SendingThePackageHandsItOverOnce) {
  // The server has to be created first: its certificate goes into the environment and its port
  // into the settings below.
  test::TestSmtp smtp("starttls", "buero@example.org", "smtp-geheim");
  // OpenSSL takes its CA file from this variable, so the client can verify the certificate the
  // test server presents over STARTTLS.
  test::Umgebungsvariable zert("SSL_CERT_FILE", smtp.zertifikat().string());
  // The password comes from the environment and not from config.toml. The variable's name is
  // derived from "smtp:" and the user, so the address here must equal the smtp_user set below.
  test::Umgebungsvariable pw(secrets::env_var_name("smtp:buero@example.org").c_str(), "smtp-geheim");
  config::update_settings(dir.path(), [&](config::Settings& s) {
    // The section is changed on a copy and assigned back as a whole.
    auto e = s.email;
    e.set_to_address("kanzlei@example.org");
    e.set_smtp_host("127.0.0.1");
    e.set_smtp_port(smtp.port());
    e.set_smtp_user("buero@example.org");
    s.email = e;
  });
  auto j = post_json("/email/senden", {{"monat", "2026-02"}});
  EXPECT_EQ(j["meldung"], "Verschickt an kanzlei@example.org.");
  EXPECT_EQ(j["vorschau"]["uebergeben"]["an"], "kanzlei@example.org");
  ASSERT_EQ(smtp.nachrichten().size(), 1u);
  const auto m = mail::parse_message(smtp.nachrichten()[0]);
  EXPECT_EQ(m.subject, "Belege Februar 2026");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].filename, "buchhaltung_2026-02.zip");
  // The filter on month and via makes sure that the one row is this sending.
  EXPECT_EQ(conn().scalar("SELECT COUNT(*) FROM email_log WHERE month = '2026-02' AND via = 'smtp'").as_int(), 1);
}

TEST_F(EmailSeite, RefusalsComeWithTheirSentenceAndChangeNothing) {
  struct Fall {
    std::string pfad;
    Json body;
    std::string satz;
  };
  // The month's form is checked before its content: 2026-13 and ../x are no months, while 2026-05
  // is one that merely has no documents. The month becomes part of file names such as
  // buchhaltung_2026-02.zip, so a value with path parts has to be turned down before it is used.
  // The loeschen row carries a valid month, so only the unknown action can be the reason.
  const std::vector<Fall> faelle = {
      {"/email/paket", {{"monat", "2026-13"}}, "Kein Monat im Format JJJJ-MM: 2026-13"},
      {"/email/paket", {{"monat", "../x"}}, "Kein Monat im Format JJJJ-MM: ../x"},
      {"/email/paket", {{"monat", "2026-05"}}, "Für 2026-05 liegt kein Beleg vor, nichts zu packen."},
      {"/email/senden", {{"monat", "2026-02"}}, "Keine Empfängeradresse eingetragen (Einstellungen → E-Mail)."},
      {"/email/loeschen", {{"monat", "2026-02"}}, "Diese Aktion gibt es nicht: loeschen"},
      {"/email/entwurf", {{"monat", "../x"}}, "Kein Monat im Format JJJJ-MM: ../x"},
      {"/email/uebergeben", {{"monat", ""}}, "Kein Monat im Format JJJJ-MM: "},
      {"/email/probe", Json::object(), "Keine Empfängeradresse eingetragen (Einstellungen → E-Mail)."},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.pfad + " " + f.body.dump());
    const auto j = post_json(f.pfad, f.body, 422);
    EXPECT_EQ(j["detail"], f.satz) << j.dump();
  }
  std::error_code ec;
  // Passes if the folder was never created or is empty. The overloads with an error_code keep a
  // missing folder from throwing.
  EXPECT_FALSE(fs::exists(dir / "output" / "export", ec) && !fs::is_empty(dir / "output" / "export", ec));
}

TEST_F(EmailSeite, ADraftIsWrittenAndReadBackAsEdited) {
  config::update_settings(dir.path(), [](config::Settings& s) {
    auto l = s.llm;
    l.set_base_url("http://127.0.0.1:1");  // no model: the plain draft
    s.llm = l;
  });
  auto j = post_json("/email/entwurf", {{"monat", "2026-02"}});
  const auto& e = j["entwurf"];
  EXPECT_EQ(e["monat"], "2026-02");
  EXPECT_EQ(e["betreff"], "Unterlagen Buchhaltung Februar 2026");
  EXPECT_EQ(e["anhaenge"].size(), 2u);
  const auto emails = dir / "output" / "emails";
  // The three files share one base name and differ only in their ending.
  for (const auto* art : {"md", "txt", "eml"}) {
    EXPECT_EQ(e["dateien"][art], (emails / (std::string("email_2026-02.") + art)).string());
    EXPECT_TRUE(fs::exists(e["dateien"][art].get<std::string>()));
  }
  EXPECT_NE(e["text"].get<std::string>().find("Anhänge (2 Belege):"), std::string::npos) << e["text"];

  // What the user edited in the .txt file is what the page shows.
  util::write_atomic(emails / "email_2026-02.txt", "BETREFF:  Belege Februar\n\nHallo Frau Beispiel,\nanbei.\n");
  j = Json::parse(get("/email?monat=2026-02").body);
  // The subject label is matched regardless of case and the spaces after it are dropped. The text
  // starts after the blank line and loses its final newline.
  EXPECT_EQ(j["entwurf"]["betreff"], "Belege Februar");
  EXPECT_EQ(j["entwurf"]["text"], "Hallo Frau Beispiel,\nanbei.");
  // A draft read back from disk names no files; only the answer that wrote it lists them.
  EXPECT_EQ(j["entwurf"]["dateien"], Json::object());
  util::write_atomic(emails / "email_2026-02.txt", "Betreff: \n\nnur Text\n");
  j = Json::parse(get("/email?monat=2026-02").body);
  // An empty subject line still counts as a draft and gets the standard subject for the month.
  EXPECT_EQ(j["entwurf"]["betreff"], "Unterlagen Buchhaltung Februar 2026");
  util::write_atomic(emails / "email_2026-02.txt", "Hallo\n");
  // Without a subject line at the top the file is not taken for a draft at all.
  EXPECT_EQ(Json::parse(get("/email?monat=2026-02").body)["entwurf"], nullptr);
}

TEST_F(EmailSeite, HandingOverToTheMailProgramIsRecordedOnlyWhenItOpened) {
  // The fake program starts out ending with exit code 1, so the first attempt fails.
  test::Mailprogramm programm(1);
  config::update_settings(dir.path(), [](config::Settings& s) {
    auto e = s.email;
    e.set_to_name("Kanzlei Beispiel");
    e.set_to_address("kanzlei@example.org");
    s.email = e;
  });
  fs::create_directories(dir / "output" / "emails");
  // Written in the form the page reads back, so no draft has to be generated first.
  util::write_atomic(dir / "output" / "emails" / "email_2026-02.txt", "Betreff: Belege Februar\n\nHallo,\nanbei.\n");
  auto j = post_json("/email/uebergeben", {{"monat", "2026-02"}});
  // The failure is reported in fehler of an ordinary 200 answer, because the draft is still there
  // to be used by hand. No row may be logged for it.
  EXPECT_EQ(j["fehler"], "xdg-email nicht verfügbar, Entwurf liegt in output/emails/.");
  EXPECT_EQ(j["meldung"], "");
  EXPECT_EQ(conn().scalar("SELECT COUNT(*) FROM email_log").as_int(), 0);

  // Only the exit code changes; the request that follows is the same as before.
  programm.endet_mit(0);
  j = post_json("/email/uebergeben", {{"monat", "2026-02"}});
  EXPECT_EQ(j["meldung"], "Mail-Programm geöffnet.");
  EXPECT_EQ(j["fehler"], "");
  EXPECT_EQ(j["entwurf"]["betreff"], "Belege Februar");
  EXPECT_EQ(j["entwurf"]["dateien"], Json::object());
  EXPECT_EQ(j["vorschau"]["uebergeben"]["an"], "Kanzlei Beispiel <kanzlei@example.org>");
  const auto argumente = programm.argumente();
  // Has to stop the test if it fails, since the positions up to 5 are read below.
  ASSERT_GE(argumente.size(), 6u);
  EXPECT_EQ(argumente[2], "Belege Februar");
  EXPECT_EQ(argumente[4], "Hallo,\nanbei.");
  EXPECT_EQ(argumente[5], "--attach");
  EXPECT_EQ(argumente.back(), "kanzlei@example.org") << "the address last";
  auto c = conn();
  const auto z = c.query_one("SELECT recipient, subject, attachments, via FROM email_log");
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)[0].as_text(), "Kanzlei Beispiel <kanzlei@example.org>");
  EXPECT_EQ((*z)[1].as_text(), "Belege Februar");
  // Both February documents went along as attachments.
  EXPECT_EQ((*z)[2].as_int(), 2);
  EXPECT_EQ((*z)[3].as_text(), "mail-programm");
}

TEST_F(EmailSeite, AReminderDraftOpensInTheMailProgramWithItsInvoice) {
  test::Mailprogramm programm;
  // The fixture holds exactly one outgoing invoice, so this finds the March document.
  const auto id = conn().scalar("SELECT document_id FROM extractions WHERE document_type = 'OUTGOING_INVOICE'").as_int();
  auto j = post_json("/belege/" + std::to_string(id) + "/zahlung/erinnerung", {{"oeffnen", true}});
  const auto eml = (dir / "output" / "emails" / ("email_erinnerung-" + std::to_string(id) + ".eml")).string();
  EXPECT_EQ(j["meldung"], "Entwurf abgelegt: " + eml + " Der Entwurf ist im Mailprogramm offen.") << j.dump();
  const auto argumente = programm.argumente();
  // One more than in the hand-over test, because the path after --attach at position 6 is read as
  // well.
  ASSERT_GE(argumente.size(), 7u);
  EXPECT_EQ(argumente[2].rfind("Zahlungserinnerung: Rechnung", 0), 0u) << argumente[2];
  // The draft's text file starts with its subject line, as the pages read it back.
  const auto txt = util::try_read_file(dir / "output" / "emails" / ("email_erinnerung-" + std::to_string(id) + ".txt"));
  ASSERT_TRUE(txt);
  // The subject given to the mail program and the one in the file have to be the same text,
  // followed by a blank line.
  EXPECT_EQ(txt->rfind("Betreff: " + argumente[2] + "\n\n", 0), 0u) << *txt;
  EXPECT_EQ(argumente[5], "--attach");
  EXPECT_TRUE(fs::exists(argumente[6]));
  programm.endet_mit(1);
  j = post_json("/belege/" + std::to_string(id) + "/zahlung/erinnerung", {{"oeffnen", true}});
  // The draft is written whether or not the program opens; only the second sentence of the message
  // changes.
  EXPECT_EQ(j["meldung"], "Entwurf abgelegt: " + eml + " xdg-email nicht verfügbar, Entwurf liegt in output/emails/.");
}

TEST_F(EmailSeite, TheTestMailGoesOutAndIsNoHandOver) {
  test::TestSmtp smtp("starttls", "buero@example.org", "smtp-geheim");
  test::Umgebungsvariable zert("SSL_CERT_FILE", smtp.zertifikat().string());
  test::Umgebungsvariable pw(secrets::env_var_name("smtp:buero@example.org").c_str(), "smtp-geheim");
  config::update_settings(dir.path(), [&](config::Settings& s) {
    auto e = s.email;
    e.set_to_address("kanzlei@example.org");
    e.set_smtp_host("127.0.0.1");
    e.set_smtp_port(smtp.port());
    e.set_smtp_user("buero@example.org");
    s.email = e;
  });
  const auto j = post_json("/email/probe", Json::object());
  EXPECT_EQ(j["meldung"], "Probe-Mail an kanzlei@example.org verschickt.");
  // The body names no month, so the answer falls back to the suggested one, March.
  EXPECT_EQ(j["vorschau"]["monat"], "2026-03");
  ASSERT_EQ(smtp.nachrichten().size(), 1u);
  const auto m = mail::parse_message(smtp.nachrichten()[0]);
  EXPECT_EQ(m.subject, "fendrel: Probe-Mail");
  // The test mail leaves through the same mail settings as a package but must not make a month
  // look handed over.
  EXPECT_EQ(conn().scalar("SELECT COUNT(*) FROM email_log").as_int(), 0);
}

TEST_F(EmailSeite, TheAutomaticSendingSwitchIsStoredAndNothingElse) {
  const auto vorher = config::load_settings(dir.path());
  const auto j = post_json("/email-automatik", {{"an", true}, {"monat", "2026-02"}});
  EXPECT_EQ(j["automatik"]["an"], true);
  // The month in the body only chooses which preview is shown.
  EXPECT_EQ(j["vorschau"]["monat"], "2026-02");
  auto nachher = config::load_settings(dir.path());
  EXPECT_TRUE(nachher.email.automatisch());
  // Turning the switch back in the loaded copy lets the whole section be compared at once: any
  // other field the route had changed would make the two differ.
  nachher.email.set_automatisch(false);
  EXPECT_TRUE(nachher.email == vorher.email);
}

}  // namespace
}  // namespace fendrel::api
