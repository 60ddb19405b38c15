#pragma once
// Photos of receipts on a table, drawn on the spot: a dark wooden table, a
// light paper slightly turned and tilted, printed lines of a till receipt.
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace fendrel::test {

// A dark, streaked table surface (BGR), the same for the same seed.
cv::Mat tisch(int breite, int hoehe, unsigned seed = 7);

struct Papier {
  cv::Point2d mitte;
  double winkel_grad = 6;      // turned clockwise
  cv::Size groesse{500, 900};  // width and height of the paper in photo pixels
  double neigung = 0.03;       // perspective: the far edge this share narrower
  std::vector<std::string> zeilen;
};

// Lines of a short till receipt.
std::vector<std::string> kassenbon_zeilen();

// Lays the paper onto the image; returns its corners (top-left, top-right,
// bottom-right, bottom-left) in image pixels.
std::array<cv::Point2d, 4> beleg_auflegen(cv::Mat& bild, const Papier& papier);

struct Belegfoto {
  cv::Mat bild;
  std::array<cv::Point2d, 4> ecken;
};
// The standard photo: 1600 x 1200, one receipt in the middle.
Belegfoto belegfoto();

// A photo of a landscape: sky, hills and a sun, no paper and no text.
cv::Mat landschaft(int breite, int hoehe);

void bild_schreiben(const std::filesystem::path& ziel, const cv::Mat& bild);

}  // namespace fendrel::test
