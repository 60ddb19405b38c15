// The set-up wizard and the folder picker's routes (browse, system dialog,
// interpreting a typed path or network address).
#include "fendrel/api/api_einrichtung.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "fendrel/core/beenden.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/datenordner.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/profil.hpp"
#include "fendrel/core/zustimmung.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/filing/netzordner.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/finance/reminders.hpp"
#include "fendrel/maintenance/ausstattung.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/shell/folderpicker.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/seiten_status.hpp"
#include "fendrel/run/migrationsdienste.hpp"

namespace fendrel::api {

namespace einrichtung {

namespace fs = std::filesystem;
using util::Json;

namespace {

// Splits at commas, trims each piece and drops empty ones: "A GmbH, ,B" gives {"A GmbH", "B"}.
// Empty text gives an empty list.
std::vector<std::string> namen_liste(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is <= so that the piece after the last comma is still taken. Without a further comma
  // the cut is set to size(), start becomes size() + 1 and the loop ends.
  while (start <= text.size()) {
    auto komma = text.find(',', start);
    if (komma == std::string::npos) komma = text.size();
    if (auto t = util::strip(std::string_view(text).substr(start, komma - start)); !t.empty()) out.push_back(t);
    start = komma + 1;
  }
  return out;
}

// Prefill for the bank account step, read from the database through a read-only connection. A
// missing file, no matching row or any standard exception on the way gives three empty strings, so
// this prefill does not fail the wizard page.
Json konto_vor(const config::Settings& s) {
  Json leer = {{"inhaber", ""}, {"iban", ""}, {"bank", ""}};
  std::error_code ec;
  if (!fs::is_regular_file(s.db_path(), ec)) return leer;
  try {
    auto conn = db::connect_readonly(s.db_path());
    // A business account is preferred over a private one, whatever their ids; among accounts of
    // the same kind the lowest id wins.
    auto z = conn.query_one(
        "SELECT inhaber, iban, bank FROM konten WHERE art IN ('FIRMA', 'PRIVAT') "
        "ORDER BY CASE art WHEN 'FIRMA' THEN 0 ELSE 1 END, id LIMIT 1");
    if (!z) return leer;
    // A NULL column becomes an empty string, so the page gets text in all three fields.
    auto feld = [&](const char* n) { return (*z)[n].is_null() ? std::string() : (*z)[n].as_text(); };
    return {{"inhaber", feld("inhaber")}, {"iban", feld("iban")}, {"bank", feld("bank")}};
  } catch (const std::exception&) {
    return leer;
  }
}

// Tells the wizard about a folder that the default data folder forwards to. The result is null
// unless no config.toml exists here, data_dir is the default folder itself and a forwarding is
// recorded.
Json frueherer_ordner(const fs::path& data_dir) {
  if (config::config_exists(data_dir)) return nullptr;
  std::error_code ec;
  // The comparison goes by the file system, not by spelling. If it fails, for instance because a
  // folder does not exist, it yields false and nothing is reported.
  if (!fs::equivalent(data_dir, datenordner::vorgabe_ordner(), ec)) return nullptr;
  auto ziel = datenordner::weiterleitung();
  if (!ziel) return nullptr;
  bool da = fs::is_directory(*ziel, ec);
  // Traces can only be looked for in a folder that is there. A target that is not a directory
  // right now is still reported, with "erreichbar" false.
  if (da && datenordner::hat_fendrel_spuren(*ziel)) return nullptr;
  return {{"pfad", ziel->string()}, {"erreichbar", da}};
}

// A whole number from the body: absent, 0 or empty gives the default; a
// fraction is cut; anything unreadable is refused.
std::int64_t ganz(const Json& w, const char* key, std::int64_t vorgabe, std::int64_t lo, std::int64_t hi) {
  auto it = w.find(key);
  std::int64_t n = 0;
  if (it == w.end() || it->is_null()) return vorgabe;
  // true counts as 1; false counts as 0 and so ends up as the default further down.
  if (it->is_boolean()) n = it->get<bool>() ? 1 : 0;
  else if (it->is_number_integer()) n = it->get<std::int64_t>();
  else if (it->is_number_float() && std::isfinite(it->get<double>())) n = static_cast<std::int64_t>(std::trunc(it->get<double>()));
  else if (it->is_string()) {
    auto t = util::strip(it->get<std::string>());
    if (t.empty()) return vorgabe;
    try {
      std::size_t pos = 0;
      // The whole text must be a number. "2.5" stops at the point (pos 1 of 3) and is refused,
      // although the JSON number 2.5 is cut to 2. A value too large for stoll lands in the same
      // refusal.
      n = std::stoll(t, &pos);
      if (pos != t.size()) throw std::invalid_argument(t);
    } catch (const std::exception&) {
      throw EinrichtungFehler("invalid literal for int() with base 10: '" + t + "'");
    }
  } else {
    throw EinrichtungFehler(std::string(key) + ": " + i18n::gettext("eine ganze Zahl erwartet"));
  }
  // Tested after the cut and before the clamp. With default 30 and range 1 to 1440, 0.9 becomes 0
  // and gives 30, while -5 gives 1 and 5000 gives 1440.
  if (n == 0) return vorgabe;
  return std::clamp(n, lo, hi);
}

// Null, false, the number 0 and the empty string count as false. Everything else counts as true,
// including the texts "0" and "false" and an empty list or object.
bool falschwert(const Json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
         (v.is_string() && v.get<std::string>().empty());
}

struct Konto {
  std::string inhaber, iban, bank;
};

// Reads the optional account answer. No object, or three blank fields, means no account is wanted;
// once one field is filled, IBAN and bank name are required and the holder stays optional. It
// throws on a refusal, so speichern calls it before it touches the disk.
std::optional<Konto> konto_aus(const Json& body) {
  auto it = body.find("konto");
  if (it == body.end() || !it->is_object()) return std::nullopt;
  auto feld = [&](const char* n) {
    auto f = it->find(n);
    // A field that is missing or not a string is treated as blank rather than refused here.
    return f != it->end() && f->is_string() ? util::strip(f->get<std::string>()) : std::string();
  };
  Konto k{feld("inhaber"), feld("iban"), feld("bank")};
  if (k.inhaber.empty() && k.iban.empty() && k.bank.empty()) return std::nullopt;
  if (k.iban.empty())
    throw EinrichtungFehler(i18n::gettext("Für ein Konto fehlt die IBAN. Oder lassen Sie den Abschnitt leer."));
  if (!normalize::iban_gueltig(k.iban))
    throw EinrichtungFehler(i18n::gettext("Die IBAN ist ungültig. Bitte prüfen Sie die Eingabe."));
  if (k.bank.empty()) throw EinrichtungFehler(i18n::gettext("Für ein Konto fehlt der Bankname."));
  // From here on the IBAN is in its normalised form, which speichern uses both to look for an
  // existing account and to store the new one.
  k.iban = db::konto_iban_norm(k.iban);
  return k;
}

// The company sender profile of a business: created or changed, marked as standard.
void firmenprofil(config::Settings& s, const Json& antworten) {
  auto antwort = [&](const char* n) {
    auto it = antworten.find(n);
    return it != antworten.end() && it->is_string() ? util::strip(it->get<std::string>()) : std::string();
  };
  std::string land = antwort("land"), steuernummer = antwort("steuernummer"), ust = antwort("vat_id");
  // The answer may list several companies, but the sender profile takes only the first. The full
  // list goes into s.company in speichern.
  auto namen = namen_liste(antwort("company"));
  std::string name = namen.empty() ? std::string() : namen.front();
  // Without any of these four answers no profile is created or changed. A tax status alone does
  // not get past this point either.
  if (land.empty() && steuernummer.empty() && ust.empty() && name.empty()) return;
  // This is a copy of the list. Changes made through the iterator reach the settings only with
  // set_profile at the end.
  auto profile = s.rechnungen.profile();
  auto it = std::find_if(profile.begin(), profile.end(), [](const config::AbsenderProfil& p) { return p.art() == "unternehmen"; });
  if (it == profile.end()) {
    config::AbsenderProfil p;
    p.set_kennung("standard");
    profile.push_back(p);
    // push_back may move the elements and invalidate iterators, so the position is taken anew.
    it = profile.end() - 1;
  }
  // Blank answers leave the value the profile already has, so an existing profile is completed and
  // not emptied.
  if (!land.empty()) it->set_land(land);
  if (!steuernummer.empty()) it->set_steuernummer(steuernummer);
  if (!ust.empty()) it->set_ust_id(ust);
  if (!name.empty()) it->set_name(name);
  // Needed for a profile created just above, which has no kind yet; lesen and the search above
  // find the business profile by it.
  it->set_art("unternehmen");
  auto st = antwort("steuerstatus");
  // Only these two answers mark the status as confirmed. Any other text leaves the mark as it was
  // and does not clear it.
  if (st == "kleinunternehmer" || st == "regelbesteuerung") it->set_steuerstatus_bestaetigt(true);
  s.rechnungen.set_standard(it->kennung());
  s.rechnungen.set_profile(profile);
}

}  // namespace

// Builds the wizard's whole answer without saving anything. It works before and after set-up: once
// a config.toml exists the stored values fill "vor", before that some fields get suggestions
// derived from the language or the computer.
Json lesen(const fs::path& data_dir) {
  auto s = config::load_settings(data_dir);
  Json j = Json::object();
  j["eingerichtet"] = config::config_exists(data_dir);
  j["datenordner"] = data_dir.string();
  j["ablageordner"] = s.store_dir().string();
  j["frueherer_ordner"] = frueherer_ordner(data_dir);
  Json sprachen = Json::array();
  for (const auto& sp : i18n::SPRACHEN()) sprachen.push_back({{"kennung", std::string(sp.id)}, {"name", std::string(sp.name)}});
  j["sprachen"] = sprachen;

  // Before set-up the language is the one the request runs in (the wizard's choice so far).
  const std::string sprache = config::config_exists(data_dir) ? s.oberflaeche.sprache() : i18n::aktuell();
  Json vor = Json::object();
  // An empty kind means the question has not been answered yet, so the loaded value is not passed
  // off as a choice.
  vor["art"] = s.profil.fertig() ? s.profil.art() : std::string();
  std::string firmen;
  for (const auto& n : s.company.names()) firmen += (firmen.empty() ? "" : ", ") + n;
  vor["company"] = firmen;
  // The stored country counts once there is a config.toml or a finished profile; until then the
  // country is suggested from the language.
  vor["land"] = config::config_exists(data_dir) || s.profil.fertig() ? s.profil.land()
                                                                      : profil::land_je_sprache(sprache);
  std::string steuernummer, vat = s.company.vat_id();
  // The first business profile supplies the tax number. Its VAT id replaces the one of the company
  // section only if it is not empty; otherwise the company's stays.
  for (const auto& p : s.rechnungen.profile())
    if (p.art() == "unternehmen") {
      steuernummer = p.steuernummer();
      if (!p.ust_id().empty()) vat = p.ust_id();
      break;
    }
  vor["steuernummer"] = steuernummer;
  vor["vat_id"] = vat;
  vor["steuerstatus"] = s.profil.steuerstatus();
  vor["steuerberater"] = s.email.to_address();
  vor["sprache"] = sprache;
  Json inbox = Json::array();
  for (const auto& p : s.paths.inbox()) inbox.push_back(p);
  vor["inbox"] = inbox;
  vor["ablage_modus"] = s.paths.ablage_modus();
  vor["nach_aufnahme"] = s.paths.nach_aufnahme();
  vor["ablage_spiegel"] = s.paths.ablage_spiegel();
  vor["sonstige_ueberspringen"] = s.paths.sonstige_ueberspringen();
  vor["scheduler_enabled"] = s.scheduler.enabled();
  vor["interval"] = s.scheduler.process_interval_minutes();
  vor["backup_time"] = s.scheduler.backup_time();
  vor["backup_keep"] = s.backup.keep();
  vor["konto"] = konto_vor(s);
  // The model step: the model that suits this computer's memory, as the
  // command-line wizard recommends it.
  const double ram = ausstattung::arbeitsspeicher_gb();
  auto [modell, groesse] = config::recommend_model(ram);
  // The recommendation is only a prefill. After set-up the stored model is shown here, while
  // "modell" goes on naming the recommended one.
  vor["model"] = config::config_exists(data_dir) ? s.llm.model() : modell;
  // Adding 0.5 before the cast rounds to whole gigabytes: 15.6 becomes 16.1 and then 16.
  j["modell"] = {{"empfohlen", modell}, {"groesse", groesse}, {"arbeitsspeicher_gb", static_cast<std::int64_t>(ram + 0.5)}};
  j["vor"] = vor;

  Json garantie = Json::object();
  // One default per country code lets the page change the warranty default with the chosen country
  // without asking again.
  for (const auto& [land, name] : profil::land_namen()) garantie[land] = profil::garantie_vorgabe(land);
  j["garantie_je_land"] = garantie;
  auto vorlagen = profil::fuer_vorlagen(s);
  j["arten"] = vorlagen["arten"];
  j["laender"] = vorlagen["laender"];
  return j;
}

// The order matters: fill the settings in memory, check the answers, open the database
// transaction, write config.toml inside it, commit last. Refusals raised before ensure_dirs leave
// the disk untouched.
Json speichern(const fs::path& data_dir, const Json& body) {
  // An early refusal that spares the work below. It is not sufficient alone, as another save can
  // finish in between; the same test is repeated under the settings lock.
  if (config::config_exists(data_dir))
    throw EinrichtungFehler(i18n::gettext("fendrel ist schon eingerichtet."), Fehlerart::konflikt);
  auto s = config::load_settings(data_dir);

  // Blank entries and entries that are not strings are dropped silently. With no usable "inbox"
  // the list is empty, and set-up still goes through.
  std::vector<std::string> inbox;
  if (auto it = body.find("inbox"); it != body.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string() && !util::strip(e.get<std::string>()).empty())
        inbox.push_back(config::expand_user(util::strip(e.get<std::string>())).string());
  s.paths.set_inbox(inbox);
  if (auto it = body.find("ablage_modus"); it != body.end() && it->is_string()) {
    auto m = it->get<std::string>();
    // An unknown mode is ignored and the loaded value stays.
    if (m == "einsortieren" || m == "nur_datenbank") s.paths.set_ablage_modus(m);
  }
  // An absent key keeps the loaded mirror, but a key that is present without being a string clears
  // it.
  if (auto it = body.find("ablage_spiegel"); it != body.end())
    s.paths.set_ablage_spiegel(it->is_string() ? util::strip(it->get<std::string>()) : std::string());
  // Only a literal true switches this on; 1 or "true" switches it off. An absent key keeps the
  // loaded value.
  if (auto it = body.find("sonstige_ueberspringen"); it != body.end())
    s.paths.set_sonstige_ueberspringen(it->is_boolean() && it->get<bool>());
  {
    auto it = body.find("scheduler_enabled");
    // Here an absent key means on. Only a value that falschwert counts as false, such as null or
    // 0, switches the scheduler off.
    s.scheduler.set_enabled(it == body.end() || !falschwert(*it));
  }
  // Minutes, from 1 up to 1440, which is one day.
  s.scheduler.set_process_interval_minutes(ganz(body, "interval", 30, 1, 1440));
  {
    auto it = body.find("backup_time");
    std::string t = it != body.end() && it->is_string() ? util::strip(it->get<std::string>()) : std::string();
    s.scheduler.set_backup_time(t.empty() ? "03:00" : t);
  }
  s.backup.set_keep(ganz(body, "backup_keep", 10, 1, 999));
  // A blank answer keeps the loaded names instead of emptying the list.
  if (auto it = body.find("company"); it != body.end() && it->is_string() && !util::strip(it->get<std::string>()).empty()) {
    s.company.set_names(namen_liste(it->get<std::string>()));
  }
  if (auto it = body.find("sprache"); it != body.end() && it->is_string() && !it->get<std::string>().empty())
    s.oberflaeche.set_sprache(i18n::gueltig(it->get<std::string>()));
  if (auto it = body.find("model"); it != body.end() && it->is_string() && !util::strip(it->get<std::string>()).empty())
    s.llm.set_model(util::strip(it->get<std::string>()));

  // Answers and the bank connection are checked before anything is written:
  // after the save this route is closed and a refusal could not be corrected here.
  Json antworten = Json::object();
  // Null answers are left out and anything that is not a string is turned into its JSON text, so a
  // number 123 becomes "123". The collected answers are therefore all strings, which the read of
  // "art" below relies on.
  for (const char* k : {"art", "sprache", "company", "land", "steuernummer", "vat_id", "steuerstatus", "steuerberater"}) {
    auto it = body.find(k);
    if (it == body.end() || it->is_null()) continue;
    antworten[k] = it->is_string() ? it->get<std::string>() : it->dump();
  }
  // Called here and not beside the insert further down, so that a bad IBAN is refused while
  // nothing has been written.
  auto konto = konto_aus(body);
  std::string art = antworten.contains("art") ? antworten["art"].get<std::string>() : std::string();
  // Without a kind the wizard still saves, but neither the profile nor the sender profile is
  // applied.
  if (!art.empty()) {
    if (art != "privat" && art != "geschaeftlich")
      throw EinrichtungFehler(i18n::gettext("Bitte wählen Sie: privat oder geschäftlich."));
    profil::anwenden(s, art, antworten);
    if (art == "geschaeftlich") firmenprofil(s, antworten);
  }
  // Consent needs a literal true. Time and version of the text are recorded together; without
  // consent neither is touched.
  if (auto it = body.find("zustimmung"); it != body.end() && it->is_boolean() && it->get<bool>()) {
    s.datenschutz.set_zustimmung(util::lokale_zeit_iso());
    s.datenschutz.set_fassung(zustimmung::FASSUNG);
  }

  s.data_dir = data_dir;
  s.ensure_dirs();
  // The database first, all of it in one transaction that waits for the
  // write lock (the page's other requests may be opening the database at
  // the same moment); config.toml last, inside it. A failure on the way
  // leaves neither: the wizard can simply save again.
  auto conn = db::connect(s.db_path());
  // Runs before the transaction opens, so the tables exist for the statements inside it.
  migrationsdienste::migrate(conn);
  db::Transaktion tx(conn, true);
  // The database can already hold documents although no config.toml exists. Their warranty
  // reminders are brought into line with the settings chosen now, leaving out deleted documents.
  for (const auto& z : conn.query("SELECT id FROM documents WHERE deleted_at IS NULL"))
    db::in_transaktion(conn, [&] { reminders::sync_garantie(conn, s, z[0].as_int()); });

  if (auto it = body.find("ausschluesse"); it != body.end() && it->is_array()) {
    for (const auto& e : *it) {
      // A malformed exclusion is skipped and does not stop the save.
      if (!e.is_object() || !e.contains("pfad") || !e["pfad"].is_string()) continue;
      auto pfad = util::strip(e["pfad"].get<std::string>());
      if (pfad.empty()) continue;
      auto norm = quellumfang::normiert(config::expand_user(pfad));
      for (const auto& q : inbox) {
        auto qn = quellumfang::normiert(q);
        // The exclusion must lie truly below the source. For "/a/belege", "/a/belege/alt" matches;
        // "/a/belege2" fails on the added slash, and the source itself fails on the length. An
        // exclusion below no source is dropped.
        if (norm.size() > qn.size() + 1 && norm.rfind(qn + "/", 0) == 0) {
          // A missing reason is recorded as set by hand, and a missing file count stays empty
          // rather than becoming 0.
          std::string grund = e.contains("grund") && e["grund"].is_string() ? e["grund"].get<std::string>() : "von_hand";
          std::optional<std::int64_t> dateien;
          if (e.contains("dateien") && e["dateien"].is_number_integer()) dateien = e["dateien"].get<std::int64_t>();
          quellumfang::ausschliessen(conn, q, pfad, grund, dateien);
          // Each exclusion is entered once, for the first source in the list that contains it.
          break;
        }
      }
    }
  }

  // An account with this IBAN is left as it is; the wizard neither changes it nor reports it.
  if (konto && !db::konto_per_iban(conn, konto->iban)) {
    try {
      db::KontoDaten k;
      k.iban = konto->iban;
      k.bank = konto->bank;
      if (!konto->inhaber.empty()) k.inhaber = konto->inhaber;
      // Any kind other than "privat", including no answer at all, makes this a business account.
      const bool privat = art == "privat";
      k.bezeichnung = privat ? i18n::gettext("Privatkonto") : i18n::gettext("Geschäftskonto");
      k.art = privat ? "PRIVAT" : "FIRMA";
      finanzverbund::konto_schreiben(conn, k);
    } catch (const std::exception& e) {
      // The exception leaves the function before tx.commit(), so the reminders and exclusions
      // entered above are not kept either.
      throw EinrichtungFehler(e.what(), Fehlerart::konflikt);
    }
  }

  // Created exclusively under the settings lock: of two wizards saving at
  // the same moment only one writes the first config.toml.
  bool geschrieben = false;
  config::update_settings_wenn(data_dir, [&](config::Settings& aktuell) {
    // The decisive test, made under the lock. The flag tells the code after the call whether this
    // save was the one that wrote.
    if (config::config_exists(data_dir)) return false;
    // Replaces the settings as a whole. No other save can be lost by this, since it happens only
    // while no config.toml exists.
    aktuell = s;
    geschrieben = true;
    return true;
  });
  if (!geschrieben) throw EinrichtungFehler(i18n::gettext("fendrel ist schon eingerichtet."), Fehlerart::konflikt);
  try {
    tx.commit();
  } catch (...) {
    std::error_code ec;
    // If the commit fails, the file just written must go again, or the wizard would count as
    // finished without its database rows. An error while removing goes into ec so that the
    // commit's own exception is the one passed on.
    fs::remove(s.config_path(), ec);
    throw;
  }
  return {{"eingerichtet", true}, {"sprache", s.oberflaeche.sprache()}};
}

}  // namespace einrichtung

namespace {

std::string beispiel_adresse() {
  switch (netzordner::plattform()) {
    case netzordner::Plattform::MacOS: return i18n::gettext("smb://nas/Belege oder /Volumes/Belege");
    case netzordner::Plattform::Windows: return i18n::gettext("\\\\NAS\\Belege oder Z:\\Belege");
    default: return i18n::gettext("smb://nas/Belege oder /mnt/belege");
  }
}

util::Json eintraege(const std::vector<folderpicker::Entry>& v) {
  util::Json a = util::Json::array();
  for (const auto& e : v) a.push_back({{"name", e.name}, {"pfad", e.path}});
  return a;
}

// Kept untranslated and passed through gettext on each request, so the sentence follows the
// language in force at that moment.
const char* NUR_LOKAL = "Der Systemdialog öffnet sich nur am Rechner, auf dem fendrel läuft.";

}  // namespace

// The set-up handlers hold a reference to api, so it must live as long as its routes are served.
void einrichtung_routen(Api& api) {
  api.get("/einrichtung", [&api](Request&) { return Response::json(einrichtung::lesen(api.data_dir())); });

  api.post("/einrichtung", [&api](Request& req) {
    auto body = werte(req);
    // A refusal throws here, so neither the equipment setup nor a first run is started for a save
    // that did not happen.
    auto antwort = einrichtung::speichern(api.data_dir(), body);
    // After the first save: the equipment setup in the background, and the
    // first processing run, when sources and consent are there, once that
    // setup has finished.
    const auto d = api.data_dir();
    auto s = config::load_settings(d);
    s.data_dir = d;
    try {
      ausstattung::automatisch(d, s);
    } catch (const std::exception& e) {
      // Only logged, because the set-up is already saved and the wizard's answer must still go
      // out.
      logging_setup::get_logger("web.einrichtung")->warn("Ausstattung nicht gestartet: {}", e.what());
    }
    // Without a source folder or without consent no first run is started.
    if (!s.paths.inbox().empty() && zustimmung::erteilt(zustimmung::stand_aus(s))) {
      if (!ausstattung::LAGE().werte().laeuft) {
        anstoss_starter(d, "einrichtung");
      } else {
        // The thread outlives the request, so it captures only its own copy of the data folder and
        // nothing of the request or the settings.
        std::thread([d] {
          // 720 waits of 5 seconds make at most one hour. A requested shutdown ends the waiting
          // early, noticed within one wait.
          for (int i = 0; i < 720 && ausstattung::LAGE().werte().laeuft && !beenden::angefordert(); ++i)
            std::this_thread::sleep_for(std::chrono::seconds(5));
          // Checked again after the wait: the hour may have passed with the setup still going, or
          // another run may have started meanwhile.
          if (!ausstattung::LAGE().werte().laeuft && !laufsperre::lauf_aktiv()) anstoss_starter(d, "einrichtung");
        }).detach();
      }
    }
    return Response::json(antwort);
  });

  api.get("/ordner/durchsuchen", [](Request& req) {
    auto pfad = req.param("pfad").value_or("");
    auto liste = folderpicker::browse(pfad.empty() ? std::nullopt : std::optional<std::string>(pfad));
    auto [moeglich, grund] = folderpicker::native_available();
    // The dialog opens on the computer fendrel runs on, so for a browser elsewhere it is reported
    // as not possible, whatever that computer could do.
    if (!web::am_rechner_selbst(req)) {
      moeglich = false;
      grund = i18n::gettext(NUR_LOKAL);
    }
    util::Json j = util::Json::object();
    j["aktuell"] = liste.ordner;
    // Null when browse names no parent folder, so the page can tell that there is no way up.
    j["eltern"] = liste.eltern ? util::Json(*liste.eltern) : util::Json(nullptr);
    j["eintraege"] = eintraege(liste.eintraege);
    j["schnellziele"] = eintraege(folderpicker::quick_targets());
    j["systemdialog"] = {{"moeglich", moeglich}, {"grund", grund}};
    j["beispiel_adresse"] = beispiel_adresse();
    return Response::json(j);
  });

  api.post("/ordner/systemdialog", [](Request& req) {
    auto body = werte(req);
    auto [moeglich, grund] = folderpicker::native_available();
    // The check is repeated here because a client can call this route without having asked the
    // browse route first.
    if (!web::am_rechner_selbst(req)) {
      moeglich = false;
      grund = i18n::gettext(NUR_LOKAL);
    }
    // Not an error but an ordinary answer: the page gets the reason and an example address, so the
    // user can type the path instead.
    if (!moeglich)
      return Response::json({{"pfad", nullptr}, {"moeglich", false}, {"grund", grund}, {"beispiel", beispiel_adresse()}});
    auto start = text(body, "start");
    // Three outcomes: a path means a folder was chosen, kam without a path means the dialog
    // appeared but nothing was chosen, and neither means it could not be opened.
    auto [pfad, kam] = folderpicker::systemdialog(start.empty() ? std::nullopt : std::optional<std::string>(start));
    if (pfad) return Response::json({{"pfad", *pfad}, {"moeglich", true}});
    if (kam) return Response::json({{"pfad", nullptr}, {"moeglich", true}});
    return Response::json({{"pfad", nullptr},
                           {"moeglich", false},
                           {"grund", i18n::gettext("Der Systemdialog ließ sich nicht öffnen.")},
                           {"beispiel", beispiel_adresse()}});
  });

  api.post("/ordner/deuten", [](Request& req) {
    auto body = werte(req);
    auto eingabe = util::strip(text(body, "eingabe"));
    if (eingabe.empty()) throw einrichtung::EinrichtungFehler(i18n::gettext("Bitte einen Ordner angeben."));
    auto adresse = netzordner::deute(eingabe);
    if (!adresse.fehler.empty()) throw einrichtung::EinrichtungFehler(adresse.fehler);
    std::filesystem::path ordner = adresse.pfad;
    if (adresse.netz()) {
      // An existing mount of the address is used first. Mounting is tried only if there is none,
      // and only when that also yields nothing is the address refused.
      auto da = netzordner::eingebunden(adresse);
      if (!da) da = netzordner::einbinden(adresse);
      if (!da) throw einrichtung::EinrichtungFehler(netzordner::hinweis_nicht_verbunden(adresse));
      ordner = *da;
    }
    auto lage = folderpicker::pruefe_ordner(ordner.string(), false, 10.0);
    // Only a missing or unreachable folder is refused; for any other state the path is returned.
    if (lage.lage == folderpicker::LAGE_FEHLT || lage.lage == folderpicker::LAGE_UNERREICHBAR)
      throw einrichtung::EinrichtungFehler(ordner.string() + ": " + lage.text());
    return Response::json({{"pfad", ordner.string()}});
  });
}

}  // namespace fendrel::api
