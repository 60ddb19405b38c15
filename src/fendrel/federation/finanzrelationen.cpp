/*
 * Keeps a hash-linked chain of revisions for each finance object (beleg, buchung, konto) and
 * judges chains arriving from other devices against it. The newest record of a chain is stored as
 * the head and carries its predecessors in its geschichte. During a finance action a frame
 * captures the states before the work, derives them again before the commit, and turns the
 * differences into new heads plus one manifest. That manifest becomes a journal row or, inside a
 * bank action, a package that the bank event must carry. Two thread-local pointers hold the
 * running frame and bank action, so both belong to one thread and one connection.
 */
#include "fendrel/federation/finanzrelationen.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/federation/finanzzustand.hpp"
#include "fendrel/federation/personen_verbund.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel::finanzrelationen {

using util::Json;

namespace {
// Heads are stored as canonical JSON, as they travel.
void stand(db::Connection& conn, const std::string& art, const std::string& key, const Json& wert) {
  // The primary key (art, key) leaves one row per object: a new head replaces the old one, which
  // then survives only inside the geschichte of the new record.
  conn.execute("INSERT OR REPLACE INTO finanzrelationen_stand (art, key, wert_json) VALUES (?, ?, ?)",
               {art, key, kanonisch(wert)});
}
}  // namespace

// Gives null for a non-object as well as for a missing key, so calls can be nested without checks;
// a missing field and an explicit null look the same to callers.
Json feld(const Json& j, const char* k) { return j.is_object() && j.contains(k) ? j[k] : Json(nullptr); }

// Key order does not matter because the canonical text sorts keys; the order of array elements
// still does.
bool gleich(const Json& a, const Json& b) { return kanonisch(a) == kanonisch(b); }

// Oldest member first, the record itself last. The result has at least one element, so front() is
// the root of the chain; for a record without geschichte that is the record itself.
std::vector<Json> glieder(const Json& r) {
  std::vector<Json> out;
  const Json g = feld(r, "geschichte");
  if (g.is_array()) out.assign(g.begin(), g.end());
  out.push_back(r);
  return out;
}

bool bereit(db::Connection& conn) { return db::finanzvorgang().bereit(conn); }

void migration(db::Connection& conn) {
  if (!finanzverbund::bereit(conn) || !personen_verbund::bereit(conn)) {
    throw Relationskonflikt("Bank- und Personenschema fehlen.");
  }
  // The version table marks a finished set-up. From then on only the stock is written again, which
  // leaves objects that already have a matching head as they are.
  if (conn.table_exists("finanzrelationen_schema")) {
    // a later step: the stock once more, where earlier steps left
    // placeholders or nothing
    bestand_schreiben(conn);
    return;
  }
  db::skript(conn, R"SQL(
CREATE TABLE IF NOT EXISTS finanzrelationen_stand (
  art TEXT,
  key TEXT,
  wert_json TEXT NOT NULL,
  PRIMARY KEY (art, key)
);
CREATE TABLE IF NOT EXISTS finanzrelationen_empfang (
  key TEXT PRIMARY KEY,
  hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS finanzrelationen_sidecar (
  document_id INTEGER PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS finanzrelationen_schema (version INTEGER PRIMARY KEY);
INSERT OR IGNORE INTO finanzrelationen_schema (version) VALUES (1);
)SQL");
  bestand_schreiben(conn);
}

Vorgang::Vorgang(db::Connection& conn, Objekte objekte) : db::Vorgang(conn, db::finanzvorgang(), objekte) {}

// ---- the revision chain of relation objects ------------------------------------

std::string kanonisch(const Json& wert) {
  // Every revision hash is taken over this text. Changing a style option would change the hashes,
  // and pruefe_kette would then refuse chains already stored or received.
  util::JsonStyle stil;
  stil.sort_keys = true;
  stil.ensure_ascii = false;
  stil.compact = true;
  return util::dumps(wert, stil);
}

std::string kanonischer_hash(const Json& wert) { return util::sha256_hex(kanonisch(wert)); }

// Because basis is the hash of the preceding revision, each hash depends on the whole line before
// it. The geschichte is not hashed itself; pruefe_kette checks it member by member.
std::string revision(const std::string& art, const std::string& key, const Json& basis, const Json& entscheidung,
                     const Json& wert) {
  return kanonischer_hash(Json::array({art, key, basis, entscheidung, wert}));
}

namespace {


bool leer(const Json& j) { return j.is_null() || (j.is_array() && j.empty()); }

// Exactly 32 lower-case hex digits: the length of a UUID without hyphens and of the shortened hash
// that naechste_revision uses for automatic decisions.
bool kennung_ok(const Json& j) {
  if (!j.is_string()) return false;
  const auto& s = j.get_ref<const std::string&>();
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// Tells whether a value shows no finance decision yet: an account without a person, a line without
// document or shares, a document with all defaults. Only such a value may start a chain without a
// decision id. An unknown art is not neutral.
bool neutral(const std::string& art, const Json& w) {
  if (!w.is_object()) return false;
  if (art == "konto") return feld(w, "person").is_null();
  if (art == "buchung") return feld(w, "beleg").is_null() && leer(feld(w, "zahlungen")) && leer(feld(w, "erstattungen"));
  if (art != "beleg") return false;
  const Json forderung = feld(w, "forderungsbasis");
  // compared as canonical text: states read back from storage have their keys sorted
  const bool forderung_vorgabe =
      forderung.is_null() || kanonisch(forderung) == kanonisch(Json{{"mahnkosten_cents", 0},
                                                                    {"zinsen_cents", 0},
                                                                    {"tilgung", "gesetzlich"},
                                                                    {"privatkunde", 0}});
  // Status and nutzung must be present with these values, as a missing field reads as null and
  // fails the comparison; the other fields may be missing, null or, for the lists, empty.
  return feld(w, "status") == "OPEN" && feld(w, "nutzung") == "betrieblich" && feld(w, "zahldatum").is_null() &&
         feld(w, "zahldatum_entscheidung").is_null() && feld(w, "auslage").is_null() && feld(w, "skonto").is_null() &&
         leer(feld(w, "skonto_positionen")) && leer(feld(w, "buchungen")) && forderung_vorgabe;
}

// Walks the chain from the oldest member to the record and throws at the first break. With r1 on
// null, r2 on r1 and r3 on r2, leaving out r2 fails at r3, whose basis is then compared with r1.
void pruefe_kette(const Json& record) {
  if (!record.is_object()) throw Relationskonflikt("Ungültige Relationsrevision.");
  const Json geschichte = feld(record, "geschichte");
  // The limit counts the predecessors only, so a chain may have MAX_GESCHICHTE + 1 members
  // including the record.
  if (!geschichte.is_array() || geschichte.size() > MAX_GESCHICHTE)
    throw Relationskonflikt("Keine begrenzte Revisionskette.");
  const Json art = feld(record, "art"), key = feld(record, "key");
  if (!art.is_string() || !key.is_string()) throw Relationskonflikt("Ungültige Relationsrevision.");
  Json basis = nullptr;
  auto pruefe = [&](const Json& m) {
    if (!m.is_object()) throw Relationskonflikt("Ungültige Relationsrevision.");
    const Json entscheidung = feld(m, "entscheidung"), wert = feld(m, "wert");
    // A missing decision is accepted only for the root of the chain and only with a neutral value;
    // every later member needs an id, even if its value is neutral again.
    const bool erlaubt_null = basis.is_null() && neutral(art.get<std::string>(), wert);
    if (!(entscheidung.is_null() ? erlaubt_null : kennung_ok(entscheidung)))
      throw Relationskonflikt("Keine globale Finanzentscheidungskennung.");
    // The hash is recomputed from the basis reached so far, not from the one the member states,
    // and art and key must stay those of the record through the whole chain.
    if (feld(m, "art") != art || feld(m, "key") != key || feld(m, "basis") != basis ||
        feld(m, "revision") != revision(art.get<std::string>(), key.get<std::string>(), basis, entscheidung, wert))
      throw Relationskonflikt("Ungültige Relationsrevision.");
    // Must follow the checks: the next member is measured against this revision.
    basis = m["revision"];
  };
  for (const auto& m : geschichte) pruefe(m);
  pruefe(record);
}

// A revision counts as known when it is the head, an earlier member, or listed as verworfen by any
// of them. Without a head nothing is known.
bool bekannt(const Json& kopf, const std::string& rev) {
  if (!kopf.is_object()) return false;
  auto in = [&](const Json& r) {
    if (feld(r, "revision") == rev) return true;
    const Json verworfen = feld(r, "verworfen");
    return verworfen.is_array() && std::find(verworfen.begin(), verworfen.end(), Json(rev)) != verworfen.end();
  };
  if (in(kopf)) return true;
  const Json geschichte = feld(kopf, "geschichte");
  if (geschichte.is_array())
    for (const auto& r : geschichte)
      if (in(r)) return true;
  return false;
}

// Drops kategorie_grund from a document's category, so that devices that reached the same category
// for different reasons compare as equal. It serves comparisons and the automatic decision id; the
// stored value and its revision hash keep the reason.
Json ohne_herkunft(const std::string& art, const Json& wert) {
  if (art != "beleg" || !wert.is_object() || !wert.contains("kategorie") || !wert["kategorie"].is_object()) return wert;
  Json w = wert;
  w["kategorie"].erase("kategorie_grund");
  return w;
}

// Builds the successor of kopf, or a first revision when kopf is not an object. It writes nothing;
// the caller stores the result and puts it in a manifest.
Json naechste_revision(const std::string& art, const std::string& key, const Json& wert, const Json& kopf,
                       bool automatisch) {
  Json geschichte = Json::array(), basis = nullptr, entscheidung;
  if (kopf.is_object()) {
    if (kopf.contains("geschichte") && kopf["geschichte"].is_array()) geschichte = kopf["geschichte"];
    // The old head goes into the list without its own geschichte, which keeps the history flat. A
    // head r3 with history [r1, r2] gives the history [r1, r2, r3] and the basis r3.
    Json ohne = kopf;
    ohne.erase("geschichte");
    geschichte.push_back(ohne);
    basis = kopf["revision"];
  }
  // Checked after the old head was appended, so the new record stays within what pruefe_kette
  // accepts.
  if (geschichte.size() > MAX_GESCHICHTE) throw Relationskonflikt("Relationsgeschichte braucht eine geprüfte neue Basis.");
  if (!kopf.is_object() && neutral(art, wert)) {
    entscheidung = nullptr;
  } else if (automatisch) {
    // Derived from the content instead of drawn at random: two devices that automatically reach
    // the same value on the same basis get the same id. Their revisions can still differ, since
    // the revision hash includes kategorie_grund; dieselbe_automatik settles that case.
    entscheidung = kanonischer_hash(Json::array({"auto", art, key, basis, ohne_herkunft(art, wert)})).substr(0, 32);
  } else {
    auto u = util::uuid4();
    u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
    entscheidung = u;
  }
  return Json{{"art", art},
              {"key", key},
              {"wert", wert},
              {"basis", basis},
              {"entscheidung", entscheidung},
              {"revision", revision(art, key, basis, entscheidung, wert)},
              {"geschichte", geschichte}};
}

namespace {


bool erste_revision(const Json& r) {
  return feld(r, "basis").is_null() && feld(r, "entscheidung").is_null();
}

// Both chains begin with a first revision without decision whose values
// agree without origin.
bool wurzeln_gleich(const Json& kopf, const Json& record) {
  const auto a = glieder(kopf), b = glieder(record);
  const std::string art = feld(record, "art").is_string() ? feld(record, "art").get<std::string>() : "";
  return erste_revision(a.front()) && erste_revision(b.front()) &&
         ohne_herkunft(art, feld(a.front(), "wert")) == ohne_herkunft(art, feld(b.front(), "wert"));
}

}  // namespace

// True when the local head is still a lone undecided start and the record's chain has moved on
// from a start of equal value. The two starts may have different hashes because of
// kategorie_grund, so comparing revisions alone would miss the relation.
bool gleiche_wurzel(const Json& kopf, const Json& record) {
  if (!kopf.is_object() || !erste_revision(kopf) || !leer(feld(kopf, "geschichte"))) return false;
  const Json g = feld(record, "geschichte");
  if (!g.is_array() || g.empty() || !erste_revision(g[0])) return false;
  const std::string art = feld(record, "art").is_string() ? feld(record, "art").get<std::string>() : "";
  return ohne_herkunft(art, feld(g[0], "wert")) == ohne_herkunft(art, feld(kopf, "wert"));
}

// The record succeeds the head if the head's revision is in its chain, or if a member lists it as
// verworfen, as a record deciding a conflict does.
bool folgt_auf(const Json& kopf, const Json& record) {
  const Json kopf_rev = feld(kopf, "revision");
  if (!kopf_rev.is_string()) return false;
  for (const auto& m : glieder(record)) {
    if (feld(m, "revision") == kopf_rev) return true;
    const Json verworfen = feld(m, "verworfen");
    if (verworfen.is_array() && std::find(verworfen.begin(), verworfen.end(), kopf_rev) != verworfen.end()) return true;
  }
  return false;
}

// The order of the tests decides the result. With a head r2 on r1, an incoming r1 or r2 is gleich,
// r3 on r2 is nachfolger, and another revision on r1 is konflikt. Only chains with neither a
// shared revision nor an equal start are fremd.
Lage lage(const Json& kopf, const Json& record) {
  if (!kopf.is_object()) return Lage::fehlt;
  const Json rev = feld(record, "revision");
  if (rev.is_string() && bekannt(kopf, rev.get<std::string>())) return Lage::gleich;
  if (folgt_auf(kopf, record)) return Lage::nachfolger;
  const auto eigene = glieder(kopf), fremde = glieder(record);
  bool gemeinsam = false;
  for (const auto& m : fremde)
    for (const auto& e : eigene)
      if (feld(m, "revision") == feld(e, "revision")) gemeinsam = true;
  if (!gemeinsam && !gleiche_wurzel(kopf, record) && !wurzeln_gleich(kopf, record)) return Lage::fremd;
  return Lage::konflikt;
}

// Null stands for a missing row and for unreadable JSON alike; callers treat both as an object
// without a head.
Json kopf(db::Connection& conn, const std::string& art, const std::string& key) {
  auto t = conn.scalar("SELECT wert_json FROM finanzrelationen_stand WHERE art = ? AND key = ?", {art, key}).opt_text();
  if (!t) return nullptr;
  try {
    return util::loads(*t);
  } catch (const std::exception&) {
    return nullptr;
  }
}

namespace {

std::string text(const Json& r, const char* k) {
  const Json v = feld(r, k);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::vector<Json> geschichte_revisionen(const Json& r) {
  std::vector<Json> out;
  const Json g = feld(r, "geschichte");
  if (g.is_array())
    for (const auto& m : g) out.push_back(feld(m, "revision"));
  return out;
}

// A record does not state that it was decided automatically. The id is therefore computed again
// from its content and compared; a randomly drawn id does not match.
bool automatisch_entschieden(const Json& r) {
  const auto art = text(r, "art");
  const Json id = kanonischer_hash(
                      Json::array({"auto", art, text(r, "key"), feld(r, "basis"), ohne_herkunft(art, feld(r, "wert"))}))
                      .substr(0, 32);
  return feld(r, "entscheidung") == id;
}

}  // namespace

// Empty means the two sides are not the same automatic result. Otherwise true says the incoming
// revisions sort first and stay, false that this device's do. One object without a head or with a
// real difference makes the whole set empty.
std::optional<bool> dieselbe_automatik(db::Connection& conn, const Json& objekte) {
  if (!objekte.is_array()) return std::nullopt;
  std::vector<std::string> fremde, eigene;
  bool alle_auto = true;
  for (const auto& r : objekte) {
    const Json k = kopf(conn, text(r, "art"), text(r, "key"));
    if (!k.is_object()) return std::nullopt;
    // Objects on which both sides already agree neither prevent the match nor take part in the
    // sorting.
    if (feld(k, "revision") == feld(r, "revision")) continue;
    const auto art = text(r, "art");
    // Both sides must have decided on the same basis with the same, non-empty line of
    // predecessors, and their values may differ only in origin.
    if (feld(r, "entscheidung").is_null() || feld(k, "entscheidung").is_null() ||
        feld(r, "basis") != feld(k, "basis") || geschichte_revisionen(r).empty() ||
        geschichte_revisionen(r) != geschichte_revisionen(k) ||
        ohne_herkunft(art, feld(r, "wert")) != ohne_herkunft(art, feld(k, "wert")))
      return std::nullopt;
    alle_auto = alle_auto && automatisch_entschieden(r) && automatisch_entschieden(k);
    fremde.push_back(text(r, "revision"));
    eigene.push_back(text(k, "revision"));
  }
  if (fremde.empty() || !alle_auto) return std::nullopt;
  // Sorting makes the result independent of the order of the objects. With incoming {1a, 9c} and
  // own {2b, 3d} this gives true; the other device sees the lists swapped and gets false, so both
  // settle on {1a, 9c}.
  std::sort(fremde.begin(), fremde.end());
  std::sort(eigene.begin(), eigene.end());
  return fremde < eigene;
}

namespace {

// A non-empty verworfen list marks a record that decided a conflict by discarding other revisions.
bool entscheidet(const Json& r) {
  const Json v = feld(r, "verworfen");
  return v.is_array() && !v.empty();
}

// Two decisions of a conflict made on different devices, one keeping its own
// version and the other taking it over, end with equal values on different
// revisions; the side whose sorted revisions sort first stays on both.
std::optional<bool> dieselbe_entscheidung(db::Connection& conn, const Json& objekte) {
  if (!objekte.is_array()) return std::nullopt;
  std::vector<std::string> fremde, eigene;
  for (const auto& r : objekte) {
    const auto art = text(r, "art");
    const Json k = kopf(conn, art, text(r, "key"));
    if (!k.is_object()) return std::nullopt;
    if (feld(k, "revision") == feld(r, "revision")) continue;
    // Bases and histories may differ here, unlike in dieselbe_automatik, since each device decided
    // on top of a different revision.
    if (!entscheidet(r) || !entscheidet(k) ||
        ohne_herkunft(art, feld(r, "wert")) != ohne_herkunft(art, feld(k, "wert")))
      return std::nullopt;
    fremde.push_back(text(r, "revision"));
    eigene.push_back(text(k, "revision"));
  }
  if (fremde.empty()) return std::nullopt;
  std::sort(fremde.begin(), fremde.end());
  std::sort(eigene.begin(), eigene.end());
  return fremde < eigene;
}

}  // namespace

std::optional<bool> gleicher_ausgang(db::Connection& conn, const Json& objekte) {
  if (auto a = dieselbe_automatik(conn, objekte)) return a;
  return dieselbe_entscheidung(conn, objekte);
}

// Counts distinct documents and lines, not manifests: a document named in two waiting manifests
// counts once. Accounts are left out.
int wartende_aenderungen(db::Connection& conn) {
  if (!bereit(conn)) return 0;
  std::set<std::string> belege, buchungen;
  for (const auto& z : conn.query("SELECT wert_json FROM verbund_journal WHERE angewendet = 0 AND tabelle = "
                                  "'finanzrelation' AND feld = 'zustand'")) {
    Json m;
    try {
      m = util::loads(z[0].as_text());
    } catch (const std::exception&) {
      // An unreadable row is skipped so that it does not hide the count of the others.
      continue;
    }
    if (!m.is_object() || !m.contains("objekte") || !m["objekte"].is_array()) continue;
    const auto& objekte = m["objekte"];
    // Tests whether there is a result, not which side it names: an equal outcome needs no one's
    // attention whichever revisions stay.
    if (gleicher_ausgang(conn, objekte)) continue;
    std::set<std::string> hier;
    auto offen = [&](const Json& r) {
      // Undecided first revisions and revisions already known here do not count as changes.
      return !feld(r, "entscheidung").is_null() && !bekannt(kopf(conn, text(r, "art"), text(r, "key")), text(r, "revision"));
    };
    for (const auto& r : objekte)
      if (text(r, "art") == "beleg" && offen(r)) hier.insert(text(r, "key"));
    // A line is counted only if its document is not already open in the same manifest. A payment
    // that changes a document and its one line therefore counts as 1. The documents must be
    // collected first for this.
    for (const auto& r : objekte)
      if (text(r, "art") == "buchung" && offen(r) && !hier.count(text(feld(r, "wert"), "beleg")))
        buchungen.insert(text(r, "key"));
    belege.insert(hier.begin(), hier.end());
  }
  return static_cast<int>(belege.size() + buchungen.size());
}

// ---- the frame of a finance action ---------------------------------------------

namespace {

namespace fs = std::filesystem;
using finanzzustand::Menge;
using finanzzustand::Schluessel;
using finanzzustand::Zustaende;

std::string zufallskennung() {
  auto u = util::uuid4();
  u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
  return u;
}


// The bank action running on this thread.
struct Bankrahmen {
  // Compared by address, so that packages of another connection are refused or not handed out.
  db::Connection* conn;
  Json pakete = Json::array();
};
// Set by Bankaktion and cleared by abschliessen or its destructor; at most one bank action runs
// per thread.
thread_local Bankrahmen* t_bank = nullptr;

// One manifest of revision records: a journal row of its own, or a package
// of the bank action. Written even while the journal is muted: it is the
// action's one record.
void journal_manifest(db::Connection& conn, const Json& records) {
  if (records.empty()) return;
  const Json manifest = {{"format", 1}, {"objekte", records}};
  const std::string text = kanonisch(manifest);
  // The limit applies to the bytes of the canonical text. Throwing here, before anything is
  // written, keeps an oversized set out of the journal and out of the bank packages.
  if (text.size() > MAX_BYTES) throw Relationskonflikt("Relationsmanifest zu groß.");
  const std::string key = zufallskennung();
  // Inside a bank action no journal row is written here. The package has to travel in the
  // bankauszug event, and abschliessen checks that it does.
  if (t_bank) {
    if (t_bank->conn != &conn) throw Relationskonflikt("Fremde Bankaktionsverbindung.");
    t_bank->pakete.push_back(Json{{"key", key}, {"wert", manifest}});
    return;
  }
  const auto zaehler = journal::naechster_zaehler(conn);
  conn.execute(
      "INSERT INTO verbund_journal (tabelle, schluessel, feld, wert_json, zaehler, geraet) "
      "VALUES ('finanzrelation', ?, 'zustand', ?, ?, ?)",
      {key, text, static_cast<long long>(zaehler), journal::geraet(conn)});
}

// Only the ids whose rows still exist.
Menge vorhandene(db::Connection& conn, const Menge& m) {
  // Rows may vanish during the work or be named before they exist; states are derived only for ids
  // that pass this filter.
  Menge out;
  auto da = [&](const char* tabelle, std::int64_t id) {
    return !conn.scalar(std::string("SELECT 1 FROM ") + tabelle + " WHERE id = ?", {static_cast<long long>(id)})
                .is_null();
  };
  for (auto id : m.belege)
    if (da("documents", id)) out.belege.insert(id);
  for (auto id : m.buchungen)
    if (da("buchungen", id)) out.buchungen.insert(id);
  for (auto id : m.konten)
    if (da("konten", id)) out.konten.insert(id);
  return out;
}

// A line's value with its bank generation left out.
Json ohne_bankrevision(Json w) {
  if (w.is_object()) w.erase("bankrevision");
  return w;
}

// The stored head when it is a revision record; a placeholder of an older
// schema step starts no chain.
Json revisionskopf(db::Connection& conn, const std::string& art, const std::string& key) {
  Json h = kopf(conn, art, key);
  if (!h.is_object() || !h.contains("revision") || !h["revision"].is_string() || !h.contains("wert")) return nullptr;
  return h;
}

class Rahmen;
// Lets finanzrolle_entfernen reach the running frame and name further objects in it.
thread_local Rahmen* t_laufend = nullptr;

// Compares finance states before and after a piece of work. benennen must run before an object is
// changed, vor_commit runs while the transaction is still open, and nach_rollback undoes the file
// changes the database cannot.
class Rahmen final : public db::Vorgangsrahmen {
 public:
  // The mute state is read when the frame starts, so muting the journal later during the work does
  // not change whether vor_commit sends a manifest.
  explicit Rahmen(db::Connection& conn) : conn_(conn), aussen_stumm_(journal::ist_stumm()) { t_laufend = this; }
  ~Rahmen() override {
    if (t_laufend == this) t_laufend = nullptr;
  }

  db::Connection& conn() { return conn_; }

  void benennen(const Objekte& o) override {
    // Only the first call sets the two modes; later calls just add objects, so a nested naming
    // cannot turn a manual action into an automatic one.
    if (!benannt_) {
      automatisch_ = o.automatisch;
      wiederherstellung_ = o.wiederherstellung;
      benannt_ = true;
    }
    if (o.settings && !settings_) settings_ = o.settings;
    Menge start;
    start.belege.insert(o.belege.begin(), o.belege.end());
    start.buchungen.insert(o.buchungen.begin(), o.buchungen.end());
    start.konten.insert(o.konten.begin(), o.konten.end());
    start = vorhandene(conn_, start);
    if (start.groesse() > 0) {
      const Menge m = finanzzustand::abschluss(conn_, start);
      // emplace keeps a state that was already captured. A second naming may come after the first
      // changes, and overwriting would lose the real starting state.
      for (auto& [k, v] : finanzzustand::zustaende(conn_, m)) vorher_.emplace(k, std::move(v));
      ids_.belege.insert(m.belege.begin(), m.belege.end());
      ids_.buchungen.insert(m.buchungen.begin(), m.buchungen.end());
      ids_.konten.insert(m.konten.begin(), m.konten.end());
    }
    sidecars_aufnehmen();
  }

  void vor_commit() override {
    // Objects deleted by the work drop out here and get no new revision.
    const Menge da = vorhandene(conn_, ids_);
    Menge m = finanzzustand::abschluss(conn_, Menge{da.belege, da.buchungen, {}});
    m.konten.insert(da.konten.begin(), da.konten.end());
    const Zustaende nachher = finanzzustand::zustaende(conn_, m);
    // Runs before any head is written, so a refused result leaves heads and journal untouched.
    finanzzustand::pruefe_wirtschaft(nachher);
    // an object the work connected without naming it has no state to succeed
    for (const auto& [k, v] : nachher)
      if (!vorher_.count(k)) throw Relationskonflikt("Finanzobjekt ohne erfassten Ausgangszustand.");
    // A restoration writes no revisions. Its result must match the heads that already exist;
    // objects without a head pass.
    if (wiederherstellung_) {
      for (const auto& [k, v] : nachher) {
        const Json h = revisionskopf(conn_, k.art, k.key);
        if (h.is_object() && !gleich(feld(h, "wert"), v))
          throw Relationskonflikt("Wiederherstellung widerspricht Finanzrevision.");
      }
      t_laufend = nullptr;
      return;
    }
    // Set once anything really changed. Unchanged objects still go into records, so that a
    // manifest shows the whole connected set and not just the changed part.
    bool journal = false;
    Json records = Json::array();
    for (const auto& [k, neu] : nachher) {
      const Json& basis = vorher_.at(k);
      Json h = revisionskopf(conn_, k.art, k.key);
      // Kept apart because h may move on below; the comparison before storing needs what is really
      // in the table.
      const Json gespeichert = h;
      if (h.is_object() && k.art == "buchung" && !gleich(feld(h, "wert"), basis) &&
          gleich(ohne_bankrevision(feld(h, "wert")), ohne_bankrevision(basis)) && neutral(k.art, feld(h, "wert")) &&
          neutral(k.art, basis)) {
        // the bank original was read again: a new generation of a line that pays nothing
        h = naechste_revision(k.art, k.key, basis, h, automatisch_);
        journal = true;
      }
      // A new revision may only build on the state its predecessor describes. If the head says
      // something else than the state before the work, a change bypassed this path, and continuing
      // would hide it in the chain.
      if (h.is_object() && !gleich(feld(h, "wert"), basis))
        throw Relationskonflikt("Lokaler Finanzzustand wurde außerhalb des Relationspfads geändert.");
      Json record;
      if (!gleich(neu, basis)) {
        // A state no action recorded yet is the same first revision on every
        // device that holds it, so that changes made apart share their start.
        if (!h.is_object()) h = naechste_revision(k.art, k.key, basis, nullptr, true);
        // For an object without a head this is already the second link: the state before the work
        // became the first revision just above, and the new state names it as basis.
        record = naechste_revision(k.art, k.key, neu, h, automatisch_);
        journal = true;
      } else if (h.is_object()) {
        record = h;
      } else {
        // An unchanged object without a head gets its first revision here. It is stored, but on
        // its own does not cause a manifest.
        record = naechste_revision(k.art, k.key, neu, nullptr, automatisch_);
      }
      // Heads that stayed the same are not rewritten.
      if (!gespeichert.is_object() || !gleich(gespeichert, record)) stand(conn_, k.art, k.key, record);
      records.push_back(std::move(record));
    }
    // A caller that muted the journal applies what another device decided:
    // the heads follow, but nothing is sent back (a bank action still
    // collects its packages).
    if (journal && (!aussen_stumm_ || t_bank)) journal_manifest(conn_, records);
    t_laufend = nullptr;
  }

  // The database rollback does not reach files. Captured contents are written back where they
  // differ, and files that did not exist at capture are removed.
  void nach_rollback() noexcept override {
    if (t_laufend == this) t_laufend = nullptr;
    for (const auto& [pfad, inhalt] : sidecars_) {
      try {
        if (inhalt) {
          if (util::try_read_file(pfad) == inhalt) continue;
          fs::create_directories(pfad.parent_path());
          util::write_atomic(pfad, *inhalt);
        } else {
          std::error_code ec;
          fs::remove(pfad, ec);
        }
      } catch (const std::exception&) {
        // a file that cannot be put back must not hide the failure that rolled back
      }
    }
  }

 private:
  void sidecars_aufnehmen() {
    if (!settings_) return;
    for (auto id : ids_.belege) {
      // Each document is captured once even if named again, so that contents already changed by
      // the work do not replace the original ones. Without settings the method returns before this
      // mark, and a later naming with settings can still capture.
      if (!sidecar_belege_.insert(id).second) continue;
      const auto pfad = conn_.scalar("SELECT stored_path FROM documents WHERE id = ?", {static_cast<long long>(id)});
      if (pfad.is_null()) continue;
      const auto [md, ocr] = filing::sidecar_pfade(*settings_, pfad.as_text());
      for (const auto& p : {md, ocr})
        if (!sidecars_.count(p)) sidecars_[p] = fs::exists(p) ? util::try_read_file(p) : std::nullopt;
    }
  }

  db::Connection& conn_;
  bool aussen_stumm_;
  bool benannt_ = false, automatisch_ = false, wiederherstellung_ = false;
  // Borrowed from the caller's Objekte, so the settings must outlive the frame.
  const config::Settings* settings_ = nullptr;
  Menge ids_;
  // States at the first naming of each object; vor_commit measures every change against them.
  Zustaende vorher_;
  std::set<std::int64_t> sidecar_belege_;
  std::map<fs::path, std::optional<std::string>> sidecars_;
};

}  // namespace

void rahmen_installieren() {
  // The static initialiser runs once per process, so repeated calls do not register the factory
  // again.
  static const bool einmal = [] {
    db::finanzrahmen_setzen(
        [](db::Connection& conn) -> std::unique_ptr<db::Vorgangsrahmen> { return std::make_unique<Rahmen>(conn); });
    return true;
  }();
  (void)einmal;
}

// Category changes are held back for every document once the set-up is done, the listed finance
// fields only for a document that already has a head. Before the set-up the answer is false for
// all fields.
bool einzelereignis_sperren(db::Connection& conn, std::int64_t document_id, const std::string& f) {
  if (!bereit(conn)) return false;
  if (f == "kategorie") return true;
  static const std::set<std::string> finanzfelder = {"skonto",  "auslage",      "nutzung",        "beleg_art",
                                                     "erstattung", "payment_date", "workflow_status"};
  if (!finanzfelder.count(f)) return false;
  // Heads are keyed by the document's sha256, not by its local id, hence the join.
  return !conn.scalar("SELECT 1 FROM finanzrelationen_stand s JOIN documents d ON d.sha256 = s.key "
                      "WHERE s.art = 'beleg' AND d.id = ?",
                      {static_cast<long long>(document_id)})
              .is_null();
}

std::vector<std::int64_t> finanzrolle_entfernen(db::Connection& conn, std::int64_t document_id) {
  if (!t_laufend || &t_laufend->conn() != &conn)
    throw Relationskonflikt("Finanzrolle entfernen braucht einen gekoppelten Vorgang.");
  // Must come before the removal: the state captured here is the one the new revision is compared
  // with. Done afterwards, the change would look like the starting state.
  t_laufend->benennen(Objekte{{document_id}, {}, {}});
  return finanzzustand::rolle_entfernen(conn, document_id);
}

// ---- bank actions -------------------------------------------------------------------

Bankaktion::Bankaktion(db::Connection& conn) {
  if (!conn.in_transaction() || t_bank)
    throw Relationskonflikt("Bankaktion braucht eine eigene offene Banktransaktion.");
  // Remembers the end of the journal, so that abschliessen accepts only an event written during
  // this action.
  journal_bis_ = conn.scalar("SELECT COALESCE(MAX(id), 0) FROM verbund_journal").as_int();
  t_bank = new Bankrahmen{&conn};
}

Bankaktion::~Bankaktion() {
  // Still open here means abschliessen was not reached, for instance because of an exception; the
  // collected packages are dropped and the thread is free for another action.
  if (offen_) {
    delete t_bank;
    t_bank = nullptr;
  }
}

// Call it after the bank event with the result of bankpaket has been journalled and before the
// commit. An action that collected no packages needs no such event, and a second call does
// nothing.
void Bankaktion::abschliessen() {
  if (!offen_) return;
  // Ownership is taken and the pointer cleared before the check, so that a throw below still frees
  // the frame and the destructor finds nothing left to do.
  std::unique_ptr<Bankrahmen> rahmen(t_bank);
  t_bank = nullptr;
  offen_ = false;
  if (!rahmen || rahmen->pakete.empty()) return;
  // One event must carry all packages in the order they were collected; packages spread over
  // several events do not match.
  const std::string erwartet = kanonisch(rahmen->pakete);
  for (const auto& z : rahmen->conn->query(
           "SELECT wert_json FROM verbund_journal WHERE id > ? AND tabelle = 'bankauszug' ORDER BY id",
           {static_cast<long long>(journal_bis_)})) {
    try {
      const Json w = util::loads(z[0].as_text());
      if (w.is_object() && w.contains("finanzrelationen") && kanonisch(w["finanzrelationen"]) == erwartet) return;
    } catch (const std::exception&) {
    }
  }
  throw Relationskonflikt("Lösemanifeste fehlen im atomaren Bankereignis.");
}

// Returns a copy of what has been collected so far. Finance work done after this call is missing
// from it, and abschliessen would then throw.
Json bankpaket(db::Connection& conn) {
  if (t_bank && t_bank->conn == &conn) return t_bank->pakete;
  return Json::array();
}

// ---- the stock as first revisions ------------------------------------------------------

void bestand_schreiben(db::Connection& conn) {
  // Heads of an earlier schema step were plain values, not revision records;
  // they never travelled (no manifest was journalled with them).
  conn.execute(
      "DELETE FROM finanzrelationen_stand WHERE json_valid(wert_json) = 0 OR "
      "json_type(wert_json, '$.revision') IS NOT 'text' OR json_type(wert_json, '$.wert') IS NULL");
  // Objects already handled as part of another one's connected set. Without it a document tied to
  // an earlier one would have its set derived again.
  std::set<Schluessel> gedeckt;
  auto log = logging_setup::get_logger("finanzrelationen");
  auto satz = [&](const Menge& start, const std::string& was) {
    Zustaende z;
    try {
      z = finanzzustand::zustaende(conn, finanzzustand::abschluss(conn, start));
      finanzzustand::pruefe_wirtschaft(z);
    } catch (const Relationskonflikt& e) {
      // A set the checks refuse stays without revisions: the program still
      // opens its data, and the next finance action on it names the fault.
      log->warn("Finanzbestand {} bleibt ohne Revision: {}", was, e.what());
      return;
    }
    Json records = Json::array();
    bool neu = false;
    for (const auto& [k, v] : z) {
      // Reached only after the checks passed, so a refused set is not marked as covered.
      gedeckt.insert(k);
      const Json h = revisionskopf(conn, k.art, k.key);
      if (h.is_object()) {
        // Unlike a set the checks refuse, a head that contradicts the data is not skipped: it
        // throws and ends the whole run.
        if (!gleich(feld(h, "wert"), v)) throw Relationskonflikt("Altbestand widerspricht gespeicherter Relationsrevision.");
        records.push_back(h);
        continue;
      }
      // Not automatic: a neutral value starts without a decision, while any other gets a random id
      // of this device.
      Json r = naechste_revision(k.art, k.key, v, nullptr, false);
      stand(conn, k.art, k.key, r);
      records.push_back(std::move(r));
      neu = true;
    }
    // Existing heads of the set go along as well, but a set without a new revision is not
    // journalled again.
    if (neu) journal_manifest(conn, records);
  };
  // Picks only documents with some finance trace, such as shares, expenses, a payment date or
  // changed claim terms. Documents still at their defaults get no revision until a finance action
  // touches them.
  const auto belege = conn.query(R"SQL(
SELECT d.id, d.sha256 FROM documents d
LEFT JOIN extractions e ON e.document_id = d.id
WHERE EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.document_id = d.id)
   OR EXISTS (SELECT 1 FROM erstattungsanteile r WHERE r.document_id = d.id)
   OR EXISTS (SELECT 1 FROM auslagen a WHERE a.document_id = d.id)
   OR EXISTS (SELECT 1 FROM skonto s WHERE s.document_id = d.id)
   OR EXISTS (SELECT 1 FROM buchungen b WHERE b.document_id = d.id)
   OR (d.deleted_at IS NULL AND (d.workflow_status <> 'OPEN' OR d.nutzung = 'privat'))
   OR e.payment_date IS NOT NULL
   OR EXISTS (SELECT 1 FROM forderungen f WHERE f.document_id = d.id AND (f.mahnkosten_cents <> 0
        OR f.zinsen_cents <> 0 OR f.tilgung <> 'gesetzlich' OR f.privatkunde <> 0))
ORDER BY d.id
)SQL");
  for (const auto& b : belege) {
    if (gedeckt.count({"beleg", b[1].as_text()})) continue;
    satz(Menge{{b[0].as_int()}, {}, {}}, "Beleg " + std::to_string(b[0].as_int()));
  }
  for (const auto& k : conn.query("SELECT id, iban FROM konten WHERE person_id IS NOT NULL ORDER BY id")) {
    if (gedeckt.count({"konto", k[1].as_text()})) continue;
    satz(Menge{{}, {}, {k[0].as_int()}}, "Konto " + std::to_string(k[0].as_int()));
  }
}

namespace {

// Translates the device-independent key into the local row id; empty when the object does not
// exist here or the art is unknown.
std::optional<std::int64_t> lokale_id(db::Connection& conn, const std::string& art, const std::string& key) {
  db::Wert w;
  if (art == "beleg") {
    w = conn.scalar("SELECT id FROM documents WHERE sha256 = ?", {key});
  } else if (art == "konto") {
    w = conn.scalar("SELECT id FROM konten WHERE iban = ?", {key});
  } else if (art == "buchung") {
    // A line's key is the account's IBAN and the line hash joined by '#'. It is split at the last
    // '#': "K1#ab" looks for the hash ab in account K1.
    const auto raute = key.rfind('#');
    if (raute == std::string::npos) return std::nullopt;
    w = conn.scalar("SELECT b.id FROM buchungen b JOIN konten k ON k.id = b.konto_id WHERE k.iban = ? AND "
                    "b.zeilen_hash = ?",
                    {key.substr(0, raute), key.substr(raute + 1)});
  }
  if (w.is_null()) return std::nullopt;
  return w.as_int();
}

Menge einzeln(const std::string& art, std::int64_t id) {
  Menge m;
  if (art == "beleg") m.belege.insert(id);
  if (art == "buchung") m.buchungen.insert(id);
  if (art == "konto") m.konten.insert(id);
  return m;
}

}  // namespace

// Only reads. Heads whose object does not exist on this device are passed over, as there is no
// state to compare with.
std::vector<Abweichung> abweichungen(db::Connection& conn) {
  std::vector<Abweichung> out;
  if (!conn.table_exists("finanzrelationen_stand")) return out;
  // A state is derived over the whole set a change touches, as it was when
  // recorded: a document's state names the lines that pay it only when they
  // are in the set. Each set is derived once for all of its objects.
  Zustaende abgeleitet;
  for (const auto& z : conn.query("SELECT art, key FROM finanzrelationen_stand ORDER BY art, key")) {
    const auto art = z[0].as_text(), key = z[1].as_text();
    const Json h = revisionskopf(conn, art, key);
    if (!h.is_object()) continue;
    const auto id = lokale_id(conn, art, key);
    if (!id) continue;
    try {
      // merge leaves entries that are already there, so an object keeps the state from the first
      // set that contained it.
      if (!abgeleitet.count({art, key}))
        abgeleitet.merge(finanzzustand::zustaende(conn, finanzzustand::abschluss(conn, einzeln(art, *id))));
      const auto it = abgeleitet.find({art, key});
      if (it != abgeleitet.end() && !gleich(feld(h, "wert"), it->second)) out.push_back({art, key, *id});
    } catch (const Relationskonflikt&) {
      out.push_back({art, key, *id});  // its state cannot even be read: the repair names why
    }
  }
  return out;
}

// Runs as one transaction: an exception other than the refusals caught below undoes all sets,
// while a refused set is reported and the others go on.
std::size_t abweichungen_angleichen(db::Connection& conn, std::vector<std::string>* fehler) {
  std::size_t angeglichen = 0;
  db::in_transaktion(conn, [&] {
    std::set<Schluessel> erledigt;
    for (const auto& a : abweichungen(conn)) {
      // One set often covers several deviations; those brought into line with an earlier one, or
      // already reported as refused, are not handled twice.
      if (erledigt.count({a.art, a.key})) continue;
      Zustaende z;
      try {
        z = finanzzustand::zustaende(conn, finanzzustand::abschluss(conn, einzeln(a.art, a.id)));
        finanzzustand::pruefe_wirtschaft(z);
      } catch (const Relationskonflikt& e) {
        if (fehler) fehler->push_back(a.art + " " + a.key + ": " + e.what());
        erledigt.insert({a.art, a.key});
        continue;
      }
      Json records = Json::array();
      for (const auto& [k, v] : z) {
        erledigt.insert(k);
        Json h = revisionskopf(conn, k.art, k.key);
        // Objects that already agree join the manifest with their present head, so that the set
        // travels complete.
        if (h.is_object() && gleich(feld(h, "wert"), v)) {
          records.push_back(std::move(h));
          continue;
        }
        // The current data wins: it becomes a successor of the old head, which stays in the
        // history. Without a head a new chain starts.
        Json r = naechste_revision(k.art, k.key, v, h.is_object() ? h : Json(nullptr), false);
        stand(conn, k.art, k.key, r);
        records.push_back(std::move(r));
        // Counts the revisions written, which can exceed the number of deviations when a set
        // contains objects without a head.
        ++angeglichen;
      }
      journal_manifest(conn, records);
    }
  });
  return angeglichen;
}

}  // namespace fendrel::finanzrelationen
