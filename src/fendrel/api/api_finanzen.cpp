// The money-flow page: where the money went, by account and account kind,
// with statement coverage, open items, monthly outflows, balances and the
// largest payees; and linking bookings to documents where the match is beyond
// doubt. Company and private money are never added into one figure: areas
// come per account kind and currency, and one chart per account kind.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/finance/bankabgleich.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/finance/zahlungslauf.hpp"
#include "fendrel/intake/zahlungsfolgen.hpp"
#include "fendrel/api/api.hpp"

namespace fendrel::api {

namespace {

using util::Json;

// The order of these entries is also the display order, since art_rang returns the index. Moving
// an entry reorders the areas on the page.
constexpr std::pair<const char*, const char*> ARTEN[] = {{"FIRMA", "Firmenkonto"},
                                                         {"PRIVAT", "Privatkonto"},
                                                         {"SPAREN", "Sparkonto"},
                                                         {"KREDIT", "Kreditkarte/Darlehen"}};

// A kind missing from the table is shown by its raw key instead of failing.
std::string art_name(const std::string& art) {
  for (const auto& [k, name] : ARTEN)
    if (art == k) return i18n::gettext(name);
  return art;
}

// Position of a kind in the fixed order; unknown kinds after the known ones.
std::size_t art_rang(const std::string& art) {
  // FIRMA gets 0 and KREDIT 3; any unknown kind ends the loop with 4 and so sorts last.
  std::size_t i = 0;
  for (const auto& [k, _] : ARTEN) {
    if (art == k) return i;
    ++i;
  }
  return i;
}

// A missing key, null or a non-number counts as 0, so sums can run over incomplete rows. txt does
// the same for text with an empty string.
std::int64_t zahl(const Json& j, const char* k) {
  const auto it = j.find(k);
  return it != j.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}
std::string txt(const Json& j, const char* k) {
  const auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Whole percent rounded to the nearest, ties to even.
std::int64_t prozent(std::int64_t teil, std::int64_t ganz) {
  // Without a total there is no share; this also avoids the division by zero when no month has
  // outflows.
  if (ganz == 0) return 0;
  // Both values must be non-negative, as C++ gives the remainder the sign of the dividend. 1 of 8
  // is 12.5: q is 12 and r is 4, a tie with an even q, so it stays 12. 3 of 8 is 37.5: q is 37,
  // odd, so it becomes 38.
  std::int64_t z = teil * 100, q = z / ganz, r = z % ganz;
  if (2 * r > ganz || (2 * r == ganz && q % 2 != 0)) ++q;
  return q;
}

// Groups the accounts by kind and currency and adds up each group. The rank leads the map's key,
// so the areas come out in the order of ARTEN, and by currency within a kind.
Json bereiche(const Json& je_konto) {
  // (kind rank, kind, currency) -> accounts with bookings
  std::map<std::tuple<std::size_t, std::string, std::string>, Json> gruppen;
  for (const auto& k : je_konto) {
    // Accounts without bookings are left out, so a group exists only when it has something to sum.
    if (zahl(k, "n") == 0) continue;
    // An account without a currency joins the EUR group of its kind.
    auto w = txt(k, "waehrung");
    if (w.empty()) w = "EUR";
    const auto art = txt(k, "art");
    auto& g = gruppen[{art_rang(art), art, w}];
    if (g.is_null()) g = Json::array();
    g.push_back(k);
  }
  Json out = Json::array();
  for (const auto& [schluessel, konten] : gruppen) {
    const auto& [rang, art, w] = schluessel;
    std::int64_t ein = 0, aus = 0, n = 0;
    std::string von, bis;
    for (const auto& k : konten) {
      ein += zahl(k, "ein");
      aus += zahl(k, "aus");
      n += zahl(k, "n");
      const auto v = txt(k, "von"), b = txt(k, "bis");
      // ISO dates sort correctly as text, so plain comparison finds the earliest and the latest.
      // Blank dates are passed over, or they would win as the earliest.
      if (!v.empty() && (von.empty() || v < von)) von = v;
      if (!b.empty() && b > bis) bis = b;
    }
    // What went out is shown as "Ausgänge", an amount paid: positive, as in
    // the charts; the accounts' rows keep their signed sums.
    out.push_back({{"art", w == "EUR" ? art : art + ":" + w},
                   {"waehrung", w},
                   {"titel", art_name(art) + " (" + w + ")"},
                   {"konten", konten},
                   {"ein", ein},
                   {"aus", -aus},
                   {"n", n},
                   {"von", von},
                   {"bis", bis}});
  }
  return out;
}

struct Verlauf {
  Json monate = Json::array(), arten = Json::array(), grafiken = Json::array();
};

// Turns rows per month and kind into a month table, a list of kinds and one chart per kind. The
// ordered map sorts the months as text, which is chronological for keys like "2024-03".
Verlauf verlauf(const Json& je_monat) {
  std::map<std::string, std::map<std::string, std::pair<std::int64_t, std::int64_t>>> monate;  // monat -> art -> (ein, aus)
  std::vector<std::string> arten_folge;  // in the order of their first month
  for (const auto& z : je_monat) {
    const auto art = txt(z, "art");
    // This assigns and does not add, so it counts on one row per month and kind; a second one
    // would replace the first.
    monate[txt(z, "monat")][art] = {zahl(z, "ein"), zahl(z, "aus")};
  }
  // Runs after the map is filled, so that the order follows the months and not the incoming rows.
  // Kinds that first appear in the same month follow alphabetically.
  for (const auto& [monat, je_art] : monate)
    for (const auto& [art, _] : je_art)
      if (std::find(arten_folge.begin(), arten_folge.end(), art) == arten_folge.end()) arten_folge.push_back(art);
  Verlauf v;
  std::int64_t groesste = 0;
  std::vector<std::int64_t> summen;
  for (const auto& [monat, je_art] : monate) {
    Json aus = Json::object();
    std::int64_t summe = 0;
    // Kinds without outflow are left out of the month's object; those present keep their sign
    // here, while the charts below turn it around.
    for (const auto& [art, werte] : je_art)
      if (werte.second != 0) {
        aus[art] = werte.second;
        summe += werte.second;
      }
    summen.push_back(summe);
    groesste = std::max(groesste, std::abs(summe));
    v.monate.push_back({{"monat", monat}, {"aus", aus}, {"summe", summe}});
  }
  // Needs its own pass, because the largest month is known only after all are summed. The indexes
  // match since both lists grew in the same step. Sums of -5000 and -20000 give 25 and 100.
  for (std::size_t i = 0; i < summen.size(); ++i) v.monate[i]["anteil"] = prozent(std::abs(summen[i]), groesste);
  // The list of kinds is alphabetical by key, while the charts below keep the order of first
  // appearance.
  std::set<std::string> sortiert(arten_folge.begin(), arten_folge.end());
  for (const auto& art : sortiert) v.arten.push_back({{"kennung", art}, {"name", art_name(art)}});
  for (const auto& art : arten_folge) {
    Json reihen = Json::array();
    for (const auto& [monat, je_art] : monate) {
      const auto it = je_art.find(art);
      // A month in which the kind is absent gets no point in its chart, not a zero.
      if (it == je_art.end()) continue;
      // The label is the month's two digits, "03" from "2024-03". A monat shorter than five
      // characters would make substr throw.
      reihen.push_back({{"monat", monat},
                        {"label", monat.substr(5, 2)},
                        {"ein", it->second.first},
                        {"aus", -it->second.second}});
    }
    v.grafiken.push_back({{"art", art}, {"name", art_name(art)}, {"reihen", reihen}});
  }
  return v;
}

// Builds the booking list from optional filters that are all joined by AND. The values travel as
// parameters and never enter the SQL text.
Json buchungen(db::Connection& conn, std::optional<int> jahr, std::optional<std::int64_t> konto,
               const std::string& suche, bool nur_offen) {
  std::string sql =
      "SELECT b.id, b.buchungsdatum, COALESCE(b.gegenpartei, ''), COALESCE(b.buchungstext, ''), "
      "substr(COALESCE(b.zweck, ''), 1, 110), k.bezeichnung, k.art, b.betrag_cents, "
      "COALESCE(NULLIF(b.waehrung, ''), 'EUR'), b.document_id, COALESCE(b.zuordnung, '') "
      "FROM buchungen b JOIN konten k ON k.id = b.konto_id WHERE 1 = 1";
  // Values must be added in the order of the question marks, so each filter appends its condition
  // and its values together.
  std::vector<db::Wert> p;
  if (konto) {
    sql += " AND b.konto_id = ?";
    p.emplace_back(*konto);
  }
  if (jahr) {
    // Both ends are included. A booking without a date matches no year and shows up only when no
    // year is chosen.
    sql += " AND b.buchungsdatum BETWEEN ? AND ?";
    p.emplace_back(std::to_string(*jahr) + "-01-01");
    p.emplace_back(std::to_string(*jahr) + "-12-31");
  }
  if (!suche.empty()) {
    // instr looks for the text literally, so % and _ typed by the user are no wildcards as they
    // would be with LIKE. Three question marks need the same value three times.
    sql += " AND (instr(lower(COALESCE(b.gegenpartei, '')), lower(?)) > 0 "
           "OR instr(lower(COALESCE(b.zweck, '')), lower(?)) > 0 "
           "OR instr(lower(COALESCE(b.buchungstext, '')), lower(?)) > 0)";
    for (int i = 0; i < 3; ++i) p.emplace_back(suche);
  }
  if (nur_offen) sql += " AND b.document_id IS NULL";
  // The id settles the order within a day. The limit cuts after sorting, so it is the oldest
  // bookings that drop out beyond 300.
  sql += " ORDER BY b.buchungsdatum DESC, b.id DESC LIMIT 300";
  Json out = Json::array();
  // The indexes follow the column order of the SELECT above; a column inserted there shifts all
  // that come after it.
  for (const auto& z : conn.query(sql, p))
    out.push_back({{"id", z[0].as_int()},
                   {"datum", z[1].as_text()},
                   {"gegenpartei", z[2].as_text()},
                   {"buchungstext", z[3].as_text()},
                   {"zweck", z[4].as_text()},
                   {"konto", z[5].as_text()},
                   {"konto_art", z[6].as_text()},
                   {"betrag", z[7].as_int()},
                   {"waehrung", z[8].as_text()},
                   {"beleg", z[9].is_null() ? Json(nullptr) : Json(z[9].as_int())},
                   {"zuordnung", z[10].as_text()}});
  return out;
}

// Supplies the accounts, active ones first, and the coverage by month. namen and texte share the
// keys geprueft, ungeprueft and fehlt, one for the short label and one for the explanation.
Json abdeckung_objekt(db::Connection& conn) {
  Json konten = Json::array();
  for (const auto& z : conn.query("SELECT id, bezeichnung FROM konten ORDER BY aktiv DESC, art, bezeichnung, id"))
    konten.push_back({{"id", z[0].as_int()}, {"bezeichnung", z[1].as_text()}});
  Json zeilen = Json::array();
  for (const auto& m : db::abdeckung(conn))
    zeilen.push_back({{"monat", m["monat"]}, {"belege", m["belege"]}, {"konten", m["konten"]}});
  return {{"konten", konten},
          {"zeilen", zeilen},
          {"namen",
           {{"geprueft", i18n::gettext("geprüft")},
            {"ungeprueft", i18n::gettext("ungeprüft")},
            {"fehlt", i18n::gettext("fehlt")}}},
          {"texte",
           {{"geprueft", i18n::gettext("Auszug vorhanden, Saldokette geht auf")},
            {"ungeprueft", i18n::gettext("Auszug vorhanden, aber ohne Rechenprobe, bestätigt keinen Beleg")},
            {"fehlt", i18n::gettext("Kein Auszug für diesen Monat")}}}};
}

}  // namespace

// The state of an open item for the page: the first matching condition wins.
std::pair<std::string, std::string> posten_stand(const Json& p) {
  // The state of payment goes before the reminder level: a partly paid item at level 3 is still
  // "teil", not "verzug". Days overdue count only when no level is set. The second value is the
  // colour.
  const auto zustand = txt(p, "zustand");
  const auto stufe = zahl(p, "stufe");
  if (zustand == "ueberzahlt") return {"ueberzahlt", "achtung"};
  if (zustand == "teil") return {"teil", "neutral"};
  if (stufe >= 3) return {"verzug", "schlecht"};
  if (stufe == 2) return {"ausgeblieben", "schlecht"};
  if (stufe == 1) return {"erinnerung", "achtung"};
  if (zahl(p, "tage") > 0) return {"ueberfaellig", "achtung"};
  return {"offen", "neutral"};
}

namespace {

std::string stand_name(const std::string& stand) {
  // The map is built once and kept, so its names are only marked for the catalogue here and
  // translated at each call below.
  static const std::map<std::string, std::string_view> NAMEN = {
      {"ueberzahlt", i18n::vormerken("zu viel")},   {"teil", i18n::vormerken("teilweise bezahlt")},         {"verzug", i18n::vormerken("Verzug")},
      {"ausgeblieben", i18n::vormerken("ausgeblieben")}, {"erinnerung", i18n::vormerken("Erinnerung fällig")}, {"ueberfaellig", i18n::vormerken("überfällig")},
      {"offen", i18n::vormerken("offen")}};
  // at throws for an unknown key, so a new state in posten_stand needs an entry in this map as
  // well.
  return i18n::gettext(NAMEN.at(stand));
}

// Works on its own copy of the list and returns it, leaving the caller's data as it was.
Json mit_stand(Json liste) {
  for (auto& p : liste) {
    const auto [stand, farbe] = posten_stand(p);
    p["stand"] = stand;
    p["stand_name"] = stand_name(stand);
    p["farbe"] = farbe;
  }
  return liste;
}

}  // namespace

// Gathers the whole page in one object. The year narrows the overview, the balances and the
// bookings; account, search text and the open flag act on the booking list alone. Coverage and
// open items ignore all four.
Json finanzen_lesen(db::Connection& conn, const config::Settings& settings, std::optional<int> jahr,
                    std::optional<std::int64_t> konto, const std::string& suche, bool nur_offen) {
  const auto u = db::uebersicht(conn, jahr);
  Json jahre = Json::array();
  // The years come from all dated bookings, not from the filtered ones, so the other years stay
  // available while one is chosen.
  for (const auto& z : conn.query("SELECT DISTINCT CAST(substr(buchungsdatum, 1, 4) AS INTEGER) FROM buchungen "
                                  "WHERE buchungsdatum IS NOT NULL ORDER BY 1 DESC"))
    jahre.push_back(z[0].as_int());
  const auto ber = bereiche(u["je_konto"]);
  // The set holds area keys with their currency suffix, so a EUR and a USD area of one kind
  // already count as two and set trennung_noetig.
  std::set<std::string> arten;
  for (const auto& b : ber) arten.insert(txt(b, "art"));
  const auto v = verlauf(u["je_monat"]);
  Json empfaenger = Json::array();
  for (const auto& e : u["empfaenger"])
    empfaenger.push_back({{"partei", e["gegenpartei"]},
                          {"art", e["art"]},
                          {"waehrung", e["waehrung"]},
                          {"n", e["n"]},
                          {"summe", e["summe"]},
                          {"art_name", art_name(txt(e, "art"))}});
  const auto offen = zahlungslauf::uebersicht(conn, settings);
  Json saldo = Json::array();
  for (const auto& k : db::saldoverlauf(conn, jahr)) {
    Json punkte = Json::array();
    // Each point arrives as a pair, day first and balance second, and gets names for the page.
    for (const auto& pkt : k["punkte"]) punkte.push_back({{"tag", pkt[0]}, {"saldo", pkt[1]}});
    saldo.push_back({{"konto", k["konto"]}, {"art", k["art"]}, {"punkte", punkte}});
  }
  return {{"jahr", jahr ? Json(*jahr) : Json(nullptr)},
          {"konto", konto ? Json(*konto) : Json(nullptr)},
          {"suche", suche},
          {"nur_offen", nur_offen},
          {"jahre", jahre},
          {"bereiche", ber},
          {"je_konto", u["je_konto"]},
          {"trennung_noetig", arten.size() > 1},
          {"monate", v.monate},
          {"arten_im_verlauf", v.arten},
          {"grafiken", v.grafiken},
          {"empfaenger", empfaenger},
          {"buchungen", buchungen(conn, jahr, konto, suche, nur_offen)},
          {"abdeckung", abdeckung_objekt(conn)},
          {"offene",
           {{"forderungen", mit_stand(offen["aus"])},
            {"verbindlichkeiten", mit_stand(offen["ein"])},
            {"ruhende", offen["ruhende"]},
            {"basiszins", offen["basiszins"]}}},
          {"saldoverlauf", saldo}};
}

// Works in two rounds: the payment service tries all free bookings first, then the bank matching
// takes what is left. The count of both goes into one sentence, which is also given when nothing
// was found.
std::string finanzen_zuordnen(db::Connection& conn, const config::Settings& settings) {
  // The table may not exist in a database, and a query naming it would then fail, so its condition
  // is added only when it is there.
  const bool auslagen = conn.table_exists("erstattungsanteile");
  std::vector<std::int64_t> frei;
  // Free means no document, not marked as handled by hand, no payment shares and no 'geloest'
  // event. The last test keeps a booking that was once released from being linked again
  // automatically.
  for (const auto& z : conn.query(
           std::string("SELECT b.id FROM buchungen b WHERE b.document_id IS NULL AND COALESCE(b.zuordnung, '') <> 'hand' "
                       "AND NOT EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.buchung_id = b.id) "
                       "AND NOT EXISTS (SELECT 1 FROM ereignisse v WHERE v.buchung_id = b.id AND v.art = 'geloest')") +
           (auslagen ? " AND NOT EXISTS (SELECT 1 FROM erstattungsanteile r WHERE r.buchung_id = b.id)" : "") +
           " ORDER BY b.id"))
    frei.push_back(z[0].as_int());
  std::int64_t n = 0;
  int zweifel = 0;
  if (!frei.empty()) {
    const auto folgen = zahlungsfolgen::standard();
    const auto z = zahlungen::nach_import(conn, settings, folgen, frei);
    n += z.zugeordnet + z.sammel + z.ruecklastschrift;
    std::vector<std::int64_t> rest;
    // The first round may link through document_id or through payment shares, so both are looked
    // up again. An empty result means the booking is still free; the rest must not reach the
    // second round.
    for (auto id : frei)
      if (conn.scalar("SELECT 1 FROM buchungen b WHERE b.id = ? AND (b.document_id IS NOT NULL OR EXISTS "
                      "(SELECT 1 FROM zahlungsanteile z WHERE z.buchung_id = b.id))",
                      {id})
              .is_null())
        rest.push_back(id);
    if (!rest.empty()) {
      // The doubtful cases are counted in this round only; they stay unlinked and get their own
      // sentence below.
      const auto [neu, zw] = bankabgleich::abgleichen_mit_zweifeln(conn, &settings, folgen, rest);
      n += static_cast<std::int64_t>(neu.size());
      zweifel = zw;
    }
  }
  auto s = i18n::formatieren(
      i18n::ngettext("%(n)s Buchung zugeordnet.", "%(n)s Buchungen zugeordnet.", static_cast<unsigned long>(n)),
      Json{{"n", n}});
  if (zweifel > 0)
    s += " " + i18n::formatieren(i18n::ngettext("%(n)s Fall blieb mehrdeutig und wurde nicht zugeordnet.",
                                                "%(n)s Fälle blieben mehrdeutig und wurden nicht zugeordnet.",
                                                static_cast<unsigned long>(zweifel)),
                                 Json{{"n", zweifel}});
  return s;
}

void finanzen_routen(Api& api) {
  api.get("/finanzen", [&api](Request& req) {
    std::optional<int> jahr;
    std::optional<std::int64_t> konto;
    // Year and account are set only when the parameter is present, because a default of 0 would
    // filter for year 0 or account 0 instead of not filtering.
    if (req.param("jahr")) jahr = static_cast<int>(ganzzahl_query(req, "jahr", 0));
    if (req.param("konto")) konto = ganzzahl_query(req, "konto", 0);
    const auto suche = req.param("suche").value_or("");
    const bool offen = ganzzahl_query(req, "offen", 0) != 0;
    auto s = api.belege_conn();
    return Response::json(finanzen_lesen(s.conn, s.settings, jahr, konto, suche, offen));
  });
  api.post("/finanzen/zuordnen", [&api](Request&) {
    auto s = api.belege_conn();
    const auto meldung = finanzen_zuordnen(s.conn, s.settings);
    // Read after the linking, so the answer already shows the new links. It comes without filters,
    // whatever the page had chosen before.
    auto j = finanzen_lesen(s.conn, s.settings, std::nullopt, std::nullopt, "", false);
    j["meldung"] = meldung;
    return Response::json(j);
  });
}

}  // namespace fendrel::api
