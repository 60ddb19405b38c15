#pragma once
// The money blocks of a document's page (statement check, payment, cash
// discount) and the routes that act on them. Sentences are made here so that
// they pass through the catalogue; amounts stay cents and dates ISO.
#include <cstdint>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::web {

class Api;

namespace api_finanzblock {
util::Json kontocheck(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);
// null when the document is no monitored invoice.
util::Json zahlung(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);
util::Json skonto(db::Connection& conn, std::int64_t document_id);
}  // namespace api_finanzblock

void finanzblock_routen(Api& api);
void basiszins_routen(Api& api);

}  // namespace fendrel::web
