/*
 * Shows desktop notices with notify-send and uses them to announce payment deadlines. notify_due
 * keeps the items that are due and unmarked in the database, passes one summary to send and marks
 * them only after send succeeds, so a failed notice can be tried again by a later call. send first
 * asks available for the tool and a session bus.
 */
#include "fendrel/shell/notify.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/shell/fenster.hpp"

namespace fendrel::notify {

namespace {

auto log() { return logging_setup::get_logger("notify"); }

// An empty variable counts as unset. The fallback only checks that the path exists, not that a
// service answers there.
bool sitzungsbus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus && *bus) return true;
  const char* laufzeit = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return laufzeit && *laufzeit && std::filesystem::exists(std::filesystem::path(laufzeit) / "bus", ec);
}

}  // namespace

std::pair<bool, std::string> available() {
  if (!fenster::auf_pfad("notify-send")) return {false, "notify-send ist nicht installiert (Paket libnotify-bin)"};
  if (!sitzungsbus()) return {false, "keine Sitzung mit Benachrichtigungsdienst"};
  return {true, "verfügbar"};
}

bool send(const std::string& title, const std::string& message) {
  auto [ok, grund] = available();
  if (!ok) {
    log()->debug("notification skipped: {}", grund);
    return false;
  }
  try {
    prozess::Optionen o;
    o.zeitlimit = std::chrono::seconds(10);
    // The "--" ends the options, so a title or message starting with a dash is taken as text.
    auto e = prozess::ausfuehren({*fenster::auf_pfad("notify-send"), std::string("--app-name=") + APP_NAME, "--",
                                  title, message},
                                 o);
    // Caught just below, so a nonzero exit is logged and answered with false like a failed start.
    if (e.returncode != 0) throw std::runtime_error(e.stderr_text.empty() ? "Status " + std::to_string(e.returncode)
                                                                          : e.stderr_text);
    return true;
  } catch (const std::exception& e) {
    log()->warn("notification failed: {}", e.what());
    return false;
  }
}

int notify_due(db::Connection& conn, const std::vector<DueItem>& items) {
  try {
    std::vector<DueItem> faellig;
    for (const auto& i : items)
      if (i.days_left <= 0) faellig.push_back(i);
    if (faellig.empty()) return 0;
    std::vector<DueItem> offen;
    // The database decides what is still open: an item whose reminder is gone or already has
    // notified_at set drops out.
    for (const auto& i : faellig) {
      for (const auto& z : db::reminders_for_document(conn, i.document_id)) {
        if (z["id"].as_int() == i.reminder_id && z["notified_at"].as_text().empty()) {
          offen.push_back(i);
          break;
        }
      }
    }
    if (offen.empty()) return 0;
    std::int64_t ueberfaellig = 0;
    // Due today is not overdue: days_left of 0, -1 and -4 give "3 Zahlungsfrist(en) erreicht,
    // davon 2 überfällig".
    for (const auto& i : offen) ueberfaellig += i.overdue() ? 1 : 0;
    std::string text = std::to_string(offen.size()) + " Zahlungsfrist(en) erreicht";
    if (ueberfaellig > 0) text += ", davon " + std::to_string(ueberfaellig) + " überfällig";
    if (!send("fendrel: Fristen fällig", text)) return 0;
    std::vector<std::int64_t> ids;
    for (const auto& i : offen) ids.push_back(i.reminder_id);
    // Comes after sending, so no deadline is marked unseen. If marking throws, the answer is 0
    // although the notice went out, and it may appear again.
    db::mark_reminder_notified(conn, ids);
    return static_cast<int>(ids.size());
  } catch (const std::exception& e) {
    log()->warn("notification failed: {}", e.what());
    return 0;
  }
}

}  // namespace fendrel::notify
