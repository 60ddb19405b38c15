// A processed data folder loses its database; `fendrel reimport` brings it back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/finance/reminders.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/maintenance/backup.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/json.hpp"
#include "support/fake_ollama.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"
#include "cli/cli_hilfen.hpp"

namespace fs = std::filesystem;
using namespace fendrel;
using namespace fendrel::test::cli;

namespace {

void modellantworten(test::FakeOllama& fake) {
  for (auto& m : test::FakeOllama::standard_models()) fake.add_model(m);
  test::FakeRule k;
  k.match_system = "You classify financial documents";
  k.response = R"({"doc_type": "invoice", "direction": "incoming", "language": "de", "confidence": 0.95})";
  fake.add_rule(k);
  test::FakeRule e;
  e.match_system = "You extract structured fields";
  e.response = util::Json{{"document_date", "05.03.2026"}, {"invoice_number", "RE-77"},
                               {"supplier", "Muster GmbH"},     {"customer", "Anna Beispiel"},
                               {"description", "Beratung"},     {"net_amount", "100,00"},
                               {"vat_amount", "19,00"},         {"gross_amount", "119,00"},
                               {"vat_rate", "19%"},             {"currency", "EUR"},
                               {"payment_due_date", "05.04.2026"}, {"payment_date", nullptr},
                               {"iban", nullptr},               {"tax_number", nullptr},
                               {"company_registration_number", nullptr}, {"country", "DE"},
                               {"line_items", util::Json::array()}}
                   .dump();
  fake.add_rule(e);
  test::FakeRule t;
  t.match_system = "You suggest short topical tags";
  t.response = R"({"tags": ["beratung", "rechnung"]})";
  fake.add_rule(t);
}

}  // namespace

TEST(CliReimport, LostDatabaseComesBackFromTheSidecars) {
  Umgebung u;
  test::FakeOllama fake;
  modellantworten(fake);
  fake.start();
  const auto dd = u.home / "daten";
  {
    auto s = config::load_settings(dd);
    s.data_dir = dd;
    s.llm.set_base_url(fake.base_url());
    s.datenschutz.set_zustimmung("2026-01-01T00:00:00");
    s.datenschutz.set_fassung(1);
    s.ensure_dirs();
    config::save_settings(s);
  }
  const auto quelle = u.home / "quelle";
  fs::create_directories(quelle);
  beleg(quelle / "rechnung.pdf",
        {{"Muster GmbH, Hauptstraße 1, 10115 Berlin", "Rechnung Nr. RE-77", "Rechnungsdatum: 05.03.2026",
          "An: Anna Beispiel", "Beratung 1 x 100,00 EUR", "Nettobetrag 100,00 EUR", "USt 19% 19,00 EUR",
          "Gesamtbetrag 119,00 EUR", "Zahlbar bis 05.04.2026"}});

  auto r = fendrel_cli({"--data-dir", dd.string(), "--json", "process", quelle.string()});
  ASSERT_TRUE(r.returncode == 0 || r.returncode == 5) << r.stdout_text << r.stderr_text;
  fake.stop();

  auto settings = config::load_settings(dd);
  std::string stored, name, md_text;
  {
    auto conn = db::connect(settings);
    auto doc = conn.query_one("SELECT id, stored_path, file_name, status FROM documents");
    ASSERT_TRUE(doc);
    ASSERT_NE((*doc)["status"].as_text(), "FAILED");
    stored = (*doc)["stored_path"].as_text();
    name = (*doc)["file_name"].as_text();  // filing named it
    auto id = (*doc)["id"].as_int();
    // The road wrote the sidecars, with the model's suggestions.
    auto [md, txt] = filing::sidecar_pfade(settings, stored);
    ASSERT_TRUE(fs::exists(md)) << md;
    EXPECT_TRUE(fs::exists(txt));
    md_text = util::read_file(md);
    // Without an own identity the direction stays open.
    EXPECT_NE(md_text.find("typ = \"INVOICE_UNRESOLVED\""), std::string::npos) << md_text;
    EXPECT_NE(md_text.find("beratung (Vorschlag)"), std::string::npos) << md_text;

    // A person's decisions since then, each followed by its sidecar update.
    db::upsert_correction(conn, id, "gross_amount", "1190.00", "119.00");
    db::update_extraction_field(conn, id, "gross_amount", "1190.00");
    db::set_status(conn, id, models::DocumentStatus::NEEDS_REVIEW, {"betrag_geprueft"});
    conn.commit();
    db::attach_tag(conn, id, db::upsert_tag(conn, "Kunde Beispiel"));
    db::set_workflow_status(conn, {id}, models::WorkflowStatus::SUBMITTED);
    sidecar::write_sidecar(conn, settings, id);
    md_text = util::read_file(md);
  }
  for (const char* endung : {"", "-wal", "-shm"}) fs::remove(settings.db_path().string() + endung);

  r = fendrel_cli({"--data-dir", dd.string(), "reimport"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("Gefundene Belege: 1 · übersprungen (bereits bekannt): 0\n"), std::string::npos)
      << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("Neu aufgenommen: 1 (davon mit Daten aus Sidecar: 1, zur Neuverarbeitung: 0)"),
            std::string::npos)
      << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("  Wiederhergestellt: 1 Korrekturen, 1 Schlagworte, 1 Fristen, "), std::string::npos)
      << r.stdout_text;

  {
    auto conn = db::connect(settings);
    auto doc = conn.query_one("SELECT * FROM documents");
    ASSERT_TRUE(doc);
    auto id = (*doc)["id"].as_int();
    EXPECT_EQ((*doc)["stored_path"].as_text(), stored);
    // The copy in the store comes back with the path it was taken in from.
    EXPECT_EQ((*doc)["original_path"].as_text(), (quelle / "rechnung.pdf").string());
    EXPECT_EQ((*doc)["file_name"].as_text(), name);
    EXPECT_EQ((*doc)["status"].as_text(), "NEEDS_REVIEW");
    EXPECT_EQ((*doc)["review_reasons"].as_text(), R"(["betrag_geprueft"])");
    EXPECT_EQ((*doc)["workflow_status"].as_text(), "SUBMITTED");
    auto ex = conn.query_one("SELECT * FROM extractions WHERE document_id = ?", {id});
    ASSERT_TRUE(ex);
    EXPECT_EQ((*ex)["document_type"].as_text(), "INVOICE_UNRESOLVED");
    EXPECT_EQ((*ex)["supplier"].as_text(), "Muster GmbH");
    EXPECT_EQ((*ex)["gross_amount_cents"].as_int(), 119000);
    EXPECT_EQ((*ex)["payment_due_date"].as_text(), "2026-04-05");
    auto k = db::get_correction(conn, id, "gross_amount");
    ASSERT_TRUE(k);
    EXPECT_EQ((*k)["previous_value"].as_text(), "119.00");
    auto tags = db::tags_for_document(conn, id);
    ASSERT_EQ(tags.size(), 1u);  // the model's suggestions come with the next reading
    EXPECT_EQ(tags[0]["name"].as_text(), "Kunde Beispiel");
    EXPECT_EQ(tags[0]["source"].as_text(), "manuell");
    EXPECT_EQ(db::reminders_for_document(conn, id).size(), 1u);
    EXPECT_FALSE(conn.scalar("SELECT ocr_text FROM documents WHERE id = ?", {id}).is_null());
  }

  // Again: every file is known. JSON ends with 0, the text form with 4.
  r = fendrel_cli({"--data-dir", dd.string(), "--json", "reimport"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  auto j = util::Json::parse(r.stdout_text);
  EXPECT_EQ(j["scanned"], 1);
  EXPECT_EQ(j["skipped_known"], 1);
  EXPECT_EQ(j["imported"], 0);
  EXPECT_FALSE(j.contains("errors"));
  r = fendrel_cli({"--data-dir", dd.string(), "reimport"});
  EXPECT_EQ(r.returncode, 4) << r.stdout_text << r.stderr_text;
}

// A mixed folder: receipts are filed into the store, invoices with an open
// direction stay referenced in place in the inbox or in a folder named on the
// command line (sidecars under beiblaetter), one of them waits for review.
// Hand decisions survive the loss of the database, and a run afterwards
// changes none of them.
TEST(CliReimport, EveryDocumentComesBackWithItsDecisionsAndTheNextRunKeepsThem) {
  Umgebung u;
  test::FakeOllama fake;
  for (auto& m : test::FakeOllama::standard_models()) fake.add_model(m);
  struct Beleg {
    std::string name, nummer, typ;
  };
  const std::vector<Beleg> belege = {{"bon.pdf", "BON-1", "receipt"},
                                     {"rechnung_a.pdf", "RE-101", "invoice"},
                                     {"rechnung_b.pdf", "RE-202", "invoice"},
                                     {"rechnung_c.pdf", "RE-303", "invoice"}};
  for (const auto& b : belege) {
    test::FakeRule k;
    k.match_system = "You classify financial documents";
    k.match = b.nummer;
    k.response = util::Json{{"doc_type", b.typ}, {"direction", "incoming"}, {"language", "de"}, {"confidence", 0.95}}
                     .dump();
    fake.add_rule(k);
    test::FakeRule e;
    e.match_system = "You extract structured fields";
    e.match = b.nummer;
    e.response = util::Json{{"document_date", "05.03.2026"}, {"invoice_number", b.nummer},
                            {"supplier", "Muster GmbH"},     {"customer", "Anna Beispiel"},
                            {"description", "Beratung"},     {"net_amount", "100,00"},
                            {"vat_amount", "19,00"},         {"gross_amount", "119,00"},
                            {"vat_rate", "19%"},             {"currency", "EUR"},
                            {"payment_due_date", nullptr},   {"payment_date", nullptr},
                            {"iban", nullptr},               {"tax_number", nullptr},
                            {"company_registration_number", nullptr}, {"country", "DE"},
                            {"line_items", util::Json::array()}}
                     .dump();
    fake.add_rule(e);
  }
  fake.start();
  const auto dd = u.home / "daten";
  const auto quelle = u.home / "quelle";
  fs::create_directories(quelle);
  einrichten(dd, fake.base_url());
  {
    auto s = config::load_settings(dd);
    s.paths.set_inbox({quelle.string()});
    s.processing.set_suggest_tags(false);
    config::save_settings(s);
  }
  auto hinlegen = [&](const Beleg& b, const fs::path& ordner) {
    test::pdf_mit_text(ordner / b.name,
                       {{"Muster GmbH, Hauptstraße 1, 10115 Berlin", "Rechnung Nr. " + b.nummer, "Datum: 05.03.2026",
                         "An: Anna Beispiel", "Nettobetrag 100,00 EUR", "USt 19% 19,00 EUR",
                         "Gesamtbetrag 119,00 EUR"}});
    std::this_thread::sleep_for(std::chrono::duration<double>(quellumfang::reifezeit() + 0.5));
  };
  // The first two are filed into the store; the third comes while the data
  // folder only references files, so it stays in place with its sidecars in beiblaetter.
  hinlegen(belege[0], quelle);
  hinlegen(belege[1], quelle);
  auto r = fendrel_cli({"--data-dir", dd.string(), "process"});
  ASSERT_TRUE(r.returncode == 0 || r.returncode == 5) << r.stdout_text << r.stderr_text;
  {
    auto s = config::load_settings(dd);
    s.paths.set_ablage_modus("nur_datenbank");
    config::save_settings(s);
  }
  hinlegen(belege[2], quelle);
  r = fendrel_cli({"--data-dir", dd.string(), "process"});
  ASSERT_TRUE(r.returncode == 0 || r.returncode == 5) << r.stdout_text << r.stderr_text;
  // The fourth lies in a folder that is no configured source.
  const auto weitere = u.home / "weitere";
  fs::create_directories(weitere);
  hinlegen(belege[3], weitere);
  r = fendrel_cli({"--data-dir", dd.string(), "process", weitere.string()});
  ASSERT_TRUE(r.returncode == 0 || r.returncode == 5) << r.stdout_text << r.stderr_text;

  auto settings = config::load_settings(dd);
  auto id_von = [&](db::Connection& c, const std::string& name) {
    return c.scalar("SELECT id FROM documents WHERE original_path LIKE '%/' || ?", {name}).as_int();
  };
  std::int64_t a = 0, b = 0, c = 0;
  {
    auto conn = db::connect(settings);
    a = id_von(conn, "rechnung_a.pdf");
    b = id_von(conn, "rechnung_b.pdf");
    c = id_von(conn, "rechnung_c.pdf");
  }
  ASSERT_GT(c, 0);
  // Two corrections, one confirmation and one payment by hand, through the program.
  r = fendrel_cli({"--data-dir", dd.string(), "correct", std::to_string(a), "--field", "gross_amount=1190,00"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  r = fendrel_cli({"--data-dir", dd.string(), "correct", std::to_string(b), "--field", "supplier=Beispiel AG"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  // The direction is decided by hand through the type before the review mark.
  r = fendrel_cli({"--data-dir", dd.string(), "correct", std::to_string(b), "--field", "document_type=INCOMING_INVOICE"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  r = fendrel_cli({"--data-dir", dd.string(), "correct", std::to_string(b), "--geprueft"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  r = fendrel_cli({"--data-dir", dd.string(), "status", std::to_string(a), "bezahlt"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  r = fendrel_cli({"--data-dir", dd.string(), "correct", std::to_string(c), "--field", "gross_amount=238,00"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;

  // The state of each document, as the database has it and as its sidecar says it.
  struct Stand {
    std::string stored, original, status, gruende, bearbeitung, typ;
    std::int64_t brutto = 0;
    std::vector<std::string> korrekturen;
    std::optional<std::string> frist;
    std::string md;
    bool operator==(const Stand&) const = default;
  };
  auto stand = [&] {
    std::map<std::string, Stand> out;
    auto conn = db::connect(settings);
    for (const auto& z : conn.query("SELECT * FROM documents ORDER BY id")) {
      Stand s;
      auto id = z["id"].as_int();
      s.stored = z["stored_path"].as_text();
      s.original = z["original_path"].as_text();
      s.status = z["status"].as_text();
      s.gruende = z["review_reasons"].as_text();
      s.bearbeitung = z["workflow_status"].as_text();
      auto ex = conn.query_one("SELECT * FROM extractions WHERE document_id = ?", {id});
      if (ex) {
        s.typ = (*ex)["document_type"].as_text();
        s.brutto = (*ex)["gross_amount_cents"].as_int();
        s.frist = (*ex)["payment_due_date"].opt_text();
      }
      for (const auto& k : db::list_corrections(conn, id))
        s.korrekturen.push_back(k["field_name"].as_text() + "=" + k["corrected_value"].as_text());
      s.md = util::read_file(filing::sidecar_pfade(settings, s.stored).first);
      out[z["sha256"].as_text()] = s;
    }
    return out;
  };
  const auto vorher = stand();
  ASSERT_EQ(vorher.size(), 4u);
  int verwiesen = 0;
  for (const auto& [n, s] : vorher) verwiesen += fs::path(s.stored).is_absolute() ? 1 : 0;
  EXPECT_GE(verwiesen, 2);         // referenced in place, sidecars in beiblaetter
  EXPECT_LT(verwiesen, 4);         // and at least one filed into the store
  for (const auto& [n, s] : vorher) {
    // Every change shows in the sidecar at once.
    if (s.md.find("RE-101") != std::string::npos) {
      EXPECT_NE(s.md.find("bearbeitung = \"PAID\""), std::string::npos) << s.md;
      EXPECT_NE(s.md.find("| gross_amount | 1190.00 |"), std::string::npos) << s.md;
    }
    if (s.md.find("RE-202") != std::string::npos) {
      EXPECT_EQ(s.status, "PROCESSED") << s.gruende;
      EXPECT_NE(s.md.find("status = \"PROCESSED\""), std::string::npos) << s.md;
    }
  }

  for (const char* endung : {"", "-wal", "-shm"}) fs::remove(settings.db_path().string() + endung);
  // Any verb now says that the database is gone and how to get it back.
  r = fendrel_cli({"--data-dir", dd.string(), "status"});
  EXPECT_NE(r.stderr_text.find("WARNING: Die Datenbank fehlt"), std::string::npos) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("fendrel reimport"), std::string::npos) << r.stderr_text;
  r = fendrel_cli({"--data-dir", dd.string(), "reimport"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  auto nachher = stand();
  for (const auto& [n, s] : vorher) {
    ASSERT_TRUE(nachher.count(n)) << n << "\n" << r.stdout_text;
    const auto& t = nachher.at(n);
    EXPECT_EQ(t.stored, s.stored) << n;
    EXPECT_EQ(t.original, s.original) << n;
    EXPECT_EQ(t.status, s.status) << n;
    EXPECT_EQ(t.gruende, s.gruende) << n;
    EXPECT_EQ(t.bearbeitung, s.bearbeitung) << n;
    EXPECT_EQ(t.typ, s.typ) << n;
    EXPECT_EQ(t.brutto, s.brutto) << n;
    EXPECT_EQ(t.korrekturen, s.korrekturen) << n;
    EXPECT_EQ(t.frist, s.frist) << n;
  }

  // A run afterwards finds nothing to do and leaves every document and sidecar as it is.
  r = fendrel_cli({"--data-dir", dd.string(), "process"});
  EXPECT_TRUE(r.returncode == 0 || r.returncode == 4 || r.returncode == 5) << r.stdout_text << r.stderr_text;
  auto danach = stand();
  EXPECT_EQ(danach.size(), 4u);
  for (const auto& [n, s] : nachher) {
    ASSERT_TRUE(danach.count(n)) << n;
    EXPECT_TRUE(danach.at(n) == s) << n << "\n" << danach.at(n).md << "\n---\n" << s.md;
  }
}

// A restore leaves the sidecars at the later state until they are rewritten
// from the restored database: the first verb after it does so, so that a
// rebuild from the store cannot take back a tag given after the backup.
TEST(CliReimport, TheFirstVerbAfterARestoreRewritesTheSidecarsToTheRestoredState) {
  Umgebung u;
  const auto dd = u.home / "daten";
  einrichten(dd, "http://127.0.0.1:9");
  auto settings = config::load_settings(dd);
  settings.data_dir = dd;
  auto conn = std::make_unique<db::Connection>(db::connect(settings));
  fendrel::migrationsdienste::migrate(*conn);
  util::write_atomic(dd / "dokumente" / "a.pdf", "%PDF a");
  const auto a = db::register_document(*conn, "sha-a", "a.pdf", "dokumente/a.pdf", "/q/a.pdf", 6, "2025-01-01T00:00:00");
  conn->commit();
  db::attach_tag(*conn, a, db::upsert_tag(*conn, "vor der Sicherung"));
  sidecar::update_sidecars(*conn, settings, {a});
  const auto md = filing::sidecar_pfade(settings, "dokumente/a.pdf").first;
  const auto stand = util::read_file(md);
  ASSERT_EQ(fendrel_cli({"--data-dir", dd.string(), "backup"}).returncode, 0);
  std::string name;
  for (const auto& e : fs::directory_iterator(settings.backups_dir())) name = e.path().filename().string();
  db::attach_tag(*conn, a, db::upsert_tag(*conn, "danach"));
  sidecar::update_sidecars(*conn, settings, {a});
  ASSERT_NE(util::read_file(md).find("danach"), std::string::npos);

  // the restore as the page starts it: the swap by its script, the mark for the sidecars
  pid_t tot = ::fork();
  if (tot == 0) ::_exit(0);
  ::waitpid(tot, nullptr, 0);
  auto skript = backup::wiederherstellen_skript(dd, settings, name, tot);
  conn.reset();
  util::write_atomic(u.home / "ganz.sh", skript.text);
  ASSERT_EQ(prozess::ausfuehren({"/bin/bash", (u.home / "ganz.sh").string()}).returncode, 0);
  ASSERT_TRUE(backup::wiederherstellung_fortsetzen(dd));
  util::write_atomic(dd / backup::BEGLEITDATEIEN_VERMERK, name + "\n");

  auto r = fendrel_cli({"--data-dir", dd.string(), "status"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(util::read_file(md), stand);
  EXPECT_FALSE(fs::exists(dd / backup::BEGLEITDATEIEN_VERMERK));

  // and a rebuild from them gets the restored state, not the later one
  for (const char* endung : {"", "-wal", "-shm"}) fs::remove(settings.db_path().string() + endung);
  r = fendrel_cli({"--data-dir", dd.string(), "reimport"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  auto neu = db::connect(settings);
  std::vector<std::string> tags;
  for (const auto& z : neu.query("SELECT t.name FROM document_tags dt JOIN tags t ON t.id = dt.tag_id")) tags.push_back(z[0].as_text());
  EXPECT_EQ(tags, std::vector<std::string>{"vor der Sicherung"});
}


namespace {

// A stock as the build of schema 84 left it: documents processed then, their
// sidecars as that build wrote them at processing (without the changes made
// on the page afterwards), and those changes made since, in the database
// only, as that build kept them.
struct Altbeleg {
  std::string name, typ, datum, brutto;
};
const std::vector<Altbeleg> ALTBELEGE = {
    {"bon_baumarkt.pdf", "RECEIPT", "2026-01-31", "59.50"},
    {"rechnung_moebel.pdf", "INCOMING_INVOICE", "2025-02-28", "1190.00"},
    {"bon_tanken.pdf", "RECEIPT", "2026-03-15", "80.00"},
    {"quittung_kaffee.pdf", "RECEIPT", "2026-04-01", "4.20"},
    {"mietvertrag.pdf", "OTHER", "2026-02-01", "0.00"},
};

std::string inhalt_von(const std::string& name) { return "%PDF-1.4\n% " + name + "\n"; }

// A document stored and processed, its warranty derived at filing (24
// months by default).
std::int64_t verarbeitet_anlegen(db::Connection& conn, const config::Settings& settings, const std::string& stored,
                                 const Altbeleg& b) {
  const auto inhalt = inhalt_von(b.name);
  fs::create_directories((settings.data_dir / stored).parent_path());
  util::write_atomic(settings.data_dir / stored, inhalt);
  const auto id = db::register_document(conn, util::sha256_hex(inhalt), b.name, stored, "/quelle/" + b.name,
                                        static_cast<std::int64_t>(inhalt.size()), "2026-01-01 00:00:00");
  models::Extraction ex;
  ex.document_type = *models::document_type_from(b.typ);
  ex.document_date = models::parse_iso_date(b.datum);
  ex.supplier = "Laden";
  ex.gross_amount = util::Decimal::parse(b.brutto);
  models::ValidationReport v;
  v.status = "OK";
  db::save_extraction(conn, id, ex, v);
  db::set_status(conn, id, models::DocumentStatus::PROCESSED, {});
  conn.commit();
  reminders::sync_garantie(conn, settings, id);
  return id;
}

std::string altes_beiblatt(const std::string& sha, const Altbeleg& b) {
  return "+++\nsha256 = \"" + sha + "\"\ndatei = \"" + b.name +
         "\"\nstatus = \"PROCESSED\"\nbearbeitung = \"OPEN\"\nherkunft = \"ordner\"\ntyp = \"" + b.typ +
         "\"\ndocument_date = \"" + b.datum + "\"\nsupplier = \"Laden\"\ngross_amount = \"" + b.brutto +
         "\"\ncurrency = \"EUR\"\nvalidierung = \"OK\"\n+++\n\n# " + b.name +
         "\n\n---\n\n_Von fendrel erzeugt. Die Datenbank ist maßgeblich; diese Datei wird bei jeder Änderung neu "
         "geschrieben._\n";
}

// The page's changes of a stock, per kind, each keyed by the document's checksum.
struct Seitenstand {
  std::set<std::string> schlagworte, fristen;
  std::map<std::string, std::string> kategorien, zustaende, garantien, papierkorb;
};

Seitenstand seitenstand(db::Connection& c) {
  Seitenstand s;
  for (const auto& z : c.query("SELECT d.sha256, t.name FROM document_tags dt JOIN tags t ON t.id = dt.tag_id "
                               "JOIN documents d ON d.id = dt.document_id WHERE dt.source = 'manuell'"))
    s.schlagworte.insert(z[0].as_text() + " " + z[1].as_text());
  for (const auto& z : c.query("SELECT sha256, kategorie FROM documents WHERE kategorie_quelle = 'HAND'"))
    s.kategorien[z[0].as_text()] = z[1].as_text();
  for (const auto& z : c.query("SELECT sha256, workflow_status FROM documents WHERE workflow_status <> 'OPEN'"))
    s.zustaende[z[0].as_text()] = z[1].as_text();
  for (const auto& z : c.query("SELECT d.sha256, r.due_date, r.note FROM reminders r JOIN documents d ON "
                               "d.id = r.document_id WHERE r.kind = 'manual'"))
    s.fristen.insert(z[0].as_text() + " " + z[1].as_text() + " " + z[2].as_text());
  for (const auto& z : c.query("SELECT d.sha256, r.due_date, r.fest FROM reminders r JOIN documents d ON "
                               "d.id = r.document_id WHERE r.kind = 'garantie'"))
    s.garantien[z[0].as_text()] = z[1].as_text() + (z[2].as_int() ? " von Hand" : " automatisch");
  for (const auto& z : c.query("SELECT sha256, deleted_at FROM documents WHERE deleted_at IS NOT NULL"))
    s.papierkorb[z[0].as_text()] = z[1].as_text();
  return s;
}

struct Altstand {
  std::vector<std::int64_t> ids;
  std::vector<fs::path> beiblaetter;  // the Markdown sidecars, as they lie now
  std::vector<std::string> alt;       // their old bytes
  Seitenstand vorher;                 // the page's changes in the database
};

Altstand alten_bestand_anlegen(const config::Settings& settings) {
  Altstand a;
  auto conn = db::connect(settings);
  migrationsdienste::migrate(conn, 84);
  for (const auto& b : ALTBELEGE) {
    const auto sha = util::sha256_hex(inhalt_von(b.name));
    const std::string stored = "dokumente/2026/" + sha.substr(0, 8) + "_" + b.name;
    const auto id = verarbeitet_anlegen(conn, settings, stored, b);
    const auto md = filing::sidecar_pfade(settings, stored).first;
    util::write_atomic(md, altes_beiblatt(sha, b));
    a.ids.push_back(id);
    a.beiblaetter.push_back(md);
    a.alt.push_back(util::read_file(md));
  }
  // The page's changes since: four tags, two categories, three states, a
  // deadline, a warranty set by hand, one document in the trash.
  const auto& i = a.ids;
  db::attach_tag(conn, i[0], db::upsert_tag(conn, "steuer"));
  db::attach_tag(conn, i[1], db::upsert_tag(conn, "steuer"));
  db::attach_tag(conn, i[1], db::upsert_tag(conn, "werkstatt"));
  db::attach_tag(conn, i[2], db::upsert_tag(conn, "reise"));
  conn.execute("UPDATE documents SET kategorie = 'BELEG', kategorie_quelle = 'HAND', kategorie_grund = 'hand', "
               "beleg_art = 'BELEG' WHERE id = ?",
               {i[0]});
  // no receipt: the page took its finance role away with its extraction
  conn.execute("UPDATE documents SET kategorie = 'UNTERLAGE', kategorie_quelle = 'HAND', kategorie_grund = 'hand', "
               "beleg_art = 'KEIN_BELEG' WHERE id = ?",
               {i[4]});
  conn.execute("DELETE FROM extractions WHERE document_id = ?", {i[4]});
  conn.execute("UPDATE documents SET workflow_status = 'PAID' WHERE id = ?", {i[0]});
  conn.execute("UPDATE documents SET workflow_status = 'DONE' WHERE id = ?", {i[1]});
  conn.execute("UPDATE documents SET workflow_status = 'SUBMITTED' WHERE id = ?", {i[2]});
  conn.commit();
  db::upsert_reminder(conn, i[2], "2026-06-30", "manual", "Einspruch bis dahin");
  reminders::garantie_festlegen(conn, i[2], "2029-03-31");
  conn.commit();
  // the trash moved the file and its sidecar and set the mark
  const auto alt_pfad = conn.scalar("SELECT stored_path FROM documents WHERE id = ?", {i[3]}).as_text();
  const std::string neu_pfad = "dokumente/_zum_loeschen/" + fs::path(alt_pfad).filename().string();
  fs::create_directories(settings.data_dir / "dokumente" / "_zum_loeschen");
  fs::rename(settings.data_dir / alt_pfad, settings.data_dir / neu_pfad);
  const auto md_neu = filing::sidecar_pfade(settings, neu_pfad).first;
  fs::rename(a.beiblaetter[3], md_neu);
  a.beiblaetter[3] = md_neu;
  conn.execute("UPDATE documents SET stored_path = ?, folder_pinned = 1, deleted_at = '2026-05-02 09:30:00' "
               "WHERE id = ?",
               {neu_pfad, i[3]});
  conn.commit();
  a.vorher = seitenstand(conn);
  return a;
}

void datenbank_weg(const config::Settings& settings) {
  for (const char* endung : {"", "-wal", "-shm"}) fs::remove(settings.db_path().string() + endung);
}

// Every kind of change as before, each compared on its own.
void wie_vorher(const config::Settings& settings, const Seitenstand& vorher) {
  auto conn = db::connect(settings);
  const auto nachher = seitenstand(conn);
  EXPECT_EQ(nachher.schlagworte, vorher.schlagworte);
  EXPECT_EQ(nachher.kategorien, vorher.kategorien);
  EXPECT_EQ(nachher.zustaende, vorher.zustaende);
  EXPECT_EQ(nachher.fristen, vorher.fristen);
  EXPECT_EQ(nachher.garantien, vorher.garantien);
  EXPECT_EQ(nachher.papierkorb, vorher.papierkorb);
}

// A set-up data folder in the test's home, its settings.
config::Settings datenordner(const Umgebung& u) {
  const auto dd = u.home / "daten";
  einrichten(dd, "http://127.0.0.1:9");
  auto settings = config::load_settings(dd);
  settings.data_dir = dd;
  return settings;
}

}  // namespace

// An upgrade from a stock of schema 84: the first start backs the database
// up, rewrites every sidecar from it, and a rebuild after the database is
// lost brings every change made on the page back, each kind counted.
TEST(CliReimport, AfterAnUpgradeARebuildBringsBackEveryChangeMadeOnThePage) {
  Umgebung u;
  const auto settings = datenordner(u);
  const auto& dd = settings.data_dir;
  const auto alt = alten_bestand_anlegen(settings);
  const auto& vorher = alt.vorher;
  EXPECT_EQ(vorher.schlagworte.size(), 4u);
  EXPECT_EQ(vorher.kategorien.size(), 2u);
  EXPECT_EQ(vorher.zustaende.size(), 3u);
  EXPECT_EQ(vorher.fristen.size(), 1u);
  ASSERT_EQ(vorher.garantien.size(), 4u);
  EXPECT_EQ(vorher.papierkorb.size(), 1u);
  // 31 January plus 24 months, 28 February 2025 plus 24 months, the one by hand
  const auto sha = [&](std::size_t k) { return util::sha256_hex(inhalt_von(ALTBELEGE[k].name)); };
  EXPECT_EQ(vorher.garantien.at(sha(0)), "2028-01-31 automatisch");
  EXPECT_EQ(vorher.garantien.at(sha(1)), "2027-02-28 automatisch");
  EXPECT_EQ(vorher.garantien.at(sha(2)), "2029-03-31 von Hand");

  // The start: the upgrade, after a backup of the older schema.
  auto r = fendrel_cli({"--data-dir", dd.string(), "status"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  int sicherungen = 0;
  for (const auto& e : fs::directory_iterator(settings.backups_dir())) {
    ++sicherungen;
    auto manifest = util::Json::parse(util::read_file(e.path() / "manifest.json"));
    EXPECT_EQ(manifest["schema_version"], 84);
  }
  EXPECT_EQ(sicherungen, 1);
  {
    auto conn = db::connect(settings);
    EXPECT_EQ(conn.scalar("PRAGMA user_version").as_int(), db::schema_version());
    EXPECT_EQ(conn.scalar("SELECT count(*) FROM beiblatt_erneuern").as_int(), 0);
  }
  for (std::size_t k = 0; k < alt.beiblaetter.size(); ++k)
    EXPECT_NE(util::read_file(alt.beiblaetter[k]), alt.alt[k]) << alt.beiblaetter[k];

  datenbank_weg(settings);
  r = fendrel_cli({"--data-dir", dd.string(), "--json", "reimport"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  auto j = util::Json::parse(r.stdout_text);
  EXPECT_EQ(j["imported"], 5);
  EXPECT_EQ(j["with_extraction"], 4);
  EXPECT_EQ(j["pending"], 1);  // the document without extraction is read again
  EXPECT_EQ(j["tags"], 4);
  EXPECT_EQ(j["reminders"], 5);  // the deadline and four warranties
  wie_vorher(settings, vorher);
}

// The start's rewrite killed after two sidecars: those two are new, the
// rest wait in the queue and the next start finishes them, so the rebuild
// still brings everything back.
TEST(CliReimport, ARewriteKilledHalfWayIsFinishedByTheNextStart) {
  Umgebung u;
  const auto settings = datenordner(u);
  const auto& dd = settings.data_dir;
  const auto alt = alten_bestand_anlegen(settings);
  {
    auto conn = db::connect(settings);
    migrationsdienste::migrate(conn);
    ASSERT_EQ(conn.scalar("SELECT count(*) FROM beiblatt_erneuern").as_int(), 5);
  }
  pid_t kind = ::fork();
  if (kind == 0) {
    auto conn = db::connect(settings);
    int n = 0;
    sidecar::ausstehende_schreiben(conn, settings, [&](std::int64_t) {
      if (++n == 2) ::_exit(9);
    });
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(kind, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
  {
    auto conn = db::connect(settings);
    std::set<std::int64_t> offen;
    for (const auto& z : conn.query("SELECT document_id FROM beiblatt_erneuern")) offen.insert(z[0].as_int());
    EXPECT_EQ(offen, (std::set<std::int64_t>{alt.ids[2], alt.ids[3], alt.ids[4]}));
  }
  for (std::size_t k = 0; k < alt.ids.size(); ++k)
    EXPECT_EQ(util::read_file(alt.beiblaetter[k]) == alt.alt[k], k >= 2) << alt.beiblaetter[k];

  auto r = fendrel_cli({"--data-dir", dd.string(), "status"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  for (std::size_t k = 0; k < alt.ids.size(); ++k) EXPECT_NE(util::read_file(alt.beiblaetter[k]), alt.alt[k]) << k;
  EXPECT_NE(util::read_file(alt.beiblaetter[3]).find("papierkorb = \"2026-05-02T09:30:00\""), std::string::npos);

  datenbank_weg(settings);
  r = fendrel_cli({"--data-dir", dd.string(), "reimport"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  wie_vorher(settings, alt.vorher);
}

// On a stock of this build: a warranty derived from the date and a document
// put into the trash through the verb come back after a rebuild as they were
// (the warranty still automatic), and the document can be taken out again.
TEST(CliReimport, AnAutomaticWarrantyAndTheTrashComeBackOnThisBuildsStock) {
  Umgebung u;
  const auto settings = datenordner(u);
  const auto& dd = settings.data_dir;
  std::int64_t bon = 0, quittung = 0;
  {
    auto conn = db::connect(settings);
    migrationsdienste::migrate(conn);
    for (const auto* name : {"bon.pdf", "quittung.pdf"}) {
      const auto id = verarbeitet_anlegen(conn, settings, std::string("dokumente/2026/") + name,
                                          {name, "RECEIPT", "2024-02-29", "12.00"});
      sidecar::update_sidecars(conn, settings, {id});
      (bon ? quittung : bon) = id;
    }
  }
  auto r = fendrel_cli({"--data-dir", dd.string(), "papierkorb", "--loeschen", std::to_string(quittung)});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  std::string geloescht, pfad;
  {
    auto conn = db::connect(settings);
    geloescht = conn.scalar("SELECT deleted_at FROM documents WHERE id = ?", {quittung}).as_text();
    pfad = conn.scalar("SELECT stored_path FROM documents WHERE id = ?", {quittung}).as_text();
  }
  ASSERT_NE(pfad.find("_zum_loeschen"), std::string::npos);

  datenbank_weg(settings);
  r = fendrel_cli({"--data-dir", dd.string(), "reimport"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  {
    auto conn = db::connect(settings);
    // 29 February 2024 plus 24 months: the month has no 29th, its last day
    for (const auto* name : {"bon.pdf", "quittung.pdf"}) {
      auto z = conn.query_one("SELECT r.due_date, r.fest FROM reminders r JOIN documents d ON d.id = r.document_id "
                              "WHERE r.kind = 'garantie' AND d.file_name = ?",
                              {std::string(name)});
      ASSERT_TRUE(z) << name;
      EXPECT_EQ((*z)[0].as_text(), "2026-02-28") << name;
      EXPECT_EQ((*z)[1].as_int(), 0) << name;
    }
    auto q = conn.query_one("SELECT id, deleted_at, stored_path FROM documents WHERE file_name = 'quittung.pdf'");
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)[1].as_text(), geloescht);
    EXPECT_EQ((*q)[2].as_text(), pfad);
    EXPECT_TRUE(conn.scalar("SELECT deleted_at FROM documents WHERE file_name = 'bon.pdf'").is_null());
    quittung = (*q)[0].as_int();
  }
  // out of the trash again, and the sidecar says so
  r = fendrel_cli({"--data-dir", dd.string(), "papierkorb", "--wiederherstellen", std::to_string(quittung)});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  auto conn = db::connect(settings);
  const auto zurueck = conn.scalar("SELECT stored_path FROM documents WHERE id = ?", {quittung}).as_text();
  EXPECT_EQ(zurueck.find("_zum_loeschen"), std::string::npos);
  const auto md = util::read_file(filing::sidecar_pfade(settings, zurueck).first);
  EXPECT_EQ(md.find("papierkorb"), std::string::npos) << md;
  EXPECT_NE(md.find("garantie_automatisch = \"2026-02-28\""), std::string::npos) << md;
}
