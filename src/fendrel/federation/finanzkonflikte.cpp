/*
 * Lists received manifests that clash with the state held here and carries out the choice between
 * the own and the partner's version. auflisten builds the conflicts from unapplied journal rows;
 * konflikte hands out their display part, while entscheide builds the list afresh inside its
 * transaction and compares the token, so an outdated view cannot decide. A decision puts a new
 * revision on top of the partner's, stores it as head and, where own revisions are discarded,
 * journals it for the partners. bekannte_erledigen then closes manifests the heads already cover,
 * and entscheidungen reads the log of past choices.
 */
#include "fendrel/federation/finanzkonflikte.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "fendrel/core/journal.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/federation/finanzempfang.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel::finanzkonflikte {

using util::Json;

// Can run repeatedly, as an existing table is left alone. The CHECK allows the same two words that
// entscheide accepts, so a new choice has to be added in both places.
void migration(db::Connection& conn) {
  db::skript(conn, R"SQL(
CREATE TABLE IF NOT EXISTS finanzkonflikt_entscheidungen (
  id INTEGER PRIMARY KEY,
  zeitpunkt TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f','now')),
  geraet TEXT NOT NULL,
  partner TEXT NOT NULL,
  vorgang TEXT NOT NULL,
  wahl TEXT NOT NULL CHECK (wahl IN ('eigen','fremd')),
  objekte_json TEXT NOT NULL
);
)SQL");
}

namespace {

// Unreadable text becomes null, which callers treat as a manifest without objects, so one damaged
// journal row does not stop the whole listing.
Json lesen(const std::string& text) {
  try {
    return util::loads(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Whether every record of the manifest is known here; false for anything unreadable.
bool alle_bekannt(db::Connection& conn, const Json& manifest) {
  // An empty list is refused explicitly: the loop below would find nothing unknown in it and the
  // manifest would count as done.
  if (!manifest.is_object() || !manifest.contains("objekte") || !manifest["objekte"].is_array() ||
      manifest["objekte"].empty())
    return false;
  for (const auto& r : manifest["objekte"]) {
    if (!r.is_object() || !r.contains("art") || !r["art"].is_string() || !r.contains("key") || !r["key"].is_string() ||
        !r.contains("revision") || !r["revision"].is_string())
      return false;
    const auto kopf = conn.scalar("SELECT wert_json FROM finanzrelationen_stand WHERE art = ? AND key = ?",
                                  {r["art"].get<std::string>(), r["key"].get<std::string>()})
                          .opt_text();
    // A record without a stored head, or with a revision the head does not know, keeps the whole
    // manifest waiting. A manifest is closed as one unit, not record by record.
    if (!kopf || !finanzrelationen::bekannt(lesen(*kopf), r["revision"].get<std::string>())) return false;
  }
  return true;
}

}  // namespace

// Closes waiting manifests that would bring nothing new and returns how many there were. It opens
// no transaction itself, so the two writes per manifest are tied together by the caller's, as in
// entscheide.
int bekannte_erledigen(db::Connection& conn) {
  if (!finanzrelationen::bereit(conn)) return 0;
  int n = 0;
  for (const auto& z : conn.query("SELECT id, schluessel, wert_json FROM verbund_journal WHERE angewendet = 0 AND "
                                  "tabelle = 'finanzrelation' AND feld = 'zustand' ORDER BY id")) {
    if (z[2].is_null()) continue;
    const Json manifest = lesen(z[2].as_text());
    if (!alle_bekannt(conn, manifest)) continue;
    // Key and hash are the ones pruefe_empfang looks up, so a second delivery of this manifest
    // ends there without effect.
    conn.execute("INSERT OR IGNORE INTO finanzrelationen_empfang (key, hash) VALUES (?, ?)",
                 {z[1].as_text(), finanzrelationen::kanonischer_hash(manifest)});
    conn.execute("UPDATE verbund_journal SET angewendet = 1 WHERE id = ?", {z[0].as_int()});
    ++n;
  }
  return n;
}

namespace {

using finanzrelationen::Relationskonflikt;

using finanzrelationen::feld;
using finanzrelationen::glieder;
using finanzrelationen::gleich;

std::string text(const Json& j, const char* k) {
  const Json v = feld(j, k);
  return v.is_string() ? v.get<std::string>() : std::string();
}



// Drops the hyphens, which leaves 32 of the usual 36 characters.
std::string neue_kennung() {
  auto u = util::uuid4();
  u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
  return u;
}

// Every top-level field whose values differ, by name; the reason of a
// document's category is never compared.
Json unterschiede(const std::string& art, const Json& eigen, const Json& fremd) {
  // Origin fields are removed for the comparison, but the output takes its values from the full
  // states, so the user sees what is really stored.
  const Json a = finanzrelationen::ohne_herkunft(art, eigen), b = finanzrelationen::ohne_herkunft(art, fremd);
  std::set<std::string> namen;
  // Names are gathered from both sides, so a field that one side lacks is found too: {"a": 1, "b":
  // 2} against {"a": 1, "c": 3} reports b and c. The set also gives them a fixed alphabetical
  // order.
  for (const Json* w : {&a, &b})
    if (w->is_object())
      for (const auto& [k, _] : w->items()) namen.insert(k);
  Json out = Json::array();
  for (const auto& n : namen) {
    if (n == "kategorie_grund") continue;
    const Json x = feld(a, n.c_str()), y = feld(b, n.c_str());
    if (!gleich(x, y)) out.push_back({{"feld", n}, {"eigen", feld(eigen, n.c_str())}, {"fremd", feld(fremd, n.c_str())}});
  }
  return out;
}

// Picks a readable name for display: invoice number, else file name, else the key itself. The name
// identifies nothing; the key does.
std::string bezeichnung(db::Connection& conn, const std::string& art, const std::string& key) {
  if (art == "beleg") {
    // The sort term is 0 for live rows and 1 for trashed ones, so a live document wins over a
    // trashed copy with the same hash.
    if (auto z = conn.query_one("SELECT e.invoice_number, d.file_name FROM documents d LEFT JOIN extractions e ON "
                                "e.document_id = d.id WHERE d.sha256 = ? ORDER BY d.deleted_at IS NOT NULL, d.id LIMIT 1",
                                {key})) {
      if (!(*z)[0].is_null() && !(*z)[0].as_text().empty()) return (*z)[0].as_text();
      return (*z)[1].as_text();
    }
    return key;
  }
  // "DE00#ab12" is shown as "DE00". Without a "#" the key stays whole, because npos as a length
  // takes everything.
  if (art == "buchung") return key.substr(0, key.rfind('#'));
  return key;
}

// The own head of an object. One that is here but was never changed by a
// finance action has none stored: its current state stands as the first
// revision any device derives from it, so a partner's change of it is a
// successor and not a chain unrelated to anything here. Null when the
// object is not here.
Json eigener_kopf(db::Connection& conn, const std::string& art, const std::string& key) {
  Json kopf = finanzrelationen::kopf(conn, art, key);
  if (kopf.is_object()) return kopf;
  try {
    // Wraps the single object as a list to reuse the lookup of the receipt. As it carries no
    // `wert`, a line with a deletion note maps to no id, and the test for an empty set below then
    // returns null.
    const auto ids = finanzrelationen::lokale_ids(conn, Json::array({Json{{"art", art}, {"key", key}}}));
    finanzzustand::Menge m;
    if (auto it = ids.belege.find(key); it != ids.belege.end()) m.belege.insert(it->second);
    if (auto it = ids.konten.find(key); it != ids.konten.end()) m.konten.insert(it->second);
    if (auto it = ids.buchungen.find(key); it != ids.buchungen.end() && it->second) m.buchungen.insert(*it->second);
    if (m.belege.empty() && m.konten.empty() && m.buchungen.empty()) return nullptr;
    // The closure brings connected objects along, so the loop picks out the one asked for. The
    // derived revision is returned but not stored here.
    for (const auto& [s, w] : finanzzustand::zustaende(conn, finanzzustand::abschluss(conn, m)))
      if (s.art == art && s.key == key) return finanzrelationen::naechste_revision(art, key, w, nullptr, true);
  } catch (const Relationskonflikt&) {
  }
  return nullptr;
}

bool im_papierkorb(db::Connection& conn, const std::string& sha) {
  return !conn.scalar("SELECT 1 FROM documents WHERE sha256 = ? AND deleted_at IS NOT NULL LIMIT 1", {sha}).is_null();
}

// Whether the partner's version may be chosen, and why not.
Json fremd_zulaessig(db::Connection& conn, const Json& objekte, bool papierkorb) {
  // The reason is a keyword, not a sentence; entscheide passes it on unchanged in its Unzulaessig
  // exception.
  auto nein = [](const char* grund) { return Json{{"zulaessig", false}, {"grund", grund}}; };
  if (papierkorb) return nein("papierkorb");
  try {
    // Repeats the set comparison and the economic check of the receipt, so a choice offered here
    // does not fail on them later. A difference between the sets means that applying would cut or
    // miss a link.
    const auto ids = finanzrelationen::lokale_ids(conn, objekte);
    const auto lokal = finanzrelationen::lokaler_verbund(conn, ids, objekte);
    const auto neu = finanzrelationen::werte(objekte);
    std::set<finanzzustand::Schluessel> a, b;
    for (const auto& [s, _] : lokal) a.insert(s);
    for (const auto& [s, _] : neu) b.insert(s);
    if (a != b) return nein("zusammenhang");
    finanzzustand::pruefe_wirtschaft(neu);
  } catch (const Fehler& e) {
    // The reason depends on the wording of the exception: "Relationsoriginal fehlt." from
    // lokale_ids contains "fehlt" and gives "original", other refusals give "wirtschaft".
    // Rewording that message would change the reason shown here.
    return nein(std::string(e.what()).find("fehlt") != std::string::npos ? "original" : "wirtschaft");
  } catch (const std::exception&) {
    return nein("wirtschaft");
  }
  return {{"zulaessig", true}, {"grund", ""}};
}

// When this device wrote its own version of one of the shown objects.
Json eigene_zeit(db::Connection& conn, const std::set<std::string>& revisionen) {
  // Searches this device's own journal from the newest entry back and returns the time of the
  // first manifest with one of the revisions. Beyond 500 entries it gives up with null, which
  // bounds the parsing work.
  if (revisionen.empty()) return nullptr;
  for (const auto& z : conn.query("SELECT zeit, wert_json FROM verbund_journal WHERE tabelle = 'finanzrelation' AND "
                                  "feld = 'zustand' AND geraet = ? ORDER BY zeit DESC, zaehler DESC LIMIT 500",
                                  {journal::geraet(conn)})) {
    if (z[1].is_null()) continue;
    const Json m = lesen(z[1].as_text());
    // The array test comes first because operator[] on a const Json must not meet a missing
    // member.
    for (const auto& r : feld(m, "objekte").is_array() ? m["objekte"] : Json::array())
      if (revisionen.count(text(r, "revision"))) return z[0].as_text();
  }
  return nullptr;
}

// An unknown device is shown by the first eight characters of its identifier.
Json partnername(db::Connection& conn, const std::string& geraet) {
  auto name = conn.scalar("SELECT name FROM verbund_geraete WHERE kennung = ? AND selbst = 0", {geraet}).opt_text();
  return name ? *name : geraet.substr(0, 8);
}

// `konflikt` is the part for display, `manifest` the untouched original that a decision builds on,
// and `objekte` serves to hide older entries about the same things.
struct Eintrag {
  Json konflikt;
  Json manifest;
  std::vector<std::string> objekte;  // "art key" of the shown objects
};

// Decides for every waiting manifest whether a person has to choose. Manifests the receipt can
// settle itself, or that cannot be judged yet, are left out. Nothing is written, so both the view
// and entscheide can call it.
std::vector<Eintrag> auflisten(db::Connection& conn) {
  std::vector<Eintrag> eintraege;
  if (!finanzrelationen::bereit(conn)) return eintraege;
  // The order by time is needed at the end, where a higher index stands for a newer manifest.
  for (const auto& z : conn.query("SELECT id, schluessel, wert_json, zeit, geraet FROM verbund_journal WHERE "
                                  "angewendet = 0 AND tabelle = 'finanzrelation' AND feld = 'zustand' "
                                  "ORDER BY zeit, zaehler")) {
    if (z[2].is_null()) continue;
    const Json manifest = lesen(z[2].as_text());
    const Json objekte = feld(manifest, "objekte");
    if (!objekte.is_array() || objekte.empty()) continue;
    try {
      for (const auto& r : objekte) finanzrelationen::pruefe_kette(r);
      // Tests whether there is an answer, not which one: with either true or false the receipt
      // settles the manifest without asking.
      if (finanzrelationen::gleicher_ausgang(conn, objekte)) continue;
    } catch (const std::exception&) {
      continue;
    }
    Json gezeigt = Json::array();
    bool konflikt = false, papierkorb = false, nichts = false;
    std::vector<std::string> schluessel;
    std::set<std::string> eigene;
    Json token_teile = Json::array();
    for (const auto& r : objekte) {
      const std::string art = text(r, "art"), key = text(r, "key");
      const Json kopf = eigener_kopf(conn, art, key);
      std::string lage;
      // Comes before the comparison of chains, because a trashed document is a conflict whatever
      // its revisions say.
      if (art == "beleg" && im_papierkorb(conn, key)) {
        lage = "papierkorb";
        papierkorb = konflikt = true;
      } else {
        switch (finanzrelationen::lage(kopf, r)) {
          // `continue` goes on with the next object, while `break` merely leaves the switch. That
          // is why `nichts` is tested again below it.
          case finanzrelationen::Lage::gleich: continue;
          case finanzrelationen::Lage::fehlt:
          // An object that is missing here or has an unrelated chain offers no own version to
          // weigh against the partner's, so the whole manifest is dropped from the list.
          case finanzrelationen::Lage::fremd: nichts = true; break;
          case finanzrelationen::Lage::nachfolger: lage = "nachfolger"; break;
          case finanzrelationen::Lage::konflikt:
            lage = "konflikt";
            konflikt = true;
            break;
        }
        if (nichts) break;
      }
      const Json eigen_rev = kopf.is_object() ? feld(kopf, "revision") : Json(nullptr);
      if (eigen_rev.is_string()) eigene.insert(eigen_rev.get<std::string>());
      gezeigt.push_back({{"art", art},
                         {"key", key},
                         {"bezeichnung", bezeichnung(conn, art, key)},
                         {"lage", lage},
                         {"eigen_revision", eigen_rev},
                         {"fremd_revision", feld(r, "revision")},
                         {"unterschiede", unterschiede(art, feld(kopf, "wert"), feld(r, "wert"))}});
      // The token covers the journal id and the own revision of each shown object. If the own side
      // changes after the view was loaded, the token changes too; the partner's side is already
      // fixed by the journal id.
      token_teile.push_back(Json::array({art, key, eigen_rev}));
      schluessel.push_back(art + " " + key);
    }
    // With successors alone there is nothing to decide, since the receipt can take them over. At
    // least one real conflict or trashed document is needed.
    if (nichts || !konflikt || gezeigt.empty()) continue;
    const auto id = z[0].as_int();
    const std::string geraet = z[4].as_text();
    Json k = {{"id", id},
              {"vorgang", z[1].as_text()},
              {"partner", partnername(conn, geraet)},
              {"geraet", geraet},
              {"zeit_fremd", z[3].as_text()},
              {"zeit_eigen", eigene_zeit(conn, eigene)},
              {"objekte", gezeigt},
              {"papierkorb", papierkorb},
              {"token", finanzrelationen::kanonischer_hash(Json::array({id, token_teile})).substr(0, 24)},
              {"fremd_zulaessig", fremd_zulaessig(conn, objekte, papierkorb)}};
    eintraege.push_back({std::move(k), manifest, std::move(schluessel)});
  }
  // An older manifest about the same objects stays hidden behind the newer one.
  std::map<std::string, std::size_t> letzter;
  // Later entries overwrite earlier ones, so each object ends up with the index of its newest
  // manifest.
  for (std::size_t i = 0; i < eintraege.size(); ++i)
    for (const auto& s : eintraege[i].objekte) letzter[s] = i;
  std::vector<Eintrag> out;
  // An entry stays if it is the newest for at least one object. With entry 0 about A and entry 1
  // about A and B, entry 0 is hidden; if entry 0 also covers C, it remains.
  for (std::size_t i = 0; i < eintraege.size(); ++i)
    if (std::any_of(eintraege[i].objekte.begin(), eintraege[i].objekte.end(),
                    [&](const std::string& s) { return letzter[s] == i; }))
      out.push_back(std::move(eintraege[i]));
  return out;
}

}  // namespace

// The raw manifests are held back; entscheide finds its manifest again by the journal id.
Json konflikte(db::Connection& conn) {
  Json out = Json::array();
  for (auto& e : auflisten(conn)) out.push_back(std::move(e.konflikt));
  return out;
}

// Carries out one choice completely or not at all: exceptions leave before the savepoint is
// released. Both choices end with the partner's manifest marked as done, but the local finance
// tables change just for "fremd".
Json entscheide(db::Connection& conn, std::int64_t id, const std::string& wahl, const std::string& token) {
  if (wahl != "eigen" && wahl != "fremd") throw UnbekannteWahl("Unbekannte Wahl.");
  db::Transaktion tx(conn, true);
  // When the caller's transaction is used, this update without effect makes it a writing one
  // before the list is read.
  if (!tx.eigene()) conn.execute("UPDATE finanzrelationen_schema SET version = version");
  // Inside a caller's transaction a failed decision leaves nothing behind either.
  db::Savepoint sp(conn, "finanzkonflikt_entscheiden");
  // Rows already applied are not found, so a second click on the same conflict is told that it is
  // decided.
  auto zeile = conn.query_one("SELECT schluessel, geraet FROM verbund_journal WHERE id = ? AND tabelle = "
                              "'finanzrelation' AND feld = 'zustand' AND angewendet = 0",
                              {id});
  if (!zeile) throw Veraltet("Dieser Konflikt ist schon entschieden.");
  const std::string vorgang = (*zeile)[0].as_text(), partner = (*zeile)[1].as_text();
  std::optional<Eintrag> eintrag;
  // The list is computed afresh under the write lock. A conflict that has vanished or is now
  // hidden behind a newer one is missing from it and counts as outdated.
  for (auto& e : auflisten(conn))
    if (e.konflikt["id"] == id) eintrag = std::move(e);
  if (!eintrag || eintrag->konflikt["token"] != token)
    throw Veraltet("Inzwischen hat sich etwas geändert. Bitte die Ansicht neu laden.");
  const Json& k = eintrag->konflikt;
  if (wahl == "fremd" && !k["fremd_zulaessig"]["zulaessig"].get<bool>())
    throw Unzulaessig(k["fremd_zulaessig"]["grund"].get<std::string>());
  const Json& manifest = eintrag->manifest;
  Json protokoll = Json::array(), neue = Json::array();
  bool verwirft = false;
  if (k["papierkorb"].get<bool>()) {
    // The trashed document stays as it is here; only the decision is recorded.
    for (const auto& o : k["objekte"])
      protokoll.push_back({{"art", o["art"]},
                           {"key", o["key"]},
                           {"eigen", o["eigen_revision"]},
                           {"fremd", o["fremd_revision"]},
                           {"neu", nullptr},
                           {"verworfen", Json::array()},
                           {"unterschiede", o["unterschiede"]},
                           {"papierkorb", true}});
  } else {
    for (const auto& r : manifest["objekte"]) {
      const std::string art = text(r, "art"), key = text(r, "key");
      const Json kopf = eigener_kopf(conn, art, key);
      if (!kopf.is_object()) throw Veraltet("Eigener Stand fehlt.");
      // The head already contains this revision, so there is nothing to decide. The head still
      // joins `neue`, because the new manifest must name the complete set of objects.
      if (finanzrelationen::bekannt(kopf, text(r, "revision"))) {
        neue.push_back(kopf);
        continue;
      }
      // The choice affects the value alone. The new revision is based on the partner's in both
      // cases, so even the own value reaches the partner as a successor of its state.
      const Json wert = wahl == "eigen" ? kopf["wert"] : r["wert"];
      // The own revisions after the last one both chains share are discarded.
      std::set<std::string> fremde;
      for (const auto& m : glieder(r)) fremde.insert(text(m, "revision"));
      const auto eigene = glieder(kopf);
      std::size_t ab = 0;
      // Finds the position after the last shared link. With own revisions r1, r2, r3 and partner
      // revisions r1, x2, `ab` becomes 1, and r2 and r3 are listed as discarded. Without a shared
      // link the whole own chain is.
      for (std::size_t i = 0; i < eigene.size(); ++i)
        if (fremde.count(text(eigene[i], "revision"))) ab = i + 1;
      Json verworfen = Json::array();
      for (std::size_t i = ab; i < eigene.size(); ++i) verworfen.push_back(text(eigene[i], "revision"));
      // The partner's record is appended to its own history as the latest link. Its `geschichte`
      // member is removed first, or histories would nest inside one another with every decision.
      Json geschichte = feld(r, "geschichte").is_array() ? r["geschichte"] : Json::array();
      Json vorgaenger = r;
      vorgaenger.erase("geschichte");
      geschichte.push_back(vorgaenger);
      // A fresh identifier goes into the revision, so that this decision is distinguishable from
      // another one with the same base and value.
      const std::string entscheidung = neue_kennung();
      Json neu = {{"art", art},
                  {"key", key},
                  {"wert", wert},
                  {"basis", r["revision"]},
                  {"entscheidung", entscheidung},
                  {"revision", finanzrelationen::revision(art, key, r["revision"], entscheidung, wert)},
                  {"geschichte", geschichte}};
      // Nothing is discarded when the partner's chain already holds the whole own chain.
      // `verwirft` decides below whether the result is journaled.
      if (!verworfen.empty()) {
        neu["verworfen"] = verworfen;
        verwirft = true;
      }
      // Puts the new record through the check a receipt applies, before it is stored or sent.
      finanzrelationen::pruefe_kette(neu);
      neue.push_back(neu);
      protokoll.push_back({{"art", art},
                           {"key", key},
                           {"eigen", kopf["revision"]},
                           {"fremd", r["revision"]},
                           {"neu", neu["revision"]},
                           {"verworfen", verworfen},
                           {"unterschiede", unterschiede(art, kopf["wert"], r["wert"])}});
    }
    if (wahl == "eigen") {
      // The own version may connect objects the partner's manifest does not
      // name (the line paid another invoice here): they travel along with
      // their heads, so that the partner's closed set matches the decision
      // and it can take it over as a successor.
      std::set<finanzzustand::Schluessel> drin;
      // Remembers what is already named, so that no object enters the manifest twice; receivers
      // refuse duplicates.
      for (const auto& r : neue) drin.insert({text(r, "art"), text(r, "key")});
      try {
        const auto objekte = manifest["objekte"];
        const auto ids = finanzrelationen::lokale_ids(conn, objekte);
        for (const auto& [s, _] : finanzrelationen::lokaler_verbund(conn, ids, objekte))
          if (!drin.count(s))
            if (const Json h = finanzrelationen::kopf(conn, s.art, s.key); h.is_object()) neue.push_back(h);
      } catch (const Relationskonflikt&) {
        // an original missing here: the decision names only the partner's objects
      }
    }
    if (wahl == "fremd") {
      // Uses `neue` and not the partner's manifest, because known objects keep their own heads in
      // it. The mixture can differ from what fremd_zulaessig examined, hence the second economic
      // check before writing.
      const auto ids = finanzrelationen::lokale_ids(conn, neue);
      const auto werte = finanzrelationen::werte(neue);
      finanzzustand::pruefe_wirtschaft(werte);
      finanzrelationen::anwenden(conn, werte, ids);
    }
    // Needed for "eigen" as well: the values stay as they are, but the chain now runs over the
    // partner's revision.
    for (const auto& r : neue)
      conn.execute("INSERT OR REPLACE INTO finanzrelationen_stand (art, key, wert_json) VALUES (?, ?, ?)",
                   {text(r, "art"), text(r, "key"), finanzrelationen::kanonisch(r)});
    if (verwirft) {
      const Json neues_manifest = {{"format", 1}, {"objekte", neue}};
      // The entry gets a new key, because receivers refuse a known key with different content. It
      // carries the full set in `neue`, since a partial one would fail their comparison of sets.
      conn.execute(
          "INSERT INTO verbund_journal (tabelle, schluessel, feld, wert_json, zaehler, geraet) "
          "VALUES ('finanzrelation', ?, 'zustand', ?, ?, ?)",
          {neue_kennung(), finanzrelationen::kanonisch(neues_manifest), journal::naechster_zaehler(conn),
           journal::geraet(conn)});
    }
  }
  // Records the partner's original manifest, not the new one, so that another delivery of it has
  // no effect here.
  conn.execute("INSERT OR IGNORE INTO finanzrelationen_empfang (key, hash) VALUES (?, ?)",
               {vorgang, finanzrelationen::kanonischer_hash(manifest)});
  conn.execute("UPDATE verbund_journal SET angewendet = 1 WHERE id = ?", {id});
  // Runs after the new heads are stored, because their histories make further waiting manifests
  // known. The decided one is already marked above and therefore not in the count.
  const int miterledigt = bekannte_erledigen(conn);
  // The log keeps `protokoll`, which after a decision on a trashed document has entries without a
  // new revision.
  conn.execute("INSERT INTO finanzkonflikt_entscheidungen (geraet, partner, vorgang, wahl, objekte_json) "
               "VALUES (?, ?, ?, ?, ?)",
               {journal::geraet(conn), partner, vorgang, wahl, finanzrelationen::kanonisch(protokoll)});
  sp.release();
  tx.commit();
  // `objekte` counts the objects actually decided; those already known here are not in
  // `protokoll`.
  return {{"wahl", wahl}, {"objekte", protokoll.size()}, {"miterledigt", miterledigt}};
}

// Returns the newest decisions first, with the id settling equal times. Without the table the
// answer is empty, so this also works before the migration has run.
Json entscheidungen(db::Connection& conn, int grenze) {
  Json out = Json::array();
  if (!conn.table_exists("finanzkonflikt_entscheidungen")) return out;
  for (const auto& z : conn.query("SELECT zeitpunkt, geraet, partner, wahl, objekte_json FROM "
                                  "finanzkonflikt_entscheidungen ORDER BY zeitpunkt DESC, id DESC LIMIT ?",
                                  {static_cast<long long>(grenze)}))
    out.push_back({{"zeitpunkt", z[0].as_text()},
                   {"geraet", z[1].as_text()},
                   {"partner", z[2].as_text()},
                   {"wahl", z[3].as_text()},
                   {"objekte", lesen(z[4].as_text())}});
  return out;
}

}  // namespace fendrel::finanzkonflikte
