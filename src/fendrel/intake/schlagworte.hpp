#pragma once
// The road's tag step: the model's topic tags replace the document's earlier
// suggestions; tags a person set are never touched.
#include <cstdint>
#include <string>

#include "fendrel/db/connection.hpp"
#include "fendrel/llm/client.hpp"


namespace fendrel::schlagworte {

// Asks the model for at most four tags (a model failure gives none) and
// stores them as the document's suggestions; the number attached.
int vorschlagen(db::Connection& conn, llm::LLMClient& client, std::int64_t document_id, const std::string& text);

}  // namespace fendrel::schlagworte
