#pragma once
// The bank accounts family under /api/konten and the statement panel of a
// bank document: the accounts page state that every account write answers
// with, creating and removing accounts, reading one statement (a waiting
// bank document or an uploaded CSV, CAMT.053, MT940 or PDF), the bulk
// import, the column map of a CSV, the waiting queue and taking a statement
// back out. Amounts are whole cents.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::api {

class Api;

// Uploaded text statements above this are refused; any upload above
// MAX_UPLOAD_BYTES before its body is read.
inline constexpr std::size_t MAX_AUSZUG_BYTES = 20971520;

// The page state of the accounts page.
util::Json konten_lesen(db::Connection& conn, const config::Settings& settings);
// The sentence refusing a typed IBAN, or none.
std::optional<std::string> iban_meldung(const std::string& iban);
// The import result keys: `ergebnis`, or `fehler` with `spaltenvorschlag`, or `doppelt`.
util::Json konto_einlesen(db::Connection& conn, const config::Settings& settings,
                          std::optional<std::int64_t> document_id, std::optional<std::int64_t> konto_id,
                          std::optional<std::string> text, std::string quelle,
                          const std::optional<util::Json>& spalten = std::nullopt);
// Company sender profiles and company accounts keep each other's bank
// details complete; neither ever overwrites a value the other has.
// Creates the missing company account of every company profile with a valid
// IBAN; returns the IBANs of the accounts created.
std::vector<std::string> konto_aus_profil(db::Connection& conn, const config::Settings& settings);
// Fills the bank details of company profiles without IBAN from the first
// active company account of that company (in memory; the caller saves when
// the answer is not empty); returns the keys of the profiles filled.
std::vector<std::string> bank_ins_profil(db::Connection& conn, config::Settings& settings);
// The statement panel of one document.
util::Json auszug_panel(db::Connection& conn, std::int64_t document_id);

void konten_routen(Api& api);

}  // namespace fendrel::api
