/*
 * Manages this device's place in a federation: its identifier and name, the shared secret, and the
 * known partners. Identifier, name and the hashes kept for removed devices live in a JSON file,
 * the secret and the pending hand-overs in the credential store, and partners in the table
 * verbund_geraete. Functions that change the file or the secret hold one process-wide lock across
 * reading and writing, while geheimnis_stimmt checks against a cached secret without it. When the
 * secret is renewed, each remaining partner gets a pending hand-over that weitergabe_fuer reads
 * and weitergabe_erledigt clears.
 */
#include "fendrel/federation/verbund.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/rechte.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/federation/verbund_intern.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::verbund {

namespace {

auto log() { return logging_setup::get_logger("verbund"); }

// Recursive because locked functions call each other: erneuere_geheimnis holds it while
// setze_geheimnis takes it again, which would deadlock on a plain mutex.
std::recursive_mutex& datei_sperre() {
  static std::recursive_mutex m;
  return m;
}

fs::path pfad(const fs::path& data_dir) { return data_dir / DATEI; }

// The secret as last read or written, per data folder: every peer request
// checks it, and the credential file is an encrypted archive.
struct Geheimnisse {
  std::mutex m;
  // An empty string records that the store was asked and held no secret, so absence is cached too.
  std::map<std::string, std::string> werte;
};
Geheimnisse& geheimnisse() {
  static Geheimnisse g;
  return g;
}

std::string text_von(const util::Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::recursive_mutex& datei_sperre_extern() { return datei_sperre(); }

// Missing: {}. Anything else that cannot be read stops federation.
util::Json datei_lesen(const fs::path& data_dir) {
  const auto p = pfad(data_dir);
  std::error_code ec;
  const bool da = fs::exists(p, ec);
  // exists also returns false on an error, so ec is checked first. Otherwise an inaccessible file
  // would pass for a missing one, and selbst would go on to create a new identifier.
  if (ec) throw VerbundFehler(i18n::gettext("verbund.json ist nicht lesbar. Der Verbund ruht, bis die Datei wieder lesbar ist oder entfernt wird.") + " (" + ec.message() + ")");
  if (!da) return util::Json::object();
  std::string text;
  try {
    text = util::read_file(p);
  } catch (const std::exception& e) {
    throw VerbundFehler(i18n::gettext("verbund.json ist nicht lesbar. Der Verbund ruht, bis die Datei wieder lesbar ist oder entfernt wird.") + " (" + e.what() + ")");
  }
  util::Json j;
  try {
    j = util::loads(text);
  } catch (const std::exception&) {
    throw VerbundFehler(i18n::gettext("verbund.json ist beschädigt. Der Verbund ruht, bis die Datei repariert oder entfernt wird."));
  }
  if (!j.is_object())
    throw VerbundFehler(i18n::gettext("verbund.json ist beschädigt. Der Verbund ruht, bis die Datei repariert oder entfernt wird."));
  return j;
}

void datei_schreiben(const fs::path& data_dir, const util::Json& j) {
  util::JsonStyle stil;
  stil.ensure_ascii = false;
  stil.indent = 2;
  util::write_atomic(pfad(data_dir), util::dumps(j, stil), util::OwnerOnly::yes);
  rechte::nur_fuer_mich(pfad(data_dir));
}

namespace {

// Answers from the cache when the folder has an entry, else asks the store with the cache lock
// released. A read failure counts as no secret for this call but is not cached, so the next call
// tries again.
std::optional<std::string> geheimnis_lesen(const fs::path& data_dir) {
  {
    auto& g = geheimnisse();
    std::lock_guard lock(g.m);
    auto it = g.werte.find(data_dir.string());
    if (it != g.werte.end()) return it->second.empty() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> wert;
  try {
    wert = secrets::get_secret(data_dir, GEHEIMNIS_NAME);
  } catch (const std::exception& e) {
    log()->warn("Verbundgeheimnis nicht lesbar: {}", e.what());
    return std::nullopt;
  }
  auto& g = geheimnisse();
  std::lock_guard lock(g.m);
  g.werte[data_dir.string()] = wert.value_or("");
  return wert && !wert->empty() ? wert : std::nullopt;
}

// An empty value deletes the secret. The cache changes only after the store call has succeeded, so
// a failure leaves it as it was.
void geheimnis_ablegen(const fs::path& data_dir, const std::string& wert) {
  try {
    if (wert.empty()) secrets::delete_secret(data_dir, GEHEIMNIS_NAME);
    else secrets::set_secret(data_dir, GEHEIMNIS_NAME, wert);
  } catch (const std::exception& e) {
    throw VerbundFehler(i18n::gettext("Das Verbundgeheimnis lässt sich nicht sicher ablegen. Ein Hauptpasswort in FENDREL_MASTER_PASSWORD setzen, dann neu koppeln.") + " (" + e.what() + ")");
  }
  auto& g = geheimnisse();
  std::lock_guard lock(g.m);
  g.werte[data_dir.string()] = wert;
}

// A secret an older file still holds in the clear moves into the credential store.
void klartext_umziehen(const fs::path& data_dir, util::Json& j) {
  auto it = j.find("geheimnis");
  if (it == j.end()) return;
  const auto wert = it->is_string() ? it->get<std::string>() : std::string();
  // A secret already in the store wins over the one in the file. If storing throws, the lines
  // below do not run and the file keeps its copy, so the secret is not lost.
  if (!wert.empty() && !geheimnis_lesen(data_dir)) geheimnis_ablegen(data_dir, wert);
  j.erase("geheimnis");
  datei_schreiben(data_dir, j);
  log()->info("Verbundgeheimnis in den Schlüsselspeicher umgezogen");
}

std::string neues_geheimnis() { return util::base64_url(util::random_bytes(32)); }

}  // namespace

namespace {

// The kind of machine from the firmware's chassis type (SMBIOS), "" when unknown.
std::string geraeteart() {
  const auto text = util::try_read_file("/sys/class/dmi/id/chassis_type");
  if (!text) return "";
  // atoi gives 0 for text that is no number, which ends in the default case.
  const auto typ = std::atoi(text->c_str());
  switch (typ) {
    case 8: case 9: case 10: case 14: case 31: case 32: return i18n::gettext("Laptop");
    case 3: case 4: case 5: case 6: case 7: case 13: case 15: case 16: case 35: case 36: return i18n::gettext("PC");
    case 30: return i18n::gettext("Tablet");
    default: return "";
  }
}

// The user's full name (first field of the account's comment), else the login name.
std::string benutzername() {
  const passwd* pw = ::getpwuid(::getuid());
  if (!pw) return "";
  std::string voll = pw->pw_gecos ? pw->pw_gecos : "";
  // Without a comma find returns npos and substr takes the whole field.
  voll = util::strip(voll.substr(0, voll.find(',')));
  if (!voll.empty()) return voll;
  return pw->pw_name ? util::strip(pw->pw_name) : "";
}

}  // namespace

// Tries in order: kind of machine with user, user with host name, host name alone, user alone, and
// last STANDARDNAME.
std::string rechnername() {
  // Several computers of one group often share a host name ("vm", "debian"):
  // the user's name and the machine's kind tell them apart on the page.
  const auto art = geraeteart();
  const auto wer = benutzername();
  if (!art.empty() && !wer.empty()) {
    auto n = i18n::gettext("%(art)s von %(name)s");
    // The lengths 7 and 8 are those of the placeholders themselves. A translation must keep both,
    // since replace throws when find returns npos.
    n.replace(n.find("%(art)s"), 7, art);
    n.replace(n.find("%(name)s"), 8, wer);
    return n;
  }
  char buf[256] = {};
  std::string host;
  // The buffer starts zeroed and its last byte is withheld from the call, so even a cut-off name
  // stays terminated. Below, "werk.local" is shortened to "werk".
  if (::gethostname(buf, sizeof buf - 1) == 0) host = buf;
  host = util::strip(host.substr(0, host.find('.')));
  if (!wer.empty() && !host.empty()) return wer + " (" + host + ")";
  if (!host.empty()) return host;
  return wer.empty() ? std::string(STANDARDNAME) : wer;
}

// The first call for a folder creates the identifier and saves it; later calls return the same
// one. It reports the shared secret if there is one but does not create it, which is left to
// geheimnis.
Selbst selbst(const fs::path& data_dir) {
  std::lock_guard lock(datei_sperre());
  auto j = datei_lesen(data_dir);
  klartext_umziehen(data_dir, j);
  if (text_von(j, "kennung").empty()) {
    // Nine random bytes are 72 bits, which base64 turns into exactly 12 characters without
    // padding.
    j["kennung"] = util::base64_url(util::random_bytes(9));
    if (text_von(j, "name").empty()) j["name"] = rechnername();
    datei_schreiben(data_dir, j);
  }
  Selbst s;
  s.kennung = text_von(j, "kennung");
  s.name = text_von(j, "name");
  if (s.name.empty()) s.name = STANDARDNAME;
  s.geheimnis = geheimnis_lesen(data_dir);
  return s;
}

// Sets this device's identifier on the connection for the journal. The identifier is looked up
// once per data folder and then kept for the life of the process, so a later change in the file is
// not noticed until a restart. selbst runs outside the local mutex; two threads arriving together
// may both call it, but its own lock makes them get the same identifier.
void stemple(db::Connection& conn, const fs::path& data_dir) {
  static std::mutex m;
  static std::map<std::string, std::string> kennungen;
  std::string kennung;
  {
    std::lock_guard lock(m);
    auto it = kennungen.find(data_dir.string());
    if (it != kennungen.end()) kennung = it->second;
  }
  if (kennung.empty()) {
    kennung = selbst(data_dir).kennung;
    std::lock_guard lock(m);
    kennungen[data_dir.string()] = kennung;
  }
  journal::setze_geraet(conn, kennung);
}

void benenne(const fs::path& data_dir, std::string_view name) {
  std::lock_guard lock(datei_sperre());
  auto j = datei_lesen(data_dir);
  auto neu = util::strip(std::string(name));
  // A blank name keeps the stored one, and STANDARDNAME steps in only when that is empty too.
  if (neu.empty()) neu = text_von(j, "name");
  if (neu.empty()) neu = STANDARDNAME;
  j["name"] = neu;
  datei_schreiben(data_dir, j);
}

// Returns the shared secret and creates one if none is found. The lock spans the check and the
// storing, so two simultaneous callers do not generate different secrets.
std::string geheimnis(const fs::path& data_dir) {
  std::lock_guard lock(datei_sperre());
  auto j = datei_lesen(data_dir);
  klartext_umziehen(data_dir, j);
  if (auto g = geheimnis_lesen(data_dir)) return *g;
  auto neu = neues_geheimnis();
  geheimnis_ablegen(data_dir, neu);
  return neu;
}

void setze_geheimnis(const fs::path& data_dir, std::string_view wert) {
  std::lock_guard lock(datei_sperre());
  auto j = datei_lesen(data_dir);
  // A clear-text copy must go first: after a deletion, klartext_umziehen would otherwise find the
  // store empty and bring the old secret back. Reading the file also means that a damaged one
  // throws before the secret is touched.
  if (j.contains("geheimnis")) {
    j.erase("geheimnis");
    datei_schreiben(data_dir, j);
  }
  geheimnis_ablegen(data_dir, std::string(wert));
}

// An empty value is refused up front, and without a stored secret nothing matches. The comparison
// takes constant time so that its duration does not reveal how much of a guess was right.
bool geheimnis_stimmt(const fs::path& data_dir, std::string_view vorgelegt) {
  if (vorgelegt.empty()) return false;
  auto g = geheimnis_lesen(data_dir);
  if (!g || g->empty()) return false;
  return util::equal_constant_time(*g, vorgelegt);
}

// ---- handing a new secret on ----------------------------------------------------------

namespace {

// Pending hand-overs live in the credential store beside the secret: each
// names the secret that partner still knows, which is a secret too.
util::Json weitergaben_lesen(const fs::path& data_dir) {
  // An unreadable or malformed entry counts as no pending hand-overs, so callers always get an
  // object and see no exception from the store read.
  std::optional<std::string> text;
  try {
    text = secrets::get_secret(data_dir, WEITERGABE_NAME);
  } catch (const std::exception& e) {
    log()->warn("Offene Weitergaben des Verbundgeheimnisses nicht lesbar: {}", e.what());
    return util::Json::object();
  }
  if (!text || text->empty()) return util::Json::object();
  try {
    auto j = util::loads(*text);
    return j.is_object() ? j : util::Json::object();
  } catch (const std::exception&) {
    return util::Json::object();
  }
}

void weitergaben_schreiben(const fs::path& data_dir, const util::Json& j) {
  try {
    if (j.empty()) secrets::delete_secret(data_dir, WEITERGABE_NAME);
    else secrets::set_secret(data_dir, WEITERGABE_NAME, util::dumps(j));
  } catch (const std::exception& e) {
    throw VerbundFehler(i18n::gettext("Das Verbundgeheimnis lässt sich nicht sicher ablegen. Ein Hauptpasswort in FENDREL_MASTER_PASSWORD setzen, dann neu koppeln.") + " (" + e.what() + ")");
  }
}

}  // namespace

// Replaces the shared secret after a change of members. For each remaining partner it notes the
// secret that partner still knows and the devices it has to drop; removed devices lose their own
// pending entry.
void erneuere_geheimnis(const fs::path& data_dir, const std::vector<std::string>& uebrige,
                        const std::vector<std::string>& entfernt, const std::string& neu) {
  std::lock_guard lock(datei_sperre());
  const auto alt = geheimnis_lesen(data_dir).value_or("");
  auto offen = weitergaben_lesen(data_dir);
  for (const auto& k : entfernt) offen.erase(k);
  for (const auto& p : uebrige) {
    // A partner without an entry gets a null value here, which the check below turns into a fresh
    // one. Example: a partner misses the change from S1 to S2, then S3 follows. Its entry keeps S1
    // as "alt", the secret it can still be reached with, and only the list of removed devices
    // grows.
    auto& e = offen[p];
    // A partner that has not yet received the last new secret still knows an older one.
    if (!e.is_object() || !e.contains("alt")) e = {{"alt", alt}, {"entfernt", util::Json::array()}};
    for (const auto& k : entfernt)
      if (std::find(e["entfernt"].begin(), e["entfernt"].end(), k) == e["entfernt"].end()) e["entfernt"].push_back(k);
  }
  // Saved before the secret is replaced, because the store no longer holds the old value
  // afterwards. If this step throws, the old secret stays in force.
  weitergaben_schreiben(data_dir, offen);
  if (!alt.empty() && !entfernt.empty()) {
    // A removed device that comes back with the secret it knew is told so;
    // only the hash of that secret is kept.
    auto j = datei_lesen(data_dir);
    if (!j.contains("entfernt") || !j["entfernt"].is_object()) j["entfernt"] = util::Json::object();
    for (const auto& k : entfernt) j["entfernt"][k] = util::sha256_hex(alt);
    datei_schreiben(data_dir, j);
  }
  // Reads the file anew, so the hashes just written under "entfernt" are kept.
  setze_geheimnis(data_dir, neu);
}

// Requires both the identifier and the secret the device knew when it was removed, so the
// identifier alone does not reveal the removal. The presented value is hashed first because only a
// hash is stored.
bool als_entfernt_bekannt(const fs::path& data_dir, std::string_view kennung, std::string_view vorgelegt) {
  if (kennung.empty() || vorgelegt.empty()) return false;
  std::lock_guard lock(datei_sperre());
  const auto j = datei_lesen(data_dir);
  const auto e = j.find("entfernt");
  if (e == j.end() || !e->is_object()) return false;
  const auto k = e->find(std::string(kennung));
  return k != e->end() && k->is_string() &&
         util::equal_constant_time(k->get<std::string>(), util::sha256_hex(vorgelegt));
}

// Only reads: the entry stays pending until weitergabe_erledigt is called, so a failed delivery
// can be repeated.
std::optional<Weitergabe> weitergabe_fuer(const fs::path& data_dir, const std::string& partner) {
  std::lock_guard lock(datei_sperre());
  const auto offen = weitergaben_lesen(data_dir);
  auto it = offen.find(partner);
  if (it == offen.end() || !it->is_object()) return std::nullopt;
  Weitergabe w;
  w.alt = text_von(*it, "alt");
  if (auto e = it->find("entfernt"); e != it->end() && e->is_array())
    for (const auto& k : *e)
      if (k.is_string()) w.entfernt.push_back(k.get<std::string>());
  return w;
}

void weitergabe_erledigt(const fs::path& data_dir, const std::string& partner) {
  std::lock_guard lock(datei_sperre());
  auto offen = weitergaben_lesen(data_dir);
  // Writes only if there was an entry; removing the last one deletes the whole record from the
  // credential store.
  if (offen.erase(partner)) weitergaben_schreiben(data_dir, offen);
}

// Leaves the federation but keeps identifier and name, so a later pairing uses the same identity.
// File and credentials are cleared first; if that throws, the partner table remains untouched. The
// file lock is released before the database transaction begins, so the two are not held together
// here.
void verlassen(const fs::path& data_dir, db::Connection& conn) {
  {
    std::lock_guard lock(datei_sperre());
    auto j = datei_lesen(data_dir);
    const bool aendern = j.contains("geheimnis") || j.contains("stellen") || j.contains("entfernt");
    j.erase("geheimnis");
    j.erase("stellen");
    j.erase("entfernt");
    if (aendern) datei_schreiben(data_dir, j);
    if (geheimnis_lesen(data_dir)) geheimnis_ablegen(data_dir, "");
    weitergaben_schreiben(data_dir, util::Json::object());
  }
  db::Transaktion tx(conn);
  conn.execute("DELETE FROM verbund_geraete");
  tx.commit();
  log()->info("Verbund verlassen");
}

util::Json Geraet::to_json() const {
  util::Json j = util::Json::object();
  j["kennung"] = kennung;
  j["name"] = name;
  j["adresse"] = adresse;
  j["gekoppelt_am"] = gekoppelt_am;
  // Unset times become null instead of being left out, so a reader finds the same keys for each
  // device.
  j["zuletzt_gesehen"] = zuletzt_gesehen ? util::Json(*zuletzt_gesehen) : util::Json(nullptr);
  j["gesehen_bis"] = gesehen_bis ? util::Json(*gesehen_bis) : util::Json(nullptr);
  j["selbst"] = selbst;
  return j;
}

// Adds a partner or updates the one with the same identifier. An empty address does not overwrite
// a known one: with "A" stored, a call with "" changes the name and keeps "A". An update leaves
// gekoppelt_am and the last-seen columns alone.
void merke_geraet(db::Connection& conn, const std::string& kennung, const std::string& name,
                  const std::string& adresse) {
  db::Transaktion tx(conn);
  conn.execute(
      "INSERT INTO verbund_geraete (kennung, name, adresse) VALUES (?, ?, ?) "
      "ON CONFLICT(kennung) DO UPDATE SET name = excluded.name, "
      "adresse = CASE WHEN excluded.adresse <> '' THEN excluded.adresse ELSE verbund_geraete.adresse END",
      {kennung, name, adresse});
  tx.commit();
}

// Lists partners only, sorted by name; rows marked as this device itself are filtered out by the
// query.
std::vector<Geraet> geraete(db::Connection& conn) {
  std::vector<Geraet> liste;
  for (const auto& z : conn.query(
           "SELECT kennung, name, adresse, gekoppelt_am, zuletzt_gesehen, gesehen_bis, selbst "
           "FROM verbund_geraete WHERE selbst = 0 ORDER BY name")) {
    Geraet g;
    g.kennung = z["kennung"].as_text();
    g.name = z["name"].as_text();
    g.adresse = z["adresse"].as_text();
    g.gekoppelt_am = z["gekoppelt_am"].as_text();
    if (!z["zuletzt_gesehen"].is_null()) g.zuletzt_gesehen = z["zuletzt_gesehen"].as_text();
    if (!z["gesehen_bis"].is_null()) g.gesehen_bis = z["gesehen_bis"].as_text();
    g.selbst = z["selbst"].as_int();
    liste.push_back(std::move(g));
  }
  return liste;
}

void gesehen(db::Connection& conn, const std::string& kennung) {
  db::Transaktion tx(conn);
  // SQLite's 'now' is UTC, and this fixed format also sorts by time when compared as text. An
  // unknown identifier matches no row and changes nothing.
  conn.execute("UPDATE verbund_geraete SET zuletzt_gesehen = strftime('%Y-%m-%d %H:%M:%S', 'now') WHERE kennung = ?",
               {kennung});
  tx.commit();
}

}  // namespace fendrel::verbund
