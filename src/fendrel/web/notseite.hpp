#pragma once
// The fallback page: a complete HTML page built on the server, for the
// moments when the front end cannot be relied upon (unreadable database,
// failed migration). No scripts; styled only by the design tokens.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/util/text.hpp"

#include "fendrel/web/http.hpp"

namespace fendrel::web {

struct Verweis {
  std::string ziel;
  std::string beschriftung;
};

// Every text is escaped here; callers pass plain text.
Response notseite(const std::vector<std::string>& absaetze, std::string_view titel = {},
                  const std::optional<Verweis>& link = std::nullopt, int status = 200,
                  std::string_view sprache = "de");

using util::html_escape;

}  // namespace fendrel::web
