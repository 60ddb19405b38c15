/*
 * Tests how the direction of an invoice, incoming or outgoing for the own firm, is decided,
 * stored, applied and taken back. The first tests call single functions on a small database. The
 * Richtungsbestand tests write finished documents straight into the tables, then correct them by
 * hand or check the stock. The Richtungsstrasse tests send generated PDFs through the pipeline
 * with a fake model server, so that the decision arises during a run. Results are largely read
 * back from the database, because the stored type, review reasons and status have to agree with
 * the decision.
 */
#include "fendrel/intake/richtung_ablauf.hpp"

#include <gtest/gtest.h>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/db/migrations.hpp"
#include "support/tempdir.hpp"
#include "db/repo_fixture.hpp"
#include "fendrel/core/aktivitaet.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/fake_ollama.hpp"
#include "support/lesedokumente.hpp"

namespace ra = fendrel::richtung_ablauf;
namespace r = fendrel::richtung;

// The page starts are counted in code points: "Grüße A" plus its form feed makes 8, so page two
// starts at 8 and page three at 16. Counted in UTF-8 bytes, page two would start at 10, since ü
// and ß take two bytes each.
TEST(RichtungAblauf, SeitenAus) {
  const std::string text = "Grüße A\fSeite B\fC";  // offsets count code points
  EXPECT_EQ(ra::seiten_aus(text, "[0, 8, 16]"), (std::vector<std::string>{"Grüße A\f", "Seite B\f", "C"}));
  EXPECT_EQ(ra::seiten_aus(text, "[0]"), std::vector<std::string>{text});
  // Without the start at 8 the first two pages stay joined, so a form feed alone does not split
  // the text.
  EXPECT_EQ(ra::seiten_aus(text, std::vector<std::int64_t>{0, 16}), (std::vector<std::string>{"Grüße A\fSeite B\f", "C"}));
  // An unreadable list of starts does not raise an error: the whole text comes back as one page,
  // just as with no list at all.
  EXPECT_EQ(ra::seiten_aus(text, "kaputt"), std::vector<std::string>{text});
  EXPECT_EQ(ra::seiten_aus(text, std::nullopt), std::vector<std::string>{text});
}

TEST(RichtungAblauf, StoresDecisionWithEvidenceAndHandValues) {
  fendrel::test::TempDir dir;
  auto conn = fendrel::db::connect(dir / "f.sqlite");
  fendrel::migrationsdienste::migrate(conn);
  conn.execute("PRAGMA foreign_keys = OFF");
  fendrel::identitaet::Identitaet ident;
  ident.namen = {{"Müller GmbH", "firma", "Einstellungen"}};
  r::Eingaben ein;
  ein.text = "Rechnung an: Müller GmbH\n";
  auto d = r::entscheiden(ident, ein);
  ra::speichern(conn, 5, d);
  conn.commit();
  auto zurueck = ra::laden(conn, 5);
  ASSERT_TRUE(zurueck);
  // Comparing the JSON covers the evidence and the hints too, not just the outcome.
  EXPECT_EQ(zurueck->als_json(), d.als_json());
  EXPECT_EQ(conn.scalar("SELECT vorschlag FROM richtungsentscheidungen WHERE document_id = 5").as_text(), "eingang");
  EXPECT_NE(conn.scalar("SELECT daten FROM richtungsentscheidungen").as_text().find("Müller"), std::string::npos);
  // Storing an empty decision removes the earlier one, so laden finds nothing for the document
  // afterwards.
  ra::speichern(conn, 5, std::nullopt);
  conn.commit();
  EXPECT_FALSE(ra::laden(conn, 5));

  // These rows are written directly, without changing an extraction, because hand_werte and
  // modellwerte are given no more than the document id and the current party names.
  conn.execute(
      "INSERT INTO corrections (document_id, scope, field_name, corrected_value, previous_value, corrected_at) VALUES "
      "(5, 'extraction', 'supplier', 'Neu AG', 'Alt AG', '2025-01-01T00:00:00Z'),"
      "(5, 'extraction', 'document_type', 'INCOMING_INVOICE', 'OUTGOING_INVOICE', '2025-01-02T00:00:00Z'),"
      "(5, 'extraction', 'total', '1', '2', '2025-01-02T00:00:00Z')");
  conn.commit();
  auto hand = ra::hand_werte(conn, 5);
  // Three corrections are stored but two come back: total says nothing about the direction, while
  // supplier and document_type do.
  EXPECT_EQ(hand.size(), 2u);
  EXPECT_EQ(hand["supplier"], "Neu AG");
  // modellwerte undoes the hand values: the supplier "Neu AG" goes back to the previous value "Alt
  // AG" from its correction. The customer has no correction and passes through unchanged. This
  // keeps a person's input from being taken for the model's reading.
  auto [sup, cus] = ra::modellwerte(conn, 5, std::string("Neu AG"), std::string("Kunde"));
  EXPECT_EQ(sup, "Alt AG");
  EXPECT_EQ(cus, "Kunde");
}

// The model has the parties reversed and calls the invoice outgoing. The text speaks against it
// twice, with the own firm after "To:" and another firm's VAT id in the head. bestimmen changes
// the extraction it is given, so the type and both swapped parties are read from ex afterwards.
TEST(RichtungAblauf, BestimmenSetsTypeAndSwapsParties) {
  fendrel::test::TempDir dir;
  auto conn = fendrel::db::connect(dir / "f.sqlite");
  fendrel::migrationsdienste::migrate(conn);
  conn.commit();
  fendrel::config::Settings s;
  s.company.set_names({"Muster GmbH"});
  fendrel::models::Extraction ex;
  ex.supplier = "Muster GmbH";
  ex.customer = "Kanzlei Recht Partner";
  const std::string text =
      "Kanzlei Recht Partner\nUSt-IdNr.: DE 999888777\n\nTo: Muster GmbH\nHauptstraße 5\n\nRechnung Nr. 17\n";
  ra::ModellEingaben m;
  m.richtung = "outgoing";
  auto d = ra::bestimmen(conn, s, 1, text, std::nullopt, ex, m);
  EXPECT_EQ(d.richtung(), "eingang");
  EXPECT_EQ(ex.document_type.value(), "INCOMING_INVOICE");
  EXPECT_EQ(ex.supplier, "Kanzlei Recht Partner");
  EXPECT_EQ(ex.customer, "Muster GmbH");
}

// ---- direction after corrections and over the stock ------------------------

namespace fendrel::richtung_ablauf {
namespace {

// The one company name configured as the own side. A test decides the direction by where it puts
// this name: as supplier the invoice is outgoing, as customer it is incoming.
constexpr const char* EIGEN = "Beispiel Werkstatt KG";

// Sets up documents with repository calls alone, so each test picks the stored type, parties and
// review reasons itself, including states that the rules would not produce for that text.
class Richtungsbestand : public db::testing::RepoTest {
 protected:
  Richtungsbestand() {
    // The activity log is looked up below this folder, so aktivitaeten counts just the entries of
    // the running test.
    s.data_dir = dir / "daten";
    s.company.set_names({EIGEN});
  }

  // A read invoice with its text, extraction and status as the road leaves it.
  std::int64_t rechnung(const std::string& name, const std::string& text, const std::string& supplier,
                        const std::string& customer, models::DocumentType typ,
                        const std::vector<std::string>& gruende = {}) {
    auto id = beleg(name);
    db::save_ocr(conn, id, models::OcrResult{text, "text-layer", 0.99, 1, {}});
    auto e = extraktion(supplier);
    e.customer = customer;
    e.document_type = typ;
    // The validation report is OK even when review reasons are given, so those reasons come from
    // the gruende argument alone.
    db::save_extraction(conn, id, e, models::ValidationReport{"OK", {}});
    // The status follows from the reasons: none gives PROCESSED, at least one gives NEEDS_REVIEW.
    // Tests that pass a reason can therefore watch the status change once the reason goes away.
    db::set_status(conn, id, gruende.empty() ? models::DocumentStatus::PROCESSED : models::DocumentStatus::NEEDS_REVIEW,
                   gruende);
    conn.commit();
    return id;
  }
  // Reads the stored type, so a change made only in memory would not pass.
  std::string typ(std::int64_t id) {
    return conn.scalar("SELECT document_type FROM extractions WHERE document_id = ?", {id}).as_text();
  }
  // Does what a hand correction leaves behind: the new value in the extraction and a correction
  // row with the old one. The direction is not decided again here; tests call neu_bewerten or a
  // stock function afterwards. The field name is joined into the SQL because a placeholder cannot
  // stand for a column, so it must be a real column of extractions.
  void korrigieren(std::int64_t id, const std::string& feld, const std::string& wert) {
    // The old value has to be read before the update. Read afterwards, the correction would record
    // the new value as the previous one and the model's reading would be lost.
    auto vorher = conn.scalar("SELECT " + feld + " FROM extractions WHERE document_id = ?", {id}).opt_text();
    db::update_extraction_field(conn, id, feld, wert);
    db::upsert_correction(conn, id, feld, wert, vorher);
    conn.commit();
  }
  std::size_t aktivitaeten() { return aktivitaet::roh(aktivitaet::logs_ordner(s.data_dir)).size(); }

  config::Settings s;
};

// The rules see the own firm as recipient under the label and in the model's fields.
const std::string EINGANGSTEXT = "Muster GmbH\nRechnung an: Beispiel Werkstatt KG\nRechnung Nr. 7\nSumme 119,00 EUR\n";
// Nobody on the own side: the rules cannot decide.
const std::string OFFENER_TEXT = "Muster GmbH\nRechnung an: Anna Beispiel\nRechnung Nr. 8\nSumme 119,00 EUR\n";

// Follows one open invoice through two evaluations. The first finds no own party and leaves type
// and reason as they were; the second runs after a person has named the own firm as supplier and
// may change the type.
TEST_F(Richtungsbestand, CorrectedPartyDecidesAgainAndClearsTheDirectionReasons) {
  const auto id = rechnung("offen.pdf", OFFENER_TEXT, "Muster GmbH", "Anna Beispiel",
                           models::DocumentType::INVOICE_UNRESOLVED, {"richtung_keine_partei"});
  // without a hand value the type stays and only the reasons are renewed
  auto d = neu_bewerten(conn, s, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(typ(id), "INVOICE_UNRESOLVED");
  EXPECT_EQ(conn.scalar("SELECT review_reasons FROM documents WHERE id = ?", {id}).as_text(),
            "[\"richtung_keine_partei\"]");
  ASSERT_TRUE(laden(conn, id));

  // The own firm is now the issuer, so the new proposal is "ausgang" and the type becomes
  // OUTGOING_INVOICE, although the document text still names nobody on the own side.
  korrigieren(id, "supplier", EIGEN);
  d = neu_bewerten(conn, s, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->uebernahme, "automatisch");
  EXPECT_EQ(typ(id), "OUTGOING_INVOICE");
  // The direction reason was the only one, so once it is cleared the document leaves review as
  // well.
  EXPECT_EQ(conn.scalar("SELECT status FROM documents WHERE id = ?", {id}).as_text(), "PROCESSED");
  EXPECT_EQ(conn.scalar("SELECT review_reasons FROM documents WHERE id = ?", {id}).as_text(), "[]");
  EXPECT_EQ(laden(conn, id)->vorschlag, "ausgang");
}

// A new evaluation replaces the direction reasons and leaves the others. The stored
// "richtung_widerspruch" gives way to "richtung_keine_partei", while "validation_warning" stays in
// front. Since reasons remain, the status stays NEEDS_REVIEW.
TEST_F(Richtungsbestand, OtherReasonsStayBesideTheNewDirectionReasons) {
  const auto id = rechnung("v.pdf", OFFENER_TEXT, "Muster GmbH", "Anna Beispiel", models::DocumentType::INVOICE_UNRESOLVED,
                           {"validation_warning", "richtung_widerspruch"});
  neu_bewerten(conn, s, id);
  EXPECT_EQ(conn.scalar("SELECT review_reasons FROM documents WHERE id = ?", {id}).as_text(),
            "[\"validation_warning\", \"richtung_keine_partei\"]");
  EXPECT_EQ(conn.scalar("SELECT status FROM documents WHERE id = ?", {id}).as_text(), "NEEDS_REVIEW");
}

TEST_F(Richtungsbestand, HandTypeToNonInvoiceDropsTheDecision) {
  const auto id = rechnung("bon.pdf", OFFENER_TEXT, "Muster GmbH", "Anna Beispiel",
                           models::DocumentType::INVOICE_UNRESOLVED, {"richtung_keine_partei"});
  neu_bewerten(conn, s, id);
  // Makes sure that a decision exists first; otherwise its absence further down would prove
  // nothing.
  ASSERT_TRUE(laden(conn, id));
  korrigieren(id, "document_type", "RECEIPT");
  // A receipt has no direction, so the empty result also means that the stored decision was
  // deleted and the direction reason removed, which brings the status back to PROCESSED.
  EXPECT_FALSE(neu_bewerten(conn, s, id));
  EXPECT_FALSE(laden(conn, id));
  EXPECT_EQ(conn.scalar("SELECT status FROM documents WHERE id = ?", {id}).as_text(), "PROCESSED");
  // a non-invoice without stored decision has nothing to decide
  const auto bon = rechnung("b2.pdf", OFFENER_TEXT, "Muster GmbH", "", models::DocumentType::RECEIPT);
  EXPECT_FALSE(neu_bewerten(conn, s, bon));
}

TEST_F(Richtungsbestand, StockCheckProposesAgainstAHandDirectionButNeverChangesIt) {
  const auto id = rechnung("hand.pdf", EINGANGSTEXT, "Muster GmbH", EIGEN, models::DocumentType::OUTGOING_INVOICE);
  // The value is the same as the stored type. What counts is the correction row, which marks the
  // direction as set by hand and protects it from being changed.
  korrigieren(id, "document_type", "OUTGOING_INVOICE");
  // The finding still names INCOMING_INVOICE with its evidence, so the disagreement can be seen,
  // but anwendbar is false because the type was set by hand.
  const auto befunde = pruefen_bestand(conn, s);
  ASSERT_EQ(befunde.size(), 1u);
  EXPECT_TRUE(befunde[0].von_hand);
  EXPECT_FALSE(befunde[0].anwendbar);
  EXPECT_EQ(befunde[0].typ_vorschlag, "INCOMING_INVOICE");
  EXPECT_FALSE(befunde[0].als_dict()["evidenz"].empty());
  // Naming the document explicitly does not get past the hand value: the entry comes back
  // unchanged with its reason. The automatic correction below skips the document altogether and
  // returns nothing.
  const auto r = anwenden(conn, s, {id});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (util::Json{{"document_id", id}, {"geaendert", false}, {"grund", "von Hand"}}));
  EXPECT_EQ(typ(id), "OUTGOING_INVOICE");
  EXPECT_TRUE(selbst_korrigieren(conn, s).empty());
}

// Takes one correction through its whole life: made automatically, withdrawn, not repeated
// automatically, then made again on explicit request.
TEST_F(Richtungsbestand, WithdrawnSelfCorrectionIsNotMadeAgain) {
  const auto id = rechnung("klar.pdf", EINGANGSTEXT, "Muster GmbH", EIGEN, models::DocumentType::INVOICE_UNRESOLVED);
  // an invoice whose stored type already agrees gives no finding
  rechnung("schon.pdf", EINGANGSTEXT, "Muster GmbH", EIGEN, models::DocumentType::INCOMING_INVOICE);
  auto r = selbst_korrigieren(conn, s, true);
  // Two invoices are in stock but one correction is made, since the second already has the type
  // that the rules propose.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["neu"], "INCOMING_INVOICE");
  EXPECT_EQ(typ(id), "INCOMING_INVOICE");
  EXPECT_EQ(aktivitaeten(), 1u);
  // The correction row keeps the old type next to the occasion, the rule and the evidence. After
  // the withdrawal the document has this old type again.
  auto k = conn.query_one("SELECT * FROM richtungskorrekturen WHERE document_id = ?", {id});
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)["anlass"].as_text(), "selbst");
  EXPECT_EQ((*k)["regel"].as_text(), "eindeutig");
  EXPECT_EQ((*k)["alt"].as_text(), "INVOICE_UNRESOLVED");
  EXPECT_NE((*k)["evidenz"].as_text().find(EIGEN), std::string::npos);  // non-ASCII kept as it is

  const auto kid = (*k)["id"].as_int();
  EXPECT_TRUE(zuruecknehmen(conn, s, kid));
  // A correction can be withdrawn once. The second attempt and an unknown id both return false
  // instead of failing.
  EXPECT_FALSE(zuruecknehmen(conn, s, kid));
  EXPECT_FALSE(zuruecknehmen(conn, s, 999));
  EXPECT_EQ(typ(id), "INVOICE_UNRESOLVED");
  // The rules still propose INCOMING_INVOICE, but the withdrawn correction blocks the automatic
  // way in both forms of the call. Without that block each run would undo the person's withdrawal.
  EXPECT_TRUE(selbst_korrigieren(conn, s, true).empty());
  EXPECT_TRUE(selbst_korrigieren(conn, s).empty());
  EXPECT_EQ(typ(id), "INVOICE_UNRESOLVED");
  // an explicit application may make it again
  r = anwenden(conn, s, {id});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["geaendert"], true);
  EXPECT_EQ(typ(id), "INCOMING_INVOICE");
}

// The text names nobody on the own side, so the rules cannot back the stored OUTGOING_INVOICE. A
// plain application refuses with "ungeklaert"; the extra true sets the type to INVOICE_UNRESOLVED
// instead. That change is recorded as a correction under its own rule but adds nothing to the
// activity log.
TEST_F(Richtungsbestand, ForcingOpenWritesItsRuleWithoutActivity) {
  const auto id = rechnung("wider.pdf", OFFENER_TEXT, "Muster GmbH", "Anna Beispiel",
                           models::DocumentType::OUTGOING_INVOICE);
  auto r = anwenden(conn, s, {id});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["geaendert"], false);
  EXPECT_EQ(r[0]["grund"], "ungeklaert");
  r = anwenden(conn, s, {id}, true);
  EXPECT_EQ(r[0], (util::Json{{"document_id", id}, {"geaendert", true}, {"alt", "OUTGOING_INVOICE"},
                              {"neu", "INVOICE_UNRESOLVED"}}));
  EXPECT_EQ(conn.scalar("SELECT regel FROM richtungskorrekturen WHERE document_id = ?", {id}).as_text(),
            "offen_bis_entschieden");
  EXPECT_EQ(aktivitaeten(), 0u);
}

// Replaces the bank lookup with a function, so the test needs no bookings in the database. It
// checks what the lookup is asked, what is added to its answer and what happens when it throws.
TEST_F(Richtungsbestand, BankEvidenceMarksTheMatchingCounterpartyAndSurvivesFailures) {
  const auto id = rechnung("bank.pdf", OFFENER_TEXT, "Muster GmbH", "", models::DocumentType::INVOICE_UNRESOLVED);
  std::vector<std::string> gefragt;
  const Bankfrage bank = [&](db::Connection&, const config::Settings&, const Rechnungsangaben& r) {
    // Keeps the names it was asked for. The customer is empty, so the supplier should be the only
    // one.
    gefragt = r.namen;
    richtung::Evidenz e;
    e.quelle = richtung::BANK;
    e.signal = "zahlung_aus";
    // Money going out means that the own firm paid, which makes it the recipient of the invoice.
    e.rolle = richtung::EMPFAENGER;
    e.staerke = richtung::STARK;
    // The counterparty match is left out on purpose: bankevidenz has to add gegenpartei_passt
    // itself by comparing these names with those on the invoice.
    e.verweis = {{"buchung_id", 4}, {"namen", {"Muster GmbH"}}, {"exakt", true}, {"tage", 3}};
    return std::vector<richtung::Evidenz>{e};
  };
  auto ex = db::get_extraction(conn, id);
  auto ident = identitaet::laden(s, &conn);
  auto b = bankevidenz(conn, s, ident, id, *ex, bank);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(gefragt, std::vector<std::string>{"Muster GmbH"});
  EXPECT_EQ(b[0].verweis["gegenpartei_passt"], true);
  // only the payment speaks, the document names nobody on the own side: the
  // exact booking three days later confirms the name
  auto befunde = pruefen_bestand(conn, s, std::vector<std::int64_t>{id}, bank);
  ASSERT_EQ(befunde.size(), 1u);
  // The booking number comes from the buchung_id in the evidence, so a finding can be traced back
  // to its payment.
  EXPECT_EQ(befunde[0].buchungen, std::vector<std::int64_t>{4});
  EXPECT_EQ(befunde[0].typ_vorschlag, "INCOMING_INVOICE");
  EXPECT_TRUE(befunde[0].anwendbar);

  const Bankfrage kaputt = [](db::Connection&, const config::Settings&,
                              const Rechnungsangaben&) -> std::vector<richtung::Evidenz> {
    // A failing bank lookup must not stop the evaluation. bankevidenz catches the database error
    // and returns no evidence, leaving the decision to the other sources.
    throw db::DbFehler("no such table: zahlungsanteile", 1);
  };
  EXPECT_TRUE(bankevidenz(conn, s, ident, id, *ex, kaputt).empty());
}

}  // namespace
}  // namespace fendrel::richtung_ablauf

// ---- the road ----------------------------------------------------------------

namespace fendrel::richtung_ablauf {
namespace {

using test::FakeOllama;
using test::FakeRule;

// Runs the whole pipeline on PDFs in a source folder while the fake server plays the model. A test
// first writes its PDFs, may exchange the server's rules, then calls lauf and looks at the
// database.
class Richtungsstrasse : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& m : FakeOllama::standard_models()) server.add_model(m);
    // Answers for prompts that contain "Rechnung", and calls each such invoice outgoing. An
    // incoming result therefore has to come from the document text and not from the model.
    FakeRule k;
    k.match_system = "You classify financial documents";
    k.match = "Rechnung";
    k.response = R"({"doc_type": "invoice", "direction": "outgoing", "language": "de", "confidence": 0.95})";
    server.add_rule(k);
    // Has no text condition, so it covers documents without the word "Rechnung", such as the
    // bakery receipt.
    FakeRule bon;
    bon.match_system = "You classify financial documents";
    bon.response = R"({"doc_type": "receipt", "direction": "incoming", "language": "de", "confidence": 0.95})";
    server.add_rule(bon);
    // Every document gets the same extracted fields, and the own firm is not among them.
    // Differences between the invoices in one run come from the text of their PDFs.
    FakeRule e;
    e.match_system = "You extract structured fields";
    e.response = util::Json{{"document_date", "05.03.2024"}, {"invoice_number", "RE-7"}, {"supplier", "Muster GmbH"},
                            {"customer", "Anna Beispiel"}, {"net_amount", "100,00"}, {"vat_amount", "19,00"},
                            {"gross_amount", "119,00"}, {"vat_rate", "19%"}, {"currency", "EUR"},
                            {"line_items", util::Json::array()}}
                     .dump();
    server.add_rule(e);
    server.start();
    settings.data_dir = dir / "daten";
    settings.datenschutz.set_zustimmung("2026-01-01T00:00:00");
    settings.datenschutz.set_fassung(1);
    // No rule here answers a request for tags, so the step is switched off.
    settings.processing.set_suggest_tags(false);
    settings.company.set_names({"Beispiel Werkstatt KG"});
    quelle = dir / "quelle";
    std::filesystem::create_directories(quelle);
    std::filesystem::create_directories(settings.data_dir);
    conn.emplace(db::connect(settings.db_path()));
    fendrel::migrationsdienste::migrate(*conn);
  }

  // Builds a new client for each call but keeps the database and the source folder, so a second
  // run meets the documents of the first.
  pipeline::ProcessSummary lauf() {
    llm::ClientOptions o;
    o.base_url = server.base_url();
    llm::OllamaClient client(o);
    return pipeline::process(*conn, settings, client, std::vector<std::filesystem::path>{quelle});
  }
  std::int64_t id_von(const std::string& name) {
    // filing renames the documents; the source path stays
    return conn->scalar("SELECT id FROM documents WHERE original_path LIKE '%/' || ?", {name}).as_int();
  }

  quellumfang::OhneRuhezeit ruhe;
  test::TempDir dir;
  FakeOllama server;
  config::Settings settings;
  std::filesystem::path quelle;
  // Optional because it can be opened only in SetUp, once the data folder is set. As the last
  // member it is also destroyed first, before the server and the temporary folder.
  std::optional<db::Connection> conn;
};

TEST_F(Richtungsstrasse, RunStoresDecisionsAndASupplierCorrectionDecidesAgain) {
  // the own firm stands under the recipient label although the model reads the invoice as outgoing
  test::pdf_mit_text(quelle / "a_eingang.pdf",
                     {{"Muster GmbH, Hauptstraße 1, 10115 Berlin", "Rechnung an: Beispiel Werkstatt KG",
                       "Rechnung Nr. RE-7", "Rechnungsdatum: 05.03.2024", "Gesamtbetrag 119,00 EUR"}});
  // nobody of the own side is named
  test::pdf_mit_text(quelle / "b_offen.pdf",
                     {{"Muster GmbH, Hauptstraße 1, 10115 Berlin", "Rechnung an: Anna Beispiel",
                       "Rechnung Nr. RE-8", "Rechnungsdatum: 05.03.2024", "Gesamtbetrag 119,00 EUR"}});
  test::pdf_mit_text(quelle / "c_bon.pdf",
                     {{"Backstube Korn", "Kassenbon", "Brezel 1,20", "Summe EUR 1,20", "Bar 1,20"}});
  auto summary = lauf();
  ASSERT_EQ(summary.total_handled(), 3) << util::dumps(summary.as_dict());

  const auto eingang = id_von("a_eingang.pdf");
  auto d = laden(*conn, eingang);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->evidenz.empty());
  // The decision keeps the model's "outgoing" beside its own result, so the contradiction stays
  // visible although the stored type is INCOMING_INVOICE.
  EXPECT_EQ(d->modell_richtung, "outgoing");
  EXPECT_EQ(conn->scalar("SELECT document_type FROM extractions WHERE document_id = ?", {eingang}).as_text(),
            "INCOMING_INVOICE");

  const auto offen = id_von("b_offen.pdf");
  ASSERT_TRUE(laden(*conn, offen));
  EXPECT_EQ(conn->scalar("SELECT document_type FROM extractions WHERE document_id = ?", {offen}).as_text(),
            "INVOICE_UNRESOLVED");
  EXPECT_NE(conn->scalar("SELECT review_reasons FROM documents WHERE id = ?", {offen}).as_text().find("richtung_"),
            std::string::npos);
  EXPECT_FALSE(laden(*conn, id_von("c_bon.pdf")));
  // Three documents were handled and two have a decision, because the receipt gets none.
  EXPECT_EQ(conn->scalar("SELECT COUNT(*) FROM richtungsentscheidungen").as_int(), 2);

  // the person names the own firm as the supplier
  db::update_extraction_field(*conn, offen, "supplier", "Beispiel Werkstatt KG");
  db::upsert_correction(*conn, offen, "supplier", "Beispiel Werkstatt KG", "Muster GmbH");
  conn->commit();
  ASSERT_TRUE(neu_bewerten(*conn, settings, offen));
  EXPECT_EQ(conn->scalar("SELECT document_type FROM extractions WHERE document_id = ?", {offen}).as_text(),
            "OUTGOING_INVOICE");
  // npos means that no reason with the prefix "richtung_" is left.
  EXPECT_EQ(conn->scalar("SELECT review_reasons FROM documents WHERE id = ?", {offen}).as_text().find("richtung_"),
            std::string::npos);
}

// Takes the path through corrections instead of calling neu_bewerten. The own firm is entered as
// customer this time, so the open invoice has to become incoming.
TEST_F(Richtungsstrasse, ACorrectionThroughItsAfterEffectsDecidesAgain) {
  test::pdf_mit_text(quelle / "b_offen.pdf",
                     {{"Muster GmbH, Hauptstraße 1, 10115 Berlin", "Rechnung an: Anna Beispiel",
                       "Rechnung Nr. RE-8", "Rechnungsdatum: 05.03.2024", "Gesamtbetrag 119,00 EUR"}});
  lauf();
  const auto id = id_von("b_offen.pdf");
  ASSERT_EQ(conn->scalar("SELECT document_type FROM extractions WHERE document_id = ?", {id}).as_text(),
            "INVOICE_UNRESOLVED");
  corrections::record_correction(*conn, id, "customer", "Beispiel Werkstatt KG");
  // Recording the correction comes first; the after-effects then work from the stored value and
  // need the settings to know the own firm.
  corrections::nachwirkungen(*conn, id, settings);
  EXPECT_EQ(conn->scalar("SELECT document_type FROM extractions WHERE document_id = ?", {id}).as_text(),
            "INCOMING_INVOICE");
  EXPECT_EQ(laden(*conn, id)->uebernahme, "automatisch");
}

// The text names neither party, so the direction can come only from the two fields that
// erechnung_felder marks as taken from the structured invoice. im_lauf writes the type into ex.
TEST_F(Richtungsstrasse, EInvoicePartiesAreTheStructuresEvidence) {
  models::Extraction ex;
  ex.supplier = "Muster GmbH";
  ex.customer = "Beispiel Werkstatt KG";
  ex.erechnung_profil = "EN16931";
  ex.erechnung_felder = {"supplier", "customer"};
  models::LlmClassification klasse;
  klasse.doc_type = "invoice";
  const auto entscheidung = im_lauf(*conn, settings, 1, ex, "Rechnung Nr. 5\nSumme 119,00 EUR\n", {}, klasse);
  ASSERT_TRUE(entscheidung);
  EXPECT_TRUE(richtung::pruefgruende(*entscheidung).empty());
  EXPECT_EQ(ex.document_type.value(), "INCOMING_INVOICE");
  // Document 1 has no row in documents, so the decision could not be stored with the foreign key
  // enforced.
  conn->execute("PRAGMA foreign_keys = OFF");
  speichern(*conn, 1, entscheidung);
  conn->commit();
  auto d = laden(*conn, 1);
  ASSERT_TRUE(d);
  bool struktur = false;
  // Looks through the loaded evidence, which also shows that the source survives storing and
  // loading.
  for (const auto& e : d->evidenz) struktur = struktur || e.quelle == richtung::STRUKTUR;
  EXPECT_TRUE(struktur);
}

TEST_F(Richtungsstrasse, AStatementDocumentBringsItsBookingsIntoTheAccount) {
  db::KontoDaten k;
  // The account must exist before the run. The statement prints the same IBAN in groups of four,
  // so the match has to ignore the spaces.
  k.iban = "DE12500105175401234567";
  k.bank = "ING";
  k.bezeichnung = "Giro";
  db::konto_anlegen(*conn, k);
  conn->commit();
  // The rules from SetUp know just invoices and receipts, so they are replaced before the
  // statement is read.
  server.clear_rules();
  FakeRule auszug;
  auszug.match_system = "You classify financial documents";
  auszug.response = R"({"doc_type": "bank_statement", "direction": "unknown", "language": "de", "confidence": 0.95})";
  server.add_rule(auszug);
  FakeRule e;
  e.match_system = "You extract structured fields";
  // The line items are empty, so the two bookings have to be read from the text of the statement.
  e.response = R"({"document_date": "31.01.2024", "supplier": "ING-DiBa AG", "currency": "EUR", "line_items": []})";
  server.add_rule(e);
  // The amounts add up: 1,000.00 less 50.00 plus 250.00 gives the closing balance of 1,200.00.
  test::pdf_mit_text(quelle / "auszug.pdf",
                     {{"Erika Mustermann", "ING-DiBa AG, Theodor-Heuss-Allee 2, 60486 Frankfurt am Main",
                       "Girokonto Nummer 5401234567", "Kontoauszug Januar 2024", "IBAN DE12 5001 0517 5401 2345 67",
                       "Alter Saldo 1.000,00 EUR", "02.01.2024 Lastschrift Stadtwerke Musterstadt -50,00",
                       "05.01.2024 Gutschrift Kunde AG 250,00", "Neuer Saldo 1.200,00 EUR"}});
  auto summary = lauf();
  ASSERT_EQ(summary.total_handled(), 1) << util::dumps(summary.as_dict());
  const auto id = id_von("auszug.pdf");
  EXPECT_EQ(conn->scalar("SELECT document_type FROM extractions WHERE document_id = ?", {id}).as_text(),
            "BANK_DOCUMENT");
  EXPECT_FALSE(laden(*conn, id));  // a statement needs no direction
  EXPECT_EQ(conn->scalar("SELECT COUNT(*) FROM buchungen").as_int(), 2);
  EXPECT_EQ(conn->scalar("SELECT document_id FROM auszuege").as_int(), id);
  // The period in the note runs from the first to the last booking, 2 to 5 January, not over the
  // whole month in the heading.
  EXPECT_NE(std::find(summary.notes.begin(), summary.notes.end(),
                      "Giro: 2 Buchungen aus dem Auszug 2024-01-02 bis 2024-01-05"),
            summary.notes.end())
      << util::dumps(summary.as_dict());
}

TEST_F(Richtungsstrasse, ReprocessedAsReceiptLosesItsDecision) {
  test::pdf_mit_text(quelle / "a_eingang.pdf",
                     {{"Muster GmbH, Hauptstraße 1, 10115 Berlin", "Rechnung an: Beispiel Werkstatt KG",
                       "Rechnung Nr. RE-7", "Rechnungsdatum: 05.03.2024", "Gesamtbetrag 119,00 EUR"}});
  lauf();
  const auto id = id_von("a_eingang.pdf");
  ASSERT_TRUE(laden(*conn, id));
  // the model now calls every document a receipt
  server.clear_rules();
  // Without a text condition this rule also applies to the invoice, whose text still contains
  // "Rechnung".
  FakeRule bon;
  bon.match_system = "You classify financial documents";
  bon.response = R"({"doc_type": "receipt", "direction": "incoming", "language": "de", "confidence": 0.95})";
  server.add_rule(bon);
  FakeRule e;
  e.match_system = "You extract structured fields";
  e.response = R"({"supplier": "Muster GmbH", "gross_amount": "119,00", "currency": "EUR", "line_items": []})";
  server.add_rule(e);
  // Puts the document back in the queue, so that the second run reads it again with the new rules.
  conn->execute("UPDATE documents SET status = 'PENDING' WHERE id = ?", {id});
  conn->commit();
  lauf();
  // The stored decision has to go when the document is no longer an invoice; otherwise a receipt
  // would keep a direction.
  EXPECT_FALSE(laden(*conn, id));
}

}  // namespace
}  // namespace fendrel::richtung_ablauf
