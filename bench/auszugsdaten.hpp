#pragma once
// Generated bank statements for the benchmarks: entry i is booked on a day of
// the year (28 days a month, the months repeating), every third entry is a
// debit, and its amount follows from i.
#include <cstdio>
#include <functional>
#include <string>

namespace fendrel::benchdaten {

inline std::string datum(int i, int jahr = 2024) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", jahr, 1 + (i / 28) % 12, 1 + i % 28);
  return buf;
}

inline bool soll(int i) { return i % 3 == 0; }

// "10.10" and up; `komma` is the decimal mark of the format.
inline std::string betrag(int i, char komma = '.') {
  return std::to_string(10 + i % 900) + komma + std::to_string(10 + i % 90);
}

// A CAMT.053 document for the account `iban` with the entries `eintrag(0)`
// to `eintrag(anzahl - 1)` (each a whole <Ntry>); `gruppenkopf` stands before
// the statement, `kopf` between the account and the entries.
inline std::string camt053(const std::string& iban, int anzahl, const std::function<std::string(int)>& eintrag,
                           const std::string& gruppenkopf, const std::string& kopf) {
  std::string t =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.08\"><BkToCstmrStmt>" +
      gruppenkopf + "<Stmt><Id>1</Id><Acct><Id><IBAN>" + iban + "</IBAN></Id><Ccy>EUR</Ccy></Acct>" + kopf;
  for (int i = 0; i < anzahl; ++i) t += eintrag(i);
  t += "</Stmt></BkToCstmrStmt></Document>\n";
  return t;
}

}  // namespace fendrel::benchdaten
