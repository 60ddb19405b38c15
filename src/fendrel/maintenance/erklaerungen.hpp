#pragma once
// The explanations of the pages whose decisions can cost money: what the page
// is for, how to use it, what one can get wrong. One table, German source
// texts, translated only when served.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/util/json.hpp"

namespace fendrel::erklaerungen {

struct Erklaerung {
  std::string_view id;
  std::string_view titel;
  std::string_view warum;
  std::vector<std::string_view> schritte;
  std::string_view merke;  // may be empty

  // Every text in the language of the calling thread; `merke` "" when none.
  util::Json uebersetzt() const;
};

// In page order: einstellungen, konten, finanzen, dokumente, uebersicht, export.
const std::vector<Erklaerung>& ERKLAERUNGEN();
std::optional<Erklaerung> fuer(std::string_view seite);
// The whole table keyed by page, translated.
util::Json alle_uebersetzt();

}  // namespace fendrel::erklaerungen
