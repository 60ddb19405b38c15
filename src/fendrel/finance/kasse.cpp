/*
 * Keeps a cash book in which movements entered by hand and receipts paid in cash form one list of
 * lines whose signed sum is the balance. roh gathers and orders these lines for a range of dates;
 * balances, the book of an open month and closing states derive from it. Closing a month stores
 * its balance and a full state of its lines, and later months start from that balance. Functions
 * that change the book run in a transaction: schreibsperre first, then the checks on closed
 * months, the change and the journal entry.
 */
#include "fendrel/finance/kasse.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/values/normalize.hpp"

namespace fendrel::kasse {

// Text that is no amount and an amount that to_cents refuses both give nothing. Zero and negative
// amounts are not filtered here; eintragen refuses them.
std::optional<std::int64_t> eingabe_cents(std::string_view text) {
  const auto betrag = normalize::parse_amount(util::strip(text));
  if (!betrag) return std::nullopt;
  try {
    return betrag->to_cents(util::Rounding::half_up);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

using util::Json;

// Amounts carry no sign; art gives the direction. Whatever is not einlage or einnahme counts as
// money going out, unknown kinds included, so eintragen checks with ist_art before storing.
std::int64_t vorzeichen(const std::string& art) { return art == "einlage" || art == "einnahme" ? 1 : -1; }

namespace {

// One line of the book in its device-independent form, with the local id
// that orders it among lines of the same date.
struct Roh {
  std::string datum, art, text, beleg;
  std::int64_t betrag_cents = 0;
  bool ist_beleg = false;   // a cash receipt row (else a hand movement)
  std::int64_t lokal = 0;   // document id or movement id
  Json schluessel;          // the document's SHA-256 or the movement's global id
};


bool leer(const db::Wert& w) { return w.is_null() || w.as_text().empty(); }

std::string erster(std::initializer_list<const db::Wert*> werte) {
  for (const auto* w : werte)
    if (!leer(*w)) return w->as_text();
  return "";
}

// Processed cash receipts of business money that no bank booking, payment
// share or statement claims, over the whole book.
std::vector<Roh> belegzeilen_alle(db::Connection& conn) {
  // The NOT EXISTS conditions keep money out of the cash balance that is already accounted for
  // elsewhere. Tables and columns that may be absent are tested before they are named, as the
  // whole statement would fail otherwise.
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
  std::vector<Roh> out;
  for (const auto& z : conn.query(sql)) {
    Roh l;
    l.datum = z["document_date"].as_text();
    l.art = "ausgabe";
    l.text = erster({&z["supplier"], &z["description"], &z["file_name"]});
    // A receipt without an amount stays in the book with 0, so it is visible but changes no
    // balance.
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
std::set<std::int64_t> nachzuegler_ids(db::Connection& conn, const std::vector<Roh>& belege) {
  // Decides in one of two ways. If the closed month has a stored state, a receipt is late when its
  // hash is missing there; without a state the time of closing decides. Example: March was closed
  // with one receipt, so a second one dated 2026-03-20 that turns up afterwards is late.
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
    // The entry is made before parsing, so a state that cannot be read leaves an empty set and the
    // receipts of that month count as late; the comparison by time is then not used.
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
    // Late by time means created after the closing, or given a corrected zahlungsart after it; one
    // hit is enough. The times compare as text, so they need the format of utc_jetzt.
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
std::vector<Roh> roh(db::Connection& conn, const std::string& von, const std::string& bis) {
  std::vector<Roh> out;
  const bool mit_gid = conn.column_exists("kasse_bewegungen", "global_id");
  for (const auto& z : conn.query(std::string("SELECT id, datum, art, text, betrag_cents, ") +
                                      (mit_gid ? "global_id" : "NULL") +
                                      " AS gid FROM kasse_bewegungen WHERE datum >= ? AND datum < ?",
                                  {von, bis})) {
    Roh l;
    l.datum = z["datum"].as_text();
    l.art = z["art"].as_text();
    l.text = z["text"].as_text();
    l.betrag_cents = z["betrag_cents"].as_int();
    l.lokal = z["id"].as_int();
    l.schluessel = z["gid"].is_null() ? Json(nullptr) : Json(z["gid"].as_text());
    out.push_back(std::move(l));
  }
  // Lateness is worked out over the whole book before the range is applied. bis is exclusive:
  // March is 2026-03-01 to 2026-04-01, and adjoining ranges count no line twice.
  auto belege = belegzeilen_alle(conn);
  auto spaet = nachzuegler_ids(conn, belege);
  for (auto& l : belege)
    if (l.datum >= von && l.datum < bis && !spaet.count(l.lokal)) out.push_back(std::move(l));
  // false sorts before true, which puts movements ahead of receipts on the same day. Ids settle
  // the rest, so running balances are repeatable.
  std::sort(out.begin(), out.end(), [](const Roh& a, const Roh& b) {
    return std::tie(a.datum, a.ist_beleg, a.lokal) < std::tie(b.datum, b.ist_beleg, b.lokal);
  });
  return out;
}

std::int64_t summe(const std::vector<Roh>& ls) {
  std::int64_t s = 0;
  for (const auto& l : ls) s += vorzeichen(l.art) * l.betrag_cents;
  return s;
}

// The local id is left out; kassenbuch finds it again through typ and schluessel.
Json global(const Roh& l) {
  return Json{{"datum", l.datum},       {"art", l.art},
              {"text", l.text},         {"betrag_cents", l.betrag_cents},
              {"beleg", l.beleg},       {"typ", l.ist_beleg ? "beleg" : "bewegung"},
              {"schluessel", l.schluessel}};
}

}  // namespace

// Finds the newest closed month before monat, from which balances are carried on, or null. The
// comparison is strict, so a closed month cannot become its own basis; abschluss_zustand relies on
// this.
Json basis(db::Connection& conn, const std::string& monat) {
  const bool mit_stand = conn.column_exists("kasse_abschluss", "stand_json");
  auto z = conn.query_one(std::string("SELECT monat, bestand_cents, ") + (mit_stand ? "stand_json" : "NULL") +
                              " AS stand FROM kasse_abschluss WHERE monat < ? ORDER BY monat DESC LIMIT 1",
                          {monat});
  if (!z) return nullptr;
  Json digest = nullptr;
  if (!leer((*z)["stand"])) {
    try {
      // Hashing the canonical text makes formatting and key order irrelevant. As a closing state
      // contains its basis, the states form a chain in which a changed earlier state no longer
      // fits the next. An absent or unreadable state gives null, while its balance is still used.
      digest = util::sha256_hex(kanonisch(util::loads((*z)["stand"].as_text())));
    } catch (const std::exception&) {
      digest = nullptr;
    }
  }
  return Json{{"monat", (*z)["monat"].as_text()},
              {"bestand_cents", (*z)["bestand_cents"].as_int()},
              {"abschluss_sha256", digest}};
}

// Returns the first day of the month and of the next one, the half-open range roh expects: 2026-12
// gives 2026-12-01 and 2027-01-01. Some callers use it just to have a malformed month rejected.
std::pair<std::string, std::string> monatsgrenzen(const std::string& monat) {
  int jahr = 0, mon = 0;
  char rest = 0;
  // The extra %c catches trailing characters: exactly two values must be read, so 2026-03-15 is
  // refused. The year ends at 9998 because December needs the following year in four digits.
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

// Gives a movement in the form used in the journal and in closing states. A linked document
// appears as its hash; without a link the key beleg is absent. The left join keeps movements that
// have no document.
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

// Adds up the book from its beginning and does not use stored closing balances, unlike endbestand.
std::int64_t endbestand_voll(db::Connection& conn, const std::string& monat) {
  auto [_, ende] = monatsgrenzen(monat);
  return summe(roh(conn, "", ende));
}

// Builds the state stored with a closing, or nothing if the month is not closed. bestand_cents is
// read from the closing row, while the opening balance and lines are computed afresh, so
// abschluss_plausibel can compare them.
std::optional<Json> abschluss_zustand(db::Connection& conn, const std::string& monat) {
  auto [anfang, ende] = monatsgrenzen(monat);
  const bool mit_zeit = conn.column_exists("kasse_abschluss", "abgeschlossen_am");
  auto z = conn.query_one(std::string("SELECT bestand_cents, ") + (mit_zeit ? "abgeschlossen_am" : "NULL") +
                              " AS am FROM kasse_abschluss WHERE monat = ?",
                          {monat});
  if (!z) return std::nullopt;

  Json b = basis(conn, monat);
  std::string von = b.is_null() ? "" : monatsgrenzen(b["monat"].get<std::string>()).second;
  std::int64_t start = b.is_null() ? 0 : b["bestand_cents"].get<std::int64_t>();

  auto grundlage = roh(conn, von, ende);
  std::int64_t anfang_cents = start;
  Json g = Json::array(), im_monat = Json::array();
  // Lines of months between the basis and this one go into the opening balance. If January closed
  // with 10000 and February, not closed, brought 2500, March opens with 12500; grundlage then
  // holds the lines of both months, zeilen those of March.
  for (const auto& l : grundlage) {
    g.push_back(global(l));
    if (l.datum >= anfang)
      im_monat.push_back(global(l));
    else
      anfang_cents += vorzeichen(l.art) * l.betrag_cents;
  }

  // Takes the movements from the beginning of the book, not from the basis on. Ordering by
  // global_id lets two devices with the same movements list them alike.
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
              {"basis", b},
              {"grundlage", g},
              {"zeilen", im_monat},
              {"bewegungen", bewegungen},
              {"geloescht", geloescht}};
}

// The opening balance plus the signed lines must equal the closing balance: 12500 and an ausgabe
// of 2500 must close with 10000. A missing field, a wrong type or a fractional amount fails the
// check.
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

// Sorted keys make equal content give equal text, which the hash in basis needs. A change of this
// style would stop hashes already stored from matching.
std::string kanonisch(const Json& zustand) {
  util::JsonStyle stil;
  stil.ensure_ascii = false;
  stil.sort_keys = true;
  return util::dumps(zustand, stil);
}

// ------------------------------------------------------------ the book ----

const std::vector<Art>& ARTEN() {
  // The last value must agree with vorzeichen, which keeps its own list of incoming kinds, so a
  // new kind needs both places. The vector is built on the first call and then stays, which keeps
  // the returned reference valid.
  static const std::vector<Art> arten = {
      {"einlage", i18n::vormerken("Einlage").data(), true},
      {"entnahme", i18n::vormerken("Entnahme").data(), false},
      {"einnahme", i18n::vormerken("Bareinnahme").data(), true},
      {"ausgabe", i18n::vormerken("Barausgabe").data(), false},
  };
  return arten;
}

std::string art_name(const std::string& art) {
  for (const auto& a : ARTEN())
    if (art == a.kennung) return a.name;
  return art;
}

bool ist_art(const std::string& art) {
  for (const auto& a : ARTEN())
    if (art == a.kennung) return true;
  return false;
}

// Fills one of the two amount columns of the book: where einnahme has a value ausgabe has none, so
// no 0 appears on the opposite side.
std::optional<std::int64_t> Zeile::einnahme() const {
  return vorzeichen(art) > 0 ? std::optional<std::int64_t>(betrag_cents) : std::nullopt;
}
std::optional<std::int64_t> Zeile::ausgabe() const {
  return vorzeichen(art) < 0 ? std::optional<std::int64_t>(betrag_cents) : std::nullopt;
}

namespace {

// The database clock in UTC. The fixed width makes text order the order in time, on which
// nachzuegler_ids depends.
std::string utc_jetzt(db::Connection& conn) {
  return conn.scalar("SELECT strftime('%Y-%m-%d %H:%M:%S', 'now')").as_text();
}

// Lines with their running balance from `start`.
std::vector<Zeile> laufend(const std::vector<Roh>& ls, std::int64_t start) {
  std::vector<Zeile> out;
  // Expects the lines in book order. From 10000, an ausgabe of 3000 and an einlage of 500 give
  // 7000 and 7500.
  std::int64_t bestand = start;
  for (const auto& l : ls) {
    bestand += vorzeichen(l.art) * l.betrag_cents;
    Zeile z;
    z.datum = l.datum;
    z.art = l.art;
    z.text = l.text;
    z.betrag_cents = l.betrag_cents;
    z.bestand_cents = bestand;
    (l.ist_beleg ? z.document_id : z.bewegung_id) = l.lokal;
    z.beleg = l.beleg;
    out.push_back(std::move(z));
  }
  return out;
}

// An open month and an empty, unreadable or non-object state give nothing alike; kassenbuch then
// computes the month from the current rows.
std::optional<Json> eingefroren(db::Connection& conn, const std::string& monat) {
  if (!conn.column_exists("kasse_abschluss", "stand_json")) return std::nullopt;
  auto w = conn.scalar("SELECT stand_json FROM kasse_abschluss WHERE monat = ?", {monat});
  if (leer(w)) return std::nullopt;
  try {
    auto j = util::loads(w.as_text());
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool spaeter_abgeschlossen(db::Connection& conn, const std::string& monat) {
  return !conn.scalar("SELECT 1 FROM kasse_abschluss WHERE monat > ? LIMIT 1", {monat}).is_null();
}

std::string monat_von(const std::string& datum) {
  // The full ten characters are required because the first seven are cut out as the month and the
  // queries compare dates as text.
  auto d = models::parse_iso_date(datum);
  if (!d || datum.size() != 10) throw std::invalid_argument("Kein Datum: " + datum);
  return datum.substr(0, 7);
}

}  // namespace

// Changes no value but makes SQLite take the write lock at the start of the transaction, so no
// other connection can alter what the following checks have read. Called after them, it would let
// another connection close the month between check and insert.
void schreibsperre(db::Connection& conn) {
  conn.execute("UPDATE verbund_stand SET wert = wert WHERE schluessel = 'zaehler'");
}

// A closing also locks the months before it, even those not closed themselves, since its balance
// includes them.
bool gesperrt(db::Connection& conn, const std::string& monat) {
  return !conn.scalar("SELECT 1 FROM kasse_abschluss WHERE monat >= ? LIMIT 1", {monat}).is_null();
}

bool abgeschlossen(db::Connection& conn, const std::string& monat) {
  monatsgrenzen(monat);
  return !conn.scalar("SELECT 1 FROM kasse_abschluss WHERE monat = ?", {monat}).is_null();
}

// A month is over from the first day of the next: 2026-03 from 2026-04-01 on. heute replaces the
// current date if given.
bool monat_vorbei(const std::string& monat, const std::optional<std::string>& heute) {
  return heute.value_or(util::heute_iso()) >= monatsgrenzen(monat).second;
}

Json globale_zeilen(db::Connection& conn, const std::string& von, const std::string& bis) {
  Json out = Json::array();
  for (const auto& l : roh(conn, von, bis)) out.push_back(global(l));
  return out;
}

// If the basis is the month directly before, the remaining range is empty and its balance is the
// result; otherwise the lines of the months in between are added.
std::int64_t anfangsbestand(db::Connection& conn, const std::string& monat) {
  auto [anfang, _] = monatsgrenzen(monat);
  Json b = basis(conn, monat);
  if (b.is_null()) return summe(roh(conn, "", anfang));
  return b["bestand_cents"].get<std::int64_t>() + summe(roh(conn, monatsgrenzen(b["monat"].get<std::string>()).second, anfang));
}

// Shows a closed month from its stored state, so later changes to documents do not alter its
// lines, and an open month from the current rows.
std::vector<Zeile> kassenbuch(db::Connection& conn, const std::string& monat) {
  auto [anfang, ende] = monatsgrenzen(monat);
  if (auto stand = eingefroren(conn, monat)) {
    std::vector<Zeile> out;
    std::int64_t bestand = stand->value("anfang_cents", std::int64_t{0});
    for (const auto& l : stand->value("zeilen", Json::array())) {
      if (!l.is_object()) continue;
      Zeile z;
      z.datum = l.value("datum", "");
      z.art = l.value("art", "");
      z.text = l.value("text", "");
      z.betrag_cents = l.value("betrag_cents", std::int64_t{0});
      z.beleg = l.contains("beleg") && l["beleg"].is_string() ? l["beleg"].get<std::string>() : "";
      bestand += vorzeichen(z.art) * z.betrag_cents;
      z.bestand_cents = bestand;
      // Local ids are looked up again through the key. If the document or movement is not found,
      // the line stays in the book without an id.
      if (l.contains("schluessel") && l["schluessel"].is_string()) {
        const std::string sch = l["schluessel"].get<std::string>();
        if (l.value("typ", "") == "beleg") {
          auto id = conn.scalar("SELECT id FROM documents WHERE sha256 = ? ORDER BY id LIMIT 1", {sch});
          if (!id.is_null()) z.document_id = id.as_int();
        } else {
          auto id = conn.scalar("SELECT id FROM kasse_bewegungen WHERE global_id = ?", {sch});
          if (!id.is_null()) z.bewegung_id = id.as_int();
        }
      }
      out.push_back(std::move(z));
    }
    return out;
  }
  Json b = basis(conn, monat);
  const std::string von = b.is_null() ? "" : monatsgrenzen(b["monat"].get<std::string>()).second;
  const std::int64_t start = b.is_null() ? 0 : b["bestand_cents"].get<std::int64_t>();
  // The balance has to run from the basis on and the month is filtered afterwards; filtering first
  // would lose the amounts of the months in between.
  auto alle = laufend(roh(conn, von, ende), start);
  std::vector<Zeile> out;
  for (auto& z : alle)
    if (z.datum >= anfang) out.push_back(std::move(z));
  return out;
}

// A stored balance wins over a calculation. Otherwise the last line carries the closing balance,
// and a month without lines closes as it opened.
std::int64_t endbestand(db::Connection& conn, const std::string& monat) {
  monatsgrenzen(monat);
  auto gespeichert = conn.scalar("SELECT bestand_cents FROM kasse_abschluss WHERE monat = ?", {monat});
  if (!gespeichert.is_null()) return gespeichert.as_int();
  auto buch = kassenbuch(conn, monat);
  return buch.empty() ? anfangsbestand(conn, monat) : buch.back().bestand_cents;
}

std::vector<Zeile> nachzuegler(db::Connection& conn) {
  auto belege = belegzeilen_alle(conn);
  auto spaet = nachzuegler_ids(conn, belege);
  std::vector<Roh> ls;
  for (auto& l : belege)
    if (spaet.count(l.lokal)) ls.push_back(std::move(l));
  std::sort(ls.begin(), ls.end(), [](const Roh& a, const Roh& b) { return std::tie(a.datum, a.lokal) < std::tie(b.datum, b.lokal); });
  // laufend serves to convert the lines; a running sum over receipts that count in no balance
  // would mislead, so it is cleared.
  auto out = laufend(ls, 0);
  for (auto& z : out) z.bestand_cents = 0;
  return out;
}

// Looks for a stretch with a negative balance. It runs over the whole book from 0, so a shortfall
// from an earlier month is found with its true start. A stretch still open at month end has
// precedence; otherwise the earliest one that ended on or after the month's first day is returned.
std::optional<Unterdeckung> unterdeckung(db::Connection& conn, const std::string& monat) {
  auto [anfang, ende] = monatsgrenzen(monat);
  std::optional<Unterdeckung> phase;
  std::vector<Unterdeckung> beendet;
  for (const auto& z : laufend(roh(conn, "", ende), 0)) {
    if (z.bestand_cents < 0) {
      // The first negative line opens the stretch, later ones can lower its deepest point. From 0,
      // an ausgabe of 3000 on 2026-03-02 gives -3000; an einlage of 5000 on 2026-03-05 ends it,
      // with seit 2026-03-02 and bis 2026-03-05.
      if (!phase) {
        phase = Unterdeckung{z.datum, z.text, z.bestand_cents, z.datum, std::nullopt};
      } else if (z.bestand_cents < phase->tiefster_cents) {
        phase->tiefster_cents = z.bestand_cents;
        phase->tiefster_am = z.datum;
      }
    } else if (phase) {
      // A stretch that starts and ends on one date is dropped, because lines within a day are
      // ordered by kind and id, not by the hour of payment.
      if (z.datum != phase->seit) {
        phase->bis = z.datum;
        beendet.push_back(*phase);
      }
      phase.reset();
    }
  }
  if (phase) return phase;
  for (const auto& p : beendet)
    if (*p.bis >= anfang) return p;
  return std::nullopt;
}

// Closes a month that is over and returns its balance. A second call returns the stored balance
// and writes nothing. A month before an existing closing is refused, as the later balance already
// includes it.
std::int64_t abschliessen(db::Connection& conn, const std::string& monat, const std::optional<std::string>& heute) {
  if (!monat_vorbei(monat, heute)) throw KasseFehler(kNichtVorbei);
  return db::in_transaktion(conn, [&]() -> std::int64_t {
    schreibsperre(conn);
    auto gespeichert = conn.scalar("SELECT bestand_cents FROM kasse_abschluss WHERE monat = ?", {monat});
    if (!gespeichert.is_null()) return gespeichert.as_int();
    if (spaeter_abgeschlossen(conn, monat)) throw KasseFehler(kGesperrt);
    const std::int64_t bestand = endbestand(conn, monat);
    // The row goes in before the state, because abschluss_zustand reads balance and time from it.
    // While stand_json is still empty, nachzuegler_ids judges this month's receipts by the closing
    // time, so those created earlier still count.
    conn.execute("INSERT INTO kasse_abschluss (monat, bestand_cents, abgeschlossen_am) VALUES (?, ?, ?)",
                 {monat, static_cast<long long>(bestand), utc_jetzt(conn)});
    auto zustand = abschluss_zustand(conn, monat);
    // Compares the stored balance with a sum from a fresh reading; on a difference neither state
    // nor journal entry is written.
    if (!zustand || !abschluss_plausibel(*zustand)) throw KasseFehler(kUnplausibel);
    conn.execute("UPDATE kasse_abschluss SET stand_json = ? WHERE monat = ?", {als_text(*zustand), monat});
    journal::schreibe_kasse(conn, "kasse_abschluss", monat, *zustand);
    return bestand;
  });
}

// Tells whether the closing came before the month had ended: 2026-03 closed on 2026-03-28 is
// early, on 2026-04-01 it is not. An open month gives false.
bool vorzeitig(db::Connection& conn, const std::string& monat) {
  auto [_, naechster] = monatsgrenzen(monat);
  auto am = conn.scalar("SELECT abgeschlossen_am FROM kasse_abschluss WHERE monat = ?", {monat});
  if (leer(am)) return false;
  return am.as_text().substr(0, 10) < naechster;
}

bool oeffnen_moeglich(db::Connection& conn, const std::string& monat) {
  return vorzeitig(conn, monat) && !spaeter_abgeschlossen(conn, monat);
}

// Takes back an early closing, for which a reason is required. Only the newest closing qualifies,
// as later ones build on it. The old state moves to kasse_abschluss_aufgehoben, and the month
// counts as open again.
void wieder_oeffnen(db::Connection& conn, const std::string& monat, const std::string& grund) {
  const std::string g = util::strip(grund);
  if (g.empty()) throw KasseFehler(kOhneGrund);
  monatsgrenzen(monat);
  db::in_transaktion(conn, [&] {
    schreibsperre(conn);
    if (!abgeschlossen(conn, monat)) throw KasseFehler(kNichtAbgeschlossen);
    if (!vorzeitig(conn, monat)) throw KasseFehler(kNichtVorzeitig);
    if (spaeter_abgeschlossen(conn, monat)) throw KasseFehler(kSpaeterAbgeschlossen);
    // Read before the delete, since both sources need the row. The stored state has precedence; a
    // newly computed one serves closings without it.
    Json zustand = eingefroren(conn, monat).value_or(abschluss_zustand(conn, monat).value_or(Json::object()));
    const std::string jetzt = utc_jetzt(conn);
    Json wert = {{"monat", monat}, {"aufgehoben", true}, {"abschluss", zustand}, {"aufgehoben_am", jetzt}, {"grund", g}};
    conn.execute("INSERT INTO kasse_abschluss_aufgehoben (monat, abschluss_json, aufgehoben_am, grund) VALUES (?, ?, ?, ?)",
                 {monat, kanonisch(zustand), jetzt, g});
    conn.execute("DELETE FROM kasse_abschluss WHERE monat = ?", {monat});
    // Filed under the same key as the closing itself; aufgehoben tells the two entries apart.
    journal::schreibe_kasse(conn, "kasse_abschluss", monat, wert);
  });
}

Json aufhebungen(db::Connection& conn, const std::string& monat) {
  Json out = Json::array();
  if (!conn.table_exists("kasse_abschluss_aufgehoben")) return out;
  for (const auto& z : conn.query(
           "SELECT abschluss_json, aufgehoben_am, grund FROM kasse_abschluss_aufgehoben WHERE monat = ? ORDER BY id",
           {monat})) {
    Json alt = Json::object();
    // An unreadable old state leaves its closing time and balance null, while the reopening is
    // still listed with time and reason.
    try {
      alt = util::loads(z[0].as_text());
    } catch (const std::exception&) {
    }
    out.push_back(Json{{"abgeschlossen_am", alt.is_object() && alt.contains("abgeschlossen_am") ? alt["abgeschlossen_am"] : Json(nullptr)},
                       {"bestand_cents", alt.is_object() && alt.contains("bestand_cents") ? alt["bestand_cents"] : Json(nullptr)},
                       {"aufgehoben_am", z[1].as_text()},
                       {"grund", z[2].as_text()}});
  }
  return out;
}

// Adds a movement and returns its local id. The amount must be above 0 because art carries the
// direction. A malformed date throws std::invalid_argument from monat_von, not KasseFehler.
std::int64_t eintragen(db::Connection& conn, const std::string& datum, const std::string& art, std::int64_t betrag_cents,
                       const std::string& text, std::optional<std::int64_t> document_id) {
  if (!ist_art(art)) throw KasseFehler("Keine Kassenbewegung: '" + art + "'");
  if (betrag_cents <= 0) throw KasseFehler(kBetragNull);
  if (document_id && art != "einnahme") throw KasseFehler(kNurEinnahme);
  const std::string monat = monat_von(datum);
  return db::in_transaktion(conn, [&]() -> std::int64_t {
    schreibsperre(conn);
    if (gesperrt(conn, monat)) throw KasseFehler(kGesperrt);
    conn.execute(
        "INSERT INTO kasse_bewegungen (datum, art, text, betrag_cents, global_id, document_id) VALUES (?, ?, ?, ?, ?, ?)",
        {datum, art, util::strip(text), static_cast<long long>(betrag_cents), util::uuid4(), document_id});
    const std::int64_t id = conn.last_insert_rowid();
    // Read back from the table so that the journal holds what was stored, including angelegt,
    // which the insert does not set.
    auto wert = bewegung(conn, id);
    journal::schreibe_kasse(conn, "kasse", (*wert)["global_id"].get<std::string>(), *wert);
    return id;
  });
}

// Books cash received for an outgoing invoice and leaves storing to eintragen, whose checks apply
// here too. Other documents and unknown ids are refused alike.
std::int64_t bar_erhalten(db::Connection& conn, std::int64_t document_id, const std::string& datum,
                          std::int64_t betrag_cents) {
  auto z = conn.query_one(
      "SELECT e.invoice_number, e.customer FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id "
      "WHERE d.id = ? AND e.document_type = 'OUTGOING_INVOICE'",
      {static_cast<long long>(document_id)});
  if (!z) throw KasseFehler(kNurAusgangsrechnung);
  std::string text = "Rechnung";
  for (const auto* w : {&(*z)["invoice_number"], &(*z)["customer"]}) {
    // Empty parts are skipped, so number 17 without a customer gives "Rechnung 17" with no
    // trailing space.
    const std::string teil = util::strip(w->as_text());
    if (!teil.empty()) text += " " + teil;
  }
  return eintragen(conn, datum, "einnahme", betrag_cents, text, document_id);
}

// Removes a movement but keeps its full content in kasse_geloescht and in the journal, where
// abschluss_zustand finds the former. An id that does not exist ends quietly.
void loeschen(db::Connection& conn, std::int64_t bewegung_id) {
  db::in_transaktion(conn, [&] {
    schreibsperre(conn);
    auto wert = bewegung(conn, bewegung_id);
    if (!wert) return;
    if (gesperrt(conn, (*wert)["datum"].get<std::string>().substr(0, 7))) throw KasseFehler(kGesperrt);
    Json notiz = *wert;
    notiz["geloescht"] = true;
    // A movement without a global id gets one now, since the note and the journal entry are filed
    // under it.
    const std::string gid = notiz["global_id"].is_string() ? notiz["global_id"].get<std::string>() : util::uuid4();
    notiz["global_id"] = gid;
    conn.execute("INSERT OR REPLACE INTO kasse_geloescht (global_id, wert_json) VALUES (?, ?)", {gid, als_text(notiz)});
    conn.execute("DELETE FROM kasse_bewegungen WHERE id = ?", {static_cast<long long>(bewegung_id)});
    journal::schreibe_kasse(conn, "kasse", gid, notiz);
  });
}

}  // namespace fendrel::kasse
