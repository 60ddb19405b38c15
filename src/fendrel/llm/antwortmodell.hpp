#pragma once
// Which installed model writes the answers in the chat, and the stand-in
// client handed out when no installed model can write at all.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fendrel/llm/client.hpp"

namespace fendrel::llm {

class KeinAntwortmodell : public LlmError {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  explicit KeinAntwortmodell(const std::string& message) : LlmError(message, Art::unbekannt) {}
};

// True when the capabilities are known and hold "embedding" but not
// "completion"; without them, judged by the name.
bool ist_einbettungsmodell(const std::string& name, const std::optional<std::set<std::string>>& capabilities = {});
// The installed name that `name` denotes (":latest" folded), or nothing.
std::optional<std::string> installiert(const std::string& name, const std::vector<std::string>& installed);
// The answer model while nothing is known about installed models.
std::string vorgabe(const std::string& chat_model, const std::string& reading_model);
// The chat's answer model among the installed ones, or nothing.
std::optional<std::string> waehle(const std::string& chat_model, const std::string& reading_model,
                                  const std::vector<std::string>& installed);

// The client handed out when no installed model can write answers: text
// calls fail with KeinAntwortmodell, embeddings go to the wrapped client.
class OhneAntwortmodell : public LLMClient {
 public:
  explicit OhneAntwortmodell(LLMClient& wrapped) : wrapped_(wrapped) {}
  util::Json complete_structured(const std::string& system, const std::string& user, const RecordSpec& spec) override;
  std::string complete_text(const std::string& system, const std::string& user) override;
  std::vector<std::vector<double>> embed(const std::vector<std::string>& texts) override;
  std::pair<bool, std::string> healthy() override;

 private:
  LLMClient& wrapped_;
};

}  // namespace fendrel::llm
