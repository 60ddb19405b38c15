/*
 * Determines the date from which documents count and how many it hides. The switch in the settings
 * decides at each call between the date set by hand and a fresh database query; with the switch
 * off and no date set there is no boundary.
 */
#include "fendrel/filing/erfassung.hpp"

#include "fendrel/finance/konten.hpp"
#include "fendrel/db/repository.hpp"

namespace fendrel::erfassung {

std::optional<std::string> fruehester_auszug(db::Connection& conn) { return db::fruehester_auszug(conn, "FIRMA"); }

std::optional<std::string> vorschlag(db::Connection& conn) { return erfassung::fruehester_auszug(conn); }

std::optional<std::string> grenze(db::Connection& conn, const config::Settings& settings) {
  if (!settings.erfassung.erfassung_automatisch()) {
    if (const auto& ab = settings.erfassung.erfassung_ab()) return ab->iso();
    return std::nullopt;
  }
  return erfassung::fruehester_auszug(conn);
}

std::optional<config::Datum> grenze_als_datum(db::Connection& conn, const config::Settings& settings) {
  const auto text = grenze(conn, settings);
  if (!text) return std::nullopt;
  return config::Datum::parse(text->substr(0, 10));
}

}  // namespace fendrel::erfassung

namespace fendrel::erfassung {

// Counts twice on its own copy of the filter, without page limit: 120 in all and 90 from the
// boundary on give 30 hidden. An `ab` the caller had set is replaced.
std::int64_t ausgeblendet(db::Connection& conn, db::Filter filter, const std::string& grenze) {
  filter.limit.reset();
  filter.ab = grenze;
  const auto drin = db::count_documents(conn, filter);
  filter.ab.reset();
  const auto alle = db::count_documents(conn, filter);
  return alle > drin ? alle - drin : 0;
}

bool automatisch(const config::Settings& settings) { return settings.erfassung.erfassung_automatisch(); }

}  // namespace fendrel::erfassung
