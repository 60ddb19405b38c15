/*
 * Keeps accounts, bank lines and statements as chained JSON states that another device can check
 * and follow. A local write changes the rows inside bank_transaktion, then schreibe_zustand builds
 * the successor of the stored head, stores it in bankverbund_revisionen and journals it. A
 * received state enters through uebertrage, which checks its chain against the own head, applies
 * it with the journal muted and stores it unchanged as the new head. Deletions leave notes in
 * bankverbund_geloescht that block a received object until a newer state or an explicit local
 * write lifts them. A statement state embeds the heads of its account and lines, so those heads
 * have to be written first, and migration must have run before states are exchanged.
 */
#include "fendrel/federation/finanzverbund.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/finanzempfang.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel::finanzverbund {

using util::Json;

namespace {

auto log() { return logging_setup::get_logger("finanzverbund"); }

// Limit in bytes for the JSON text of one state, 8 * 1024 * 1024, with its history and embedded
// states counted in. The same limit holds when writing in schreibe_zustand and when receiving in
// uebertrage, so a state stored here is not too large for a partner running this code.
constexpr std::size_t kGrenze = 8388608;
// Bounds the history of a state, not the number of states: a head may carry 256 predecessors.
// versioniere and pruefe_revision share the bound; lowering it on one side alone would make
// devices refuse chains that their partner still writes.
constexpr std::size_t MAX_REVISIONEN = 256;

// The order matters: konto_empfangen binds these fields by position to the columns of its INSERT.
// A new field has to be added at the same place in both lists.
const std::vector<std::string> KONTO_FELDER = {"iban",    "bic",   "bank",  "bezeichnung", "art",         "inhaber",
                                               "waehrung", "profil", "aktiv", "notiz",       "csv_spalten", "angelegt"};
// Fields in which a received line must equal a stored one with the same row hash. The INSERT in
// buchung_einfuegen and the object built by buchungswerte name their columns themselves, so a new
// field has to be added there as well.
const std::vector<std::string> BUCHUNG_FELDER = {"buchungsdatum", "valuta",   "gegenpartei",        "zweck",
                                                 "buchungstext",  "betrag_cents", "waehrung",       "saldo_danach_cents",
                                                 "referenz",      "zeilen_hash",  "gegen_iban",     "storno"};
const std::set<std::string> KONTOARTEN = {"FIRMA", "PRIVAT", "SPAREN", "KREDIT"};
constexpr const char* GELOESCHT = "Gelöschte Bankidentität braucht eine ausdrückliche Klärung.";

// Copies the columns under their own names, so a column added to one of these tables enters the
// states, and with them the content hashes, unless it is named in `weglassen`. Row ids have to be
// left out there, because they differ between devices and would give the same object different
// revisions.
Json zeile_als_objekt(const db::Zeile& z, std::initializer_list<const char*> weglassen = {}) {
  Json j = Json::object();
  for (std::size_t i = 0; i < z.size(); ++i) {
    const auto& name = z.names()[i];
    bool weg = false;
    for (const char* w : weglassen) weg = weg || name == w;
    if (weg) continue;
    const auto& w = z[i];
    switch (w.art()) {
      case db::Wert::Art::null: j[name] = nullptr; break;
      case db::Wert::Art::integer: j[name] = w.as_int(); break;
      case db::Wert::Art::real: j[name] = w.as_double(); break;
      default: j[name] = w.as_text();
    }
  }
  return j;
}

// A JSON value as it goes into a column: null, an integer or a text.
db::Wert spalte(const Json& j) {
  if (j.is_null()) return {};
  if (j.is_number_integer()) return db::Wert(static_cast<long long>(j.get<std::int64_t>()));
  // Throws on a boolean, an object or an array, so the types must have been checked before;
  // pruefe_buchung and konto_empfangen do this for the lines and accounts they let through.
  return db::Wert(j.get<std::string>());
}

// Accepts lowercase digits only, because hashes are compared as text: the same hash in capitals
// would count as a different one.
bool hex(const Json& j, std::size_t n) {
  if (!j.is_string()) return false;
  const auto& s = j.get_ref<const std::string&>();
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool drei_grosse(const Json& j) {
  if (!j.is_string()) return false;
  const auto& s = j.get_ref<const std::string&>();
  return s.size() == 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool iso(const Json& j) { return j.is_string() && bank::iso_datum_lesen(j.get<std::string>()).has_value(); }

// A plain integer that fits a signed 64-bit column.
bool ganz(const Json& j) {
  // A parsed non-negative number can be stored as unsigned. 9223372036854775807 passes, while
  // 9223372036854775808 is still an integer for the JSON library but would turn negative when read
  // as a signed 64-bit value, so it is refused here.
  if (j.is_number_unsigned()) return j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return j.is_number_integer();
}

// A missing member and a null member read the same, and a value that is no object yields null. The
// checks below rely on this: they ask through this function first and use the bracket access once
// the member is known to exist.
Json feld(const Json& wert, const std::string& name) { return wert.contains(name) ? wert[name] : Json(nullptr); }

// ---- revisions ---------------------------------------------------------------------

std::string inhalt_hash(const Json& zustand) {
  // The chain members are taken out so that equal content gives an equal hash whatever its
  // history. Only the top level is stripped: the account and line states embedded in a statement
  // keep their revisions, so a new revision of one line also changes the content of its statement.
  Json inhalt = zustand;
  for (const char* k : {"revision", "basis", "geschichte"}) inhalt.erase(k);
  return util::sha256_hex(journal::json_text(inhalt));
}

// Binds the content to its table, its key and its predecessor. Content that goes from A to B and
// back to A therefore gets a third revision, not the first one again, while two devices that make
// the same change on the same basis arrive at the same revision.
std::string revision_von(const std::string& tabelle, const std::string& schluessel, const Json& basis,
                         const std::string& inhalt) {
  return util::sha256_hex(journal::json_text(Json::array({tabelle, schluessel, basis, inhalt})));
}

// The stored head, or null; a head without a revision text is a first state
// of an older schema step and starts no chain.
Json gueltiger_kopf(db::Connection& conn, const std::string& tabelle, const std::string& schluessel) {
  Json k = kopf(conn, tabelle, schluessel);
  if (!k.is_object() || !k.contains("revision") || !k["revision"].is_string()) return nullptr;
  return k;
}

// Keeps one row per object. Earlier states are not stored in full; what remains of them are the
// hashes in the `geschichte` of the head.
void kopf_setzen(db::Connection& conn, const std::string& tabelle, const std::string& schluessel, const Json& z) {
  conn.execute("INSERT OR REPLACE INTO bankverbund_revisionen (tabelle, schluessel, wert_json) VALUES (?, ?, ?)",
               {tabelle, schluessel, journal::json_text(z)});
}

// The mere presence of a note blocks an object; its stored text is not read here.
bool notiz_da(db::Connection& conn, const std::string& tabelle, const std::string& schluessel) {
  return !conn.scalar("SELECT 1 FROM bankverbund_geloescht WHERE tabelle = ? AND schluessel = ?", {tabelle, schluessel})
              .is_null();
}
void notiz_setzen(db::Connection& conn, const std::string& tabelle, const std::string& schluessel, const Json& z) {
  conn.execute("INSERT OR REPLACE INTO bankverbund_geloescht (tabelle, schluessel, wert_json) VALUES (?, ?, ?)",
               {tabelle, schluessel, journal::json_text(z)});
}
void notiz_weg(db::Connection& conn, const std::string& tabelle, const std::string& schluessel) {
  conn.execute("DELETE FROM bankverbund_geloescht WHERE tabelle = ? AND schluessel = ?", {tabelle, schluessel});
}

// The state as the successor of the stored head; an equal content keeps the head.
Json versioniere(db::Connection& conn, const std::string& tabelle, const std::string& schluessel, Json neu) {
  // Callers may pass a state that still carries chain members from elsewhere; they are dropped and
  // rebuilt from the stored head, so the chain always continues what this device holds.
  for (const char* k : {"revision", "basis", "geschichte"}) neu.erase(k);
  const std::string inhalt = inhalt_hash(neu);
  const Json alt = gueltiger_kopf(conn, tabelle, schluessel);
  Json geschichte = Json::array();
  Json basis = nullptr;
  if (alt.is_object()) {
    // Writing the same content twice does not lengthen the chain. Without this, repeated imports
    // or unchanged settings would use up the bounded history.
    if (inhalt_hash(alt) == inhalt) return alt;
    if (alt.contains("geschichte") && alt["geschichte"].is_array()) geschichte = alt["geschichte"];
    basis = alt["revision"];
    // The old head moves into the history as a link of basis, content hash and revision. With a
    // first head r1 (basis null, content h1) the new state gets basis r1 and the history [{null,
    // h1, r1}]; the next one gets basis r2 and two links.
    geschichte.push_back(Json{{"basis", feld(alt, "basis")}, {"inhalt", inhalt_hash(alt)}, {"revision", alt["revision"]}});
  }
  // Checked after the old head was added: a head with 255 links can still get a successor with
  // 256, a head with 256 links cannot and the change fails.
  if (geschichte.size() > MAX_REVISIONEN)
    throw BankKonflikt("Bankrevision braucht eine neue ausdrücklich geprüfte Basis.");
  neu["basis"] = basis;
  neu["revision"] = revision_von(tabelle, schluessel, basis, inhalt);
  neu["geschichte"] = geschichte;
  return neu;
}

// Versions the state, stores it as head and journals it (nothing while the
// journal is muted: receiving writes no states of its own).
Json schreibe_zustand(db::Connection& conn, const std::string& tabelle, const std::string& schluessel, Json neu) {
  if (journal::ist_stumm()) return neu;
  const Json alt = gueltiger_kopf(conn, tabelle, schluessel);
  Json v = versioniere(conn, tabelle, schluessel, std::move(neu));
  // The size is checked before the head and the journal row are written, so a caller that catches
  // this failure still has the previous head and no journal entry for the refused state.
  if (journal::json_text(v).size() > kGrenze)
    throw Uebertragungsgrenze("Bankobjekt überschreitet die Übertragungsgrenze.");
  // The revision is unchanged when the content was equal; returning here avoids journalling the
  // same state again.
  if (alt.is_object() && alt["revision"] == v["revision"]) return v;
  kopf_setzen(conn, tabelle, schluessel, v);
  journal::schreibe_kasse(conn, tabelle, schluessel, v);
  return v;
}

// Whether a received state is new here; refuses a broken or competing chain.
bool pruefe_revision(db::Connection& conn, const std::string& tabelle, const std::string& schluessel, const Json& z) {
  if (!z.is_object() || !z.contains("geschichte") || !z["geschichte"].is_array() ||
      z["geschichte"].size() > MAX_REVISIONEN)
    throw BankKonflikt("Keine begrenzte Bankrevisionskette.");
  // Replays the chain from an empty basis. Each link must consist of exactly three members and
  // carry the revision that follows from its basis and content hash, so a link that was altered,
  // dropped or moved breaks the comparison at its place or at the next one.
  Json basis = nullptr;
  std::set<std::string> kette;
  for (const auto& glied : z["geschichte"]) {
    // The hash test has to come first: the comparison behind it reads `inhalt` as a text and would
    // throw on anything else.
    if (!glied.is_object() || !hex(feld(glied, "inhalt"), 64) ||
        glied != Json{{"basis", basis},
                      {"inhalt", glied["inhalt"]},
                      {"revision", revision_von(tabelle, schluessel, basis, glied["inhalt"].get<std::string>())}})
      throw BankKonflikt("Bankrevisionskette ist nicht basisgebunden.");
    basis = glied["revision"];
    kette.insert(basis.get<std::string>());
  }
  // The state itself is the last link: its basis is the revision of the newest history entry (null
  // without history), and its revision is recomputed from its actual content rather than taken
  // from the message.
  if (feld(z, "basis") != basis || feld(z, "revision") != Json(revision_von(tabelle, schluessel, basis, inhalt_hash(z))))
    throw BankKonflikt("Bankrevision passt nicht zum Original.");
  const Json k = gueltiger_kopf(conn, tabelle, schluessel);
  if (k.is_null()) return true;
  // The same state, or one that the own history already contains, is old news: the answer is false
  // and the caller leaves its newer head in place.
  if (k["revision"] == z["revision"]) return false;
  if (k.contains("geschichte") && k["geschichte"].is_array())
    for (const auto& glied : k["geschichte"])
      if (glied.is_object() && feld(glied, "revision") == z["revision"]) return false;
  // The own head must be one of the predecessors of the received state. With own r1, r2 a received
  // r1, r2, r4 follows on; a received r1, r3 does not contain r2, so both sides changed r1
  // independently and accepting it would silently drop one change.
  if (!kette.count(k["revision"].get<std::string>()))
    throw BankKonflikt("Konkurrierende Bankrevision braucht ausdrückliche Klärung.");
  return true;
}

bool ist_loeschung(const Json& z) { return z.is_object() && z.contains("geloescht") && z["geloescht"] == true; }

// ---- states -----------------------------------------------------------------------------

std::string auszug_schluessel(const std::string& iban, const std::string& von, const std::string& bis) {
  // The key is itself JSON text, an array of account, first day and last day. loeschung_empfangen
  // parses it back, and auszug_empfangen rebuilds it from the content to compare, so the form must
  // be the same in every place that names a statement.
  return journal::json_text(Json::array({iban, von, bis}));
}

// The state of the account row without its local id and person_id; a change of person_id alone
// therefore creates no new revision. konto_empfangen accepts `format` 1 only.
Json konto_zustand(db::Connection& conn, std::int64_t konto_id) {
  auto k = conn.query_one("SELECT * FROM konten WHERE id = ?", {konto_id});
  if (!k) throw BankKonflikt("Bankobjekt fehlt.");
  Json z = zeile_als_objekt(*k, {"id", "person_id"});
  z["format"] = 1;
  return z;
}

// Statement, document and assignment of a line are left out: paying a document with it changes
// neither its state nor its revision. The account's iban is added because the line key is iban +
// "#" + row hash and a receiver has to be able to rebuild it.
Json buchung_zustand(db::Connection& conn, std::int64_t buchung_id) {
  auto b = conn.query_one("SELECT k.iban AS iban, b.* FROM buchungen b JOIN konten k ON k.id = b.konto_id WHERE b.id = ?",
                          {buchung_id});
  if (!b) throw BankKonflikt("Bankobjekt fehlt.");
  Json z = zeile_als_objekt(*b, {"id", "konto_id", "auszug_id", "document_id", "zuordnung"});
  z["format"] = 1;
  return z;
}

// The statement with its account and member states; `abgeloest` is the one
// of the stored head (lines a balance correction replaced).
Json auszug_zustand(db::Connection& conn, std::int64_t auszug_id) {
  auto a = conn.query_one("SELECT k.iban AS konto_iban, a.* FROM auszuege a JOIN konten k ON k.id = a.konto_id "
                          "WHERE a.id = ?",
                          {auszug_id});
  if (!a) throw BankKonflikt("Bankobjekt fehlt.");
  const std::string iban = (*a)["konto_iban"].as_text();
  Json z = zeile_als_objekt(*a, {"id", "konto_id", "document_id", "konto_iban"});
  z["format"] = 1;
  // Takes the stored head, not a fresh state, so that the embedded account carries its chain and
  // the receiver can check it like one that arrived alone. A head not yet written would leave null
  // here.
  z["konto"] = kopf(conn, "bankkonto", iban);
  Json beleg = nullptr;
  // The document travels as the hash of its file, since its row id means nothing on another
  // device. A statement without a document, or whose document has no hash, gets null.
  if (!(*a)["document_id"].is_null())
    if (auto sha = conn.scalar("SELECT sha256 FROM documents WHERE id = ?", {(*a)["document_id"]}).opt_text())
      beleg = *sha;
  z["beleg"] = beleg;
  Json buchungen = Json::array();
  // Sorted by row hash and not by id: the order of the array is part of the content hash, and ids
  // depend on the order in which a device stored the lines.
  for (const auto& m : conn.query("SELECT b.zeilen_hash FROM bankauszug_mitglieder m JOIN buchungen b ON "
                                  "b.id = m.buchung_id WHERE m.auszug_id = ? ORDER BY b.zeilen_hash",
                                  {auszug_id}))
    buchungen.push_back(kopf(conn, "bankbuchung", iban + "#" + m[0].as_text()));
  // True when the membership rows are as many as the line count noted in the statement row.
  // auszug_empfangen refuses a statement for which this is not true.
  z["vollstaendig"] = static_cast<std::int64_t>(buchungen.size()) == (*a)["zeilen"].as_int();
  z["buchungen"] = std::move(buchungen);
  const Json k = gueltiger_kopf(conn, "bankauszug", auszug_schluessel(iban, z["von"].get<std::string>(),
                                                                       z["bis"].get<std::string>()));
  // Carried over from the previous state, because every state is built afresh from the rows and
  // the rows no longer know the replaced lines. After a deletion of the statement the list starts
  // empty again.
  z["abgeloest"] = k.is_object() && !ist_loeschung(k) && k.contains("abgeloest") && k["abgeloest"].is_object()
                       ? k["abgeloest"]
                       : Json::object();
  return z;
}

// The economic original of a line: its fields without purpose and row hash.
std::string wirtschaftlich(const Json& werte) {
  // Purpose and row hash are skipped together because the hash is computed from the purpose as
  // well: two readings of one line with different purpose texts differ in both and still give the
  // same text here. Both balance corrections, local and received, compare sorted lists of these
  // texts.
  Json liste = Json::array();
  for (const auto& f : BUCHUNG_FELDER)
    if (f != "zweck" && f != "zeilen_hash") liste.push_back(feld(werte, f));
  return journal::json_text(liste);
}

// Builds a line that was just read in the form buchung_zustand gives a stored one: amounts as
// cents, days as ISO text, storno as 1 or 0, absent values as null. wirtschaftlich compares the
// two as text, so a different representation would look like a different line.
Json buchungswerte(const bank::Buchung& b, const std::string& hash) {
  auto text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
  const auto saldo = db::to_cents(b.saldo_danach);
  return Json{{"buchungsdatum", bank::iso_datum(b.buchungsdatum)},
              {"valuta", b.valuta ? Json(bank::iso_datum(*b.valuta)) : Json(nullptr)},
              {"gegenpartei", text(b.gegenpartei)},
              {"zweck", text(b.zweck)},
              {"buchungstext", text(b.buchungstext)},
              {"betrag_cents", *db::to_cents(b.betrag)},
              {"waehrung", b.waehrung},
              {"saldo_danach_cents", saldo ? Json(*saldo) : Json(nullptr)},
              {"referenz", text(b.referenz)},
              {"zeilen_hash", hash},
              {"gegen_iban", text(b.gegen_iban)},
              {"storno", b.storno ? 1 : 0}};
}

// ---- finance relations of a line ----------------------------------------------------------

bool erstattung_oder_auslage(db::Connection& conn, std::int64_t buchung_id) {
  return !conn.scalar("SELECT 1 FROM erstattungsanteile WHERE buchung_id = ?1 UNION ALL SELECT 1 FROM auslagen WHERE "
                      "buchung_id = ?1 LIMIT 1",
                      {buchung_id})
              .is_null();
}

// A line can be tied to money matters in four ways: its own document, payment shares, refund
// shares, or an expense. Callers ask this before deleting a line, because the deletion would pull
// the ground from under those records.
bool traegt_relation(db::Connection& conn, std::int64_t buchung_id) {
  return !conn.scalar("SELECT 1 FROM buchungen WHERE id = ?1 AND document_id IS NOT NULL UNION ALL SELECT 1 FROM "
                      "zahlungsanteile WHERE buchung_id = ?1 LIMIT 1",
                      {buchung_id})
              .is_null() ||
         erstattung_oder_auslage(conn, buchung_id);
}

// Asks whether no other statement holds the line; it is therefore also true for a line that
// belongs to no statement at all.
bool nur_in(db::Connection& conn, std::int64_t buchung_id, std::int64_t auszug_id) {
  return conn.scalar("SELECT 1 FROM bankauszug_mitglieder WHERE buchung_id = ? AND auszug_id <> ? LIMIT 1",
                     {buchung_id, auszug_id})
      .is_null();
}

// Releases the payments of lines that leave the stock; refunds of expenses
// cannot be released this way and refuse.
void loese_lokal(db::Connection& conn, const std::vector<std::int64_t>& ids, const Loesen& loesen) {
  for (auto id : ids) {
    if (erstattung_oder_auslage(conn, id)) throw BankKonflikt("Auslagenauflösung ist noch nicht vollständig vorbereitet.");
    std::vector<std::int64_t> belege;
    // UNION drops duplicates: a document that is linked directly and also through a share is
    // released once, not twice.
    for (const auto& z : conn.query("SELECT document_id FROM buchungen WHERE id = ?1 AND document_id IS NOT NULL "
                                    "UNION SELECT document_id FROM zahlungsanteile WHERE buchung_id = ?1",
                                    {id}))
      belege.push_back(z[0].as_int());
    // Lines without payments pass even without the callback; the first line with a payment stops
    // the whole run. Releases already made for earlier lines are undone by the savepoint of
    // bank_transaktion.
    if (!belege.empty() && !loesen)
      throw BankKonflikt("Explizite Zahlungsauflösung braucht den lokalen Anwendungskontext.");
    for (auto d : belege) loesen(id, d);
  }
}

// Stores a line's deletion state (the given one, or the successor of its
// head) as head and as deletion note. Line deletions travel only inside a
// statement, so nothing is journalled here.
Json merke_buchungsloeschung(db::Connection& conn, const std::string& key, const std::optional<Json>& zustand) {
  // A received deletion is kept exactly as sent, so both devices end with the same revision.
  // Without one, the successor is built with versioniere directly, since schreibe_zustand would
  // also journal it.
  const Json z = zustand ? *zustand : versioniere(conn, "bankbuchung", key, Json{{"format", 1}, {"geloescht", true}});
  kopf_setzen(conn, "bankbuchung", key, z);
  notiz_setzen(conn, "bankbuchung", key, z);
  return z;
}

// Takes a line out of a statement: a line only this statement held goes
// (its deletion state is returned), a shared one keeps its other statements.
Json mitglied_entfernen(db::Connection& conn, std::int64_t auszug_id, std::int64_t buchung_id, const std::string& key) {
  // Has to be asked before the membership row is deleted.
  const bool allein = nur_in(conn, buchung_id, auszug_id);
  if (allein && traegt_relation(conn, buchung_id)) throw BankKonflikt("Bankkorrektur wartet auf lokale Finanzrelationen.");
  conn.execute("DELETE FROM bankauszug_mitglieder WHERE auszug_id = ? AND buchung_id = ?", {auszug_id, buchung_id});
  // auszug_id names one of possibly several statements. If it named the removed one it moves to
  // the smallest remaining: a line in statements 3 and 7 that pointed to 3 now points to 7. The
  // membership row must already be gone, or MIN would find 3 again.
  if (!allein) {
    conn.execute("UPDATE buchungen SET auszug_id = (SELECT MIN(m.auszug_id) FROM bankauszug_mitglieder m WHERE "
                 "m.buchung_id = buchungen.id) WHERE id = ? AND auszug_id = ?",
                 {buchung_id, auszug_id});
    return nullptr;
  }
  const Json z = merke_buchungsloeschung(conn, key, std::nullopt);
  conn.execute("DELETE FROM buchungen WHERE id = ?", {buchung_id});
  return z;
}

// The bank transaction: its own BEGIN IMMEDIATE or, inside an open
// transaction, the write lock taken first; always the savepoint
// finanzverbund_bank, rolled back on any error.
template <class F>
void bank_transaktion(db::Connection& conn, F&& arbeit) {
  // Inserts a row that einrichten has already created, so no data changes, but SQLite takes the
  // write lock. A transaction that began by reading thus has it before the checks below read the
  // rows they decide on.
  if (conn.in_transaction()) conn.execute("INSERT OR IGNORE INTO finanzverbund_schema (version) VALUES (1)");
  db::in_transaktion(conn, [&] {
    db::Savepoint sp(conn, "finanzverbund_bank");
    arbeit();
    sp.release();
  });
}

// ---- statement row -------------------------------------------------------------------------

struct AuszugWerte {
  std::int64_t konto_id = 0;
  std::optional<std::int64_t> document_id;
  std::string von, bis, profil;
  // Cents; empty when the statement names no such balance. An absent balance counts as a different
  // value from zero when auszug_zeile compares.
  std::optional<std::int64_t> start, ende;
  bool geprueft = false;
  std::optional<std::string> hinweis;
  std::int64_t zeilen = 0;
  std::optional<std::string> importiert;  // none: now
};

// Writes the statement row as a correction: a statement of the period that
// exists only ever becomes checked with the same lines, profile and document.
std::int64_t auszug_zeile(db::Connection& conn, const std::string& iban, const AuszugWerte& w) {
  // Local imports lift the note before they come here, and a received successor has its note
  // lifted in uebertrage, so a note still present means the period was deleted and nothing newer
  // overrides that.
  if (notiz_da(conn, "bankauszug", auszug_schluessel(iban, w.von, w.bis))) throw BankKonflikt(GELOESCHT);
  if (auto alt = conn.query_one("SELECT * FROM auszuege WHERE konto_id = ? AND von = ? AND bis = ?",
                                {w.konto_id, w.von, w.bis})) {
    const auto id = (*alt)["id"].as_int();
    const auto alt_doc = (*alt)["document_id"].opt_int();
    // The one allowed rewrite: an unchecked statement becomes a checked one. With 12 lines stored
    // unchecked and a reading of 12 lines that adds up, same profile and document, the balances
    // and the hint are replaced and the id stays. With 13 lines this branch is skipped and the
    // comparison below refuses.
    if ((*alt)["geprueft"].as_int() == 0 && w.geprueft && alt_doc == w.document_id &&
        (*alt)["zeilen"].as_int() == w.zeilen && (*alt)["profil"].as_text() == w.profil) {
      conn.execute("UPDATE auszuege SET saldo_start_cents = ?, saldo_ende_cents = ?, geprueft = 1, hinweis = ? WHERE id = ?",
                   {db::Wert(w.start), db::Wert(w.ende), db::Wert(w.hinweis), id});
      return id;
    }
    // Outside that correction the stored row must agree in balances, line count, check result and
    // profile. The hint is not compared, so a different hint alone is no conflict, and the stored
    // one stays.
    if ((*alt)["saldo_start_cents"].opt_int() != w.start || (*alt)["saldo_ende_cents"].opt_int() != w.ende ||
        (*alt)["zeilen"].as_int() != w.zeilen || ((*alt)["geprueft"].as_int() == 1) != w.geprueft ||
        (*alt)["profil"].as_text() != w.profil)
      throw BankKonflikt("Abweichender Auszug bei gleichem Zeitraum.");
    // Same statement, but from another document: the failure carries the id of the document that
    // already holds it. If just one side knows a document there is no contradiction, and the line
    // below fills in a missing one.
    if (alt_doc && w.document_id && *alt_doc != *w.document_id) throw DoppelterAuszug(*alt_doc);
    if (!alt_doc && w.document_id) conn.execute("UPDATE auszuege SET document_id = ? WHERE id = ?", {*w.document_id, id});
    return id;
  }
  conn.execute("INSERT INTO auszuege (konto_id, document_id, von, bis, profil, saldo_start_cents, saldo_ende_cents, "
               "geprueft, hinweis, zeilen, importiert) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, datetime('now')))",
               {w.konto_id, db::Wert(w.document_id), w.von, w.bis, w.profil, db::Wert(w.start), db::Wert(w.ende),
                w.geprueft ? 1 : 0, db::Wert(w.hinweis), w.zeilen, db::Wert(w.importiert)});
  return conn.last_insert_rowid();
}

// ---- receiving ---------------------------------------------------------------------------

// The checks of a line's fields, in the order of their sentences.
void pruefe_buchung(const Json& w) {
  if (!feld(w, "betrag_cents").is_number_integer() || !feld(w, "storno").is_number_integer() ||
      (feld(w, "storno") != 0 && feld(w, "storno") != 1))
    throw BankKonflikt("Keine Originalcent oder kein Stornokennzeichen.");
  // The test before this one only asks for an integer of some size; here the value must also fit
  // the signed column. The order keeps the two sentences apart: a text is no amount at all, a
  // number that is too large is one out of range.
  if (!ganz(w["betrag_cents"])) throw BankKonflikt("Bankbetrag liegt außerhalb der Originalcent-Grenze.");
  const Json saldo = feld(w, "saldo_danach_cents");
  if (!saldo.is_null() && !saldo.is_number_integer()) throw BankKonflikt("Kein Originalsaldo.");
  if (!saldo.is_null() && !ganz(saldo)) throw BankKonflikt("Saldo liegt außerhalb der Originalcent-Grenze.");
  if (!drei_grosse(feld(w, "waehrung"))) throw BankKonflikt("Keine Währung.");
  if (!hex(feld(w, "zeilen_hash"), 32)) throw BankKonflikt("Keine Zeilenprüfsumme.");
  // The days must be valid here because als_buchung reads them again without asking, and because
  // auszug_empfangen compares them as text with the limits of the period.
  if (!iso(feld(w, "buchungsdatum")) || !(feld(w, "valuta").is_null() || iso(w["valuta"])))
    throw std::invalid_argument("bank line without valid dates");
  for (const char* t : {"gegenpartei", "zweck", "buchungstext", "referenz", "gegen_iban"})
    if (!feld(w, t).is_null() && !w[t].is_string()) throw BankKonflikt("Kein Originaltext.");
}

// Fills the fields that enter the row hash and leaves the others at their defaults; the result
// serves to recompute the hash and not to store a line. The line must have passed pruefe_buchung,
// since the day is read without a further check.
bank::Buchung als_buchung(const Json& w) {
  bank::Buchung b;
  b.buchungsdatum = *bank::iso_datum_lesen(w["buchungsdatum"].get<std::string>());
  b.betrag = util::Decimal::from_cents(w["betrag_cents"].get<std::int64_t>());
  if (w["gegenpartei"].is_string()) b.gegenpartei = w["gegenpartei"].get<std::string>();
  if (w["zweck"].is_string()) b.zweck = w["zweck"].get<std::string>();
  if (!feld(w, "saldo_danach_cents").is_null())
    b.saldo_danach = util::Decimal::from_cents(w["saldo_danach_cents"].get<std::int64_t>());
  return b;
}

// Whether the row hash is the one this program gives the line's date,
// amount, counterparty, purpose and balance in the account: the first of its
// kind in a statement, or a later equal line with its occurrence number.
bool pruefsumme_passt(const Json& w, const std::string& iban, std::size_t hoechstens) {
  const bank::Buchung b = als_buchung(w);
  const auto& soll = w["zeilen_hash"].get_ref<const std::string&>();
  // Tries the occurrence numbers 1 to `hoechstens`. Where a statement contains two equal lines, 1
  // and 2 are tried and both hashes pass; a hash made with number 3 does not. At least number 1 is
  // tried, even for a limit of 0.
  for (std::size_t n = 1; n <= std::max<std::size_t>(hoechstens, 1); ++n)
    if (b.hash(iban, n) == soll) return true;
  return false;
}

// Inserts a received line into the account (and the statement, when given);
// an existing line with the same row hash must be the same original.
// Returns (id, new).
std::pair<std::int64_t, bool> buchung_einfuegen(db::Connection& conn, std::int64_t konto_id, const std::string& iban,
                                                std::optional<std::int64_t> auszug_id, const Json& w,
                                                std::size_t vorkommen) {
  pruefe_buchung(w);
  // The notes of the account and of the line are checked separately: a line of a deleted account
  // must not return even if the line itself has no note.
  if (notiz_da(conn, "bankkonto", iban)) throw BankKonflikt(GELOESCHT);
  if (!pruefsumme_passt(w, iban, vorkommen)) throw BankKonflikt("Prüfsumme passt nicht zum Bankoriginal.");
  const std::string hash = w["zeilen_hash"].get<std::string>();
  if (notiz_da(conn, "bankbuchung", iban + "#" + hash)) throw BankKonflikt(GELOESCHT);
  std::int64_t id = 0;
  bool neu = false;
  // Row hash and account identify the line. The hash covers only some fields, so the others, such
  // as reference or value date, are compared as well and a difference refuses the line instead of
  // overwriting it.
  if (auto alt = conn.query_one("SELECT * FROM buchungen WHERE konto_id = ? AND zeilen_hash = ?", {konto_id, hash})) {
    const Json a = zeile_als_objekt(*alt);
    for (const auto& f : BUCHUNG_FELDER)
      if (feld(a, f) != feld(w, f)) throw BankKonflikt("Abweichendes Bankoriginal bei gleicher Prüfsumme.");
    id = (*alt)["id"].as_int();
    // The first statement stays in auszug_id; further ones are recorded only as membership rows. A
    // line that arrived alone has no statement yet and gets its first one here.
    if (auszug_id && (*alt)["auszug_id"].is_null())
      conn.execute("UPDATE buchungen SET auszug_id = ? WHERE id = ?", {*auszug_id, id});
  } else {
    conn.execute("INSERT INTO buchungen (konto_id, auszug_id, buchungsdatum, valuta, gegenpartei, zweck, buchungstext, "
                 "betrag_cents, waehrung, saldo_danach_cents, referenz, zeilen_hash, gegen_iban, storno) VALUES "
                 "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {konto_id, db::Wert(auszug_id), spalte(w["buchungsdatum"]), spalte(feld(w, "valuta")),
                  spalte(feld(w, "gegenpartei")), spalte(feld(w, "zweck")), spalte(feld(w, "buchungstext")),
                  spalte(w["betrag_cents"]), spalte(w["waehrung"]), spalte(feld(w, "saldo_danach_cents")),
                  spalte(feld(w, "referenz")), hash, spalte(feld(w, "gegen_iban")), spalte(w["storno"])});
    id = conn.last_insert_rowid();
    neu = true;
  }
  // Repeating the same statement must not fail on a membership that already exists. A line
  // received without a statement gets no membership row.
  if (auszug_id)
    conn.execute("INSERT OR IGNORE INTO bankauszug_mitglieder (auszug_id, buchung_id) VALUES (?, ?)", {*auszug_id, id});
  return {id, neu};
}

// Receives an account: inserted when new; an existing one must be the same
// in every field but its creation time (receiving never changes an account).
std::int64_t konto_empfangen(db::Connection& conn, const Json& w) {
  if (feld(w, "format") != 1 || !feld(w, "iban").is_string() || w["iban"].get<std::string>().empty())
    throw BankKonflikt("Unbekanntes Bankformat oder keine Kontoidentität.");
  const std::string iban = w["iban"].get<std::string>();
  // The iban is the key of the account across devices. A spelling that differs from its normalised
  // form would miss the existing row and create the same account a second time.
  if (db::konto_iban_norm(iban) != iban) throw BankKonflikt("Kontoidentität ist nicht normalisiert.");
  if (!feld(w, "art").is_string() || !KONTOARTEN.count(w["art"].get<std::string>()) ||
      !feld(w, "aktiv").is_number_integer() || (w["aktiv"] != 0 && w["aktiv"] != 1))
    throw BankKonflikt("Keine Kontoart.");
  if (!drei_grosse(feld(w, "waehrung"))) throw BankKonflikt("Keine Kontowährung.");
  for (const auto& f : KONTO_FELDER)
    if (f != "iban" && f != "art" && f != "aktiv" && f != "waehrung" && !feld(w, f).is_null() && !w[f].is_string())
      throw BankKonflikt("Keine Kontometadaten.");
  for (const char* f : {"bank", "bezeichnung", "angelegt"})
    if (!feld(w, f).is_string()) throw BankKonflikt("Fehlende Kontometadaten.");
  if (notiz_da(conn, "bankkonto", iban)) throw BankKonflikt(GELOESCHT);
  if (auto k = conn.query_one("SELECT * FROM konten WHERE iban = ?", {iban})) {
    const Json a = zeile_als_objekt(*k);
    // `angelegt` is left out because the same account can have been created on two devices at
    // different times. A difference in another field, such as the name, refuses the state, so it
    // waits instead of overwriting local settings.
    for (const auto& f : KONTO_FELDER)
      if (f != "angelegt" && feld(a, f) != feld(w, f))
        throw BankKonflikt("Abweichende Kontometadaten brauchen eine Klärung.");
    return (*k)["id"].as_int();
  }
  std::vector<db::Wert> werte;
  for (const auto& f : KONTO_FELDER) werte.push_back(spalte(feld(w, f)));
  conn.execute("INSERT INTO konten (iban, bic, bank, bezeichnung, art, inhaber, waehrung, profil, aktiv, notiz, "
               "csv_spalten, angelegt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               werte);
  return conn.last_insert_rowid();
}

// Takes a whole statement in one go. It first checks the manifest on its own, without writing,
// then takes over the account, applies a balance correction to a statement already here, removes
// replaced lines, writes the statement row and at last the lines. Each part with its own chain is
// checked against its own head. A failure at any step is left to uebertrage, whose savepoint
// undoes the parts already written; the statement's own head is stored there as well.
void auszug_empfangen(db::Connection& conn, const std::string& schluessel, const Json& w) {
  if (feld(w, "format") != 1 || feld(w, "vollstaendig") != true) throw BankKonflikt("Unvollständiger alter Auszugsbestand.");
  // ISO days have a fixed width with the year first, so comparing them as text orders them by
  // time.
  if (!iso(feld(w, "von")) || !iso(feld(w, "bis")) || w["von"].get<std::string>() > w["bis"].get<std::string>() ||
      !feld(w, "zeilen").is_number_integer() || w["zeilen"].get<std::int64_t>() < 0 ||
      w["zeilen"].get<std::int64_t>() > static_cast<std::int64_t>(bank::MAX_BUCHUNGEN))
    throw BankKonflikt("Kein begrenzter Auszugszeitraum.");
  const std::string von = w["von"].get<std::string>(), bis = w["bis"].get<std::string>();
  const auto zeilen = w["zeilen"].get<std::int64_t>();
  if (!feld(w, "geprueft").is_number_integer() || (w["geprueft"] != 0 && w["geprueft"] != 1))
    throw BankKonflikt("Kein Prüfzustand.");
  for (const char* s : {"saldo_start_cents", "saldo_ende_cents"})
    if (!feld(w, s).is_null() && !ganz(w[s])) throw BankKonflikt("Kein Originalsaldo.");
  const Json konto = feld(w, "konto");
  // The key is rebuilt from the content, so a statement cannot be filed under the period or
  // account of another one.
  if (!konto.is_object() || !feld(konto, "iban").is_string() ||
      schluessel != auszug_schluessel(konto["iban"].get<std::string>(), von, bis))
    throw BankKonflikt("Abweichende Auszugsidentität.");
  if (notiz_da(conn, "bankauszug", schluessel)) throw BankKonflikt(GELOESCHT);
  const std::string iban = konto["iban"].get<std::string>();
  const Json zeilen_liste = feld(w, "buchungen");
  if (!zeilen_liste.is_array() || static_cast<std::int64_t>(zeilen_liste.size()) != zeilen)
    throw BankKonflikt("Manifest ist nicht vollständig.");
  std::set<std::string> hashes;
  for (const auto& z : zeilen_liste) {
    // A hash that is no text is still entered, as its JSON text, so that the duplicate check does
    // not throw; pruefe_buchung refuses such a line afterwards with its proper reason.
    const Json h = z.is_object() ? feld(z, "zeilen_hash") : Json(nullptr);
    if (!hashes.insert(h.is_string() ? h.get<std::string>() : h.dump()).second) throw BankKonflikt("Doppelte Manifestzeile.");
  }
  const bool geprueft = w["geprueft"] == 1;
  // Wider than 64 bits, because a sum of many amounts that each fit 64 bits can exceed them; the
  // balance check below would otherwise run on an overflowed value.
  __int128 summe = 0;
  for (const auto& z : zeilen_liste) {
    if (feld(z, "format") != 1 || feld(z, "iban") != iban) throw BankKonflikt("Buchung gehört zu einem anderen Konto.");
    pruefe_buchung(z);
    const auto tag = z["buchungsdatum"].get<std::string>();
    if (tag < von || tag > bis) throw BankKonflikt("Bankbuchung liegt außerhalb des Auszugszeitraums.");
    summe += z["betrag_cents"].get<std::int64_t>();
  }
  // Only a statement that claims to be checked has to prove it. It needs both balances and one
  // currency, the account's, because cents of different currencies cannot be added.
  if (geprueft) {
    if (feld(w, "saldo_start_cents").is_null() || feld(w, "saldo_ende_cents").is_null())
      throw BankKonflikt("Geprüfter Auszug ohne Salden.");
    for (const auto& z : zeilen_liste)
      if (z["waehrung"] != feld(konto, "waehrung")) throw BankKonflikt("Saldokette mit verschiedenen Währungen.");
    const auto start = w["saldo_start_cents"].get<std::int64_t>(), ende = w["saldo_ende_cents"].get<std::int64_t>();
    // Start plus movements minus end may be off by up to two cents. Start 10000, sum -2500 and end
    // 7499 leave 1 and pass; end 7497 leaves 3 and is refused.
    const __int128 rest = static_cast<__int128>(start) + summe - ende;
    if (rest > 2 || rest < -2) throw BankKonflikt("Geprüfte Saldokette geht nicht auf.");
  }
  std::optional<std::int64_t> beleg;
  // Looked up by file hash among the active documents; if several carry the same hash, the
  // smallest id is taken so that the choice is repeatable.
  if (!feld(w, "beleg").is_null()) {
    // the statement waits until its document has arrived
    auto d = conn.scalar("SELECT id FROM dok_aktiv WHERE sha256 = ? ORDER BY id LIMIT 1", {w["beleg"].get<std::string>()});
    if (d.is_null()) throw BankKonflikt("Bankbeleg fehlt.");
    beleg = d.as_int();
  }
  // A newer account state lifts the deletion note first, since konto_empfangen refuses while it
  // stands. An already known state lifts nothing: if the account was deleted here later, the old
  // state inside a late statement does not bring it back. konto_empfangen runs in both cases
  // because the id is needed.
  const bool konto_neu = pruefe_revision(conn, "bankkonto", iban, konto);
  if (konto_neu) notiz_weg(conn, "bankkonto", iban);
  const auto konto_id = konto_empfangen(conn, konto);
  if (konto_neu) kopf_setzen(conn, "bankkonto", iban, konto);

  // equal lines of one statement carry occurrence numbers up to their count
  std::map<std::string, std::size_t> gleiche;
  // Counts equal lines under the hash they share without an occurrence number. Three equal lines
  // give the count 3, and pruefsumme_passt then accepts the numbers 1 to 3 for them.
  for (const auto& z : zeilen_liste) ++gleiche[als_buchung(z).hash(iban)];

  auto lokal = conn.query_one("SELECT id, geprueft FROM auszuege WHERE konto_id = ? AND von = ? AND bis = ?",
                              {konto_id, von, bis});
  if (lokal) {
    const auto lokal_id = (*lokal)[0].as_int();
    Json jetzt = auszug_zustand(conn, lokal_id);
    std::vector<std::pair<std::int64_t, std::string>> mitglieder;
    for (const auto& m : conn.query("SELECT b.id, b.zeilen_hash FROM bankauszug_mitglieder m JOIN buchungen b ON "
                                    "b.id = m.buchung_id WHERE m.auszug_id = ?",
                                    {lokal_id}))
      mitglieder.emplace_back(m[0].as_int(), m[1].as_text());
    // If the content would change while a local line of this statement is tied to a payment or an
    // expense, the whole statement waits. Equal content changes nothing, so relations do not
    // matter then.
    if (inhalt_hash(jetzt) != inhalt_hash(w))
      for (const auto& [id, _] : mitglieder)
        if (traegt_relation(conn, id)) throw BankKonflikt("Auszugskorrektur wartet auf lokale Finanzrelationen.");
    // The received side of the balance correction: the local reading did not add up, the new one
    // does. Sorting makes the comparison independent of order but keeps repetitions, so both must
    // have the same lines equally often.
    if ((*lokal)[1].as_int() == 0 && geprueft) {
      std::vector<std::string> alt, neu;
      for (const auto& [id, _] : mitglieder) alt.push_back(wirtschaftlich(buchung_zustand(conn, id)));
      for (const auto& z : zeilen_liste) neu.push_back(wirtschaftlich(z));
      std::sort(alt.begin(), alt.end());
      std::sort(neu.begin(), neu.end());
      if (alt != neu) throw BankKonflikt("Saldokorrektur enthält andere wirtschaftliche Bankoriginale.");
      // Removes the lines whose hash the new reading no longer contains. This writes a local
      // deletion state; when both devices stood on the same line head it gets the same revision as
      // the partner's entry in `abgeloest`, which is then recognised below as already known.
      for (const auto& [id, hash] : mitglieder)
        if (!hashes.count(hash)) mitglied_entfernen(conn, lokal_id, id, iban + "#" + hash);
    }
  }

  const Json abgeloest = w.contains("abgeloest") ? w["abgeloest"] : Json::object();
  if (!abgeloest.is_object() || abgeloest.size() > bank::MAX_BUCHUNGEN)
    throw BankKonflikt("Keine begrenzten abgelösten Bankrevisionen.");
  // A replaced line must belong to this account, must not be listed among the current lines and
  // must come as a deletion. Otherwise one manifest could keep and delete the same line.
  for (const auto& [key, z] : abgeloest.items()) {
    const auto raute = key.rfind('#');
    if (raute == std::string::npos || key.substr(0, raute) != iban || !hex(Json(key.substr(raute + 1)), 32) ||
        hashes.count(key.substr(raute + 1)) || !z.is_object() || feld(z, "format") != 1 || !ist_loeschung(z))
      throw BankKonflikt("Keine ausdrücklich abgelöste Bankbuchung.");
    if (!pruefe_revision(conn, "bankbuchung", key, z)) continue;
    // The line can still be here although this statement does not hold it. It is deleted only when
    // no relation and no membership is left; otherwise the statement waits.
    if (auto b = conn.query_one("SELECT id FROM buchungen WHERE konto_id = ? AND zeilen_hash = ?",
                                {konto_id, key.substr(raute + 1)})) {
      const auto id = (*b)[0].as_int();
      if (traegt_relation(conn, id) ||
          !conn.scalar("SELECT 1 FROM bankauszug_mitglieder WHERE buchung_id = ? LIMIT 1", {id}).is_null())
        throw BankKonflikt("Abgelöste Bankzeile hat weitere lokale Beziehungen.");
      conn.execute("DELETE FROM buchungen WHERE id = ?", {id});
    }
    merke_buchungsloeschung(conn, key, z);
  }

  AuszugWerte a;
  a.konto_id = konto_id;
  a.document_id = beleg;
  a.von = von;
  a.bis = bis;
  a.profil = feld(w, "profil").is_string() ? w["profil"].get<std::string>() : "";
  a.start = feld(w, "saldo_start_cents").is_null() ? std::nullopt : std::optional(w["saldo_start_cents"].get<std::int64_t>());
  a.ende = feld(w, "saldo_ende_cents").is_null() ? std::nullopt : std::optional(w["saldo_ende_cents"].get<std::int64_t>());
  a.geprueft = geprueft;
  if (feld(w, "hinweis").is_string()) a.hinweis = w["hinweis"].get<std::string>();
  a.zeilen = zeilen;
  // Keeps the import time of the sending device for a new row. For a statement already stored here
  // auszug_zeile does not touch the time.
  if (feld(w, "importiert").is_string()) a.importiert = w["importiert"].get<std::string>();
  const auto auszug_id = auszug_zeile(conn, iban, a);

  // Catches local members that the manifest does not know. The opposite case, manifest lines
  // missing here, is no error, because the loop below adds them; after it both sets are equal.
  for (const auto& m : conn.query("SELECT b.zeilen_hash FROM bankauszug_mitglieder m JOIN buchungen b ON b.id = "
                                  "m.buchung_id WHERE m.auszug_id = ?",
                                  {auszug_id}))
    if (!hashes.count(m[0].as_text())) throw BankKonflikt("Abweichende Auszugsmitgliedschaften.");

  for (const auto& z : zeilen_liste) {
    const std::string key = iban + "#" + z["zeilen_hash"].get<std::string>();
    // False means the own chain already contains this line state. If the own head is a deletion,
    // the manifest is older than that deletion: with own r1, r2 (deleted), a manifest bringing r1
    // would revive the line and is refused.
    const bool neu = pruefe_revision(conn, "bankbuchung", key, z);
    if (!neu && ist_loeschung(kopf(conn, "bankbuchung", key)))
      throw BankKonflikt("Manifest enthält eine überholte gelöschte Bankzeile.");
    // The note has to go before the line is inserted, since buchung_einfuegen refuses while it
    // stands; the head follows afterwards, as the state received, so that both devices hold the
    // same revision.
    if (neu) notiz_weg(conn, "bankbuchung", key);
    buchung_einfuegen(conn, konto_id, iban, auszug_id, z, gleiche[als_buchung(z).hash(iban)]);
    if (neu) kopf_setzen(conn, "bankbuchung", key, z);
  }
}

// Applies a deletion of another device; its lines come with their deletion states.
void loeschung_empfangen(db::Connection& conn, const std::string& tabelle, const std::string& schluessel, const Json& w) {
  if (feld(w, "format") != 1 || !ist_loeschung(w)) throw BankKonflikt("Keine ausdrückliche Banklöschung.");
  if (w.contains("finanzrelationen")) {
    // the payments resolved with a removal arrive with it and are taken over
    // first; when one of them cannot be, the whole deletion waits
    if (tabelle != "bankauszug" || !finanzrelationen::bereit(conn) || !w["finanzrelationen"].is_array())
      throw BankKonflikt("Bankrelationspaket braucht den gemeinsamen Finanzempfang.");
    // Turns the failure of the finance relations into the one used throughout these functions,
    // keeping its message.
    try {
      finanzrelationen::bankpaket_empfangen(conn, w["finanzrelationen"]);
    } catch (const finanzrelationen::Relationskonflikt& e) {
      throw BankKonflikt(e.what());
    }
  }
  // An account unknown here is no error: nothing is deleted, but the note at the end is still
  // written, so that an older state arriving later finds it. An existing account must be free of
  // lines, statements and expense references, because the deletion does not take them along.
  if (tabelle == "bankkonto") {
    if (auto k = conn.query_one("SELECT id FROM konten WHERE iban = ?", {schluessel})) {
      const auto id = (*k)[0].as_int();
      if (!conn.scalar("SELECT 1 FROM buchungen WHERE konto_id = ?1 UNION ALL SELECT 1 FROM auszuege WHERE konto_id = ?1 "
                       "LIMIT 1",
                       {id})
               .is_null())
        throw BankKonflikt("Vor Kontolöschung Bankauszüge und Bankzeilen ausdrücklich entfernen.");
      if (!conn.scalar("SELECT 1 FROM auslagen WHERE erstattungskonto_id = ? LIMIT 1", {id}).is_null())
        throw BankKonflikt("Konto trägt Auslagenreferenzen.");
      conn.execute("DELETE FROM konten WHERE id = ?", {id});
    }
  } else if (tabelle == "bankauszug") {
    const Json k = util::loads(schluessel);
    if (!k.is_array() || k.size() != 3 || !k[0].is_string() || !k[1].is_string() || !k[2].is_string())
      throw BankKonflikt("Abweichende Auszugsidentität.");
    const std::string iban = k[0].get<std::string>();
    const Json liste = feld(w, "buchungen"), revisionen = feld(w, "buchungsrevisionen");
    if (!liste.is_array() || liste.size() > bank::MAX_BUCHUNGEN) throw BankKonflikt("Kein begrenztes Löschmanifest.");
    std::set<std::string> keys;
    for (const auto& b : liste)
      if (!b.is_string() || !keys.insert(b.get<std::string>()).second) throw BankKonflikt("Kein begrenztes Löschmanifest.");
    // Equal size together with the loop below proves that both name exactly the same lines: no
    // line without its deletion state and no state without its line.
    if (!revisionen.is_object() || revisionen.size() != keys.size())
      throw BankKonflikt("Löschmanifest ohne vollständige Buchungsrevisionen.");
    for (const auto& key : keys)
      if (!revisionen.contains(key)) throw BankKonflikt("Löschmanifest ohne vollständige Buchungsrevisionen.");
    const auto konto = conn.query_one("SELECT id FROM konten WHERE iban = ?", {iban});
    const auto auszug =
        konto ? conn.query_one("SELECT id FROM auszuege WHERE konto_id = ? AND von = ? AND bis = ?",
                               {(*konto)[0], k[1].get<std::string>(), k[2].get<std::string>()})
              : std::nullopt;
    std::map<std::string, std::int64_t> lokal;
    for (const auto& key : keys) {
      const auto raute = key.rfind('#');
      if (raute == std::string::npos || key.substr(0, raute) != iban || !hex(Json(key.substr(raute + 1)), 32))
        throw BankKonflikt("Abweichende Buchungsidentität im Löschmanifest.");
      const Json& r = revisionen[key];
      if (!r.is_object() || !ist_loeschung(r) || feld(r, "format") != 1) throw BankKonflikt("Keine Buchungslöschrevision.");
      // A state already known here is acceptable only if it is the current head, as when the same
      // deletion arrives again. If the own chain has gone beyond it, for example because the line
      // was imported anew, the deletion is out of date and must not remove the line.
      if (!pruefe_revision(conn, "bankbuchung", key, r) && kopf(conn, "bankbuchung", key) != r)
        throw BankKonflikt("Löschmanifest trifft eine spätere Bankbuchung.");
      // Without the account there are no rows to delete, but the chains of the lines have been
      // checked and their deletions are still recorded below.
      if (!konto) continue;
      auto b = conn.query_one("SELECT id FROM buchungen WHERE konto_id = ? AND zeilen_hash = ?",
                              {(*konto)[0], key.substr(raute + 1)});
      if (!b) continue;
      const auto id = (*b)[0].as_int();
      // IS NOT also works with null. With a local statement it finds memberships in other
      // statements; without one the comparison becomes IS NOT NULL and finds every membership.
      // Either way a line that another statement here still needs is not deleted.
      if (!conn.scalar("SELECT 1 FROM bankauszug_mitglieder WHERE buchung_id = ? AND auszug_id IS NOT ? LIMIT 1",
                       {id, auszug ? db::Wert((*auszug)[0].as_int()) : db::Wert()})
               .is_null())
        throw BankKonflikt("Partner hat weitere Auszugsmitgliedschaften.");
      lokal[key] = id;
    }
    if (auszug) {
      const auto auszug_id = (*auszug)[0].as_int();
      std::vector<std::pair<std::int64_t, std::string>> allein;
      for (const auto& m : conn.query("SELECT b.id, b.zeilen_hash FROM bankauszug_mitglieder m JOIN buchungen b ON "
                                      "b.id = m.buchung_id WHERE m.auszug_id = ?",
                                      {auszug_id}))
        if (nur_in(conn, m[0].as_int(), auszug_id)) allein.emplace_back(m[0].as_int(), m[1].as_text());
      // All lines are checked before the first one is deleted.
      for (const auto& [id, _] : allein)
        if (traegt_relation(conn, id)) throw BankKonflikt("Zahlungs-/Auslagenrelationen sind noch nicht gemeinsam übertragbar.");
      conn.execute("DELETE FROM bankauszug_mitglieder WHERE auszug_id = ?", {auszug_id});
      for (const auto& [id, hash] : allein) {
        // A line that only this device has in the statement is missing from the partner's list, so
        // it gets a deletion state built here. The listed lines get the partner's states after the
        // branches.
        if (!keys.count(iban + "#" + hash)) merke_buchungsloeschung(conn, iban + "#" + hash, std::nullopt);
        conn.execute("DELETE FROM buchungen WHERE id = ?", {id});
      }
      // The memberships of this statement are already deleted, so the shared lines that pointed to
      // it move to their smallest remaining statement. This has to happen before the statement row
      // goes.
      conn.execute("UPDATE buchungen SET auszug_id = (SELECT MIN(m.auszug_id) FROM bankauszug_mitglieder m WHERE "
                   "m.buchung_id = buchungen.id) WHERE auszug_id = ?",
                   {auszug_id});
      conn.execute("DELETE FROM auszuege WHERE id = ?", {auszug_id});
    } else {
      // The statement is not here, but lines of it may have arrived on their own; they go as well,
      // provided nothing is tied to them.
      for (const auto& [_, id] : lokal) {
        if (traegt_relation(conn, id)) throw BankKonflikt("Bankbuchung trägt Finanzrelationen.");
        conn.execute("DELETE FROM buchungen WHERE id = ?", {id});
      }
    }
    // Recorded for every listed line, including those that never existed here, so that an older
    // state of the line arriving later meets a note and a newer head.
    for (const auto& key : keys) merke_buchungsloeschung(conn, key, revisionen[key]);
  } else {
    throw BankKonflikt("Bankbuchungen werden nur mit ihrem Auszugsbestand entfernt.");
  }
  notiz_setzen(conn, tabelle, schluessel, w);
}

// SQLite's running count of rows changed on this connection. Callers compare two readings; a
// single value says nothing.
std::int64_t aenderungen(db::Connection& conn) { return conn.scalar("SELECT total_changes()").as_int(); }

// ---- schema step ---------------------------------------------------------------------------

void einrichten(db::Connection& conn) {
  // The script can run again over a half-prepared database: tables are created only if missing and
  // rows inserted only if absent. Memberships start from the one statement each line already names
  // in auszug_id.
  db::skript(conn, R"SQL(
CREATE TABLE IF NOT EXISTS finanzverbund_schema (version INTEGER PRIMARY KEY);
INSERT OR IGNORE INTO finanzverbund_schema (version) VALUES (1);
CREATE TABLE IF NOT EXISTS bankauszug_mitglieder (
  auszug_id INTEGER NOT NULL REFERENCES auszuege(id) ON DELETE CASCADE,
  buchung_id INTEGER NOT NULL REFERENCES buchungen(id) ON DELETE CASCADE,
  PRIMARY KEY (auszug_id, buchung_id)
);
CREATE INDEX IF NOT EXISTS bankmitglied_buchung ON bankauszug_mitglieder(buchung_id);
CREATE TABLE IF NOT EXISTS bankverbund_geloescht (
  tabelle TEXT NOT NULL,
  schluessel TEXT NOT NULL,
  wert_json TEXT NOT NULL,
  PRIMARY KEY (tabelle, schluessel)
);
INSERT OR IGNORE INTO bankauszug_mitglieder (auszug_id, buchung_id)
  SELECT auszug_id, id FROM buchungen WHERE auszug_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS bankverbund_revisionen (
  tabelle TEXT NOT NULL,
  schluessel TEXT NOT NULL,
  wert_json TEXT NOT NULL,
  PRIMARY KEY (tabelle, schluessel)
);
)SQL");
  // Deletions noted before there were revisions get heads too, so that their chains exist before
  // the states of the living objects are written.
  for (const auto& g : conn.query("SELECT tabelle, schluessel, wert_json FROM bankverbund_geloescht"))
    kopf_setzen(conn, g[0].as_text(), g[1].as_text(),
                versioniere(conn, g[0].as_text(), g[1].as_text(), util::loads(g[2].as_text())));
  // the first states are the ones every later write versions on, so that
  // another device can follow them
  for (const auto& k : conn.query("SELECT id, iban FROM konten ORDER BY id"))
    schreibe_zustand(conn, "bankkonto", k[1].as_text(), konto_zustand(conn, k[0].as_int()));
  // The order accounts, lines, statements is required: auszug_zustand embeds the stored heads of
  // the other two and would otherwise put null in their place.
  for (const auto& b : conn.query(
           "SELECT b.id, k.iban, b.zeilen_hash FROM buchungen b JOIN konten k ON k.id = b.konto_id ORDER BY b.id"))
    schreibe_zustand(conn, "bankbuchung", b[1].as_text() + "#" + b[2].as_text(), buchung_zustand(conn, b[0].as_int()));
  for (const auto& a : conn.query(
           "SELECT a.id, k.iban, a.von, a.bis FROM auszuege a JOIN konten k ON k.id = a.konto_id ORDER BY a.id"))
    schreibe_zustand(conn, "bankauszug", auszug_schluessel(a[1].as_text(), a[2].as_text(), a[3].as_text()),
                     auszug_zustand(conn, a[0].as_int()));
  // Version 1 only says that the tables exist; version 2 is entered last and says that the first
  // states are written as well. bereit asks for version 2, so a stock without heads does not count
  // as ready.
  conn.execute("INSERT OR IGNORE INTO finanzverbund_schema (version) VALUES (2)");
}

}  // namespace

bool bereit(db::Connection& conn) {
  if (!conn.table_exists("finanzverbund_schema")) return false;
  return !conn.scalar("SELECT 1 FROM finanzverbund_schema WHERE version = 2").is_null();
}

void migration(db::Connection& conn) {
  if (bereit(conn)) return;
  db::in_transaktion(conn, [&] {
    db::Savepoint sp(conn, "finanzverbund_migration");
    einrichten(conn);
    sp.release();
  });
}

// Returns the stored text as it is, including old heads without a revision and deletion states.
// Code that builds on the chain goes through gueltiger_kopf instead.
Json kopf(db::Connection& conn, const std::string& tabelle, const std::string& schluessel) {
  auto t = conn.scalar("SELECT wert_json FROM bankverbund_revisionen WHERE tabelle = ? AND schluessel = ?",
                       {tabelle, schluessel})
               .opt_text();
  if (!t) return nullptr;
  return util::loads(*t);
}

// Stores a statement that was read locally. hashes[i] must belong to a.buchungen[i]; here only
// their number and uniqueness are checked. What can be judged without the database is refused
// before the transaction. Inside it come a possible balance correction, the statement row, the
// lines with their states, and last the statement state that embeds them. The result counts new
// and already known lines and lists the ids of the new ones.
ImportZahlen import_schreiben(db::Connection& conn, const bank::Auszug& a, const db::Zeile& konto,
                              std::optional<std::int64_t> document_id, const std::vector<std::string>& hashes,
                              const Loesen& loesen) {
  const auto zeitraum = a.zeitraum();
  if (!zeitraum || a.buchungen.size() > bank::MAX_BUCHUNGEN || hashes.size() != a.buchungen.size())
    throw BankKonflikt("Kein begrenzter Auszug mit Zeitraum.");
  if (zeitraum->first > zeitraum->second) throw BankKonflikt("Bankbuchung liegt außerhalb des Auszugszeitraums.");
  for (const auto& b : a.buchungen)
    if (b.buchungsdatum < zeitraum->first || b.buchungsdatum > zeitraum->second)
      throw BankKonflikt("Bankbuchung liegt außerhalb des Auszugszeitraums.");
  const std::string waehrung = konto["waehrung"].as_text();
  // Decides whether the statement is stored as checked. One that does not add up is still stored,
  // with `geprueft` 0, and may be replaced later by a reading that does.
  const bool geprueft = a.saldo_geht_auf(util::Decimal::from_parts(2, 2));
  if (geprueft)
    for (const auto& b : a.buchungen)
      if (b.waehrung != waehrung) throw BankKonflikt("Geprüfte Saldokette mit verschiedenen Währungen.");
  const std::set<std::string> neue_hashes(hashes.begin(), hashes.end());
  // Equal lines within a statement must already differ in their hash through the occurrence
  // number; otherwise the second would be taken for the first and be missing from the stock.
  if (neue_hashes.size() != hashes.size()) throw BankKonflikt("Mehrdeutige doppelte Bankzeile im selben Auszug.");

  const std::int64_t konto_id = konto["id"].as_int();
  const std::string iban = konto["iban"].as_text();
  AuszugWerte w;
  w.konto_id = konto_id;
  w.document_id = document_id;
  w.von = bank::iso_datum(zeitraum->first);
  w.bis = bank::iso_datum(zeitraum->second);
  w.profil = a.profil;
  w.start = db::to_cents(a.saldo_start);
  w.ende = db::to_cents(a.saldo_ende);
  w.geprueft = geprueft;
  for (const auto& h : a.hinweise) w.hinweis = w.hinweis ? *w.hinweis + " · " + h : h;
  w.zeilen = static_cast<std::int64_t>(a.buchungen.size());
  const std::string schluessel = auszug_schluessel(iban, w.von, w.bis);

  ImportZahlen out;
  bank_transaktion(conn, [&] {
    Json abgeloest = Json::object();
    // Balance correction: the statement read before did not add up, this
    // reading does; the same economic lines may differ in their purpose
    // text, and those lines are replaced.
    auto alt = conn.query_one("SELECT id, geprueft FROM auszuege WHERE konto_id = ? AND von = ? AND bis = ?",
                              {konto_id, w.von, w.bis});
    if (alt && (*alt)[1].as_int() == 0 && geprueft) {
      const auto alt_id = (*alt)[0].as_int();
      std::vector<std::pair<std::int64_t, std::string>> mitglieder;
      std::vector<std::string> vorher, nachher;
      for (const auto& m : conn.query("SELECT b.id, b.zeilen_hash FROM bankauszug_mitglieder m JOIN buchungen b ON "
                                      "b.id = m.buchung_id WHERE m.auszug_id = ? ORDER BY b.id",
                                      {alt_id})) {
        mitglieder.emplace_back(m[0].as_int(), m[1].as_text());
        vorher.push_back(wirtschaftlich(buchung_zustand(conn, m[0].as_int())));
      }
      for (std::size_t i = 0; i < a.buchungen.size(); ++i) nachher.push_back(wirtschaftlich(buchungswerte(a.buchungen[i], hashes[i])));
      std::sort(vorher.begin(), vorher.end());
      std::sort(nachher.begin(), nachher.end());
      if (vorher != nachher) throw BankKonflikt("Saldokorrektur enthält andere wirtschaftliche Bankoriginale.");
      // Only lines that disappear completely need their payments released: those the new reading
      // words differently and that no other statement holds. It has to happen before
      // mitglied_entfernen, which refuses a line that still carries a relation.
      std::vector<std::int64_t> allein;
      for (const auto& [id, hash] : mitglieder)
        if (!neue_hashes.count(hash) && nur_in(conn, id, alt_id)) allein.push_back(id);
      loese_lokal(conn, allein, loesen);
      for (const auto& [id, hash] : mitglieder) {
        if (neue_hashes.count(hash)) continue;
        const Json z = mitglied_entfernen(conn, alt_id, id, iban + "#" + hash);
        // A null result means that another statement still holds the line. Such a line is not
        // deleted and must not be reported to partners as replaced.
        if (!z.is_null()) abgeloest[iban + "#" + hash] = z;
      }
    }
    // an explicit local import overrides earlier deletions
    notiz_weg(conn, "bankauszug", schluessel);
    // Only the notes go; the deletion heads stay. The new state becomes their successor, so a
    // device that has received the deletion can follow the return of the line.
    for (const auto& h : hashes) notiz_weg(conn, "bankbuchung", iban + "#" + h);
    const auto auszug_id = auszug_zeile(conn, iban, w);
    // An account from before without a usable head gets one now, because the statement state
    // embeds it. An existing head is left alone: the import does not change the account.
    if (gueltiger_kopf(conn, "bankkonto", iban).is_null())
      schreibe_zustand(conn, "bankkonto", iban, konto_zustand(conn, konto_id));
    for (std::size_t i = 0; i < a.buchungen.size(); ++i) {
      const auto& b = a.buchungen[i];
      auto vorhanden = conn.query_one("SELECT * FROM buchungen WHERE konto_id = ? AND zeilen_hash = ?",
                                      {konto_id, hashes[i]});
      // A known line keeps its stored wording and gets no new state; it merely becomes a member of
      // this statement. This is looser than buchung_einfuegen, which compares all fields of a
      // received line.
      if (vorhanden) {
        // other formats of the same statement word a line differently; its
        // date and amount stay the original's
        if ((*vorhanden)["betrag_cents"].opt_int() != db::to_cents(b.betrag) ||
            (*vorhanden)["buchungsdatum"].as_text() != bank::iso_datum(b.buchungsdatum))
          throw BankKonflikt("Abweichendes Bankoriginal bei gleicher Prüfsumme.");
        const auto id = (*vorhanden)["id"].as_int();
        if ((*vorhanden)["auszug_id"].is_null())
          conn.execute("UPDATE buchungen SET auszug_id = ? WHERE id = ?", {auszug_id, id});
        conn.execute("INSERT OR IGNORE INTO bankauszug_mitglieder (auszug_id, buchung_id) VALUES (?, ?)",
                     {auszug_id, id});
        ++out.bekannt;
        continue;
      }
      const auto id = db::buchung_speichern(conn, konto_id, auszug_id, b, hashes[i]);
      out.neue_ids.push_back(*id);
      ++out.neu;
      // Written before the statement state is built below, which takes the heads of its lines from
      // the store.
      schreibe_zustand(conn, "bankbuchung", iban + "#" + hashes[i], buchung_zustand(conn, *id));
    }
    Json zustand = auszug_zustand(conn, auszug_id);
    std::set<std::string> mitglieder;
    for (const auto& m : conn.query("SELECT b.zeilen_hash FROM bankauszug_mitglieder m JOIN buchungen b ON b.id = "
                                    "m.buchung_id WHERE m.auszug_id = ?",
                                    {auszug_id}))
      mitglieder.insert(m[0].as_text());
    // The lines now attached to the statement must be exactly those of this reading. A statement
    // that already existed with other lines of the same number, balances and profile passes
    // auszug_zeile and is caught here, and the whole import is undone.
    if (!zustand["vollstaendig"].get<bool>() || mitglieder != neue_hashes)
      throw BankKonflikt("Auszugsmitgliedschaften weichen vom Original ab.");
    // Added to the replaced lines that auszug_zustand carried over from the previous head, so
    // earlier corrections stay visible.
    for (auto& [key, z] : abgeloest.items()) zustand["abgeloest"][key] = z;
    try {
      schreibe_zustand(conn, "bankauszug", schluessel, zustand);
    } catch (const Uebertragungsgrenze&) {
      // A local import is no transfer: the statement is stored here, its
      // lines travel one by one, the statement itself says why it stays.
      out.zu_gross = true;
      // instr keeps the notice from being appended a second time when the same statement is
      // imported again; an existing hint is extended, not replaced.
      conn.execute("UPDATE auszuege SET hinweis = CASE WHEN hinweis IS NULL OR hinweis = '' THEN ?1 ELSE hinweis || "
                   "' · ' || ?1 END WHERE id = ?2 AND instr(COALESCE(hinweis, ''), ?1) = 0",
                   {std::string(ZU_GROSS_ZUM_UEBERTRAGEN), auszug_id});
      log()->warn("Auszug {} zu groß für die Übertragung, bleibt auf diesem Gerät", auszug_id);
    }
  });
  return out;
}

std::int64_t konto_schreiben(db::Connection& conn, const db::KontoDaten& k) {
  std::int64_t id = 0;
  // Before the schema step there are no heads or notes to keep, so the account is stored plainly;
  // import and changes made then are covered by the first states that einrichten writes.
  if (!bereit(conn)) {
    db::in_transaktion(conn, [&] { id = db::konto_anlegen(conn, k); });
    return id;
  }
  const std::string iban = db::konto_iban_norm(k.iban);
  bank_transaktion(conn, [&] {
    // The kind and currency of an existing account are fixed: checked statements rest on the
    // currency, and partners refuse an account that differs from theirs. The check compares with
    // the normalised iban, under which the account is stored.
    if (auto alt = conn.query_one("SELECT art, waehrung FROM konten WHERE iban = ?", {iban}))
      if ((*alt)["art"].as_text() != k.art || (*alt)["waehrung"].as_text() != k.waehrung)
        throw BankKonflikt("Kontoart und Währung eines angelegten Kontos bleiben erhalten.");
    id = db::konto_anlegen(conn, k);
    // an explicit local creation overrides an earlier deletion
    notiz_weg(conn, "bankkonto", iban);
    schreibe_zustand(conn, "bankkonto", iban, konto_zustand(conn, id));
  });
  return id;
}

namespace {

// Runs a change of an existing account and journals its new state.
template <class F>
void konto_aendern(db::Connection& conn, std::int64_t konto_id, F&& aenderung) {
  // Without the schema step the change runs alone. Otherwise the change and its new state share
  // one transaction, so that a row is not left changed without the state that tells partners about
  // it.
  if (!bereit(conn)) {
    db::in_transaktion(conn, aenderung);
    return;
  }
  bank_transaktion(conn, [&] {
    aenderung();
    // Read after the change; an id without an account yields no text and then no state is written.
    auto iban = conn.scalar("SELECT iban FROM konten WHERE id = ?", {konto_id}).opt_text();
    if (iban) schreibe_zustand(conn, "bankkonto", *iban, konto_zustand(conn, konto_id));
  });
}

}  // namespace

void bezeichnung_schreiben(db::Connection& conn, std::int64_t konto_id, const std::string& bezeichnung) {
  konto_aendern(conn, konto_id, [&] { db::konto_bezeichnung_setzen(conn, konto_id, bezeichnung); });
}

void spalten_schreiben(db::Connection& conn, std::int64_t konto_id, const std::optional<Json>& spalten) {
  konto_aendern(conn, konto_id, [&] {
    // No mapping, a value that is no object and an empty object all mean the same and clear the
    // column, so that there is one form for "not set".
    if (!spalten || !spalten->is_object() || spalten->empty()) {
      db::konto_spalten_setzen(conn, konto_id, std::nullopt);
      return;
    }
    // sorted keys: the same mapping is the same text on every device
    conn.execute("UPDATE konten SET csv_spalten = ? WHERE id = ?",
                 {util::dumps(*spalten, {.sort_keys = true, .ensure_ascii = false}), konto_id});
  });
}

void entfernen(db::Connection& conn, const std::string& tabelle, std::int64_t id) {
  if (tabelle == "bankauszug") {
    // Passed without a release callback: a statement whose own lines carry payments is refused
    // here, one without payments is removed.
    lokal_entfernen(conn, id, {});
    return;
  }
  if (tabelle != "bankkonto") throw BankKonflikt("Bankbuchungen werden nur mit ihrem Auszugsbestand entfernt.");
  if (!bereit(conn)) {
    db::konto_loeschen(conn, id);
    return;
  }
  bank_transaktion(conn, [&] {
    auto iban = conn.scalar("SELECT iban FROM konten WHERE id = ?", {id}).opt_text();
    if (!iban) return;
    const Json wert{{"format", 1}, {"geloescht", true}};
    // the same code a partner runs on receipt, then the deletion as next state
    loeschung_empfangen(conn, "bankkonto", *iban, wert);
    // The receiving code has already left a note with the bare state. Now the deletion gets its
    // place in the chain and the journal, and the note is replaced by that versioned state.
    const Json loeschung = schreibe_zustand(conn, "bankkonto", *iban, wert);
    notiz_setzen(conn, "bankkonto", *iban, loeschung);
  });
}

// Removes a statement with the lines that no other statement holds. The payments are released
// first, then the deletion states are stored, the rows deleted and one deletion state for the
// whole journalled, which carries the states of the lines and the finance packages. An unknown id
// changes nothing and returns an empty extent.
Umfang lokal_entfernen(db::Connection& conn, std::int64_t auszug_id, const Loesen& loesen) {
  Umfang u;
  bank_transaktion(conn, [&] {
    auto a = conn.query_one("SELECT k.iban AS iban, a.von, a.bis FROM auszuege a JOIN konten k ON k.id = a.konto_id "
                            "WHERE a.id = ?",
                            {auszug_id});
    if (!a) return;
    const std::string iban = (*a)["iban"].as_text();
    const auto umfang = db::auszug_umfang(conn, auszug_id);
    // Taken before anything is released or deleted, since the rows it describes are gone
    // afterwards.
    if (umfang) u = Umfang{umfang->buchungen, umfang->belege};
    // the finance actions that resolve the payments are collected as
    // packages of this removal instead of journal rows of their own
    std::optional<finanzrelationen::Bankaktion> aktion;
    // Must be open before loese_lokal runs; finance actions that ended earlier would have
    // journalled their manifests themselves instead of adding them to this removal.
    if (finanzrelationen::bereit(conn)) aktion.emplace(conn);
    std::vector<std::pair<std::int64_t, std::string>> allein;
    std::vector<std::int64_t> ids;
    for (const auto& z : conn.query(
             "SELECT b.id, b.zeilen_hash FROM bankauszug_mitglieder m JOIN buchungen b ON b.id = m.buchung_id "
             "WHERE m.auszug_id = ?1 AND NOT EXISTS (SELECT 1 FROM bankauszug_mitglieder o WHERE "
             "o.buchung_id = b.id AND o.auszug_id <> ?1) ORDER BY b.zeilen_hash",
             {auszug_id})) {
      allein.emplace_back(z[0].as_int(), z[1].as_text());
      ids.push_back(z[0].as_int());
    }
    loese_lokal(conn, ids, loesen);
    // Checked again after the release, because the callback belongs to the caller and may have
    // left a relation standing; the lines are deleted further down.
    for (auto id : ids)
      if (traegt_relation(conn, id))
        throw BankKonflikt("Zahlungs-/Auslagenrelationen sind noch nicht gemeinsam übertragbar.");
    Json schluessel = Json::array(), revisionen = Json::object();
    for (const auto& [id, hash] : allein) {
      const std::string key = iban + "#" + hash;
      revisionen[key] = merke_buchungsloeschung(conn, key, std::nullopt);
      schluessel.push_back(key);
    }
    conn.execute("DELETE FROM bankauszug_mitglieder WHERE auszug_id = ?", {auszug_id});
    for (const auto& [id, _] : allein) conn.execute("DELETE FROM buchungen WHERE id = ?", {id});
    // Lines shared with other statements stay and point to the smallest of them. It relies on the
    // memberships of this statement being deleted already.
    conn.execute("UPDATE buchungen SET auszug_id = (SELECT MIN(m.auszug_id) FROM bankauszug_mitglieder m WHERE "
                 "m.buchung_id = buchungen.id) WHERE auszug_id = ?",
                 {auszug_id});
    conn.execute("DELETE FROM auszuege WHERE id = ?", {auszug_id});
    const std::string key = auszug_schluessel(iban, (*a)["von"].as_text(), (*a)["bis"].as_text());
    Json wert{{"format", 1}, {"geloescht", true}, {"buchungen", schluessel}, {"buchungsrevisionen", revisionen}};
    // Read while the collection is still open. A receiver applies these packages before it deletes
    // the lines, otherwise its own relations would block the removal.
    if (aktion) wert["finanzrelationen"] = finanzrelationen::bankpaket(conn);
    try {
      const Json loeschung = schreibe_zustand(conn, "bankauszug", key, wert);
      notiz_setzen(conn, "bankauszug", key, loeschung);
    } catch (const Uebertragungsgrenze&) {
      // a statement too large to be transferred goes here alone, as it came
      log()->warn("Entfernung des Auszugs {} zu groß für die Übertragung", auszug_id);
    }
    // Comes after the state was written, since it looks for the collected packages in the
    // statement state journalled in the meantime. If an exception leaves the block earlier, the
    // destructor ends the collection.
    if (aktion) aktion->abschliessen();
  });
  return u;
}

std::optional<std::pair<Json, bool>> uebertrage(db::Connection& conn, const std::string& tabelle,
                                                const std::string& schluessel, const Json& wert) {
  // An empty result has two meanings: the state does not belong here (other table, no object,
  // schema step not done), or it could not be taken over and stays open. A filled result means
  // done, and its flag tells whether rows changed.
  if (tabelle != "bankkonto" && tabelle != "bankbuchung" && tabelle != "bankauszug") return std::nullopt;
  if (!wert.is_object() || !bereit(conn)) return std::nullopt;
  db::Transaktion tx(conn, true);
  std::optional<std::pair<Json, bool>> ergebnis;
  {
    db::Savepoint sp(conn, "finanzverbund_bank");
    // Undoes everything written since the savepoint and leaves the result empty. The surrounding
    // transaction goes on, so one state that has to wait does not spoil it.
    auto warten = [&](const std::string& grund) {
      log()->warn("Bankobjekt {} bleibt offen: {}", tabelle, grund);
      sp.rollback();
    };
    try {
      // While this object lives schreibe_zustand writes nothing, so receiving a state does not
      // create new states that would be sent back to the partner.
      journal::Stumm stumm;
      if (journal::json_text(wert).size() > kGrenze)
        throw BankKonflikt("Bankobjekt überschreitet die Übertragungsgrenze.");
      bool geaendert = false;
      // A state already contained in the own chain is skipped but counts as done, with the flag
      // false, so it does not stay open.
      if (pruefe_revision(conn, tabelle, schluessel, wert)) {
        // Taken before the note is lifted, so that the lifting counts as a change too. The head
        // written further down lies outside the measured span.
        const auto vorher = aenderungen(conn);
        if (!ist_loeschung(wert)) notiz_weg(conn, tabelle, schluessel);
        if (ist_loeschung(wert)) {
          loeschung_empfangen(conn, tabelle, schluessel, wert);
        } else if (tabelle == "bankkonto") {
          // The content must name the same object as the key under which it came, because the
          // chain and the head are kept under that key; the branch for lines and auszug_empfangen
          // make the same check.
          if (feld(wert, "iban") != schluessel) throw BankKonflikt("Abweichende Kontoidentität.");
          konto_empfangen(conn, wert);
        } else if (tabelle == "bankbuchung") {
          if (feld(wert, "format") != 1 || !feld(wert, "iban").is_string() || !feld(wert, "zeilen_hash").is_string() ||
              schluessel != wert["iban"].get<std::string>() + "#" + wert["zeilen_hash"].get<std::string>())
            throw BankKonflikt("Abweichende Buchungsidentität.");
          auto k = conn.query_one("SELECT id FROM konten WHERE iban = ?", {wert["iban"].get<std::string>()});
          if (!k) throw BankKonflikt("Konto fehlt.");
          // A line travelling alone does not tell how many equal lines its statement has, so each
          // possible occurrence number up to the limit for a statement is admitted.
          buchung_einfuegen(conn, (*k)[0].as_int(), wert["iban"].get<std::string>(), std::nullopt, wert,
                            bank::MAX_BUCHUNGEN);
        } else {
          auszug_empfangen(conn, schluessel, wert);
        }
        geaendert = aenderungen(conn) != vorher;
        // Stored as received and not versioned anew: the own next change then has the partner's
        // revision as its basis, and the partner can follow it.
        kopf_setzen(conn, tabelle, schluessel, wert);
      }
      sp.release();
      ergebnis = std::make_pair(Json(nullptr), geaendert);
    } catch (const bank::LeseFehler& e) {
      warten(e.what());
    } catch (const Json::exception& e) {
      warten(e.what());
    } catch (const std::invalid_argument& e) {
      warten(e.what());
    } catch (const db::DbFehler& e) {
      // A violated constraint is taken as a state that does not fit the present stock and waits
      // like the other refusals. Other database failures concern the database itself and go on to
      // the caller.
      if (!e.constraint()) throw;
      warten(e.what());
    }
  }
  tx.commit();
  return ergebnis;
}

}  // namespace fendrel::finanzverbund
