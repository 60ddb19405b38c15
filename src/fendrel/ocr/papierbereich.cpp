#include "fendrel/ocr/papierbereich.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace fendrel::ocr {

bool belegform(const cv::Size& groesse) {
  return groesse.width > 0 && groesse.height >= 2 * groesse.width;
}

namespace {

// One pass over a grey image: the bright region's bounding rectangle in the
// image's own pixels, without margin.
std::optional<Papierbereich> ein_durchgang(const cv::Mat& grau, const PapierRegeln& r) {
  const double faktor =
      std::min(1.0, static_cast<double>(r.arbeitsbreite) / std::max(grau.cols, grau.rows));
  cv::Mat klein;
  cv::resize(grau, klein,
             cv::Size(std::max(1, static_cast<int>(grau.cols * faktor)),
                      std::max(1, static_cast<int>(grau.rows * faktor))),
             0, 0, cv::INTER_AREA);
  if (klein.cols < 16 || klein.rows < 16) return std::nullopt;
  cv::medianBlur(klein, klein, 5);

  // Bright by Otsu's threshold; closing fills the print on the paper,
  // opening cuts thin bright bridges to the background's highlights.
  cv::Mat hell;
  cv::threshold(klein, hell, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  cv::morphologyEx(hell, hell, cv::MORPH_CLOSE,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7)));
  cv::morphologyEx(hell, hell, cv::MORPH_OPEN,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 9)));

  cv::Mat marken, werte, mitten;
  const int n = cv::connectedComponentsWithStats(hell, marken, werte, mitten, 4, CV_32S);
  int groesste = -1, zweite = -1;
  for (int i = 1; i < n; ++i) {
    const int a = werte.at<int>(i, cv::CC_STAT_AREA);
    if (groesste < 0 || a > werte.at<int>(groesste, cv::CC_STAT_AREA)) {
      zweite = groesste;
      groesste = i;
    } else if (zweite < 0 || a > werte.at<int>(zweite, cv::CC_STAT_AREA)) {
      zweite = i;
    }
  }
  if (groesste < 0) return std::nullopt;

  const double bildflaeche = static_cast<double>(klein.cols) * klein.rows;
  cv::Mat papier = marken == groesste;
  cv::Rect kasten(werte.at<int>(groesste, cv::CC_STAT_LEFT),
                  werte.at<int>(groesste, cv::CC_STAT_TOP),
                  werte.at<int>(groesste, cv::CC_STAT_WIDTH),
                  werte.at<int>(groesste, cv::CC_STAT_HEIGHT));
  // Columns and then rows at the rectangle's edges that the region covers
  // for less than half their length are a bright rim it touches (the edge
  // of a card, the scanner's lid), not paper.
  auto zuschneiden = [&](bool spalten) {
    cv::Mat summen;
    cv::reduce(papier(kasten) / 255, summen, spalten ? 0 : 1, cv::REDUCE_SUM, CV_32S);
    const int laenge = spalten ? kasten.height : kasten.width;
    const int n = static_cast<int>(summen.total());
    int a = 0, e = n;
    while (a < e && summen.at<int>(a) * 2 < laenge) ++a;
    while (e > a && summen.at<int>(e - 1) * 2 < laenge) --e;
    if (spalten) {
      kasten.x += a;
      kasten.width = e - a;
    } else {
      kasten.y += a;
      kasten.height = e - a;
    }
  };
  zuschneiden(true);
  if (kasten.area() <= 0) return std::nullopt;
  zuschneiden(false);
  if (kasten.area() <= 0) return std::nullopt;
  const double flaeche = cv::countNonZero(papier(kasten));
  Papierbereich b;
  b.anteil = flaeche / bildflaeche;
  b.fuellung = flaeche / std::max(1.0, static_cast<double>(kasten.area()));
  if (b.anteil < r.min_anteil || b.anteil > r.max_anteil) return std::nullopt;
  if (kasten.area() > r.max_anteil * bildflaeche) return std::nullopt;
  if (b.fuellung < r.min_fuellung) return std::nullopt;
  if (zweite >= 0 && werte.at<int>(zweite, cv::CC_STAT_AREA) >= r.zweites_blatt * flaeche)
    return std::nullopt;

  // Contrast between the paper and what lies outside its rectangle.
  cv::Mat draussen(klein.size(), CV_8U, cv::Scalar(255));
  draussen(kasten).setTo(0);
  if (cv::countNonZero(draussen) == 0) return std::nullopt;
  b.kontrast = cv::mean(klein, papier)[0] - cv::mean(klein, draussen)[0];
  if (b.kontrast < r.min_kontrast) return std::nullopt;

  cv::Rect gross(static_cast<int>(kasten.x / faktor), static_cast<int>(kasten.y / faktor),
                 static_cast<int>(std::ceil(kasten.width / faktor)),
                 static_cast<int>(std::ceil(kasten.height / faktor)));
  b.rechteck = gross & cv::Rect(0, 0, grau.cols, grau.rows);
  if (b.rechteck.area() <= 0) return std::nullopt;
  return b;
}

std::optional<cv::Mat> als_grau(const cv::Mat& bild) {
  if (bild.empty() || bild.depth() != CV_8U) return std::nullopt;
  cv::Mat grau;
  switch (bild.channels()) {
    case 1:
      return bild;
    case 4:
      cv::cvtColor(bild, grau, cv::COLOR_BGRA2GRAY);
      return grau;
    case 3:
      cv::cvtColor(bild, grau, cv::COLOR_BGR2GRAY);
      return grau;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<cv::Rect> druckspalte_finden(const cv::Mat& bild) {
  auto grau_voll = als_grau(bild);
  if (!grau_voll) return std::nullopt;
  // On a copy of at most 1200 pixels a side the print of a 300 dpi receipt
  // still holds together as letters; contrast stretched so that "dark"
  // means the same on a pale scan.
  const double faktor = std::min(1.0, 1200.0 / std::max(grau_voll->cols, grau_voll->rows));
  cv::Mat klein;
  cv::resize(*grau_voll, klein, cv::Size(), faktor, faktor, cv::INTER_AREA);
  double lo = 0, hi = 0;
  cv::minMaxLoc(klein, &lo, &hi);
  if (hi - lo < 64) return std::nullopt;  // no print to speak of
  klein.convertTo(klein, CV_8U, 255.0 / (hi - lo), -lo * 255.0 / (hi - lo));
  cv::Mat dunkel = klein < 128;
  cv::Mat marken, werte, mitten;
  const int n = cv::connectedComponentsWithStats(dunkel, marken, werte, mitten, 8);
  cv::Rect box;
  bool gefunden = false;
  for (int i = 1; i < n; ++i) {
    const cv::Rect r(werte.at<int>(i, cv::CC_STAT_LEFT), werte.at<int>(i, cv::CC_STAT_TOP),
                     werte.at<int>(i, cv::CC_STAT_WIDTH), werte.at<int>(i, cv::CC_STAT_HEIGHT));
    if (werte.at<int>(i, cv::CC_STAT_AREA) < 4) continue;  // a speck of dust
    if (r.width > klein.cols / 2 || r.height > klein.rows / 2) continue;
    box = gefunden ? (box | r) : r;
    gefunden = true;
  }
  if (!gefunden || !belegform(box.size()) || box.area() * 2 > static_cast<int>(klein.total())) return std::nullopt;
  // Back to the image's pixels, with a margin of 2 % of its longer side.
  const int rand = static_cast<int>(std::max(grau_voll->cols, grau_voll->rows) * 0.02) + 2;
  cv::Rect voll(static_cast<int>(box.x / faktor) - rand, static_cast<int>(box.y / faktor) - rand,
                static_cast<int>(box.width / faktor) + 2 * rand, static_cast<int>(box.height / faktor) + 2 * rand);
  return voll & cv::Rect(0, 0, grau_voll->cols, grau_voll->rows);
}

std::optional<Papierbereich> papierbereich_finden(const cv::Mat& bild, const PapierRegeln& r) {
  auto grau_oder = als_grau(bild);
  if (!grau_oder) return std::nullopt;
  const cv::Mat& grau = *grau_oder;
  auto b = ein_durchgang(grau, r);
  if (!b) return std::nullopt;
  // A receipt on a sheet of card on the scanner: the first pass finds the
  // card, a second pass inside it the brighter receipt.
  if (auto innen = ein_durchgang(grau(b->rechteck), r)) {
    innen->rechteck += b->rechteck.tl();
    innen->anteil *= static_cast<double>(b->rechteck.area()) / grau.total();
    b = innen;
  }
  // A margin of 1 % of the longer side so that no letter at the paper's edge is cut.
  const int rand = static_cast<int>(std::max(grau.cols, grau.rows) * 0.01) + 2;
  cv::Rect mit_rand(b->rechteck.x - rand, b->rechteck.y - rand, b->rechteck.width + 2 * rand,
                    b->rechteck.height + 2 * rand);
  b->rechteck = mit_rand & cv::Rect(0, 0, grau.cols, grau.rows);
  return b;
}

}  // namespace fendrel::ocr
