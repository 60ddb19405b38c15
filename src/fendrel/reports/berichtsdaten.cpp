/*
 * Works out the figures of one report from the database and returns them as a JSON object; the
 * written report itself is not read. art_von sorts the file name into a kind, and daten derives
 * period and boundary from it, fills the fields common to the kinds and then branches into those
 * of one kind. The helpers before them each build one part, and some feed the next: kategorien
 * turns the sums by type into rows, and summen_von adds up those rows.
 */
#include "fendrel/reports/berichtsdaten.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/profil.hpp"
#include "fendrel/filing/erfassung.hpp"
#include "fendrel/reports/generate.hpp"
#include "fendrel/reports/queries.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::berichtsdaten {

namespace fs = std::filesystem;
using util::Json;
using namespace fendrel::reports;

namespace {

std::string zwei(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Empty text goes out as null, so a reader of the JSON has one sign for a missing date or rate.
Json opt_text(const db::Wert& w) {
  const auto t = w.as_text();
  return t.empty() ? Json(nullptr) : Json(t);
}

// Days from von to bis, negative when bis is earlier. Both become days since the epoch first, so
// month lengths and leap years come out right: 2024-02-28 to 2024-03-01 is 2. Both texts must
// begin with YYYY-MM-DD, since stoi throws where it finds no number.
std::int64_t tage_zwischen(const std::string& von, const std::string& bis) {
  auto tag = [](const std::string& iso) {
    using namespace std::chrono;
    const year_month_day d{year{std::stoi(iso.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(iso.substr(5, 2)))},
                           day{static_cast<unsigned>(std::stoi(iso.substr(8, 2)))}};
    return sys_days(d).time_since_epoch().count();
  };
  return tag(bis) - tag(von);
}

// Guards tage_zwischen, which cuts at fixed positions. Only the beginning is tested, so a time
// after the date passes.
bool iso_tag(const std::string& t) {
  static const util::Regex form(R"(^\d{4}-\d{2}-\d{2})");
  return form.search(t).has_value();
}

// One row of a document list. partei_feld names the column that fits the direction; when it is
// empty, supplier and then customer fill in. heute must be YYYY-MM-DD, because it is compared as
// text.
Json beleg(const db::Zeile& z, const std::string& partei_feld, const std::string& heute) {
  std::string partei = z[partei_feld].as_text();
  if (partei.empty()) partei = z["supplier"].as_text();
  if (partei.empty()) partei = z["customer"].as_text();
  const auto bezahlt = z["payment_date"].as_text(), faellig = z["payment_due_date"].as_text();
  // A missing amount stays null, since 0 would read as a real figure. An unpaid document due
  // 2024-05-10 is not yet overdue on that day, but is on 2024-05-11.
  return {{"id", z["id"].as_int()},
          {"datei", z["file_name"].as_text()},
          {"datum", opt_text(z["document_date"])},
          {"nummer", z["invoice_number"].as_text()},
          {"partei", partei},
          {"netto", z["net_amount_cents"].is_null() ? Json(nullptr) : Json(z["net_amount_cents"].as_int())},
          {"ust", z["vat_amount_cents"].is_null() ? Json(nullptr) : Json(z["vat_amount_cents"].as_int())},
          {"brutto", z["gross_amount_cents"].is_null() ? Json(nullptr) : Json(z["gross_amount_cents"].as_int())},
          {"satz", opt_text(z["vat_rate"])},
          {"waehrung", z["currency"].as_text().empty() ? "EUR" : z["currency"].as_text()},
          {"bezahlt", opt_text(z["payment_date"])},
          {"faellig", opt_text(z["payment_due_date"])},
          {"ueberfaellig", bezahlt.empty() && !faellig.empty() && faellig.substr(0, 10) < heute}};
}

// Walks the catalogue and looks up the sum of each type, so the rows keep the catalogue's order
// and a sum whose type is not in it is dropped. What is left out here is missing from the totals
// of summen_von too.
Json kategorien(db::Connection& conn, const std::map<std::string, TypSumme>& summen) {
  Json out = Json::array();
  for (const auto& t : typkatalog(conn)) {
    if (ohne_finanzwirkung(t)) continue;
    auto it = summen.find(t.kennung);
    if (it == summen.end()) continue;
    out.push_back({{"typ", t.kennung},
                   {"name", i18n::gettext(t.name)},
                   {"anzahl", it->second.count},
                   {"netto", it->second.net_cents},
                   {"ust", it->second.vat_cents},
                   {"brutto", it->second.gross_cents},
                   {"richtung", t.richtung == "EINNAHME" ? "ein" : "aus"}});
  }
  return out;
}

// Adds up the rows of kategorien by direction: gross amounts of 11900 and 5950 marked "ein" and
// 2380 marked "aus" give 17850 and 2380.
Json summen_von(const Json& kat) {
  std::int64_t e = 0, en = 0, a = 0, an = 0;
  for (const auto& k : kat) {
    const bool ein = k["richtung"] == "ein";
    (ein ? e : a) += k["brutto"].get<std::int64_t>();
    (ein ? en : an) += k["netto"].get<std::int64_t>();
  }
  return {{"einnahmen", e}, {"einnahmen_netto", en}, {"ausgaben", a}, {"ausgaben_netto", an}};
}

// Null, not zeros, when no VAT is reckoned. Otherwise output tax less both parts of the input tax:
// 1900 − 300 − 80 = 1520. A larger input tax makes the result negative.
Json ust_von(db::Connection& conn, const std::map<std::string, TypSumme>& summen, bool ust) {
  if (!ust) return nullptr;
  const auto [a, r, b] = ust_dreiteilung(conn, summen);
  return {{"ausgang", a}, {"vorsteuer_rechnungen", r}, {"vorsteuer_belege", b}, {"zahllast", a - r - b}};
}

// The return's lines of a period: `ausgang` + `rc_steuer` − `skonto_gewaehrt`
// − `vorsteuer` (= `vorsteuer_rechnungen` + `vorsteuer_belege`) −
// `rc_vorsteuer` + `skonto_gezogen` = `zahllast`.
Json abrechnung_json(const UstAbrechnung& u) {
  return {{"ausgang", u.ausgang},
          {"rc_netto", u.rc_netto},
          {"rc_steuer", u.rc_steuer},
          {"rc_vorsteuer", u.rc_vorsteuer},
          {"vorsteuer", u.vorsteuer},
          {"vorsteuer_rechnungen", u.vorsteuer_rechnungen},
          {"vorsteuer_belege", u.vorsteuer_belege},
          {"skonto_gewaehrt", u.skonto_gewaehrt},
          {"skonto_gezogen", u.skonto_gezogen},
          {"zahllast", u.zahllast()}};
}

// Years and quarters with documents, newest first, each year ahead of its quarters: months
// 2023-11, 2024-02 and 2024-05 give 2024, 2024-Q2, 2024-Q1, 2023, 2023-Q4. daten relies on this
// order when it takes the first entry as the newest year.
Json zeitraeume(db::Connection& conn, const std::optional<std::string>& ab) {
  std::map<std::string, std::set<int>, std::greater<>> je;
  // Whole-number division turns the month into its quarter: 05 gives (5 − 1) / 3 + 1 = 2. The set
  // drops repeats.
  for (const auto& m : available_months(conn, ab)) je[m.substr(0, 4)].insert((std::stoi(m.substr(5, 2)) - 1) / 3 + 1);
  Json out = Json::array();
  for (const auto& [jahr, qs] : je) {
    out.push_back({{"wert", jahr}, {"name", jahr}});
    for (auto it = qs.rbegin(); it != qs.rend(); ++it) {
      const auto w = jahr + "-Q" + std::to_string(*it);
      out.push_back({{"wert", w}, {"name", zeitraum_text(w)}});
    }
  }
  return out;
}

// Per month: count and EUR gross by direction over processed originals of
// every use, within the period and, where it applies, the boundary.
Json monatsreihe(db::Connection& conn, const std::optional<std::string>& zeitraum, const std::optional<std::string>& ab) {
  // A type with neither direction is in neither set; its documents then count in the number but in
  // no amount.
  std::set<std::string> ein, aus;
  for (const auto& t : typkatalog(conn)) {
    if (t.richtung == "EINNAHME") ein.insert(t.kennung);
    if (t.richtung == "AUSGABE") aus.insert(t.kennung);
  }
  // Dates too short to name a month are left out. An empty currency counts as EUR, and documents
  // in other currencies do not enter even the number.
  std::string sql = "SELECT substr(e.document_date, 1, 7), e.document_type, COUNT(*), "
                    "COALESCE(SUM(e.gross_amount_cents), 0) FROM dok_aktiv d JOIN extractions e ON e.document_id = "
                    "d.id WHERE " + std::string(BASE_FILTER) +
                    " AND length(e.document_date) >= 7 AND COALESCE(NULLIF(e.currency,''),'EUR') = 'EUR'";
  std::vector<db::Wert> params;
  // Text and values of a clause are appended in the same step, which keeps the placeholders in the
  // order of their values.
  for (const auto& [frag, p] : {period_clause(zeitraum), ab_clause(ab)}) {
    if (frag.empty()) continue;
    sql += " AND " + frag;
    params.insert(params.end(), p.begin(), p.end());
  }
  struct M {
    std::int64_t ein = 0, aus = 0, n = 0;
  };
  std::map<std::string, M> je;
  for (const auto& z : conn.query(sql + " GROUP BY 1, 2", params)) {
    auto& m = je[z[0].as_text()];
    m.n += z[2].as_int();
    if (ein.count(z[1].as_text())) m.ein += z[3].as_int();
    if (aus.count(z[1].as_text())) m.aus += z[3].as_int();
  }
  std::vector<std::string> monate;
  // A quarter and a month are both seven characters long, so the letter decides. 2024-Q3 starts at
  // month (3 − 1) * 3 + 1 = 7 and lists 2024-07 to 2024-09, with or without documents.
  if (zeitraum && zeitraum->size() == 7 && (*zeitraum)[5] == 'Q') {
    const int q = (*zeitraum)[6] - '0';
    for (int i = 1; i <= 3; ++i) monate.push_back(zeitraum->substr(0, 4) + "-" + zwei((q - 1) * 3 + i));
  } else if (zeitraum && zeitraum->size() == 4) {
    for (int i = 1; i <= 12; ++i) monate.push_back(*zeitraum + "-" + zwei(i));
  } else if (!je.empty()) {
    // Twelve months ending with the latest one found, so 2024-02 leads back to 2023-03. They are
    // gathered backwards and turned round afterwards. With no month found the list stays empty.
    const auto letzter = je.rbegin()->first;
    int j = std::stoi(letzter.substr(0, 4)), m = std::stoi(letzter.substr(5, 2));
    for (int i = 0; i < 12; ++i) {
      monate.push_back(std::to_string(j) + "-" + zwei(m));
      if (--m == 0) {
        m = 12;
        --j;
      }
    }
    std::reverse(monate.begin(), monate.end());
  }
  Json out = Json::array();
  for (const auto& m : monate) {
    const auto it = je.find(m);
    // Months without documents go out as zeros, so the series has no gaps.
    const M w = it == je.end() ? M{} : it->second;
    out.push_back({{"monat", m}, {"ein", w.ein}, {"aus", w.aus}, {"belege", w.n}});
  }
  return out;
}

Json ausgeschlossen(db::Connection& conn, const Grundsatz& grundsatz) {
  Json out = Json::array();
  for (const auto& z : excluded_documents(conn)) {
    Json gruende = Json::array();
    try {
      for (const auto& g : Json::parse(z["review_reasons"].as_text()))
        if (g.is_string()) gruende.push_back(grundsatz ? grundsatz(g.get<std::string>()) : g.get<std::string>());
    } catch (const std::exception&) {
      // Unreadable reasons do not cost the document its entry; it is listed with none. The reset
      // also drops reasons gathered before a failure in grundsatz.
      gruende = Json::array();
    }
    out.push_back({{"id", z["id"].as_int()},
                   {"datei", z["file_name"].as_text()},
                   {"status", z["status"].as_text()},
                   {"gruende", gruende},
                   {"duplikat_von", z["duplicate_of"].is_null() ? Json(nullptr) : Json(z["duplicate_of"].as_int())}});
  }
  return out;
}

// The chosen business's documents as one condition on the document `d`: the
// other businesses' documents read once, instead of each document's sender
// and paying account looked up again in every query of the report.
std::string eigene_belege_sql(db::Connection& conn, const geschaeft::Auswahl& wahl) {
  if (wahl.leer()) return "1 = 1";
  return geschaeft::nicht_unter_sql("d.id", geschaeft::fremde_belege(conn, wahl));
}

}  // namespace

// The order of the tests matters: a standard report is recognised before its name's period counts,
// then the folder parts month reports from other period reports. The same period is "monat" in a
// month folder and "uebersicht" elsewhere; a name with neither is "datei".
Art art_von(const std::string& name) {
  Art a;
  const auto pos = name.find_last_of('/');
  const auto ordner = fs::path(name).parent_path().filename().string();
  a.zeitraum = zeitraum_aus(name);
  if (const auto* b = bericht_nach_datei(name)) {
    a.schluessel = std::string(b->schluessel);
    // A standard report gets its period from the parameter in daten, so one read from the name
    // must not remain.
    a.zeitraum.reset();
    const auto k = b->schluessel;
    a.art = k == "uebersicht" ? "uebersicht"
            : k == "umsatzsteuer" ? "umsatzsteuer"
            : k == "offene-rechnungen" ? "offen"
                                       : "belege";
  } else if (a.zeitraum && (ordner == MONATSORDNER || ordner == ALTER_MONATSORDNER)) {
    a.art = "monat";
  } else if (a.zeitraum) {
    a.art = "uebersicht";
  } else {
    a.art = "datei";
  }
  (void)pos;
  return a;
}

// A name of kind "datei" returns at once with nothing but its kind. heute_in sets the day that
// decides what is overdue; without it the current day is used.
std::optional<Json> daten(db::Connection& conn, const config::Settings& settings, const std::string& name,
                          const std::optional<std::string>& parameter, const std::optional<std::string>& heute_in,
                          const Grundsatz& grundsatz, const Uebergaben& uebergaben,
                          const geschaeft::Auswahl& wahl) {
  const auto a = art_von(name);
  if (a.art == "datei") return Json{{"art", "datei"}};
  const std::string heute = heute_in ? *heute_in : util::heute_iso();
  static const util::Regex jahr_quartal(R"(^20\d{2}(-Q[1-4])?$)");
  std::optional<std::string> zeitraum = a.zeitraum, ab;
  if (a.schluessel) {
    // Other values, such as 2024-05 or 2024-Q5, are dropped without an error, and the report then
    // covers the whole stock from the boundary on.
    zeitraum = parameter && jahr_quartal.fullmatch(*parameter) ? parameter : std::nullopt;
    ab = erfassung::grenze(conn, settings);
  }
  const bool ust = profil::ust_rechnen(settings);
  Json out{{"art", a.art},
           {"schluessel", a.schluessel ? Json(*a.schluessel) : Json(nullptr)},
           {"zeitraum", zeitraum ? Json(*zeitraum) : Json(nullptr)},
           {"zeitraeume", a.schluessel && a.art != "offen" ? zeitraeume(conn, ab) : Json::array()},
           {"ust_rechnen", ust},
           {"kleinunternehmer", settings.profil.steuerstatus() == "kleinunternehmer"},
           {"waehrungen", currencies(conn, zeitraum, ab)}};
  if (a.art == "uebersicht" || a.art == "monat") {
    const auto summen = totals_by_type(conn, zeitraum, "EUR", ab);
    const auto kat = kategorien(conn, summen);
    out["summen"] = summen_von(kat);
    if (a.art == "uebersicht") out["kategorien"] = kat;
    out["ust"] = ust_von(conn, summen, ust);
    if (a.art == "uebersicht") {
      out["monate"] = monatsreihe(conn, zeitraum, ab);
      out["ausgeschlossen"] = ausgeschlossen(conn, grundsatz);
    } else {
      Json gruppen = Json::array();
      // Two passes over the catalogue put the income groups before the expense groups and drop
      // types with neither direction.
      for (const char* richtung : {"EINNAHME", "AUSGABE"})
        for (const auto& t : typkatalog(conn)) {
          if (t.richtung != richtung) continue;
          const auto rows = documents_of_type(conn, t.kennung, zeitraum);
          if (rows.empty()) continue;
          Json belege = Json::array();
          for (const auto& z : rows) belege.push_back(beleg(z, t.richtung == "EINNAHME" ? "customer" : "supplier", heute));
          gruppen.push_back({{"typ", t.kennung},
                             {"name", i18n::gettext(t.name)},
                             {"richtung", t.richtung == "EINNAHME" ? "ein" : "aus"},
                             {"belege", belege}});
        }
      out["gruppen"] = gruppen;
      const auto u = zeitraum ? uebergaben.find(*zeitraum) : uebergaben.end();
      out["uebergeben"] = u == uebergaben.end() ? Json(nullptr) : u->second;
      std::vector<std::string> monate;
      std::error_code ec;
      static const util::Regex form(R"(^20..-..\.md$)");
      const auto ordner = settings.reports_dir() / std::string(MONATSORDNER);
      if (fs::is_directory(ordner, ec))
        for (const auto& e : fs::directory_iterator(ordner, ec))
          if (form.fullmatch(e.path().filename().string())) monate.push_back(e.path().filename().string());
      std::sort(monate.begin(), monate.end());
      const auto ich = *zeitraum + ".md";
      Json vorher = nullptr, nachher = nullptr;
      // The names are sorted, so the last smaller one is the month before and the first larger one
      // the month after, across gaps: with 2024-03, 2024-04 and 2024-07 on disk, 2024-05 gets
      // 2024-04 and 2024-07.
      for (const auto& m : monate) {
        if (m < ich) vorher = "monate/" + m;
        if (m > ich && nachher.is_null()) nachher = "monate/" + m;
      }
      out["vorher"] = vorher;
      out["nachher"] = nachher;
    }
  } else if (a.art == "belege") {
    const std::string typ = *a.schluessel == "eingangsrechnungen" ? "INCOMING_INVOICE" : "OUTGOING_INVOICE";
    const bool ein = typ == "OUTGOING_INVOICE";
    auto rows = documents_of_type(conn, typ, zeitraum, ab);
    // Newest date first, undated documents last, and the higher id first within a date, so the
    // order is fully determined.
    std::stable_sort(rows.begin(), rows.end(), [](const db::Zeile& x, const db::Zeile& y) {
      const auto dx = x["document_date"].as_text(), dy = y["document_date"].as_text();
      if (dx.empty() != dy.empty()) return dy.empty();
      if (dx != dy) return dx > dy;
      return x["id"].as_int() > y["id"].as_int();
    });
    Json belege = Json::array();
    const auto bezahlt = bezahlt_am(conn, settings, rows);
    for (const auto& z : rows) {
      auto b = beleg(z, ein ? "customer" : "supplier", heute);
      // An entry from bezahlt_am takes precedence over the document's own payment date. The
      // overdue mark, which beleg worked out from that field alone, has to go with it.
      if (auto am = bezahlt.find(z["id"].as_int()); am != bezahlt.end()) {
        b["bezahlt"] = am->second;
        b["ueberfaellig"] = false;
      }
      belege.push_back(std::move(b));
    }
    out["typ"] = typ;
    out["richtung"] = ein ? "ein" : "aus";
    out["belege"] = belege;
  } else if (a.art == "umsatzsteuer") {
    Json zeilen = Json::array(), quartale = Json::array();
    // One condition for the lines, the quarters and the return, so they count the same documents.
    const auto bed = eigene_belege_sql(conn, wahl);
    if (!wahl.leer()) {
      out["profil"] = geschaeft::wahl_json(settings, wahl);
      out["ust_rechnen"] = wahl.ust;
      out["kleinunternehmer"] = !wahl.ust;
    }
    // Without VAT the tax keys go out empty, the umsatz_19 figure of one year is added and the
    // branch ends here, so the result has no "abrechnung".
    if (!(wahl.leer() ? ust : wahl.ust)) {
      out["zeilen"] = zeilen;
      out["ust"] = nullptr;
      out["quartale"] = quartale;
      const int jahr = umsatz_19_jahr(conn, zeitraum, ab);
      out["umsatz_19"] = {{"jahr", jahr}, {"cents", umsatz_19(conn, settings, wahl, jahr)}};
      return out;
    }
    std::map<std::string, std::string> richtung, namen;
    for (const auto& t : typkatalog(conn)) {
      richtung[t.kennung] = t.richtung == "EINNAHME" ? "ein" : "aus";
      namen[t.kennung] = i18n::gettext(t.name);
    }
    const auto saetze = vat_by_rate(conn, zeitraum, ab, bed);
    for (const auto& z : saetze) {
      if (z["currency"].as_text() != "EUR") continue;
      const auto typ = z["document_type"].as_text();
      zeilen.push_back({{"typ", typ},
                        {"name", namen.count(typ) ? namen[typ] : typ},
                        {"richtung", richtung.count(typ) ? richtung[typ] : "aus"},
                        {"satz", z["vat_rate"].as_text()},
                        {"fall", z["fall"].as_text()},
                        {"anzahl", z["n"].as_int()},
                        {"netto", z["net_cents"].as_int()},
                        {"ust", z["vat_cents"].as_int()}});
    }
    // The quarters belong to one year: that of the period, even when the period is a single
    // quarter, else the newest year with documents. With neither, the list stays empty.
    std::optional<std::string> jahr;
    if (zeitraum) jahr = zeitraum->substr(0, 4);
    else if (const auto zr = zeitraeume(conn, ab); !zr.empty()) jahr = zr[0]["wert"].get<std::string>();
    // Period and quarters alike from the return's computation, § 13b and
    // § 17 included, so that every Zahllast shown is the same figure.
    if (jahr)
      for (int q = 1; q <= 4; ++q) {
        const auto w = *jahr + "-Q" + std::to_string(q);
        Json e = abrechnung_json(ust_abrechnung(conn, vat_by_rate(conn, w, ab, bed), "EUR", w, ab, true, bed));
        e["zeitraum"] = w;
        e["leer"] = totals_by_type(conn, w, "EUR", ab, bed).empty();
        quartale.push_back(e);
      }
    out["zeilen"] = zeilen;
    out["abrechnung"] = abrechnung_json(ust_abrechnung(conn, saetze, "EUR", zeitraum, ab, true, bed));
    out["ust"] = out["abrechnung"];
    out["quartale"] = quartale;
  } else if (a.art == "offen") {
    Json belege = Json::array();
    for (const auto& r : unpaid_invoices(conn, settings, ab, heute)) {
      const bool ausgang = r.document_type == "OUTGOING_INVOICE";
      std::string partei = ausgang ? r.customer : r.supplier;
      if (partei.empty()) partei = ausgang ? r.supplier : r.customer;
      // Days past the due date: due 2024-05-01 gives 10 on 2024-05-11, and a date still ahead
      // gives a negative number. Null when the text does not begin with a date.
      Json tage = nullptr;
      if (iso_tag(r.payment_due_date)) tage = tage_zwischen(r.payment_due_date.substr(0, 10), heute);
      belege.push_back({{"id", r.id},
                        {"datei", r.file_name},
                        {"typ", r.document_type},
                        {"richtung", ausgang ? "ein" : "aus"},
                        {"datum", r.document_date.empty() ? Json(nullptr) : Json(r.document_date)},
                        {"nummer", r.invoice_number},
                        {"partei", partei},
                        {"brutto", r.gross_amount_cents ? Json(*r.gross_amount_cents) : Json(nullptr)},
                        {"offen", r.offen_cents ? Json(*r.offen_cents) : Json(nullptr)},
                        {"waehrung", r.currency},
                        {"faellig", r.payment_due_date.empty() ? Json(nullptr) : Json(r.payment_due_date)},
                        {"tage", tage}});
    }
    out["belege"] = belege;
  }
  return out;
}

}  // namespace fendrel::berichtsdaten
