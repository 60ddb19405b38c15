/*
 * Inserts rows with fixed SQL and hands back the ids of accounts, statements, bookings and
 * documents, which the caller feeds into later calls. An account is made before its statements and
 * bookings, and a booking and a document before the share that links them. Bookings and documents
 * draw on one counter, so generated hashes and file names differ within one object. No method
 * calls commit() itself.
 */
#pragma once
// Finance test data written with plain SQL: accounts, statements, bookings,
// payment shares and processed documents with their amounts, for tests of
// modules that read what the statement import and the payment matching write.
#include <cstdint>
#include <optional>
#include <string>

#include "fendrel/db/connection.hpp"

namespace fendrel::test {

// Holds only a reference, so the connection must outlive this object. A second object on the same
// database counts from 1 again and repeats the hashes and file names of the first.
class Finanzdaten {
 public:
  explicit Finanzdaten(db::Connection& conn) : conn_(conn) {}

  std::int64_t konto(const std::string& iban, const std::string& art = "FIRMA") {
    conn_.execute("INSERT INTO konten (iban, bank, bezeichnung, art) VALUES (?, 'Bank', ?, ?)",
                  {iban, "Konto " + iban, art});
    return conn_.last_insert_rowid();
  }
  std::int64_t auszug(std::int64_t konto, const std::string& von, const std::string& bis, bool geprueft = true) {
    conn_.execute("INSERT INTO auszuege (konto_id, von, bis, profil, geprueft) VALUES (?, ?, ?, 'camt', ?)",
                  {konto, von, bis, geprueft ? 1 : 0});
    return conn_.last_insert_rowid();
  }
  std::int64_t buchung(std::int64_t konto, const std::string& datum, std::int64_t cents,
                       std::optional<std::int64_t> document_id = std::nullopt, const std::string& gegen_iban = "",
                       std::optional<std::int64_t> auszug_id = std::nullopt) {
    // A missing statement or document is stored as NULL, but a missing counter-IBAN as empty text.
    // The hash comes from the counter, not the values, so two bookings of the same day and amount
    // still get different hashes.
    conn_.execute(
        "INSERT INTO buchungen (konto_id, auszug_id, buchungsdatum, betrag_cents, zeilen_hash, document_id, gegen_iban, "
        "gegenpartei) VALUES (?, ?, ?, ?, ?, ?, ?, 'Partner')",
        {konto, auszug_id ? db::Wert(*auszug_id) : db::Wert(nullptr), datum, cents,
         "h" + std::to_string(++zaehler_), document_id ? db::Wert(*document_id) : db::Wert(nullptr), gegen_iban});
    return conn_.last_insert_rowid();
  }
  void anteil(std::int64_t buchung, std::int64_t document_id, std::int64_t cents) {
    conn_.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, ?)",
                  {buchung, document_id, cents});
  }
  // A processed business document with its extraction.
  std::int64_t beleg(const std::string& typ, const std::string& datum, std::int64_t brutto, std::int64_t ust = 0,
                     const std::string& lieferant = "Lieferant", const std::string& zahlungsart = "") {
    const auto n = std::to_string(++zaehler_);
    conn_.execute(
        "INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
        "VALUES (?, ?, ?, ?, 100, '2026-01-01T00:00:00', 'PROCESSED')",
        {"sha" + n, "beleg" + n + ".pdf", "dokumente/beleg" + n + ".pdf", "/quelle/beleg" + n + ".pdf"});
    // Read before the next INSERT, which would replace the connection's last row id with that of
    // the extraction.
    const auto id = conn_.last_insert_rowid();
    // Net is derived as gross minus VAT: 11900 and 1900 cents give 10000. With the default VAT of
    // 0, net equals gross.
    conn_.execute(
        "INSERT INTO extractions (document_id, document_type, confidence, document_date, supplier, "
        "gross_amount_cents, vat_amount_cents, net_amount_cents, zahlungsart) VALUES (?, ?, 0.9, ?, ?, ?, ?, ?, ?)",
        {id, typ, datum, lieferant, brutto, ust, brutto - ust,
         zahlungsart.empty() ? db::Wert(nullptr) : db::Wert(zahlungsart)});
    return id;
  }
  // Needs an extraction as beleg() makes it: without one the UPDATE matches no row and just the
  // correction is written.
  void hand_bezahlt(std::int64_t document_id, const std::string& datum, const std::string& notiz = "") {
    conn_.execute("UPDATE extractions SET payment_date = ? WHERE document_id = ?", {datum, document_id});
    conn_.execute(
        "INSERT INTO corrections (document_id, scope, field_name, corrected_value, note) "
        "VALUES (?, 'extraction', 'payment_date', ?, ?)",
        {document_id, datum, notiz});
  }
  void einordnen(std::int64_t buchung, const std::string& wert, const std::string& quelle = "hand") {
    conn_.execute("INSERT INTO buchung_einordnung (buchung_id, einordnung, quelle) VALUES (?, ?, ?)",
                  {buchung, wert, quelle});
  }

 private:
  db::Connection& conn_;
  int zaehler_ = 0;
};

}  // namespace fendrel::test
