/*
 * Publishes contacts and issued invoices to the journal as JSON values keyed by global id, with
 * references between rows given as global ids too. kontakt_schreiben writes one contact.
 * register_schreiben writes a whole group: it turns rows into objects with register_objekt and
 * follows their references until no new member turns up. Both do nothing while bereit finds no
 * tombstone table, while the journal is muted, or when the row has no global id. hashwert and
 * uuid5_hex give repeatable fingerprints, from which altkennung can derive an id.
 */
#include "fendrel/rechnungen/verbund.hpp"

#include <openssl/evp.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "fendrel/core/journal.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel::rechnungen::verbund {

using util::Json;

// Sorted keys make the digest independent of the order in which fields were set, though order
// inside arrays still counts. Changing either style setting can alter the hash of the same value
// and the ids altkennung derives.
std::string hashwert(const Json& wert) {
  util::JsonStyle stil;
  stil.sort_keys = true;
  stil.ensure_ascii = false;
  return util::sha256_hex(util::dumps(wert, stil));
}

// SHA-1 runs over the namespace bytes and then the name, so equal names give equal ids. Of its 20
// bytes the first 16 are kept, as 32 hex digits without dashes.
std::string uuid5_hex(const std::string& name) {
  static const unsigned char url_ns[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                           0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, url_ns, sizeof url_ns);
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  // Version and variant bits are forced in: a byte 0xff becomes 0x5f here and 0xbf at index 8.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

bool bereit(db::Connection& conn) { return conn.table_exists("finanzverbund_tombstones"); }

// A missing contact gives an empty object, and a column the table lacks gives an empty string.
// Adding a field to the list changes the hashwert of the result.
Json kontakt(db::Connection& conn, std::int64_t kontakt_id) {
  static const char* felder[] = {"name", "ansprechpartner", "strasse", "plz",   "ort",
                                 "land", "email",           "ust_id",  "notiz", "leitweg_id"};
  auto z = conn.query_one("SELECT * FROM kontakte WHERE id = ?", {static_cast<long long>(kontakt_id)});
  Json j = Json::object();
  if (!z) return j;
  for (const char* f : felder) j[f] = z->has(f) ? (*z)[f].as_text() : std::string();
  return j;
}

// basis enters only as its hash, or as null without one. For a deletion, call this while the row
// still exists, because global_id and daten are read from kontakte.
void kontakt_schreiben(db::Connection& conn, std::int64_t kontakt_id, const std::optional<Json>& basis,
                       bool geloescht) {
  if (!bereit(conn) || journal::ist_stumm()) return;
  auto gid = conn.scalar("SELECT global_id FROM kontakte WHERE id = ?", {static_cast<long long>(kontakt_id)});
  if (gid.is_null()) return;
  Json wert = {{"global_id", gid.as_text()},
               {"basis", basis ? Json(hashwert(*basis)) : Json(nullptr)},
               {"daten", kontakt(conn, kontakt_id)},
               {"geloescht", geloescht}};
  journal::schreibe_kasse(conn, "kontakt", gid.as_text(), wert);
  // The tombstone stores the same value as the journal entry. OR REPLACE overwrites on a clash
  // with a unique key instead of failing.
  if (geloescht) {
    conn.execute("INSERT OR REPLACE INTO finanzverbund_tombstones (art, global_id, wert_json) VALUES ('kontakt', ?, ?)",
                 {gid.as_text(), journal::json_text(wert)});
  }
}

// With both stand and pdf_sha256 present the id follows from the content, so separate copies of
// the same row arrive at the same one. Otherwise it is random, and the caller has to keep it,
// since a second call gives another.
std::string altkennung(const db::Zeile& r) {
  if (r.has("stand") && !r["stand"].is_null() && r.has("pdf_sha256") && !r["pdf_sha256"].is_null()) {
    // An absent value enters the hash as JSON null, which keeps it distinct from an empty string.
    auto text = [&](const char* f) { return r.has(f) && !r[f].is_null() ? Json(r[f].as_text()) : Json(nullptr); };
    Json liste = Json::array({text("art"), text("nummer"), text("datum"), text("stand"), text("pdf_sha256"),
                              text("xml_sha256")});
    return uuid5_hex("fendrel:rechnung:" + hashwert(liste));
  }
  std::random_device rd;
  std::string bytes(16, '\0');
  for (auto& c : bytes) c = static_cast<char>(rd() & 0xff);
  return util::to_hex(bytes);
}

namespace {

// Only invoices and cancellations carry a register of their own; an offer an
// invoice came from, or a dunning letter, stays on its device.
bool register_art(const std::string& art) { return art == "rechnung" || art == "storno"; }

Json feld_text(const db::Zeile& z, const char* f) {
  return z.has(f) && !z[f].is_null() ? Json(z[f].as_text()) : Json(nullptr);
}

// The global id of a referenced row when that row carries a register.
Json ref_id(db::Connection& conn, const db::Wert& id) {
  if (id.is_null()) return nullptr;
  auto z = conn.query_one("SELECT global_id, art FROM rechnungen WHERE id = ?", {id});
  // An offer behind bezug, a row that is gone and a row without global id all read as no
  // reference, so the group walk does not try to fetch them.
  if (!z || (*z)[0].is_null() || !register_art((*z)[1].as_text())) return nullptr;
  return (*z)[0].as_text();
}

// Numbers of the down payments a frozen state deducts, in its order.
std::vector<std::string> vorrechnungsnummern(const std::string& stand_text) {
  std::vector<std::string> out;
  // Text that does not parse counts as a state without deductions, and entries whose number is not
  // a string are skipped.
  try {
    const Json j = Json::parse(stand_text);
    const Json* v = nullptr;
    if (j.contains("vorrechnungen")) v = &j["vorrechnungen"];
    if (v && v->is_array())
      for (const auto& e : *v)
        if (e.is_object() && e.contains("nummer") && e["nummer"].is_string()) out.push_back(e["nummer"].get<std::string>());
  } catch (const Json::exception&) {
  }
  return out;
}

}  // namespace

// Local ids are not listed: storno_von and bezug travel in refs as global ids, document_id as
// beleg_sha256. status has its own place in the object.
const char* const REGISTERFELDER[] = {"entwurf_kennung", "art",        "nummer",     "datum",    "daten",
                                      "stand",           "pdf_sha256", "xml_sha256", "angelegt", "gestellt_am",
                                      "absender",        "mahnstufe",  "grund",      "gueltig_bis"};

// nullopt means the row has no register: it is absent, not issued, or of another art. A deducted
// invoice that cannot be found is a different matter and throws Registerkonflikt.
std::optional<Json> register_objekt(db::Connection& conn, std::int64_t id) {
  auto z = conn.query_one("SELECT * FROM rechnungen WHERE id = ?", {static_cast<long long>(id)});
  if (!z) return std::nullopt;
  const std::string status = (*z)["status"].as_text();
  if ((status != "gestellt" && status != "storniert") || !register_art((*z)["art"].as_text())) return std::nullopt;
  Json daten = Json::object();
  for (const char* f : REGISTERFELDER) {
    if (std::string(f) == "mahnstufe")
      daten[f] = (*z)[f].is_null() ? Json(0) : Json((*z)[f].as_int());
    else
      daten[f] = feld_text(*z, f);
  }
  Json abschlaege = Json::array();
  if (!(*z)["stand"].is_null())
    for (const auto& n : vorrechnungsnummern((*z)["stand"].as_text())) {
      auto g = conn.scalar("SELECT global_id FROM rechnungen WHERE nummer = ? AND art = 'rechnung' AND status IN "
                           "('gestellt','storniert')",
                           {n});
      // Leaving the id out would make the object look as if it deducted less than stand says.
      // register_schreiben catches this and lists the row under fehlt.
      if (g.is_null()) throw Registerkonflikt("Abschlagsregister fehlt");
      abschlaege.push_back(g.as_text());
    }
  Json beleg = nullptr;
  if (!(*z)["document_id"].is_null()) {
    auto sha = conn.scalar("SELECT sha256 FROM documents WHERE id = ?", {(*z)["document_id"]});
    if (!sha.is_null()) beleg = sha.as_text();
  }
  Json nummer = nullptr;
  if (auto n = conn.query_one("SELECT reihe, kreis, jahr, laufend, nummer, vergeben FROM nummern WHERE rechnung_id = ?",
                              {static_cast<long long>(id)}))
    nummer = {{"reihe", (*n)[0].as_text()}, {"kreis", (*n)[1].as_text()}, {"jahr", (*n)[2].as_int()},
              {"laufend", (*n)[3].as_int()}, {"nummer", (*n)[4].as_text()}, {"vergeben", (*n)[5].as_text()}};
  Json protokoll = Json::array();
  if (!(*z)["nummer"].is_null())
    for (const auto& p : conn.query("SELECT zeit, art, kreis, laufend, nummer, geraet, text FROM nummern_protokoll "
                                    "WHERE nummer = ? AND art IN ('vergabe','gestellt') ORDER BY id",
                                    {(*z)["nummer"]}))
      protokoll.push_back({{"zeit", p[0].as_text()},
                           {"art", p[1].as_text()},
                           {"kreis", p[2].as_text()},
                           {"laufend", p[3].is_null() ? Json(nullptr) : Json(p[3].as_int())},
                           {"nummer", p[4].as_text()},
                           {"geraet", p[5].as_text()},
                           {"text", p[6].as_text()}});
  return Json{{"global_id", feld_text(*z, "global_id")},
              {"status", status},
              {"daten", daten},
              {"refs", {{"storno_von", ref_id(conn, (*z)["storno_von"])}, {"bezug", ref_id(conn, (*z)["bezug"])}}},
              {"abschlaege", abschlaege},
              {"beleg_sha256", beleg},
              {"nummer", nummer},
              {"protokoll", protokoll}};
}

// The entry is filed under the row's own global id and holds its whole group, for example a down
// payment, the final invoice that deducts it and the cancellation of that invoice.
void register_schreiben(db::Connection& conn, std::int64_t rechnung_id) {
  if (!bereit(conn) || journal::ist_stumm()) return;
  auto gid = conn.scalar("SELECT global_id FROM rechnungen WHERE id = ?", {static_cast<long long>(rechnung_id)});
  if (gid.is_null()) return;
  auto bauen = [&](std::int64_t id) -> std::optional<Json> {
    try {
      return register_objekt(conn, id);
    } catch (const Registerkonflikt&) {
      return std::nullopt;
    }
  };
  // objekte holds finished members and doubles as the visited set; fehlt holds ids that could not
  // be built. Both are sorted, so the order of the walk does not show in the entry.
  std::map<std::string, Json> objekte;
  std::set<std::string> fehlt;
  auto wurzel = bauen(rechnung_id);
  if (!wurzel) {
    journal::schreibe_kasse(conn, "rechnung", gid.as_text(),
                            Json{{"wurzel", gid.as_text()}, {"objekte", Json::array()}, {"fehlt", {gid.as_text()}}});
    return;
  }
  // Grow the group from the root: what a member references joins, and so
  // does every issued row that references a member.
  std::vector<std::pair<std::string, Json>> offen{{gid.as_text(), *wurzel}};
  while (!offen.empty()) {
    auto [g, o] = offen.back();
    offen.pop_back();
    // Two members can queue the same neighbour before it is handled; the second copy is dropped
    // here, and so the walk ends.
    if (objekte.count(g)) continue;
    objekte[g] = o;
    std::set<std::string> nachbarn;
    for (const char* r : {"storno_von", "bezug"})
      if (o["refs"][r].is_string()) nachbarn.insert(o["refs"][r].get<std::string>());
    for (const auto& a : o["abschlaege"]) nachbarn.insert(a.get<std::string>());
    const auto id = conn.scalar("SELECT id FROM rechnungen WHERE global_id = ?", {g});
    const std::string nummer = o["daten"]["nummer"].is_string() ? o["daten"]["nummer"].get<std::string>() : "";
    // The number is searched with its JSON quotes, so RE-1 does not hit "RE-10"; an empty number
    // switches the text search off. A hit proves only that the text occurs somewhere in stand,
    // perhaps in the row's own, which the objekte check below then skips.
    for (const auto& z : conn.query(
             "SELECT global_id FROM rechnungen WHERE status IN ('gestellt','storniert') AND art IN ('rechnung','storno') "
             "AND (storno_von = ?1 OR bezug = ?1 OR (?2 <> '' AND instr(stand, ?2) > 0))",
             {id, nummer.empty() ? std::string() : "\"" + nummer + "\""}))
      if (!z[0].is_null()) nachbarn.insert(z[0].as_text());
    for (const auto& n : nachbarn) {
      if (objekte.count(n) || fehlt.count(n)) continue;
      auto nid = conn.scalar("SELECT id FROM rechnungen WHERE global_id = ?", {n});
      std::optional<Json> no = nid.is_null() ? std::nullopt : bauen(nid.as_int());
      if (!no) {
        fehlt.insert(n);
        continue;
      }
      // A row found by its number text only joins when it really deducts a member.
      bool bezogen = n == (o["refs"]["storno_von"].is_string() ? o["refs"]["storno_von"].get<std::string>() : "") ||
                     n == (o["refs"]["bezug"].is_string() ? o["refs"]["bezug"].get<std::string>() : "");
      // The link may run either way. A final invoice names its down payment in its own abschlaege;
      // reached from the down payment, it is the neighbour's list that has to contain g.
      for (const auto& a : o["abschlaege"]) bezogen = bezogen || a.get<std::string>() == n;
      for (const char* r : {"storno_von", "bezug"}) bezogen = bezogen || (*no)["refs"][r] == Json(g);
      for (const auto& a : (*no)["abschlaege"]) bezogen = bezogen || a.get<std::string>() == g;
      // A candidate without a real link is dropped but not put under fehlt, so another member can
      // still bring it in.
      if (bezogen) offen.emplace_back(n, *no);
    }
  }
  Json liste = Json::array();
  for (auto& [g, o] : objekte) liste.push_back(o);
  Json fehlend = Json::array();
  for (const auto& f : fehlt) fehlend.push_back(f);
  journal::schreibe_kasse(conn, "rechnung", gid.as_text(),
                          Json{{"wurzel", gid.as_text()}, {"objekte", liste}, {"fehlt", fehlend}});
}

}  // namespace fendrel::rechnungen::verbund
