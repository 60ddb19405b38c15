// Receipt-photo masks and decision on arbitrary small pictures: the row-run
// labelling, the extreme points and the overlap clipping must never crash
// and must give corners and shares in range.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <opencv2/core.hpp>

#include "fendrel/filing/belegzuschnitt.hpp"

using namespace fendrel::belegzuschnitt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int breite = 1 + data[0] % 64, hoehe = 1 + data[1] % 64;
  cv::Mat bild(hoehe, breite, CV_8UC1);
  for (int i = 0; i < breite * hoehe; ++i) bild.data[i] = data[2 + i % (size - 2)];
  const double faktor = 2.5;
  auto kandidaten = masken_kandidaten(bild, faktor);
  std::vector<Ecken> andere;
  for (const auto& k : kandidaten) {
    if (k.konfidenz < 0 || k.konfidenz > 1) std::abort();
    for (const auto& p : k.ecken)
      if (!std::isfinite(p.x) || p.x < 0 || p.x > breite * faktor || p.y < 0 || p.y > hoehe * faktor) std::abort();
    andere.push_back(k.ecken);
  }
  for (const auto& a : andere)
    for (const auto& b : andere) {
      const double u = ueberdeckung(a, b);
      if (!(u >= 0 && u <= 1 + 1e-6)) std::abort();
    }
  auto befund = entscheiden(static_cast<int>(breite * faktor), static_cast<int>(hoehe * faktor), kandidaten, andere,
                            [] { return std::optional<std::vector<Textkasten>>(); });
  if (befund.zustand == "fund") std::abort();  // no text, no finding
  return 0;
}
