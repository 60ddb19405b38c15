#include "fendrel/web/uebergabe.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "fendrel/db/migrations.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/run/laufsteuerung.hpp"
#include "fendrel/filing/teilen.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/api/api_ablage.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "fendrel/core/zustimmung.hpp"

namespace fendrel::web {

namespace {

// Results kept for one pick-up each, oldest pushed out first.
struct Geteilt {
  std::mutex m;
  std::deque<std::pair<std::string, util::Json>> eintraege;

  std::string merken(util::Json ergebnis) {
    auto marke = util::base64_url(util::random_bytes(12));  // 16 URL-safe characters
    std::lock_guard lock(m);
    eintraege.emplace_back(marke, std::move(ergebnis));
    while (eintraege.size() > GETEILT_MAX) eintraege.pop_front();
    return marke;
  }

  util::Json abholen(const std::string& marke) {
    std::lock_guard lock(m);
    for (auto it = eintraege.begin(); it != eintraege.end(); ++it) {
      if (it->first != marke) continue;
      auto r = std::move(it->second);
      eintraege.erase(it);
      return r;
    }
    return util::Json::object();
  }
};

Response nicht_gefunden() { return Response::json({{"detail", "Not Found"}}, 404); }

// Through the run control: a hand-over during an active run makes that run
// look into the folders again instead of starting a second one.
void standard_lauf(const std::string& /*data_dir*/, const std::string& grund) { laufsteuerung::anstossen(grund); }

// One token per data folder and process: a second application of the same
// folder (the plain loopback server beside a TLS one) shares it.
std::string token_fuer(const fs::path& data_dir) {
  static std::mutex m;
  static std::map<std::string, std::string> tokens;
  std::lock_guard lock(m);
  std::error_code ec;
  auto schluessel = fs::weakly_canonical(fs::absolute(data_dir, ec), ec).string();
  auto it = tokens.find(schluessel);
  if (it != tokens.end() && teilen::token_lesen(data_dir) == it->second) return it->second;
  return tokens[schluessel] = teilen::token_erneuern(data_dir);
}

}  // namespace

Laufstarter& uebergabe_laufstarter() {
  static Laufstarter s = standard_lauf;
  return s;
}

void uebergabe_routen(App& app) {
  App* a = &app;
  auto geteilt = std::make_shared<Geteilt>();
  const std::string token = token_fuer(app.data_dir());

  // Shared files go to disk while they arrive, as on the upload page.
  for (auto pfad : {teilen::PFAD_KURZBEFEHL, teilen::PFAD_LOKAL, std::string_view("/teilen")})
    hochladen_streamen(std::string(pfad), api::MAX_UPLOAD_BYTES);

  auto ablegen = [a](const std::vector<Formteil>& dateien, const std::string& grund) {
    auto settings = a->settings();
    auto conn = a->db(settings);
    const std::string data_dir = a->data_dir().string();
    return api::hochladen_dateien(conn, settings, dateien, [data_dir, grund] {
      if (auto& s = uebergabe_laufstarter()) s(data_dir, grund);
    });
  };

  app.router().post(std::string(teilen::PFAD_KURZBEFEHL), [a, ablegen](Request& q) {
    std::optional<std::string> kopf;
    if (q.has_header(teilen::KOPF_SCHLUESSEL)) kopf = q.header(teilen::KOPF_SCHLUESSEL);
    if (!teilen::gueltig(a->data_dir(), kopf))
      return Response::text(
          i18n::gettext("Der Schlüssel stimmt nicht. In fendrel unter Handy einen neuen erzeugen."), 401);
    if (!config::config_exists(a->data_dir()))
      return Response::text(i18n::gettext("fendrel ist noch nicht eingerichtet."), 409);
    if (!zustimmung::erteilt(zustimmung::stand_aus(a->settings())))
      return Response::text(zustimmung::ZustimmungFehlt().what(), 403);
    util::Json r;
    try {
      r = ablegen(api::dateien_aus(q, std::string(teilen::FELD)), "Kurzbefehl");
    } catch (const api::BelegFehler& e) {
      return Response::text(e.what(), 422);
    }
    std::string satz;
    for (const char* k : {"meldung", "fehler"}) {
      auto t = r.value(k, std::string());
      if (t.empty()) continue;
      satz += (satz.empty() ? "" : " ") + t;
    }
    return Response::text(satz);
  });

  app.router().post(std::string(teilen::PFAD_LOKAL), [a, ablegen, geteilt, token](Request& q) {
    // From anywhere but this computer the route does not exist.
    if (!ist_loopback(q.remote_addr) || q.has_header("forwarded") || q.has_header("x-forwarded-for") ||
        q.has_header("x-forwarded-host"))
      return nicht_gefunden();
    // Any local process could reach the loopback address; only our own
    // forwarders know this application's token.
    if (!teilen::gleich(token, q.header(teilen::KOPF_TOKEN)))
      return Response::json({{"detail", "Nicht angemeldet"}}, 401);
    if (!config::config_exists(a->data_dir()))
      return Response::json({{"detail", i18n::gettext("fendrel ist noch nicht eingerichtet.")}}, 409);
    util::Json r;
    try {
      r = ablegen(api::dateien_aus(q, std::string(teilen::FELD)), "Senden an");
    } catch (const api::BelegFehler& e) {
      return Response::json({{"detail", e.what()}}, 422);
    }
    auto zeigen = q.param("zeigen");
    if (zeigen && (*zeigen == "1" || *zeigen == "true")) r["marke"] = geteilt->merken(r);
    return Response::json(r);
  });

  // The web share target: the phone's browser posts a form here and expects
  // a page, so every outcome is a redirect to the upload page, which picks
  // the result up once.
  app.router().post("/teilen", [a, ablegen, geteilt](Request& q) {
    if (!config::config_exists(a->data_dir())) return Response::redirect("/", 303);
    util::Json r;
    if (!zustimmung::erteilt(zustimmung::stand_aus(a->settings()))) {
      r = {{"fehler", zustimmung::ZustimmungFehlt().what()}};
    } else {
      try {
        r = ablegen(api::dateien_aus(q, std::string(teilen::FELD)), "geteilt");
      } catch (const api::BelegFehler& e) {
        r = {{"fehler", e.what()}};
      }
    }
    return Response::redirect("/hochladen?geteilt=" + geteilt->merken(r), 303);
  });

  app.router().get("/api/geteilt/{marke}",
                   [geteilt](Request& q) { return Response::json(geteilt->abholen(q.path_param("marke"))); });
}

}  // namespace fendrel::web
