/*
 * Binds the callbacks through which issuing an invoice reaches filing, cash-discount terms,
 * payments and the PDF renderer. `standard` fills one `Dienste` with them; the callbacks take
 * their connection at call time, so the set itself holds none. `wiederanlauf` opens its own
 * connection and finishes interrupted issues with that same set, built around the renderer it is
 * given.
 */
#include "fendrel/run/rechnungsdienste.hpp"

#include <chrono>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/finance/skonto_vereinbarung.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/rechnungen/pdf.hpp"

namespace fendrel::rechnungsdienste {

namespace {

auto log() { return logging_setup::get_logger("rechnungen.stellen"); }

std::chrono::year_month_day tag(const config::Datum& d) {
  using namespace std::chrono;
  return year{d.jahr} / month{static_cast<unsigned>(d.monat)} / day{static_cast<unsigned>(d.tag)};
}

// Counts through `sys_days`, so month lengths and leap years come out right: 30 January to 2
// February gives 3. The result is negative when `bis` lies before `von`.
std::int64_t tage_zwischen(const config::Datum& von, const config::Datum& bis) {
  return (std::chrono::sys_days(tag(bis)) - std::chrono::sys_days(tag(von))).count();
}

}  // namespace

rechnungen::ausstellen::OffenerPosten offener_posten(const zahlungen::Posten& p) {
  // Interest is part of the claim only once a person released it (`p.zinsen`);
  // what the item merely computes is no amount owed.
  const config::Datum faellig{int(p.faellig.year()), int(unsigned(p.faellig.month())), int(unsigned(p.faellig.day()))};
  return rechnungen::ausstellen::OffenerPosten{p.offen(), p.gezahlt, p.mahnkosten, p.zinsen, faellig};
}

// Any released interest suppresses the computed figure: 4.20 computed with 0 released gives 4.20,
// but with 1.00 released gives nothing.
std::optional<util::Decimal> zinsen_nicht_freigegeben(const zahlungen::Posten& p) {
  if (!p.zinsen.is_zero() || !p.verzugszinsen || *p.verzugszinsen <= util::Decimal(0)) return std::nullopt;
  return *p.verzugszinsen;
}

rechnungen::ausstellen::Dienste standard(const config::Settings& settings, rechnungen::ausstellen::Erzeuger erzeuge) {
  rechnungen::ausstellen::Dienste d;
  d.erzeuge = std::move(erzeuge);
  // Settings are captured by value because the callbacks can outlive the reference passed to
  // `standard`.
  d.unterlagen = [settings](db::Connection& conn) {
    return filing::ist_standard(settings) && filing::ist_unterlagen(settings, &conn);
  };
  d.skonto = [](db::Connection& conn, std::int64_t document_id, const rechnungen::Rechnung& r) {
    const auto& f = r.felder();
    // `skonto_prozent` is dereferenced unchecked, so the invoice must carry a discount rate. The
    // last value is the full payment term: dated 1 March and due 31 March gives 30.
    skonto::Bedingung b{*f.skonto_prozent, f.skonto_tage, std::nullopt, tage_zwischen(f.datum, f.faellig)};
    skonto::Herkunft h{"hand", std::string("rechnung"), std::nullopt, f.leistungsdatum.iso()};
    skonto::speichere(conn, document_id, b, h);
  };
  d.posten = [settings](db::Connection& conn, std::int64_t document_id,
                        const config::Datum& heute) -> std::optional<rechnungen::ausstellen::OffenerPosten> {
    auto p = zahlungen::posten(conn, settings, document_id, tag(heute));
    if (!p) return std::nullopt;
    return offener_posten(*p);
  };
  d.gemahnt = [](db::Connection& conn, std::int64_t document_id, const config::Datum& datum, std::int64_t stufe) {
    const auto fo = zahlungen::forderung(conn, document_id);
    // A missing or non-numeric level counts as 0. The maximum below keeps the level from falling:
    // a level 1 reminder after level 2 leaves 2 but still updates `erinnert_am`.
    std::int64_t bisher = fo.contains("mahnstufe") && fo["mahnstufe"].is_number() ? fo["mahnstufe"].get<std::int64_t>() : 0;
    zahlungen::forderung_setzen(conn, document_id,
                                {{"erinnert_am", datum.iso()}, {"mahnstufe", std::max(bisher, stufe)}});
  };
  return d;
}

rechnungen::ausstellen::Erzeuger erzeuger() {
  return [](const rechnungen::Rechnung& r, const std::optional<std::filesystem::path>& datenordner) {
    auto dateien = rechnungen::pdf::erzeuge(r, datenordner);
    return rechnungen::ausstellen::Ausgabe{std::move(dateien.pdf), std::move(dateien.xml)};
  };
}

void wiederanlauf(const config::Settings& settings, rechnungen::ausstellen::Erzeuger erzeuge) {
  try {
    // Connecting inside the `try` means a database that cannot be opened is logged too, instead of
    // reaching the caller.
    auto conn = db::connect(settings.db_path());
    const auto ids = rechnungen::ausstellen::wiederanlauf(conn, settings, standard(settings, std::move(erzeuge)));
    std::string liste;
    for (auto id : ids) liste += (liste.empty() ? "" : ", ") + std::to_string(id);
    if (!ids.empty()) log()->info("unterbrochen gestellte Dokumente abgeschlossen: {}", liste);
  } catch (const std::exception& e) {
    log()->error("Abschluss unterbrochen gestellter Dokumente gescheitert: {}", e.what());
  }
}

}  // namespace fendrel::rechnungsdienste
