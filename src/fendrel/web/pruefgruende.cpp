/*
 * Turns stored reason codes into text by unpacking the list here and leaving the wording to the
 * values layer.
 */
#include "fendrel/web/pruefgruende.hpp"

#include "fendrel/values/pruefgruende.hpp"

namespace fendrel::web {

std::string grund_satz(const std::string& code) { return pruefgruende::satz(code); }

std::string gruende(const util::Json& eingabe) {
  util::Json liste = eingabe;
  if (eingabe.is_string()) {
    try {
      liste = util::loads(eingabe.get<std::string>());
    } catch (const std::exception&) {
      return "";
    }
  }
  if (!liste.is_array()) return "";
  std::vector<std::string> codes;
  // Entries that are no strings are skipped: a list of "a", 3 and "b" gives the sentences of a and
  // b.
  for (const auto& c : liste)
    if (c.is_string()) codes.push_back(c.get<std::string>());
  return pruefgruende::als_text(codes);
}

}  // namespace fendrel::web
