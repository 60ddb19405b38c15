// The operations sections of the settings page: what sets something off
// rather than storing values. Passwords only go in; what deletes says first
// what it deletes and needs a typed word. Routes under /api/betrieb.
#include <cstdlib>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/datenordner.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/federation/heimzertifikat.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/maintenance/aktualisieren.hpp"
#include "fendrel/maintenance/ausstattung.hpp"
#include "fendrel/maintenance/beispiele.hpp"
#include "fendrel/maintenance/datenhaltung.hpp"
#include "fendrel/maintenance/entfernen.hpp"
#include "fendrel/maintenance/zuruecksetzen.hpp"
#include "fendrel/run/auswertung.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/shell/starter.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_anmelden.hpp"
#include "fendrel/api/api_handy.hpp"
#include "fendrel/web/betriebslage.hpp"
#include "fendrel/web/app.hpp"

namespace fendrel::api {

namespace {

namespace fs = std::filesystem;
using util::Json;

// One finished sentence for the user (422).
class BetriebFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};
// Thrown as it is by the route that removes all data, where it answers as a conflict. The sample
// data route only borrows its sentence and throws it as a BetriebFehler, so the same text arrives
// there as invalid input.
class Belegt : public Fehler {
 public:
  Belegt() : Fehler(i18n::gettext("Gerade läuft eine Verarbeitung, bitte warten, bis sie durch ist.")) {}
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
};

// Used by the page and by the answer to a password change, so both show the same shape. Of the
// password only the fact that one is set goes out.
Json zugang_lesen(const fs::path& d) {
  Json sitzungen = Json::array();
  for (const auto& z : zugang::sitzungen(d))
    sitzungen.push_back({{"kennung", z.kennung}, {"seit", z.seit}, {"bis", z.bis}, {"geraet", z.geraet}});
  return {{"geschuetzt", zugang::zustand(d).passwort_gesetzt}, {"sitzungen", sitzungen}};
}

// Puts the stored switch beside the binding this process runs with now. The two can differ until a
// restart, so neither can be derived from the other.
Json heimnetz_lesen(const fs::path& d, const config::Settings& s, const Request& req) {
  auto bindung = netz::aktuell();
  Json adressen = Json::array();
  for (const auto& a : netz::eigene_adressen()) adressen.push_back(a);
  Json hinweise = Json::array();
  if (bindung)
    for (const auto& h : bindung->hinweise) hinweise.push_back(h);
  // No binding counts as not open.
  const bool frei_jetzt = bindung && bindung->frei();
  // The port this request came in on goes before the stored one, since it is the one that
  // demonstrably answers; the stored port fills in when the request carries 0. A restart is due
  // when sharing is stored as on but the running binding is not open.
  return {{"freigabe", s.netz.freigabe()},
          {"port", req.local_port ? req.local_port : s.netz.port()},
          {"adressen", adressen},
          {"zertifikat_pfad", "/zertifikat.crt"},
          {"zertifikat", {{"vorhanden", netz::zertifikat_lesbar(d)}, {"gueltig_bis", netz::lage(d).gueltig_bis}}},
          {"neustart_noetig", s.netz.freigabe() && !frei_jetzt},
          {"neustart_moeglich", starter::neustartbefehl().has_value()},
          {"hinweise", hinweise}};
}

// A figure for the page, not a check: a missing database and every exception give 0, so one
// failing count does not take the whole settings page down. The connection is read-only because
// looking at the page must not change the database.
std::int64_t zaehlen(const config::Settings& s, const char* sql) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(s.db_path(), ec)) return 0;
    auto conn = db::connect_readonly(s.db_path());
    return conn.scalar(sql).as_int();
  } catch (...) {
    return 0;
  }
}

Json gefahr_lesen(const fs::path& d, const config::Settings& s) {
  std::string extern_ordner;
  if (!s.backup.target_dir().empty()) {
    // Both paths are made canonical first, or a link or a ".." in one of them would spoil the
    // comparison. The weak form also accepts a target folder that does not exist yet.
    auto ziel = fs::weakly_canonical(config::expand_user(s.backup.target_dir()));
    auto daten = fs::weakly_canonical(d);
    auto rel = ziel.lexically_relative(daten);
    // Reports only a target outside the data folder. With data in /home/a/fendrel, the target
    // /home/a/fendrel/kopien gives "kopien" and stays unreported, while /mnt/usb gives
    // "../../../mnt/usb", whose first part is "..". An empty result means that no relative path
    // exists, so it counts as outside too.
    if (rel.empty() || *rel.begin() == "..") extern_ordner = ziel.string();
  }
  // Asked once for both members below, so the number and its text agree.
  const std::uint64_t modelle = ausstattung::groesse(d);
  return {{"belege", zaehlen(s, "SELECT count(*) FROM documents WHERE deleted_at IS NULL")},
          {"papierkorb", zaehlen(s, "SELECT count(*) FROM documents WHERE deleted_at IS NOT NULL")},
          {"auszuege", zaehlen(s, "SELECT count(*) FROM auszuege")},
          {"datenordner", d.string()},
          {"bestaetigung", i18n::gettext(zuruecksetzen::BESTAETIGUNG)},
          {"betroffene_ordner", zuruecksetzen::betroffene_ordner(d)},
          {"sicherungsordner_extern", extern_ordner},
          // The own model service's share, so its button says what it frees.
          {"ausstattung_bytes", modelle},
          {"ausstattung_bytes_text", datenordner::menschlich(modelle)}};
}

// True when the page cannot change the folder: the environment names it, or the program runs on
// another folder than the chosen one, or the default where none was chosen. An empty variable
// counts as unset.
bool datenordner_fest(const fs::path& d) {
  if (const char* env = std::getenv("FENDREL_DATA_DIR"); env && *env) return true;
  auto gewaehlt = datenordner::gewaehlter_ordner().value_or(datenordner::vorgabe_ordner());
  std::error_code ec;
  // Compares what the paths lead to, not their spelling, so a link to the same folder is no
  // difference. If the comparison fails, the result is false and the folder counts as fixed.
  return !fs::equivalent(gewaehlt, d, ec);
}

Json datenordner_lesen(const fs::path& d) {
  auto bytes = entfernen::groesse_von(d);
  // Three states for the page: null without a pending move, a move with a null "fehler", and a
  // move with the text and time of its failure.
  Json umzug = nullptr;
  if (auto u = datenordner::offener_umzug()) {
    Json fehler = nullptr;
    if (auto f = datenordner::umzugsfehler()) fehler = {{"text", f->text}, {"zeit", f->zeit}};
    umzug = {{"von", u->first.string()}, {"nach", u->second.string()}, {"fehler", fehler}};
  }
  auto alt = datenordner::altlast();
  return {{"pfad", d.string()},
          {"groesse", bytes},
          {"groesse_text", datenordner::menschlich(bytes)},
          {"fest", datenordner_fest(d)},
          {"vorgabe", datenordner::vorgabe_ordner().string()},
          {"altlast", alt ? Json(alt->string()) : Json(nullptr)},
          {"umzug", umzug}};
}

}  // namespace

// The handlers hold the Api by reference, so it must outlive the routes registered here.
void betrieb_routen(Api& api) {
  api.get("/betrieb", [&api](Request& req) {
    api.eingerichtet();
    const auto& d = api.data_dir();
    auto s = config::load_settings(d);
    return Response::json({{"updates", update_lage(d, s)},
                           {"heimnetz", heimnetz_lesen(d, s, req)},
                           {"zugang", zugang_lesen(d)},
                           {"gefahr", gefahr_lesen(d, s)},
                           {"datenordner", datenordner_lesen(d)}});
  });

  api.post("/betrieb/updates/{feld}", [&api](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
    const auto feld = req.path_param("feld");
    // Must come before the update: the callback below tests only for "pruefen" and would take any
    // other name as "automatisch".
    if (feld != "pruefen" && feld != "automatisch")
      throw BetriebFehler(i18n::formatieren(i18n::gettext("Diesen Schalter gibt es nicht: %(feld)s"), {{"feld", feld}}));
    const bool an = flagge(w, "an");
    // The settings that come back carry the change, so the answer is built from them without
    // loading again.
    auto s = config::update_settings(api.data_dir(), [&](config::Settings& s) {
      if (feld == "pruefen") {
        s.updates.set_pruefen(an);
        // Installing on its own makes no sense without checking, so switching the check off takes
        // the other switch with it.
        if (!an) s.updates.set_automatisch(false);
      } else {
        s.updates.set_automatisch(an);
      }
    });
    // Switching on does at once what the next hourly check would do.
    if (an) update_anstossen(api.data_dir());
    return Response::json({{"updates", update_lage(api.data_dir(), s)}});
  });

  // The sidebar's poll: memory only, no feed request.
  api.get("/betrieb/updates/lauf", [](Request&) { return Response::json({{"lauf", aktualisieren::lauf()}}); });

  api.post("/betrieb/eingabe", [&api](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
    aktualisieren::melde_eingabe(flagge(w, "offen"));
    return Response::json({{"ok", true}});
  });

  api.post("/betrieb/updates/jetzt/{was}", [&api](Request& req) {
    api.eingerichtet();
    const auto was = req.path_param("was");
    // update_aktion decides which names exist; false means it knows none like this. The settings
    // are loaded only afterwards, so the answer shows the state after the action.
    if (!update_aktion(api.data_dir(), was))
      throw BetriebFehler(i18n::formatieren(i18n::gettext("Diese Aktion gibt es nicht: %(name)s"), {{"name", was}}));
    return Response::json({{"updates", update_lage(api.data_dir(), config::load_settings(api.data_dir()))}});
  });

  // Removing sample data moves whole folders: never while a run writes into them.
  api.post("/betrieb/beispiele/entfernen", [&api](Request&) {
    api.eingerichtet();
    const auto& d = api.data_dir();
    // Tries instead of waiting: a run can take long, and the request should answer at once.
    if (!laufsperre::process_lock().try_lock()) throw BetriebFehler(Belegt().what());
    // The mutex is already held by the try above; adopt_lock takes over only its release, which
    // then happens on each way out, exceptions included.
    std::unique_lock sperre(laufsperre::process_lock(), std::adopt_lock);
    beispiele::entfernen(d);
    // Asked after the removal, so the page learns whether a configuration is still there.
    return Response::json({{"eingerichtet", config::config_exists(d)}});
  });

  // Passwords only go in; the answer says whether one is set. Changing or
  // removing a set password needs the current one.
  api.post("/betrieb/passwort", [&api](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
    const auto& d = api.data_dir();
    const auto passwort = text(w, "passwort");
    const auto wiederholung = text(w, "wiederholung");
    if (passwort != wiederholung) throw BetriebFehler(i18n::gettext("Die beiden Eingaben sind nicht gleich."));
    // Blanks alone count as removing the password. What matters here is the running binding, not
    // the stored switch: after sharing is switched off the program stays reachable until it
    // restarts, and must not lose its password in between.
    if (util::strip(passwort).empty()) {
      auto bindung = netz::aktuell();
      if (bindung && bindung->frei())
        throw BetriebFehler(i18n::gettext(
            "fendrel ist gerade im Heimnetz erreichbar. Schalten Sie zuerst die Freigabe aus und starten Sie "
            "fendrel neu, dann lässt sich das Passwort entfernen."));
    }
    const bool gesetzt = zugang::aendere_passwort(d, text(w, "bisher"), passwort, wiederholung);
    auto r = Response::json({{"zugang", zugang_lesen(d)}});
    // With a password set, this browser gets a session of its own, so the person who just set it
    // need not sign in first. The cookie is built with regard to whether the connection uses TLS.
    if (gesetzt) r.add_header("Set-Cookie", sitzungskeks(zugang::erzeuge_sitzung(d, req.header("user-agent")), req.tls));
    return r;
  });

  // The own model service and its models go; documents and database stay.
  api.post("/betrieb/ausstattung/entfernen", [&api](Request&) {
    api.eingerichtet();
    const auto frei = ausstattung::entfernen(api.data_dir());
    return Response::json({{"frei_bytes", frei}, {"frei_bytes_text", datenordner::menschlich(frei)}});
  });

  // The one switch that opens the program beyond this computer: its
  // preconditions are checked here, not only shown.
  api.post("/betrieb/freigabe", [&api](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
    const auto& d = api.data_dir();
    const bool an = flagge(w, "an");
    // A home certificate is fetched when one is due; its failure is told,
    // the switch holds (the own certificate serves meanwhile).
    const auto grund = freigabe_schalten(d, an);
    // Loaded again after the switch, so the answer shows what is stored now.
    Json antwort = {{"heimnetz", heimnetz_lesen(d, config::load_settings(d), req)}};
    if (an) {
      Json zertifikat = {{"echt", heimzertifikat::passt(d, 1)}};
      // The reason is passed on only while no fitting home certificate is there. With one in
      // place, a failed fetch changes nothing for the user and stays unmentioned.
      if (!zertifikat["echt"].get<bool>() && !grund.empty()) zertifikat["hinweis"] = grund;
      antwort["zertifikat"] = zertifikat;
    }
    return Response::json(antwort);
  });

  api.post("/betrieb/datenordner", [&api](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
    const auto& d = api.data_dir();
    // datenordner_fest covers this case as well, but would lead to the sentence about --data-dir.
    // Testing the variable first names the real cause.
    if (const char* env = std::getenv("FENDREL_DATA_DIR"); env && *env)
      throw BetriebFehler(i18n::gettext(
          "Der Datenordner ist über die Umgebung vorgegeben (FENDREL_DATA_DIR) und lässt sich hier nicht ändern."));
    if (datenordner_fest(d))
      throw BetriebFehler(i18n::gettext(
          "Der Datenordner ist beim Start ausdrücklich vorgegeben (--data-dir) und lässt sich hier nicht ändern."));
    auto pruefung = datenordner::merke_umzug(d, text(w, "pfad"));
    // A refused target comes back as a value, not as an exception; its reason is shown to the user
    // as it stands.
    if (!pruefung.ok) throw BetriebFehler(pruefung.grund);
    return Response::json({{"datenordner", datenordner_lesen(d)}});
  });

  api.post("/betrieb/datenordner/verwerfen", [&api](Request&) {
    api.eingerichtet();
    datenordner::verwirf_umzug();
    return Response::json({{"datenordner", datenordner_lesen(api.data_dir())}});
  });

  api.post("/betrieb/smtp-passwort", [&api](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
    auto s = config::load_settings(api.data_dir());
    // Stands before the check of the user name, so a stored password can still be deleted after
    // the user field was emptied.
    if (flagge(w, "loeschen")) {
      secrets::delete_secret(api.data_dir(), s.email.smtp_secret_name());
      return Response::json({{"smtp_passwort_da", false}});
    }
    if (util::strip(s.email.smtp_user()).empty())
      throw BetriebFehler(i18n::gettext("Erst den Benutzer des Postfachs eintragen, dann das Passwort."));
    // An empty field keeps the stored password; deleting has its own switch.
    auto passwort = text(w, "passwort");
    if (!passwort.empty()) {
      secrets::set_secret(api.data_dir(), s.email.smtp_secret_name(), passwort);
      return Response::json({{"smtp_passwort_da", true}});
    }
    // Nothing was changed on this way, so the stored state has to be asked for.
    return Response::json({{"smtp_passwort_da", secrets::smtp_passwort_da(s)}});
  });

  // The preview of the removal: lists what would go, with or without the data, and removes
  // nothing. A missing "alles" counts as 0, any other number as yes.
  api.get("/betrieb/entfernen", [&api](Request& req) {
    api.eingerichtet();
    const bool alles = ganzzahl_query(req, "alles", 0) != 0;
    auto s = config::load_settings(api.data_dir());
    Json posten = Json::array();
    for (const auto& p : entfernen::bestand(api.data_dir(), s, alles)) posten.push_back(p.to_json());
    // The link /proc/self/exe leads to the running program. If programm_pfad gives no path for it,
    // the page gets an empty string.
    auto programm = entfernen::programm_pfad(fs::read_symlink("/proc/self/exe"));
    return Response::json({{"alles", alles},
                           {"bestaetigung", std::string(entfernen::BESTAETIGUNG)},
                           {"programm", programm ? programm->string() : std::string()},
                           {"ist_windows", false},
                           {"posten", posten}});
  });

  api.post("/betrieb/entfernen", [&api](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
    const bool alles = flagge(w, "alles");
    const auto& d = api.data_dir();
    // Only removing the data as well needs this check. It comes before the typed word, so a
    // refusal is told whatever was typed.
    if (alles) datenhaltung::loeschen_pruefen(d, false);
    // Only the typed word is stripped and case-folded, so the constant itself must be written in
    // case-folded form or no input would match.
    if (util::casefold(util::strip(text(w, "bestaetigung"))) != entfernen::BESTAETIGUNG)
      throw BetriebFehler(i18n::formatieren(i18n::gettext("Zum Entfernen bitte „%(wort)s“ eintippen."),
                                            {{"wort", std::string(entfernen::BESTAETIGUNG)}}));
    entfernen::starte(d, config::load_settings(d), alles);
    return Response::json({{"meldung", i18n::gettext("fendrel wird entfernt und beendet sich gleich.")}});
  });

  // No set-up check: it must work on a half-removed folder too.
  api.post("/betrieb/alles-entfernen", [&api](Request& req) {
    auto w = werte(req);
    const auto& d = api.data_dir();
    // Held until the handler returns, so that no run of this process writes into folders that are
    // being deleted.
    if (!laufsperre::process_lock().try_lock()) throw Belegt();
    std::unique_lock sperre(laufsperre::process_lock(), std::adopt_lock);
    const bool behalten = flagge(w, "sicherungen_behalten");
    datenhaltung::loeschen_pruefen(d, behalten);
    const std::string wort = i18n::gettext(zuruecksetzen::BESTAETIGUNG);
    const auto getippt = util::casefold(util::strip(text(w, "bestaetigung")));
    // Takes the word in the user's language and the untranslated one, ignoring case on both sides,
    // so it still works when the page was loaded in another language.
    if (getippt != util::casefold(wort) && getippt != util::casefold(zuruecksetzen::BESTAETIGUNG))
      throw BetriebFehler(
          i18n::formatieren(i18n::gettext("Zur Bestätigung bitte genau „%(wort)s“ eintippen."), {{"wort", wort}}));
    std::vector<std::string> entfernt;
    try {
      entfernt = zuruecksetzen::alles_entfernen(d, behalten);
    } catch (const datenhaltung::AufbewahrungFehler& e) {
      throw BetriebFehler(e.what());
    } catch (const fs::filesystem_error& e) {
      // Only the path goes to the log, and the user gets a general sentence. What was deleted
      // before the failure is not brought back, so a second try carries on with the rest.
      logging_setup::get_logger("web.betrieb")->error("Alle Daten entfernen gescheitert: {}", e.path1().string());
      throw BetriebFehler(i18n::gettext(
          "Daten konnten nicht vollständig entfernt werden. Bereits entfernte Daten bleiben entfernt. Prüfen Sie die "
          "Zugriffsrechte und versuchen Sie es erneut."));
    }
    Json liste = Json::array();
    for (const auto& e : entfernt) liste.push_back(e);
    return Response::json({{"entfernt", liste}, {"eingerichtet", false}});
  });

  api.get("/betrieb/verarbeitung/vorschau", [&api](Request&) {
    auto sitzung = api.belege_conn();
    return Response::json(auswertung::vorschau(sitzung.conn, sitzung.settings));
  });

  // Refuses whatever name is given. The return type has to be written out, because a lambda that
  // only throws would be deduced as void and would not be a handler that returns a Response.
  api.post("/betrieb/verarbeitung/{was}", [&api](Request&) -> Response {
    api.eingerichtet();
    throw BetriebFehler(
        i18n::gettext("Diese Aktion wurde durch die sichere Neuerkennung mit Änderungsvorschlägen ersetzt."));
  });
}

}  // namespace fendrel::api
