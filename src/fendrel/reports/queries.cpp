#include "fendrel/reports/queries.hpp"

#include "fendrel/util/regex.hpp"

namespace fendrel::reports {

std::pair<std::string, std::vector<db::Wert>> period_clause(const std::optional<std::string>& period) {
  if (!period || period->empty()) return {"", {}};
  static const util::Regex quartal(R"(^(\d{4})-Q(\d)$)");
  static const util::Regex jahr_monat(R"(^\d{4}(-\d{2})?$)");
  if (auto m = quartal.fullmatch(*period)) {
    int q = std::stoi(m->str(2));
    if (q < 1 || q > 4) throw ZeitraumFehler("Ungültiges Quartal: " + *period);
    std::string j = m->str(1);
    std::vector<db::Wert> p;
    std::string sql = "(";
    for (int i = 0; i < 3; ++i) {
      int monat = (q - 1) * 3 + 1 + i;
      sql += std::string(i ? " OR " : "") + "e.document_date LIKE ?";
      p.emplace_back(j + "-" + (monat < 10 ? "0" : "") + std::to_string(monat) + "-%");
    }
    return {sql + ")", p};
  }
  if (!jahr_monat.fullmatch(*period)) throw ZeitraumFehler("Ungültiger Zeitraum: " + *period);
  return {"e.document_date LIKE ?", {db::Wert(*period + "-%")}};
}

std::pair<std::string, std::vector<db::Wert>> ab_clause(const std::optional<std::string>& ab) {
  if (!ab || ab->empty()) return {"", {}};
  return {"(e.document_date IS NULL OR e.document_date = '' OR e.document_date >= ?)", {db::Wert(*ab)}};
}

std::map<std::string, TypSumme> totals_by_type(db::Connection& conn, const std::optional<std::string>& period,
                                               const std::string& currency, const std::optional<std::string>& ab) {
  // Without statistics the planner takes the unique index on document_id and
  // then reads each extraction's row; the covering index spares that. A
  // schema without it keeps the planner's choice rather than fail.
  const bool deckend =
      !conn.scalar("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_extractions_summen'").is_null();
  std::string sql =
      "SELECT e.document_type AS typ, COUNT(*) AS n, COALESCE(SUM(e.net_amount_cents),0) AS netto, "
      "COALESCE(SUM(e.vat_amount_cents),0) AS ust, COALESCE(SUM(e.gross_amount_cents),0) AS brutto, "
      "SUM(CASE WHEN e.net_amount_cents IS NULL THEN 1 ELSE 0 END) AS ohne_netto "
      "FROM dok_aktiv d JOIN extractions e " + std::string(deckend ? "INDEXED BY idx_extractions_summen " : "") +
      "ON e.document_id = d.id WHERE " +
      std::string(BETRIEBLICH_FILTER) + " AND COALESCE(NULLIF(e.currency,''),'EUR') = ?";
  std::vector<db::Wert> params{db::Wert(currency)};
  for (const auto& [frag, p] : {period_clause(period), ab_clause(ab)}) {
    if (frag.empty()) continue;
    sql += " AND " + frag;
    params.insert(params.end(), p.begin(), p.end());
  }
  sql += " GROUP BY e.document_type";
  std::map<std::string, TypSumme> out;
  for (const auto& z : conn.query(sql, params)) {
    if (z["typ"].is_null()) continue;
    TypSumme s;
    s.count = z["n"].as_int();
    s.net_cents = z["netto"].as_int();
    s.vat_cents = z["ust"].as_int();
    s.gross_cents = z["brutto"].as_int();
    s.ohne_netto = z["ohne_netto"].as_int();
    out[z["typ"].as_text()] = s;
  }
  return out;
}

}  // namespace fendrel::reports
