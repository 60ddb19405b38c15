/*
 * Takes journal entries of paired devices into the local database, decides for each whether it
 * applies, is outdated or has to wait, and reports what was replaced. nimm_auf stores received
 * entries as not yet applied, with their order time moved to this device's clock; wende_an then
 * picks them up, sorts them by dependency and order time, and hands each to the code in charge of
 * its table. What cannot be settled stays open in verbund_journal, is tried again at the next run,
 * and is listed by wartende with a reason. Replaced values go to verbund_ersetzt, from where
 * ersetzt shows them and hole_zurueck restores them as a new decision of this device. Per-partner
 * positions record how far each side has read, and raeume_auf removes old rows.
 */
#include "fendrel/federation/verbund_angleich.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <algorithm>
#include <set>
#include <tuple>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/finanzkonflikte.hpp"
#include "fendrel/federation/finanzempfang.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/federation/personen_verbund.hpp"
#include "fendrel/finance/finanzplan.hpp"
#include "fendrel/finance/kasse_austausch.hpp"
#include "fendrel/rechnungen/verbund.hpp"

namespace fendrel::verbund_angleich {

namespace {

auto log() { return logging_setup::get_logger("verbund.angleich"); }

// A missing key and a value of another type both give the empty text, so malformed partner data
// does not throw here; callers treat empty as missing.
std::string text_von(const util::Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The identity of an entry as [zeit, zaehler, geraet], with counter 0 when it is missing.
// setze_gesehen_bis stores it and zeile_passt builds it again for comparison, so both must go
// through this one form.
util::Json triple(const util::Json& e) {
  std::int64_t zaehler = 0;
  auto z = e.find("zaehler");
  if (z != e.end() && z->is_number_integer()) zaehler = z->get<std::int64_t>();
  return util::Json::array({text_von(e, "zeit"), zaehler, text_von(e, "geraet")});
}

// Milliseconds since the epoch of a UTC time text "YYYY-MM-DDTHH:MM:SS[.fff]".
std::optional<std::int64_t> ms_aus(const std::string& utc) {
  // The first 19 characters must match the format completely; anything else gives nothing, and
  // callers then fall back to the plain text or to a default.
  if (utc.size() < 19) return std::nullopt;
  std::tm t{};
  const std::string kopf = utc.substr(0, 19);
  const char* ende = strptime(kopf.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
  if (!ende || *ende) return std::nullopt;
  // timegm reads the broken-down time as UTC. mktime would shift it by the local time zone and
  // make every comparison with a partner wrong by that amount.
  std::int64_t ms = static_cast<std::int64_t>(timegm(&t)) * 1000;
  // Up to three fraction digits count and further ones are cut, not rounded: ".25" is read as 25
  // with two digits and padded to 250 ms, ".1239" gives 123 ms.
  if (utc.size() > 20 && utc[19] == '.') {
    int stellen = 0, bruch = 0;
    for (std::size_t i = 20; i < utc.size() && stellen < 3 && utc[i] >= '0' && utc[i] <= '9'; ++i, ++stellen)
      bruch = bruch * 10 + (utc[i] - '0');
    for (; stellen < 3; ++stellen) bruch *= 10;
    ms += bruch;
  }
  return ms;
}

std::int64_t jetzt_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Where an entry's order time lies beyond now plus this, the clock that
// wrote it was ahead: it waits as a clock conflict instead of winning.
constexpr std::int64_t VORGRIFF_MS = 5 * 60 * 1000;
// Below this many seconds an offset is what one request in seconds can
// measure, not a clock that is off; such partners are taken as in step.
constexpr long long VERSATZ_RAUSCHEN = 10;

}  // namespace

// Writes a fixed-width text with three fraction digits, so 1500 becomes "1970-01-01T00:00:01.500".
// The fixed width matters: order times are compared as text, here and in SQL, and only sort
// correctly by time when each part keeps its place.
std::string utc_text(std::int64_t ms) {
  const auto t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char puffer[32];
  std::strftime(puffer, sizeof puffer, "%Y-%m-%dT%H:%M:%S", &tm);
  char voll[40];
  std::snprintf(voll, sizeof voll, "%s.%03d", puffer, static_cast<int>(ms % 1000));
  return voll;
}

// Returns the partner's clock offset in seconds, positive when the partner is ahead, in the sense
// nimm_auf expects for `versatz`. An unreadable time counts as no offset. Seven seconds are taken
// as 0; a partner 42 seconds behind gives -42 as long as that is below UHR_SPIELRAUM. From
// UHR_SPIELRAUM on it throws, so no offset that large ever reaches the caller as a number.
std::int64_t pruefe_uhr(const std::string& utc, const std::string& partner, std::time_t hier) {
  const auto fremd_ms = ms_aus(utc);
  if (!fremd_ms) return 0;
  const auto fremd = static_cast<std::time_t>(*fremd_ms / 1000);
  const long long abstand = std::llabs(static_cast<long long>(fremd - hier));
  if (abstand < UHR_SPIELRAUM) return abstand < VERSATZ_RAUSCHEN ? 0 : static_cast<std::int64_t>(fremd - hier);
  throw Uhrenfehler(uhr_satz(partner, static_cast<long long>(fremd - hier)));
}

// `abstand` is in seconds, positive for a clock that is ahead. Whole units are cut, not rounded:
// 180000 seconds are 50 hours and read "2 Tage", while 47 hours still read "47 Stunden".
std::string uhr_satz(const std::string& partner, long long abstand) {
  const long long stunden = std::llabs(abstand) / 3600;
  const std::string menge = stunden >= 48 ? std::to_string(stunden / 24) + " Tage" : std::to_string(stunden) + " Stunden";
  return "Die Uhr von " + partner + " geht " + menge + " " + (abstand > 0 ? "vor" : "nach") +
         ". Bitte stellen, dann geht es weiter. Solange wird nicht abgeglichen: Ein Gerät mit falscher "
         "Uhr würde alle anderen überschreiben.";
}

// Stores received entries with angewendet = 0, for wende_an to decide on later; nothing is applied
// here. `versatz` is the partner's offset in seconds. The result counts the well-formed entries
// handled, including those INSERT OR IGNORE passed over because the row was already there.
int nimm_auf(db::Connection& conn, const util::Json& eintraege, std::int64_t versatz) {
  if (!eintraege.is_array()) return 0;
  int n = 0;
  const auto grenze = jetzt_ms() + VORGRIFF_MS;
  // One transaction for the whole page: when a row fails with an error, none of the page is kept,
  // so a reading position set afterwards cannot cover rows that were lost.
  db::Transaktion tx(conn);
  db::Statement st(conn,
                   "INSERT OR IGNORE INTO verbund_journal (tabelle, schluessel, feld, wert_json, zeit, zaehler, geraet, "
                   "angewendet, ordnungszeit, vorgriff) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?)");
  for (const auto& e : eintraege) {
    if (!e.is_object()) continue;
    const auto schluessel = text_von(e, "schluessel"), feld = text_von(e, "feld"), zeit = text_von(e, "zeit"),
               geraet = text_von(e, "geraet");
    // These four make up the entry's target and its place in the order; without one of them it can
    // be neither applied nor compared, so it is skipped and not counted.
    if (schluessel.empty() || feld.empty() || zeit.empty() || geraet.empty()) continue;
    auto tabelle = text_von(e, "tabelle");
    // An entry that names no table is about a document field.
    if (tabelle.empty()) tabelle = "dokument";
    std::int64_t zaehler = 0;
    auto z = e.find("zaehler");
    if (z != e.end() && z->is_number_integer()) zaehler = z->get<std::int64_t>();
    auto w = e.find("wert");
    // A missing value is stored as SQL NULL, which wert_lesen later reads as JSON null.
    db::Wert wert = w == e.end() ? db::Wert(nullptr) : db::Wert(journal::json_text(*w));
    // The partner's order time (its own clock's view of when the entry was
    // made) moved into this device's clock by the offset measured now.
    const auto dort = text_von(e, "ordnungszeit").empty() ? zeit : text_von(e, "ordnungszeit");
    db::Wert ordnungszeit(nullptr);
    bool vorgriff = false;
    // When the time cannot be read, the order time stays NULL and the entry is not held back as a
    // clock conflict; it is then ordered by its `zeit` text.
    if (const auto ms = ms_aus(dort)) {
      // With a partner 30 seconds ahead, `versatz` is 30 and its 10:00:30 becomes 10:00:00 here.
      // `versatz` is in seconds, the times are in milliseconds.
      const auto hier = *ms - versatz * 1000;
      // The column stays NULL while it would only repeat `zeit`; readers therefore have to use
      // COALESCE(ordnungszeit, zeit) and never the column alone.
      if (dort != zeit || versatz != 0) ordnungszeit = db::Wert(utc_text(hier));
      // Finance objects are ordered by their revision chains, not by time.
      const auto& finanz = FINANZOBJEKTE();
      vorgriff = hier > grenze && std::find(finanz.begin(), finanz.end(), tabelle) == finanz.end();
    }
    // The prepared statement is used again for each entry, and has to be reset before new values
    // can be bound.
    st.reset();
    st.bind_all({tabelle, schluessel, feld, wert, zeit, static_cast<long long>(zaehler), geraet, ordnungszeit,
                 vorgriff ? 1 : 0});
    st.step();
    ++n;
  }
  tx.commit();
  return n;
}

// The id of the last row of the partner's journal taken in here. No stored value, a text with
// anything after the number, and a database error all give 0, which means reading from the start;
// entries met again are then passed over by the insert in nimm_auf or found outdated.
std::int64_t gesehen_bis(db::Connection& conn, const std::string& partner) {
  try {
    auto w = journal::lies_stand(conn, "gesehen:" + partner);
    if (!w || w->empty()) return 0;
    char* ende = nullptr;
    const auto n = std::strtoll(w->c_str(), &ende, 10);
    return ende && *ende == '\0' ? n : 0;
  } catch (const db::DbFehler&) {
    return 0;
  }
}

void setze_gesehen_bis(db::Connection& conn, const std::string& partner, std::int64_t zeile,
                       const std::optional<util::Json>& eintrag) {
  // Only forward: a page holding older rows never moves the position back.
  if (zeile <= gesehen_bis(conn, partner)) return;
  // The number alone does not show whether the partner still has the same journal, so the triple
  // of the row at this position is kept beside it for zeile_passt.
  journal::setze_stand(conn, "gesehen:" + partner, std::to_string(zeile));
  if (eintrag) journal::setze_stand(conn, "gesehen-zeile:" + partner, util::dumps(triple(*eintrag), {false, false, true}));
}

// Tells whether the partner's row at the remembered position is still the one seen there. Row ids
// only have meaning within one journal: if the partner's journal was built anew, the same id
// belongs to another entry, and reading on from it would miss rows. Without a stored triple there
// is nothing to compare and the answer is true; with one, a missing entry, another id or another
// triple gives false.
bool zeile_passt(db::Connection& conn, const std::string& partner, const std::optional<util::Json>& eintrag) {
  std::optional<std::string> gespeichert;
  try {
    gespeichert = journal::lies_stand(conn, "gesehen-zeile:" + partner);
  } catch (const db::DbFehler&) {
    return true;
  }
  if (!gespeichert || gespeichert->empty()) return true;
  if (!eintrag || !eintrag->is_object()) return false;
  auto id = eintrag->find("id");
  if (id == eintrag->end() || !id->is_number_integer() || id->get<std::int64_t>() != gesehen_bis(conn, partner))
    return false;
  try {
    return util::loads(*gespeichert) == triple(*eintrag);
  } catch (const std::exception&) {
    return false;
  }
}

// The opposite direction to setze_gesehen_bis: how far the partner has read this device's journal.
// It only moves forward. The first call stores even row 0, which lets noch_abzuholen give a count
// instead of nothing.
void abgeholt_merken(db::Connection& conn, const std::string& partner, std::int64_t zeile) {
  if (partner.empty() || zeile < 0) return;
  const auto alt = journal::lies_stand(conn, "abgeholt:" + partner);
  if (alt && !alt->empty() && std::strtoll(alt->c_str(), nullptr, 10) >= zeile) return;
  journal::setze_stand(conn, "abgeholt:" + partner, std::to_string(zeile));
}

// Nothing means the partner has no recorded position here, which is different from 0, where it has
// read everything. Entries the partner wrote itself are left out: with position 120, rows 121 to
// 125 and two of them its own, the answer is 3.
std::optional<std::int64_t> noch_abzuholen(db::Connection& conn, const std::string& partner) {
  const auto bis = journal::lies_stand(conn, "abgeholt:" + partner);
  if (!bis || bis->empty()) return std::nullopt;
  return conn
      .scalar("SELECT count(*) FROM verbund_journal WHERE id > ? AND geraet != ?",
              {static_cast<long long>(std::strtoll(bis->c_str(), nullptr, 10)), partner})
      .as_int();
}

// Writes both values directly, because setze_gesehen_bis would refuse to move back. The triple has
// to go as well: left in place, zeile_passt would compare it with position 0 and keep answering
// false.
void zeiger_von_vorn(db::Connection& conn, const std::string& partner) {
  journal::setze_stand(conn, "gesehen:" + partner, "0");
  journal::setze_stand(conn, "gesehen-zeile:" + partner, "");
}

// ---- applying ---------------------------------------------------------------

const std::vector<std::string>& FINANZOBJEKTE() {
  // Tables whose entries carry whole objects instead of single fields. Membership changes how an
  // entry is treated: it is never held back for its time, is not dropped for a newer entry of the
  // same key, and commits together with its mark in wende_an. A new name also needs a place in
  // klasse, finanz_uebertragen and BLEIBEN. vorgriffe_markieren puts the names between quotes in
  // SQL, so they must stay plain words.
  static const std::vector<std::string> k = {"kasse",     "kasse_abschluss", "kontakt",       "rechnung",
                                             "bankkonto", "bankbuchung",     "bankauszug",    "person",
                                             "person_vorgabe", "person_beleg", "finanzrelation"};
  return k;
}

namespace {

bool ist_finanz(const std::string& tabelle) {
  const auto& k = FINANZOBJEKTE();
  return std::find(k.begin(), k.end(), tabelle) != k.end();
}

using Triple = std::tuple<std::string, std::int64_t, std::string>;
// Order time first, then the counter, then the device id, the same order the query in offene uses.
// The last two decide between entries of the same millisecond, so that the winner does not depend
// on the order of arrival.
Triple ordnung(const Offen& e) { return {e.ordnungszeit, e.zaehler, e.geraet}; }

// NULL, empty and broken JSON all become JSON null, so one bad row cannot stop a whole run or a
// whole listing.
util::Json wert_lesen(const db::Wert& w) {
  if (w.is_null()) return nullptr;
  const auto t = w.as_text();
  if (t.empty()) return nullptr;
  try {
    return util::loads(t);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Persons first, then the default person, then document decisions and
// everything else of class 0 in time order; accounts, bookings, statements;
// finance relations and deleted cash movements, cancelled closings by month;
// cash movements; closings by month.
int klasse(const Offen& e) {
  const auto& t = e.tabelle;
  if (t == "person") return -2;
  if (t == "person_vorgabe") return -1;
  if (t == "bankkonto") return 1;
  if (t == "bankbuchung") return 2;
  if (t == "bankauszug") return 3;
  if (t == "finanzrelation") return 4;
  // The key must be present and hold the JSON value true; a missing mark leaves the object in the
  // later class, as one still in force.
  auto wahr = [&](const char* f) { return e.wert.is_object() && e.wert.contains(f) && e.wert[f] == true; };
  if (t == "kasse") return wahr("geloescht") ? 4 : 5;
  if (t == "kasse_abschluss") return wahr("aufgehoben") ? 4 : 6;
  // kontakt, rechnung and person_beleg end up here too, beside the document fields. They run after
  // the persons and before the bank objects.
  return 0;
}

std::string utc_ms() { return utc_text(jetzt_ms()); }

// Nothing, false and the empty text take nothing from anyone when replaced.
bool verlust(const util::Json& alt) {
  if (alt.is_null()) return false;
  if (alt.is_boolean() && !alt.get<bool>()) return false;
  if (alt.is_string() && alt.get<std::string>().empty()) return false;
  // The number 0 and an empty object do count as a loss and get a line in the report.
  return true;
}

// Null gives the empty text, so that an unset value and an empty one compare as equal, for the
// workflow status as well as for a bank line without a document.
std::string als_text(const util::Json& w) {
  if (w.is_null()) return "";
  if (w.is_string()) return w.get<std::string>();
  return journal::json_text(w);
}

// Looks up the receiver registered for `art`. The result follows the rule shared by all the
// functions below: nothing means the entry cannot be settled yet and stays open, a pair means it
// is done and holds the old value and whether anything changed. A missing receiver therefore makes
// the entry wait instead of losing it.
Ergebnis uebergabe(const Empfaenger& e, const std::string& art, db::Connection& conn, const config::Settings& s,
                   const Offen& o, std::optional<std::int64_t> dok) {
  auto it = e.arten.find(art);
  if (it == e.arten.end() || !it->second) return std::nullopt;
  return it->second(conn, s, o, dok);
}

Ergebnis finanz_uebertragen(db::Connection& conn, const config::Settings& s, const Offen& o, const Empfaenger& e) {
  // Finance objects travel only as a whole, under the field "zustand"; an entry with another field
  // stays open.
  if (o.feld != "zustand") return std::nullopt;
  if (o.tabelle == "bankkonto" || o.tabelle == "bankbuchung" || o.tabelle == "bankauszug")
    return finanzverbund::uebertrage(conn, o.tabelle, o.schluessel, o.wert);
  if (o.tabelle == "kasse" || o.tabelle == "kasse_abschluss")
    return kasse_austausch::uebertrage(conn, o.tabelle, o.schluessel, o.wert);
  if (o.tabelle == "person" || o.tabelle == "person_vorgabe" || o.tabelle == "person_beleg")
    return personen_verbund::uebertrage(conn, o.tabelle, o.schluessel, o.wert);
  if (o.tabelle == "kontakt" || o.tabelle == "rechnung")
    return rechnungen::verbund::uebertrage(conn, s, o.tabelle, o.schluessel, o.wert, o.geraet);
  if (o.tabelle == "finanzrelation") return finanzrelationen::uebertrage(conn, o.tabelle, o.schluessel, o.wert);
  // Each name now in FINANZOBJEKTE is handled above, so only a table added there without a branch
  // here comes this far; it then needs a receiver or its entries wait.
  return uebergabe(e, o.tabelle, conn, s, o, std::nullopt);
}

// Writes one document field, for wende_an and for hole_zurueck alike. An equal value gives a pair
// with false, so nothing is written and no report line appears. A value or field this device does
// not know gives null and false: the entry is settled without effect and is not tried again.
Ergebnis dokument_uebertragen(db::Connection& conn, const config::Settings& s, const Offen& o, std::int64_t dok,
                              const Empfaenger& e) {
  const auto zeile = conn.query_one("SELECT workflow_status, beleg_art FROM documents WHERE id = ?", {dok});
  if (!zeile) return std::nullopt;
  if (o.feld == "workflow_status") {
    const auto alt = (*zeile)[0].is_null() ? std::string() : (*zeile)[0].as_text();
    // The comparison is made on the raw text before it is parsed, so a status unknown here that is
    // already stored still counts as equal.
    if (als_text(o.wert) == alt) return std::make_pair(util::Json(alt), false);
    const auto neu = models::workflow_status_from(als_text(o.wert));
    if (!neu) {
      log()->debug("Unbekannter Bearbeitungsstand aus dem Abgleich übersprungen");
      return std::make_pair(util::Json(nullptr), false);
    }
    db::in_transaktion(conn, [&] { db::set_workflow_status(conn, {dok}, *neu); });
    return std::make_pair(util::Json(alt), true);
  }
  if (o.feld == "beleg_art") {
    const util::Json alt = (*zeile)[1].is_null() ? util::Json(nullptr) : util::Json((*zeile)[1].as_text());
    if (alt == o.wert) return std::make_pair(alt, false);
    // A value that is not text leaves `neu` empty and puts the document back to undecided. Text is
    // accepted only as BELEG or KEIN_BELEG.
    std::optional<std::string> neu;
    if (o.wert.is_string()) neu = o.wert.get<std::string>();
    if (neu && *neu != "BELEG" && *neu != "KEIN_BELEG") return std::make_pair(util::Json(nullptr), false);
    db::in_transaktion(conn, [&] { db::set_beleg_art(conn, dok, neu); });
    return std::make_pair(alt, true);
  }
  // These fields are written by receivers registered as "dokument." plus the field name, such as
  // "dokument.kategorie". Without that receiver the entry waits.
  if (o.feld == "kategorie" || o.feld == "nutzung" || o.feld == "euer_posten" || o.feld == "ablage" ||
      o.feld == "geprueft")
    return uebergabe(e, "dokument." + o.feld, conn, s, o, dok);
  return std::make_pair(util::Json(nullptr), false);
}

// The plan is one document: the newest state wins as a whole. Two devices
// adding items at once lose the older state, but it stands in the report.
Ergebnis finanzplan_uebertragen(db::Connection& conn, const Offen& o) {
  const auto eigen = finanzplan::lesen(conn);
  const util::Json alt = eigen ? *eigen : util::Json(nullptr);
  if (!o.wert.is_object()) return std::make_pair(alt, false);
  // The received plan is completed from the plan held here before it is compared, so a plan that
  // differs only in what the completion supplies counts as unchanged and makes no report line.
  const auto neu = finanzplan::altgeraet_ergaenzen(eigen ? *eigen : util::Json::object(), o.wert);
  if (neu == alt) return std::make_pair(alt, false);
  try {
    // A plan that speichern refuses is settled without change, since it would be refused again at
    // each run. hole_zurueck relies on the false in that result to see that nothing was restored.
    finanzplan::speichern(conn, neu);
  } catch (const finanzplan::PlanFehler& e) {
    log()->warn("Fremder Finanzplan nicht übernommen: {}", e.what());
    return std::make_pair(util::Json(nullptr), false);
  }
  return std::make_pair(alt, true);
}

// The document a bank line named "IBAN#line hash" is linked to here ("" for
// none), or nothing when the line is not here.
std::optional<std::string> beleg_der_zeile(db::Connection& conn, const std::string& schluessel) {
  // The split is at the last '#', so the line hash itself must not contain one.
  const auto raute = schluessel.rfind('#');
  if (raute == std::string::npos) return std::nullopt;
  // The LEFT JOIN keeps a line that has no document in the result, with a NULL checksum. With an
  // inner join an unlinked line would look as if it were not here, and its entry would wait
  // instead of being settled.
  const auto z = conn.query_one(
      "SELECT d.sha256 FROM buchungen b JOIN konten k ON k.id = b.konto_id LEFT JOIN documents d ON d.id = "
      "b.document_id WHERE k.iban = ? AND b.zeilen_hash = ?",
      {schluessel.substr(0, raute), schluessel.substr(raute + 1)});
  if (!z) return std::nullopt;
  return (*z)[0].is_null() ? std::string() : (*z)[0].as_text();
}

// Whether a finance manifest of the entry's writer, at least as young as the
// entry, names its line: a device that keeps the bank stock as versioned
// objects sends the line's whole finance state with every assignment, and
// that manifest orders it against every other change of the line (or shows
// it as a conflict).
bool manifest_traegt(db::Connection& conn, const Offen& o) {
  // Searches the manifest text for the key in its JSON form, quotes included, so the key "DE1#ab"
  // is not found inside "DE1#abc". Whether the manifest has been applied does not matter: an open
  // one will still decide about the line. uebertragen asks the same question with a document's
  // checksum as key.
  return !conn
              .scalar("SELECT 1 FROM verbund_journal WHERE tabelle = 'finanzrelation' AND geraet = ? AND "
                      "COALESCE(ordnungszeit, zeit) >= ? AND instr(wert_json, ?) > 0 LIMIT 1",
                      {o.geraet, o.ordnungszeit, journal::json_text(util::Json(o.schluessel))})
              .is_null();
}

// An assignment of a bank line in the per-line form. Applied on its own it
// would give the line a history its finance manifests do not know, and the
// next payment decided on it would conflict on every device; so it is
// settled by the manifest that carries it, and one that comes without one
// waits and is listed with its reason.
Ergebnis buchung_uebertragen(db::Connection& conn, const Offen& o) {
  // Another field or a key without '#' can never name a bank line, so the entry is settled at once
  // instead of waiting for good.
  if (o.feld != "beleg" || o.schluessel.rfind('#') == std::string::npos)
    return std::make_pair(util::Json(nullptr), false);
  const auto alt = beleg_der_zeile(conn, o.schluessel);
  // The bank line may still arrive with a later entry or statement, so the entry stays open.
  if (!alt) return std::nullopt;
  if (als_text(o.wert) == *alt || manifest_traegt(conn, o)) return std::make_pair(util::Json(*alt), false);
  return std::nullopt;
}

// Sends one entry to the code for its table and passes the result back unchanged. Finance objects,
// the plan, bank lines and links go first because their keys are not the checksum of one document;
// what follows treats the key as exactly that.
Ergebnis uebertragen(db::Connection& conn, const config::Settings& s, const Offen& o, const Empfaenger& e,
                     std::set<std::int64_t>& beruehrt) {
  if (ist_finanz(o.tabelle)) return finanz_uebertragen(conn, s, o, e);
  if (o.tabelle == "finanzplan") {
    journal::Stumm stumm;
    return finanzplan_uebertragen(conn, o);
  }
  if (o.tabelle == "buchung") return buchung_uebertragen(conn, o);
  if (o.tabelle == "verknuepfung") return uebergabe(e, o.tabelle, conn, s, o, std::nullopt);
  // Document-bound: the document must be here and not in the trash; moving
  // a trashed file would bring back a document nobody wants.
  const auto dok = dokument(conn, o.schluessel);
  if (!dok) return std::nullopt;
  // Recorded before the outcome is known: a document also counts as touched when its entry goes on
  // to wait or is settled without change. wende_an calls `nachher` once for each.
  beruehrt.insert(*dok);
  // For a document whose source is "rechnung", corrections and each document field but the
  // workflow status are settled unchanged. Keywords pass, as they are not part of this condition.
  if (o.tabelle == "korrektur" || (o.tabelle == "dokument" && o.feld != "workflow_status")) {
    const auto quelle = conn.query_one("SELECT source FROM documents WHERE id = ?", {*dok});
    if (quelle && !(*quelle)[0].is_null() && (*quelle)[0].as_text() == "rechnung") {
      log()->info("Abgleich lässt die Rechnung {} unverändert ({})", o.schluessel.substr(0, 8), o.feld);
      return std::make_pair(util::Json(nullptr), false);
    }
  }
  // A field of a document's finance state travels in the finance manifests
  // once the document has one; applying the old per-field entry as well
  // would change that state outside them.
  if ((o.tabelle == "dokument" || o.tabelle == "korrektur") &&
      finanzrelationen::einzelereignis_sperren(conn, *dok, o.feld)) {
    // Once a manifest has brought the same value, the old entry is done.
    static const std::set<std::string> spalten = {"kategorie", "workflow_status", "nutzung", "beleg_art"};
    // The column name has to become part of the SQL text, as a column cannot be bound like a
    // value. The field comes from the partner's entry, so only the four names in `spalten` may get
    // that far; keep that check ahead of the query.
    if (o.tabelle == "dokument" && spalten.count(o.feld) && o.wert.is_string() &&
        conn.scalar("SELECT " + o.feld + " FROM documents WHERE id = ?", {*dok}).opt_text() ==
            o.wert.get<std::string>())
      return std::make_pair(o.wert, false);
    // So is one whose writer sent the document's finance state along: that
    // manifest is applied or shown as a conflict, and decides the field.
    if (manifest_traegt(conn, o)) return std::make_pair(util::Json(nullptr), false);
    // No manifest of the writer is here yet and the value differs, so the entry waits until one
    // arrives.
    return std::nullopt;
  }
  journal::Stumm stumm;
  if (o.tabelle == "dokument") return dokument_uebertragen(conn, s, o, *dok, e);
  if (o.tabelle == "korrektur" || o.tabelle == "schlagwort") return uebergabe(e, o.tabelle, conn, s, o, dok);
  // Reached by a table name unknown here whose key is a document of this device. It is settled
  // without effect.
  log()->debug("Journaleintrag der Art {} übersprungen", o.tabelle);
  return std::make_pair(util::Json(nullptr), false);
}

// Writes one line of the replaced-values report. `vorher` is the journal entry that was in force;
// a value that never had one gets a NULL time and an empty device. neu_zeit holds the order time
// of the winner, not its `zeit`, because hole_zurueck has to place the restored value after it.
void ersetzt_schreiben(db::Connection& conn, const std::string& lauf, const Offen& o, const util::Json& alt,
                       const std::optional<journal::Journaleintrag>& vorher) {
  db::in_transaktion(conn, [&] {
    conn.execute(
        "INSERT INTO verbund_ersetzt (lauf, tabelle, schluessel, feld, alt_json, neu_json, alt_zeit, alt_geraet, "
        "neu_zeit, neu_geraet) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {lauf, o.tabelle, o.schluessel, o.feld, journal::json_text(alt), journal::json_text(o.wert),
         vorher ? db::Wert(std::get<0>(journal::ordnung(*vorher))) : db::Wert(nullptr), vorher ? vorher->geraet : "",
         o.ordnungszeit,
         o.geraet});
  });
}

// Entries whose order time has come to lie in the future: this device's own,
// written while its clock was ahead and seen once it was set right, and
// received ones the partner already held in its own future. They stop
// counting as the newest of their field and wait for a decision here.
//
// A partner's entry taken in as in step, still waiting, that lies in the
// future later was ordered by this device's clock while that ran ahead: it
// was received in the past, so the clock has been set back since. Such an
// entry is ordered by its writer's own time again, unless that lies in the
// future too, and applies like any other.
void vorgriffe_markieren(db::Connection& conn) {
  const auto& finanz = FINANZOBJEKTE();
  std::string liste;
  for (const auto& t : finanz) liste += (liste.empty() ? "'" : ", '") + t + "'";
  const auto ich = journal::geraet(conn);
  const auto grenze = utc_text(jetzt_ms() + VORGRIFF_MS);
  db::in_transaktion(conn, [&] {
    // This step has to come before the marking below. It only takes rows whose own `zeit` is not
    // beyond the limit, so after the reset COALESCE gives that time and the second statement
    // leaves them alone; the other way round they would already be marked. Without a known device
    // id, own entries could not be told from received ones, and the step is left out.
    if (!ich.empty())
      conn.execute("UPDATE verbund_journal SET ordnungszeit = NULL WHERE vorgriff = 0 AND angewendet = 0 AND "
                   "ordnungszeit > ? AND zeit <= ? AND geraet != '' AND geraet != ? AND tabelle NOT IN (" + liste + ")",
                   {grenze, grenze, ich});
    // Applied entries are marked as well as open ones, which is how an own entry from a clock that
    // ran ahead stops being the newest of its field. Finance tables are left out, as in nimm_auf.
    conn.execute("UPDATE verbund_journal SET vorgriff = 1 WHERE vorgriff = 0 AND COALESCE(ordnungszeit, zeit) > ? "
                 "AND tabelle NOT IN (" + liste + ")",
                 {grenze});
  });
}

// Marks the whole batch in one transaction with one prepared statement; an empty list does not
// open a transaction.
void markieren(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  db::in_transaktion(conn, [&] {
    db::Statement st(conn, "UPDATE verbund_journal SET angewendet = 1 WHERE id = ?");
    for (auto id : ids) {
      st.reset();
      st.bind_all({id});
      st.step();
    }
  });
}

}  // namespace

// Finds the local row id for a checksum. By default a document in the trash counts as not here;
// with `mit_papierkorb` it is found too, which the waiting reasons and the restore need.
std::optional<std::int64_t> dokument(db::Connection& conn, const std::string& sha256, bool mit_papierkorb) {
  auto z = conn.query_one(std::string("SELECT id FROM documents WHERE sha256 = ?") +
                              (mit_papierkorb ? "" : " AND deleted_at IS NULL"),
                          {sha256});
  if (!z) return std::nullopt;
  return (*z)[0].as_int();
}

// Reads what is not applied yet, oldest order time first. `ordnungszeit` is already filled from
// `zeit` where the column is NULL, so later code can compare it directly.
std::vector<Offen> offene(db::Connection& conn) {
  std::vector<Offen> out;
  for (const auto& z : conn.query("SELECT id, tabelle, schluessel, feld, wert_json, zeit, zaehler, geraet, "
                                  "COALESCE(ordnungszeit, zeit), vorgriff FROM verbund_journal WHERE angewendet = 0 "
                                  "ORDER BY COALESCE(ordnungszeit, zeit), zaehler, geraet")) {
    Offen o;
    o.id = z[0].as_int();
    o.tabelle = z[1].as_text();
    o.schluessel = z[2].as_text();
    o.feld = z[3].as_text();
    o.wert = wert_lesen(z[4]);
    o.zeit = z[5].as_text();
    o.zaehler = z[6].as_int();
    o.geraet = z[7].is_null() ? std::string() : z[7].as_text();
    o.ordnungszeit = z[8].as_text();
    o.vorgriff = z[9].as_int() != 0;
    out.push_back(std::move(o));
  }
  return out;
}

// Runs one pass over the open entries and returns the counts. Each entry ends as outdated, applied
// or waiting; a waiting one keeps angewendet = 0 and comes up again in the next pass.
util::Json wende_an(db::Connection& conn, const config::Settings& settings, const std::optional<std::string>& lauf_arg,
                    const Empfaenger& empfaenger) {
  if (const auto ich = journal::geraet(conn); !ich.empty()) journal::setze_geraet(conn, ich);
  // The default run name is the UTC time text, so the descending sort by name in laeufe puts the
  // latest of these runs first.
  const std::string lauf = lauf_arg ? *lauf_arg : utc_ms();
  // "ersetzt" and "ergänzt" are part of "übernommen", not added to it: a field going from null to
  // "privat" counts as übernommen and ergänzt, one going from "betrieblich" to "privat" as
  // übernommen and ersetzt. An entry settled without change counts as übernommen alone.
  util::Json bilanz = {{"übernommen", 0}, {"ersetzt", 0}, {"ergänzt", 0}, {"überholt", 0}, {"wartet", 0}};
  auto zaehle = [&](const char* k) { bilanz[k] = bilanz[k].get<int>() + 1; };
  // Must run before offene is read, as the loop below relies on the clock-conflict marks in the
  // rows it gets.
  vorgriffe_markieren(conn);
  auto liste = offene(conn);
  if (liste.empty()) return bilanz;
  // Class goes before time, because an object must exist before another can refer to it: a booking
  // written before its account on the partner is still applied after it. Within a class, closings
  // go by key; the empty key of other tables sorts first, so in class 4 relations and deleted
  // movements come before cancelled closings.
  std::stable_sort(liste.begin(), liste.end(), [](const Offen& a, const Offen& b) {
    const auto ka = klasse(a), kb = klasse(b);
    if (ka != kb) return ka < kb;
    const std::string ma = a.tabelle == "kasse_abschluss" ? a.schluessel : "",
                      mb = b.tabelle == "kasse_abschluss" ? b.schluessel : "";
    if (ma != mb) return ma < mb;
    return ordnung(a) < ordnung(b);
  });
  // The newest waiting order per field. A new map slot holds an empty time, which is below that of
  // any stored entry. Clock conflicts are left out, otherwise an entry from the future would make
  // the valid ones of its field outdated while it does not apply itself.
  std::map<std::tuple<std::string, std::string, std::string>, Triple> juengste;
  for (const auto& o : liste) {
    if (o.vorgriff) continue;
    auto& j = juengste[{o.tabelle, o.schluessel, o.feld}];
    if (ordnung(o) > j) j = ordnung(o);
  }
  std::vector<std::int64_t> fertig;
  std::set<std::int64_t> beruehrt;
  for (const auto& o : liste) {
    const bool finanz = ist_finanz(o.tabelle);
    if (o.vorgriff) {
      zaehle("wartet");
      continue;
    }
    // Of several open entries for one field only the newest is applied: with orders at 10:00,
    // 10:05 and 10:10, the first two are settled as outdated without touching the data. Finance
    // entries are spared, as each may be a step in a revision chain.
    if (!finanz && juengste[{o.tabelle, o.schluessel, o.feld}] != ordnung(o)) {
      zaehle("überholt");
      fertig.push_back(o.id);
      continue;
    }
    // The entry in force may be newer than all that were received, for example a change made here
    // in the meantime. An equal order also counts as outdated, so the same decision is not applied
    // twice.
    const auto in_kraft = journal::stand(conn, o.tabelle, o.schluessel, o.feld, true);
    if (!finanz && in_kraft && journal::ordnung(*in_kraft) >= ordnung(o)) {
      zaehle("überholt");
      fertig.push_back(o.id);
      continue;
    }
    Ergebnis r;
    try {
      if (finanz) {
        // The object and its receipt mark commit together.
        db::Transaktion tx(conn, true);
        r = uebertragen(conn, settings, o, empfaenger, beruehrt);
        if (r) conn.execute("UPDATE verbund_journal SET angewendet = 1 WHERE id = ?", {o.id});
        tx.commit();
      } else {
        // Other entries are only collected in `fertig` and marked after the loop. If the run
        // breaks off before that, they are still open and the next run goes through them again.
        r = uebertragen(conn, settings, o, empfaenger, beruehrt);
      }
    } catch (const db::DbFehler& e) {
      // A broken constraint concerns this one entry, for example a row it depends on, so it waits
      // and the others go on. Any other database error ends the run. A finance entry that throws
      // leaves its transaction uncommitted, so neither object nor mark is kept.
      if (!e.constraint()) throw;
      log()->warn("Journaleintrag {} bleibt offen: {}", o.tabelle, e.what());
      r.reset();
    } catch (const Fehler& e) {
      log()->warn("Journaleintrag {} bleibt offen: {}", o.tabelle, e.what());
      r.reset();
    }
    if (!r) {
      zaehle("wartet");
      continue;
    }
    if (!finanz) fertig.push_back(o.id);
    zaehle("übernommen");
    const auto& [alt, geaendert] = *r;
    // Only a real loss gets a report line. Filling an empty field takes nothing from anyone and is
    // just counted.
    if (geaendert && verlust(alt)) {
      zaehle("ersetzt");
      ersetzt_schreiben(conn, lauf, o, alt, in_kraft);
    } else if (geaendert) {
      zaehle("ergänzt");
    }
  }
  markieren(conn, fertig);
  // Called after the marks are written and once per document, however many of its fields changed.
  // A database error here is logged and skipped, since the entries themselves are already settled.
  if (empfaenger.nachher)
    for (auto id : beruehrt) {
      try {
        empfaenger.nachher(conn, id);
      } catch (const db::DbFehler& e) {
        log()->debug("Korrekturen nach dem Abgleich nicht neu angewendet: {}", e.what());
      }
    }
  // A partner's waiting manifests that a decision here (or a later one of
  // its own) has made known are settled.
  if (finanzrelationen::bereit(conn)) db::in_transaktion(conn, [&] { finanzkonflikte::bekannte_erledigen(conn); });
  // The sidecars of documents a receipt changed follow its commit; marks
  // left by an interrupted run are completed here as well.
  if (!conn.in_transaction()) finanzrelationen::sidecars_nachziehen(conn, settings, empfaenger.sidecar);
  log()->info("Abgleich {}: {}", lauf, bilanz.dump());
  return bilanz;
}

// ---- what waits, and why ------------------------------------------------------

namespace {

// Names the kind of entry for the waiting list. The maps are built once and hold untranslated
// texts; gettext runs at each call, so the text follows the language in use then. An unknown
// document field gets a general name, an unknown table its raw name.
std::string art_der_angabe(const Offen& o) {
  static const std::map<std::string, std::string_view> tabellen = {
      {"finanzrelation", i18n::vormerken("Zahlungen und Finanzstand")},
      {"bankkonto", i18n::vormerken("Bankkonten")},
      {"bankbuchung", i18n::vormerken("Bankbuchungen")},
      {"bankauszug", i18n::vormerken("Kontoauszüge")},
      {"kasse", i18n::vormerken("Kassenbuch")},
      {"kasse_abschluss", i18n::vormerken("Kassenabschlüsse")},
      {"kontakt", i18n::vormerken("Kontakte")},
      {"rechnung", i18n::vormerken("Ausgestellte Rechnungen")},
      {"person", i18n::vormerken("Personen")},
      {"person_vorgabe", i18n::vormerken("Personen")},
      {"person_beleg", i18n::vormerken("Personen")},
      {"korrektur", i18n::vormerken("Korrekturen")},
      {"schlagwort", i18n::vormerken("Schlagwörter")},
      {"buchung", i18n::vormerken("Zuordnungen von Kontobewegungen")},
      {"verknuepfung", i18n::vormerken("Verknüpfungen")},
      {"finanzplan", i18n::vormerken("Finanzplan")}};
  static const std::map<std::string, std::string_view> felder = {
      {"workflow_status", i18n::vormerken("Bearbeitungsstand")},
      {"kategorie", i18n::vormerken("Kategorie")},
      {"nutzung", i18n::vormerken("Nutzung")},
      {"beleg_art", i18n::vormerken("Belegart")},
      {"ablage", i18n::vormerken("Ablage")},
      {"euer_posten", i18n::vormerken("EÜR-Posten")},
      {"geprueft", i18n::vormerken("Prüfstatus")}};
  if (o.tabelle == "dokument") {
    auto it = felder.find(o.feld);
    return it != felder.end() ? i18n::gettext(it->second) : i18n::gettext("Angaben zu Belegen");
  }
  auto it = tabellen.find(o.tabelle);
  return it != tabellen.end() ? i18n::gettext(it->second) : o.tabelle;
}

// Callers get here after a search without the trash found nothing, so a hit with the trash
// included means the document was deleted here.
std::string nicht_angekommen(db::Connection& conn, const std::string& sha) {
  if (dokument(conn, sha, true)) return i18n::gettext("Der Beleg liegt auf diesem Gerät im Papierkorb.");
  return i18n::gettext("Der Beleg ist auf diesem Gerät noch nicht angekommen.");
}

// Finds the sentence that tells why an entry is still open. The checks follow the conditions under
// which wende_an and uebertragen leave an entry waiting; a change there needs the same change
// here, or the list gives a wrong reason.
std::string grund_der_wartung(db::Connection& conn, const Offen& o, const Empfaenger& e,
                              const std::set<std::int64_t>& konflikte, int& pruefungen) {
  const std::string naechster = i18n::gettext("Wird beim nächsten Abgleich übernommen.");
  // Asked first, because a clock conflict waits whatever its table and whether or not its document
  // is here.
  if (o.vorgriff)
    return i18n::gettext("Auf einem Gerät mit vorgehender Uhr geschrieben und darum nicht übernommen: Soll die "
                         "Angabe gelten, bitte hier selbst neu setzen.");
  if (o.tabelle == "finanzrelation") {
    if (konflikte.count(o.id))
      return i18n::gettext("Zwei Geräte haben das verschieden geändert; bitte unter „Konflikte bei Zahlungen und "
                           "Bearbeitung“ entscheiden.");
    // The counter belongs to the caller and runs over the whole list: 200 manifests are examined
    // one by one, from the 201st on the general sentence is used.
    if (++pruefungen > 200) return naechster;
    const auto grund = finanzrelationen::warum_wartet(conn, o.schluessel, o.wert);
    if (!grund) return naechster;
    // This depends on the German wording of the reason from warum_wartet: without "fehlt" in it, a
    // missing item is shown as not fitting instead.
    if (grund->find("fehlt") != std::string::npos)
      return i18n::gettext("Ein Beleg, ein Konto oder eine Kontobewegung dazu ist auf diesem Gerät noch nicht "
                           "angekommen.");
    return i18n::formatieren(i18n::gettext("Passt noch nicht zum Stand auf diesem Gerät: %(grund)s"),
                             {{"grund", *grund}});
  }
  if (ist_finanz(o.tabelle))
    return i18n::gettext("Baut auf Angaben auf, die auf diesem Gerät noch fehlen oder anders stehen.");
  if (o.tabelle == "verknuepfung") {
    const auto strich = o.schluessel.find('|');
    // A link key is two checksums joined by '|'. The first one not found here gives the reason;
    // without a '|' the whole key is taken as one checksum. When both are here, the receiver check
    // at the end decides.
    for (const auto& sha : {o.schluessel.substr(0, strich),
                            strich == std::string::npos ? std::string() : o.schluessel.substr(strich + 1)})
      if (!sha.empty() && !dokument(conn, sha)) return nicht_angekommen(conn, sha);
  }
  if (o.tabelle == "buchung") {
    if (!beleg_der_zeile(conn, o.schluessel))
      return i18n::gettext("Ein Beleg, ein Konto oder eine Kontobewegung dazu ist auf diesem Gerät noch nicht "
                           "angekommen.");
    return i18n::gettext("Kommt von einem Gerät, das den Finanzstand der Kontobewegung nicht mitschickt (ältere "
                         "Version): Bitte das Gerät aktualisieren oder die Zuordnung hier selbst setzen.");
  }
  const bool beleggebunden = o.tabelle == "dokument" || o.tabelle == "korrektur" || o.tabelle == "schlagwort";
  if (beleggebunden) {
    const auto dok = dokument(conn, o.schluessel);
    if (!dok) return nicht_angekommen(conn, o.schluessel);
    // Keywords are left out, because uebertragen never holds them back for a document's finance
    // state.
    if (o.tabelle != "schlagwort" && finanzrelationen::einzelereignis_sperren(conn, *dok, o.feld))
      return i18n::gettext("Kommt mit dem Finanzstand des Belegs, der als Ganzes abgeglichen wird.");
  }
  // Workflow status and document kind are written by dokument_uebertragen itself and the plan by
  // its own function, so these need no receiver; for the rest a missing one is the reason.
  const bool eingebaut = o.tabelle == "dokument" && (o.feld == "workflow_status" || o.feld == "beleg_art");
  const std::string art = o.tabelle == "dokument" ? "dokument." + o.feld : o.tabelle;
  if (!eingebaut && o.tabelle != "finanzplan" && !e.arten.count(art))
    return i18n::gettext("Dieses Gerät übernimmt diese Angabe noch nicht; sie gilt nur auf dem Gerät, auf dem sie "
                         "gemacht wurde.");
  return naechster;
}

}  // namespace

// Groups the open entries by kind and reason, so a hundred entries waiting for the same cause make
// one line with a count, the earliest order time and the devices they come from.
util::Json wartende(db::Connection& conn, const Empfaenger& empfaenger) {
  util::Json out = util::Json::array();
  if (!conn.table_exists("verbund_journal")) return out;
  // Holds journal row ids, the same ids as Offen::id, so grund_der_wartung can tell a real
  // conflict from a manifest that merely waits.
  std::set<std::int64_t> konflikte;
  for (const auto& k : finanzkonflikte::konflikte(conn))
    if (k.contains("id") && k["id"].is_number_integer()) konflikte.insert(k["id"].get<std::int64_t>());
  std::map<std::string, std::string> namen;
  for (const auto& z : conn.query("SELECT kennung, name FROM verbund_geraete")) namen[z[0].as_text()] = z[1].as_text();
  std::map<std::pair<std::string, std::string>, std::size_t> stelle;
  std::vector<std::set<std::string>> geraete;
  int pruefungen = 0;
  for (const auto& o : offene(conn)) {
    const auto art = art_der_angabe(o);
    const auto grund = grund_der_wartung(conn, o, empfaenger, konflikte, pruefungen);
    // out.size() is the index the new group is about to get, so the push below has to follow at
    // once. `geraete` grows in step with `out` and uses the same index.
    auto [it, neu] = stelle.try_emplace({art, grund}, out.size());
    if (neu) {
      out.push_back({{"art", art}, {"grund", grund}, {"anzahl", 0}, {"seit", o.ordnungszeit}, {"geraete", util::Json::array()}});
      geraete.emplace_back();
    }
    auto& g = out[it->second];
    g["anzahl"] = g["anzahl"].get<int>() + 1;
    if (o.ordnungszeit < g["seit"].get<std::string>()) g["seit"] = o.ordnungszeit;
    // A device not in verbund_geraete is shown by the first eight characters of its id. Names are
    // collected in a set, so each appears once per group.
    auto name = namen.count(o.geraet) ? namen[o.geraet] : o.geraet.substr(0, 8);
    if (geraete[it->second].insert(name).second) g["geraete"].push_back(name);
  }
  return out;
}

// ---- the replaced-values report, bringing back, clean-up --------------------

namespace {

std::string feldname(const std::string& feld) {
  static const std::map<std::string, std::string> namen = {
      {"workflow_status", "Bearbeitung"}, {"kategorie", "Kategorie"}, {"nutzung", "Nutzung"},
      {"beleg_art", "Belegart"},          {"ablage", "Ablage"},       {"euer_posten", "EÜR-Posten"}};
  auto it = namen.find(feld);
  return it != namen.end() ? it->second : feld;
}

// Formats cents with a dot between groups of three and a comma before the cents: -123456789
// becomes "-1.234.567,89" and 5 becomes "0,05". The sign is taken off first, so it gets in the way
// of neither grouping nor remainder.
std::string betrag(std::int64_t cents) {
  const bool minus = cents < 0;
  auto u = static_cast<unsigned long long>(minus ? -cents : cents);
  std::string ganz = std::to_string(u / 100), out;
  for (std::size_t i = 0; i < ganz.size(); ++i) {
    if (i && (ganz.size() - i) % 3 == 0) out += '.';
    out += ganz[i];
  }
  char rest[8];
  std::snprintf(rest, sizeof rest, ",%02llu", u % 100);
  return (minus ? "-" : "") + out + rest;
}

// The label of what was replaced and the value as a person reads it.
std::pair<std::string, std::string> lesbar(const std::string& tabelle, const std::string& feld, const util::Json& w) {
  if (tabelle == "schlagwort") return {"Schlagwort „" + feld + "“", w == true ? "gesetzt" : "entfernt"};
  if (tabelle == "finanzplan") {
    if (!w.is_object()) return {"Finanzplan", ""};
    // Items of both lists are added up: three in budget, two in sonderposten and a start of 150000
    // cents read "5 Posten, Start 1.500,00 €". Lists that are missing count as none.
    std::size_t n = 0;
    for (const char* k : {"budget", "sonderposten"})
      if (w.contains(k) && w[k].is_array()) n += w[k].size();
    std::string t = std::to_string(n) + " Posten";
    if (w.contains("start") && w["start"].is_number_integer()) t += ", Start " + betrag(w["start"].get<std::int64_t>()) + " €";
    return {"Finanzplan", t};
  }
  if (tabelle == "buchung") return {"Zugeordneter Beleg", w.is_string() && !w.get<std::string>().empty()
                                                            ? w.get<std::string>().substr(0, 8)
                                                            : "keiner"};
  if (feld == "workflow_status") {
    // A status this device does not know falls through to its raw text, so the report line still
    // shows something.
    if (w.is_string())
      if (auto st = models::workflow_status_from(w.get<std::string>()))
        for (const auto& [k, label] : models::WORKFLOW_LABELS)
          if (k == *st) return {"Bearbeitung", std::string(label)};
    return {"Bearbeitung", als_text(w)};
  }
  if (tabelle == "verknuepfung") return {"Verknüpfung", w == true ? "besteht" : "gelöst"};
  if (feld == "nutzung")
    return {"Nutzung", w == "betrieblich" ? "Betrieblich" : w == "privat" ? "Privat" : als_text(w)};
  if (feld == "beleg_art")
    return {"Belegart", w == "BELEG" ? "Ist ein Beleg" : w == "KEIN_BELEG" ? "Kein Beleg" : w.is_null() ? "offen"
                                                                                                       : als_text(w)};
  if (feld == "ablage" && w.is_object()) {
    const auto ordner = w.contains("ordner") && w["ordner"].is_string() ? w["ordner"].get<std::string>() : "";
    return {"Ablage", ordner.empty() ? "(Wurzel)" : ordner};
  }
  return {feldname(feld), als_text(w)};
}

// Gives a time that sorts right after `zeit`: "2024-05-01T10:00:00.999" becomes
// "2024-05-01T10:00:01.000". For a text that cannot be read as a time a "1" is appended, since a
// longer text with the same beginning sorts after the shorter one.
std::string zeit_plus_eins(const std::string& zeit) {
  const auto ms = ms_aus(zeit);
  return ms ? utc_text(*ms + 1) : zeit + "1";
}

// Tables whose journal entries raeume_auf leaves in place at any age: the names of FINANZOBJEKTE
// and also buchung. The list is kept separately as SQL text, so a new finance table has to be
// entered in both.
const char* const BLEIBEN =
    "('buchung', 'kasse', 'kasse_abschluss', 'kontakt', 'rechnung', 'bankkonto', 'bankbuchung', 'bankauszug', "
    "'finanzrelation', 'person', 'person_vorgabe', 'person_beleg')";

}  // namespace

util::Json ersetzt(db::Connection& conn, const std::optional<std::string>& lauf, int grenze) {
  util::Json out = util::Json::array();
  const std::string sql =
      "SELECT id, lauf, tabelle, schluessel, feld, alt_json, neu_json, alt_zeit, alt_geraet, neu_zeit, neu_geraet, "
      "zurueck, zeitpunkt FROM verbund_ersetzt" +
      std::string(lauf ? " WHERE lauf = ?" : "") + " ORDER BY id DESC LIMIT ?";
  // The values must be in the order of the placeholders: the run name only when the WHERE part was
  // added, the limit last.
  std::vector<db::Wert> p;
  if (lauf) p.emplace_back(*lauf);
  p.emplace_back(static_cast<long long>(grenze));
  for (const auto& z : conn.query(sql, p)) {
    util::Json r = {{"id", z[0].as_int()},        {"lauf", z[1].as_text()},      {"tabelle", z[2].as_text()},
                    {"schluessel", z[3].as_text()}, {"feld", z[4].as_text()},
                    {"alt", wert_lesen(z[5])},     {"neu", wert_lesen(z[6])},
                    {"alt_zeit", z[7].is_null() ? util::Json(nullptr) : util::Json(z[7].as_text())},
                    {"alt_geraet", z[8].as_text()}, {"neu_zeit", z[9].as_text()}, {"neu_geraet", z[10].as_text()},
                    {"zurueck", z[11].as_int()},    {"zeitpunkt", z[12].as_text()}};
    // Old and new value go through the same function, so both read alike; the label is the same
    // for both and is taken once.
    const auto [angabe, alt_text] = lesbar(r["tabelle"], r["feld"], r["alt"]);
    r["angabe"] = angabe;
    r["alt_text"] = alt_text;
    r["neu_text"] = lesbar(r["tabelle"], r["feld"], r["neu"]).second;
    out.push_back(std::move(r));
  }
  return out;
}

// Sums up the report per run. hole_zurueck sets `zurueck` to 1 on a restored line, so the sum is
// the number of restored ones.
util::Json laeufe(db::Connection& conn, int grenze) {
  util::Json out = util::Json::array();
  for (const auto& z : conn.query("SELECT lauf, count(*), sum(zurueck), max(zeitpunkt) FROM verbund_ersetzt GROUP BY "
                                  "lauf ORDER BY lauf DESC LIMIT ?",
                                  {static_cast<long long>(grenze)}))
    out.push_back({{"lauf", z[0].as_text()}, {"anzahl", z[1].as_int()}, {"zurueckgeholt", z[2].as_int()},
                   {"wann", z[3].as_text()}});
  return out;
}

// Puts the replaced value of one report line back and returns the sentence for the person. Nothing
// comes back when the line or its document is gone, when no receiver takes the value, or when the
// plan did not change. The value is written through the same functions as a received one, but
// counts as a decision made here.
std::optional<std::string> hole_zurueck(db::Connection& conn, const config::Settings& settings, std::int64_t zeile,
                                        const Empfaenger& empfaenger) {
  auto z = conn.query_one("SELECT tabelle, schluessel, feld, alt_json, neu_zeit FROM verbund_ersetzt WHERE id = ?",
                          {zeile});
  if (!z) return std::nullopt;
  Offen o;
  o.tabelle = (*z)[0].as_text();
  o.schluessel = (*z)[1].as_text();
  o.feld = (*z)[2].as_text();
  o.wert = wert_lesen((*z)[3]);
  const auto neu_zeit = (*z)[4].as_text();
  std::optional<std::int64_t> dok;
  if (o.tabelle == "dokument" || o.tabelle == "korrektur" || o.tabelle == "schlagwort") {
    // Unlike in uebertragen, a document in the trash is accepted here, as a person has asked for
    // this value.
    dok = dokument(conn, o.schluessel, true);
    if (!dok) return std::nullopt;
  }
  // Taken before anything is written: a later journal row with a higher id for the same field is
  // then known to come from this restore and not from an earlier change.
  const auto bis = conn.scalar("SELECT COALESCE(MAX(id), 0) FROM verbund_journal").as_int();
  // A fresh own decision: every writer journals it as this device's.
  journal::Entscheidung entscheidung;
  Ergebnis r;
  if (o.tabelle == "dokument") {
    r = dokument_uebertragen(conn, settings, o, *dok, empfaenger);
  } else if (o.tabelle == "finanzplan") {
    // a plan error brings nothing back
    if (auto r2 = finanzplan_uebertragen(conn, o); r2 && r2->second) r = r2;
  } else if (o.tabelle == "korrektur" || o.tabelle == "schlagwort" || o.tabelle == "buchung" ||
             o.tabelle == "verknuepfung") {
    r = uebergabe(empfaenger, o.tabelle, conn, settings, o, dok);
  }
  // Also reached by finance objects, which have no branch above: their report lines can be read
  // but not restored here.
  if (!r) return std::nullopt;
  // Writers that keep no journal of their own (the document fields of the
  // repository) would leave the restore on this device alone; the partners
  // would send the replaced value back at the next sync.
  auto neuester = [&] {
    return conn.query_one("SELECT id, COALESCE(ordnungszeit, zeit) FROM verbund_journal WHERE id > ? AND tabelle = ? "
                          "AND schluessel = ? AND "
                          "feld = ? ORDER BY id DESC LIMIT 1",
                          {bis, o.tabelle, o.schluessel, o.feld});
  };
  auto eigen = neuester();
  // Only when the writer left no entry of its own is one written here; otherwise the restore would
  // stand in the journal twice.
  if (!eigen) {
    journal::schreibe(conn, o.tabelle, o.schluessel, o.feld, o.wert);
    eigen = neuester();
  }
  // With a winner ordered at 10:00:02.000 and a restore written at 10:00:01.500, the restore is
  // moved to 10:00:02.001. An equal time is moved too, as counter or device id could otherwise
  // decide against it. The new order and the restored mark commit together.
  db::in_transaktion(conn, [&] {
    // A partner whose clock runs a little ahead (within what still counts
    // as in step) wrote the winning entry after this device's now: the
    // restore is ordered one millisecond after it.
    if (eigen && (*eigen)[1].as_text() <= neu_zeit)
      conn.execute("UPDATE verbund_journal SET ordnungszeit = ? WHERE id = ?",
                   {zeit_plus_eins(neu_zeit), (*eigen)[0].as_int()});
    conn.execute("UPDATE verbund_ersetzt SET zurueck = 1 WHERE id = ?", {zeile});
  });
  const auto [angabe, text] = lesbar(o.tabelle, o.feld, o.wert);
  // lesbar gives an empty text for a value that was empty or a plan that is no object; the
  // sentence then leaves out what the field is set to.
  if (text.empty()) return "„" + angabe + "“ zurückgeholt.";
  return "„" + angabe + "“ zurückgeholt: steht wieder auf „" + text + "“.";
}

// Deletes what is older than `tage` days and returns the number of rows per kind. The cut is at
// midnight UTC: with 30 days, a run on 31 May at 15:20 keeps everything from 1 May 00:00:00 on.
util::Json raeume_auf(db::Connection& conn, int tage) {
  const auto jetzt = std::time(nullptr) - static_cast<std::time_t>(tage) * 86400;
  std::tm t{};
  gmtime_r(&jetzt, &t);
  char schnitt[32];
  std::strftime(schnitt, sizeof schnitt, "%Y-%m-%dT00:00:00", &t);
  util::Json zahlen = util::Json::object();
  db::in_transaktion(conn, [&] {
    conn.execute("DELETE FROM verbund_ersetzt WHERE zeitpunkt < ?", {std::string(schnitt)});
    // changes() reports on the latest statement only, so each count has to be read before the next
    // DELETE runs.
    zahlen["berichte"] = conn.scalar("SELECT changes()").as_int();
    // Open entries past the cut are given up: they are gone from the waiting list and will not be
    // applied from here any more.
    conn.execute(std::string("DELETE FROM verbund_journal WHERE angewendet = 0 AND zeit < ? AND tabelle NOT IN ") +
                     BLEIBEN,
                 {std::string(schnitt)});
    zahlen["wartende"] = conn.scalar("SELECT changes()").as_int();
    // An applied entry goes only if a newer applied one for the same table, key and field exists.
    // The newest stays at any age, because wende_an compares incoming entries with it; without it
    // an old value from a partner could win again.
    conn.execute(std::string("DELETE FROM verbund_journal WHERE angewendet = 1 AND zeit < ? AND tabelle NOT IN ") +
                     BLEIBEN +
                     " AND EXISTS (SELECT 1 FROM verbund_journal j WHERE j.angewendet = 1 AND j.tabelle = "
                     "verbund_journal.tabelle AND j.schluessel = verbund_journal.schluessel AND j.feld = "
                     "verbund_journal.feld AND (j.zeit, j.zaehler, j.geraet) > (verbund_journal.zeit, "
                     "verbund_journal.zaehler, verbund_journal.geraet))",
                 {std::string(schnitt)});
    zahlen["überholte"] = conn.scalar("SELECT changes()").as_int();
  });
  if (zahlen["berichte"] != 0 || zahlen["wartende"] != 0 || zahlen["überholte"] != 0)
    log()->info("Verbund aufgeräumt: {} Berichte, {} wartende, {} überholte", zahlen["berichte"].get<int>(),
                zahlen["wartende"].get<int>(), zahlen["überholte"].get<int>());
  return zahlen;
}

}  // namespace fendrel::verbund_angleich
