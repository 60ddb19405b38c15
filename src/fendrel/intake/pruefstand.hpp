#pragma once
// Review confirmations. When a person marks a document as reviewed, each
// reason is confirmed against a fingerprint of exactly the data that reason
// is about. The confirmation settles its own reason only while that data
// stays the same: an arithmetic warning confirmed for one set of amounts
// counts again once an amount changes, but not when the supplier's name
// does.
//
// The status setter of the repository passes every computed reason list
// through `entscheiden`; there is no second copy of the rule. Every function
// here runs inside the caller's transaction and does nothing (an empty list,
// the reasons unchanged) on a database from before the confirmation table.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::pruefstand {

// What kind of question a reason asks.
inline constexpr const char* NEU_BEWERTET = "neu_bewertet";  // decided again from the data after a change
inline constexpr const char* MENSCH = "mensch";              // only a person can answer it
inline constexpr const char* TECHNISCH = "technisch";        // a reading or model problem

// Looked up by the exact code first, then by a prefix entry ("richtung_").
std::string art(const std::string& grund);
// The fields of the data state the reason refers to.
std::vector<std::string> felder(const std::string& grund);

// The data state of a document: sha256, duplicate_of, kategorie, the text
// as its SHA-256 digest, the stored extraction's columns (amounts in cents,
// without id, document_id, extracted_at, validation_status,
// validation_errors and model_name) and `positionen`, the line items'
// amounts and rates. An unknown document gives an empty object.
util::Json daten(db::Connection& conn, std::int64_t document_id);

// SHA-256 (lower-case hex) of the reason's fields as JSON with sorted keys,
// ", " and ": " as separators and non-ASCII kept; a missing field is null.
std::string stand(db::Connection& conn, std::int64_t document_id, const std::string& grund);
std::string stand(const util::Json& daten, const std::string& grund);

// Stores a confirmation with the current fingerprint for each distinct
// reason (a repeated one replaces fingerprint and time); the reasons confirmed.
std::vector<std::string> bestaetigen(db::Connection& conn, std::int64_t document_id,
                                     const std::vector<std::string>& gruende);

// The filter of the status setter: repeats dropped (first order kept); a
// reason whose confirmation still matches drops out; a confirmation that
// no longer matches is deleted and its reason stays.
std::vector<std::string> entscheiden(db::Connection& conn, std::int64_t document_id,
                                     const std::vector<std::string>& gruende);

// Reasons with a confirmation, valid or not, sorted by code.
std::vector<std::string> bestaetigte(db::Connection& conn, std::int64_t document_id);

// Deletes the confirmations of those reasons whose fingerprint no longer
// matches; returns the reasons whose confirmation was deleted.
std::vector<std::string> verfallen(db::Connection& conn, std::int64_t document_id,
                                   const std::vector<std::string>& gruende);

// The review mark: confirms one reason (or, without one, every current
// reason of the document) and sets the status with the reasons that remain
// (PROCESSED when none), in one transaction; the remaining reasons.
std::vector<std::string> als_geprueft(db::Connection& conn, std::int64_t document_id,
                                      const std::optional<std::string>& grund = std::nullopt);

struct Bestaetigung {
  std::string grund;
  std::string bestaetigt_am;  // local time
  bool gilt = false;          // the fingerprint still matches
};
// Sorted by code.
std::vector<Bestaetigung> bestaetigungen(db::Connection& conn, std::int64_t document_id);

}  // namespace fendrel::pruefstand
