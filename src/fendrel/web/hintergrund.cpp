#include "fendrel/web/hintergrund.hpp"

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/zahlungslauf.hpp"
#include "fendrel/maintenance/backup.hpp"
#include "fendrel/shell/notify.hpp"

namespace fendrel::web {

namespace {
auto log() { return logging_setup::get_logger("scheduler"); }
}  // namespace

util::Json run_backup_job(const config::Settings& settings, const std::string& trigger) {
  // A failure before the row is opened reaches the tick's error bracket.
  auto conn = db::connect(settings.db_path());
  db::migrate(conn);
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
  db::migrate(conn);
  // Rest care and the daily check need the open items of invoices, which this
  // build does not compute yet; the report carries the events already stored.
  auto r = zahlungslauf::tagesmeldung(conn, settings, {}, [](const std::string& titel, const std::string& text) {
    return notify::send(titel, text);
  });
  util::Json s = {{"tagesmeldung", r.to_json()}};
  log()->info("daily payment run ({}): {} events, desktop {}, mail {}{}", trigger, r.ereignisse, r.desktop, r.mail,
              r.fehler.empty() ? "" : ", " + r.fehler);
  return s;
}

scheduler::Jobs hintergrundjobs() {
  scheduler::Jobs j;
  j.backup = run_backup_job;
  j.zahlungen = run_zahlungen_job;
  return j;
}

}  // namespace fendrel::web
