#pragma once
// The finance state of documents, bank lines and accounts in the form that
// travels between devices: the closed set of objects connected by money,
// each object's whole state under its global key, and the economic checks
// every state must pass, whether written here or received.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::finanzzustand {

inline constexpr std::size_t MAX_OBJEKTE = 1000;

// Local ids of documents, bank lines (`buchungen`) and accounts (`konten`).
struct Menge {
  std::set<std::int64_t> belege, buchungen, konten;
  std::size_t groesse() const { return belege.size() + buchungen.size() + konten.size(); }
};

// The global identity of an object: art "konto" (key: IBAN), "buchung"
// (IBAN#line hash) or "beleg" (the document's SHA-256).
struct Schluessel {
  std::string art, key;
  auto operator<=>(const Schluessel&) const = default;
};
using Zustaende = std::map<Schluessel, util::Json>;

// Everything connected to the given objects: an account brings its lines and
// the documents whose outlay it refunds; a document the lines that pay it
// (directly, by share or refund, its outlay's and its discount's line) and
// its refund account; a line the documents it pays or that name it, and its
// account. More than MAX_OBJEKTE: Relationskonflikt "Relationsverbund
// überschreitet die atomare Grenze.".
Menge abschluss(db::Connection& conn, const Menge& start);

// The state of every object of the set. A missing row: Relationskonflikt
// "Fehlende Abhängigkeit: <table>."; an owner without a global id is refused
// by the person federation.
Zustaende zustaende(db::Connection& conn, const Menge& menge);

// The global key of one local object (empty when it does not exist).
std::string beleg_key(db::Connection& conn, std::int64_t document_id);
std::string buchung_key(db::Connection& conn, std::int64_t buchung_id);
std::string konto_key(db::Connection& conn, std::int64_t konto_id);

// The economic checks on a whole set of states (shares within their bank
// line, refunds only for outlays, memberships agreeing both ways, no local
// ids, whole cents ...); refuses with a Relationskonflikt naming the fault.
void pruefe_wirtschaft(const Zustaende& zustaende);

// Refuses (Relationskonflikt) removing the finance role of an issued invoice
// or of a document with an outlay or refund shares.
void pruefe_entfernung(db::Connection& conn, std::int64_t document_id);
// Removes a document's finance role (shares, discount, deadlines, claim,
// extraction, direct links, payment-date decision; status back to OPEN),
// after pruefe_entfernung; returns the lines that paid it directly. Plain
// writes on `conn`: the caller provides the transaction.
std::vector<std::int64_t> rolle_entfernen(db::Connection& conn, std::int64_t document_id);

}  // namespace fendrel::finanzzustand
