#pragma once
// Whether an invoice gets the structured e-invoice part and whether it can be
// an XRechnung, with one German sentence for what is missing. The seller must
// be identified by a VAT number or a register number; the program never
// invents or duplicates an identifier to get there, so without one the
// invoice is a plain PDF. For a not taxable supply the VAT number must stay
// out of the XML, so only the register number counts. These sentences are
// German and are not translated.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/rechnungen/modell.hpp"

namespace fendrel::rechnungen::abbildung {

bool xml_moeglich(const Partei& aussteller, std::string_view kategorie = "S");
std::optional<std::string> grund_ohne_xml(const Partei& aussteller, std::string_view kategorie = "S");
bool e_rechnung_moeglich(const Rechnung& r);
// Empty when the part is produced or the kind never has one.
std::string fehlende_fuer_xml(const Rechnung& r);
// Empty unless the invoice is an XRechnung that lacks something.
std::vector<std::string> fehlende_fuer_xrechnung(const Rechnung& r);

}  // namespace fendrel::rechnungen::abbildung
