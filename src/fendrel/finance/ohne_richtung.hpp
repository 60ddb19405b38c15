#pragma once
// Payments of an invoice whose direction is still undecided. Such an invoice
// has no open item yet; what its payments cover is what `zahlungen::beglichen`
// weighs against its amount, and what the open invoices count as still owed.
#include <cstdint>

#include "fendrel/db/connection.hpp"

namespace fendrel::zahlungen {

// The cents its payments cover, counted in the direction that covers more.
std::int64_t gezahlt_ohne_richtung(db::Connection& conn, std::int64_t document_id);

}  // namespace fendrel::zahlungen
