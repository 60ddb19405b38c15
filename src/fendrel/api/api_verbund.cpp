// The device group: the peer routes under /verbund/ that partners and
// joining devices call, and the /api/verbund routes of the device-group page.
#include <algorithm>
#include <chrono>
#include <thread>

#include "fendrel/api/api.hpp"
#include "fendrel/api/standablage.hpp"
#include "fendrel/core/datenstand.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/finanzempfang.hpp"
#include "fendrel/federation/finanzkonflikte.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/federation/veraltet.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/federation/verbund_angleich.hpp"
#include "fendrel/federation/verbund_gast.hpp"
#include "fendrel/federation/verbund_lauf.hpp"
#include "fendrel/federation/verbund_rundruf.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/rechnungen/nummernkonflikte.hpp"
#include "fendrel/rechnungen/verbund.hpp"
#include "fendrel/shell/verdrahtung.hpp"
#include "fendrel/shell/notify.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/json_begrenzt.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/web/app.hpp"

namespace fendrel::api {

namespace {

auto log() { return logging_setup::get_logger("verbund"); }

// Peer errors carry their text under "fehler", while the page routes further down answer with
// "detail". The two kinds of caller read different keys, so keep them apart.
Response fehler(const std::string& text, int status) { return Response::json({{"fehler", text}}, status); }

// A body that fails to parse, or parses to something other than an object, becomes an empty
// object. Handlers can therefore look up keys without checking first, and a broken body ends in
// the same refusals as missing fields.
util::Json koerper(const Request& req) {
  try {
    auto j = util::loads_begrenzt(req.body);
    return j.is_object() ? j : util::Json::object();
  } catch (const std::exception&) {
    return util::Json::object();
  }
}

// A missing key and a value of another type both give "", so a number sent where text is expected
// counts as not sent.
std::string als_text(const util::Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Formats the current time without a zone suffix, so the text alone does not tell local time from
// UTC; the caller has to label it. The result is 19 characters long and fits the buffer with its
// terminator.
std::string zeit_jetzt(bool utc) {
  const auto t = std::time(nullptr);
  std::tm tm{};
  if (utc) gmtime_r(&t, &tm);
  else localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Routes marked "secret": the group secret in the header, before anything else.
bool mitglied(Api& api, const Request& req) {
  return verbund::geheimnis_stimmt(api.data_dir(), req.header(verbund::KOPF_GEHEIMNIS));
}

// The refusal of a caller without the group's secret; a device removed from
// the group that still presents its old secret is told so.
Response kein_mitglied(Api& api, const Request& req) {
  // The answer is 403 in both cases. The extra "entfernt" flag is set when the presented id and
  // secret match a removed device, which lets that device tell its removal from a plain mismatch.
  util::Json j = {{"fehler", "Kein Verbundmitglied"}};
  if (verbund::als_entfernt_bekannt(api.data_dir(), req.header(verbund::KOPF_KENNUNG),
                                    req.header(verbund::KOPF_GEHEIMNIS)))
    j["entfernt"] = true;
  return Response::json(j, 403);
}

// Accepts an optional minus and decimal digits, nothing else: "", "-", "+5" and "7a" are refused.
// The limit of 18 characters keeps std::stoll from overflowing, since an int64 holds any 18-digit
// number. On refusal n keeps its old value, which callers rely on for their defaults.
bool ganze_zahl(const std::string& s, std::int64_t& n) {
  if (s.empty() || s.size() > 18) return false;
  std::size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos) return false;
  n = std::stoll(s);
  return true;
}

// Shows the desktop notice on a detached thread so the answer to the asking device does not wait
// for it. The name is captured by value because the request may be gone by the time the thread
// runs.
void anfrage_zeigen(const std::string& name) {
  std::thread([name] {
    try {
      const auto wer = name.empty() ? i18n::gettext("Ein Gerät") : name;
      auto text = i18n::gettext("%(name)s möchte sich mit diesem Rechner verbinden.");
      // The placeholder is 8 characters long. A translation without it makes find return npos and
      // replace throw out_of_range; the catch below turns that into a debug line. An exception
      // leaving the thread would end the process.
      text.replace(text.find("%(name)s"), 8, wer);
      notify::send("fendrel", text);
    } catch (const std::exception& e) {
      log()->debug("Hinweis zur Kopplungsanfrage nicht gezeigt: {}", e.what());
    }
  }).detach();
}

// Right after pairing the new partner's stock is fetched, not at the next
// scheduled run; the host waits a moment for the guest to store the secret.
void erster_abgleich(const config::Settings& s, int warten_sekunden) {
  // Without a stored configuration no thread is started, so pairing a device that is not set up
  // yet does not trigger a run.
  if (!config::config_exists(s.data_dir)) return;
  // The settings are copied into the thread, because the caller's object goes out of scope long
  // before the wait and the run are over.
  std::thread([s, warten_sekunden] {
    std::this_thread::sleep_for(std::chrono::seconds(warten_sekunden));
    try {
      verdrahtung::run_verbund_job(s);
    } catch (const std::exception& e) {
      log()->warn("Erster Abgleich nach der Kopplung gescheitert: {}", e.what());
    }
  }).detach();
}

// Registers the routes directly on the router, so each handler that needs the group's secret calls
// mitglied itself before touching data. A new member route has to start with the same check. The
// pairing and request routes cannot ask for it, since their callers do not hold the secret yet.
void peer_routen(Api& api) {
  auto& r = api.app().router();
  r.post("/verbund/koppeln/start", [&api](Request& req) {
    // The attempt is counted against the remote address before the body is read, so malformed
    // messages use up attempts as well.
    if (!verbund::kopplungsversuch_erlaubt(req.remote_addr)) {
      log()->info("Kopplung abgelehnt: zu viele Versuche");
      return fehler(i18n::gettext("Zu viele Kopplungsversuche. Bitte in einer Minute noch einmal."), 429);
    }
    const auto b = koerper(req);
    std::string pake;
    const auto hex = als_text(b, "pake");
    // Decodes the hex text two digits at a time, so "0aff" becomes the bytes 0x0a and 0xff. An odd
    // length or a foreign character leaves pake empty, which the next check answers with 400; the
    // test up front also keeps std::stoi from throwing.
    if (!hex.empty() && hex.size() % 2 == 0 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
      for (std::size_t i = 0; i < hex.size(); i += 2) pake.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const auto stelle = verbund::eigene_stelle(api.data_dir());
    if (pake.empty() || !stelle) return fehler("Kopplung nicht möglich.", 400);
    std::optional<util::Json> antwort;
    try {
      auto name = b.contains("name") && b["name"].is_string() ? b["name"].get<std::string>() : std::string("Unbenannt");
      antwort = verbund::kopplung_beginnen(pake, als_text(b, "kennung"), name, *stelle,
                                           verbund::eigener_heimname(api.data_dir()), verbund::selbst(api.data_dir()));
    } catch (const std::exception& e) {
      log()->debug("Kopplungsstart gescheitert: {}", e.what());
    }
    // A thrown error and an empty result both end here with one 403 and the same sentence. The
    // caller does not learn whether no code was open or the message was wrong; the log names these
    // causes together.
    if (!antwort) {
      log()->info("Kopplung abgelehnt: kein offener Code oder ungültige Nachricht");
      return fehler("Der Code stimmt nicht oder ist abgelaufen.", 403);
    }
    return Response::json(*antwort);
  });
  r.post("/verbund/koppeln/ende", [&api](Request& req) {
    const auto b = koerper(req);
    // Second half of the pairing: the session, id and proof must match what the start route
    // opened. Nothing is stored and no secret leaves before this call has succeeded.
    auto k = verbund::kopplung_abschliessen(als_text(b, "sitzung"), als_text(b, "kennung"), als_text(b, "beweis"));
    if (!k) {
      log()->info("Kopplung abgelehnt: Beweis falsch, abgelaufen oder wiederholt");
      return fehler("Der Code stimmt nicht oder ist abgelaufen.", 403);
    }
    auto s = api.app().settings();
    auto conn = api.app().db(s);
    auto adresse = verbund::gast_adresse(req.remote_addr, b.value("port", util::Json(nullptr)));
    const auto stelle = verbund::gueltige_stelle(b.value("stelle", util::Json(nullptr)));
    // The address is kept if the guest's certificate authority is valid too. If either is missing
    // the address is cleared: the device is still recorded as a partner, but without an address
    // and without a first run from this side.
    if (!adresse.empty() && stelle) {
      std::optional<std::string> heim;
      if (auto h = als_text(b, "heimname"); !h.empty()) heim = h;
      verbund::merke_stelle(api.data_dir(), k->gast, *stelle, heim);
    } else {
      adresse.clear();
    }
    verbund::merke_geraet(conn, k->gast, k->name, adresse);
    // The group secret is fetched and returned after the device has been recorded, so a guest that
    // receives it is already known here.
    const auto geheimnis = verbund::geheimnis(api.data_dir());
    log()->info("Gerät gekoppelt: {}", k->name);
    // The run is started before the answer is sent, so the guest cannot have the secret yet; the
    // three seconds give it time to receive and store it.
    if (!adresse.empty()) erster_abgleich(s, 3);
    return Response::json({{"geheimnis", geheimnis}});
  });
  r.post("/verbund/anfrage", [&api](Request& req) {
    if (!verbund::anfrage_erlaubt(req.remote_addr)) return fehler("zu_oft", 429);
    const auto b = koerper(req);
    // Without its own certificate authority this device cannot be paired with, so the request is
    // refused before it is registered or shown to the user.
    if (!verbund::eigene_stelle(api.data_dir())) return fehler("nicht_bereit", 409);
    std::string sitzung;
    try {
      sitzung = verbund::anfrage_stellen(als_text(b, "kennung"), als_text(b, "name"));
    } catch (const verbund::AnfrageAbgelehnt& e) {
      // The reason goes to the caller as a bare word, not a sentence. "gesperrt" maps to 429 like
      // the rate limit above, other reasons to 409.
      return fehler(e.grund(), e.grund() == "gesperrt" ? 429 : 409);
    }
    // The notice comes after anfrage_stellen has accepted the request, so refused requests do not
    // disturb the user.
    anfrage_zeigen(als_text(b, "name"));
    return Response::json({{"sitzung", sitzung}}, 202);
  });
  // The asking device polls here with the session id from the 202 answer. It has no group secret
  // at this point, hence no member check.
  r.get("/verbund/anfrage/{sitzung}", [](Request& req) {
    return Response::json({{"status", verbund::anfrage_status(req.path_param("sitzung"))}});
  });
  r.get("/verbund/hallo", [&api](Request& req) {
    if (!mitglied(api, req)) return kein_mitglied(api, req);
    const auto ich = verbund::selbst(api.data_dir());
    // Both times are sent because neither text carries a zone; the UTC value is the one that can
    // be compared between devices.
    return Response::json({{"kennung", ich.kennung}, {"name", ich.name}, {"zeit", zeit_jetzt(false)}, {"utc", zeit_jetzt(true)}});
  });
  r.post("/verbund/geheimnis", [&api](Request& req) {
    if (!mitglied(api, req)) return kein_mitglied(api, req);
    // The header proves membership with the secret this device knows; the new secret comes in the
    // body. Entries in "entfernt" that are not text are skipped rather than failing the hand-over.
    const auto b = koerper(req);
    std::vector<std::string> entfernt;
    if (auto e = b.find("entfernt"); e != b.end() && e->is_array())
      for (const auto& k : *e)
        if (k.is_string()) entfernt.push_back(k.get<std::string>());
    auto s = api.app().settings();
    auto conn = api.app().db(s);
    // A sender of an older version gives no time: it waits as long as the pull's own hand-over.
    double frist = 9;
    // The sender's time limit is held between 0 and 30, so 45 becomes 30 and -1 becomes 0. A value
    // that is not a number leaves the default of 9.
    if (auto f = b.find("frist"); f != b.end() && f->is_number()) frist = std::clamp(f->get<double>(), 0.0, 30.0);
    const auto nicht = verbund_lauf::nimm_geheimnis_an(conn, api.data_dir(), req.header(verbund::KOPF_KENNUNG),
                                                       als_text(b, "geheimnis"), entfernt, frist);
    // An empty optional means the new secret was not confirmed. An empty list inside it is a
    // success, with no device left unreached.
    if (!nicht) return fehler("Nicht bestätigt", 409);
    return Response::json({{"angenommen", true}, {"nicht_erreicht", *nicht}});
  });
  r.get("/verbund/ausstellrecht", [&api](Request& req) {
    if (!mitglied(api, req)) return kein_mitglied(api, req);
    auto s = api.app().settings();
    auto conn = api.app().db(s);
    return Response::json(verbund_lauf::ausstellrecht_angebot(conn, api.data_dir()));
  });
  r.post("/verbund/ausstellrecht", [&api](Request& req) {
    if (!mitglied(api, req)) return kein_mitglied(api, req);
    auto s = api.app().settings();
    auto conn = api.app().db(s);
    // The status code is decided by the receiving function, so a refusal passes through with its
    // own code and body.
    auto [status, antwort] = verbund_lauf::ausstellrecht_empfangen(conn, api.data_dir(), koerper(req));
    return Response::json(antwort, status);
  });
  r.get("/verbund/vermerke", [&api](Request& req) {
    if (!mitglied(api, req)) return kein_mitglied(api, req);
    auto s = api.app().settings();
    auto conn = api.app().db(s);
    return Response::json({{"vermerke", verbund::vermerke(conn, req.param("seit"))}});
  });
  r.get("/verbund/pruefsummen", [&api](Request& req) {
    if (!mitglied(api, req)) return kein_mitglied(api, req);
    auto s = api.app().settings();
    auto conn = api.app().db(s);
    return Response::json({{"pruefsummen", verbund::eigene_pruefsummen(conn)}});
  });
  r.get("/verbund/journal", [&api](Request& req) {
    if (!mitglied(api, req)) return kein_mitglied(api, req);
    std::int64_t nach = 0, grenze = 500;
    // ganze_zahl leaves the default in place when it fails, but a parameter that is present and
    // malformed is still answered with 422, so a partner does not silently start again from 0.
    if (auto p = req.param("nach"); p && !ganze_zahl(*p, nach)) return fehler("nach ist keine ganze Zahl", 422);
    if (auto p = req.param("grenze"); p && !ganze_zahl(*p, grenze)) return fehler("grenze ist keine ganze Zahl", 422);
    // The page size is held between 0 and 2000: 5000 becomes 2000, -1 becomes 0. The cast to int
    // further down relies on this range.
    grenze = std::clamp<std::int64_t>(grenze, 0, 2000);
    auto s = api.app().settings();
    auto conn = api.app().db(s);
    // Entries written before this device ever pulled carry no device id yet,
    // and a partner drops an entry that names no writer.
    verbund::stemple(conn, s.data_dir);
    util::Json liste = util::Json::array();
    std::vector<journal::Journaleintrag> seite;
    // With a limit of 0 the journal is not read. The page then stays empty and the position noted
    // for the partner is `nach` itself.
    if (grenze > 0) seite = journal::seite(conn, nach, static_cast<int>(grenze));
    for (const auto& e : seite) liste.push_back(e.to_json());
    // What the partner has fetched, for "what waits to be sent" on this device's page.
    // An empty page still says the partner has everything up to `nach`.
    verbund_angleich::abgeholt_merken(conn, req.header(verbund::KOPF_KENNUNG),
                                      !seite.empty() && seite.back().id ? *seite.back().id : nach);
    veraltet::faehigkeit_merken(api.data_dir(), req.header(verbund::KOPF_KENNUNG), req.header(verbund::KOPF_FAEHIG),
                                seite);
    return Response::json({{"eintraege", liste}});
  });
  r.get("/verbund/beleg/{sha256}", [&api](Request& req) {
    if (!mitglied(api, req)) return kein_mitglied(api, req);
    auto s = api.app().settings();
    auto conn = api.app().db(s);
    const auto sha = req.path_param("sha256");
    auto z = conn.query_one("SELECT file_name, stored_path FROM documents WHERE sha256 = ?", {sha});
    // 404 means that no document has this hash. 410 below means that the document is known here
    // but its file cannot be delivered, so a partner can tell the two apart.
    if (!z) return fehler("Unbekannt", 404);
    const auto gespeichert = (*z)["stored_path"].as_text();
    std::filesystem::path datei;
    try {
      datei = store::resolve_stored(s.data_dir, gespeichert);
    } catch (const std::exception&) {
      return fehler("Datei fehlt im Store", 410);
    }
    std::error_code ec;
    // The error_code overload reports a missing or unreadable path as false instead of throwing,
    // and a directory is ruled out before the read.
    auto inhalt = std::filesystem::is_regular_file(datei, ec) ? util::try_read_file(datei) : std::nullopt;
    if (!inhalt) return fehler("Datei fehlt im Store", 410);
    const auto [md, ocr] = filing::sidecar_pfade(s, gespeichert);
    // Sidecars are optional: a failed read is sent as null and does not stop the document itself
    // from being delivered.
    auto md_text = util::try_read_file(md), ocr_text = util::try_read_file(ocr);
    util::Json j = util::Json::object();
    j["sha256"] = sha;
    j["dateiname"] = (*z)["file_name"].as_text();
    // JSON text cannot carry arbitrary bytes, so the file travels as base64.
    j["inhalt"] = util::base64(*inhalt);
    j["sidecar_md"] = md_text ? util::Json(*md_text) : util::Json(nullptr);
    j["sidecar_ocr"] = ocr_text ? util::Json(*ocr_text) : util::Json(nullptr);
    // An issued XRechnung's e-invoice travels with its visible PDF.
    const auto xml = rechnungen::verbund::xml_original(conn, s, sha);
    // The hash is taken over the raw XML bytes, before base64, so it has to be compared with the
    // decoded content.
    j["xml_original"] = xml ? util::Json{{"sha256", util::sha256_hex(*xml)}, {"inhalt", util::base64(*xml)}}
                            : util::Json(nullptr);
    return Response::json(j);
  });
  r.post("/verbund/abgleichen", [&api](Request& req) {
    // With a password set, the request needs a valid session cookie and is otherwise answered with
    // 401.
    if (zugang::zustand(api.data_dir()).passwort_gesetzt &&
        !zugang::sitzung_gueltig(api.data_dir(), req.cookie(zugang::KEKS)))
      return Response::json({{"detail", "Nicht angemeldet"}}, 401);
    auto s = api.app().settings();
    auto conn = api.app().db(s);
    int belege = 0, ersetzt = 0;
    std::vector<std::string> fehler_saetze, nicht, hinweise;
    std::vector<verbund_lauf::Abgleichbilanz> bilanzen;
    // With no partner the run is skipped and the balances stay empty, which ends in the plain
    // sentence with a count of 0.
    if (!verbund::geraete(conn).empty()) bilanzen = verdrahtung::verbund_lauf_mit_job(conn, s, "manual");
    // There can be several balances; counts are added up and sentences collected, so the page gets
    // one message for the whole run.
    for (const auto& b : bilanzen) {
      belege += b.uebernommen;
      ersetzt += b.ersetzt();
      fehler_saetze.insert(fehler_saetze.end(), b.fehler.begin(), b.fehler.end());
      nicht.insert(nicht.end(), b.nicht_uebernommen.begin(), b.nicht_uebernommen.end());
      hinweise.insert(hinweise.end(), b.hinweise.begin(), b.hinweise.end());
    }
    // Percent-encodes the message for the query string byte by byte: a space becomes %20, and "ü"
    // in UTF-8 becomes %C3%BC. The bytes must be unsigned, because isalnum is undefined for
    // negative values and %02X would print more than two digits. The buffer holds the percent
    // sign, two digits and the terminator.
    auto kodieren = [](const std::string& t) {
      std::string out;
      for (unsigned char c : t) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
        else {
          char buf[4];
          std::snprintf(buf, sizeof buf, "%%%02X", c);
          out += buf;
        }
      }
      return out;
    };
    // Errors take precedence over the counts: documents taken over in the same run are not
    // mentioned then. At most three sentences are joined, so of five errors the last two are
    // dropped and the address stays short.
    if (!fehler_saetze.empty()) {
      std::string t;
      for (std::size_t i = 0; i < fehler_saetze.size() && i < 3; ++i) t += (i ? " · " : "") + fehler_saetze[i];
      return Response::redirect("/verbund?fehler=" + kodieren(t));
    }
    std::string t = std::to_string(belege) + " Belege übernommen.";
    if (ersetzt)
      t += " " + i18n::formatieren(i18n::ngettext("%(n)s Angabe wurde ersetzt.", "%(n)s Angaben wurden ersetzt.",
                                                  static_cast<unsigned long>(ersetzt)),
                                   util::Json{{"n", ersetzt}});
    for (const auto& h : hinweise) t += " " + h;
    // What did not come is said, so "0 Belege übernommen" never stands for a run that failed.
    if (!nicht.empty()) {
      // The counts stay in front and the first reason follows, for example "2 Belege übernommen. 1
      // nicht übernommen: ...". The whole text goes out as "fehler", although part of the run
      // succeeded.
      t += " " + std::to_string(nicht.size()) + " nicht übernommen: " + nicht.front();
      return Response::redirect("/verbund?fehler=" + kodieren(t));
    }
    return Response::redirect("/verbund?meldung=" + kodieren(t));
  });
}

// ---- the device-group page -------------------------------------------------------------

// The last finished run, scheduled or started by hand, with its summary and `wann`.
util::Json letzter_lauf(db::Connection& conn) {
  // Stays null when no run has finished, which differs from an object holding nothing but "wann".
  util::Json lauf = nullptr;
  if (auto z = conn.query_one(
          "SELECT finished_at, summary FROM jobs WHERE kind = 'verbund' AND status = 'DONE' ORDER BY id DESC LIMIT 1")) {
    lauf = util::Json::object();
    try {
      // A summary that does not parse, or is not an object, leaves the empty object in place. The
      // time of the run is still reported then.
      auto sum = util::loads((*z)[1].as_text());
      if (sum.is_object()) lauf = sum;
    } catch (const std::exception&) {
    }
    lauf["wann"] = (*z)[0].as_text();
  }
  return lauf;
}

// The open code and whether the last one was used up by wrong starts: the
// page's first load and its regular look both carry them.
void codelage(util::Json& j) {
  // The remaining time is rounded to whole minutes, with halves going to the even number in the
  // default rounding mode: 600 seconds give 10, 90 give 2, and 20 give 0 while the code is still
  // open.
  if (auto c = verbund::offener_code())
    j["code"] = {{"ziffern", c->ziffern}, {"minuten", static_cast<int>(std::nearbyint(c->sekunden / 60.0))}};
  else
    j["code"] = nullptr;
  j["code_verbrannt"] = verbund::code_verbrannt();
}

// Builds the complete state of the page. The GET route returns it as it is, and mit_satz returns
// it after each action, so a field added here reaches both.
util::Json seitenlage(Api& api, db::Connection& conn, const config::Settings& s) {
  const auto ich = verbund::selbst(api.data_dir());
  util::Json j = util::Json::object();
  j["ich"] = {{"name", ich.name}, {"kennung", ich.kennung}, {"im_verbund", ich.im_verbund()}};
  util::Json partner = util::Json::array();
  const auto alt = veraltet::lesen(api.data_dir());
  for (const auto& g : verbund::geraete(conn)) {
    auto p = g.to_json();
    const auto it = alt.find(g.kennung);
    // A partner without an entry gets an empty list, so the page can go through the field without
    // a null check.
    p["aktualisieren"] = it == alt.end() ? util::Json::array() : util::Json(it->second);
    partner.push_back(p);
  }
  j["partner"] = partner;
  j["letzter_lauf"] = letzter_lauf(conn);
  codelage(j);
  j["freigabe"] = s.netz.freigabe();
  // The port actually in use wins over the configured one, which may have been changed since the
  // network side was started.
  auto b = netz::aktuell();
  const int port = b && b->port ? *b->port : static_cast<int>(s.netz.port());
  j["port"] = port;
  util::Json adressen = util::Json::array();
  // Addresses are listed while sharing is switched on; otherwise the list is empty, but still
  // present.
  if (s.netz.freigabe())
    for (const auto& a : netz::adressen_fuer_anzeige(port, true, api.data_dir())) adressen.push_back(a);
  j["adressen"] = adressen;
  // Numbers two devices gave to different documents, and a second device
  // holding the issuing right beside this one: the page shows both, with
  // the choice of the device that keeps issuing.
  const bool konflikte = rechnungen::nummernkonflikte::bereit(conn);
  j["nummernkonflikte"] = konflikte ? rechnungen::nummernkonflikte::liste(conn) : util::Json::array();
  j["nummernkonflikte_hinweis"] = konflikte ? rechnungen::nummernkonflikte::hinweis(conn) : "";
  util::Json zweites = nullptr;
  // Names the other holder of the issuing right, falling back to its id when no name is known.
  // Null means there is no second holder.
  if (auto k = rechnungen::nummern::zweites_recht(conn))
    zweites = {{"kennung", *k}, {"name", rechnungen::nummern::geraetename(conn, *k).value_or(*k)}};
  j["ausstellrecht"] = {{"zweites", zweites}, {"bestaetigung", std::string(rechnungen::nummern::BESTAETIGUNG)}};
  return j;
}

// Common frame for the page's actions: it opens one session, runs the action, and answers with its
// sentence on top of the new page state. An action refuses by throwing KopplungFehler, which
// becomes a 422 with the text under "detail". Other exceptions are not caught here.
Response mit_satz(Api& api, const std::function<std::string(Api::Sitzung&)>& tun) {
  auto sitzung = api.belege_conn();
  std::string satz;
  try {
    satz = tun(sitzung);
  } catch (const verbund_gast::KopplungFehler& e) {
    return Response::json({{"detail", e.what()}}, 422);
  }
  // Read after the action and with the settings fetched anew, so the answer already shows what the
  // action changed.
  auto j = seitenlage(api, sitzung.conn, api.app().settings());
  j["meldung"] = satz;
  return Response::json(j);
}

// The replaced-values report of one run ("" for all).
util::Json bericht(db::Connection& conn, const std::string& lauf) {
  util::Json namen = util::Json::object();
  // The report rows refer to devices, so the names go along as a map from id to name for the
  // current partners.
  for (const auto& g : verbund::geraete(conn)) namen[g.kennung] = g.name;
  return {{"laeufe", verbund_angleich::laeufe(conn)},
          {"zeilen", verbund_angleich::ersetzt(conn, lauf.empty() ? std::nullopt : std::optional<std::string>(lauf))},
          {"lauf", lauf},
          {"tage", verbund_angleich::TAGE},
          {"geraetenamen", namen}};
}

// What waits here and the partners' waiting changes: the devices page asks
// every few seconds, and each answer would run the receipt checks over the
// waiting entries again, so the two are kept for the data state (any commit)
// and language they were read at.
struct Wartelage {
  util::Json wartend, abstimmung;
};

// Returns a shared, read-only result that several requests may hold at once; callers copy the
// parts they need into their answer.
std::shared_ptr<const Wartelage> wartelage(db::Connection& conn, const config::Settings& settings, bool partner) {
  static Standablage<Wartelage> ablage(2, 2);
  // The time is taken before the data state is read, and the data state before the entries. This
  // order must stay: a commit that lands during the reading can then be noticed by comparing
  // states, instead of the older result passing for the new state.
  const auto seit = Standablage<Wartelage>::Uhr::now();
  auto lesen = [&](Wartelage& w) {
    w.wartend = verbund_angleich::wartende(conn, verdrahtung::verbundempfaenger());
    // The partners' waiting changes are looked up if there is a partner; otherwise the value is 0.
    // This is why the flag is part of the key below: the result for a lone device must not be
    // served once a partner exists.
    w.abstimmung = util::Json(partner ? finanzrelationen::wartende_aenderungen(conn) : 0);
  };
  const auto stand = datenstand::kennung(settings);
  // A state that is empty or begins with a dot is not used as a key for keeping results. Such a
  // request reads everything afresh and stores nothing.
  if (stand.empty() || stand.front() == '.') {
    auto w = std::make_shared<Wartelage>();
    lesen(*w);
    return w;
  }
  // The key joins database path, language and partner flag with line breaks, so a change in one of
  // them leads to a separate entry.
  return ablage.holen(
      settings.db_path().string() + "\n" + i18n::aktuell() + (partner ? "\n1" : "\n0"), stand, seit,
      [&] { return datenstand::kennung(settings); }, lesen, [](const Wartelage&) { return 1; });
}

// The real finance conflicts with this device's name.
util::Json konfliktlage(Api& api, db::Connection& conn) {
  return {{"ich", verbund::selbst(api.data_dir()).name}, {"konflikte", finanzkonflikte::konflikte(conn)}};
}

}  // namespace

// The handlers keep a reference to api, so it has to outlive the routes registered here.
void verbund_routen(Api& api) {
  peer_routen(api);
  api.get("/verbund", [&api](Request&) {
    auto s = api.belege_conn();
    return Response::json(seitenlage(api, s.conn, s.settings));
  });
  api.get("/verbund/lage", [&api](Request&) {
    util::Json j = {{"partner", util::Json::array()}, {"lauf", nullptr}, {"abstimmung", 0},
                    {"letzter_lauf", nullptr}, {"wartend", util::Json::array()}};
    // Before setup the database is not opened. The page gets the defaults from above, without the
    // two code fields that codelage adds.
    if (!config::config_exists(api.data_dir())) return Response::json(j);
    codelage(j);
    auto s = api.belege_conn();
    for (const auto& g : verbund::geraete(s.conn)) {
      // An empty result is passed on as null, so that "not known" does not look like 0 entries
      // left to fetch.
      const auto n = verbund_angleich::noch_abzuholen(s.conn, g.kennung);
      bool erreichbar = false;
      if (g.zuletzt_gesehen)
        erreichbar = !s.conn.scalar("SELECT 1 WHERE ? >= strftime('%Y-%m-%d %H:%M:%S', 'now', '-20 minutes')",
                                    {*g.zuletzt_gesehen}).is_null();
      j["partner"].push_back({{"name", g.name},
                              {"kennung", g.kennung},
                              {"erreichbar", erreichbar},
                              {"zuletzt_gesehen", g.zuletzt_gesehen ? util::Json(*g.zuletzt_gesehen) : util::Json(nullptr)},
                              {"aktualisieren", util::Json::array()},
                              {"abzuholen", n ? util::Json(*n) : util::Json(nullptr)}});
    }
    j["letzter_lauf"] = letzter_lauf(s.conn);
    const auto warte = wartelage(s.conn, s.settings, !j["partner"].empty());
    j["wartend"] = warte->wartend;
    // Filled while a run is in progress; between runs "lauf" stays null and "letzter_lauf" tells
    // the outcome.
    if (auto l = verbund_lauf::lage())
      j["lauf"] = {{"laeuft", true}, {"partner", l->partner}, {"fertig", l->fertig}, {"gesamt", l->gesamt}};
    if (!j["partner"].empty()) j["abstimmung"] = warte->abstimmung;
    return Response::json(j);
  });
  api.get("/verbund/konflikte", [&api](Request&) {
    if (!config::config_exists(api.data_dir()))
      return Response::json({{"ich", ""}, {"konflikte", util::Json::array()}});
    auto s = api.belege_conn();
    return Response::json(konfliktlage(api, s.conn));
  });
  api.post("/verbund/konflikte/entscheiden", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    std::int64_t id = 0;
    // An id that is not a whole number is passed on as 0, leaving the decision function to refuse
    // it.
    if (!ganze_zahl(text(w, "id"), id)) id = 0;
    // Refusals with 409 carry the conflicts read again at that moment, so the page can redraw
    // itself from the answer. An unknown choice is a malformed request and gets just the text with
    // 422.
    auto abgelehnt = [&](const std::string& satz) {
      auto j = konfliktlage(api, s.conn);
      j["detail"] = satz;
      return Response::json(j, 409);
    };
    try {
      finanzkonflikte::entscheide(s.conn, id, text(w, "wahl"), text(w, "token"));
    } catch (const finanzkonflikte::Veraltet&) {
      return abgelehnt(i18n::gettext("Inzwischen hat sich etwas geändert. Die Ansicht ist neu geladen."));
    } catch (const finanzkonflikte::Unzulaessig&) {
      return abgelehnt(i18n::gettext("Diese Fassung lässt sich hier nicht direkt übernehmen."));
    } catch (const finanzkonflikte::UnbekannteWahl& e) {
      return Response::json({{"detail", e.what()}}, 422);
    }
    // Reached after a successful decision, because the catch branches return. The sidecar files
    // are brought in line with the database here; skipping this would leave them with the values
    // from before the decision.
    finanzrelationen::sidecars_nachziehen(s.conn, s.settings, sidecar::update_sidecar);
    return Response::json(konfliktlage(api, s.conn));
  });
  api.post("/verbund/name", [&api](Request& req) {
    auto w = werte(req);
    return mit_satz(api, [&](Api::Sitzung&) {
      // a list or a number is no name: it would stand as its JSON text
      if (w.contains("name") && !w["name"].is_null() && !w["name"].is_string())
        throw verbund_gast::KopplungFehler(i18n::gettext("Der Name muss ein Text sein."));
      // Stripped before the test, so a name of nothing but blanks is refused as empty.
      const auto name = util::strip(text(w, "name"));
      if (name.empty()) throw verbund_gast::KopplungFehler(i18n::gettext("Der Name ist leer."));
      verbund::benenne(api.data_dir(), name);
      return i18n::gettext("Name gemerkt.");
    });
  });
  // This device keeps the issuing right that another device of the group
  // holds too: it takes the right over as a replaced device would (the typed
  // sentence, a later generation, a new number circle), and the other device
  // takes the later generation in at its next contact and stops issuing.
  api.post("/verbund/ausstellrecht/behalten", [&api](Request& req) {
    auto w = werte(req);
    return mit_satz(api, [&](Api::Sitzung& s) {
      rechnungen::nummern::geraet_ersetzen(s.conn, text(w, "bestaetigung"));
      return i18n::gettext("Dieses Gerät behält das Ausstellrecht und stellt in einem neuen Nummernkreis aus. Das andere Gerät stellt ab seinem nächsten Abgleich keine Rechnungen mehr aus.");
    });
  });
  api.post("/verbund/code", [&api](Request&) {
    return mit_satz(api, [&](Api::Sitzung&) {
      // The new code is not returned here; it reaches the page through codelage when mit_satz
      // builds the page state.
      verbund::code_erzeugen();
      return i18n::gettext("Der Code gilt zehn Minuten und genau einmal.");
    });
  });
  api.post("/verbund/beitreten", [&api](Request& req) {
    auto w = werte(req);
    return mit_satz(api, [&](Api::Sitzung& s) {
      // A failed join throws, so neither the first run nor the success sentence follows.
      auto satz = verbund_gast::beitreten(s.conn, api.data_dir(), text(w, "adresse"), text(w, "code"),
                                          verbund_gast::eigener_tls_port(static_cast<int>(s.settings.netz.port())));
      // No wait is needed on this side: the guest has just been through the pairing itself.
      erster_abgleich(s.settings, 0);
      return satz;
    });
  });
  api.post("/verbund/entkoppeln", [&api](Request& req) {
    auto w = werte(req);
    return mit_satz(api, [&](Api::Sitzung& s) {
      // The secret is renewed if a device was really removed and others remain. With partners A
      // and B, removing A leaves B, which needs the new secret; removing B afterwards leaves
      // nobody to pass it on to. The order matters, since the list must be read after the removal.
      if (!verbund::entkopple(s.conn, api.data_dir(), text(w, "kennung")) || verbund::geraete(s.conn).empty())
        return i18n::gettext("Gerät entkoppelt. Die Belege bleiben auf beiden Seiten.");
      const auto nicht = verbund_lauf::gib_geheimnis_allen_weiter(s.conn, api.data_dir(), 10);
      // An empty list means that the remaining devices were reached. Otherwise their names are
      // joined with commas into the sentence, so the user knows which devices still work with the
      // old secret.
      if (nicht.empty())
        return i18n::gettext("Gerät entkoppelt. Die Belege bleiben auf beiden Seiten. Das gemeinsame Geheimnis wurde erneuert und an die übrigen Geräte weitergegeben; sie gleichen ohne neue Kopplung weiter ab.");
      std::string namen;
      for (const auto& n : nicht) namen += (namen.empty() ? "" : ", ") + n;
      return i18n::formatieren(
          i18n::gettext("Gerät entkoppelt. Die Belege bleiben auf beiden Seiten. Das gemeinsame Geheimnis wurde erneuert; noch nicht erreicht: %(namen)s. Diese Geräte bekommen es beim nächsten Abgleich und nehmen das entfernte Gerät bis dahin noch an."),
          {{"namen", namen}});
    });
  });
  api.post("/verbund/verlassen", [&api](Request&) {
    return mit_satz(api, [&](Api::Sitzung& s) {
      verbund::verlassen(api.data_dir(), s.conn);
      return i18n::gettext("Verbund verlassen. Die Belege bleiben.");
    });
  });
  api.get("/verbund/finden", [&api](Request&) {
    // A new search is sent out while the broadcast service is running. Otherwise the route still
    // answers with the finds already known and reports "rundruf" as false.
    if (verbund_rundruf::laeuft()) verbund_rundruf::suchen();
    const auto ich = verbund::selbst(api.data_dir());
    std::set<std::string> partner;
    // Before setup there are no partners to read, so the set stays empty and the finds are listed
    // without opening the database.
    if (config::config_exists(api.data_dir())) {
      auto s = api.belege_conn();
      for (const auto& g : verbund::geraete(s.conn)) partner.insert(g.kennung);
    }
    util::Json funde = util::Json::array();
    for (const auto& f : verbund_rundruf::funde()) {
      // This device's own entry is left out, so the page does not offer to connect it to itself.
      if (f.kennung == ich.kennung) continue;
      auto j = f.fuer_oberflaeche();
      j["sucht"] = f.frage;
      j["im_verbund"] = partner.count(f.kennung) > 0;
      // Connecting is offered if the other device is ready, is not itself searching and is not yet
      // a partner.
      j["verbindbar"] = f.bereit && !f.frage && !partner.count(f.kennung);
      funde.push_back(j);
    }
    return Response::json({{"funde", funde}, {"rundruf", verbund_rundruf::laeuft()},
                           {"ich", {{"name", ich.name}, {"kennung", ich.kennung}}}});
  });
  api.post("/verbund/anfragen", [&api](Request& req) {
    auto w = werte(req);
    try {
      auto a = verbund_gast::anfragen(api.data_dir(), text(w, "kennung"));
      return Response::json({{"sitzung", a.sitzung}, {"name", a.name}, {"kennung", a.kennung}});
    } catch (const verbund_gast::KopplungFehler& e) {
      return Response::json({{"detail", e.what()}}, 422);
    }
  });
  api.get("/verbund/anfragen/{sitzung}", [](Request& req) {
    // The session was opened on the other device, so its id is needed next to the session to know
    // whom to ask. A missing id is passed on as empty text.
    return Response::json(
        {{"status", verbund_gast::anfrage_lage(req.param("kennung").value_or(""), req.path_param("sitzung"))}});
  });
  api.post("/verbund/verbinden", [&api](Request& req) {
    auto w = werte(req);
    try {
      // The address comes from the broadcast finds, not from the request, so the device must be
      // announcing itself at this moment. The refusal thrown here is caught below and sent as 422.
      auto f = verbund_rundruf::fund(text(w, "kennung"));
      if (!f)
        throw verbund_gast::KopplungFehler(i18n::gettext("Dieser Rechner meldet sich gerade nicht im Netzwerk. Ist fendrel dort geöffnet?"));
      auto s = api.app().settings();
      auto conn = api.app().db(s);
      auto satz = verbund_gast::beitreten(conn, api.data_dir(), f->ziel(), text(w, "code"),
                                          verbund_gast::eigener_tls_port(static_cast<int>(s.netz.port())));
      erster_abgleich(s, 0);
      // "eingerichtet" tells the page whether this device has a configuration. Without one,
      // erster_abgleich has returned without starting a run.
      return Response::json({{"meldung", satz}, {"name", f->name}, {"eingerichtet", static_cast<bool>(config::config_exists(api.data_dir()))}});
    } catch (const verbund_gast::KopplungFehler& e) {
      return Response::json({{"detail", e.what()}}, 422);
    }
  });
  api.get("/verbund/bericht", [&api](Request& req) {
    auto s = api.belege_conn();
    return Response::json(bericht(s.conn, req.param("lauf").value_or("")));
  });
  api.post("/verbund/zurueckholen", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    std::int64_t id = 0;
    if (!ganze_zahl(text(w, "id"), id)) id = 0;
    auto satz = verbund_angleich::hole_zurueck(s.conn, s.settings, id, verdrahtung::verbundempfaenger());
    // Read after the value was fetched back, and for the run the page was showing, so its filter
    // survives the action.
    auto j = bericht(s.conn, text(w, "lauf"));
    j["meldung"] = satz ? *satz : i18n::gettext("Nichts zurückgeholt.");
    return Response::json(j);
  });
  api.get("/verbund/offene-anfrage", [](Request&) {
    auto a = verbund::offene_anfrage();
    if (!a) return Response::json({{"anfrage", nullptr}});
    // The digits are sent as null while there are none, so the page can tell a request without a
    // code from one that has its code.
    return Response::json({{"anfrage", {{"sitzung", a->sitzung}, {"name", a->name},
                                        {"ziffern", a->ziffern.empty() ? util::Json(nullptr) : util::Json(a->ziffern)},
                                        {"sekunden", a->sekunden}}}});
  });
  api.post("/verbund/offene-anfrage/ablehnen", [](Request& req) {
    auto w = werte(req);
    // Answers with a flag rather than an error, so the page can handle a request that is no longer
    // open.
    return Response::json({{"abgelehnt", verbund::anfrage_ablehnen(text(w, "sitzung"))}});
  });
}

}  // namespace fendrel::api
