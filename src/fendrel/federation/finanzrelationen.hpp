#pragma once
// Finance relations between devices: every local change of the finance facts
// of documents, bank lines and accounts runs as one finance action
// (`Vorgang`, the write scope of db/finanzvorgang). Its frame records the
// closed set of the named objects and their states before the work, checks
// the states after it, stores a new revision of every changed object and
// journals the whole set as one manifest; the schema steps and the states of
// the stock that existed before.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/db/finanzvorgang.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::finanzrelationen {

// The value failure of the finance relations; its message is shown to people.
// The same type as the failures of the finance action itself.
using Relationskonflikt = db::Vorgangskonflikt;

// finanzrelationen_schema exists and bank and person federations are set up.
bool bereit(db::Connection& conn);

// Schema step: fails unless the bank and person federations are set up;
// returns when ready; else creates the tables and writes the states of the
// existing stock. Inside the caller's transaction.
void migration(db::Connection& conn);

using Objekte = db::Finanzobjekte;

inline constexpr std::size_t MAX_BYTES = 8388608;

// Installs the frame around every finance action of this process (the
// program and the tests do so where they compose their services).
void rahmen_installieren();

// Whether an old per-field journal event about a document must wait because
// the document is now a relation object: always for `kategorie`; for the
// finance fields (`skonto`, `auslage`, `nutzung`, `beleg_art`, `erstattung`,
// `payment_date`, `workflow_status`) when the document has a head; never
// for other fields or before the federation is ready.
bool einzelereignis_sperren(db::Connection& conn, std::int64_t document_id, const std::string& feld);

// Removes a document's finance role inside the running finance action on
// this connection (refused outside one); returns the lines that paid it
// directly.
std::vector<std::int64_t> finanzrolle_entfernen(db::Connection& conn, std::int64_t document_id);

// While alive (inside an open bank transaction), the manifests of the
// finance actions on this connection are collected as packages {key, wert}
// instead of journal rows; on leaving, collected packages must stand as
// `finanzrelationen` in a statement state journalled meanwhile.
// abschliessen() makes that check; leaving without it only ends the
// collection (the bank transaction is being rolled back).
class Bankaktion {
 public:
  explicit Bankaktion(db::Connection& conn);
  ~Bankaktion();
  Bankaktion(const Bankaktion&) = delete;
  Bankaktion& operator=(const Bankaktion&) = delete;
  void abschliessen();

 private:
  std::int64_t journal_bis_ = 0;
  bool offen_ = true;
};
// A copy of the packages the bank action on this connection collected so
// far, or an empty list.
util::Json bankpaket(db::Connection& conn);

// Writes the existing stock as first revisions and journals each connected
// set as one manifest (schema step); heads already stored must agree.
void bestand_schreiben(db::Connection& conn);

// An object whose stored head no longer describes its records: something
// changed its finance facts outside a finance action (an older build writing
// a newer database). Every finance action on it is refused until its head
// follows the records again.
struct Abweichung {
  std::string art, key;
  std::int64_t id = 0;  // the local document, line or account
};
std::vector<Abweichung> abweichungen(db::Connection& conn);
// The repair: derives the state of each such object and its connected set
// afresh from the records and stores it as the next revision, journalled as
// one manifest per set, in one transaction. Returns the number of objects
// brought back in step; a set the economic checks refuse stays as it is and
// its reason is added to `fehler`.
std::size_t abweichungen_angleichen(db::Connection& conn, std::vector<std::string>* fehler = nullptr);

// The scope of one finance action (db::finanzvorgang). Inside one already
// open on the same connection it joins it; one open on another connection
// fails. Without `bereit` it does nothing. abschliessen() ends it
// successfully; leaving it otherwise rolls back.
class Vorgang : public db::Vorgang {
 public:
  Vorgang(db::Connection& conn, Objekte objekte = {});
};

// Runs `aktion` inside one Vorgang when `bereit` holds and every named
// document and booking exists, otherwise plainly.
template <class F>
auto atomar(db::Connection& conn, const Objekte& objekte, F&& aktion) -> decltype(aktion(conn)) {
  return db::finanz_atomar(conn, objekte, std::forward<F>(aktion));
}

inline bool objekte_da(db::Connection& conn, const Objekte& objekte) { return db::finanzobjekte_da(conn, objekte); }

// ---- the revision chain of relation objects ------------------------------------
//
// A revision record: {art ("konto", "buchung", "beleg"), key, wert, basis,
// entscheidung, revision, geschichte}; its revision is the hash of
// [art, key, basis, entscheidung, wert], its history all earlier records
// (without their own history), oldest first.

inline constexpr std::size_t MAX_GESCHICHTE = 128;

// Keys sorted by code point, no whitespace, non-ASCII as itself, only the
// quotation mark, the backslash and controls below U+0020 escaped.
std::string kanonisch(const util::Json& wert);
// SHA-256 of the canonical text, 64 lowercase hex digits.
std::string kanonischer_hash(const util::Json& wert);

std::string revision(const std::string& art, const std::string& key, const util::Json& basis,
                     const util::Json& entscheidung, const util::Json& wert);

// The state that says nothing about money: an account without owner, a line
// that pays nothing, a document that is open, business, unpaid and unbound.
bool neutral(const std::string& art, const util::Json& wert);

// Refuses (Relationskonflikt) a record whose history is not a bounded chain
// from an empty basis, whose members name another object, carry a decision
// id that is not 32 lowercase hex digits (null only for a neutral first
// revision) or a revision that is not their own hash.
void pruefe_kette(const util::Json& record);

// The revision is the head's, one of its history, or discarded by a
// decision recorded in the head or its history. False without a head.
bool bekannt(const util::Json& kopf, const std::string& revision);

// A document's value without the reason of its category (stored and hashed,
// never compared: it differs between the reading and a receiving device).
util::Json ohne_herkunft(const std::string& art, const util::Json& wert);

// The next record of an object on top of its head (null: none yet). The
// decision id is null for a neutral first revision, derived from the content
// for an automatic change (two devices making it alike agree), else random.
// More than MAX_GESCHICHTE records of history: Relationskonflikt.
util::Json naechste_revision(const std::string& art, const std::string& key, const util::Json& wert,
                             const util::Json& kopf, bool automatisch);

// The record continues the head: the head's revision is in the record's
// chain, or a decision in that chain discarded it (a device that took over
// the losing version goes on with the decided one).
bool folgt_auf(const util::Json& kopf, const util::Json& record);

// Where a received record stands against the own head.
enum class Lage { fehlt, gleich, nachfolger, konflikt, fremd };
Lage lage(const util::Json& kopf, const util::Json& record);
// Both chains continue the same neutral first revision (the head is one and
// the record's history begins with one of equal value without origin).
bool gleiche_wurzel(const util::Json& kopf, const util::Json& record);

// Small readers of records: a member or null, equality of canonical text,
// and a record's chain (its history, then itself, oldest first).
util::Json feld(const util::Json& j, const char* name);
bool gleich(const util::Json& a, const util::Json& b);
std::vector<util::Json> glieder(const util::Json& record);

// The stored head of a relation object, or null.
util::Json kopf(db::Connection& conn, const std::string& art, const std::string& key);

// Two devices made the same automatic change on the same base (every
// decision id derived from its content): none when that does not apply,
// true when the partner's records win (their sorted revisions sort first),
// false when the own heads stay. Both devices keep the same side.
std::optional<bool> dieselbe_automatik(db::Connection& conn, const util::Json& objekte);
// The same outcome on both sides: the same automatic change, or two
// conflict decisions (each discarding revisions) that chose equal values on
// either device. Answers like dieselbe_automatik.
std::optional<bool> gleicher_ausgang(db::Connection& conn, const util::Json& objekte);

// A partner's business changes still waiting here: the distinct documents
// and bank lines of waiting manifests whose decisions are not known here (a
// line paying a document of the same manifest counts with it; accounts and
// the same automatic decision do not count).
int wartende_aenderungen(db::Connection& conn);

}  // namespace fendrel::finanzrelationen
