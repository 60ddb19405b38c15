/*
 * Turns the findings of a validation report into hints, using one constant table from finding code
 * to kind and one fixed list for the order of output. A finding passes through art_von, which
 * gives an empty string for an unlisted code; warnings of a known kind then become a hint or are
 * counted. The text for a second reading is built separately, from a fixed instruction and the
 * rate values cut out of the finding messages.
 */
#include "fendrel/values/pruefhinweise.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "fendrel/util/text.hpp"

namespace fendrel::pruefhinweise {

namespace {

const std::map<std::string, std::string>& arten() {
  static const std::map<std::string, std::string> table = {
      {"TOTALS_MISMATCH", "betraege"},
      {"VAT_MISMATCH", "betraege"},
      {"UNKNOWN_VAT_RATE", "betraege"},
      {"LINE_VAT_MISMATCH", "betraege"},
      {"LINE_TOTALS_MISMATCH", "betraege"},
      {"LINES_NET_SUM_MISMATCH", "betraege"},
      {"LINES_VAT_SUM_MISMATCH", "betraege"},
      {"DATE_IN_FUTURE", "datum"},
      {"DATE_TOO_OLD", "datum"},
      {"DUE_BEFORE_DOCUMENT_DATE", "datum"},
      {"UNKNOWN_CURRENCY", "waehrung"},
      {"MISSING_AMOUNTS", "betrag_fehlt"},
  };
  return table;
}

// hinweise walks this list to build its result, so a kind that stands in arten() but not here
// would be dropped without notice.
constexpr std::array<const char*, 4> REIHENFOLGE = {"betraege", "betrag_fehlt", "datum", "waehrung"};

}  // namespace

std::string art_von(const std::string& code) {
  auto it = arten().find(code);
  return it == arten().end() ? std::string() : it->second;
}

std::vector<Hinweis> hinweise(const std::vector<models::ValidationIssue>& issues) {
  std::map<std::string, std::string> feld_je_art;
  for (const auto& issue : issues) {
    // A finding lowered to info gives no hint.
    if (issue.severity != "warning") continue;
    const std::string art = art_von(issue.code);
    // The first finding of a kind decides its field. With DATE_IN_FUTURE on document_date followed
    // by DUE_BEFORE_DOCUMENT_DATE on payment_due_date, the one datum hint names document_date.
    if (art.empty() || feld_je_art.count(art)) continue;
    std::string feld;
    if (art == "datum") {
      // A due date before the document date is corrected at the due date.
      feld = issue.field.value_or("document_date");
    } else if (art == "waehrung") {
      feld = "currency";
    } else {
      feld = "gross_amount";
    }
    feld_je_art[art] = feld;
  }
  std::vector<Hinweis> out;
  for (const char* art : REIHENFOLGE) {
    if (auto it = feld_je_art.find(art); it != feld_je_art.end()) out.push_back({art, it->second});
  }
  return out;
}

int betraege_falsch(const models::ValidationReport& report) {
  return static_cast<int>(std::count_if(report.issues.begin(), report.issues.end(), [](const auto& i) {
    return i.severity == "warning" && art_von(i.code) == "betraege";
  }));
}

std::string nachlese_hinweis(const models::ValidationReport& report) {
  std::string text =
      "IMPORTANT: A previous reading of this document did not add up (net + VAT did not equal gross, or line items "
      "did not match the totals).\n"
      "Read the amounts again carefully:\n"
      "- A VAT rate is a percentage printed next to a rate label (e.g. 19%, 5%), never a VAT amount from a VAT "
      "analysis table.\n"
      "- In a VAT table with several rates, the header net, VAT and gross are the TOTAL row, not the row of one "
      "rate.\n"
      "- Every printed line item counts, including small ones such as a bag; use the line total, not the unit "
      "price.";
  // Only the values wrongly read as rates go to the model, never a finding's text.
  std::set<std::string> werte;
  for (const auto& issue : report.issues) {
    if (issue.code != "UNKNOWN_VAT_RATE") continue;
    // The value is what follows the last colon, so "Unbekannter USt-Satz: 21%" gives "21%"; a
    // message without a colon is taken whole. The wording of that message and this cut must stay
    // in step.
    const auto colon = issue.message.rfind(':');
    werte.insert(util::strip(colon == std::string::npos ? issue.message : issue.message.substr(colon + 1)));
  }
  if (!werte.empty()) {
    std::string joined;
    for (const auto& w : werte) {
      if (!joined.empty()) joined += ", ";
      joined += w;
    }
    text += "\n- These values were wrongly read as VAT rates: " + joined + ".";
  }
  return text;
}

}  // namespace fendrel::pruefhinweise
