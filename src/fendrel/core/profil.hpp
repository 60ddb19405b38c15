#pragma once
// The kind of use (private or business), the tax status with its history,
// the country of the user's seat and the warranty period that follows.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::profil {

using config::Datum;

class ProfilError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

inline constexpr std::int64_t GARANTIE_VORGABE = 24;
const std::vector<std::string>& ARTEN();        // privat, geschaeftlich
const std::vector<std::string>& STEUERSTATUS();  // kleinunternehmer, regelbesteuerung

using config::art_abbilden;
// kind -> translated name / description, in the order of ARTEN.
std::vector<std::pair<std::string, std::string>> art_namen();
std::vector<std::pair<std::string, std::string>> art_beschreibungen();
// code -> translated country name, 13 entries.
std::vector<std::pair<std::string, std::string>> land_namen();
// Country proposed for an interface language.
std::string land_je_sprache(std::string_view sprache);
std::int64_t garantie_vorgabe(std::string_view land);
// The country choice for the user's seat: {kennung, name}, Germany first,
// then by name in the current language.
util::Json laender_auswahl();
// What the set-up wizard shows: {arten: [{kennung, name, beschreibung}], laender}.
util::Json fuer_vorlagen(const config::Settings& s);

std::string steuerstatus(const config::Settings& s);
bool steuerstatus_fehlt(const config::Settings& s);
bool ust_rechnen(const config::Settings& s);
std::vector<std::pair<Datum, std::string>> verlauf(const config::Settings& s);
std::optional<std::string> status_am(const config::Settings& s, Datum tag);
// Throws ProfilError with a translated sentence; settings then unchanged.
// `since` is used when it is an ISO date; `heute` defaults to the local date.
void steuerstatus_setzen(config::Settings& s, std::string_view status, std::string_view since,
                         std::optional<Datum> heute = std::nullopt);
config::Settings& anwenden(config::Settings& s, std::string_view art, const util::Json& antworten,
                           std::optional<Datum> heute = std::nullopt);

}  // namespace fendrel::profil
