#pragma once
// Issued invoices and cancellations never change: their content and their
// files stay as issued. The database triggers on the register and on the
// outgoing document's tables hold this for every writer; filing refuses to
// move such a file. What stays free is administrative data (payments, tags,
// note, person, flags, dunning and rest status, processing state).
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/db/connection.hpp"

namespace fendrel::rechnungen::schutz {

// The administrative actions allowed on an issued invoice.
inline const std::vector<std::string_view> ERLAUBTE_VERWALTUNG = {
    "zahlung lösen", "bar erhalten", "storno erstellen", "zahlung zuordnen", "merken und anheften", "notiz",
    "mahnstatus",    "ruhestatus",   "schlagwort",       "bearbeitungsstand", "personenzuordnung"};

// Whether any register row is being issued, issued or cancelled. An export
// of them is no proof of a complete archive, so they stay protected anyway.
bool gestellte_vorhanden(db::Connection& conn);

// The sentence for a write the protection refused (a trigger's abort of a
// change to an issued invoice), as the page and the command line show it;
// nothing for any other error.
std::optional<std::string> verweigert_satz(const std::exception& e);

}  // namespace fendrel::rechnungen::schutz
