// The settings state: canonical fingerprints per area, the file of the last
// complete run, pending areas and the check after a save.
#include "fendrel/run/laufsteuerung.hpp"

#include <gtest/gtest.h>

#include "fendrel/db/migrations.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::laufsteuerung {
namespace {

namespace fs = std::filesystem;

class StandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zuruecksetzen();
    s.data_dir = dir / "daten";
    fs::create_directories(s.data_dir);
  }
  void TearDown() override { zuruecksetzen(); }
  test::TempDir dir;
  config::Settings s;
};

TEST_F(StandTest, FingerprintsAreTheHashOfCanonicalJson) {
  s.company.set_names({"  Müller GmbH ", "", "Zoë"});
  s.company.set_vat_id("DE123");
  auto conn = db::connect(s.db_path());
  fendrel::migrationsdienste::migrate(conn);
  conn.execute("INSERT INTO konten(iban, bank, bezeichnung) VALUES ('DE89370400440532013000', 'B', 'B'), ('', 'K', 'Kasse')");
  conn.commit();
  // Sorted keys, ", " and ": ", non-ASCII escaped, names trimmed, empty ones dropped, IBANs sorted.
  const std::string text = stand_text(s, &conn, "zuordnung");
  EXPECT_EQ(text,
            R"({"iban": "", "konten": ["", "DE89370400440532013000"], "namen": ["M\u00fcller GmbH", "Zo\u00eb"], )"
            R"("personen": [], "ust": "DE123"})");
  auto fp = stand(s, &conn);
  ASSERT_EQ(fp.size(), BEREICHE.size());
  EXPECT_EQ(fp["zuordnung"], util::sha256_hex(text).substr(0, 16));
  // Without a connection accounts and persons count as empty.
  EXPECT_NE(stand(s)["zuordnung"], fp["zuordnung"]);
  // Reading: the model, threshold and the processing section without attempts and workers.
  auto lesen = stand_text(s, nullptr, "lesen");
  EXPECT_NE(lesen.find(R"("schwelle": 0.6)"), std::string::npos) << lesen;
  EXPECT_EQ(lesen.find("max_attempts"), std::string::npos);
  EXPECT_EQ(lesen.find("ocr_workers"), std::string::npos);
  // The OCR time limit changes nothing that was read.
  auto vorher = stand(s)["texterkennung"];
  s.ocr.set_timeout_seconds(300);
  EXPECT_EQ(stand(s)["texterkennung"], vorher);
  s.ocr.set_dpi(200);
  EXPECT_NE(stand(s)["texterkennung"], vorher);
}

TEST_F(StandTest, PendingAreasAgainstTheLastCompleteRun) {
  // The first look after installing stores the state and reports nothing.
  EXPECT_FALSE(angewandt(s.data_dir));
  EXPECT_TRUE(ausstehend(s).first.empty());
  auto datei = s.data_dir / "einstellungsstand.json";
  ASSERT_TRUE(fs::exists(datei));
  auto text = util::read_file(datei);
  EXPECT_EQ(text.rfind(R"({"aufnahme": ")", 0), 0u) << text;
  EXPECT_LT(text.find("auswertung"), text.find("lesen"));  // keys sorted

  s.ocr.set_languages("deu+pol");
  s.paths.set_inbox({(dir / "q").string()});
  EXPECT_EQ(ausstehend(s).first, (std::vector<std::string>{"aufnahme", "texterkennung"}));
  // Undone before anything ran: nothing pending.
  s.ocr.set_languages("");
  s.paths.set_inbox({});
  EXPECT_TRUE(ausstehend(s).first.empty());
  // An unreadable file reads as absent and is replaced.
  util::write_atomic(datei, "kein json");
  EXPECT_FALSE(angewandt(s.data_dir));
  EXPECT_TRUE(ausstehend(s).first.empty());
  EXPECT_TRUE(angewandt(s.data_dir));
}

TEST_F(StandTest, CheckWithoutARunStartsOneAndIsShownWhileAutomaticModeIsOff) {
  s.datenschutz.set_zustimmung("2026-01-01T00:00:00");
  s.datenschutz.set_fassung(1);
  config::save_settings(s);
  std::vector<std::string> gruende;
  einrichten(s.data_dir, [&](const std::string& g) {
    gruende.push_back(g);
    return true;
  });
  EXPECT_TRUE(einstellungen_pruefen().empty());  // first look: stored, nothing pending
  s.llm.set_model("anderes:1b");
  config::save_settings(s);
  EXPECT_EQ(einstellungen_pruefen(), std::vector<std::string>{"lesen"});
  EXPECT_EQ(gruende, std::vector<std::string>{"Einstellungen geändert"});
  auto h = hinweis();
  EXPECT_EQ(h["bereiche"], util::Json::array({"lesen"}));
  EXPECT_FALSE(h["wartet"].get<bool>());

  // Automatic processing off: shown as pending, nothing started.
  s.scheduler.set_enabled(false);
  s.llm.set_num_ctx(4096);
  config::save_settings(s);
  EXPECT_EQ(einstellungen_pruefen(), std::vector<std::string>{"lesen"});
  EXPECT_EQ(gruende.size(), 1u);
  EXPECT_FALSE(laufsperre::lauf_aktiv());
}

}  // namespace
}  // namespace fendrel::laufsteuerung
