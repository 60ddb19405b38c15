// The EÜR overview of one year over a generated stock of 20,000 documents
// and 50,000 bookings: most documents paid by one booking, some by shares of
// a collective booking, the rest bookings without document, fees and
// private withdrawals; EÜR items on half the expenses. The same stock split
// between two sender profiles (a firm and a small business, each with its
// own account, the outgoing invoices issued by either) gives the EÜR and the
// VAT report of one profile at a time.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/reports/berichtsdaten.hpp"
#include "fendrel/reports/euer.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace fendrel;

std::string tag(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "2026-%02d-%02d", i % 12 + 1, i % 28 + 1);
  return buf;
}

struct Bestand {
  test::TempDir dir;
  db::Connection conn;
  config::Settings settings;
  Bestand(int belege, int buchungen, bool zwei_profile = false) : conn(db::connect(dir / "fendrel.sqlite")) {
    fendrel::migrationsdienste::migrate(conn);
    settings.data_dir = dir.path();
    settings.profil.set_steuerstatus("regelbesteuerung");
    if (zwei_profile) {
      std::vector<config::AbsenderProfil> profile(2);
      profile[0].set_kennung("firma");
      profile[0].set_name("Firma");
      profile[0].set_steuerstatus("regelbesteuerung");
      profile[1].set_kennung("klein");
      profile[1].set_name("Atelier");
      profile[1].set_steuerstatus("kleinunternehmer");
      settings.rechnungen.set_profile(profile);
      settings.rechnungen.set_standard("firma");
    }
    conn.begin();
    conn.execute("INSERT INTO konten (id, iban, bank, bezeichnung, art) VALUES (1, 'DE89370400440532013000', 'B', "
                 "'G', 'FIRMA')");
    if (zwei_profile) {
      conn.execute("INSERT INTO konten (id, iban, bank, bezeichnung, art) VALUES (2, 'DE02120300000000202051', 'B', "
                   "'A', 'FIRMA')");
      conn.execute("INSERT INTO konto_zuordnung (konto_id, unternehmen) VALUES (1, 'firma'), (2, 'klein')");
    }
    auto dok = conn.prepare(
        "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
        "VALUES (?, ?, ?, ?, ?, 1000, '2026-01-01', 'PROCESSED')");
    auto ex = conn.prepare(
        "INSERT INTO extractions (document_id, document_type, confidence, document_date, gross_amount_cents, "
        "vat_amount_cents, net_amount_cents) VALUES (?, ?, 0.9, ?, ?, ?, ?)");
    auto posten = conn.prepare("INSERT INTO euer_posten (document_id, posten) VALUES (?, ?)");
    static const char* TYPEN[] = {"OUTGOING_INVOICE", "INCOMING_INVOICE", "RECEIPT", "EXPENSE", "OTHER"};
    static const char* POSTEN[] = {"raum", "reise", "telekommunikation", "fortbildung"};
    for (int i = 1; i <= belege; ++i) {
      const std::string n = std::to_string(i);
      const std::int64_t brutto = 1190 + (i % 997) * 119;
      dok.bind_all({i, "sha" + n, n + ".pdf", "d/" + n + ".pdf", "/q/" + n + ".pdf"}).step();
      dok.reset();
      ex.bind_all({i, TYPEN[i % 5], tag(i), brutto, brutto * 19 / 119, brutto - brutto * 19 / 119}).step();
      ex.reset();
      if (i % 5 != 0 && i % 5 != 4 && i % 2 == 0) {
        posten.bind_all({i, POSTEN[i % 4]}).step();
        posten.reset();
      }
    }
    auto b = conn.prepare(
        "INSERT INTO buchungen (id, konto_id, buchungsdatum, betrag_cents, zeilen_hash, document_id) VALUES "
        "(?, ?, ?, ?, ?, ?)");
    auto anteil = conn.prepare("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, ?)");
    auto einordnung = conn.prepare("INSERT INTO buchung_einordnung (buchung_id, einordnung) VALUES (?, ?)");
    for (int i = 1; i <= buchungen; ++i) {
      const bool ein = i % 5 == 1;
      const std::int64_t betrag = (ein ? 1 : -1) * (1190 + (i % 997) * 119);
      db::Wert doc = nullptr;
      if (i <= belege && i % 10 != 3) doc = i;  // most documents paid by their own booking
      const bool geteilt = i <= belege && i % 10 == 3 && i + 1 <= belege;
      // with two profiles every third booking is on the atelier's account
      const int konto = zwei_profile && i % 3 == 0 ? 2 : 1;
      b.bind_all({i, konto, tag(i), geteilt ? betrag * 2 : betrag, "h" + std::to_string(i), doc}).step();
      b.reset();
      if (geteilt) {  // a collective booking paying two documents in shares
        for (int d : {i, i + 1}) {
          anteil.bind_all({i, d, std::abs(betrag)}).step();
          anteil.reset();
        }
      } else if (i > belege && i % 7 == 0) {
        einordnung.bind_all({i, i % 2 ? "kontogebuehr" : "privatentnahme"}).step();
        einordnung.reset();
      }
    }
    if (zwei_profile) {  // the outgoing invoices issued by either profile
      auto r = conn.prepare("INSERT INTO rechnungen (entwurf_kennung, art, status, nummer, datum, document_id, "
                            "absender) VALUES (?, 'rechnung', 'gestellt', ?, ?, ?, ?)");
      for (int i = 5; i <= belege; i += 5) {
        const std::string n = std::to_string(i);
        r.bind_all({"e" + n, "R-" + n, tag(i), i, i % 3 == 0 ? "klein" : "firma"}).step();
        r.reset();
      }
    }
    conn.commit();
    conn.execute("ANALYZE");
  }
};

void BM_EuerUebersicht(benchmark::State& state) {
  Bestand bestand(20000, 50000);
  for (auto _ : state) {
    auto b = euer::bericht(bestand.conn, 2026, &bestand.settings);
    benchmark::DoNotOptimize(b.ueberschuss_cents());
  }
}
BENCHMARK(BM_EuerUebersicht)->Unit(benchmark::kMillisecond)->Iterations(3);

// Argument 0: the firm (the default profile), 1: the small business.
const char* PROFIL[] = {"firma", "klein"};

void BM_EuerJeProfil(benchmark::State& state) {
  Bestand bestand(20000, 50000, true);
  const auto wahl = geschaeft::waehlen(bestand.settings, PROFIL[state.range(0)]);
  for (auto _ : state) {
    auto b = euer::bericht(bestand.conn, 2026, &bestand.settings, &wahl);
    benchmark::DoNotOptimize(b.ueberschuss_cents());
  }
}
BENCHMARK(BM_EuerJeProfil)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UstBerichtJeProfil(benchmark::State& state) {
  Bestand bestand(20000, 50000, true);
  const auto wahl = geschaeft::waehlen(bestand.settings, PROFIL[state.range(0)]);
  for (auto _ : state) {
    auto d = berichtsdaten::daten(bestand.conn, bestand.settings, "umsatzsteuer.md", "2026", "2026-12-31", {}, {},
                                  wahl);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_UstBerichtJeProfil)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same VAT figures of one business alone, for comparison.
void BM_UstBericht(benchmark::State& state) {
  Bestand bestand(20000, 50000);
  for (auto _ : state) {
    auto d = berichtsdaten::daten(bestand.conn, bestand.settings, "umsatzsteuer.md", "2026", "2026-12-31");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_UstBericht)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
