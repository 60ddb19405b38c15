#pragma once
// A migrated database with documents that carry a text and an extraction,
// for the tests of corrections, review confirmations and near duplicates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/intake/pruefstand.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/core/beenden.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/fake_ollama.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace fendrel::test {

class KorrekturTest : public ::testing::Test {
 public:
  KorrekturTest() : conn(db::connect(dir / "fendrel.sqlite")) {
    fendrel::migrationsdienste::migrate(conn);
    settings.data_dir = dir.path();
  }

  // A registered document with its recognised text, committed.
  std::int64_t beleg(const std::string& name, const std::string& text) {
    auto id = db::register_document(conn, "sha-" + name, name, "dokumente/" + name, "/quelle/" + name, 100,
                                    "2024-01-01T00:00:00");
    conn.commit();
    models::OcrResult o;
    o.text = text;
    o.engine = "text-layer";
    db::save_ocr(conn, id, o);
    return id;
  }

  // An incoming invoice of 100 + 19 = 119 with one line item per entry of `zeilen` (gross cents).
  static models::Extraction rechnung(const std::string& supplier = "Muster GmbH",
                                     const std::optional<std::string>& nummer = "RE-2024-001",
                                     const std::vector<std::int64_t>& zeilen = {}) {
    models::Extraction e;
    e.document_type = models::DocumentType::INCOMING_INVOICE;
    e.confidence = 0.9;
    e.supplier = supplier;
    e.invoice_number = nummer;
    e.document_date = models::parse_iso_date("2024-03-05");
    e.net_amount = util::Decimal::from_string("100.00");
    e.vat_amount = util::Decimal::from_string("19.00");
    e.gross_amount = util::Decimal::from_string("119.00");
    e.vat_rate = "19";
    std::int64_t pos = 0;
    for (auto c : zeilen) {
      models::LineItem li;
      li.position = ++pos;
      li.description = "Posten " + std::to_string(pos);
      li.gross_amount = util::Decimal::from_cents(c);
      e.line_items.push_back(li);
    }
    return e;
  }

  // Stores the extraction as the road does (corrections played back) and sets the status.
  void speichern(std::int64_t id, const models::Extraction& e, const std::vector<std::string>& gruende = {}) {
    db::save_extraction(conn, id, e, models::ValidationReport{"OK", {}});
    db::set_status(conn, id, gruende.empty() ? models::DocumentStatus::PROCESSED
                                             : models::DocumentStatus::NEEDS_REVIEW,
                   gruende, std::nullopt, pruefstand::entscheiden);
    conn.commit();
  }

  std::vector<std::string> gruende(std::int64_t id) {
    std::vector<std::string> out;
    for (const auto& g : util::Json::parse(
             conn.scalar("SELECT review_reasons FROM documents WHERE id = ?", {static_cast<long long>(id)}).as_text()))
      out.push_back(g.get<std::string>());
    return out;
  }
  std::string status(std::int64_t id) {
    return conn.scalar("SELECT status FROM documents WHERE id = ?", {static_cast<long long>(id)}).as_text();
  }
  db::Wert spalte(std::int64_t id, const std::string& name) {
    return conn.scalar("SELECT " + name + " FROM extractions WHERE document_id = ?", {static_cast<long long>(id)});
  }

  TempDir dir;
  db::Connection conn;
  config::Settings settings;
};

// The whole road with the fake model server: every invoice is read as the
// given answer; the program's steps are wired as at start.
class StrasseTest : public ::testing::Test {
 public:
  StrasseTest() {
    beenden::anfordern(false);
    for (auto& m : FakeOllama::standard_models()) server.add_model(m);
    settings.data_dir = dir / "daten";
    settings.datenschutz.set_zustimmung("2026-01-01T00:00:00");
    settings.datenschutz.set_fassung(1);
    settings.processing.set_suggest_tags(false);
    // the invoices are addressed to the user: their direction is decided by the rules
    settings.company.set_names({"Anna Beispiel"});
    quelle = dir / "quelle";
    std::filesystem::create_directories(quelle);
    std::filesystem::create_directories(settings.data_dir);
    conn.emplace(db::connect(settings.db_path()));
    fendrel::migrationsdienste::migrate(*conn);
  }

  // The classification, then `extraktion` as the model's answer for every document.
  void antworten(const util::Json& extraktion) {
    FakeRule k;
    k.match_system = "You classify financial documents";
    k.response = R"({"doc_type": "invoice", "direction": "incoming", "language": "de", "confidence": 0.95})";
    server.add_rule(k);
    FakeRule e;
    e.match_system = "You extract structured fields";
    e.response = extraktion.dump();
    server.add_rule(e);
    server.start();
    llm::ClientOptions o;
    o.base_url = server.base_url();
    client = std::make_unique<llm::OllamaClient>(o);
  }

  pipeline::ProcessSummary lauf(bool neu = false) {
    return pipeline::process(*conn, settings, *client, std::vector<std::filesystem::path>{quelle}, neu);
  }

  db::Zeile dokument(const std::string& name) {
    auto z = conn->query_one("SELECT * FROM documents WHERE original_path LIKE '%/' || ?", {name});
    if (!z) throw std::runtime_error("kein Dokument " + name);
    return *z;
  }

  quellumfang::OhneRuhezeit ruhe;
  TempDir dir;
  FakeOllama server;
  std::unique_ptr<llm::OllamaClient> client;
  config::Settings settings;
  std::filesystem::path quelle;
  std::optional<db::Connection> conn;
};

}  // namespace fendrel::test
