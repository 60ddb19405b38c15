// The settings page (sections, page state) and its three small routes:
// dismissing a hint, bringing all hints back, fetching an OCR language.
#include "fendrel/api/api_einstellungen.hpp"

#include <algorithm>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/finance/zahlungslauf.hpp"
#include "fendrel/filing/erfassung.hpp"
#include "fendrel/filing/spiegel.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/ocr/sprachdaten.hpp"
#include "fendrel/ocr/sprachen.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/run/migrationsdienste.hpp"

namespace fendrel::api {

namespace einstellungen {

namespace fs = std::filesystem;
using util::Json;

namespace {

// Copies one section record, named by its settings path, from one record to another.
bool uebernehmen(config::Settings& ziel, const config::Settings& quelle, const std::string& pfad) {
// The same token gives the text to compare and the member to copy, so the two cannot drift apart.
#define FENDREL_PFAD(n)   \
  if (pfad == #n) {       \
    ziel.n = quelle.n;    \
    return true;          \
  }
  // Each path named in abschnitte() needs its line here. speichern does not look at the returned
  // false, so a path without a line would be checked but never reach the stored settings.
  FENDREL_PFAD(oberflaeche)
  FENDREL_PFAD(updates)
  FENDREL_PFAD(netz)
  FENDREL_PFAD(paths)
  FENDREL_PFAD(llm)
  FENDREL_PFAD(company)
  FENDREL_PFAD(processing)
  FENDREL_PFAD(ocr)
  FENDREL_PFAD(validation)
  FENDREL_PFAD(scheduler)
  FENDREL_PFAD(backup)
  FENDREL_PFAD(skonto)
  FENDREL_PFAD(erfassung)
  FENDREL_PFAD(zahlungen)
  FENDREL_PFAD(email)
  FENDREL_PFAD(connect)
  FENDREL_PFAD(mail)
  FENDREL_PFAD(finanzplan)
  FENDREL_PFAD(storage)
#undef FENDREL_PFAD
  return false;
}

// Builds the refusal for one field. An empty field name, as when the complaint concerns a whole
// record, is shown as "?".
AbschnittFehler passt_nicht(const std::string& feld, const std::string& grund) {
  return AbschnittFehler(i18n::formatieren(i18n::gettext("„%(feld)s“ passt nicht: %(grund)s"),
                                           {{"feld", feld.empty() ? std::string("?") : feld}, {"grund", grund}}));
}

// A refusal of the settings layer ("mail.accounts[1].host: reason") as the
// location inside the record ("accounts.1.host") and the reason.
AbschnittFehler aus_ladefehler(const std::string& meldung, const std::vector<std::string>& pfade) {
  // Only the first ": " separates location and reason, so the reason may contain further ones. A
  // message without it is passed on whole as the reason.
  auto pos = meldung.find(": ");
  if (pos == std::string::npos) return passt_nicht("?", meldung);
  std::string feld = meldung.substr(0, pos);
  // Removes the record's own name, since the page knows fields only inside their record:
  // "mail.accounts[1].host" becomes "accounts[1].host". A location that is just the record's name
  // becomes empty.
  for (const auto& p : pfade)
    if (feld == p) feld.clear();
    else if (feld.rfind(p + ".", 0) == 0) feld = feld.substr(p.size() + 1);
  std::string punkte;
  // An opening bracket turns into a dot and a closing one disappears, so "accounts[1].host"
  // becomes "accounts.1.host".
  for (char c : feld)
    if (c == '[') punkte += '.';
    else if (c != ']') punkte += c;
  feld = punkte;
  return passt_nicht(feld, meldung.substr(pos + 2));
}

// Logging in to an SMTP server without encryption would send the password
// in the clear; such a setting is refused, not stored.
void smtp_nur_verschluesselt(const config::Settings& neu, const std::vector<std::string>& pfade) {
  const std::string grund =
      i18n::gettext("Mit Anmeldung geht der Versand nur verschlüsselt (starttls oder ssl).");
  // Looks only at records belonging to the section being saved, because neu was built from those
  // alone and says nothing about the stored values of the others.
  if (std::find(pfade.begin(), pfade.end(), "email") != pfade.end()) {
    const auto& e = neu.email;
    const auto& v = e.smtp_verschluesselung();
    // Without a user name there is no login, and any setting passes. With one, everything except
    // "starttls" and "ssl" is refused, an empty value included.
    if (!util::strip(e.smtp_user()).empty() && v != "starttls" && v != "ssl")
      throw passt_nicht("smtp_verschluesselung", grund);
  }
  if (std::find(pfade.begin(), pfade.end(), "mail") != pfade.end()) {
    const auto& konten = neu.mail.accounts();
    // Accounts that do not send are left alone. The index goes into the field name, as in
    // "accounts.0.smtp_verschluesselung", in the same form that aus_ladefehler produces.
    for (std::size_t i = 0; i < konten.size(); ++i)
      if (konten[i].versand() && konten[i].smtp_verschluesselung() == "keine")
        throw passt_nicht("accounts." + std::to_string(i) + ".smtp_verschluesselung", grund);
  }
}

}  // namespace

// The one table behind reading and saving: each section's name in the route, the settings records
// it covers and an optional step to run once the save is on disk. A new section is entered here,
// and its records also need a line in uebernehmen.
std::vector<Abschnitt> abschnitte() {
  return {
      {"sprache", {"oberflaeche"},
       [](const config::Settings& s, const fs::path&) { i18n::einstellen(s.oberflaeche.sprache()); }},
      {"updates", {"updates"}, nullptr},
      {"heimnetz", {"netz"}, nullptr},
      {"verarbeitung", {"paths", "llm", "company", "processing", "ocr", "validation"},
       [](const config::Settings& s, const fs::path&) {
         // A freshly chosen mirror fills at once (links only, nothing is copied).
         if (!s.paths.ablage_spiegel().empty()) spiegel::abgleichen(s);
       }},
      {"dauerbetrieb", {"scheduler", "backup"}, nullptr},
      {"skonto", {"skonto"}, nullptr},
      {"erfassung", {"erfassung"}, nullptr},
      {"zahlungen", {"zahlungen"},
       [](const config::Settings& s, const fs::path&) {
         // A new cut-off day or month limit puts invoices to rest, or wakes them, at once.
         try {
           // The database is brought to the current schema first, as the upkeep works on its
           // tables. A failure is only logged, because the settings are already stored at this
           // point.
           auto conn = db::connect(s.db_path());
           migrationsdienste::migrate(conn);
           zahlungslauf::ruhe_pflegen(conn, s);
         } catch (const std::exception& e) {
           logging_setup::get_logger("api")->warn("Ruhepflege nach dem Speichern gescheitert: {}", e.what());
         }
       }},
      {"email", {"email"}, nullptr},
      {"connect", {"connect"}, nullptr},
      {"mail", {"mail"}, nullptr},
      {"finanzplan", {"finanzplan"}, nullptr},
      {"speicher", {"storage"}, nullptr},
  };
}

Json lesen(const config::Settings& settings) {
  // The settings are converted once and then cut into sections by the table, so the page receives
  // the same groups that speichern accepts back.
  auto alles = config::to_json(settings);
  Json out = Json::object();
  for (const auto& a : abschnitte()) {
    Json teil = Json::object();
    for (const auto& p : a.pfade) teil[p] = alles[p];
    out[a.name] = std::move(teil);
  }
  return out;
}

// Saves one section. The body may be partial: what it leaves out keeps its stored value. Every
// check runs inside the update, so a refusal thrown there ends the call before the new values are
// handed over.
Json speichern(const fs::path& data_dir, const std::string& name, const Json& body) {
  auto tabelle = abschnitte();
  auto it = std::find_if(tabelle.begin(), tabelle.end(), [&](const Abschnitt& a) { return a.name == name; });
  if (it == tabelle.end())
    throw AbschnittFehler(i18n::formatieren(i18n::gettext("Diesen Abschnitt gibt es nicht: %(name)s"), {{"name", name}}));
  const Abschnitt& abschnitt = *it;

  // Load, merge, check and write under the one settings lock: a consent or a
  // hint dismissed at the same moment is not overwritten by this save.
  auto gespeichert = config::update_settings(data_dir, [&](config::Settings& s) {
    auto alt = config::to_json(s);
    Json teil = Json::object();
    for (const auto& p : abschnitt.pfade) {
      Json satz = alt[p];
      auto b = body.is_object() ? body.find(p) : body.end();
      // An absent or null record counts as unchanged. A body that is no object changes nothing,
      // and the stored values pass through the checks again.
      if (body.is_object() && b != body.end() && !b->is_null()) {
        if (!b->is_object())
          throw AbschnittFehler(
              i18n::formatieren(i18n::gettext("„%(feld)s“ muss ein Satz von Werten sein."), {{"feld", p}}));
        // The merge is one level deep. Stored {a: 1, b: 2} with {b: 3} gives {a: 1, b: 3}, but a
        // nested value such as the list of mail accounts is replaced whole, so the page must send
        // all of it.
        for (auto e = b->begin(); e != b->end(); ++e) satz[e.key()] = e.value();
      }
      teil[p] = std::move(satz);
    }
    // Built from this section's records only. The other records in neu are not the stored ones, so
    // neu must not be saved as it is.
    config::Settings neu;
    try {
      neu = config::settings_from_json(teil, data_dir);
    } catch (const config::ConfigError& e) {
      throw aus_ladefehler(e.what(), abschnitt.pfade);
    }
    smtp_nur_verschluesselt(neu, abschnitt.pfade);
    // Starts from the stored settings and takes over just the section's records. Working on a copy
    // leaves s unchanged if the mirror check below throws.
    config::Settings kandidat = s;
    for (const auto& p : abschnitt.pfade) uebernehmen(kandidat, neu, p);
    if (std::find(abschnitt.pfade.begin(), abschnitt.pfade.end(), "paths") != abschnitt.pfade.end()) {
      // Checked before anything is written: the mirror removes from its
      // target what it did not put there itself.
      auto grund = spiegel::pruefe_ziel(kandidat.paths.ablage_spiegel(), kandidat);
      if (!grund.empty()) throw AbschnittFehler(grund);
    }
    s = std::move(kandidat);
  });
  // Runs after the update has returned, outside the settings lock, and with the settings as they
  // were saved.
  if (abschnitt.danach) abschnitt.danach(gespeichert, data_dir);

  // Read back from disk, so the page shows what is really stored and not what it sent.
  auto frisch = config::to_json(config::load_settings(data_dir));
  Json werte = Json::object();
  for (const auto& p : abschnitt.pfade) werte[p] = frisch[p];
  return {{"abschnitt", name}, {"werte", werte}};
}

}  // namespace einstellungen

namespace {

// The two classes differ only in the kind they report, which decides the status of the answer:
// this one stands for a conflict (409), the next for a refused request (422).
class OcrKonflikt : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
};
class OcrAbgelehnt : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// Shared by the settings page and the language download, so both give the list in the same form.
util::Json angebot_json(const std::vector<ocr::AngebotEintrag>& liste) {
  util::Json a = util::Json::array();
  for (const auto& e : liste) a.push_back(ocr::to_json(e));
  return a;
}

// What the automatic would give, and the boundary in force now.
std::pair<util::Json, util::Json> erfassung_lage(const config::Settings& s) {
  // Both values are extras on the page. A missing database file or any exception turns them into
  // nulls, and the rest of the settings can still be shown and changed.
  try {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(s.db_path(), ec)) return {nullptr, nullptr};
    auto conn = db::connect(s.db_path());
    auto v = erfassung::vorschlag(conn);
    auto g = erfassung::grenze(conn, s);
    // Null also stands for "no suggestion" or "no boundary", so the page cannot tell these from a
    // failed lookup.
    return {v ? util::Json(*v) : util::Json(nullptr), g ? util::Json(*g) : util::Json(nullptr)};
  } catch (...) {
    return {nullptr, nullptr};
  }
}

util::Json liste(const std::vector<std::string>& v) {
  util::Json a = util::Json::array();
  for (const auto& e : v) a.push_back(e);
  return a;
}

}  // namespace

void einstellungen_routen(Api& api) {
  api.get("/einstellungen", [&api](Request&) {
    api.eingerichtet();
    auto s = config::load_settings(api.data_dir());
    util::Json j = util::Json::object();
    j["abschnitte"] = einstellungen::lesen(s);
    util::Json sprachen = util::Json::array();
    for (const auto& sp : i18n::SPRACHEN())
      sprachen.push_back({{"kennung", std::string(sp.id)}, {"name", std::string(sp.name)}});
    j["sprachen"] = sprachen;
    j["ocr_sprachen"] = angebot_json(ocr::angebot());
    // The page learns only whether a password is stored, not the password itself.
    j["smtp_passwort_da"] = secrets::smtp_passwort_da(s);
    j["hinweise_aus"] = liste(s.oberflaeche.ausgeblendete_hinweise());
    // The models come in two separate lists, those for answering and those for embedding, so the
    // page can offer each in its own field.
    auto [modelle, einbettung] = llm::antwortmodelle(s.llm.base_url(), 3);
    j["modelle"] = liste(modelle);
    j["embedding_modelle"] = liste(einbettung);
    auto [vorschlag, grenze] = erfassung_lage(s);
    j["erfassung_vorschlag"] = std::move(vorschlag);
    j["erfassung_grenze"] = std::move(grenze);
    return Response::json(j);
  });

  api.post("/einstellungen/{name}", [&api](Request& req) {
    // The section name comes from the route and is checked against the table in speichern, which
    // refuses an unknown one with a sentence for the user.
    auto body = werte(req);
    api.eingerichtet();
    return Response::json(einstellungen::speichern(api.data_dir(), req.path_param("name"), body));
  });

  api.post("/ocr-sprache/{kennung}", [&api](Request& req) {
    api.eingerichtet();
    try {
      // The answer carries the whole list of languages again, so the page can redraw it without a
      // second request.
      return Response::json({{"ocr_sprachen", angebot_json(ocr::sprache_nachladen(api.data_dir(), req.path_param("kennung")))}});
    } catch (const ocr::KeineTexterkennung& e) {
      // This exception's text serves as the key for the translation, while the text of
      // NichtGeladen below is passed on as it is.
      throw OcrKonflikt(i18n::gettext(e.what()));
    } catch (const ocr::NichtGeladen& e) {
      throw OcrAbgelehnt(e.what());
    }
  });
}

}  // namespace fendrel::api
