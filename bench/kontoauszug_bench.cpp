// Importing a CAMT.053 statement of 10,000 entries into an account that
// already holds 100,000 bookings, through the composed import (bank
// federation writer, versioned states, journal rows); then the idempotent
// re-import of the same file. Items per second = entries per second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "auszugsdaten.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/shell/verdrahtung.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

using namespace fendrel;
namespace fs = std::filesystem;

namespace {

constexpr int ANZAHL = 10000;
constexpr int BESTAND = 100000;
// Written into both the statement and the template's account, so that the two name the same
// account.
const std::string IBAN = "DE89370400440532013000";

const std::string& camt_datei() {
  static const std::string text = benchdaten::camt053(
      IBAN, ANZAHL,
      [](int i) {
        // The running number i goes into both party names and the purpose, so no two entries read
        // alike: entry 7 carries Kunde 7 GmbH, Lieferant 7 and RE-2024-7.
        return "<Ntry><Amt Ccy=\"EUR\">" + benchdaten::betrag(i) + "</Amt><CdtDbtInd>" +
               (benchdaten::soll(i) ? "DBIT" : "CRDT") + "</CdtDbtInd><BookgDt><Dt>" + benchdaten::datum(i) +
               "</Dt></BookgDt><NtryDtls><TxDtls><RltdPties><Dbtr><Nm>Kunde " + std::to_string(i) +
               " GmbH</Nm></Dbtr><Cdtr><Nm>Lieferant " + std::to_string(i) +
               "</Nm></Cdtr></RltdPties><RmtInf><Ustrd>Rechnung RE-2024-" + std::to_string(i) +
               "</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>";
      },
      "", "<FrToDt><FrDtTm>2024-01-01T00:00:00</FrDtTm><ToDtTm>2024-12-31T23:59:59</ToDtTm></FrToDt>");
  return text;
}

// A database whose account holds 100,000 bookings of 2023 (made once, copied per run).
const fs::path& vorlage() {
  static test::TempDir dir;
  // The lambda runs on the first call only, and its connection goes out of scope before a caller
  // copies the file.
  static const fs::path pfad = [] {
    const auto p = dir / "vorlage.db";
    auto conn = db::connect(p);
    fendrel::migrationsdienste::migrate(conn);
    db::KontoDaten k;
    k.iban = IBAN;
    k.bank = "Bank";
    k.bezeichnung = "Giro";
    // One transaction around all the inserts; otherwise SQLite would commit each of the 100,000
    // rows on its own.
    db::in_transaktion(conn, [&] {
      const auto id = db::konto_anlegen(conn, k);
      auto st = conn.prepare(
          "INSERT INTO buchungen (konto_id, buchungsdatum, gegenpartei, zweck, betrag_cents, waehrung, zeilen_hash) "
          "VALUES (?1, ?2, 'Altbestand', ?3, ?4, 'EUR', ?5)");
      for (int i = 0; i < BESTAND; ++i) {
        char hash[40];
        // The row number as 32 hex digits, so each row gets its own hash: 255 becomes thirty zeros
        // and ff. With the closing NUL that is 33 bytes of the 40.
        std::snprintf(hash, sizeof hash, "%032x", i);
        // SQLite refuses new bindings on a stepped statement until it is reset.
        st.reset();
        st.bind(1, id);
        st.bind(2, benchdaten::datum(i, 2023));
        st.bind(3, std::string("Zweck ") + std::to_string(i));
        // Amounts run from -100 to -100099 cents.
        st.bind(4, static_cast<std::int64_t>(-100 - i));
        st.bind(5, std::string(hash));
        st.step();
      }
    });
    return p;
  }();
  return pfad;
}

void BM_Import_10000_in_100000(benchmark::State& state) {
  test::TempDir dir;
  const auto schritte = verdrahtung::auszugsschritte();
  const auto& text = camt_datei();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration starts from the template again, since entries left by the one before would no
    // longer count as new. Copying and opening stay outside the timing.
    fs::copy_file(vorlage(), dir / "lauf.db", fs::copy_options::overwrite_existing);
    auto conn = db::connect(dir / "lauf.db");
    state.ResumeTiming();
    auto r = kontoauszug::importiere_text(conn, text, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          nullptr, schritte);
    if (r.neu != ANZAHL) state.SkipWithError("not every entry was new");
  }
  state.SetItemsProcessed(state.iterations() * ANZAHL);
}
BENCHMARK(BM_Import_10000_in_100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Reimport_10000_in_110000(benchmark::State& state) {
  test::TempDir dir;
  const auto schritte = verdrahtung::auszugsschritte();
  const auto& text = camt_datei();
  fs::copy_file(vorlage(), dir / "lauf.db", fs::copy_options::overwrite_existing);
  auto conn = db::connect(dir / "lauf.db");
  // Untimed first import, which brings the account to 110,000 bookings. The timed runs add
  // nothing, so they can share one connection.
  kontoauszug::importiere_text(conn, text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr, schritte);
  for (auto _ : state) {
    auto r = kontoauszug::importiere_text(conn, text, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          nullptr, schritte);
    if (r.neu != 0 || r.schon_da != ANZAHL) state.SkipWithError("the re-import changed something");
  }
  state.SetItemsProcessed(state.iterations() * ANZAHL);
}
BENCHMARK(BM_Reimport_10000_in_110000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
