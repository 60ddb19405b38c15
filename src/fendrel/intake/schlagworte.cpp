/*
 * The model is asked first, so the stored suggestions are replaced only once its answer, even an
 * empty one, exists.
 */
#include "fendrel/intake/schlagworte.hpp"

#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/llm/extract.hpp"

namespace fendrel::schlagworte {

int vorschlagen(db::Connection& conn, llm::LLMClient& client, std::int64_t document_id, const std::string& text) {
  return db::replace_llm_tags(conn, document_id, llm::suggest_tags(client, text));
}


}  // namespace fendrel::schlagworte
