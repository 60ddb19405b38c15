// The verb `correct`, run as the real program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/intake/ingest.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/util/json.hpp"
#include "support/fake_ollama.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"
#include "cli/cli_hilfen.hpp"

namespace fs = std::filesystem;
using namespace fendrel;

namespace {

// A data folder with one processed invoice, read through the fake model server.
class KorrekturCli : public ::testing::Test {
 protected:
  // The order matters: the rules are in place before the fake server starts, its address goes into
  // the configuration, and only then does the program run. A failed ASSERT in here keeps the test
  // body from running.
  void SetUp() override {
    for (auto& m : test::FakeOllama::standard_models()) fake.add_model(m);
    test::FakeRule k;
    // The fake picks its answer by this piece of the system prompt, so classifying and extracting
    // each get a rule of their own.
    k.match_system = "You classify financial documents";
    k.response = R"({"doc_type": "invoice", "direction": "incoming", "language": "de", "confidence": 0.95})";
    fake.add_rule(k);
    test::FakeRule e;
    e.match_system = "You extract structured fields";
    // The amounts agree with each other: 100,00 net plus 19,00 tax is 119,00 gross. Tests that
    // want a validation warning only have to change the gross amount.
    e.response = util::Json{{"document_date", "05.03.2024"}, {"invoice_number", "RE-9"}, {"supplier", "Muster GmbH"},
                            {"net_amount", "100,00"}, {"vat_amount", "19,00"}, {"gross_amount", "119,00"},
                            {"vat_rate", "19%"}, {"currency", "EUR"}, {"line_items", util::Json::array()}}
                     .dump();
    fake.add_rule(e);
    fake.start();

    dd = home / "daten";
    test::cli::einrichten(dd, fake.base_url());

    auto quelle = home / "quelle";
    fs::create_directories(quelle);
    // The page carries the same values as the model's answer, so the two do not contradict each
    // other.
    test::cli::beleg(quelle / "rechnung.pdf", {{"Muster GmbH", "Rechnung Nr. RE-9", "Datum 05.03.2024",
                                               "Netto 100,00 EUR", "USt 19% 19,00 EUR", "Gesamt 119,00 EUR"}});
    // This run stores the only document, which the tests then address as number 1.
    auto r = fendrel({"process", quelle.string()});
    ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  }
  // Runs the program on this test's data folder and returns exit code and output. With eingabe the
  // text goes into a file that becomes the program's standard input, so the interactive prompts
  // can be answered without a terminal.
  prozess::Ergebnis fendrel(std::vector<std::string> args, const std::optional<std::string>& eingabe = std::nullopt) {
    std::vector<std::string> argv = {test::cli::programm(), "--data-dir", dd.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (eingabe) {
      auto datei = home / "eingabe.txt";
      std::ofstream(datei) << *eingabe;
      // The shell takes the program's path as $0 and the remaining arguments as $@, so none of
      // them is split or quoted again. Because of exec the shell is replaced, and the exit code is
      // the program's own.
      argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + datei.string()});
    }
    // Both streams are captured, because some refusals are checked on standard output and others
    // on standard error.
    return prozess::ausfuehren(argv, {std::chrono::minutes(3), prozess::Ausgabe::erfassen,
                                      prozess::Ausgabe::erfassen, std::nullopt});
  }

  // Opens a new connection for each query, so it sees what the finished program has committed. The
  // queries need no WHERE as long as there is a single document.
  db::Wert wert(const std::string& sql) { return db::connect(config::load_settings(dd).db_path()).scalar(sql); }

  // Must stay above home, which refers to a member of it; members are initialised in the order
  // they are declared.
  test::cli::Umgebung umgebung;
  test::TempDir& home = umgebung.home;
  test::FakeOllama fake;
  fs::path dd;
};

TEST_F(KorrekturCli, CorrectsFieldsAndRevalidates) {
  // German notation: the dot groups thousands and the comma starts the decimals, so 1.190,00
  // becomes 1190.00 and is stored as 119000 cents. The blanks around the second name and value
  // must be trimmed.
  auto r = fendrel({"correct", "1", "--field", "gross_amount=1.190,00", "--field", " supplier = Muster Handels GmbH "});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(r.stdout_text,
            "✓ gross_amount → 1190.00\n✓ supplier → Muster Handels GmbH\nStatus: NEEDS_REVIEW\n");
  EXPECT_EQ(wert("SELECT gross_amount_cents FROM extractions").as_int(), 119000);
  // 100,00 plus 19,00 no longer gives the gross amount of 1190,00, so the new check leaves its
  // warning among the reasons.
  EXPECT_NE(wert("SELECT review_reasons FROM documents").as_text().find("validation_warning"), std::string::npos);

  // A lone minus empties the field: the column becomes NULL, not 0.
  r = fendrel({"correct", "1", "--geprueft", "--field", "gross_amount=-"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("✓ gross_amount → (geleert)\n"), std::string::npos);
  EXPECT_EQ(r.stdout_text.find("als geprüft markiert"), std::string::npos);  // with --field the flag does nothing
  EXPECT_TRUE(wert("SELECT gross_amount_cents FROM extractions").is_null());
}

TEST_F(KorrekturCli, AnIssuedInvoiceIsRefusedWithThePagesSentence) {
  {
    // Ties document 1 to an invoice with the status gestellt, which is what locks it. The
    // connection closes at the end of the scope, before the program runs.
    auto conn = db::connect(config::load_settings(dd).db_path());
    conn.execute("INSERT INTO rechnungen (entwurf_kennung, status, nummer, document_id) VALUES ('e', 'gestellt', 'RE-1', 1)");
    conn.commit();
  }
  auto r = fendrel({"correct", "1", "--field", "gross_amount=1.190,00"});
  EXPECT_NE(r.returncode, 0);
  EXPECT_NE(r.stderr_text.find("Eine gestellte Rechnung lässt sich nicht ändern. Erstellen Sie ein Storno."),
            std::string::npos)
      << r.stdout_text << r.stderr_text;
  // Only the sentence that tells the user what to do may appear, not a message with this word.
  EXPECT_EQ(r.stderr_text.find("unveränderlich"), std::string::npos) << r.stderr_text;
  // The refusal came before anything was stored: still 119,00 as 11900 cents.
  EXPECT_EQ(wert("SELECT gross_amount_cents FROM extractions").as_int(), 11900);
}

TEST_F(KorrekturCli, RefusalsAndUnknownDocuments) {
  // A refused second value ends with 2; the first stays recorded.
  auto r = fendrel({"correct", "1", "--field", "currency=chf", "--field", "vat_rate=viel"});
  EXPECT_EQ(r.returncode, 2);
  EXPECT_NE(r.stdout_text.find("✗ vat_rate: Kein gültiger USt-Satz: 'viel'"), std::string::npos) << r.stdout_text;
  // The lower-case input was normalised to CHF, and it was saved although the next field in the
  // same call failed.
  EXPECT_EQ(wert("SELECT currency FROM extractions").as_text(), "CHF");

  // Without an equals sign there is no name to look up, so the format is refused with 2.
  r = fendrel({"correct", "1", "--field", "ohne_gleich"});
  EXPECT_EQ(r.returncode, 2);
  EXPECT_EQ(r.stdout_text, "Ungültiges Format: ohne_gleich (erwartet name=wert)\n");

  r = fendrel({"correct", "1", "--field", "quantity=2"});
  EXPECT_EQ(r.returncode, 2);
  // An unknown field is answered with the names that can be corrected.
  EXPECT_EQ(r.stdout_text.rfind("✗ quantity: Feld nicht korrigierbar: quantity\nKorrigierbare Felder: document_type, ", 0),
            0u)
      << r.stdout_text;
  // The line break after the name shows that steueranteile closes the list of correctable fields.
  EXPECT_NE(r.stdout_text.find(", steueranteile\n"), std::string::npos) << r.stdout_text;

  // A missing document has its own exit code, 4, apart from the 2 for refused input.
  r = fendrel({"correct", "99", "--geprueft"});
  EXPECT_EQ(r.returncode, 4);
  EXPECT_EQ(r.stdout_text, "Dokument #99 nicht gefunden.\n");
}

TEST_F(KorrekturCli, MarkedAsReviewedStaysReviewedWhenReadAgain) {
  // No own identity is configured: the direction stays open, and the review
  // mark refuses until a person decides it.
  auto r = fendrel({"correct", "1", "--geprueft"});
  EXPECT_EQ(r.returncode, 2);
  EXPECT_NE(r.stdout_text.find("Die Richtung ist offen. Bitte Eingang oder Ausgang wählen."), std::string::npos);

  // The type settles the direction, while 120 against 100 plus 19 keeps the document in review.
  // The next step therefore has a real warning to override.
  r = fendrel({"correct", "1", "--field", "gross_amount=120", "--field", "document_type=INCOMING_INVOICE"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  ASSERT_EQ(wert("SELECT status FROM documents").as_text(), "NEEDS_REVIEW");

  // The same call as at the start now succeeds: the direction is decided, and the remaining
  // mismatch in the amounts does not stop a person's mark.
  r = fendrel({"correct", "1", "--geprueft"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "#1 als geprüft markiert. ✓\n");
  EXPECT_EQ(wert("SELECT status FROM documents").as_text(), "PROCESSED");
  EXPECT_EQ(wert("SELECT review_reasons FROM documents").as_text(), "[]");

  // The same data read again: the person's answer holds.
  r = fendrel({"process", "--reprocess"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(wert("SELECT status FROM documents").as_text(), "PROCESSED");
  // The fake still answers 119,00 on the second reading, so 12000 shows that the corrected amount
  // outranks the newly read one.
  EXPECT_EQ(wert("SELECT gross_amount_cents FROM extractions").as_int(), 12000);
}

TEST_F(KorrekturCli, InteractiveAnswersBecomeCorrections) {
  // document_type, document_date, invoice_number unchanged; supplier set; customer cleared; the rest unchanged.
  std::string eingabe = "\n\n\nNeu GmbH\n-\n";
  // Together with the five answers above this makes eighteen lines, so the prompts after customer
  // read an empty line, which means unchanged.
  for (int i = 0; i < 13; ++i) eingabe += "\n";
  auto r = fendrel({"correct", "1"}, eingabe);
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(r.stdout_text.rfind("Interaktive Korrektur: leer lassen = unverändert, '-' = Feld leeren.\n", 0), 0u);
  EXPECT_NE(r.stdout_text.find("supplier [Muster GmbH]: "), std::string::npos);
  EXPECT_NE(r.stdout_text.find("customer [(leer)]: "), std::string::npos);
  // This field can be corrected with --field, but the interactive round does not ask for it.
  EXPECT_EQ(r.stdout_text.find("steueranteile ["), std::string::npos);
  // The empty customer was empty already: a save that changes nothing stores nothing.
  EXPECT_NE(r.stdout_text.find("✓ supplier → Neu GmbH\nStatus: "), std::string::npos) << r.stdout_text;
  EXPECT_EQ(wert("SELECT supplier FROM extractions").as_text(), "Neu GmbH");
}

TEST_F(KorrekturCli, CorrectingTheTypeFinishesTheReviewAndFilesTheDocument) {
  // Both conditions must hold first, otherwise the change to PROCESSED below would prove nothing.
  ASSERT_EQ(wert("SELECT status FROM documents").as_text(), "NEEDS_REVIEW");
  ASSERT_NE(wert("SELECT review_reasons FROM documents").as_text().find("richtung_"), std::string::npos);
  const auto vorher = wert("SELECT stored_path FROM documents").as_text();

  auto r = fendrel({"correct", "1", "--field", "document_type=OUTGOING_INVOICE"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  // The amounts agree, so the open direction was all that held the document back, and one
  // corrected field is enough to finish it.
  EXPECT_EQ(r.stdout_text, "✓ document_type → OUTGOING_INVOICE\nStatus: PROCESSED\n");
  // The direction was decided again: no direction reason is left.
  EXPECT_EQ(wert("SELECT review_reasons FROM documents").as_text(), "[]");
  // Filed after the commit, with its sidecar beside it.
  const auto nachher = wert("SELECT stored_path FROM documents").as_text();
  EXPECT_NE(nachher, vorher);
  EXPECT_FALSE(wert("SELECT filed_at FROM documents").is_null());
  // The stored path is relative to the data folder and has to be joined with it before looking on
  // disk.
  EXPECT_TRUE(fs::exists(dd / nachher));
}

// Lists show what a person reads: the sentence of a review reason and the
// name of a document type, not the stored codes.
TEST_F(KorrekturCli, ListsShowSentencesNotCodes) {
  {
    auto conn = db::connect(config::load_settings(dd).db_path());
    // Reasons are stored as a JSON array of codes. The first has a sentence of its own; the second
    // is made up and has none.
    conn.execute("UPDATE documents SET status = 'NEEDS_REVIEW', review_reasons = '[\"ocr_zeit\", \"neu_xyz\"]'");
    conn.execute("UPDATE extractions SET document_type = 'INVOICE_UNRESOLVED'");
    conn.commit();
  }
  // The list and the single view must both translate, so the same checks run on each.
  for (const auto& verb : std::vector<std::vector<std::string>>{{"review"}, {"show", "1"}}) {
    auto r = fendrel(verb);
    ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
    // The known code turns into its sentence, while the unknown one is printed as it is instead of
    // being dropped.
    EXPECT_NE(r.stdout_text.find("Texterkennung hat die Zeitgrenze überschritten, neu_xyz"), std::string::npos)
        << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("ocr_zeit"), std::string::npos) << r.stdout_text;
  }
  auto r = fendrel({"review"});
  EXPECT_NE(r.stdout_text.find("Rechnungen, Richtung offen"), std::string::npos) << r.stdout_text;
  EXPECT_EQ(r.stdout_text.find("INVOICE_UNRESOLVED"), std::string::npos) << r.stdout_text;
}

// The category preview lists disputable documents and changes nothing.
TEST_F(KorrekturCli, CategoryPreviewInTextAndJson) {
  // An invoice that was just processed is not disputable, so the preview starts out empty and
  // still ends with 0.
  auto r = fendrel({"kategorie-vorschau"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "Keine strittigen Bestandsfälle.\n");
  {
    auto conn = db::connect(config::load_settings(dd).db_path());
    // Type OTHER, no category and a gross amount of 119,00 put the document into the group
    // sonstiges_mit_betrag.
    conn.execute("UPDATE extractions SET document_type = 'OTHER'");
    conn.execute("UPDATE documents SET kategorie = NULL");
    conn.commit();
  }
  r = fendrel({"kategorie-vorschau"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  for (const char* teil : {"#", "Datei", "Gruppe", "Vorschlag", "Grund", "sonstiges_mit_betrag",
                           "Nur eine Vorschau. Einordnen geht je Datei in der Detailansicht"})
    EXPECT_NE(r.stdout_text.find(teil), std::string::npos) << teil << "\n" << r.stdout_text;
  r = fendrel({"--json", "kategorie-vorschau"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  auto liste = util::Json::parse(r.stdout_text);
  ASSERT_EQ(liste.size(), 1u) << r.stdout_text;
  EXPECT_EQ(liste[0]["id"], 1);
  EXPECT_EQ(liste[0]["gruppe"], "sonstiges_mit_betrag");
  // JSON carries the amount as whole cents, so 119,00 is 11900.
  EXPECT_EQ(liste[0]["betrag_cents"], 11900);
  EXPECT_TRUE(liste[0].contains("vorschlag"));
  // The comparison is made in SQL and yields 1 for a category that is still NULL: the suggestion
  // was shown but not stored.
  EXPECT_EQ(wert("SELECT kategorie IS NULL FROM documents").as_int(), 1);
}

}  // namespace
