/*
 * Restricts figures to one company when the settings hold several sender profiles. waehlen turns
 * the requested id into an Auswahl, which the other functions take as their filter; an empty one
 * means no restriction. Callers can apply it in two ways: beleg_sql and konto_sql give conditions
 * to put into a query, while fremde collects the ids of the other companies' documents and
 * bookings so that nur_eigene can remove finished JSON rows. Both ways rest on vergleich, so they
 * agree on who owns a row.
 */
#include "fendrel/finance/euer_geschaeft.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/db/abfrage.hpp"
#include "fendrel/rechnungen/absender.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::geschaeft {

namespace {

// The raw profile id an expression yields compared with the choice: the
// default profile takes every id that is none of the others (no id, an
// unknown one, the private profile).
std::string vergleich(const Auswahl& a, const std::string& ausdruck) {
  if (a.leer()) return "1 = 1";
  if (a.standard)
    return a.andere.empty() ? "1 = 1" : "COALESCE(" + ausdruck + ", '') NOT IN " + db::text_liste(a.andere);
  // COALESCE keeps the result from being NULL. The functions that collect foreign ids negate this
  // condition, and a negated NULL would leave the row out of their set.
  return "COALESCE(" + ausdruck + ", '') = " + db::text_literal(a.kennung);
}

bool zuordnung_da(db::Connection& conn) { return conn.table_exists("konto_zuordnung"); }

}  // namespace

// Private profiles and those without an id are left out, so the result may be empty. The status
// "einstellungen" is replaced by the one from the settings, so later comparisons see the resolved
// value.
std::vector<Profil> profile(const config::Settings& settings) {
  std::vector<Profil> out;
  for (const auto& p : rechnungen::absender::profile(settings)) {
    if (p.art() == "privat" || p.kennung().empty()) continue;
    const auto status = p.steuerstatus() == "einstellungen" ? settings.profil.steuerstatus() : p.steuerstatus();
    out.push_back({p.kennung(), p.name().empty() ? p.kennung() : p.name(), status});
  }
  return out;
}

Auswahl waehlen(const config::Settings& settings, const std::string& gefragt_roh) {
  const auto alle = profile(settings);
  const auto gefragt = util::strip(gefragt_roh);
  Auswahl a;
  a.ust = settings.profil.steuerstatus() != "kleinunternehmer";
  // With fewer than two companies there is nothing to separate, so the choice stays without an id
  // even when the only profile is named. An unknown id is still refused.
  if (alle.size() < 2) {
    if (!gefragt.empty() && gefragt != ALLE &&
        std::none_of(alle.begin(), alle.end(), [&](const Profil& p) { return p.kennung == gefragt; }))
      throw GeschaeftFehler(Fehlerart::nicht_gefunden, i18n::gettext("Dieses Absenderprofil gibt es nicht."));
    if (alle.size() == 1) a.ust = alle.front().steuerstatus != "kleinunternehmer";
    return a;
  }
  if (gefragt == ALLE) {
    // Only the split between kleinunternehmer and everything else matters here; other differences
    // in status pass. Comparing with the first profile is enough because the test has just two
    // outcomes.
    for (const auto& p : alle)
      if ((p.steuerstatus == "kleinunternehmer") != (alle.front().steuerstatus == "kleinunternehmer"))
        throw GeschaeftFehler(Fehlerart::ungueltig,
                              i18n::gettext("Die Absenderprofile haben verschiedene Steuerstatus. Ihre Zahlen lassen "
                                            "sich nicht zusammenzählen; wählen Sie ein Profil."));
    a.ust = alle.front().steuerstatus != "kleinunternehmer";
    return a;
  }
  const auto standard = rechnungen::absender::standard(settings).kennung();
  const auto kennung = gefragt.empty() ? standard : gefragt;
  const auto it = std::find_if(alle.begin(), alle.end(), [&](const Profil& p) { return p.kennung == kennung; });
  if (it == alle.end())
    throw GeschaeftFehler(Fehlerart::nicht_gefunden, i18n::gettext("Dieses Absenderprofil gibt es nicht."));
  a.kennung = it->kennung;
  a.name = it->name;
  a.ust = it->steuerstatus != "kleinunternehmer";
  // The default profile takes what names no company; when the default is
  // the private one, the first company does.
  a.standard = kennung == standard || (std::none_of(alle.begin(), alle.end(), [&](const Profil& p) {
                                         return p.kennung == standard;
                                       }) && it == alle.begin());
  // The default profile is defined by exclusion, so vergleich needs the ids of all the others.
  for (const auto& p : alle)
    if (p.kennung != a.kennung) a.andere.push_back(p.kennung);
  return a;
}

// Builds a condition on the owner of the document that the SQL expression doc names, such as
// "d.id". The sources are asked in order: the sender of an issued invoice, the account of a
// booking linked directly, then that of a booking linked by a payment share. The first value that
// is not NULL wins, so an empty sender stops the search and goes to the default profile even if
// the account belongs to another company.
std::string beleg_sql(db::Connection& conn, const Auswahl& a, const std::string& doc) {
  if (a.leer()) return "1 = 1";
  std::vector<std::string> teile;
  if (conn.table_exists("rechnungen") && conn.column_exists("rechnungen", "absender"))
    // an empty sender is the default profile
    teile.push_back("(SELECT r.absender FROM rechnungen r WHERE r.document_id = " + doc + " LIMIT 1)");
  if (zuordnung_da(conn)) {
    teile.push_back("(SELECT kz.unternehmen FROM buchungen b JOIN konto_zuordnung kz ON kz.konto_id = b.konto_id "
                    "WHERE b.document_id = " + doc + " AND kz.unternehmen IS NOT NULL ORDER BY b.id LIMIT 1)");
    teile.push_back("(SELECT kz.unternehmen FROM zahlungsanteile z JOIN buchungen b ON b.id = z.buchung_id JOIN "
                    "konto_zuordnung kz ON kz.konto_id = b.konto_id WHERE z.document_id = " + doc +
                    " AND kz.unternehmen IS NOT NULL ORDER BY b.id LIMIT 1)");
  }
  // With no source to tell owners apart, everything belongs to the default profile and nothing to
  // the others.
  if (teile.empty()) return a.standard ? "1 = 1" : "1 = 0";
  std::string ausdruck = teile.size() == 1 ? teile.front() : "COALESCE(";
  if (teile.size() > 1) {
    for (std::size_t i = 0; i < teile.size(); ++i) ausdruck += (i ? ", " : "") + teile[i];
    ausdruck += ")";
  }
  return vergleich(a, ausdruck);
}

// An account without an assignment yields NULL in the subquery and so falls to the default
// profile.
std::string konto_sql(db::Connection& conn, const Auswahl& a, const std::string& konto) {
  if (a.leer()) return "1 = 1";
  if (!zuordnung_da(conn)) return a.standard ? "1 = 1" : "1 = 0";
  return vergleich(a, "(SELECT kz.unternehmen FROM konto_zuordnung kz WHERE kz.konto_id = " + konto + ")");
}

// The exact complement of beleg_sql over all documents; an empty choice makes nothing foreign.
std::set<std::int64_t> fremde_belege(db::Connection& conn, const Auswahl& a) {
  std::set<std::int64_t> out;
  if (a.leer()) return out;
  for (const auto& z : conn.query("SELECT d.id FROM documents d WHERE NOT (" + beleg_sql(conn, a, "d.id") + ")"))
    out.insert(z[0].as_int());
  return out;
}

// The ids 3 and 7 on "d.id" give "d.id NOT IN (3,7)"; an empty set gives a condition that is
// always true instead of an empty list. spalte should not be NULL, because NULL NOT IN (3,7) is
// not true and drops the row.
std::string nicht_unter_sql(const std::string& spalte, const std::set<std::int64_t>& ids) {
  if (ids.empty()) return "1 = 1";
  std::string out = spalte + " NOT IN (";
  for (auto it = ids.begin(); it != ids.end(); ++it) out += (it == ids.begin() ? "" : ",") + std::to_string(*it);
  return out + ")";
}

Fremde fremde(db::Connection& conn, const Auswahl& a) {
  Fremde out;
  if (a.leer()) return out;
  out.belege = fremde_belege(conn, a);
  if (conn.table_exists("buchungen"))
    for (const auto& z : conn.query("SELECT b.id FROM buchungen b WHERE NOT (" + konto_sql(conn, a, "b.konto_id") + ")"))
      out.buchungen.insert(z[0].as_int());
  return out;
}

// Removes a row if either its document or its booking is foreign. A row that lacks both fields, or
// holds no integer in them, is kept. Input that is not an array comes back unchanged.
util::Json nur_eigene(const Fremde& f, const util::Json& zeilen) {
  if ((f.belege.empty() && f.buchungen.empty()) || !zeilen.is_array()) return zeilen;
  auto fremd = [](const util::Json& z, const char* feld, const std::set<std::int64_t>& menge) {
    return z.contains(feld) && z[feld].is_number_integer() && menge.count(z[feld].get<std::int64_t>()) > 0;
  };
  util::Json out = util::Json::array();
  for (const auto& z : zeilen)
    if (!fremd(z, "beleg", f.belege) && !fremd(z, "buchung_id", f.buchungen)) out.push_back(z);
  return out;
}

// Queries the foreign ids on each call; for several lists, call fremde once and use the other
// overload.
util::Json nur_eigene(db::Connection& conn, const Auswahl& a, const util::Json& zeilen) {
  if (a.leer() || !zeilen.is_array()) return zeilen;
  return nur_eigene(fremde(conn, a), zeilen);
}

// Keeps letters, digits, hyphen and underscore, so "a b/1" becomes "ab1". Different ids can give
// the same text, and an empty id gives an empty one.
std::string dateiteil(const Auswahl& a) {
  std::string out;
  for (char c : a.kennung)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') out += c;
  return out;
}

util::Json wahl_json(const config::Settings& settings, const Auswahl& a) {
  const auto alle = profile(settings);
  // Null tells the caller that there is no choice to offer.
  if (alle.size() < 2) return nullptr;
  util::Json liste = util::Json::array();
  bool gleich = true;
  for (const auto& p : alle) {
    liste.push_back({{"kennung", p.kennung}, {"name", p.name}, {"kleinunternehmer", p.steuerstatus == "kleinunternehmer"}});
    // Must stay the same test as in waehlen, which throws for ALLE when the profiles differ here.
    gleich = gleich && (p.steuerstatus == "kleinunternehmer") == (alle.front().steuerstatus == "kleinunternehmer");
  }
  return {{"profile", liste}, {"gewaehlt", a.leer() ? std::string(ALLE) : a.kennung}, {"zusammen_moeglich", gleich}};
}

}  // namespace fendrel::geschaeft
