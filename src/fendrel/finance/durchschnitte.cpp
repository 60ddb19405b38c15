/*
 * Works out the average monthly spend per partner over the last full months. ermittle loads
 * outgoing bookings and expense documents and adds both into one Eintrag per normalised name,
 * leaving out documents with a recorded payment share. It then searches the bookings without a
 * share for ones that may pay a counted document: by equal amount, as a part payment, or as the
 * sum of several documents. Such documents stay in the sums but are marked unclear, so the result
 * shows the average with and without them. The matching steps keep pointers into the loaded
 * vectors, which must not change after loading.
 */
#include "fendrel/finance/durchschnitte.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "fendrel/finance/dauerposten.hpp"
#include "fendrel/finance/zahlungsposten.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::durchschnitte {

namespace {

using util::Json;

// betrag is the absolute value of an outgoing amount in cents, so it compares directly with a
// document's amount.
struct Buchung {
  std::int64_t id;
  std::string datum;
  std::int64_t betrag;
  std::string name;
};
struct Beleg {
  std::int64_t id;
  std::string datum;
  std::int64_t betrag;
  std::string name, typ;
};
// monate has one slot per month, oldest first, and mixes bookings with counted documents. unklar
// and unklar_summe describe a subset of those documents and are not extra spend; zusammengefuehrt
// counts documents left out of the sums.
struct Eintrag {
  std::string schluessel, name;
  std::vector<std::int64_t> monate;
  std::int64_t buchungen = 0, belege = 0, zusammengefuehrt = 0, unklar = 0, unklar_summe = 0;
  // The three reasons start at 0 so that the JSON has all keys even when no document is unclear.
  std::map<std::string, std::int64_t> gruende{{"bezahlt", 0}, {"teilzahlung", 0}, {"sammelzahlung", 0}};
};

// Drops white space and upper-cases, so that "de12 34" and "DE1234" compare equal.
std::string iban_norm(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::int64_t halb_gerade(double x) { return static_cast<std::int64_t>(std::nearbyint(x)); }

// Steps on from the first day until the next day lies in another month, so no table of month
// lengths is needed: "2024-02" gives 2024-02-29.
std::string monatsende(const std::string& monat) {
  auto t = dauerposten::tage(monat + "-01");
  while (dauerposten::iso_aus_tagen(t + 1).substr(0, 7) == monat) ++t;
  return dauerposten::iso_aus_tagen(t);
}

}  // namespace

// heute must start with YYYY-MM. Stepping back before writing leaves out the current month, and
// inserting at the front puts the oldest first: 2024-02-15 with 3 gives 2023-11, 2023-12, 2024-01.
std::vector<std::string> volle_monate(std::string_view heute, std::int64_t anzahl) {
  int j = std::stoi(std::string(heute.substr(0, 4))), m = std::stoi(std::string(heute.substr(5, 2)));
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < anzahl; ++i) {
    if (--m == 0) m = 12, --j;
    char b[24];
    std::snprintf(b, sizeof b, "%04d-%02d", j, m);
    out.insert(out.begin(), b);
  }
  return out;
}

// The blank keeps the match on whole words: "mueller" is related to "mueller gmbh" but not to
// "muellerei". ermittle uses this only to match payments; both names keep separate entries.
bool verwandt(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto beginnt = [](std::string_view lang, std::string_view kurz) {
    return lang.size() > kurz.size() && lang.substr(0, kurz.size()) == kurz && lang[kurz.size()] == ' ';
  };
  return beginnt(a, b) || beginnt(b, a);
}

Json ermittle(db::Connection& conn, const std::vector<std::int64_t>& konten_ids, std::int64_t monate_roh,
              std::string_view heute) {
  // The lower bound guarantees at least one month, which front() and back() below and the division
  // by n rely on.
  const auto n = std::clamp<std::int64_t>(monate_roh, MONATE_MIN, MONATE_MAX);
  const auto monate = volle_monate(heute, n);
  const auto von = monate.front() + "-01", bis = monatsende(monate.back());
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < monate.size(); ++i) index[monate[i]] = i;

  std::vector<std::int64_t> gewaehlt;
  std::vector<std::string> namen;
  std::set<std::string> own;
  for (const auto& k : dauerposten::konten(conn)) {
    // Collected before the selection is applied, so that a transfer to an own account that was not
    // chosen is not taken for spend either.
    own.insert(iban_norm(k["iban"].get<std::string>()));
    const auto id = k["id"].get<std::int64_t>();
    if (konten_ids.empty() || std::find(konten_ids.begin(), konten_ids.end(), id) != konten_ids.end()) {
      gewaehlt.push_back(id);
      namen.push_back(k["bezeichnung"].get<std::string>());
    }
  }
  // Bookings are loaded 30 days beyond the period on both sides, because a document from its last
  // days may be paid after it. The extra bookings serve matching only and are not summed.
  const auto w_von = dauerposten::iso_aus_tagen(dauerposten::tage(von) - 30);
  const auto w_bis = dauerposten::iso_aus_tagen(dauerposten::tage(bis) + 30);

  std::vector<Buchung> buchungen;
  if (!gewaehlt.empty() && conn.table_exists("buchungen")) {
    std::string in;
    // The values must follow the order of the question marks in the statement: the two dates
    // first, then the account ids.
    std::vector<db::Wert> p{w_von, w_bis};
    for (auto id : gewaehlt) {
      in += in.empty() ? "?" : ", ?";
      p.emplace_back(id);
    }
    for (const auto& z : conn.query(
             "SELECT b.id, substr(b.buchungsdatum, 1, 10), ABS(b.betrag_cents), COALESCE(b.gegenpartei, ''), "
             "COALESCE(b.gegen_iban, '') FROM buchungen b JOIN auszuege a ON a.id = b.auszug_id AND a.geprueft = 1 "
             "WHERE b.betrag_cents < 0 AND substr(b.buchungsdatum, 1, 10) BETWEEN ? AND ? AND b.konto_id IN (" + in +
                 ") ORDER BY b.buchungsdatum, b.id",
             p)) {
      if (own.count(iban_norm(z[4].as_text()))) continue;
      buchungen.push_back({z[0].as_int(), z[1].as_text(), z[2].as_int(), z[3].as_text()});
    }
  }
  std::string typen;
  for (const auto& t : zahlungsposten::typen_mit_richtung(conn, "AUSGABE")) typen += (typen.empty() ? "'" : ", '") + t + "'";
  std::vector<Beleg> belege;
  // Documents are limited to the period itself and are not narrowed by the chosen accounts.
  for (const auto& z : conn.query(
           "SELECT d.id, e.document_date, ABS(e.gross_amount_cents), COALESCE(e.supplier, ''), e.document_type "
           "FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id WHERE " + zahlungsposten::betrieblich_filter() +
               " AND e.document_type IN (" + typen + ") AND e.document_date BETWEEN ? AND ? "
               "AND e.gross_amount_cents IS NOT NULL AND e.gross_amount_cents != 0 ORDER BY e.document_date, d.id",
           {von, bis}))
    belege.push_back({z[0].as_int(), z[1].as_text(), z[2].as_int(), z[3].as_text(), z[4].as_text()});
  std::set<std::int64_t> belege_gepaart, buchungen_gepaart;
  if (conn.table_exists("zahlungsanteile"))
    for (const auto& z : conn.query("SELECT document_id, buchung_id FROM zahlungsanteile")) {
      belege_gepaart.insert(z[0].as_int());
      buchungen_gepaart.insert(z[1].as_int());
    }

  std::vector<Eintrag> eintraege;
  std::map<std::string, std::size_t> pos;
  // Finds or creates the entry for a raw name, or gives null when nothing is left after
  // normalising. The first spelling seen becomes the display name. A later call may grow the
  // vector and invalidate the pointer, so use it before calling again.
  auto eintrag = [&](const std::string& roh) -> Eintrag* {
    const auto key = dauerposten::normalisiere(roh);
    if (key.empty()) return nullptr;
    auto it = pos.find(key);
    if (it != pos.end()) return &eintraege[it->second];
    pos[key] = eintraege.size();
    Eintrag e;
    e.schluessel = key;
    e.name = util::substr_cp(util::strip(roh.substr(0, std::min(roh.find(','), roh.size()))), 0, 120);
    e.monate.assign(monate.size(), 0);
    eintraege.push_back(std::move(e));
    return &eintraege.back();
  };
  for (const auto& b : buchungen) {
    // ISO dates compare correctly as text. This check also protects the index lookup below, which
    // would silently yield slot 0 for a month outside the period.
    if (b.datum < von || b.datum > bis) continue;
    if (auto* e = eintrag(b.name)) {
      e->monate[index[b.datum.substr(0, 7)]] += b.betrag;
      ++e->buchungen;
    }
  }
  std::vector<std::string> offen_namen;
  std::map<std::string, std::vector<const Buchung*>> offen;
  // Unlike the summing loop this takes the whole widened window. offen_namen keeps the order of
  // first appearance, which the map would lose.
  for (const auto& b : buchungen) {
    if (buchungen_gepaart.count(b.id)) continue;
    auto key = dauerposten::normalisiere(b.name);
    if (key.empty()) continue;
    if (!offen.count(key)) offen_namen.push_back(key);
    offen[key].push_back(&b);
  }
  // Holds the position of the entry rather than a pointer, since eintraege still grows in this
  // loop.
  std::vector<std::pair<const Beleg*, std::size_t>> offene_belege;
  for (const auto& d : belege) {
    auto* e = eintrag(d.name);
    if (!e) continue;
    // One recorded share is enough to leave the document out; adding it as well would count the
    // same spend twice.
    if (belege_gepaart.count(d.id)) {
      ++e->zusammengefuehrt;
      continue;
    }
    e->monate[index[d.datum.substr(0, 7)]] += d.betrag;
    ++e->belege;
    offene_belege.emplace_back(&d, pos[e->schluessel]);
  }

  // Which counted documents an unmatched booking might already pay.
  std::map<std::int64_t, std::string> grund;
  auto abstand = [](const std::string& buchung, const std::string& beleg) {
    return dauerposten::tage(buchung) - dauerposten::tage(beleg);
  };
  for (const auto& [d, ei] : offene_belege) {
    const auto& key = eintraege[ei].schluessel;
    bool bezahlt = false, teil = false;
    for (const auto& name : offen_namen) {
      if (!verwandt(name, key)) continue;
      for (const auto* b : offen[name]) {
        const auto t = abstand(b->datum, d->datum);
        // A booking may lie from 7 days before to 30 days after the document date: for 10 March
        // that is 3 March to 9 April.
        if (t < -7 || t > 30) continue;
        if (b->betrag == d->betrag) bezahlt = true;
        else if (b->betrag > 0 && b->betrag < d->betrag) teil = true;
      }
    }
    // An equal amount outweighs a smaller one. Smaller bookings count as part payments only for
    // these two document types.
    if (bezahlt) grund[d->id] = "bezahlt";
    else if (teil && (d->typ == "INCOMING_INVOICE" || d->typ == "EXPENSE")) grund[d->id] = "teilzahlung";
  }
  std::set<std::int64_t> gesehen;
  for (const auto& name : offen_namen)
    for (const auto* b : offen[name]) {
      if (!gesehen.insert(b->id).second) continue;
      std::vector<const Beleg*> passend;
      for (const auto& [d, ei] : offene_belege) {
        // Twelve candidates bound the search: groups of two, three and four give at most 66 + 220
        // + 495 = 781 combinations per booking.
        if (passend.size() >= 12) break;
        const auto t = abstand(b->datum, d->datum);
        if (verwandt(eintraege[ei].schluessel, name) && d->betrag < b->betrag && t >= -7 && t <= 30) passend.push_back(d);
      }
      bool gefunden = false;
      for (std::size_t groesse = 2; groesse <= 4 && !gefunden; ++groesse) {
        std::vector<std::size_t> wahl(groesse);
        // Tries each combination once, since the next pick starts behind the last one. A booking
        // of 15000 with documents of 4000, 5000 and 6000 fails on all pairs and matches as a group
        // of three. Smaller groups are tried first, and the first hit ends the search.
        std::function<bool(std::size_t, std::size_t, std::int64_t)> suche = [&](std::size_t tiefe, std::size_t ab,
                                                                             std::int64_t summe) {
          if (tiefe == groesse) return summe == b->betrag;
          for (std::size_t i = ab; i < passend.size(); ++i) {
            wahl[tiefe] = i;
            if (suche(tiefe + 1, i + 1, summe + passend[i]->betrag)) return true;
          }
          return false;
        };
        if (suche(0, 0, 0)) {
          gefunden = true;
          // emplace keeps a reason already set, so an exact or part payment is not overwritten.
          for (auto i : wahl) grund.emplace(passend[i]->id, "sammelzahlung");
        }
      }
    }
  // Each document has at most one reason, so its amount enters unklar_summe once even if several
  // bookings would fit.
  for (const auto& [d, ei] : offene_belege) {
    auto g = grund.find(d->id);
    if (g == grund.end()) continue;
    auto& e = eintraege[ei];
    ++e.unklar;
    e.unklar_summe += d->betrag;
    ++e.gruende[g->second];
  }

  Json partner = Json::array();
  std::vector<std::pair<std::int64_t, Json>> liste;
  for (const auto& e : eintraege) {
    std::int64_t summe = 0, aktiv = 0;
    for (auto m : e.monate) {
      summe += m;
      aktiv += m > 0;
    }
    // An entry can be empty when its only documents were left out because of a payment share.
    if (summe <= 0) continue;
    // Divides by all n months, not just the active ones. With n = 12, summe 120000 and
    // unklar_summe 12000, schnitt is 10000 and sicher_schnitt 9000.
    const auto schnitt = halb_gerade(static_cast<double>(summe) / static_cast<double>(n));
    liste.emplace_back(schnitt, Json{{"schluessel", e.schluessel},
                                     {"name", e.name},
                                     {"monate", e.monate},
                                     {"buchungen", e.buchungen},
                                     {"belege", e.belege},
                                     {"zusammengefuehrt", e.zusammengefuehrt},
                                     {"unklar", e.unklar},
                                     {"unklar_summe", e.unklar_summe},
                                     {"gruende", e.gruende},
                                     {"summe", summe},
                                     {"schnitt", schnitt},
                                     {"sicher_schnitt", halb_gerade(static_cast<double>(summe - e.unklar_summe) /
                                                                    static_cast<double>(n))},
                                     {"vorlaeufig", e.unklar > 0},
                                     {"aktive_monate", aktiv}});
  }
  // Highest average first; the key settles ties between equal rounded averages.
  std::stable_sort(liste.begin(), liste.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second["schluessel"].template get<std::string>() < b.second["schluessel"].template get<std::string>();
  });
  for (auto& [s, j] : liste) partner.push_back(std::move(j));

  Json unvollstaendig = Json::array();
  std::optional<std::vector<dauerposten::Bereich>> bereiche;
  if (!gewaehlt.empty()) bereiche = dauerposten::abdeckung(conn, gewaehlt);
  // Without any coverage ranges each month is reported as incomplete.
  for (const auto& m : monate)
    if (!bereiche || !dauerposten::monatsabdeckung(m, *bereiche, heute)["vollstaendig"].get<bool>())
      unvollstaendig.push_back(m);
  return {{"zeitraum", {{"von", von}, {"bis", bis}, {"monate", monate}, {"unvollstaendig", unvollstaendig}}},
          {"bestand", {{"konten", namen}, {"alle_konten", konten_ids.empty()}, {"belege", "betrieblich"}}},
          {"partner", partner}};
}

}  // namespace fendrel::durchschnitte
