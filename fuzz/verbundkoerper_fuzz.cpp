// The bodies of the peer routes a stranger on the home network may send
// (join request, pairing start and end): read with the bound on nesting,
// their fields go through the pairing code without a crash, and without an
// open code nothing a body holds starts or ends a pairing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fendrel/federation/verbund.hpp"
#include "fendrel/util/json_begrenzt.hpp"

namespace {

std::string text_von(const fendrel::util::Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fendrel;
  util::Json b;
  try {
    b = util::loads_begrenzt(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  if (!b.is_object()) return 0;
  verbund::kopplung_zuruecksetzen();
  try {
    (void)verbund::anfrage_stellen(text_von(b, "kennung"), text_von(b, "name"));
  } catch (const verbund::AnfrageAbgelehnt&) {
  }
  (void)verbund::anfrage_status(text_von(b, "sitzung"));
  if (verbund::offener_code()) std::abort();  // a request never opens a code
  const verbund::Selbst ich{"gastgeber", "Gastgeber", std::nullopt};
  // Without a code a start is answered like any other, but nothing of it is
  // kept: its exchange cannot be ended, and no code opens.
  if (auto antwort = verbund::kopplung_beginnen(text_von(b, "pake"), text_von(b, "kennung"), text_von(b, "name"),
                                                "PEM", std::nullopt, ich)) {
    if (verbund::kopplung_abschliessen(text_von(*antwort, "sitzung"), text_von(b, "kennung"), text_von(b, "beweis")))
      std::abort();
    if (verbund::offener_code()) std::abort();
  }
  if (verbund::kopplung_abschliessen(text_von(b, "sitzung"), text_von(b, "kennung"), text_von(b, "beweis")))
    std::abort();
  (void)verbund::gueltige_stelle(b.value("stelle", util::Json(nullptr)));
  (void)verbund::gast_adresse(text_von(b, "adresse"), b.value("port", util::Json(nullptr)));
  return 0;
}
