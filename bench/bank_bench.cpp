// Reading generated statements of 10,000 bookings: CAMT.053 and MT940
// (items per second = bookings per second).
#include <benchmark/benchmark.h>

#include <string>

#include "auszugsdaten.hpp"
#include "fendrel/bank/formate.hpp"

using namespace fendrel::bank;
namespace benchdaten = fendrel::benchdaten;

namespace {

// Two benchmarks parse the same 10,000 synthetic bookings, once as CAMT.053 XML and once as MT940
// text. Each statement is built on first use, before the timed loop, and kept in a static string,
// so generating it is not measured. A parse that yields a different number of bookings marks the
// benchmark as failed, so a reader that drops entries cannot pass as a fast one.
constexpr int ANZAHL = 10000;

const std::string& camt_datei() {
  static const std::string text = benchdaten::camt053(
      "DE89370400440532013000", ANZAHL,
      [](int i) {
        // One day serves as both booking and value date. Entry 30, for example, is a debit of
        // 40.40 on 2024-02-03.
        const std::string d = benchdaten::datum(i);
        return "<Ntry><Amt Ccy=\"EUR\">" + benchdaten::betrag(i) + "</Amt><CdtDbtInd>" +
               (benchdaten::soll(i) ? "DBIT" : "CRDT") + "</CdtDbtInd><Sts><Cd>BOOK</Cd></Sts>"
               "<BookgDt><Dt>" + d + "</Dt></BookgDt><ValDt><Dt>" + d + "</Dt></ValDt>"
               "<BkTxCd><Prtry><Cd>NTRF+166</Cd></Prtry></BkTxCd><NtryDtls><TxDtls>"
               "<Refs><EndToEndId>E2E-" + std::to_string(i) + "</EndToEndId></Refs>"
               "<RltdPties><Dbtr><Pty><Nm>Kunde Nummer " + std::to_string(i) + " GmbH</Nm></Pty></Dbtr>"
               "<DbtrAcct><Id><IBAN>DE02120300000000202051</IBAN></Id></DbtrAcct>"
               "<Cdtr><Pty><Nm>Lieferant " + std::to_string(i) + "</Nm></Pty></Cdtr>"
               "<CdtrAcct><Id><IBAN>AT611904300234573201</IBAN></Id></CdtrAcct></RltdPties>"
               "<RmtInf><Ustrd>Rechnung RE-2024-" + std::to_string(i) + " vom " + d + "</Ustrd></RmtInf>"
               "</TxDtls></NtryDtls><AddtlNtryInf>Überweisung</AddtlNtryInf></Ntry>";
      },
      "<GrpHdr><MsgId>BENCH</MsgId></GrpHdr>",
      "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">0.00</Amt><CdtDbtInd>CRDT</CdtDbtInd></Bal>");
  return text;
}

const std::string& mt940_datei() {
  static const std::string text = [] {
    std::string t = ":20:STARTUMSE\r\n:25:DE89370400440532013000\r\n:28C:00001/001\r\n:60F:C240101EUR0,00\r\n";
    for (int i = 0; i < ANZAHL; ++i) {
      const std::string d = benchdaten::datum(i);
      // Cuts the two-digit year, month and day out of the ISO date: 2024-02-03 becomes 240203. The
      // :61: line then repeats it without the year as the entry date, so entry 30 starts with
      // 2402030203D40,40.
      const std::string jjmmtt = d.substr(2, 2) + d.substr(5, 2) + d.substr(8, 2);
      t += ":61:" + jjmmtt + jjmmtt.substr(2) + (benchdaten::soll(i) ? "D" : "C") + benchdaten::betrag(i, ',') +
           "NTRFNONREF//" + std::to_string(i) + "\r\n";
      // The word "vom" is split between ?21 and ?22, and the name continues in ?33 with a leading
      // space. Only joining the subfields without adding a space gives the same text as the CAMT
      // entry.
      t += ":86:166?00GUTSCHRIFT?20EREF+E2E-" + std::to_string(i) + "?21SVWZ+Rechnung RE-2024-" +
           std::to_string(i) + " v?22om " + d + "?30COBADEFFXXX?31DE02120300000000202051?32Kunde Nummer " +
           std::to_string(i) + "?33 GmbH\r\n";
    }
    t += ":62F:C241231EUR0,00\r\n-\r\n";
    return t;
  }();
  return text;
}

void BM_Camt053_10000(benchmark::State& state) {
  const std::string& text = camt_datei();
  for (auto _ : state) {
    const Auszug a = lies_camt(text);
    if (a.buchungen.size() != ANZAHL) state.SkipWithError("wrong number of bookings");
    // Keeps the compiler from discarding the parsed result as unused.
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations() * ANZAHL);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Camt053_10000)->Unit(benchmark::kMillisecond);

void BM_Mt940_10000(benchmark::State& state) {
  const std::string& text = mt940_datei();
  for (auto _ : state) {
    const Auszug a = lies_mt940(text);
    if (a.buchungen.size() != ANZAHL) state.SkipWithError("wrong number of bookings");
    benchmark::DoNotOptimize(a);
  }
  // Counts bookings rather than parses, so the reported rate is bookings per second.
  state.SetItemsProcessed(state.iterations() * ANZAHL);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Mt940_10000)->Unit(benchmark::kMillisecond);

}  // namespace
