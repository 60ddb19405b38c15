/*
 * Judges an image in two stages: pruefe gathers facts from the pixels and, where it can, from
 * scene classification, and charakter_aus turns these facts into a verdict. Two verdicts fall
 * early, for an image that cannot be opened and for one of very few pixels. A failed or skipped
 * classification is no error: it reaches the rules as an empty map, and then only the transparent
 * share can still decide.
 */
#include "fendrel/ocr/dokumentcharakter.hpp"


#include <algorithm>
#include <array>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "fendrel/ocr/bildlesen.hpp"
#include "fendrel/ocr/vision.hpp"
#include "fendrel/core/logging_setup.hpp"

namespace fendrel::ocr {

namespace {
// The program's logger: its lines reach processing.log, the console only as -v says.
logging_setup::Logger& protokoll() {
  static logging_setup::Logger l = logging_setup::get_logger("ocr.dokumentcharakter");
  return l;
}
}  // namespace

namespace {

const std::array<const char*, 18> DOKUMENT_SZENEN = {
    "map",      "book",     "menu",      "text",       "chart",       "paper",
    "poster",   "ticket",   "diagram",   "receipt",    "calendar",    "document",
    "envelope", "magazine", "newspaper", "screenshot", "handwriting", "printed_page"};

bool dokumentszene(const std::string& label) {
  return std::any_of(DOKUMENT_SZENEN.begin(), DOKUMENT_SZENEN.end(),
                     [&](const char* s) { return label == s; });
}

}  // namespace

// The first rule that fits wins. A document scene outranks transparency: document 0.4 with a
// transparent share of 0.5 is "dokument", not "grafik".
Charakter charakter_aus(const std::map<std::string, double>& szenen, double transparenz) {
  if (szenen.empty()) {
    if (transparenz >= TRANSPARENZ_AB) return {"grafik", "freigestellt", "pixel", {}};
    return {"unbestimmt", "ohne_szenenerkennung", "pixel", {}};
  }
  double dokument = 0;
  std::vector<std::pair<std::string, double>> andere;
  for (const auto& [label, conf] : szenen) {
    if (dokumentszene(label))
      dokument = std::max(dokument, conf);
    else
      andere.emplace_back(label, conf);
  }
  // Strongest scene first; equal values are ordered by label, so the scene named in the reason is
  // the same on each run.
  std::sort(andere.begin(), andere.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first > b.first;
  });
  if (dokument >= DOKUMENT_AB) return {"dokument", "dokumentszene", "vision", szenen};
  if (transparenz >= TRANSPARENZ_AB) return {"grafik", "freigestellt", "vision", szenen};
  // "beach" at 0.7 beside a document value of 0.05 gives "motiv:beach"; beside 0.2 it stays
  // "unbestimmt", since 0.2 is above the 0.1 a motif may have.
  if (!andere.empty() && dokument <= MOTIV_DOKUMENT_HOECHSTENS &&
      andere.front().second >= MOTIV_SZENE_AB)
    return {"motiv", "motiv:" + andere.front().first, "vision", szenen};
  return {"unbestimmt", "szene_unklar", "vision", szenen};
}

Charakter pruefe(const std::filesystem::path& path, bool vision_fragen) {
  long long pixel = 0;
  double transparenz = 0;
  try {
    Bild bild = oeffnen(path);
    pixel = static_cast<long long>(bild.pixel.cols) * bild.pixel.rows;
    if (bild.pixel.channels() == 4) {
      cv::Mat alpha;
      cv::extractChannel(bild.pixel, alpha, 3);
      if (alpha.cols > 256 || alpha.rows > 256) {
        // The longer side becomes 256: 4000 x 3000 gives f = 0.064 and a mask of 256 x 192. The
        // lower bound of 1 keeps a very thin side from shrinking to 0.
        const double f = std::min(256.0 / alpha.cols, 256.0 / alpha.rows);
        cv::resize(alpha, alpha,
                   cv::Size(std::max(1, static_cast<int>(alpha.cols * f)),
                            std::max(1, static_cast<int>(alpha.rows * f))),
                   0, 0, cv::INTER_AREA);
      }
      const long long null = static_cast<long long>(alpha.total()) - cv::countNonZero(alpha);
      transparenz = static_cast<double>(null) / static_cast<double>(alpha.total());
    }
  } catch (const std::exception& e) {
    protokoll()->info("Bild {} nicht lesbar für die Motivprüfung ({})", path.filename().string(),
                 e.what());
    return {"unbestimmt", "bild_nicht_lesbar", "pixel", {}};
  }
  if (pixel <= WINZIG_BILDPUNKTE) return {"grafik", "zaehlpixel", "pixel", {}};
  std::map<std::string, double> szenen;
  AppleVisionEngine vision;
  if (vision_fragen && vision.available()) {
    try {
      for (const auto& [label, conf] : szenen_klassifizieren(path))
        if (conf >= 0.01) szenen[label] = conf;
    } catch (const std::exception& e) {
      protokoll()->info("Szenenerkennung fehlgeschlagen ({})", e.what());
      // Drops what was gathered before the failure, so the rules do not judge by half a list.
      szenen.clear();
    }
  }
  return charakter_aus(szenen, transparenz);
}

}  // namespace fendrel::ocr
