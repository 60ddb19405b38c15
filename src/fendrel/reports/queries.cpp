/*
 * Reads the figures behind the reports from the active documents and their extractions: totals,
 * VAT by rate, open invoices, monthly series and currencies. Most queries are put together as text
 * from shared fragments, which expect the aliases d for the document and e for the extraction,
 * while a parameter list grows alongside in the order of the placeholders. The type catalogue
 * decides which document types count as income or expense. Work that SQL cannot settle, such as
 * splitting a document's tax among rates or working out what is still owed, is done row by row in
 * C++. No amounts are added up across currencies.
 */
#include "fendrel/reports/queries.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <tuple>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/typlabels.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::reports {

namespace {

// A missing and an empty currency both count as EUR. Selecting, filtering and listing share this
// one expression, so a currency returned by currencies finds the same documents again in
// totals_by_type.
constexpr const char* WAEHRUNG = "COALESCE(NULLIF(e.currency,''),'EUR')";

// Appends the period and limit conditions with their parameters.
void eingrenzen(std::string& sql, std::vector<db::Wert>& params, const std::optional<std::string>& period,
                const std::optional<std::string>& ab) {
  // The period's values come before the start date's, as their conditions do in the text. Callers
  // must have added the values for their own earlier placeholders by now, since binding goes by
  // position. An invalid period throws ZeitraumFehler out of here before the query runs.
  for (const auto& [frag, p] : {period_clause(period), ab_clause(ab)}) {
    if (frag.empty()) continue;
    sql += " AND " + frag;
    params.insert(params.end(), p.begin(), p.end());
  }
}

std::string in_liste(const std::vector<std::string>& werte, std::vector<db::Wert>& params) {
  std::string s = "(";
  for (std::size_t i = 0; i < werte.size(); ++i) {
    s += i ? ", ?" : "?";
    params.emplace_back(werte[i]);
  }
  // "IN ()" is not standard SQL, so an empty list becomes "(NULL)". Comparing with NULL is never
  // true, hence IN matches no row; NOT IN would match none either.
  return s + (werte.empty() ? "NULL)" : ")");
}

std::vector<std::string> mit_richtung(const std::vector<Typ>& typen, std::string_view richtung) {
  std::vector<std::string> out;
  for (const auto& t : typen)
    if (t.richtung == richtung) out.push_back(t.kennung);
  return out;
}

std::string zwei(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

// Translates a period into a condition on the document date: a year "2026" becomes LIKE "2026-%",
// a month "2026-08" becomes LIKE "2026-08-%". No period means an empty fragment, which eingrenzen
// skips. Anything else than a year, a month or a quarter throws rather than silently reporting on
// all documents.
std::pair<std::string, std::vector<db::Wert>> period_clause(const std::optional<std::string>& period) {
  if (!period || period->empty()) return {"", {}};
  static const util::Regex quartal(R"(^(\d{4})-Q(\d)$)");
  static const util::Regex jahr_monat(R"(^\d{4}(-\d{2})?$)");
  if (auto m = quartal.fullmatch(*period)) {
    int q = std::stoi(m->str(2));
    // The pattern admits any digit after Q, so 0 and 5 to 9 are turned away here with a message of
    // their own.
    if (q < 1 || q > 4) throw ZeitraumFehler("Ungültiges Quartal: " + *period);
    std::string j = m->str(1);
    std::vector<db::Wert> p;
    std::string sql = "(";
    for (int i = 0; i < 3; ++i) {
      // First month of the quarter plus i: for Q3 this is (3 - 1) * 3 + 1 = 7, giving the patterns
      // for 07, 08 and 09.
      int monat = (q - 1) * 3 + 1 + i;
      sql += std::string(i ? " OR " : "") + "e.document_date LIKE ?";
      p.emplace_back(j + "-" + zwei(monat) + "-%");
    }
    // The parentheses are needed because the fragment is joined to others with AND, which binds
    // tighter than the ORs inside.
    return {sql + ")", p};
  }
  if (!jahr_monat.fullmatch(*period)) throw ZeitraumFehler("Ungültiger Zeitraum: " + *period);
  return {"e.document_date LIKE ?", {db::Wert(*period + "-%")}};
}

std::pair<std::string, std::vector<db::Wert>> ab_clause(const std::optional<std::string>& ab) {
  if (!ab || ab->empty()) return {"", {}};
  // Documents without a date stay in, as they cannot be shown to lie before the start. The dates
  // are compared as text, which matches calendar order for ISO dates.
  return {"(e.document_date IS NULL OR e.document_date = '' OR e.document_date >= ?)", {db::Wert(*ab)}};
}

std::vector<Typ> typkatalog(db::Connection& conn) {
  // Paired with TYPE_LABELS by index, so a label added, removed or moved there needs the same
  // change here; otherwise types get the wrong direction or the loop reads past the end of this
  // array.
  static constexpr const char* RICHTUNG[] = {"AUSGABE", "EINNAHME", "KEINE", "AUSGABE", "AUSGABE", "KEINE", "KEINE"};
  std::vector<Typ> out;
  for (std::size_t i = 0; i < typlabels::TYPE_LABELS.size(); ++i)
    out.push_back({std::string(typlabels::TYPE_LABELS[i].first), std::string(typlabels::TYPE_LABELS[i].second),
                   RICHTUNG[i]});
  // User-defined types follow the built-in ones. The check lets a database without that table
  // still deliver the built-in catalogue.
  if (conn.table_exists("belegtypen"))
    for (const auto& z : conn.query("SELECT kennung, name, richtung FROM belegtypen ORDER BY name COLLATE NOCASE, kennung"))
      out.push_back({z[0].as_text(), z[1].as_text(), z[2].as_text()});
  return out;
}

// INVOICE_UNRESOLVED has no direction yet, but it is an invoice with money behind it. It is
// therefore not treated as without financial effect, and currencies still lists its currency.
bool ohne_finanzwirkung(const Typ& t) { return t.richtung == "KEINE" && t.kennung != "INVOICE_UNRESOLVED"; }

std::map<std::string, TypSumme> totals_by_type(db::Connection& conn, const std::optional<std::string>& period,
                                               const std::string& currency, const std::optional<std::string>& ab,
                                               const std::string& bedingung) {
  // Without statistics the planner takes the unique index on document_id and
  // then reads each extraction's row; the covering index spares that. A
  // schema without it keeps the planner's choice rather than fail.
  const bool deckend =
      !conn.scalar("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_extractions_summen'").is_null();
  // SUM skips NULL amounts, so a document without a net would vanish from the net total unnoticed;
  // ohne_netto counts such documents. Nets of 1000 and NULL give n = 2, netto = 1000 and
  // ohne_netto = 1. The condition in bedingung is spliced in as SQL within parentheses, so an OR
  // in it cannot loosen the other filters. It must not bring placeholders of its own, because no
  // values are bound for them.
  std::string sql =
      "SELECT e.document_type AS typ, COUNT(*) AS n, COALESCE(SUM(e.net_amount_cents),0) AS netto, "
      "COALESCE(SUM(e.vat_amount_cents),0) AS ust, COALESCE(SUM(e.gross_amount_cents),0) AS brutto, "
      "SUM(CASE WHEN e.net_amount_cents IS NULL THEN 1 ELSE 0 END) AS ohne_netto "
      "FROM dok_aktiv d JOIN extractions e " + std::string(deckend ? "INDEXED BY idx_extractions_summen " : "") +
      "ON e.document_id = d.id WHERE " + std::string(BETRIEBLICH_FILTER) + " AND " + WAEHRUNG + " = ? AND (" +
      bedingung + ")";
  std::vector<db::Wert> params{db::Wert(currency)};
  eingrenzen(sql, params, period, ab);
  sql += " GROUP BY e.document_type";
  std::map<std::string, TypSumme> out;
  for (const auto& z : conn.query(sql, params)) {
    // Extractions without a type form a group of their own, which has no key in the result and is
    // left out.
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

std::vector<db::Zeile> documents_of_type(db::Connection& conn, const std::string& typ,
                                         const std::optional<std::string>& period,
                                         const std::optional<std::string>& ab) {
  // The column names are a contract with document_table, which reads the cells by name. Undated
  // documents come first, since SQLite sorts NULL and empty text before any date; the id settles
  // equal dates, so the order is repeatable.
  std::string sql =
      "SELECT d.id, d.file_name, e.document_date, e.invoice_number, e.supplier, e.customer, e.description, "
      "e.net_amount_cents, e.vat_amount_cents, e.gross_amount_cents, e.vat_rate, " + std::string(WAEHRUNG) +
      " AS currency, e.payment_date, e.payment_due_date, e.validation_status "
      "FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id WHERE " + BETRIEBLICH_FILTER +
      " AND e.document_type = ?";
  std::vector<db::Wert> params{db::Wert(typ)};
  eingrenzen(sql, params, period, ab);
  return conn.query(sql + " ORDER BY e.document_date, d.id", params);
}

// Finds a payment date for rows that carry none themselves, by document id. A document gets an
// entry only if its payment state is "bezahlt" and at least one share has a date; otherwise it is
// absent from the map, and document_table prints "offen" for it.
std::map<std::int64_t, std::string> bezahlt_am(db::Connection& conn, const config::Settings& settings,
                                               const std::vector<db::Zeile>& rows) {
  std::map<std::int64_t, std::string> out;
  std::vector<std::int64_t> ids;
  for (const auto& r : rows)
    if (r["payment_date"].as_text().empty()) ids.push_back(r["id"].as_int());
  if (ids.empty() || !conn.table_exists("buchungen")) return out;
  const zahlungen::Postenvorrat vorrat(conn, ids);
  for (const auto id : ids) {
    const auto p = vorrat.posten(settings, id);
    if (!p || p->zustand() != "bezahlt") continue;
    std::string letzter;
    // The day of the last share is the day the invoice became fully paid. Shares of 2026-03-01 and
    // 2026-03-20 give 2026-03-20; cutting to ten characters drops any time of day, and the text
    // comparison relies on ISO dates.
    for (const auto& a : p->anteile) letzter = std::max(letzter, a.datum.substr(0, 10));
    if (!letzter.empty()) out[id] = letzter;
  }
  return out;
}

// Builds a CASE expression giving "13b" for reverse charge, "19" for a small business and an empty
// text for ordinary taxation. It refers to the aliases d and e, so it fits only into queries that
// define both. Where a column or table does not exist, its part is left out of the SQL, because
// naming it would make the whole statement fail.
std::string steuerfall_sql(db::Connection& conn) {
  std::string rc = conn.column_exists("extractions", "steuergrund") ? "COALESCE(e.steuergrund, '') = 'REVERSE_CHARGE'"
                                                                      : "0";
  if (!conn.table_exists("rechnungen") || !conn.column_exists("rechnungen", "stand")) return "CASE WHEN " + rc +
                                                                                           " THEN '13b' ELSE '' END";
  // json_valid keeps malformed text away from json_extract, which would abort the query with an
  // error. Without a usable row the subquery is NULL, the comparisons are not true, and the CASE
  // falls through to the next branch.
  const std::string stand = "(SELECT r.stand FROM rechnungen r WHERE r.document_id = d.id AND json_valid(r.stand))";
  // The order of the branches matters: a document that meets both conditions is reported as "13b".
  return "CASE WHEN " + rc + " OR json_extract(" + stand + ", '$.behandlung.kategorie') = 'AE' THEN '13b' WHEN "
         "json_extract(" + stand + ", '$.rechnung.status') = 'kleinunternehmer' THEN '19' ELSE '' END";
}

namespace {

// One rate's share of a document: base and tax in cents.
struct Satzteil {
  // Holds the uniform spelling from satz_einheitlich or Decimal. Empty means that no rate is
  // known, which vat_by_rate shows as "gemischt" unless a tax case applies.
  std::string satz;
  std::int64_t netto = 0, ust = 0;
};

// A rate as one text for every spelling ("19", "19.00", "19 %", "7,0"); an
// unreadable rate stays as written.
std::string satz_einheitlich(std::string_view roh) {
  // The result serves as a grouping key that is compared as text, so "19" and "19.00" would
  // otherwise end up as two report lines. For example, "7,0 %" loses its sign and blank, becomes
  // "7.0" and is trimmed to "7".
  std::string t(roh);
  while (!t.empty() && (t.back() == '%' || t.back() == ' ')) t.pop_back();
  std::replace(t.begin(), t.end(), ',', '.');
  const auto d = util::Decimal::parse(t);
  if (!d || d->is_negative()) return std::string(roh);
  return d->trimmed().to_string();
}

// Tax on a net amount in cents: 10000 at "19" is 100.00 * 19 / 100 = 19.00, hence 1900. An
// unreadable rate yields 0, so aus_positionen accepts such a group in its second pass only if the
// document's VAT adds up without it.
std::int64_t steuer_auf(std::int64_t netto, const std::string& satz) {
  const auto d = util::Decimal::parse(satz);
  if (!d) return 0;
  return util::Decimal::divide(util::Decimal::from_cents(netto) * *d, 100, 2).to_cents();
}

// The stored tax shares, each as whole cents; unreadable text gives none.
std::vector<Satzteil> aus_anteilen(std::string_view text) {
  std::vector<Satzteil> teile;
  try {
    const auto anteile = util::Json::parse(std::string(text));
    if (!anteile.is_array()) return {};
    auto cents = [](const util::Json& w) -> std::int64_t {
      if (w.is_number_integer()) return w.get<std::int64_t>();
      // a stored fraction of a cent is rounded half up, read as its decimal text
      if (w.is_number())
        if (const auto d = util::Decimal::parse(w.dump())) return d->to_int(util::Rounding::half_up);
      return 0;
    };
    // One entry that is no object discards the whole list, so that a partly readable split is not
    // taken for the full tax. The caller sees an empty result and tries the next source. The
    // shares are not checked against the document's figures here, unlike in aus_gruppen.
    for (const auto& a : anteile) {
      if (!a.is_object()) return {};
      std::string satz;
      if (const auto it = a.find("satz"); it != a.end())
        satz = it->is_string() ? it->get<std::string>() : it->is_number() ? it->dump() : std::string();
      teile.push_back({satz.empty() ? std::string() : satz_einheitlich(satz), a.contains("netto") ? cents(a["netto"]) : 0,
                       a.contains("ust") ? cents(a["ust"]) : 0});
    }
  } catch (const std::exception&) {
    return {};
  }
  return teile;
}

// The tax groups of an issued invoice, when they add up to the document's
// figures (a cancellation carries them negated); else nothing.
std::vector<Satzteil> aus_gruppen(std::string_view text, std::int64_t netto, std::int64_t ust) {
  std::vector<Satzteil> teile;
  try {
    const auto gruppen = util::Json::parse(std::string(text));
    if (!gruppen.is_array()) return {};
    // Rate, base and tax are decimal texts in whole currency units here, not cents as in
    // aus_anteilen, hence the conversion. If one of them cannot be read, all groups are dropped,
    // since the remaining sum would be meaningless.
    for (const auto& g : gruppen) {
      const auto satz = util::Decimal::parse(g.value("satz", std::string()));
      const auto basis = util::Decimal::parse(g.value("basis", std::string()));
      const auto steuer = util::Decimal::parse(g.value("steuer", std::string()));
      if (!satz || !basis || !steuer) return {};
      teile.push_back({satz->trimmed().to_string(), basis->to_cents(), steuer->to_cents()});
    }
  } catch (const std::exception&) {
    return {};
  }
  std::int64_t n = 0, u = 0;
  for (const auto& t : teile) n += t.netto, u += t.ust;
  if (n == netto && u == ust) return teile;
  // A cancellation with net -10000 and VAT -1900 may carry a group of 10000 and 1900. The sums
  // then match with the sign turned, and each group is negated so that it reduces the totals in
  // vat_by_rate.
  if (n == -netto && u == -ust) {
    for (auto& t : teile) t.netto = -t.netto, t.ust = -t.ust;
    return teile;
  }
  return {};
}

struct Position {
  std::string satz;
  // A line without a net makes grouping impossible. A line without VAT only rules out the pass
  // that relies on the lines' own VAT.
  std::optional<std::int64_t> netto, ust;
};

// The line items grouped by rate, when every line has a rate and a net and
// the groups add up to the document's net and VAT: the VAT of a group is its
// lines' VAT, or the rate on the group's base when that is what adds up.
std::vector<Satzteil> aus_positionen(const std::vector<Position>& positionen, std::int64_t netto, std::int64_t ust) {
  // Rate to net sum and VAT sum. The VAT sum becomes empty as soon as one line of that rate lacks
  // its VAT and then stays empty, because a sum over only some lines would look complete.
  std::map<std::string, std::pair<std::int64_t, std::optional<std::int64_t>>> je;
  for (const auto& p : positionen) {
    if (p.satz.empty() || !p.netto) return {};
    const auto it = je.try_emplace(p.satz, 0, std::int64_t{0}).first;
    it->second.first += *p.netto;
    if (!p.ust) it->second.second.reset();
    else if (it->second.second) *it->second.second += *p.ust;
  }
  // The first pass takes the VAT of the lines, the second computes it from each base. Say rate 19
  // has net 10000 and VAT 1900, rate 7 has net 5000 without VAT, and the document says 15000 and
  // 2250. The first pass breaks off at rate 7, so it has too few parts; the second gives 1900 +
  // 350 = 2250 and is accepted. There is no tolerance: one cent off in both passes returns
  // nothing.
  for (const bool gedruckt : {true, false}) {
    std::vector<Satzteil> teile;
    std::int64_t n = 0, u = 0;
    for (const auto& [satz, summe] : je) {
      const auto steuer = gedruckt && summe.second ? *summe.second : steuer_auf(summe.first, satz);
      if (gedruckt && !summe.second) break;
      teile.push_back({satz, summe.first, steuer});
      n += summe.first;
      u += steuer;
    }
    if (teile.size() == je.size() && n == netto && u == ust) return teile;
  }
  return {};
}

}  // namespace

// Sums net and VAT by type, tax case, rate and currency for income and expense types. It reads the
// documents and their line items in two queries, then splits each document into rate shares from
// the best source available and adds these up.
std::vector<db::Zeile> vat_by_rate(db::Connection& conn, const std::optional<std::string>& period,
                                   const std::optional<std::string>& ab, const std::string& bedingung) {
  const auto typen = typkatalog(conn);
  auto mit = mit_richtung(typen, "EINNAHME");
  for (const auto& t : mit_richtung(typen, "AUSGABE")) mit.push_back(t);
  std::vector<db::Wert> params;
  const std::string bedingung_typ = "e.document_type IN " + in_liste(mit, params);
  // Both queries below use this filter with the same params, so they cover the same documents.
  // Neither may place a parameter of its own before it, or the bound values would shift.
  std::string filter = std::string(" WHERE ") + BETRIEBLICH_FILTER + " AND " + bedingung_typ + " AND (" + bedingung + ")";
  eingrenzen(filter, params, period, ab);
  const bool anteile_da = conn.column_exists("extractions", "steueranteile");
  const bool register_da = conn.table_exists("rechnungen") && conn.column_exists("rechnungen", "stand");
  const std::string gruppen =
      register_da ? "(SELECT json_extract(r.stand, '$.behandlung.gruppen') FROM rechnungen r WHERE r.document_id = "
                    "d.id AND json_valid(r.stand) LIMIT 1)"
                  : "NULL";
  const auto belege = conn.query(
      "SELECT e.id, e.document_type, " + std::string(WAEHRUNG) + ", COALESCE(e.vat_rate, ''), "
      "COALESCE(e.net_amount_cents, 0), COALESCE(e.vat_amount_cents, 0), " + steuerfall_sql(conn) + ", " +
          (anteile_da ? "e.steueranteile" : "NULL") + ", " + gruppen +
          " FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id" + filter,
      params);
  // Keyed by extraction id, not document id, which is why the first column of belege is e.id.
  std::map<std::int64_t, std::vector<Position>> positionen;
  for (const auto& z : conn.query("SELECT li.extraction_id, COALESCE(li.vat_rate, ''), li.net_amount_cents, "
                                    "li.vat_amount_cents FROM line_items li JOIN extractions e ON e.id = "
                                    "li.extraction_id JOIN dok_aktiv d ON d.id = e.document_id" + filter +
                                    " ORDER BY li.extraction_id, li.position",
                                  params)) {
    const auto roh = z[1].as_text();
    positionen[z[0].as_int()].push_back(
        {roh.empty() ? std::string() : satz_einheitlich(roh), z[2].opt_int(), z[3].opt_int()});
  }
  // (type, case, rate, currency) -> lines, net, VAT; a reverse-charge or
  // small-business line is no 0 % line: its rate is the case.
  std::map<std::tuple<std::string, std::string, std::string, std::string>, std::array<std::int64_t, 3>> summen;
  for (const auto& b : belege) {
    const auto netto = b[4].as_int(), ust = b[5].as_int();
    const auto fall = b[6].as_text();
    // Where a document has its tax shares, they decide; else the groups of
    // an issued invoice, else its line items, else its head.
    std::vector<Satzteil> teile;
    if (!b[7].is_null()) teile = aus_anteilen(b[7].as_text());
    if (teile.empty() && !b[8].is_null()) teile = aus_gruppen(b[8].as_text(), netto, ust);
    if (teile.empty())
      if (auto it = positionen.find(b[0].as_int()); it != positionen.end())
        teile = aus_positionen(it->second, netto, ust);
    // Last resort: the whole document as one share under its head rate. This guarantees that each
    // document enters the totals, even when no source offered a usable split.
    if (teile.empty()) {
      const auto roh = b[3].as_text();
      teile.push_back({roh.empty() ? std::string() : satz_einheitlich(roh), netto, ust});
    }
    for (const auto& t : teile) {
      const auto satz = fall == "13b" ? "§ 13b" : fall == "19" ? "§ 19" : t.satz.empty() ? "gemischt" : t.satz;
      auto& s = summen[{b[1].as_text(), fall, satz, b[2].as_text()}];
      // Counts shares, not documents: an invoice with rates 19 and 7 adds one to each of two
      // lines. Adding up n over the rates can therefore exceed the number of documents.
      s[0] += 1;
      s[1] += t.netto;
      s[2] += t.ust;
    }
  }
  // All rows share this one list of column names. Its order has to match the values put together
  // in the loop below. The rows come out in the order of the map key, with rates sorted as text,
  // so "19" precedes "7".
  static const auto namen = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
      "document_type", "currency", "vat_rate", "n", "net_cents", "vat_cents", "fall"});
  std::vector<db::Zeile> out;
  for (const auto& [k, s] : summen) {
    const auto& [typ, fall, satz, waehrung] = k;
    out.emplace_back(namen, std::vector<db::Wert>{db::Wert(typ), db::Wert(waehrung), db::Wert(satz), db::Wert(s[0]),
                                                  db::Wert(s[1]), db::Wert(s[2]), db::Wert(fall)});
  }
  return out;
}

// Lists invoices that are not settled, with the amount still open and whether they are overdue.
// The payment model first removes what is settled. The rest takes one of two ways, depending on
// whether any payment detail is recorded for the document. An invoice without a known gross stays
// listed, but with no open amount.
std::vector<OffeneRechnung> unpaid_invoices(db::Connection& conn, const config::Settings& settings,
                                            const std::optional<std::string>& ab,
                                            const std::optional<std::string>& heute_in) {
  const std::string heute = heute_in ? *heute_in : util::heute_iso();
  // Documents with any payment detail decide on their payments; the others
  // only on their payment date.
  std::string details = "(1 = 0";
  for (const auto& [tabelle, spalte] : std::vector<std::pair<const char*, const char*>>{
           {"buchungen", "document_id"}, {"zahlungsanteile", "document_id"}, {"auslagen", "document_id"},
           {"skonto", "document_id"}, {"rechnungen", "document_id"}})
    if (conn.table_exists(tabelle))
      details += std::string(" OR EXISTS (SELECT 1 FROM ") + tabelle + " x WHERE x." + spalte + " = d.id)";
  details += ")";
  const bool register_da = conn.table_exists("rechnungen");
  std::string sql =
      "SELECT d.id, d.file_name, e.document_type, COALESCE(e.document_date,''), COALESCE(e.invoice_number,''), "
      "COALESCE(e.supplier,''), COALESCE(e.customer,''), e.gross_amount_cents, " + std::string(WAEHRUNG) +
      ", COALESCE(e.payment_due_date,''), COALESCE(e.payment_date,''), " + details + ", " +
      (register_da ? "(SELECT r.art || ':' || r.status FROM rechnungen r WHERE r.document_id = d.id)" : "NULL") +
      " FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id WHERE " + BETRIEBLICH_FILTER +
      " AND e.document_type IN ('INCOMING_INVOICE', 'OUTGOING_INVOICE') "
      "AND COALESCE(e.status_marker,'') != 'ZAHLUNGSBELEG'";
  std::vector<db::Wert> params;
  eingrenzen(sql, params, std::nullopt, ab);
  std::vector<OffeneRechnung> out;
  const bool auslagen_da = conn.table_exists("auslagen");
  const bool skonto_da = conn.table_exists("skonto");
  const auto zeilen = conn.query(sql, params);
  // Whether an invoice still owes anything is the payment model's one
  // answer (an overpaid invoice owes nothing); what it still owes is
  // computed below.
  std::vector<std::int64_t> ids;
  ids.reserve(zeilen.size());
  for (const auto& z : zeilen) ids.push_back(z[0].as_int());
  const auto erledigt = zahlungen::beglichen(conn, settings, ids);
  for (const auto& z : zeilen) {
    if (erledigt.count(z[0].as_int())) continue;
    OffeneRechnung r;
    r.id = z[0].as_int();
    r.file_name = z[1].as_text();
    r.document_type = z[2].as_text();
    r.document_date = z[3].as_text();
    r.invoice_number = z[4].as_text();
    r.supplier = z[5].as_text();
    r.customer = z[6].as_text();
    r.gross_amount_cents = z[7].opt_int();
    r.currency = z[8].as_text();
    r.payment_due_date = z[9].as_text();
    r.payment_date = z[10].as_text();
    const bool mit_details = z[11].as_int() != 0;
    const std::string register_stand = z[12].as_text();
    if (!mit_details) {
      // With nothing else recorded, a payment date alone settles the invoice, and so does a gross
      // of zero. A missing gross is not zero and keeps the invoice in the list.
      if (!r.payment_date.empty() || (r.gross_amount_cents && *r.gross_amount_cents == 0)) continue;
      r.offen_cents = r.gross_amount_cents;
    } else {
      // register_stand has the form "art:status". A cancellation document is itself no claim and
      // is skipped, whereas the invoice it cancels is handled further down as
      // "rechnung:storniert".
      if (register_stand.rfind("storno:", 0) == 0) continue;
      const auto gezahlt = zahlungen::gezahlt(conn, r.id).to_cents();
      const bool auslage =
          auslagen_da && !conn.scalar("SELECT 1 FROM auslagen WHERE document_id = ?", {r.id}).is_null();
      std::optional<std::int64_t> hand_skonto;
      std::int64_t gezogen = 0;
      if (skonto_da)
        if (auto s = conn.query_one("SELECT quelle, status, gezahlt_cents, skonto_cents FROM skonto WHERE "
                                    "document_id = ?",
                                    {r.id})) {
          // A discount entered by hand can state the amount paid, which is used only when no
          // payments are recorded. The discount itself counts only in the state "gezogen".
          if ((*s)[0].as_text() == "hand" && !(*s)[2].is_null()) hand_skonto = (*s)[2].as_int();
          if ((*s)[1].as_text() == "gezogen") gezogen = (*s)[3].as_int();
        }
      const bool zahlungen_da = gezahlt != 0 || auslage;
      // The date settles the invoice only if no amounts are recorded. Once there are payments, an
      // expense entry or a hand-entered amount, the calculation below decides, so a part payment
      // with a date stays open.
      if (!r.payment_date.empty() && !zahlungen_da && !hand_skonto) continue;
      if (r.gross_amount_cents) {
        std::int64_t faellig = *r.gross_amount_cents;
        if (register_stand == "rechnung:storniert") {
          faellig = 0;
        } else if (!register_stand.empty()) {
          // An issued invoice demands its gross less its issued credit notes.
          if (auto p = zahlungen::posten(conn, settings, r.id)) faellig = p->brutto.to_cents();
        }
        const std::int64_t bezahlt = (!zahlungen_da && hand_skonto) ? *hand_skonto : gezahlt;
        // A gross of 10000 with 9800 paid and a discount of 200 taken leaves 0 and drops out; with
        // only 5000 paid and no discount, 5000 stays open. Only an exact zero is dropped here, so
        // a negative rest is passed on.
        r.offen_cents = faellig - bezahlt - gezogen;
        if (*r.offen_cents == 0) continue;
      }
    }
    // An invoice due today is not yet overdue. Without a due date it never counts as overdue.
    r.overdue = !r.payment_due_date.empty() && r.payment_due_date.substr(0, 10) < heute;
    out.push_back(std::move(r));
  }
  // Earliest due date first, invoices without one last. The stable sort leaves equal due dates in
  // the order the query returned them.
  std::stable_sort(out.begin(), out.end(), [](const OffeneRechnung& a, const OffeneRechnung& b) {
    if (a.payment_due_date.empty() != b.payment_due_date.empty()) return b.payment_due_date.empty();
    return a.payment_due_date < b.payment_due_date;
  });
  return out;
}

// Reads the documents without joining extractions, so those for which none exists are listed too.
// A duplicate appears whatever its status.
std::vector<db::Zeile> excluded_documents(db::Connection& conn) {
  return conn.query(
      "SELECT d.id, d.file_name, d.status, d.review_reasons, d.duplicate_of FROM dok_aktiv d WHERE d.status IN "
      "('NEEDS_REVIEW', 'FAILED') OR d.duplicate_of IS NOT NULL ORDER BY d.id");
}

std::string month_abbr(int monat) {
  using i18n::vormerken;
  static constexpr std::string_view NAMEN[] = {
      vormerken("Jan"), vormerken("Feb"), vormerken("Mär"), vormerken("Apr"), vormerken("Mai"), vormerken("Jun"),
      vormerken("Jul"), vormerken("Aug"), vormerken("Sep"), vormerken("Okt"), vormerken("Nov"), vormerken("Dez")};
  // The range check protects the array access; other numbers give an empty text. The table holds
  // the German source texts, and translation happens on the call.
  return monat >= 1 && monat <= 12 ? i18n::gettext(NAMEN[monat - 1]) : "";
}

// Gives income and expenses in EUR for the last `months` months up to the current one, oldest
// first. If no dated EUR document exists at all, the result is empty rather than a row of zero
// months.
std::vector<Monat> monthly_series(db::Connection& conn, int months, const std::optional<std::string>& heute_in) {
  const auto typen = typkatalog(conn);
  std::vector<db::Wert> params;
  // The two lists must be built in this order, because the income placeholders stand before the
  // expense placeholders in the query.
  const auto ein = in_liste(mit_richtung(typen, "EINNAHME"), params);
  const auto aus = in_liste(mit_richtung(typen, "AUSGABE"), params);
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> je;
  for (const auto& z : conn.query(
           "SELECT substr(e.document_date, 1, 7) AS m, "
           "COALESCE(SUM(CASE WHEN e.document_type IN " + ein + " THEN e.gross_amount_cents END), 0), "
           "COALESCE(SUM(CASE WHEN e.document_type IN " + aus + " THEN e.gross_amount_cents END), 0) "
           "FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id WHERE " + BETRIEBLICH_FILTER +
           " AND COALESCE(e.document_date,'') != '' AND " + WAEHRUNG + " = 'EUR' GROUP BY m",
           params))
    je[z[0].as_text()] = {z[1].as_int(), z[2].as_int()};
  std::vector<Monat> out;
  if (je.empty()) return out;
  const std::string heute = heute_in ? *heute_in : util::heute_iso();
  // Expects today's date to start with "YYYY-MM"; text without digits there makes stoi throw.
  int jahr = std::stoi(heute.substr(0, 4)), monat = std::stoi(heute.substr(5, 2));
  // Walks backwards from the current month: 2026-02 with three months yields 2026-02, 2026-01 and
  // 2025-12, and the reversal at the end puts them in calendar order. A month without documents is
  // still added, with the default amounts of Monat.
  for (int i = 0; i < months; ++i) {
    Monat m;
    m.month = std::to_string(jahr) + "-" + zwei(monat);
    m.label = month_abbr(monat);
    m.laufend = i == 0;
    if (auto it = je.find(m.month); it != je.end()) std::tie(m.income_cents, m.expense_cents) = it->second;
    out.push_back(m);
    if (--monat == 0) {
      monat = 12;
      --jahr;
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> available_months(db::Connection& conn, const std::optional<std::string>& ab) {
  // The length condition leaves out missing dates and those too short to name a month. Undated
  // documents therefore do not appear here, although ab_clause would keep them.
  std::string sql = "SELECT DISTINCT substr(e.document_date, 1, 7) FROM dok_aktiv d JOIN extractions e ON "
                    "e.document_id = d.id WHERE " + std::string(BETRIEBLICH_FILTER) +
                    " AND length(e.document_date) >= 7";
  std::vector<db::Wert> params;
  if (ab && !ab->empty()) {
    sql += " AND e.document_date >= ?";
    params.emplace_back(*ab);
  }
  std::vector<std::string> out;
  for (const auto& z : conn.query(sql + " ORDER BY 1", params)) out.push_back(z[0].as_text());
  return out;
}

std::vector<std::string> currencies(db::Connection& conn, const std::optional<std::string>& period,
                                    const std::optional<std::string>& ab, const std::string& bedingung) {
  std::vector<std::string> ohne;
  for (const auto& t : typkatalog(conn))
    if (ohne_finanzwirkung(t)) ohne.push_back(t.kennung);
  std::vector<db::Wert> params;
  // The type is coalesced to an empty text because NULL NOT IN (...) is not true in SQL; documents
  // without a type would otherwise lose their currency from the list.
  std::string sql = "SELECT DISTINCT " + std::string(WAEHRUNG) +
                    " FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id WHERE " + BETRIEBLICH_FILTER +
                    " AND COALESCE(e.document_type,'') NOT IN " + in_liste(ohne, params) + " AND (" + bedingung + ")";
  eingrenzen(sql, params, period, ab);
  std::vector<std::string> out;
  for (const auto& z : conn.query(sql, params)) out.push_back(z[0].as_text());
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    // EUR goes first, the rest follow alphabetically. Comparing the two tests for inequality keeps
    // the ordering strict when both sides are EUR.
    if ((a == "EUR") != (b == "EUR")) return a == "EUR";
    return a < b;
  });
  return out;
}

// Runs totals_by_type once per currency and sorts each type's gross and VAT into income or
// expenses. Types that are neither, such as INVOICE_UNRESOLVED, add nothing, yet their currency
// can still produce an entry because currencies lists it.
std::vector<Waehrungssumme> currency_summary(db::Connection& conn, const std::optional<std::string>& period,
                                             const std::optional<std::string>& ab) {
  const auto typen = typkatalog(conn);
  std::set<std::string> ein, aus;
  for (const auto& t : typen) {
    if (t.richtung == "EINNAHME") ein.insert(t.kennung);
    if (t.richtung == "AUSGABE") aus.insert(t.kennung);
  }
  std::vector<Waehrungssumme> out;
  for (const auto& w : currencies(conn, period, ab)) {
    Waehrungssumme s{w};
    for (const auto& [typ, t] : totals_by_type(conn, period, w, ab)) {
      if (ein.count(typ)) {
        s.einnahmen += t.gross_cents;
        // VAT on income goes to ust_aus, VAT on expenses to ust_ein.
        s.ust_aus += t.vat_cents;
      } else if (aus.count(typ)) {
        s.ausgaben += t.gross_cents;
        s.ust_ein += t.vat_cents;
      }
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace fendrel::reports
