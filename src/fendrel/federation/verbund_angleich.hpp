#pragma once
// Receiving a partner's journal: where the pull run stands with each
// partner (its journal row id, and the ordering triple of that row, which
// tells a restored partner database), storing received entries unapplied,
// and the partner clock check.
#include <cstdint>
#include <optional>
#include <string>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::verbund_angleich {

// The partner's clock is too far off; syncing with it pauses.
class Uhrenfehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
};

// An empty or unreadable time passes (older partners send none).
void pruefe_uhr(const std::string& utc, const std::string& partner);

// Stores the usable entries of a page as waiting; returns their number.
int nimm_auf(db::Connection& conn, const util::Json& eintraege);

std::int64_t gesehen_bis(db::Connection& conn, const std::string& partner);
void setze_gesehen_bis(db::Connection& conn, const std::string& partner, std::int64_t zeile,
                       const std::optional<util::Json>& eintrag);
bool zeile_passt(db::Connection& conn, const std::string& partner, const std::optional<util::Json>& eintrag);
void zeiger_von_vorn(db::Connection& conn, const std::string& partner);

}  // namespace fendrel::verbund_angleich
