#pragma once
// Decisions about finance conflicts between devices: the schema part, the
// record of decisions and the settling of waiting manifests that have
// become known.
#include <cstdint>
#include <string>

#include "fendrel/db/connection.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::finanzkonflikte {

// Creates finanzkonflikt_entscheidungen if missing; inside the caller's transaction.
void migration(db::Connection& conn);

// Every waiting finance-relation manifest whose records' revisions are all
// known here (heads, histories, discarded revisions) is recorded as received
// and marked applied; unreadable ones are left alone. Returns their number.
// Inside the caller's transaction.
int bekannte_erledigen(db::Connection& conn);

// The view a decision was made on no longer holds (decided meanwhile, a
// newer manifest arrived).
class Veraltet : public finanzrelationen::Relationskonflikt {
 public:
  explicit Veraltet(const std::string& satz) : finanzrelationen::Relationskonflikt(satz) {}
};
// The partner's version cannot be taken over directly; the text is the
// reason: "papierkorb", "zusammenhang", "original" or "wirtschaft".
class Unzulaessig : public finanzrelationen::Relationskonflikt {
 public:
  explicit Unzulaessig(const std::string& grund) : finanzrelationen::Relationskonflikt(grund) {}
};
// A choice other than "eigen" and "fremd".
class UnbekannteWahl : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// The partner manifests waiting here that compete with this device's own
// versions, oldest first, an older one about the same objects hidden behind
// the newer: {id, vorgang, partner, geraet, zeit_fremd, zeit_eigen,
// objekte, papierkorb, token, fremd_zulaessig}. Empty before the set-up.
util::Json konflikte(db::Connection& conn);

// Decides the conflict of the waiting journal row `id`: "eigen" keeps this
// device's version, "fremd" takes the partner's; either becomes a new
// revision on top of the partner's, so the partner takes it over as a
// successor. One transaction; Veraltet when `token` is not the one the
// current listing shows, Unzulaessig when the partner's version cannot be
// taken over. {wahl, objekte, miterledigt}.
util::Json entscheide(db::Connection& conn, std::int64_t id, const std::string& wahl, const std::string& token);

// The newest decision records, newest first: {zeitpunkt, geraet, partner,
// wahl, objekte}; empty when the table is missing.
util::Json entscheidungen(db::Connection& conn, int grenze = 20);

}  // namespace fendrel::finanzkonflikte
