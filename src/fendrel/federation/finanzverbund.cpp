#include "fendrel/federation/finanzverbund.hpp"

#include "fendrel/db/migrations.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/db/konten.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/util/hash.hpp"

#include <set>

namespace fendrel::finanzverbund {

using util::Json;

namespace {

constexpr std::size_t kGrenze = 8388608;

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

// A versioned state: content, basis, revision and history.
void zustand(db::Connection& conn, const std::string& tabelle, const std::string& schluessel, const Json& inhalt) {
  Json wert = {{"inhalt", inhalt}, {"basis", nullptr}, {"revision", 1}, {"verlauf", Json::array()}};
  auto text = journal::json_text(wert);
  if (text.size() > kGrenze) throw BankKonflikt("Bankobjekt überschreitet die Übertragungsgrenze.");
  conn.execute("INSERT OR REPLACE INTO bankverbund_revisionen (tabelle, schluessel, wert_json) VALUES (?, ?, ?)",
               {tabelle, schluessel, text});
  journal::schreibe_kasse(conn, tabelle, schluessel, wert);
}

void einrichten(db::Connection& conn) {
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
  for (const auto& g : conn.query("SELECT tabelle, schluessel, wert_json FROM bankverbund_geloescht")) {
    zustand(conn, g[0].as_text(), g[1].as_text(), util::loads(g[2].as_text()));
  }
  for (const auto& k : conn.query("SELECT * FROM konten ORDER BY id")) {
    zustand(conn, "bankkonto", k["iban"].as_text(), zeile_als_objekt(k, {"id", "angelegt"}));
  }
  for (const auto& b : conn.query(
           "SELECT k.iban AS konto_iban, b.* FROM buchungen b JOIN konten k ON k.id = b.konto_id ORDER BY b.id")) {
    zustand(conn, "bankbuchung", b["konto_iban"].as_text() + "#" + b["zeilen_hash"].as_text(),
            zeile_als_objekt(b, {"id", "konto_id", "auszug_id", "document_id", "zuordnung"}));
  }
  for (const auto& a : conn.query(
           "SELECT k.iban AS konto_iban, a.* FROM auszuege a JOIN konten k ON k.id = a.konto_id ORDER BY a.id")) {
    Json inhalt = zeile_als_objekt(a, {"id", "konto_id", "document_id", "importiert"});
    Json mitglieder = Json::array();
    for (const auto& m : conn.query(
             "SELECT b.zeilen_hash FROM bankauszug_mitglieder m JOIN buchungen b ON b.id = m.buchung_id "
             "WHERE m.auszug_id = ? ORDER BY b.buchungsdatum, b.id",
             {a["id"]})) {
      mitglieder.push_back(a["konto_iban"].as_text() + "#" + m[0].as_text());
    }
    inhalt["mitglieder"] = mitglieder;
    Json key = Json::array({a["konto_iban"].as_text(), a["von"].as_text(), a["bis"].as_text()});
    zustand(conn, "bankauszug", journal::json_text(key), inhalt);
  }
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

}  // namespace fendrel::finanzverbund

namespace fendrel::finanzverbund {

namespace {

constexpr std::size_t MAX_REVISIONEN = 256;

std::string inhalt_hash(const Json& zustand) {
  Json inhalt = zustand;
  for (const char* k : {"revision", "basis", "geschichte"}) inhalt.erase(k);
  return util::sha256_hex(journal::json_text(inhalt));
}

std::string revision_von(const std::string& tabelle, const std::string& schluessel, const Json& basis,
                         const std::string& inhalt) {
  return util::sha256_hex(journal::json_text(Json::array({tabelle, schluessel, basis, inhalt})));
}

// Versions a state as the successor of the stored head (an equal content
// keeps the head) and stores it with its journal row.
Json schreibe_zustand(db::Connection& conn, const std::string& tabelle, const std::string& schluessel, Json neu) {
  if (journal::ist_stumm()) return neu;
  for (const char* k : {"revision", "basis", "geschichte"}) neu.erase(k);
  const std::string inhalt = inhalt_hash(neu);
  const Json alt = kopf(conn, tabelle, schluessel);
  Json geschichte = Json::array();
  Json basis = nullptr;
  if (alt.is_object()) {
    if (alt.contains("revision") && inhalt_hash(alt) == inhalt) return alt;
    if (alt.contains("geschichte") && alt["geschichte"].is_array()) geschichte = alt["geschichte"];
    if (alt.contains("revision")) {
      basis = alt["revision"];
      geschichte.push_back(Json{{"basis", alt.value("basis", Json(nullptr))},
                                {"inhalt", inhalt_hash(alt)},
                                {"revision", alt["revision"]}});
    }
  }
  if (geschichte.size() > MAX_REVISIONEN)
    throw BankKonflikt("Bankrevision braucht eine neue ausdrücklich geprüfte Basis.");
  neu["basis"] = basis;
  neu["revision"] = revision_von(tabelle, schluessel, basis, inhalt);
  neu["geschichte"] = geschichte;
  const auto text = journal::json_text(neu);
  if (text.size() > kGrenze) throw BankKonflikt("Bankobjekt überschreitet die Übertragungsgrenze.");
  conn.execute("INSERT OR REPLACE INTO bankverbund_revisionen (tabelle, schluessel, wert_json) VALUES (?, ?, ?)",
               {tabelle, schluessel, text});
  journal::schreibe_kasse(conn, tabelle, schluessel, neu);
  return neu;
}

Json konto_zustand(db::Connection& conn, std::int64_t konto_id) {
  auto k = conn.query_one("SELECT * FROM konten WHERE id = ?", {konto_id});
  if (!k) throw BankKonflikt("Bankobjekt fehlt.");
  Json z = zeile_als_objekt(*k, {"id", "person_id"});
  z["format"] = 1;
  return z;
}

Json buchung_zustand(db::Connection& conn, std::int64_t buchung_id) {
  auto b = conn.query_one("SELECT k.iban AS iban, b.* FROM buchungen b JOIN konten k ON k.id = b.konto_id WHERE b.id = ?",
                          {buchung_id});
  if (!b) throw BankKonflikt("Bankobjekt fehlt.");
  Json z = zeile_als_objekt(*b, {"id", "konto_id", "auszug_id", "document_id", "zuordnung"});
  z["format"] = 1;
  return z;
}

std::string auszug_schluessel(const std::string& iban, const std::string& von, const std::string& bis) {
  return journal::json_text(Json::array({iban, von, bis}));
}

Json auszug_zustand(db::Connection& conn, std::int64_t auszug_id) {
  auto a = conn.query_one("SELECT k.iban AS konto_iban, a.* FROM auszuege a JOIN konten k ON k.id = a.konto_id "
                          "WHERE a.id = ?",
                          {auszug_id});
  if (!a) throw BankKonflikt("Bankobjekt fehlt.");
  const std::string iban = (*a)["konto_iban"].as_text();
  Json z = zeile_als_objekt(*a, {"id", "konto_id", "document_id", "konto_iban"});
  z["format"] = 1;
  z["konto"] = kopf(conn, "bankkonto", iban);
  Json beleg = nullptr;
  if (!(*a)["document_id"].is_null())
    if (auto sha = conn.scalar("SELECT sha256 FROM documents WHERE id = ?", {(*a)["document_id"]}).opt_text())
      beleg = *sha;
  z["beleg"] = beleg;
  Json buchungen = Json::array();
  for (const auto& m : conn.query("SELECT b.zeilen_hash FROM bankauszug_mitglieder m JOIN buchungen b ON "
                                  "b.id = m.buchung_id WHERE m.auszug_id = ? ORDER BY b.zeilen_hash",
                                  {auszug_id}))
    buchungen.push_back(kopf(conn, "bankbuchung", iban + "#" + m[0].as_text()));
  z["vollstaendig"] = static_cast<std::int64_t>(buchungen.size()) == (*a)["zeilen"].as_int();
  z["buchungen"] = std::move(buchungen);
  return z;
}

}  // namespace

Json kopf(db::Connection& conn, const std::string& tabelle, const std::string& schluessel) {
  auto t = conn.scalar("SELECT wert_json FROM bankverbund_revisionen WHERE tabelle = ? AND schluessel = ?",
                       {tabelle, schluessel})
               .opt_text();
  if (!t) return nullptr;
  return util::loads(*t);
}

ImportZahlen import_schreiben(db::Connection& conn, const bank::Auszug& a, const db::Zeile& konto,
                              std::optional<std::int64_t> document_id, const std::vector<std::string>& hashes) {
  const auto zeitraum = a.zeitraum();
  if (!zeitraum || a.buchungen.size() > bank::MAX_BUCHUNGEN || hashes.size() != a.buchungen.size())
    throw BankKonflikt("Kein begrenzter Auszug mit Zeitraum.");
  if (zeitraum->first > zeitraum->second) throw BankKonflikt("Bankbuchung liegt außerhalb des Auszugszeitraums.");
  for (const auto& b : a.buchungen)
    if (b.buchungsdatum < zeitraum->first || b.buchungsdatum > zeitraum->second)
      throw BankKonflikt("Bankbuchung liegt außerhalb des Auszugszeitraums.");
  const std::string waehrung = konto["waehrung"].as_text();
  const bool geprueft = a.saldo_geht_auf(util::Decimal::from_parts(2, 2));
  if (geprueft)
    for (const auto& b : a.buchungen)
      if (b.waehrung != waehrung) throw BankKonflikt("Geprüfte Saldokette mit verschiedenen Währungen.");
  if (std::set<std::string>(hashes.begin(), hashes.end()).size() != hashes.size())
    throw BankKonflikt("Mehrdeutige doppelte Bankzeile im selben Auszug.");

  const std::int64_t konto_id = konto["id"].as_int();
  const std::string iban = konto["iban"].as_text();
  const std::string von = bank::iso_datum(zeitraum->first), bis = bank::iso_datum(zeitraum->second);
  const auto start = db::to_cents(a.saldo_start), ende = db::to_cents(a.saldo_ende);
  std::optional<std::string> hinweis;
  for (const auto& h : a.hinweise) hinweis = hinweis ? *hinweis + " · " + h : h;
  const auto zeilen = static_cast<std::int64_t>(a.buchungen.size());
  const std::string schluessel = auszug_schluessel(iban, von, bis);

  ImportZahlen out;
  db::in_transaktion(conn, [&] {
    conn.execute("DELETE FROM bankverbund_geloescht WHERE tabelle = 'bankauszug' AND schluessel = ?", {schluessel});
    std::int64_t auszug_id = 0;
    if (auto alt = conn.query_one("SELECT * FROM auszuege WHERE konto_id = ? AND von = ? AND bis = ?",
                                  {konto_id, von, bis})) {
      auszug_id = (*alt)["id"].as_int();
      const auto alt_doc = (*alt)["document_id"].opt_int();
      const bool korrektur = (*alt)["geprueft"].as_int() == 0 && geprueft && alt_doc == document_id &&
                             (*alt)["zeilen"].as_int() == zeilen && (*alt)["profil"].as_text() == a.profil;
      if (korrektur) {
        conn.execute("UPDATE auszuege SET saldo_start_cents = ?, saldo_ende_cents = ?, geprueft = 1, hinweis = ?, "
                     "importiert = datetime('now') WHERE id = ?",
                     {db::Wert(start), db::Wert(ende), db::Wert(hinweis), auszug_id});
      } else {
        if ((*alt)["saldo_start_cents"].opt_int() != start || (*alt)["saldo_ende_cents"].opt_int() != ende ||
            (*alt)["zeilen"].as_int() != zeilen || ((*alt)["geprueft"].as_int() == 1) != geprueft ||
            (*alt)["profil"].as_text() != a.profil)
          throw BankKonflikt("Abweichender Auszug bei gleichem Zeitraum.");
        if (alt_doc && document_id && *alt_doc != *document_id) throw DoppelterAuszug(*alt_doc);
        if (!alt_doc && document_id)
          conn.execute("UPDATE auszuege SET document_id = ? WHERE id = ?", {*document_id, auszug_id});
      }
    } else {
      db::AuszugDaten d;
      d.konto_id = konto_id;
      d.document_id = document_id;
      d.von = von;
      d.bis = bis;
      d.profil = a.profil;
      d.saldo_start_cents = start;
      d.saldo_ende_cents = ende;
      d.geprueft = geprueft;
      d.hinweis = hinweis;
      d.zeilen = zeilen;
      auszug_id = db::auszug_speichern(conn, d);
    }
    if (kopf(conn, "bankkonto", iban).is_null()) schreibe_zustand(conn, "bankkonto", iban, konto_zustand(conn, konto_id));
    for (std::size_t i = 0; i < a.buchungen.size(); ++i) {
      const auto& b = a.buchungen[i];
      const std::string key = iban + "#" + hashes[i];
      conn.execute("DELETE FROM bankverbund_geloescht WHERE tabelle = 'bankbuchung' AND schluessel = ?", {key});
      auto vorhanden = conn.query_one("SELECT * FROM buchungen WHERE konto_id = ? AND zeilen_hash = ?",
                                      {konto_id, hashes[i]});
      if (vorhanden) {
        const auto cents = db::to_cents(b.betrag);
        if ((*vorhanden)["betrag_cents"].opt_int() != cents ||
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
      schreibe_zustand(conn, "bankbuchung", key, buchung_zustand(conn, *id));
    }
    const Json zustand = auszug_zustand(conn, auszug_id);
    if (!zustand["vollstaendig"].get<bool>()) throw BankKonflikt("Auszugsmitgliedschaften weichen vom Original ab.");
    schreibe_zustand(conn, "bankauszug", schluessel, zustand);
  });
  return out;
}

Umfang lokal_entfernen(db::Connection& conn, std::int64_t auszug_id,
                       const std::function<void(std::int64_t, std::int64_t)>& loesen) {
  Umfang u;
  db::in_transaktion(conn, [&] {
    auto a = conn.query_one("SELECT k.iban AS iban, a.von, a.bis FROM auszuege a JOIN konten k ON k.id = a.konto_id "
                            "WHERE a.id = ?",
                            {auszug_id});
    if (!a) return;
    const std::string iban = (*a)["iban"].as_text();
    const auto umfang = db::auszug_umfang(conn, auszug_id);
    if (umfang) u = Umfang{umfang->buchungen, umfang->belege};
    std::vector<std::pair<std::int64_t, std::string>> allein;
    for (const auto& z : conn.query(
             "SELECT b.id, b.zeilen_hash FROM bankauszug_mitglieder m JOIN buchungen b ON b.id = m.buchung_id "
             "WHERE m.auszug_id = ?1 AND NOT EXISTS (SELECT 1 FROM bankauszug_mitglieder o WHERE "
             "o.buchung_id = b.id AND o.auszug_id <> ?1) ORDER BY b.zeilen_hash",
             {auszug_id}))
      allein.emplace_back(z[0].as_int(), z[1].as_text());
    for (const auto& [id, _] : allein)
      for (const auto& z : conn.query("SELECT document_id FROM buchungen WHERE id = ?1 AND document_id IS NOT NULL "
                                      "UNION SELECT document_id FROM zahlungsanteile WHERE buchung_id = ?1",
                                      {id}))
        loesen(id, z[0].as_int());
    Json schluessel = Json::array(), revisionen = Json::object();
    for (const auto& [id, hash] : allein) {
      const std::string key = iban + "#" + hash;
      const Json loeschung = schreibe_zustand(conn, "bankbuchung", key, Json{{"format", 1}, {"geloescht", true}});
      conn.execute("INSERT OR REPLACE INTO bankverbund_geloescht (tabelle, schluessel, wert_json) VALUES (?, ?, ?)",
                   {"bankbuchung", key, journal::json_text(loeschung)});
      schluessel.push_back(key);
      revisionen[key] = loeschung;
    }
    conn.execute("DELETE FROM bankauszug_mitglieder WHERE auszug_id = ?", {auszug_id});
    for (const auto& [id, _] : allein) conn.execute("DELETE FROM buchungen WHERE id = ?", {id});
    conn.execute("UPDATE buchungen SET auszug_id = (SELECT MIN(m.auszug_id) FROM bankauszug_mitglieder m WHERE "
                 "m.buchung_id = buchungen.id) WHERE auszug_id = ?",
                 {auszug_id});
    conn.execute("DELETE FROM auszuege WHERE id = ?", {auszug_id});
    const std::string key = auszug_schluessel(iban, (*a)["von"].as_text(), (*a)["bis"].as_text());
    Json wert{{"format", 1}, {"geloescht", true}, {"buchungen", schluessel}, {"buchungsrevisionen", revisionen}};
    const Json loeschung = schreibe_zustand(conn, "bankauszug", key, wert);
    conn.execute("INSERT OR REPLACE INTO bankverbund_geloescht (tabelle, schluessel, wert_json) VALUES (?, ?, ?)",
                 {"bankauszug", key, journal::json_text(loeschung)});
  });
  return u;
}

}  // namespace fendrel::finanzverbund
