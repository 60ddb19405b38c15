#pragma once
// Invoices and contacts between devices: the least the schema steps need now
// (identities and the journal rows of migration 057).
#include <cstdint>
#include <optional>
#include <string>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::rechnungen::verbund {

// SHA-256 (lowercase hex) of the value's JSON text with sorted keys,
// non-ASCII kept, separators ", " and ": ".
std::string hashwert(const util::Json& wert);
// 32 hex digits of the name-based UUID (version 5, URL namespace) of `name`.
std::string uuid5_hex(const std::string& name);
// Whether the module's tables exist (finanzverbund_tombstones).
bool bereit(db::Connection& conn);
// The contact's fields name .. leitweg_id as an object.
util::Json kontakt(db::Connection& conn, std::int64_t kontakt_id);
// Journal row (table kontakt, key global id, field zustand) when ready and not muted.
void kontakt_schreiben(db::Connection& conn, std::int64_t kontakt_id, const std::optional<util::Json>& basis,
                       bool geloescht);
// The invoice's global identity for a row of rechnungen (see migration 057).
std::string altkennung(const db::Zeile& rechnung);
// One journal row with the register objects of the invoice's group.
void register_schreiben(db::Connection& conn, std::int64_t rechnung_id);

}  // namespace fendrel::rechnungen::verbund
