/*
 * Gathers one person's expenses, totals them per currency and lays them out as a PDF returned as
 * bytes. erzeuge asks daten for the rows, the matching reimbursement shares and the sums, then
 * fills one document from top to bottom: heading, overview table, expense table, share table,
 * closing note. Nothing is written to the database here; each figure printed comes from the one
 * Daten value read at the start, so the tables agree with each other. Layout happens only in the
 * final ps::setzen call, so the content has to be complete by then.
 */
#include "fendrel/finance/auslagen_pdf.hpp"

#include <algorithm>
#include <map>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/util/pdfsatz.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/values/betragstext.hpp"

namespace fendrel::auslagen_pdf {

using util::Json;
namespace ps = pdfsatz;

// Cuts at fixed positions, so the length is checked before substr and the dash at index 4 must be
// there. What follows the tenth character is dropped: "2024-03-05 14:30" becomes "05.03.2024".
std::string datum_de(const std::string& text) {
  if (text.size() < 10 || !models::parse_iso_date(text.substr(0, 10)) || text[4] != '-') return text;
  return text.substr(8, 2) + "." + text.substr(5, 2) + "." + text.substr(0, 4);
}

// A missing bound is passed on as an empty string, as is the status filter when nur_offene is
// false. The sums are built from the filtered rows, so they describe the selection and not all of
// the person's expenses.
Daten daten(db::Connection& conn, std::int64_t person_id, const std::optional<std::string>& von,
            const std::optional<std::string>& bis, bool nur_offene) {
  Daten d;
  d.zeilen = auslagen::liste(conn, person_id, nur_offene ? "noch_offen" : "", von.value_or(""), bis.value_or(""));
  std::map<std::int64_t, bool> drin;
  std::map<std::string, Summe> je;
  for (const auto& a : d.zeilen) {
    drin[a.document_id] = true;
    auto& s = je[a.waehrung];
    s.waehrung = a.waehrung;
    s.ausgelegt_cents += a.betrag_cents;
    s.erstattet_cents += a.erstattet_cents;
    // Only positive open amounts count, so an over-reimbursed expense does not lower what is due
    // for another: open amounts of 2000 and -500 cents give 2000, not 1500. The open sum can
    // therefore differ from paid minus reimbursed.
    if (a.offen_cents > 0) s.offen_cents += a.offen_cents;
  }
  d.anteile = Json::array();
  // The shares are fetched for everyone and narrowed to the documents of the rows found above.
  for (const auto& s : auslagen::anteile(conn))
    if (drin.count(s["document_id"].get<std::int64_t>())) d.anteile.push_back(s);
  // Without rows there is still one EUR entry of zero, so the tables keep a sum row.
  if (je.empty()) je["EUR"].waehrung = "EUR";
  for (auto& [_, s] : je) d.summen.push_back(s);
  // The map already yields the codes in ascending order and the stable sort only moves EUR to the
  // front: CHF, EUR, USD becomes EUR, CHF, USD.
  std::stable_sort(d.summen.begin(), d.summen.end(),
                   [](const Summe& a, const Summe& b) { return (a.waehrung != "EUR") < (b.waehrung != "EUR"); });
  return d;
}

std::string erzeuge(db::Connection& conn, std::int64_t person_id, const std::string& person, const std::string& firma,
                    const std::optional<std::string>& von, const std::optional<std::string>& bis, bool nur_offene,
                    const std::optional<std::string>& heute) {
  const Daten d = daten(conn, person_id, von, bis, nur_offene);
  const std::string tag = heute.value_or(util::heute_iso());
  auto geld = [](std::int64_t c, const std::string& w) { return betragstext::fmt_cents(c, w); };

  const auto grau = ps::Farbe::hex("#555555");
  const ps::Stil klein{.groesse = 8.5, .zeilenabstand = 11, .farbe = grau};
  const ps::Stil titel{.fett = true, .groesse = 18, .zeilenabstand = 22};
  const ps::Stil kopf{.fett = true, .groesse = 11.5, .zeilenabstand = 15, .abstand_vor = 12, .abstand_nach = 4};
  const ps::Stil summe{.fett = true, .groesse = 9.5, .zeilenabstand = 12};
  const ps::Linie summenlinie{0.6, ps::Farbe::hex("#222222")};

  ps::Dokument doc;
  const std::string dokumenttitel = i18n::gettext("Auslagenabrechnung") + " " + person;
  doc.metadaten = {dokumenttitel, firma.empty() ? "fendrel" : firma, "", "fendrel"};
  ps::Fuss fuss;
  // Captures the title by value, because the function is stored in the document and called later.
  fuss.links = [=](int, int) { return util::truncate_cp(dokumenttitel, 90); };
  fuss.rechts = [](int n, int) { return i18n::formatieren(i18n::gettext("Seite %(n)s"), Json{{"n", std::to_string(n)}}); };
  doc.fuss = fuss;
  const double breite = doc.seite.textbreite();

  auto& inhalt = doc.inhalt;
  inhalt.push_back(ps::Absatz{i18n::gettext("Auslagenabrechnung"), klein});
  inhalt.push_back(ps::Absatz{person, titel});
  inhalt.push_back(ps::Abstand{ps::mm(2)});
  std::string zeitraum;
  // With only one bound given, the other side shows "…"; nur_offene is named only when there is no
  // period at all.
  if (von || bis)
    zeitraum = i18n::formatieren(i18n::gettext("Zeitraum %(von)s bis %(bis)s"),
                                 Json{{"von", von ? datum_de(*von) : "…"}, {"bis", bis ? datum_de(*bis) : "…"}});
  else
    zeitraum = nur_offene ? i18n::gettext("Alle noch offenen Auslagen") : i18n::gettext("Alle Auslagen");
  std::string kopfzeile;
  // Empty parts are left out together with their separator, so a missing firma leaves no leading
  // dot.
  for (const std::string& teil :
       {firma, zeitraum, i18n::formatieren(i18n::gettext("Erstellt am %(datum)s"), Json{{"datum", datum_de(tag)}})})
    if (!teil.empty()) kopfzeile += (kopfzeile.empty() ? "" : " · ") + teil;
  inhalt.push_back(ps::Absatz{kopfzeile, klein});
  inhalt.push_back(ps::Abstand{ps::mm(6)});

  ps::Tabelle uebersicht;
  for (int i = 0; i < 3; ++i) uebersicht.spalten.push_back({breite / 3, ps::Ausrichtung::rechts});
  uebersicht.kopf = {i18n::gettext("Ausgelegt"), i18n::gettext("Erstattet"), i18n::gettext("Noch zu erstatten")};
  for (const auto& s : d.summen)
    uebersicht.zeilen.push_back({{geld(s.ausgelegt_cents, s.waehrung), geld(s.erstattet_cents, s.waehrung),
                                  geld(s.offen_cents, s.waehrung)}});
  inhalt.push_back(uebersicht);

  inhalt.push_back(ps::Absatz{i18n::gettext("Auslagen"), kopf, ps::Ausrichtung::links, true});
  ps::Tabelle tab;
  const double s24 = ps::mm(24);
  // Five columns of 24 mm take 120 mm and the supplier gets the rest; a changed width needs that
  // 120 changed too.
  tab.spalten = {{s24}, {s24}, {breite - ps::mm(120)}, {s24, ps::Ausrichtung::rechts}, {s24, ps::Ausrichtung::rechts},
                 {s24, ps::Ausrichtung::rechts}};
  tab.kopf = {i18n::gettext("Beleg"),  i18n::gettext("Gezahlt"),   i18n::gettext("Lieferant"),
              i18n::gettext("Betrag"), i18n::gettext("Erstattet"), i18n::gettext("Offen")};
  for (const auto& a : d.zeilen) {
    // Any value other than "vorgesehen" leaves the reimbursed cell blank and replaces the open
    // amount with a note.
    const bool ohne = a.erstattung != "vorgesehen";
    tab.zeilen.push_back({{datum_de(a.belegdatum), datum_de(a.zahlungsdatum), a.lieferant, geld(a.betrag_cents, a.waehrung),
                           ohne ? "" : geld(a.erstattet_cents, a.waehrung),
                           ohne ? i18n::gettext("keine Erstattung") : geld(a.offen_cents, a.waehrung)}});
  }
  // One sum row per currency; amounts of different currencies are never added up.
  for (const auto& s : d.summen) {
    const std::string name = d.summen.size() > 1 ? i18n::gettext("Summe") + " " + s.waehrung : i18n::gettext("Summe");
    tab.zeilen.push_back({{name, "", "", geld(s.ausgelegt_cents, s.waehrung), geld(s.erstattet_cents, s.waehrung),
                           geld(s.offen_cents, s.waehrung)},
                          summe,
                          summenlinie});
  }
  inhalt.push_back(tab);

  if (!d.anteile.empty()) {
    inhalt.push_back(ps::Absatz{i18n::gettext("Zugeordnete Erstattungen"), kopf, ps::Ausrichtung::links, true});
    ps::Tabelle an;
    // The fixed columns take 24 + 60 + 24 = 108 mm, the remainder goes to the third.
    an.spalten = {{s24}, {ps::mm(60)}, {breite - ps::mm(108)}, {s24, ps::Ausrichtung::rechts}};
    an.kopf = {i18n::gettext("Datum"), i18n::gettext("Konto"), i18n::gettext("Für"), i18n::gettext("Betrag")};
    // The currency of a share is taken from the expense row of its document. The lookup finds an
    // entry for each share, since daten kept only shares whose document is among the rows.
    std::map<std::int64_t, std::string> waehrung;
    for (const auto& a : d.zeilen) waehrung[a.document_id] = a.waehrung;
    for (const auto& s : d.anteile)
      an.zeilen.push_back({{datum_de(s["buchungsdatum"].get<std::string>()), s["konto"].get<std::string>(),
                            s["lieferant"].get<std::string>(),
                            geld(s["betrag_cents"].get<std::int64_t>(), waehrung[s["document_id"].get<std::int64_t>()])}});
    inhalt.push_back(an);
  }
  inhalt.push_back(ps::Abstand{ps::mm(8)});
  inhalt.push_back(ps::Absatz{i18n::gettext("Erstellt mit fendrel. Die Abrechnung enthält keine steuerliche Einordnung."), klein});
  return ps::setzen(doc);
}

}  // namespace fendrel::auslagen_pdf
