#pragma once
// Local time as text. The time zone is the machine's (TZ); every local time
// text of the program is made here.
#include <ctime>
#include <string>

namespace fendrel::util {

// The broken-down local time of `t`.
std::tm lokal(std::time_t t);
// strftime of the local time of `t` (now when not given).
std::string lokale_zeit(const char* format, std::time_t t = std::time(nullptr));
// "YYYY-MM-DDTHH:MM:SS" in local time, without zone.
inline std::string lokale_zeit_iso(std::time_t t = std::time(nullptr)) { return lokale_zeit("%Y-%m-%dT%H:%M:%S", t); }
// Today's local date as "YYYY-MM-DD".
inline std::string heute_iso() { return lokale_zeit("%Y-%m-%d"); }

}  // namespace fendrel::util
