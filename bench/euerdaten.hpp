#pragma once
// The generated EÜR stock two benchmarks share: documents of every type with
// their reading results, bookings on one company account (two with
// `zwei_profile`), most documents paid by one booking, some by shares of a
// collective booking, the rest bookings without document, fees and private
// withdrawals; EÜR items on half the expenses. With two profiles the
// outgoing invoices are issued by either. With `korrekturen` some issued
// invoices are cancelled or credited in part by issued corrections, and some
// expenses carry a payment date entered by hand. The profiles of the split
// stock are test::zwei_absenderprofile.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "support/absenderprofile.hpp"

namespace fendrel::benchdaten {

inline std::string euer_tag(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "2026-%02d-%02d", i % 12 + 1, i % 28 + 1);
  return buf;
}

// Fills a migrated database in one transaction.
inline void euer_bestand(db::Connection& conn, int belege, int buchungen, bool zwei_profile,
                         bool korrekturen = false) {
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
    ex.bind_all({i, TYPEN[i % 5], euer_tag(i), brutto, brutto * 19 / 119, brutto - brutto * 19 / 119}).step();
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
    b.bind_all({i, konto, euer_tag(i), geteilt ? betrag * 2 : betrag, "h" + std::to_string(i), doc}).step();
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
    auto r = conn.prepare("INSERT INTO rechnungen (id, entwurf_kennung, art, status, nummer, datum, document_id, "
                          "absender) VALUES (?, ?, 'rechnung', 'gestellt', ?, ?, ?, ?)");
    for (int i = 5; i <= belege; i += 5) {
      const std::string n = std::to_string(i);
      r.bind_all({i, "e" + n, "R-" + n, euer_tag(i), i, i % 3 == 0 ? "klein" : "firma"}).step();
      r.reset();
    }
    if (korrekturen) {
      // every 20th invoice cancelled whole, every 35th credited 11.90 (1.90 VAT)
      auto k = conn.prepare("INSERT INTO rechnungen (id, entwurf_kennung, art, status, nummer, datum, bezug, stand, "
                            "absender) VALUES (?, ?, 'storno', 'gestellt', ?, ?, ?, ?, ?)");
      for (int i = 5; i <= belege; i += 5) {
        if (i % 20 != 0 && i % 35 != 0) continue;
        const std::int64_t brutto = 1190 + (i % 997) * 119;
        const bool ganz = i % 20 == 0;
        const std::int64_t br = ganz ? brutto : 1190, st = ganz ? brutto * 19 / 119 : 190;
        auto euro = [](std::int64_t c) { return std::to_string(c / 100) + "." + (c % 100 < 10 ? "0" : "") +
                                                std::to_string(c % 100); };
        const std::string n = std::to_string(i);
        k.bind_all({belege + i, "k" + n, "K-" + n, euer_tag(i), i,
                    "{\"summen\":{\"brutto\":\"" + euro(br) + "\",\"steuer\":\"" + euro(st) + "\"}}",
                    i % 3 == 0 ? "klein" : "firma"}).step();
        k.reset();
      }
    }
  }
  if (korrekturen) {  // a payment date by hand on every 13th receipt without booking
    auto c = conn.prepare("INSERT INTO corrections (document_id, scope, field_name, corrected_value, note) VALUES "
                          "(?, 'extraction', 'payment_date', ?, '')");
    auto e = conn.prepare("UPDATE extractions SET payment_date = ? WHERE document_id = ?");
    for (int i = 3; i <= belege; i += 130) {
      c.bind_all({i, euer_tag(i + 1)}).step();
      c.reset();
      e.bind_all({euer_tag(i + 1), i}).step();
      e.reset();
    }
  }
  conn.commit();
  conn.execute("ANALYZE");
  // A stock written over months keeps only its latest pages in the log; the
  // one transaction above left every page there, which each new connection
  // would read through the log's index instead of the file's map.
  conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace fendrel::benchdaten
