// The document export: what goes in and what stays out with its reason, the
// names inside the archive, the encrypted form with its guide beside it, and
// the check that opens the written archive again.
#include "fendrel/handover/export.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>

#include "handover_fixture.hpp"

namespace fendrel {
namespace {

namespace fs = std::filesystem;
using belegexport::ExportError;

// The entries of an archive with their content, read with the password (or
// nothing when an entry cannot be read with it).
std::optional<std::map<std::string, std::string>> lesen(const fs::path& archiv,
                                                       const std::optional<std::string>& passwort = {}) {
  // An empty result covers both an archive that does not open and an entry that cannot be opened
  // or read to its end, so a wrong password differs from an archive without entries, which gives
  // an empty map.
  int fehler = 0;
  zip_t* z = zip_open(archiv.c_str(), ZIP_RDONLY, &fehler);
  if (!z) return std::nullopt;
  std::map<std::string, std::string> out;
  bool ok = true;
  for (zip_int64_t i = 0; ok && i < zip_get_num_entries(z, 0); ++i) {
    zip_file_t* f = passwort ? zip_fopen_index_encrypted(z, static_cast<zip_uint64_t>(i), 0, passwort->c_str())
                             : zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) {
      ok = false;
      break;
    }
    std::string inhalt;
    char b[4096];
    zip_int64_t n;
    while ((n = zip_fread(f, b, sizeof b)) > 0) inhalt.append(b, static_cast<std::size_t>(n));
    // zip_fread returns 0 at the end of an entry and a negative value on an error, for instance
    // when decryption or the checksum fails. Judging the last n here keeps a half-read entry from
    // passing as content.
    ok = n == 0;
    zip_fclose(f);
    // The map sorts by name, so the name lists compared below are alphabetical and say nothing
    // about the order in the archive.
    out[zip_get_name(z, static_cast<zip_uint64_t>(i), 0)] = inhalt;
  }
  zip_discard(z);
  if (!ok) return std::nullopt;
  return out;
}

class Export : public test::Bestand {};

TEST_F(Export, NeutralNamesKeepTheirNumbersAndMissingFilesAreReported) {
  auto a = beleg("dokumente/Eingang/a.PDF", "INCOMING_INVOICE", "2026-08-01");
  auto b = beleg("dokumente/Eingang/b.pdf", "INCOMING_INVOICE", "2026-08-02");
  beleg("dokumente/Eingang/c.jpg", "RECEIPT", "2026-08-03");
  beleg("dokumente/Eingang/juli.pdf", "INCOMING_INVOICE", "2026-07-30");
  // The file goes but its row stays. b.pdf still uses up number 2, is reported in missing, and
  // leaves the gap between 001 and 003. juli.pdf is outside the month and shows up neither as an
  // entry nor as missing.
  fs::remove(s.data_dir / "dokumente/Eingang/b.pdf");
  // Existing packages of the stem push the new one to the next free name.
  fs::create_directories(s.data_dir / "output/export");
  util::write_atomic(s.data_dir / "output/export/belege_2026-08.zip", "alt");
  util::write_atomic(s.data_dir / "output/export/belege_2026-08_2.zip", "alt");

  // The final true asks for neutral names with the mapping file; the next test passes false and
  // gets the original names.
  auto r = belegexport::build_export(c(), s, "2026-08", std::nullopt, true);
  EXPECT_EQ(r.path.filename(), "belege_2026-08_3.zip");
  // Counts documents, not archive members: zuordnung.csv is a third member but not a third entry.
  EXPECT_EQ(r.entries, 2);
  EXPECT_EQ(r.missing, std::vector<std::string>{"b.pdf"});
  EXPECT_FALSE(r.readme);
  EXPECT_EQ(r.size_bytes, fs::file_size(r.path));
  auto inhalt = lesen(r.path);
  ASSERT_TRUE(inhalt);
  std::vector<std::string> namen;
  for (const auto& [n, _] : *inhalt) namen.push_back(n);
  // The extension is written in lower case, a.PDF becoming 001.pdf, while the mapping keeps the
  // original spelling.
  EXPECT_EQ(namen, (std::vector<std::string>{"001.pdf", "003.jpg", "zuordnung.csv"}));
  EXPECT_EQ((*inhalt)["001.pdf"], util::read_file(s.data_dir / "dokumente/Eingang/a.PDF"));
  EXPECT_EQ((*inhalt)["zuordnung.csv"], "Archivname;Originalname\r\n001.pdf;a.PDF\r\n003.jpg;c.jpg\r\n");
  (void)a;
  (void)b;
}

TEST_F(Export, WhatStaysOutAndWhy) {
  auto gleich1 = beleg("dokumente/Eingang/x/rechnung.pdf", "INCOMING_INVOICE", "2026-08-01");
  auto gleich2 = beleg("dokumente/Eingang/y/rechnung.pdf", "INCOMING_INVOICE", "2026-08-02");
  auto pruefen = beleg("dokumente/Eingang/p.pdf", "INCOMING_INVOICE", "2026-08-03", "NEEDS_REVIEW");
  auto ohne_datum = beleg("dokumente/Eingang/o.pdf", "INCOMING_INVOICE", std::nullopt, "PENDING");
  auto proforma = beleg("dokumente/Eingang/pf.pdf", "INCOMING_INVOICE", "2026-08-04");
  auto doppelt = beleg("dokumente/Eingang/d.pdf", "INCOMING_INVOICE", "2026-08-05");
  auto privat = beleg("dokumente/Eingang/priv.pdf", "INCOMING_INVOICE", "2026-08-06");
  c().execute("INSERT INTO belegtypen (kennung, name, richtung) VALUES ('EIGEN_BRIEF', 'Brief', 'KEINE')");
  // Its type has the direction KEINE, so even a failed reading is not reported as excluded;
  // brief2.pdf, with a finished reading, is neither packed nor reported either.
  auto brief = beleg("dokumente/Eingang/brief.pdf", "EIGEN_BRIEF", "2026-08-07", "FAILED");
  auto brief_ok = beleg("dokumente/Eingang/brief2.pdf", "EIGEN_BRIEF", "2026-08-07");
  c().execute("UPDATE extractions SET status_marker = 'PRO-FORMA' WHERE document_id = ?", {proforma});
  // The row that points at another is held back; gleich1, the one pointed at, still goes into the
  // package.
  c().execute("UPDATE documents SET duplicate_of = ? WHERE id = ?", {gleich1, doppelt});
  // Private use drops the document silently: it is expected in neither the archive nor the
  // excluded list.
  c().execute("UPDATE documents SET nutzung = 'privat' WHERE id = ?", {privat});
  c().commit();

  auto r = belegexport::build_export(c(), s, "2026-08", std::nullopt, false);
  auto inhalt = lesen(r.path);
  ASSERT_TRUE(inhalt);
  std::vector<std::string> namen;
  for (const auto& [n, _] : *inhalt) namen.push_back(n);
  // The same name twice: the second carries its number in front.
  EXPECT_EQ(namen, (std::vector<std::string>{"002_rechnung.pdf", "rechnung.pdf"}));
  // The order is compared as well: the undated document stands between those of 3 and 4 August,
  // where its id puts it, not at one end of a date order.
  std::vector<std::tuple<std::int64_t, std::string>> aus;
  for (const auto& e : r.excluded) aus.emplace_back(e.id, e.grund);
  EXPECT_EQ(aus, (std::vector<std::tuple<std::int64_t, std::string>>{
                     {pruefen, "steht noch in der Prüfliste"},
                     {ohne_datum, "noch nicht verarbeitet"},
                     {proforma, "Pro-forma, echte Rechnung steht noch aus"},
                     {doppelt, "mögliches Duplikat"}}));
  // An undated document that waits stays out of every month's package.
  auto juli = belegexport::collect_excluded(c(), "2026-07");
  ASSERT_EQ(juli.size(), 1u);
  EXPECT_EQ(juli[0].id, ohne_datum);
  EXPECT_EQ(belegexport::eigene_ohne_finanzwirkung(c()), std::vector<std::string>{"EIGEN_BRIEF"});
  (void)gleich2;
  (void)brief;
  (void)brief_ok;
}

TEST_F(Export, EncryptedArchiveOpensOnlyWithItsPasswordAndItsGuideLiesBeside) {
  beleg("dokumente/Eingang/a.pdf", "INCOMING_INVOICE", "2026-08-01");
  beleg("dokumente/Eingang/b.pdf", "INCOMING_INVOICE", "2026-08-02");
  auto r = belegexport::build_export(c(), s, "2026-08", std::string("Geheim-Wört"), true);
  EXPECT_TRUE(r.encrypted);
  ASSERT_TRUE(r.readme);
  EXPECT_EQ(r.readme->filename(), r.path.stem().string() + "_LIESMICH.txt");
  EXPECT_EQ(r.readme->parent_path(), r.path.parent_path());
  const auto guide = util::read_file(*r.readme);
  // rfind with position 0 is a prefix test. The heading has 35 characters but 36 bytes, since ü
  // takes two in UTF-8, so an underline measured in bytes would be one sign too long.
  EXPECT_EQ(guide.rfind("fendrel: verschlüsseltes Belegpaket\n" + std::string(35, '=') + "\n\nDie Datei " +
                            r.path.filename().string() + " ist mit AES-256",
                        0),
            0u)
      << guide;
  EXPECT_NE(guide.find("die Zuordnung liegt als zuordnung.csv im Archiv."), std::string::npos);
  EXPECT_FALSE(lesen(r.path, std::string("falsch")));
  auto inhalt = lesen(r.path, std::string("Geheim-Wört"));
  ASSERT_TRUE(inhalt);
  EXPECT_EQ(inhalt->size(), 3u);
  EXPECT_EQ((*inhalt)["zuordnung.csv"].rfind("Archivname;Originalname\r\n", 0), 0u);
  // The guide never lies inside the archive.
  EXPECT_EQ(inhalt->count("LIESMICH.txt"), 0u);
}

TEST_F(Export, RefusalsAndAFailedCheck) {
  struct Fall {
    std::optional<std::string> monat;
    std::string satz;
  };
  beleg("dokumente/Eingang/weg.pdf", "INCOMING_INVOICE", "2026-09-01");
  fs::remove(s.data_dir / "dokumente/Eingang/weg.pdf");
  beleg("dokumente/Eingang/leer.pdf", "INCOMING_INVOICE", "2026-10-01", "PROCESSED", "");
  // An empty content argument makes beleg write its default text, so the file has to be emptied by
  // a separate write.
  util::write_atomic(s.data_dir / "dokumente/Eingang/leer.pdf", "");
  c().execute("UPDATE documents SET sha256 = 'leer' WHERE file_name = 'leer.pdf'");
  c().commit();
  // 2026-01 has no documents, 2026-09 has one whose file is gone, and 2026-10 gets as far as a
  // written archive. The last two values are rejected as months, one of them a path that would
  // lead out of the export folder.
  const std::vector<Fall> faelle = {
      {"2026-01", "Keine Belege für diesen Zeitraum gefunden."},
      {"2026-09", "Alle Belegdateien fehlen im Store, nichts zu exportieren."},
      {"2026-10", "Archiv-Eintrag ist leer."},
      {"../2026-10", "Kein Monat im Format JJJJ-MM: '../2026-10'"},
      {"2026-13", "Kein Monat im Format JJJJ-MM: '2026-13'"},
  };
  for (const auto& f : faelle) {
    try {
      belegexport::build_export(c(), s, f.monat, std::nullopt, false);
      // Reached when nothing was thrown. An exception of another type is not caught here and fails
      // the test by itself.
      ADD_FAILURE() << *f.monat;
    } catch (const ExportError& e) {
      EXPECT_EQ(std::string(e.what()), f.satz);
    }
  }
  // Nothing is written before a refusal; the archive of a failed check stays.
  std::vector<std::string> da;
  for (const auto& e : fs::directory_iterator(s.data_dir / "output/export")) da.push_back(e.path().filename());
  EXPECT_EQ(da, std::vector<std::string>{"belege_2026-10.zip"});
}

}  // namespace
}  // namespace fendrel
