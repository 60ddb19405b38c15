/*
 * Searches the stored documents for one that the given document repeats, going from cheap tests to
 * the costly one. Normalised suppliers must agree; then two invoice numbers settle the matter, and
 * without such a pair date, amount and finally the digit tokens of both OCR texts decide.
 * Candidates come in ascending id order and the first match is returned.
 */
#include "fendrel/intake/dedup.hpp"

#include "fendrel/db/repository.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/verify.hpp"

namespace fendrel::dedup {

// Works on bytes: each byte of a multi-byte UTF-8 character lies outside both ranges, so "Müller"
// gives "mller". That is fine for comparing, not for showing.
std::string normalisieren(std::string_view text) {
  std::string out;
  for (char c : util::casefold(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

namespace {

// Shared tokens divided by the tokens of both together. With 20 tokens each and 19 shared this is
// 19 / 21 = 0.905, which reaches the limit of 0.9; 18 shared give 18 / 22 = 0.82, which does not.
double jaccard(const verify::DigitTokens& a, const verify::DigitTokens& b) {
  if (a.empty() || b.empty()) return 0.0;
  std::size_t gemeinsam = 0;
  for (const auto& t : a) gemeinsam += b.count(t);
  std::size_t vereinigt = a.size() + b.size() - gemeinsam;
  return static_cast<double>(gemeinsam) / static_cast<double>(vereinigt);
}

}  // namespace

double zahlen_aehnlichkeit(std::string_view a, std::string_view b) {
  return jaccard(verify::digit_tokens(a), verify::digit_tokens(b));
}

std::optional<std::int64_t> find_duplicate_of(db::Connection& conn, std::int64_t document_id,
                                              const models::Extraction& extraction, std::string_view text) {
  const std::string lieferant = normalisieren(extraction.supplier.value_or(""));
  // Also ends the search for a supplier written without a single a-z letter or digit, since
  // nothing of it is left to compare.
  if (lieferant.empty()) return std::nullopt;
  const std::string nummer = normalisieren(extraction.invoice_number.value_or(""));
  const std::optional<std::string> datum =
      extraction.document_date ? std::optional<std::string>(models::iso_date(*extraction.document_date)) : std::nullopt;
  const auto brutto = db::to_cents(extraction.gross_amount);

  // The same candidates as db::fetch_extraction_summaries, without their
  // texts: a text is read only for the few that agree in supplier, date and
  // amount, so a run does not load the whole stock's texts per document.
  // The earlier document of a pair is the one to point at.
  auto kandidaten = conn.query(
      "SELECT e.document_id, e.supplier, e.invoice_number, e.document_date, e.gross_amount_cents "
      "FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id WHERE e.document_id <> ? AND d.duplicate_of IS "
      "NULL ORDER BY e.document_id",
      {static_cast<long long>(document_id)});
  std::optional<verify::DigitTokens> eigene;
  for (const auto& k : kandidaten) {
    if (normalisieren(k["supplier"].as_text()) != lieferant) continue;
    const std::string andere_nummer = normalisieren(k["invoice_number"].as_text());
    // Equal numbers match even when date and amount differ; different ones rule the candidate out
    // before these are looked at.
    if (!nummer.empty() && !andere_nummer.empty()) {
      if (nummer == andere_nummer) return k["document_id"].as_int();
      continue;
    }
    // Goes on instead of returning, as a later candidate can still match by its number.
    if (!datum || !brutto) continue;
    if (k["document_date"].as_text() != *datum) continue;
    if (k["gross_amount_cents"].is_null() || k["gross_amount_cents"].as_int() != *brutto) continue;
    // Tokenised once, at the first candidate that gets this far, and reused for the others.
    if (!eigene) eigene = verify::digit_tokens(text);
    auto anderer_text = db::get_ocr_text(conn, k["document_id"].as_int()).value_or("");
    if (jaccard(*eigene, verify::digit_tokens(anderer_text)) >= TEXT_AEHNLICHKEIT)
      return k["document_id"].as_int();
  }
  return std::nullopt;
}

}  // namespace fendrel::dedup
