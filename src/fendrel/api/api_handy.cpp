// The phone page: password, certificate, sharing and restart as steps, the
// addresses a phone opens, and the share key for the share shortcut.
#include "fendrel/api/api_handy.hpp"

#include <arpa/inet.h>

#include "fendrel/core/config.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/federation/verbund_rundruf.hpp"
#include "fendrel/federation/heimzertifikat.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/filing/teilen.hpp"
#include "fendrel/shell/starter.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/util/qr.hpp"
#include "fendrel/web/dateiname.hpp"

namespace fendrel::api {

namespace {

auto log() { return logging_setup::get_logger("web.handy"); }

// Where other devices reach this server: nothing while it listens only here.
struct Netzlage {
  // Stays empty unless sharing is switched on in the settings and the running server really
  // listens openly.
  std::vector<std::string> adressen;
  // The port of the running server if it is known, otherwise the one from the settings.
  int port = 0;
};

// Combines the saved wish with the actual state. Right after sharing is switched on, a server that
// still listens only locally has no addresses to show, although s.netz.freigabe() is already true.
Netzlage netzlage(const config::Settings& s, const fs::path& data_dir) {
  Netzlage n;
  auto a = netz::aktuell();
  n.port = a && a->port ? *a->port : static_cast<int>(s.netz.port());
  if (s.netz.freigabe() && a && a->frei()) n.adressen = netz::adressen_fuer_anzeige(n.port, a->tls, data_dir);
  return n;
}

// The first address as the phone should open it.
std::string qr_ziel(const Netzlage& n) {
  // The list must not be empty, as front() on an empty vector is undefined; handy_lesen tests this
  // before the call. An address with a scheme is returned unchanged, a bare one gets https and the
  // port.
  const auto& a = n.adressen.front();
  if (a.find("://") != std::string::npos) return a;
  return "https://" + a + ":" + std::to_string(n.port);
}

// Keeps this computer's names that end in ".local". The length test skips a name that is nothing
// but the ending and keeps the subtraction from going below zero.
std::vector<std::string> lokale_namen() {
  std::vector<std::string> namen;
  for (const auto& n : netz::eigene_namen())
    if (n.size() > 6 && n.compare(n.size() - 6, 6, ".local") == 0) namen.push_back(n);
  return namen;
}

// Builds the complete state of the page afresh from settings, certificate and running server. The
// POST route uses it too, so the page sees the result of a step without a second request.
util::Json handy_lesen(const fs::path& data_dir, const std::string& meldung) {
  auto s = config::load_settings(data_dir);
  const auto zl = netz::lage(data_dir);
  const bool passwort = zugang::zustand(data_dir).passwort_gesetzt;
  const bool freigabe = s.netz.freigabe();
  const bool neustart_noetig = netz::neustart_noetig(s);
  const auto n = netzlage(s, data_dir);
  util::Json schritte = {
      {"passwort", passwort},
      {"zertifikat", zl.vorhanden},
      {"stelle", zl.stelle_vorhanden},
      {"gueltig_bis", zl.gueltig_bis},
      {"freigabe", freigabe},
      {"neustart_noetig", neustart_noetig},
      {"neustart_moeglich", starter::neustartbefehl().has_value()},
  };
  // With sharing off only "da": false is sent, and the home certificate is not looked at. With
  // sharing on but no certificate there, "tage_uebrig" is null, which keeps it apart from 0 days
  // left.
  util::Json echt = {{"da", false}};
  if (freigabe) {
    auto hl = heimzertifikat::lage(data_dir);
    echt["da"] = heimzertifikat::passt(data_dir, 1);
    echt["gueltig_bis"] = hl.gueltig_bis;
    echt["tage_uebrig"] = hl.vorhanden ? util::Json(hl.tage_uebrig) : util::Json(nullptr);
  }
  // "bereit" needs password, certificate, sharing and no pending restart together. The home
  // certificate in "echt" has no part in it.
  util::Json j = {
      {"bereit", passwort && zl.vorhanden && freigabe && !neustart_noetig},
      {"schritte", schritte},
      {"adressen", n.adressen},
      {"namen", freigabe ? lokale_namen() : std::vector<std::string>{}},
      {"port", n.port},
      {"qr", n.adressen.empty() ? std::string() : util::qr_svg(qr_ziel(n))},
      {"echt", echt},
  };
  // The key is left out when there is nothing to say, so a reader must allow for it being absent.
  if (!meldung.empty()) j["meldung"] = meldung;
  return j;
}

constexpr std::string_view PFAD_DATEI = "/static/fendrel-teilen.shortcut";

// Drops the scheme and everything from the last colon on, then lets inet_pton decide. Only dotted
// IPv4 counts: "pc.local:8443" is cut to "pc.local" and gives false.
bool ist_ip(const std::string& adresse) {
  auto host = adresse;
  auto schema = host.find("://");
  if (schema != std::string::npos) host = host.substr(schema + 3);
  host = host.substr(0, host.rfind(':'));
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1;
}

// Builds the state of the share page. It reports whether a share key exists and when it was made,
// but not the key itself.
util::Json teilen_lesen(const fs::path& data_dir, const fs::path& statisch, const Request& req) {
  auto s = config::load_settings(data_dir);
  auto schluessel = teilen::lage(data_dir);
  const auto n = netzlage(s, data_dir);
  util::Json iphone = util::Json::array();
  if (s.netz.freigabe()) {
    // Stays true for an empty list, so the local names are offered even while there are no
    // addresses.
    bool alle_ip = true;
    for (const auto& a : n.adressen) alle_ip = alle_ip && ist_ip(a);
    std::vector<std::string> ziele;
    // Local names go first, but only when the addresses hold no name of their own; otherwise the
    // same name could be listed twice.
    if (alle_ip) ziele = lokale_namen();
    // Each address is reduced to its host, because the loop below puts scheme, port and shortcut
    // path around every target alike.
    for (const auto& a : n.adressen) {
      auto host = a.substr(a.find("://") == std::string::npos ? 0 : a.find("://") + 3);
      ziele.push_back(host.substr(0, host.rfind(':')));
    }
    for (const auto& z : ziele)
      iphone.push_back("https://" + z + ":" + std::to_string(n.port) + std::string(teilen::PFAD_KURZBEFEHL));
  }
  (void)req;
  // With an error code the file test answers false instead of throwing, so an unreadable folder
  // just means that no shortcut is offered.
  std::error_code ec;
  const bool shortcut_da = fs::is_regular_file(statisch / "fendrel-teilen.shortcut", ec);
  return {
      {"schluessel", {{"vorhanden", schluessel.vorhanden}, {"erstellt", schluessel.erstellt}}},
      {"iphone", iphone},
      // The shortcut address on this computer exists only on macOS.
      {"mac", ""},
      // The shortcut file must be signed, which only a Mac can do: a build
      // without it offers no link and says what works instead.
      {"datei", shortcut_da ? std::string(PFAD_DATEI) : std::string()},
      {"datei_hinweis", shortcut_da ? std::string()
                                    : i18n::gettext("Die Kurzbefehl-Datei liegt diesem Bau nicht bei, denn signieren lässt "
                                                    "sie sich nur auf einem Mac. Ohne sie geht es auch: Auf dem Handy die "
                                                    "Adresse von fendrel öffnen und die Belege unter „Hochladen“ senden.")},
  };
}

}  // namespace

// Both requirements are checked before anything is saved, so a refusal leaves the settings
// untouched. Switching off has no requirements.
std::string freigabe_schalten(const fs::path& data_dir, bool an) {
  if (an) {
    // Collects what is missing so that one message names it all: with both absent the sentence
    // gets "ein Passwort und ein Zertifikat".
    std::vector<std::string> fehlt;
    if (!zugang::zustand(data_dir).passwort_gesetzt) fehlt.push_back(i18n::gettext("ein Passwort"));
    if (!netz::lage(data_dir).vorhanden) fehlt.push_back(i18n::gettext("ein Zertifikat"));
    if (!fehlt.empty()) {
      std::string was = fehlt[0];
      if (fehlt.size() > 1) was += i18n::gettext(" und ") + fehlt[1];
      throw FreigabeFehler(i18n::formatieren(i18n::gettext("Dafür fehlt noch %(was)s."), {{"was", was}}));
    }
  }
  // Uses the settings returned by the update, which already hold the new value, for the
  // certificate step below.
  auto s = config::update_settings(data_dir, [an](config::Settings& e) { e.netz.set_freigabe(an); });
  if (!an) {
    verbund_rundruf::ohne_freigabe_aus();  // nothing answers on the home network any more
    return "";
  }
  try {
    return heimzertifikat::sorge_dafuer(s, data_dir).grund;
  } catch (const std::exception& e) {
    // Sharing is already saved and stays on. The failure goes to the log only, and the caller gets
    // "" as if there were nothing to report.
    log()->warn("Heimzertifikat nicht geholt: {}", e.what());
    return "";
  }
}

void handy_routen(Api& api) {
  // The authority for a phone to install; the key never leaves the folder.
  api.app().router().get("/zertifikat.crt", [&api](Request&) {
    // An empty result means that there is no authority yet, which is answered with 404 instead of
    // an empty download.
    auto der = netz::stelle_der(api.data_dir());
    if (der.empty()) return Response::json({{"detail", i18n::gettext("Noch kein Zertifikat erzeugt.")}}, 404);
    auto r = Response::text(std::move(der), 200, "application/x-x509-ca-cert");
    r.set_header("Content-Disposition", web::dateiname_kopf("attachment", "fendrel-zertifikat.crt"));
    r.set_header("Cache-Control", "no-store");
    return r;
  });
  api.get("/handy", [&api](Request&) {
    api.eingerichtet();
    return Response::json(handy_lesen(api.data_dir(), ""));
  });
  // Runs the step named in the path and answers with the new page state. Sharing can only be
  // switched on here, and a FreigabeFehler is left to the caller of the handler.
  api.post("/handy/{was}", [&api](Request& req) {
    api.eingerichtet();
    const auto was = req.path_param("was");
    const auto& dir = api.data_dir();
    std::string meldung;
    if (was == "zertifikat") {
      netz::erzeuge(dir);
    } else if (was == "freigabe") {
      meldung = freigabe_schalten(dir, true);
    } else if (was == "neustart") {
      // Asked first, so that a second click during a restart gets 409 and does not start another
      // one.
      if (starter::neustart_absicht_aktiv(dir))
        return Response::json({{"detail", i18n::gettext("fendrel startet bereits neu")}}, 409);
      if (!starter::neustarten({}, dir))
        return Response::json(
            {{"detail", i18n::gettext("fendrel konnte sich nicht selbst neu starten. Bitte von Hand beenden und "
                                      "wieder öffnen.")}},
            422);
    } else {
      return Response::json(
          {{"detail", i18n::formatieren(i18n::gettext("Diese Aktion gibt es nicht: %(name)s"), {{"name", was}})}},
          422);
    }
    return Response::json(handy_lesen(dir, meldung));
  });
}

void teilen_routen(Api& api) {
  api.get("/teilen", [&api](Request& req) {
    api.eingerichtet();
    return Response::json(teilen_lesen(api.data_dir(), api.app().ordner().statisch, req));
  });
  api.post("/teilen/schluessel", [&api](Request& req) {
    api.eingerichtet();
    auto neu = teilen::neuer_schluessel(api.data_dir());
    // Read after the new key was made, so that its state and creation time belong to that key. The
    // key itself is added only to this answer; GET /teilen does not return it.
    auto j = teilen_lesen(api.data_dir(), api.app().ordner().statisch, req);
    j["neu"] = neu;
    // To type it into the shortcut on the phone, it can be scanned instead.
    j["neu_qr"] = util::qr_svg(neu);
    return Response::json(j);
  });
  api.post("/teilen/schluessel/entfernen", [&api](Request& req) {
    api.eingerichtet();
    teilen::entfernen(api.data_dir());
    return Response::json(teilen_lesen(api.data_dir(), api.app().ordner().statisch, req));
  });
}

}  // namespace fendrel::api
