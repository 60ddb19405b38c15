/*
 * Checks the text and image side of reading without a working Apple Vision engine: observations
 * are built by hand, and images are drawn with OpenCV or libheif into a temporary directory. One
 * group turns boxes with text into lines and a result with a mean confidence. A second feeds scene
 * scores, then real files, into the judgement of whether a picture is a document, a motif or a
 * graphic. The last opens images, which covers HEIC detection by name or brand, size from the
 * header, orientation and refusal of broken or huge files. The tests share no state.
 */
#include "fendrel/ocr/vision.hpp"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <opencv2/imgcodecs.hpp>

#include "fendrel/ocr/bildlesen.hpp"
#include "fendrel/ocr/dokumentcharakter.hpp"
#include "fendrel/ocr/fehler.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

namespace fendrel::ocr {
namespace {

using test::TempDir;

// Confidence is fixed at 0.9 and the width at 0.1, so the tests vary only text, position and
// sometimes height.
Beobachtung b(const std::string& text, double x, double y, double h = 0.02) {
  return {text, 0.9, Box{x, y, 0.1, h}};
}

TEST(Vision, LanguagesAndAvailability) {
  AppleVisionEngine v;
  EXPECT_TRUE(v.liest({}));
  EXPECT_TRUE(v.liest({"deu", "pol"}));
  // One language outside the engine's set is enough to refuse the whole list: "deu" alone passes
  // above, "ell" makes it fail.
  EXPECT_FALSE(v.liest({"deu", "ell"}));
  EXPECT_FALSE(v.available());
  // No x.png is created here; the exception expected is the one for the engine, not one about the
  // file.
  EXPECT_THROW(v.recognize_image("x.png", {"deu"}), EngineUnavailable);
}

TEST(Vision, LinesFromBoxes) {
  // A statement whose columns come one after another becomes one line per booking.
  const std::vector<Beobachtung> spalten = {
      b("01.03.", 0.05, 0.80), b("02.03.", 0.05, 0.70),  b("Miete", 0.3, 0.801),
      b("Strom", 0.3, 0.703),  b("-900,00", 0.8, 0.799), b("-45,10", 0.8, 0.70),
  };
  // The vertical coordinate grows upwards, so 0.80 is printed before 0.70. The centres 0.80, 0.801
  // and 0.799 lie close enough to form one line, which is then ordered from left to right.
  EXPECT_EQ(zeilen_aus_annotationen(spalten), "01.03. Miete -900,00\n02.03. Strom -45,10");
  // Within the tolerance the right one comes second even when its centre is higher.
  EXPECT_EQ(zeilen_aus_annotationen({b("links", 0.1, 0.500), b("rechts", 0.5, 0.505)}),
            "links rechts");
  // The centres differ by 0.005. That exceeds a tolerance of 0.001, so two lines result, and the
  // higher box "rechts" comes first.
  EXPECT_EQ(zeilen_aus_annotationen({b("links", 0.1, 0.500), b("rechts", 0.5, 0.505)}, 0.001),
            "rechts\nlinks");
  // Without boxes: the texts in the given order, one per line.
  EXPECT_EQ(
      zeilen_aus_annotationen(
          {{"eins", 0.5, std::nullopt}, {"", 0.5, std::nullopt}, {"zwei", 0.5, std::nullopt}}),
      "eins\nzwei");
  OcrResult r = vision_ergebnis({b("a", 0.1, 0.5), {"c", 0.5, Box{0.3, 0.5, 0.1, 0.02}}});
  EXPECT_EQ(r.engine, "apple_vision");
  // The confidence is the mean over the observations: (0.9 + 0.5) / 2 = 0.7.
  EXPECT_DOUBLE_EQ(*r.confidence, 0.7);
  // With no observations there is nothing to average, so the confidence stays empty instead of
  // becoming 0.
  EXPECT_FALSE(vision_ergebnis({}).confidence);
}

TEST(Dokumentcharakter, Rules) {
  struct Fall {
    const char* name;
    std::map<std::string, double> szenen;
    double transparenz;
    const char* urteil;
    const char* grund;
  };
  // The cases fix precedence as well as results. A screenshot score of 0.65 beats outdoor at 0.9,
  // so a document scene wins over a stronger motif. The same weak logo scores give "unbestimmt"
  // when opaque and "grafik" at 0.3 transparency.
  const std::vector<Fall> faelle = {
      {"landscape", {{"outdoor", 0.88}, {"sky", 0.7}}, 0, "motiv", "motiv:outdoor"},
      {"screenshot", {{"screenshot", 0.65}, {"outdoor", 0.9}}, 0, "dokument", "dokumentszene"},
      {"logo", {{"document", 0.14}, {"structure", 0.08}}, 0, "unbestimmt", "szene_unklar"},
      {"cut-out logo", {{"document", 0.14}, {"structure", 0.08}}, 0.3, "grafik", "freigestellt"},
      {"no scenes", {}, 0, "unbestimmt", "ohne_szenenerkennung"},
      {"no scenes, transparent", {}, 0.25, "grafik", "freigestellt"},
      {"ties by label, descending", {{"aaa", 0.6}, {"zzz", 0.6}}, 0, "motiv", "motiv:zzz"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Charakter c = charakter_aus(f.szenen, f.transparenz);
    EXPECT_EQ(c.urteil, f.urteil);
    EXPECT_EQ(c.grund, f.grund);
    // The source follows from the scenes alone: an empty map means only pixel facts were
    // available, even when transparency decided the verdict.
    EXPECT_EQ(c.quelle, f.szenen.empty() ? "pixel" : "vision");
  }
  EXPECT_TRUE(charakter_aus({{"outdoor", 0.88}}, 0).eindeutig_sonstig());
}

TEST(Dokumentcharakter, PixelFacts) {
  TempDir dir;
  // Writes a uniform grey PNG whose first `alpha_null_zeilen` rows are fully transparent. That
  // count may be above zero only with four channels, because the loop addresses pixels as Vec4b.
  auto png = [&](const char* name, int w, int h, int kanaele, int alpha_null_zeilen = 0) {
    cv::Mat m(h, w, kanaele == 4 ? CV_8UC4 : CV_8UC3, cv::Scalar(200, 200, 200, 255));
    for (int y = 0; y < alpha_null_zeilen; ++y)
      for (int x = 0; x < w; ++x) m.at<cv::Vec4b>(y, x)[3] = 0;
    cv::imwrite((dir / name).string(), m);
    return dir / name;
  };
  // The limit for a counting pixel lies between 4 x 4, which still counts, and 5 x 4, which goes
  // on to the ordinary judgement.
  EXPECT_EQ(pruefe(png("1.png", 1, 1, 3)).grund, "zaehlpixel");
  EXPECT_EQ(pruefe(png("4.png", 4, 4, 3)).grund, "zaehlpixel");
  EXPECT_EQ(pruefe(png("5.png", 5, 4, 3)).grund, "ohne_szenenerkennung");
  Charakter frei = pruefe(png("frei.png", 600, 400, 4, 120));  // 30 % transparent
  EXPECT_EQ(frei.urteil, "grafik");
  EXPECT_EQ(frei.grund, "freigestellt");
  // 40 of 400 rows are 10 % transparent, too little to count as a cut-out, whereas the 120 rows
  // above are enough.
  EXPECT_EQ(pruefe(png("wenig.png", 600, 400, 4, 40)).grund, "ohne_szenenerkennung");
  // Only the PNG signature is genuine, so the file looks like a PNG but cannot be decoded. The
  // judgement must then report a reason and not throw.
  util::write_atomic(dir / "kaputt.png", "\x89PNG\r\n\x1a\nkaputt");
  Charakter kaputt = pruefe(dir / "kaputt.png");
  EXPECT_EQ(kaputt.urteil, "unbestimmt");
  EXPECT_EQ(kaputt.grund, "bild_nicht_lesbar");
}

TEST(Bildlesen, HeicIsKnownByNameOrBrand) {
  TempDir dir;
  // The explicit length keeps the zero bytes, at which a plain C string would end. The literal is
  // split after \x1c because the following "f" would otherwise be read as another hex digit.
  util::write_atomic(dir / "foto.jpg", std::string("\0\0\0\x1c"
                                                   "ftypmif1\0\0\0\0mif1heic",
                                                   24));
  util::write_atomic(dir / "echt.jpg", "\xFF\xD8\xFF\xE0");
  // Here the main brand is "isom" and the HEIC brand "hevx" stands last in the list, so looking at
  // the main brand alone would miss it.
  util::write_atomic(dir / "spaet.bin", std::string("\0\0\0\x20"
                                                    "ftypisom\0\0\0\0isomabcdhevx",
                                                    28));
  EXPECT_TRUE(ist_heic(dir / "foto.jpg"));
  EXPECT_TRUE(ist_heic(dir / "spaet.bin"));
  EXPECT_FALSE(ist_heic(dir / "echt.jpg"));
  // This file does not exist: the extension decides by itself, in upper case too.
  EXPECT_TRUE(ist_heic(dir / "nichtda.HEIF"));
  // A broken HEIC is a permanent failure, never a crash.
  try {
    oeffnen(dir / "foto.jpg");
    ADD_FAILURE();
  } catch (const NichtLesbar& e) {
    // Both reasons are accepted because the outcome depends on whether the installed libheif has
    // an HEVC decoder.
    EXPECT_TRUE(e.grund() == "datei_defekt" || e.grund() == "heic_codec_fehlt") << e.grund();
  }
}

TEST(Bildlesen, HeicIsDecodedByLibheif) {
  if (!heif_have_encoder_for_format(heif_compression_HEVC) ||
      !heif_have_decoder_for_format(heif_compression_HEVC))
    GTEST_SKIP() << "kein HEVC-Kodierer";
  TempDir dir;
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  ASSERT_EQ(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code,
            heif_error_Ok);
  heif_image* img = nullptr;
  heif_image_create(64, 48, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, 64, 48, 8);
  int stride = 0;
  uint8_t* p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  // Rows are addressed through `stride`, since libheif may pad them beyond the 192 bytes that 64
  // RGB pixels take.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64 * 3; ++x) p[y * stride + x] = x % 3 == 0 ? 230 : 20;  // red
  ASSERT_EQ(heif_context_encode_image(ctx, img, enc, nullptr, nullptr).code, heif_error_Ok);
  ASSERT_EQ(heif_context_write_to_file(ctx, (dir / "foto.heic").c_str()).code, heif_error_Ok);
  heif_image_release(img);
  heif_encoder_release(enc);
  heif_context_free(ctx);
  std::filesystem::copy_file(dir / "foto.heic", dir / "foto.jpg");  // wrong name, HEIC brand
  for (const char* name : {"foto.heic", "foto.jpg"}) {
    Bild bild = oeffnen(dir / name);
    EXPECT_EQ(bild.pixel.cols, 64);
    EXPECT_EQ(bild.pixel.rows, 48);
    // OpenCV keeps the channels as blue, green, red, so index 2 is red. The bounds are wide
    // because the encoding is lossy: 230 need only stay above 180, and 20 below 80.
    auto bgr = bild.pixel.at<cv::Vec3b>(10, 10);
    EXPECT_GT(bgr[2], 180);  // red stays red
    EXPECT_LT(bgr[0], 80);
  }
  EXPECT_EQ(bildgroesse(dir / "foto.heic"), (std::pair<int, int>{64, 48}));
}

TEST(Bildlesen, HeaderSizeAndOrientation) {
  TempDir dir;
  // The Mat constructor takes rows before columns, so this image is 70 wide and 30 high.
  cv::Mat m(30, 70, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::imwrite((dir / "a.png").string(), m);
  cv::imwrite((dir / "a.jpg").string(), m);
  EXPECT_EQ(bildgroesse(dir / "a.png"), (std::pair<int, int>{70, 30}));
  EXPECT_EQ(bildgroesse(dir / "a.jpg"), (std::pair<int, int>{70, 30}));
  Bild bild = oeffnen(dir / "a.jpg");
  EXPECT_EQ(bild.orientierung, 1);
  EXPECT_EQ(bild.pixel.cols, 70);
  // Orientation 6 is a quarter turn and swaps width and height; orientation 3 is a half turn and
  // keeps them.
  EXPECT_EQ(aufrichten(bild.pixel, 6).cols, 30);
  EXPECT_EQ(aufrichten(bild.pixel, 3).cols, 70);
  // A PNG header that declares 100000 x 100000 pixels is refused before decoding.
  std::string kopf = util::read_file(dir / "a.png");
  // Bytes 16 to 23 of a PNG hold width and height as big-endian 32-bit numbers; 0x000186A0 is
  // 100000.
  kopf.replace(16, 8, std::string("\x00\x01\x86\xA0\x00\x01\x86\xA0", 8));
  util::write_atomic(dir / "riesig.png", kopf);
  EXPECT_THROW(oeffnen(dir / "riesig.png"), OcrError);
}

}  // namespace
}  // namespace fendrel::ocr
