#pragma once
// The payment consistency report: the places where payments, matches and
// review reasons contradict each other, for a person to decide. Reads only.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::konsistenz {

// The lists in their fixed order: key and the sentence shown with it.
const std::vector<std::pair<std::string, std::string>>& LISTEN();

// Every key of LISTEN in order, each with its rows. Without settings the
// list of paid documents with something open stays empty.
util::Json bericht(db::Connection& conn, const config::Settings* settings = nullptr);

// (key, number of rows, sentence) per list; a missing key counts 0.
std::vector<std::tuple<std::string, std::int64_t, std::string>> zusammenfassung(const util::Json& bericht);

}  // namespace fendrel::konsistenz
