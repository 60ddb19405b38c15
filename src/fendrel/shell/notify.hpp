#pragma once
// Desktop notices: an extra, never the way something is delivered (every
// deadline and message is also on the program's own pages). A notice that
// cannot be shown is only logged. On Linux notices go through the desktop's
// notification service with `notify-send`, when a session bus offers one.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/db/connection.hpp"

namespace fendrel::notify {

inline constexpr const char* APP_NAME = "fendrel";

// One due deadline: days until the due date, negative when overdue.
struct DueItem {
  std::int64_t reminder_id = 0;
  std::int64_t document_id = 0;
  std::int64_t days_left = 0;
  bool overdue() const { return days_left < 0; }
};

// Whether notices can be shown here, with the reason.
std::pair<bool, std::string> available();
// True when the notice was handed to the notification service. Never throws.
bool send(const std::string& title, const std::string& message);
// Notifies due deadlines not notified before, in one notice; marks them and
// answers their number (0 when nothing was sent).
int notify_due(db::Connection& conn, const std::vector<DueItem>& items);

}  // namespace fendrel::notify
