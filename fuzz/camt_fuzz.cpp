// CAMT.053: raw input, and input placed inside a statement skeleton so that
// the fuzzer reaches the entry and balance logic quickly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bank_fuzz_common.hpp"
#include "fendrel/bank/formate.hpp"
#include "fendrel/bank/leser.hpp"

using namespace fendrel::bank;

// The first byte picks one of three document shapes and the rest, passed through text_aus_bytes,
// fills it. The result goes to erkennt_camt and then lies_camt, whose statement pruefe_auszug
// checks; a LeseFehler is an accepted outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string roh(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text = text_aus_bytes(roh);
  std::string xml;
  switch (data[0] % 3) {
    case 0:
      xml = text;
      break;
    case 1:
      xml = "<Document><BkToCstmrStmt><Stmt><Acct><Id><IBAN>DE89370400440532013000</IBAN></Id></Acct>" + text +
            "</Stmt></BkToCstmrStmt></Document>";
      break;
    default:
      // The text lands twice: in the details of a complete 1.00 EUR entry, and as the whole body
      // of a second statement.
      xml = "<Document><BkToCstmrStmt><Stmt><Ntry><Amt Ccy=\"EUR\">1.00</Amt><BookgDt><Dt>2024-01-02</Dt></BookgDt>"
            "<NtryDtls><TxDtls>" + text + "</TxDtls></NtryDtls></Ntry></Stmt><Stmt>" + text +
            "</Stmt></BkToCstmrStmt></Document>";
      break;
  }
  (void)erkennt_camt(xml);
  try {
    fuzz::pruefe_auszug(lies_camt(xml), true);
  } catch (const LeseFehler&) {
  }
  return 0;
}
