/*
 * Reads stored documents again with the current model and checks the outcome, which is kept as one
 * JSON proposal per document in ordner(settings) and not written to the live database. The fixture
 * first sends two invoices through the normal pipeline while a fake model answers RE-1, then
 * changes that answer to AB-7, so the next erkennen call has a difference to report. The tests
 * follow a proposal from erkennen through auflisten to verwerfen. These functions receive settings
 * rather than the fixture's connection, so the tests commit their SQL changes before calling them.
 * A table test at the end covers geaendert, the comparison of two readings.
 */
#include "fendrel/run/neuerkennung.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "fendrel/core/beenden.hpp"
#include "fendrel/core/datenstand.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/fake_ollama.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace fendrel::neuerkennung {
namespace {

using test::FakeOllama;
using test::FakeRule;
using util::Json;

// Builds the fake model's extraction answer as JSON text. Just the number varies, so two answers
// built here differ in that one field. The German amounts add up: 100,00 + 19,00 = 119,00.
std::string extraktion(const std::string& nummer) {
  return Json{{"document_date", "05.03.2024"}, {"invoice_number", nummer}, {"supplier", "Muster GmbH"},
              {"customer", "Anna Beispiel"},  {"net_amount", "100,00"},   {"vat_amount", "19,00"},
              {"gross_amount", "119,00"},     {"vat_rate", "19%"},        {"currency", "EUR"},
              {"line_items", Json::array()}}
      .dump();
}

// Leaves two processed documents, a running fake server and an open connection for the test body.
// Both documents were read while the model answered RE-1, and that reading is the "before" side of
// a proposal.
class NeuerkennungTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stop request outlives a single test, so a leftover one would end the run below before it
    // has read anything.
    beenden::anfordern(false);
    for (auto& m : FakeOllama::standard_models()) server.add_model(m);
    // The rules must say RE-1 now, because the pipeline run further down stores this answer as the
    // existing reading.
    antworten("RE-1");
    server.start();
    settings.data_dir = dir / "daten";
    // Processing refuses to start without a recorded consent.
    settings.datenschutz.set_zustimmung("2026-01-01T00:00:00");
    settings.datenschutz.set_fassung(1);
    // antworten has no rule for a tag request, so that step is left out.
    settings.processing.set_suggest_tags(false);
    settings.ensure_dirs();
    config::save_settings(settings);
    conn.emplace(db::connect(settings.db_path()));
    fendrel::migrationsdienste::migrate(*conn);
    auto quelle = dir / "quelle";
    fs::create_directories(quelle);
    // Both pages also carry the order number AB-7. The number the model gives after the switch can
    // therefore be found in the text, as a plausible misreading would be.
    for (const auto* nr : {"RE-1", "RE-2"})
      test::pdf_mit_text(quelle / (std::string(nr) + ".pdf"),
                         {{"Muster GmbH, Hauptstraße 1, 10115 Berlin", std::string("Rechnung Nr. ") + nr, "Auftrag Nr. AB-7",
                           "Rechnungsdatum: 05.03.2024", "Nettobetrag 100,00 EUR", "USt 19% 19,00 EUR",
                           "Gesamtbetrag 119,00 EUR"}});
    auto c = client();
    pipeline::process(*conn, settings, *c, std::vector<fs::path>{quelle});
    for (const auto& z : conn->query("SELECT id FROM documents ORDER BY id")) ids.push_back(z[0].as_int());
    // The tests index ids[0] and ids[1] without looking. A fatal failure in SetUp makes GoogleTest
    // skip the test body, so those accesses are not reached with fewer documents.
    ASSERT_EQ(ids.size(), 2u);
    // The new reading setup answers differently.
    antworten("AB-7");
  }

  // Swaps the whole rule set and can be called while the server is running. The old rules have to
  // go first, since they match the same system prompts. The classification stays the same, which
  // leaves the extraction as the one source of differences.
  void antworten(const std::string& nummer) {
    server.clear_rules();
    FakeRule k;
    k.match_system = "You classify financial documents";
    k.response = R"({"doc_type": "invoice", "direction": "incoming", "language": "de", "confidence": 0.95})";
    server.add_rule(k);
    FakeRule e;
    e.match_system = "You extract structured fields";
    e.response = extraktion(nummer);
    server.add_rule(e);
  }

  std::unique_ptr<llm::OllamaClient> client() {
    llm::ClientOptions o;
    o.base_url = server.base_url();
    return std::make_unique<llm::OllamaClient>(o);
  }

  // Through the error_code overload a proposal folder that does not exist gives an empty list
  // instead of an exception. The order of the entries is unspecified.
  std::vector<fs::path> dateien() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ordner(settings), ec)) out.push_back(e.path());
    return out;
  }

  std::string stand() {
    datenstand::schliessen();
    return datenstand::kennung(settings);
  }

  // Lifts the waiting time for freshly written source files for as long as the fixture lives.
  // SetUp creates its PDFs immediately before the run that has to take them in.
  quellumfang::OhneRuhezeit ruhe;
  test::TempDir dir;
  FakeOllama server;
  config::Settings settings;
  // Declared after dir, so it is destroyed first and the database is closed before the temporary
  // folder object goes.
  std::optional<db::Connection> conn;
  std::vector<std::int64_t> ids;
};

TEST_F(NeuerkennungTest, ProposalsAreFilesWhileTheLiveDatabaseStaysUntouched) {
  // Fingerprint and one stored amount are taken before the run and compared afterwards. The
  // fingerprint covers the data as a whole, the amount gives a readable failure.
  auto vorher_stand = datenstand::kennung(settings);
  auto vorher_brutto = conn->scalar("SELECT gross_amount_cents FROM extractions WHERE document_id = ?", {ids[0]});
  auto c = client();
  // The private copy goes to a temporary folder of this test.
  auto tmp = dir / "tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);

  // A null selection means every available document, here both. TMPDIR applies to the whole
  // process, so it is removed right after the call, before a failing ASSERT could leave the test
  // with it still set.
  auto r = erkennen(settings, nullptr, c.get());
  ::unsetenv("TMPDIR");

  EXPECT_EQ(datenstand::kennung(settings), vorher_stand);
  EXPECT_EQ(conn->scalar("SELECT gross_amount_cents FROM extractions WHERE document_id = ?", {ids[0]}), vorher_brutto);
  ASSERT_EQ(r["fehler"].size(), 0u) << r.dump();
  ASSERT_EQ(r["vorschlaege"].size(), 2u);
  const auto& v = r["vorschlaege"][0];
  EXPECT_EQ(v["doc_id"], ids[0]);
  EXPECT_EQ(v["vorher"]["invoice_number"], "RE-1");
  EXPECT_EQ(v["nachher"]["invoice_number"], "AB-7");
  EXPECT_EQ(v["veraltet"], false);
  EXPECT_NE(std::find(v["geaendert"].begin(), v["geaendert"].end(), "invoice_number"), v["geaendert"].end());
  // The id has 32 characters and is also the stem of the proposal's file name.
  EXPECT_EQ(v["id"].get<std::string>().size(), 32u);

  auto liste = dateien();
  ASSERT_EQ(liste.size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(liste[0].c_str(), &st), 0);
  // Masking with 0777 drops the file type bits of st_mode. What remains must be read and write for
  // the owner on the file, and access for the owner alone on the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(ordner(settings).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The copy is gone.
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(NeuerkennungTest, StaleAfterACorrectionNotAfterARotationMoveOrDormancy) {
  auto c = client();
  // Both proposals are made first. Afterwards ids[1] gets changes that leave its reading alone,
  // while ids[0] gets a changed amount.
  erkennen(settings, Json::array({ids[0], ids[1]}), c.get());
  db::set_drehung(*conn, ids[1], 90);
  conn->execute("UPDATE documents SET ablage_ordner = 'anderswo' WHERE id = ?", {ids[1]});
  // The payment run marks an unpaid invoice dormant; its reading is the same.
  conn->execute("UPDATE extractions SET ruhend_seit = '2026-12-27', ruhend_grund = 'frist' WHERE document_id = ?",
                {ids[1]});
  conn->commit();
  // The correction is recorded and also written to the extraction: the stored gross amount is now
  // 120.00, while the proposal was made against 119.00.
  db::upsert_correction(*conn, ids[0], "gross_amount", "120.00", "119.00");
  db::update_extraction_field(*conn, ids[0], "gross_amount", "120.00");
  conn->commit();

  auto liste = auflisten(settings);
  ASSERT_EQ(liste.size(), 2u);
  // Keyed by document id, so the check does not depend on the order of the listing.
  std::map<std::int64_t, bool> alt;
  for (const auto& v : liste) alt[v["doc_id"].get<std::int64_t>()] = v["veraltet"].get<bool>();
  EXPECT_TRUE(alt[ids[0]]);
  EXPECT_FALSE(alt[ids[1]]);

  // The trash makes it stale too.
  conn->execute("UPDATE documents SET deleted_at = CURRENT_TIMESTAMP WHERE id = ?", {ids[1]});
  conn->commit();
  // Now both are stale, ids[0] through its correction and ids[1] through deleted_at.
  for (const auto& v : auflisten(settings)) EXPECT_TRUE(v["veraltet"].get<bool>()) << v["doc_id"];
}

TEST_F(NeuerkennungTest, BadSelectionsAreRefusedBeforeAnythingIsRead) {
  // One bad entry spoils the whole list: [ids[0], -3] is refused although its first id exists. The
  // last case is not an array at all.
  for (const auto& auswahl : {Json::array({"4"}), Json::array({true}), Json::array({0}), Json::array({ids[0], -3}),
                              Json::array({1.5}), Json("alle")}) {
    SCOPED_TRACE(auswahl.dump());
    try {
      // No client is passed, so the refusal has to come before a model is needed.
      erkennen(settings, auswahl);
      FAIL();
    } catch (const NeuerkennungFehler& e) {
      EXPECT_STREQ(e.what(), "Ungültige Belegauswahl.");
    }
  }
  EXPECT_FALSE(fs::exists(ordner(settings)));
  // An empty array is a valid selection of nothing, unlike null, which selects all.
  EXPECT_EQ(erkennen(settings, Json::array())["vorschlaege"].size(), 0u);
}

TEST_F(NeuerkennungTest, PerDocumentErrorsDoNotStopTheOthers) {
  auto c = client();
  // An own issued invoice is not available; an original replaced by other bytes is refused.
  conn->execute("INSERT INTO rechnungen (entwurf_kennung, status, document_id) VALUES ('e1', 'gestellt', ?)",
                {ids[0]});
  conn->commit();
  auto z = conn->query_one("SELECT stored_path FROM documents WHERE id = ?", {ids[1]});
  auto pfad = store::resolve_stored(settings.data_dir, (*z)[0].as_text());
  // The stored original may lack write permission, and an ofstream that cannot open its file fails
  // without throwing. The overwrite would then be lost and the document would count as unchanged.
  fs::permissions(pfad, fs::perms::owner_write, fs::perm_options::add);
  { std::ofstream(pfad, std::ios::trunc) << "%PDF-1.4 anders"; }

  // Id 9999 matches no document. The errors come back in the order of the selection, which the
  // index checks below rely on.
  auto r = erkennen(settings, Json::array({ids[0], ids[1], 9999}), c.get());
  EXPECT_EQ(r["vorschlaege"].size(), 0u);
  ASSERT_EQ(r["fehler"].size(), 3u);
  EXPECT_EQ(r["fehler"][0]["code"], "beleg_nicht_verfuegbar");
  EXPECT_EQ(r["fehler"][0]["fehler"], "Der Beleg fehlt, liegt im Papierkorb oder ist eine eigene Rechnung.");
  EXPECT_EQ(r["fehler"][1]["code"], "original_geaendert");
  EXPECT_EQ(r["fehler"][1]["fehler"],
            "Die Originaldatei oder Vorschlagsablage fehlt, ist verändert oder nicht zugänglich.");
  EXPECT_EQ(r["fehler"][2]["code"], "beleg_nicht_verfuegbar");
}

TEST_F(NeuerkennungTest, ModelServiceDownGivesModelErrorsForEveryDocument) {
  auto vorher_stand = datenstand::kennung(settings);
  // SetUp needed the server for the first reading, so it goes down only now. The call must still
  // return, with one error entry per document instead of an exception.
  server.stop();
  auto c = client();
  auto r = erkennen(settings, nullptr, c.get());
  EXPECT_EQ(r["vorschlaege"].size(), 0u);
  ASSERT_EQ(r["fehler"].size(), 2u);
  for (const auto& f : r["fehler"]) {
    EXPECT_EQ(f["code"], "modellfehler");
    EXPECT_EQ(f["fehler"], llm::fehlertext(llm::Art::nicht_erreichbar));
  }
  EXPECT_EQ(datenstand::kennung(settings), vorher_stand);
}

TEST_F(NeuerkennungTest, NewerProposalReplacesOlderAndDiscardingIsIdempotent) {
  auto c = client();
  auto erste = erkennen(settings, Json::array({ids[0]}), c.get());
  auto zweite = erkennen(settings, Json::array({ids[0]}), c.get());
  auto liste = dateien();
  ASSERT_EQ(liste.size(), 1u);
  // The second run for the same document leaves one file, and its name is the id of the second
  // proposal.
  EXPECT_EQ(liste[0].stem().string(), zweite["vorschlaege"][0]["id"].get<std::string>());

  // An older proposal put back by hand goes with the newer one.
  Json alt = erste["vorschlaege"][0];
  // The early date makes the restored proposal clearly the older one. The listing shows one
  // proposal per document, the newest.
  alt["erstellt_am"] = "2020-01-01T00:00:00+00:00";
  util::write_atomic(ordner(settings) / (alt["id"].get<std::string>() + ".json"), alt.dump(2));
  EXPECT_EQ(auflisten(settings).size(), 1u);
  EXPECT_EQ(auflisten(settings)[0]["id"], zweite["vorschlaege"][0]["id"]);

  auto id = zweite["vorschlaege"][0]["id"].get<std::string>();
  // Just the newer id is passed, yet the folder has to be empty afterwards.
  verwerfen(settings, id);
  EXPECT_TRUE(dateien().empty());
  EXPECT_NO_THROW(verwerfen(settings, id));
  // Text that does not have the form of an id is refused and not used as part of a path.
  EXPECT_THROW(verwerfen(settings, "../config"), NeuerkennungFehler);
}

// Without a selection the trash and the system's own issued invoices are left
// out silently: they are no errors, just not part of "all".
TEST_F(NeuerkennungTest, AllLeavesOutTheTrashAndOwnInvoices) {
  auto c = client();
  conn->execute("UPDATE documents SET deleted_at = CURRENT_TIMESTAMP WHERE id = ?", {ids[1]});
  conn->commit();
  auto r = erkennen(settings, nullptr, c.get());
  EXPECT_EQ(r["fehler"].size(), 0u) << r.dump();
  ASSERT_EQ(r["vorschlaege"].size(), 1u);
  EXPECT_EQ(r["vorschlaege"][0]["doc_id"], ids[0]);

  // The remaining document becomes an own invoice, so nothing is left to read. Named explicitly by
  // its id, the same kind of document would give beleg_nicht_verfuegbar.
  conn->execute("INSERT INTO rechnungen (entwurf_kennung, status, document_id) VALUES ('e1', 'gestellt', ?)",
                {ids[0]});
  conn->commit();
  r = erkennen(settings, nullptr, c.get());
  EXPECT_EQ(r["vorschlaege"].size(), 0u);
  EXPECT_EQ(r["fehler"].size(), 0u);
}

// Only files that are proposals count; a folder that is a link receives
// nothing; an original that changes after the reading makes the proposal stale.
TEST_F(NeuerkennungTest, ListingTrustsOnlyRealProposalsAndTheOriginalTheyWereReadFrom) {
  auto c = client();
  auto r = erkennen(settings, Json::array({ids[0]}), c.get());
  ASSERT_EQ(r["vorschlaege"].size(), 1u) << r.dump();
  // A copy, because r is assigned again further down.
  const Json echt = r["vorschlaege"][0];
  const auto id = echt["id"].get<std::string>();
  const auto pfad = ordner(settings) / (id + ".json");

  // Sets the id to match the new file name and then changes one key. The entry can therefore be
  // rejected for that key alone and not for a name mismatch.
  auto mit = [&](const std::string& neue_id, const char* key, Json wert) {
    Json j = echt;
    j["id"] = neue_id;
    j[key] = std::move(wert);
    return j.dump();
  };
  const std::string b(32, 'b'), c32(32, 'c'), d(32, 'd');
  const std::vector<std::pair<std::string, std::string>> fremde = {
      {"kein-vorschlag.json", echt.dump()},                // the name is no id
      {std::string(32, 'a') + ".json", echt.dump()},       // the id differs from the name
      {b + ".json", mit(b, "doc_id", true)},               // a boolean is no document id
      {c32 + ".json", mit(c32, "vorher", "kein Objekt")},  // before and after must be objects
      {std::string(32, 'e') + ".json", "[1, 2]"},
  };
  for (const auto& [name, text] : fremde) util::write_atomic(ordner(settings) / name, text);
  // A link named like a proposal, to a file that would be a valid one.
  util::write_atomic(dir / "aussen.json", mit(d, "doc_id", ids[1]));
  // The content would pass as a proposal for ids[1], so a listing that stays at one entry shows
  // that the link itself is the reason for leaving it out.
  fs::create_symlink(dir / "aussen.json", ordner(settings) / (d + ".json"));

  auto liste = auflisten(settings);
  ASSERT_EQ(liste.size(), 1u);
  EXPECT_EQ(liste[0]["id"], id);
  EXPECT_FALSE(liste[0]["veraltet"].get<bool>());

  // The original read for the proposal is replaced afterwards.
  auto z = conn->query_one("SELECT stored_path FROM documents WHERE id = ?", {ids[0]});
  auto original = store::resolve_stored(settings.data_dir, (*z)[0].as_text());
  fs::permissions(original, fs::perms::owner_write, fs::perm_options::add);
  { std::ofstream(original, std::ios::trunc) << "%PDF-1.4 anders"; }
  liste = auflisten(settings);
  ASSERT_EQ(liste.size(), 1u);
  EXPECT_TRUE(liste[0]["veraltet"].get<bool>());

  // A proposal folder that is a link gets no file; the document gets an error.
  auto anderswo = dir / "anderswo";
  fs::create_directories(anderswo);
  // The folder has to go first, since a link cannot be created at a path that exists.
  fs::remove_all(ordner(settings));
  fs::create_directory_symlink(anderswo, ordner(settings));
  r = erkennen(settings, Json::array({ids[1]}), c.get());
  EXPECT_EQ(r["vorschlaege"].size(), 0u);
  ASSERT_EQ(r["fehler"].size(), 1u);
  EXPECT_EQ(r["fehler"][0]["code"], "original_oder_ablage");
  EXPECT_TRUE(fs::is_empty(anderswo));
  EXPECT_TRUE(auflisten(settings).empty());
}

TEST(NeuerkennungVergleich, EqualNumbersAndEmptyValuesDoNotCount) {
  struct Fall {
    Json vorher, nachher;
    std::vector<std::string> erwartet;
  };
  // Numbers compare by value, so 120 equals "120.00". Null, an empty string and a missing key are
  // the same, and blanks around a text do not count. A field name outside the compared set is
  // ignored even when its values differ. The expected list is compared in order, supplier before
  // currency.
  const std::vector<Fall> faelle = {
      {{{"gross_amount", 120}}, {{"gross_amount", "120.00"}}, {}},
      {{{"gross_amount", 120.0}}, {{"gross_amount", "120"}}, {}},
      {{{"supplier", nullptr}}, {{"supplier", ""}}, {}},
      {Json::object(), {{"customer", nullptr}}, {}},
      {{{"supplier", " Muster "}}, {{"supplier", "Muster"}}, {}},
      {{{"supplier", "A"}}, {{"supplier", "B"}, {"currency", "EUR"}}, {"supplier", "currency"}},
      {{{"vat_rate", "19%"}}, {{"vat_rate", "7%"}}, {"vat_rate"}},
      {{{"unbekannt", 1}}, {{"unbekannt", 2}}, {}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.vorher.dump() + " / " + f.nachher.dump());
    EXPECT_EQ(geaendert(f.vorher, f.nachher), f.erwartet);
  }
}

}  // namespace
}  // namespace fendrel::neuerkennung
