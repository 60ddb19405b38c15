#pragma once
// What leaves the cash book: its states, received from the user's other
// devices, and a month as CSV for the accounting office.
//
// Receiving takes a whole movement or closing or nothing, makes no decision
// of its own and never changes a state that already exists here: whatever
// does not fit waits in the journal for the next run.
#include <optional>
#include <string>
#include <utility>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::kasse_austausch {

// Receives one journalled state of table "kasse" (key: the movement's
// global id) or "kasse_abschluss" (key: the month). Absent when the entry
// must wait; otherwise (previous value, changed), the previous value always
// null. Runs under the savepoint "kasse_empfang" inside the caller's
// transaction (one of its own when none is open) and writes no journal entry.
std::optional<std::pair<util::Json, bool>> uebertrage(db::Connection& conn, const std::string& tabelle,
                                                      const std::string& schluessel, const util::Json& wert);

// The month's cash book as CSV text: ";" separated, CR LF line ends, no
// byte-order mark; fields with ";", quotes or line breaks quoted; texts
// from outside that a spreadsheet would take for a formula start with "'".
std::string als_csv(db::Connection& conn, const std::string& monat);

}  // namespace fendrel::kasse_austausch
