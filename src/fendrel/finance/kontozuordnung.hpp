#pragma once
// The owner of a bank account as a reference into the master data, never a
// copied name: a company by the identifier of its sender profile, or a
// person by `konten.person_id`. A derived label (kind and today's owner
// name) follows renames; a label typed by a person never changes by itself.
// Owners are set only by an explicit choice.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::kontozuordnung {

inline constexpr const char* UNTERNEHMEN = "unternehmen";
inline constexpr const char* PERSON = "person";

// A refusal with one sentence for the person.
class ZuordnungFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

// What the owner choice needs of the persons; passed in by the caller.
struct Personen {
  // id and name of every person
  std::function<std::vector<std::pair<std::int64_t, std::string>>(db::Connection&)> alle;
  // creates a person and returns its id; throws with a sentence on refusal
  std::function<std::int64_t(db::Connection&, const std::string& name)> anlegen;
  // stores a derived label (the bank stock's writer, which journals it);
  // absent: the row is written directly
  std::function<void(db::Connection&, std::int64_t konto_id, const std::string& bezeichnung)> bezeichnung;
};

struct Aufgeloest {
  std::optional<std::int64_t> person_id;
  std::optional<std::string> unternehmen;
  std::optional<std::string> name;
};

std::string voller_name(const config::AbsenderProfil& p);
// {kennung, name} of every company profile with identifier and name, in profile order.
std::vector<std::pair<std::string, std::string>> unternehmen(const config::Settings& settings);
util::Json auswahl(db::Connection& conn, const config::Settings& settings, const Personen& personen);
using Namen = std::pair<std::map<std::string, std::string>, std::map<std::int64_t, std::string>>;
Namen namen(db::Connection& conn, const config::Settings& settings, const Personen& personen);
std::string vorschlag_art(const std::string& typ);
std::string auto_bezeichnung(const std::string& art, const std::string& name);
// {typ, ref, name} from a row with `unternehmen` and `person_id`; null when none.
util::Json gehoert_zu(const db::Zeile& konto, const Namen& namen);
std::string bezeichnung(const db::Zeile& konto, const util::Json& owner);
util::Json iban_vorschlag(const config::Settings& settings, const std::string& iban);
Aufgeloest aufloesen(db::Connection& conn, config::Settings& settings, const util::Json& owner,
                     const Personen& personen);
std::optional<std::string> setzen(db::Connection& conn, config::Settings& settings, std::int64_t konto_id,
                                  const util::Json& owner, const Personen& personen);
void unternehmen_loesen(db::Connection& conn, const std::string& kennung);
int nachziehen(db::Connection& conn, const config::Settings& settings, const Personen& personen);
// The account row with its `unternehmen` and `bezeichnung_auto` (0 without a row).
std::optional<db::Zeile> konto_mit_zuordnung(db::Connection& conn, std::int64_t konto_id);

}  // namespace fendrel::kontozuordnung
