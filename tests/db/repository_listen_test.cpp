// The document list, its filters and search words, and the counts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "db/repo_fixture.hpp"

namespace fendrel::db {
namespace {

using testing::RepoTest;

std::vector<std::int64_t> ids(const std::vector<Zeile>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r["id"].as_int());
  return out;
}
using Ids = std::vector<std::int64_t>;

long long L(std::int64_t v) { return static_cast<long long>(v); }

TEST_F(RepoTest, SearchNeedsEveryWordAndSplitsCompoundsOnlyWhenNothingMatched) {
  auto drucker = beleg("kasse.jpg");
  save_ocr(conn, drucker, models::OcrResult{"Bon: DRUCKER und Patrone 19,99", "tesseract", 0.9, 1, {}});
  auto mueller = mit_extraktion("m.pdf", extraktion("Müller GmbH"));
  auto beide = mit_extraktion("b.pdf", extraktion("Schmidt"));
  save_ocr(conn, beide, models::OcrResult{"Rechnung Müller an Schmidt", "text-layer", 1.0, 1, {}});

  EXPECT_EQ(ids(list_documents(conn, {.search = "Druckerpatrone"})), Ids{drucker});
  EXPECT_EQ(ids(list_documents(conn, {.search = "MÜLLER"})), (Ids{beide, mueller}));
  EXPECT_EQ(ids(list_documents(conn, {.search = "müller schmidt"})), Ids{beide});
  EXPECT_EQ(ids(list_documents(conn, {.search = "Patrone Rechnung"})), Ids{});
  EXPECT_EQ(list_documents(conn, {.search = "?!"}).size(), 3u);  // no words: no condition
  // a short word that finds nothing is not split and not repeated
  EXPECT_EQ(ids(list_documents(conn, {.search = "Drucke Zange"})), Ids{});
  // wildcards of LIKE are no words
  EXPECT_EQ(ids(list_documents(conn, {.search = "%"})).size(), 3u);
}

TEST_F(RepoTest, SearchLooksAtNamesFoldersLineItemsCameraAndKinds) {
  auto foto = beleg("IMG_1.jpg", "dokumente/Urlaub/IMG_1.jpg");
  conn.execute("UPDATE documents SET datei_art = 'foto', kamera = 'Pixel 8' WHERE id = ?", {L(foto)});
  conn.commit();
  auto e = extraktion("Baumarkt");
  models::LineItem li;
  li.position = 1;
  li.description = "Schrauben";
  e.line_items.push_back(li);
  auto rechnung = mit_extraktion("r.pdf", e);

  EXPECT_EQ(ids(list_documents(conn, {.search = "urlaub"})), Ids{foto});
  EXPECT_EQ(ids(list_documents(conn, {.search = "pixel"})), Ids{foto});
  EXPECT_EQ(ids(list_documents(conn, {.search = "Fotos"})), Ids{foto});
  auto rows = list_documents(conn, {.search = "schrauben"});
  ASSERT_EQ(ids(rows), Ids{rechnung});
  EXPECT_EQ(rows[0]["treffer_position"].as_int(), 1);
  rows = list_documents(conn, {.search = "baumarkt"});
  EXPECT_EQ(rows[0]["treffer_position"].as_int(), 0);
  EXPECT_FALSE(list_documents(conn)[0].has("treffer_position"));
}

// The first rows and the number of all from one pass must be what the list
// and the count give: the same documents in the same order (undated last,
// the newer id first on the same date, odd date values in SQLite's order),
// whether the words are looked up in the index or tested on the rows.
TEST_F(RepoTest, FirstRowsWithCountAgreeWithListAndCount) {
  Ids alle;
  for (const char* datum : {"2024-03-05", "2023-01-01", "2024-03-05", "2024-12-31"})
    alle.push_back(mit_extraktion(std::string("rechnung_") + datum + "_" + std::to_string(alle.size()) + ".pdf",
                                  extraktion("Druckhaus Süd", datum)));
  alle.push_back(mit_extraktion("rechnung_leer.pdf", extraktion("Druckhaus Nord", "")));  // no date
  alle.push_back(beleg("rechnung_ohne.pdf"));                                      // no extraction
  auto klumpen = mit_extraktion("rechnung_blob.pdf", extraktion("Kiosk"));
  auto text = mit_extraktion("rechnung_text.pdf", extraktion("Kiosk"));
  conn.execute("UPDATE extractions SET document_date = CAST('2020' AS BLOB) WHERE document_id = ?", {L(klumpen)});
  conn.execute("UPDATE extractions SET document_date = '' WHERE document_id = ?", {L(text)});
  auto weg = mit_extraktion("rechnung_weg.pdf", extraktion("Druckhaus Süd", "2025-01-01"));
  conn.execute("UPDATE documents SET deleted_at = '2024-06-01T00:00:00' WHERE id = ?", {L(weg)});
  save_ocr(conn, alle[1], models::OcrResult{"Drucker und Patrone", "tesseract", 0.9, 1, {}});
  conn.commit();

  struct Fall {
    const char* suche;
    int grenze;
  };
  const Fall faelle[] = {{"rechnung", 3}, {"rechnung", 8}, {"rechnung", 100}, {"druckhaus", 2}, {"DRUCKHAUS süd", 8},
                         {"Druckerpatrone", 8}, {"nichts", 8}, {"pdf ki", 1}, {"?!", 4}};
  auto pruefen = [&](Connection& k, const std::string& wie) {
    for (const auto& f : faelle) {
      const Filter filter{.search = f.suche, .limit = f.grenze};
      const auto seite = documents_with_count(k, filter);
      EXPECT_EQ(ids(seite.zeilen), ids(list_documents(k, filter))) << wie << ": " << f.suche << " " << f.grenze;
      EXPECT_EQ(seite.gesamt, count_documents(k, filter)) << wie << ": " << f.suche;
    }
  };
  pruefen(conn, "index");
  // the odd dates come where SQLite puts them: a blob after all text, '' before every date
  EXPECT_EQ(ids(documents_with_count(conn, {.search = "rechnung", .limit = 8}).zeilen),
            (Ids{klumpen, alle[3], alle[2], alle[0], alle[1], text, alle[5], alle[4]}));
  EXPECT_EQ(documents_with_count(conn, {.search = "rechnung", .limit = 2}).gesamt, 8);

  conn.execute("INSERT OR IGNORE INTO dok_suche_offen SELECT id FROM documents");
  conn.commit();
  auto lesend = connect_readonly(dir / "fendrel.sqlite");
  pruefen(lesend, "marked, read-only");
}

// With more matches than rows wanted, the first rows are found by walking
// the extractions from the newest date down: it must skip documents the
// words miss and trashed ones, take each date whole (the newer id first),
// give the odd date values their place, and after the dated extractions put
// the undated documents and those without an extraction by id; a walk that
// finds too few in its steps hands over to sorting. Every limit must give
// the list's own first rows and the count.
TEST_F(RepoTest, FirstRowsByTheNewestDatesAgreeWithTheSortedList) {
  const char* const daten[] = {"2024-03-05", "2023-01-01", "2024-12-31", "2024-03-05"};
  for (int i = 0; i < 12; ++i) {
    mit_extraktion("rechnung_" + std::to_string(i) + ".pdf", extraktion("Druckhaus Süd", daten[i % 4]));
    if (i % 4 == 1) beleg("rechnung_ohne_" + std::to_string(i) + ".pdf");  // no extraction
    if (i % 5 == 2) mit_extraktion("rechnung_leer_" + std::to_string(i) + ".pdf", extraktion("Kiosk", ""));
  }
  for (const char* datum : {"2025-01-01", "2025-02-01", "2024-03-05"})
    mit_extraktion(std::string("quittung_") + datum + ".pdf", extraktion("Kiosk", datum));
  auto weg = mit_extraktion("rechnung_weg.pdf", extraktion("Druckhaus Süd", "2025-06-01"));
  conn.execute("UPDATE documents SET deleted_at = '2025-06-02T00:00:00' WHERE id = ?", {L(weg)});
  auto odd = [&](const std::string& name, const char* sql) {
    auto id = mit_extraktion(name, extraktion("Druckhaus Nord"));
    conn.execute(std::string("UPDATE extractions SET document_date = ") + sql + " WHERE document_id = ?", {L(id)});
  };
  odd("rechnung_blob.pdf", "CAST('2020' AS BLOB)");
  odd("rechnung_text.pdf", "''");
  odd("rechnung_zahl.pdf", "2021");
  conn.commit();

  auto pruefen = [&](Connection& k, const std::string& wie) {
    for (const char* suche : {"rechnung", "pdf", "druckhaus", "rechnung pdf"}) {
      const auto n = count_documents(k, {.search = suche});
      ASSERT_GT(n, 8) << suche;
      for (int grenze = 1; grenze <= n + 1; ++grenze) {
        const Filter filter{.search = suche, .limit = grenze};
        const auto seite = documents_with_count(k, filter);
        EXPECT_EQ(ids(seite.zeilen), ids(list_documents(k, filter))) << wie << ": " << suche << " " << grenze;
        EXPECT_EQ(seite.gesamt, n) << wie << ": " << suche << " " << grenze;
      }
    }
  };
  pruefen(conn, "index");
  conn.execute("INSERT OR IGNORE INTO dok_suche_offen SELECT id FROM documents WHERE id % 3 = 0");
  conn.commit();
  auto lesend = connect_readonly(dir / "fendrel.sqlite");
  pruefen(lesend, "partly marked, read-only");
}

TEST_F(RepoTest, ListFiltersAndOrder) {
  auto alt = mit_extraktion("alt.pdf", extraktion("A", "2024-12-31", "50"));
  auto neu = mit_extraktion("neu.pdf", extraktion("B", "2025-02-01", "200"));
  auto ohne = mit_extraktion("ohne.pdf", extraktion("C", "", "10"));
  auto nichts = beleg("nichts.pdf");
  conn.execute("INSERT INTO personen (id, name) VALUES (3, 'P')");
  conn.execute("UPDATE extractions SET person_id = 3 WHERE document_id = ?", {L(neu)});
  conn.execute("UPDATE extractions SET payment_date = '2025-01-01' WHERE document_id = ?", {L(alt)});
  conn.execute("UPDATE documents SET kategorie = 'UNTERLAGE', workflow_status = 'PAID', nutzung = 'privat' WHERE id = ?",
               {L(ohne)});
  conn.commit();

  // dated newest first, undated last, then id descending
  EXPECT_EQ(ids(list_documents(conn)), (Ids{neu, alt, nichts, ohne}));
  EXPECT_EQ(ids(list_documents(conn, {.ab = "2025-01-01"})), (Ids{neu, nichts, ohne}));
  EXPECT_EQ(ids(list_documents(conn, {.year = 2024})), Ids{alt});
  EXPECT_EQ(ids(list_documents(conn, {.month = "2025-02"})), Ids{neu});
  EXPECT_EQ(ids(list_documents(conn, {.kategorie = "BELEG"})), (Ids{neu, alt, nichts}));
  EXPECT_EQ(ids(list_documents(conn, {.kategorie = "UNTERLAGE"})), Ids{ohne});
  EXPECT_EQ(ids(list_documents(conn, {.kategorie = "quatsch"})).size(), 4u);
  EXPECT_EQ(ids(list_documents(conn, {.person = "ohne"})), (Ids{alt, nichts, ohne}));
  EXPECT_EQ(ids(list_documents(conn, {.person = "3"})), Ids{neu});
  EXPECT_EQ(ids(list_documents(conn, {.person = "abc"})).size(), 4u);
  EXPECT_EQ(ids(list_documents(conn, {.unpaid = true})), (Ids{neu, ohne}));
  EXPECT_EQ(ids(list_documents(conn, {.min_amount_cents = 5000})), (Ids{neu, alt}));
  EXPECT_EQ(ids(list_documents(conn, {.workflow = "PAID", .nutzung = "privat"})), Ids{ohne});
  EXPECT_EQ(ids(list_documents(conn, {.status = "PENDING", .limit = 2})), (Ids{neu, alt}));
  EXPECT_EQ(ids(list_documents(conn, {.party = "B"})), Ids{neu});
  EXPECT_EQ(ids(list_documents(conn, {.datei_art = " , "})), Ids{});
}

TEST_F(RepoTest, ListFiltersOnKindsTagsLineItemsAndDuplicates) {
  auto e = extraktion("A");
  e.vat_rate = "19";
  models::LineItem li;
  li.position = 1;
  li.description = "Druckerpapier";
  li.net_amount = util::Decimal::from_string("30");
  li.vat_rate = "7";
  e.line_items.push_back(li);
  auto a = mit_extraktion("a.pdf", e);
  auto b = mit_extraktion("b.pdf", extraktion("B"));
  auto c = beleg("c.jpg");
  conn.execute("UPDATE documents SET datei_art = 'foto', aufgenommen = '2024-05-06' WHERE id = ?", {L(c)});
  conn.execute("UPDATE documents SET datei_art = 'scan' WHERE id = ?", {L(b)});
  conn.execute("INSERT INTO tags (id, name) VALUES (1, 'Steuer')");
  conn.execute("INSERT INTO document_tags (document_id, tag_id) VALUES (?, 1)", {L(b)});
  conn.execute("UPDATE documents SET duplicate_of = ? WHERE id = ?", {L(a), L(b)});
  conn.commit();

  EXPECT_EQ(ids(list_documents(conn, {.datei_art = "foto, scan"})), (Ids{b, c}));
  EXPECT_EQ(ids(list_documents(conn, {.aufgenommen = "2024-05"})), Ids{c});
  EXPECT_EQ(ids(list_documents(conn, {.position_text = "PAPIER"})), Ids{a});
  EXPECT_EQ(ids(list_documents(conn, {.position_min_cents = 3000})), Ids{a});
  EXPECT_EQ(ids(list_documents(conn, {.vat_rate = "7"})), Ids{a});
  EXPECT_EQ(ids(list_documents(conn, {.vat_rate = "19"})), Ids{a});
  EXPECT_EQ(ids(list_documents(conn, {.tag = "STEUER"})), Ids{b});
  EXPECT_EQ(ids(list_documents(conn, {.duplicates = true})), Ids{b});
  soft_delete(conn, {a});
  EXPECT_EQ(ids(list_documents(conn, {.duplicates = true})), Ids{});  // the original is in the trash
}

TEST_F(RepoTest, FolderFilterWithAndWithoutSubfolders) {
  auto direkt = beleg("a.pdf", "dokumente/2024/a.pdf");
  auto unter = beleg("b.pdf", "dokumente/2024/05/b.pdf");
  auto anderes = beleg("c.pdf", "dokumente/2025/c.pdf");
  auto logisch = beleg("d.pdf", "/extern/d.pdf");
  auto logisch_unter = beleg("e.pdf", "/extern/e.pdf");
  conn.execute("UPDATE documents SET ablage_ordner = '2024' WHERE id = ?", {L(logisch)});
  conn.execute("UPDATE documents SET ablage_ordner = '2024/05' WHERE id = ?", {L(logisch_unter)});
  conn.commit();
  auto sortiert = [](Ids v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sortiert(ids(list_documents(conn, {.folder = "2024", .include_subfolders = false}))),
            (Ids{direkt, logisch}));
  EXPECT_EQ(sortiert(ids(list_documents(conn, {.folder = "2024"}))), (Ids{direkt, unter, logisch, logisch_unter}));
  EXPECT_EQ(sortiert(ids(list_documents(conn, {.folder = ""}))),
            (Ids{direkt, unter, anderes, logisch, logisch_unter}));
  EXPECT_EQ(ids(list_documents(conn, {.folder = "", .include_subfolders = false})), Ids{});
}

TEST_F(RepoTest, CountsReadActiveDocumentsOnly) {
  auto leer = status_counts(conn);
  EXPECT_EQ(leer, (std::map<std::string, std::int64_t>{
                      {"PENDING", 0}, {"PROCESSED", 0}, {"NEEDS_REVIEW", 0}, {"FAILED", 0}, {"TOTAL", 0}}));

  auto e = extraktion("Lieferant");
  e.customer = "Kunde";
  e.vat_rate = "19";
  models::LineItem li;
  li.position = 1;
  li.description = "Kabel";
  li.vat_rate = "7";
  e.line_items.push_back(li);
  auto a = mit_extraktion("a.pdf", e);
  auto b = mit_extraktion("b.pdf", extraktion("Weg", "", "1"));
  auto ohne_datum = mit_extraktion("c.pdf", extraktion("", "", "1"));
  conn.execute("UPDATE extractions SET supplier = '' WHERE document_id = ?", {L(ohne_datum)});
  auto nackt = beleg("d.jpg");
  conn.execute("UPDATE documents SET datei_art = 'foto', aufgenommen = '2024' WHERE id = ?", {L(nackt)});
  conn.execute("UPDATE documents SET datei_art = 'foto', status = 'FAILED', workflow_status = 'DONE' WHERE id = ?",
               {L(a)});
  conn.execute("UPDATE extractions SET status_marker = 'proforma', vat_rate = '21' WHERE document_id = ?", {L(b)});
  conn.commit();
  soft_delete(conn, {b});

  auto s = status_counts(conn);
  EXPECT_EQ(s["TOTAL"], 3);
  EXPECT_EQ(s["FAILED"], 1);
  EXPECT_EQ(s["PENDING"], 2);
  EXPECT_EQ(workflow_counts(conn), (std::map<std::string, std::int64_t>{{"DONE", 1}, {"OPEN", 2}}));
  EXPECT_EQ(distinct_vat_rates(conn), (std::vector<std::string>{"7", "19"}));
  EXPECT_EQ(distinct_parties(conn), (std::vector<std::string>{"Kunde", "Lieferant"}));
  EXPECT_EQ(distinct_parties(conn, 1), (std::vector<std::string>{"Kunde"}));
  auto arten = arten_mit_zahl(conn);
  ASSERT_EQ(arten.size(), 1u);
  EXPECT_EQ(arten[0]["wert"].as_text(), "foto");
  EXPECT_EQ(arten[0]["name"].as_text(), "Foto");
  EXPECT_EQ(arten[0]["n"].as_int(), 2);
  EXPECT_EQ(arten[0]["datiert"].as_int(), 1);
  EXPECT_EQ(unklar_zaehlung(conn),
            (std::map<std::string, std::int64_t>{{"ohne_aussteller", 1}, {"ohne_datum", 1}, {"ohne_extraktion", 1}}));
  EXPECT_TRUE(documents_with_marker(conn).empty());  // the marked one is in the trash
  restore(conn, {b});
  ASSERT_EQ(documents_with_marker(conn).size(), 1u);
  EXPECT_EQ(matching_line_items(conn, a, "KAB").size(), 1u);
  EXPECT_TRUE(matching_line_items(conn, a, "Stecker").empty());
}

TEST_F(RepoTest, DocumentsByIdsKeepTheGivenOrderAndIgnoreTheTrash) {
  auto a = mit_extraktion("a.pdf", extraktion("A"));
  auto b = beleg("b.pdf");
  auto c = mit_extraktion("c.pdf", extraktion("C"));
  soft_delete(conn, {c});
  auto rows = belege_nach_ids(conn, {c, a, 99, b});
  EXPECT_EQ(ids(rows), (Ids{c, a, b}));
  EXPECT_EQ(rows[0]["supplier"].as_text(), "C");
  EXPECT_TRUE(rows[2]["supplier"].is_null());
  EXPECT_TRUE(belege_nach_ids(conn, {}).empty());
  // every list of this group leaves the trashed one out
  EXPECT_EQ(ids(list_documents(conn)), (Ids{a, b}));
}

// A search over a large stock is read in parts on several connections at
// once: the same rows as the list (the split words too), parts beyond the
// first only when the words go through the index alone, and everything on
// the first connection when a document waits for refolding.
TEST_F(RepoTest, ListReadInPartsGivesTheRowsOfTheList) {
  const char* woerter[] = {"Müller", "Toner", "Überweisung", "Drucker", "Patrone", "Kabel", "xy"};
  for (int k = 0; k < 120; ++k) {
    const int id = 1 + k * 97;  // ids across more than one part's width
    std::string text;
    for (int w = 0; w < 4; ++w) text += std::string(woerter[(k * 5 + w * 3 + k / 7) % 7]) + " ";
    conn.execute("INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, "
                 "ocr_text, deleted_at) VALUES (?, ?, ?, ?, '/q', 1, 'm', ?, ?)",
                 {Wert(id), Wert("sha" + std::to_string(id)), Wert("d" + std::to_string(id) + ".pdf"),
                  Wert("dokumente/" + std::to_string(id % 3) + "/d.pdf"), Wert(text),
                  k % 17 == 5 ? Wert("2024-01-01") : Wert(nullptr)});
  }
  conn.commit();
  std::vector<Connection> weitere;
  for (int i = 0; i < 3; ++i) weitere.push_back(connect(dir / "fendrel.sqlite"));
  std::vector<Connection*> helfer;
  for (auto& c : weitere) helfer.push_back(&c);

  struct Ergebnis {
    std::set<std::int64_t> ids;
    std::set<std::size_t> teile;
  };
  // The ranges go to whichever thread is free, so on a loaded machine one
  // thread may take them all. Where parts are expected, the thread with the
  // first row holds back until another part has delivered one.
  auto lesen = [&](Connection& c, const std::string& suche, const std::vector<Connection*>& h,
                   bool teile_abwarten = false) {
    Ergebnis e;
    std::mutex m;
    std::condition_variable cv;
    bool gewartet = false;
    list_documents_lesen(c, {.search = suche}, "d.id", [&](std::size_t teil, Statement& st) {
      std::unique_lock g(m);
      EXPECT_TRUE(e.ids.insert(st.get_int(0)).second) << "row twice: " << st.get_int(0);
      e.teile.insert(teil);
      cv.notify_all();
      if (teile_abwarten && !gewartet) {
        gewartet = true;
        cv.wait_for(g, std::chrono::seconds(20), [&] { return e.teile.size() > 1; });
      }
    }, h);
    return e;
  };
  auto als_menge = [](const std::vector<Zeile>& rows) {
    std::set<std::int64_t> out;
    for (const auto& r : rows) out.insert(r["id"].as_int());
    return out;
  };
  struct Fall {
    std::string suche;
    bool in_teilen;
  };
  for (const auto& f : std::vector<Fall>{{"müller toner", true},
                                         {"ÜBERWEISUNG", true},
                                         {"druckerpatrone", true},  // found by its split words
                                         {"toner xy", false},       // a short word is tested on the rows
                                         {"nirgends", true}}) {
    const auto e = lesen(conn, f.suche, helfer, f.in_teilen);
    EXPECT_EQ(e.ids, als_menge(list_documents(conn, {.search = f.suche}))) << f.suche;
    EXPECT_FALSE(e.ids.empty() && f.suche != "nirgends") << f.suche;
    if (!f.in_teilen) {
      EXPECT_EQ(e.teile, std::set<std::size_t>{0}) << f.suche;
    } else if (!e.ids.empty()) {
      EXPECT_GT(e.teile.size(), 1u) << f.suche;
    }
    EXPECT_LE(e.teile.empty() ? 0 : *e.teile.rbegin(), helfer.size());
    EXPECT_EQ(lesen(conn, f.suche, {}).teile.size(), e.ids.empty() ? 0u : 1u);
  }
  for (auto* h : helfer) EXPECT_FALSE(h->in_transaction());

  // A helper inside a transaction of its own is left alone.
  weitere[0].begin();
  EXPECT_EQ(lesen(conn, "müller toner", helfer).ids, als_menge(list_documents(conn, {.search = "müller toner"})));
  EXPECT_TRUE(weitere[0].in_transaction());
  weitere[0].rollback();

  // A document waiting for refolding (a read-only connection cannot refold
  // it) is tested on its row: everything on the first connection.
  conn.execute("UPDATE documents SET ocr_text = 'Toner Müller neu' WHERE id = 1");
  conn.commit();
  auto lesend = connect_readonly(dir / "fendrel.sqlite");
  const auto e = lesen(lesend, "müller toner", helfer);
  EXPECT_EQ(e.teile, std::set<std::size_t>{0});
  EXPECT_TRUE(e.ids.count(1));
  EXPECT_EQ(e.ids, als_menge(list_documents(lesend, {.search = "müller toner"})));
}

}  // namespace
}  // namespace fendrel::db
