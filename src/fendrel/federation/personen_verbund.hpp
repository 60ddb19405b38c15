#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
// Person federation: persons, the default person and explicit assignments
// of documents travel as whole versioned states {format 1, version, basis,
// daten}; a received state is applied only when it continues the local head.
#include <stdexcept>

#include "fendrel/util/fehler.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::personen_verbund {

class Personenkonflikt : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
  using Fehler::Fehler;
};

// True once personen_verbund_zustand exists.
bool bereit(db::Connection& conn);
// Identities, tables, triggers and states; inside the caller's transaction.
void migration(db::Connection& conn);

// Record a person change as a new version of its object and journal it for
// the other devices (nothing without the schema or while the journal is
// muted). Inside the caller's transaction. A person without global
// identifier: Personenkonflikt "Personenidentität fehlt".
void person_schreiben(db::Connection& conn, std::int64_t person_id);
// The default person's data, or none.
void vorgabe_schreiben(db::Connection& conn, std::optional<std::int64_t> person_id);
// The person's data flagged as deleted (call before the row goes).
void loeschung_schreiben(db::Connection& conn, std::int64_t person_id);
// The assignment of a document (source "auto" or "hand"); an automatic
// assignment to nobody on an undecided document records nothing. A missing
// document: Personenkonflikt "Beleg fehlt".
void zuordnung_schreiben(db::Connection& conn, std::int64_t document_id, std::optional<std::int64_t> person_id,
                         const std::string& quelle);
// Whether an assignment record exists for the document.
bool entschieden(db::Connection& conn, std::int64_t document_id);
// After a new extraction: the person of the document's recorded assignment
// (or none) goes into the extraction. No transaction of its own.
void bewahren(db::Connection& conn, std::int64_t document_id);

// ---- identities ---------------------------------------------------------------

// 32 lowercase hex digits.
bool kanonisch(const std::string& kennung);
// The person's global identifier; Personenkonflikt when the person or its
// identifier is missing or not canonical.
std::string kennung(db::Connection& conn, std::int64_t person_id);
// The local row of a global identifier, or none.
std::optional<std::int64_t> lokal(db::Connection& conn, const std::string& global_id);
// Whether the person's recorded state says deleted.
bool geloescht(db::Connection& conn, const std::string& global_id);
// The local row; refuses a deleted or absent person.
std::int64_t pruefe_person(db::Connection& conn, const std::string& global_id);

// ---- receiving ------------------------------------------------------------------

// Applies a partner's state of kind "person", "person_vorgabe" or
// "person_beleg" under a savepoint with the journal muted: (nothing, changed),
// or nothing when it must wait (not a successor of the local head, a person
// it names not here yet, a name already taken, malformed data). Never
// commits; takes the write lock when it opens no transaction of its own.
std::optional<std::pair<util::Json, bool>> uebertrage(db::Connection& conn, const std::string& art,
                                                      const std::string& schluessel, const util::Json& wert);

}  // namespace fendrel::personen_verbund
