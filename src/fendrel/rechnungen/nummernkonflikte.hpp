#pragma once
// Number conflicts between devices: two devices of one user issued the same
// full number for different documents. The own original stays in the
// register; the foreign one is kept unchanged beside it, once per foreign
// document, and can be neither changed nor deleted. Nothing is renumbered or
// merged: the program shows the facts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::rechnungen::nummernkonflikte {

// Whether the table exists; without it there are no conflicts.
bool bereit(db::Connection& conn);
// Creates (if missing) the table, its index and its four guards inside the
// caller's transaction.
void migration(db::Connection& conn);

// Records the foreign register object (keys global_id, beleg_sha256 and in
// daten: nummer, pdf_sha256, xml_sha256, stand) inside the caller's
// transaction; true only the first time for its global id. A missing key
// throws the JSON library's error for the caller to roll back.
bool erfassen(db::Connection& conn, const util::Json& objekt, std::optional<std::int64_t> eigene_rechnung_id,
              std::string_view herkunft = "");
std::int64_t anzahl(db::Connection& conn);
// Whether the document is the foreign original of a conflict (and so can be
// neither marked a copy nor deleted).
bool beleg_festgehalten(db::Connection& conn, std::int64_t document_id);
// One sentence for reports and exports, empty without conflicts.
std::string hinweis(db::Connection& conn);
// Both sides of every conflict, in the order they were recorded.
util::Json liste(db::Connection& conn);

}  // namespace fendrel::rechnungen::nummernkonflikte
