// CSV statements: detection, header row, reading with and without a column map.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bank_fuzz_common.hpp"
#include "fendrel/bank/leser.hpp"

using namespace fendrel::bank;

// Runs one input through CSV detection, the header lookup and both readers, where a LeseFehler is
// an accepted refusal and a failed check aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string text = text_aus_bytes(std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
  fuzz::pruefe(fendrel::util::is_valid_utf8(text));
  (void)erkennt_csv(text);
  (void)csv_kopfzeile(text);
  // The two leading bytes choose columns and stay out of the text: a first byte of 35 gives
  // buchungsdatum "0" (35 % 5) and valuta "2" (35 / 16).
  const Spaltenzuordnung spalten = {
      {"buchungsdatum", std::to_string(data[0] % 5)},
      {"betrag", std::to_string(data[1] % 5)},
      {"saldo", "saldo"},
      {"valuta", std::to_string(data[0] / 16)},
  };
  // The null entry stands for reading without a map.
  for (const Spaltenzuordnung* s : {static_cast<const Spaltenzuordnung*>(nullptr), &spalten}) {
    try {
      fuzz::pruefe_auszug(s ? lies_csv(text, *s) : lies_csv(text), true);
    } catch (const LeseFehler&) {
    }
  }
  try {
    fuzz::pruefe_auszug(lies_auszug(text, std::nullopt, spalten), true);
  } catch (const LeseFehler&) {
  }
  return 0;
}
