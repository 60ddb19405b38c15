#pragma once
// What lets the question path be probed and run without the local model: a
// model client that never answers, the fixed catalogue of probe questions
// with the route each is expected to take, and the per-folder memory of the
// last question that the probe clears before every question.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/llm/client.hpp"
#include "fendrel/questions/anfrage.hpp"

namespace fendrel::fragen {

// Fails every call as an unreachable model service ("ohne Modell").
class OhneModell : public llm::LLMClient {
 public:
  util::Json complete_structured(const std::string& system, const std::string& user,
                                 const llm::RecordSpec& spec) override;
  std::string complete_text(const std::string& system, const std::string& user) override;
  std::vector<std::vector<double>> embed(const std::vector<std::string>& texts) override;
  std::pair<bool, std::string> healthy() override;
};

struct Probe {
  std::string_view frage;
  std::string_view weg;  // fragen, zahlungen, belegsuche, inhalt
};
// The forty probe questions in their order.
const std::vector<Probe>& KATALOG();
// Whether a probe met its route: the route matches, none is expected, or,
// without a model, the expected one needs the model ("modell", "inhalt").
bool getroffen(std::string_view erwartet, std::string_view weg, bool ohne_modell);

// The remembered last question per data folder (compared as paths). Only the
// probe, which runs alone on the command line, touches it.
void merke(const std::filesystem::path& ordner, const Anfrage& a);
std::optional<Anfrage> letzte(const std::filesystem::path& ordner);
// With a folder: drops that folder's entry; without one: all.
void vergessen(const std::optional<std::filesystem::path>& ordner = std::nullopt);

}  // namespace fendrel::fragen
