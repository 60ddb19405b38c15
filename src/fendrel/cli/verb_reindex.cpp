// The search-index verb: rebuilds the vectors of every document's text
// sections, for example after the embedding model was changed.
#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/rag/index.hpp"

namespace fendrel::cli {

void verb_reindex(CLI::App& app, int& rc) {
  auto* reindex = app.add_subcommand("reindex", "RAG-Index neu aufbauen (nach Wechsel des Embedding-Modells).");
  reindex->callback([&rc] {
    auto settings = settings_laden();
    auto conn = conn_oeffnen(settings);
    auto client = client_bauen(settings);
    auto n = rag::reindex_all(conn, *client);
    zeile(std::to_string(n) + " Text-Abschnitte neu indiziert.");
    rc = EXIT_OK;
  });
}

}  // namespace fendrel::cli
