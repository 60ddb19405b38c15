#pragma once
// File kinds (photo, screenshot, scan, PDF document, text document,
// spreadsheet, presentation, image) as people name them, and the back-fill of
// kind and capture date for stored documents; reading one file is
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

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::config {
struct Settings;
}

namespace fendrel::dateiart {

namespace fs = std::filesystem;

struct Art {
  std::string_view code, label, mehrzahl;
  std::vector<std::string_view> worte;
};
// In table order: foto, screenshot, scan, dokument, text, tabelle, praesentation, bild.
const std::vector<Art>& ARTEN();
std::optional<std::string> label(std::string_view code);
std::optional<std::string> mehrzahl(std::string_view code);

std::string benennung(const std::vector<std::string>& arten, std::int64_t anzahl = 2);
std::optional<std::string> art_aus_wort(std::string_view wort);
std::vector<std::string> arten_im_text(std::string_view text);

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
