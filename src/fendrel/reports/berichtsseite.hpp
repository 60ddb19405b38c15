#pragma once
// The reports page: the list of report files in their groups with card and
// month figures, a report's content with its header sums and category bars,
// generating and rebuilding, the EÜR view and its reconciliation line.
// Amounts are integer cents.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/euer_geschaeft.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::berichtsseite {

using HtmlVon = std::function<std::string(const std::string& markdown)>;

// "Letzter Monat", "Dieser Monat", "Letztes Quartal", "Dieses Jahr" relative to `heute` (ISO).
util::Json schnellzeitraeume(const std::optional<std::string>& heute = {});
// Without a connection the month and card figures are left out.
// `uebergaben`: the handed-over months, as berichtsdaten::Uebergaben.
util::Json liste(const config::Settings& settings, db::Connection* conn,
                 const std::map<std::string, util::Json>& uebergaben = {});
// The path of an existing file inside the reports folder (links and ".."
// resolved first), or nothing.
std::optional<std::filesystem::path> pfad_von(const config::Settings& settings, const std::string& name);
// The content object, or nothing when the report does not exist. A file
// written before the currency sections is rebuilt first.
std::optional<util::Json> lesen(db::Connection& conn, const config::Settings& settings, const std::string& name,
                                const HtmlVon& html_von);
// The finished sentence; a period that is no period throws ZeitraumFehler.
std::string erzeugen(db::Connection& conn, const config::Settings& settings, const std::string& zeitraum = "");
// The name of the file written, or nothing for a name that is no report.
std::optional<std::string> neu_bauen(db::Connection& conn, const config::Settings& settings, const std::string& name);

// The EÜR figures count the business `wahl` (geschaeft::waehlen) under its
// tax status.
util::Json einnahmen_ausgaben(db::Connection& conn, std::optional<int> jahr, const config::Settings& settings,
                              const geschaeft::Auswahl& wahl);
// The EÜR of exactly that year: its blocks, sums, monthly figures, open
// invoices and sentences.
util::Json euer_jahr(db::Connection& conn, int jahr, const config::Settings& settings,
                     const geschaeft::Auswahl& wahl);
util::Json euer_abgleich(db::Connection& conn, int jahr, const config::Settings& settings,
                         const geschaeft::Auswahl& wahl);
// One EÜR line of a year with the documents, bookings, cash-book movements
// and assets behind it, each with the cents it adds to the line; `zeile` is
// null when the year has no such line.
util::Json euer_dahinter(db::Connection& conn, int jahr, const std::string& schluessel,
                         const config::Settings& settings, const geschaeft::Auswahl& wahl);

}  // namespace fendrel::berichtsseite
