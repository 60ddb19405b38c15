#include "fendrel/shell/verdrahtung.hpp"

#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/filing/workflow.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/intake/richtung.hpp"
#include "fendrel/intake/richtung_ablauf.hpp"
#include "fendrel/run/auswertung.hpp"
#include "fendrel/run/auszugsschritte.hpp"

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
    for (const auto& e : richtung_ablauf::anwenden(c, s, {id}, false, richtung_ablauf::ANLASS_BANK,
                                                   corrections::nach_richtungswechsel))
      if (e.value("geaendert", false) && e.contains("neu")) return e["neu"].get<std::string>();
    return std::nullopt;
  };
  z.richtung_zuruecknehmen = [](db::Connection& c, const config::Settings& s, std::int64_t id) {
    for (const auto& r : c.query("SELECT id FROM richtungskorrekturen WHERE document_id = ? AND anlass = ? AND "
                                 "zurueckgenommen IS NULL ORDER BY id DESC",
                                 {id, std::string(richtung_ablauf::ANLASS_BANK)}))
      richtung_ablauf::zuruecknehmen(c, s, r[0].as_int(), corrections::nach_richtungswechsel);
  };
}

}  // namespace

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

void einrichten() {
  // The processing job resumes an open re-evaluation.
  auswertung::einrichten();
  zahlungen_einrichten();
}

}  // namespace fendrel::verdrahtung
