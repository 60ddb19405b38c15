#pragma once
// The senders of documents: one default company profile, any number of
// further ones, and always one private profile. Profiles live in the
// settings; this module reads them, turns one into the invoice party, decides
// its tax treatment, gives each sender and kind its number template and
// series, says what a profile lacks, and stores logos.
//
// A tax status is a confirmed setting, never derived: a VAT number does not
// prove standard taxation, and a missing one does not prove the
// small-business scheme.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/rechnungen/modell.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::rechnungen::absender {

using config::AbsenderProfil;

// An id that names no profile.
class Unbekannt : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_gefunden; }
};

inline constexpr std::string_view STANDARD_KENNUNG = "standard", PRIVAT_KENNUNG = "privat";
inline constexpr std::string_view LOGO_ORDNER = "absender";
inline constexpr std::size_t LOGO_HOECHSTENS = 5242880;
// rechnung, angebot, storno
std::string_view vorgabe_vorlage(std::string_view art);

// All profiles in order, never empty.
std::vector<AbsenderProfil> profile(const config::Settings& s);
AbsenderProfil standard(const config::Settings& s);
// An empty id gives the default profile; an unknown one throws Unbekannt.
AbsenderProfil holen(const config::Settings& s, std::string_view kennung);

std::string land_code(std::string_view text);
Partei partei(const AbsenderProfil& p);
bool akzent_gueltig(std::string_view text);

bool durch_einstellungen(const AbsenderProfil& p, const config::Settings* s);
bool steuerstatus_bestaetigt(const AbsenderProfil& p, const config::Settings* s);
// privat, regel or kleinunternehmer; stand::Gesperrt where it cannot be decided.
Steuerstatus status_fuer(const AbsenderProfil& p, const config::Settings& s, const Datum& rechnungsdatum,
                         const Datum& leistungsdatum, const Datum& heute);

// The number template of a kind (rechnung, angebot, storno); with a circle,
// "{kreis}-" in front unless the template has it.
std::string vorlage(const AbsenderProfil& p, std::string_view art, const config::Settings& s,
                    std::string_view kreis = "");
std::string reihe(const AbsenderProfil& p, std::string_view art);
std::vector<std::string> doppelte_vorlagen(const config::Settings& s);

std::vector<std::string> fehlende_angaben(const AbsenderProfil& p, const config::Settings* s);
struct Pruefpunkt {
  std::string schluessel, titel;
  bool ok = false;
  std::string grund, ziel;
};
std::vector<Pruefpunkt> pruefpunkte(const AbsenderProfil& p, const config::Settings* s);

bool iban_gueltig(std::string_view text);
bool bic_gueltig(std::string_view text);
std::string kennung_aus(std::string_view name, const std::set<std::string>& vorhanden);

// Stores an uploaded logo as an opaque PNG on white within 1200 × 600 pixels
// under a name from its content; returns the path relative to the data
// folder. Ungueltig with the user's sentence for what cannot be used.
std::string logo_ablegen(const std::filesystem::path& datenordner, std::string_view bytes);

}  // namespace fendrel::rechnungen::absender
