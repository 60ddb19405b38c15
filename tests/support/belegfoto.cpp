/*
 * Paints artificial photos for tests with known geometry. tisch() makes a wood-like background,
 * papierbild() renders text lines onto a flat sheet with cairo, and beleg_auflegen() warps that
 * sheet into the background and returns where its corners landed. belegfoto() chains these into a
 * ready receipt photo, while landschaft() draws a scene without any paper. Images are 8-bit with
 * channels in BGR order.
 */
#include "support/belegfoto.hpp"

#include <cairo.h>

#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace fendrel::test {

cv::Mat tisch(int breite, int hoehe, unsigned seed) {
  // Noise comes only from the seed, so equal arguments give the same picture.
  cv::RNG rng(seed);
  cv::Mat rauschen(hoehe, breite, CV_32F);
  rng.fill(rauschen, cv::RNG::NORMAL, 0, 1);
  // Grain running along the boards: blurred much more across than along.
  cv::GaussianBlur(rauschen, rauschen, cv::Size(0, 0), 25, 2);
  // Blurring shrinks the noise amplitude; this stretches it back to the full span from -1 to 1.
  cv::normalize(rauschen, rauschen, -1, 1, cv::NORM_MINMAX);
  cv::Mat bild(hoehe, breite, CV_8UC3);
  for (int y = 0; y < hoehe; ++y) {
    const auto* r = rauschen.ptr<float>(y);
    auto* z = bild.ptr<cv::Vec3b>(y);
    for (int x = 0; x < breite; ++x) {
      // t lies between -14 and 14, so blue runs from 24 to 52 and red from 78 to 106: a dark
      // brown, far from the paper's near-white.
      const double t = r[x] * 14;
      z[x] = cv::Vec3b(cv::saturate_cast<uchar>(38 + t), cv::saturate_cast<uchar>(62 + t),
                       cv::saturate_cast<uchar>(92 + t));
    }
  }
  return bild;
}

// The sums agree: 2,49 + 1,19 + 6,99 = 10,67, and 20,00 - 10,67 = 9,33. Keep that when changing a
// price.
std::vector<std::string> kassenbon_zeilen() {
  return {"MARKTHALLE NORD", "Kassenbon 4711", "Datum 12.03.2024", "Brot 2,49", "Milch 1,19",
          "Kaffee 6,99",     "SUMME EUR 10,67", "Bar 20,00",        "Rueckgeld 9,33", "Vielen Dank"};
}

namespace {

cv::Mat papierbild(const Papier& p) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, p.groesse.width, p.groesse.height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.96, 0.95, 0.93);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.08, 0.08, 0.08);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  // Type size follows the sheet width: 640 pixels give 40, with baselines 68 apart.
  const double pt = p.groesse.width / 16.0;
  cairo_set_font_size(cr, pt);
  double y = p.groesse.height * 0.08 + pt;
  for (const auto& z : p.zeilen) {
    // Lines that would start below 92 percent of the height are dropped without an error.
    if (y > p.groesse.height * 0.92) break;
    cairo_move_to(cr, p.groesse.width * 0.1, y);
    cairo_show_text(cr, z.c_str());
    y += pt * 1.7;
  }
  // Cairo must finish pending drawing before its pixels are read directly.
  cairo_surface_flush(s);
  // Only wraps cairo's buffer, with its stride because rows may be padded. cvtColor copies into
  // out, so the surface may be destroyed afterwards but not before.
  cv::Mat roh(p.groesse.height, p.groesse.width, CV_8UC4, cairo_image_surface_get_data(s),
              static_cast<std::size_t>(cairo_image_surface_get_stride(s)));
  cv::Mat out;
  cv::cvtColor(roh, out, cv::COLOR_BGRA2BGR);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return out;
}

}  // namespace

// Draws into bild and returns the sheet's corners as top left, top right, bottom right, bottom
// left, named before rotation. They are not clipped to the image.
std::array<cv::Point2d, 4> beleg_auflegen(cv::Mat& bild, const Papier& p) {
  const cv::Mat papier = papierbild(p);
  const double w = p.groesse.width, h = p.groesse.height;
  const double a = p.winkel_grad * M_PI / 180.0;
  // The top edge lies farther away: a little narrower.
  const double schmal = w * p.neigung / 2;
  // Centred on the origin so that the rotation turns about the sheet's middle. With width 600 and
  // neigung 0.1, the top edge loses 30 on each side and is 540 wide.
  const std::array<cv::Point2d, 4> lokal = {cv::Point2d(-w / 2 + schmal, -h / 2), cv::Point2d(w / 2 - schmal, -h / 2),
                                            cv::Point2d(w / 2, h / 2), cv::Point2d(-w / 2, h / 2)};
  std::array<cv::Point2d, 4> ecken;
  std::vector<cv::Point2f> ziel, quelle = {{0, 0}, {static_cast<float>(w), 0},
                                           {static_cast<float>(w), static_cast<float>(h)},
                                           {0, static_cast<float>(h)}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& q = lokal[i];
    // As y points down, a positive angle turns the sheet clockwise on screen.
    ecken[i] = {p.mitte.x + q.x * std::cos(a) - q.y * std::sin(a), p.mitte.y + q.x * std::sin(a) + q.y * std::cos(a)};
    ziel.emplace_back(static_cast<float>(ecken[i].x), static_cast<float>(ecken[i].y));
  }
  // Pairs corners by index, so quelle and lokal must list them in the same order.
  const cv::Mat m = cv::getPerspectiveTransform(quelle, ziel);
  cv::Mat verzogen, maske;
  cv::warpPerspective(papier, verzogen, m, bild.size(), cv::INTER_LINEAR);
  cv::warpPerspective(cv::Mat(papier.size(), CV_8U, cv::Scalar(255)), maske, m, bild.size(), cv::INTER_LINEAR);
  cv::Mat maske_eng;
  // The empty kernel means 3x3. It takes off the outermost ring, where interpolation mixed paper
  // with black and would leave a dark outline.
  cv::erode(maske, maske_eng, cv::Mat());
  verzogen.copyTo(bild, maske_eng);
  return ecken;
}

Belegfoto belegfoto() {
  Belegfoto f;
  f.bild = tisch(1600, 1200);
  Papier p;
  p.mitte = {800, 600};
  p.zeilen = kassenbon_zeilen();
  f.ecken = beleg_auflegen(f.bild, p);
  return f;
}

cv::Mat landschaft(int breite, int hoehe) {
  cv::Mat bild(hoehe, breite, CV_8UC3);
  for (int y = 0; y < hoehe; ++y) {
    const double t = static_cast<double>(y) / hoehe;
    bild.row(y).setTo(cv::Scalar(230 - 60 * t, 190 - 40 * t, 130 - 30 * t));
  }
  std::vector<cv::Point> huegel;
  // The ridge swings between 52 and 68 percent of the height; the two bottom corners added
  // afterwards close the polygon.
  for (int x = 0; x <= breite; x += 10)
    huegel.emplace_back(x, static_cast<int>(hoehe * (0.6 + 0.08 * std::sin(x * 0.01))));
  huegel.emplace_back(breite, hoehe);
  huegel.emplace_back(0, hoehe);
  cv::fillPoly(bild, std::vector<std::vector<cv::Point>>{huegel}, cv::Scalar(60, 140, 70));
  cv::circle(bild, {breite * 3 / 4, hoehe / 5}, hoehe / 12, cv::Scalar(80, 220, 250), cv::FILLED);
  return bild;
}

void bild_schreiben(const std::filesystem::path& ziel, const cv::Mat& bild) {
  // imwrite can report failure by returning false, so throwing stops the test here instead of at a
  // later read.
  if (!cv::imwrite(ziel.string(), bild)) throw std::runtime_error("Bild nicht geschrieben: " + ziel.string());
}

}  // namespace fendrel::test
