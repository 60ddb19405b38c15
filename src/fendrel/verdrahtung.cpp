#include "fendrel/verdrahtung.hpp"

#include "fendrel/belegmerkmale.hpp"
#include "fendrel/bildurteil.hpp"
#include "fendrel/corrections.hpp"
#include "fendrel/kontoauszug.hpp"
#include "fendrel/personen.hpp"
#include "fendrel/pipeline.hpp"
#include "fendrel/rag/index.hpp"
#include "fendrel/richtung_ablauf.hpp"
#include "fendrel/schlagworte.hpp"
#include "fendrel/sidecar.hpp"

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
}

}  // namespace fendrel::verdrahtung
