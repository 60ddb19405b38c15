/*
 * Compares the IBAN of an incoming invoice with those gathered from the same supplier's documents.
 * pruefe returns and journals a deviation but leaves the document's status alone. Once the
 * document carries the review reason, lage builds the data for display, and bestaetigen stores the
 * IBAN and removes the reason. bekannte_ibans reads these stored confirmations back, which closes
 * the loop.
 */
#include "fendrel/finance/bankwechsel.hpp"

#include <algorithm>

#include "fendrel/core/journal.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/normalize.hpp"

namespace fendrel::bankwechsel {

using util::Json;

namespace {

// Returns the normalised IBAN only if it passes the validity check, so text that fails it neither
// counts as known nor raises a deviation.
std::optional<std::string> gueltige(std::string_view roh) {
  auto i = normalize::normalize_iban(roh);
  if (!i || i->empty() || !normalize::iban_gueltig(*i)) return std::nullopt;
  return i;
}

void merken(std::vector<std::string>& liste, const std::string& iban) {
  if (std::find(liste.begin(), liste.end(), iban) == liste.end()) liste.push_back(iban);
}

}  // namespace

std::string lieferantenschluessel(std::string_view lieferant) {
  std::string k;
  // Bytes outside ASCII are dropped along with blanks and punctuation, so "Müller & Co. KG"
  // becomes "mllercokg".
  for (char c : util::casefold(lieferant))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) k += c;
  return k;
}

std::vector<std::string> bekannte_ibans(db::Connection& conn, std::int64_t id, std::string_view lieferant) {
  const auto schluessel = lieferantenschluessel(lieferant);
  if (schluessel.empty() || !conn.table_exists("iban_bestaetigt")) return {};
  std::vector<std::string> bekannt;
  // Suppliers are compared in the loop because the key is computed here and not stored. Documents
  // without a date sort first.
  for (const auto& z : conn.query(
           "SELECT d.id, d.status, e.supplier, e.iban, b.iban AS bestaetigt FROM documents d "
           "JOIN extractions e ON e.document_id = d.id LEFT JOIN iban_bestaetigt b ON b.document_id = d.id "
           "WHERE d.deleted_at IS NULL AND d.duplicate_of IS NULL AND COALESCE(e.supplier, '') <> '' "
           "AND (COALESCE(e.iban, '') <> '' OR b.iban IS NOT NULL) "
           "ORDER BY e.document_date IS NOT NULL, e.document_date, d.id")) {
    if (lieferantenschluessel(z["supplier"].as_text()) != schluessel) continue;
    // This must come before the skip below: a confirmation counts on this very document and on
    // unprocessed ones, while an extracted IBAN counts only from other documents that are
    // PROCESSED.
    if (auto b = gueltige(z["bestaetigt"].as_text())) merken(bekannt, *b);
    if (z["id"].as_int() == id || z["status"].as_text() != "PROCESSED") continue;
    if (auto e = gueltige(z["iban"].as_text())) merken(bekannt, *e);
  }
  return bekannt;
}

std::vector<std::string> pruefe(db::Connection& conn, std::int64_t id, const models::Extraction& ex) {
  if (ex.document_type != BELEGARTEN || !ex.iban) return {};
  auto iban = gueltige(*ex.iban);
  if (!iban) return {};
  auto bekannt = bekannte_ibans(conn, id, ex.supplier.value_or(""));
  // A supplier without any known IBAN raises nothing, as there is nothing to compare with.
  if (bekannt.empty() || std::find(bekannt.begin(), bekannt.end(), *iban) != bekannt.end()) return {};
  journal::schreibe(conn, "beleg", std::to_string(id), "iban_geaendert",
                    Json{{"lieferant", ex.supplier.value_or("")}, {"neu", *iban}, {"bekannt", bekannt}});
  return bekannt;
}

Json lage(db::Connection& conn, std::int64_t id) {
  auto doc = db::get_document(conn, id);
  auto ex = db::get_extraction(conn, id);
  if (!doc || !ex) return nullptr;
  const auto& g = doc->review_reasons;
  if (std::find(g.begin(), g.end(), GRUND) == g.end()) return nullptr;
  const auto neu = ex->iban ? gueltige(*ex->iban) : std::nullopt;
  // If the IBAN fails the check, its normalised text is shown instead, so the banner still has
  // what was read.
  return Json{{"neu", neu.value_or(ex->iban ? normalize::normalize_iban(*ex->iban).value_or("") : "")},
              {"lieferant", ex->supplier.value_or("")},
              {"bekannt", bekannte_ibans(conn, id, ex->supplier.value_or(""))}};
}

bool bestaetigen(db::Connection& conn, std::int64_t id, const db::Gruendefilter& entscheiden) {
  auto doc = db::get_document(conn, id);
  auto ex = db::get_extraction(conn, id);
  if (!doc || !ex) return false;
  const auto iban = ex->iban ? normalize::normalize_iban(*ex->iban) : std::nullopt;
  // Storing the IBAN and changing the status share one transaction, so that they take effect
  // together. An empty IBAN is not stored, but the reason is still removed.
  db::in_transaktion(conn, [&] {
    if (iban && !iban->empty())
      conn.execute("INSERT OR REPLACE INTO iban_bestaetigt (document_id, iban) VALUES (?, ?)", {id, *iban});
    std::vector<std::string> rest;
    for (const auto& g : doc->review_reasons)
      if (g != GRUND) rest.push_back(g);
    // Other open reasons keep the document in NEEDS_REVIEW.
    db::set_status(conn, id, rest.empty() ? models::DocumentStatus::PROCESSED : models::DocumentStatus::NEEDS_REVIEW,
                   rest, std::nullopt, entscheiden);
  });
  journal::schreibe(conn, "beleg", std::to_string(id), "iban_bestaetigt",
                    Json{{"lieferant", ex->supplier.value_or("")}, {"iban", iban.value_or("")}});
  return true;
}

}  // namespace fendrel::bankwechsel
