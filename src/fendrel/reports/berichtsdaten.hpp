#pragma once
// The figures of one report as fields for the reports page (key figures,
// bars, filterable lists), counting exactly what the report file counts:
// the standard reports from the capture boundary on, month and period
// reports without it. Amounts are integer cents in EUR.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/euer_geschaeft.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::berichtsdaten {

// The sentence of a stored review reason, or the code itself.
using Grundsatz = std::function<std::string(const std::string& code)>;

struct Art {
  std::string art;  // uebersicht, belege, umsatzsteuer, offen, monat, datei
  std::optional<std::string> schluessel, zeitraum;
};
Art art_von(const std::string& name);

// Every month handed over to the accountant ("YYYY-MM") with `am` (ISO
// date) and `an` (recipient) of its latest hand-over. The hand-over log
// belongs to the monthly package, so the caller reads it.
using Uebergaben = std::map<std::string, util::Json>;

// The figures object; a parameter period counts only as a year or quarter.
// The VAT report counts the business `wahl` under its tax status.
std::optional<util::Json> daten(db::Connection& conn, const config::Settings& settings, const std::string& name,
                                const std::optional<std::string>& zeitraum,
                                const std::optional<std::string>& heute = {}, const Grundsatz& grundsatz = {},
                                const Uebergaben& uebergaben = {}, const geschaeft::Auswahl& wahl = {});

}  // namespace fendrel::berichtsdaten
