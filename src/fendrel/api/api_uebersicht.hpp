#pragma once
// The start page's run state, shared by every page through the frame: one
// shape built from the scheduler's progress record, and the remaining-time
// estimate with its sentence.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/util/json.hpp"

namespace fendrel::api {

class Api;

// Seconds still to go from the mean pace since `beginn`; none without a
// start, without a total or before three documents are finished.
std::optional<std::int64_t> restzeit(std::optional<double> beginn, std::int64_t fertig, std::int64_t gesamt,
                                     double jetzt);
// "noch etwa 2 Minuten", hours from 90 minutes on, days from 48 hours on.
std::string restzeit_satz(std::int64_t sekunden);

// The models a run's pre-check found missing, from its error text.
std::vector<std::string> fehlende_modelle(const util::Json& zusammenfassung);
// Why the last run did not get through: "modell_fehlt", "modell", "fehler" or "".
std::string ursache(const util::Json& zusammenfassung);

struct LaufAngaben {
  bool laeuft = false, pausiert = false;
  std::int64_t offen = 0, auswertung = 0;
  std::optional<double> jetzt;  // monotonic seconds; default: the clock now
};
// The run-state object from a progress record.
util::Json lauf(const util::Json& fortschritt, const LaufAngaben& a);

// The run state of this process for every page, with the pending-settings notice.
util::Json lauf_lage(Api& api);

}  // namespace fendrel::api
