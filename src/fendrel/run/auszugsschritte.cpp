#include "fendrel/run/auszugsschritte.hpp"

#include <algorithm>

#include "fendrel/db/nach_commit.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/finance/bankabgleich.hpp"
#include "fendrel/finance/euer_zeilen.hpp"
#include "fendrel/finance/skonto_vereinbarung.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/intake/richtung_ablauf.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/intake/zahlungsfolgen.hpp"
#include "fendrel/reports/markdown.hpp"

namespace fendrel::auszugsschritte {

namespace {

// Matching sets and takes back states and payment dates of documents; their
// sidecars follow, as after a change on the page, so that a rebuild from the
// store (and a paired device) keeps what matching did, also when it ran in
// the background. They are written once the caller's transaction has
// committed: one rolled back leaves them as they were.
void beiblaetter(db::Connection& c, const config::Settings& st, std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return;
  db::nach_commit(c, [st, ids = std::move(ids)](db::Connection& conn) { sidecar::update_sidecars(conn, st, ids); });
}

// The documents the given bookings pay (whole or in shares).
std::vector<std::int64_t> belege_der_buchungen(db::Connection& c, const std::vector<std::int64_t>& buchungen) {
  std::vector<std::int64_t> ids;
  for (auto b : buchungen)
    for (const auto& z : c.query("SELECT document_id FROM buchungen WHERE id = ? AND document_id IS NOT NULL UNION "
                                 "SELECT document_id FROM zahlungsanteile WHERE buchung_id = ?",
                                 {b, b}))
      ids.push_back(z[0].as_int());
  return ids;
}

}  // namespace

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
    auto r = bankabgleich::nach_buchungen(c, st, zahlungsfolgen::standard(), neue);
    beiblaetter(c, st, belege_der_buchungen(c, neue));
    return r;
  };
  s.loesen = [](db::Connection& c, const config::Settings& st, std::int64_t buchung, std::int64_t beleg) {
    zahlungen::loesen(c, st, zahlungsfolgen::standard(), buchung, beleg, true);
    if (!zahlungen::im_vorgang(c)) beiblaetter(c, st, {beleg});
  };
  s.nach_entfernen = [](db::Connection& c, const config::Settings& st, const std::vector<std::int64_t>& dokumente) {
    bankabgleich::nach_entfernen(c, st, zahlungsfolgen::standard(), dokumente);
    beiblaetter(c, st, dokumente);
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
    std::vector<std::int64_t> belege;
    for (const auto& t : treffer) belege.push_back(t.document_id);
    beiblaetter(c, st, belege);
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
