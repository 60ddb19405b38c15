#include "fendrel/finance/kasse.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "fendrel/util/hash.hpp"

namespace fendrel::kasse {

namespace {

using util::Json;

// One line of the book in its device-independent form, with the local id
// that orders it among lines of the same date.
struct Zeile {
  std::string datum, art, text, beleg;
  std::int64_t betrag_cents = 0;
  bool ist_beleg = false;   // a cash receipt row (else a hand movement)
  std::int64_t lokal = 0;   // document id or movement id
  Json schluessel;          // the document's SHA-256 or the movement's global id
};

std::int64_t vorzeichen(const std::string& art) { return art == "einlage" || art == "einnahme" ? 1 : -1; }

bool leer(const db::Wert& w) { return w.is_null() || w.as_text().empty(); }

std::string erster(std::initializer_list<const db::Wert*> werte) {
  for (const auto* w : werte)
    if (!leer(*w)) return w->as_text();
  return "";
}

// Processed cash receipts of business money that no bank booking, payment
// share or statement claims, over the whole book.
std::vector<Zeile> belegzeilen_alle(db::Connection& conn) {
  std::string sql =
      "SELECT d.id, d.sha256, d.file_name, e.document_date, e.supplier, e.description, e.invoice_number, "
      "e.gross_amount_cents FROM documents d JOIN extractions e ON e.document_id = d.id "
      "WHERE d.deleted_at IS NULL AND d.status = 'PROCESSED' AND d.duplicate_of IS NULL "
      "AND COALESCE(e.status_marker, '') = '' AND e.zahlungsart = 'bar' "
      "AND COALESCE(e.document_date, '') <> '' "
      "AND e.document_type IN ('INCOMING_INVOICE','RECEIPT','EXPENSE') "
      "AND NOT EXISTS (SELECT 1 FROM buchungen b WHERE b.document_id = d.id) "
      "AND NOT EXISTS (SELECT 1 FROM auszuege a WHERE a.document_id = d.id)";
  if (conn.table_exists("zahlungsanteile"))
    sql += " AND NOT EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.document_id = d.id)";
  if (conn.column_exists("documents", "nutzung")) {
    sql += " AND d.nutzung = 'betrieblich'";
    if (conn.table_exists("auslagen")) sql += " AND NOT EXISTS (SELECT 1 FROM auslagen x WHERE x.document_id = d.id)";
  }
  std::vector<Zeile> out;
  for (const auto& z : conn.query(sql)) {
    Zeile l;
    l.datum = z["document_date"].as_text();
    l.art = "ausgabe";
    l.text = erster({&z["supplier"], &z["description"], &z["file_name"]});
    l.betrag_cents = z["gross_amount_cents"].is_null() ? 0 : z["gross_amount_cents"].as_int();
    l.beleg = erster({&z["invoice_number"], &z["file_name"]});
    l.ist_beleg = true;
    l.lokal = z["id"].as_int();
    l.schluessel = z["sha256"].as_text();
    out.push_back(std::move(l));
  }
  return out;
}

// Receipts that reached a month after it was closed: they count in no
// balance, the user books them as a movement in an open month.
std::set<std::int64_t> nachzuegler_ids(db::Connection& conn, const std::vector<Zeile>& belege) {
  std::set<std::int64_t> spaet;
  const bool mit_stand = conn.column_exists("kasse_abschluss", "stand_json");
  const bool mit_zeit = conn.column_exists("kasse_abschluss", "abgeschlossen_am");
  std::map<std::string, db::Zeile> abschluesse;
  for (auto& z : conn.query(std::string("SELECT monat, ") + (mit_zeit ? "abgeschlossen_am" : "NULL") + " AS am, " +
                            (mit_stand ? "stand_json" : "NULL") + " AS stand FROM kasse_abschluss")) {
    abschluesse.emplace(z["monat"].as_text(), z);
  }
  if (abschluesse.empty()) return spaet;
  std::map<std::string, std::set<std::string>> eingefroren;
  for (const auto& [monat, z] : abschluesse) {
    if (leer(z["stand"])) continue;
    auto& s = eingefroren[monat];
    try {
      auto stand = util::loads(z["stand"].as_text());
      for (const auto& l : stand.value("zeilen", Json::array()))
        if (l.is_object() && l.value("typ", "") == "beleg" && l.contains("schluessel") && l["schluessel"].is_string())
          s.insert(l["schluessel"].get<std::string>());
    } catch (const std::exception&) {
      // An unreadable frozen state freezes nothing.
    }
  }
  for (const auto& l : belege) {
    auto it = abschluesse.find(l.datum.substr(0, 7));
    if (it == abschluesse.end()) continue;
    auto ef = eingefroren.find(it->first);
    if (ef != eingefroren.end()) {
      if (!ef->second.count(l.schluessel.get<std::string>())) spaet.insert(l.lokal);
      continue;
    }
    if (leer(it->second["am"])) continue;
    const std::string am = it->second["am"].as_text();
    bool nachher = !conn.scalar(
                            "SELECT 1 FROM documents WHERE id = ? AND created_at > ? UNION ALL "
                            "SELECT 1 FROM corrections WHERE document_id = ? AND scope = 'extraction' "
                            "AND field_name = 'zahlungsart' AND corrected_at > ? LIMIT 1",
                            {static_cast<long long>(l.lokal), am, static_cast<long long>(l.lokal), am})
                        .is_null();
    if (nachher) spaet.insert(l.lokal);
  }
  return spaet;
}

// Lines dated in [von, bis) ("" = from the beginning) in book order: by date,
// hand movements before receipts, each by local id.
std::vector<Zeile> zeilen(db::Connection& conn, const std::string& von, const std::string& bis) {
  std::vector<Zeile> out;
  const bool mit_gid = conn.column_exists("kasse_bewegungen", "global_id");
  for (const auto& z : conn.query(std::string("SELECT id, datum, art, text, betrag_cents, ") +
                                      (mit_gid ? "global_id" : "NULL") +
                                      " AS gid FROM kasse_bewegungen WHERE datum >= ? AND datum < ?",
                                  {von, bis})) {
    Zeile l;
    l.datum = z["datum"].as_text();
    l.art = z["art"].as_text();
    l.text = z["text"].as_text();
    l.betrag_cents = z["betrag_cents"].as_int();
    l.lokal = z["id"].as_int();
    l.schluessel = z["gid"].is_null() ? Json(nullptr) : Json(z["gid"].as_text());
    out.push_back(std::move(l));
  }
  auto belege = belegzeilen_alle(conn);
  auto spaet = nachzuegler_ids(conn, belege);
  for (auto& l : belege)
    if (l.datum >= von && l.datum < bis && !spaet.count(l.lokal)) out.push_back(std::move(l));
  std::sort(out.begin(), out.end(), [](const Zeile& a, const Zeile& b) {
    return std::tie(a.datum, a.ist_beleg, a.lokal) < std::tie(b.datum, b.ist_beleg, b.lokal);
  });
  return out;
}

std::int64_t summe(const std::vector<Zeile>& ls) {
  std::int64_t s = 0;
  for (const auto& l : ls) s += vorzeichen(l.art) * l.betrag_cents;
  return s;
}

Json global(const Zeile& l) {
  return Json{{"datum", l.datum},       {"art", l.art},
              {"text", l.text},         {"betrag_cents", l.betrag_cents},
              {"beleg", l.beleg},       {"typ", l.ist_beleg ? "beleg" : "bewegung"},
              {"schluessel", l.schluessel}};
}

}  // namespace

std::pair<std::string, std::string> monatsgrenzen(const std::string& monat) {
  int jahr = 0, mon = 0;
  char rest = 0;
  if (monat.size() < 6 || std::sscanf(monat.c_str(), "%d-%d%c", &jahr, &mon, &rest) != 2 || mon < 1 || mon > 12 ||
      jahr < 1 || jahr > 9998)
    throw std::invalid_argument("Kein Monat: " + monat);
  char a[32], b[32];
  std::snprintf(a, sizeof a, "%04d-%02d-01", jahr, mon);
  if (mon == 12)
    std::snprintf(b, sizeof b, "%04d-01-01", jahr + 1);
  else
    std::snprintf(b, sizeof b, "%04d-%02d-01", jahr, mon + 1);
  return {a, b};
}

std::optional<Json> bewegung(db::Connection& conn, std::int64_t id) {
  bool mit_beleg = conn.column_exists("kasse_bewegungen", "document_id");
  bool mit_gid = conn.column_exists("kasse_bewegungen", "global_id");
  auto z = conn.query_one(std::string("SELECT ") + (mit_gid ? "k.global_id, k.altbestand" : "NULL AS global_id, 0 AS altbestand") +
                              ", k.datum, k.art, k.text, k.betrag_cents, k.angelegt, " +
                              (mit_beleg ? "d.sha256" : "NULL") + " AS beleg FROM kasse_bewegungen k " +
                              (mit_beleg ? "LEFT JOIN documents d ON d.id = k.document_id " : "") + "WHERE k.id = ?",
                          {static_cast<long long>(id)});
  if (!z) return std::nullopt;
  Json j = {{"global_id", (*z)["global_id"].is_null() ? Json(nullptr) : Json((*z)["global_id"].as_text())},
            {"datum", (*z)["datum"].as_text()},
            {"art", (*z)["art"].as_text()},
            {"text", (*z)["text"].as_text()},
            {"betrag_cents", (*z)["betrag_cents"].as_int()},
            {"angelegt", (*z)["angelegt"].as_text()},
            {"altbestand", (*z)["altbestand"].as_int()}};
  if (!(*z)["beleg"].is_null()) j["beleg"] = (*z)["beleg"].as_text();
  return j;
}

std::int64_t endbestand_voll(db::Connection& conn, const std::string& monat) {
  auto [_, ende] = monatsgrenzen(monat);
  return summe(zeilen(conn, "", ende));
}

std::optional<Json> abschluss_zustand(db::Connection& conn, const std::string& monat) {
  auto [anfang, ende] = monatsgrenzen(monat);
  const bool mit_stand = conn.column_exists("kasse_abschluss", "stand_json");
  const bool mit_zeit = conn.column_exists("kasse_abschluss", "abgeschlossen_am");
  auto z = conn.query_one(std::string("SELECT bestand_cents, ") + (mit_zeit ? "abgeschlossen_am" : "NULL") +
                              " AS am FROM kasse_abschluss WHERE monat = ?",
                          {monat});
  if (!z) return std::nullopt;

  // The base: the last earlier closing; later balances build on its stored value.
  auto basis_zeile = conn.query_one(std::string("SELECT monat, bestand_cents, ") + (mit_stand ? "stand_json" : "NULL") +
                                        " AS stand FROM kasse_abschluss WHERE monat < ? ORDER BY monat DESC LIMIT 1",
                                    {monat});
  Json basis = nullptr;
  std::string von;
  std::int64_t start = 0;
  if (basis_zeile) {
    Json digest = nullptr;
    if (!leer((*basis_zeile)["stand"])) {
      try {
        digest = util::sha256_hex(kanonisch(util::loads((*basis_zeile)["stand"].as_text())));
      } catch (const std::exception&) {
        digest = nullptr;
      }
    }
    basis = Json{{"monat", (*basis_zeile)["monat"].as_text()},
                 {"bestand_cents", (*basis_zeile)["bestand_cents"].as_int()},
                 {"abschluss_sha256", digest}};
    von = monatsgrenzen((*basis_zeile)["monat"].as_text()).second;
    start = (*basis_zeile)["bestand_cents"].as_int();
  }

  auto grundlage = zeilen(conn, von, ende);
  std::int64_t anfang_cents = start;
  Json g = Json::array(), im_monat = Json::array();
  for (const auto& l : grundlage) {
    g.push_back(global(l));
    if (l.datum >= anfang)
      im_monat.push_back(global(l));
    else
      anfang_cents += vorzeichen(l.art) * l.betrag_cents;
  }

  Json bewegungen = Json::array();
  for (const auto& b : conn.query(std::string("SELECT id FROM kasse_bewegungen WHERE datum < ? ORDER BY ") +
                                      (conn.column_exists("kasse_bewegungen", "global_id") ? "global_id" : "id"),
                                  {ende})) {
    if (auto j = bewegung(conn, b[0].as_int())) bewegungen.push_back(*j);
  }
  Json geloescht = Json::array();
  if (conn.table_exists("kasse_geloescht")) {
    for (const auto& n : conn.query("SELECT wert_json FROM kasse_geloescht ORDER BY global_id")) {
      try {
        auto j = util::loads(n[0].as_text());
        if (j.is_object() && j.value("datum", "") < ende) geloescht.push_back(j);
      } catch (const std::exception&) {
      }
    }
  }

  return Json{{"monat", monat},
              {"bestand_cents", (*z)["bestand_cents"].as_int()},
              {"abgeschlossen_am", (*z)["am"].is_null() ? Json(nullptr) : Json((*z)["am"].as_text())},
              {"anfang_cents", anfang_cents},
              {"basis", basis},
              {"grundlage", g},
              {"zeilen", im_monat},
              {"bewegungen", bewegungen},
              {"geloescht", geloescht}};
}

bool abschluss_plausibel(const Json& zustand) {
  if (!zustand.is_object()) return false;
  auto ganz = [&](const char* k) { return zustand.contains(k) && zustand[k].is_number_integer(); };
  if (!ganz("bestand_cents") || !ganz("anfang_cents") || !zustand.contains("zeilen") || !zustand["zeilen"].is_array())
    return false;
  std::int64_t s = zustand["anfang_cents"].get<std::int64_t>();
  for (const auto& l : zustand["zeilen"]) {
    if (!l.is_object() || !l.contains("betrag_cents") || !l["betrag_cents"].is_number_integer()) return false;
    s += vorzeichen(l.value("art", "")) * l["betrag_cents"].get<std::int64_t>();
  }
  return s == zustand["bestand_cents"].get<std::int64_t>();
}

std::string als_text(const Json& zustand) {
  util::JsonStyle stil;
  stil.ensure_ascii = false;
  return util::dumps(zustand, stil);
}

std::string kanonisch(const Json& zustand) {
  util::JsonStyle stil;
  stil.ensure_ascii = false;
  stil.sort_keys = true;
  return util::dumps(zustand, stil);
}

}  // namespace fendrel::kasse
