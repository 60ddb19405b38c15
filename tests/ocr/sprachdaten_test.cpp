/*
 * Tests how language data is fetched, checked, stored and listed, with a server on the loopback
 * address in place of the release. The server's address, and in one test a table of digests,
 * travel in a LadeOptionen to laden, which puts accepted files into a tessdata folder below the
 * given directory; the other calls are then checked against that same folder. The test with the
 * system's German file also changes process-wide state, the reported data folder and the chosen
 * program, and has to reset both before it ends.
 */
#include "fendrel/ocr/sprachdaten.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "fendrel/ocr/sprachen.hpp"
#include "fendrel/ocr/tesseract.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "support/tempdir.hpp"

namespace fendrel::ocr {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// A local stand-in for the language-data release: serves files from a map.
class Quelle {
 public:
  // Returns only once the server reports that it is running, so a test can send requests at once.
  // A name missing from the map gets a 404, which is how a test plays an unreachable file.
  explicit Quelle(std::map<std::string, std::string> dateien) : dateien_(std::move(dateien)) {
    server_.Get(R"(/tessdata/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = dateien_.find(req.matches[1]);
      if (it == dateien_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Binding comes before the thread starts, so port_ is fixed by the time basis() reads it. The
    // system picks a free port, which lets test runs go side by side.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop() makes listen_after_bind return and join() waits for that; destroying a thread that is
  // still joinable would end the whole process.
  ~Quelle() {
    server_.stop();
    thread_.join();
  }
  std::string basis() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tessdata/"; }

 private:
  // Read by the handler on the server's threads without a lock, which holds only as long as
  // nothing changes the map after construction.
  std::map<std::string, std::string> dateien_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Gives the message of a NichtGeladen, or an empty string if f returns normally. Other exceptions
// pass through and fail the test.
std::string fehler(const std::function<void()>& f) {
  try {
    f();
  } catch (const NichtGeladen& e) {
    return e.what();
  }
  return "";
}

TEST(Sprachdaten, DownloadIsKeptOnlyWithTheRightDigest) {
  TempDir dir;
  Quelle quelle({{"xyz.traineddata", "DATEN"}, {"bad.traineddata", "FALSCH"}});
  // Three ways to fail: bad is served with content that does not fit its digest, weg has a digest
  // but no file on the server, and qqq, used below, has no digest at all.
  const std::map<std::string, std::string> summen = {{"xyz", util::sha256_hex("DATEN")},
                                                     {"bad", util::sha256_hex("RICHTIG")},
                                                     {"weg", util::sha256_hex("x")}};
  LadeOptionen opt;
  opt.basisadresse = quelle.basis();
  // Only a pointer is stored, so summen has to outlive the calls that use opt.
  opt.summen = &summen;

  const fs::path datei = laden("xyz", dir.path(), opt);
  EXPECT_EQ(datei, dir / "tessdata" / "xyz.traineddata");
  EXPECT_EQ(util::read_file(datei), "DATEN");
  EXPECT_EQ(laden("xyz", dir.path(), opt), datei);  // already there: no second fetch needed

  const std::string falsch = fehler([&] { laden("bad", dir.path(), opt); });
  EXPECT_EQ(falsch, "bad: Prüfsumme stimmt nicht (" + util::sha256_hex("FALSCH").substr(0, 12) +
                        "… statt " + util::sha256_hex("RICHTIG").substr(0, 12) +
                        "…), Datei verworfen.");
  EXPECT_FALSE(fs::exists(dir / "tessdata" / "bad.traineddata"));
  EXPECT_FALSE(fs::exists(dir / "tessdata" / "bad.traineddata.halb"));

  // rfind with position 0 tests for a prefix; the reason inside the brackets is left open.
  EXPECT_EQ(fehler([&] { laden("weg", dir.path(), opt); }).rfind("weg: nicht erreichbar (", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "tessdata" / "weg.traineddata.halb"));
  EXPECT_EQ(fehler([&] { laden("qqq", dir.path(), opt); }),
            "Für qqq gibt es keine Prüfsumme, deshalb wird es nicht geladen.");
  EXPECT_EQ(vorhanden(dir.path()), std::vector<std::string>{"xyz"});
  EXPECT_TRUE(entfernen("xyz", dir.path()));
  EXPECT_FALSE(entfernen("xyz", dir.path()));
  EXPECT_TRUE(vorhanden(dir.path()).empty());
}

TEST(Sprachdaten, CombinedFolderLinksShippedData) {
  TempDir dir, mitgeliefert;
  util::write_atomic(mitgeliefert / "eng.traineddata", "ENG");
  fs::create_directories(mitgeliefert / "configs");
  util::write_atomic(mitgeliefert / "configs" / "tsv", "tessedit_create_tsv 1");
  EXPECT_EQ(einsatzbereit(dir.path(), mitgeliefert.path()), std::nullopt);  // nothing downloaded
  fs::create_directories(dir / "tessdata");
  util::write_atomic(dir / "tessdata" / "pol.traineddata", "POL");
  // Differs from the shipped ENG, so the content read below shows which of the two files won.
  util::write_atomic(dir / "tessdata" / "eng.traineddata", "EIGENES");
  EXPECT_EQ(einsatzbereit(dir.path(), mitgeliefert.path()), dir / "tessdata");
  EXPECT_EQ(util::read_file(dir / "tessdata" / "eng.traineddata"),
            "EIGENES");  // an existing entry stays
  EXPECT_EQ(util::read_file(dir / "tessdata" / "configs" / "tsv"), "tessedit_create_tsv 1");
}

TEST(Sprachdaten, BuiltInDigestsMatchTheSystemsLanguageFilesAndTesseractUsesTheDownload) {
  const fs::path system = "/usr/share/tesseract-ocr/5/tessdata/deu.traineddata";
  if (!fs::exists(system)) GTEST_SKIP() << "keine Sprachdaten des Systems";
  {
    TempDir dir;
    Quelle quelle({{"deu.traineddata", util::read_file(system)}});
    // summen keeps its default here, so the system's file is judged by the built-in digests.
    LadeOptionen opt;
    opt.basisadresse = quelle.basis();
    laden("deu", dir.path(), opt);
    datenordner_melden(dir.path());
    EXPECT_EQ(tessdata_ordner(), dir / "tessdata");
    auto sprachen = tesseract_sprachen();
    ASSERT_TRUE(sprachen);
    EXPECT_TRUE(sprachen->count("deu"));
    EXPECT_TRUE(sprachen->count("eng"));  // the program's own data was brought in

    // The settings page's download: the offer comes back with deu readable.
    auto offer = sprache_nachladen(dir.path(), "deu", opt);
    ASSERT_EQ(offer.size(), 9u);
    EXPECT_EQ(to_json(offer[0]),
              util::Json::parse(
                  R"({"kennung":"deu","name":"Deutsch","lesbar":true,"nachladbar":false})"));
    EXPECT_TRUE(offer[8].nachladbar);  // Greek can be fetched where Tesseract runs
    // Without a program the request for Greek has to end in KeineTexterkennung; a NichtGeladen
    // would not be caught and would fail the test.
    tesseract_programm_vorgeben(std::nullopt);
    try {
      sprache_nachladen(dir.path(), "ell", opt);
      ADD_FAILURE();
    } catch (const KeineTexterkennung& e) {
      EXPECT_STREQ(e.what(),
                   "Auf diesem Rechner gibt es keine Texterkennung, die das lesen könnte.");
    }
  }
  tesseract_programm_zuruecksetzen();  // the folder is gone: back to the program's own data
  EXPECT_EQ(tessdata_ordner(), std::nullopt);
}

TEST(Sprachdaten, DownloadAddressNamesTheRelease) {
  // The slashes on both sides make the release match as a whole path segment.
  EXPECT_NE(sprachdaten_basisadresse().find(std::string("/") + FASSUNG + "/"), std::string::npos);
  EXPECT_EQ(nachladbar().size(), 10u);
  // A SHA-256 digest has 32 bytes, so 64 hex digits.
  for (const auto& [code, summe] : pruefsummen()) EXPECT_EQ(summe.size(), 64u) << code;
}

}  // namespace
}  // namespace fendrel::ocr
