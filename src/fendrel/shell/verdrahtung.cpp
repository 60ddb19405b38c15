#include "fendrel/shell/verdrahtung.hpp"

#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/run/auszugsschritte.hpp"

namespace fendrel::verdrahtung {

kontoauszug::Schritte auszugsschritte() { return ::fendrel::auszugsschritte::standard(); }

kontozuordnung::Personen kontopersonen() {
  kontozuordnung::Personen p;
  p.alle = [](db::Connection& c) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& x : personen::alle(c)) out.emplace_back(x.id, x.name);
    return out;
  };
  p.anlegen = [](db::Connection& c, const std::string& name) { return personen::anlegen(c, name).id; };
  p.bezeichnung = finanzverbund::bezeichnung_schreiben;
  return p;
}

}  // namespace fendrel::verdrahtung
