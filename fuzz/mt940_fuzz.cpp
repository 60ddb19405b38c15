// MT940: whole files and the field 86 parser on its own.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bank_fuzz_common.hpp"
#include "fendrel/bank/formate.hpp"
#include "fendrel/bank/leser.hpp"

using namespace fendrel::bank;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string roh(reinterpret_cast<const char*>(data), size);
  const std::string text = text_aus_bytes(roh);
  (void)erkennt_mt940(text);
  try {
    fuzz::pruefe_auszug(lies_mt940(text), true);
    fuzz::pruefe_auszug(lies_mt940(":20:X\n:25:DE89370400440532013000\n:60F:C240101EUR0,00\n:61:" + text), true);
    (void)lies_mt940(roh);  // bytes that are not UTF-8 must not crash either
  } catch (const LeseFehler&) {
  }
  const Mt86 teile = mt_86(text);
  if (teile.zweck) fuzz::pruefe(!teile.zweck->empty());
  return 0;
}
