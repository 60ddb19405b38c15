// The scheduled backup as the serving process runs it: at its time, through
// the scheduler loop, one DONE row naming the new backup folder; and the
// daily payment job: rest care, the daily check, then the report.
#include "fendrel/web/hintergrund.hpp"

#include <gtest/gtest.h>

#include "fendrel/core/secrets.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/handover/monatspaket.hpp"
#include "fendrel/mail/mime.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/run/laufsteuerung.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/finanzdaten.hpp"
#include "support/mailserver.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(Hintergrund, ScheduledBackupWritesItsRowAtItsTime) {
  laufsteuerung::zuruecksetzen();
  test::TempDir dir;
  config::Settings s;
  s.data_dir = dir / "daten";
  s.datenschutz.set_zustimmung("2026-01-01T00:00:00");
  s.datenschutz.set_fassung(1);
  s.scheduler.set_backup_time("3:0");
  s.updates.set_pruefen(false);
  s.ensure_dirs();
  config::save_settings(s);
  auto jobs = hintergrundjobs();
  jobs.process = [](const config::Settings&, const std::string&) { return util::Json::object(); };
  scheduler::Wandzeit jetzt = sys_days(2026y / March / 10) + hours(2) + minutes(59);
  scheduler::Planer planer(s.data_dir, jobs, [&] { return jetzt; });
  auto backups = [&] {
    auto c = db::connect(s.db_path());
    fendrel::migrationsdienste::migrate(c);
    return c.query("SELECT status, summary FROM jobs WHERE kind = 'backup'");
  };
  planer.takt();
  EXPECT_TRUE(backups().empty());
  jetzt += minutes(1);
  planer.takt();
  auto rows = backups();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"].as_text(), "DONE");
  auto ziel = util::Json::parse(rows[0]["summary"].as_text())["target"].get<std::string>();
  EXPECT_TRUE(fs::is_directory(ziel)) << ziel;
  jetzt += minutes(30);
  planer.takt();
  EXPECT_EQ(backups().size(), 1u);  // once a day
  laufsteuerung::zuruecksetzen();
}

TEST(Hintergrund, DailyPaymentJobCaresForRestChecksAndReports) {
  test::TempDir dir;
  config::Settings s;
  s.data_dir = dir / "daten";
  s.ensure_dirs();
  s.zahlungen.set_stichtag("2025-01-01");
  s.zahlungen.set_meldung_desktop(false);
  config::save_settings(s);
  {
    auto c = db::connect(s.db_path());
    fendrel::migrationsdienste::migrate(c);
    test::Finanzdaten f(c);
    f.beleg("OUTGOING_INVOICE", "2024-05-02", 11900);  // before the cut-off day: rests
    const auto schuld = f.beleg("INCOMING_INVOICE", c.scalar("SELECT date('now', '-60 days')").as_text(), 5000);
    c.execute("UPDATE extractions SET payment_due_date = date('now', '-45 days') WHERE document_id = ?", {schuld});
    f.auszug(f.konto("DE89370400440532013000"), c.scalar("SELECT date('now', '-90 days')").as_text(),
             c.scalar("SELECT date('now')").as_text());
    c.commit();
  }
  auto r = run_zahlungen_job(s, "scheduler");
  EXPECT_EQ(r["ruhe"]["schlafen"], 1);
  EXPECT_EQ(r["taeglich"]["faellig_eingang"], 1);
  EXPECT_EQ(r["tagesmeldung"]["ereignisse"], 1);
  auto c = db::connect(s.db_path());
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM ereignisse WHERE gemeldet IS NULL").as_int(), 0);
  // A start later that day with nothing changed does nothing; a run that
  // works again finds nothing new either.
  r = run_zahlungen_job(s, "scheduler");
  EXPECT_EQ(r, (util::Json{{"unveraendert", true}}));
  fs::remove(s.data_dir / "zahlungslauf.stand");
  r = run_zahlungen_job(s, "scheduler");
  EXPECT_EQ(r["ruhe"]["schlafen"], 0);
  EXPECT_EQ(r["taeglich"]["faellig_eingang"], 0);
  EXPECT_EQ(r["tagesmeldung"]["ereignisse"], 0);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM ereignisse").as_int(), 1);
}

// Every kind the loop schedules has its runner in the serving program; an
// empty slot would write "… ist in diesem Bau nicht verfügbar" instead.
TEST(Hintergrund, EveryScheduledKindHasItsRunner) {
  const auto j = hintergrundjobs();
  const std::vector<std::pair<std::string, bool>> slots = {
      {"mail", bool(j.mail)},           {"backup", bool(j.backup)},       {"verbund", bool(j.verbund)},
      {"monatspaket", bool(j.monatspaket)}, {"zahlungen", bool(j.zahlungen)}, {"update", bool(j.update)},
      {"ruhig", bool(j.ruhig)}};
  for (const auto& [kind, da] : slots) EXPECT_TRUE(da) << kind;
}

// The monthly package through the loop's ticks: on its day the previous
// month goes to the accountant; a failure stays in the job row and is tried
// again the next day; once sent, neither the loop nor a restart sends again.
TEST(Hintergrund, MonthlyPackageGoesOutOnItsDayOnce) {
  laufsteuerung::zuruecksetzen();
  test::TempDir dir;
  test::TestSmtp smtp("starttls", "buero@example.org", "smtp-geheim");
  test::Umgebungsvariable zert("SSL_CERT_FILE", smtp.zertifikat().string());
  test::Umgebungsvariable pw(secrets::env_var_name("smtp:buero@example.org").c_str(), "smtp-geheim");
  config::Settings s;
  s.data_dir = dir / "daten";
  s.datenschutz.set_zustimmung("2026-01-01T00:00:00");
  s.datenschutz.set_fassung(1);
  s.scheduler.set_backup_time("");
  s.zahlungen.set_meldung_uhrzeit("");
  s.updates.set_pruefen(false);
  auto e = s.email;
  e.set_automatisch(true);
  e.set_tag(1);
  e.set_uhrzeit("07:00");
  e.set_smtp_host("127.0.0.1");
  e.set_smtp_port(smtp.port());
  e.set_smtp_user("buero@example.org");
  s.email = e;  // no recipient yet: the first try fails
  s.ensure_dirs();
  config::save_settings(s);
  const auto vormonat = monatspaket::vormonat();
  {
    auto c = db::connect(s.db_path());
    fendrel::migrationsdienste::migrate(c);
    test::Finanzdaten f(c);
    for (const auto& [typ, tag] : std::vector<std::pair<std::string, std::string>>{{"INCOMING_INVOICE", "-03"},
                                                                                    {"RECEIPT", "-10"}}) {
      const auto id = f.beleg(typ, vormonat + tag, 11900);
      const auto stored = c.scalar("SELECT stored_path FROM documents WHERE id = ?", {id}).as_text();
      fs::create_directories((s.data_dir / stored).parent_path());
      util::write_atomic(s.data_dir / stored, "%PDF-1.4 Beleg " + std::to_string(id));
    }
    c.commit();
  }
  auto jobs = hintergrundjobs();
  jobs.process = [](const config::Settings&, const std::string&) { return util::Json::object(); };
  const auto heute = util::heute_iso();
  const year_month_day dieser(year(std::stoi(heute.substr(0, 4))) / month(std::stoul(heute.substr(5, 2))) / day(1));
  scheduler::Wandzeit jetzt = sys_days(dieser) + hours(6) + minutes(59);
  auto zeilen = [&] {
    auto c = db::connect(s.db_path());
    return c.query("SELECT status, summary FROM jobs WHERE kind = 'monatspaket' ORDER BY id");
  };
  auto summary = [](const db::Zeile& z) { return util::Json::parse(z["summary"].as_text()); };
  {
    scheduler::Planer planer(s.data_dir, jobs, [&] { return jetzt; });
    planer.takt();
    EXPECT_TRUE(zeilen().empty()) << "not before its hour";
    jetzt += minutes(1);
    planer.takt();
    auto z = zeilen();
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0]["status"].as_text(), "ERROR");
    EXPECT_EQ(summary(z[0]), util::Json({{"monat", vormonat},
                                         {"error", "Keine Empfängeradresse eingetragen (Einstellungen → E-Mail)."}}));
    config::update_settings(s.data_dir, [](config::Settings& neu) {
      auto m = neu.email;
      m.set_to_address("kanzlei@example.org");
      neu.email = m;
    });
    jetzt += hours(3);
    planer.takt();
    EXPECT_EQ(zeilen().size(), 1u) << "tried again the next day, not at every tick";
    jetzt += hours(21);  // the next day at 07:00
    planer.takt();
    z = zeilen();
    ASSERT_EQ(z.size(), 2u);
    EXPECT_EQ(z[1]["status"].as_text(), "DONE");
    const auto sent = summary(z[1]);
    EXPECT_EQ(sent["monat"], vormonat);
    EXPECT_EQ(sent["an"], "kanzlei@example.org");
    EXPECT_EQ(sent["belege"], 2);
    EXPECT_EQ(sent["anhaenge"], util::Json({"buchhaltung_" + vormonat + ".zip"}));
    ASSERT_EQ(smtp.nachrichten().size(), 1u);
    EXPECT_EQ(mail::parse_message(smtp.nachrichten()[0]).attachments.size(), 1u);
    auto c = db::connect(s.db_path());
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM email_log WHERE month = ? AND via = 'smtp'", {vormonat}).as_int(), 1);
    jetzt += days(1);
    planer.takt();
    EXPECT_EQ(zeilen().size(), 2u);
  }
  // A restart later in the month seeds from the job history and sends nothing.
  scheduler::Planer neu(s.data_dir, jobs, [&] { return jetzt; });
  neu.takt();
  EXPECT_EQ(zeilen().size(), 2u);
  // Run by hand for a month already sent by the program: once only.
  auto r = run_monatspaket_job(config::load_settings(s.data_dir), "scheduler", vormonat);
  EXPECT_EQ(r["uebersprungen"], "schon verschickt");
  EXPECT_EQ(smtp.nachrichten().size(), 1u);
  laufsteuerung::zuruecksetzen();
}

}  // namespace
}  // namespace fendrel::web
