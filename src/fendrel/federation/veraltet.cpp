/*
 * Keeps a small JSON note that maps a partner to the invoice numbers it cannot handle.
 * faehigkeit_merken decides from a caller's announced capabilities whether to clear or extend the
 * entry, and setzen carries that out by reading the whole note through lesen, changing one entry
 * and replacing the file.
 */
#include "fendrel/federation/veraltet.hpp"

#include <set>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/rechnungen/verbund.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::veraltet {

namespace fs = std::filesystem;
using util::Json;

namespace {
auto log() { return logging_setup::get_logger("verbund"); }

std::string als_text(const Json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }
}  // namespace

std::map<std::string, std::vector<std::string>> lesen(const fs::path& data_dir) {
  std::map<std::string, std::vector<std::string>> out;
  auto inhalt = util::try_read_file(data_dir / DATEI);
  if (!inhalt) return out;
  // Parsing without exceptions gives a discarded value on bad input, which is no object and so
  // reads as empty.
  const auto j = Json::parse(*inhalt, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_array()) continue;
    auto& liste = out[it.key()];
    for (const auto& n : it.value()) liste.push_back(als_text(n));
  }
  return out;
}

void setzen(const fs::path& data_dir, const std::string& partner, const std::optional<std::vector<std::string>>& nummern) {
  auto alle = lesen(data_dir);
  if (nummern) {
    // The set removes duplicates and sorts as text, so "10" comes before "9".
    std::set<std::string> vereint(alle[partner].begin(), alle[partner].end());
    vereint.insert(nummern->begin(), nummern->end());
    alle[partner].assign(vereint.begin(), vereint.end());
  } else if (!alle.erase(partner)) {
    return;
  }
  Json j = Json::object();
  for (const auto& [k, v] : alle) j[k] = v;  // std::map: keys sorted
  try {
    util::write_atomic(data_dir / DATEI, j.dump(-1, ' ', false));
  } catch (const std::exception& e) {
    log()->warn("Vermerk zu veraltetem Partner nicht geschrieben: {}", e.what());
  }
}

void faehigkeit_merken(const fs::path& data_dir, const std::string& geraet, std::string_view faehig,
                       const std::vector<journal::Journaleintrag>& seite) {
  if (geraet.empty()) return;
  // Walks the comma-separated list: "x, steuer_fest" gives "x", then " steuer_fest", which matches
  // once stripped. Without a further comma b becomes the length, so a ends one past it and stops
  // the loop.
  for (std::size_t a = 0; a <= faehig.size();) {
    auto b = faehig.find(',', a);
    if (b == std::string_view::npos) b = faehig.size();
    if (util::strip(faehig.substr(a, b - a)) == "steuer_fest") {
      setzen(data_dir, geraet, std::nullopt);
      return;
    }
    a = b + 1;
  }
  const auto nummern = rechnungen::verbund::steuer_fest_noetig(seite);
  if (!nummern.empty()) setzen(data_dir, geraet, nummern);
}

}  // namespace fendrel::veraltet
