#include "fendrel/web/hintergrund.hpp"

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/erfassung.hpp"
#include "fendrel/finance/zahlungslauf.hpp"
#include "fendrel/mail/abruf.hpp"
#include "fendrel/mail/versand.hpp"
#include "fendrel/maintenance/backup.hpp"
#include "fendrel/shell/notify.hpp"
#include "fendrel/run/anfragelast.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/shell/verdrahtung.hpp"

namespace fendrel::web {

namespace {
auto log() { return logging_setup::get_logger("scheduler"); }
}  // namespace

util::Json run_backup_job(const config::Settings& settings, const std::string& trigger) {
  // A failure before the row is opened reaches the tick's error bracket.
  auto conn = db::connect(settings.db_path());
  migrationsdienste::migrate(conn);
  const auto job = db::job_start(conn, "backup", trigger);
  try {
    auto ziel = backup::create_backup(conn, settings);
    util::Json s{{"target", ziel.string()}};
    db::job_finish(conn, job, "DONE", s);
    return s;
  } catch (const std::exception& e) {
    if (conn.in_transaction()) conn.rollback();
    util::Json s{{"error", e.what()}};
    db::job_finish(conn, job, "ERROR", s);
    log()->error("scheduled backup failed: {}", e.what());
    return s;
  }
}

util::Json run_zahlungen_job(const config::Settings& settings, const std::string& trigger) {
  auto conn = db::connect(settings.db_path());
  migrationsdienste::migrate(conn);
  const auto ruhe = zahlungslauf::ruhe_pflegen(conn, settings);
  const auto neu = zahlungslauf::taeglich(conn, settings, std::nullopt, erfassung::grenze(conn, settings));
  auto r = zahlungslauf::tagesmeldung(
      conn, settings,
      [&settings](const std::string& an, const std::string& betreff, const std::string& text) {
        mail::sende(settings, an, betreff, text);
      },
      [](const std::string& titel, const std::string& text) { return notify::send(titel, text); });
  util::Json s = {{"ruhe", ruhe}, {"taeglich", neu}, {"tagesmeldung", r.to_json()}};
  log()->info("daily payment run ({}): rest {}, new {}, {} events, desktop {}, mail {}{}", trigger, ruhe.dump(), neu.dump(), r.ereignisse, r.desktop, r.mail,
              r.fehler.empty() ? "" : ", " + r.fehler);
  return s;
}

scheduler::Jobs hintergrundjobs() {
  scheduler::Jobs j;
  j.backup = run_backup_job;
  // New attachments from the mailboxes right before each interval run.
  j.mail = mail::abruf_job;
  j.zahlungen = run_zahlungen_job;
  j.verbund = verdrahtung::run_verbund_job;
  // Half a second without requests is enough: an open tab polls the change
  // stamp every two seconds, so only a burst (a program just opened, a
  // page loading, a load) keeps the program busy.
  j.ruhig = [](const std::function<bool()>& abbrechen) {
    return anfragelast::ruhe_abwarten(std::chrono::milliseconds(500), std::chrono::seconds(10), abbrechen);
  };
  return j;
}

}  // namespace fendrel::web
