/*
 * Checks the crop of photographed documents from stored state to served preview. The fixture gives
 * each test its own data folder and database, and previews open further connections to that same
 * database. A detection result is stored with a revision that rises on every write, and the tests
 * read this number to tell whether a computation ran again. bildvorschau returns a cached copy, or
 * nothing when the original itself is to be served. Other tests cover the geometry of the crop,
 * the cache key, the limit on parallel detections and the reading of images.
 */
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <exiv2/exiv2.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "fendrel/filing/belegzuschnitt.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/ocr/tesseract.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/belegfoto.hpp"
#include "support/tempdir.hpp"

namespace fendrel::belegzuschnitt {
namespace {

// Corners run clockwise from the top left, the order used for all corner lists here.
Ecken rechteck(double x0, double y0, double x1, double y1) {
  return {Punkt{x0, y0}, Punkt{x1, y0}, Punkt{x1, y1}, Punkt{x0, y1}};
}

// Sets or clears the switch for one scope and puts the former value back at its end. The
// environment belongs to the whole process, so create it before starting threads and join them
// before it goes.
class Automatik {
 public:
  explicit Automatik(const char* wert) {
    // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
    if (const char* v = std::getenv("FENDREL_ZUSCHNITT_AUTOMATISCH")) vorher_ = v;
    if (wert)
      ::setenv("FENDREL_ZUSCHNITT_AUTOMATISCH", wert, 1);
    else
      ::unsetenv("FENDREL_ZUSCHNITT_AUTOMATISCH");
  }
  ~Automatik() {
    // A variable that was unset is removed again, not left behind as an empty string.
    if (vorher_)
      ::setenv("FENDREL_ZUSCHNITT_AUTOMATISCH", vorher_->c_str(), 1);
    else
      ::unsetenv("FENDREL_ZUSCHNITT_AUTOMATISCH");
  }

 private:
  std::optional<std::string> vorher_;
};

class BelegzuschnittStand : public ::testing::Test {
 protected:
  void SetUp() override {
    daten = dir / "daten";
    fs::create_directories(daten);
    conn.emplace(db::connect(daten / "fendrel.sqlite"));
    fendrel::migrationsdienste::migrate(*conn);
  }

  // A stored image document; returns its id and fills `sha`.
  std::int64_t dokument(const fs::path& datei, std::string& sha) {
    sha = util::sha256_file_hex(datei);
    const auto id = db::register_document(*conn, sha, datei.filename().string(), datei.string(), datei.string(),
                                          static_cast<std::int64_t>(fs::file_size(datei)), "2024-03-12T10:00:00");
    // Previews read through their own connections, which see this row only once it is committed.
    conn->commit();
    return id;
  }

  fs::path foto(const std::string& name) {
    auto pfad = dir / name;
    test::bild_schreiben(pfad, test::belegfoto().bild);
    return pfad;
  }

  // Every call opens a new connection to the fixture's database, so concurrent previews do not
  // share conn. The callable holds this and must not outlive the fixture.
  Verbinden verbinden() {
    return [this] { return db::connect(daten / "fendrel.sqlite"); };
  }

  test::TempDir dir;
  fs::path daten;
  // Declared after dir and therefore destroyed before it, so the connection goes before the folder
  // object does.
  std::optional<db::Connection> conn;
};

// A finished detection result filled in by hand, so that storing can be tested without running a
// detection.
Befund fund_bei(const Ecken& e) {
  Befund b;
  b.zustand = "fund";
  b.grund.clear();
  b.ecken = e;
  b.quelle = "masken";
  b.konfidenz = 0.987;
  b.text_innen = 1.0;
  b.bezug_breite = 1600;
  b.bezug_hoehe = 1200;
  return b;
}

TEST_F(BelegzuschnittStand, StoringSwitchingOffAndTheMissingTable) {
  // Removes what SetUp migrated, to show that reading copes with a database lacking this table.
  conn->execute("DROP TABLE belegzuschnitt");
  const auto id = db::register_document(*conn, std::string(64, 'a'), "a.jpg", "a.jpg", "/q/a.jpg", 1, "x");
  auto s = lesen(*conn, id);  // creates the table on first use
  EXPECT_EQ(s.zustand, "offen");
  EXPECT_EQ(s.revision, 0);
  EXPECT_EQ(s.fassung, 0);
  EXPECT_TRUE(conn->table_exists("belegzuschnitt"));

  // Corners are stored with one decimal: 100.04 becomes 100.0 and 200.06 becomes 200.1.
  s = schreiben(*conn, id, fund_bei({Punkt{100.04, 200.06}, Punkt{500, 210}, Punkt{490, 900.15}, Punkt{95, 890}}));
  EXPECT_EQ(s.zustand, "fund");
  EXPECT_EQ(s.revision, 1);
  EXPECT_EQ(s.fassung, 1);
  EXPECT_EQ(conn->scalar("SELECT ecken FROM belegzuschnitt").as_text(),
            "[[100.0, 200.1], [500.0, 210.0], [490.0, 900.2], [95.0, 890.0]]");
  EXPECT_EQ(s.bezug_breite, 1600);

  s = ausschalten(*conn, id);
  EXPECT_EQ(s.zustand, "aus");
  EXPECT_EQ(s.revision, 2);
  ASSERT_TRUE(s.ecken);  // corners and source stay
  EXPECT_EQ(s.quelle, "masken");

  // Storing replaces the whole finding. Corners and reference size from the earlier result must
  // not survive beside kein_fund.
  Befund nichts;  // kein_fund without a reference size
  s = schreiben(*conn, id, nichts);
  EXPECT_EQ(s.zustand, "kein_fund");
  EXPECT_EQ(s.revision, 3);
  EXPECT_FALSE(s.ecken);
  EXPECT_FALSE(s.bezug_breite);

  const auto neu = db::register_document(*conn, std::string(64, 'b'), "b.jpg", "b.jpg", "/q/b.jpg", 1, "x");
  // A document without a row can be switched off too; its row then starts at revision 1.
  EXPECT_EQ(ausschalten(*conn, neu).revision, 1);
  // The id 999 has no row and is left out of the map, not reported as 0.
  EXPECT_EQ(revisionen(*conn, {id, neu, 999}), (std::map<std::int64_t, int>{{id, 3}, {neu, 1}}));

  // The dictionary reflects the switch set here, although s was read before it.
  Automatik an("1");
  auto d = s.als_dict();
  EXPECT_EQ(d["zustand"], "kein_fund");
  EXPECT_EQ(d["revision"], 3);
  EXPECT_EQ(d["automatisch"], true);
  EXPECT_TRUE(d["quelle"].is_null());
}

TEST_F(BelegzuschnittStand, RecomputeRule) {
  {
    Automatik aus(nullptr);
    EXPECT_FALSE(automatisch());
  }
  {
    Automatik ja("ja");
    EXPECT_FALSE(automatisch());  // only "1" switches it on
  }
  const auto id = db::register_document(*conn, std::string(64, 'c'), "c.jpg", "c.jpg", "/q/c.jpg", 1, "x");
  // Writes a row whose check time lies the given span in the past, so that ages can be tested
  // without waiting. Each call replaces the row of the same document, which does no harm because
  // the returned Stand is already a separate value.
  auto mit = [&](const std::string& zustand, const std::string& vor, int fassung = 1) {
    conn->execute("INSERT OR REPLACE INTO belegzuschnitt (document_id, zustand, fassung, revision, geprueft) "
                  "VALUES (?, ?, ?, 1, datetime('now', ?))",
                  {id, zustand, fassung, vor});
    conn->commit();
    return lesen(*conn, id);
  };
  struct Fall {
    const char* name;
    Stand stand;
    bool automatisch, erwartet;
  };
  Stand offen;
  // Results that are final stay however old they are, unless an older fassung produced them: 0 is
  // recomputed, 1 is not. vorlaeufig and fehler are retried after an hour, which the cases at 59
  // and 61 minutes bracket.
  const std::vector<Fall> faelle = {
      {"schalter aus", offen, false, false},
      {"offen", offen, true, true},
      {"aus", mit("aus", "-1 day"), true, false},
      {"fund", mit("fund", "-1 day"), true, false},
      {"kein fund", mit("kein_fund", "-1 day"), true, false},
      {"alte fassung", mit("kein_fund", "-1 day", 0), true, true},
      {"vorlaeufig vor 59 min", mit("vorlaeufig", "-59 minutes"), true, false},
      {"vorlaeufig vor 61 min", mit("vorlaeufig", "-61 minutes"), true, true},
      {"fehler vor 61 min", mit("fehler", "-61 minutes"), true, true},
      {"fehler eben", mit("fehler", "-1 minutes"), true, false},
  };
  for (const auto& f : faelle) EXPECT_EQ(neu_rechnen_noetig(f.stand, f.automatisch), f.erwartet) << f.name;
  Stand kaputt = mit("vorlaeufig", "-1 minutes");
  // A check time that cannot be parsed counts as due. With its real time, one minute ago, this
  // state would not be recomputed.
  kaputt.geprueft = "gestern";
  EXPECT_TRUE(neu_rechnen_noetig(kaputt, true));
}

TEST(BelegzuschnittRendern, MarginShowsRealPixelsAndIsClampedPerSide) {
  // Red paper on blue, with a green band right around it.
  cv::Mat bild(1000, 1000, CV_8UC3, cv::Scalar(255, 0, 0));
  // OpenCV fills both end points as well, hence 499 and 799 for paper whose corners lie at 500 and
  // 800. Colours are in the order blue, green, red.
  cv::rectangle(bild, cv::Point(150, 150), cv::Point(549, 849), cv::Scalar(0, 255, 0), cv::FILLED);
  cv::rectangle(bild, cv::Point(200, 200), cv::Point(499, 799), cv::Scalar(0, 0, 255), cv::FILLED);
  const auto ecken = rechteck(200, 200, 500, 800);
  const double rand = randbreite(300, 600);  // 12 pixels
  auto out = rendern(bild, ecken);
  EXPECT_EQ(out.cols, 300 + 2 * 12);
  EXPECT_EQ(out.rows, 600 + 2 * 12);
  // at takes the row first: row 312, column 162 is the centre of an output 324 wide and 624 high.
  // Column 3 lies within the 12 pixel margin.
  EXPECT_EQ(out.at<cv::Vec3b>(312, 162), cv::Vec3b(0, 0, 255));  // paper in the middle
  EXPECT_EQ(out.at<cv::Vec3b>(312, 3), cv::Vec3b(0, 255, 0));    // the margin is the real table
  EXPECT_DOUBLE_EQ(rand, 12.0);

  // Paper 4 pixels from the left border: only the left margin shrinks.
  const auto nah = rechteck(4, 200, 304, 800);
  // Maps the upright 300 by 600 target onto the paper in the photo, which lets klemmen work out
  // how far each margin may reach before it leaves the 1000 by 1000 picture.
  const auto h = homographie(rechteck(0, 0, 300, 600), nah);
  const auto m = klemmen(h, 300, 600, 12, 1000, 1000);
  EXPECT_NEAR(m[0], 4.5, 0.01);
  EXPECT_DOUBLE_EQ(m[1], 12);
  EXPECT_DOUBLE_EQ(m[2], 12);
  EXPECT_DOUBLE_EQ(m[3], 12);
  EXPECT_NEAR(rendern(bild, nah).cols, 300 + 12 + 4.5, 1);

  // A longest edge scales the whole output.
  auto klein = rendern(bild, ecken, 312);
  EXPECT_EQ(klein.rows, 312);
  EXPECT_EQ(klein.cols, 162);
}

TEST(BelegzuschnittCache, KeyChangesWithEveryParameterOfThePicture) {
  const std::string sha(64, 'f');
  const auto e = rechteck(10, 10, 300, 500);
  const auto basis = cache_schluessel(sha, e, 0, false, false);
  EXPECT_EQ(basis.size(), 20u);
  // A full turn is the same picture as none, so 360 and 0 must share one cache file.
  EXPECT_EQ(basis, cache_schluessel(sha, e, 360, false, false));
  EXPECT_EQ(basis, cache_schluessel(sha, rechteck(10.04, 10, 300, 500), 0, false, false));  // same after rounding
  // Each key differs from basis in one argument: rotation, either flag, missing corners, a corner
  // moved by 0.1 or the hash. If one were left out of the key, a preview could get the cached file
  // of another picture.
  for (const auto& anders :
       {cache_schluessel(sha, e, 90, false, false), cache_schluessel(sha, e, 0, true, false),
        cache_schluessel(sha, e, 0, false, true), cache_schluessel(sha, std::nullopt, 0, false, false),
        cache_schluessel(sha, rechteck(10.1, 10, 300, 500), 0, false, false),
        cache_schluessel(std::string(64, 'e'), e, 0, false, false)})
    EXPECT_NE(basis, anders);
}

TEST_F(BelegzuschnittStand, PreviewWithTheSwitchOffServesTheOriginal) {
  Automatik aus(nullptr);
  std::string sha;
  const auto pfad = foto("foto.jpg");
  const auto id = dokument(pfad, sha);
  // An empty result tells the caller to serve the original file.
  EXPECT_FALSE(bildvorschau(daten, verbinden(), id, sha, pfad, 0));
  EXPECT_EQ(lesen(*conn, id).zustand, "offen");  // no row written
  // Turned: a copy, still the whole photo, and a new name per rotation.
  auto gedreht = bildvorschau(daten, verbinden(), id, sha, pfad, 90);
  ASSERT_TRUE(gedreht);
  EXPECT_EQ(gedreht->medientyp, "image/jpeg");
  auto bild = cv::imread(gedreht->datei.string());
  // The 1600 by 1200 photo is turned by 90 degrees, so width and height swap.
  EXPECT_EQ(bild.cols, 1200);
  EXPECT_EQ(bild.rows, 1600);
  auto halb = bildvorschau(daten, verbinden(), id, sha, pfad, 180);
  ASSERT_TRUE(halb);
  EXPECT_NE(halb->datei, gedreht->datei);
  // A new rotation must not remove the earlier file, which may still be in use.
  EXPECT_TRUE(fs::exists(gedreht->datei));
}

TEST_F(BelegzuschnittStand, PreviewWithTheSwitchOnComputesOnceAndServesTheCachedCrop) {
  // The detection in this test relies on tesseract, so without the program there is nothing to
  // check.
  if (!ocr::tesseract_pfad()) GTEST_SKIP() << "tesseract fehlt";
  Automatik an("1");
  std::string sha;
  const auto pfad = foto("foto.png");
  const auto id = dokument(pfad, sha);
  auto erste = bildvorschau(daten, verbinden(), id, sha, pfad, 0);
  ASSERT_TRUE(erste);
  auto stand = lesen(*conn, id);
  ASSERT_EQ(stand.zustand, "fund") << stand.grund.value_or("");
  EXPECT_EQ(stand.revision, 1);
  // A PNG original with a crop is served as JPEG, from the data folder's cache.
  EXPECT_EQ(erste->medientyp, "image/jpeg");
  EXPECT_EQ(erste->datei.parent_path(), daten / "vorschau");
  // The name starts with 16 characters of the hash and "_z", together the 18 compared here.
  EXPECT_EQ(erste->datei.filename().string().substr(0, 18), sha.substr(0, 16) + "_z");
  auto crop = cv::imread(erste->datei.string());
  // Straight: the straightened size plus the margin on every side, the
  // paper's light colour near its foot.
  ASSERT_TRUE(stand.ecken);
  const auto [w, h] = zielmasse(*stand.ecken);
  // The margin is added on both sides, hence twice. The tolerance leaves room for rounding to
  // whole pixels.
  EXPECT_NEAR(crop.cols, w + 2 * randbreite(w, h), 1.5);
  EXPECT_NEAR(crop.rows, h + 2 * randbreite(w, h), 1.5);
  EXPECT_GT(cv::mean(crop(cv::Rect(crop.cols / 2 - 5, crop.rows - 60, 10, 10)))[0], 200);

  // An unchanged write time shows that the second preview used the file as it was, and the
  // unchanged revision that no detection ran again.
  const auto zeit = fs::last_write_time(erste->datei);
  auto zweite = bildvorschau(daten, verbinden(), id, sha, pfad, 0);
  ASSERT_TRUE(zweite);
  EXPECT_EQ(zweite->datei, erste->datei);
  EXPECT_EQ(fs::last_write_time(zweite->datei), zeit);
  EXPECT_EQ(lesen(*conn, id).revision, 1);

  auto klein = bildvorschau(daten, verbinden(), id, sha, pfad, 0, false, true);
  ASSERT_TRUE(klein);
  EXPECT_NE(klein->datei, erste->datei);
  EXPECT_LE(cv::imread(klein->datei.string()).rows, 800);

  // Only the photo without crop: the original itself, nothing stored.
  EXPECT_FALSE(bildvorschau(daten, verbinden(), id, sha, pfad, 0, true));

  // Switched off by a person: the original, even with the switch on; "neu" computes again.
  ausschalten(*conn, id);
  EXPECT_FALSE(bildvorschau(daten, verbinden(), id, sha, pfad, 0));
  auto gedreht = bildvorschau(daten, verbinden(), id, sha, pfad, 90);
  ASSERT_TRUE(gedreht);
  EXPECT_EQ(gedreht->medientyp, "image/png");  // not cropped, rotated PNG
  // A direct call computes even though the document is switched off. Revision 3 is the first
  // detection, the switching off and this run.
  auto neu = berechnen(*conn, id, pfad);
  EXPECT_EQ(neu.zustand, "fund");
  EXPECT_EQ(neu.revision, 3);
}

TEST_F(BelegzuschnittStand, AnUnreadableOriginalGivesTheStateFehler) {
  Automatik an("1");
  const auto pfad = dir / "kaputt.jpg";
  { std::ofstream(pfad) << "kein bild"; }
  std::string sha;
  const auto id = dokument(pfad, sha);
  // The failure is stored as a state with a reason instead of leaving berechnen as an exception.
  auto s = berechnen(*conn, id, pfad);
  EXPECT_EQ(s.zustand, "fehler");
  EXPECT_FALSE(s.grund.value_or("").empty());
  EXPECT_FALSE(s.bezug_breite);
  // The preview shows the original and does not retry within the hour.
  EXPECT_FALSE(bildvorschau(daten, verbinden(), id, sha, pfad, 0));
  // Still 1: the failed check is only moments old, and a fehler is retried only after an hour.
  EXPECT_EQ(lesen(*conn, id).revision, 1);
}

TEST_F(BelegzuschnittStand, BusyDetectionsMakePreviewsShowWhatIsKnownWithoutWaiting) {
  Automatik an("1");
  std::string sha;
  const auto pfad = foto("foto.jpg");
  const auto id = dokument(pfad, sha);
  {
    // Two places are all there are, so holding both makes versuchen fail. The preview then gives
    // up without storing anything, and the state stays offen for a later attempt.
    Erkennungsplatz a, b;
    EXPECT_FALSE(Erkennungsplatz::versuchen());
    EXPECT_FALSE(bildvorschau(daten, verbinden(), id, sha, pfad, 0));
    EXPECT_EQ(lesen(*conn, id).zustand, "offen");
  }
  // A computation on request waits for a slot instead.
  std::optional<Erkennungsplatz> a(std::in_place), b(std::in_place);
  std::atomic<bool> fertig{false};
  std::thread t([&] {
    // The thread needs its own connection, because conn belongs to the test's main thread.
    auto c = db::connect(daten / "fendrel.sqlite");
    berechnen(c, id, pfad);
    fertig = true;
  });
  // Holds however the threads are scheduled, since berechnen cannot finish while both places are
  // taken.
  EXPECT_FALSE(fertig.load());
  // Must come before join: the thread is waiting for this place, and join would otherwise never
  // return.
  b.reset();
  t.join();
  EXPECT_TRUE(fertig.load());
  EXPECT_EQ(lesen(*conn, id).revision, 1);
  a.reset();
  EXPECT_TRUE(Erkennungsplatz::versuchen());
}

TEST_F(BelegzuschnittStand, ConcurrentPreviewsComputeADocumentOnce) {
  Automatik an("1");
  std::string sha;
  const auto pfad = foto("foto.jpg");
  const auto id = dokument(pfad, sha);
  std::vector<std::thread> previews;
  for (int i = 0; i < 4; ++i)
    previews.emplace_back([&] { bildvorschau(daten, verbinden(), id, sha, pfad, 0, false, true); });
  for (auto& t : previews) t.join();
  // Four previews start on a document without a state, yet only one result is stored. A second
  // detection would have raised the revision to 2.
  EXPECT_EQ(lesen(*conn, id).revision, 1);

  EXPECT_EQ(sperrnummer("erkennen:7"), sperrnummer("erkennen:7"));
  // The lock number is the first eight hex digits of the SHA-256, modulo 64. For "abc" these are
  // ba7816bf, which gives 63. Different keys can therefore share a lock.
  EXPECT_EQ(sperrnummer("abc"), static_cast<int>(std::stoul(util::sha256_hex("abc").substr(0, 8), nullptr, 16) % 64));
  // Comparing addresses matters here: equal keys exclude each other only if they get the very same
  // lock object.
  EXPECT_EQ(&schluesselsperre("erkennen:7"), &schluesselsperre("erkennen:7"));
}

TEST_F(BelegzuschnittStand, HeicIsAlwaysServedAsAJpegCopy) {
  // libheif can be built without HEVC support. The encoder is needed to make the test file and the
  // decoder to read it back.
  if (!heif_have_encoder_for_format(heif_compression_HEVC) || !heif_have_decoder_for_format(heif_compression_HEVC))
    GTEST_SKIP() << "kein HEVC-Kodierer";
  Automatik aus(nullptr);
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  ASSERT_EQ(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code, heif_error_Ok);
  heif_image* img = nullptr;
  heif_image_create(64, 48, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, 64, 48, 8);
  int stride = 0;
  uint8_t* p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64 * 3; ++x) p[y * stride + x] = 128;
  ASSERT_EQ(heif_context_encode_image(ctx, img, enc, nullptr, nullptr).code, heif_error_Ok);
  const auto pfad = dir / "foto.heic";
  ASSERT_EQ(heif_context_write_to_file(ctx, pfad.c_str()).code, heif_error_Ok);
  heif_image_release(img);
  heif_encoder_release(enc);
  heif_context_free(ctx);
  std::string sha;
  const auto id = dokument(pfad, sha);
  // Switch off and no rotation: a JPEG photo would give an empty result here, but HEIC still gets
  // a converted copy.
  auto v = bildvorschau(daten, verbinden(), id, sha, pfad, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->medientyp, "image/jpeg");
  EXPECT_EQ(v->datei.extension(), ".jpg");
  EXPECT_EQ(cv::imread(v->datei.string()).cols, 64);
}

TEST(BelegzuschnittBild, UprightOriginalTurnsByItsExifOrientationOnce) {
  test::TempDir dir;
  const auto pfad = dir / "hoch.jpg";
  test::bild_schreiben(pfad, cv::Mat(30, 70, CV_8UC3, cv::Scalar(200, 200, 200)));
  auto bild = Exiv2::ImageFactory::open(pfad.string());
  bild->readMetadata();
  // Orientation 6 means the picture must be turned 90 degrees clockwise for display. A 70 by 30
  // image thus becomes 30 by 70, and turning it twice would bring back 70 by 30.
  bild->exifData()["Exif.Image.Orientation"] = static_cast<uint16_t>(6);
  bild->writeMetadata();
  const auto oben = aufgerichtet(pfad);
  EXPECT_EQ(oben.cols, 30);
  EXPECT_EQ(oben.rows, 70);
}

TEST(BelegzuschnittBild, ImageDocumentsByExtensionOrContent) {
  test::TempDir dir;
  // None of these files exists, so here the extension alone decides, in either case of letters.
  for (const char* name : {"a.PNG", "b.jpeg", "c.gif", "d.webp", "e.bmp", "f.heic", "g.HEIF", "h.jpg"})
    EXPECT_TRUE(ist_bild(dir.path() / name)) << name;
  for (const char* name : {"a.pdf", "b.tif", "c"}) EXPECT_FALSE(ist_bild(dir.path() / name)) << name;
}

}  // namespace
}  // namespace fendrel::belegzuschnitt
