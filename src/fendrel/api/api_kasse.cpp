/*
 * Shows the cash book one month at a time and lets the user enter, delete, close and reopen. The
 * functions in api_kasse work on an open connection and translate between JSON and the kasse
 * functions, which do the bookkeeping. A writing route reads its body and hands a step to
 * kassenantwort, which runs it and then reads the month through lesen in the same transaction.
 * Each writing route therefore answers with the same month state as the GET route, plus a message
 * where the step left one. Amounts are passed on in whole cents.
 */
#include "fendrel/api/api_kasse.hpp"

#include <functional>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/finance/kasse.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_ablage.hpp"

namespace fendrel::api {

namespace api_kasse {

using util::Json;

namespace {

// Tests length and dash first and leaves the rest to kasse::monatsgrenzen, whose
// std::invalid_argument becomes false. Other exceptions pass through.
bool ist_monat(const std::string& m) {
  if (m.size() != 7 || m[4] != '-') return false;
  try {
    kasse::monatsgrenzen(m);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// The month of a closing or reopening request: required and real, else 422.
std::string verlangter_monat(const std::string& monat) {
  if (monat.empty()) throw BelegFehler(i18n::gettext("Kein Monat angegeben."));
  if (!ist_monat(monat)) throw BelegFehler(i18n::gettext("Kein gültiger Monat."));
  return monat;
}

// Keeps "no value" apart from zero: an empty optional becomes null, while 0 stays 0.
Json zahl(std::optional<std::int64_t> c) { return c ? Json(*c) : Json(nullptr); }

// Without a document it returns "" and saves the query. Otherwise it runs one query per call, so
// lesen makes one for each row with a document.
std::string belegname(db::Connection& conn, std::optional<std::int64_t> id) {
  if (!id) return "";
  return conn.scalar("SELECT file_name FROM documents WHERE id = ?", {*id}).as_text();
}

// Returns null when the month has no shortfall, so the page can test the field directly. An open
// end is sent as "bis": null.
Json warnung(db::Connection& conn, const std::string& monat) {
  auto u = kasse::unterdeckung(conn, monat);
  if (!u) return nullptr;
  return Json{{"seit", u->seit},
              {"text", u->text},
              {"tiefster", u->tiefster_cents},
              {"tiefster_am", u->tiefster_am},
              {"bis", u->bis ? Json(*u->bis) : Json(nullptr)}};
}

}  // namespace

// Lists the months that have documents or cash movements, newest first. The set removes duplicates
// and sorts the text downwards, which is also the order in time because the year comes first:
// 2024-03 stands before 2023-12.
std::vector<std::string> monate(db::Connection& conn) {
  std::set<std::string, std::greater<>> m;
  std::string sql =
      "SELECT DISTINCT substr(e.document_date, 1, 7) FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id "
      "WHERE COALESCE(e.document_date, '') <> ''";
  // The filter is added only if the column exists, as the query would fail on a database without
  // it.
  if (conn.column_exists("documents", "nutzung")) sql += " AND d.nutzung = 'betrieblich'";
  for (const auto& z : conn.query(sql)) m.insert(z[0].as_text());
  for (const auto& z : conn.query("SELECT DISTINCT substr(datum, 1, 7) FROM kasse_bewegungen")) m.insert(z[0].as_text());
  // The current month is added even without any entry, because lesen falls back to it.
  m.insert(util::heute_iso().substr(0, 7));
  std::vector<std::string> out;
  // Drops what is not a month. A date stored as "15.03.2024" is cut to "15.03.2" by substr and
  // fails at the missing dash.
  for (const auto& x : m)
    if (ist_monat(x)) out.push_back(x);
  return out;
}

// Builds the whole page state for one month. An empty, malformed or unlisted month is replaced by
// the current one without an error, so "monat" in the answer may differ from the one asked for.
Json lesen(db::Connection& conn, const std::string& gewuenscht) {
  const auto liste = monate(conn);
  const std::string heute = util::heute_iso();
  std::string monat = gewuenscht;
  if (std::find(liste.begin(), liste.end(), monat) == liste.end()) monat = heute.substr(0, 7);

  Json zeilen = Json::array();
  // Sums of this month's rows only, where a side without a value counts as 0. The running balance
  // of each row comes from kasse::kassenbuch and is not computed here.
  std::int64_t einnahmen = 0, ausgaben = 0;
  for (const auto& z : kasse::kassenbuch(conn, monat)) {
    einnahmen += z.einnahme().value_or(0);
    ausgaben += z.ausgabe().value_or(0);
    zeilen.push_back(Json{{"datum", z.datum},
                          {"art", z.art},
                          {"art_name", i18n::gettext(kasse::art_name(z.art))},
                          {"text", z.text},
                          {"einnahme", zahl(z.einnahme())},
                          {"ausgabe", zahl(z.ausgabe())},
                          {"bestand", z.bestand_cents},
                          {"beleg", zahl(z.document_id)},
                          {"belegname", belegname(conn, z.document_id)},
                          {"bewegung", zahl(z.bewegung_id)}});
  }
  // Fetched without a month, so this list is the same whichever month is shown.
  Json nach = Json::array();
  for (const auto& z : kasse::nachzuegler(conn))
    nach.push_back(Json{{"datum", z.datum},
                        {"text", z.text},
                        {"betrag", z.betrag_cents},
                        {"beleg", zahl(z.document_id)},
                        {"belegname", belegname(conn, z.document_id)}});
  // "arten" names every kind, for showing rows; "eintragbar" leaves out "ausgabe" and is the
  // choice for new entries.
  Json arten = Json::array(), eintragbar = Json::array();
  for (const auto& a : kasse::ARTEN()) {
    arten.push_back(Json{{"kennung", a.kennung}, {"name", i18n::gettext(a.name)}});
    if (std::string(a.kennung) != "ausgabe")
      eintragbar.push_back(Json{{"kennung", a.kennung}, {"name", i18n::gettext(a.name)}});
  }
  Json ms = Json::array();
  for (const auto& x : liste) ms.push_back(x);
  // "abschliessbar" says only that the month is over by the calendar. Whether it is already closed
  // stands separately in "abgeschlossen".
  return Json{{"monat", monat},
              {"monate", ms},
              {"heute", heute},
              {"abgeschlossen", kasse::abgeschlossen(conn, monat)},
              {"abschliessbar", kasse::monat_vorbei(monat, heute)},
              {"oeffnen_moeglich", kasse::oeffnen_moeglich(conn, monat)},
              {"aufhebungen", kasse::aufhebungen(conn, monat)},
              {"anfang", kasse::anfangsbestand(conn, monat)},
              {"ende", kasse::endbestand(conn, monat)},
              {"einnahmen", einnahmen},
              {"ausgaben", ausgaben},
              {"unterdeckung", warnung(conn, monat)},
              {"arten", arten},
              {"eintragbar", eintragbar},
              {"nachzuegler", nach},
              {"zeilen", zeilen}};
}

// Returns the month of the entry, not the one on the page: a movement dated 2024-03-15 gives
// "2024-03", and the answer then shows March even if May was open.
std::string eintragen(db::Connection& conn, const Json& werte) {
  auto datum = normalize::parse_date_string(text(werte, "datum"));
  const auto betrag = kasse::eingabe_cents(text(werte, "betrag"));
  // Date and amount are both read before anything is written, and one message covers either
  // failing.
  if (!datum || !betrag) throw BelegFehler(i18n::gettext("Datum oder Betrag nicht lesbar."));
  const std::int64_t cents = *betrag;
  std::string art = text(werte, "art");
  if (art.empty()) art = "einlage";
  const std::string iso = models::iso_date(*datum);
  kasse::eintragen(conn, iso, art, cents, text(werte, "text"));
  return iso.substr(0, 7);
}

void loeschen(db::Connection& conn, std::int64_t bewegung) {
  kasse::loeschen(conn, bewegung);
}

// The month is checked before the closing is written. The returned sentence ends up as "meldung"
// in the answer.
std::string abschliessen(db::Connection& conn, const std::string& monat) {
  kasse::abschliessen(conn, verlangter_monat(monat));
  return i18n::formatieren(i18n::gettext("Kasse %(monat)s abgeschlossen."), Json{{"monat", monat}});
}

std::string oeffnen(db::Connection& conn, const std::string& monat, const std::string& grund) {
  kasse::wieder_oeffnen(conn, verlangter_monat(monat), grund);
  return i18n::formatieren(i18n::gettext("Kasse %(monat)s wieder geöffnet. Der Abschluss steht im Protokoll."),
                           Json{{"monat", monat}});
}

}  // namespace api_kasse

namespace {

// A movement id from the body: missing is 0, anything but a whole number is refused.
std::int64_t bewegung_aus(const util::Json& w) {
  // A missing id becomes 0 and is passed on to the deletion like any other number.
  if (!w.contains("bewegung") || w["bewegung"].is_null()) return 0;
  const auto& b = w["bewegung"];
  if (b.is_number_integer()) return b.get<std::int64_t>();
  if (b.is_string()) {
    const std::string s = b.get<std::string>();
    std::size_t n = 0;
    try {
      auto v = std::stoll(s, &n);
      // The whole string must have been used: "12" gives 12, but "12x" stops after two of three
      // characters and is refused. Empty or too large text makes std::stoll throw and ends in the
      // same refusal, as does a fraction such as 1.5.
      if (n == s.size()) return v;
    } catch (const std::exception&) {
    }
  }
  throw UngueltigeAnfrage({"body", "bewegung"}, "Input should be a valid integer", "int_parsing");
}

// Runs one step on a fresh connection and answers the month it returns (or
// the asked one). The step and the answer share one transaction: a month
// state that cannot be read takes the step back with it, so a caller that
// sees an error never has a write behind it. A step may leave a sentence for
// the answer's `meldung`.
Response kassenantwort(Api& api, const std::string& monat,
                       const std::function<std::optional<std::string>(db::Connection&, std::string&)>& schritt) {
  auto s = api.belege_conn();
  // The month is read on the connection that made the change, so the answer already contains it
  // before the commit. An exception from the step or from lesen leaves the block and undoes both.
  auto zustand = db::in_transaktion(s.conn, [&] {
    std::string meldung;
    auto anderer = schritt(s.conn, meldung);
    // A step that returns a month decides what is shown; std::nullopt keeps the month from the
    // request.
    auto z = api_kasse::lesen(s.conn, anderer.value_or(monat));
    if (!meldung.empty()) z["meldung"] = meldung;
    return z;
  });
  return Response::json(zustand);
}

}  // namespace

void kasse_routen(Api& api) {
  api.get("/kasse", [&api](Request& req) {
    auto s = api.belege_conn();
    return Response::json(api_kasse::lesen(s.conn, req.param("monat").value_or("")));
  });
  api.post("/kasse/eintragen", [&api](Request& req) {
    const auto w = werte(req);
    // The step may capture the body by reference because kassenantwort runs it before returning.
    return kassenantwort(api, text(w, "monat"), [&](db::Connection& c, std::string&) -> std::optional<std::string> {
      return api_kasse::eintragen(c, w);
    });
  });
  api.post("/kasse/loeschen", [&api](Request& req) {
    const auto w = werte(req);
    // Parsed before the connection is opened, so an unreadable id is refused without touching the
    // database.
    const auto id = bewegung_aus(w);
    return kassenantwort(api, text(w, "monat"), [&](db::Connection& c, std::string&) -> std::optional<std::string> {
      api_kasse::loeschen(c, id);
      return std::nullopt;
    });
  });
  api.post("/kasse/abschliessen", [&api](Request& req) {
    const auto w = werte(req);
    const std::string monat = text(w, "monat");
    // Catches only the empty month early. A malformed one is refused by verlangter_monat inside
    // the transaction, before the closing is written.
    if (monat.empty()) throw BelegFehler(i18n::gettext("Kein Monat angegeben."));
    return kassenantwort(api, monat, [&](db::Connection& c, std::string& meldung) -> std::optional<std::string> {
      meldung = api_kasse::abschliessen(c, monat);
      return std::nullopt;
    });
  });
  api.post("/kasse/oeffnen", [&api](Request& req) {
    const auto w = werte(req);
    const std::string monat = text(w, "monat");
    if (monat.empty()) throw BelegFehler(i18n::gettext("Kein Monat angegeben."));
    return kassenantwort(api, monat, [&](db::Connection& c, std::string& meldung) -> std::optional<std::string> {
      // Passes the reason from the body on with the month; the sentence that comes back is put
      // into the answer by kassenantwort.
      meldung = api_kasse::oeffnen(c, monat, text(w, "grund"));
      return std::nullopt;
    });
  });
}

}  // namespace fendrel::api
