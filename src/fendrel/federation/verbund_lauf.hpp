#pragma once
// The pull run: this device fetches from each partner in turn what it lacks
// (documents with their sidecars, deletion notes, journal pages). One-way
// and repeatable: a run that breaks off has destroyed nothing.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::verbund_lauf {

inline constexpr double ZEITGRENZE = 20;
inline constexpr int SEITE = 500;
inline constexpr int SEITEN = 200;

struct Abgleichbilanz {
  std::string partner;
  int angeboten = 0, uebernommen = 0, schon_da = 0;
  util::Json vermerke = util::Json::object();
  util::Json angaben = util::Json::object();
  std::vector<std::string> fehler, nicht_uebernommen;
  int ersetzt() const;
  util::Json to_json() const;  // both lists cut to 10 lines
};

struct Lage {
  bool laeuft = false;
  std::string partner;
  int fertig = 0, gesamt = 0;
};
std::optional<Lage> lage();

// What the run needs from above its layer: registering a received file,
// and applying waiting journal entries (its balance; none: nothing applied).
struct Dienste {
  verbund::Registrieren registrieren;
  std::function<util::Json(db::Connection&, const config::Settings&)> anwenden;
};

Abgleichbilanz gleiche_ab(db::Connection& conn, const config::Settings& settings, const verbund::Geraet& partner,
                          const Dienste& dienste);
std::vector<Abgleichbilanz> gleiche_ab_mit_allen(db::Connection& conn, const config::Settings& settings,
                                                 const Dienste& dienste);

}  // namespace fendrel::verbund_lauf
