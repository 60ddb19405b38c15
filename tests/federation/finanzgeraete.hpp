#pragma once
// Two devices with the same document, account and bank line in real
// databases, and finance changes made on one of them the way its write side
// records them: the states before and after, a revision on top of each
// changed object's head, and one manifest journalled for the whole set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "fendrel/core/journal.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/finanzempfang.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/federation/finanzzustand.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/hash.hpp"
#include "support/tempdir.hpp"

namespace fendrel::test {

inline const std::string SHA = std::string(64, 'd');
inline const std::string IBAN = "DE02120300000000202051";
inline const std::string ZEILE = std::string(32, 'b');
inline const std::string BUCHUNG = IBAN + "#" + ZEILE;

struct Finanzgeraet {
  Finanzgeraet(const std::filesystem::path& datei, const std::string& kennung) : conn(db::connect(datei)), kennung(kennung) {
    migrationsdienste::migrate(conn);
    journal::setze_geraet(conn, kennung);
    conn.commit();
  }

  // The shared stock: one invoice with its extraction, one business account
  // and one outgoing line of 100.00 on it, nothing linked yet.
  void bestuecken(const std::string& sha = SHA) {
    dok = db::register_document(conn, sha, "rechnung.pdf", "dokumente/rechnung.pdf", "/quelle/rechnung.pdf", 100,
                                "2026-01-01T00:00:00");
    conn.execute(
        "INSERT INTO extractions (document_id, document_type, confidence, gross_amount_cents, net_amount_cents, "
        "vat_amount_cents, currency, invoice_number) VALUES (?, 'INCOMING_INVOICE', 0.9, 10000, 8403, 1597, 'EUR', "
        "'RE-7')",
        {dok});
    conn.execute("INSERT INTO konten (iban, bank, bezeichnung, art) VALUES (?, 'Bank', 'Firma', 'FIRMA')", {IBAN});
    konto = conn.last_insert_rowid();
    conn.execute(
        "INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, gegenpartei) "
        "VALUES (?, '2026-01-05', -10000, ?, 'Lieferant')",
        {konto, ZEILE});
    buchung = conn.last_insert_rowid();
    conn.commit();
  }

  finanzzustand::Menge alles() const {
    finanzzustand::Menge m;
    if (dok) m.belege.insert(dok);
    if (buchung) m.buchungen.insert(buchung);
    if (konto) m.konten.insert(konto);
    return m;
  }

  void kopf_setzen(const util::Json& r) {
    conn.execute("INSERT OR REPLACE INTO finanzrelationen_stand (art, key, wert_json) VALUES (?, ?, ?)",
                 {r["art"].get<std::string>(), r["key"].get<std::string>(), finanzrelationen::kanonisch(r)});
  }

  // First revisions of the current states, as the stock migration writes them.
  void bestand(const finanzzustand::Menge& m) {
    for (const auto& [s, w] : finanzzustand::zustaende(conn, finanzzustand::abschluss(conn, m)))
      if (!finanzrelationen::kopf(conn, s.art, s.key).is_object())
        kopf_setzen(finanzrelationen::naechste_revision(s.art, s.key, w, nullptr, false));
    conn.commit();
  }

  // A change of the set around `m`; returns (manifest id, manifest), and
  // journals the manifest as this device's own entry.
  std::pair<std::string, util::Json> aendern(const finanzzustand::Menge& m,
                                             const std::function<void(db::Connection&)>& aenderung,
                                             bool automatisch = false) {
    bestand(m);
    aenderung(conn);
    auto nachher = finanzzustand::zustaende(conn, finanzzustand::abschluss(conn, m));
    util::Json objekte = util::Json::array();
    for (const auto& [s, w] : nachher) {
      auto h = finanzrelationen::kopf(conn, s.art, s.key);
      if (!h.is_object() || finanzrelationen::kanonisch(h["wert"]) != finanzrelationen::kanonisch(w)) {
        h = finanzrelationen::naechste_revision(s.art, s.key, w, h, automatisch);
        kopf_setzen(h);
      }
      objekte.push_back(h);
    }
    const util::Json manifest = {{"format", 1}, {"objekte", objekte}};
    auto key = util::uuid4();
    key.erase(std::remove(key.begin(), key.end(), '-'), key.end());
    conn.execute(
        "INSERT INTO verbund_journal (tabelle, schluessel, feld, wert_json, zeit, zaehler, geraet) "
        "VALUES ('finanzrelation', ?, 'zustand', ?, ?, ?, ?)",
        {key, finanzrelationen::kanonisch(manifest), zeit(), journal::naechster_zaehler(conn), kennung});
    conn.commit();
    return {key, manifest};
  }

  // A partner's manifest arrives as a waiting journal row and is tried once,
  // as the apply run does; returns whether it was done.
  bool zustellen(const std::string& key, const util::Json& manifest, const std::string& von) {
    conn.execute(
        "INSERT INTO verbund_journal (tabelle, schluessel, feld, wert_json, zeit, zaehler, geraet, angewendet) "
        "VALUES ('finanzrelation', ?, 'zustand', ?, ?, ?, ?, 0)",
        {key, finanzrelationen::kanonisch(manifest), zeit(), ++fremdzaehler, von});
    zeile = conn.last_insert_rowid();
    conn.commit();
    const auto r = finanzrelationen::uebertrage(conn, "finanzrelation", key, manifest);
    if (r) conn.execute("UPDATE verbund_journal SET angewendet = 1 WHERE id = ?", {zeile});
    conn.commit();
    return r.has_value();
  }

  std::string text(const std::string& sql) { return conn.scalar(sql).as_text(); }

  // Rows written later sort later, whatever the clock's resolution.
  static std::string zeit() {
    static int n = 0;
    const int k = ++n;
    char b[32];
    std::snprintf(b, sizeof b, "2026-02-01T10:%02d:%02d.000", (k / 60) % 60, k % 60);
    return b;
  }

  db::Connection conn;
  std::string kennung;
  std::int64_t dok = 0, konto = 0, buchung = 0, zeile = 0;
  int fremdzaehler = 0;
};

}  // namespace fendrel::test
