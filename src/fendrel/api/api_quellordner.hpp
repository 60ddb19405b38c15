#pragma once
// The state of the configured source folders, shared by the source-folders
// page and the overview.
#include "fendrel/core/config.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::api {

// Every configured source folder with its live state; a folder that cannot
// be read also carries `seit`, the local time it was first seen so. Each
// folder gets at most `zeitgrenze` seconds to answer.
util::Json quellordner_lagen(const config::Settings& s, double zeitgrenze);

}  // namespace fendrel::api
