#pragma once
// The scheduler's jobs of subsystems that sit above the drivers of runs
// (backups, the daily payment run, the monthly package, the update check); the serving process hands them to the
// scheduler loop.
// Slots left empty report themselves unavailable in their job rows.
#include "fendrel/handover/monatspaket.hpp"
#include "fendrel/mail/versand.hpp"
#include "fendrel/run/scheduler.hpp"

namespace fendrel::web {

// The scheduled backup: one `backup` row, DONE with `target` or ERROR with `error`.
util::Json run_backup_job(const config::Settings& settings, const std::string& trigger);

// The daily payment run: the report of the stored payment events (desktop notice, mail);
// {"unveraendert": true} and nothing done when its inputs are as its last run left them.
util::Json run_zahlungen_job(const config::Settings& settings, const std::string& trigger);

// Whether the monthly package can be sent now, and the sentence why not.
std::pair<bool, std::string> paket_versand_bereit(const config::Settings& settings);

// Builds the month's package and sends it to the accountant, recording the
// hand-over; the one way the mail page and the monthly job send it. Throws
// PaketFehler (nothing to pack), belegexport::ExportError, mail::VersandFehler.
struct PaketVersand {
  monatspaket::Paket paket;
  mail::VersandErgebnis ergebnis;
};
PaketVersand monatspaket_verschicken(db::Connection& conn, const config::Settings& settings, const std::string& monat);

// The monthly job: the given month or the one before today, once (a month
// the program sent itself is not sent again), one `monatspaket` row.
util::Json run_monatspaket_job(const config::Settings& settings, const std::string& trigger,
                               const std::optional<std::string>& monat = std::nullopt);

scheduler::Jobs hintergrundjobs();

}  // namespace fendrel::web
