// What the list keeps between requests must never show in its answers: after
// each change made through the routes (or by another connection), the list,
// filter bar, quick search and document page of a server that has answered
// all along are byte for byte those of a server that reads the same data
// afresh. The filter bar's party list and folder counts, read through their
// indexes, are held against a plain scan of every active document.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/json.hpp"
#include "api_server.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

namespace fendrel::api {
namespace {

namespace fs = std::filesystem;
using util::Json;
using web::test_api::Server;

const char* const KONFIG = "[datenschutz]\nzustimmung = \"2026-01-01T00:00:00\"\nfassung = 1\n";

// A small stock with what the party list and the folder counts must tell
// apart: names only as customer, empty and missing names, names of trashed
// documents only, names that sort by bytes (umlauts, lower case, digits),
// pinned folders, absolute and odd paths.
void bestand_anlegen(const fs::path& dir) {
  auto conn = db::connect(config::load_settings(dir).db_path());
  migrationsdienste::migrate(conn);
  const char* lieferanten[] = {"Müller GmbH", "Abc", "", "zeta", "Österreich AG", "Müller GmbH", "4711 KG", "Abc"};
  const char* kunden[] = {"", "Kunde Nord", "Abc", "", "Ährenfeld", "Kunde Nord", "", "Zulu"};
  const char* pfade[] = {"dokumente/2024/",          "dokumente/Bau/Dach/", "dokumente/", "dokumente/Bau/",
                         "dokumente/Bau//",          "dokumente/2024/",     "dokumente/Toner/"};
  const char* status[] = {"PROCESSED", "NEEDS_REVIEW", "PROCESSED", "FAILED"};
  const char* typen[] = {"INCOMING_INVOICE", "OUTGOING_INVOICE", "RECEIPT", "OTHER"};
  for (int k = 0; k < 40; ++k) {
    const int id = k + 1;
    const std::string pfad = std::string(pfade[k % 7]) + "beleg" + std::to_string(id) + ".pdf";
    conn.execute(
        "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status, "
        "ocr_text, created_at, source, workflow_status, ablage_ordner, deleted_at, datei_art) VALUES (?, ?, ?, ?, "
        "'/q', 1, 'm', ?, ?, '2024-03-02 10:00:00', 'ordner', ?, ?, ?, ?)",
        {db::Wert(id), db::Wert("sha" + std::to_string(id)), db::Wert("beleg" + std::to_string(id) + ".pdf"),
         db::Wert(k == 13 ? "/anderswo/beleg14.pdf" : pfad), db::Wert(status[k % 4]),
         db::Wert(k % 3 ? "Toner Rechnung Kabel" : "Miete Lampe"), db::Wert(k % 2 ? "OPEN" : "PAID"),
         k % 9 == 4 ? db::Wert("Fest/Ordner") : db::Wert(nullptr),
         k == 7 || k == 22 ? db::Wert("2024-05-01 10:00:00") : db::Wert(nullptr),
         k % 3 ? db::Wert("scan") : db::Wert("foto")});
    if (k % 11 == 10) continue;  // not read yet
    conn.execute(
        "INSERT INTO extractions (document_id, document_type, confidence, document_date, supplier, customer, "
        "invoice_number, net_amount_cents, vat_amount_cents, gross_amount_cents, vat_rate) VALUES (?, ?, 0.9, ?, ?, ?, "
        "?, ?, ?, ?, ?)",
        {db::Wert(id), db::Wert(typen[k % 4]), db::Wert("2024-0" + std::to_string(1 + k % 6) + "-1" + std::to_string(k % 10)),
         k % 8 == 2 ? db::Wert(nullptr) : db::Wert(lieferanten[k % 8]),
         k % 6 == 3 ? db::Wert(nullptr) : db::Wert(kunden[k % 8]), db::Wert("RE-" + std::to_string(id)),
         db::Wert(1000 * k), db::Wert(190 * k), db::Wert(1190 * k), db::Wert(k % 5 ? "19" : "7")});
  }
  // rates of items only, one of them on a trashed document only
  conn.execute("INSERT INTO line_items (extraction_id, position, description, vat_rate) SELECT id, 1, 'Kabel', "
               "CASE document_id WHEN 3 THEN '0' WHEN 8 THEN '16' ELSE '19,0' END FROM extractions WHERE document_id IN "
               "(3, 8, 12)");
  // names only trashed documents carry
  conn.execute("UPDATE extractions SET supplier = 'Nur Papierkorb' WHERE document_id = 8");
  conn.execute("UPDATE extractions SET customer = 'Auch weg' WHERE document_id = 23");
  conn.commit();
  // the files, so that moving and trashing find them
  for (const auto& r : conn.query("SELECT stored_path FROM documents WHERE stored_path NOT LIKE '/%'")) {
    const auto datei = dir / r[0].as_text();
    fs::create_directories(datei.parent_path());
    util::write_atomic(datei, "%PDF-1.4\n");
  }
  fs::create_directories(dir / "dokumente" / "Leer");
}

// The party list and folder counts as a scan of every active document gives them.
std::vector<std::string> parteien_gescannt(db::Connection& conn) {
  std::vector<std::string> out;
  for (const auto& r : conn.query(
           "SELECT name FROM (SELECT e.supplier AS name FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id "
           "UNION SELECT e.customer FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id) WHERE name IS NOT NULL "
           "AND name <> '' ORDER BY name LIMIT 200"))
    out.push_back(r[0].as_text());
  return out;
}

std::set<std::string> saetze_gescannt(db::Connection& conn) {
  std::set<std::string> out;
  for (const auto& r : conn.query(
           "SELECT e.vat_rate FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id WHERE e.vat_rate IS NOT NULL "
           "AND e.vat_rate <> '' UNION SELECT li.vat_rate FROM line_items li JOIN extractions e ON e.id = "
           "li.extraction_id JOIN dok_aktiv d ON d.id = e.document_id WHERE li.vat_rate IS NOT NULL AND li.vat_rate <> "
           "''"))
    out.insert(r[0].as_text());
  return out;
}

std::map<std::string, std::int64_t> ordner_gescannt(db::Connection& conn) {
  std::map<std::string, std::int64_t> out;
  for (const auto& z : conn.query("SELECT stored_path, ablage_ordner FROM dok_aktiv"))
    ++out[filing::folder_of(z[0].as_text(), z[1].opt_text())];
  return out;
}

const std::vector<std::string>& ANFRAGEN() {
  static const std::vector<std::string> A = {
      "/api/belege",
      "/api/belege?status=PROCESSED&monat=2024-03",
      "/api/belege?partei=M%C3%BCller%20GmbH",
      "/api/belege?ordner=Bau",
      "/api/belege?bearbeitung=PAID&sortierung=partei",
      "/api/belege?sortierung=-brutto&offset=3&limit=5",
      "/api/belege?q=toner",
      "/api/belege?q=kabel&art=scan",
      "/api/belege?nur_ids=1&status=FAILED",
      "/api/suche?q=toner",
      "/api/suche?q=M%C3%BCl",
      "/api/belege/2",
      "/api/belege/5",
  };
  return A;
}

std::string antwort(const Server& s, const std::string& pfad) {
  auto a = test::http_get(s.url(pfad));
  EXPECT_EQ(a.status, 200) << pfad << " " << a.body;
  return a.body;
}

// The text with every mention of a folder replaced by one mark.
std::string ohne(std::string text, const fs::path& ordner) {
  const auto name = ordner.string();
  for (auto i = text.find(name); i != std::string::npos; i = text.find(name, i)) text.replace(i, name.size(), "<daten>");
  return text;
}

// The data folder copied whole, as a fresh server finds it.
void kopieren(const fs::path& dir, const fs::path& kopie) {
  {
    auto c = db::connect(config::load_settings(dir).db_path());
    c.execute("PRAGMA wal_checkpoint(FULL)");
  }
  fs::copy(dir, kopie, fs::copy_options::recursive);
  fs::remove(kopie / "database" / "fendrel.sqlite-shm");
}

TEST(ListeGleich, AnswersAfterEachChangeAreThoseOfAFreshRead) {
  test::TempDir dir, kopien;
  util::write_atomic(dir / "config.toml", KONFIG);
  bestand_anlegen(dir.path());
  Server warm(dir.path());
  for (const auto& a : ANFRAGEN()) antwort(warm, a);  // everything kept once

  auto schreiben = [&](const std::string& sql) {
    auto c = db::connect(config::load_settings(dir.path()).db_path());
    c.execute(sql);
    c.commit();
  };
  struct Aenderung {
    std::string was;
    std::function<void()> tun;
  };
  const std::vector<Aenderung> aenderungen = {
      {"status of one", [&] { warm.post_json("/api/belege/3/bearbeitung", {{"wert", "DONE"}}); }},
      {"bulk status", [&] { warm.post_json("/api/belege/sammelaktion", {{"aktion", "SUBMITTED"}, {"ids", {1, 2, 6}}}); }},
      {"trash", [&] { warm.post_json("/api/belege/sammelaktion", {{"aktion", "loeschen"}, {"ids", {1, 5, 9}}}); }},
      {"move", [&] { warm.post_json("/api/belege/verschieben", {{"ids", {2, 3}}, {"ziel", "Bau/Dach"}}); }},
      {"another connection", [&] { schreiben("UPDATE extractions SET customer = 'Aaa Neu' WHERE document_id = 12"); }},
      {"restore by sql", [&] { schreiben("UPDATE documents SET deleted_at = NULL WHERE id = 8"); }},
      {"pin by sql", [&] { schreiben("UPDATE documents SET ablage_ordner = 'Fest/Neu' WHERE id = 11"); }},
      {"new document", [&] {
         schreiben("INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, "
                   "status, source) VALUES (99, 'sha99', 'neu.pdf', 'dokumente/Neu/neu.pdf', '/q', 1, 'm', 'PENDING', "
                   "'ordner')");
       }},
      {"delete by sql", [&] { schreiben("DELETE FROM documents WHERE id = 16"); }},
  };
  int n = 0;
  for (const auto& aenderung : aenderungen) {
    SCOPED_TRACE(aenderung.was);
    aenderung.tun();
    // the same data under another path: nothing of the warm server's is kept for it
    const auto kopie = kopien / std::to_string(++n);
    kopieren(dir.path(), kopie);
    Server frisch(kopie);
    for (const auto& a : ANFRAGEN()) {
      // the document page names its data folder; all else must agree
      EXPECT_EQ(ohne(antwort(warm, a), dir.path()), ohne(antwort(frisch, a), kopie)) << a;
    }
    auto c = db::connect(config::load_settings(dir.path()).db_path());
    EXPECT_EQ(db::distinct_parties(c, 200), parteien_gescannt(c));
    EXPECT_EQ(filing::counts_by_folder(c), ordner_gescannt(c));
    const auto saetze = db::distinct_vat_rates(c);
    EXPECT_EQ(std::set<std::string>(saetze.begin(), saetze.end()), saetze_gescannt(c));
    EXPECT_EQ(saetze.size(), saetze_gescannt(c).size());
  }
}

// Only the first names in byte order are listed, however many there are.
TEST(ListeGleich, PartyListStopsAtItsBoundInByteOrder) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", KONFIG);
  auto conn = db::connect(config::load_settings(dir.path()).db_path());
  migrationsdienste::migrate(conn);
  for (int i = 0; i < 300; ++i) {
    conn.execute("INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, "
                 "status, deleted_at) VALUES (?, ?, 'x.pdf', 'dokumente/x.pdf', '/q', 1, 'm', 'PROCESSED', ?)",
                 {db::Wert(i + 1), db::Wert("s" + std::to_string(i)),
                  i % 7 == 0 ? db::Wert("2024-01-01") : db::Wert(nullptr)});
    conn.execute("INSERT INTO extractions (document_id, document_type, confidence, supplier, customer) VALUES (?, "
                 "'RECEIPT', 0.9, ?, ?)",
                 {db::Wert(i + 1), db::Wert("L" + std::to_string(i % 150)), db::Wert("K" + std::to_string(300 - i))});
  }
  conn.commit();
  const auto liste = db::distinct_parties(conn, 200);
  EXPECT_EQ(liste.size(), 200u);
  EXPECT_EQ(liste, parteien_gescannt(conn));
  EXPECT_EQ(db::distinct_parties(conn, 3), std::vector<std::string>(liste.begin(), liste.begin() + 3));
}

// A list kept for an older state reads again only the documents changed
// since: changes to items, to an extraction's currency or owner and an
// extraction removed must reach the filtered lists and their sums as a
// fresh read gives them.
TEST(ListeGleich, ItemAndExtractionChangesReachTheKeptListsAndTheirSums) {
  test::TempDir dir, kopien;
  util::write_atomic(dir / "config.toml", KONFIG);
  bestand_anlegen(dir.path());
  const std::vector<std::string> anfragen = {
      "/api/belege",          "/api/belege?position=Kabel", "/api/belege?satz=16",
      "/api/belege?satz=19",  "/api/belege?position_ab=5",  "/api/belege?sortierung=-brutto&limit=7",
      "/api/belege?typ=RECEIPT&sortierung=partei",
  };
  Server warm(dir.path());
  for (const auto& a : anfragen) antwort(warm, a);
  const std::vector<std::pair<std::string, std::string>> aenderungen = {
      {"item text", "UPDATE line_items SET description = 'Dübel' WHERE extraction_id = (SELECT id FROM extractions "
                    "WHERE document_id = 3)"},
      {"new item", "INSERT INTO line_items (extraction_id, position, description, vat_rate, net_amount_cents) SELECT id, "
                   "2, 'Kabel', '16', 900 FROM extractions WHERE document_id = 20"},
      {"item removed", "DELETE FROM line_items WHERE extraction_id = (SELECT id FROM extractions WHERE document_id = 12)"},
      {"currency", "UPDATE extractions SET currency = 'CHF' WHERE document_id IN (4, 25)"},
      {"extraction moved", "UPDATE extractions SET document_id = 11 WHERE document_id = 30"},
      {"extraction removed", "DELETE FROM extractions WHERE document_id = 26"},
  };
  int n = 0;
  for (const auto& [was, sql] : aenderungen) {
    SCOPED_TRACE(was);
    {
      auto c = db::connect(config::load_settings(dir.path()).db_path());
      c.execute(sql);
      c.commit();
    }
    const auto kopie = kopien / std::to_string(++n);
    kopieren(dir.path(), kopie);
    Server frisch(kopie);
    for (const auto& a : anfragen) EXPECT_EQ(antwort(warm, a), antwort(frisch, a)) << a;
  }
}

// The journal of changed documents names each changed document once, from
// any of its rows; it answers nothing where it cannot be trusted: older notes
// dropped, too many changes, or a trigger missing.
TEST(ListeGleich, TheJournalNamesChangedDocumentsOrNothing) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", KONFIG);
  bestand_anlegen(dir.path());
  auto c = db::connect(config::load_settings(dir.path()).db_path());
  const auto stand = db::aenderungen_stand(c);
  ASSERT_TRUE(stand);
  EXPECT_GT(*stand, 0);
  c.execute("UPDATE documents SET workflow_status = 'DONE' WHERE id = 2");
  c.execute("UPDATE extractions SET supplier = 'Neu' WHERE document_id = 4");
  c.execute("UPDATE line_items SET description = 'Neu' WHERE extraction_id = (SELECT id FROM extractions WHERE "
            "document_id = 12)");
  c.execute("UPDATE documents SET status = 'FAILED' WHERE id = 2");
  c.commit();
  auto geaendert = db::geaenderte_dokumente(c, *stand, 10);
  ASSERT_TRUE(geaendert);
  std::sort(geaendert->begin(), geaendert->end());
  EXPECT_EQ(*geaendert, (std::vector<std::int64_t>{2, 4, 12}));
  EXPECT_FALSE(db::geaenderte_dokumente(c, *stand, 2));  // more than asked for
  EXPECT_EQ(db::geaenderte_dokumente(c, *db::aenderungen_stand(c), 10), std::vector<std::int64_t>{});

  // the oldest notes are dropped once many came after them
  c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70000) "
            "INSERT INTO dok_aenderungen (document_id) SELECT 1 FROM n");
  c.commit();
  EXPECT_FALSE(db::geaenderte_dokumente(c, *stand, 100000));
  EXPECT_TRUE(db::geaenderte_dokumente(c, *db::aenderungen_stand(c) - 10, 10));

  c.execute("DROP TRIGGER dok_aenderung_position_neu");
  c.commit();
  EXPECT_FALSE(db::aenderungen_stand(c));
  EXPECT_FALSE(db::geaenderte_dokumente(c, *stand, 10));
}

// The kinds and folder counts the filter bar carries forward from the
// documents changed since its last read: after each change the same as a
// count of the whole stock, whichever column or row changed.
TEST(ListeGleich, KindAndFolderCountsCarriedForwardAreThoseOfAWholeCount) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", KONFIG);
  bestand_anlegen(dir.path());
  const auto db_pfad = config::load_settings(dir.path()).db_path();
  using Art = std::tuple<std::string, std::string, std::int64_t, std::int64_t>;
  auto arten = [](const std::vector<db::Zeile>& zeilen) {
    std::vector<Art> out;
    for (const auto& r : zeilen) out.emplace_back(r["wert"].as_text(), r["name"].as_text(), r["n"].as_int(), r["datiert"].as_int());
    return out;
  };
  {
    auto c = db::connect(db_pfad);
    filing::bestandszahlen(c);  // the state carried from
  }
  const std::vector<std::pair<std::string, std::string>> aenderungen = {
      {"kind changed", "UPDATE documents SET datei_art = 'dokument' WHERE id IN (4, 5)"},
      {"intake dated", "UPDATE documents SET aufgenommen = '2024-06-01 10:00:00' WHERE id IN (2, 4)"},
      {"kind emptied and removed", "UPDATE documents SET datei_art = CASE id WHEN 6 THEN '' ELSE NULL END WHERE id IN (6, 7)"},
      {"moved deeper", "UPDATE documents SET stored_path = 'dokumente/Neu/Tief/beleg10.pdf' WHERE id = 10"},
      {"pinned and released", "UPDATE documents SET ablage_ordner = CASE id WHEN 12 THEN 'Fest/Anders' ELSE NULL END "
                              "WHERE id IN (5, 12)"},
      {"trashed", "UPDATE documents SET deleted_at = '2024-06-02 10:00:00' WHERE id IN (3, 10)"},
      {"restored", "UPDATE documents SET deleted_at = NULL WHERE id = 8"},
      {"new document", "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, "
                       "status, source, datei_art, aufgenommen) VALUES (99, 'sha99', 'neu.pdf', 'dokumente/Neu/neu.pdf', "
                       "'/q', 1, 'm', 'PENDING', 'ordner', 'foto', '2024-06-03 10:00:00')"},
      {"deleted", "DELETE FROM documents WHERE id IN (20, 21)"},
      {"outside the store", "UPDATE documents SET stored_path = '/woanders/beleg30.pdf' WHERE id = 30"},
  };
  for (const auto& [was, sql] : aenderungen) {
    SCOPED_TRACE(was);
    auto c = db::connect(db_pfad);
    c.execute(sql);
    c.commit();
    const auto getragen = filing::bestandszahlen(c);
    EXPECT_EQ(getragen.ordner, filing::counts_by_folder(c));
    EXPECT_EQ(getragen.ordner, ordner_gescannt(c));
    EXPECT_EQ(arten(getragen.arten), arten(db::arten_mit_zahl(c)));
  }
}

}  // namespace
}  // namespace fendrel::api
