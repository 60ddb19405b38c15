/*
 * Checks an extraction's amounts, rates, dates and currency and collects the findings in a report.
 * Differences are computed as decimals and turned into cents only to be compared with the line or
 * the total tolerance; an amount comparison is skipped when a value it needs is absent. The
 * findings gather in one list, a confirmed header may then lower some of them from warning to
 * info, and the status is taken last from what is still a warning.
 */
#include "fendrel/values/validation.hpp"
#include "fendrel/util/zeit.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace fendrel::validation {

using models::Date;
using models::ValidationIssue;
using util::Decimal;

namespace {

// An unreadable rate gives nullopt, and the VAT comparisons that need it are skipped.
std::optional<Decimal> rate_value(const std::string& rate) {
  try {
    return Decimal::parse(rate);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Net x rate / 100 in full precision.
Decimal expected_vat(const Decimal& net, const Decimal& rate) {
  // Raising the scale by two divides by 100 without rounding: 100.00 at 19 gives 1900.00 and then
  // 19.0000.
  const Decimal product = net * rate;
  return Decimal::from_parts(product.coefficient(), product.scale() + 2);
}

// Whether a difference exceeds the tolerance. Numbers too large for exact
// arithmetic cannot be checked and count as not adding up.
template <class F>
bool exceeds(F&& difference, int64_t tolerance) {
  // The difference is passed as a callable so that its own arithmetic runs inside this try;
  // computed by the caller, an exception would end the whole validation.
  try {
    const int64_t cents = cent_differenz(difference());
    return cents > tolerance || cents < -tolerance;
  } catch (const std::exception&) {
    return true;
  }
}

// An empty rate string counts as no rate.
bool non_empty(const std::optional<std::string>& rate) { return rate && !rate->empty(); }

ValidationIssue issue(std::string code, std::string field, std::string message,
                      std::optional<int64_t> position = std::nullopt, std::string severity = "warning") {
  ValidationIssue i;
  i.code = std::move(code);
  i.severity = std::move(severity);
  i.field = std::move(field);
  i.line_position = position;
  i.message = std::move(message);
  return i;
}

bool within(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Date heute() {
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets. The date is the local one,
  // not UTC.
  const std::tm local = util::lokal(std::time(nullptr));
  return Date{std::chrono::year(local.tm_year + 1900), std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
              std::chrono::day(static_cast<unsigned>(local.tm_mday))};
}

int64_t cent_differenz(const Decimal& differenz) {
  // Half a cent goes to the even neighbour: 0.005 counts as 0 cents and 0.015 as 2.
  return (differenz * Decimal(100)).to_int(util::Rounding::half_even);
}

models::ValidationReport validate_extraction(const models::Extraction& e, const config::ValidationConfig& settings,
                                             std::optional<Date> today, bool kopf_bestaetigt) {
  const Date now = today.value_or(heute());
  const int64_t line_tol = settings.line_tolerance_cents();
  const int64_t total_tol = settings.total_tolerance_cents();
  const auto& known = settings.known_vat_rates();

  // A bank statement's amounts are not a calculation.
  const bool bank = e.document_type == models::DocumentType::BANK_DOCUMENT;
  // Blanking the values here switches off the amount and rate checks below for a bank document,
  // while its dates and currency are still checked.
  const std::optional<Decimal> net = bank ? std::nullopt : e.net_amount;
  const std::optional<Decimal> vat = bank ? std::nullopt : e.vat_amount;
  const std::optional<Decimal> gross = bank ? std::nullopt : e.gross_amount;
  const std::optional<std::string> rate = bank ? std::nullopt : e.vat_rate;
  // Static, so that the reference below has a lasting empty list to bind to.
  static const std::vector<models::LineItem> no_items;
  const std::vector<models::LineItem>& items = bank ? no_items : e.line_items;

  std::vector<ValidationIssue> issues;

  // 100.00 + 19.00 against 119.02 differs by -2 cents, which is a finding only if the tolerance is
  // below 2.
  if (net && vat && gross && exceeds([&] { return *net + *vat - *gross; }, total_tol)) {
    issues.push_back(issue("TOTALS_MISMATCH", "gross_amount",
                           "Netto + USt ≠ Brutto (" + net->to_string() + " + " + vat->to_string() + " ≠ " +
                               gross->to_string() + ")"));
  }

  // Applies only without line items; with items the header VAT may combine several rates, and the
  // line checks take over.
  if (net && vat && non_empty(rate) && items.empty()) {
    if (auto r = rate_value(*rate); r && exceeds([&] { return expected_vat(*net, *r) - *vat; }, total_tol)) {
      issues.push_back(issue("VAT_MISMATCH", "vat_amount",
                             "USt " + vat->to_string() + " passt nicht zu Netto " + net->to_string() + " × " +
                                 *rate + "%"));
    }
  }

  {
    std::vector<std::string> rates;
    if (non_empty(rate)) rates.push_back(*rate);
    for (const auto& item : items) {
      if (non_empty(item.vat_rate)) rates.push_back(*item.vat_rate);
    }
    std::set<std::string> seen;
    for (const auto& r : rates) {
      // Rates are compared as text, and an unknown one is reported once however many lines carry
      // it. nachlese_hinweis cuts the value out of this message after its last colon.
      if (!seen.insert(r).second || within(known, r)) continue;
      issues.push_back(issue("UNKNOWN_VAT_RATE", "vat_rate", "Unbekannter USt-Satz: " + r + "%"));
    }
  }

  for (const auto& item : items) {
    const std::string pos = std::to_string(item.position);
    if (item.net_amount && non_empty(item.vat_rate) && item.vat_amount) {
      if (auto r = rate_value(*item.vat_rate);
          r && exceeds([&] { return expected_vat(*item.net_amount, *r) - *item.vat_amount; }, line_tol)) {
        issues.push_back(issue("LINE_VAT_MISMATCH", "vat_amount", "Position " + pos + ": USt passt nicht zu Netto × Satz",
                               item.position));
      }
    }
    // Independent of the check above, so one line can give two findings.
    if (item.net_amount && item.vat_amount && item.gross_amount &&
        exceeds([&] { return *item.net_amount + *item.vat_amount - *item.gross_amount; }, line_tol)) {
      issues.push_back(
          issue("LINE_TOTALS_MISMATCH", "gross_amount", "Position " + pos + ": Netto + USt ≠ Brutto", item.position));
    }
  }

  auto all_have = [&](auto member) {
    return std::all_of(items.begin(), items.end(), [&](const models::LineItem& i) { return (i.*member).has_value(); });
  };
  // Dereferences without a test, so all_have must be true first; the order of the conditions below
  // ensures that. A sum with a missing line would also differ for no real reason.
  auto sum_of = [&](auto member) {
    Decimal sum;
    for (const auto& i : items) sum += *(i.*member);
    return sum;
  };
  if (!items.empty() && net && all_have(&models::LineItem::net_amount) &&
      exceeds([&] { return sum_of(&models::LineItem::net_amount) - *net; }, total_tol)) {
    issues.push_back(issue("LINES_NET_SUM_MISMATCH", "net_amount", "Summe der Positions-Nettobeträge ≠ Kopf-Netto"));
  }
  if (!items.empty() && vat && all_have(&models::LineItem::vat_amount) &&
      exceeds([&] { return sum_of(&models::LineItem::vat_amount) - *vat; }, total_tol)) {
    issues.push_back(issue("LINES_VAT_SUM_MISMATCH", "vat_amount", "Summe der Positions-USt ≠ Kopf-USt"));
  }

  {
    std::set<std::string> line_rates;
    for (const auto& item : items) {
      if (non_empty(item.vat_rate)) line_rates.insert(*item.vat_rate);
    }
    // Given as info, so it does not turn the status into WARNING.
    if (line_rates.size() >= 2 && non_empty(rate)) {
      issues.push_back(issue("HEADER_RATE_ON_MULTI_RATE", "vat_rate",
                             "Dokument hat mehrere USt-Sätze, Kopf-Satz sollte leer sein", std::nullopt, "info"));
    }
  }

  if (e.document_date) {
    const auto date = std::chrono::sys_days(*e.document_date);
    // One day of slack: if today is 10 March, 11 March passes and 12 March is reported.
    if (date > std::chrono::sys_days(now) + std::chrono::days(1)) {
      issues.push_back(issue("DATE_IN_FUTURE", "document_date",
                             "Dokumentdatum liegt in der Zukunft: " + models::iso_date(*e.document_date)));
    }
    const auto& min = settings.min_date();
    const Date min_date{std::chrono::year(min.jahr), std::chrono::month(static_cast<unsigned>(min.monat)),
                        std::chrono::day(static_cast<unsigned>(min.tag))};
    // The minimum date itself is accepted.
    if (*e.document_date < min_date) {
      issues.push_back(issue("DATE_TOO_OLD", "document_date",
                             "Dokumentdatum vor " + models::iso_date(min_date) + ": " +
                                 models::iso_date(*e.document_date)));
    }
  }
  if (e.payment_due_date && e.document_date && *e.payment_due_date < *e.document_date) {
    issues.push_back(issue("DUE_BEFORE_DOCUMENT_DATE", "payment_due_date", "Fälligkeit liegt vor dem Rechnungsdatum"));
  }
  if (!within(settings.currencies(), e.currency)) {
    issues.push_back(issue("UNKNOWN_CURRENCY", "currency", "Währung nicht in der Allowlist: " + e.currency));
  }
  // Tests for the text INVOICE anywhere in the type's value, so types that merely contain it are
  // covered too.
  if (std::string_view(e.document_type.value()).find("INVOICE") != std::string_view::npos && !gross) {
    issues.push_back(issue("MISSING_AMOUNTS", "gross_amount", "Rechnung ohne erkannten Bruttobetrag"));
  }

  // Amounts a person saved by hand that add up decide over the line items.
  if (kopf_bestaetigt && net && vat && gross && !exceeds([&] { return *net + *vat - *gross; }, total_tol)) {
    // An unknown rate on a line is lowered only if the header rate is empty or known. If the
    // header rate itself is unknown, the finding stays a warning.
    const bool header_rate_known = !non_empty(rate) || within(known, *rate);
    for (auto& i : issues) {
      if (i.severity != "warning") continue;
      if (i.code == "LINE_VAT_MISMATCH" || i.code == "LINE_TOTALS_MISMATCH" || i.code == "LINES_NET_SUM_MISMATCH" ||
          i.code == "LINES_VAT_SUM_MISMATCH" || (i.code == "UNKNOWN_VAT_RATE" && header_rate_known)) {
        // The finding stays in the report with its message; hinweise and betraege_falsch then pass
        // over it.
        i.severity = "info";
      }
    }
  }

  models::ValidationReport report;
  // Must follow the lowering above, or a report left with info findings alone would still get
  // WARNING.
  const bool warning =
      std::any_of(issues.begin(), issues.end(), [](const ValidationIssue& i) { return i.severity == "warning"; });
  report.status = warning ? "WARNING" : "OK";
  report.issues = std::move(issues);
  return report;
}

}  // namespace fendrel::validation
