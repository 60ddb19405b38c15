#pragma once
// German money and date texts and the Markdown table writer, shared by the
// reports, the archive and the command line. Report files stay German
// whatever the interface language.
#include <cstdint>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/values/betragstext.hpp"

namespace fendrel::reports {

// "-1.234,56 €": the whole units grouped by ".", a decimal comma, two
// decimals, a blank and the currency's symbol (the code itself for unknown
// currencies); empty for no amount.
std::string fmt_cents(std::optional<std::int64_t> cents, std::string_view currency = "EUR");

// "2026-08-15" → "15.08.2026"; empty stays empty; anything that does not
// split into three parts at "-" is returned unchanged.
std::string fmt_date(std::string_view text);

// A GFM table: header line, separator ("---", or "---:" for the columns in
// `rechts`, numbered from 0), one line per row; "|" in a cell is escaped and
// a line break in a cell becomes a blank, so a cell never ends its row.
// No final line feed.
std::string table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                  const std::set<std::size_t>& rechts = {});

// Datum, Nummer, Lieferant/Kunde, Netto, USt, Brutto, Bezahlt, Datei over
// rows of `documents_of_type`; the party is `partei` (supplier or customer),
// else the supplier, else the customer. A document without payment date is
// paid on the date `bezahlt` gives it (see bezahlt_am), else "offen".
std::string document_table(const std::vector<db::Zeile>& rows, std::string_view partei = "supplier",
                           const std::map<std::int64_t, std::string>& bezahlt = {});

// "Berechnet aus:" and one line per document, or "_Keine Dokumente._".
std::string sources_footer(const std::vector<db::Zeile>& rows);

using betragstext::currency_sums;

}  // namespace fendrel::reports
