/*
 * Applies received cash-book states to the local tables and writes one month out as CSV.
 * uebertrage opens a transaction and a savepoint and hands the entry to bewegung_empfangen or
 * abschluss_empfangen; a check that fails throws Warten, which rolls back to the savepoint and
 * leaves the result absent. A closing brings its movements along: these are applied first, then
 * opening, balance and lines are worked out again from the local tables, and a mismatch undoes the
 * movements too. Deletion notes and lifted closings are looked up before writing, so a repeated
 * entry changes nothing.
 */
#include "fendrel/finance/kasse_austausch.hpp"

#include <set>
#include <tuple>

#include "fendrel/core/journal.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/finance/kasse.hpp"
#include "fendrel/util/zitat.hpp"
#include "fendrel/values/betragstext.hpp"

namespace fendrel::kasse_austausch {

using util::Json;

namespace {

// The entry cannot be applied now: a conflict, a closed month, a missing
// document or a malformed value. It waits; the reason goes no further.
struct Warten {};

// The throw passes through all callers up to uebertrage, so a check may also stand after a write:
// the savepoint takes that write back.
void pruefe(bool bedingung) {
  if (!bedingung) throw Warten{};
}

// The key is tested before v[k] is read. The same order holds in the callers, where && keeps
// text() from running on a missing or wrongly typed field.
bool ist_text(const Json& v, const char* k) { return v.contains(k) && v[k].is_string(); }
bool ist_ganz(const Json& v, const char* k) { return v.contains(k) && v[k].is_number_integer(); }
std::string text(const Json& v, const char* k) { return v[k].get<std::string>(); }

// Upper-case hex digits are refused, so one identity cannot arrive in two spellings that SQL would
// compare as different texts. The version and variant digits are not looked at.
bool kanonische_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The fixed width matters because dates are compared as text and cut with substr(0, 7).
// "2026-3-05" has nine characters and fails on length; a well-formed text must still pass the
// parser.
bool iso_datum(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return models::parse_iso_date(s).has_value();
}

bool gleich(const Json& a, const Json& b) { return kasse::kanonisch(a) == kasse::kanonisch(b); }

// The fields that make two states the same movement. A missing field becomes null, so an absent
// beleg equals a null one. geloescht is left out, which lets a deletion note match the movement it
// deletes.
Json kern(const Json& v) {
  Json beleg = v.contains("beleg") ? v["beleg"] : Json(nullptr);
  return Json{{"global_id", v.value("global_id", Json(nullptr))},
              {"datum", v.value("datum", Json(nullptr))},
              {"art", v.value("art", Json(nullptr))},
              {"text", v.value("text", Json(nullptr))},
              {"betrag_cents", v.value("betrag_cents", Json(nullptr))},
              {"angelegt", v.value("angelegt", Json(nullptr))},
              {"altbestand", v.value("altbestand", Json(nullptr))},
              {"beleg", beleg}};
}

void pruefe_bewegung(const Json& v) {
  pruefe(v.is_object());
  pruefe(ist_text(v, "global_id") && kanonische_uuid(text(v, "global_id")));
  pruefe(ist_text(v, "datum") && iso_datum(text(v, "datum")));
  pruefe(ist_text(v, "art") && kasse::ist_art(text(v, "art")));
  // The amount carries no sign; the direction comes from art through kasse::vorzeichen when
  // balances are added up.
  pruefe(ist_ganz(v, "betrag_cents") && v["betrag_cents"].get<std::int64_t>() > 0);
  pruefe(!v.contains("geloescht") || v["geloescht"].is_boolean());
  pruefe(ist_ganz(v, "altbestand") && (v["altbestand"] == 0 || v["altbestand"] == 1));
  pruefe(ist_text(v, "text") && ist_text(v, "angelegt"));
  // A document reference is accepted on an "einnahme" alone; any other kind with a non-null beleg
  // waits.
  if (v.contains("beleg") && !v["beleg"].is_null()) pruefe(v["beleg"].is_string() && text(v, "art") == "einnahme");
}

// Receives a movement or a deletion note; true when something was written.
bool bewegung_empfangen(db::Connection& conn, const Json& v) {
  pruefe_bewegung(v);
  const std::string gid = text(v, "global_id");
  const bool loeschung = v.value("geloescht", false);
  const Json k = kern(v);

  // Legacy identities were given on each device on its own: the same movement
  // may stand here under another identity and would count twice.
  auto doppelt = [&](const Json& andere) {
    // Agreement in these fields counts as a duplicate when at least one side has altbestand 1. Two
    // entries with altbestand 0 may agree in all of them and both stay.
    return andere.value("datum", "") == text(v, "datum") && andere.value("art", "") == text(v, "art") &&
           andere.value("text", "") == text(v, "text") && andere.value("betrag_cents", Json()) == v["betrag_cents"] &&
           andere.value("angelegt", "") == text(v, "angelegt") &&
           (andere.value("altbestand", 0) == 1 || v["altbestand"] == 1);
  };
  // The query already matches the five content fields, so doppelt mainly decides on altbestand. IS
  // NOT also brings in rows whose global_id is NULL, which <> would drop.
  for (const auto& z : conn.query(
           "SELECT id FROM kasse_bewegungen WHERE global_id IS NOT ? AND datum = ? AND art = ? AND text = ? "
           "AND betrag_cents = ? AND angelegt = ?",
           {gid, text(v, "datum"), text(v, "art"), text(v, "text"),
            static_cast<long long>(v["betrag_cents"].get<std::int64_t>()), text(v, "angelegt")})) {
    auto andere = kasse::bewegung(conn, z[0].as_int());
    pruefe(!(andere && doppelt(*andere)));
  }
  // Deleted movements are compared as well, or a legacy movement deleted here could return under
  // another identity. A note that cannot be parsed is passed over and does not block the entry.
  for (const auto& z : conn.query("SELECT wert_json FROM kasse_geloescht WHERE global_id <> ?", {gid})) {
    Json andere;
    try {
      andere = util::loads(z[0].as_text());
    } catch (const std::exception&) {
      continue;
    }
    pruefe(!(andere.is_object() && doppelt(andere)));
  }

  auto notiz = conn.scalar("SELECT wert_json FROM kasse_geloescht WHERE global_id = ?", {gid});
  if (!notiz.is_null()) {
    // A differing core under the same identity is a conflict and waits; an equal one is a repeat,
    // whether it arrives as movement or as deletion note.
    pruefe(gleich(kern(util::loads(notiz.as_text())), k));
    return false;  // a deleted movement never comes back
  }
  auto lokal_id = conn.scalar("SELECT id FROM kasse_bewegungen WHERE global_id = ?", {gid});
  if (!lokal_id.is_null()) {
    // A known movement is not overwritten: other content waits, equal content is done. An equal
    // deletion note goes on to the month check.
    pruefe(gleich(kern(*kasse::bewegung(conn, lokal_id.as_int())), k));
    if (!loeschung) return false;
  }
  // "2026-03-15" is tested as "2026-03". The test follows the returns above, so a repeat of a
  // known entry does not wait on a closed month.
  pruefe(!kasse::gesperrt(conn, text(v, "datum").substr(0, 7)));
  if (loeschung) {
    // The note is stored even when no movement with this identity exists here. If the movement
    // arrives later, the lookup in kasse_geloescht keeps it out.
    conn.execute("INSERT OR REPLACE INTO kasse_geloescht (global_id, wert_json) VALUES (?, ?)", {gid, kasse::als_text(v)});
    conn.execute("DELETE FROM kasse_bewegungen WHERE global_id = ?", {gid});
    return true;
  }
  // Stays null, and is stored as NULL, when the movement names no document.
  db::Wert dokument;
  if (v.contains("beleg") && v["beleg"].is_string()) {
    dokument = conn.scalar("SELECT id FROM documents WHERE sha256 = ? ORDER BY id LIMIT 1", {text(v, "beleg")});
    pruefe(!dokument.is_null());  // waits until the invoice has arrived
  }
  conn.execute(
      "INSERT INTO kasse_bewegungen (global_id, datum, art, text, betrag_cents, angelegt, altbestand, document_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {gid, text(v, "datum"), text(v, "art"), text(v, "text"),
       static_cast<long long>(v["betrag_cents"].get<std::int64_t>()), text(v, "angelegt"),
       static_cast<long long>(v["altbestand"].get<std::int64_t>()), dokument});
  return true;
}

// The comparable content of a list of global lines: identity, date, kind and amount.
std::set<std::string> inhalt(const Json& zeilen) {
  pruefe(zeilen.is_array());
  std::set<std::string> out;
  for (const auto& l : zeilen) {
    pruefe(l.is_object() && ist_ganz(l, "betrag_cents") && ist_text(l, "art") && kasse::ist_art(text(l, "art")));
    pruefe(ist_text(l, "typ") && (text(l, "typ") == "beleg" || text(l, "typ") == "bewegung"));
    Json t = Json::array({l["typ"], l.value("schluessel", Json(nullptr)), l.value("datum", Json(nullptr)), l["art"],
                          l["betrag_cents"]});
    // A repeated line throws. The set would otherwise swallow it, and lists of different length
    // could compare as equal.
    pruefe(out.insert(kasse::kanonisch(t)).second);
  }
  return out;
}

// The lookup compares stored text, so whoever writes abschluss_json must use kasse::kanonisch, as
// aufhebung_empfangen does.
bool im_protokoll(db::Connection& conn, const std::string& monat, const Json& zustand) {
  return !conn
              .scalar("SELECT 1 FROM kasse_abschluss_aufgehoben WHERE monat = ? AND abschluss_json = ? LIMIT 1",
                      {monat, kasse::kanonisch(zustand)})
              .is_null();
}

// Three outcomes: absent means no closing for the month, JSON null means a closing whose state is
// missing or unreadable, anything else is the state. A null equals no received closing object, so
// such an entry waits.
std::optional<Json> lokaler_stand(db::Connection& conn, const std::string& monat) {
  auto z = conn.query_one("SELECT stand_json FROM kasse_abschluss WHERE monat = ?", {monat});
  if (!z) return std::nullopt;
  if ((*z)[0].is_null()) return Json(nullptr);
  try {
    return util::loads((*z)[0].as_text());
  } catch (const std::exception&) {
    return Json(nullptr);
  }
}

// Months as "YYYY-MM" text sort in calendar order. Closings build on one another, so one with a
// successor is neither added nor lifted.
bool spaeter_zu(db::Connection& conn, const std::string& monat) {
  return !conn.scalar("SELECT 1 FROM kasse_abschluss WHERE monat > ? LIMIT 1", {monat}).is_null();
}

bool aufhebung_empfangen(db::Connection& conn, const std::string& monat, const Json& v) {
  pruefe(v.contains("abschluss") && v["abschluss"].is_object() && v["abschluss"].value("monat", "") == monat);
  pruefe(ist_text(v, "grund") && ist_text(v, "aufgehoben_am"));
  const Json& abschluss = v["abschluss"];
  if (im_protokoll(conn, monat, abschluss)) return false;
  // A local closing is removed if it is exactly the one being lifted. Without a local closing the
  // log row is still written, so that closing stays out if it arrives afterwards.
  if (auto lokal = lokaler_stand(conn, monat)) {
    pruefe(gleich(*lokal, abschluss));
    pruefe(!spaeter_zu(conn, monat));
    conn.execute("DELETE FROM kasse_abschluss WHERE monat = ?", {monat});
  }
  conn.execute("INSERT INTO kasse_abschluss_aufgehoben (monat, abschluss_json, aufgehoben_am, grund) VALUES (?, ?, ?, ?)",
               {monat, kasse::kanonisch(abschluss), text(v, "aufgehoben_am"), text(v, "grund")});
  return true;
}

bool abschluss_empfangen(db::Connection& conn, const std::string& monat, const Json& v) {
  pruefe(v.is_object() && ist_text(v, "monat") && text(v, "monat") == monat && monat.size() == 7);
  std::string anfang, ende;
  try {
    std::tie(anfang, ende) = kasse::monatsgrenzen(monat);
  } catch (const std::invalid_argument&) {
    // uebertrage does not catch std::invalid_argument, so a malformed month is turned into waiting
    // here.
    throw Warten{};
  }
  pruefe(anfang.substr(0, 7) == monat);
  if (v.value("aufgehoben", false) == true) return aufhebung_empfangen(conn, monat, v);
  if (im_protokoll(conn, monat, v)) return false;  // a closing taken back stays out
  if (auto lokal = lokaler_stand(conn, monat)) {
    pruefe(gleich(*lokal, v));
    return false;
  }
  pruefe(!spaeter_zu(conn, monat));
  pruefe(ist_ganz(v, "bestand_cents") && ist_ganz(v, "anfang_cents") && ist_text(v, "abgeschlossen_am"));
  pruefe(kasse::abschluss_plausibel(v));
  const Json basis = kasse::basis(conn, monat);
  // The preceding closing must be the same on both sides, since its balance is the starting point
  // of the sums below.
  pruefe(gleich(basis, v.value("basis", Json(nullptr))));
  for (const char* liste : {"bewegungen", "geloescht"}) {
    pruefe(v.contains(liste) && v[liste].is_array());
    for (const auto& b : v[liste]) {
      pruefe(b.is_object() && ist_text(b, "datum") && text(b, "datum") < ende);
      // Runs before the closing is inserted, because the recalculation reads the local tables and
      // this closing must not yet lock its own month. The result is dropped: storing the closing
      // is a change anyway.
      bewegung_empfangen(conn, b);
    }
  }
  const std::string von = basis.is_null() ? "" : kasse::monatsgrenzen(basis["monat"].get<std::string>()).second;
  const Json grundlage = kasse::globale_zeilen(conn, von, ende);
  // An extra local line or one the sender lacks makes the closing wait.
  pruefe(inhalt(grundlage) == inhalt(v.value("grundlage", Json())));
  Json im_monat = Json::array();
  // Lines after the basis but before the month raise the opening as well as the balance. With a
  // basis of 10000 cents, an earlier line of +2500 and one in the month of -700, anfang_cents
  // becomes 12500 and bestand 11800.
  std::int64_t anfang_cents = basis.is_null() ? 0 : basis["bestand_cents"].get<std::int64_t>();
  std::int64_t bestand = anfang_cents;
  for (const auto& l : grundlage) {
    const std::int64_t betrag = kasse::vorzeichen(l["art"].get<std::string>()) * l["betrag_cents"].get<std::int64_t>();
    if (l["datum"].get<std::string>() >= anfang) {
      im_monat.push_back(l);
    } else {
      anfang_cents += betrag;
    }
    bestand += betrag;
  }
  pruefe(inhalt(im_monat) == inhalt(v.value("zeilen", Json())));
  pruefe(anfang_cents == v["anfang_cents"].get<std::int64_t>() && bestand == v["bestand_cents"].get<std::int64_t>());
  // The whole received value goes into stand_json, since lokaler_stand and gleich later compare
  // against it.
  conn.execute("INSERT INTO kasse_abschluss (monat, bestand_cents, abgeschlossen_am, stand_json) VALUES (?, ?, ?, ?)",
               {monat, static_cast<long long>(v["bestand_cents"].get<std::int64_t>()), text(v, "abgeschlossen_am"),
                kasse::als_text(v)});
  return true;
}

// Texts from documents and hand entries: a spreadsheet must not read them as a formula.
std::string entschaerft(const std::string& s) {
  // "=A1" becomes "'=A1". The test for empty comes first because s[0] is read.
  if (!s.empty() && std::string_view("=+-@\t\r").find(s[0]) != std::string_view::npos) return "'" + s;
  return s;
}

std::string zeile(const std::vector<std::string>& felder) {
  std::string out;
  for (std::size_t i = 0; i < felder.size(); ++i) {
    if (i) out += ';';
    out += util::csv_feld(felder[i]);
  }
  return out + "\r\n";
}

}  // namespace

std::optional<std::pair<Json, bool>> uebertrage(db::Connection& conn, const std::string& tabelle,
                                                const std::string& schluessel, const Json& wert) {
  // The savepoint lies inside this transaction, so a waiting entry undoes its own writes and the
  // commit below still goes through. Exceptions other than the three caught kinds leave the
  // function before that commit.
  db::Transaktion tx(conn, true);
  std::optional<std::pair<Json, bool>> ergebnis;
  {
    db::Savepoint sp(conn, "kasse_empfang");
    try {
      kasse::schreibsperre(conn);
      journal::Stumm stumm;
      bool geaendert = false;
      if (tabelle == "kasse") {
        // The journal key must name the same movement as the value, or the state would be stored
        // under an identity the entry does not carry.
        pruefe(wert.is_object() && ist_text(wert, "global_id") && text(wert, "global_id") == schluessel);
        geaendert = bewegung_empfangen(conn, wert);
      } else {
        geaendert = abschluss_empfangen(conn, schluessel, wert);
      }
      sp.release();
      ergebnis = std::make_pair(Json(nullptr), geaendert);
    } catch (const Warten&) {
      sp.rollback();
    } catch (const kasse::KasseFehler&) {
      sp.rollback();
    } catch (const Json::exception&) {
      sp.rollback();
    }
  }
  tx.commit();
  return ergebnis;
}

std::string als_csv(db::Connection& conn, const std::string& monat) {
  auto [anfang, _] = kasse::monatsgrenzen(monat);
  auto geld = [](std::int64_t c) { return betragstext::fmt_cents(c); };
  std::string out = zeile({"Datum", "Art", "Beleg", "Text", "Einnahme", "Ausgabe", "Bestand"});
  out += zeile({anfang, "Anfangsbestand", "", "", "", "", geld(kasse::anfangsbestand(conn, monat))});
  for (const auto& z : kasse::kassenbuch(conn, monat)) {
    // Amounts skip entschaerft: a leading minus would get an apostrophe and the cell would turn
    // into text. The amount fills the income or the expense column, and an absent one gives an
    // empty cell.
    out += zeile({z.datum, kasse::art_name(z.art), entschaerft(z.beleg), entschaerft(z.text),
                  z.einnahme() ? geld(*z.einnahme()) : "", z.ausgabe() ? geld(*z.ausgabe()) : "", geld(z.bestand_cents)});
  }
  out += zeile({"", "Endbestand", "", "", "", "", geld(kasse::endbestand(conn, monat))});
  return out;
}

}  // namespace fendrel::kasse_austausch
