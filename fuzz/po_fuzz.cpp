// Catalogue reading and plural formulas: any text must parse or be refused
// cleanly, and evaluating a formula must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fendrel/core/i18n.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto datei = fendrel::i18n::po_parsen(text);
  for (const auto& e : datei.eintraege) (void)e.uebersetzt();
  try {
    auto regel = fendrel::i18n::PluralRegel::aus_kopf(text);
    for (unsigned long n : {0UL, 1UL, 2UL, 5UL, 11UL, 22UL, 101UL, ~0UL}) (void)regel.index(n);
  } catch (const fendrel::i18n::I18nError&) {
  }
  try {
    (void)fendrel::i18n::formatieren(text, fendrel::util::Json{{"n", 1}, {"name", "x"}});
  } catch (const fendrel::i18n::I18nError&) {
  }
  return 0;
}
