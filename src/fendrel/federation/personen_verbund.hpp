#pragma once
#include <cstdint>
#include <optional>
#include <string>
// Person federation: the least the schema steps need now (readiness and the
// schema step with identities and first states).
#include <stdexcept>

#include "fendrel/util/fehler.hpp"
#include "fendrel/db/connection.hpp"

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

}  // namespace fendrel::personen_verbund
