// The inventory preview over real folder trees: kinds of folders, questions,
// selections, and the registry of running previews.
#include "fendrel/filing/quellumfang_bestand.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/core.hpp>
#include <thread>

#include "fendrel/db/migrations.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel {
namespace {

namespace fs = std::filesystem;
using util::Json;
using namespace std::chrono_literals;

// A tiny real JPEG, as a camera folder would hold thousands of.
std::string kleines_jpeg() {
  // Encoded in memory from a real pixel matrix, so the files hold a decodable image and not just
  // the right extension.
  cv::Mat bild(8, 8, CV_8UC3, cv::Scalar(40, 120, 200));
  std::vector<unsigned char> puffer;
  cv::imencode(".jpg", bild, puffer);
  // Built from the byte range because JPEG data can contain zero bytes, which would cut off a C
  // string.
  return std::string(puffer.begin(), puffer.end());
}

void schreiben(const fs::path& p, const std::string& inhalt) {
  fs::create_directories(p.parent_path());
  util::write_atomic(p, inhalt);
}

// Pads to four digits as cameras do: 7 becomes 0007. Sixteen bytes hold any int with its sign and
// the terminator.
std::string nummer(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", i);
  return buf;
}

// Checks the classification on hand-set counters, without any files.
TEST(Bestand, KindsOfFolders) {
  using quellumfang::Zaehler;
  // An empty art stands for a folder that is not conspicuous.
  struct Fall {
    const char* name;
    Zaehler z;
    std::optional<std::string> art;
  };
  // The arguments are candidates, images, files in a series and raw files, in that order; the
  // other counters keep their defaults.
  auto z = [](std::int64_t kandidaten, std::int64_t bilder, std::int64_t serie, std::int64_t roh) {
    Zaehler c;
    c.kandidaten = kandidaten;
    c.bilder = bilder;
    c.serie = serie;
    c.rohdaten = roh;
    return c;
  };
  // Both the number and the share of images matter: 600 of 650 is about 92 percent and counts, 600
  // of 700 is about 86 percent and does not. A series or raw files turn an image collection into a
  // production folder.
  const std::vector<Fall> faelle = {
      {"600 images in one series among 650", z(650, 600, 600, 0), "produktion"},
      {"600 images with unrelated names", z(650, 600, 0, 0), "bildsammlung"},
      {"600 images and raw files", z(650, 600, 0, 20), "produktion"},
      {"499 images are never image-heavy", z(499, 499, 499, 0), std::nullopt},
      {"images below the share", z(700, 600, 600, 0), std::nullopt},
      {"very many files", z(5000, 0, 0, 0), "viele_dateien"},
  };
  for (const auto& f : faelle) EXPECT_EQ(quellumfang::auffaelligkeit(f.z), f.art) << f.name;

  // Upper or lower case and the length of the number must not split a series, so DSC001 and
  // dsc4711 share one key. The underscore stays part of it.
  EXPECT_EQ(quellumfang::serienschluessel("DSC001"), "dsc");
  EXPECT_EQ(quellumfang::serienschluessel("dsc4711"), "dsc");
  EXPECT_EQ(quellumfang::serienschluessel("IMG_0600"), "img_");
  EXPECT_EQ(quellumfang::serienschluessel("scan12"), std::nullopt);
}

// The tree is built by hand, so each figure can be chosen freely and no walk takes place.
TEST(Bestand, QuestionsStopAtTheFirstConspicuousFolder) {
  // root
  //   Archiv    very many files, none new         -> no question
  //     Fotos   image collection with new ones    -> not asked: its parent is conspicuous
  //   Privat    plain
  //     Handy   image collection, 12 new          -> question
  //   Kamera    selected for exclusion            -> passed over
  quellumfang::Bestandsaufnahme job("/q");
  // Sets the totals of one folder directly. Nothing is added up towards the parents: Archiv stays
  // at 0 new files although Fotos below it has 600, so Fotos goes unasked because of its parent
  // and not for lack of new files.
  auto knoten = [](quellumfang::Knoten& eltern, const std::string& name, std::int64_t kandidaten, std::int64_t bilder,
                   std::int64_t neu) {
    auto* k = eltern.kind(name);
    k->summe.dateien = k->summe.kandidaten = kandidaten;
    k->summe.bilder = bilder;
    k->summe.neu = neu;
    return k;
  };
  job.wurzel = std::make_unique<quellumfang::Knoten>();
  // The paths of the children start from here, which is why the question below names
  // /q/Privat/Handy.
  job.wurzel->pfad = job.wurzel->echt = "/q";
  auto* archiv = knoten(*job.wurzel, "Archiv", 6000, 0, 0);
  knoten(*archiv, "Fotos", 600, 600, 600);
  auto* privat = knoten(*job.wurzel, "Privat", 640, 0, 12);
  knoten(*privat, "Handy", 600, 600, 12);
  knoten(*job.wurzel, "Kamera", 900, 900, 900);
  // Only the direct children count, as their totals already stand for what lies below: 6000 + 640
  // + 900 = 7540.
  job.wurzel->summe.dateien = job.wurzel->summe.kandidaten = 7540;
  // A job still marked as running would give only the interim count and no questions.
  job.laeuft = false;

  auto sum = quellumfang::zusammenfassung(job, std::vector<std::string>{"/q/Kamera"});
  ASSERT_EQ(sum["rueckfragen"].size(), 1u);
  EXPECT_EQ(sum["rueckfragen"][0]["pfad"], "/q/Privat/Handy");
  EXPECT_EQ(sum["rueckfragen"][0]["art"], "bildsammlung");
  EXPECT_EQ(sum["ausgeschlossen"], 900);
  // the important subfolders: those with a kind or excluded first, then the rest
  std::vector<std::string> namen;
  // Privat itself is plain and comes last; the question about its subfolder Handy does not move it
  // forward.
  for (const auto& e : sum["unterordner_liste"]) namen.push_back(e["name"].get<std::string>());
  EXPECT_EQ(namen, (std::vector<std::string>{"Archiv", "Kamera", "Privat"}));
}

// The source is only named here. Each test writes its own tree, and the missing folders are
// created along the way.
class BestandOrdner : public ::testing::Test {
 protected:
  test::TempDir dir;
  config::Settings s;
  std::optional<db::Connection> conn;
  fs::path quelle;

  void SetUp() override {
    s.data_dir = dir / "daten";
    s.ensure_dirs();
    conn.emplace(db::connect(s));
    fendrel::migrationsdienste::migrate(*conn);
    quelle = dir / "quelle";
  }
};

// Walks 721 files in three subfolders, of which only Kamera should raise a question, and then
// tries out exclusions on the same finished job without walking again.
TEST_F(BestandOrdner, ACameraFolderOfSixHundredImagesIsRecognised) {
  const std::string jpeg = kleines_jpeg();
  for (int i = 1; i <= 600; ++i) schreiben(quelle / "Kamera" / ("IMG_" + nummer(i) + ".jpg"), jpeg);
  // Four bytes are enough for these files to count as candidates.
  for (int i = 1; i <= 100; ++i) schreiben(quelle / "Rechnungen" / ("rechnung" + std::to_string(i) + ".pdf"), "%PDF");
  schreiben(quelle / "Rechnungen" / "roh.cr2", "raw");      // raw, not supported
  schreiben(quelle / "Rechnungen" / "serie_19" / "a.txt", "x");
  // One file short of a series, so this folder must stay inconspicuous.
  for (int i = 1; i <= 19; ++i) schreiben(quelle / "Klein" / ("DSC" + nummer(i) + ".jpg"), jpeg);
  // one invoice was taken in before: it is known by path, size and time
  auto bekannt = quelle / "Rechnungen" / "rechnung1.pdf";
  struct stat st {};
  // Path, size and time are taken from kennung itself, so the row holds exactly the form the
  // inventory compares with. A time formatted by hand could miss the match.
  ASSERT_EQ(::stat(bekannt.c_str(), &st), 0);
  auto k = quellumfang::kennung(bekannt, st);
  conn->execute(
      "INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime) "
      "VALUES ('s', 'rechnung1.pdf', 'dokumente/x.pdf', ?, ?, ?)",
      {k.pfad, static_cast<long long>(k.groesse), k.mtime});
  conn->commit();

  // Runs to its end before it returns, unlike starten, so laeuft is already false. The connection
  // is needed to recognise known documents.
  auto job = quellumfang::bestandsaufnahme(quelle.string(), s, &*conn);
  ASSERT_FALSE(job->laeuft);
  auto sum = quellumfang::zusammenfassung(*job);
  EXPECT_EQ(sum["fehler"], "");
  EXPECT_EQ(sum["dateien"], 600 + 100 + 1 + 1 + 19);
  EXPECT_EQ(sum["bekannt"], 1);
  // roh.cr2 and a.txt count as files but not as candidates.
  EXPECT_EQ(sum["nicht_unterstuetzt"], 2);
  // The source as a whole has 619 images among 719 candidates, about 86 percent, so only the
  // subfolder is reported and not the source.
  EXPECT_EQ(sum["gruende"], Json({"auffaellige_unterordner"}));
  ASSERT_EQ(sum["rueckfragen"].size(), 1u);
  const auto& frage = sum["rueckfragen"][0];
  EXPECT_EQ(frage["name"], "Kamera");
  EXPECT_EQ(frage["art"], "produktion");
  EXPECT_EQ(frage["serie"], 600);
  EXPECT_EQ(frage["beispiel"], "img_");
  // 19 files of one series add nothing
  EXPECT_EQ(job->knoten((quelle / "Klein").string())->summe.serie, 0);
  // The raw file is unsupported and still counted here, because raw files help to tell a
  // production folder.
  EXPECT_EQ(job->knoten((quelle / "Rechnungen").string())->summe.rohdaten, 1);
  EXPECT_EQ(sum["unterordner_liste"][0]["name"], "Kamera");

  // excluding the camera folder answers the question and shows what it saves
  auto mit = quellumfang::zusammenfassung(*job, std::vector<std::string>{(quelle / "Kamera").string()});
  EXPECT_EQ(mit["ausgeschlossen"], 600);
  // Of the 100 invoices one is already known, which leaves 99, plus the 19 images in Klein.
  EXPECT_EQ(mit["kandidaten_neu"], 99 + 19);
  EXPECT_TRUE(mit["rueckfragen"].empty());
  EXPECT_FALSE(mit["vorschau_noetig"]);
  // a folder and one of its subfolders are subtracted once
  auto doppelt = quellumfang::zusammenfassung(
      *job, std::vector<std::string>{(quelle / "Rechnungen" / "serie_19").string(), (quelle / "Rechnungen").string()});
  // The 100 invoices, roh.cr2 and a.txt make 102. Subtracting the subfolder separately would count
  // a.txt twice and give 103.
  EXPECT_EQ(doppelt["ausgeschlossen"], 100 + 1 + 1);
}

// Here the images lie directly in the source: 600 of 650 in one series, so the reason names the
// source and not a subfolder.
TEST_F(BestandOrdner, TheCameraFolderItselfIsAProductionSource) {
  const std::string jpeg = kleines_jpeg();
  for (int i = 1; i <= 600; ++i) schreiben(quelle / ("IMG_" + nummer(i) + ".jpg"), jpeg);
  for (int i = 1; i <= 50; ++i) schreiben(quelle / ("r" + std::to_string(i) + ".pdf"), "%PDF");
  // Without a connection no document is known, so all 650 candidates count as new.
  auto sum = quellumfang::zusammenfassung(*quellumfang::bestandsaufnahme(quelle.string(), s, nullptr));
  EXPECT_EQ(sum["gruende"], Json({"quelle_produktion"}));
  EXPECT_TRUE(sum["vorschau_noetig"]);
  EXPECT_EQ(sum["kandidaten_neu"], 650);
}

TEST_F(BestandOrdner, RelationsAndFailuresGiveOnlyTheBaseKeys) {
  // a folder inside the store
  fs::create_directories(s.store_dir() / "Eingang");
  schreiben(s.store_dir() / "Eingang" / "a.pdf", "%PDF");
  auto sum = quellumfang::zusammenfassung(*quellumfang::bestandsaufnahme((s.store_dir() / "Eingang").string(), s, nullptr));
  // The relation to the store is reason enough for a preview; a single file would give no other.
  EXPECT_TRUE(sum["bezug"]["eigener_ordner"]);
  EXPECT_EQ(sum["gruende"], Json({"bezug"}));

  // a missing folder: the probe's text, no figures
  auto fehlt = quellumfang::zusammenfassung(*quellumfang::bestandsaufnahme((dir / "fehlt").string(), s, nullptr));
  EXPECT_NE(fehlt["fehler"], "");
  // The key is absent rather than 0, so a failed walk cannot be mistaken for an empty folder.
  EXPECT_FALSE(fehlt.contains("dateien"));

  // a job that has not finished shows only the count so far
  quellumfang::Bestandsaufnahme laufend(quelle.string());
  // This job was constructed but never started, so it still counts as running. It has its
  // twelve-character id from construction on.
  auto zwischen = quellumfang::zusammenfassung(laufend);
  EXPECT_TRUE(zwischen.contains("bisher"));
  EXPECT_FALSE(zwischen.contains("dateien"));
  EXPECT_EQ(laufend.kennung.size(), 12u);
}

// The registry keeps six previews; starting one more drops the first and tells it to stop.
TEST_F(BestandOrdner, ASeventhPreviewCancelsTheOldest) {
  schreiben(quelle / "a.pdf", "%PDF");
  std::vector<std::shared_ptr<quellumfang::Bestandsaufnahme>> jobs;
  for (int i = 0; i < 7; ++i) jobs.push_back(quellumfang::starten(quelle.string(), s, {}));
  // The registry no longer knows the job, but the pointer in jobs keeps it alive, so its stop flag
  // can still be read.
  EXPECT_EQ(quellumfang::auftrag(jobs[0]->kennung), nullptr);
  EXPECT_TRUE(jobs[0]->stop);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(quellumfang::auftrag(jobs[i]->kennung), jobs[i]);
  // every preview ends on its own thread
  for (auto& j : jobs)
    for (int n = 0; n < 600 && j->laeuft; ++n) std::this_thread::sleep_for(50ms);
  // The wait above gives up after 600 rounds of 50 ms, 30 seconds per job; an unfinished job would
  // have no such figure and fail here.
  EXPECT_EQ(quellumfang::zusammenfassung(*jobs[6])["dateien"], 1);
  // Takes these six out of the registry again, so they do not linger for other tests. A second
  // discard of the same id finds nothing.
  for (int i = 1; i < 7; ++i) EXPECT_TRUE(quellumfang::verwerfen(jobs[i]->kennung));
  EXPECT_FALSE(quellumfang::verwerfen(jobs[1]->kennung));
}


// A series counts from 20 files with one name prefix on; 19 add nothing.
TEST_F(BestandOrdner, ASeriesCountsFromTwentyFilesOn) {
  const std::string jpeg = kleines_jpeg();
  struct Fall {
    const char* ordner;
    int anzahl;
    std::int64_t serie;
    const char* beispiel;
  };
  // At the limit the whole series counts, not just the files beyond it: 19 files give 0 and 20
  // give 20.
  const Fall faelle[] = {{"neunzehn", 19, 0, ""}, {"zwanzig", 20, 20, "dsc"}};
  for (const auto& f : faelle)
    for (int i = 1; i <= f.anzahl; ++i) schreiben(quelle / f.ordner / ("DSC" + nummer(i) + ".jpg"), jpeg);
  auto job = quellumfang::bestandsaufnahme(quelle.string(), s, nullptr);
  ASSERT_FALSE(job->laeuft);
  // Lists the direct subfolders of the given path, here the two just written.
  auto liste = quellumfang::unterordner(*job, quelle.string());
  ASSERT_EQ(liste.size(), 2u);
  for (const auto& f : faelle) {
    auto* k = job->knoten((quelle / f.ordner).string());
    ASSERT_NE(k, nullptr) << f.ordner;
    EXPECT_EQ(k->summe.serie, f.serie) << f.ordner;
    // The images are counted in both folders; only the series figure depends on the limit.
    EXPECT_EQ(k->summe.bilder, f.anzahl) << f.ordner;
  }
  for (const auto& e : liste)
    EXPECT_EQ(e["beispiel"], e["name"] == "zwanzig" ? "dsc" : "") << e.dump();
}

}  // namespace
}  // namespace fendrel
