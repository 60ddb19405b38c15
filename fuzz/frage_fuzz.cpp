// Random questions through the rule parser, with a small stock of names, an
// own firm and a previous question: nothing may throw or crash for any text,
// the request keeps its invariants, and its wire form reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fendrel/questions/fragen.hpp"

using namespace fendrel;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const fragen::Anfrage vorher = [] {
    fragen::Umgebung u;
    u.parteien_liste = std::vector<std::string>{"Brenntal GmbH"};
    return fragen::deute("Wieviel an Brenntal 2026?", u);
  }();
  fragen::Umgebung u;
  u.parteien_liste = std::vector<std::string>{"Seeblick", "Brenntal GmbH", "Kranich Nord GmbH", "Kranich Süd GmbH",
                                              "Mai Verlag"};
  u.heute = fragen::Datum{std::chrono::year{2026}, std::chrono::month{10}, std::chrono::day{2}};
  u.eigene = {"Anna Beispiel"};
  u.vorher = size % 2 ? &vorher : nullptr;
  const auto a = fragen::deute(text, u);
  check(a.obersten >= 1 && a.obersten <= 20);
  check(a.partei || a.partei_namen.empty());
  check(a.kategorie || a.kategorie_lieferanten.empty());
  check(!a.typen || a.typen_name);
  check(fragen::Anfrage::aus_dict(a.als_dict()) == a);
  (void)a.deutung();
  return 0;
}
