#pragma once
// Document numbers and the right to issue them.
//
// A number is formed from the user's template and a running number the
// program keeps per series (sender profile and kind), number circle and
// series year. Numbers are unique, not gapless: every gap is written as a row
// of its own with a protocol entry, and neither numbers nor the protocol are
// ever changed or deleted (the database refuses).
//
// Only the one device named by the data may issue, and only while its device
// store (a small checksummed file outside the data folder, so outside every
// backup) agrees with the data: same device, same generation, not revoked,
// not behind the data and not marked as restored. After a restore, a new
// circle of 256 random bits or the adoption of the full number state lifts
// the block, so a restored backup can never issue a number twice.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::rechnungen::nummern {

// Issuing is blocked; the message is the user's sentence (translated).
class Gesperrt : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// The device store file is damaged (the message says how).
class Beschaedigt : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

// Numbers from before series existed.
inline constexpr std::string_view REIHE_ALT = "standard:rechnung";
inline constexpr std::string_view KENNUNG_DATEI = "geraet.json";
inline constexpr std::string_view SPEICHER_DATEI = "ausstellrecht.json";
inline constexpr std::size_t KREIS_BYTES = 32;
// The sentences a user must type: replacing a device (exactly), adopting a
// number state below what this device counted (any case).
inline constexpr std::string_view BESTAETIGUNG = "Jmz mgft Hztoguo znguhh spkqm Xwduzlekiz hxeg pxt";
inline constexpr std::string_view BESTAETIGUNG_STAND = "Tnsdt ujegyb";

// --- templates ---------------------------------------------------------------

// Longest template, in characters.
inline constexpr std::size_t VORLAGE_HOECHSTENS = 60;
// Throws Ungueltig (modell) with the sentence of the first fault: a
// character that does not print (controls, line breaks, direction marks),
// a template longer than VORLAGE_HOECHSTENS, then the placeholders.
void vorlage_pruefen(std::string_view vorlage, std::string_view kreis);
std::string formatiere(std::string_view vorlage, int jahr, std::int64_t laufend, std::string_view kreis);
// The year and running number `nummer` was formed from; Ungueltig when it does
// not fit the template exactly (padding included).
std::pair<int, std::int64_t> laufend_aus(std::string_view vorlage, std::string_view nummer, std::string_view kreis,
                                         int jahr);
// The calendar year when the template holds {jahr}, else 0.
int reihenjahr(std::string_view vorlage, int jahr);

// --- the device store --------------------------------------------------------

struct Speicher {
  std::string geraet;
  std::int64_t generation = 0;
  std::string kreis;
  std::map<std::string, std::int64_t> hoechste;  // circle -> rows of it in `nummern`
  bool widerrufen = false;
  bool ruecksicherung = false;
  friend bool operator==(const Speicher&, const Speicher&) = default;
};

struct Recht {
  std::string geraet;
  std::int64_t generation = 0;
  std::string kreis;
  bool uebergabe_offen = false;
};

// FENDREL_GERAETESPEICHER when set, else $XDG_STATE_HOME/fendrel-geraet, else
// ~/.local/state/fendrel-geraet.
std::filesystem::path speicher_ordner();
std::string geraet_kennung();
// nullopt when the file does not exist; Beschaedigt when it cannot be trusted.
std::optional<Speicher> speicher_lesen();
void speicher_schreiben(const Speicher& s);
// Called just before a backup is put back; a missing or damaged store stays as it is.
void ruecksicherung_vermerken();

std::optional<Recht> recht(db::Connection& conn);
// The store when this device may issue now, else Gesperrt with the reason.
Speicher pruefe(db::Connection& conn);
bool erstes_mal(db::Connection& conn);

// The issuing right as another device of the group reports it (`von`: that
// device's id here). Taken over when this device knows none, when it is a
// later generation (a hand-over or a replaced device), or when the holder
// reports a change of its own row; an older one is stale. Two different
// devices in the same generation hold it at once: a conflict, changed nothing.
enum class Fremdrecht { gleich, angenommen, veraltet, konflikt };
Fremdrecht fremdes_recht(db::Connection& conn, const Recht& r, std::string_view von);
// The other device seen holding this device's right in the same generation,
// while neither has taken it over since (issuing stops on both until then).
std::optional<std::string> zweites_recht(db::Connection& conn);
// The name under which a device of the group shows, for the refusal that names the holder.
void geraetename_merken(db::Connection& conn, std::string_view kennung, std::string_view name);
std::optional<std::string> geraetename(db::Connection& conn, std::string_view kennung);
void einrichten(db::Connection& conn, bool automatisch = false);
void uebergeben(db::Connection& conn, std::string_view ziel);
void uebernehmen(db::Connection& conn);
// Opens a new circle (the reason is stored as given) and returns it.
std::string neuer_kreis(db::Connection& conn, std::string_view grund);
std::string geraet_ersetzen(db::Connection& conn, std::string_view bestaetigung);
bool sperre_durch_ruecksicherung(db::Connection& conn);

// The last number already issued in a series counted elsewhere; an empty
// number says explicitly that none was issued yet.
struct Angabe {
  std::string reihe, vorlage, nummer;
};
// Adopts series counted outside the program and may lift a restore block;
// returns whether a block was lifted.
bool stand_uebernehmen(db::Connection& conn, const std::vector<Angabe>& angaben,
                       const std::set<std::string>& alle_reihen, int jahr, std::string_view bestaetigung = "");

// --- numbers -----------------------------------------------------------------

std::string vorschlag(db::Connection& conn, std::string_view vorlage, int jahr,
                      std::string_view reihe = REIHE_ALT);
// Runs inside the issuing transaction with the new number; throwing rolls the
// number back with everything else.
using Vorbereitung = std::function<void(const std::string& nummer)>;
std::string vergeben(db::Connection& conn, std::string_view vorlage, int jahr,
                     std::optional<std::int64_t> rechnung_id, std::string_view reihe = REIHE_ALT,
                     const Vorbereitung& vorbereiten = {});
// The highest number of the series and year in the current circle, a gap
// suffix cut off; empty when there is none.
std::string letzte(db::Connection& conn, std::string_view reihe, int reihenjahr);
// Appends one protocol row inside the caller's transaction.
void protokoll(db::Connection& conn, std::string_view art, std::string_view text, std::string_view kreis = "",
               std::optional<std::int64_t> laufend = std::nullopt, std::string_view nummer = "");
void vorgelegt_vermerken(db::Connection& conn, std::string_view nummer);
bool uebernommen(db::Connection& conn, std::string_view nummer);

}  // namespace fendrel::rechnungen::nummern
