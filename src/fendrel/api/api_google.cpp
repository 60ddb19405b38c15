// Connecting a Google mail account from the mailbox page: start an
// operation (the browser is sent to Google), poll or cancel it, and the
// loopback callback Google sends the browser back to. The callback only
// ever completes the operation whose OAuth state it carries.
#include "fendrel/api/api.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/mail/google_anmeldung.hpp"
#include "fendrel/mail/konten.hpp"
#include "fendrel/shell/starter.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/notseite.hpp"

namespace fendrel::api {

namespace {

using util::Json;
namespace google = mail::google;

auto log() { return logging_setup::get_logger("web.google"); }

Response satz(const std::string& text, int status) { return Response::json({{"detail", text}}, status); }

Response unbekannt() { return satz(i18n::gettext("Diese Google-Anmeldung ist unbekannt oder abgelaufen."), 404); }

// Where Google sends the browser back: plain http on the loopback address of
// this computer. Only a browser on this computer reaches that address, so a
// start from another device is refused; over TLS the program's plain local
// window port takes the return, and without one there is no such address.
std::optional<Response> rueckruf(const Request& req, std::string& adresse) {
  if (!web::am_rechner_selbst(req))
    return satz(
        i18n::gettext("Google lässt sich nur am fendrel-Rechner selbst verbinden. Öffnen Sie fendrel dort "
                      "(App-Fenster oder http://127.0.0.1 im Browser) und wählen Sie dort „Mit Google verbinden“. "
                      "Danach ruft auch dieses Gerät die Belege ab."),
        409);
  int port = req.local_port;
  if (req.tls) {
    const auto bindung = netz::aktuell();
    if (!bindung || !bindung->fenster_port)
      return satz(i18n::gettext("Für die Google-Anmeldung braucht fendrel eine Verbindung ohne TLS auf 127.0.0.1. "
                                "Öffnen Sie fendrel im App-Fenster."),
                  409);
    port = *bindung->fenster_port;
  }
  adresse = "http://127.0.0.1:" + std::to_string(port) + "/api/postfach/google/callback";
  return std::nullopt;
}

}  // namespace

void google_routen(Api& api) {
  api.get("/postfach/google", [&api](Request&) {
    return Response::json(google::status(config::load_settings(api.data_dir())));
  });
  api.post("/postfach/google/start", [&api](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
    std::string redirect;
    if (auto abgelehnt = rueckruf(req, redirect)) return *abgelehnt;
    auto s = config::load_settings(api.data_dir());
    s.data_dir = api.data_dir();
    google::Vorgang v;
    try {
      v = google::start(s, text(w, "email"), redirect, flagge(w, "versand"));
    } catch (const google::GoogleFehler& e) {
      return satz(e.what(), 422);
    }
    const auto url = google::autorisierungs_url(s, v);
    const bool geoeffnet = starter::oeffne_browser(url);
    return Response::json(
        {{"vorgang", v.nummer},
         {"url", url},
         {"geoeffnet", geoeffnet},
         {"meldung", geoeffnet ? i18n::gettext("Google-Anmeldung im Browser geöffnet.")
                               : i18n::gettext("Der Browser ließ sich nicht öffnen. Bitte den Link unten öffnen.")}});
  });
  api.get("/postfach/google/vorgang/{nummer}", [](Request& req) {
    auto st = google::vorgang_status(req.path_param("nummer"));
    return st ? Response::json(*st) : unbekannt();
  });
  api.post("/postfach/google/vorgang/{nummer}/abbrechen", [](Request& req) {
    const auto nummer = req.path_param("nummer");
    google::abbrechen(nummer);
    auto st = google::vorgang_status(nummer);
    return st ? Response::json(*st) : unbekannt();
  });
  api.get("/postfach/google/callback", [&api](Request& req) {
    const auto state = req.param("state").value_or("");
    const auto schliessen = i18n::gettext("Dieses Browserfenster kann geschlossen werden.");
    if (auto fehler = req.param("error"); fehler && !fehler->empty()) {
      const auto grund = google::ablehnen(state, *fehler);
      return notseite({grund, schliessen}, i18n::gettext("Google-Verbindung nicht hergestellt"));
    }
    auto s = config::load_settings(api.data_dir());
    s.data_dir = api.data_dir();
    try {
      const auto konto = google::finish(s, state, req.param("code"));
      try {
        auto sz = api.belege_conn();
        mail::status_loeschen(sz.conn, konto.name(), mail::EMPFANG);
      } catch (const std::exception& e) {
        log()->warn("Empfangsstand von {} nicht zurückgesetzt: {}", konto.name(), e.what());
      }
      return notseite({schliessen},
                      i18n::formatieren(i18n::gettext("%(adresse)s ist mit fendrel verbunden."),
                                        {{"adresse", konto.user()}}));
    } catch (const std::exception& e) {
      log()->warn("Google-Anmeldung fehlgeschlagen: {}", e.what());
      return notseite({i18n::formatieren(i18n::gettext("Google-Verbindung fehlgeschlagen: %(grund)s"),
                                         {{"grund", e.what()}}),
                       schliessen},
                      i18n::gettext("Google-Verbindung nicht hergestellt"), std::nullopt, 400);
    }
  });
}

}  // namespace fendrel::api
