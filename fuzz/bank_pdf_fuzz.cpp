// The PDF text layouts (ING transaction list, ING current account, Eurobank
// Cyprus), the registry and the German number, date and IBAN parsers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bank_fuzz_common.hpp"
#include "fendrel/bank/leser.hpp"

using namespace fendrel::bank;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text = text_aus_bytes(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  // Steer some inputs into the layouts' detectors.
  static const char* const kopf[] = {"", "Umsatzanzeige ING-DiBa\n", "Girokonto ING-DiBa AG\nKontoauszug\n",
                                     "EUROBANK CYPRUS\n"};
  const std::string t = std::string(kopf[data[0] % 4]) + text;

  for (const auto& [von, bis] : deutsche_betraege(t)) {
    fuzz::pruefe(von < bis && bis <= t.size());
    if (bis - von <= 16) fuzz::pruefe(zahl(std::string_view(t).substr(von, bis - von)).has_value());
  }
  (void)zahl(t);
  (void)datum_de(t, 2024);
  if (auto iban = iban_aus(t)) fuzz::pruefe(!iban->empty());
  (void)ing_inhaber(t);
  (void)cy_inhaber(t);
  (void)cy_uebertrag(t);
  (void)erkenne_profil(t);

  for (Leser lies : {&lies_ing_umsatz, &lies_ing_giro, &lies_eurobank_cy}) {
    try {
      fuzz::pruefe_auszug(lies(t), true);
    } catch (const LeseFehler&) {
    }
  }
  try {
    fuzz::pruefe_auszug(lies_auszug(t), true);
  } catch (const LeseFehler&) {
  }
  return 0;
}
