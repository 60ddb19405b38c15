#pragma once
// The business a figure belongs to. A person with several company sender
// profiles keeps each business apart: the EÜR, the VAT report and the
// monthly package count one profile at a time, each under its own tax
// status. A document belongs to the profile that issued it (an invoice of
// the register), else to the profile of the account that paid it; a bank
// line belongs to the profile of its account; what names no profile (cash,
// an account without owner) belongs to the default profile.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::geschaeft {

// A profile that names no business, or a combination that cannot be counted
// together; one sentence for the person.
class GeschaeftFehler : public Fehler {
 public:
  GeschaeftFehler(Fehlerart art, const std::string& satz) : Fehler(satz), art_(art) {}
  Fehlerart fehlerart() const noexcept override { return art_; }

 private:
  Fehlerart art_;
};

struct Profil {
  std::string kennung, name;
  std::string steuerstatus;  // kleinunternehmer, regelbesteuerung or unbestimmt
};
// The company profiles in profile order (the private one left out).
std::vector<Profil> profile(const config::Settings& settings);

// The choice of one business. `kennung` empty: everything together (one
// business, or several of the same tax status asked for together).
struct Auswahl {
  std::string kennung, name;
  bool standard = false;           // the default profile: takes what names no profile
  std::vector<std::string> andere;  // the other company profiles
  bool ust = true;                 // VAT is shown and deducted
  bool leer() const { return kennung.empty(); }
};
inline constexpr const char* ALLE = "alle";
// `gefragt` empty chooses the default profile when there are several, else
// everything; "alle" asks for all together, refused when the profiles'
// tax statuses differ; an unknown profile is refused.
Auswahl waehlen(const config::Settings& settings, const std::string& gefragt);

// SQL conditions: the document `doc` (an id expression) or the account
// `konto` belongs to the chosen business; "1 = 1" for everything.
std::string beleg_sql(db::Connection& conn, const Auswahl& a, const std::string& doc);
std::string konto_sql(db::Connection& conn, const Auswahl& a, const std::string& konto);

// The rows of a work list (objects with "beleg" and/or "buchung_id") that
// belong to the chosen business.
util::Json nur_eigene(db::Connection& conn, const Auswahl& a, const util::Json& zeilen);
// The documents and bank lines of other businesses than the chosen one (none
// for everything), read once for all a page filters with them.
struct Fremde {
  std::set<std::int64_t> belege, buchungen;
};
Fremde fremde(db::Connection& conn, const Auswahl& a);
// Only the documents of Fremde.
std::set<std::int64_t> fremde_belege(db::Connection& conn, const Auswahl& a);
// SQL condition: the id expression `spalte` is none of `ids` ("1 = 1" for none).
std::string nicht_unter_sql(const std::string& spalte, const std::set<std::int64_t>& ids);
util::Json nur_eigene(const Fremde& fremd, const util::Json& zeilen);

// The profile id as part of a file name: letters, digits, "-" and "_" only.
std::string dateiteil(const Auswahl& a);

// The choice for a page: every company profile with its tax status, the one
// chosen, and whether "alle" may be asked for; null with one business.
util::Json wahl_json(const config::Settings& settings, const Auswahl& a);

}  // namespace fendrel::geschaeft
