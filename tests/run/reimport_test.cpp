// Rebuilding the database from the store and its sidecar files.
#include "fendrel/run/reimport.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/values/validation.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::reimport {
namespace {

using util::Json;

// A header gives an extraction only if its typ is one of the fixed type names, spelled exactly. A
// supplier alone is not enough, a user-defined type such as EIGEN_MIETE is refused, and so is the
// lower-case "invoice".
TEST(ExtraktionAusKopf, OnlyFixedTypesAndReadableValues) {
  EXPECT_FALSE(extraction_from_frontmatter(Json::object()));
  EXPECT_FALSE(extraction_from_frontmatter(Json{{"supplier", "A"}}));
  EXPECT_FALSE(extraction_from_frontmatter(Json{{"typ", "EIGEN_MIETE"}, {"supplier", "A"}}));
  EXPECT_FALSE(extraction_from_frontmatter(Json{{"typ", "invoice"}}));

  // Once the type is known, the other fields are judged one by one: an unreadable value is dropped
  // and the rest still stands. 2025-02-30 has the form of a date but is no calendar day, and
  // vat_amount comes as a JSON number, not as text.
  auto e = extraction_from_frontmatter(Json{{"typ", "RECEIPT"},
                                            {"supplier", "Bäckerei"},
                                            {"customer", ""},
                                            {"document_date", "2025-02-30"},
                                            {"payment_date", "2025-03-01"},
                                            {"gross_amount", "12.50"},
                                            {"net_amount", "zwölf"},
                                            {"vat_amount", 2},
                                            {"modell", "qwen"},
                                            {"language", "de"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->document_type, models::DocumentType::RECEIPT);
  // The header above names neither a confidence nor a currency, so this value and the "EUR" below
  // are what the function fills in by itself.
  EXPECT_EQ(e->confidence, 0.0);
  EXPECT_EQ(e->supplier, "Bäckerei");
  EXPECT_FALSE(e->customer);         // empty is no value
  EXPECT_FALSE(e->document_date);    // not a date
  EXPECT_EQ(models::iso_date(*e->payment_date), "2025-03-01");
  EXPECT_EQ(e->gross_amount->to_string(), "12.50");
  EXPECT_FALSE(e->net_amount);       // not a number
  EXPECT_EQ(e->vat_amount->to_string(), "2");
  EXPECT_EQ(e->currency, "EUR");
  EXPECT_EQ(e->model_name, "qwen");
  EXPECT_EQ(e->language, "de");
}

// Keeps a store and its database in a temporary data folder. A test fills both through ablegen and
// the sidecar writer, loses the database with datenbank_weg, and runs reimport on the empty one,
// so whatever is found afterwards came from the files.
class Wiederaufbau : public ::testing::Test {
 public:
  Wiederaufbau() {
    // The data folder has to be set first, because the directories made next and the database
    // opened after them take their paths from the settings.
    settings.data_dir = dir.path();
    settings.ensure_dirs();
    oeffnen();
  }

  // Used for the first database and for the one after the loss, so both start from the same
  // migrated schema.
  void oeffnen() {
    conn = std::make_unique<db::Connection>(db::connect(settings));
    fendrel::migrationsdienste::migrate(*conn);
  }
  // The database is lost: every file of it goes.
  void datenbank_weg() {
    // The connection must close before its files go, or SQLite would still hold them. A -wal or
    // -shm file that does not exist is no error for remove. References to the old *conn are dead
    // after this.
    conn.reset();
    for (const char* endung : {"", "-wal", "-shm"}) fs::remove(settings.db_path().string() + endung);
    oeffnen();
  }
  // A file in the store, registered with its text.
  std::int64_t ablegen(const std::string& relativ, const std::string& inhalt, const std::optional<std::string>& text) {
    auto pfad = settings.store_dir() / relativ;
    fs::create_directories(pfad.parent_path());
    util::write_atomic(pfad, inhalt);
    // substr(9) cuts the eight characters and the underscore in front of the name:
    // "aaaaaaaa_rechnung.pdf" is registered as "rechnung.pdf". A stored name shorter than nine
    // characters would throw here.
    auto id = db::register_document(*conn, store::file_sha256(pfad), pfad.filename().string().substr(9),
                                    "dokumente/" + relativ, "/quelle/x", 10, "2025-01-01T00:00:00");
    conn->commit();
    // Without a text no OCR row is written, which stands for a document that was never read.
    if (text) {
      models::OcrResult o;
      o.text = *text;
      o.engine = "tesseract";
      db::save_ocr(*conn, id, o);
    }
    return id;
  }
  std::string md_von(const std::string& relativ) {
    // The sidecar lies beside its document, with the last ending replaced: aaaaaaaa_rechnung.pdf
    // has aaaaaaaa_rechnung.md.
    auto p = settings.store_dir() / relativ;
    return util::read_file(p.parent_path() / (p.stem().string() + ".md"));
  }
  std::int64_t id_von(const std::string& datei) {
    // Finds a document by its name without the prefix, since an id from before the loss need not
    // hold in the rebuilt database. The names within one test must therefore differ.
    return conn->scalar("SELECT id FROM documents WHERE file_name = ?", {datei}).as_int();
  }

  // Declared before the connection and so destroyed after it: the database is closed by the time
  // its folder is cleaned up.
  test::TempDir dir;
  config::Settings settings;
  std::unique_ptr<db::Connection> conn;
};

TEST_F(Wiederaufbau, RestoresDocumentsCorrectionsTagsAndStatesThenSkipsThemAll) {
  auto& c = *conn;
  // A processed invoice, corrected, tagged, paid, waiting for review.
  auto a = ablegen("2025/03/aaaaaaaa_rechnung.pdf", "%PDF rechnung", "Rechnung R-7\nSumme 1.190,00 EUR");
  auto e = models::Extraction();
  e.document_type = models::DocumentType::INCOMING_INVOICE;
  e.supplier = "Bau GmbH";
  e.invoice_number = "R-7";
  e.document_date = models::parse_iso_date("2025-03-04");
  e.payment_due_date = models::parse_iso_date("2025-04-03");
  e.gross_amount = util::Decimal::from_string("1190.00");
  e.model_name = "qwen";
  db::save_extraction(c, a, e, validation::validate_extraction(e, settings.validation));
  // The corrected value comes first, then the one it replaced: 119.00 became 1190.00. The same
  // order is checked after the rebuild.
  db::upsert_correction(c, a, "gross_amount", "1190.00", "119.00");
  db::set_status(c, a, models::DocumentStatus::NEEDS_REVIEW, {"betrag_unklar"});
  c.commit();
  db::set_workflow_status(c, {a}, models::WorkflowStatus::PAID);
  db::attach_tag(c, a, db::upsert_tag(c, "Bau"));
  db::attach_tag(c, a, db::upsert_tag(c, "Baustelle 3"));
  // Has to follow the last change to this document. Correction, tags and states outlive the
  // database only through this file, so anything set later would be lost.
  sidecar::write_sidecar(c, settings, a);
  // A finished document without financial effect.
  auto o = ablegen("2025/04/eeeeeeee_brief.pdf", "%PDF brief", std::nullopt);
  auto eo = models::Extraction();
  eo.document_type = models::DocumentType::OTHER;
  db::save_extraction(c, o, eo, models::ValidationReport{"OK", {}});
  db::set_status(c, o, models::DocumentStatus::PROCESSED, {});
  c.commit();
  db::set_workflow_status(c, {o}, models::WorkflowStatus::DONE);
  // Taken in from a folder whose name is not UTF-8: the path comes back byte for byte.
  const std::string latin1 = "/home/anna/Stra\xdf" "e/brief.pdf";
  // The literal above is split after \xdf because a hex escape swallows every hex digit that
  // follows, and the "e" is one. The byte alone is not valid UTF-8, so the path cannot simply be
  // put into a text file as it is.
  c.execute("UPDATE documents SET original_path = ? WHERE id = ?", {latin1, o});
  c.commit();
  sidecar::write_sidecar(c, settings, o);
  // Registered and read, never extracted.
  auto b = ablegen("_eingang/bbbbbbbb_scan.jpg", "JPEG scan", "nur Text");
  sidecar::write_sidecar(c, settings, b);
  // A Markdown file whose front matter never ends, with its text.
  ablegen("2025/03/cccccccc_kaputt.pdf", "%PDF kaputt", std::nullopt);
  // The closing +++ is absent, so the RECEIPT inside must not count as a type: the document is
  // expected back as pending and without an extraction.
  util::write_atomic(settings.store_dir() / "2025/03/cccccccc_kaputt.md",
                     "+++\nsha256 = \"x\"\ntyp = \"RECEIPT\"\n\n# Titel\n");
  // With the header unusable, the text is still expected back, and this file beside the document
  // is where it stands.
  util::write_atomic(settings.store_dir() / "2025/03/cccccccc_kaputt.ocr.txt", "Quittung 3,20\n");
  // A user-defined type comes back for processing; a name with a folder part is not taken over.
  ablegen("2025/04/dddddddd_miete.pdf", "%PDF miete", std::nullopt);
  // The PROCESSED in this header must not be taken over either, since without a restored
  // extraction the document has to be processed again. In place of "../../Miete.pdf" the name
  // becomes "miete.pdf", from the stored file.
  util::write_atomic(settings.store_dir() / "2025/04/dddddddd_miete.md",
                     "+++\ntyp = \"EIGEN_MIETE\"\ndatei = \"../../Miete.pdf\"\nsupplier = \"Vermieter\"\n"
                     "status = \"PROCESSED\"\n+++\n");
  // Never documents: hand-over copies, system files, unsupported kinds.
  for (const char* rest : {"Übergaben/2025-03/aaaaaaaa_rechnung.pdf", "2025/Übergaben/x.pdf", ".DS_Store",
                           "2025/.versteckt.pdf", "2025/notiz.xyz"}) {
    fs::create_directories((settings.store_dir() / rest).parent_path());
    // The content differs from file to file, so none of them could be passed over merely as a
    // duplicate. They must stay out of the scanned count altogether.
    util::write_atomic(settings.store_dir() / rest, std::string("kopie ") + rest);
  }
  const auto md_vorher = md_von("2025/03/aaaaaaaa_rechnung.pdf");

  // The reference c dies with the old connection here; the checks below use n instead.
  datenbank_weg();
  // The index step sees the text without a model.
  int ohne_modell = 0;
  pipeline::Schritte schritte;
  // Stands in for the real index step: it counts the calls that come without a client and writes
  // two chunks for each document. The invoice, the scan and the broken file have text, which makes
  // 3 calls and 3 × 2 = 6 chunks.
  schritte.suchindex = [&](db::Connection& k, llm::LLMClient* client, std::int64_t id, const std::string&) {
    if (!client) ++ohne_modell;
    k.execute("INSERT INTO chunks (document_id, seq, text) VALUES (?, 0, 'a'), (?, 1, 'b')", {id, id});
    k.commit();
  };
  auto s = reimport(*conn, settings, std::nullopt, schritte);
  // The message is built only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  // Five files split into two with an extraction (invoice and letter) and three pending (scan,
  // broken header, user-defined type). The one reminder belongs to the invoice, the only document
  // with a due date.
  EXPECT_EQ(s.as_dict(), (Json{{"scanned", 5},
                               {"imported", 5},
                               {"with_extraction", 2},
                               {"pending", 3},
                               {"skipped_known", 0},
                               {"corrections", 1},
                               {"tags", 2},
                               {"reminders", 1},
                               {"chunks", 6}}));
  EXPECT_EQ(ohne_modell, 3);

  auto& n = *conn;
  auto ra = id_von("rechnung.pdf");
  auto doc = db::get_document(n, ra);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->stored_path, "dokumente/2025/03/aaaaaaaa_rechnung.pdf");
  EXPECT_EQ(doc->original_path, "/quelle/x");  // where it was taken in from, not the store
  EXPECT_EQ(doc->status, models::DocumentStatus::NEEDS_REVIEW);
  EXPECT_EQ(doc->review_reasons, std::vector<std::string>{"betrag_unklar"});
  EXPECT_EQ(doc->workflow_status, models::WorkflowStatus::PAID);
  EXPECT_EQ(doc->kategorie, "BELEG");
  EXPECT_EQ(doc->kategorie_grund, "wiederhergestellt");
  auto ex = db::get_extraction(n, ra);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->document_type, models::DocumentType::INCOMING_INVOICE);
  // The amount in force is the corrected one: 1190.00 × 100 = 119000 cents, not the earlier
  // 119.00.
  EXPECT_EQ(n.scalar("SELECT gross_amount_cents FROM extractions WHERE document_id = ?", {ra}).as_int(), 119000);
  auto k = db::get_correction(n, ra, "gross_amount");
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)["previous_value"].as_text(), "119.00");
  EXPECT_EQ((*k)["note"].as_text(), "aus Sidecar wiederhergestellt");
  EXPECT_EQ(db::tags_for_document(n, ra).size(), 2u);
  EXPECT_EQ(db::reminders_for_document(n, ra).size(), 1u);
  // The text went in without a final newline and comes back with one.
  EXPECT_EQ(db::get_ocr_text(n, ra), "Rechnung R-7\nSumme 1.190,00 EUR\n");
  // Restored decisions are no new decisions.
  EXPECT_EQ(n.scalar("SELECT COUNT(*) FROM verbund_journal").as_int(), 0);
  // The rebuilt state writes the same file again.
  sidecar::write_sidecar(n, settings, ra);
  // The text in the database has gained a newline by now, and the file must still not change, or
  // each rebuild would alter the store.
  EXPECT_EQ(md_von("2025/03/aaaaaaaa_rechnung.pdf"), md_vorher);

  auto brief = db::get_document(n, id_von("brief.pdf"));
  EXPECT_EQ(brief->original_path, latin1);
  EXPECT_EQ(brief->workflow_status, models::WorkflowStatus::DONE);
  EXPECT_EQ(brief->status, models::DocumentStatus::PROCESSED);

  // Three different reasons lead to the same state: never extracted, front matter without an end,
  // and a type that is not fixed.
  for (const char* datei : {"scan.jpg", "kaputt.pdf", "miete.pdf"}) {
    auto d = db::get_document(n, id_von(datei));
    ASSERT_TRUE(d) << datei;
    EXPECT_EQ(d->status, models::DocumentStatus::PENDING) << datei;
    EXPECT_FALSE(db::get_extraction(n, d->id)) << datei;
  }
  EXPECT_EQ(db::get_ocr_text(n, id_von("kaputt.pdf")), "Quittung 3,20\n");
  // A sidecar of an older version names no original: the file's own path stands in.
  EXPECT_EQ(db::get_document(n, id_von("miete.pdf"))->original_path,
            (settings.store_dir() / "2025/04/dddddddd_miete.pdf").string());
  EXPECT_FALSE(db::get_ocr_text(n, id_von("miete.pdf")));
  EXPECT_EQ(n.scalar("SELECT source FROM documents WHERE file_name = 'scan.jpg'").as_text(), "ordner");

  // Running again on a filled database must add nothing. Known files still count as scanned: 5
  // scanned are 5 skipped and 0 imported, where the first run had 0 skipped and 5 imported.
  auto zweiter = reimport(n, settings);
  EXPECT_EQ(zweiter.scanned, 5);
  EXPECT_EQ(zweiter.skipped_known, 5);
  EXPECT_EQ(zweiter.imported, 0);
  EXPECT_EQ(n.scalar("SELECT COUNT(*) FROM documents").as_int(), 5);
}

// The restoring steps fail half-way: inside a finance action, or in a plain
// transaction when the finance relations are not set up.
class HalbeWiederherstellung : public Wiederaufbau, public ::testing::WithParamInterface<bool> {};

TEST_P(HalbeWiederherstellung, LeavesNoHalfDocumentAndTheNextFileFollows) {
  auto& c = *conn;
  // Both documents get the same extraction, correction and tag, so any difference after the
  // rebuild is due to the failure alone.
  for (const char* name : {"aaaaaaaa_a.pdf", "bbbbbbbb_b.pdf"}) {
    auto id = ablegen(name, std::string("%PDF ") + name, "Text");
    auto e = models::Extraction();
    e.document_type = models::DocumentType::RECEIPT;
    e.supplier = "Laden";
    db::save_extraction(c, id, e, models::ValidationReport{"OK", {}});
    db::upsert_correction(c, id, "supplier", "Laden", "Ladn");
    c.commit();
    db::attach_tag(c, id, db::upsert_tag(c, "Haushalt"));
    sidecar::write_sidecar(c, settings, id);
  }
  datenbank_weg();
  // Must come after datenbank_weg, because the newly migrated database has this table again.
  if (GetParam()) conn->execute_script("DROP TABLE finanzrelationen_schema");
  // the first document's corrections cannot be written
  conn->execute_script(
      "CREATE TEMP TRIGGER festplatte_voll BEFORE INSERT ON main.corrections WHEN NEW.document_id = (SELECT id FROM "
      "main.documents WHERE file_name = 'a.pdf') BEGIN SELECT RAISE(ABORT, 'Festplatte voll'); END");
  // A TEMP trigger belongs to its connection, so reimport has to run on this one. It picks the
  // document by name because the id exists only after registration. RAISE(ABORT) undoes just the
  // failing statement and leaves the transaction open, so taking back the earlier restoring writes
  // is up to reimport.
  auto s = reimport(*conn, settings);
  EXPECT_EQ(s.errors, std::vector<std::string>{"aaaaaaaa_a.pdf: Festplatte voll"});
  // The failed document still counts as imported, since it is registered. The two counts below
  // hold only what lasted, which is the second document's extraction and correction.
  EXPECT_EQ(s.imported, 2);
  EXPECT_EQ(s.with_extraction, 1);
  EXPECT_EQ(s.corrections, 1);
  auto& n = *conn;
  auto a = id_von("a.pdf");
  // Registered with its text and waiting for processing, nothing of the restore half done.
  EXPECT_EQ(db::get_document(n, a)->status, models::DocumentStatus::PENDING);
  EXPECT_EQ(db::get_ocr_text(n, a), "Text\n");
  EXPECT_FALSE(db::get_extraction(n, a));
  EXPECT_TRUE(db::list_corrections(n, a).empty());
  EXPECT_TRUE(db::tags_for_document(n, a).empty());
  EXPECT_TRUE(db::get_extraction(n, id_von("b.pdf")));
  // A transaction left open by the failure would draw later writes on this connection into it.
  EXPECT_FALSE(n.in_transaction());
}

// false keeps the finance table, true drops it; the outcome must be the same both ways.
INSTANTIATE_TEST_SUITE_P(Rahmen, HalbeWiederherstellung, ::testing::Values(false, true));

// Uploads are taken by their content: a stored file whose name has no
// ending we know comes back like any other; text and sidecar files, our own
// temporary copies and files of other content stay out.
TEST_F(Wiederaufbau, FilesTakenByTheirContentComeBackWithoutAKnownEnding) {
  auto a = ablegen("_eingang/aaaaaaaa_scan_ohne_endung", "%PDF-1.4 scan", "Scan Text");
  // Only the last ending counts as the file's ending, and .download is not a known one even though
  // .pdf stands before it.
  auto b = ablegen("_eingang/bbbbbbbb_rechnung.pdf.download", "%PDF-1.4 download", "Rechnung Text");
  auto c = ablegen("_eingang/cccccccc_foto", "\xff\xd8\xff\xe0 foto", std::nullopt);
  for (auto id : {a, b, c}) sidecar::write_sidecar(*conn, settings, id);
  util::write_atomic(settings.store_dir() / "_eingang" / "dddddddd_notiz.txt", "nur Text");
  // This copy begins like a real PDF, so its content would let it in; only its name can keep it
  // out.
  util::write_atomic(settings.store_dir() / "_eingang" / "eeeeeeee_x.pdf.123-4.tmp", "%PDF-1.4 halb");
  datenbank_weg();
  auto s = reimport(*conn, settings);
  // The sidecars, the note and the temporary copy are not even counted as scanned.
  EXPECT_EQ(s.scanned, 3) << util::dumps(s.as_dict());
  EXPECT_EQ(s.imported, 3) << util::dumps(s.as_dict());
  std::vector<std::string> namen;
  for (const auto& z : conn->query("SELECT stored_path FROM documents ORDER BY stored_path")) namen.push_back(z[0].as_text());
  EXPECT_EQ(namen, (std::vector<std::string>{"dokumente/_eingang/aaaaaaaa_scan_ohne_endung",
                                             "dokumente/_eingang/bbbbbbbb_rechnung.pdf.download",
                                             "dokumente/_eingang/cccccccc_foto"}));
}

TEST_F(Wiederaufbau, AMissingStoreOrAFileOutsideTheDataFolderIsReported) {
  auto weg = dir / "gibt-es-nicht";
  auto s = reimport(*conn, settings, weg);
  // A missing folder is returned as an error in the result, not thrown, and nothing is scanned.
  EXPECT_EQ(s.errors, std::vector<std::string>{"Dokument-Store fehlt: " + weg.string()});
  EXPECT_EQ(s.scanned, 0);

  test::TempDir fremd;
  // The content is no PDF, yet both files are scanned: a known ending is enough. They fail later,
  // at the import, because they lie outside the data folder.
  util::write_atomic(fremd / "a.pdf", "a");
  util::write_atomic(fremd / "b.pdf", "b");
  s = reimport(*conn, settings, fremd.path());
  EXPECT_EQ(s.scanned, 2);
  EXPECT_EQ(s.imported, 0);
  // Stops the test here on a wrong count, because the next check reads the first entry.
  ASSERT_EQ(s.errors.size(), 2u);  // one file's failure never stops the next
  // rfind with position 0 tests only the beginning, so the message must name the file while the
  // rest of its wording stays free.
  EXPECT_EQ(s.errors[0].rfind("a.pdf: ", 0), 0u) << s.errors[0];
  EXPECT_FALSE(conn->in_transaction());
}

}  // namespace
}  // namespace fendrel::reimport
