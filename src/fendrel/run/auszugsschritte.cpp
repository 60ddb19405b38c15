#include "fendrel/run/auszugsschritte.hpp"

#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/finance/bankabgleich.hpp"
#include "fendrel/finance/euer_zeilen.hpp"
#include "fendrel/finance/skonto_vereinbarung.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/intake/richtung_ablauf.hpp"
#include "fendrel/intake/zahlungsfolgen.hpp"
#include "fendrel/reports/markdown.hpp"

namespace fendrel::auszugsschritte {

kontoauszug::Schritte standard() {
  kontoauszug::Schritte s;
  s.schreiben = [](db::Connection& c, const bank::Auszug& a, const db::Zeile& konto,
                   std::optional<std::int64_t> doc, const std::vector<std::string>& hashes) {
    if (!finanzverbund::bereit(c)) return kontoauszug::schreibe_direkt(c, a, konto, doc, hashes);
    // lines a balance correction replaces release their payments
    auto z = finanzverbund::import_schreiben(c, a, konto, doc, hashes, [&](std::int64_t buchung, std::int64_t beleg) {
      kontoauszug::zahlung_loesen(c, buchung, beleg);
    });
    kontoauszug::Geschrieben g{z.neu, z.bekannt, z.neue_ids, {}};
    if (z.zu_gross) g.hinweise.push_back(finanzverbund::ZU_GROSS_ZUM_UEBERTRAGEN);
    return g;
  };
  // transfers between own accounts, classified before matching looks at them
  s.geldtransit = [](db::Connection& c, const std::vector<std::int64_t>& neue) { euer_zeilen::geldtransit(c, neue); };
  // invoices and receipts that the new bookings pay; never fails the import
  s.zahlungen = [](db::Connection& c, const config::Settings& st, const std::vector<std::int64_t>& neue) {
    return bankabgleich::nach_buchungen(c, st, zahlungsfolgen::standard(), neue);
  };
  s.loesen = [](db::Connection& c, const config::Settings& st, std::int64_t buchung, std::int64_t beleg) {
    zahlungen::loesen(c, st, zahlungsfolgen::standard(), buchung, beleg, true);
  };
  s.nach_entfernen = [](db::Connection& c, const config::Settings& st, const std::vector<std::int64_t>& dokumente) {
    bankabgleich::nach_entfernen(c, st, zahlungsfolgen::standard(), dokumente);
  };
  s.richtung = [](db::Connection& c, const config::Settings& st) {
    richtung_ablauf::selbst_korrigieren(c, st, false, corrections::nach_richtungswechsel);
  };
  s.neu_pruefen = [](db::Connection& c, const config::Settings& st, std::int64_t id) {
    corrections::revalidate_and_update_status(c, id, st);
  };
  s.abgleichen_mit_zweifeln = [](db::Connection& c, const config::Settings& st,
                                 const std::optional<std::set<std::int64_t>>& erlaubt) {
    std::optional<std::vector<std::int64_t>> ids;
    if (erlaubt) ids.emplace(erlaubt->begin(), erlaubt->end());
    auto [treffer, zweifel] = bankabgleich::abgleichen_mit_zweifeln(c, &st, zahlungsfolgen::standard(), ids);
    return std::pair<std::int64_t, std::int64_t>{static_cast<std::int64_t>(treffer.size()), zweifel};
  };
  s.richtung_von = [](db::Connection& c, const std::string& typ) { return belegtypen::richtung_von(c, typ); };
  s.geldtext = [](std::int64_t cents, const std::string& w) { return reports::fmt_cents(cents, w); };
  s.skonto_zahlbetrag = [](db::Connection& c, std::int64_t id) -> std::optional<std::int64_t> {
    auto z = skonto::zahlbetrag(c, id);
    if (!z) return std::nullopt;
    return z->to_cents();
  };
  // A statement that goes takes its payments along through the release, so
  // that the invoice is unpaid again in its state, its payment date and its
  // history, not only in its links.
  s.entfernen = [loesen = s.loesen](db::Connection& c, const config::Settings& st, std::int64_t auszug_id) {
    if (!finanzverbund::bereit(c)) {
      kontoauszug::Schritte nur_loesen;
      nur_loesen.loesen = loesen;
      return kontoauszug::entferne_direkt(c, st, auszug_id, nur_loesen);
    }
    auto u = finanzverbund::lokal_entfernen(c, auszug_id, [&](std::int64_t buchung, std::int64_t beleg) {
      loesen(c, st, buchung, beleg);
    });
    return db::Umfang{u.buchungen, u.belege};
  };
  return s;
}

}  // namespace fendrel::auszugsschritte
