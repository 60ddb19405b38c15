#pragma once
// The address book of invoice recipients. A contact is copied into a
// document when the user picks it; later changes never reach an issued
// document. Names are unique ignoring the case of ASCII letters, and a
// recipient that differs from its stored contact never overwrites it
// silently: the caller learns that it differs and may ask for the update.
// Every change is handed to the federation's journal for the other devices.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::rechnungen::kontakte {

// A refusal; the message is one sentence for the user (translated).
class KontaktFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// The ten fields of a contact's content, in this order.
inline constexpr std::array<std::string_view, 10> FELDER = {"name", "ansprechpartner", "strasse", "plz", "ort",
                                                           "land", "email", "ust_id", "notiz", "leitweg_id"};

struct Kontakt {
  std::int64_t id = 0;
  std::string name, ansprechpartner, strasse, plz, ort, land = "DE", email, ust_id, notiz, leitweg_id;
  // id and the ten fields (the list form of the web API).
  util::Json als_dict() const;
};

// The normalised ten fields; KontaktFehler for an empty name or an unknown country.
util::Json werte(const util::Json& eingabe);

std::vector<Kontakt> alle(db::Connection& conn, std::string_view suche = "");
std::optional<Kontakt> holen(db::Connection& conn, std::int64_t id);
std::optional<Kontakt> finden(db::Connection& conn, std::string_view name);
Kontakt anlegen(db::Connection& conn, const util::Json& eingabe);
Kontakt aendern(db::Connection& conn, std::int64_t id, const util::Json& eingabe);
void loeschen(db::Connection& conn, std::int64_t id);
// {lage: neu, gleich, abweichend or aktualisiert; id}
util::Json aus_empfaenger(db::Connection& conn, const util::Json& empfaenger, bool aktualisieren = false);
// Takes the recipients of issued invoices into the address book; how many were created.
int aus_rechnungen_uebernehmen(db::Connection& conn);

}  // namespace fendrel::rechnungen::kontakte
