/*
 * Tests where a document's file ends up and what the database says afterwards. The fixture makes a
 * row with its file and recognised data; then file_document moves it by the scheme, datei_umlegen
 * and move_documents by hand, and in_papierkorb into the trash. The checks read the row anew and
 * hold it against disk and filing log, because these have to agree even when a step fails. The
 * remaining tests cover what chooses the place: folder names, layout, templates, sichte and the
 * supplier slugs.
 */
#include "fendrel/filing/filing.hpp"

#include <gtest/gtest.h>

#include "fendrel/filing/ablage.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/filing/zuordnungsregel.hpp"
#include "support/ablage_bestand.hpp"

namespace fendrel {
namespace {

namespace fs = std::filesystem;
using util::read_file;
using util::write_atomic;

const std::string TEXT(60, 'x');  // enough recognised text

// The migrated store of the shared fixture, with documents made to measure
// for filing: a chosen content, status and category, files also outside the store.
class Ablage : public test::AblageBestand {
 protected:
  // A document whose file lies at `stored_path` (relative or absolute).
  std::int64_t beleg(const std::string& stored_path, const std::string& inhalt = "PDF",
                     const std::string& status = "PROCESSED", std::optional<std::string> kategorie = {}) {
    // A relative path lies under the data folder and an absolute one is used as it stands, which
    // is how the tests put a file outside the store.
    fs::path p = fs::path(stored_path).is_absolute() ? fs::path(stored_path) : s.data_dir / stored_path;
    fs::create_directories(p.parent_path());
    write_atomic(p, inhalt);
    // The path goes into the hash along with the content, so documents sharing the default content
    // still get different hashes. For absolute paths the hash is replaced below by that of the
    // content alone.
    c().execute(
        "INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, status, "
        "ocr_text, kategorie) VALUES (?, ?, ?, ?, ?, '2026-08-15', ?, ?, ?)",
        {util::sha256_hex(inhalt + stored_path) , p.filename().string(), stored_path, "/quelle/" + p.filename().string(),
         static_cast<long long>(inhalt.size()), status, TEXT, db::Wert(kategorie)});
    auto id = c().last_insert_rowid();
    // The content hash is what the copy check compares against.
    if (fs::path(stored_path).is_absolute())
      c().execute("UPDATE documents SET sha256 = ? WHERE id = ?", {util::sha256_hex(inhalt), ll(id)});
    c().commit();
    return id;
  }

  // An empty optional is stored as NULL, which stands for a value that was not recognised. The
  // gross amount is fixed at 11900 cents, so an extraction made here has an amount.
  void extraktion(std::int64_t id, const std::string& typ, std::optional<std::string> datum,
                  std::optional<std::string> lieferant, std::optional<std::string> nummer = {},
                  std::optional<std::string> kunde = {}, std::optional<std::string> iban = {}) {
    c().execute(
        "INSERT INTO extractions (document_id, document_type, confidence, document_date, supplier, invoice_number, "
        "customer, iban, gross_amount_cents) VALUES (?, ?, 0.9, ?, ?, ?, ?, ?, 11900)",
        {ll(id), typ, db::Wert(datum), db::Wert(lieferant), db::Wert(nummer), db::Wert(kunde),
         db::Wert(iban)});
    c().commit();
  }

  // Reads the row afresh at each call, so a copy taken before a move keeps the old state. The id
  // must exist, because the result is dereferenced unchecked.
  db::Zeile zeile(std::int64_t id) {
    return *c().query_one("SELECT * FROM documents WHERE id = ?", {ll(id)});
  }
  // Works for absolute paths too: joining with an absolute right-hand side in std::filesystem
  // discards the left one.
  fs::path datei(std::int64_t id) { return s.data_dir / zeile(id)["stored_path"].as_text(); }
  std::int64_t logzeilen() { return c().scalar("SELECT count(*) FROM filing_log").as_int(); }
};

TEST_F(Ablage, ProcessedInvoiceLandsAtSchemePathWithSidecarsAndLog) {
  s.storage.set_struktur("unterlagen");
  auto id = beleg("dokumente/Eingang/1a2b3c4d_scan.pdf");
  // Both sidecars share the stem of the document. They have to move along and take its new name,
  // or they would no longer be found beside it.
  write_atomic(s.data_dir / "dokumente/Eingang/1a2b3c4d_scan.md", "# md\n");
  write_atomic(s.data_dir / "dokumente/Eingang/1a2b3c4d_scan.ocr.txt", "text\n");
  extraktion(id, "INCOMING_INVOICE", "2026-08-15", "Muster GmbH", "RE-1");

  auto ordner = filing::file_document(c(), s, id);
  ASSERT_TRUE(ordner);
  // The returned folder is relative to the store, while stored_path begins with dokumente/. The
  // date 2026-08-15 gives both the folders 2026/08_August and the front of the file name.
  EXPECT_EQ(*ordner, "Finanzen/Eingangsbelege/2026/08_August");
  const std::string ziel = "dokumente/Finanzen/Eingangsbelege/2026/08_August/2026-08-15_Muster-GmbH_RE-1.pdf";
  auto z = zeile(id);
  EXPECT_EQ(z["stored_path"].as_text(), ziel);
  EXPECT_EQ(z["file_name"].as_text(), "2026-08-15_Muster-GmbH_RE-1.pdf");
  // The path of origin keeps the old name, so the source can still be traced after the rename.
  EXPECT_EQ(z["original_path"].as_text(), "/quelle/1a2b3c4d_scan.pdf");
  EXPECT_EQ(z["folder_pinned"].as_int(), 0);
  EXPECT_FALSE(z["filed_at"].is_null());
  EXPECT_EQ(read_file(s.data_dir / ziel), "PDF");
  auto neu = s.data_dir / "dokumente/Finanzen/Eingangsbelege/2026/08_August";
  EXPECT_EQ(read_file(neu / "2026-08-15_Muster-GmbH_RE-1.md"), "# md\n");
  EXPECT_EQ(read_file(neu / "2026-08-15_Muster-GmbH_RE-1.ocr.txt"), "text\n");
  EXPECT_FALSE(fs::exists(s.data_dir / "dokumente/Eingang"));  // emptied folders go

  auto log = ablage::filing_history(c(), id);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].aktion, "verschoben");
  EXPECT_EQ(log[0].von, "dokumente/Eingang/1a2b3c4d_scan.pdf");
  EXPECT_EQ(log[0].nach, ziel);
  EXPECT_EQ(log[0].grund, "Ablageschema");
  // The supplier's short form was remembered while filing and is found again in another spelling
  // of upper and lower case.
  EXPECT_EQ(ablage::slug_lookup(c(), "muster gmbh"), "Muster-GmbH");

  EXPECT_FALSE(filing::file_document(c(), s, id));  // already there
  // A repeated call is no move: it returns nothing and writes no log line, so filing may be run
  // again at will.
  EXPECT_EQ(logzeilen(), 1);
  EXPECT_TRUE(filing::plan_moves(c(), s).empty());
}

TEST_F(Ablage, ManualMovePinsNotesAndIsNotUndone) {
  s.storage.set_struktur("unterlagen");
  auto id = beleg("dokumente/Eingang/scan.pdf");
  extraktion(id, "INCOMING_INVOICE", "2026-07-03", "Muster GmbH", "RE-9");
  ASSERT_TRUE(filing::file_document(c(), s, id));

  // Blanks and slashes around the folder are stripped, and the name given without an ending gets
  // that of the file.
  auto pfad = filing::datei_umlegen(c(), s, id, " /Finanzen/Eingangsbelege/2026/06_Juni/ ", "Juni-Rechnung");
  EXPECT_EQ(pfad, "dokumente/Finanzen/Eingangsbelege/2026/06_Juni/Juni-Rechnung.pdf");
  auto z = zeile(id);
  EXPECT_EQ(z["folder_pinned"].as_int(), 1);
  EXPECT_EQ(z["file_name"].as_text(), "Juni-Rechnung.pdf");
  EXPECT_TRUE(fs::exists(s.data_dir / pfad));
  auto log = ablage::filing_history(c(), id);
  // The newest entry comes first; the move by the scheme lies behind it. Folder and name changed
  // together, and that is logged as a move, not as a rename.
  EXPECT_EQ(log[0].aktion, "verschoben");
  EXPECT_EQ(log[0].grund, "von Hand");

  // The move by hand is also kept as an exception, with the document date and the folder the
  // scheme would have chosen: 2026-07-03 belongs to 07_Juli, the person chose 06_Juni.
  auto ausnahmen = zuordnungsregel::ausnahmen(s);
  ASSERT_EQ(ausnahmen.size(), 1u);
  EXPECT_EQ(ausnahmen[0], (zuordnungsregel::Ausnahme{"Juni-Rechnung.pdf", "Finanzen/Eingangsbelege/2026/06_Juni",
                                                     "2026-07-03",
                                                     "von Hand verschoben (Schema: "
                                                     "Finanzen/Eingangsbelege/2026/07_Juli)"}));
  auto journal = c().query_one("SELECT schluessel, wert_json FROM verbund_journal WHERE feld = 'ablage'");
  ASSERT_TRUE(journal);
  // The journal entry is keyed by the content hash and not by the row id, so it names the document
  // independently of this database's numbering.
  EXPECT_EQ((*journal)[0].as_text(), z["sha256"].as_text());
  auto wert = util::Json::parse((*journal)[1].as_text());
  EXPECT_EQ(wert["ordner"], "Finanzen/Eingangsbelege/2026/06_Juni");
  EXPECT_EQ(wert["name"], "Juni-Rechnung.pdf");
  EXPECT_EQ(wert["angeheftet"], true);

  // The pin makes the scheme leave the document alone, both when it is filed singly and when moves
  // are planned. Without it the next run would undo the person's choice.
  EXPECT_FALSE(filing::file_document(c(), s, id));
  EXPECT_EQ(zeile(id)["stored_path"].as_text(), pfad);
  EXPECT_TRUE(filing::plan_moves(c(), s).empty());

  // Handing it back to the scheme lets the plan move it home again.
  EXPECT_EQ(ablage::unpin_folder(c(), {id}), 1);
  auto plan = filing::plan_moves(c(), s);
  // The plan restores the name as well as the folder, since the name given by hand no longer
  // counts once the pin is gone. Applying it must not set the pin again.
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].nach, "Finanzen/Eingangsbelege/2026/07_Juli");
  EXPECT_EQ(plan[0].neuer_name, "2026-07-03_Muster-GmbH_RE-9.pdf");
  auto [n, fehler] = filing::apply_moves(c(), s, plan);
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(fehler.empty());
  EXPECT_EQ(zeile(id)["folder_pinned"].as_int(), 0);
}

TEST_F(Ablage, TrashMovesTheFileAndRestoreBringsItBack) {
  s.storage.set_struktur("unterlagen");
  auto id = beleg("dokumente/Eingang/a.pdf");
  extraktion(id, "INCOMING_INVOICE", "2026-08-15", "Muster GmbH", "RE-1");
  ASSERT_TRUE(filing::file_document(c(), s, id));
  // Read before the file goes into the trash, because the row then holds the trash path and
  // restoring has to lead back to this one.
  const std::string heim = zeile(id)["stored_path"].as_text();
  auto fehlt = beleg("dokumente/Eingang/weg.pdf");
  fs::remove(datei(fehlt));

  auto [n, fehler] = filing::in_papierkorb(c(), s, {id, fehlt, 999});
  // Three ids, three outcomes: one file is moved, one document has lost its file and gives a
  // message, and the unknown id 999 gives none.
  EXPECT_EQ(n, 1);
  ASSERT_EQ(fehler.size(), 1u);
  EXPECT_EQ(fehler[0], "weg.pdf: Datei fehlt im Store: dokumente/Eingang/weg.pdf");
  EXPECT_EQ(zeile(id)["stored_path"].as_text(), "dokumente/_zum_loeschen/2026-08-15_Muster-GmbH_RE-1.pdf");
  EXPECT_TRUE(fs::exists(datei(id)));
  EXPECT_FALSE(zeile(id)["deleted_at"].is_null());
  EXPECT_FALSE(zeile(fehlt)["deleted_at"].is_null());  // the database decides, the file stayed behind
  // The document is pinned while it lies in the trash, so the scheme does not fetch it out.
  // Restoring brings back the unpinned state it had before.
  EXPECT_EQ(zeile(id)["folder_pinned"].as_int(), 1);
  EXPECT_EQ(ablage::filing_history(c(), id)[0].aktion, "papierkorb");
  // A document in the trash cannot be moved by hand; it has to be restored first.
  EXPECT_THROW(filing::datei_umlegen(c(), s, id, "x", "a.pdf"), filing::FilingError);

  EXPECT_EQ(filing::wiederherstellen(c(), s, {id}), 1);
  EXPECT_EQ(zeile(id)["stored_path"].as_text(), heim);
  EXPECT_TRUE(fs::exists(s.data_dir / heim));
  EXPECT_TRUE(zeile(id)["deleted_at"].is_null());
  EXPECT_EQ(zeile(id)["folder_pinned"].as_int(), 0);
  EXPECT_EQ(ablage::filing_history(c(), id)[0].grund, "wiederhergestellt");
  EXPECT_EQ(c().scalar("SELECT count(*) FROM verbund_vermerke").as_int(), 3);
}

TEST_F(Ablage, FailedMovesLeaveFileAndDatabaseAsTheyWere) {
  s.storage.set_struktur("unterlagen");
  auto id = beleg("dokumente/Eingang/a.pdf");
  write_atomic(s.data_dir / "dokumente/Eingang/a.md", "md");
  beleg("dokumente/Privat/b.pdf");
  const auto vorher = zeile(id)["stored_path"].as_text();

  // Target not writable: a file stands where the folder would be.
  write_atomic(s.data_dir / "dokumente/Blockiert", "x");
  auto r = filing::move_documents(c(), s, {id}, "Blockiert/Unten");
  // A file system error on one document is collected in the result and not thrown, so the rest of
  // a batch can go on.
  EXPECT_EQ(r.verschoben, 0);
  ASSERT_EQ(r.fehler.size(), 1u);
  EXPECT_TRUE(r.fehler[0].starts_with("a.pdf: "));

  // Name taken: a manual rename never overwrites.
  try {
    // FAIL stands behind the call so that the test does not pass when nothing is thrown. The try
    // block is used because the wording of the message is checked as well.
    filing::datei_umlegen(c(), s, id, "Privat", "b.pdf");
    FAIL();
  } catch (const filing::FilingError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Dort liegt schon eine Datei mit dem Namen b.pdf. fendrel überschreibt nichts; bitte einen anderen "
              "Namen wählen.");
  }

  // The database step fails after the file moved: the file goes back.
  c().execute(
      "CREATE TEMP TRIGGER kaputt BEFORE UPDATE OF stored_path ON documents BEGIN SELECT RAISE(ABORT, 'kaputt'); END");
  // A database error leaves the function as an exception, even from the batch, unlike the file
  // error above. The trigger fires when stored_path is updated, and being temporary it exists on
  // this connection alone.
  EXPECT_THROW(filing::move_documents(c(), s, {id}, "Neu/Tief"), db::DbFehler);
  EXPECT_THROW(filing::datei_umlegen(c(), s, id, "Neu", "c.pdf"), db::DbFehler);

  EXPECT_EQ(zeile(id)["stored_path"].as_text(), vorher);
  EXPECT_EQ(zeile(id)["file_name"].as_text(), "a.pdf");
  EXPECT_EQ(zeile(id)["folder_pinned"].as_int(), 0);
  EXPECT_EQ(read_file(s.data_dir / vorher), "PDF");
  EXPECT_EQ(read_file(s.data_dir / "dokumente/Eingang/a.md"), "md");
  // Folders belonging to the failed moves must not remain either, or empty ones would show up in
  // the folder tree.
  EXPECT_FALSE(fs::exists(s.data_dir / "dokumente/Neu"));
  EXPECT_FALSE(fs::exists(s.data_dir / "dokumente/Privat/a.pdf"));
  EXPECT_EQ(read_file(s.data_dir / "dokumente/Privat/b.pdf"), "PDF");
  // Neither log nor journal may report a move that was taken back.
  EXPECT_EQ(logzeilen(), 0);
  EXPECT_EQ(c().scalar("SELECT count(*) FROM verbund_journal").as_int(), 0);
}

TEST_F(Ablage, CollisionsGetNumbersAndRenamesFollowTheRules) {
  s.storage.set_struktur("unterlagen");
  std::vector<std::int64_t> ids;
  for (const char* n : {"x1.pdf", "x2.pdf", "x3.pdf"}) {
    // The file name serves as content, so these are three different documents. Their recognised
    // data are equal, so the scheme wants the same name for all three.
    ids.push_back(beleg(std::string("dokumente/Eingang/") + n, n));
    extraktion(ids.back(), "INCOMING_INVOICE", "2026-08-15", "Muster GmbH", "RE-1");
  }
  for (auto id : ids) ASSERT_TRUE(filing::file_document(c(), s, id));
  EXPECT_EQ(zeile(ids[0])["file_name"].as_text(), "2026-08-15_Muster-GmbH_RE-1.pdf");
  EXPECT_EQ(zeile(ids[1])["file_name"].as_text(), "2026-08-15_Muster-GmbH_RE-1 (2).pdf");
  EXPECT_EQ(zeile(ids[2])["file_name"].as_text(), "2026-08-15_Muster-GmbH_RE-1 (3).pdf");
  auto zweiter = zeile(ids[1])["stored_path"].as_text();
  // Filing the second one again must keep its (2). Its own file counts as its place; otherwise it
  // would find the plain name and (2) taken and move on to a further number.
  filing::file_document(c(), s, ids[1]);
  EXPECT_EQ(zeile(ids[1])["stored_path"].as_text(), zweiter);

  // Manual renames: same name, no extension, other extension.
  auto id = beleg("dokumente/Privat/a.pdf");
  // The same place and name is no collision with itself, so the check that refuses taken names
  // must leave out the document's own file.
  EXPECT_EQ(filing::datei_umlegen(c(), s, id, "Privat", "a.pdf"), "dokumente/Privat/a.pdf");
  EXPECT_EQ(filing::datei_umlegen(c(), s, id, "Privat", "b"), "dokumente/Privat/b.pdf");
  // The folder stayed the same and the name changed, which is logged as a rename.
  EXPECT_EQ(ablage::filing_history(c(), id)[0].aktion, "umbenannt");
  try {
    filing::datei_umlegen(c(), s, id, "Privat", "b.txt");
    FAIL();
  } catch (const filing::FilingError& e) {
    EXPECT_EQ(std::string(e.what()), "Die Endung .pdf bleibt. Mit einer anderen öffnet sich die Datei nicht mehr.");
  }
  // A name must be a plain file name: one with a path in it could lead out of the chosen folder,
  // and one of blanks leaves nothing to use.
  EXPECT_THROW(filing::datei_umlegen(c(), s, id, "Privat", "../b.pdf"), filing::FilingError);
  EXPECT_THROW(filing::datei_umlegen(c(), s, id, "Privat", "  "), filing::FilingError);

  // Batch: already there, missing ids, issued invoices.
  auto r = filing::move_documents(c(), s, {id, 4242}, "Privat");
  // The document is counted as already there and not as moved, while the unknown id gives a
  // message, unlike in the trash function.
  EXPECT_EQ(r.schon_da, 1);
  EXPECT_EQ(r.fehler, std::vector<std::string>{"#4242: nicht gefunden"});
  auto rechnung = beleg("dokumente/Privat/r.pdf");
  c().execute("UPDATE documents SET source = 'rechnung' WHERE id = ?", {ll(rechnung)});
  c().commit();
  r = filing::move_documents(c(), s, {rechnung, id}, "Kunden");
  // The refused invoice does not hold up the other document in the same batch.
  EXPECT_EQ(r.verschoben, 1);
  EXPECT_EQ(r.fehler, std::vector<std::string>{"r.pdf: Eine gestellte Rechnung bleibt an ihrem Ort."});
}

TEST_F(Ablage, FolderNamesFromAPersonStayInsideTheStore) {
  fs::create_directories(s.store_dir());
  // The parts . and .. are dropped and not resolved, so a/../../b becomes a/b and does not climb.
  // A lone slash or blanks mean the store itself. A slash always separates folders here, even
  // inside a company name, and the colon is replaced by an underscore.
  struct Fall {
    std::string ein, aus;
  } faelle[] = {{"../x", "x"}, {"a/./b", "a/b"}, {"/", ""}, {"  ", ""}, {"a/../../b", "a/b"}, {"A/B GmbH", "A/B GmbH"},
                {"x:y", "x_y"}};
  for (const auto& f : faelle) EXPECT_EQ(filing::validate_folder(s, f.ein), f.aus) << f.ein;
  // Here something was typed but nothing usable remains. That is refused, so the document does not
  // land in the root unnoticed.
  EXPECT_THROW(filing::validate_folder(s, "/../.."), filing::FilingError);

  // A link inside the store that points out of it is refused before any move.
  test::TempDir draussen;
  // The text of this path looks harmless, so comparing strings is not enough: the link has to be
  // followed before the place can be judged.
  fs::create_directory_symlink(draussen.path(), s.store_dir() / "raus");
  try {
    filing::validate_folder(s, "raus/tief");
    FAIL();
  } catch (const filing::FilingError& e) {
    EXPECT_EQ(std::string(e.what()), "Ordner läge außerhalb des Dokumentordners.");
  }
  auto id = beleg("dokumente/_eingang/a.pdf");
  // A bad target folder stops the whole batch with an exception, since it concerns all of its
  // documents and not a single one.
  EXPECT_THROW(filing::move_documents(c(), s, {id}, "raus"), filing::FilingError);
  EXPECT_THROW(filing::datei_umlegen(c(), s, id, "raus/x", "a.pdf"), filing::FilingError);
  EXPECT_TRUE(fs::is_empty(draussen.path()));

  EXPECT_EQ(filing::create_folder(s, "Neu/Unter"), "Neu/Unter");
  EXPECT_THROW(filing::create_folder(s, "/"), filing::FilingError);
  EXPECT_THROW(filing::delete_folder(s, "Neu"), filing::FilingError);  // not empty
  // The inner folder goes first, since a folder that still holds something is refused.
  filing::delete_folder(s, "Neu/Unter");
  EXPECT_FALSE(fs::exists(s.store_dir() / "Neu/Unter"));
  EXPECT_THROW(filing::delete_folder(s, "Gibtsnicht"), filing::FilingError);
}

TEST_F(Ablage, LayoutDecisionAndInbox) {
  auto marker = s.store_dir() / ".fendrel-ablage";
  // Without a connection the layout is only worked out. The call with one also writes the decision
  // into the marker file, so the first question alone leaves no trace on disk.
  EXPECT_EQ(filing::struktur(s), "unterlagen");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(filing::struktur(s, &c()), "unterlagen");
  EXPECT_EQ(read_file(marker), "unterlagen\n");
  EXPECT_EQ(filing::eingang(s, &c()), "Eingang");
  s.storage.set_inbox_folder("Post");
  EXPECT_EQ(filing::eingang(s, &c()), "Post");
  s.storage.set_inbox_folder("/Post/");  // the slashes go, the folder stays
  EXPECT_EQ(filing::eingang(s, &c()), "Post");
  s.storage.set_inbox_folder("Post/Neu");
  EXPECT_EQ(filing::eingang(s, &c()), "Post/Neu");

  // The marker is removed so that the layout is decided anew, this time from the folders found:
  // _sonstige points to the classic layout.
  fs::remove(marker);
  fs::create_directories(s.store_dir() / "_sonstige");
  EXPECT_EQ(filing::struktur(s, &c()), "klassisch");
  EXPECT_EQ(read_file(marker), "klassisch\n");
  s.storage.set_inbox_folder("_eingang");
  EXPECT_EQ(filing::eingang(s, &c()), "_eingang");
  // A layout set by hand wins over the marker, which still says klassisch at this point.
  s.storage.set_struktur("unterlagen");
  EXPECT_EQ(filing::struktur(s, &c()), "unterlagen");
}

TEST_F(Ablage, SchemeFoldersKlassischAndTemplates) {
  s.storage.set_struktur("klassisch");
  auto id = beleg("dokumente/_eingang/a.pdf");
  models::DocumentRecord doc = *filing::lade_beleg(c(), id);
  models::ExtractionRecord ext;
  ext.document_type = models::DocumentType::INCOMING_INVOICE;
  ext.document_date = models::parse_iso_date("2026-08-15");
  ext.gross_amount = util::Decimal(10);
  EXPECT_EQ(filing::scheme_folder(s, doc, &ext, {}, true), "10_Buchhaltung/11_Belege_Eingang/2026/08_August");
  // A date before 2000 is not believed, so the document goes to the unclear ones although its type
  // is known.
  ext.document_date = models::parse_iso_date("1999-12-31");
  EXPECT_EQ(filing::scheme_folder(s, doc, &ext, {}, true), "_unklar");
  // The row came from the fixture as PROCESSED, so having neither extraction nor text means that
  // reading failed. The same lack with PENDING below means that it has not been read yet and stays
  // in the inbox.
  EXPECT_EQ(filing::scheme_folder(s, doc, nullptr, {}, false), "_nicht_lesbar");
  doc.status = models::DocumentStatus::PENDING;
  EXPECT_EQ(filing::scheme_folder(s, doc, nullptr, {}, false), "_eingang");
  doc.kategorie = "SONSTIGE";
  EXPECT_EQ(filing::scheme_folder(s, doc, nullptr, {}, false), "_sonstige");
  // The category has to go again, because it decides before date and type are looked at.
  doc.kategorie.reset();
  ext.document_date = models::parse_iso_date("2026-03-02");
  ext.document_type = models::DocumentType::OUTGOING_INVOICE;
  EXPECT_EQ(filing::scheme_folder(s, doc, &ext, {}, true), "10_Buchhaltung/12_Rechnungen_Ausgang/2026");

  // A bank statement whose IBAN is unknown files under the account it was imported into.
  auto bank = beleg("dokumente/_eingang/konto.pdf");
  // No account has this IBAN, so the link has to come from the statement row, which names document
  // and account. The fixed account number 1 presumes that the account inserted next is the first
  // one.
  extraktion(bank, "BANK_DOCUMENT", "2026-03-31", "Bank", {}, {}, "DE00 9999");
  c().execute("INSERT INTO konten (iban, bank, bezeichnung) VALUES ('DE02120300000000202051', 'B', 'Girokonto')");
  c().execute("INSERT INTO auszuege (konto_id, document_id, von, bis, profil) VALUES (1, ?, '2026-03-01', "
              "'2026-03-31', 'camt')",
              {ll(bank)});
  c().commit();
  EXPECT_EQ(filing::file_document(c(), s, bank), "10_Buchhaltung/16_Kontoauszuege/Girokonto/2026");

  s.storage.set_struktur("unterlagen");
  auto bext = filing::lade_extraktion(c(), bank);
  auto bdoc = filing::lade_beleg(c(), bank);
  // zuordnung gets the account's name from its caller and does not look it up. Without a name it
  // reports that the account is unknown; with Girokonto the same document gets its folder.
  auto z = filing::zuordnung(*bdoc, &*bext, std::nullopt, true);
  EXPECT_EQ(z.stand, "zuordnung_pruefen");
  EXPECT_EQ(z.gruende, std::vector<std::string>{"konto_unbekannt"});
  EXPECT_EQ(filing::zuordnung(*bdoc, &*bext, "Girokonto", true).ordner, "Finanzen/Banken/Girokonto/Kontoauszüge/2026");
  ext.document_date = models::parse_iso_date("1999-12-31");
  z = filing::zuordnung(doc, &ext, {}, true);
  EXPECT_EQ(z.gruende, std::vector<std::string>{"datum_fehlt"});
  // In this layout a document without a usable date stays in the inbox; there is no separate
  // folder for unclear ones as in the classic layout.
  EXPECT_EQ(filing::scheme_folder(s, doc, &ext, {}, true), "Eingang");

  // An unknown placeholder stays in the path as written, so a typing error can be seen in the
  // result. The missing supplier is filled in as Unbekannt.
  s.storage.set_scheme("{jahr}/{foo}/{lieferant}");
  ext.document_date = models::parse_iso_date("2026-08-15");
  EXPECT_EQ(filing::scheme_folder(s, doc, &ext, {}, true), "2026/{foo}/Unbekannt");
  s.storage.set_scheme("{lieferant} / {quartal} / {typ}");
  // The slash in the supplier's name turns into an underscore, because otherwise it would open a
  // further folder level. August gives Q3, and the blanks around the slashes of the template are
  // dropped.
  ext.supplier = "A/B GmbH";
  EXPECT_EQ(filing::scheme_folder(s, doc, &ext, {}, true), "A_B GmbH/Q3/Ausgangsrechnungen");
  // A supplier of 70 letters is cut to 60, which keeps a single folder name within bounds.
  ext.supplier = std::string(70, 'L');
  EXPECT_EQ(filing::scheme_folder(s, doc, &ext, {}, true), std::string(60, 'L') + "/Q3/Ausgangsrechnungen");
  // A type of one's own has no fixed label, so the folder is derived from its identifier: the
  // prefix EIGEN goes, and the remaining words are capitalised and joined by blanks.
  ext.document_type = models::typkennung("EIGEN_MIETE_WOHNUNG");
  s.storage.set_scheme("{typ}");
  EXPECT_EQ(filing::scheme_folder(s, doc, &ext, {}, true), "Miete Wohnung");

  s.storage.set_scheme("{jahr}/{typ}");
  // A template of one's own describes folders only, so its preview ends there. The preview of the
  // built-in scheme includes the file name too.
  EXPECT_EQ(filing::scheme_preview(s), "2026/Eingangsrechnungen");
  s.storage.set_scheme("standard");
  EXPECT_EQ(filing::scheme_preview(s), "Finanzen/Eingangsbelege/2026/08_August/2026-08-15_Beispiel-GmbH_RE-2026-0815.pdf");
  s.storage.set_struktur("klassisch");
  EXPECT_EQ(filing::scheme_preview(s),
            "10_Buchhaltung/11_Belege_Eingang/2026/08_August/2026-08-15_Beispiel-GmbH_RE-2026-0815.pdf");
}

TEST_F(Ablage, OutsideFilesAreCopiedOnlyWhenUnchanged) {
  s.storage.set_struktur("unterlagen");
  test::TempDir draussen;
  auto id = beleg((draussen.path() / "scan.pdf").string(), "ORIGINAL");
  // A folder noted earlier in the database must be cleared once the file lies in the store, since
  // its path then states the folder.
  c().execute("UPDATE documents SET ablage_ordner = 'Eingang' WHERE id = ?", {ll(id)});
  c().commit();
  extraktion(id, "INCOMING_INVOICE", "2026-08-15", "Muster GmbH", "RE-1");
  auto geaendert = beleg((draussen.path() / "anders.pdf").string(), "ORIGINAL2");
  extraktion(geaendert, "INCOMING_INVOICE", "2026-08-15", "Muster GmbH", "RE-2");
  // Changed after the row was written, so the content no longer matches the stored hash. Copying
  // it would put a different document into the store under the old record.
  write_atomic(draussen.path() / "anders.pdf", "BEARBEITET");

  ASSERT_TRUE(filing::file_document(c(), s, id));
  EXPECT_EQ(zeile(id)["stored_path"].as_text(),
            "dokumente/Finanzen/Eingangsbelege/2026/08_August/2026-08-15_Muster-GmbH_RE-1.pdf");
  EXPECT_TRUE(zeile(id)["ablage_ordner"].is_null());
  EXPECT_EQ(read_file(datei(id)), "ORIGINAL");
  EXPECT_EQ(read_file(draussen.path() / "scan.pdf"), "ORIGINAL");  // never moved

  EXPECT_FALSE(filing::file_document(c(), s, geaendert));
  // The refusal leaves the row pointing at the file outside, and no partial copy remains at the
  // target.
  EXPECT_EQ(zeile(geaendert)["stored_path"].as_text(), (draussen.path() / "anders.pdf").string());
  EXPECT_FALSE(fs::exists(s.store_dir() / "Finanzen/Eingangsbelege/2026/08_August/2026-08-15_Muster-GmbH_RE-2.pdf"));
}

TEST_F(Ablage, DatabaseOnlyModeMovesNoFile) {
  s.paths.set_ablage_modus("nur_datenbank");
  s.storage.set_struktur("unterlagen");
  test::TempDir draussen;
  auto id = beleg((draussen.path() / "scan.pdf").string());
  extraktion(id, "INCOMING_INVOICE", "2026-08-15", "Muster GmbH", "RE-1");
  // The scheme is applied as usual, but the folder goes into ablage_ordner alone, and the log
  // calls it gedacht because no file was moved.
  EXPECT_EQ(filing::file_document(c(), s, id), "Finanzen/Eingangsbelege/2026/08_August");
  EXPECT_EQ(zeile(id)["ablage_ordner"].as_text(), "Finanzen/Eingangsbelege/2026/08_August");
  EXPECT_EQ(ablage::filing_history(c(), id)[0].aktion, "gedacht");
  auto r = filing::move_documents(c(), s, {id}, "Finanzen/Eingangsbelege/2026/08_August");
  // Whether a document is already there is judged by the noted folder, because its real path says
  // nothing about it in this mode.
  EXPECT_EQ(r.schon_da, 1);
  // A new name would mean renaming the file on disk, which this mode refuses. With the name
  // unchanged the folder can be changed, and the real path is returned.
  EXPECT_THROW(filing::datei_umlegen(c(), s, id, "Privat", "neu.pdf"), filing::FilingError);
  EXPECT_EQ(filing::datei_umlegen(c(), s, id, "Privat", "scan.pdf"), (draussen.path() / "scan.pdf").string());
  EXPECT_EQ(zeile(id)["ablage_ordner"].as_text(), "Privat");
  EXPECT_EQ(zeile(id)["folder_pinned"].as_int(), 1);
  EXPECT_TRUE(fs::exists(draussen.path() / "scan.pdf"));
  EXPECT_EQ(filing::folder_tree(c(), s).children.size(), 2u);  // Finanzen (empty) and Privat from the database
}

TEST_F(Ablage, FolderTreeFromDirectories) {
  s.storage.set_struktur("klassisch");
  beleg("dokumente/a/b/c/x.pdf");
  beleg("dokumente/a/y.pdf");
  beleg("dokumente/root.pdf");
  fs::create_directories(s.store_dir() / "Leer");
  fs::create_directories(s.store_dir() / ".versteckt");
  auto baum = filing::folder_tree(c(), s);
  EXPECT_EQ(baum.name, "Alle Belege");
  EXPECT_EQ(baum.count, 1);
  EXPECT_EQ(baum.total, 3);
  std::vector<std::string> pfade;
  // Writes a node as path:own/total@depth. For a that is 1/2, its own y.pdf plus x.pdf further
  // down; a/b holds no document itself and gives 0/1. The empty folder is listed, the one with a
  // leading dot is not.
  for (auto* k : filing::flatten(baum)) pfade.push_back(k->path + ":" + std::to_string(k->count) + "/" +
                                                        std::to_string(k->total) + "@" + std::to_string(k->depth()));
  EXPECT_EQ(pfade, (std::vector<std::string>{":1/3@0", "a:1/2@1", "a/b:0/1@2", "a/b/c:1/1@3", "Leer:0/0@1"}));

  // Moving the last document out of a/b/c removes the emptied chain, never the root.
  auto id = c().scalar("SELECT id FROM documents WHERE file_name = 'x.pdf'").as_int();
  // An empty folder name means the root of the store.
  auto r = filing::move_documents(c(), s, {id}, "");
  EXPECT_EQ(r.verschoben, 1);
  // c was emptied by the move and b by the removal of c, so the clearing climbs upwards. It stops
  // at a, which still holds y.pdf.
  EXPECT_FALSE(fs::exists(s.store_dir() / "a/b"));
  EXPECT_TRUE(fs::exists(s.store_dir() / "a/y.pdf"));

  s.storage.set_struktur("unterlagen");
  EXPECT_EQ(filing::folder_tree(c(), s).name, "Meine Unterlagen");
  // The test creates this folder nowhere itself; it is there once the tree has been read in the
  // new layout.
  EXPECT_TRUE(fs::is_directory(s.store_dir() / "Finanzen/Übergaben"));
}

TEST_F(Ablage, SidecarsLieBesideTheFileOrUnderBeiblaetter) {
  auto [md, txt] = filing::sidecar_pfade(s, "dokumente/2025/03/1a2b3c4d_beleg.pdf");
  EXPECT_EQ(md, dir / "dokumente/2025/03/1a2b3c4d_beleg.md");
  EXPECT_EQ(txt, dir / "dokumente/2025/03/1a2b3c4d_beleg.ocr.txt");

  test::TempDir fremd;
  fs::create_directories(fremd / "a");
  fs::create_directories(fremd / "b");
  // Two files with the same name in different folders outside the store. Their sidecars share one
  // folder, so the first eight hex digits of the path's hash keep them apart.
  const std::string pa = (fremd / "a" / "scan.pdf").string(), pb = (fremd / "b" / "scan.pdf").string();
  auto [ma, ta] = filing::sidecar_pfade(s, pa);
  auto [mb, tb] = filing::sidecar_pfade(s, pb);
  EXPECT_EQ(ma, dir / "beiblaetter" / (util::sha256_hex(pa).substr(0, 8) + "_scan.md"));
  EXPECT_EQ(ta, dir / "beiblaetter" / (util::sha256_hex(pa).substr(0, 8) + "_scan.ocr.txt"));
  EXPECT_NE(ma, mb);
  EXPECT_EQ(mb.parent_path(), dir / "beiblaetter");

  // An absolute path that names a file inside the data folder stays beside it.
  auto [mi, ti] = filing::sidecar_pfade(s, (dir / "dokumente" / "x.pdf").string());
  EXPECT_EQ(mi, dir / "dokumente" / "x.md");
}

TEST(Situation, FirstRuleThatAppliesDecides) {
  using namespace std::chrono;
  using models::DocumentStatus;
  // A fixed day, so the limit of 400 days ahead does not depend on when the test runs.
  const models::Date heute{year{2026}, month{12}, day{17}};
  struct Fall {
    const char* name;
    std::optional<std::string> kategorie;
    std::optional<std::string> beleg_art;
    DocumentStatus status;
    bool mit_extraktion;
    std::optional<models::Date> datum;
    models::DocType typ;
    bool mit_betrag;
    bool hat_text;
    const char* erwartet;
  };
  const models::Date gut{year{2024}, month{3}, day{5}};
  const auto I = models::DocumentType::INCOMING_INVOICE;
  const auto O = models::DocumentType::OTHER;
  const auto P = DocumentStatus::PENDING;
  const auto R = DocumentStatus::NEEDS_REVIEW;
  // The order of the rules shows in rows that meet several of them: the category UNTERLAGE wins
  // although date and type would allow filing. A document marked BELEG by hand still needs a
  // plausible date, and the two rows at 400 and 401 days fix the limit itself.
  const std::vector<Fall> faelle = {
      {"unterlage wins over a dated extraction", "UNTERLAGE", {}, R, true, gut, I, true, true, "kein_beleg"},
      {"sonstige", "SONSTIGE", {}, R, false, {}, O, false, false, "kein_beleg"},
      {"older hand value KEIN_BELEG", {}, "KEIN_BELEG", R, true, gut, I, true, true, "kein_beleg"},
      {"plausible date", "BELEG", {}, R, true, gut, I, true, true, "einsortierbar"},
      {"hand BELEG with a plausible date", {}, "BELEG", R, true, gut, I, true, true, "einsortierbar"},
      {"hand BELEG without date", {}, "BELEG", R, true, {}, I, true, true, "unklar"},
      {"date before 2000", "BELEG", {}, R, true, models::Date{year{1999}, month{12}, day{31}}, I, true, true,
       "unklar"},
      {"date 400 days ahead is still in", "BELEG", {}, R, true,
       models::Date{sys_days{heute} + days{400}}, I, true, true, "einsortierbar"},
      {"date 401 days ahead", "BELEG", {}, R, true, models::Date{sys_days{heute} + days{401}}, I, true, true,
       "unklar"},
      {"waiting without extraction and without text", {}, {}, P, false, {}, O, false, false,
       "noch_nicht_gelesen"},
      {"read, no text", {}, {}, R, false, {}, O, false, false, "nicht_lesbar"},
      {"text but no extraction", {}, {}, R, false, {}, O, false, true, "unklar"},
      {"OTHER without gross amount", {}, {}, R, true, {}, O, false, true, "kein_beleg"},
      {"OTHER with gross amount", {}, {}, R, true, {}, O, true, true, "unklar"},
  };
  for (const auto& f : faelle) {
    models::DocumentRecord doc;
    doc.kategorie = f.kategorie;
    doc.beleg_art = f.beleg_art;
    doc.status = f.status;
    models::ExtractionRecord ex;
    ex.document_date = f.datum;
    ex.document_type = f.typ;
    if (f.mit_betrag) ex.gross_amount = util::Decimal::from_cents(1190);
    // The extraction is always filled, but it is passed as a null pointer where the case has none,
    // since that is how its absence is expressed.
    EXPECT_EQ(filing::sichte(doc, f.mit_extraktion ? &ex : nullptr, f.hat_text, heute), f.erwartet) << f.name;
  }
  for (auto s : filing::SITUATIONEN) {
    EXPECT_FALSE(filing::beschriftung(s).empty()) << s;
    // The explanation is empty just for einsortierbar, the one situation in which nothing is left
    // to explain; a new situation needs both texts.
    EXPECT_EQ(filing::erklaerung(s).empty(), s == "einsortierbar") << s;
  }
}

TEST_F(Ablage, ColumnsAndSlugs) {
  auto id = beleg("dokumente/_eingang/a.pdf");
  c().execute("UPDATE documents SET ablage_ordner = 'X' WHERE id = ?", {ll(id)});
  c().commit();
  // An absolute place (database-only) keeps the logical folder; a place in
  // the store says the folder itself.
  ablage::Buchung b;
  b.stored_path = "/abs/a.pdf";
  b.pinned = true;
  ablage::buchen(c(), id, b);
  EXPECT_EQ(zeile(id)["ablage_ordner"].as_text(), "X");
  // The same record is used again, so the pin is changed along with the path. The first booking
  // set no file name and the second one does, which renames the row.
  b.stored_path = "dokumente/b.pdf";
  b.pinned = false;
  b.file_name = "b.pdf";
  ablage::buchen(c(), id, b);
  EXPECT_TRUE(zeile(id)["ablage_ordner"].is_null());
  EXPECT_EQ(zeile(id)["file_name"].as_text(), "b.pdf");
  EXPECT_EQ(zeile(id)["original_path"].as_text(), "/quelle/a.pdf");
  EXPECT_EQ(ablage::unpin_folder(c(), {}), 0);

  // The first call derives the short form and remembers it; the second spelling finds that entry.
  // Without GmbH it counts as another supplier and gets its own.
  EXPECT_EQ(filing::stabiler_slug(c(), "Bäcker Bau GmbH"), "Baecker-Bau-GmbH");
  EXPECT_EQ(filing::stabiler_slug(c(), "bäcker bau gmbh"), "Baecker-Bau-GmbH");
  EXPECT_EQ(filing::stabiler_slug(c(), "Bäcker Bau"), "Baecker-Bau");
  // The key for the lookup is lower case without blanks, and the umlaut is dropped rather than
  // written as ae as in the slug. A name of signs alone leaves an empty key and finds nothing.
  EXPECT_EQ(ablage::slug_schluessel("Bäcker Bau GmbH"), "bckerbaugmbh");
  EXPECT_FALSE(ablage::slug_lookup(c(), "&&&"));
  ablage::slug_merken(c(), "Alpha Druck GmbH", "Alpha", true);
  // An entry stored with true is not replaced by one without it, so the derived form cannot push
  // out the chosen one. A later entry with true does replace it.
  ablage::slug_merken(c(), "alpha druck gmbh", "Automatisch");
  EXPECT_EQ(ablage::slug_lookup(c(), "ALPHA DRUCK GMBH"), "Alpha");
  ablage::slug_merken(c(), "alpha druck gmbh", "AlphaDruck", true);
  EXPECT_EQ(ablage::slug_lookup(c(), "Alpha Druck GmbH"), "AlphaDruck");
  EXPECT_EQ(ablage::slug_liste(c()).front().slug, "AlphaDruck");
  // Removes the two derived entries for the bakery names, which can be formed anew when needed,
  // and leaves the one entry stored with true.
  EXPECT_EQ(ablage::slugs_neu_ableiten(c()), 2);
  EXPECT_EQ(ablage::slug_liste(c()).size(), 1u);
}

}  // namespace
}  // namespace fendrel
