#pragma once
// The back-fill of file kind and capture date for stored documents; the
// kinds and their names are core/dateiarten, reading one file is
// ocr::dateiart.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/core/dateiarten.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::config {
struct Settings;
}

namespace fendrel::dateiart {

namespace fs = std::filesystem;

// The kinds and their names are shared below this layer.
using dateiarten::Art;
using dateiarten::ARTEN;
using dateiarten::art_aus_wort;
using dateiarten::arten_im_text;
using dateiarten::benennung;
using dateiarten::label;
using dateiarten::mehrzahl;

struct Nachtrag {
  std::int64_t geprueft = 0, gesetzt = 0, mit_datum = 0, aus_dateiname = 0, ohne_datei = 0;
  util::Json to_json() const;
};
using NachtragFortschritt = std::function<void(std::int64_t fertig, std::int64_t gesamt)>;

// Fills kind and date of existing documents (all of them, or only those
// without a kind), reading in worker processes when there are several.
Nachtrag nachtragen(db::Connection& conn, const config::Settings& settings, bool alle = false,
                    std::optional<int> arbeiter = std::nullopt, const NachtragFortschritt& fortschritt = {});

}  // namespace fendrel::dateiart
