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
#include <string>
#include <thread>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/maintenance/backup.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/fs.hpp"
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
}

