#pragma once
// The invoice page's state and the draft check, composed from the register,
// the sender profiles, the numbering and the open items of finance. The page
// reads it whole after every change; nothing is cached.
#include <cstdint>
#include <optional>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/rechnungen/stellen.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::rechnungsseite {

// Every row, counters, sender profiles, issuing right and address book.
util::Json lesen(db::Connection& conn, const config::Settings& s);

// Whether a draft text would make a document now, with its figures; changes
// nothing and reserves no number.
util::Json pruefen(db::Connection& conn, const config::Settings& s, std::string_view daten, std::string_view art,
                   std::string_view absender);
util::Json pruefen_gespeichert(db::Connection& conn, const config::Settings& s, std::int64_t id);

// Per sender profile and kind with a series: template, next and last
// number, whether the current circle has numbers; the circle, the year and
// whether only a restored backup blocks issuing.
util::Json nummernstand(db::Connection& conn, const config::Settings& s);

// The bytes of a row's PDF: the stored file of an issued document, a marked
// preview for a draft.
std::string pdf(db::Connection& conn, const config::Settings& s, std::int64_t id);
// The stored XML of a row and its file name; Abgewiesen when there is none.
std::pair<std::string, std::string> xml(db::Connection& conn, const config::Settings& s, std::int64_t id);

}  // namespace fendrel::rechnungsseite
