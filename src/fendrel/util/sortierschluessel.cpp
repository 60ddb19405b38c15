#include "fendrel/util/sortierschluessel.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace fendrel::util {

namespace {

// A collator is not safe to share between threads: each thread keeps its own per language.
icu::Collator* sortierer(const std::string& sprache) {
  thread_local std::map<std::string, std::unique_ptr<icu::Collator>> je_sprache;
  auto& c = je_sprache[sprache];
  if (!c) {
    UErrorCode status = U_ZERO_ERROR;
    c.reset(icu::Collator::createInstance(icu::Locale(sprache.c_str()), status));
    if (U_FAILURE(status) || !c) {
      status = U_ZERO_ERROR;
      c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (!c) return nullptr;
    status = U_ZERO_ERROR;
    c->setStrength(icu::Collator::PRIMARY);
    c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  }
  return c.get();
}

}  // namespace

std::string sortierschluessel(std::string_view text, const std::string& sprache) {
  auto* c = sortierer(sprache);
  if (!c) return std::string(text);
  const auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::vector<uint8_t> puffer(64 + 4 * text.size());
  int32_t n = c->getSortKey(u, puffer.data(), static_cast<int32_t>(puffer.size()));
  if (n > static_cast<int32_t>(puffer.size())) {
    puffer.resize(static_cast<std::size_t>(n));
    n = c->getSortKey(u, puffer.data(), n);
  }
  // the key ends in a zero byte, which every key has and no comparison needs
  if (n > 0 && puffer[static_cast<std::size_t>(n - 1)] == 0) --n;
  return std::string(reinterpret_cast<const char*>(puffer.data()), static_cast<std::size_t>(std::max<int32_t>(n, 0)));
}

}  // namespace fendrel::util
