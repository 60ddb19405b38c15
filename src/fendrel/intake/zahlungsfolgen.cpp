#include "fendrel/intake/zahlungsfolgen.hpp"

#include "fendrel/filing/workflow.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/intake/richtung_ablauf.hpp"

namespace fendrel::zahlungsfolgen {

zahlungen::Folgen standard() {
  zahlungen::Folgen f;
  f.status_setzen = [](db::Connection& c, const config::Settings& s, std::int64_t id, models::WorkflowStatus st,
                       const std::optional<std::string>& am) { workflow::set_status(c, s, {id}, st, am); };
  f.pruefgruende = [](db::Connection& c, const config::Settings& s, std::int64_t id) {
    corrections::revalidate_and_update_status(c, id, s);
  };
  f.nachwirkungen = [](db::Connection& c, const config::Settings& s, std::int64_t id) {
    if (zahlungen::im_vorgang(c)) return;  // the after-effects open finance actions of their own
    corrections::nachwirkungen(c, id, s);
  };
  // A link made by matching is bank evidence for an invoice of open
  // direction; what the rules then decide is a direction correction that
  // lives and dies with the link.
  f.richtung_klaeren = [](db::Connection& c, const config::Settings& s, std::int64_t id) -> std::optional<std::string> {
    if (zahlungen::im_vorgang(c)) return std::nullopt;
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
  f.richtung_zuruecknehmen = [](db::Connection& c, const config::Settings& s, std::int64_t id) {
    for (const auto& r : c.query("SELECT id FROM richtungskorrekturen WHERE document_id = ? AND anlass = ? AND "
                                 "zurueckgenommen IS NULL ORDER BY id DESC",
                                 {id, std::string(richtung_ablauf::ANLASS_BANK)}))
      richtung_ablauf::zuruecknehmen(c, s, r[0].as_int(), corrections::nach_richtungswechsel);
  };
  return f;
}

}  // namespace fendrel::zahlungsfolgen
