#pragma once
// Cash book: the least the schema steps need now (a movement's travelling state).
#include <cstdint>
#include <optional>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::kasse {

// The movement as it travels between devices: global_id, datum, art, text,
// betrag_cents, angelegt, altbestand and, where linked, beleg (the SHA-256);
// nullopt for an unknown id.
std::optional<util::Json> _bewegung(db::Connection& conn, std::int64_t id);

}  // namespace fendrel::kasse
