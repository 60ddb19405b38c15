/*
 * Takes a partner's manifest of linked documents, accounts and bank lines and either writes its
 * states into the local tables or leaves them as they were. uebertrage opens a transaction and a
 * savepoint, empfange runs the checks of pruefe_empfang, and anwenden writes once they have
 * passed. The checks build a LokaleIds map from global keys to local row ids, which anwenden then
 * uses to fill foreign keys. Refusals travel as exceptions, and uebertrage turns them into waiting
 * by rolling back its savepoint. Written documents are marked for sidecars_nachziehen, which has
 * to run after the transaction has ended.
 */
#include "fendrel/federation/finanzempfang.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/federation/personen_verbund.hpp"

namespace fendrel::finanzrelationen {

using finanzzustand::Schluessel;
using finanzzustand::Zustaende;
using util::Json;

namespace {

auto log() { return logging_setup::get_logger("verbund.finanzempfang"); }

// The largest manifest taken in, as canonical JSON (8 MiB).
constexpr std::size_t GROESSTES_MANIFEST = 8388608;


// A value that is not a string comes out as "", so a malformed record runs into the later kind and
// key checks instead of a JSON type error.
std::string text(const Json& j, const char* k) {
  const Json v = feld(j, k);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Values compare by content, whatever order their members were built in.

Json ohne(Json w, const char* k) {
  // `w` is a copy, so the caller's state keeps the member. The type test is needed because erase
  // by key throws on anything but an object.
  if (w.is_object()) w.erase(k);
  return w;
}

// The received state gives up the document's finance role.
bool entfernt_rolle(const Json& w) {
  // The category sits one level down: {"grundlage": null, "kategorie": {"kategorie": "SONSTIGE"}}
  // counts as removal. A null `grundlage` with another category does not.
  const std::string k = text(feld(w, "kategorie"), "kategorie");
  return feld(w, "grundlage").is_null() && (k == "UNTERLAGE" || k == "SONSTIGE");
}

// Turns one JSON value into a bindable SQL value; arrays and objects are stored as their canonical
// JSON text. Amounts are whole cents, so 1250 passes, while 12.5 and even 1250.0 are refused
// rather than rounded.
db::Wert als_wert(const Json& v) {
  if (v.is_null()) return nullptr;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return static_cast<long long>(v.get<std::int64_t>());
  if (v.is_number_float()) throw Relationskonflikt("Keine originalen Centbeträge.");
  if (v.is_string()) return v.get<std::string>();
  return kanonisch(v);
}

// Both branches name db::Wert because the conditional operator needs one common type for an
// integer and nullptr.
db::Wert oder_null(const std::optional<std::int64_t>& id) { return id ? db::Wert(*id) : db::Wert(nullptr); }

std::set<std::string> spalten(db::Connection& conn, const std::string& tabelle) {
  std::set<std::string> out;
  for (const auto& z : conn.query("SELECT name FROM pragma_table_info(?)", {tabelle})) out.insert(z[0].as_text());
  return out;
}

// Deletes the rows of the object (`spalte` = id, plus an optional fixed
// condition) and inserts the given ones. Column names come from a partner:
// only names the local table has are ever put into the statement.
void ersetze(db::Connection& conn, const std::string& tabelle, const std::string& spalte, std::int64_t id,
             const std::vector<Json>& zeilen, const std::string& bedingung = "") {
  const auto bekannt = spalten(conn, tabelle);
  // The rows are checked completely before the DELETE, so a bad column is refused while the old
  // rows still stand. `id` is refused although the table has it, because row numbers mean
  // something on one device alone.
  for (const auto& z : zeilen) {
    if (!z.is_object()) throw Relationskonflikt("Unbekannte oder lokale Relationsspalten.");
    for (const auto& [k, _] : z.items())
      if (k == "id" || !bekannt.count(k)) throw Relationskonflikt("Unbekannte oder lokale Relationsspalten.");
  }
  // With no rows given this simply clears what the object had, which is how a relation the partner
  // has dropped disappears here. Table, column and condition are pasted into the SQL, so callers
  // must pass fixed text, as anwenden does.
  conn.execute("DELETE FROM " + tabelle + " WHERE " + spalte + " = ?" + bedingung, {id});
  for (const auto& z : zeilen) {
    std::string namen, fragen;
    std::vector<db::Wert> werte;
    // One pass builds names, placeholders and values together, so their order cannot drift apart:
    // {"a": 1, "b": 2} gives "a, b", "?, ?" and the values 1, 2.
    for (const auto& [k, v] : z.items()) {
      namen += (namen.empty() ? "" : ", ") + k;
      fragen += fragen.empty() ? "?" : ", ?";
      werte.push_back(als_wert(v));
    }
    conn.execute("INSERT INTO " + tabelle + " (" + namen + ") VALUES (" + fragen + ")", werte);
  }
}

// Null means no rows. Any other value that is not an array is refused, because reading it as empty
// would delete local rows on the strength of a malformed manifest.
std::vector<Json> liste(const Json& j) {
  if (j.is_null()) return {};
  if (!j.is_array()) throw Relationskonflikt("Unbekannte oder lokale Relationsspalten.");
  return {j.begin(), j.end()};
}

// An existing entry keeps its first hash; pruefe_empfang has already refused a different content
// under the same key by then.
void als_erledigt(db::Connection& conn, const std::string& key, const std::string& hash) {
  conn.execute("INSERT OR IGNORE INTO finanzrelationen_empfang (key, hash) VALUES (?, ?)", {key, hash});
}


}  // namespace

// Resolves the objects one by one and throws at the first that cannot be mapped, so a returned map
// covers the whole list. It reads `wert` just for bank lines that have no local row.
LokaleIds lokale_ids(db::Connection& conn, const Json& objekte) {
  LokaleIds ids;
  if (!objekte.is_array()) throw Relationskonflikt("Keine begrenzte Relationsmenge.");
  for (const auto& r : objekte) {
    const std::string art = text(r, "art"), key = text(r, "key");
    if (art == "beleg") {
      // Documents in the trash do not count as present. If several live rows share the hash, the
      // lowest id is taken, which keeps the choice the same from run to run.
      auto z = conn.query_one("SELECT id FROM documents WHERE sha256 = ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
                              {key});
      if (!z) throw Relationskonflikt("Relationsoriginal fehlt.");
      ids.belege[key] = (*z)[0].as_int();
    } else if (art == "konto") {
      auto z = conn.query_one("SELECT id FROM konten WHERE iban = ?", {key});
      if (!z) throw Relationskonflikt("Relationsoriginal fehlt.");
      ids.konten[key] = (*z)[0].as_int();
    } else if (art == "buchung") {
      // The key is split at its last "#": "DE00#ab12" looks for the line with hash "ab12" in the
      // account "DE00".
      const auto raute = key.rfind('#');
      if (raute == std::string::npos) throw Relationskonflikt("Keine globale Bankreferenz.");
      auto z = conn.query_one(
          "SELECT b.id FROM buchungen b JOIN konten k ON k.id = b.konto_id WHERE k.iban = ? AND b.zeilen_hash = ?",
          {key.substr(0, raute), key.substr(raute + 1)});
      if (z) {
        ids.buchungen[key] = (*z)[0].as_int();
        continue;
      }
      // A line deleted here whose received state pays nothing stands without a local row.
      const Json w = feld(r, "wert");
      const bool zahlt_nichts = feld(w, "beleg").is_null() && liste(feld(w, "zahlungen")).empty() &&
                                liste(feld(w, "erstattungen")).empty();
      // A missing row alone could also mean that the line has not arrived yet. The deletion note
      // tells the two cases apart, and without it the manifest has to wait.
      const bool notiz = !conn.scalar("SELECT 1 FROM bankverbund_geloescht WHERE tabelle = 'bankbuchung' AND "
                                      "schluessel = ?",
                                      {key})
                              .is_null();
      if (!zahlt_nichts || !notiz) throw Relationskonflikt("Relationsoriginal fehlt.");
      // The key is entered with no id instead of being left out: buchung_id in anwenden then
      // yields NULL for it, whereas an unknown key is refused.
      ids.buchungen[key] = std::nullopt;
    } else {
      throw Relationskonflikt("Unbekanntes Relationsobjekt.");
    }
  }
  return ids;
}

// If a key occurred twice, the later record would win silently, which is why pruefe_empfang
// refuses duplicates before it calls this.
Zustaende werte(const Json& objekte) {
  Zustaende out;
  for (const auto& r : objekte) out[{text(r, "art"), text(r, "key")}] = feld(r, "wert");
  return out;
}

// Starts from the mapped documents and lines, lets abschluss widen that set, and reads the states
// of the result. The outcome may hold more objects than the manifest, and pruefe_nachfolge relies
// on that to find local relations the partner does not name.
Zustaende lokaler_verbund(db::Connection& conn, const LokaleIds& ids, const Json& objekte) {
  finanzzustand::Menge start;
  for (const auto& [_, id] : ids.belege) start.belege.insert(id);
  for (const auto& [_, id] : ids.buchungen)
    if (id) start.buchungen.insert(*id);
  auto menge = finanzzustand::abschluss(conn, start);
  // Accounts join after the closure, so an account named in the manifest is compared without
  // serving as a starting point for further objects.
  for (const auto& [_, id] : ids.konten) menge.konten.insert(id);
  auto zustaende = finanzzustand::zustaende(conn, menge);
  const auto empfangen = werte(objekte);
  // Deleted lines have no row to read a state from. Without an entry here they would be missing
  // from the local set and the comparison with the manifest would fail. `at` finds the key as long
  // as `ids` was made from the same `objekte`.
  for (const auto& [key, id] : ids.buchungen) {
    if (id) continue;
    const Json h = kopf(conn, "buchung", key);
    zustaende[{"buchung", key}] = h.is_object() ? feld(h, "wert") : empfangen.at({"buchung", key});
  }
  return zustaende;
}

// Runs many dependent statements and checks some references only on the way, so it needs an
// enclosing transaction or savepoint that is rolled back when it throws. `ids` has to cover the
// objects in `zustaende`.
void anwenden(db::Connection& conn, const Zustaende& zustaende, const LokaleIds& ids) {
  // Has to stay a named local, because the muting must last for the writes of the whole function.
  journal::Stumm stumm;
  // Unlike the three lookups below, null is refused here too: a share or an assignment that names
  // its document by key must find it.
  auto beleg_id = [&](const Json& sha) -> std::int64_t {
    auto it = sha.is_string() ? ids.belege.find(sha.get<std::string>()) : ids.belege.end();
    if (it == ids.belege.end()) throw Relationskonflikt("Relationsoriginal fehlt.");
    return it->second;
  };
  // Three outcomes: a null key means no line, a line deleted here gives NULL for the column, and a
  // key outside the manifest is refused.
  auto buchung_id = [&](const Json& key) -> std::optional<std::int64_t> {
    if (key.is_null()) return std::nullopt;
    auto it = key.is_string() ? ids.buchungen.find(key.get<std::string>()) : ids.buchungen.end();
    if (it == ids.buchungen.end()) throw Relationskonflikt("Relationsoriginal fehlt.");
    return it->second;
  };
  auto konto_id = [&](const Json& iban) -> std::optional<std::int64_t> {
    if (iban.is_null()) return std::nullopt;
    auto it = iban.is_string() ? ids.konten.find(iban.get<std::string>()) : ids.konten.end();
    if (it == ids.konten.end()) throw Relationskonflikt("Relationsoriginal fehlt.");
    return it->second;
  };
  // A value that is neither null nor a string throws a JSON exception, which uebertrage treats as
  // waiting.
  auto person_id = [&](const Json& gid) -> std::optional<std::int64_t> {
    if (gid.is_null()) return std::nullopt;
    return personen_verbund::pruefe_person(conn, gid.get<std::string>());
  };

  // 1. Removing a finance role is refused for issued invoices, outlays and refunds.
  for (const auto& [s, w] : zustaende)
    if (s.art == "beleg" && entfernt_rolle(w)) finanzzustand::pruefe_entfernung(conn, ids.belege.at(s.key));
  // 2. Owners of accounts.
  for (const auto& [s, w] : zustaende)
    if (s.art == "konto")
      conn.execute("UPDATE konten SET person_id = ? WHERE id = ?", {oder_null(person_id(feld(w, "person"))),
                                                                      ids.konten.at(s.key)});
  // 3. Refund shares go first: they hang on outlays that are replaced below.
  for (const auto& [key, id] : ids.buchungen)
    if (id) conn.execute("DELETE FROM erstattungsanteile WHERE buchung_id = ?", {*id});
  // 4. Documents.
  for (const auto& [s, w] : zustaende) {
    if (s.art != "beleg") continue;
    // `at` throws std::out_of_range for a document outside the map; uebertrage catches that and
    // rolls back.
    const auto id = ids.belege.at(s.key);
    const Json k = feld(w, "kategorie");
    conn.execute(
        "UPDATE documents SET nutzung = ?, workflow_status = ?, kategorie = ?, kategorie_quelle = ?, "
        "kategorie_grund = ?, beleg_art = ? WHERE id = ?",
        {als_wert(feld(w, "nutzung")), als_wert(feld(w, "status")), als_wert(feld(k, "kategorie")),
         als_wert(feld(k, "kategorie_quelle")), als_wert(feld(k, "kategorie_grund")), als_wert(feld(k, "beleg_art")),
         id});
    const bool entfernt = entfernt_rolle(w);
    if (entfernt) finanzzustand::rolle_entfernen(conn, id);
    conn.execute("UPDATE extractions SET payment_date = ? WHERE document_id = ?", {als_wert(feld(w, "zahldatum")), id});
    // Holds one row or none. Left empty, it makes ersetze remove a local payment date decision
    // that the partner's state no longer has.
    std::vector<Json> entscheidung;
    if (const Json e = feld(w, "zahldatum_entscheidung"); e.is_object())
      entscheidung.push_back({{"document_id", id},
                              {"scope", "extraction"},
                              {"field_name", "payment_date"},
                              {"corrected_value", feld(e, "corrected_value")},
                              {"note", feld(e, "note")}});
    // The extra condition limits the deletion to the payment date decision, so corrections of
    // other fields of this document stay.
    ersetze(conn, "corrections", "document_id", id, entscheidung,
            " AND scope = 'extraction' AND field_name = 'payment_date'");
    std::vector<Json> auslage;
    if (const Json a = feld(w, "auslage"); a.is_object()) {
      // Person, account and line arrive as global keys. They are taken out and put back below as
      // local ids, while the remaining members must pass the column check in ersetze.
      Json z = ohne(ohne(ohne(a, "person"), "konto"), "buchung");
      z["document_id"] = id;
      z["person_id"] = person_id(feld(a, "person")) ? Json(*person_id(feld(a, "person"))) : Json(nullptr);
      const auto konto = konto_id(feld(a, "konto"));
      z["erstattungskonto_id"] = konto ? Json(*konto) : Json(nullptr);
      const auto buchung = buchung_id(feld(a, "buchung"));
      z["buchung_id"] = buchung ? Json(*buchung) : Json(nullptr);
      auslage.push_back(z);
    }
    ersetze(conn, "auslagen", "document_id", id, auslage);
    std::vector<Json> skonto;
    if (const Json a = feld(w, "skonto"); a.is_object()) {
      Json z = ohne(a, "buchung");
      z["document_id"] = id;
      const auto buchung = buchung_id(feld(a, "buchung"));
      z["buchung_id"] = buchung ? Json(*buchung) : Json(nullptr);
      skonto.push_back(z);
    }
    ersetze(conn, "skonto", "document_id", id, skonto);
    std::vector<Json> positionen;
    for (Json p : liste(feld(w, "skonto_positionen"))) {
      // An element that is not an object is passed on unchanged, so that ersetze refuses it
      // instead of it being dropped unnoticed.
      if (p.is_object()) p["document_id"] = id;
      positionen.push_back(p);
    }
    ersetze(conn, "skonto_positionen", "document_id", id, positionen);
    if (!entfernt) {
      const Json basis = feld(w, "forderungsbasis");
      // A state equal to these defaults creates no row, but a row that exists is still updated.
      // With 500 cents of local dunning costs a received 0 overwrites them; with no row here,
      // received defaults leave the table alone.
      const Json vorgabe = {{"mahnkosten_cents", 0}, {"zinsen_cents", 0}, {"tilgung", "gesetzlich"}, {"privatkunde", 0}};
      const bool da = !conn.scalar("SELECT 1 FROM forderungen WHERE document_id = ?", {id}).is_null();
      if (basis.is_object() && (da || !gleich(basis, vorgabe))) {
        // Insert-or-ignore followed by an update keeps the other columns of an existing row, which
        // a replace would reset.
        conn.execute("INSERT OR IGNORE INTO forderungen (document_id) VALUES (?)", {id});
        conn.execute(
            "UPDATE forderungen SET mahnkosten_cents = ?, zinsen_cents = ?, tilgung = ?, privatkunde = ? "
            "WHERE document_id = ?",
            {als_wert(feld(basis, "mahnkosten_cents")), als_wert(feld(basis, "zinsen_cents")),
             als_wert(feld(basis, "tilgung")), als_wert(feld(basis, "privatkunde")), id});
      }
    }
    std::vector<Json> fristen;
    for (Json f : liste(feld(w, "fristen"))) {
      if (f.is_object()) f["document_id"] = id;
      fristen.push_back(f);
    }
    // Just the two finance kinds are replaced; reminders of other kinds on this document belong to
    // this device and stay.
    ersetze(conn, "reminders", "document_id", id, fristen, " AND kind IN ('payment', 'skonto')");
    // Files could not be undone by a rollback, so here the document is merely marked. The mark
    // stands or falls with the received data.
    conn.execute("INSERT OR IGNORE INTO finanzrelationen_sidecar (document_id) VALUES (?)", {id});
  }
  // 5. Lines that exist here.
  for (const auto& [s, w] : zustaende) {
    if (s.art != "buchung") continue;
    const auto id = ids.buchungen.at(s.key);
    // A line deleted here has no row to write to; its state lives on in its head alone.
    if (!id) continue;
    const Json beleg = feld(w, "beleg");
    conn.execute("UPDATE buchungen SET document_id = ?, zuordnung = ? WHERE id = ?",
                 {beleg.is_null() ? db::Wert(nullptr) : db::Wert(beleg_id(beleg)), als_wert(feld(w, "zuordnung")),
                  *id});
    // Both lists have the same shape and differ in their target table. The refund shares cleared
    // in step 3 come back here, after the outlays have been replaced.
    for (const char* art : {"zahlungen", "erstattungen"}) {
      std::vector<Json> zeilen;
      for (const auto& a : liste(feld(w, art))) {
        Json z = ohne(a, "beleg");
        z["document_id"] = beleg_id(feld(a, "beleg"));
        z["buchung_id"] = *id;
        zeilen.push_back(z);
      }
      ersetze(conn, std::string(art) == "zahlungen" ? "zahlungsanteile" : "erstattungsanteile", "buchung_id", *id,
              zeilen);
    }
  }
}

namespace {

// Steps 9 and 10 of a receipt: the local set must be the manifest's, and
// every record must continue what this device holds. Returns `changed`.
bool pruefe_nachfolge(db::Connection& conn, const Json& objekte, const LokaleIds& ids, bool freigegeben) {
  const auto lokal = lokaler_verbund(conn, ids, objekte);
  // Compares the sets in both directions. If a local line also pays invoice B and the manifest
  // names just invoice A and the line, `hier` has one key more and the manifest waits, as applying
  // it would tear the link to B.
  std::set<Schluessel> manifest, hier;
  for (const auto& r : objekte) manifest.insert({text(r, "art"), text(r, "key")});
  for (const auto& [s, _] : lokal) hier.insert(s);
  if (manifest != hier) throw Relationskonflikt("Zusätzliche lokale Finanzrelationen.");
  bool geaendert = false;
  for (const auto& r : objekte) {
    const std::string art = text(r, "art"), key = text(r, "key");
    const Json w = feld(r, "wert"), h = kopf(conn, art, key), l = lokal.at({art, key});
    pruefe_kette(r);
    // The tables no longer match the stored head. That is tolerated in two cases where the
    // difference is confined to one field and the partner already has the local value of it: a
    // document's `grundlage`, or the `bankrevision` of a line that is neutral before and after.
    if (h.is_object() && !gleich(feld(h, "wert"), l)) {
      const Json hw = feld(h, "wert");
      const bool grundlage_neu = art == "beleg" && gleich(feld(w, "grundlage"), feld(l, "grundlage")) &&
                                 gleich(ohne(hw, "grundlage"), ohne(l, "grundlage"));
      const bool bank_neu = art == "buchung" && neutral(art, hw) && neutral(art, l) &&
                            gleich(feld(w, "bankrevision"), feld(l, "bankrevision")) &&
                            gleich(ohne(hw, "bankrevision"), ohne(l, "bankrevision"));
      if (!grundlage_neu && !bank_neu) throw Relationskonflikt("Lokaler Zustand außerhalb der gespeicherten Revision.");
    }
    if (h.is_object()) {
      // Order matters: the head itself must be sorted out first, because `bekannt` would also find
      // it. With a local chain r1, r2, r3, a received r3 is skipped and r2 is refused as outdated,
      // since applying it would turn the object back.
      if (feld(r, "revision") == feld(h, "revision")) continue;
      if (bekannt(h, text(r, "revision"))) throw Relationskonflikt("Veralteter Teil eines Relationsvorgangs.");
      // A record that does not follow the head still passes if both chains have the same root, or
      // if gleicher_ausgang decided for the manifest as a whole.
      const bool folgt = folgt_auf(h, r);
      if (!folgt && !gleiche_wurzel(h, r) && !freigegeben) throw Relationskonflikt("Konkurrierende Relationsrevision.");
    } else {
      // A document's facts without a head were read or restored here (its
      // sidecar brings the partner's state without the lines that pay it),
      // never decided here: every decision goes through a finance action,
      // which records a head. The partner's chain is taken over as long as
      // the document's base agrees (checked below).
      bool basis = neutral(art, l) || art == "beleg";
      // It is enough that the local state, without its origin fields, equals some link of the
      // partner's chain: the partner has then already built on what stands here.
      for (const auto& m : glieder(r))
        if (gleich(ohne_herkunft(art, feld(m, "wert")), ohne_herkunft(art, l))) basis = true;
      if (!basis) throw Relationskonflikt("Unbekannte lokale Relationsbasis.");
    }
    if (art == "buchung") {
      if (!gleich(feld(w, "original"), feld(l, "original"))) throw Relationskonflikt("Abweichendes Bankoriginal.");
      if (!gleich(feld(w, "bankrevision"), feld(l, "bankrevision")))
        throw Relationskonflikt("Andere Bankoriginalgeneration.");
    } else if (art == "konto") {
      // Kind and currency must agree, but the owner may differ, because the owner is what a
      // received account state changes.
      if (!gleich(feld(w, "art"), feld(l, "art")) || !gleich(feld(w, "waehrung"), feld(l, "waehrung")))
        throw Relationskonflikt("Abweichende Kontoart oder Währung.");
    } else if (art == "beleg") {
      const bool entfernt = entfernt_rolle(w);
      // For a removal a matching `grundlage` is not enough; the whole state must already be equal,
      // or the exception below must apply.
      const bool passt = gleich(feld(w, "grundlage"), feld(l, "grundlage")) && (!entfernt || gleich(w, l));
      bool verzicht = false;
      if (!passt && entfernt) {
        // The removal is accepted when the last link of the history is the record's base and its
        // value equals the local state. The partner then gave up the role on exactly what this
        // device holds.
        const Json g = feld(r, "geschichte");
        verzicht = g.is_array() && !g.empty() && feld(g.back(), "revision") == feld(r, "basis") &&
                   gleich(feld(g.back(), "wert"), l);
      }
      if (!passt && !verzicht) throw Relationskonflikt("Abweichende Beleggrundlage.");
    }
    if (!gleich(w, l)) geaendert = true;
  }
  return geaendert;
}

// Everything a receipt checks before it writes; reads only. `ohne_wirkung`:
// the manifest is done without changing anything here.
struct Pruefung {
  bool ohne_wirkung = false;
  std::string hash;
  // `ids` and `geaendert` are filled just for a manifest that will be written. `hash` is set
  // before the early returns, because empfange records it in those cases too.
  LokaleIds ids;
  bool geaendert = false;
};

// Goes from shape over identity and chains to local state and economic rules, so later checks can
// rely on the earlier ones. warum_wartet calls it too, so it must not write.
Pruefung pruefe_empfang(db::Connection& conn, const std::string& key, const Json& wert) {
  // The size is measured on the canonical form, so extra whitespace in the delivery makes no
  // difference.
  if (!wert.is_object() || feld(wert, "format") != 1 || kanonisch(wert).size() > GROESSTES_MANIFEST)
    throw Relationskonflikt("Unbekanntes oder zu großes Manifest.");
  const Json objekte = feld(wert, "objekte");
  if (!objekte.is_array() || objekte.empty() || objekte.size() > finanzzustand::MAX_OBJEKTE)
    throw Relationskonflikt("Keine begrenzte Relationsmenge.");
  std::set<Schluessel> gesehen;
  for (const auto& r : objekte)
    if (!gesehen.insert({text(r, "art"), text(r, "key")}).second) throw Relationskonflikt("Doppelte Relationsobjekte.");
  Pruefung p;
  p.hash = kanonischer_hash(wert);
  // The same key with the same hash is a repeated delivery and is done. The same key with another
  // hash is refused, because the first content may already be applied.
  if (auto alt = conn.scalar("SELECT hash FROM finanzrelationen_empfang WHERE key = ?", {key}).opt_text()) {
    if (*alt != p.hash) throw Relationskonflikt("Vorgangsidentität mit anderem Inhalt.");
    p.ohne_wirkung = true;
    return p;
  }
  for (const auto& r : objekte) pruefe_kette(r);
  // One unknown revision is enough to go on; the already known records then meet the head
  // comparison in pruefe_nachfolge.
  if (std::all_of(objekte.begin(), objekte.end(), [&](const Json& r) {
        return bekannt(kopf(conn, text(r, "art"), text(r, "key")), text(r, "revision"));
      })) {
    p.ohne_wirkung = true;
    return p;
  }
  // Three answers: no value leaves the decision to the normal checks, false finishes the manifest
  // without writing, and true lets competing revisions pass in pruefe_nachfolge.
  const auto automatik = gleicher_ausgang(conn, objekte);
  if (automatik && !*automatik) {
    p.ohne_wirkung = true;
    return p;
  }
  p.ids = lokale_ids(conn, objekte);
  p.geaendert = pruefe_nachfolge(conn, objekte, p.ids, automatik.value_or(false));
  finanzzustand::pruefe_wirtschaft(werte(objekte));
  return p;
}

// Also records manifests that change nothing, so that they do not come up again. The caller must
// provide the rollback if this throws halfway.
std::optional<std::pair<Json, bool>> empfange(db::Connection& conn, const std::string& key, const Json& wert) {
  const auto p = pruefe_empfang(conn, key, wert);
  if (!p.ohne_wirkung) {
    const Json& objekte = wert["objekte"];
    anwenden(conn, werte(objekte), p.ids);
    // The whole record including its history becomes the new head, since later receipts look up
    // earlier revisions in it.
    for (const auto& r : objekte)
      conn.execute("INSERT OR REPLACE INTO finanzrelationen_stand (art, key, wert_json) VALUES (?, ?, ?)",
                   {text(r, "art"), text(r, "key"), kanonisch(r)});
  }
  als_erledigt(conn, key, p.hash);
  return std::make_pair(Json(nullptr), p.geaendert);
}

}  // namespace

// Owns the transaction handling around empfange. An empty result means the manifest waits; other
// database errors pass through to the caller.
std::optional<std::pair<Json, bool>> uebertrage(db::Connection& conn, const std::string& tabelle,
                                                const std::string& key, const Json& wert) {
  if (tabelle != "finanzrelation" || !bereit(conn)) return std::nullopt;
  std::optional<db::Transaktion> tx;
  // The update changes no value. It makes an open transaction a writing one before the checks
  // read, so that no other connection can change the state between check and write.
  if (conn.in_transaction())
    conn.execute("UPDATE finanzrelationen_schema SET version = version");
  else
    tx.emplace(conn, true);
  std::optional<std::pair<Json, bool>> ergebnis;
  {
    // Limits a rollback to this manifest, so earlier work in the caller's transaction survives a
    // refusal.
    db::Savepoint sp(conn, "finanzrelationen_empfangen");
    try {
      ergebnis = empfange(conn, key, wert);
      sp.release();
    } catch (const db::DbFehler& e) {
      // A violated constraint comes from the received data and may resolve itself once other data
      // arrives. Other database failures say nothing about the manifest and must not pass for
      // waiting.
      if (!e.constraint()) throw;
      sp.rollback();
    } catch (const Fehler& e) {
      // Relation and person refusals: the manifest waits unchanged.
      log()->debug("Finanzrelation {} wartet: {}", key, e.what());
      sp.rollback();
    } catch (const Json::exception&) {
      sp.rollback();
    } catch (const std::invalid_argument&) {
      sp.rollback();
    } catch (const std::out_of_range&) {
      sp.rollback();
    }
  }
  // After a refusal this commits nothing of the manifest, as the savepoint is already rolled back.
  // A transaction of the caller stays open.
  if (tx) tx->commit();
  return ergebnis;
}

// Runs the same checks as the receipt and hands on the text of the first refusal. Failures that
// are not a Fehler, such as a JSON type error, get one general sentence.
std::optional<std::string> warum_wartet(db::Connection& conn, const std::string& key, const Json& wert) {
  if (!bereit(conn)) return "Der Finanzverbund ist auf diesem Gerät noch nicht eingerichtet.";
  try {
    pruefe_empfang(conn, key, wert);
  } catch (const Fehler& e) {
    return std::string(e.what());
  } catch (const std::exception&) {
    return "Unbekanntes oder zu großes Manifest.";
  }
  return std::nullopt;
}

// Applies the packages in the given order and as one unit: if the third has to wait, the first two
// are undone with the savepoint.
void bankpaket_empfangen(db::Connection& conn, const Json& pakete) {
  if (!conn.in_transaction()) throw Relationskonflikt("Bankpaketempfang braucht gemeinsame Transaktion.");
  if (!pakete.is_array() || pakete.size() > finanzzustand::MAX_OBJEKTE)
    throw Relationskonflikt("Keine begrenzten Bankrelationspakete.");
  db::Savepoint sp(conn, "finanzrelationen_bankpaket");
  for (const auto& p : pakete) {
    const Json key = feld(p, "key");
    // uebertrage reports waiting as an empty result, not as an exception, so it is turned into one
    // here to stop the deletion.
    if (!key.is_string() || !uebertrage(conn, "finanzrelation", key.get<std::string>(), feld(p, "wert")))
      throw Relationskonflikt("Bankrelationspaket wartet auf passende Basis.");
  }
  sp.release();
}

// Works off the marks left by anwenden. Open transactions are refused because written files would
// outlive a later rollback.
void sidecars_nachziehen(db::Connection& conn, const config::Settings& settings, const Sidecarschreiber& schreiben) {
  if (conn.in_transaction()) throw Relationskonflikt("Sidecar-Nachlauf braucht abgeschlossenen Empfang.");
  if (!conn.table_exists("finanzrelationen_sidecar")) return;
  for (const auto& z : conn.query("SELECT document_id FROM finanzrelationen_sidecar ORDER BY document_id")) {
    const auto id = z[0].as_int();
    if (schreiben) schreiben(conn, settings, id);
    // The mark goes after the files are written, in a transaction of its own. If the writer
    // throws, this document and the following ones stay marked for the next run, while finished
    // ones are not repeated.
    db::in_transaktion(conn, [&] { conn.execute("DELETE FROM finanzrelationen_sidecar WHERE document_id = ?", {id}); });
  }
}

}  // namespace fendrel::finanzrelationen
