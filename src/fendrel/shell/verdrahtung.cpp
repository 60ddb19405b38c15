#include "fendrel/shell/verdrahtung.hpp"

#include "fendrel/run/auswertung.hpp"
#include "fendrel/intake/belegmerkmale.hpp"
#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/reports/markdown.hpp"
#include "fendrel/intake/bildurteil.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/finance/euer_zeilen.hpp"
#include "fendrel/finance/bankabgleich.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/finance/skonto_vereinbarung.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/filing/workflow.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/filing/quellumfang_aufraeumen.hpp"
#include "fendrel/rag/index.hpp"
#include "fendrel/intake/richtung.hpp"
#include "fendrel/intake/richtung_ablauf.hpp"
#include "fendrel/run/scheduler.hpp"
#include "fendrel/intake/schlagworte.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/filing/spiegel.hpp"

namespace fendrel::verdrahtung {

namespace {

// Payments: every write is one finance operation; the workflow status mirrors
// the computed payment state; a read or corrected document looks for its
// payment among the stored bookings.
void zahlungen_einrichten() {
  auto& z = zahlungen::dienste();
  z.vorgang = [](db::Connection& c, const zahlungen::Objekte& o, const std::function<void(db::Connection&)>& arbeit) {
    finanzrelationen::Objekte fo;
    fo.belege = o.belege;
    fo.buchungen = o.buchungen;
    if (c.commit_sperre_ > 0 || !finanzrelationen::bereit(c) || !finanzrelationen::objekte_da(c, fo)) {
      db::in_transaktion(c, [&] { arbeit(c); });
      return;
    }
    finanzrelationen::atomar(c, fo, [&](db::Connection& vc) { arbeit(vc); });
  };
  z.status_setzen = [](db::Connection& c, const config::Settings& s, std::int64_t id, models::WorkflowStatus st,
                       const std::optional<std::string>& am) { workflow::set_status(c, s, {id}, st, am); };
  z.pruefgruende = [](db::Connection& c, const config::Settings& s, std::int64_t id) {
    corrections::revalidate_and_update_status(c, id, s);
  };
  z.nachwirkungen = [](db::Connection& c, const config::Settings& s, std::int64_t id) {
    if (c.commit_sperre_ > 0) return;  // the after-effects open finance actions of their own
    corrections::nachwirkungen(c, id, s);
  };
  // A link made by matching is bank evidence for an invoice of open
  // direction; what the rules then decide is a direction correction that
  // lives and dies with the link.
  z.richtung_klaeren = [](db::Connection& c, const config::Settings& s,
                          std::int64_t id) -> std::optional<std::string> {
    if (c.commit_sperre_ > 0) return std::nullopt;
    if (c.scalar("SELECT document_type FROM extractions WHERE document_id = ?", {id}).opt_text() !=
        std::optional<std::string>("INVOICE_UNRESOLVED"))
      return std::nullopt;
    const auto befunde = richtung_ablauf::pruefen_bestand(c, s, std::vector<std::int64_t>{id});
    if (befunde.empty() || !befunde.front().anwendbar) return std::nullopt;
    // a person took that direction back once: it stays taken back
    if (!c.scalar("SELECT 1 FROM richtungskorrekturen WHERE document_id = ? AND neu = ? AND zurueckgenommen IS NOT "
                  "NULL AND anlass <> ?",
                  {id, befunde.front().typ_vorschlag, std::string(richtung_ablauf::ANLASS_BANK)})
             .is_null())
      return std::nullopt;
    for (const auto& e : richtung_ablauf::anwenden(c, s, {id}, false, richtung_ablauf::ANLASS_BANK))
      if (e.value("geaendert", false) && e.contains("neu")) return e["neu"].get<std::string>();
    return std::nullopt;
  };
  z.richtung_zuruecknehmen = [](db::Connection& c, const config::Settings& s, std::int64_t id) {
    for (const auto& r : c.query("SELECT id FROM richtungskorrekturen WHERE document_id = ? AND anlass = ? AND "
                                 "zurueckgenommen IS NULL ORDER BY id DESC",
                                 {id, std::string(richtung_ablauf::ANLASS_BANK)}))
      richtung_ablauf::zuruecknehmen(c, s, r[0].as_int());
  };
  workflow::dienste().posten = [](db::Connection& c, std::int64_t id) -> std::optional<workflow::Posten> {
    static const config::Settings standard;
    auto p = zahlungen::posten(c, standard, id);
    if (!p) return std::nullopt;
    return workflow::Posten{p->gezahlt, p->offen()};
  };
  richtung_ablauf::dienste().richtungsbelege = [](db::Connection& c, const config::Settings& s,
                                                  const richtung_ablauf::Rechnungsangaben& r) {
    zahlungen::Rechnungsangaben a;
    a.nummer = r.nummer;
    a.brutto = r.brutto;
    a.waehrung = r.waehrung;
    a.iban = r.iban;
    a.datum = r.datum;
    a.parteien = r.namen;
    if (r.document_id) a.document_id = r.document_id;
    std::vector<richtung::Evidenz> belege;
    for (const auto& j : zahlungen::richtungsbelege(c, s, a)) belege.push_back(richtung::evidenz_aus_json(j));
    return belege;
  };
  auto& h = pipeline::hooks();
  h.nach_beleg = [vorher = h.nach_beleg](db::Connection& c, const config::Settings& s, std::int64_t id) {
    if (vorher) vorher(c, s, id);
    bankabgleich::nach_beleg(c, &s, id);
  };
}

}  // namespace

kontoauszug::Schritte auszugsschritte() {
  kontoauszug::Schritte s;
  s.schreiben = [](db::Connection& c, const bank::Auszug& a, const db::Zeile& konto,
                   std::optional<std::int64_t> doc, const std::vector<std::string>& hashes) {
    if (!finanzverbund::bereit(c)) return kontoauszug::schreibe_direkt(c, a, konto, doc, hashes);
    // lines a balance correction replaces release their payments
    auto z = finanzverbund::import_schreiben(c, a, konto, doc, hashes, [&](std::int64_t buchung, std::int64_t beleg) {
      kontoauszug::zahlung_loesen(c, buchung, beleg);
    });
    return kontoauszug::Geschrieben{z.neu, z.bekannt, z.neue_ids};
  };
  // transfers between own accounts, classified before matching looks at them
  s.geldtransit = [](db::Connection& c, const std::vector<std::int64_t>& neue) { euer_zeilen::geldtransit(c, neue); };
  // invoices and receipts that the new bookings pay; never fails the import
  s.zahlungen = [](db::Connection& c, const config::Settings& st, const std::vector<std::int64_t>& neue) {
    return bankabgleich::nach_buchungen(c, st, neue);
  };
  s.loesen = [](db::Connection& c, const config::Settings& st, std::int64_t buchung, std::int64_t beleg) {
    zahlungen::loesen(c, st, buchung, beleg, false);
  };
  s.nach_entfernen = bankabgleich::nach_entfernen;
  s.richtung = [](db::Connection& c, const config::Settings& st) { richtung_ablauf::selbst_korrigieren(c, st); };
  s.neu_pruefen = [](db::Connection& c, const config::Settings& st, std::int64_t id) {
    corrections::revalidate_and_update_status(c, id, st);
  };
  s.richtung_von = [](db::Connection& c, const std::string& typ) { return belegtypen::richtung_von(c, typ); };
  s.geldtext = [](std::int64_t cents, const std::string& w) { return reports::fmt_cents(cents, w); };
  s.skonto_zahlbetrag = [](db::Connection& c, std::int64_t id) -> std::optional<std::int64_t> {
    auto z = skonto::zahlbetrag(c, id);
    if (!z) return std::nullopt;
    return z->to_cents();
  };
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
  p.bezeichnung = finanzverbund::bezeichnung_schreiben;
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
  zahlungen_einrichten();
}

}  // namespace fendrel::verdrahtung
