#pragma once
// Re-recognition proposals: chosen documents (or all) are read again by the
// current reading and model setup on a private copy of the database, and
// the outcome is kept as a proposal, never as a change of the stock. The
// copy is made with SQLite's online backup so that corrections and the
// whole financial context are there; it runs with defused settings (no
// intake, no filing on disk, no mail, no sharing) on hash-checked copies of
// the originals. The live database is only ever read.
//
// Proposals are JSON files in <data>/erkennungsvorschlaege/<id>.json. A
// proposal is stale once the document's extraction, line items or
// corrections change, its original is missing or changed, or it went to the
// trash; only the newest proposal of a document counts. Nothing applies a
// proposal: the person uses the ordinary correction form.
//
// The caller holds the process-wide run lock for the whole of `erkennen`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::neuerkennung {

namespace fs = std::filesystem;

inline constexpr std::string_view ORDNER = "erkennungsvorschlaege";

// A refused selection, proposal id or proposal folder.
class NeuerkennungFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

fs::path ordner(const config::Settings& settings);

// `auswahl`: null for every eligible document, else an array of ids (whole
// numbers above 0; anything else refuses the whole call). Returns
// {"vorschlaege": [...], "fehler": [{doc_id, datei, code, fehler}]}.
// beenden::Angehalten passes through; proposals saved until then stay.
util::Json erkennen(const config::Settings& settings, const util::Json& auswahl,
                    llm::LLMClient* client = nullptr);

// The newest valid proposal per document with `geaendert` and `veraltet`
// computed afresh, ordered by proposal id. Writes nothing.
std::vector<util::Json> auflisten(const config::Settings& settings);

// Removes the proposal and every older one of the same document; idempotent.
void verwerfen(const config::Settings& settings, std::string_view vorschlag_id);

// The correctable fields whose values differ between the two extraction objects.
std::vector<std::string> geaendert(const util::Json& vorher, const util::Json& nachher);

// SHA-256 over the document's extraction rows, line items and corrections.
std::string basisfingerprint(db::Connection& conn, std::int64_t doc_id);

// Whether a proposal no longer fits the live database and the original.
bool veraltet(db::Connection& live, const config::Settings& settings, const util::Json& vorschlag);

// A proposal file's content passes the checks (the name is checked by the caller).
bool gueltig(const util::Json& vorschlag, std::string_view name);

}  // namespace fendrel::neuerkennung
