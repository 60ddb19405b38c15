#include "fendrel/api/fehlerstatus.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <sqlite3.h>

#include "fendrel/api/api.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/systemfehler.hpp"

namespace fendrel::api {

namespace {

using web::Response;

bool voll(int nummer) { return nummer == ENOSPC || nummer == EDQUOT; }

// A write that failed because the disk is full, whichever layer met it: the
// database, the atomic writer, the store or the file system.
bool platte_voll(const std::exception& e) {
  if (auto* d = dynamic_cast<const db::DbFehler*>(&e)) return d->primary_code() == SQLITE_FULL;
  if (auto* s = dynamic_cast<const store::SchreibFehler*>(&e)) return voll(s->nummer());
  if (auto* f = dynamic_cast<const std::system_error*>(&e)) return voll(f->code().value());
  if (dynamic_cast<const util::FileError*>(&e)) {
    // the file layer names the system's error in its own words
    const std::string_view text = e.what();
    return text.find(systemfehler(ENOSPC)) != std::string_view::npos ||
           text.find(std::strerror(ENOSPC)) != std::string_view::npos ||
           text.find(std::strerror(EDQUOT)) != std::string_view::npos;
  }
  return false;
}

// What a refused parameter or body means to the person and what to do, in
// the page's language: the same sentence whichever route refused it. The
// thrower's own text stands only for a kind without a sentence here.
std::string problemsatz(const UngueltigeAnfrage& u) {
  const std::string wo = u.ort.empty() ? std::string() : u.ort.front();
  const std::string feld = u.ort.size() > 1 ? u.ort.back() : std::string();
  const auto mit_feld = [&](const std::string& satz) { return i18n::formatieren(satz, {{"feld", feld}}); };
  if (u.art == "json_invalid" || u.art == "dict_type")
    return i18n::gettext("Die Anfrage ließ sich nicht lesen. Bitte laden Sie die Seite neu und versuchen Sie es "
                         "noch einmal.");
  if (u.art == "missing") {
    if (wo == "query" || wo == "path")
      return mit_feld(
          i18n::gettext("In der Adresse fehlt die Angabe „%(feld)s“. Bitte öffnen Sie die Seite über das Menü neu."));
    return mit_feld(i18n::gettext("Die Angabe „%(feld)s“ fehlt. Bitte ergänzen Sie sie und senden Sie erneut."));
  }
  if (u.art == "int_parsing") {
    if (wo == "query" || wo == "path")
      return mit_feld(i18n::gettext(
          "Die Adresse nennt für „%(feld)s“ keine ganze Zahl. Bitte öffnen Sie die Seite über das Menü neu."));
    return mit_feld(i18n::gettext(
        "Die Angabe „%(feld)s“ muss eine ganze Zahl sein. Bitte korrigieren Sie sie und senden Sie erneut."));
  }
  return u.what();
}

Response probleme(const UngueltigeAnfrage& u) {
  util::Json ort = util::Json::array();
  for (const auto& o : u.ort) ort.push_back(o);
  util::Json p = {{"loc", ort}, {"msg", problemsatz(u)}, {"type", u.art}};
  return Response::json({{"detail", util::Json::array({p})}}, 422);
}

}  // namespace

std::optional<Response> fehlerantwort(const std::exception& e) {
  if (platte_voll(e))
    return Response::json({{"detail", i18n::gettext("Kein Speicherplatz mehr frei, die Änderung wurde nicht "
                                                    "gespeichert. Platz auf dem Datenträger schaffen und erneut "
                                                    "versuchen.")}},
                          507);
  if (auto* u = dynamic_cast<const UngueltigeAnfrage*>(&e)) return probleme(*u);
  if (auto* f = dynamic_cast<const Fehler*>(&e))
    if (auto status = status_fuer(f->fehlerart())) return Response::json({{"detail", e.what()}}, *status);
  return std::nullopt;
}

}  // namespace fendrel::api
