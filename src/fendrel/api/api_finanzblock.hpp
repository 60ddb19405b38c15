#pragma once
// The money blocks of a document's page (statement check, payment, cash
// discount) and the routes that act on them. Sentences are made here so that
// they pass through the catalogue; amounts stay cents and dates ISO.
#include <cstdint>
#include <functional>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/api/api.hpp"

namespace fendrel::api {

namespace api_finanzblock {
util::Json kontocheck(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);
// null when the document is no monitored invoice.
util::Json zahlung(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);
util::Json skonto(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);
}  // namespace api_finanzblock

// Runs the action on an existing document (404 otherwise) and answers its
// page state with the action's sentence as `meldung`; a refusal of the
// finance services becomes 422 with its sentence.
using Aktion = std::function<std::string(Api::Sitzung&, std::int64_t document_id, const util::Json& werte)>;
Response mit_meldung(Api& api, Request& req, const Aktion& aktion);

void finanzblock_routen(Api& api);
void basiszins_routen(Api& api);

}  // namespace fendrel::api
