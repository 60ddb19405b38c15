#pragma once
// The scheduler's jobs of subsystems that sit above the drivers of runs
// (backups, the daily payment run); the serving process hands them to the
// scheduler loop.
// Slots left empty report themselves unavailable in their job rows.
#include "fendrel/run/scheduler.hpp"

namespace fendrel::web {

// The scheduled backup: one `backup` row, DONE with `target` or ERROR with `error`.
util::Json run_backup_job(const config::Settings& settings, const std::string& trigger);

// The daily payment run: the report of the stored payment events (desktop notice, mail).
util::Json run_zahlungen_job(const config::Settings& settings, const std::string& trigger);
scheduler::Jobs hintergrundjobs();

}  // namespace fendrel::web
