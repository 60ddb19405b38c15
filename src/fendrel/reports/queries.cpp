#include "fendrel/reports/queries.hpp"

#include <algorithm>
#include <set>

#include "fendrel/core/typlabels.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::reports {

namespace {

constexpr const char* WAEHRUNG = "COALESCE(NULLIF(e.currency,''),'EUR')";

// Appends the period and limit conditions with their parameters.
void eingrenzen(std::string& sql, std::vector<db::Wert>& params, const std::optional<std::string>& period,
                const std::optional<std::string>& ab) {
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
      p.emplace_back(j + "-" + zwei(monat) + "-%");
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

std::vector<Typ> typkatalog(db::Connection& conn) {
  static constexpr const char* RICHTUNG[] = {"AUSGABE", "EINNAHME", "KEINE", "AUSGABE", "AUSGABE", "KEINE", "KEINE"};
  std::vector<Typ> out;
  for (std::size_t i = 0; i < typlabels::TYPE_LABELS.size(); ++i)
    out.push_back({std::string(typlabels::TYPE_LABELS[i].first), std::string(typlabels::TYPE_LABELS[i].second),
                   RICHTUNG[i]});
  if (conn.table_exists("belegtypen"))
    for (const auto& z : conn.query("SELECT kennung, name, richtung FROM belegtypen ORDER BY name COLLATE NOCASE, kennung"))
      out.push_back({z[0].as_text(), z[1].as_text(), z[2].as_text()});
  return out;
}

bool ohne_finanzwirkung(const Typ& t) { return t.richtung == "KEINE" && t.kennung != "INVOICE_UNRESOLVED"; }

std::map<std::string, TypSumme> totals_by_type(db::Connection& conn, const std::optional<std::string>& period,
                                               const std::string& currency, const std::optional<std::string>& ab,
                                               const std::string& bedingung) {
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
      "ON e.document_id = d.id WHERE " + std::string(BETRIEBLICH_FILTER) + " AND " + WAEHRUNG + " = ? AND (" +
      bedingung + ")";
  std::vector<db::Wert> params{db::Wert(currency)};
  eingrenzen(sql, params, period, ab);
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

std::vector<db::Zeile> documents_of_type(db::Connection& conn, const std::string& typ,
                                         const std::optional<std::string>& period,
                                         const std::optional<std::string>& ab) {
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
    for (const auto& a : p->anteile) letzter = std::max(letzter, a.datum.substr(0, 10));
    if (!letzter.empty()) out[id] = letzter;
  }
  return out;
}

std::string steuerfall_sql(db::Connection& conn) {
  std::string rc = conn.column_exists("extractions", "steuergrund") ? "COALESCE(e.steuergrund, '') = 'REVERSE_CHARGE'"
                                                                      : "0";
  if (!conn.table_exists("rechnungen") || !conn.column_exists("rechnungen", "stand")) return "CASE WHEN " + rc +
                                                                                           " THEN '13b' ELSE '' END";
  const std::string stand = "(SELECT r.stand FROM rechnungen r WHERE r.document_id = d.id AND json_valid(r.stand))";
  return "CASE WHEN " + rc + " OR json_extract(" + stand + ", '$.behandlung.kategorie') = 'AE' THEN '13b' WHEN "
         "json_extract(" + stand + ", '$.rechnung.status') = 'kleinunternehmer' THEN '19' ELSE '' END";
}

std::vector<db::Zeile> vat_by_rate(db::Connection& conn, const std::optional<std::string>& period,
                                   const std::optional<std::string>& ab, const std::string& bedingung) {
  const auto typen = typkatalog(conn);
  auto mit = mit_richtung(typen, "EINNAHME");
  for (const auto& t : mit_richtung(typen, "AUSGABE")) mit.push_back(t);
  std::vector<db::Wert> params;
  const std::string bedingung_typ = "e.document_type IN " + in_liste(mit, params);
  std::string filter = std::string(" WHERE ") + BETRIEBLICH_FILTER + " AND " + bedingung_typ + " AND (" + bedingung + ")";
  eingrenzen(filter, params, period, ab);
  const std::string fall = steuerfall_sql(conn) + " AS fall";
  std::string zeilen;
  if (!conn.column_exists("extractions", "steueranteile")) {
    zeilen = "SELECT e.document_type AS typ, " + std::string(WAEHRUNG) +
             " AS waehrung, COALESCE(NULLIF(e.vat_rate,''),'gemischt') AS satz, COALESCE(e.net_amount_cents,0) AS "
             "netto, COALESCE(e.vat_amount_cents,0) AS ust, " + fall + " FROM dok_aktiv d JOIN extractions e ON "
             "e.document_id = d.id" + filter;
  } else {
    // One line per tax share where a document has several rates, else its head.
    const std::string ohne = "(e.steueranteile IS NULL OR TRIM(e.steueranteile) IN ('', '[]') OR "
                             "json_valid(e.steueranteile) = 0)";
    zeilen = "SELECT e.document_type AS typ, " + std::string(WAEHRUNG) +
             " AS waehrung, COALESCE(NULLIF(e.vat_rate,''),'gemischt') AS satz, COALESCE(e.net_amount_cents,0) AS "
             "netto, COALESCE(e.vat_amount_cents,0) AS ust, " + fall + " FROM dok_aktiv d JOIN extractions e ON "
             "e.document_id = d.id" + filter + " AND " + ohne +
             " UNION ALL SELECT e.document_type, " + WAEHRUNG +
             ", COALESCE(NULLIF(CAST(json_extract(j.value,'$.satz') AS TEXT),''),'gemischt'), "
             "CAST(ROUND(COALESCE(json_extract(j.value,'$.netto'),0)) AS INTEGER), "
             "CAST(ROUND(COALESCE(json_extract(j.value,'$.ust'),0)) AS INTEGER), " + fall +
             " FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id, json_each(e.steueranteile) j" + filter +
             " AND NOT " + ohne;
    const auto n = params.size();
    for (std::size_t i = 0; i < n; ++i) params.push_back(params[i]);
  }
  // A reverse-charge or small-business line is no 0 % line: its rate is the case.
  return conn.query("SELECT typ AS document_type, waehrung AS currency, CASE fall WHEN '13b' THEN '§ 13b' WHEN '19' "
                    "THEN '§ 19' ELSE satz END AS vat_rate, COUNT(*) AS n, SUM(netto) AS net_cents, SUM(ust) AS "
                    "vat_cents, fall FROM (" + zeilen +
                    ") GROUP BY typ, fall, CASE WHEN fall = '' THEN satz END, waehrung ORDER BY typ, fall, satz, "
                    "waehrung",
                    params);
}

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
  for (const auto& z : conn.query(sql, params)) {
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
      if (!r.payment_date.empty() || (r.gross_amount_cents && *r.gross_amount_cents == 0)) continue;
      r.offen_cents = r.gross_amount_cents;
    } else {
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
          if ((*s)[0].as_text() == "hand" && !(*s)[2].is_null()) hand_skonto = (*s)[2].as_int();
          if ((*s)[1].as_text() == "gezogen") gezogen = (*s)[3].as_int();
        }
      const bool zahlungen_da = gezahlt != 0 || auslage;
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
        r.offen_cents = faellig - bezahlt - gezogen;
        if (*r.offen_cents == 0) continue;
      }
    }
    r.overdue = !r.payment_due_date.empty() && r.payment_due_date.substr(0, 10) < heute;
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const OffeneRechnung& a, const OffeneRechnung& b) {
    if (a.payment_due_date.empty() != b.payment_due_date.empty()) return b.payment_due_date.empty();
    return a.payment_due_date < b.payment_due_date;
  });
  return out;
}

std::vector<db::Zeile> excluded_documents(db::Connection& conn) {
  return conn.query(
      "SELECT d.id, d.file_name, d.status, d.review_reasons, d.duplicate_of FROM dok_aktiv d WHERE d.status IN "
      "('NEEDS_REVIEW', 'FAILED') OR d.duplicate_of IS NOT NULL ORDER BY d.id");
}

std::string month_abbr(int monat) {
  static constexpr const char* NAMEN[] = {"Jan", "Feb", "Mär", "Apr", "Mai", "Jun",
                                          "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};
  return monat >= 1 && monat <= 12 ? NAMEN[monat - 1] : "";
}

std::vector<Monat> monthly_series(db::Connection& conn, int months, const std::optional<std::string>& heute_in) {
  const auto typen = typkatalog(conn);
  std::vector<db::Wert> params;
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
  int jahr = std::stoi(heute.substr(0, 4)), monat = std::stoi(heute.substr(5, 2));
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
  std::string sql = "SELECT DISTINCT " + std::string(WAEHRUNG) +
                    " FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id WHERE " + BETRIEBLICH_FILTER +
                    " AND COALESCE(e.document_type,'') NOT IN " + in_liste(ohne, params) + " AND (" + bedingung + ")";
  eingrenzen(sql, params, period, ab);
  std::vector<std::string> out;
  for (const auto& z : conn.query(sql, params)) out.push_back(z[0].as_text());
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    if ((a == "EUR") != (b == "EUR")) return a == "EUR";
    return a < b;
  });
  return out;
}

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
