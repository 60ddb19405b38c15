/*
 * Gives tests a gtest fixture over a temporary data folder and its own database. SetUp prepares
 * both, then beleg() writes a file with its documents row and returns the id, to which
 * extraktion() attaches extracted fields. kleiner_bestand() combines the two into a fixed set of
 * documents, and uebergaben_eintragen() adds hand-over history for one of them. The inserting
 * helpers commit before they return, so a second connection sees the rows too.
 */
#pragma once
// A migrated database and data folder with documents whose files exist, for
// the store views and the hand-over preview that builds on them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/json.hpp"
#include "support/tempdir.hpp"

namespace fendrel::test {

class AblageBestand : public ::testing::Test {
 protected:
  // Declared before conn and thus destroyed after it: the connection closes before TempDir's
  // destructor runs.
  TempDir dir;
  config::Settings s;
  // Optional because it can only be opened once SetUp has set the data folder; c() dereferences it
  // unchecked, so call that only after SetUp.
  std::optional<db::Connection> conn;

  void SetUp() override {
    // Must come first, as both the folders and the database are derived from these settings.
    s.data_dir = dir.path();
    s.ensure_dirs();
    conn.emplace(db::connect(s));
    fendrel::migrationsdienste::migrate(*conn);
  }
  db::Connection& c() { return *conn; }
  // std::int64_t may be long, a type distinct from long long even at equal width; the cast gives
  // bound parameters one integer type.
  static long long ll(std::int64_t v) { return static_cast<long long>(v); }

  std::int64_t beleg(const std::string& stored, const std::string& status = "PROCESSED") {
    // Counts across all tests of the process, so do not expect particular numbers. The third call
    // stores "sha3" and a size of 10; neither is measured from the file, but each call gets its
    // own sha256 value.
    static int n = 0;
    std::filesystem::path p = s.data_dir / stored;
    std::filesystem::create_directories(p.parent_path());
    util::write_atomic(p, "inhalt " + stored + std::to_string(++n));
    c().execute(
        "INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, status, ocr_text) "
        "VALUES (?, ?, ?, ?, 10, '2026-08-01T10:00:00', ?, ?)",
        {"sha" + std::to_string(n), p.filename().string(), stored, "/quelle/" + p.filename().string(), status,
         std::string(60, 'x')});
    // Read right after the insert, since another insert on this connection would change it.
    auto id = c().last_insert_rowid();
    c().commit();
    return id;
  }
  void extraktion(std::int64_t id, const std::string& typ, std::optional<std::string> datum,
                  std::optional<long long> brutto = {}, std::optional<std::string> kunde = {},
                  std::optional<std::string> iban = {}) {
    c().execute(
        "INSERT INTO extractions (document_id, document_type, confidence, document_date, gross_amount_cents, "
        "customer, supplier, iban) VALUES (?, ?, 0.9, ?, ?, ?, 'Lieferant', ?)",
        {ll(id), typ, db::Wert(datum), db::Wert(brutto), db::Wert(kunde), db::Wert(iban)});
    c().commit();
  }
  // Keeps the order of the JSON array, so tests can check sorting as well as membership.
  std::vector<std::int64_t> ids(const util::Json& dokumente) {
    std::vector<std::int64_t> out;
    for (const auto& d : dokumente) out.push_back(d["id"].get<std::int64_t>());
    return out;
  }

  // Documents in every assignment state: an issued invoice with and one
  // without a customer, a bank statement of a known and one of an unknown
  // account, one to check, a pending one, a paper, a duplicate and a deleted one.
  struct KleinerBestand {
    // kleiner_bestand() fills these by position and all share one type, so a changed order here
    // still compiles but swaps ids silently. Keep both lists in step.
    std::int64_t ausgang, ausgang_ohne, auszug, auszug_fremd, pruefen, neu, unterlage, doppelt, geloescht;
  };
  KleinerBestand kleiner_bestand() {
    c().execute("INSERT INTO konten (iban, bank, bezeichnung) VALUES ('DE02120300000000202051', 'Bank', 'Giro')");
    auto ausgang = beleg("dokumente/Eingang/re1.pdf");
    extraktion(ausgang, "OUTGOING_INVOICE", "2026-08-10", 10000, "Kunde A");
    auto ausgang_ohne = beleg("dokumente/Eingang/re2.pdf");
    extraktion(ausgang_ohne, "OUTGOING_INVOICE", "2026-07-03", 5000);
    auto auszug = beleg("dokumente/Eingang/auszug.pdf");
    // Spaces removed and letters upper-cased, this equals the IBAN put into konten above, so
    // finding the account depends on normalising. "DE99" below matches no account either way.
    extraktion(auszug, "BANK_DOCUMENT", "2026-08-31", {}, {}, "de02 1203 0000 0000 2020 51");
    auto auszug_fremd = beleg("dokumente/Eingang/auszug2.pdf");
    extraktion(auszug_fremd, "BANK_DOCUMENT", "2026-08-31", {}, {}, "DE99");
    auto pruefen = beleg("dokumente/Eingang/unklar.pdf", "NEEDS_REVIEW");
    extraktion(pruefen, "INCOMING_INVOICE", "2026-06-01", 1190);
    c().execute("UPDATE documents SET review_reasons = '[\"einordnung_unklar\"]' WHERE id = ?", {ll(pruefen)});
    // This document and the paper, duplicate and deleted ones below get no extractions row.
    auto neu = beleg("dokumente/Eingang/neu.pdf", "PENDING");
    auto unterlage = beleg("dokumente/Eingang/vertrag.pdf");
    c().execute("UPDATE documents SET kategorie = 'UNTERLAGE' WHERE id = ?", {ll(unterlage)});
    auto doppelt = beleg("dokumente/Eingang/re1_kopie.pdf");
    // Points at the first invoice, which therefore has to be inserted earlier.
    c().execute("UPDATE documents SET duplicate_of = ? WHERE id = ?", {ll(ausgang), ll(doppelt)});
    auto geloescht = beleg("dokumente/Eingang/weg.pdf");
    c().execute("UPDATE documents SET deleted_at = datetime('now') WHERE id = ?", {ll(geloescht)});
    c().commit();
    return {ausgang, ausgang_ohne, auszug, auszug_fremd, pruefen, neu, unterlage, doppelt, geloescht};
  }

  // Two hand-overs (the second one holding `dokument`) and three months sent by mail.
  void uebergaben_eintragen(std::int64_t dokument) {
    // Ids are set explicitly because the document row below refers to hand-over 2; hand-over 1
    // stays without documents.
    c().execute("INSERT INTO uebergaben (id, kennung, periode, erstellt_am, paket_pfad) VALUES "
                "(1, 'U0001', '2026-07', '2026-08-05 10:00:00', 'uebergaben/2026/2026-07_U0001'), "
                "(2, 'U0002', '2026-08', '2026-09-05 10:00:00', 'uebergaben/2026/2026-08_U0002')");
    c().execute("INSERT INTO uebergabe_dokumente (uebergabe_id, document_id, sha256, paket_name, groesse) "
                "VALUES (2, ?, 'x', '40_Ausgangsrechnungen/re1.pdf', 10)",
                {ll(dokument)});
    // The three rows cover two distinct months: 2026-06 appears twice with different times, so a
    // view per month has to cope with repeats.
    c().execute("INSERT INTO email_log (month, handed_off_at) VALUES ('2026-05', '2026-06-02 09:00:00'), "
                "('2026-06', '2026-07-02 09:00:00'), ('2026-06', '2026-07-03 09:00:00')");
    c().commit();
  }
};

}  // namespace fendrel::test
