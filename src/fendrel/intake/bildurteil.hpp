#pragma once
// The image check where documents come in: the road asks whether an image
// with little text shows a document, a motif or a graphic, and intake (with
// "skip other files" on) leaves out images that every test finds clearly
// other. In doubt an image is always taken in.
#include <filesystem>
#include <optional>
#include <string>

#include "fendrel/core/models.hpp"

namespace fendrel::config {
struct Settings;
}

namespace fendrel::bildurteil {

namespace fs = std::filesystem;

// "dokument", "motiv" or "grafik"; nothing when the check cannot tell.
std::optional<std::string> urteil(const fs::path& pfad);

// The outcome of intake's check for one new file: skip it (with the reason
// of the category decision), or take it in, with the text when it was read.
struct Vorab {
  bool ueberspringen = false;
  std::string grund;
  std::optional<models::OcrResult> gelesen;
};
Vorab sonstig_pruefen(const fs::path& pfad, const config::Settings& settings);


}  // namespace fendrel::bildurteil
