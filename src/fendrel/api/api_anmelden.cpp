// The login page's routes under /api/anmelden (open without a session: the
// login gate lets them pass) and the activity log under /api/protokoll.
#include <chrono>
#include <cmath>

#include "fendrel/core/aktivitaet.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/federation/zugang_retten.hpp"
#include "fendrel/api/api_anmelden.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/web/app.hpp"

namespace fendrel::api {

namespace {

// Both texts are kept untranslated and serve as lookup keys: the handlers pass them through
// gettext when they answer.
const char* NICHT_LOKAL = "Öffnen Sie fendrel direkt auf dem Rechner, auf dem Ihre Belege liegen.";
const char* NICHT_BEREIT =
    "Die Bestätigungsdatei konnte nicht bereitgestellt werden. Prüfen Sie den Zugriff auf den Datenordner.";

// Whole seconds the lockout still runs, never below 0.
long long wartet(const fs::path& data_dir) {
  // Kept as a double so that fractions survive until the floor: 12.7 seconds left give 12, 0.4
  // give 0, and a lockout already past is negative and is raised to 0.
  const double jetzt =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::max(0LL, static_cast<long long>(std::floor(zugang::gesperrt_bis(data_dir) - jetzt)));
}

// The host name a request was addressed to, without its port.
std::string host_name(const Request& req) {
  std::string h = req.header("host");
  // An IPv6 host is bracketed because it contains colons itself: "[::1]:8080" gives "::1". Without
  // a closing bracket the text is returned whole and so matches no loopback name.
  if (!h.empty() && h.front() == '[') {
    auto zu = h.find(']');
    return zu == std::string::npos ? h : h.substr(1, zu - 1);
  }
  return h.substr(0, h.find(':'));
}

// Only a request made at this computer to a loopback name, with no proxy in between.
bool rettung_lokal(const Request& req) {
  if (req.remote_addr != "127.0.0.1" && req.remote_addr != "::1") return false;
  const auto h = host_name(req);
  if (h != "localhost" && h != "::1" && h != "127.0.0.1") return false;
  for (const char* k : {"forwarded", "x-forwarded-for", "x-forwarded-host"})
    if (req.has_header(k)) return false;
  return true;
}

Response abgelehnt(const std::string& satz, int status) { return Response::json({{"detail", satz}}, status); }

}  // namespace

// `wert` goes in unescaped and must not contain a semicolon. Max-Age is in seconds, hence 86400
// per day.
std::string sitzungskeks(const std::string& wert, bool https) {
  std::string k = std::string(KEKS) + "=" + wert + "; Max-Age=" + std::to_string(zugang::SITZUNG_TAGE * 86400) +
                  "; Path=/; HttpOnly; SameSite=Lax";
  // Browsers do not send a Secure cookie back over plain http, so setting it there would lose the
  // session.
  if (https) k += "; Secure";
  return k;
}

// The handlers keep a reference to `api`, which must outlive the routes.
void anmelden_routen(Api& api) {
  api.get("/anmelden", [&api](Request& req) {
    return Response::json({{"wartet", wartet(api.data_dir())}, {"lokal", rettung_lokal(req)}});
  });

  api.post("/anmelden", [&api](Request& req) {
    const auto w = werte(req);
    const auto& dir = api.data_dir();
    const auto pruefung = zugang::pruefen(dir, text(w, "passwort"));
    if (pruefung == zugang::Pruefung::richtig) {
      auto r = Response::json({{"angemeldet", true}});
      r.add_header("Set-Cookie", sitzungskeks(zugang::erzeuge_sitzung(dir, req.header("user-agent")), req.tls));
      return r;
    }
    // Refused unchecked in the wait's last second, the wait is still what to
    // say: the password was never looked at.
    auto n = wartet(dir);
    // With 0.4 seconds left wartet gives 0; raised to 1, the answer names the wait and not a wrong
    // password.
    if (pruefung == zugang::Pruefung::gesperrt) n = std::max(n, 1LL);
    if (n > 0)
      return abgelehnt(i18n::formatieren(i18n::ngettext("Zu viele Versuche. Bitte %(n)s Sekunde warten.",
                                                        "Zu viele Versuche. Bitte %(n)s Sekunden warten.",
                                                        static_cast<unsigned long>(n)),
                                         {{"n", n}}),
                       403);
    return abgelehnt(i18n::gettext("Das Passwort stimmt nicht."), 403);
  });

  api.post("/anmelden/wiederherstellung", [&api](Request& req) {
    // Checked before the action is read, so it covers all three steps.
    if (!rettung_lokal(req)) return abgelehnt(i18n::gettext(NICHT_LOKAL), 403);
    const auto w = werte(req);
    std::string aktion = text(w, "aktion");
    if (aktion.empty()) aktion = "starten";
    const auto& dir = api.data_dir();
    try {
      if (aktion == "starten") return Response::json({{"pfad", zugang_retten::starten(dir).string()}});
      if (aktion == "zeigen") {
        zugang_retten::zeigen(dir);
        return Response::json({{"gezeigt", true}});
      }
      if (aktion == "setzen") {
        zugang_retten::zuruecksetzen(dir, text(w, "code"), text(w, "passwort"), text(w, "wiederholung"));
        return Response::json({{"gesetzt", true}});
      }
    } catch (const zugang::ZugangFehler& e) {
      // The exception text is itself the translation key; 422 marks refused input, 503 a
      // confirmation file that could not be provided.
      return abgelehnt(i18n::gettext(e.what()), 422);
    } catch (const zugang_retten::NichtPrivat&) {
      return abgelehnt(i18n::gettext(NICHT_BEREIT), 503);
    } catch (const fs::filesystem_error&) {
      return abgelehnt(i18n::gettext(NICHT_BEREIT), 503);
    }
    // Reached only for an unknown action, since each known branch returns or throws.
    return abgelehnt(i18n::gettext("Unbekannte Aktion."), 422);
  });

  api.get("/protokoll", [&api](Request&) {
    auto s = api.belege_conn();
    auto j = aktivitaet::stand(s.settings, s.conn.handle());
    util::Json eintraege = util::Json::array();
    for (const auto& e : aktivitaet::lesen(s.settings, 200)) eintraege.push_back(e.to_json());
    // The entries join the object from stand, so both arrive in one answer.
    j["eintraege"] = std::move(eintraege);
    return Response::json(j);
  });
}

}  // namespace fendrel::api
