#pragma once
// Does an image with little text show a document, a motif or a graphic? The
// positive finding without which an image never counts as "other file".
#include <filesystem>
#include <map>
#include <string>

namespace fendrel::ocr {

inline constexpr double DOKUMENT_AB = 0.3;
inline constexpr double MOTIV_DOKUMENT_HOECHSTENS = 0.1;
inline constexpr double MOTIV_SZENE_AB = 0.5;
inline constexpr long long WINZIG_BILDPUNKTE = 16;
inline constexpr double TRANSPARENZ_AB = 0.2;

struct Charakter {
  std::string urteil;  // "dokument", "motiv", "grafik", "unbestimmt"
  std::string grund;
  std::string quelle;  // "vision" or "pixel"
  std::map<std::string, double> szenen;
  bool eindeutig_sonstig() const { return urteil == "motiv" || urteil == "grafik"; }
};

// The rules on known facts: scenes (empty without classification) and the
// share of fully transparent pixels.
Charakter charakter_aus(const std::map<std::string, double>& szenen, double transparenz);
Charakter pruefe(const std::filesystem::path& path, bool vision_fragen = true);

}  // namespace fendrel::ocr
