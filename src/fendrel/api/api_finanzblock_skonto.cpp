// The discount actions of a document's finance block and the confirmation of
// a changed bank connection. Every route answers the whole document view; the
// discount service decides, this file reads the body and words the outcome.
#include <charconv>

#include "fendrel/core/i18n.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/bankwechsel.hpp"
#include "fendrel/finance/skonto_zahlung.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/intake/zahlungsfolgen.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_beleg.hpp"
#include "fendrel/api/api_finanzblock.hpp"
#include "fendrel/intake/pruefstand.hpp"

namespace fendrel::api {

using util::Decimal;
using util::Json;

namespace {

// A whole number from a JSON number or its digits; nothing when unreadable.
std::optional<std::int64_t> ganz(const Json& w, const char* k) {
  // A missing key gives nothing here; JSON null, booleans and objects pass this line but match
  // none of the type tests below and give nothing as well.
  if (!w.contains(k)) return std::nullopt;
  const auto& v = w[k];
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // The cast cuts the fraction instead of rounding, so 14.9 becomes 14.
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  if (!v.is_string()) return std::nullopt;
  const auto t = util::strip(v.get<std::string>());
  std::int64_t n = 0;
  auto [ende, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The digits must fill the whole text: "14" reads as 14, while "14 Tage" stops at the blank and
  // is refused. A number too large for 64 bits sets ec and is refused too. The strip above is
  // needed because from_chars does not skip leading blanks.
  if (t.empty() || ec != std::errc() || ende != t.data() + t.size()) return std::nullopt;
  return n;
}

// A blank field ends as nothing before the parser is asked, so vereinbaren can treat it as a date
// that was not given.
std::optional<skonto::Datum> datum(const Json& w, const char* k) {
  const auto t = util::strip(text(w, k));
  if (t.empty()) return std::nullopt;
  return normalize::parse_date_string(t);
}

std::optional<std::string> iso(const std::optional<skonto::Datum>& d) {
  if (!d) return std::nullopt;
  return models::iso_date(*d);
}

std::optional<Decimal> betrag(const Json& w, const char* k) {
  const auto t = util::strip(text(w, k));
  if (t.empty()) return std::nullopt;
  return normalize::parse_amount(t);
}

// The rate and the deadline are checked before the vorgang starts, so a refusal here leaves the
// old agreement untouched. Afterwards the rest of the body is turned into a condition and its
// origin, and the writes follow together.
std::string vereinbaren(Api::Sitzung& s, std::int64_t id, const Json& w) {
  const auto satz = betrag(w, "satz");
  // Zero is excluded and 20 is included: 20 passes, 20.01 is refused. A missing rate gets the same
  // sentence, and testing for it first keeps the comparisons from reading an empty optional.
  if (!satz || *satz <= Decimal(0) || *satz > Decimal(20))
    throw BelegFehler(i18n::gettext("Der Skontosatz muss über 0 und höchstens 20 Prozent sein."));
  auto tage = ganz(w, "frist_tage");
  const auto bis = datum(w, "frist_datum");
  if (!tage && !bis) throw BelegFehler(i18n::gettext("Die Skontofrist fehlt: Tage oder ein Datum."));
  // A date beats a number of days, so the stored condition carries one kind of deadline. With 14
  // days and a date both sent, the 14 is dropped.
  if (bis) tage.reset();
  const auto bezug_roh = text(w, "bezug");
  // An unknown reference is not refused but dropped, and the agreement is then stored without one
  // of its own.
  const std::optional<std::string> bezug =
      skonto::ist_bezug(bezug_roh) ? std::optional<std::string>(bezug_roh) : std::nullopt;
  const skonto::Bedingung b{*satz, tage, iso(bis), ganz(w, "zahlungsziel_tage")};
  // The origin "hand" keeps this apart from terms read out of the document; angaben words any
  // source other than "text" as entered by hand.
  const skonto::Herkunft h{"hand", bezug, iso(datum(w, "eingang")), iso(datum(w, "leistung"))};
  const bool merken = flagge(w, "lieferant_merken");
  // The writes go through the connection c that vorgang hands in, so that they belong to the same
  // operation. A new step belongs inside this lambda, not after it.
  zahlungen::vorgang(s.conn, {{id}, {}}, [&](db::Connection& c) {
    skonto::speichere(c, id, b, h);
    if (merken) {
      // The rule can be remembered only under a supplier's name, so without an extraction or with
      // a blank name this step is skipped silently and the agreement is still stored.
      auto ex = db::get_extraction(c, id);
      if (ex && ex->supplier && !util::strip(*ex->supplier).empty())
        skonto::lieferant_bezug_merken(c, *ex->supplier, bezug.value_or(""));
    }
    skonto::protokollieren(c, id, "Vereinbarung von Hand festgehalten.");
    // This gets the document's id but not the new condition, so it has to come after speichere.
    skonto::frist_synchronisieren(c, id, s.settings);
  });
  return i18n::gettext("Vereinbarung gespeichert.");
}

std::string zahlung(Api::Sitzung& s, std::int64_t id, const Json& w) {
  skonto::Erfassung e;
  // Without a date the payment counts as made today. The empty Datum is the last resort, should
  // today's own text not parse.
  e.am = datum(w, "am").value_or(models::parse_iso_date(util::heute_iso()).value_or(skonto::Datum{}));
  const auto art = util::strip(text(w, "art"));
  // A payment counts as made with the discount when nothing was chosen or "mit" was sent; any
  // other word means without.
  e.mit_skonto = art.empty() || art == "mit";
  e.betrag = betrag(w, "betrag");
  e.grund = text(w, "grund");
  // Unlike vereinbaren this opens no vorgang of its own but hands the session's connection
  // straight to the service.
  skonto::zahlung_erfassen(s.conn, id, s.settings, zahlungsfolgen::standard(), e);
  return i18n::gettext("Zahlung erfasst.");
}

}  // namespace

namespace {

std::string fmt(const char* text, const Json& werte) { return i18n::formatieren(i18n::gettext(text), werte); }

// The plural is chosen by the magnitude, because ngettext takes an unsigned count and a negative
// number would turn into a huge one. The text still shows the sign: -1 picks the form for 1 and
// prints -1.
std::string nfmt(const char* ein, const char* mehr, std::int64_t n) {
  return i18n::formatieren(i18n::ngettext(ein, mehr, static_cast<unsigned long>(n < 0 ? -n : n)), Json{{"n", n}});
}

// Null or any other non-string gives empty text, so callers may pass optional date fields without
// testing them first.
std::string tagtext(const Json& iso) {
  if (!iso.is_string()) return "";
  return zahlungen::datumtext(models::parse_iso_date(iso.get<std::string>()));
}

// Cents become a decimal amount before wording, 1234 being 12.34; a null amount gives empty text.
std::string geld(const Json& cents, const std::string& waehrung) {
  if (!cents.is_number()) return "";
  return zahlungen::geldtext(Decimal::from_cents(cents.get<std::int64_t>()), waehrung);
}

// Only the name goes through the catalogue; kennung stays the raw key, independent of the
// language.
Json bezuege() {
  Json b = Json::array();
  for (const auto& [k, name] : skonto::BEZUEGE) b.push_back(Json{{"kennung", k}, {"name", i18n::gettext(name)}});
  return b;
}

// Picks headline and colour from the status and writes both into l. The branches are tried in
// order, and art keeps "achtung" unless a branch sets it.
void kopf(Json& l, const std::string& w) {
  const auto status = l["status"].get<std::string>();
  const Json& e = l["ergebnis"];
  std::string k, art = "achtung";
  // Expiry must be tested before the next branch, which would otherwise announce a lapsed discount
  // as still possible.
  if (status == "offen" && l["verfallen"].get<bool>()) {
    k = fmt("Skontofrist verstrichen am %(datum)s", {{"datum", tagtext(l["frist"]["ende"])}});
    art = "schlecht";
  } else if (status == "offen" && !e.is_null()) {
    k = fmt("%(satz)s %% Skonto möglich: %(betrag)s", {{"satz", l["satz"]}, {"betrag", geld(e["skonto"], w)}});
    art = l["warnen"].get<bool>() ? "achtung" : "neutral";
  } else if (status == "gezogen") {
    k = fmt("Skonto gezogen: %(betrag)s am %(datum)s",
            {{"betrag", geld(l["skonto_gezogen"], w)}, {"datum", tagtext(l["gezahlt_am"])}});
    art = "gut";
  } else if (status == "verzichtet") {
    k = fmt("Ohne Skonto bezahlt am %(datum)s", {{"datum", tagtext(l["gezahlt_am"])}});
    art = "neutral";
  } else if (status == "unberechtigt") {
    k = fmt("Kunde hat %(betrag)s Skonto unberechtigt abgezogen", {{"betrag", geld(l["skonto_gezogen"], w)}});
    art = "schlecht";
  } else if (status == "rueckbelastet") {
    k = fmt("Rückbelastung: %(betrag)s nachgefordert", {{"betrag", geld(l["skonto_gezogen"], w)}});
    art = "gut";
  } else {
    // Reached by an open discount without computed amounts as well as by a status not named above.
    k = i18n::gettext("Skonto ohne Beträge");
  }
  l["kopf"] = k;
  l["kopf_art"] = art;
}

// Builds the rows in the order in which they are added. Parts that may be null are tested first,
// so an agreement without deadline or amounts still gets its first row.
Json angaben(const Json& l, const std::string& w) {
  Json a = Json::array();
  auto angabe = [&](const std::string& name, const std::string& wert, const std::string& zusatz) {
    a.push_back(Json{{"name", name}, {"wert", wert}, {"zusatz", zusatz}});
  };
  std::string v = l["satz"].get<std::string>() + " %";
  // Days are preferred, then the fixed date; with neither the rate stands alone. Rate 2, 14 days
  // and a target of 30 give "2 % · 14 Tage · Ziel 30 Tage".
  if (l["frist_tage"].is_number())
    v += " · " + nfmt("%(n)s Tag", "%(n)s Tage", l["frist_tage"].get<std::int64_t>());
  else if (l["frist_datum"].is_string())
    v += " · " + fmt("bis %(datum)s", {{"datum", tagtext(l["frist_datum"])}});
  if (l["zahlungsziel_tage"].is_number())
    v += " · " + nfmt("Ziel %(n)s Tag", "Ziel %(n)s Tage", l["zahlungsziel_tage"].get<std::int64_t>());
  angabe(i18n::gettext("Vereinbarung"), v,
         l["quelle"] == "text" ? i18n::gettext("aus dem Belegtext") : i18n::gettext("von Hand"));
  const Json& f = l["frist"];
  if (!f.is_null()) {
    const auto q = l["bezug_quelle"].get<std::string>();
    angabe(i18n::gettext("Frist zählt ab"),
           i18n::gettext(l["bezug_name"].get<std::string>()) + " " + tagtext(f["bezugsdatum"]),
           q == "lieferant" ? i18n::gettext("Regel für diesen Lieferanten")
           : q == "beleg"   ? i18n::gettext("an diesem Beleg festgelegt")
                            : i18n::gettext("Vorgabe"));
    // An empty reason means the end was not moved. Otherwise the row adds the reason and
    // eingang_bis, the date that applied before the shift.
    const auto grund = f["verschoben"].get<std::string>();
    angabe(i18n::gettext("Beim Empfänger bis"), tagtext(f["ende"]),
           grund.empty() ? ""
                         : i18n::gettext(grund) + ", " + fmt("davor: %(datum)s", {{"datum", tagtext(f["eingang_bis"])}}));
    angabe(i18n::gettext("Überweisen bis"), tagtext(f["ueberweisen_bis"]),
           nfmt("%(n)s Bankarbeitstag Vorlauf", "%(n)s Bankarbeitstage Vorlauf", f["vorlauf"].get<std::int64_t>()));
    if (f["zahlungsziel"].is_string()) angabe(i18n::gettext("Zahlungsziel ohne Abzug"), tagtext(f["zahlungsziel"]), "");
  }
  if (l["jahreszins"].is_string())
    angabe(i18n::gettext("Effektiver Jahreszins"), l["jahreszins"].get<std::string>() + " %",
           i18n::gettext("so viel kostet der Verzicht aufs Skonto"));
  const Json& e = l["ergebnis"];
  if (!e.is_null()) {
    angabe(i18n::gettext("Zahlbetrag"), geld(e["zahlbetrag"], w),
           fmt("Rechnung %(brutto)s, Skonto %(skonto)s", {{"brutto", geld(e["brutto"], w)}, {"skonto", geld(e["skonto"], w)}}));
    if (e["nicht_skontofaehig"].get<std::int64_t>() != 0)
      angabe(i18n::gettext("Nicht skontofähig"), geld(e["nicht_skontofaehig"], w), "");
  }
  return a;
}

// Null means there is no countdown to show: the discount is settled, has no deadline or has
// lapsed.
Json restfrist(const Json& l) {
  if (l["status"] != "offen" || l["frist"].is_null() || l["verfallen"].get<bool>()) return nullptr;
  const auto n = l["frist"]["resttage"].get<std::int64_t>();
  // Lapsed discounts have already returned above, so a negative count here means that the day for
  // a timely transfer is over although the discount is not marked as expired.
  if (n < 0) return Json{{"text", i18n::gettext("zu spät für sicheren Eingang")}, {"art", "schlecht"}};
  if (n == 0) return Json{{"text", i18n::gettext("heute")}, {"art", "achtung"}};
  return Json{{"text", nfmt("noch %(n)s Tag", "noch %(n)s Tage", n)},
              {"art", l["warnen"].get<bool>() ? "achtung" : "neutral"}};
}

}  // namespace

namespace api_finanzblock {

// Four outcomes leave here, from no invoice at all to a full view. Each carries moeglich, lage,
// hinweis and bezuege; saetze comes only with the full view.
Json skonto(db::Connection& conn, const config::Settings& settings, std::int64_t id) {
  auto ex = db::get_extraction(conn, id);
  // A document without extraction gets an empty type and leaves with the next test, which is why
  // ex may be dereferenced further down.
  const std::string typ = ex ? std::string(ex->document_type.value()) : "";
  if (typ != "INCOMING_INVOICE" && typ != "OUTGOING_INVOICE")
    return Json{{"moeglich", false},
                {"lage", nullptr},
                {"hinweis", i18n::gettext("Skonto gibt es nur bei Rechnungen.")},
                {"bezuege", Json::array()}};
  Json l = skonto::anzeige(conn, id, settings);
  if (l.is_null())
    return Json{{"moeglich", true},
                {"lage", nullptr},
                {"hinweis", i18n::gettext("Keine Skontovereinbarung im Belegtext erkannt.")},
                {"bezuege", bezuege()}};
  const std::string w = ex->currency.empty() ? "EUR" : ex->currency;
  l["waehrung"] = w;
  // "keine" is a decision made by hand, unlike the null above, where no agreement exists. It must
  // return before kopf, whose last branch would title it "Skonto ohne Beträge".
  if (l["status"] == "keine") {
    l["kopf"] = "";
    l["kopf_art"] = "neutral";
    return Json{{"moeglich", true},
                {"lage", l},
                {"hinweis", i18n::gettext("Kein Skonto vereinbart, von Hand festgelegt.")},
                {"bezuege", bezuege()}};
  }
  kopf(l, w);
  l["angaben"] = angaben(l, w);
  l["restfrist"] = restfrist(l);
  l["ust_spalte"] = l["richtung"] == "erhalten" ? i18n::gettext("Vorsteuer-Korrektur") : i18n::gettext("USt-Korrektur");
  const auto status = l["status"].get<std::string>();
  Json saetze = Json::object();
  if (status == "unberechtigt" && !l["frist"].is_null())
    saetze["rueckbelastung"] =
        fmt("Die Frist war der %(datum)s. Nachfordern heißt: der Abzug wird dem Kunden erneut in Rechnung gestellt, "
            "der Beleg ist wieder offen.",
            {{"datum", tagtext(l["frist"]["ende"])}});
  // The refund is worked out for a sample credit note of 100,00 €, so it is worded in EUR whatever
  // the invoice's currency w is.
  if ((status == "gezogen" || status == "unberechtigt" || status == "rueckbelastet") && l["gutschrift"].is_number())
    saetze["gutschrift"] =
        fmt("Eine Gutschrift zu dieser Rechnung ist um %(satz)s %% zu kürzen: für 100,00 € Gutschrift werden "
            "%(erstattung)s erstattet.",
            {{"satz", l["satz"]}, {"erstattung", geld(l["gutschrift"], "EUR")}});
  saetze["zahlung"] = i18n::gettext(
      "Ein Betrag unter dem Zahlbetrag ist eine Teilzahlung; das Skonto gilt dann anteilig. Das Programm zahlt "
      "nichts, es rechnet und merkt sich, was war.");
  return Json{{"moeglich", true},
              {"lage", l},
              {"hinweis", l["pruefen"].is_string() ? l["pruefen"].get<std::string>() : std::string()},
              {"saetze", saetze},
              {"bezuege", bezuege()}};
}

}  // namespace api_finanzblock

void skonto_routen(Api& api) {
  api.post("/belege/{doc_id}/bankverbindung-geprueft", [&api](Request& req) {
    const auto id = ganzzahl(req, "doc_id");
    auto s = api.belege_conn();
    // This route does not go through mit_meldung, so it has to check for the document itself
    // before confirming anything.
    if (!db::get_document(s.conn, id)) throw NichtGefunden();
    bankwechsel::bestaetigen(s.conn, id, pruefstand::entscheiden);
    return Response::json(beleg_lesen(s.conn, s.settings, id));
  });

  api.post("/belege/{doc_id}/skonto", [&api](Request& req) { return mit_meldung(api, req, vereinbaren); });

  // One route serves the named actions; an empty return means the action has no sentence of its
  // own. The inner lambda holds aktion by reference and must therefore run before this handler
  // returns.
  api.post("/belege/{doc_id}/skonto/{aktion}", [&api](Request& req) {
    const auto aktion = req.path_param("aktion");
    return mit_meldung(api, req, [&](Api::Sitzung& s, std::int64_t id, const Json& w) -> std::string {
      if (aktion == "keine") {
        zahlungen::vorgang(s.conn, {{id}, {}}, [&](db::Connection& c) { skonto::keine_vereinbarung(c, id); });
        return "";
      }
      if (aktion == "position") {
        // A missing or unreadable position is passed on as 0.
        const auto pos = ganz(w, "position").value_or(0);
        const bool faehig = flagge(w, "skontofaehig");
        zahlungen::vorgang(s.conn, {{id}, {}}, [&](db::Connection& c) {
          skonto::position_setzen(c, id, pos, faehig);
          // Runs in the same vorgang, after the position is stored, so that the deadline is
          // brought in line with the new state.
          skonto::frist_synchronisieren(c, id, s.settings);
        });
        return "";
      }
      // This is the local function that records a payment, not api_finanzblock::zahlung, which
      // reads the payment block.
      if (aktion == "zahlung") return zahlung(s, id, w);
      if (aktion == "zuruecksetzen") {
        skonto::zuruecksetzen(s.conn, id, s.settings);
        return "";
      }
      if (aktion == "rueckbelastung") {
        skonto::rueckbelasten(s.conn, id, s.settings, zahlungsfolgen::standard());
        return "";
      }
      // Reached when no name above matched; the unknown name is quoted back in the refusal.
      throw BelegFehler(
          i18n::formatieren(i18n::gettext("Diese Aktion gibt es nicht: %(name)s"), Json{{"name", aktion}}));
    });
  });
}

}  // namespace fendrel::api
