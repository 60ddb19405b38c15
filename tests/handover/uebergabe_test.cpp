// Hand-over packages: built under a hidden name, frozen with a manifest and
// a checksum list, recorded in one transaction, verified against the files;
// the preview and the list of hand-overs.
#include "fendrel/handover/uebergabe.hpp"

#include <gtest/gtest.h>

#include "handover_fixture.hpp"
#include "support/ablage_bestand.hpp"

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

// The preview of a period and the list of hand-overs, over the store's rows
// of a small stock.
class Vorschau : public test::AblageBestand {};

TEST_F(Vorschau, ThePeriodsDocumentsWithPackageNamesAndWhatStaysOut) {
  const auto [ausgang, ausgang_ohne, auszug, auszug_fremd, pruefen, neu, unterlage, doppelt, geloescht] =
      kleiner_bestand();

  // the packages newest first, then the months sent by mail
  uebergaben_eintragen(ausgang);
  auto liste = uebergabe::liste(c());
  ASSERT_EQ(liste.size(), 4u);
  EXPECT_EQ(liste[0]["kennung"], "U0002");
  EXPECT_EQ(liste[0]["dokumente"], 1);
  EXPECT_EQ(liste[2]["art"], "mail_monat");
  EXPECT_EQ(liste[2]["periode"], "2026-06");
  EXPECT_EQ(liste[2]["erstellt_am"], "2026-07-03 09:00:00");

  // a letter of a type of the user's own without financial effect never goes to the accountant
  c().execute("INSERT INTO belegtypen (kennung, name, richtung) VALUES ('EIGEN_BRIEF', 'Brief', 'KEINE')");
  c().commit();
  extraktion(beleg("dokumente/Eingang/brief.pdf"), "EIGEN_BRIEF", "2026-08-12");
  extraktion(beleg("dokumente/Eingang/brief2.pdf", "NEEDS_REVIEW"), "EIGEN_BRIEF", "2026-08-13");

  auto vorschau = uebergabe::vorbereiten(c(), s, "2026-08").to_json();
  ASSERT_EQ(ids(vorschau["dokumente"]), (std::vector<std::int64_t>{ausgang, auszug}));
  // package names follow the grammar of filed names, unique within their folder
  EXPECT_EQ(vorschau["dokumente"][0]["paket_pfad"], "40_Ausgangsrechnungen/AUSGANG_2026-08-10_Kunde-A_100.00EUR.pdf");
  EXPECT_EQ(vorschau["dokumente"][1]["paket_pfad"], "90_Zur_Pruefung/2026-08-31_Lieferant.pdf");
  EXPECT_EQ(vorschau["dokumente"][0]["original"], "dokumente/Eingang/re1.pdf");
  // the documents to check first, then what the period leaves out (an undated pending one, a duplicate)
  EXPECT_EQ(ids(vorschau["nicht_dabei"]), (std::vector<std::int64_t>{auszug_fremd, neu, doppelt}));
  EXPECT_EQ(vorschau["nicht_dabei"][1]["grund"], "noch nicht verarbeitet");
  EXPECT_EQ(vorschau["nicht_dabei"][2]["grund"], "mögliches Duplikat");
  EXPECT_EQ(vorschau["nicht_dabei"][0]["grund"], "zuordnung_pruefen");
  EXPECT_EQ(vorschau["nicht_dabei"][0]["datei"], "2026-08-31_Lieferant_#" + std::to_string(auszug_fremd) + ".pdf");
  EXPECT_THROW(uebergabe::vorbereiten(c(), s, "26-08"), uebergabe::UebergabeFehler);
}

TEST_F(Uebergabe, AChecksumListPointingOutsideIsAFindingAndNothingOutsideIsRead) {
  beleg("dokumente/Eingang/re1.pdf", "OUTGOING_INVOICE", "2026-08-10");
  const auto r = uebergabe::erstellen(c(), s, "2026-08");
  const auto wurzel = s.data_dir / fs::u8path(r["pfad"].get<std::string>());
  // A file beside the package whose checksum the list states correctly: were
  // it read, the package would pass.
  const std::string geheim = "nicht Teil des Pakets";
  util::write_atomic(wurzel.parent_path() / "geheim.txt", geheim);
  fs::create_symlink(wurzel.parent_path() / "geheim.txt", wurzel / "verweis.txt");
  const auto sha = util::sha256_hex(geheim);
  const auto absolut = (wurzel.parent_path() / "geheim.txt").string();
  util::write_atomic(wurzel / uebergabe::PRUEFSUMMEN, sha + "  ../geheim.txt\n" + sha + "  " + absolut + "\n" + sha +
                                                          "  verweis.txt\n" + sha + "  a/../../geheim.txt\n");
  const auto p = uebergabe::pruefen(c(), s, "U0001");
  EXPECT_FALSE(p["ok"].get<bool>());
  EXPECT_EQ(p["abweichungen"], Json({"außerhalb des Pakets: ../geheim.txt", "außerhalb des Pakets: " + absolut,
                                     "außerhalb des Pakets: verweis.txt", "außerhalb des Pakets: a/../../geheim.txt"}));
}

}  // namespace
}  // namespace fendrel
