#include "fendrel/questions/gespraech.hpp"

#include <list>
#include <unordered_map>

#include "fendrel/db/repository.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::gespraech {

std::string neue_kennung() { return util::to_hex(util::random_bytes(16)); }

std::string gueltig(std::string_view kennung) {
  std::string k = util::lower(util::strip(kennung));
  if (k.size() != 32) return {};
  for (char c : k)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  return k;
}

std::string gueltig_wert(const util::Json& kennung) {
  if (!kennung.is_string()) return {};
  return gueltig(kennung.get<std::string>());
}

namespace {

// Least recently used first; the map points into the list.
struct Register {
  std::mutex schutz;
  std::list<std::pair<std::string, std::shared_ptr<std::mutex>>> folge;
  std::unordered_map<std::string, decltype(folge)::iterator> index;
};

Register& register_() {
  static Register r;
  return r;
}

// Drops entries used longest ago until the registry is back at its size. An
// entry whose lock someone still holds a pointer to stays: dropping it would
// let a second question of that conversation get a fresh lock and run
// alongside the first.
void beschneiden(Register& r) {
  for (auto it = r.folge.begin(); r.folge.size() > MAX_SPERREN && it != r.folge.end();) {
    if (it->second.use_count() == 1) {
      r.index.erase(it->first);
      it = r.folge.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

std::shared_ptr<std::mutex> sperre(const std::string& kennung) {
  if (kennung.empty()) return std::make_shared<std::mutex>();
  auto& r = register_();
  std::lock_guard lock(r.schutz);
  if (auto it = r.index.find(kennung); it != r.index.end()) {
    r.folge.splice(r.folge.end(), r.folge, it->second);
    return it->second->second;
  }
  auto neu = std::make_shared<std::mutex>();
  r.folge.emplace_back(kennung, neu);
  r.index[kennung] = std::prev(r.folge.end());
  beschneiden(r);
  return neu;
}

std::size_t sperren_anzahl() {
  auto& r = register_();
  std::lock_guard lock(r.schutz);
  return r.folge.size();
}

std::optional<util::Json> vorige_anfrage_json(db::Connection& conn, const std::string& kennung) {
  if (kennung.empty()) return std::nullopt;
  auto j = db::chat_letzte_anfrage(conn, kennung);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

}  // namespace fendrel::gespraech
