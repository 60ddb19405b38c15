// Finding the receipt in a photo: geometry, the program's own masks, the
// rules a finding must pass, and the detection that ties them together.
#include "fendrel/filing/belegzuschnitt.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <typeinfo>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/ocr/fehler.hpp"
#include "fendrel/ocr/tesseract.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::belegzuschnitt {

namespace {

// Finds a receipt in an upright photo as four corners in original pixels, or reports why none was
// accepted. Detection shrinks the picture, collects candidates from Vision or from brightness and
// edge masks, and passes them to one decision function that tries them in order. Masks become row
// runs, runs become connected regions, and each region gives a quadrilateral by its extreme
// points. Geometry tests come first, and the costlier text check is fetched only once a candidate
// has passed them. Sizes measured on shrunken copies are multiplied by the scale factor before any
// rule sees them. The only state kept between calls is the logger.
logging_setup::Logger& log() {
  static logging_setup::Logger l = logging_setup::get_logger("belegzuschnitt");
  return l;
}

// Because y grows downwards, the result is positive when b lies to the right of the direction o to
// a as seen on screen: o=(0,0), a=(1,0), b=(0,1) gives 1. ueberdeckung, innen and form_ok all rely
// on this sign.
double kreuz(const Punkt& o, const Punkt& a, const Punkt& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

double abstand(const Punkt& a, const Punkt& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Shoelace sum. Corners in the Ecken order (top-left, top-right, bottom-right, bottom-left) give a
// positive area, the reverse order a negative one, and ueberdeckung uses the sign to tell them
// apart.
double vorzeichenflaeche(const std::vector<Punkt>& p) {
  double s = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const auto& a = p[i];
    const auto& b = p[(i + 1) % p.size()];
    s += a.x * b.y - b.x * a.y;
  }
  return s / 2;
}

std::vector<Punkt> als_liste(const Ecken& e) { return {e.begin(), e.end()}; }

double runden(double v, int stellen) {
  const double f = std::pow(10.0, stellen);
  return std::round(v * f) / f;
}

// Linear interpolation between the closest ranks, as numpy does by default.
double perzentil(std::vector<float> werte, double p) {
  // Without this return, size() - 1 would wrap around to a huge unsigned number.
  if (werte.empty()) return 0;
  const double pos = p / 100.0 * static_cast<double>(werte.size() - 1);
  const auto unten = static_cast<std::size_t>(std::floor(pos));
  const auto oben = std::min(unten + 1, werte.size() - 1);
  // A full sort is not needed: after nth_element everything behind `unten` is at least as large,
  // so the next rank is simply the minimum of that tail. For 10, 20, 30, 40 and p=90, pos is 2.7
  // and the result 30 + 10 * 0.7 = 37.
  std::nth_element(werte.begin(), werte.begin() + static_cast<std::ptrdiff_t>(unten), werte.end());
  const double a = werte[unten];
  double b = a;
  if (oben != unten) b = *std::min_element(werte.begin() + static_cast<std::ptrdiff_t>(unten) + 1, werte.end());
  return a + (b - a) * (pos - static_cast<double>(unten));
}


// An 8-bit image with three channels comes back sharing its pixels with the input, so callers must
// not write into the result.
cv::Mat als_bgr(const cv::Mat& bild) {
  cv::Mat out;
  if (bild.channels() == 1)
    cv::cvtColor(bild, out, cv::COLOR_GRAY2BGR);
  else if (bild.channels() == 4)
    cv::cvtColor(bild, out, cv::COLOR_BGRA2BGR);
  else
    out = bild;
  if (out.depth() != CV_8U) out.convertTo(out, CV_8U);
  return out;
}

// Scaled down (never up) to fit within `grenze` x `grenze`; factor = original width / new width.
std::pair<cv::Mat, double> eingepasst(const cv::Mat& bild, int grenze) {
  // A 4000 x 3000 photo with grenze 600 gives min(1, 0.15, 0.2) = 0.15, so 600 x 450 and a
  // returned factor of 6.67.
  const double f = std::min({1.0, static_cast<double>(grenze) / bild.cols, static_cast<double>(grenze) / bild.rows});
  if (f >= 1.0) return {bild.clone(), 1.0};
  cv::Mat out;
  // The lower bound of 1 keeps a very long, narrow picture from being rounded to a side of zero,
  // which cv::resize rejects.
  const int b = std::max(1, static_cast<int>(std::lround(bild.cols * f)));
  const int h = std::max(1, static_cast<int>(std::lround(bild.rows * f)));
  cv::resize(bild, out, cv::Size(b, h), 0, 0, cv::INTER_AREA);
  // The factor comes from the rounded width rather than from f, so scaling back meets the original
  // width exactly. The same factor serves for the height.
  return {out, static_cast<double>(bild.cols) / b};
}

// ---- connected regions from row runs

struct Lauf {
  int y, x0, x1;  // inclusive
};

struct Region {
  long long pixel = 0;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  Punkt ol, or_, ur, ul;  // extreme points (pixel indices)
  // Records belonging to the four points: smallest x+y for ol, largest x+y for ur, largest x-y for
  // or_, smallest x-y for ul.
  double min_summe = 0, max_summe = 0, max_diff = 0, min_diff = 0;
  // Indices into the run list given to komponenten, so they mean something only together with that
  // same list.
  std::vector<std::size_t> laeufe;
};

// Any non-zero byte counts as set. The runs come out by row and, within a row, from left to right;
// komponenten depends on this order.
std::vector<Lauf> laeufe(const cv::Mat& maske) {
  std::vector<Lauf> out;
  for (int y = 0; y < maske.rows; ++y) {
    const auto* z = maske.ptr<std::uint8_t>(y);
    int x = 0;
    while (x < maske.cols) {
      if (!z[x]) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < maske.cols && z[x]) ++x;
      out.push_back({y, start, x - 1});
    }
  }
  return out;
}

std::size_t wurzel(std::vector<std::size_t>& eltern, std::size_t i) {
  while (eltern[i] != i) {
    eltern[i] = eltern[eltern[i]];  // path halving
    i = eltern[i];
  }
  return i;
}

// Regions of 4-connected set pixels, in the order of their first run.
std::vector<Region> komponenten(const std::vector<Lauf>& l) {
  std::vector<std::size_t> eltern(l.size());
  std::iota(eltern.begin(), eltern.end(), 0);
  // Half-open index range into l.
  std::size_t vorher_start = 0, vorher_ende = 0;  // runs of the previous row
  std::size_t i = 0;
  while (i < l.size()) {
    const int y = l[i].y;
    std::size_t ende = i;
    while (ende < l.size() && l[ende].y == y) ++ende;
    // An empty row between two rows of runs separates them: with runs in rows 3 and 5 only,
    // nothing is joined.
    const bool nachbar = vorher_ende > vorher_start && l[vorher_start].y == y - 1;
    if (nachbar) {
      // `a` only moves forward, because an upper run that ends before this lower run also ends
      // before the ones to its right. `c` starts again at `a`, since one wide upper run can touch
      // several lower ones. Joining needs a shared column: an upper run 2-4 and a lower run 5-7
      // meet only diagonally and stay apart.
      std::size_t a = vorher_start;
      for (std::size_t b = i; b < ende; ++b) {
        while (a < vorher_ende && l[a].x1 < l[b].x0) ++a;
        for (std::size_t c = a; c < vorher_ende && l[c].x0 <= l[b].x1; ++c) {
          const auto ra = wurzel(eltern, c), rb = wurzel(eltern, b);
          // The smaller index always becomes the root, so the root of a region is its first run.
          if (ra != rb) eltern[std::max(ra, rb)] = std::min(ra, rb);
        }
      }
    }
    vorher_start = i;
    vorher_ende = ende;
    i = ende;
  }
  std::vector<Region> regionen;
  // Maps a root run to the index of its region; -1 means no region has been made for it yet.
  std::vector<long long> nummer(l.size(), -1);
  for (std::size_t k = 0; k < l.size(); ++k) {
    const auto r = wurzel(eltern, k);
    if (nummer[r] < 0) {
      nummer[r] = static_cast<long long>(regionen.size());
      Region neu;
      neu.x0 = l[k].x0;
      neu.x1 = l[k].x1;
      neu.y0 = neu.y1 = l[k].y;
      regionen.push_back(neu);
    }
    auto& g = regionen[static_cast<std::size_t>(nummer[r])];
    const auto& lauf = l[k];
    // The records start at 0, which is not a neutral value: a region whose smallest x+y is 300
    // would never fall below it. The first run therefore sets all four unconditionally.
    const bool erster = g.laeufe.empty();
    g.laeufe.push_back(k);
    g.pixel += lauf.x1 - lauf.x0 + 1;
    g.x0 = std::min(g.x0, lauf.x0);
    g.x1 = std::max(g.x1, lauf.x1);
    g.y0 = std::min(g.y0, lauf.y);
    g.y1 = std::max(g.y1, lauf.y);
    // Within a row, x+y and x-y are smallest at the left end and largest at the right end, so
    // looking at the two ends finds the extremes of the whole region.
    const Punkt links{static_cast<double>(lauf.x0), static_cast<double>(lauf.y)};
    const Punkt rechts{static_cast<double>(lauf.x1), static_cast<double>(lauf.y)};
    // Runs come in row order, so a strict comparison keeps the first found.
    if (erster || links.x + links.y < g.min_summe) g.min_summe = links.x + links.y, g.ol = links;
    if (erster || rechts.x + rechts.y > g.max_summe) g.max_summe = rechts.x + rechts.y, g.ur = rechts;
    if (erster || rechts.x - rechts.y > g.max_diff) g.max_diff = rechts.x - rechts.y, g.or_ = rechts;
    if (erster || links.x - links.y < g.min_diff) g.min_diff = links.x - links.y, g.ul = links;
  }
  return regionen;
}

// Edge pixels plus every enclosed region of non-edge pixels.
cv::Mat gefuellt(const cv::Mat& kanten) {
  // The comparison yields 0 or 255; dividing brings it to the 0/1 form that the edge mask also
  // has.
  cv::Mat innen = kanten == 0;
  innen /= 255;
  auto l = laeufe(innen);
  cv::Mat out = kanten.clone();
  for (const auto& r : komponenten(l)) {
    // A region reaching the picture border is open background, not enclosed by edges, and stays
    // unfilled.
    if (r.x0 == 0 || r.y0 == 0 || r.x1 == kanten.cols - 1 || r.y1 == kanten.rows - 1) continue;
    for (auto k : r.laeufe) {
      auto* z = out.ptr<std::uint8_t>(l[k].y);
      std::fill(z + l[k].x0, z + l[k].x1 + 1, std::uint8_t{1});
    }
  }
  return out;
}

// Picks the level that maximises the variance between the classes "up to t" and "above t", which
// fits the strict `grau > schwelle` of the caller. On a tie the lowest level wins: half the pixels
// at 50 and half at 200 gives 50.
int otsu(const cv::Mat& grau) {
  std::array<double, 256> hist{};
  for (int y = 0; y < grau.rows; ++y) {
    const auto* z = grau.ptr<std::uint8_t>(y);
    for (int x = 0; x < grau.cols; ++x) hist[z[x]] += 1;
  }
  const double n = static_cast<double>(grau.total());
  double mu_t = 0;
  for (int i = 0; i < 256; ++i) mu_t += i * hist[i] / n;
  // Splits that leave one class empty score -1, and starting at -2 lets the first of them be
  // accepted. A picture of one single grey level therefore returns 0.
  double w0 = 0, mu = 0, beste = -2;
  int schwelle = 0;
  for (int t = 0; t < 256; ++t) {
    w0 += hist[t] / n;
    mu += t * hist[t] / n;
    const double nenner = w0 * (1 - w0);
    const double var = nenner > 1e-15 ? std::pow(mu_t * w0 - mu, 2) / nenner : -1.0;
    if (var > beste) {
      beste = var;
      schwelle = t;
    }
  }
  return schwelle;
}

std::string drei(double v) { return fmt::format("{:.3f}", v); }

}  // namespace

std::string fehlerart(const std::exception& e) {
  // typeid on the reference gives the dynamic type, so a handler for std::exception still learns
  // the concrete class. The demangled text is allocated with malloc, hence std::free as deleter;
  // if demangling fails, the raw name is used.
  const char* roh = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> lesbar(abi::__cxa_demangle(roh, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && lesbar ? lesbar.get() : roh;
  // Drops the namespaces: "fendrel::belegzuschnitt::ZuschnittFehler" becomes "ZuschnittFehler".
  const auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

// ---------------------------------------------------------------- geometry

double flaeche(const std::vector<Punkt>& punkte) { return std::abs(vorzeichenflaeche(punkte)); }
double flaeche(const Ecken& ecken) { return flaeche(als_liste(ecken)); }

// Sorting by angle around the centre walks clockwise on screen, as y grows downwards; the list is
// then rotated so that the corner with the smallest x+y leads. (10,0), (0,0), (0,10), (10,10)
// becomes (0,0), (10,0), (10,10), (0,10).
Ecken ordnen(const Ecken& punkte) {
  double cx = 0, cy = 0;
  for (const auto& p : punkte) cx += p.x / 4, cy += p.y / 4;
  std::vector<Punkt> v(punkte.begin(), punkte.end());
  std::stable_sort(v.begin(), v.end(), [&](const Punkt& a, const Punkt& b) {
    return std::atan2(a.y - cy, a.x - cx) < std::atan2(b.y - cy, b.x - cx);
  });
  std::size_t start = 0;
  for (std::size_t i = 1; i < 4; ++i)
    if (v[i].x + v[i].y < v[start].x + v[start].y) start = i;
  Ecken out;
  for (std::size_t i = 0; i < 4; ++i) out[i] = v[(start + i) % 4];
  return out;
}

// Clips a against one edge of b after the other and compares what remains with a's own area, so
// swapping the arguments changes the result. A 10 x 10 square of which b covers the right half
// gives 50 / 100 = 0.5.
double ueberdeckung(const Ecken& a, const Ecken& b) {
  const double fa = flaeche(a);
  if (fa <= 0) return 0;
  std::vector<Punkt> rand = als_liste(b);
  // The inside test expects kreuz >= 0 for every edge, which holds only for a border with positive
  // area.
  if (vorzeichenflaeche(rand) < 0) std::reverse(rand.begin(), rand.end());
  std::vector<Punkt> teil = als_liste(a);
  for (std::size_t i = 0; i < rand.size() && !teil.empty(); ++i) {
    const Punkt& k0 = rand[i];
    const Punkt& k1 = rand[(i + 1) % rand.size()];
    auto drin = [&](const Punkt& p) { return kreuz(k0, k1, p) >= 0; };
    auto schnitt = [&](const Punkt& p, const Punkt& q) {
      const double dx = q.x - p.x, dy = q.y - p.y, ex = k1.x - k0.x, ey = k1.y - k0.y;
      const double nenner = dx * ey - dy * ex;
      // The two lines are nearly parallel, so dividing would blow up; the end point stands in for
      // the crossing.
      if (std::abs(nenner) < 1e-12) return q;
      const double t = ((k0.x - p.x) * ey - (k0.y - p.y) * ex) / nenner;
      return Punkt{p.x + t * dx, p.y + t * dy};
    };
    std::vector<Punkt> neu;
    for (std::size_t j = 0; j < teil.size(); ++j) {
      const Punkt& p = teil[j];
      const Punkt& vorher = teil[(j + teil.size() - 1) % teil.size()];
      // Entering the half-plane adds the crossing and then the point, leaving it adds the crossing
      // alone, and points outside vanish.
      if (drin(p)) {
        if (!drin(vorher)) neu.push_back(schnitt(vorher, p));
        neu.push_back(p);
      } else if (drin(vorher)) {
        neu.push_back(schnitt(vorher, p));
      }
    }
    teil = std::move(neu);
  }
  return teil.size() < 3 ? 0.0 : flaeche(teil) / fa;
}

// For a convex quadrilateral an inner point lies on the same side of all four edges, whichever way
// round the corners run. A zero is skipped, so points on an edge count as inside.
bool innen(const Ecken& ecken, const Punkt& p) {
  int zeichen = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const double c = kreuz(ecken[i], ecken[(i + 1) % 4], p);
    if (c == 0) continue;
    const int s = c > 0 ? 1 : -1;
    if (zeichen == 0)
      zeichen = s;
    else if (s != zeichen)
      return false;
  }
  return true;
}

// Width is the mean of top and bottom edge, height the mean of left and right edge: a top of 300
// and a bottom of 320 give 310.
std::pair<double, double> zielmasse(const Ecken& e) {
  return {(abstand(e[0], e[1]) + abstand(e[3], e[2])) / 2, (abstand(e[0], e[3]) + abstand(e[1], e[2])) / 2};
}

double randbreite(double breite, double hoehe) {
  const double kurz = std::min(breite, hoehe), lang = std::max(breite, hoehe);
  // Three percent of the short side, at least 12 pixels, but the cap of four percent of the long
  // side has the last word: 1000 x 2000 gives 30, while 200 x 250 gives 10 rather than 12.
  return std::min(std::max(0.03 * kurz, 12.0), 0.04 * lang);
}

cv::Matx33d homographie(const Ecken& von, const Ecken& nach) {
  cv::Matx<double, 8, 8> a;
  cv::Vec<double, 8> b;
  // Each pair of points gives two linear equations, made by multiplying u and v with the
  // denominator h6*x + h7*y + 1. Four pairs fix the eight unknowns, with the ninth entry set to 1
  // as the scale.
  for (int i = 0; i < 4; ++i) {
    const double x = von[i].x, y = von[i].y, u = nach[i].x, v = nach[i].y;
    const double z1[8] = {x, y, 1, 0, 0, 0, -u * x, -u * y};
    const double z2[8] = {0, 0, 0, x, y, 1, -v * x, -v * y};
    for (int j = 0; j < 8; ++j) {
      a(2 * i, j) = z1[j];
      a(2 * i + 1, j) = z2[j];
    }
    b[2 * i] = u;
    b[2 * i + 1] = v;
  }
  cv::Vec<double, 8> h;
  if (!cv::solve(a, b, h, cv::DECOMP_LU)) throw ZuschnittFehler("Perspektive nicht lösbar");
  return {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], 1.0};
}

// The division by w produces the perspective; without it the matrix could only express affine
// mappings.
Punkt abbilden(const cv::Matx33d& m, const Punkt& p) {
  const double w = m(2, 0) * p.x + m(2, 1) * p.y + m(2, 2);
  return {(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2)) / w, (m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)) / w};
}

// ------------------------------------------------------------------- rules

bool form_ok(const Ecken& e, const Regeln& r) {
  // The turn at every corner must have the same sign. A crossed outline has turns both ways, and
  // three corners on a line give a zero that neither counter takes, so both are refused.
  int positiv = 0, negativ = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const double c = kreuz(e[i], e[(i + 1) % 4], e[(i + 2) % 4]);
    if (c > 0) ++positiv;
    if (c < 0) ++negativ;
  }
  if (positiv != 4 && negativ != 4) return false;
  // Opposite edges may differ through perspective, but only so far: with the default 0.6, 300
  // against 200 passes (0.67) and 300 against 170 fails (0.57).
  auto verhaeltnis = [&](double a, double b) {
    const double lang = std::max(a, b);
    return lang > 0 && std::min(a, b) / lang >= r.kantenverhaeltnis;
  };
  if (!verhaeltnis(abstand(e[0], e[1]), abstand(e[3], e[2]))) return false;
  if (!verhaeltnis(abstand(e[0], e[3]), abstand(e[1], e[2]))) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const Punkt& p = e[i];
    const Punkt& a = e[(i + 3) % 4];
    const Punkt& b = e[(i + 1) % 4];
    const double la = abstand(p, a), lb = abstand(p, b);
    if (la == 0 || lb == 0) return false;
    const double cosinus = ((a.x - p.x) * (b.x - p.x) + (a.y - p.y) * (b.y - p.y)) / (la * lb);
    // Rounding can push the cosine slightly beyond 1, where acos returns NaN; a NaN would slip
    // through the comparison below, hence the clamp.
    const double winkel = std::acos(std::clamp(cosinus, -1.0, 1.0)) * 180.0 / M_PI;
    if (winkel < r.min_winkel) return false;
  }
  return true;
}

bool angeschnitten(const Ecken& e, int breite, int hoehe, const Regeln& r) {
  // The strip scales with each side: by default 40 and 30 pixels for a 4000 x 3000 photo. One
  // corner inside it is enough, because the paper may go on beyond the picture.
  const double rx = r.randabstand * breite, ry = r.randabstand * hoehe;
  return std::any_of(e.begin(), e.end(), [&](const Punkt& p) {
    return p.x < rx || p.y < ry || p.x > breite - rx || p.y > hoehe - ry;
  });
}

bool zweiter_beleg(const Ecken& fund, const std::vector<Ecken>& andere, const Regeln& r) {
  const double f = flaeche(fund);
  for (const auto& o : andere) {
    if (flaeche(o) < r.mehrere_groesse * f) continue;
    if (ueberdeckung(fund, o) >= 0.9) continue;  // the same object, drawn a little larger
    // Only an outline lying mostly outside the finding counts, so a printed box within the receipt
    // does not. For a finding of area 100 and another of 70 sharing 20, the other is large enough
    // and 20 / 70 = 0.29 is below 0.5, so it is a second receipt.
    if (ueberdeckung(o, fund) < r.mehrere_ueberdeckung) return true;
  }
  return false;
}

double text_anteil(const Ecken& ecken, const std::vector<Textkasten>& kaesten) {
  double alle = 0, drin = 0;
  for (const auto& k : kaesten) {
    // An inverted box counts as area 0 instead of lowering the sum.
    const double a = std::max(0.0, k[2] - k[0]) * std::max(0.0, k[3] - k[1]);
    alle += a;
    // A box counts whole or not at all, by its centre, so words slightly crossing the edge are not
    // split.
    if (innen(ecken, {(k[0] + k[2]) / 2, (k[1] + k[3]) / 2})) drin += a;
  }
  return alle > 0 ? drin / alle : 0.0;
}

std::optional<Kandidat> an_maske_anpassen(const Kandidat& k, const Regeln& r) {
  // Without mask points there is nothing to measure, and the candidate passes unchanged.
  if (!k.maskenpunkte || k.maskenpunkte->empty()) return k;
  const auto [w, h] = zielmasse(k.ecken);
  const Ecken rechteck{Punkt{0, 0}, Punkt{w, 0}, Punkt{w, h}, Punkt{0, h}};
  cv::Matx33d hin;
  try {
    hin = homographie(rechteck, k.ecken);
  } catch (const ZuschnittFehler&) {
    // A degenerate quadrilateral (three corners on a line, two in one
    // place) cannot be widened; the shape test turns it down, and the other
    // candidates of the photo still count.
    return k;
  }
  // Taking the mask points back into the flat w x h rectangle undoes the perspective, so the
  // overhang can be read off separately for each side.
  const cv::Matx33d zurueck = hin.inv();
  double umin = 0, vmin = 0, umax = w, vmax = h;
  bool erster = true;
  for (const auto& p : *k.maskenpunkte) {
    const auto q = abbilden(zurueck, p);
    if (erster) {
      umin = umax = q.x;
      vmin = vmax = q.y;
      erster = false;
    }
    umin = std::min(umin, q.x), umax = std::max(umax, q.x);
    vmin = std::min(vmin, q.y), vmax = std::max(vmax, q.y);
  }
  // One mask pixel of overhang is only the coarseness of the mask. With w = 1000, a mask pixel of
  // 6.7 and umin = -30, the left side grows by 23.3, well below the default limit of 80.
  const double tol = k.maskenpixel;
  const double links = std::max(0.0, -umin - tol), oben = std::max(0.0, -vmin - tol);
  const double rechts = std::max(0.0, umax - w - tol), unten = std::max(0.0, vmax - h - tol);
  if (std::max(links, rechts) > r.masken_ueberstand * w || std::max(oben, unten) > r.masken_ueberstand * h)
    return std::nullopt;
  if (links == 0 && oben == 0 && rechts == 0 && unten == 0) return k;
  Kandidat out;
  // Widening in the flat rectangle and mapping back moves the edges in line with the perspective
  // and keeps the corner order.
  out.ecken = {abbilden(hin, {-links, -oben}), abbilden(hin, {w + rechts, -oben}),
               abbilden(hin, {w + rechts, h + unten}), abbilden(hin, {-links, h + unten})};
  // The mask points are not carried over, so a second call would return this candidate as it is.
  out.konfidenz = k.konfidenz;
  out.quelle = k.quelle;
  out.maskenpixel = k.maskenpixel;
  return out;
}

// ------------------------------------------------------------------- masks

std::vector<Kandidat> masken_kandidaten(const cv::Mat& klein, double faktor, const Regeln& r) {
  cv::Mat grau;
  if (klein.channels() == 1)
    grau = klein.clone();
  else
    cv::cvtColor(als_bgr(klein), grau, cv::COLOR_BGR2GRAY);
  cv::medianBlur(grau, grau, 5);

  double schwelle = otsu(grau);
  if (r.hell_perzentil > 0) {
    std::vector<float> werte(grau.begin<std::uint8_t>(), grau.end<std::uint8_t>());
    // The percentile can only raise the Otsu level, never lower it; the default of 0 skips this
    // step.
    schwelle = std::max(schwelle, perzentil(std::move(werte), r.hell_perzentil));
  }
  cv::Mat hell = grau > schwelle;
  hell /= 255;

  cv::Mat gx, gy, betrag;
  cv::Sobel(grau, gx, CV_32F, 1, 0, 3);
  cv::Sobel(grau, gy, CV_32F, 0, 1, 3);
  cv::magnitude(gx, gy, betrag);
  // Pixels at the rim lack neighbours on one side, so their gradient rests on extrapolated values
  // and is dropped.
  betrag.row(0).setTo(0);
  betrag.row(betrag.rows - 1).setTo(0);
  betrag.col(0).setTo(0);
  betrag.col(betrag.cols - 1).setTo(0);
  std::vector<float> werte(betrag.begin<float>(), betrag.end<float>());
  // The floor of 40 keeps a picture with little contrast from turning its faint noise into edges,
  // as the percentile alone would be tiny there.
  const double kantenschwelle = std::max(40.0, perzentil(std::move(werte), r.kanten_perzentil));
  cv::Mat kanten = betrag > kantenschwelle;
  kanten /= 255;
  const cv::Mat k3 = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
  const cv::Mat k7 = cv::getStructuringElement(cv::MORPH_RECT, {7, 7});
  // Thickening closes small gaps in the outline; gefuellt would otherwise find a way out to the
  // border and fill nothing.
  cv::dilate(kanten, kanten, k3);
  // Dilating and then eroding with the same 7 x 7 element fills narrow dark gaps, such as print on
  // the paper, while largely keeping the outer outline.
  cv::dilate(hell, hell, k7);
  cv::erode(hell, hell, k7);

  const double gesamt = static_cast<double>(grau.total());
  std::vector<std::pair<double, Kandidat>> out;
  const std::array<std::pair<const char*, cv::Mat>, 2> masken = {std::pair{"hell", hell},
                                                                   std::pair{"kanten", gefuellt(kanten)}};
  for (const auto& [name, maske] : masken) {
    const auto l = laeufe(maske);
    for (const auto& g : komponenten(l)) {
      const double anteil = static_cast<double>(g.pixel) / gesamt;
      if (anteil < r.min_flaeche || anteil > r.max_flaeche) continue;
      const Ecken roh{g.ol, g.or_, g.ur, g.ul};
      const double qf = flaeche(roh);
      if (qf <= 0) continue;
      // How well the region fills its quadrilateral, used as confidence. The corners are pixel
      // centres, so a full 100 x 50 region has 5000 pixels against an area of 99 * 49 = 4851; the
      // cap brings such values back to 1.
      const double rechteckig = runden(std::min(1.0, static_cast<double>(g.pixel) / qf), 3);
      // The half pixel aims at the centre of the mask pixel before scaling to the original.
      auto mitte = [&](const Punkt& p) { return Punkt{(p.x + 0.5) * faktor, (p.y + 0.5) * faktor}; };
      Kandidat k;
      k.ecken = {mitte(g.ol), mitte(g.or_), mitte(g.ur), mitte(g.ul)};
      k.konfidenz = rechteckig;
      k.quelle = "masken";
      std::vector<Punkt> punkte;
      punkte.reserve(g.laeufe.size() * 2);
      for (auto i : g.laeufe) {
        punkte.push_back(mitte({static_cast<double>(l[i].x0), static_cast<double>(l[i].y)}));
        if (l[i].x1 != l[i].x0) punkte.push_back(mitte({static_cast<double>(l[i].x1), static_cast<double>(l[i].y)}));
      }
      k.maskenpunkte = std::move(punkte);
      k.maskenpixel = faktor;
      log()->debug("maske {} anteil={:.3f} rechteckig={:.3f}", name, anteil, rechteckig);
      out.emplace_back(qf, std::move(k));
    }
  }
  // entscheiden stops at the first candidate that passes, so this order decides which one wins.
  // Equal areas keep the bright mask ahead of the edge mask.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Kandidat> ergebnis;
  ergebnis.reserve(out.size());
  for (auto& [_, k] : out) ergebnis.push_back(std::move(k));
  return ergebnis;
}

// ---------------------------------------------------------------- decision

Befund entscheiden(int breite, int hoehe, const std::vector<Kandidat>& kandidaten, const std::vector<Ecken>& andere,
                   const TextQuelle& text, const Regeln& r) {
  Befund b;
  b.bezug_breite = breite;
  b.bezug_hoehe = hoehe;
  const double bildflaeche = static_cast<double>(breite) * hoehe;
  // Remembers the attempt, not its success, so the text source is called at most once even when it
  // fails.
  bool geholt = false;
  std::optional<std::vector<Textkasten>> kaesten;
  for (const auto& roh : kandidaten) {
    std::optional<Kandidat> k = roh;
    if (roh.quelle == "masken") {
      k = an_maske_anpassen(roh, r);
      if (!k) {
        b.protokoll.push_back("masken: Gebiet ragt weit über das Viereck");
        continue;
      }
    }
    const double anteil = bildflaeche > 0 ? flaeche(k->ecken) / bildflaeche : 0;
    b.protokoll.push_back(k->quelle + " konfidenz=" + drei(k->konfidenz) + " flaeche=" + drei(anteil));
    // The order of the tests decides which reason gets reported. "ganzes_bild" can appear only
    // when max_flaeche is below nichts_flaeche; with equal defaults "nichts" comes first.
    std::string grund;
    if (anteil > r.nichts_flaeche || k->konfidenz <= 0.01)
      grund = "nichts";
    else if (k->quelle == "vision" && k->konfidenz < r.vision_schwelle)
      grund = "schwach";
    else if (angeschnitten(k->ecken, breite, hoehe, r))
      grund = "angeschnitten";
    else if (!form_ok(k->ecken, r))
      grund = "form";
    else if (anteil < r.min_flaeche)
      grund = "zu_klein";
    else if (anteil > r.max_flaeche)
      grund = "ganzes_bild";
    else {
      // `andere` may hold this very candidate, so its outline is removed both as found and as
      // widened. The same paper seen by the other mask is left to the overlap test.
      std::vector<Ecken> uebrige;
      for (const auto& o : andere)
        if (o != roh.ecken && o != k->ecken) uebrige.push_back(o);
      if (zweiter_beleg(k->ecken, uebrige, r)) grund = "mehrere";
    }
    if (grund.empty()) {
      if (!geholt) {
        geholt = true;
        try {
          kaesten = text ? text() : std::nullopt;
        } catch (const std::exception& e) {
          log()->warn("Textprüfung gescheitert: {}", e.what());
          kaesten.reset();
        }
      }
      // An unchecked text never becomes "fund": the corners are kept as provisional, and no
      // further candidate is tried.
      if (!kaesten) {
        b.zustand = "vorlaeufig";
        b.grund = "text_ungeprueft";
        b.ecken = k->ecken;
        b.quelle = k->quelle;
        b.konfidenz = k->konfidenz;
        return b;
      }
      if (static_cast<int>(kaesten->size()) < r.text_min_kaesten) {
        grund = "kein_text";
      } else {
        const double t = text_anteil(k->ecken, *kaesten);
        b.protokoll.push_back("text_innen=" + drei(t));
        if (t < r.text_innen) {
          grund = "text_ausserhalb";
        } else {
          b.zustand = "fund";
          b.grund.clear();
          b.ecken = k->ecken;
          b.quelle = k->quelle;
          b.konfidenz = k->konfidenz;
          b.text_innen = runden(t, 3);
          return b;
        }
      }
    }
    b.protokoll.push_back(k->quelle + ": " + grund);
    // The first reason beyond "nichts" or "schwach" stays: a run of "schwach", "form", "zu_klein"
    // reports "form".
    if (b.grund == "nichts" || b.grund == "schwach") b.grund = grund;
    // A Vision document refused for a real reason ends the search, so no weaker candidate takes
    // its place.
    if (k->quelle == "vision" && grund != "nichts" && grund != "schwach") break;
  }
  return b;
}

// ------------------------------------------------------------ text and Vision

VisionKandidaten vision_kandidaten(const cv::Mat&, double) {
  throw ocr::EngineUnavailable("Vision: auf diesem System nicht verfügbar");
}

std::vector<Textkasten> vision_text(const cv::Mat&, double) {
  throw ocr::EngineUnavailable("Vision-Text: auf diesem System nicht verfügbar");
}

std::optional<std::vector<Textkasten>> tesseract_text(const cv::Mat& bild, const Regeln& r) {
  // Nothing and an empty list differ: nothing leads entscheiden to "vorlaeufig", an empty list to
  // "kein_text".
  if (!ocr::tesseract_pfad()) return std::nullopt;
  auto [kopie, faktor] = eingepasst(bild, 1600);
  cv::Mat grau;
  if (kopie.channels() == 1)
    grau = kopie;
  else
    cv::cvtColor(als_bgr(kopie), grau, cv::COLOR_BGR2GRAY);
  std::vector<Textkasten> out;
  for (const auto& w : ocr::ocr_woerter(grau, {"eng"}, 60)) {
    if (w.conf < r.tesseract_konfidenz) continue;
    // Counted in code points, so a single umlaut, two bytes in UTF-8, is still too short.
    if (util::codepoint_length(util::strip(w.text)) < 2) continue;
    // Turns position and size into two corners in original pixels: links 100, breite 50 and faktor
    // 2.5 give x from 250 to 375.
    out.push_back({w.links * faktor, w.oben * faktor, (w.links + w.breite) * faktor, (w.oben + w.hoehe) * faktor});
  }
  return out;
}

Weg standardweg() {
#ifdef __APPLE__
  return Weg::mac;
#else
  return Weg::windows;
#endif
}

Befund erkennen(const cv::Mat& bild, Weg weg, const Regeln& r) {
  Befund b;
  b.bezug_breite = bild.cols;
  b.bezug_hoehe = bild.rows;
  try {
    if (bild.empty()) throw ZuschnittFehler("leeres Bild");
    const cv::Mat farbig = als_bgr(bild);
    auto [klein, kf] = eingepasst(farbig, 600);
    if (weg == Weg::mac) {
      auto [arbeit, af] = eingepasst(farbig, 1600);
      auto v = vision_kandidaten(arbeit, af);
      std::vector<Ecken> andere;
      for (const auto& k : v.rechtecke) andere.push_back(k.ecken);
      const cv::Mat arbeitsbild = arbeit;
      const double arbeitsfaktor = af;
      // The lambda captures by reference; that holds because entscheiden calls it only while these
      // locals are alive.
      TextQuelle text = [&]() -> std::optional<std::vector<Textkasten>> {
        return vision_text(arbeitsbild, arbeitsfaktor);
      };
      std::vector<Kandidat> kandidaten;
      // A confident document is judged alone; the rectangles then serve only to reveal a second
      // receipt.
      if (v.dokument && v.dokument->konfidenz >= r.vision_schwelle) {
        auto k = an_maske_anpassen(*v.dokument, r);
        if (!k) {
          b.grund = "form";
          b.konfidenz = v.dokument->konfidenz;
          b.protokoll.push_back("vision: Maske ragt weit über das Viereck");
        } else {
          kandidaten.push_back(*k);
          b = entscheiden(bild.cols, bild.rows, kandidaten, andere, text, r);
        }
      } else {
        const double gesamt = static_cast<double>(bild.cols) * bild.rows;
        // Points into v.rechtecke, which must stay unchanged until the copy below is made.
        const Kandidat* groesstes = nullptr;
        for (const auto& k : v.rechtecke)
          if (flaeche(k.ecken) / gesamt <= r.nichts_flaeche &&
              (!groesstes || flaeche(k.ecken) > flaeche(groesstes->ecken)))
            groesstes = &k;
        if (groesstes) kandidaten.push_back(*groesstes);
        for (auto& k : masken_kandidaten(klein, kf, r))
          if (k.konfidenz >= r.masken_rechteckigkeit) kandidaten.push_back(std::move(k));
        b = entscheiden(bild.cols, bild.rows, kandidaten, andere, text, r);
      }
    } else {
      auto alle = masken_kandidaten(klein, kf, r);
      std::vector<Kandidat> kandidaten;
      std::vector<Ecken> andere;
      for (const auto& k : alle) {
        // Irregular regions are too ragged to be candidates but are still listed here, so a
        // crumpled second receipt can lead to "mehrere".
        andere.push_back(k.ecken);
        if (k.konfidenz >= r.masken_rechteckigkeit) kandidaten.push_back(k);
      }
      TextQuelle text = [&]() { return tesseract_text(bild, r); };
      b = entscheiden(bild.cols, bild.rows, kandidaten, andere, text, r);
    }
  } catch (const std::exception& e) {
    // Starts from a fresh finding, so nothing half-filled in b reaches the caller.
    Befund f;
    f.zustand = "fehler";
    f.grund = fehlerart(e);
    f.bezug_breite = bild.cols;
    f.bezug_hoehe = bild.rows;
    log()->warn("Zuschnitt nicht erkennbar: {}", e.what());
    return f;
  }
  std::string protokoll;
  for (const auto& z : b.protokoll) protokoll += (protokoll.empty() ? "" : " | ") + z;
  log()->info("Zuschnitt {} {} {}", b.zustand, b.grund, protokoll);
  return b;
}

}  // namespace fendrel::belegzuschnitt
