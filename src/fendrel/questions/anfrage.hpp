#pragma once
// The parsed question: one plain record that the rule parser fills, the SQL
// answers read and the conversation keeps as JSON (column chat_verlauf.anfrage),
// so that a follow-up can inherit from it after a restart. It renders itself
// as the closing line "Verstanden als: …" of every answer.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/models.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::fragen {

using Datum = models::Date;

// A stored request that cannot be read back (no question, a malformed date).
class AnfrageFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

// The period of a question; an empty bound is open on that side.
struct Zeitraum {
  std::optional<Datum> von, bis;
  std::string name;
  bool operator==(const Zeitraum&) const = default;
};

// The twelve intents in tuple order (the parser tests them in another order).
inline constexpr std::array<std::string_view, 12> ABSICHTEN = {
    "wann", "wo", "summe", "anzahl", "liste", "letzte", "erste", "groesste", "kleinste", "durchschnitt", "ust", "offen"};

// The intents that find documents; all others compute over business documents only.
bool fundabsicht(std::string_view absicht);

struct Anfrage {
  std::string frage;
  std::string absicht = "liste";
  bool sicher = false;
  std::vector<std::string> phrasen;
  std::vector<std::string> woerter;
  std::optional<std::string> partei;
  std::vector<std::string> partei_namen;
  std::optional<std::string> kategorie;
  std::vector<std::string> kategorie_lieferanten;
  std::optional<std::int64_t> person_id;
  std::optional<std::string> person_name;
  std::optional<Zeitraum> zeitraum;
  std::optional<std::int64_t> betrag_min, betrag_max;  // cents, inclusive
  std::optional<bool> bezahlt;
  std::optional<std::string> zahlungsart;  // bar, karte, ueberweisung
  std::optional<std::string> nutzung;      // privat, betrieblich
  std::optional<std::vector<std::string>> typen;
  std::optional<std::string> typen_name;
  std::optional<std::string> richtung;     // einnahmen, ausgaben
  std::optional<std::string> gruppierung;  // monat, jahr, lieferant
  int obersten = 1;
  bool geerbt = false;
  bool vom_modell = false;
  std::optional<std::string> thema;             // zahlungen, inhalt
  std::optional<std::string> zahlungsrichtung;  // eingang, ausgang
  std::string bezug = "beleg";                  // zahlung, beleg
  bool teilweise = false;
  bool ohne_position = false;
  bool eigene_genannt = false;
  std::vector<std::string> unklar;
  std::vector<std::string> rueckfrage_vorschlaege;
  std::vector<std::string> nicht_beruecksichtigt;

  // The wire form: fields in record order, `zeitraum` last; non-ASCII kept.
  util::Json als_dict() const;
  // Takes every known key unchanged, ignores unknown ones; a missing
  // `frage`, a value of the wrong kind or a malformed date throws AnfrageFehler.
  static Anfrage aus_dict(const util::Json& j);
  // The question names its own subject.
  bool gegenstand() const;
  // "Verstanden als: Summe · … · 2026", in the interface language.
  std::string deutung() const;

  bool operator==(const Anfrage&) const = default;
};

// The category's display name (translated), or the key unchanged.
std::string kategorie_anzeige(std::string_view key);

}  // namespace fendrel::fragen
