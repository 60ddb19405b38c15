#pragma once
// The note of partners too old to take every invoice: `verbund-veraltet.json`
// in the data folder maps a partner's device id to the sorted invoice numbers
// it cannot take without an update. Only a hint for the device-group page.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/journal.hpp"

namespace fendrel::veraltet {

inline constexpr std::string_view DATEI = "verbund-veraltet.json";

// A missing or unreadable file, or one that is no JSON object, reads as empty.
std::map<std::string, std::vector<std::string>> lesen(const std::filesystem::path& data_dir);
// With numbers: the partner's entry becomes the sorted union of stored and
// new ones; without: the entry goes (nothing written when there was none).
// A write failure is only logged.
void setzen(const std::filesystem::path& data_dir, const std::string& partner,
            const std::optional<std::vector<std::string>>& nummern);

// Run by the journal route with the page it serves: a caller announcing
// "steuer_fest" in its capability header loses its entry; any other caller
// gets the page's invoices it would compute differently added.
void faehigkeit_merken(const std::filesystem::path& data_dir, const std::string& geraet, std::string_view faehig,
                       const std::vector<journal::Journaleintrag>& seite);

}  // namespace fendrel::veraltet
