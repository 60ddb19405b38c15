// Hand-over packages: built under a hidden name, frozen with a manifest and
// a checksum list, recorded in one transaction, verified against the files.
#include "fendrel/handover/uebergabe.hpp"

#include <gtest/gtest.h>

#include "handover_fixture.hpp"

namespace fendrel {
namespace {

namespace fs = std::filesystem;
using util::Json;

class Uebergabe : public test::Bestand {
 protected:
  std::vector<fs::path> reste(const fs::path& wurzel) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(wurzel, ec), ende; !ec && it != ende; it.increment(ec))
      if (it->path().filename().string().find(".entsteht") != std::string::npos) out.push_back(it->path());
    return out;
  }
};

TEST_F(Uebergabe, PackageHoldsCopiesManifestAndChecksumsAndVerifiesThem) {
  auto a = beleg("dokumente/Eingang/re1.pdf", "OUTGOING_INVOICE", "2026-08-10");
  auto b = beleg("dokumente/Eingang/re2.pdf", "OUTGOING_INVOICE", "2026-08-11");
  auto offen = beleg("dokumente/Eingang/offen.pdf", "OUTGOING_INVOICE", "2026-08-12", "NEEDS_REVIEW");

  auto r = uebergabe::erstellen(c(), s, "2026-08", std::string("für Frau Berger"));
  EXPECT_EQ(r["kennung"], "U0001");
  EXPECT_EQ(r["dokumente"], 2);
  const auto pfad = r["pfad"].get<std::string>();
  EXPECT_EQ(fs::path(pfad).filename(), "2026-08_U0001");
  ASSERT_FALSE(fs::path(pfad).is_absolute());
  const auto wurzel = s.data_dir / fs::u8path(pfad);
  ASSERT_TRUE(fs::is_directory(wurzel));
  EXPECT_TRUE(reste(s.data_dir).empty());
  bool offen_fehlt = false;
  for (const auto& n : r["nicht_dabei"]) offen_fehlt = offen_fehlt || n["id"] == offen;
  EXPECT_TRUE(offen_fehlt);

  // Every line of the checksum list is the SHA-256 of the file it names,
  // the manifest last; the manifest names the documents in order.
  const auto manifest_text = util::read_file(wurzel / uebergabe::MANIFEST);
  const auto manifest = Json::parse(manifest_text);
  EXPECT_EQ(manifest.begin().key(), "kennung");
  EXPECT_EQ(manifest["notiz"], "für Frau Berger");
  ASSERT_EQ(manifest["dokumente"].size(), 2u);
  EXPECT_EQ(manifest["dokumente"][0]["document_id"], a);
  EXPECT_EQ(manifest["dokumente"][1]["document_id"], b);
  EXPECT_EQ(manifest_text.back(), '\n');
  std::string erwartet;
  for (const auto& d : manifest["dokumente"]) {
    const auto p = d["paket_pfad"].get<std::string>();
    const auto kopie = util::read_file(wurzel / fs::u8path(p));
    EXPECT_EQ(kopie, util::read_file(s.data_dir / d["original"].get<std::string>()));
    erwartet += util::sha256_hex(kopie) + "  " + p + "\n";
  }
  erwartet += util::sha256_hex(manifest_text) + "  manifest.json\n";
  EXPECT_EQ(util::read_file(wurzel / uebergabe::PRUEFSUMMEN), erwartet);

  // Recorded: the row with the manifest's checksum and one row per document.
  EXPECT_EQ(c().scalar("SELECT manifest_sha256 FROM uebergaben WHERE kennung = 'U0001'").as_text(),
            util::sha256_hex(manifest_text));
  EXPECT_EQ(c().scalar("SELECT count(*) FROM uebergabe_dokumente").as_int(), 2);
  EXPECT_EQ(c().scalar("SELECT notiz FROM uebergaben").as_text(), "für Frau Berger");

  // Untouched: ok. Then one change at a time is found.
  auto pruefung = uebergabe::pruefen(c(), s, "U0001");
  EXPECT_TRUE(pruefung["ok"].get<bool>());
  EXPECT_EQ(pruefung["abweichungen"], Json::array());
  const auto erste = manifest["dokumente"][0]["paket_pfad"].get<std::string>();
  const auto zweite = manifest["dokumente"][1]["paket_pfad"].get<std::string>();
  util::write_atomic(wurzel / fs::u8path(erste), "verändert");
  util::write_atomic(wurzel / uebergabe::MANIFEST, manifest_text + " ");
  fs::remove(wurzel / fs::u8path(zweite));
  pruefung = uebergabe::pruefen(c(), s, "U0001");
  EXPECT_FALSE(pruefung["ok"].get<bool>());
  EXPECT_EQ(pruefung["abweichungen"], Json({"geändert: " + erste, "fehlt: " + zweite, "geändert: manifest.json"}));
  EXPECT_THROW(uebergabe::pruefen(c(), s, "U0099"), uebergabe::UebergabeUnbekannt);

  // The next hand-over of the same month gets the next id and its own folder.
  EXPECT_EQ(uebergabe::erstellen(c(), s, "2026-08")["kennung"], "U0002");
}

TEST_F(Uebergabe, RefusalsLeaveNeitherFolderNorRow) {
  struct Fall {
    std::string periode;
    std::string satz;
  };
  beleg("dokumente/Eingang/re1.pdf", "OUTGOING_INVOICE", "2026-08-10");
  const std::vector<Fall> faelle = {
      {"2026-13", "Keine Periode im Format JJJJ-MM: '2026-13'"},
      {"26-08", "Keine Periode im Format JJJJ-MM: '26-08'"},
      {"2026-07", "Für 2026-07 ist nichts zu übergeben."},
  };
  for (const auto& f : faelle) {
    try {
      uebergabe::erstellen(c(), s, f.periode);
      ADD_FAILURE() << f.periode;
    } catch (const uebergabe::UebergabeFehler& e) {
      EXPECT_EQ(std::string(e.what()), f.satz);
    }
  }
  // A stored file changed after intake: the package would not hold what was recorded.
  util::write_atomic(s.data_dir / "dokumente/Eingang/re1.pdf", "nachträglich geändert");
  try {
    uebergabe::erstellen(c(), s, "2026-08");
    ADD_FAILURE();
  } catch (const uebergabe::UebergabeFehler& e) {
    EXPECT_EQ(std::string(e.what()), "Inhalt weicht vom aufgenommenen Dokument ab: dokumente/Eingang/re1.pdf");
  }
  EXPECT_EQ(c().scalar("SELECT count(*) FROM uebergaben").as_int(), 0);
  EXPECT_TRUE(reste(s.data_dir).empty());
  std::error_code ec;
  for (fs::recursive_directory_iterator it(s.data_dir, ec), ende; !ec && it != ende; it.increment(ec))
    EXPECT_EQ(it->path().filename().string().find("_U0001"), std::string::npos) << it->path();
}

}  // namespace
}  // namespace fendrel
