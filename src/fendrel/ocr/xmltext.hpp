#pragma once
// Plain XML reading shared by the Office and e-invoice readers: pugixml,
// which expands no entities but the five predefined ones and reads nothing
// outside the given bytes.
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace fendrel::ocr {

// Parses `bytes`; on failure returns false and sets `fehler`.
bool xml_parsen(pugi::xml_document& doc, std::string_view bytes, std::string& fehler);
// Every text piece in document order, stripped, empty ones dropped, joined by
// single spaces; stops once `max_zeichen` code points are gathered.
std::string textstuecke(const pugi::xml_node& wurzel, std::size_t max_zeichen);
// Local name of an element (without namespace prefix).
std::string_view lokaler_name(const pugi::xml_node& n);

}  // namespace fendrel::ocr
