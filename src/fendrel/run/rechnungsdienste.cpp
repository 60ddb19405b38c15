#include "fendrel/run/rechnungsdienste.hpp"

#include <chrono>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/finance/skonto_vereinbarung.hpp"

namespace fendrel::rechnungsdienste {

namespace {

auto log() { return logging_setup::get_logger("rechnungen.stellen"); }

std::int64_t tage_zwischen(const config::Datum& von, const config::Datum& bis) {
  using namespace std::chrono;
  auto tag = [](const config::Datum& d) {
    return sys_days(year{d.jahr} / month{static_cast<unsigned>(d.monat)} / day{static_cast<unsigned>(d.tag)});
  };
  return (tag(bis) - tag(von)).count();
}

}  // namespace

rechnungen::ausstellen::Dienste standard(const config::Settings& settings, rechnungen::ausstellen::Erzeuger erzeuge) {
  rechnungen::ausstellen::Dienste d;
  d.erzeuge = std::move(erzeuge);
  d.unterlagen = [settings](db::Connection& conn) {
    return filing::ist_standard(settings) && filing::ist_unterlagen(settings, &conn);
  };
  d.skonto = [](db::Connection& conn, std::int64_t document_id, const rechnungen::Rechnung& r) {
    const auto& f = r.felder();
    skonto::Bedingung b{*f.skonto_prozent, f.skonto_tage, std::nullopt, tage_zwischen(f.datum, f.faellig)};
    skonto::Herkunft h{"hand", std::string("rechnung"), std::nullopt, f.leistungsdatum.iso()};
    skonto::speichere(conn, document_id, b, h);
  };
  return d;
}

void wiederanlauf(const config::Settings& settings, rechnungen::ausstellen::Erzeuger erzeuge) {
  try {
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
