#pragma once
// The paper on a scan or photo: a receipt or page lying on a larger, darker
// background (a scanner lid, a table). Recognition reads only this region,
// because the background's texture otherwise comes back as lines of garbage
// that push the real lines apart and lose the total. The file itself is
// never changed; only the pixels handed to the recogniser are cut.
//
// The rule is conservative: where the region is not clear (the paper fills
// the picture, the background is as bright as the paper, two papers lie
// side by side, the bright shape is no rectangle), nothing is cut.
#include <opencv2/core.hpp>
#include <optional>
#include <string>

namespace fendrel::ocr {

struct Papierbereich {
  cv::Rect rechteck;      // in pixels of the image handed in, with a small margin
  double anteil = 0;      // share of the image area covered by the paper
  double fuellung = 0;    // paper pixels / area of their bounding rectangle
  double kontrast = 0;    // mean grey of the paper minus mean grey of the background
};

// Thresholds of the decision; the defaults are the rules in force.
struct PapierRegeln {
  double min_anteil = 0.03;     // smaller: a label or a patch of light, not the paper
  double max_anteil = 0.85;     // larger: the paper fills the picture, nothing to cut
  double min_fuellung = 0.75;   // the paper is a (nearly upright) rectangle
  double min_kontrast = 30.0;   // paper and background differ clearly (grey levels 0..255)
  double zweites_blatt = 0.35;  // another bright region of this share of the paper: two papers
  int arbeitsbreite = 600;      // the decision runs on a copy that fits this square
};

// The paper region, or nothing when it is not clear. `bild` is upright,
// 8-bit with 1, 3 or 4 channels.
std::optional<Papierbereich> papierbereich_finden(const cv::Mat& bild,
                                                  const PapierRegeln& regeln = {});

// A tall narrow strip (height at least twice the width): the shape of a till
// receipt, read as one column of lines.
bool belegform(const cv::Size& groesse);

// The print of a receipt lying on a bed as bright as its paper (no paper
// region to be seen): the rectangle around every dark mark, with a margin,
// when it is receipt-shaped and covers at most half of the image; nothing
// otherwise. Marks larger than half the image (a dark edge, a shadow) do
// not count. `bild` as for papierbereich_finden.
std::optional<cv::Rect> druckspalte_finden(const cv::Mat& bild);

}  // namespace fendrel::ocr
