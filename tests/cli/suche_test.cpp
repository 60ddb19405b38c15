// The reindex verb, run as the real program in a child process, on a data
// folder whose model service is the fake on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository_chunks.hpp"
#include "fendrel/intake/ingest.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/rag/index.hpp"
#include "fendrel/util/json.hpp"
#include "support/fake_ollama.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"
#include "cli/cli_hilfen.hpp"

namespace fs = std::filesystem;
using namespace fendrel;
using namespace fendrel::test::cli;

namespace {

// Answers that let the road finish a plain invoice.
void rechnungsregeln(test::FakeOllama& fake) {
  test::FakeRule k;
  k.match_system = "You classify financial documents";
  k.response = R"({"doc_type": "invoice", "direction": "incoming", "language": "de", "confidence": 0.95})";
  fake.add_rule(k);
  util::Json e = {{"document_date", "05.03.2024"}, {"invoice_number", "4711"}, {"supplier", "Muster GmbH"},
                  {"customer", nullptr}, {"description", "Druckerpatrone"}, {"net_amount", "100,00"},
                  {"vat_amount", "19,00"}, {"gross_amount", "119,00"}, {"vat_rate", "19%"}, {"currency", "EUR"},
                  {"payment_due_date", nullptr}, {"payment_date", nullptr}, {"iban", nullptr},
                  {"tax_number", nullptr}, {"company_registration_number", nullptr}, {"country", "DE"},
                  {"line_items", util::Json::array()}};
  test::FakeRule x;
  x.match_system = "You extract structured fields";
  x.response = e.dump();
  fake.add_rule(x);
}

}  // namespace

TEST(CliReindex, ProcessedTextIsSearchableAndReindexRestoresVectors) {
  Umgebung u;
  test::FakeOllama fake;
  for (auto& m : test::FakeOllama::standard_models()) fake.add_model(m);
  rechnungsregeln(fake);
  fake.start();
  auto dd = u.home / "daten";
  einrichten(dd, fake.base_url());
  auto quelle = u.home / "quelle";
  fs::create_directories(quelle);
  beleg(quelle / "rechnung.pdf",
        {{"Muster GmbH, Hauptstraße 1, 10115 Berlin", "Rechnung Nr. 4711", "Rechnungsdatum: 05.03.2024",
          "Druckerpatrone schwarz 1 x 100,00 EUR", "Nettobetrag 100,00 EUR", "USt 19% 19,00 EUR",
          "Gesamtbetrag 119,00 EUR"}});
  auto r = fendrel_cli({"--data-dir", dd.string(), "--json", "process", quelle.string()});
  ASSERT_TRUE(r.returncode == 0 || r.returncode == 5) << r.stdout_text << r.stderr_text;

  auto settings = config::load_settings(dd);
  {
    auto conn = db::connect(settings);
    // The road indexed the recognised text: its words find the document.
    auto treffer = rag::search(conn, nullptr, "Druckerpatrone");
    ASSERT_EQ(treffer.size(), 1u) << r.stdout_text;
    EXPECT_NE(treffer[0].file_name.find("4711"), std::string::npos) << treffer[0].file_name;  // filed under its new name
    db::clear_embeddings(conn);
  }

  r = fendrel_cli({"--data-dir", dd.string(), "reindex"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "1 Text-Abschnitte neu indiziert.\n");
  {
    auto conn = db::connect(settings);
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM chunks WHERE embedding IS NOT NULL").as_int(), 1);
  }

  // Without the model service the verb fails with the error and keeps the text index.
  fake.stop();
  r = fendrel_cli({"--data-dir", dd.string(), "reindex"});
  // The error's message comes with the exit code of its kind: the model
  // service is something the verb needs and is missing.
  EXPECT_EQ(r.returncode, 3) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(r.stderr_text.rfind("Fehler: Embedding fehlgeschlagen", 0), 0u) << r.stderr_text;
  auto conn = db::connect(settings);
  EXPECT_EQ(rag::search(conn, nullptr, "4711").size(), 1u);
}
