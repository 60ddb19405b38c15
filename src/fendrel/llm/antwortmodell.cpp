/*
 * Decides which model writes the chat's answers. waehle takes the configured chat model first,
 * then the reading model, skips names that look like embedding models and looks the rest up with
 * installiert; if neither is there, the first usable installed model serves. When nothing can
 * write, OhneAntwortmodell refuses text calls but still passes embeddings on.
 */
#include "fendrel/llm/antwortmodell.hpp"

#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::llm {

namespace {
constexpr const char* kKeinAntwortmodell = "kein Antwortmodell installiert";

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

bool ist_einbettungsmodell(const std::string& name, const std::optional<std::set<std::string>>& capabilities) {
  // An empty set counts as unknown, so the name decides then too.
  if (capabilities && !capabilities->empty())
    return capabilities->count("embedding") && !capabilities->count("completion");
  // bge and e5 are so short that they must stand as a part of their own: "bge-m3" matches,
  // "badge5" does not.
  static const util::Regex pattern(R"(embed|(?:^|[/_:.\-])(?:bge|e5)(?:$|[/_:.\-])|minilm|paraphrase)", util::re_icase);
  return pattern.search(name).has_value();
}

std::optional<std::string> installiert(const std::string& name, const std::vector<std::string>& installed) {
  std::string n = util::strip(name);
  if (n.empty()) return std::nullopt;
  // The exact name goes first, so with both "x" and "x:latest" installed the one asked for wins.
  for (const auto& i : installed)
    if (i == n) return i;
  if (n.find(':') == std::string::npos) {
    for (const auto& i : installed)
      if (i == n + ":latest") return i;
  } else if (ends_with(n, ":latest")) {
    std::string bare = n.substr(0, n.size() - 7);
    for (const auto& i : installed)
      if (i == bare) return i;
  }
  return std::nullopt;
}

std::string vorgabe(const std::string& chat_model, const std::string& reading_model) {
  std::string chat = util::strip(chat_model);
  if (!chat.empty() && !ist_einbettungsmodell(chat)) return chat;
  return util::strip(reading_model);
}

std::optional<std::string> waehle(const std::string& chat_model, const std::string& reading_model,
                                  const std::vector<std::string>& installed) {
  for (const auto* candidate : {&chat_model, &reading_model}) {
    std::string c = util::strip(*candidate);
    // Judged by the name alone, since no capabilities are passed here.
    if (c.empty() || ist_einbettungsmodell(c)) continue;
    if (auto hit = installiert(c, installed)) return hit;
  }
  for (const auto& i : installed)
    if (!util::strip(i).empty() && !ist_einbettungsmodell(i)) return i;
  return std::nullopt;
}

util::Json OhneAntwortmodell::complete_structured(const std::string&, const std::string&, const RecordSpec&) {
  throw KeinAntwortmodell(kKeinAntwortmodell);
}

std::string OhneAntwortmodell::complete_text(const std::string&, const std::string&) {
  throw KeinAntwortmodell(kKeinAntwortmodell);
}

std::vector<std::vector<double>> OhneAntwortmodell::embed(const std::vector<std::string>& texts) {
  return wrapped_.embed(texts);
}

// Reports unhealthy without asking the wrapped client, whose embeddings may still work.
std::pair<bool, std::string> OhneAntwortmodell::healthy() { return {false, kKeinAntwortmodell}; }

}  // namespace fendrel::llm
