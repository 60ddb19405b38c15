// The start page in one answer: tax-status hints, figures, deadlines, the
// monthly history, recent items, balances, the small-business widget, the
// review list and the state of the last job; and dismissing a deadline.
#include <algorithm>
#include <cmath>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/profil.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/filing/erfassung.hpp"
#include "fendrel/finance/dauerposten.hpp"
#include "fendrel/finance/steuerstatus.hpp"
#include "fendrel/finance/zahlungsposten.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/web/api.hpp"

namespace fendrel::web {

namespace {

using util::Json;

// Indexed by month minus one: "2025-03" reads index 2, "Mär".
const char* const MONATSKUERZEL[] = {"Jan", "Feb", "Mär", "Apr", "Mai", "Jun",
                                     "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};

// A ready SQL list, pasted after IN in the query texts. Everything that sums expenses uses it, so
// the totals and the monthly history agree on what an expense is.
const std::string AUSGABETYPEN = "('INCOMING_INVOICE', 'RECEIPT', 'EXPENSE')";

// Documents that count: business, processed, no duplicates, within the capture boundary.
std::string basis(const std::optional<std::string>& ab, std::vector<db::Wert>& p) {
  // Returns a condition and appends the matching value to p in the same step, so text and
  // parameters stay in line. Callers must name the extractions table e, and must add parameters of
  // their own only after this call if their placeholders follow. Undated documents pass the
  // boundary.
  std::string s = zahlungsposten::betrieblich_filter();
  if (ab) {
    s += " AND (e.document_date IS NULL OR e.document_date >= ?)";
    p.emplace_back(*ab);
  }
  return s;
}

// Computes the figures in separate queries with different scopes: the status counts, the sums per
// currency, the open invoices and the workflow counts do not cover the same set of documents.
Json zahlen(db::Connection& conn, const config::Settings& settings, const std::optional<std::string>& ab) {
  // When false, the VAT fields are left out of the answer altogether and not sent as zero.
  const bool ust = profil::ust_rechnen(settings);
  // Preset so that a status without documents still appears as 0; the query returns rows only for
  // those that occur.
  Json stand = {{"PENDING", 0}, {"PROCESSED", 0}, {"NEEDS_REVIEW", 0}, {"FAILED", 0}};
  std::int64_t total = 0;
  {
    std::vector<db::Wert> p;
    // The LEFT JOIN keeps documents that have no extraction yet. Their date is NULL, so the
    // boundary lets them through and they are counted. The filter from basis is not applied here,
    // so the total can exceed the number of documents behind the sums.
    std::string sql = "SELECT d.status, COUNT(*) FROM dok_aktiv d LEFT JOIN extractions e ON e.document_id = d.id";
    if (ab) {
      sql += " WHERE (e.document_date IS NULL OR e.document_date >= ?)";
      p.emplace_back(*ab);
    }
    for (const auto& z : conn.query(sql + " GROUP BY d.status", p)) {
      stand[z[0].as_text()] = z[1].as_int();
      total += z[1].as_int();
    }
  }
  stand["TOTAL"] = total;

  std::vector<db::Wert> p;
  // Fills p as a side effect and therefore has to come before the query that uses it.
  const auto b = basis(ab, p);
  Json waehrungen = Json::array();
  // Stands in when there is no EUR row, so the headline figures become 0 and do not go missing.
  Json eur = {{"einnahmen", 0}, {"ausgaben", 0}, {"ust_aus", 0}, {"ust_ein", 0}};
  // One row per currency, with a missing currency counted as EUR. Each CASE adds 0 for types
  // outside its group, so a document goes into income, into expenses or into neither.
  for (const auto& z : conn.query(
           "SELECT COALESCE(e.currency, 'EUR'), "
           "SUM(CASE WHEN e.document_type = 'OUTGOING_INVOICE' THEN COALESCE(e.gross_amount_cents, 0) ELSE 0 END), "
           "SUM(CASE WHEN e.document_type IN " + AUSGABETYPEN + " THEN COALESCE(e.gross_amount_cents, 0) ELSE 0 END), "
           "SUM(CASE WHEN e.document_type = 'OUTGOING_INVOICE' THEN COALESCE(e.vat_amount_cents, 0) ELSE 0 END), "
           "SUM(CASE WHEN e.document_type IN " + AUSGABETYPEN + " THEN COALESCE(e.vat_amount_cents, 0) ELSE 0 END) "
           "FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id WHERE " + b +
           " GROUP BY 1 ORDER BY 1",
           p)) {
    Json w = {{"waehrung", z[0].as_text()}, {"einnahmen", z[1].as_int()}, {"ausgaben", z[2].as_int()}};
    if (ust) {
      w["ust_aus"] = z[3].as_int();
      w["ust_ein"] = z[4].as_int();
    }
    // Copied before w is moved into the list on the next line; the other way round, eur would
    // receive an emptied value.
    if (z[0].as_text() == "EUR") eur = w;
    waehrungen.push_back(std::move(w));
  }

  // Open invoices: gross minus what payment shares, whole bank lines and
  // linked cash-book income explain, dormant ones left out.
  Json offene_w = Json::object();
  // The count runs over all currencies, the sum over EUR only: two EUR invoices with 10000 and
  // 5000 cents open and one in USD give a count of 3 and a sum of 15000.
  std::int64_t offen_anzahl = 0, offen_eur = 0;
  const auto schalter = zahlungsposten::schalter(conn, &settings);
  // Without bank data the open figures stay at 0 and the currency list stays empty.
  if (zahlungsposten::bank_da(conn)) {
    // A parameter list of its own, since p belongs to the statement above.
    std::vector<db::Wert> q;
    const auto b2 = basis(ab, q);
    // The inner query works out the rest per document, the outer one sums it per currency. An
    // invoice over 11900 cents with 10000 paid leaves 1900. An overpaid one has a negative rest
    // and is dropped, so it does not lower the sum for others. ABS lets negative gross amounts
    // count by size. Cash invoices and those marked PAID or DONE are left out, as are those
    // without a gross amount.
    for (const auto& z : conn.query(
             "SELECT COALESCE(e.currency, 'EUR'), COUNT(*), SUM(rest) FROM (SELECT e.currency, "
             "ABS(e.gross_amount_cents) - " + zahlungsposten::schon_gezahlt_sql(schalter) +
             " AS rest FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id WHERE " + b2 +
             " AND e.document_type IN ('OUTGOING_INVOICE', 'INCOMING_INVOICE') AND e.gross_amount_cents IS NOT NULL "
             "AND e.ruhend_seit IS NULL AND COALESCE(e.zahlungsart, '') != 'bar' "
             "AND COALESCE(d.workflow_status, '') NOT IN ('PAID', 'DONE')) e WHERE rest > 0 GROUP BY 1 ORDER BY 1",
             q)) {
      offen_anzahl += z[1].as_int();
      offene_w[z[0].as_text()] = z[2].as_int();
      if (z[0].as_text() == "EUR") offen_eur = z[2].as_int();
    }
  }
  Json offene_waehrungen = Json::array();
  for (const auto& [k, v] : offene_w.items()) offene_waehrungen.push_back({{"waehrung", k}, {"betrag", v}});

  Json bearbeitung = Json::object();
  // Counts all active documents that have a workflow status, regardless of the capture boundary.
  for (const auto& z : conn.query("SELECT workflow_status, COUNT(*) FROM dok_aktiv WHERE workflow_status IS NOT NULL "
                                  "GROUP BY 1 ORDER BY 1"))
    bearbeitung[z[0].as_text()] = z[1].as_int();

  Json out = {{"stand", stand}, {"einnahmen", eur.value("einnahmen", Json(0))}, {"ausgaben", eur.value("ausgaben", Json(0))}};
  if (ust) {
    out["ust_aus"] = eur.value("ust_aus", Json(0));
    out["ust_ein"] = eur.value("ust_ein", Json(0));
  }
  out["offene_rechnungen"] = offen_anzahl;
  out["offene_summe"] = offen_eur;
  out["waehrungen"] = waehrungen;
  out["offene_waehrungen"] = offene_waehrungen;
  out["bearbeitung"] = bearbeitung;
  return out;
}

// Also used after a deadline is dismissed, so both routes deliver the same shape.
Json fristen(db::Connection& conn, const std::optional<std::string>& ab) {
  Json out = Json::array();
  // Deadlines of the next 30 days and everything overdue.
  const auto bis = dauerposten::iso_aus_tagen(dauerposten::tage(util::heute_iso()) + 30);
  for (const auto& r : db::list_reminders(conn, bis, false, ab)) {
    // Negative once the date has passed: -1 is overdue, while 0, due today, is not.
    const auto tage = r["days_left"].as_int();
    // The supplier comes first, the customer only when the supplier is empty; with both empty the
    // party is an empty string.
    const auto partei = r["supplier"].as_text().empty() ? r["customer"].as_text() : r["supplier"].as_text();
    // A missing gross amount stays null, so the page can tell it from 0; a missing currency
    // becomes EUR.
    out.push_back({{"id", r["id"].as_int()},
                   {"beleg", r["document_id"].as_int()},
                   {"datei", r["file_name"].as_text()},
                   {"faellig", r["due_date"].as_text()},
                   {"tage", tage},
                   {"ueberfaellig", tage < 0},
                   {"art", r["kind"].as_text()},
                   {"notiz", r["note"].as_text()},
                   {"partei", partei},
                   {"nummer", r["invoice_number"].as_text()},
                   {"brutto", r["gross_amount_cents"].is_null() ? Json(nullptr) : Json(r["gross_amount_cents"].as_int())},
                   {"waehrung", r["currency"].is_null() ? "EUR" : r["currency"].as_text()}});
  }
  return out;
}

// Income and expenses in EUR for the twelve months ending with the current one. Other currencies
// are left out, since the amounts could not be added up.
Json monate(db::Connection& conn, const std::optional<std::string>& ab) {
  std::vector<db::Wert> p;
  const auto b = basis(ab, p);
  // Looks for any dated document at all, without the filter from basis. With none the history is
  // empty; otherwise twelve entries follow, even if all are 0.
  if (conn.scalar("SELECT 1 FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id WHERE e.document_date IS NOT "
                  "NULL LIMIT 1")
          .is_null())
    return Json::array();
  const auto heute = util::heute_iso();
  // Relies on the form YYYY-MM-DD: four characters for the year, two from position 5 for the
  // month.
  int j = std::stoi(heute.substr(0, 4)), m = std::stoi(heute.substr(5, 2));
  std::vector<std::string> liste;
  // Counts backwards and inserts at the front, so the list ends up in ascending order: in March
  // 2025 it runs from 2024-04 to 2025-03.
  for (int i = 0; i < 12; ++i) {
    // Seven characters for "2025-03" and the closing zero.
    char t[8];
    std::snprintf(t, sizeof t, "%04d-%02d", j, m);
    liste.insert(liste.begin(), t);
    // Steps from January to December of the year before.
    if (--m == 0) m = 12, --j;
  }
  // Added after basis has put its value into p, because this placeholder comes last in the
  // statement. ISO dates sort as text, so "2024-04-01" works as the lower bound. Undated
  // documents, which basis admits, fail this comparison.
  p.emplace_back(liste.front() + "-01");
  // Keyed by "YYYY-MM". Months without documents read as a pair of zeros below. The query has no
  // upper bound, but a document dated next month is not shown, since only the months in liste are
  // read.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> je;
  for (const auto& z : conn.query(
           "SELECT substr(e.document_date, 1, 7), "
           "SUM(CASE WHEN e.document_type = 'OUTGOING_INVOICE' THEN COALESCE(e.gross_amount_cents, 0) ELSE 0 END), "
           "SUM(CASE WHEN e.document_type IN " + AUSGABETYPEN + " THEN COALESCE(e.gross_amount_cents, 0) ELSE 0 END) "
           "FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id WHERE " + b +
           " AND COALESCE(e.currency, 'EUR') = 'EUR' AND e.document_date >= ? GROUP BY 1",
           p))
    je[z[0].as_text()] = {z[1].as_int(), z[2].as_int()};
  Json out = Json::array();
  for (const auto& monat : liste)
    out.push_back({{"monat", monat},
                   {"label", MONATSKUERZEL[std::stoi(monat.substr(5, 2)) - 1]},
                   {"ein", je[monat].first},
                   {"aus", je[monat].second},
                   {"laufend", monat == heute.substr(0, 7)}});
  return out;
}

}  // namespace

// Reads everything afresh on each call. The capture boundary goes to the figures, the deadlines
// and the monthly history; the recent items and the review list are queried without it.
Json uebersicht(db::Connection& conn, const config::Settings& settings) {
  const auto ab = erfassung::grenze(conn, settings);
  const auto heute = util::heute_iso();
  const int jahr = std::stoi(heute.substr(0, 4));

  Json zuletzt = Json::array();
  // The id settles ties between documents processed at the same moment, so the order stays stable.
  for (const auto& z : conn.query("SELECT id, file_name, status FROM dok_aktiv WHERE processed_at IS NOT NULL "
                                  "ORDER BY processed_at DESC, id DESC LIMIT 6"))
    zuletzt.push_back({{"id", z[0].as_int()}, {"datei", z[1].as_text()}, {"status", z[2].as_text()}});

  Json konten = Json::array();
  for (const auto& k : dauerposten::kontostaende(conn, {}))
    konten.push_back({{"konto_id", k["konto_id"]},
                      {"bezeichnung", k["bezeichnung"]},
                      {"iban", k["iban"]},
                      {"saldo", k["saldo"]},
                      {"datum", k["datum"]}});

  // Stays null unless the tax status is "kleinunternehmer" and a limit is known for the year
  // asked; the page then has no widget data.
  Json klein = nullptr;
  if (settings.profil.steuerstatus() == "kleinunternehmer")
    if (auto g = steuerstatus::vorjahresgrenze(jahr + 1)) {
      std::int64_t umsatz = 0;
      for (const auto& z : zahlungsposten::einnahmen_verlauf(conn, jahr)) umsatz += z.netto_cents();
      klein = {{"jahr", jahr}, {"umsatz", umsatz}, {"grenze", *g}};
    }

  Json pruef = Json::array();
  // Documents without an extraction are kept through the LEFT JOIN. NULLIF turns an empty supplier
  // into NULL so that COALESCE moves on to the customer. The first sort key is 0 for dated and 1
  // for undated rows, which puts the undated last.
  for (const auto& z : conn.query(
           "SELECT d.id, d.file_name, COALESCE(e.document_type, ''), COALESCE(NULLIF(e.supplier, ''), "
           "NULLIF(e.customer, ''), ''), e.gross_amount_cents, COALESCE(e.currency, 'EUR'), d.review_reasons "
           "FROM dok_aktiv d LEFT JOIN extractions e ON e.document_id = d.id WHERE d.status = 'NEEDS_REVIEW' "
           "ORDER BY e.document_date IS NULL, e.document_date DESC, d.id DESC LIMIT 8"))
    pruef.push_back({{"id", z[0].as_int()},
                     {"datei", z[1].as_text()},
                     {"typ", z[2].as_text()},
                     {"partei", z[3].as_text()},
                     {"brutto", z[4].is_null() ? Json(nullptr) : Json(z[4].as_int())},
                     {"waehrung", z[5].as_text()},
                     {"gruende", z[6].as_text()}});

  Json letzter = nullptr;
  // With no job recorded yet the field stays null.
  if (auto z = conn.query_one("SELECT id, kind, trigger, started_at, finished_at, status, summary FROM jobs "
                              "ORDER BY id DESC LIMIT 1"))
    letzter = db::als_json(*z);

  return {{"erfasst_ab", ab.value_or("")},
          {"steuerstatus_fehlt", profil::steuerstatus_fehlt(settings)},
          {"steuergrenzen", steuerstatus::fuer_anzeige(conn, settings, heute)},
          {"zahlen", zahlen(conn, settings, ab)},
          {"fristen", fristen(conn, ab)},
          {"monate", monate(conn, ab)},
          {"zuletzt", zuletzt},
          {"kontostaende", konten},
          {"kleinunternehmer", klein},
          {"pruefliste", pruef},
          {"letzter_lauf", letzter},
          {"dauerbetrieb",
           {{"an", settings.scheduler.enabled()},
            {"takt", settings.scheduler.process_interval_minutes()},
            {"backup", settings.scheduler.backup_time()}}}};
}

void uebersicht_routen(Api& api) {
  api.get("/uebersicht", [&api](Request&) {
    auto s = api.belege_conn();
    return Response::json(uebersicht(s.conn, s.settings));
  });
  api.post("/uebersicht/frist/{reminder_id}/erledigt", [&api](Request& req) {
    const auto id = ganzzahl(req, "reminder_id");
    auto s = api.belege_conn();
    // Has to precede the reading of the list below, so that the answer reflects the dismissal.
    db::dismiss_reminder(s.conn, id);
    // Returns the whole list under the same boundary as the start page, so the page can replace
    // its block without loading everything again.
    return Response::json({{"fristen", fristen(s.conn, erfassung::grenze(s.conn, s.settings))}});
  });
}

}  // namespace fendrel::web
