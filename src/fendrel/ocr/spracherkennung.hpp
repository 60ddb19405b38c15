#pragma once
// Language of a text from a small table of words and characters for the nine
// document languages; no model, no network, never fails.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel::ocr {

inline constexpr double MIN_TREFFER = 3.0;
inline constexpr double MIN_ANTEIL_SICHER = 0.4;
inline constexpr double MIN_ANTEIL_MEHRSPRACHIG = 0.2;

struct Befund {
  std::optional<std::string> sprache;                   // two-letter code when sure
  std::vector<std::pair<std::string, double>> anteile;  // strongest first, 3 places
  double treffer = 0;                                   // total points, 2 places

  bool sicher() const { return sprache.has_value(); }
  std::vector<std::string> sprachen() const;  // share >= 0.2, strongest first
  bool mehrsprachig() const { return sicher() && sprachen().size() > 1; }
};

Befund erkenne(std::optional<std::string_view> text);
std::vector<Befund> erkenne_seiten(const std::vector<std::string>& seiten);
std::optional<std::string> dokumentsprache(std::string_view text);
bool viel_text_ohne_sprache(std::string_view text, int minimum = 40);

}  // namespace fendrel::ocr
