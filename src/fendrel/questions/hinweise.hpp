#pragma once
// The notes that keep an answer's figures honest (documents that do not
// count yet, dropped words, hits without an amount, bank statements, private
// documents), the nothing-found text, sums over line items, and the
// follow-up questions offered under an answer. Each note starts with a line
// break, or is empty when it does not apply.
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/models.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/questions/treffer.hpp"

namespace fendrel::fragen {

std::string grundlage(std::int64_t weitere);
std::string nicht_beruecksichtigt_satz(const Anfrage& a);
std::string ohne_betrag_satz(std::int64_t n);
std::string auszug_hinweis(db::Connection& conn, const Anfrage& a, const std::vector<std::string>& woerter);
std::string privat_hinweis(db::Connection& conn, const Anfrage& a, const std::vector<std::string>& woerter);
// The whole footer of a document answer, closing line included.
std::string fusszeile(db::Connection& conn, const Anfrage& a, const Ergebnis& e);

// "Kein Beleg gefunden zu: …" with what was searched, what to try, and
// matching documents in the trash.
std::string nichts(db::Connection& conn, const Anfrage& a, const std::vector<std::string>& woerter);

// The lines of a sum over matching line items, or nothing when no line item matches.
std::optional<std::vector<std::string>> positionssumme(db::Connection& conn, const Anfrage& a, const Ergebnis& e);
// Documents of the word's category without such a line item (newest first).
std::vector<db::Zeile> ohne_position(db::Connection& conn, const Anfrage& a, const std::vector<std::string>& woerter);
models::QaAnswer ohne_position_antwort(const Anfrage& a, const std::vector<db::Zeile>& rows, const std::string& fuss);

// Up to five follow-up questions the parser understands.
std::vector<std::string> vorschlaege(const Anfrage& a, const std::vector<db::Zeile>& rows,
                                     std::optional<Datum> heute = std::nullopt);

}  // namespace fendrel::fragen
