#pragma once
// A tiny stand-in for the document output in tests: the same frozen document
// always gives the same bytes (a one-page PDF naming the number and the
// amount), and an XRechnung gets a small XML beside it.
#include <atomic>

#include "fendrel/rechnungen/stellen.hpp"

namespace fendrel::test {

// How often the stand-in rendered (a completion must not render twice).
inline std::atomic<int> abbild_zaehler{0};

rechnungen::ausstellen::Ausgabe abbild(const rechnungen::Rechnung& r,
                                    const std::optional<std::filesystem::path>& datenordner);

}  // namespace fendrel::test
