#include "fendrel/rechnungen/verbund.hpp"

#include <openssl/evp.h>

#include <random>
#include <set>

#include "fendrel/core/journal.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel::rechnungen::verbund {

using util::Json;

std::string hashwert(const Json& wert) {
  util::JsonStyle stil;
  stil.sort_keys = true;
  stil.ensure_ascii = false;
  return util::sha256_hex(util::dumps(wert, stil));
}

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
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

bool bereit(db::Connection& conn) { return conn.table_exists("finanzverbund_tombstones"); }

Json kontakt(db::Connection& conn, std::int64_t kontakt_id) {
  static const char* felder[] = {"name", "ansprechpartner", "strasse", "plz",   "ort",
                                 "land", "email",           "ust_id",  "notiz", "leitweg_id"};
  auto z = conn.query_one("SELECT * FROM kontakte WHERE id = ?", {static_cast<long long>(kontakt_id)});
  Json j = Json::object();
  if (!z) return j;
  for (const char* f : felder) j[f] = z->has(f) ? (*z)[f].as_text() : std::string();
  return j;
}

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
  if (geloescht) {
    conn.execute("INSERT OR REPLACE INTO finanzverbund_tombstones (art, global_id, wert_json) VALUES ('kontakt', ?, ?)",
                 {gid.as_text(), journal::json_text(wert)});
  }
}

std::string altkennung(const db::Zeile& r) {
  if (r.has("stand") && !r["stand"].is_null() && r.has("pdf_sha256") && !r["pdf_sha256"].is_null()) {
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
Json register_objekt(db::Connection& conn, std::int64_t id) {
  auto z = conn.query_one(
      "SELECT r.*, d.sha256 AS beleg FROM rechnungen r LEFT JOIN documents d ON d.id = r.document_id WHERE r.id = ?",
      {static_cast<long long>(id)});
  if (!z) return nullptr;
  auto text = [&](const char* f) { return z->has(f) && !(*z)[f].is_null() ? Json((*z)[f].as_text()) : Json(nullptr); };
  Json j = {{"global_id", text("global_id")}, {"art", text("art")},       {"status", text("status")},
            {"nummer", text("nummer")},       {"datum", text("datum")},   {"stand", text("stand")},
            {"pdf_sha256", text("pdf_sha256")}, {"xml_sha256", text("xml_sha256")}, {"beleg", text("beleg")}};
  return j;
}
}  // namespace

void register_schreiben(db::Connection& conn, std::int64_t rechnung_id) {
  if (!bereit(conn) || journal::ist_stumm()) return;
  // The group: invoices linked by cancellation, reference and down payments.
  std::set<std::int64_t> gruppe{rechnung_id};
  std::vector<std::int64_t> offen{rechnung_id};
  while (!offen.empty()) {
    auto id = offen.back();
    offen.pop_back();
    auto nachbarn = conn.query(
        "SELECT storno_von FROM rechnungen WHERE id = ?1 AND storno_von IS NOT NULL "
        "UNION SELECT id FROM rechnungen WHERE storno_von = ?1 "
        "UNION SELECT bezug FROM rechnungen WHERE id = ?1 AND bezug IS NOT NULL "
        "UNION SELECT id FROM rechnungen WHERE bezug = ?1 "
        "UNION SELECT abschlag_id FROM rechnung_verbund_abschlaege WHERE rechnung_id = ?1 "
        "UNION SELECT rechnung_id FROM rechnung_verbund_abschlaege WHERE abschlag_id = ?1",
        {static_cast<long long>(id)});
    for (const auto& n : nachbarn) {
      auto nid = n[0].as_int();
      if (gruppe.insert(nid).second) offen.push_back(nid);
    }
  }
  Json objekte = Json::array();
  for (auto id : gruppe) {
    auto status = conn.scalar("SELECT status FROM rechnungen WHERE id = ?", {static_cast<long long>(id)}).as_text();
    if (status != "gestellt" && status != "storniert") continue;
    auto o = register_objekt(conn, id);
    if (!o.is_null()) objekte.push_back(o);
  }
  auto gid = conn.scalar("SELECT global_id FROM rechnungen WHERE id = ?", {static_cast<long long>(rechnung_id)});
  if (gid.is_null()) return;
  journal::schreibe_kasse(conn, "rechnung", gid.as_text(), Json{{"register", objekte}, {"fehlend", Json::array()}});
}

}  // namespace fendrel::rechnungen::verbund
