/*
 * Turns stored reason codes into display text by a linear search in PRUEFGRUENDE; a code without
 * an entry is shown itself.
 */
#include "fendrel/values/pruefgruende.hpp"

namespace fendrel::pruefgruende {

std::string satz(std::string_view code) {
  for (const auto& [kennung, text] : PRUEFGRUENDE)
    if (kennung == code) return i18n::gettext(text);
  return std::string(code);
}

std::string als_text(const std::vector<std::string>& codes) {
  std::string aus;
  for (const auto& c : codes) aus += (aus.empty() ? "" : ", ") + satz(c);
  return aus;
}

}  // namespace fendrel::pruefgruende
