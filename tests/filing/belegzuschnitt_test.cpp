/*
 * Tests how a receipt is found in a photo, from the bottom up: first the arithmetic on
 * quadrilaterals, then the rules that turn a candidate down, then entscheiden, which runs
 * candidates through such rules and the recognised text, and last erkennen on whole images. The
 * first three layers use hand-written corners and text boxes, so they need neither an image nor
 * Tesseract. Outcomes are compared through the strings zustand and grund, so those words are part
 * of what is fixed here.
 */
#include "fendrel/filing/belegzuschnitt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "fendrel/ocr/tesseract.hpp"
#include "support/belegfoto.hpp"

namespace fendrel::belegzuschnitt {
namespace {

// Lists the corners as ordnen returns them: top left first, then clockwise, with y growing
// downwards. The tests rely on this order, for instance when they take indexes 1 and 2 as the
// right-hand side.
Ecken rechteck(double x0, double y0, double x1, double y1) {
  return {Punkt{x0, y0}, Punkt{x1, y0}, Punkt{x1, y1}, Punkt{x0, y1}};
}

// Compares corner by corner at the same index, so a correct quadrilateral that starts at another
// corner gives a large distance. Taking the maximum instead of a mean keeps one misplaced corner
// from being averaged away.
double groesste_abweichung(const Ecken& e, const std::array<cv::Point2d, 4>& wahr) {
  double d = 0;
  for (std::size_t i = 0; i < 4; ++i) d = std::max(d, std::hypot(e[i].x - wahr[i].x, e[i].y - wahr[i].y));
  return d;
}

// Asks whether a program path was found, so that tests needing recognised text can skip instead of
// failing on a machine without it.
bool tesseract_da() { return ocr::tesseract_pfad().has_value(); }

// ------------------------------------------------------------------ geometry

TEST(BelegzuschnittGeometrie, OrderingRunsFromTopLeftClockwise) {
  // The tilted paper has its highest corner at the top right (y 130 against 160), so picking the
  // start by y alone would begin at the wrong corner.
  const Ecken gedreht{Punkt{520, 130}, Punkt{90, 160}, Punkt{470, 880}, Punkt{40, 850}};
  const Ecken erwartet{Punkt{90, 160}, Punkt{520, 130}, Punkt{470, 880}, Punkt{40, 850}};
  EXPECT_EQ(ordnen(gedreht), erwartet);
  // This order joins opposite corners, so its outline crosses itself. Rotating or reversing the
  // list would not repair it; the corners have to be sorted anew.
  const Ecken gemischt{Punkt{10, 30}, Punkt{0, 0}, Punkt{0, 30}, Punkt{10, 0}};
  EXPECT_EQ(ordnen(gemischt), rechteck(0, 0, 10, 30));
  EXPECT_DOUBLE_EQ(flaeche(rechteck(0, 0, 10, 30)), 300.0);
}

TEST(BelegzuschnittGeometrie, OverlapIsTheShareOfTheFirstInsideTheSecond) {
  const auto b = rechteck(0, 0, 100, 100);
  // The same square with its corners running the other way round. The share must not depend on the
  // direction in which the second outline is listed.
  Ecken b_andersrum{b[3], b[2], b[1], b[0]};
  struct Fall {
    Ecken a;
    double erwartet;
  };
  // The share is the common area divided by the area of the first quadrilateral. For the last row
  // 50 x 50 = 2500 of 10000 square pixels lie inside, hence 0.25. The four points on one line have
  // no area to divide by and must give 0.
  const std::vector<Fall> faelle = {
      {rechteck(10, 10, 20, 20), 1.0},
      {rechteck(50, 0, 150, 100), 0.5},
      {rechteck(200, 200, 300, 300), 0.0},
      {{Punkt{0, 0}, Punkt{10, 10}, Punkt{20, 20}, Punkt{30, 30}}, 0.0},  // no area
      {rechteck(-50, -50, 50, 50), 0.25},
  };
  for (const auto& f : faelle) {
    EXPECT_NEAR(ueberdeckung(f.a, b), f.erwartet, 1e-9);
    EXPECT_NEAR(ueberdeckung(f.a, b_andersrum), f.erwartet, 1e-9);
  }
  EXPECT_TRUE(innen(b, {100, 50}));  // on an edge
  EXPECT_TRUE(innen(b, {50, 50}));
  EXPECT_FALSE(innen(b, {101, 50}));
}

TEST(BelegzuschnittGeometrie, MarginAndStraightenedSize) {
  // The three lines fix the order of the limits. For 100 x 100 the 3 % gives 3, the minimum raises
  // it to 12, and the cap of 4 pixels then wins over the minimum.
  EXPECT_DOUBLE_EQ(randbreite(1000, 2000), 30.0);  // 3 % of the shorter side
  EXPECT_DOUBLE_EQ(randbreite(200, 5000), 12.0);   // at least 12 pixels
  EXPECT_DOUBLE_EQ(randbreite(100, 100), 4.0);     // at most 4 % of the longer side
  const Ecken trapez{Punkt{10, 0}, Punkt{90, 0}, Punkt{100, 200}, Punkt{0, 200}};
  // The top edge is 80 and the bottom edge 100 long, so the target width of 90 is their mean. Both
  // sides measure the same, about 200.25, which is the height.
  auto [b, h] = zielmasse(trapez);
  EXPECT_DOUBLE_EQ(b, 90.0);
  EXPECT_NEAR(h, std::hypot(10.0, 200.0), 1e-9);
  // The matrix maps the first quadrilateral onto the second. Four corner pairs determine a
  // homography, so checking the corners is enough to catch a swapped direction or a wrong pairing.
  const auto m = homographie(rechteck(0, 0, 100, 200), trapez);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto p = abbilden(m, rechteck(0, 0, 100, 200)[i]);
    EXPECT_NEAR(p.x, trapez[i].x, 1e-9);
    EXPECT_NEAR(p.y, trapez[i].y, 1e-9);
  }
}

TEST(BelegzuschnittRegeln, ShapeCutOffAndSecondReceipt) {
  struct Fall {
    const char* name;
    Ecken ecken;
    bool ok;
  };
  // The tilted row is a true rectangle: its sides (400, 40) and (-80, 800) have a dot product of
  // 0. The narrow top is 100 against 400 at the bottom. The slanted row is a parallelogram with
  // equal opposite sides, so what fails there is its angle of about 40 degrees.
  const std::vector<Fall> formen = {
      {"rechteck", rechteck(100, 100, 500, 900), true},
      {"leicht gedreht", {Punkt{140, 100}, Punkt{540, 140}, Punkt{460, 940}, Punkt{60, 900}}, true},
      {"nicht konvex", {Punkt{100, 100}, Punkt{500, 100}, Punkt{300, 300}, Punkt{100, 900}}, false},
      {"oben zu schmal", {Punkt{250, 100}, Punkt{350, 100}, Punkt{500, 900}, Punkt{100, 900}}, false},
      {"spitzer winkel", {Punkt{100, 100}, Punkt{500, 100}, Punkt{1100, 600}, Punkt{700, 600}}, false},
      {"kante ohne laenge", {Punkt{100, 100}, Punkt{100, 100}, Punkt{500, 900}, Punkt{100, 900}}, false},
  };
  for (const auto& f : formen) EXPECT_EQ(form_ok(f.ecken), f.ok) << f.name;

  // 1 % of 1600 x 1200 is 16 and 12 pixels.
  EXPECT_TRUE(angeschnitten(rechteck(15, 100, 500, 900), 1600, 1200));
  // One pixel clear of the limit on all four sides: 17 at left and right, 13 at top and bottom.
  // The next line leaves 11 at the bottom, which is under 12.
  EXPECT_FALSE(angeschnitten(rechteck(17, 13, 1583, 1187), 1600, 1200));
  EXPECT_TRUE(angeschnitten(rechteck(100, 100, 500, 1189), 1600, 1200));

  // The finding covers 400 x 800 = 320000 square pixels. The neighbour beside it has 262500, about
  // 82 % of that, while the small one has 20000, about 6 %.
  const auto fund = rechteck(100, 100, 500, 900);
  EXPECT_TRUE(zweiter_beleg(fund, {rechteck(600, 100, 950, 850)}));   // similar size beside it
  EXPECT_FALSE(zweiter_beleg(fund, {rechteck(90, 90, 510, 910)}));    // the same paper drawn larger
  EXPECT_FALSE(zweiter_beleg(fund, {rechteck(600, 100, 700, 300)}));  // far smaller
  EXPECT_FALSE(zweiter_beleg(fund, {rechteck(120, 120, 480, 880)}));  // inside the finding
}

TEST(BelegzuschnittRegeln, MaskProtrusionWidensOrRemovesTheCandidate) {
  Kandidat k;
  k.ecken = rechteck(100, 100, 500, 900);
  k.quelle = "masken";
  k.konfidenz = 0.95;
  k.maskenpixel = 1.0;
  // Returns a copy of the candidate in which four mask points sit on the corners and one at half
  // height moves with the argument. What sticks out is therefore rechts_bis less 500, on the right
  // side alone.
  auto mit_punkten = [&](double rechts_bis) {
    Kandidat m = k;
    m.maskenpunkte = std::vector<Punkt>{{100, 100}, {500, 100}, {rechts_bis, 500}, {100, 900}, {500, 900}};
    return m;
  };
  // No mask points, or none beyond the corners: unchanged.
  EXPECT_EQ(an_maske_anpassen(k)->ecken, k.ecken);
  // Half a pixel stays under the tolerance of one pixel that the widening below also takes off, so
  // rounding in the mask does not shift the corners.
  EXPECT_EQ(an_maske_anpassen(mit_punkten(500.5))->ecken, k.ecken);
  // 20 pixels beyond the right edge (5 % of the width): widened by 20 less the tolerance.
  auto breiter = an_maske_anpassen(mit_punkten(520));
  ASSERT_TRUE(breiter);
  // The whole right edge moves, both of its corners by 19, while the left edge stays where it was.
  EXPECT_NEAR(breiter->ecken[1].x, 519, 1e-6);
  EXPECT_NEAR(breiter->ecken[2].x, 519, 1e-6);
  EXPECT_NEAR(breiter->ecken[0].x, 100, 1e-6);
  // The mask points are dropped once the corners have taken them in. A candidate without points
  // comes back unchanged, so a second pass could not widen it again.
  EXPECT_FALSE(breiter->maskenpunkte);
  EXPECT_EQ(breiter->quelle, "masken");
  // 50 pixels (12.5 %): no quadrilateral.
  EXPECT_FALSE(an_maske_anpassen(mit_punkten(550)));

  // Degenerate regions (two corners in one place, three on a line) are
  // turned down as candidates; they never fail the whole photo.
  const std::vector<Ecken> entartet = {
      {Punkt{300, 100}, Punkt{300, 100}, Punkt{500, 900}, Punkt{100, 900}},
      {Punkt{100, 300}, Punkt{700, 500}, Punkt{700, 500}, Punkt{100, 450}},
      {Punkt{100, 100}, Punkt{300, 100}, Punkt{500, 100}, Punkt{300, 900}},
      {Punkt{100, 100}, Punkt{100, 100}, Punkt{100, 100}, Punkt{300, 900}},
  };
  // The text callback returns nothing, which would make a passing candidate provisional. Expecting
  // kein_fund therefore shows that the region itself was turned down, and not merely left without
  // text.
  for (const auto& e : entartet) {
    Kandidat d = k;
    d.ecken = e;
    d.maskenpunkte = std::vector<Punkt>{e[0], e[2], e[3], {300, 500}};
    Befund b;
    EXPECT_NO_THROW(b = entscheiden(1000, 1000, {d}, {}, [] { return std::optional<std::vector<Textkasten>>(); }));
    EXPECT_EQ(b.zustand, "kein_fund");
  }
}

// ------------------------------------------------------------------ decision

Kandidat kandidat(const Ecken& e, const std::string& quelle = "masken", double konfidenz = 0.95) {
  // The mask points stay unset, so nothing widens the candidate and a test can compare the
  // resulting corners exactly with those it passed in.
  Kandidat k;
  k.ecken = e;
  k.quelle = quelle;
  k.konfidenz = konfidenz;
  return k;
}

// Stacks n boxes of 200 x 25 pixels, 40 apart, downwards from the given point. Five boxes from
// (250, 150) end at (450, 335).
std::vector<Textkasten> kaesten_in(double x0, double y0, int n) {
  std::vector<Textkasten> out;
  for (int i = 0; i < n; ++i) out.push_back({x0, y0 + 40.0 * i, x0 + 200, y0 + 40.0 * i + 25});
  return out;
}

TEST(BelegzuschnittEntscheidung, FirstFailingRuleGivesTheReason) {
  const auto gut = rechteck(200, 100, 600, 900);
  const auto drinnen = kaesten_in(250, 150, 5);
  struct Fall {
    const char* name;
    std::vector<Kandidat> kandidaten;
    std::vector<Ecken> andere;
    std::optional<std::vector<Textkasten>> text;
    std::string zustand, grund;
  };
  // The photo measures 1000 x 1000, so the edge zone is 10 pixels. The first row lies within it
  // too but gives nichts, which shows that the whole-image rule comes before the cut-off rule. In
  // the rows with gut among the other quadrilaterals, the candidate's own outline must not count
  // as a second receipt.
  const std::vector<Fall> faelle = {
      {"ganzes bild", {kandidat(rechteck(5, 5, 995, 995))}, {}, drinnen, "kein_fund", "nichts"},
      {"ohne konfidenz", {kandidat(gut, "masken", 0.01)}, {}, drinnen, "kein_fund", "nichts"},
      {"schwache vision", {kandidat(gut, "vision", 0.4)}, {}, drinnen, "kein_fund", "schwach"},
      {"am rand", {kandidat(rechteck(5, 100, 600, 900))}, {}, drinnen, "kein_fund", "angeschnitten"},
      {"form", {kandidat({Punkt{200, 100}, Punkt{600, 100}, Punkt{400, 300}, Punkt{200, 900}})}, {}, drinnen,
       "kein_fund", "form"},
      {"zu klein", {kandidat(rechteck(200, 200, 300, 300))}, {}, drinnen, "kein_fund", "zu_klein"},
      {"zwei belege", {kandidat(gut)}, {gut, rechteck(620, 100, 980, 850)}, drinnen, "kein_fund", "mehrere"},
      {"text ungeprueft", {kandidat(gut)}, {gut}, std::nullopt, "vorlaeufig", "text_ungeprueft"},
      {"zu wenig text", {kandidat(gut)}, {}, kaesten_in(250, 150, 2), "kein_fund", "kein_text"},
      {"text daneben", {kandidat(gut)}, {}, kaesten_in(700, 150, 5), "kein_fund", "text_ausserhalb"},
      {"fund", {kandidat(gut)}, {gut}, drinnen, "fund", ""},
      // the first substantial reason is kept
      {"erster grund", {kandidat(rechteck(5, 100, 600, 900)), kandidat(rechteck(200, 200, 300, 300))}, {}, drinnen,
       "kein_fund", "angeschnitten"},
  };
  for (const auto& f : faelle) {
    // An empty optional means that the text could not be checked and leaves the result
    // provisional; a list with too few boxes is a checked answer and rejects the candidate.
    auto text = [&]() { return f.text; };
    auto b = entscheiden(1000, 1000, f.kandidaten, f.andere, text);
    EXPECT_EQ(b.zustand, f.zustand) << f.name;
    EXPECT_EQ(b.grund, f.grund) << f.name;
    EXPECT_EQ(b.bezug_breite, 1000) << f.name;
    // Corners are present for a finding and for a provisional result, and absent otherwise. The
    // ASSERT has to come before the optional is dereferenced.
    if (f.zustand == "kein_fund") {
      EXPECT_FALSE(b.ecken) << f.name;
    } else {
      ASSERT_TRUE(b.ecken) << f.name;
      EXPECT_EQ(*b.ecken, gut) << f.name;
    }
  }
}

TEST(BelegzuschnittEntscheidung, TextIsFetchedOnceAndOnlyForPassingCandidates) {
  int abrufe = 0;
  auto text = [&]() -> std::optional<std::vector<Textkasten>> {
    ++abrufe;
    return kaesten_in(250, 150, 5);
  };
  // A strong Vision finding that is cut off ends the search: no smaller quadrilateral is tried.
  auto b = entscheiden(1000, 1000, {kandidat(rechteck(5, 100, 600, 900), "vision", 0.9), kandidat(rechteck(200, 100, 600, 900))},
                       {}, text);
  // The second candidate would pass with this text, as the next decision shows, so the reason
  // angeschnitten proves that it was not reached.
  EXPECT_EQ(b.grund, "angeschnitten");
  EXPECT_EQ(abrufe, 0);

  // Text outside the first passing candidate, inside the second: one fetch serves both.
  b = entscheiden(1000, 1000, {kandidat(rechteck(550, 100, 950, 900)), kandidat(rechteck(200, 100, 600, 900))}, {}, text);
  EXPECT_EQ(b.zustand, "fund");
  // The counter was still 0 after the first decision, so this single fetch belongs to the second
  // one, although two candidates were held against the text.
  EXPECT_EQ(abrufe, 1);
  EXPECT_NEAR(b.text_innen, 1.0, 1e-9);

  // A failing fetch counts as no text: provisional, never a finding.
  auto kaputt = []() -> std::optional<std::vector<Textkasten>> { throw std::runtime_error("tesseract weg"); };
  // The exception must not leave entscheiden. The result is the same as for a callback that
  // returns an empty optional.
  b = entscheiden(1000, 1000, {kandidat(rechteck(200, 100, 600, 900))}, {}, kaputt);
  EXPECT_EQ(b.zustand, "vorlaeufig");
  EXPECT_EQ(b.grund, "text_ungeprueft");
}

// ------------------------------------------------------------------ photos

TEST(BelegfotoErkennung, PhotographedReceiptOnATableGivesItsFourCorners) {
  if (!tesseract_da()) GTEST_SKIP() << "tesseract fehlt";
  auto foto = test::belegfoto();
  auto b = erkennen(foto.bild);
  ASSERT_EQ(b.zustand, "fund") << b.grund;
  ASSERT_TRUE(b.ecken);
  // Both lists are compared index by index, so this also checks that the corners come back in the
  // order of the reference. Twelve pixels are 1 % of the photo's height.
  EXPECT_LT(groesste_abweichung(*b.ecken, foto.ecken), 12.0);
  EXPECT_EQ(b.quelle, "masken");
  EXPECT_GE(b.text_innen, 0.9);
  // The corners are pixel positions in an image of this size; whoever scales the photo has to
  // scale them against these two numbers.
  EXPECT_EQ(b.bezug_breite, 1600);
  EXPECT_EQ(b.bezug_hoehe, 1200);
}

TEST(BelegfotoErkennung, PhotosWithoutASafeFindingKeepTheOriginal) {
  if (!tesseract_da()) GTEST_SKIP() << "tesseract fehlt";
  struct Fall {
    const char* name;
    cv::Mat bild;
    std::string grund;
  };
  std::vector<Fall> faelle;
  {
    // Pushing a cv::Mat into the list shares its pixels by reference count, so the image outlives
    // this block. Before the tilt the two papers span 225 to 675 and 925 to 1375 across, so they
    // do not touch.
    cv::Mat zwei = test::tisch(1600, 1200);
    test::Papier p;
    p.zeilen = test::kassenbon_zeilen();
    p.groesse = {450, 800};
    p.mitte = {450, 600};
    test::beleg_auflegen(zwei, p);
    p.mitte = {1150, 600};
    p.winkel_grad = -4;
    test::beleg_auflegen(zwei, p);
    faelle.push_back({"zwei belege", zwei, "mehrere"});
  }
  {
    cv::Mat rand = test::tisch(1600, 1200);
    test::Papier p;
    p.zeilen = test::kassenbon_zeilen();
    p.mitte = {300, 600};
    test::beleg_auflegen(rand, p);
    faelle.push_back({"am rand", rand, "angeschnitten"});
  }
  {
    // The paper fills the whole photo: nothing to cut away.
    cv::Mat voll(1000, 800, CV_8UC3, cv::Scalar(236, 240, 242));
    // The written lines give the image text to recognise, so a lack of text is not what sets this
    // case apart.
    for (int i = 0; i < 8; ++i)
      cv::putText(voll, "Zeile " + std::to_string(i), {80, 120 + 90 * i}, cv::FONT_HERSHEY_SIMPLEX, 1.5,
                  cv::Scalar(20, 20, 20), 3);
    faelle.push_back({"ganzes bild", voll, "nichts"});
  }
  for (const auto& f : faelle) {
    auto b = erkennen(f.bild);
    EXPECT_EQ(b.zustand, "kein_fund") << f.name;
    EXPECT_EQ(b.grund, f.grund) << f.name;
    EXPECT_FALSE(b.ecken) << f.name;
  }
}

TEST(BelegfotoErkennung, WithoutTesseractAPassingCandidateIsOnlyProvisional) {
  ocr::tesseract_programm_vorgeben(std::nullopt);
  auto foto = test::belegfoto();
  auto b = erkennen(foto.bild);
  // Reset before the checks: a failing ASSERT leaves the test at once, and the setting would then
  // stay in force for the tests that run after it.
  ocr::tesseract_programm_zuruecksetzen();
  EXPECT_EQ(b.zustand, "vorlaeufig");
  EXPECT_EQ(b.grund, "text_ungeprueft");
  ASSERT_TRUE(b.ecken);
  EXPECT_LT(groesste_abweichung(*b.ecken, foto.ecken), 12.0);
}

TEST(BelegfotoErkennung, FailuresBecomeTheStateFehler) {
  // Even an empty image is answered with a state and not with an exception; grund then carries the
  // kind of error.
  auto leer = erkennen(cv::Mat());
  EXPECT_EQ(leer.zustand, "fehler");
  EXPECT_EQ(leer.grund, "ZuschnittFehler");
  // Vision exists only on macOS: asking for it here is a failure, not a crash.
  auto foto = test::belegfoto();
  auto mac = erkennen(foto.bild, Weg::mac);
  EXPECT_EQ(mac.zustand, "fehler");
  EXPECT_EQ(mac.grund, "EngineUnavailable");
  // The image itself was readable, so its size is reported although the recognition failed.
  EXPECT_EQ(mac.bezug_breite, 1600);
  EXPECT_EQ(standardweg(), Weg::windows);
}

}  // namespace
}  // namespace fendrel::belegzuschnitt
