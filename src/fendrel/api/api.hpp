#pragma once
// The one router under /api: its dependencies from the application frame,
// the routines every route family shares, and the ordered table of families
// (api.cpp). A family is one file api_<family>.cpp with one function that
// registers its routes; adding a family is one line in the table.
//
// A handler is thin: it reads the request (helpers below refuse bad input
// with 422 before anything runs), opens its own connection through
// belege_conn(), calls one domain or adapter operation and answers JSON.
// Errors are mapped to statuses by their kind in one place, api/fehlerstatus.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/web/http.hpp"

namespace fendrel::web {
class App;
}

namespace fendrel::api {

// Route families are written in the frame's terms: its requests, answers,
// handlers and the application they run in.
using namespace fendrel::web;

// The live state the application frame holds, handed to the router as
// callables. A missing one gives the empty answer named beside it.
struct ApiAbhaengigkeiten {
  std::function<util::Json()> nav_counts;                  // {} : no badges
  std::function<util::Json(const Request&)> baender;       // []
  std::function<util::Json()> neue_datei;                  // null
  std::function<std::string()> lauf_starten;               // nothing starts
};

// The standard callables of the frame for one application.
ApiAbhaengigkeiten standard_abhaengigkeiten(App& app);

class Api {
 public:
  Api(App& app, ApiAbhaengigkeiten deps);

  App& app() { return app_; }
  const std::filesystem::path& data_dir() const;
  const ApiAbhaengigkeiten& deps() const { return deps_; }

  // Registers under the prefix /api.
  void get(const std::string& pfad, Handler h);
  void post(const std::string& pfad, Handler h);
  void put(const std::string& pfad, Handler h);

  // Refuses with 409 "fendrel ist noch nicht eingerichtet." while config.toml is missing.
  void eingerichtet() const;

  // Settings and a migrated connection of one request; the connection
  // closes with the value on every path.
  struct Sitzung {
    config::Settings settings;
    db::Connection conn;
  };
  Sitzung belege_conn();

  // The same for the document list and the side bar's quick search, which
  // the page asks for again and again: a few connections are kept open between requests while the
  // database file stays the same (same file, current schema), instead of
  // one being opened, migrated and closed each time. Whatever a request
  // leaves uncommitted is rolled back when the value ends, as closing would.
  struct Vorrat;
  class Leihe {
   public:
    struct Platz;
    Leihe(config::Settings s, std::unique_ptr<Platz> platz, Vorrat* vorrat);
    ~Leihe();
    Leihe(const Leihe&) = delete;
    Leihe& operator=(const Leihe&) = delete;

   private:
    std::unique_ptr<Platz> platz_;
    Vorrat* vorrat_;

   public:
    config::Settings settings;
    db::Connection& conn;
  };
  // Waits up to 30 s for a connection when all are lent (then Ausgelastet).
  Leihe liste_conn();
  // One more at once for a search read in parts, or nothing when none is
  // free: a request that already holds one never waits for a second.
  std::unique_ptr<Leihe> liste_conn_falls_frei();
  ~Api();

 private:
  std::unique_ptr<Leihe::Platz> platz_nehmen(const config::Settings& s, bool warten);
  App& app_;
  ApiAbhaengigkeiten deps_;
  std::unique_ptr<Vorrat> vorrat_;
};

// Builds the router of the application: every family in table order.
void api_einrichten(App& app, ApiAbhaengigkeiten deps);

// ---- reading requests ------------------------------------------------------

// The body as a JSON object: missing or empty is {}; anything else than an
// object is refused (422 with a problem list), and so is nesting deeper
// than util::MAX_TIEFE_AUSSEN.
util::Json werte(const Request& req);
// A path parameter declared as a whole number (422 with a problem list otherwise).
std::int64_t ganzzahl(const Request& req, std::string_view name);
// An optional query parameter as a whole number, the default when missing.
std::int64_t ganzzahl_query(const Request& req, std::string_view name, std::int64_t vorgabe);
// A body value as text: missing or null is "", numbers and booleans as JSON text.
std::string text(const util::Json& werte, std::string_view schluessel);
// A flag counts as set unless missing, false, null, 0 or empty.
bool flagge(const util::Json& werte, std::string_view schluessel);
// Body key `ids`: whole numbers, fractions cut, others dropped.
std::vector<std::int64_t> ids(const util::Json& werte);
// Body key `anzeige`: at least 1; missing, 0 or unreadable gives 200.
std::int64_t anzeige(const util::Json& werte);
// A row as a JSON object, column by column.
util::Json zeile_json(const db::Zeile& z);

// "fendrel ist noch nicht eingerichtet." (409)
class NichtEingerichtet : public Fehler {
 public:
  NichtEingerichtet();
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
};

// All list connections are lent and none came back in time (503).
class Ausgelastet : public Fehler {
 public:
  Ausgelastet();
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
};

// A request refused before its handler works: where, what and which kind.
class UngueltigeAnfrage : public Fehler {
 public:
  UngueltigeAnfrage(std::vector<std::string> ort, std::string meldung, std::string art)
      : Fehler(meldung), ort(std::move(ort)), art(std::move(art)) {}
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  std::vector<std::string> ort;
  std::string art;
};

}  // namespace fendrel::api
