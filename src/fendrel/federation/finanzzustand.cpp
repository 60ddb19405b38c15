/*
 * Gathers the documents, bank lines and accounts that hang together financially, renders them as
 * JSON states with global keys in place of row ids, checks such states for contradictions, and
 * strips a document of its finance role. abschluss widens a starting set of ids until no new link
 * turns up; zustaende turns the resulting set into a map from kind and key to value;
 * pruefe_wirtschaft judges such a map without touching the database. Broken references and
 * violated rules surface as Relationskonflikt. rolle_entfernen stands apart: it is the one
 * function here that writes, and it runs its own precondition check first.
 */
#include "fendrel/federation/finanzzustand.hpp"

#include <algorithm>
#include <limits>

#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/federation/personen_verbund.hpp"

namespace fendrel::finanzzustand {

using util::Json;
using Relationskonflikt = finanzrelationen::Relationskonflikt;
using finanzrelationen::feld;

namespace {

using Ids = std::set<std::int64_t>;

// Yields the first column of the result with NULLs dropped, so optional links can be queried
// without a filter in the SQL. Duplicates stay in; abschluss and verbundene_buchungen remove them
// by inserting into sets.
std::vector<std::int64_t> ids(db::Connection& conn, const std::string& sql, std::int64_t id) {
  std::vector<std::int64_t> out;
  for (const auto& z : conn.query(sql, {static_cast<long long>(id)}))
    if (!z[0].is_null()) out.push_back(z[0].as_int());
  return out;
}

// The three sets share one limit: a total of exactly MAX_OBJEKTE still passes, one more throws.
void grenze(const Ids& b, const Ids& l, const Ids& k) {
  if (b.size() + l.size() + k.size() > MAX_OBJEKTE)
    throw Relationskonflikt("Relationsverbund überschreitet die atomare Grenze.");
}

// A row as JSON without the named columns (local ids and local times never travel).
Json ohne(const db::Zeile& z, std::initializer_list<const char*> weg) {
  Json j = db::als_json(z);
  // This is a list of exclusions: a column that is not named stays in the state. A new local
  // column in one of the tables read with SELECT * must therefore be added to the caller's list,
  // or it travels along.
  for (const char* w : weg) j.erase(w);
  return j;
}

// Keeps SQL NULL apart from empty text, so that the two remain different states.
Json text_oder_null(const db::Wert& w) { return w.is_null() ? Json(nullptr) : Json(w.as_text()); }

// Keys sorted, so that equal states compare equal as values.
Json geordnet(const Json& j) { return util::loads(finanzrelationen::kanonisch(j)); }

// The same key form addresses the "bankbuchung" head in buchung_zustand, so changing it here alone
// would make that lookup miss.
std::string buchung_key_aus(const db::Zeile& z) { return z["iban"].as_text() + "#" + z["zeilen_hash"].as_text(); }

}  // namespace

// ---- keys ---------------------------------------------------------------------------

std::string beleg_key(db::Connection& conn, std::int64_t id) {
  // zustaende and beleg_sha rely on the content hash as the document's global name, since row ids
  // differ between devices.
  return conn.scalar("SELECT sha256 FROM documents WHERE id = ?", {static_cast<long long>(id)}).as_text();
}

// An unknown line, or one whose account row is missing, gives an empty string instead of an
// exception. Callers must test for it; buchung_ref and zustaende turn it into a Relationskonflikt.
std::string buchung_key(db::Connection& conn, std::int64_t id) {
  auto z = conn.query_one("SELECT k.iban, b.zeilen_hash FROM buchungen b JOIN konten k ON k.id = b.konto_id "
                          "WHERE b.id = ?",
                          {static_cast<long long>(id)});
  return z ? buchung_key_aus(*z) : std::string();
}

// Callers treat an empty IBAN as a missing account, just as they do with an empty line key.
std::string konto_key(db::Connection& conn, std::int64_t id) {
  return conn.scalar("SELECT iban FROM konten WHERE id = ?", {static_cast<long long>(id)}).as_text();
}

// ---- the closed set -------------------------------------------------------------------

Menge abschluss(db::Connection& conn, const Menge& start) {
  // The first three sets collect the result; the neue_ sets hold just the ids whose links have not
  // been followed yet. An id enters a neue_ set only when its insertion into the result was new,
  // which is what makes the loop below end.
  Ids belege = start.belege, buchungen = start.buchungen, konten = start.konten;
  Ids neue_belege = belege, neue_buchungen = buchungen;
  // Only the accounts given by the caller are expanded to their lines. Accounts met later are
  // added as bare references, because expanding them as well would pull in the whole stock of an
  // account for a single linked line.
  for (auto k : start.konten) {
    for (auto b : ids(conn, "SELECT id FROM buchungen WHERE konto_id = ?", k))
      if (buchungen.insert(b).second) neue_buchungen.insert(b);
    // An outlay that names this account for its refund depends on the account's kind and person,
    // so its document belongs to the set.
    for (auto d : ids(conn, "SELECT document_id FROM auslagen WHERE erstattungskonto_id = ?", k))
      if (belege.insert(d).second) neue_belege.insert(d);
  }
  // Checked before the loop too, so that a large account is refused before links are followed for
  // each of its lines.
  grenze(belege, buchungen, konten);
  while (!neue_belege.empty() || !neue_buchungen.empty()) {
    Ids b_runde, l_runde;
    for (auto d : neue_belege) {
      // The five ways a document can be tied to a line. The list for lines below mirrors it table
      // by table; a new link table has to be added to both, or the result depends on the side from
      // which the search starts.
      for (const char* sql : {"SELECT id FROM buchungen WHERE document_id = ?",
                              "SELECT buchung_id FROM zahlungsanteile WHERE document_id = ?",
                              "SELECT buchung_id FROM erstattungsanteile WHERE document_id = ?",
                              "SELECT buchung_id FROM auslagen WHERE document_id = ?",
                              "SELECT buchung_id FROM skonto WHERE document_id = ?"})
        for (auto l : ids(conn, sql, d))
          if (buchungen.insert(l).second) l_runde.insert(l);
      // Added without being queued: the account is needed as the target of a reference, not for
      // its other lines.
      for (auto k : ids(conn, "SELECT erstattungskonto_id FROM auslagen WHERE document_id = ?", d)) konten.insert(k);
    }
    for (auto l : neue_buchungen) {
      for (const char* sql : {"SELECT document_id FROM buchungen WHERE id = ?",
                              "SELECT document_id FROM zahlungsanteile WHERE buchung_id = ?",
                              "SELECT document_id FROM erstattungsanteile WHERE buchung_id = ?",
                              "SELECT document_id FROM auslagen WHERE buchung_id = ?",
                              "SELECT document_id FROM skonto WHERE buchung_id = ?"})
        for (auto d : ids(conn, sql, l))
          if (belege.insert(d).second) b_runde.insert(d);
      // A line's state names its account and pruefe_wirtschaft refuses a line whose account is
      // absent, so the account must come along.
      for (auto k : ids(conn, "SELECT konto_id FROM buchungen WHERE id = ?", l)) konten.insert(k);
    }
    // Testing after each round stops a widely linked stock early instead of after the complete
    // search.
    grenze(belege, buchungen, konten);
    // The ids found in this round become the work of the next one; the ones just handled are
    // dropped.
    neue_belege = std::move(b_runde);
    neue_buchungen = std::move(l_runde);
  }
  return Menge{belege, buchungen, konten};
}

// ---- states -----------------------------------------------------------------------------

namespace {

// The columns that make up the bank original inside a line's state. Assignments are kept outside
// it, under their own keys.
const char* const BUCHUNG_ORIGINAL[] = {"buchungsdatum", "valuta",       "gegenpartei", "zweck",
                                        "buchungstext",  "betrag_cents", "waehrung",    "saldo_danach_cents",
                                        "referenz",      "zeilen_hash",  "gegen_iban",  "storno"};

// The row id of a person is replaced by the result of personen_verbund::kennung. Outlays and
// accounts both go through here, so pruefe_wirtschaft can compare the two persons directly.
Json person(db::Connection& conn, const db::Wert& id) {
  if (id.is_null()) return nullptr;
  return personen_verbund::kennung(conn, id.as_int());
}

// No reference stays null, whereas a reference to a row that is gone throws. Otherwise a dangling
// link would look like a document that was never assigned.
Json beleg_sha(db::Connection& conn, const db::Wert& id) {
  if (id.is_null()) return nullptr;
  auto s = conn.scalar("SELECT sha256 FROM documents WHERE id = ?", {id});
  if (s.is_null()) throw Relationskonflikt("Fehlende Abhängigkeit: documents.");
  return s.as_text();
}

// Same distinction as in beleg_sha: null means no line, an unresolvable id is an error.
Json buchung_ref(db::Connection& conn, const db::Wert& id) {
  if (id.is_null()) return nullptr;
  auto k = buchung_key(conn, id.as_int());
  if (k.empty()) throw Relationskonflikt("Fehlende Abhängigkeit: buchungen.");
  return k;
}

Json konto_ref(db::Connection& conn, const db::Wert& id) {
  if (id.is_null()) return nullptr;
  auto k = konto_key(conn, id.as_int());
  if (k.empty()) throw Relationskonflikt("Fehlende Abhängigkeit: konten.");
  return k;
}

// The share queries have no ORDER BY, and geordnet sorts keys but not list entries. Sorting by
// document hash keeps the row order of the database from making equal states look different.
Json nach_beleg(Json liste) {
  std::stable_sort(liste.begin(), liste.end(), [](const Json& a, const Json& b) {
    return a.value("beleg", std::string()) < b.value("beleg", std::string());
  });
  return liste;
}

// The IBAN is missing from the value because it already is the key under which zustaende files
// this state.
Json konto_zustand(db::Connection& conn, std::int64_t id) {
  auto z = conn.query_one("SELECT art, waehrung, person_id FROM konten WHERE id = ?", {static_cast<long long>(id)});
  if (!z) throw Relationskonflikt("Fehlende Abhängigkeit: konten.");
  return Json{{"art", (*z)["art"].as_text()}, {"waehrung", (*z)["waehrung"].as_text()},
              {"person", person(conn, (*z)["person_id"])}};
}

Json buchung_zustand(db::Connection& conn, std::int64_t id, const std::string& key) {
  // The account's IBAN gets an alias of its own so that it stays distinct from the columns of b.*.
  auto z = conn.query_one("SELECT b.*, k.iban AS konto_iban FROM buchungen b JOIN konten k ON k.id = b.konto_id "
                          "WHERE b.id = ?",
                          {static_cast<long long>(id)});
  if (!z) throw Relationskonflikt("Fehlende Abhängigkeit: buchungen.");
  Json original = Json::object();
  const Json roh = db::als_json(*z);
  // A column the row lacks is written as null, so the original has the same set of keys for each
  // line.
  for (const char* f : BUCHUNG_ORIGINAL) original[f] = roh.contains(f) ? roh[f] : Json(nullptr);
  // Records which versioned bank state the line had when this state was built. Without a stored
  // head, or with a revision that is not a string, the entry is null.
  const Json bank = finanzverbund::kopf(conn, "bankbuchung", key);
  Json zahlungen = Json::array(), erstattungen = Json::array();
  for (const auto& a : conn.query("SELECT * FROM zahlungsanteile WHERE buchung_id = ?", {static_cast<long long>(id)})) {
    // The link to the line is dropped because the share sits inside that line's state; the link to
    // the document comes back as a hash in "beleg".
    Json j = ohne(a, {"id", "document_id", "buchung_id", "angelegt", "geaendert"});
    j["beleg"] = beleg_sha(conn, a["document_id"]);
    zahlungen.push_back(std::move(j));
  }
  for (const auto& a :
       conn.query("SELECT * FROM erstattungsanteile WHERE buchung_id = ?", {static_cast<long long>(id)})) {
    Json j = ohne(a, {"id", "document_id", "buchung_id", "angelegt", "geaendert"});
    j["beleg"] = beleg_sha(conn, a["document_id"]);
    erstattungen.push_back(std::move(j));
  }
  return Json{{"original", original},
              {"bankrevision", bank.is_object() && bank.contains("revision") && bank["revision"].is_string()
                                   ? bank["revision"]
                                   : Json(nullptr)},
              {"konto", (*z)["konto_iban"].as_text()},
              {"beleg", beleg_sha(conn, (*z)["document_id"])},
              {"zuordnung", text_oder_null((*z)["zuordnung"])},
              {"zahlungen", nach_beleg(std::move(zahlungen))},
              {"erstattungen", nach_beleg(std::move(erstattungen))}};
}

// The lines of the set that link the document: directly, by a share or a
// refund, or as the line of its outlay.
Json verbundene_buchungen(db::Connection& conn, std::int64_t doc, const std::map<std::int64_t, std::string>& linien) {
  // The set removes duplicates and sorts: a line linked both directly and by a share appears once.
  // pruefe_wirtschaft builds its expected list the same way and compares the arrays exactly, so
  // both sides must keep this order. The line of a skonto row is in neither list; it is carried by
  // the skonto entry itself.
  std::set<std::string> keys;
  const long long d = doc;
  for (const char* sql : {"SELECT id FROM buchungen WHERE document_id = ?",
                          "SELECT buchung_id FROM zahlungsanteile WHERE document_id = ?",
                          "SELECT buchung_id FROM erstattungsanteile WHERE document_id = ?",
                          "SELECT buchung_id FROM auslagen WHERE document_id = ?"})
    for (auto l : ids(conn, sql, d))
      if (auto it = linien.find(l); it != linien.end()) keys.insert(it->second);
  Json out = Json::array();
  for (const auto& k : keys) out.push_back(k);
  return out;
}

// linien maps the line ids of the set to their keys and must be complete before this is called,
// because "buchungen" lists only lines found in it.
Json beleg_zustand(db::Connection& conn, std::int64_t id, const std::map<std::int64_t, std::string>& linien) {
  const long long d = id;
  auto doc = conn.query_one(
      "SELECT kategorie, kategorie_quelle, kategorie_grund, beleg_art, nutzung, workflow_status FROM documents "
      "WHERE id = ?",
      {d});
  if (!doc) throw Relationskonflikt("Fehlende Abhängigkeit: documents.");
  Json w = Json::object();
  w["kategorie"] = Json{{"kategorie", text_oder_null((*doc)["kategorie"])},
                        {"kategorie_quelle", text_oder_null((*doc)["kategorie_quelle"])},
                        {"kategorie_grund", text_oder_null((*doc)["kategorie_grund"])},
                        {"beleg_art", text_oder_null((*doc)["beleg_art"])}};
  // payment_date comes from the same row but is kept out of "grundlage", so a changed payment date
  // leaves the basis of the amounts untouched.
  auto ext = conn.query_one(
      "SELECT document_type, gross_amount_cents, currency, net_amount_cents, vat_amount_cents, vat_rate, "
      "payment_date FROM extractions WHERE document_id = ?",
      {d});
  if (ext) {
    Json g = db::als_json(*ext);
    g.erase("payment_date");
    w["grundlage"] = g;
    w["zahldatum"] = text_oder_null((*ext)["payment_date"]);
  } else {
    // Without an extraction both entries are explicitly null; pruefe_wirtschaft then refuses
    // shares and outlays on this document, as they need a basis.
    w["grundlage"] = nullptr;
    w["zahldatum"] = nullptr;
  }
  w["nutzung"] = (*doc)["nutzung"].as_text();
  w["status"] = (*doc)["workflow_status"].as_text();
  // Only the correction for the document as a whole counts, hence the test for a NULL
  // line_position. rolle_entfernen deletes by the same conditions.
  auto korrektur = conn.query_one(
      "SELECT corrected_value, note FROM corrections WHERE document_id = ? AND scope = 'extraction' "
      "AND line_position IS NULL AND field_name = 'payment_date'",
      {d});
  w["zahldatum_entscheidung"] = korrektur ? Json{{"corrected_value", text_oder_null((*korrektur)["corrected_value"])},
                                                 {"note", text_oder_null((*korrektur)["note"])}}
                                          : Json(nullptr);
  if (auto a = conn.query_one("SELECT * FROM auslagen WHERE document_id = ?", {d})) {
    // The three foreign ids are removed here and put back below as global references; a leftover
    // column ending in "_id" would be refused by lokale_id.
    Json j = ohne(*a, {"document_id", "angelegt", "geaendert", "person_id", "erstattungskonto_id", "buchung_id"});
    j["person"] = person(conn, (*a)["person_id"]);
    j["konto"] = konto_ref(conn, (*a)["erstattungskonto_id"]);
    j["buchung"] = buchung_ref(conn, (*a)["buchung_id"]);
    w["auslage"] = j;
  } else {
    w["auslage"] = nullptr;
  }
  if (auto s = conn.query_one("SELECT * FROM skonto WHERE document_id = ?", {d})) {
    Json j = ohne(*s, {"document_id", "buchung_id", "angelegt", "geaendert"});
    // The column is probed first because the table may lack it; in that case the reference is
    // null.
    j["buchung"] = s->has("buchung_id") ? buchung_ref(conn, (*s)["buchung_id"]) : Json(nullptr);
    w["skonto"] = j;
  } else {
    w["skonto"] = nullptr;
  }
  // The order by position is part of the value, since lists are compared entry by entry.
  Json positionen = Json::array();
  for (const auto& p :
       conn.query("SELECT position, skontofaehig FROM skonto_positionen WHERE document_id = ? ORDER BY position", {d}))
    positionen.push_back(db::als_json(p));
  w["skonto_positionen"] = positionen;
  if (auto f = conn.query_one(
          "SELECT mahnkosten_cents, zinsen_cents, tilgung, privatkunde FROM forderungen WHERE document_id = ?", {d})) {
    w["forderungsbasis"] = db::als_json(*f);
  } else {
    // A document without a row gets the defaults, so it has the same state as one whose row holds
    // exactly these values. They must match VORGABE_FORDERUNG, or documents without a finance role
    // would fail the check.
    w["forderungsbasis"] = Json{{"mahnkosten_cents", 0}, {"zinsen_cents", 0}, {"tilgung", "gesetzlich"}, {"privatkunde", 0}};
  }
  // Other kinds of reminder are left out; pruefe_wirtschaft accepts exactly these two.
  Json fristen = Json::array();
  for (const auto& r : conn.query("SELECT due_date, kind, note, dismissed_at FROM reminders WHERE document_id = ? AND "
                                  "kind IN ('payment', 'skonto') ORDER BY kind, due_date",
                                  {d}))
    fristen.push_back(db::als_json(r));
  w["fristen"] = fristen;
  w["buchungen"] = verbundene_buchungen(conn, id, linien);
  return w;
}

}  // namespace

// Lines are resolved first because document states need their keys. An id in the set without a
// matching row aborts the whole call, so no partial map is returned.
Zustaende zustaende(db::Connection& conn, const Menge& menge) {
  Zustaende out;
  std::map<std::int64_t, std::string> linien;
  for (auto l : menge.buchungen) {
    auto key = buchung_key(conn, l);
    if (key.empty()) throw Relationskonflikt("Fehlende Abhängigkeit: buchungen.");
    linien[l] = key;
  }
  for (auto k : menge.konten) {
    auto key = konto_key(conn, k);
    if (key.empty()) throw Relationskonflikt("Fehlende Abhängigkeit: konten.");
    out[{"konto", key}] = geordnet(konto_zustand(conn, k));
  }
  // The keys collected above are reused, so the map key, the bank head lookup and the document's
  // line list agree on one string.
  for (const auto& [l, key] : linien) out[{"buchung", key}] = geordnet(buchung_zustand(conn, l, key));
  for (auto d : menge.belege) {
    auto key = beleg_key(conn, d);
    if (key.empty()) throw Relationskonflikt("Fehlende Abhängigkeit: documents.");
    out[{"beleg", key}] = geordnet(beleg_zustand(conn, d, linien));
  }
  return out;
}

// ---- economic checks ---------------------------------------------------------------------

namespace {

constexpr const char* CENT = "Keine originalen Centbeträge.";


// Null and values of another type become empty text. Comparisons with a fixed word then simply
// fail, so an account without "art" does not count as "FIRMA".
std::string text(const Json& j) { return j.is_string() ? j.get<std::string>() : std::string(); }

// A plain integer within the signed 64-bit range; `positiv` also above zero.
std::int64_t cent(const Json& j, bool positiv = false) {
  // Unsigned values are tested before the cast, as one above 2^63-1 would turn negative.
  // Fractions, strings and null are refused, which makes a missing amount an error and not a zero.
  std::int64_t v = 0;
  if (j.is_number_unsigned()) {
    if (j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw Relationskonflikt(CENT);
    v = static_cast<std::int64_t>(j.get<std::uint64_t>());
  } else if (j.is_number_integer()) {
    v = j.get<std::int64_t>();
  } else {
    throw Relationskonflikt(CENT);
  }
  if (positiv && v <= 0) throw Relationskonflikt(CENT);
  return v;
}

// Magnitude of a bank amount: at most 2^63-1 either way.
__int128 betrag(const Json& j) {
  // -1250 gives 1250. The smallest 64-bit value is refused because its magnitude does not fit the
  // signed range; the wider result type lets callers compare it with sums.
  const auto v = cent(j);
  if (v == std::numeric_limits<std::int64_t>::min()) throw Relationskonflikt(CENT);
  return v < 0 ? -static_cast<__int128>(v) : v;
}

// A missing or empty currency counts as EUR, so null and "EUR" are equal in the comparisons below.
std::string waehrung(const Json& w) {
  auto t = text(w);
  return t.empty() ? "EUR" : t;
}

// Matches "id" itself and names ending in "_id": "person_id" is caught, "person" is not. Only the
// names on the top level are examined.
bool lokale_id(const Json& zeile) {
  if (!zeile.is_object()) return false;
  for (auto it = zeile.begin(); it != zeile.end(); ++it) {
    const std::string& k = it.key();
    if (k == "id" || (k.size() >= 3 && k.compare(k.size() - 3, 3, "_id") == 0)) return true;
  }
  return false;
}

// The pointer leads into the map and is valid as long as the map is. A reference that is not a
// string finds nothing, the same as an unknown key.
const Json* zustand(const Zustaende& z, const std::string& art, const Json& key) {
  if (!key.is_string()) return nullptr;
  auto it = z.find({art, key.get<std::string>()});
  return it == z.end() ? nullptr : &it->second;
}

bool leer(const Json& j) { return j.is_null() || (j.is_array() && j.empty()); }

// Must stay equal to the defaults that beleg_zustand writes for a document without a row in
// forderungen.
const Json VORGABE_FORDERUNG = {{"mahnkosten_cents", 0}, {"zinsen_cents", 0}, {"tilgung", "gesetzlich"}, {"privatkunde", 0}};

bool vorgabe_forderung(const Json& f) {
  // Comparing the canonical text makes the order of the keys irrelevant.
  return f.is_null() || finanzrelationen::kanonisch(f) == finanzrelationen::kanonisch(VORGABE_FORDERUNG);
}

}  // namespace

// Throws at the first contradiction and otherwise returns nothing. Only the given map is
// consulted, so a reference to an object outside it counts as missing even if the database has it.
// The second step fills erstattet and verlinkt, which the third reads; the order of the two cannot
// be swapped.
void pruefe_wirtschaft(const Zustaende& zustaende) {
  // 1. rows of a state carry global references only; deadlines are financial
  for (const auto& [s, w] : zustaende) {
    std::vector<Json> zeilen;
    if (s.art == "buchung") {
      for (const char* k : {"zahlungen", "erstattungen"})
        if (feld(w, k).is_array())
          for (const auto& z : w[k]) zeilen.push_back(z);
    } else if (s.art == "beleg") {
      for (const char* k : {"auslage", "skonto"})
        if (feld(w, k).is_object()) zeilen.push_back(w[k]);
      for (const char* k : {"skonto_positionen", "fristen"})
        if (feld(w, k).is_array())
          for (const auto& z : w[k]) zeilen.push_back(z);
    }
    for (const auto& z : zeilen)
      if (lokale_id(z)) throw Relationskonflikt("Lokale IDs sind keine globalen Relationsbezüge.");
  }
  for (const auto& [s, w] : zustaende) {
    if (s.art != "beleg" || !feld(w, "fristen").is_array()) continue;
    for (const auto& f : w["fristen"]) {
      const auto kind = text(feld(f, "kind"));
      if (kind != "payment" && kind != "skonto") throw Relationskonflikt("Keine finanzielle Frist.");
    }
  }

  // 2. every line against its bank original
  std::map<std::string, __int128> erstattet;              // document -> refunded cents
  std::map<std::string, std::set<std::string>> verlinkt;  // document -> lines linking it
  for (const auto& [s, w] : zustaende) {
    if (s.art != "buchung") continue;
    const Json original = feld(w, "original");
    // Also rejects a line without an integer amount, before anything is compared with it.
    const __int128 a_betrag = betrag(feld(original, "betrag_cents"));
    const bool ausgehend = cent(feld(original, "betrag_cents")) < 0;
    const std::string c = waehrung(feld(original, "waehrung"));
    const Json* konto = zustand(zustaende, "konto", feld(w, "konto"));
    if (!konto) throw Relationskonflikt("Kontobezug fehlt.");
    // Anything that is not a list is treated as having no shares.
    const Json zahlungen = feld(w, "zahlungen").is_array() ? w["zahlungen"] : Json::array();
    const Json erstattungen = feld(w, "erstattungen").is_array() ? w["erstattungen"] : Json::array();
    std::set<std::string> z_belege, e_belege;
    // A document may hold one share per line and list. Entries without a document all read as
    // empty text, so a second one of those collides as well.
    for (const auto& z : zahlungen)
      if (!z_belege.insert(text(feld(z, "beleg"))).second) throw Relationskonflikt("Doppelte Anteile im Manifest.");
    for (const auto& e : erstattungen)
      if (!e_belege.insert(text(feld(e, "beleg"))).second) throw Relationskonflikt("Doppelte Anteile im Manifest.");
    const Json direkt = feld(w, "beleg");
    // A line with refunds must be outgoing, lie on an account of kind "FIRMA", and carry neither a
    // direct document nor payment shares. An amount of zero is not outgoing.
    if (!erstattungen.empty() &&
        (!ausgehend || text(feld(*konto, "art")) != "FIRMA" || !direkt.is_null() || !zahlungen.empty()))
      throw Relationskonflikt("Erstattung ist keine Lieferantenzahlung.");
    // Summed in 128 bits, since several valid 64-bit amounts could overflow together.
    __int128 summe = 0;
    for (const auto& z : zahlungen) {
      const auto v = cent(feld(z, "betrag_cents"));
      // Shares count by magnitude, whatever their sign. For a line of -10000, shares of 6000 and
      // 4000 fit exactly; 6000 and 4001 are refused. Shares may cover less than the line.
      summe += v < 0 ? -static_cast<__int128>(v) : v;
    }
    if (summe > a_betrag) throw Relationskonflikt("Zahlungsanteile übersteigen Bankoriginal.");
    summe = 0;
    // Unlike payment shares, a refund must be above zero.
    for (const auto& e : erstattungen) summe += cent(feld(e, "betrag_cents"), true);
    if (summe > a_betrag) throw Relationskonflikt("Erstattungen übersteigen Bankoriginal.");
    for (const Json* liste : {&zahlungen, &erstattungen})
      for (const auto& z : *liste) {
        // The document has to be in the map and have a basis, because its currency is read from
        // there and must equal the line's.
        const Json* b = zustand(zustaende, "beleg", feld(z, "beleg"));
        if (!b || !feld(*b, "grundlage").is_object() || waehrung(feld((*b)["grundlage"], "currency")) != c)
          throw Relationskonflikt("Beleg oder gleiche Währung fehlt.");
      }
    if (!direkt.is_null()) {
      // A direct document without shares is enough on its own. Once there are payment shares, the
      // direct document must be one of them.
      if (!zustand(zustaende, "beleg", direkt) || (!zahlungen.empty() && !z_belege.count(text(direkt))))
        throw Relationskonflikt("Direkte Zahlung und Anteile widersprechen sich.");
    }
    for (const auto& e : erstattungen) {
      const Json* b = zustand(zustaende, "beleg", feld(e, "beleg"));
      const Json auslage = b ? feld(*b, "auslage") : Json(nullptr);
      if (!auslage.is_object() || text(feld(auslage, "erstattung")) != "vorgesehen")
        throw Relationskonflikt("Erstattung ohne Auslagenanspruch.");
      // Adds up over all lines, because one outlay can be refunded in parts: 5000 on one line and
      // 3000 on another give 8000, which the third step holds against the outlay's amount.
      erstattet[text(feld(e, "beleg"))] += cent(feld(e, "betrag_cents"), true);
    }
    // The three kinds of link go into one set per document, so a line that has the document both
    // directly and as a share counts once.
    if (direkt.is_string()) verlinkt[text(direkt)].insert(s.key);
    for (const auto& d : z_belege) verlinkt[d].insert(s.key);
    for (const auto& d : e_belege) verlinkt[d].insert(s.key);
  }

  // 3. every document
  for (const auto& [s, w] : zustaende) {
    if (s.art != "beleg") continue;
    const Json kat = feld(feld(w, "kategorie"), "kategorie");
    const std::string kategorie = text(kat);
    // Needed beside the text comparison, since text() would turn a number into an empty, and thus
    // permitted, category.
    if (!kat.is_null() && !kat.is_string()) throw Relationskonflikt("Unbekannte Dokumentkategorie.");
    if (!kategorie.empty() && kategorie != "BELEG" && kategorie != "UNTERLAGE" && kategorie != "SONSTIGE")
      throw Relationskonflikt("Unbekannte Dokumentkategorie.");
    const Json auslage = feld(w, "auslage");
    // These two categories must be free of traces in money matters: no basis, lines, outlay,
    // deadlines or payment date, only default claims and status "OPEN". rolle_entfernen brings a
    // document's rows into this form.
    if (kategorie == "UNTERLAGE" || kategorie == "SONSTIGE") {
      if (!feld(w, "grundlage").is_null() || !leer(feld(w, "buchungen")) || !auslage.is_null() ||
          !feld(w, "skonto").is_null() || !leer(feld(w, "skonto_positionen")) || !leer(feld(w, "fristen")) ||
          !feld(w, "zahldatum").is_null() || !feld(w, "zahldatum_entscheidung").is_null() ||
          !vorgabe_forderung(feld(w, "forderungsbasis")) || text(feld(w, "status")) != "OPEN")
        throw Relationskonflikt("Nichtbeleg trägt noch eine Finanzrolle.");
    }
    std::set<std::string> erwartet = verlinkt[s.key];
    // The line an outlay was paid from is noted only in the outlay, not in the line's own state,
    // so the second step could not collect it.
    if (auslage.is_object() && zustand(zustaende, "buchung", feld(auslage, "buchung")))
      erwartet.insert(text(auslage["buchung"]));
    Json soll = Json::array();
    for (const auto& k : erwartet) soll.push_back(k);
    // An exact comparison of sorted lists: a missing, an extra or a misplaced key is refused. This
    // catches a document and a line that disagree about their link.
    if (feld(w, "buchungen") != soll) throw Relationskonflikt("Beleg- und Buchungsmitgliedschaften widersprechen sich.");
    const Json forderung = feld(w, "forderungsbasis");
    if (forderung.is_object()) {
      // Called only for the type check; the value is discarded and may be negative.
      cent(feld(forderung, "mahnkosten_cents"));
      cent(feld(forderung, "zinsen_cents"));
    }
    const Json grundlage = feld(w, "grundlage");
    if (auslage.is_object()) {
      const auto hoehe = cent(feld(auslage, "betrag_cents"), true);
      if (text(feld(w, "nutzung")) != "betrieblich" || !grundlage.is_object() ||
          text(feld(grundlage, "document_type")) == "OUTGOING_INVOICE")
        throw Relationskonflikt("Keine betriebliche Lieferantenauslage.");
      // A document without refunds gets a fresh entry of zero here. Refunds may stay below the
      // outlay or reach it, not exceed it.
      if (erstattet[s.key] > hoehe) throw Relationskonflikt("Erstattungsanspruch überschritten.");
      // The refund account is optional. If named, it must be of kind "PRIVAT" and belong to the
      // same person as the outlay.
      if (!feld(auslage, "konto").is_null()) {
        const Json* k = zustand(zustaende, "konto", auslage["konto"]);
        if (!k || text(feld(*k, "art")) != "PRIVAT" || feld(*k, "person") != feld(auslage, "person"))
          throw Relationskonflikt("Erstattungskonto gehört nicht der Person.");
      }
      if (!feld(auslage, "buchung").is_null()) {
        const Json* l = zustand(zustaende, "buchung", auslage["buchung"]);
        // The account is reached through the line, as the outlay names only the line.
        const Json* k = l ? zustand(zustaende, "konto", feld(*l, "konto")) : nullptr;
        const Json original = l ? feld(*l, "original") : Json(nullptr);
        // The amount is read last but one on purpose: with a missing line or account the condition
        // is already met, and cent() would otherwise throw its own message about a null amount.
        if (!l || !k || text(feld(*k, "art")) != "PRIVAT" || cent(feld(original, "betrag_cents")) >= 0 ||
            waehrung(feld(original, "waehrung")) != waehrung(feld(grundlage, "currency")))
          throw Relationskonflikt("Auslagenreferenz ist keine private Zahlung gleicher Währung.");
      }
    }
    const auto status = text(feld(w, "status"));
    const auto nutzung = text(feld(w, "nutzung"));
    // Applies to documents of each category, including those that passed the check for
    // non-receipts above.
    if ((status != "OPEN" && status != "PAID" && status != "SUBMITTED" && status != "DONE") ||
        (nutzung != "betrieblich" && nutzung != "privat"))
      throw Relationskonflikt("Unbekannter Belegzustand.");
    const Json skonto = feld(w, "skonto");
    if (skonto.is_object()) {
      // Going by the "_cents" suffix covers amount columns without listing them, including ones
      // added later. Null is allowed, as such an amount may be open.
      for (auto it = skonto.begin(); it != skonto.end(); ++it)
        if (it.key().size() > 6 && it.key().compare(it.key().size() - 6, 6, "_cents") == 0 && !it.value().is_null())
          cent(it.value());
      const Json sk = feld(skonto, "skonto_cents"), bem = feld(skonto, "bemessung_cents");
      if (!sk.is_null() && !bem.is_null()) {
        const Json vst = feld(skonto, "vorsteuer_cents");
        // Example: bemessung_cents 1000 and vorsteuer_cents 190 require skonto_cents 1190. A null
        // vorsteuer_cents adds nothing, and the check is skipped while either of the other two is
        // null.
        const __int128 soll_skonto = static_cast<__int128>(cent(bem)) + (vst.is_null() ? 0 : cent(vst));
        if (cent(sk) != soll_skonto) throw Relationskonflikt("Skonto- und Steueraufteilung widersprechen sich.");
      }
      // Here the line only has to exist in the map; its sign, account and currency are not
      // compared.
      if (!feld(skonto, "buchung").is_null() && !zustand(zustaende, "buchung", skonto["buchung"]))
        throw Relationskonflikt("Skontobuchung fehlt.");
    }
  }
}

// ---- removing a finance role ---------------------------------------------------------------

void pruefe_entfernung(db::Connection& conn, std::int64_t document_id) {
  const long long d = document_id;
  // Either the document's source or a row in rechnungen with one of the three statuses is enough.
  // The table is probed before it is queried, because a database without it would make the query
  // fail.
  const bool rechnung =
      conn.scalar("SELECT source FROM documents WHERE id = ?", {d}).as_text() == "rechnung" ||
      (conn.table_exists("rechnungen") &&
       !conn.scalar("SELECT 1 FROM rechnungen WHERE document_id = ? AND status IN ('wird_gestellt', 'gestellt', "
                    "'storniert')",
                    {d})
            .is_null());
  if (rechnung) throw Relationskonflikt("Eine gestellte Rechnung bleibt ein Finanzbeleg.");
  // Outlays and refunds concern a person's claim, so they block the change and are not deleted
  // along with the rest. This is why rolle_entfernen has no statement for these two tables.
  if (!conn.scalar("SELECT 1 FROM auslagen WHERE document_id = ?", {d}).is_null() ||
      !conn.scalar("SELECT 1 FROM erstattungsanteile WHERE document_id = ?", {d}).is_null())
    throw Relationskonflikt("Auslage oder Erstattung muss vor der Umdeutung ausdrücklich geklärt werden.");
}

std::vector<std::int64_t> rolle_entfernen(db::Connection& conn, std::int64_t document_id) {
  // Comes before the first write, so a refusal leaves the rows unchanged.
  pruefe_entfernung(conn, document_id);
  const long long d = document_id;
  // Must be read before the UPDATE below sets document_id to NULL; afterwards these lines could no
  // longer be found by the document.
  auto linien = ids(conn, "SELECT id FROM buchungen WHERE document_id = ? ORDER BY id", d);
  // No transaction is opened here, so the caller must hold one for the statements to take effect
  // together. Each takes the document id as its single parameter. The document row itself stays,
  // and of its corrections only the one for the payment date goes.
  for (const char* sql : {"DELETE FROM zahlungsanteile WHERE document_id = ?",
                          "DELETE FROM skonto_positionen WHERE document_id = ?", "DELETE FROM skonto WHERE document_id = ?",
                          "DELETE FROM reminders WHERE document_id = ?", "DELETE FROM forderungen WHERE document_id = ?",
                          "DELETE FROM extractions WHERE document_id = ?",
                          "UPDATE buchungen SET document_id = NULL, zuordnung = NULL WHERE document_id = ?",
                          "DELETE FROM corrections WHERE document_id = ? AND scope = 'extraction' AND "
                          "line_position IS NULL AND field_name = 'payment_date'",
                          "UPDATE documents SET workflow_status = 'OPEN' WHERE id = ?"})
    conn.execute(sql, {d});
  // The lines that had the document assigned directly, in ascending id order, so the caller knows
  // which ones lost their assignment.
  return linien;
}

}  // namespace fendrel::finanzzustand
