#include "fendrel/verdrahtung.hpp"

#include <memory>

#include "fendrel/auswertung.hpp"
#include "fendrel/belegmerkmale.hpp"
#include "fendrel/bildurteil.hpp"
#include "fendrel/corrections.hpp"
#include "fendrel/kontoauszug.hpp"
#include "fendrel/personen.hpp"
#include "fendrel/pipeline.hpp"
#include "fendrel/quellumfang_aufraeumen.hpp"
#include "fendrel/rag/index.hpp"
#include "fendrel/richtung_ablauf.hpp"
#include "fendrel/scheduler.hpp"
#include "fendrel/schlagworte.hpp"
#include "fendrel/sidecar.hpp"
#include "fendrel/spiegel.hpp"

namespace fendrel::verdrahtung {

void einrichten() {
  auto& h = pipeline::hooks();
  // One line per module that owns a step, e.g. `beiblatt::einhaengen(h);`.
  rag::einhaengen(h);
  richtung_ablauf::einhaengen(h);
  kontoauszug::einhaengen(h);
  belegmerkmale::einhaengen(h);
  personen::einhaengen(h);
  bildurteil::einhaengen(h);
  sidecar::einhaengen(h);
  schlagworte::einhaengen(h);
  corrections::einhaengen(h);
  spiegel::einhaengen(h);
  // The processing job catches up on confirmed exclusions before and after a
  // run, and resumes an open re-evaluation with its marker following the run.
  auto& d = scheduler::dienste();
  d.ausschluesse_nachholen = [](db::Connection& c, const config::Settings& s) { quellumfang::nachholen(c, s); };
  d.offen = [](const config::Settings& s) { return auswertung::offen(s); };
  d.merker = [](const config::Settings& s, const std::vector<std::int64_t>& ids) -> std::unique_ptr<scheduler::Folger> {
    struct Folger : scheduler::Folger {
      auswertung::Merker m;
      Folger(const config::Settings& s, const std::vector<std::int64_t>& ids) : m(s, ids) {}
      void erledigt(std::optional<std::int64_t> id) override { m.erledigt(id); }
      void abschliessen(db::Connection& c) override { m.abschliessen(c); }
    };
    return std::make_unique<Folger>(s, ids);
  };
}

}  // namespace fendrel::verdrahtung
