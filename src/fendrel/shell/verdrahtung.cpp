#include "fendrel/shell/verdrahtung.hpp"

#include "fendrel/run/auswertung.hpp"
#include "fendrel/intake/belegmerkmale.hpp"
#include "fendrel/intake/bildurteil.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/filing/quellumfang_aufraeumen.hpp"
#include "fendrel/rag/index.hpp"
#include "fendrel/intake/richtung_ablauf.hpp"
#include "fendrel/run/scheduler.hpp"
#include "fendrel/intake/schlagworte.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/filing/spiegel.hpp"

namespace fendrel::verdrahtung {

void einrichten() {
  auto& h = pipeline::hooks();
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
  // The processing job catches up on confirmed exclusions before and after a run.
  scheduler::dienste().ausschluesse_nachholen = [](db::Connection& c, const config::Settings& s) {
    quellumfang::nachholen(c, s);
  };
  // The processing job resumes an open re-evaluation.
  auswertung::einrichten();
}

}  // namespace fendrel::verdrahtung
