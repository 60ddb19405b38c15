#pragma once
// The cash-book page: one month with its lines, balances, shortfall warning,
// late receipts and closing state. Every write answers the whole month,
// because one movement changes the balance of every later line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::api::api_kasse {

// Every month that shows something, newest first; always the current month.
std::vector<std::string> monate(db::Connection& conn);
// The month state; a month not in the list (also "") becomes the current month.
util::Json lesen(db::Connection& conn, const std::string& monat);
// Enters a hand movement from the body (datum, betrag, art, text); returns its month.
std::string eintragen(db::Connection& conn, const util::Json& werte);
void loeschen(db::Connection& conn, std::int64_t bewegung);
// Close and reopen; each returns the sentence for the page.
std::string abschliessen(db::Connection& conn, const std::string& monat);
std::string oeffnen(db::Connection& conn, const std::string& monat, const std::string& grund);

}  // namespace fendrel::api::api_kasse
