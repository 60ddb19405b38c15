/*
 * Joins recognised text boxes into plain text, while the recognition calls themselves throw
 * EngineUnavailable. vision_ergebnis takes its text from zeilen_aus_annotationen and adds the mean
 * confidence; neither needs the engine, so both also work on observations made elsewhere.
 */
#include "fendrel/ocr/vision.hpp"

#include <algorithm>
#include <numeric>

#include "fendrel/ocr/fehler.hpp"

namespace fendrel::ocr {

const std::map<std::string, std::string>& vision_sprachen() {
  static const std::map<std::string, std::string> t = {
      {"deu", "de-DE"}, {"eng", "en-US"}, {"pol", "pl-PL"}, {"spa", "es-ES"},
      {"fra", "fr-FR"}, {"ita", "it-IT"}, {"rus", "ru-RU"}, {"tur", "tr-TR"},
  };
  return t;
}

// An empty list counts as readable, and a yes says nothing about available().
bool AppleVisionEngine::liest(const std::vector<std::string>& languages) const {
  return std::all_of(languages.begin(), languages.end(),
                     [](const std::string& c) { return vision_sprachen().count(c) > 0; });
}

bool AppleVisionEngine::available() { return false; }  // the framework is macOS only

OcrResult AppleVisionEngine::recognize_image(const std::filesystem::path&,
                                             const std::vector<std::string>&) {
  throw EngineUnavailable("Apple Vision gibt es nur unter macOS.");
}

OcrResult AppleVisionEngine::recognize_pil(const cv::Mat&, const std::vector<std::string>&) {
  throw EngineUnavailable("Apple Vision gibt es nur unter macOS.");
}

std::map<std::string, double> szenen_klassifizieren(const std::filesystem::path&) {
  throw EngineUnavailable("Apple Vision gibt es nur unter macOS.");
}

OcrResult vision_ergebnis(const std::vector<Beobachtung>& beobachtungen) {
  OcrResult r;
  r.engine = "apple_vision";
  r.text = zeilen_aus_annotationen(beobachtungen);
  // Without observations the confidence keeps its initial value, which also avoids a division by
  // zero.
  if (!beobachtungen.empty()) {
    double summe = 0;
    for (const auto& b : beobachtungen) summe += b.konfidenz;
    r.confidence = summe / static_cast<double>(beobachtungen.size());
  }
  return r;
}

std::string zeilen_aus_annotationen(const std::vector<Beobachtung>& beobachtungen,
                                    std::optional<double> toleranz) {
  std::vector<const Beobachtung*> nutzbar;
  for (const auto& b : beobachtungen)
    if (!b.text.empty() && b.box) nutzbar.push_back(&b);
  // No text has a box, so nothing can be placed: the texts keep their input order, one per line.
  if (nutzbar.empty()) {
    std::string out;
    for (const auto& b : beobachtungen) {
      if (b.text.empty()) continue;
      if (!out.empty()) out += "\n";
      out += b.text;
    }
    return out;
  }
  std::vector<double> hoehen;
  for (auto* b : nutzbar) hoehen.push_back(b->box->hoehe);
  std::sort(hoehen.begin(), hoehen.end());
  double median = hoehen[hoehen.size() / 2];
  if (median == 0) median = 0.01;
  // A median height of 0.03 gives a tolerance of 0.018; below 0.01 the floor of 0.006 applies.
  const double tol = toleranz ? *toleranz : std::max(0.006, 0.6 * median);

  auto mitte = [](const Beobachtung* b) { return b->box->y + b->box->hoehe / 2; };
  // The origin is at the bottom, so the larger centre stands higher and comes first.
  std::stable_sort(nutzbar.begin(), nutzbar.end(), [&](const Beobachtung* a, const Beobachtung* b) {
    if (mitte(a) != mitte(b)) return mitte(a) > mitte(b);
    return a->box->x < b->box->x;
  });
  std::vector<std::vector<const Beobachtung*>> zeilen;
  double anker = 0;
  for (auto* b : nutzbar) {
    // The anchor stays at the first box of a line, so a slanted line cannot drift on without end.
    // With tolerance 0.018, centres 0.50, 0.49 and 0.475 make two lines: the third is 0.025 from
    // the anchor, though only 0.015 from its neighbour.
    if (zeilen.empty() || std::abs(mitte(b) - anker) > tol) {
      zeilen.push_back({b});
      anker = mitte(b);
    } else {
      zeilen.back().push_back(b);
    }
  }
  std::string out;
  for (auto& zeile : zeilen) {
    // The first sort put height before x, so boxes within one line may still stand out of reading
    // order.
    std::stable_sort(zeile.begin(), zeile.end(), [](const Beobachtung* a, const Beobachtung* b) {
      return a->box->x < b->box->x;
    });
    if (!out.empty()) out += "\n";
    for (std::size_t i = 0; i < zeile.size(); ++i) {
      if (i) out += " ";
      out += zeile[i]->text;
    }
  }
  return out;
}

}  // namespace fendrel::ocr
