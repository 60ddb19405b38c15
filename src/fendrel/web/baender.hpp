#pragma once
// The status bands above every page: sample data in use (with the way out)
// and a newer version. Each band has at most one way out; a band that cannot
// be worked out is left away, never a broken page. Beside them the update
// corner of the settings page, from the same knowledge.
#include <filesystem>

#include "fendrel/core/config.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::web {

// beispiele_aktiv, beispiele_weggelegt, eigene_belege.
util::Json beispiele_kontext(const std::filesystem::path& data_dir);

// The bands in their order: sample data, then the update.
util::Json baender(const std::filesystem::path& data_dir);

// The update corner of the settings page: laufend_version, laufend_seit,
// pruefen, automatisch, geprueft_am, neueste, hinweis, grund, bereit, stand,
// protokoll, ist_windows, wartet. Errors give neutral values.
util::Json update_lage(const std::filesystem::path& data_dir, const config::Settings& settings);

}  // namespace fendrel::web
