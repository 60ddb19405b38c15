#pragma once
// Cash book: what the schema steps need of it on older databases (balances
// computed afresh, the travelling state of a movement and of a closing).
//
// The book is fed from hand movements (deposits, withdrawals, cash income)
// and from processed cash receipts, which are derived on every read and
// never stored. Everything here must work on a schema that still lacks later
// columns and tables: they are looked up before they are used.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::kasse {

// First day of the month and first day of the next ("YYYY-MM-01"); a month
// whose parts are no numbers or whose month is outside 1..12 throws
// std::invalid_argument.
std::pair<std::string, std::string> monatsgrenzen(const std::string& monat);

// The movement as it travels between devices: global_id, datum, art, text,
// betrag_cents, angelegt, altbestand and, where linked, beleg (the SHA-256);
// nullopt for an unknown id.
std::optional<util::Json> bewegung(db::Connection& conn, std::int64_t id);

// The month's closing balance in cents over every line since the beginning,
// without using stored closing balances; late receipts of closed months do
// not count. 0 when there is nothing.
std::int64_t endbestand_voll(db::Connection& conn, const std::string& monat);

// The full state of a closed month, fields in the order they are stored:
// monat, bestand_cents, abgeschlossen_am, anfang_cents, basis, grundlage,
// zeilen, bewegungen, geloescht. nullopt when the month is not closed.
std::optional<util::Json> abschluss_zustand(db::Connection& conn, const std::string& monat);

// Whether a closing state adds up: its balance is its opening balance plus
// the signed amounts of its lines.
bool abschluss_plausibel(const util::Json& zustand);

// The text form of a state in which it is stored (non-ASCII kept, field order
// kept) and the canonical form its digest is taken of (keys sorted).
std::string als_text(const util::Json& zustand);
std::string kanonisch(const util::Json& zustand);

}  // namespace fendrel::kasse
