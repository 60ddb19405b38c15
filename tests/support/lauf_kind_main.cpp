// A processing run in a process of its own, for tests that kill it midway.
// Usage: lauf_kind <data folder> <model service url> <source folder>
#include <iostream>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/run/migrationsdienste.hpp"

int main(int argc, char** argv) {
  using namespace fendrel;
  if (argc != 4) return 2;
  // The test wrote the source files a moment ago: no settle time.
  quellumfang::OhneRuhezeit ruhe;
  config::Settings s;
  s.data_dir = argv[1];
  s.datenschutz.set_zustimmung("2026-01-01T00:00:00");
  s.datenschutz.set_fassung(1);
  s.processing.set_suggest_tags(false);
  auto conn = db::connect(s.db_path());
  fendrel::migrationsdienste::migrate(conn);
  llm::ClientOptions o;
  o.base_url = argv[2];
  llm::OllamaClient client(o);
  auto summary = pipeline::process(conn, s, client, std::vector<std::filesystem::path>{argv[3]});
  std::cout << summary.as_dict().dump() << std::endl;
  return 0;
}
