// Sidecar files: exact Markdown, byte-stable writing and reading back.
#include "fendrel/intake/sidecar.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::sidecar {
namespace {

using db::testing::RepoTest;
using util::Decimal;

// Base record for most tests here. Each field set below shows up in the expected front matter
// except the id, which appears nowhere in the written file.
models::DocumentRecord volles_dokument() {
  models::DocumentRecord d;
  d.id = 3;
  d.sha256 = "ab12";
  d.file_name = "rechnung.pdf";
  d.status = models::DocumentStatus::NEEDS_REVIEW;
  d.workflow_status = models::WorkflowStatus::PAID;
  d.source = "mail";
  d.original_path = "/home/anna/Belege/rechnung.pdf";
  d.review_reasons = {"betrag_unklar", "truncated"};
  d.duplicate_of = 7;
  return d;
}

// Base extraction with the values that are awkward to write: quotes, a pipe, a line break and
// amounts with uneven decimals. 100, 19.0 and 119.00 come in with none, one and two decimals, and
// the writer must print 100.00, 19.00 and 119.00.
models::ExtractionRecord volle_extraktion() {
  models::ExtractionRecord e;
  e.document_type = models::DocumentType::INCOMING_INVOICE;
  e.document_date = models::parse_iso_date("2025-03-04");
  e.invoice_number = "R-1";
  e.supplier = "Müller \"Bau\" GmbH";
  // The pipe and the line break are escaped differently in the two places they are written. The
  // front matter keeps the pipe and writes \n, while the table cell writes \| and <br>, because
  // either character would break the row.
  e.description = "Fliesen | Fugen\nzweite Zeile";
  e.net_amount = Decimal::from_string("100");
  e.vat_amount = Decimal::from_string("19.0");
  e.gross_amount = Decimal::from_string("119.00");
  e.vat_rate = "19";
  e.payment_due_date = models::parse_iso_date("2025-04-03");
  e.iban = "DE89370400440532013000";
  models::LineItem a;
  a.position = 1;
  a.description = "Fliesen";
  a.net_amount = Decimal::from_string("80");
  a.vat_rate = "19";
  a.gross_amount = Decimal::from_string("95.2");
  // The second item has neither a description nor a rate nor a gross amount. Its row must still
  // appear, with "ohne Text" for the description and empty cells for the rest.
  models::LineItem b;
  b.position = 2;
  b.net_amount = Decimal::from_string("20");
  e.line_items = {a, b};
  e.validation_status = "WARNING";
  models::ValidationIssue f;
  f.code = "LINE_SUM";
  f.message = "Summe der Positionen passt nicht";
  e.validation_errors = {f};
  e.model_name = "qwen2.5:7b";
  return e;
}

// Fixes the complete output, so any change to a label, the field order or the spacing fails here.
// Fields without a value are left out of the front matter but keep an empty row in the table, as
// with Kunde or Land. The currency is EUR although the helper does not set it.
TEST(Markdown, FullDocumentGivesExactlyTheseBytes) {
  // The corrections go in as supplier, gross_amount and are expected as gross_amount, supplier, so
  // the writer does not keep the caller's order. Of the tags, only the one marked "manuell"
  // reaches the front matter; the "llm" one is listed in the body as a suggestion.
  auto md = build_markdown(volles_dokument(), volle_extraktion(),
                           {{"supplier", "Müller \"Bau\" GmbH", "Mueller"}, {"gross_amount", "119.00", std::nullopt}},
                           {{"Bau", "manuell"}, {"Haus", "llm"}});
  // The text starts right after the opening parenthesis and ends with a line break before the
  // closing one, so the file must begin with +++ and finish with exactly one newline.
  EXPECT_EQ(md, R"(+++
sha256 = "ab12"
datei = "rechnung.pdf"
status = "NEEDS_REVIEW"
bearbeitung = "PAID"
herkunft = "mail"
original = "/home/anna/Belege/rechnung.pdf"
schlagworte = ["Bau"]
pruefgruende = ["betrag_unklar", "truncated"]
duplikat_von = 7
typ = "INCOMING_INVOICE"
document_date = "2025-03-04"
invoice_number = "R-1"
supplier = "Müller \"Bau\" GmbH"
description = "Fliesen | Fugen\nzweite Zeile"
net_amount = "100.00"
vat_amount = "19.00"
gross_amount = "119.00"
vat_rate = "19"
currency = "EUR"
payment_due_date = "2025-04-03"
iban = "DE89370400440532013000"
validierung = "WARNING"
modell = "qwen2.5:7b"
+++

# Eingangsrechnungen · Müller "Bau" GmbH

| Feld | Wert |
| --- | --- |
| Belegdatum | 2025-03-04 |
| Rechnungsnummer | R-1 |
| Lieferant | Müller "Bau" GmbH |
| Kunde |  |
| Beschreibung | Fliesen \| Fugen<br>zweite Zeile |
| Netto | 100.00 |
| Umsatzsteuer | 19.00 |
| Brutto | 119.00 |
| USt-Satz | 19 |
| Währung | EUR |
| Fällig am | 2025-04-03 |
| Bezahlt am |  |
| IBAN | DE89370400440532013000 |
| Steuernummer |  |
| Handelsregister |  |
| Land |  |

## Positionen

| # | Beschreibung | Netto | USt-Satz | Brutto |
| --- | --- | --- | --- | --- |
| 1 | Fliesen | 80.00 | 19 | 95.20 |
| 2 | ohne Text | 20.00 |  |  |

## Hinweise der Rechenprüfung

- LINE_SUM: Summe der Positionen passt nicht

## Schlagworte

Bau, Haus (Vorschlag)

## Manuelle Korrekturen

| Feld | Wert | vorher |
| --- | --- | --- |
| gross_amount | 119.00 |  |
| supplier | Müller "Bau" GmbH | Mueller |

---

_Von fendrel erzeugt. Die Datenbank ist maßgeblich; diese Datei wird bei jeder Änderung neu geschrieben._
)");
}

// Status, workflow status and source are not set here, so PENDING, OPEN and "ordner" are what an
// untouched record yields. Without an extraction there is no field table and no section for items,
// tags or corrections.
TEST(Markdown, WithoutExtractionOnlyTheRecordAndTheNote) {
  models::DocumentRecord d;
  d.sha256 = "ff";
  d.file_name = "scan 1.jpg";
  auto md = build_markdown(d, std::nullopt, {}, {});
  EXPECT_EQ(md, R"(+++
sha256 = "ff"
datei = "scan 1.jpg"
status = "PENDING"
bearbeitung = "OPEN"
herkunft = "ordner"
+++

# scan 1.jpg

_Noch keine Extraktion. Der Beleg ist erfasst, aber nicht ausgewertet._

---

_Von fendrel erzeugt. Die Datenbank ist maßgeblich; diese Datei wird bei jeder Änderung neu geschrieben._
)");
  EXPECT_FALSE(parse_frontmatter(md).contains("typ"));
}

// The title is the type's label followed by one party. A supplier wins over a customer, an empty
// supplier counts as missing, and with neither party the label stands alone. A type without a
// label of its own, such as EIGEN_MIETE, is shown by its identifier.
TEST(Markdown, TitleNamesTypeAndPartyOrTheTypeIdentifier) {
  struct Fall {
    models::DocType typ;
    std::optional<std::string> supplier, customer;
    std::string titel;
  };
  const std::vector<Fall> faelle = {
      {models::DocumentType::RECEIPT, "Bäckerei", "Kunde", "# Quittungen/Bons · Bäckerei"},
      {models::DocumentType::OUTGOING_INVOICE, "", "Kunde AG", "# Ausgangsrechnungen · Kunde AG"},
      {models::DocumentType::BANK_DOCUMENT, std::nullopt, std::nullopt, "# Kontoauszug"},
      {models::Typkennung("EIGEN_MIETE"), "Vermieter", std::nullopt, "# EIGEN_MIETE · Vermieter"},
  };
  for (const auto& f : faelle) {
    models::ExtractionRecord e;
    e.document_type = f.typ;
    e.supplier = f.supplier;
    e.customer = f.customer;
    auto md = build_markdown(volles_dokument(), e, {}, {});
    // The surrounding line breaks make this a match on the whole line. Without them "#
    // Kontoauszug" would also be found in a title that wrongly carries a party.
    EXPECT_NE(md.find("\n" + f.titel + "\n"), std::string::npos) << f.titel;
  }
}

// Writes and parses in one go, so the escaping of the writer and the unescaping of the reader must
// mirror each other for backslash, quote, tab and line break.
TEST(Frontmatter, ReadsBackWhatWasWritten) {
  auto e = volle_extraktion();
  e.supplier = "A+++B \\ \"C\"\t";  // "+++" must not end the front matter early
  auto fm = parse_frontmatter(build_markdown(volles_dokument(), e, {}, {{"Bau", "manuell"}, {"Neu", "manuell"}}));
  EXPECT_EQ(fm["supplier"], "A+++B \\ \"C\"\t");
  EXPECT_EQ(fm["description"], "Fliesen | Fugen\nzweite Zeile");
  // The duplicate's id comes back as a number, whereas amounts stay strings, which keeps both
  // decimals of "119.00".
  EXPECT_EQ(fm["duplikat_von"], 7);
  EXPECT_EQ(fm["schlagworte"], util::Json::array({"Bau", "Neu"}));
  EXPECT_EQ(fm["gross_amount"], "119.00");
  EXPECT_EQ(fm["typ"], "INCOMING_INVOICE");
}

// The byte 0xFC is not valid UTF-8 at this place, so the file cannot hold the name as it is. The
// readable key gets U+FFFD instead, and datei_bytes carries what is needed to restore the exact
// name. The l after \xfc is no hex digit and therefore ends the escape.
TEST(Frontmatter, AFileNameThatIsNotUtf8StaysReadableAndComesBackAsBytes) {
  auto d = volles_dokument();
  d.file_name = "Rechnung_M\xfcller.pdf";
  const auto md = build_markdown(d, volle_extraktion(), {}, {});
  EXPECT_TRUE(util::is_valid_utf8(md));
  auto fm = parse_frontmatter(md);
  EXPECT_EQ(fm["datei"], "Rechnung_M\ufffdller.pdf");
  EXPECT_EQ(util::bytes_aus_json(util::Json{{"bytes", fm["datei_bytes"]}}), d.file_name);
  EXPECT_EQ(fm["typ"], "INCOMING_INVOICE");
}

// The inputs are an empty text, front matter that does not start on the first line, a block that
// is never closed, a key without a value and a broken table header. A fault anywhere discards the
// whole block instead of returning the keys read so far.
TEST(Frontmatter, NothingUnlessItIsComplete) {
  for (const char* text : {"", "# Titel\n+++\na = 1\n+++\n", "+++\nsha256 = \"ab\"\n\n# Titel\n",
                           "+++\nsha256 = \n+++\n", "+++\n[kaputt\n+++\n"}) {
    auto fm = parse_frontmatter(text);
    // Both halves are needed: a null value also counts as empty, but callers are to get an object.
    EXPECT_TRUE(fm.is_object() && fm.empty()) << text;
  }
}

// Only rows below the heading "Manuelle Korrekturen" and above the next heading count. Skipped
// inside the section are header rows in any of the three spellings, unknown fields, names in the
// wrong case ("Supplier") and rows with more than three cells.
TEST(Korrekturen, OnlyCorrectableHeaderFieldsOfTheirSection) {
  const std::string md =
      "+++\n+++\n\n| Feld | Wert |\n| --- | --- |\n| supplier | Falsch | x |\n\n"
      "## Manuelle Korrekturen\n\n"
      "| Feld | Wert | vorher |\n"
      "| --- | --- | --- |\n"
      "| feld | a | b |\n"
      "| field_name | a | b |\n"
      "| gross_amount | 1190.00 | 119.00 |\n"
      "|   supplier   | A \\| B<br>Zeile 2 | — |\n"
      "| payment_date |  | 2025-01-01 |\n"
      "| erfunden | 1 | 2 |\n"
      "| Supplier | 1 | 2 |\n"
      "| iban | zu | viele | Zellen |\n"
      "## Schlagworte\n\n"
      "| customer | nach dem Abschnitt | x |\n";
  // The rows keep the order of the file. Padding around a name is trimmed, and "A \| B<br>Zeile 2"
  // turns back into a pipe and a line break. An empty cell or a lone dash means no value, so a
  // correction that clears a field survives as nullopt.
  EXPECT_EQ(parse_corrections(md), (std::vector<Korrektur>{{"gross_amount", "1190.00", "119.00"},
                                                           {"supplier", "A | B\nZeile 2", std::nullopt},
                                                           {"payment_date", std::nullopt, "2025-01-01"}}));
  EXPECT_TRUE(parse_corrections("# nichts\n| supplier | a | b |\n").empty());
  // What the writer lists comes back as it was.
  std::vector<Korrektur> liste = {{"description", "Zeile 1\nZeile | 2", "alt"}, {"iban", std::nullopt, "DE00"}};
  // The list compares equal because description already stands before iban. The writer may reorder
  // its input, as the first test shows, so a list in another order need not come back the same.
  EXPECT_EQ(parse_corrections(build_markdown(volles_dokument(), volle_extraktion(), liste, {})), liste);
}

// Fixture for the tests that touch the disk. It combines the database of RepoTest with settings
// whose data folder is the same temporary directory, so a relative stored path such as
// "dokumente/alt.pdf" gets its sidecars below dir.
class SidecarDateien : public RepoTest {
 public:
  SidecarDateien() { settings.data_dir = dir.path(); }
  // Registers a document under the stored path, taking the file name from its last component, and
  // returns the id. Passing nullopt for the text saves no OCR result at all, which is the case
  // without a text file.
  std::int64_t dokument(const std::string& stored, const std::optional<std::string>& text = "Rechnung\nSumme 119,00") {
    auto id = beleg(fs::path(stored).filename().string(), stored);
    if (text) {
      models::OcrResult o;
      o.text = *text;
      o.engine = "tesseract";
      db::save_ocr(conn, id, o);
    }
    return id;
  }
  config::Settings settings;
};

TEST_F(SidecarDateien, SecondWriteGivesIdenticalBytes) {
  auto id = dokument("dokumente/2025/03/1a2b3c4d_beleg.pdf");
  auto e = extraktion("Stadtwerke");
  e.payment_due_date = models::parse_iso_date("2025-04-01");
  db::save_extraction(conn, id, e, models::ValidationReport{"OK", {}});
  db::upsert_correction(conn, id, "supplier", "Stadtwerke", "Stadtwrke");
  // The same field name also exists in the header, so the writer has to filter by scope and not by
  // name.
  db::upsert_correction(conn, id, "net_amount", "5.00", "4.00", "line_item", 1);  // not a header field
  conn.commit();
  db::attach_tag(conn, id, db::upsert_tag(conn, "Strom"));

  auto pfade = write_sidecar(conn, settings, id);
  auto md = dir / "dokumente/2025/03/1a2b3c4d_beleg.md";
  auto txt = dir / "dokumente/2025/03/1a2b3c4d_beleg.ocr.txt";
  // The paths come back Markdown first, then text. Both replace the extension of the stored file:
  // beleg.pdf leads to beleg.md and beleg.ocr.txt.
  EXPECT_EQ(pfade, (std::vector<fs::path>{md, txt}));
  const auto erst = util::read_file(md);
  EXPECT_EQ(util::read_file(txt), "Rechnung\nSumme 119,00\n");  // a line break added at the end
  EXPECT_NE(erst.find("schlagworte = [\"Strom\"]"), std::string::npos);
  EXPECT_NE(erst.find("| supplier | Stadtwerke | Stadtwrke |"), std::string::npos);
  EXPECT_EQ(erst.find("net_amount | 5.00"), std::string::npos);

  write_sidecar(conn, settings, id);
  EXPECT_EQ(util::read_file(md), erst);
  // Looks through the whole folder, since a temporary file left behind by the two writes would
  // otherwise go unnoticed.
  for (const auto& e2 : fs::directory_iterator(md.parent_path()))
    EXPECT_EQ(e2.path().extension() == ".tmp", false) << e2.path();

  // A change shows at once.
  db::set_workflow_status(conn, {id}, models::WorkflowStatus::DONE);
  write_sidecar(conn, settings, id);
  EXPECT_NE(util::read_file(md).find("bearbeitung = \"DONE\""), std::string::npos);
}

// Covers when an existing sidecar blocks writing. The file carries decisions the database does not
// hold, belongs to the same content and is older than the rows created here; the later steps
// change these conditions and expect the file to be written again.
TEST_F(SidecarDateien, AnEarlierDatabasesDecisionsAreNeverOverwritten) {
  // What an earlier database wrote for the same content: a correction and a payment.
  auto id = dokument("dokumente/alt.pdf");
  const auto md = dir / "dokumente/alt.md";
  models::DocumentRecord frueher = *db::get_document(conn, id);
  frueher.workflow_status = models::WorkflowStatus::PAID;
  models::ExtractionRecord ex;
  ex.document_type = models::DocumentType::INCOMING_INVOICE;
  ex.supplier = "Stadtwerke";
  const std::vector<Korrektur> korrektur = {{"supplier", "Stadtwerke", "Stadtwrke"}};
  const auto alt = build_markdown(frueher, ex, korrektur, {});
  // Sets the file's time two hours back, before anything this test put into the database. It has
  // to run after each write_atomic, because writing gives the file a fresh time.
  auto zurueckdatieren = [&] {
    fs::last_write_time(md, fs::file_time_type::clock::now() - std::chrono::hours(2));
  };
  fs::create_directories(md.parent_path());
  util::write_atomic(md, alt);
  zurueckdatieren();

  // The database registered the file anew and knows none of it: the file stays.
  EXPECT_TRUE(write_sidecar(conn, settings, id).empty());
  EXPECT_EQ(util::read_file(md), alt);

  // Once the database holds the decisions, the file follows it again.
  db::save_extraction(conn, id, extraktion("Stadtwerke"), models::ValidationReport{"OK", {}});
  db::upsert_correction(conn, id, "supplier", "Stadtwerke", "Stadtwrke");
  conn.commit();
  db::set_workflow_status(conn, {id}, models::WorkflowStatus::PAID);
  EXPECT_FALSE(write_sidecar(conn, settings, id).empty());
  EXPECT_NE(util::read_file(md), alt);

  // A sidecar written by this database is rewritten after an undo, and one of
  // another content is no guard at all.
  db::set_workflow_status(conn, {id}, models::WorkflowStatus::OPEN);
  // The file on disk now again holds a payment and a correction that the database lacks, as in the
  // first step. This time it was written by write_sidecar and keeps its recent time, so it must be
  // replaced.
  conn.execute("DELETE FROM corrections WHERE document_id = ?", {id});
  conn.commit();
  EXPECT_FALSE(write_sidecar(conn, settings, id).empty());
  EXPECT_EQ(util::read_file(md).find("Stadtwrke"), std::string::npos);
  // Same decisions and same age as the protected file, but another content hash.
  frueher.sha256 = "anderer-inhalt";
  util::write_atomic(md, build_markdown(frueher, ex, korrektur, {}));
  zurueckdatieren();
  EXPECT_FALSE(write_sidecar(conn, settings, id).empty());
}

TEST_F(SidecarDateien, TextFileOnlyWithTextAndNeverRemovedByAMissingOne) {
  auto ohne = dokument("dokumente/leer.pdf", std::nullopt);
  EXPECT_EQ(write_sidecar(conn, settings, ohne), (std::vector<fs::path>{dir / "dokumente/leer.md"}));
  EXPECT_FALSE(fs::exists(dir / "dokumente/leer.ocr.txt"));
  // A text file is already there while the database has no text for the document. Writing must
  // leave it alone, as it may be the only copy.
  util::write_atomic(dir / "dokumente/leer.ocr.txt", "von früher\n");
  write_sidecar(conn, settings, ohne);
  EXPECT_EQ(util::read_file(dir / "dokumente/leer.ocr.txt"), "von früher\n");

  // An unknown id yields an empty list, not an exception.
  EXPECT_TRUE(write_sidecar(conn, settings, 4711).empty());
  update_sidecar(conn, settings, 4711);  // nothing, no failure

  // Outside the data folder: the folder beiblaetter is created.
  test::TempDir fremd;
  auto aussen = dokument((fremd / "scan.pdf").string(), "Text");
  auto geschrieben = write_sidecar(conn, settings, aussen);
  ASSERT_EQ(geschrieben.size(), 2u);
  EXPECT_EQ(geschrieben[0].parent_path(), dir / "beiblaetter");
  // Nothing may be written next to a file outside the data folder; its sidecars go to beiblaetter
  // instead.
  EXPECT_TRUE(fs::is_empty(fremd.path()));

  // Removal gets only the settings and the stored path, so it has to derive the same two file
  // names as the writer did, without asking the database.
  remove_sidecars(settings, (fremd / "scan.pdf").string());
  EXPECT_FALSE(fs::exists(geschrieben[0]));
  EXPECT_FALSE(fs::exists(geschrieben[1]));
  remove_sidecars(settings, (fremd / "scan.pdf").string());  // nothing there: fine
}

TEST_F(SidecarDateien, UpdateSwallowsAWriteFailure) {
  auto id = dokument("dokumente/sperre/a.pdf");
  fs::create_directories(dir / "dokumente");
  // A plain file takes the place of the folder that the sidecar needs, so the folder cannot be
  // created. write_sidecar passes the failure on, while update_sidecar must keep it from its
  // caller.
  util::write_atomic(dir / "dokumente/sperre", "eine Datei, kein Ordner");
  EXPECT_ANY_THROW(write_sidecar(conn, settings, id));
  EXPECT_NO_THROW(update_sidecar(conn, settings, id));
}

}  // namespace
}  // namespace fendrel::sidecar
