#include "fendrel/intake/dateiart.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <stdlib.h>

#include "fendrel/core/config.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/ocr/vorlauf.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using namespace fendrel;

namespace {

TEST(Dateiart, WordsAndLabels) {
  EXPECT_EQ(dateiart::arten_im_text("Zeig mir Fotos und Scans?"), (std::vector<std::string>{"foto", "scan"}));
  EXPECT_EQ(dateiart::benennung({"foto", "scan"}, 1), "Foto und Scan");
  EXPECT_EQ(dateiart::benennung({"foto", "scan"}), "Fotos und Scans");
  EXPECT_EQ(dateiart::benennung({}, 1), "Datei");
  EXPECT_EQ(dateiart::art_aus_wort("  Präsentation "), "praesentation");
  EXPECT_EQ(dateiart::art_aus_wort("auto"), std::nullopt);
}

// The backfill over a store of mixed files, read serially, in worker
// processes, and in a pool that breaks on one file: all three store the same.
class Nachtrag : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* b = std::getenv("FENDREL_TEST_BINARY_DIR");
    ocr::arbeiterprogramm_setzen(fs::path(b ? b : FENDREL_TEST_BINARY_DIR) / "tests" / "vorlauf_arbeiter");
    settings.data_dir = tmp / "daten";
    const fs::path store = settings.data_dir / "dokumente";
    fs::create_directories(store);
    test::png_mit_text(store / "a1.png", {"Hallo"});
    std::ofstream(store / "a2.pdf") << "%PDF-1.4\n1 0 obj << /CreationDate (D:20230616101233+02'00') >>\n";
    std::ofstream(store / "a3.docx") << "PK";
    fs::copy_file(store / "a1.png", store / "a4.png");
    std::ofstream(store / "a5.xml") << "<x/>";
    // (stored name, arrival name); one stored file is missing
    dateien = {{"a1.png", "Bildschirmfoto 2023-06-16 um 10.12.33.png"},
               {"a2.pdf", "rechnung.pdf"},
               {"a3.docx", "brief.docx"},
               {"fehlt.pdf", "weg.pdf"},
               {"a4.png", "IMG_20220101_101010.png"},
               {"a5.xml", "e-rechnung.xml"}};
    // enough rows for two blocks of 200 and a rest
    for (int i = 0; i < 70; ++i)
      for (const auto& d : std::vector(dateien.begin(), dateien.begin() + 6)) dateien.push_back(d);
    // a file only at the end, where the pool is made to break after two blocks
    fs::copy_file(store / "a1.png", store / "spaet.png");
    dateien.emplace_back("spaet.png", "spaet.png");
  }
  void TearDown() override {
    ocr::arbeiterprogramm_setzen(std::nullopt);
    ::unsetenv("FENDREL_TEST_VORLAUF_ABSTURZ");
  }

  // A fresh database with every file registered without a kind; the backfill
  // with the given worker count; the stored kind columns of every row.
  std::pair<dateiart::Nachtrag, std::vector<std::string>> lauf(const std::string& name, int arbeiter) {
    auto c = db::connect(tmp / (name + ".sqlite"));
    fendrel::migrationsdienste::migrate(c);
    int i = 0;
    for (const auto& [stored, ankunft] : dateien) {
      c.execute(
          "INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime) "
          "VALUES (?, ?, ?, ?, 1, '2024-01-01')",
          {std::to_string(i++), ankunft, "dokumente/" + stored, "/quelle/" + ankunft});
    }
    c.commit();
    std::vector<std::int64_t> schritte;
    auto n = dateiart::nachtragen(c, settings, false, arbeiter, [&](std::int64_t f, std::int64_t) { schritte.push_back(f); });
    EXPECT_EQ(schritte, (std::vector<std::int64_t>{200, 400, n.geprueft}));
    std::vector<std::string> zeilen;
    for (const auto& z : c.query("SELECT datei_art, aufgenommen, kamera, bild_breite, bild_hoehe, datum_quelle "
                                 "FROM documents ORDER BY id")) {
      std::string t;
      for (std::size_t k = 0; k < z.size(); ++k) t += z[k].as_text() + "|";
      zeilen.push_back(t);
    }
    return {n, zeilen};
  }

  test::TempDir tmp;
  config::Settings settings;
  std::vector<std::pair<std::string, std::string>> dateien;
};

TEST_F(Nachtrag, PoolSerialAndBrokenPoolStoreTheSame) {
  auto [seriell, s_zeilen] = lauf("seriell", 1);
  EXPECT_EQ(seriell.geprueft, 427);
  EXPECT_EQ(seriell.ohne_datei, 71);
  EXPECT_EQ(seriell.gesetzt, 356);
  EXPECT_EQ(seriell.mit_datum, 213);      // the screenshot, the PDF and the camera name
  EXPECT_EQ(seriell.aus_dateiname, 142);  // the two names with a date
  EXPECT_EQ(s_zeilen[0].rfind("screenshot|2023-06-16T00:00:00|", 0), 0u) << s_zeilen[0];
  EXPECT_EQ(s_zeilen[1].rfind("dokument|2023-06-16T10:12:33|", 0), 0u) << s_zeilen[1];
  EXPECT_EQ(s_zeilen[3], "||||||");

  auto [pool, p_zeilen] = lauf("pool", 3);
  EXPECT_EQ(pool.to_json(), seriell.to_json());
  EXPECT_EQ(p_zeilen, s_zeilen);

  // a worker crashing on the last file breaks the pool after two written
  // blocks; the rest is read serially, nothing is counted twice
  ::setenv("FENDREL_TEST_VORLAUF_ABSTURZ", "spaet.png", 1);
  auto [kaputt, k_zeilen] = lauf("kaputt", 2);
  EXPECT_EQ(kaputt.to_json(), seriell.to_json());
  EXPECT_EQ(k_zeilen, s_zeilen);
}

}  // namespace
