#pragma once
// The expense block of one document: whether a person paid it privately, the
// refunds on it, the private bookings that pay it and the persons to choose
// from; and the routes that record and lift such an expense.
#include <cstdint>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::api::api_auslage {

// nutzung, eigene_rechnung, auslage (or null), anteile, privat_bezahlt,
// private_zahlungen, personen. Null when the tables behind it cannot be read.
util::Json beleg_auskunft(db::Connection& conn, std::int64_t document_id);

// The persons to choose from, the default person first, then by name; each
// with id, name and the accounts it pays from ("konten").
util::Json personen_liste(db::Connection& conn);

}  // namespace fendrel::api::api_auslage
