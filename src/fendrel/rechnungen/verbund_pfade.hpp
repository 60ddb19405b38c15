#pragma once
// Where the invoice federation finds the files of an issued invoice.
#include <filesystem>
#include <optional>
#include <string>

namespace fendrel::rechnungen::verbund {

// The file of a stored path when it lies inside the data folder (links
// followed), else nothing.
std::optional<std::filesystem::path> im_datenordner(const std::filesystem::path& data_dir,
                                                    const std::string& gespeichert);
// Where an XRechnung keeps its e-invoice: beside its visible PDF, same name
// with ".xml".
std::filesystem::path xml_neben(const std::filesystem::path& pdf);

}  // namespace fendrel::rechnungen::verbund
