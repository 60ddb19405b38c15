#pragma once
// Recurring items, balances, the monthly look-back and the day-by-day
// history, computed from the bookings of checked statements (and for
// recurring items from business documents) by date and amount arithmetic
// alone. Everything here reads; today's date is a parameter so that every
// result can be reproduced. Amounts are integer cents.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::dauerposten {

inline constexpr int MONATE_ZURUECK = 24;
inline constexpr int RUECKBLICK_MAX = 120;

struct Buchungszeile {
  std::int64_t konto_id = 0;
  std::string buchungsdatum;
  std::string gegenpartei, zweck;
  std::optional<std::int64_t> betrag_cents;
  std::string gegen_iban;
};

struct Kandidat {
  std::string schluessel, name, art, rhythmus;
  std::int64_t betrag = 0, monatswert = 0, anzahl = 0;
  std::string erste, letzte;
  std::int64_t konto_id = 0;
  std::string gruppe, vertrauen, zweck, quelle = "auszug";
  util::Json to_json() const;
};

// Up to the first comma, lower-cased with ä/ö/ü/ß spelled out, everything but
// a-z and blanks removed, white space collapsed and trimmed.
std::string normalisiere(std::string_view name);
// "iban:<IBAN>" or "name:<normalised>", or nothing when it cannot be keyed.
std::optional<std::string> schluessel(std::string_view gegen_iban, std::string_view gegenpartei);
std::string gruppe_fuer(std::string_view name, std::string_view zweck, std::string_view art);

// The candidates of the given rows, by monthly value descending, then name.
std::vector<Kandidat> erkenne(const std::vector<Buchungszeile>& zeilen, std::string_view heute,
                              const std::vector<std::string>& eigene_ibans = {});

util::Json konten(db::Connection& conn);
std::pair<std::vector<Buchungszeile>, std::int64_t> lade_buchungen(db::Connection& conn,
                                                                   const std::vector<std::int64_t>& konten_ids,
                                                                   std::string_view heute);
std::vector<Buchungszeile> lade_belege(db::Connection& conn, std::string_view heute);
util::Json kontostaende(db::Connection& conn, const std::vector<std::int64_t>& konten_ids);
util::Json ermittle(db::Connection& conn, const std::vector<std::int64_t>& konten_ids, std::string_view heute);
util::Json rueckblick(db::Connection& conn, const std::vector<std::int64_t>& konten_ids, std::int64_t monate,
                      std::string_view heute);
util::Json verlauf(db::Connection& conn, const std::vector<std::int64_t>& konten_ids, std::int64_t monate,
                   std::string_view heute);

// Days covered by a checked statement on every chosen account: common ranges
// (from, to), or nothing when no chosen account has a checked statement.
using Bereich = std::pair<std::string, std::string>;
std::optional<std::vector<Bereich>> abdeckung(db::Connection& conn, const std::vector<std::int64_t>& konten_ids);
util::Json monatsabdeckung(std::string_view monat, const std::vector<Bereich>& bereiche, std::string_view heute);

// Day arithmetic on ISO dates.
std::int64_t tage(std::string_view iso);  // days since 1970-01-01
std::string iso_aus_tagen(std::int64_t tage);

}  // namespace fendrel::dauerposten
