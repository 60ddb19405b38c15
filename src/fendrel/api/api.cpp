#include "fendrel/api/api.hpp"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/finance/reminders.hpp"
#include "fendrel/util/json_begrenzt.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/betriebslage.hpp"
#include "fendrel/run/migrationsdienste.hpp"

namespace fendrel::api {

// ---- the route families, in the order the router registers them ---------------
// Each lives in api_<family>.cpp; a request is served by the first route
// whose method and path match, so the order matters.
void rahmen_routen(Api& api);  // /datenstand, /rahmen, /datenschutz/zustimmung
void beleg_routen(Api& api);   // one document: page state, corrections, review, attributes, file
void belege_routen(Api& api);  // the list, quick search, bulk actions, moving, saved filters, folders
void belege_vorlesen(Api& api, const StopEvent& halt);  // the first list, read at the start
void ablage_routen(Api& api);  // upload, phone arrivals, trash, backups, export
void ansichten_routen(Api& api);  // /ablage/...: store views, document states, periods, move preview
void quellordner_routen(Api& api);  // source folders, import preview, exclusions, queue decisions
void berichte_routen(Api& api);     // /anlagen: the asset register
void finanzplan_routen(Api& api);   // /finanzplan: the plan, its figures from the statements, the overview PDF
void uebersicht_routen(Api& api);   // /uebersicht: the start page
void anmelden_routen(Api& api);  // /anmelden (login, lockout, local reset), /protokoll
void handy_routen(Api& api);     // /handy: the phone page's steps
void teilen_routen(Api& api);    // /teilen: the share key for the share shortcut
void finanzblock_routen(Api& api);  // a document's payment, bookings and claim
void basiszins_routen(Api& api);    // the base-rate table
void skonto_routen(Api& api);       // a document's discount actions and bank-change confirmation
void hinweise_routen(Api& api);  // /hinweise/aus, /hinweise/zurueck
void konten_routen(Api& api);  // /konten: accounts, statement import; /belege/{id}/kontoauszug
void einstellungen_routen(Api& api);  // /einstellungen, /hinweise, /ocr-sprache
void einrichtung_routen(Api& api);    // /einrichtung, /ordner (browse, system dialog, interpret)
void werkzeug_routen(Api& api);       // /fehler (error report), /einsortieren (filing scheme)
void listen_routen(Api& api);         // /personen, /belegtypen, /steuerstatus, /steuergrenzen, /connect
void datenverwaltung_routen(Api& api);  // /betrieb: re-recognition, fresh-start archives and scheduling
void betrieb_routen(Api& api);        // /betrieb: update switches, data folder, SMTP password, removal, delete all
void ausstattung_routen(Api& api);    // /ausstattung: text recognition and model service
void kasse_routen(Api& api);   // /kasse: the cash book's month, entries, closing and reopening
void finanzen_routen(Api& api);  // /finanzen: money flow by account kind, coverage, open items, linking
void auslagen_routen(Api& api);  // /auslagen: expenses paid privately, refunds, suggestions, the statement PDF
void auslage_routen(Api& api);  // /belege/{id}/auslage: an expense paid privately, recorded and lifted
void postfach_routen(Api& api);  // /postfach: mailbox accounts, rules, fetch state, password, fetching now
void google_routen(Api& api);    // /postfach/google: connecting a Google account (start, poll, cancel, callback)
void verbund_routen(Api& api);  // /verbund: the device-group page; and the peer routes under /verbund/
void hauptpasswort_routen(Api& api);  // /hauptpasswort: the master password of the encrypted credential file
void emailkonten_routen(Api& api);  // /email-konten: mail accounts, their states, checks and the send account
void email_routen(Api& api);    // /email: the monthly package for the accountant, its preview and history
void rechnungen_routen(Api& api);  // /rechnungen: the invoice page, drafts, issuing, follow-up documents, files
void chat_routen(Api& api);  // /chat: history, asking, confirmed commands, clearing, the CSV of an answer

namespace {

struct Familie {
  const char* name;
  void (*routen)(Api&);
};

constexpr Familie FAMILIEN[] = {
    {"rahmen", rahmen_routen},
    {"belege", belege_routen},
    {"ablage", ablage_routen},
    {"ansichten", ansichten_routen},
    {"quellordner", quellordner_routen},
    {"konten", konten_routen},
    {"beleg", beleg_routen},
    {"berichte", berichte_routen},
    {"finanzplan", finanzplan_routen},
    {"uebersicht", uebersicht_routen},
    {"anmelden", anmelden_routen},
    {"handy", handy_routen},
    {"teilen", teilen_routen},
    {"finanzblock", finanzblock_routen},
    {"basiszins", basiszins_routen},
    {"skonto", skonto_routen},
    {"hinweise", hinweise_routen},
    {"einstellungen", einstellungen_routen},
    {"einrichtung", einrichtung_routen},
    {"werkzeug", werkzeug_routen},
    {"listen", listen_routen},
    {"datenverwaltung", datenverwaltung_routen},
    {"betrieb", betrieb_routen},
    {"ausstattung", ausstattung_routen},
    {"kasse", kasse_routen},
    {"finanzen", finanzen_routen},
    {"auslagen", auslagen_routen},
    {"auslage", auslage_routen},
    {"postfach", postfach_routen},
    {"google", google_routen},
    {"verbund", verbund_routen},
    {"hauptpasswort", hauptpasswort_routen},
    {"emailkonten", emailkonten_routen},
    {"email", email_routen},
    {"rechnungen", rechnungen_routen},
    {"chat", chat_routen},
};

auto log() { return logging_setup::get_logger("web.api"); }

}  // namespace

NichtEingerichtet::NichtEingerichtet()
    : Fehler(i18n::gettext("fendrel ist noch nicht eingerichtet.")) {}

const std::filesystem::path& Api::data_dir() const { return app_.data_dir(); }

void Api::get(const std::string& pfad, Handler h) { app_.router().get("/api" + pfad, std::move(h)); }
void Api::post(const std::string& pfad, Handler h) { app_.router().post("/api" + pfad, std::move(h)); }
void Api::put(const std::string& pfad, Handler h) { app_.router().add("PUT", "/api" + pfad, std::move(h)); }

void Api::eingerichtet() const {
  if (!config::config_exists(app_.data_dir())) throw NichtEingerichtet();
}

Api::Sitzung Api::belege_conn() {
  eingerichtet();
  auto s = app_.settings();
  auto conn = app_.db(s);
  return Sitzung{std::move(s), std::move(conn)};
}

// A kept connection and the file it was opened on; counted in the
// supply from its opening to its closing.
struct Api::Leihe::Platz {
  std::filesystem::path pfad;
  dev_t geraet = 0;
  ino_t knoten = 0;
  db::Connection conn;
  Vorrat* vorrat = nullptr;
  ~Platz();
};

// The connections of the list and the quick search: at most OFFEN exist at
// once, lent or idle, the idle ones the latest last. Each holds three
// descriptors (the file, its log and its shared memory) and a page cache,
// so under many parallel searches a request waits for one to come back
// instead of opening more. A few cover the requests a page makes at once
// and a list search read in parts (belege::lesefaeden).
struct Api::Vorrat {
  static constexpr std::size_t HOECHSTENS = 12;  // idle ones kept
  static constexpr std::size_t OFFEN = 16;
  static constexpr auto WARTEN = std::chrono::seconds(30);
  std::mutex m;
  std::condition_variable zurueck;
  std::size_t offen = 0;
  std::vector<std::unique_ptr<Leihe::Platz>> frei;
};

Api::Leihe::Platz::~Platz() {
  if (!vorrat) return;
  {
    std::lock_guard g(vorrat->m);
    --vorrat->offen;
  }
  vorrat->zurueck.notify_one();
}

Ausgelastet::Ausgelastet()
    : Fehler(i18n::gettext("fendrel ist gerade ausgelastet. Bitte gleich noch einmal versuchen.")) {}

namespace {

std::optional<std::pair<dev_t, ino_t>> datei_kennung(const std::filesystem::path& pfad) {
  struct stat st {};
  if (::stat(pfad.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Still the file at the path, not moved or replaced, and at the schema
// this program migrates to (a file put back from elsewhere may be older).
bool noch_gueltig(Api::Leihe::Platz& p) {
  const auto kennung = datei_kennung(p.pfad);
  if (!kennung || kennung->first != p.geraet || kennung->second != p.knoten) return false;
  try {
    if (p.conn.datei_verschwunden()) return false;
    return p.conn.scalar("PRAGMA user_version").as_int() == db::schema_version();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Api::Api(App& app, ApiAbhaengigkeiten deps)
    : app_(app), deps_(std::move(deps)), vorrat_(std::make_unique<Vorrat>()) {}
Api::~Api() = default;

Api::Leihe::Leihe(config::Settings s, std::unique_ptr<Platz> platz, Vorrat* vorrat)
    : platz_(std::move(platz)), vorrat_(vorrat), settings(std::move(s)), conn(platz_->conn) {}

std::unique_ptr<Api::Leihe::Platz> Api::platz_nehmen(const config::Settings& s, bool warten) {
  const auto pfad = s.db_path();
  std::unique_ptr<Leihe::Platz> platz, alt;
  {
    std::unique_lock g(vorrat_->m);
    auto& frei = vorrat_->frei;
    auto passend = [&] {
      for (auto it = frei.rbegin(); it != frei.rend(); ++it)
        if ((*it)->pfad == pfad) return std::next(it).base();
      return frei.end();
    };
    // an idle one of the same file, room for one more, or an idle one of
    // another file to close for it
    auto bereit = [&] { return passend() != frei.end() || vorrat_->offen < Vorrat::OFFEN || !frei.empty(); };
    if (!bereit()) {
      if (!warten) return nullptr;
      if (!vorrat_->zurueck.wait_for(g, Vorrat::WARTEN, bereit)) throw Ausgelastet();
    }
    if (auto it = passend(); it != frei.end()) {
      platz = std::move(*it);
      frei.erase(it);
    } else {
      if (vorrat_->offen >= Vorrat::OFFEN) {
        alt = std::move(frei.front());  // closed outside the lock, which frees its place
        frei.erase(frei.begin());
        --vorrat_->offen;
        alt->vorrat = nullptr;
      }
      ++vorrat_->offen;  // the place of the one opened below
    }
  }
  alt.reset();
  if (platz && !noch_gueltig(*platz)) {
    // its place goes to the new connection opened for it
    platz->vorrat = nullptr;
    platz.reset();
  }
  if (!platz) {
    try {
      // a new connection may be the first use of the folder: its folders are made sure of then
      auto conn = app_.db(app_.settings());
      const auto kennung = datei_kennung(pfad);
      platz.reset(new Leihe::Platz{pfad, kennung ? kennung->first : 0, kennung ? kennung->second : 0,
                                   std::move(conn)});
    } catch (...) {
      {
        std::lock_guard g(vorrat_->m);
        --vorrat_->offen;
      }
      vorrat_->zurueck.notify_one();
      throw;
    }
    platz->vorrat = vorrat_.get();
  }
  return platz;
}

// The list and the quick search only read: they take the kept settings and
// leave the folders alone. Making sure of the data folder's folders and
// their rights costs some twenty file-system calls that change inodes, and
// under many parallel list requests those calls queued on the folders' locks.
Api::Leihe Api::liste_conn() {
  eingerichtet();
  auto s = *config::load_settings_geteilt(app_.data_dir());
  auto platz = platz_nehmen(s, true);
  return Leihe(std::move(s), std::move(platz), vorrat_.get());
}

std::unique_ptr<Api::Leihe> Api::liste_conn_falls_frei() {
  eingerichtet();
  auto s = *config::load_settings_geteilt(app_.data_dir());
  auto platz = platz_nehmen(s, false);
  if (!platz) return nullptr;
  return std::make_unique<Leihe>(std::move(s), std::move(platz), vorrat_.get());
}

Api::Leihe::~Leihe() {
  // A connection without a file to recognise it by serves this request only.
  if (!vorrat_ || platz_->knoten == 0) return;
  try {
    if (conn.in_transaction()) conn.execute("ROLLBACK");
  } catch (const std::exception& e) {
    log()->debug("Offene Transaktion der Liste nicht zurückgerollt, Verbindung geschlossen: {}", e.what());
    return;
  }
  std::unique_ptr<Platz> alt;  // closed outside the lock
  {
    std::lock_guard g(vorrat_->m);
    auto& frei = vorrat_->frei;
    if (frei.size() >= Vorrat::HOECHSTENS) {
      alt = std::move(frei.front());
      frei.erase(frei.begin());
    }
    frei.push_back(std::move(platz_));
  }
  vorrat_->zurueck.notify_one();
}

ApiAbhaengigkeiten standard_abhaengigkeiten(App& app) {
  ApiAbhaengigkeiten d;
  const auto ordner = app.data_dir();
  d.nav_counts = [ordner]() -> util::Json {
    util::Json z = util::Json::object();
    if (!config::config_exists(ordner)) return z;
    try {
      const auto settings = config::load_settings(ordner);
      auto conn = db::connect(settings.db_path());
      migrationsdienste::migrate(conn);
      z["papierkorb"] = conn.scalar("SELECT count(*) FROM documents WHERE deleted_at IS NOT NULL").as_int();
      z["pruefung"] =
          conn.scalar("SELECT count(*) FROM documents WHERE deleted_at IS NULL AND status = 'NEEDS_REVIEW'").as_int();
      auto f = reminders::counts(conn, settings);
      z["fristen"] = f.gesamt;
      z["ueberfaellig"] = f.ueberfaellig;
      z["ungeprueft"] = conn.scalar("SELECT count(*) FROM auszuege WHERE geprueft = 0").as_int();
      z["ersetzt"] = conn.scalar("SELECT count(*) FROM verbund_ersetzt WHERE zurueck = 0").as_int();
      z["verbund_partner"] = conn.scalar("SELECT count(*) FROM verbund_geraete WHERE selbst = 0").as_int();
    } catch (const std::exception& e) {
      log()->debug("Zähler der Seitenleiste nicht gelesen: {}", e.what());
      return util::Json::object();
    }
    return z;
  };
  d.baender = [ordner](const Request&) { return baender(ordner); };
  d.neue_datei = [] { return util::Json(nullptr); };
  return d;
}

void api_einrichten(App& app, ApiAbhaengigkeiten deps) {
  auto api = std::make_shared<Api>(app, std::move(deps));
  app.api_halten(api);
  for (const auto& f : FAMILIEN) f.routen(*api);
  // The task holds the router: a read still under way when the server stops
  // and its tasks are left behind keeps what it reads with.
  app.aufgabe_hinzufuegen("belegliste", [api](const StopEvent& halt) { belege_vorlesen(*api, halt); });
}

// ---- reading requests ------------------------------------------------------------

util::Json werte(const Request& req) {
  bool leer = true;
  for (char c : req.body)
    if (!std::isspace(static_cast<unsigned char>(c))) leer = false;
  if (leer) return util::Json::object();
  util::Json j;
  try {
    j = util::loads_begrenzt(req.body);
  } catch (const util::JsonError&) {
    throw UngueltigeAnfrage({"body"}, "JSON nested too deeply", "json_invalid");
  } catch (const std::exception&) {
    throw UngueltigeAnfrage({"body"}, "JSON decode error", "json_invalid");
  }
  if (!j.is_object()) throw UngueltigeAnfrage({"body"}, "Input should be a valid dictionary", "dict_type");
  return j;
}

namespace {
std::optional<std::int64_t> als_ganzzahl(const std::string& t) {
  if (t.empty() || t.size() > 19) return std::nullopt;
  std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (std::size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  return std::stoll(t);
}
}  // namespace

std::int64_t ganzzahl(const Request& req, std::string_view name) {
  auto v = als_ganzzahl(req.path_param(name));
  if (!v)
    throw UngueltigeAnfrage({"path", std::string(name)},
                            "Input should be a valid integer, unable to parse string as an integer", "int_parsing");
  return *v;
}

std::int64_t ganzzahl_query(const Request& req, std::string_view name, std::int64_t vorgabe) {
  auto p = req.param(name);
  if (!p) return vorgabe;
  auto v = als_ganzzahl(*p);
  if (!v)
    throw UngueltigeAnfrage({"query", std::string(name)},
                            "Input should be a valid integer, unable to parse string as an integer", "int_parsing");
  return *v;
}

std::string text(const util::Json& w, std::string_view schluessel) {
  auto it = w.find(std::string(schluessel));
  if (it == w.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

bool flagge(const util::Json& w, std::string_view schluessel) {
  auto it = w.find(std::string(schluessel));
  if (it == w.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return !it->empty();
}

std::vector<std::int64_t> ids(const util::Json& w) {
  std::vector<std::int64_t> out;
  auto it = w.find("ids");
  if (it == w.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_number_integer()) {
      out.push_back(e.get<std::int64_t>());
    } else if (e.is_number_float()) {
      auto d = e.get<double>();
      if (std::isfinite(d)) out.push_back(static_cast<std::int64_t>(std::trunc(d)));
    } else if (e.is_string()) {
      if (auto v = als_ganzzahl(e.get<std::string>())) out.push_back(*v);
    }
  }
  return out;
}

std::int64_t anzeige(const util::Json& w) {
  auto it = w.find("anzeige");
  std::optional<std::int64_t> n;
  if (it != w.end()) {
    if (it->is_number_integer()) n = it->get<std::int64_t>();
    else if (it->is_number_float() && std::isfinite(it->get<double>())) n = static_cast<std::int64_t>(it->get<double>());
    else if (it->is_string()) n = als_ganzzahl(it->get<std::string>());
  }
  if (!n || *n == 0) return 200;
  return std::max<std::int64_t>(1, *n);
}

util::Json zeile_json(const db::Zeile& z) {
  util::Json j = util::Json::object();
  for (std::size_t i = 0; i < z.size(); ++i) {
    const auto& w = z[i];
    const auto& n = z.names()[i];
    switch (w.art()) {
      case db::Wert::Art::null: j[n] = nullptr; break;
      case db::Wert::Art::integer: j[n] = w.as_int(); break;
      case db::Wert::Art::real: j[n] = w.as_double(); break;
      default: j[n] = w.as_text(); break;
    }
  }
  return j;
}

}  // namespace fendrel::api
