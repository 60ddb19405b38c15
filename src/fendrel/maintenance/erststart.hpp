#pragma once
// Model downloads: asks the model service at `llm.base_url` which of the
// configured models (`llm.model`, `llm.embedding_model`) it lacks and has it
// pull them one after the other, with progress, until done or stopped.
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/maintenance/fortschritt.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::erststart {

// The download state; one per process. Its `wobei` is the model being
// pulled, answered as `modell`.
using Ladelage = fortschritt::Lage;

Ladelage& LAGE();

// GET /api/tags answers 200 within 5 seconds.
bool ollama_erreichbar(const config::Settings& settings);
// The configured models the service lacks (a tag of the same name counts as
// present); empty when the service does not answer.
std::vector<std::string> fehlende_modelle(const config::Settings& settings);
// Starts a download run in the background; false when one is active.
bool starte_download(const config::Settings& settings);

}  // namespace fendrel::erststart
