#include "fendrel/verdrahtung.hpp"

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
