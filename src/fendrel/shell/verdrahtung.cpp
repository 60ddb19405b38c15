#include "fendrel/shell/verdrahtung.hpp"

#include "fendrel/run/auswertung.hpp"
#include "fendrel/intake/belegmerkmale.hpp"
#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/reports/markdown.hpp"
#include "fendrel/intake/bildurteil.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/core/logging_setup.hpp"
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

kontoauszug::Schritte auszugsschritte() {
  kontoauszug::Schritte s;
  s.schreiben = [](db::Connection& c, const bank::Auszug& a, const db::Zeile& konto,
                   std::optional<std::int64_t> doc, const std::vector<std::string>& hashes) {
    if (!finanzverbund::bereit(c)) return kontoauszug::schreibe_direkt(c, a, konto, doc, hashes);
    auto z = finanzverbund::import_schreiben(c, a, konto, doc, hashes);
    return kontoauszug::Geschrieben{z.neu, z.bekannt, z.neue_ids};
  };
  s.richtung = [](db::Connection& c, const config::Settings& st) { richtung_ablauf::selbst_korrigieren(c, st); };
  s.neu_pruefen = [](db::Connection& c, const config::Settings& st, std::int64_t id) {
    corrections::revalidate_and_update_status(c, id, st);
  };
  s.richtung_von = [](db::Connection& c, const std::string& typ) { return belegtypen::richtung_von(c, typ); };
  s.geldtext = [](std::int64_t cents, const std::string& w) { return reports::fmt_cents(cents, w); };
  s.entfernen = [](db::Connection& c, const config::Settings& st, std::int64_t auszug_id) {
    if (!finanzverbund::bereit(c)) return kontoauszug::entferne_direkt(c, st, auszug_id, kontoauszug::Schritte{});
    auto u = finanzverbund::lokal_entfernen(c, auszug_id, [&](std::int64_t buchung, std::int64_t beleg) {
      kontoauszug::zahlung_loesen(c, buchung, beleg);
    });
    return db::Umfang{u.buchungen, u.belege};
  };
  return s;
}

kontozuordnung::Personen kontopersonen() {
  kontozuordnung::Personen p;
  p.alle = [](db::Connection& c) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& x : personen::alle(c)) out.emplace_back(x.id, x.name);
    return out;
  };
  p.anlegen = [](db::Connection& c, const std::string& name) { return personen::anlegen(c, name).id; };
  return p;
}

void einrichten() {
  auto& h = pipeline::hooks();
  h.suchindex = rag::suchindex_schritt;
  richtung_ablauf::einhaengen(h);
  h.auszug_lesen = [](db::Connection& c, const config::Settings& s, std::int64_t id, const std::string& text,
                      pipeline::ProcessSummary& summary) { kontoauszug::auszug_schritt(c, s, id, text, summary.notes, auszugsschritte());
  };
  h.belegmerkmale = belegmerkmale::schritt;
  personen::einhaengen(h);
  h.bildurteil = bildurteil::urteil;
  h.sidecars = sidecar::update_sidecar;
  h.schlagworte = [](db::Connection& c, llm::LLMClient& client, std::int64_t id, const std::string& text) {
    schlagworte::vorschlagen(c, client, id, text);
  };
  corrections::einhaengen(h);
  // After a document is finished or corrected, its supplier's EÜR rule applies;
  // a failure there never blocks the document.
  h.nach_beleg = [vorher = h.nach_beleg](db::Connection& c, const config::Settings& s, std::int64_t id) {
    if (vorher) vorher(c, s, id);
    try {
      euerposten::regel_anwenden(c, id);
    } catch (const std::exception& e) {
      logging_setup::get_logger("euerposten")->warn("EÜR-Regel nicht angewendet id={}: {}", id, e.what());
    }
  };
  h.spiegel_abgleichen = [](db::Connection&, const config::Settings& s) { spiegel::nach_lauf(s); };
  // The processing job catches up on confirmed exclusions before and after a run.
  scheduler::dienste().ausschluesse_nachholen = [](db::Connection& c, const config::Settings& s) {
    quellumfang::nachholen(c, s);
  };
  // The processing job resumes an open re-evaluation.
  auswertung::einrichten();
}

}  // namespace fendrel::verdrahtung
