// `fendrel richtung-pruefen`, `fendrel email` and `fendrel export` as the
// real program: the check reads only (also when it writes its report), a
// withdrawal without an open correction says so; the mail draft is written
// and handed to the mail program, never sent; the export writes its archive
// or refuses a period without documents with exit status 1.
#include <gtest/gtest.h>

#include "cli/cli_hilfen.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/json.hpp"
#include "support/finanzdaten.hpp"
#include "support/mailprogramm.hpp"
#include "support/mailserver.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::test::cli {
namespace {

class Uebergabe : public ::testing::Test {
 protected:
  void SetUp() override {
    einrichten(dd, "http://127.0.0.1:9");
    auto conn = db::connect(config::load_settings(dd).db_path());
    fendrel::migrationsdienste::migrate(conn);
    Finanzdaten f(conn);
    for (const auto& [typ, datum] : std::vector<std::pair<std::string, std::string>>{
             {"INCOMING_INVOICE", "2026-03-05"}, {"OUTGOING_INVOICE", "2026-03-09"}}) {
      const auto id = f.beleg(typ, datum, 11900, 1900, "Muster GmbH");
      const auto stored = conn.scalar("SELECT stored_path FROM documents WHERE id = ?", {id}).as_text();
      fs::create_directories((dd / stored).parent_path());
      util::write_atomic(dd / stored, "%PDF-1.4 Beleg " + std::to_string(id));
    }
    conn.commit();
  }
  std::string stand() {
    auto conn = db::connect(config::load_settings(dd).db_path());
    return conn.scalar("SELECT group_concat(document_type || document_id) FROM extractions").as_text();
  }
  Umgebung umgebung;
  fs::path dd = umgebung.home / "daten";
};

TEST_F(Uebergabe, TheDirectionCheckReadsOnlyAndWritesItsReport) {
  const auto vorher = stand();
  const auto bericht = umgebung.home / "bericht.json";
  auto r = fendrel_cli({"--data-dir", dd.string(), "richtung-pruefen", "--bericht", bericht.string()});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("Befunde (nur gelesen)"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("Bericht: " + bericht.string()), std::string::npos);
  EXPECT_TRUE(util::Json::parse(util::read_file(bericht)).is_array());
  EXPECT_EQ(stand(), vorher);

  // Withdrawing wins over applying, and with nothing to withdraw says so.
  auto z = fendrel_cli({"--data-dir", dd.string(), "richtung-pruefen", "--zuruecknehmen", "3", "--anwenden", "1"});
  EXPECT_EQ(z.returncode, 0) << z.stderr_text;
  EXPECT_NE(z.stdout_text.find("nichts zurückzunehmen"), std::string::npos) << z.stdout_text;
  EXPECT_EQ(stand(), vorher);
}

// A report path that can take no file is refused in one German sentence
// naming the path and the reason, as wrong use, before the stock is read;
// nothing is left behind in the folder.
TEST_F(Uebergabe, AReportPathThatTakesNoFileIsRefusedInASentence) {
  const auto vorher = stand();
  const auto ordner = umgebung.home / "berichte";
  fs::create_directories(ordner);
  util::write_atomic(umgebung.home / "datei.txt", "x");
  struct Fall {
    fs::path pfad;
    std::string grund;
  };
  for (const auto& f : {Fall{ordner, "ist ein Ordner, keine Datei"},
                        Fall{ordner / "fehlt" / "bericht.json", "Datei oder Ordner nicht vorhanden"},
                        Fall{umgebung.home / "datei.txt" / "bericht.json", "ein Teil des Pfads ist kein Ordner"}}) {
    auto r = fendrel_cli({"--data-dir", dd.string(), "richtung-pruefen", "--bericht", f.pfad.string()});
    EXPECT_EQ(r.returncode, 2) << f.pfad << r.stdout_text << r.stderr_text;
    const auto ausgabe = r.stdout_text + r.stderr_text;
    EXPECT_NE(ausgabe.find("Der Bericht lässt sich nicht nach " + f.pfad.string() + " schreiben: " + f.grund + "."),
              std::string::npos)
        << ausgabe;
    EXPECT_EQ(ausgabe.find("cannot"), std::string::npos) << ausgabe;
    EXPECT_EQ(ausgabe.find("Befunde"), std::string::npos) << "refused before the check ran: " << ausgabe;
  }
  EXPECT_TRUE(fs::is_empty(ordner));
  EXPECT_EQ(stand(), vorher);
}

TEST_F(Uebergabe, TheExportWritesItsArchiveOrRefusesAnEmptyPeriod) {
  auto j = fendrel_cli({"--data-dir", dd.string(), "--json", "export", "--month", "2026-03"});
  ASSERT_EQ(j.returncode, 0) << j.stdout_text << j.stderr_text;
  auto a = util::Json::parse(j.stdout_text);
  EXPECT_EQ(a["entries"], 2);
  EXPECT_EQ(a["encrypted"], false);
  EXPECT_TRUE(fs::exists(a["path"].get<std::string>()));

  auto t = fendrel_cli({"--data-dir", dd.string(), "export", "--month", "2026-03", "--neutrale-namen"});
  ASSERT_EQ(t.returncode, 0) << t.stdout_text << t.stderr_text;
  EXPECT_NE(t.stdout_text.find("Archiv geschrieben: "), std::string::npos);
  EXPECT_NE(t.stdout_text.find("  2 Belege · "), std::string::npos) << t.stdout_text;

  // A month without documents is nothing found (4), not a failed export (1).
  auto leer = fendrel_cli({"--data-dir", dd.string(), "export", "--month", "2025-01"});
  EXPECT_EQ(leer.returncode, 4) << leer.stdout_text << leer.stderr_text;
  EXPECT_NE(leer.stdout_text.find("Keine Belege für diesen Zeitraum gefunden."), std::string::npos) << leer.stdout_text;
  EXPECT_EQ(leer.stdout_text.find("Archiv geschrieben"), std::string::npos);

  // Asked for a password but given none: nothing is written.
  auto ohne = fendrel_mit_eingabe({"--data-dir", dd.string(), "export", "--month", "2026-03", "--passwort"}, "\n\n");
  EXPECT_EQ(ohne.returncode, 2) << ohne.stdout_text << ohne.stderr_text;
  EXPECT_EQ(ohne.stdout_text.find("Archiv geschrieben"), std::string::npos);
}

TEST_F(Uebergabe, TheMailDraftIsWrittenAndHandedOverButNeverSent) {
  // A complete SMTP access: a draft that went out by mail would arrive here.
  TestSmtp smtp("starttls", "buero@example.org", "smtp-geheim");
  Umgebungsvariable zert("SSL_CERT_FILE", smtp.zertifikat().string());
  Umgebungsvariable pw(secrets::env_var_name("smtp:buero@example.org").c_str(), "smtp-geheim");
  config::update_settings(dd, [&](config::Settings& s) {
    auto e = s.email;
    e.set_to_name("Kanzlei Weber");
    e.set_to_address("kanzlei@example.org");
    e.set_smtp_host("127.0.0.1");
    e.set_smtp_port(smtp.port());
    e.set_smtp_user("buero@example.org");
    s.email = e;
  });
  Mailprogramm programm;
  auto uebergaben = [&] {
    auto conn = db::connect(config::load_settings(dd).db_path());
    return conn.query("SELECT month, recipient, via, attachments FROM email_log ORDER BY id");
  };
  const auto ordner = dd / "output" / "emails";

  // JSON: the three files by kind, and the mail program stays shut.
  auto j = fendrel_cli({"--data-dir", dd.string(), "--json", "email", "--month", "2026-03", "--open"});
  ASSERT_EQ(j.returncode, 0) << j.stdout_text << j.stderr_text;
  EXPECT_EQ(util::Json::parse(j.stdout_text),
            (util::Json{{"eml", (ordner / "email_2026-03.eml").string()},
                        {"md", (ordner / "email_2026-03.md").string()},
                        {"txt", (ordner / "email_2026-03.txt").string()}}));
  for (const char* endung : {".md", ".txt", ".eml"}) EXPECT_TRUE(fs::exists(ordner / ("email_2026-03" + std::string(endung))));
  EXPECT_FALSE(fs::exists(programm.ordner() / "argumente"));
  EXPECT_TRUE(uebergaben().empty());

  // Text with --open: the draft, its files, and the hand-over recorded.
  auto t = fendrel_cli({"--data-dir", dd.string(), "email", "--month", "2026-03", "--open"});
  ASSERT_EQ(t.returncode, 0) << t.stdout_text << t.stderr_text;
  EXPECT_EQ(t.stdout_text.rfind("Betreff: ", 0), 0u) << t.stdout_text;
  EXPECT_NE(t.stdout_text.find("2 Anhang-Kandidaten."), std::string::npos) << t.stdout_text;
  EXPECT_NE(t.stdout_text.find("  eml: " + (ordner / "email_2026-03.eml").string()), std::string::npos);
  EXPECT_NE(t.stdout_text.find("✓ "), std::string::npos) << t.stdout_text;
  EXPECT_FALSE(programm.argumente().empty());
  auto log = uebergaben();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["month"].as_text(), "2026-03");
  EXPECT_EQ(log[0]["recipient"].as_text(), "Kanzlei Weber <kanzlei@example.org>");
  EXPECT_EQ(log[0]["via"].as_text(), "mail-programm");
  EXPECT_EQ(log[0]["attachments"].as_int(), 2);

  // The mail program fails: said so, status 0, nothing recorded.
  programm.endet_mit(1);
  auto f = fendrel_cli({"--data-dir", dd.string(), "email", "--month", "2026-03", "--open"});
  EXPECT_EQ(f.returncode, 0) << f.stderr_text;
  EXPECT_NE(f.stdout_text.find("✗ "), std::string::npos) << f.stdout_text;
  EXPECT_EQ(uebergaben().size(), 1u);

  auto falsch = fendrel_cli({"--data-dir", dd.string(), "email", "--month", "2026-3"});
  EXPECT_EQ(falsch.returncode, 2) << falsch.stdout_text;
  EXPECT_TRUE(smtp.nachrichten().empty());
}

}  // namespace
}  // namespace fendrel::test::cli
