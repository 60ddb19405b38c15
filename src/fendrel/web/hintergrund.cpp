/*
 * Holds the jobs that the scheduler calls through the slots filled in hintergrundjobs. The backup
 * and monthly package jobs open the database, migrate it, open a job row and close that row as
 * DONE or ERROR, turning failures after that point into a returned JSON object. The payment job
 * writes no such row here and lets exceptions through to its caller. monatspaket_verschicken
 * builds and sends a package and reports problems by throwing, which run_monatspaket_job sorts
 * into skipped and failed.
 */
#include "fendrel/web/hintergrund.hpp"

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/erfassung.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/finance/zahlungslauf.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/mail/abruf.hpp"
#include "fendrel/mail/versand.hpp"
#include "fendrel/handover/monatspaket.hpp"
#include "fendrel/maintenance/backup.hpp"
#include "fendrel/web/betriebslage.hpp"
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
  // Must come before job_start, so that the row is written to a schema that is up to date.
  migrationsdienste::migrate(conn);
  const auto job = db::job_start(conn, "backup", trigger);
  try {
    auto ziel = backup::create_backup(conn, settings);
    util::Json s{{"target", ziel.string()}};
    db::job_finish(conn, job, "DONE", s);
    return s;
  } catch (const std::exception& e) {
    // Undoes what the failed backup left open before the ERROR row is written; otherwise
    // half-finished writes could be committed together with it.
    if (conn.in_transaction()) conn.rollback();
    util::Json s{{"error", e.what()}};
    db::job_finish(conn, job, "ERROR", s);
    log()->error("scheduled backup failed: {}", e.what());
    return s;
  }
}

// There is no try block here: a failure in connecting, migrating or any of the steps leaves this
// function as an exception.
util::Json run_zahlungen_job(const config::Settings& settings, const std::string& trigger) {
  auto conn = db::connect(settings.db_path());
  migrationsdienste::migrate(conn);
  // After a restart on the same day with nothing changed the run would
  // only read the whole stock again to find nothing to do.
  return zahlungslauf::wenn_geaendert(conn, settings, [&] {
    // The order matters: the resting state is brought up to date and the day's new events are
    // worked out first, because tagesmeldung comes last and reports what is stored by then.
    const auto ruhe = zahlungslauf::ruhe_pflegen(conn, settings);
    const auto neu = zahlungslauf::taeglich(conn, settings, std::nullopt, erfassung::grenze(conn, settings));
    auto r = zahlungslauf::tagesmeldung(
        conn, settings,
        [&settings](const std::string& an, const std::string& betreff, const std::string& text) {
          mail::sende(settings, an, betreff, text);
        },
        [](const std::string& titel, const std::string& text) { return notify::send(titel, text); });
    // Becomes the return value of the job by way of wenn_geaendert, which gives its own answer
    // when the lambda is not run.
    util::Json s = {{"ruhe", ruhe}, {"taeglich", neu}, {"tagesmeldung", r.to_json()}};
    log()->info("daily payment run ({}): rest {}, new {}, {} events, desktop {}, mail {}{}", trigger, ruhe.dump(),
                neu.dump(), r.ereignisse, r.desktop, r.mail, r.fehler.empty() ? "" : ", " + r.fehler);
    return s;
  });
}

// The recipient is checked first, so a missing address is named as the reason even when the mail
// access is incomplete too. Otherwise the answer and its sentence come from mail::bereit.
std::pair<bool, std::string> paket_versand_bereit(const config::Settings& settings) {
  if (settings.email.to_address().empty())
    return {false, i18n::gettext("Keine Empfängeradresse eingetragen (Einstellungen → E-Mail).")};
  return mail::bereit(settings);
}

PaketVersand monatspaket_verschicken(db::Connection& conn, const config::Settings& settings, const std::string& monat) {
  monatspaket::Optionen o;
  o.klartext = corrections::klartext;
  // Starts with the built package and an empty result, which the sending fills in at the end. If
  // building or sending throws, the caller gets no PaketVersand at all.
  PaketVersand v{monatspaket::baue(conn, settings, monat, o), {}};
  // Refers into v and is only read before v is returned.
  const auto& p = v.paket;
  mail::Monatspaket m;
  m.monat = p.monat;
  m.pfad = p.pfad;
  m.groesse = p.groesse();
  m.ordner = p.zaehler();
  m.konten = p.konten;
  m.ausgeschlossen = static_cast<int>(p.ausgeschlossen.size());
  m.nachtrag_zeilen = p.nachtrag_zeilen;
  m.nachzuegler = p.nachzuegler;
  m.punkte = p.punkte();
  // Without a cross-check line the field is empty text, not a missing value.
  m.abgleich = monatspaket::gegenprobe_zeile(p).value_or("");
  v.ergebnis = mail::sende_monatspaket(conn, settings, m);
  return v;
}

namespace {
// Only what the program sent itself counts: a draft opened in the user's
// mail program may never have gone out.
bool monatspaket_schon(db::Connection& conn, const std::string& monat) {
  // COUNT(*) yields a row even when nothing matches, so an unsent month reads as 0 and gives
  // false.
  return conn.scalar("SELECT COUNT(*) FROM email_log WHERE month = ? AND via IN ('smtp', 'gmail')", {monat}).as_int() > 0;
}
}  // namespace

util::Json run_monatspaket_job(const config::Settings& settings, const std::string& trigger,
                               const std::optional<std::string>& monat_gewuenscht) {
  // Without a month asked for, the previous one is taken, so a run in May handles April.
  const auto monat = monat_gewuenscht.value_or(monatspaket::vormonat());
  auto conn = db::connect(settings.db_path());
  migrationsdienste::migrate(conn);
  const auto job = db::job_start(conn, "monatspaket", trigger);
  try {
    // Checked after the job row is opened, so that a skipped month also leaves a trace: DONE with
    // the reason. The caller gets "uebersprungen" instead of "grund" and can tell a skip from a
    // sending.
    if (monatspaket_schon(conn, monat)) {
      util::Json s{{"monat", monat}, {"grund", "schon verschickt"}};
      db::job_finish(conn, job, "DONE", s);
      return util::Json{{"monat", monat}, {"uebersprungen", "schon verschickt"}};
    }
    // Checked before the package is built, so that missing mail settings cost no work. Unlike a
    // month already sent, this ends as ERROR, because someone has to act.
    if (auto [bereit, grund] = paket_versand_bereit(settings); !bereit) {
      util::Json s{{"monat", monat}, {"error", grund}};
      db::job_finish(conn, job, "ERROR", s);
      log()->warn("Monatspaket {} nicht verschickt: {}", monat, grund);
      return s;
    }
    // Declared outside the inner try because the result is needed after it; the optional lets it
    // stay empty until the sending has succeeded.
    std::optional<PaketVersand> v;
    try {
      v.emplace(monatspaket_verschicken(conn, settings, monat));
    } catch (const monatspaket::PaketFehler& e) {
      // Nothing to pack counts as a skip and closes the row as DONE. Without this inner catch, the
      // outer one would record the same case as ERROR.
      util::Json s{{"monat", monat}, {"grund", e.what()}};
      db::job_finish(conn, job, "DONE", s);
      return util::Json{{"monat", monat}, {"uebersprungen", e.what()}};
    }
    const auto belege = static_cast<std::int64_t>(v->paket.posten.size());
    util::Json s{{"monat", monat},
                 {"an", v->ergebnis.an},
                 {"belege", belege},
                 {"anhaenge", v->ergebnis.anhaenge},
                 {"hinweis", v->ergebnis.hinweis}};
    db::job_finish(conn, job, "DONE", s);
    // By now the mail is out and the row is closed as DONE. A failing desktop notice is swallowed
    // here, because the outer catch would otherwise finish the same row again as ERROR.
    try {
      notify::send("fendrel", i18n::formatieren(i18n::gettext("Belege %(monat)s an %(an)s geschickt (%(anzahl)s Belege)."),
                                                {{"monat", monat}, {"an", v->ergebnis.an}, {"anzahl", belege}}));
    } catch (const std::exception&) {
    }
    return s;
  } catch (const std::exception& e) {
    // As with the backup, the open transaction has to go before the ERROR row is written.
    if (conn.in_transaction()) conn.rollback();
    util::Json s{{"monat", monat}, {"error", e.what()}};
    db::job_finish(conn, job, "ERROR", s);
    log()->error("Monatspaket {} fehlgeschlagen: {}", monat, e.what());
    return s;
  }
}

scheduler::Jobs hintergrundjobs() {
  scheduler::Jobs j;
  j.backup = run_backup_job;
  // New attachments from the mailboxes right before each interval run.
  j.mail = mail::abruf_job;
  j.zahlungen = run_zahlungen_job;
  // The lambda drops the third parameter: a default argument is lost when a function is passed as
  // a value, and the scheduler gives no month. The job then picks the previous month itself.
  j.monatspaket = [](const config::Settings& settings, const std::string& trigger) {
    return run_monatspaket_job(settings, trigger);
  };
  j.update = run_update_job;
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
