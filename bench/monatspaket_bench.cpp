// The monthly package of a month with 2,000 documents (small PDF-sized files
// of 20 KB each) on one company account: most paid by their own booking,
// some by a collective booking, cash receipts, and bookings without
// document. Reports the archive's size and the resident-memory peak of the
// build.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/handover/monatspaket.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace fendrel;

// Fills a database and a folder with one month of documents and bookings, then times how long
// packing that month takes. The stock is built once before the timed loop, so each iteration packs
// the same data and only the finished archive is removed in between. Document rows go in before
// the bookings because bookings and payment shares refer to them by id. The memory peak is reset
// before each build and read right after it.
std::string tag(int i) {
  char buf[16];
  // The day stays within 1 to 28: i = 27 gives 28, and i = 28 starts again at 01.
  std::snprintf(buf, sizeof buf, "2026-08-%02d", i % 28 + 1);
  return buf;
}

// Finds the field's name in the process status and parses the number after it; stod skips the
// blanks in front and stops at the unit. The kernel counts in kB, so 51200 becomes 50. An
// unreadable file or an absent field gives 0.
double speicher_mb(const char* feld) {
  auto text = util::try_read_file("/proc/self/status").value_or("");
  auto p = text.find(feld);
  return p == std::string::npos ? 0 : std::stod(text.substr(p + std::strlen(feld))) / 1024;
}

struct Monat {
  test::TempDir dir;
  config::Settings settings;
  // Optional because the connection can only be opened once the constructor has set the data
  // folder. Declared after dir, it is closed before the folder goes.
  std::optional<db::Connection> conn;
  explicit Monat(int belege) {
    settings.data_dir = dir.path();
    settings.ensure_dirs();
    conn.emplace(db::connect(settings));
    migrationsdienste::migrate(*conn);
    auto& c = *conn;
    // One transaction spans all the inserts, which spares a commit for each row.
    c.begin();
    c.execute("INSERT INTO konten (id, iban, bank, bezeichnung, art) VALUES (1, 'DE89370400440532013000', 'Bank', "
              "'Geschäftskonto', 'FIRMA')");
    auto dok = c.prepare(
        "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
        "VALUES (?, ?, ?, ?, ?, 20000, '2026-08-01', 'PROCESSED')");
    auto ex = c.prepare(
        "INSERT INTO extractions (document_id, document_type, confidence, document_date, supplier, customer, "
        "invoice_number, gross_amount_cents, vat_amount_cents, net_amount_cents, zahlungsart, currency) "
        "VALUES (?, ?, 0.9, ?, ?, 'Kunde AG', ?, ?, ?, ?, ?, 'EUR')");
    auto b = c.prepare(
        "INSERT INTO buchungen (id, konto_id, buchungsdatum, betrag_cents, zeilen_hash, document_id, gegenpartei, "
        "zweck) VALUES (?, 1, ?, ?, ?, ?, ?, ?)");
    auto anteil = c.prepare("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, ?)");
    static const char* TYPEN[] = {"INCOMING_INVOICE", "OUTGOING_INVOICE", "RECEIPT", "EXPENSE"};
    std::string inhalt(20000, 'x');
    std::filesystem::create_directories(dir / "dokumente" / "2026");
    // Runs on through both booking loops, so ids and the hashes made from them stay unique.
    int buchung = 0;
    for (int i = 1; i <= belege; ++i) {
      const std::string n = std::to_string(i);
      const std::string stored = "dokumente/2026/beleg" + n + ".pdf";
      // Overwrites the leading bytes in place, so contents differ from file to file while the
      // length stays at the 20000 entered as file_size.
      inhalt.replace(0, n.size(), n);
      util::write_atomic(dir / stored, inhalt);
      // A multiple of 119, so the 19/119 VAT share divides without remainder: i = 1 gives 1309
      // gross, 209 VAT and 1100 net.
      const std::int64_t brutto = 1190 + (i % 997) * 119;
      const char* typ = TYPEN[i % 4];
      // True for 6, 18, 30 and so on; the booking loop repeats this condition and must stay in
      // step with it.
      const bool bar = i % 4 == 2 && i % 3 == 0;
      dok.bind_all({i, "sha" + n, "beleg" + n + ".pdf", stored, "/q/beleg" + n + ".pdf"}).step();
      // A stepped statement has to be reset before new values can be bound to it.
      dok.reset();
      ex.bind_all({i, typ, tag(i), "Lieferant " + std::to_string(i % 150), "R-" + n, brutto, brutto * 19 / 119,
                   brutto - brutto * 19 / 119, bar ? db::Wert("bar") : db::Wert("ueberweisung")})
          .step();
      ex.reset();
    }
    // Bookings once every document exists: each paid by its own booking,
    // every tenth pair by one collective booking, cash receipts by none.
    for (int i = 1; i <= belege; ++i) {
      const std::int64_t brutto = 1190 + (i % 997) * 119;
      const char* typ = TYPEN[i % 4];
      if (i % 4 == 2 && i % 3 == 0) continue;  // paid in cash
      const std::string n = std::to_string(i);
      // Money from an outgoing invoice comes in and is positive; the other types are paid out.
      const std::int64_t vorzeichen = std::strcmp(typ, "OUTGOING_INVOICE") == 0 ? 1 : -1;
      // Documents 7 and 8 cost 2023 and 2142, so they share one booking of -4165 and get a share
      // each. The booking itself names no document; the shares carry the link. The bound on i + 1
      // keeps a last document without a partner out of this branch.
      if (i % 10 == 7 && i + 1 <= belege && TYPEN[(i + 1) % 4] != std::string("OUTGOING_INVOICE")) {
        ++buchung;
        const std::int64_t zweiter = 1190 + ((i + 1) % 997) * 119;
        b.bind_all({buchung, tag(i), -(brutto + zweiter), "h" + std::to_string(buchung), nullptr, "Sammler " + n,
                    "Sammelzahlung"})
            .step();
        b.reset();
        anteil.bind_all({buchung, i, brutto}).step();
        anteil.reset();
        anteil.bind_all({buchung, i + 1, zweiter}).step();
        anteil.reset();
        // The partner is already paid, so the loop must not book it again.
        ++i;
        continue;
      }
      ++buchung;
      b.bind_all({buchung, tag(i), vorzeichen * brutto, "h" + std::to_string(buchung), i,
                  "Lieferant " + std::to_string(i % 150), "R-" + n})
          .step();
      b.reset();
    }
    // With 2,000 documents this adds 100 bookings, from -500 to -599 cents.
    for (int k = 0; k < belege / 20; ++k) {  // bookings without document and fees
      ++buchung;
      b.bind_all({buchung, tag(k), -(500 + k), "h" + std::to_string(buchung), nullptr,
                  k % 2 ? "Bank" : "Tankstelle", k % 2 ? "Kontoführung" : "Tanken"})
          .step();
      b.reset();
    }
    c.commit();
    // Gathers the planner's statistics now that the tables are full.
    c.execute("ANALYZE");
  }
};

void BM_Monatspaket2000(benchmark::State& state) {
  Monat m(static_cast<int>(state.range(0)));
  std::uintmax_t groesse = 0;
  double spitze = 0;
  for (auto _ : state) {
    // Writing 5 sets the kernel's VmHWM mark back to the present size. The stream is a temporary,
    // so it is flushed and closed before the build starts.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
    const auto p = monatspaket::baue(*m.conn, m.settings, "2026-08");
    groesse = p.groesse();
    // Each pass overwrites size and peak, so the counters show the last build.
    spitze = speicher_mb("VmHWM:");
    state.PauseTiming();
    std::filesystem::remove(p.pfad);
    state.ResumeTiming();
  }
  state.counters["archiv_mb"] = static_cast<double>(groesse) / (1024.0 * 1024.0);
  state.counters["spitze_rss_mb"] = spitze;
}
BENCHMARK(BM_Monatspaket2000)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
