#include "fendrel/finance/finanzaufrufe.hpp"

#include <algorithm>

#include "fendrel/values/normalize.hpp"
#include "fendrel/finance/reminders.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::finanzaufrufe {

namespace zahlungsart {
std::string erkenne(const std::optional<std::string>& text, std::string_view typ,
                    const std::optional<std::string>& iban) {
  if (typ == "BANK_DOCUMENT") return "unbekannt";
  static const util::Regex karte(
      R"(\b(?:karte|kartenzahlung|ec-karte|girocard|kreditkarte|card|visa|mastercard|maestro|kontaktlos|contactless)\b)",
      util::re_icase);
  static const util::Regex bar(R"(\b(?:bar|barzahlung|bar bezahlt|cash|rückgeld|wechselgeld)\b)", util::re_icase);
  static const util::Regex lastschrift(R"(\b(?:lastschrift|sepa-lastschrift|direct debit|abbuchung|eingezogen)\b)",
                                       util::re_icase);
  static const util::Regex ueberweisung(
      R"(\b(?:überweisung|ueberweisung|überweisen|ueberweisen|bank transfer|wire transfer|zahlbar .{0,20}konto)\b)",
      util::re_icase);
  std::string t = text.value_or("");
  if (!t.empty()) {
    if (karte.search(t)) return "karte";
    if (bar.search(t)) return "bar";
    if (lastschrift.search(t)) return "lastschrift";
  }
  bool rechnung = typ == "INCOMING_INVOICE" || typ == "OUTGOING_INVOICE" || typ == "INVOICE_UNRESOLVED";
  bool wort = !t.empty() && ueberweisung.search(t).has_value();
  if (rechnung && ((iban && !iban->empty()) || wort)) return "ueberweisung";
  if (typ == "RECEIPT") return "bar";
  if (wort) return "ueberweisung";
  return "unbekannt";
}
}  // namespace zahlungsart

namespace zahltag {
std::pair<models::Extraction, bool> korrigieren(models::Extraction ex, std::string_view text) {
  if (text.empty() || !ex.payment_due_date || !ex.document_date || ex.payment_date) return {std::move(ex), false};
  if (!(*ex.payment_due_date < *ex.document_date)) return {std::move(ex), false};
  static const util::Regex wort(
      R"((?:date of payment|payment date|paid on|paid|bezahlt am|zahlungsdatum|bezahlt)\s*[:\-]?\s*)"
      R"((\d{1,2}[./\-]\d{1,2}[./\-]\d{2,4}))",
      util::re_icase);
  for (const auto& m : wort.finditer(text)) {
    auto d = normalize::parse_date_string(m.group(1));
    if (d && *d == *ex.payment_due_date) {
      ex.payment_date = ex.payment_due_date;
      ex.payment_due_date.reset();
      return {std::move(ex), true};
    }
  }
  return {std::move(ex), false};
}
}  // namespace zahltag

namespace bankwechsel {
namespace {
std::string reduziert(std::string_view s) {
  std::string out;
  for (char c : util::lower(s))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (static_cast<unsigned char>(c) >= 0x80)) out += c;
  return out;
}
}  // namespace

std::vector<std::string> pruefe(db::Connection& conn, std::int64_t document_id, const models::Extraction& ex) {
  if (ex.document_type != models::DocumentType::INCOMING_INVOICE || !ex.iban || !ex.supplier) return {};
  auto iban = normalize::normalize_iban(*ex.iban);
  if (!iban || !normalize::iban_gueltig(*iban)) return {};
  std::string lieferant = reduziert(*ex.supplier);
  if (lieferant.empty()) return {};
  std::vector<std::string> bekannt;
  for (const auto& z : conn.query(
           "SELECT e.supplier, e.iban FROM extractions e JOIN documents d ON d.id = e.document_id "
           "WHERE e.document_id <> ? AND d.deleted_at IS NULL AND e.iban IS NOT NULL AND e.iban <> ''",
           {document_id})) {
    if (reduziert(z["supplier"].as_text()) != lieferant) continue;
    auto k = normalize::normalize_iban(z["iban"].as_text());
    if (k && std::find(bekannt.begin(), bekannt.end(), *k) == bekannt.end()) bekannt.push_back(*k);
  }
  if (bekannt.empty() || std::find(bekannt.begin(), bekannt.end(), *iban) != bekannt.end()) return {};
  return bekannt;
}
}  // namespace bankwechsel

namespace reminders {
bool sync_from_extraction(db::Connection& conn, std::int64_t document_id) {
  return fendrel::reminders::sync_from_extraction(conn, document_id);
}

bool sync_garantie(db::Connection& conn, const config::Settings& settings, std::int64_t document_id) {
  return fendrel::reminders::sync_garantie(conn, settings, document_id);
}
}  // namespace reminders

namespace skonto {
bool aus_text_uebernehmen(db::Connection&, std::int64_t, std::string_view) { return false; }
void frist_synchronisieren(db::Connection&, std::int64_t, const config::Settings&) {}
}  // namespace skonto

}  // namespace fendrel::finanzaufrufe
