// The verb `review`: the documents that need a person's review.
#include <string>
#include <vector>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/reports/markdown.hpp"
#include "fendrel/values/pruefgruende.hpp"


namespace fendrel::cli {

namespace {

// Lists the documents with the status NEEDS_REVIEW, as JSON rows or as a table. For the table,
// stored codes are turned into readable text row by row: reasons from a JSON array, the type by a
// database lookup, the amount from cents.
int review_ausfuehren() {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  db::Filter filter;
  filter.status = "NEEDS_REVIEW";
  auto rows = db::list_documents(conn, filter);
  // JSON callers get the rows with their stored codes, and an empty array when there are none.
  if (state().json) {
    util::Json liste = util::Json::array();
    for (const auto& r : rows) liste.push_back(zeile_json(r));
    emit_json(liste);
    return EXIT_OK;
  }
  // An empty list is good news here, so it returns EXIT_OK and not EXIT_NOTHING.
  if (rows.empty()) {
    zeile("Keine Dokumente zur Prüfung. ✓");
    return EXIT_OK;
  }
  std::vector<std::vector<std::string>> tab;
  // A column missing from the row reads as empty text, so the table can be built without a check
  // at each cell.
  auto feld = [](const db::Zeile& r, const char* n) { return r.has(n) ? r[n].as_text() : std::string(); };
  for (const auto& r : rows) {
    // Reasons and type as a person reads them, not as stored.
    std::string gruende;
    try {
      // Empty text is read as an empty array, because parsing it as it is would fail and land in
      // the handler below.
      auto j = util::Json::parse(feld(r, "review_reasons").empty() ? "[]" : feld(r, "review_reasons"));
      std::vector<std::string> codes;
      for (const auto& g : j) codes.push_back(g.get<std::string>());
      gruende = pruefgruende::als_text(codes);
    } catch (const std::exception&) {
      // If the text is no JSON or holds something other than strings, it is shown as stored, and
      // the document stays in the list.
      gruende = feld(r, "review_reasons");
    }
    auto typ = feld(r, "document_type");
    if (!typ.empty()) typ = belegtypen::name_fuer(conn, typ);
    std::string brutto;
    // Without an amount the cell stays empty, which differs from a true zero. An amount without a
    // currency is shown as EUR.
    if (r.has("gross_amount_cents") && !r["gross_amount_cents"].is_null()) {
      auto waehrung = feld(r, "currency");
      brutto = reports::fmt_cents(r["gross_amount_cents"].as_int(), waehrung.empty() ? "EUR" : waehrung);
    }
    tab.push_back({feld(r, "id"), feld(r, "file_name"), typ, feld(r, "document_date"), brutto,
                   gruende});
  }
  tabelle(plural(static_cast<std::int64_t>(rows.size()), "Dokument", "Dokumente") + " zur Prüfung",
          {"ID", "Datei", "Typ", "Datum", "Brutto", "Gründe"}, tab);
  zeile("Details:  fendrel show <ID>   ·   Korrigieren:  fendrel correct <ID>");
  return EXIT_OK;
}

}  // namespace

void verb_review(CLI::App& app, int& rc) {
  auto* sc = app.add_subcommand("review", "Dokumente auflisten, die manuelle Prüfung brauchen.");
  sc->callback([&rc] { rc = review_ausfuehren(); });
}

}  // namespace fendrel::cli
