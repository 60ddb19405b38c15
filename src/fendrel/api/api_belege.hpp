#pragma once
// The document list: filtered rows with their sums and everything the filter
// bar needs in one answer, the quick search, bulk actions, moving into
// folders and releasing, saved filters and empty folders. Amounts stay
// integer cents, dates ISO text; names arrive translated.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/api/api_ablage.hpp"

namespace fendrel::api::belege {

// The filter fields in their order; every value travels as text, "" unset.
const std::vector<std::string>& FILTERFELDER();
using Filterwerte = std::map<std::string, std::string>;

// Status code -> translated name; type identifier -> label.
std::vector<std::pair<std::string, std::string>> status_namen();
std::map<std::string, std::string> typ_namen(const config::Settings& settings);

// The other side of the deal shown as a row's party ("Lieferant oder Kunde"):
// on an invoice the user wrote, the supplier is the user's own firm and the
// customer is the party. Every list of documents and its party sort use it.
std::string_view gegenseite(std::string_view typ, std::string_view lieferant, std::string_view kunde);

struct Zeilenkontext {
  const std::map<std::string, std::string>* typnamen = nullptr;
  const std::map<std::string, util::Json>* uebergeben = nullptr;  // month -> {monat, am, an}
  std::optional<std::string> grenze;
  std::string q;
};
util::Json zeile(const db::Zeile& z, const Zeilenkontext& k = {});

util::Json auswahl(db::Connection& conn, const config::Settings& settings);
// The saved filters: id, name and the stored values as an object ({} when unreadable).
util::Json gemerkt(db::Connection& conn);

// Which part of the list an answer carries and in which order. Without a
// limit every matching row is in the answer; `anzahl` and `summen` always
// count all of them. `sortierung` is a column of the page ("datum",
// "partei", "typ", "nummer", "brutto", "status"), with a leading "-" for
// descending order; empty or unknown keeps the list's own order (newest
// date first). `nur_ids` answers the ids of all matching rows in that
// order instead of rows (for ticking every row of a long list).
struct Seite {
  std::size_t offset = 0;
  std::optional<std::size_t> limit;
  std::string sortierung;
  bool nur_ids = false;
};
// The page size when a request names none, and the largest one asked for.
constexpr std::size_t SEITE_VORGABE = 100;
constexpr std::size_t SEITE_HOECHSTENS = 1000;

// The list answer as the JSON text Response::json would write, written
// without the tree; a search over a large stock is read in parts on `conn`
// and the `helfer` at once (idle connections to the same database, see
// db::list_documents_lesen). Requests for an unchanged list share one copy.
std::shared_ptr<const std::string> liste_antwort(db::Connection& conn, const config::Settings& settings,
                                                 const Filterwerte& filter,
                                                 const std::vector<db::Connection*>& helfer = {},
                                                 const Seite& seite = {});
// The same with the further connections asked for only when the rows are
// read (a list kept for the data state needs none).
using Helferquelle = std::function<std::vector<db::Connection*>()>;
std::shared_ptr<const std::string> liste_antwort(db::Connection& conn, const config::Settings& settings,
                                                 const Filterwerte& filter, const Helferquelle& helfer,
                                                 const Seite& seite = {});
// The same answer read back as JSON (tests read the list this way).
util::Json liste(db::Connection& conn, const config::Settings& settings, const Filterwerte& filter,
                 const Seite& seite = {});
// How many connections a list search is read on at once (half the cores, at most 8).
std::size_t lesefaeden();

// The quick search: at most 8 hits and the real total.
util::Json suche(db::Connection& conn, const config::Settings& settings, const std::string& q);

std::string sammelaktion(db::Connection& conn, const config::Settings& settings, const std::string& aktion,
                         const std::vector<std::int64_t>& ids);
util::Json verschieben(db::Connection& conn, const config::Settings& settings, const std::vector<std::int64_t>& ids,
                       const std::string& ziel, const std::string& neuer_ordner);
std::string loesen(db::Connection& conn, const std::vector<std::int64_t>& ids);
std::int64_t filter_merken(db::Connection& conn, const std::string& name, const util::Json& werte);
int filter_vergessen(db::Connection& conn, std::int64_t filter_id);
std::string ordner_anlegen(const config::Settings& settings, const std::string& name, const std::string& unter);
std::string ordner_loeschen(const config::Settings& settings, const std::string& pfad);

}  // namespace fendrel::api::belege
