/*
 * Answers the payment part of a document's page: whether a bank booking backs the document, what
 * is still owed on it, and the actions that change either. `kontocheck` and `zahlung` build JSON
 * from the database for the page. The routes that change a document's payment run through
 * `mit_meldung`, which checks the document, runs the route's lambda, refreshes the sidecar and
 * sends back the newly read document with a message. Refusals are thrown as `BelegFehler` with a
 * translated sentence. The base rate routes stand apart: they work on no document and answer with
 * the whole rate list.
 */
#include "fendrel/api/api_finanzblock.hpp"

#include <algorithm>
#include <charconv>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/zahlformat.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "fendrel/finance/kasse.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/finance/skonto_zahlung.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/finance/zahlungslauf.hpp"
#include "fendrel/handover/emails.hpp"
#include "fendrel/intake/zahlungsfolgen.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/shell/verdrahtung.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_beleg.hpp"

namespace fendrel::api {

using util::Decimal;
using util::Json;
namespace z = zahlungen;

namespace {

// Compared in SQL with the stored `note`, so it has to match the text in the database byte for
// byte. A changed wording here would make automatically set payment dates count as entered by
// hand.
const std::string_view AUTO_PAID_NOTE = "automatisch beim Status „Bezahlt“ gesetzt";

// Translates the template first and fills the placeholders afterwards, so the catalogue key is the
// text with its `%(name)s` marks. A literal percent sign in a template is written `%%`.
std::string f(const char* text, const Json& werte) { return i18n::formatieren(i18n::gettext(text), werte); }

// The payment date a person entered as a correction, or null. Empty corrections and those carrying
// the automatic note do not count.
Json von_hand_bezahlt(db::Connection& conn, std::int64_t id) {
  // `note IS NULL` needs its own arm: in SQL `NULL <> ?` is not true, so a correction without a
  // note would otherwise drop out.
  auto w = conn.scalar("SELECT corrected_value FROM corrections WHERE document_id = ? AND scope = 'extraction' AND "
                       "field_name = 'payment_date' AND COALESCE(corrected_value, '') <> '' AND (note IS NULL OR "
                       "note <> ?)",
                       {id, std::string(AUTO_PAID_NOTE)});
  return w.is_null() ? Json(nullptr) : Json(w.as_text());
}

// A surcharge without trailing zeros and with a decimal comma ("9", "5,5").
std::string punkte_text(double v) {
  // `to_chars` without a precision writes the shortest text that reads back as the same double,
  // 9.0 as "9" and 5.5 as "5.5". That form fits well within 32 characters, so the error code is
  // not looked at.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return i18n::zahl_in_sprache(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// Picks the singular or plural template for `n` and fills in the number. `n` must not be negative
// because it is cast to unsigned; `zahlung` negates the days before the due date for this reason.
std::string tage_text(std::pair<std::string_view, std::string_view> formen, std::int64_t n) {
  return i18n::formatieren(i18n::ngettext(formen.first, formen.second, static_cast<unsigned long>(n)),
                           Json{{"n", n}});
}

// Marks `zaehlt_als` on every offered booking with one query: the EÜR line
// under which an outgoing booking without document already counts as an
// expense while part of it is still unassigned.
void zaehlt_als_markieren(db::Connection& conn, const std::vector<Json*>& buchungen) {
  // Sets the key on all entries before the early return, so the page finds `zaehlt_als` even when
  // there is nothing to look up.
  for (auto* b : buchungen) (*b)["zaehlt_als"] = nullptr;
  if (buchungen.empty() || !conn.table_exists("buchung_einordnung")) return;
  // Builds one placeholder per booking, "?, ?, ?" for three, so the ids are bound as values and
  // not written into the SQL.
  std::vector<db::Wert> ids;
  std::string platz;
  for (const auto* b : buchungen) {
    ids.emplace_back((*b)["buchung_id"].get<std::int64_t>());
    platz += platz.empty() ? "?" : ", ?";
  }
  // Keyed by booking id because the same booking can be offered twice, for example in two
  // combinations; the loop at the end then marks both places.
  std::map<std::int64_t, std::string> posten;
  // `substr(..., 8)` cuts off the seven characters of "posten:", leaving the key that
  // `euerposten::name` turns into a label. The sum test keeps bookings with an unassigned rest: at
  // -10000 cents, shares of 4000 leave the booking marked, shares of 10000 do not.
  for (const auto& z : conn.query(
           "SELECT b.id, substr(be.einordnung, 8) FROM buchungen b JOIN buchung_einordnung be ON be.buchung_id = b.id "
           "WHERE b.id IN (" + platz + ") AND be.einordnung LIKE 'posten:%' AND b.document_id IS NULL AND "
           "b.betrag_cents < 0 AND abs(b.betrag_cents) > COALESCE((SELECT SUM(abs(a.betrag_cents)) FROM "
           "zahlungsanteile a WHERE a.buchung_id = b.id), 0)",
           ids))
    posten[z[0].as_int()] = euerposten::name(z[1].as_text());
  for (auto* b : buchungen)
    if (auto it = posten.find((*b)["buchung_id"].get<std::int64_t>()); it != posten.end()) (*b)["zaehlt_als"] = it->second;
}

// The JSON form of one booking hit. `mit_grund` is off for the parts of a combination, where the
// reason belongs to the combination as a whole. `zaehlt_als` starts as null and is filled by
// `zaehlt_als_markieren`.
Json treffer_json(const kontoauszug::Treffer& t, bool mit_grund) {
  Json j{{"buchung_id", t.buchung_id}, {"betrag", t.betrag_cents},  {"waehrung", t.waehrung},
         {"datum", t.buchungsdatum},   {"konto", t.konto},          {"gegenpartei", t.gegenpartei.value_or("")}};
  if (mit_grund) j["grund"] = t.grund;
  j["zaehlt_als"] = nullptr;
  return j;
}

// "03/2026" of "2026-03".
std::string monatstext(const std::string& monat) { return monat.substr(5, 2) + "/" + monat.substr(0, 4); }

// The first month verified company statements leave open from the document
// date on, and how many documents of that month wait for it.
Json luecke(db::Connection& conn, const std::string& datum) {
  // Starts at the document date and moves to the day after the covered stretch. With a document of
  // 2026-03-10 covered until 2026-03-31, the first open day is 2026-04-01 and the reported month
  // 2026-04. Without coverage the document's own month is reported.
  std::string erster = datum;
  if (auto bis = kontoauszug::abgedeckt_bis(conn, datum))
    if (auto t = z::iso_tag(*bis)) erster = z::iso(z::plus_tage(*t, 1));
  // Relies on ISO dates: the first seven characters are year and month, the form `monatstext` cuts
  // apart by position.
  const std::string monat = erster.substr(0, 7);
  const auto wartende = db::belege_im_monat(conn, monat);
  std::string satz = f("Für %(monat)s fehlt ein geprüfter Firmenauszug.", {{"monat", monatstext(monat)}});
  if (wartende > 1)
    satz += " " + i18n::formatieren(i18n::ngettext("%(n)s Beleg aus diesem Monat wartet darauf.",
                                                   "%(n)s Belege aus diesem Monat warten darauf.",
                                                   static_cast<unsigned long>(wartende)),
                                    Json{{"n", wartende}});
  return Json{{"monat", monat}, {"wartende", wartende}, {"satz", satz}};
}

}  // namespace

namespace api_finanzblock {

// Combines the stored link, the verdict of `kontoauszug::kontocheck` and a search for fitting
// bookings into one state for the page. Hits and combinations are searched only while no booking
// is linked to the document. It reads and proposes; linking happens in the routes.
Json kontocheck(db::Connection& conn, const config::Settings&, std::int64_t id) {
  const auto schritte = verdrahtung::auszugsschritte();
  auto verknuepft = conn.scalar("SELECT id FROM buchungen WHERE document_id = ? ORDER BY id LIMIT 1", {id});
  auto [lage, grund] = kontoauszug::kontocheck(conn, id);
  Json treffer = Json::array();
  Json kombinationen = Json::array();
  if (verknuepft.is_null()) {
    // Compared without sign, since money going out is negative in the bookings. Without a gross
    // amount no hit can be exact, so combinations are searched as well.
    const auto brutto =
        conn.scalar("SELECT abs(gross_amount_cents) FROM extractions WHERE document_id = ?", {id}).opt_int();
    bool exakt = false;
    for (const auto& t : kontoauszug::finde_buchungen(conn, id, 5, schritte)) {
      // One hit with exactly the gross amount is enough to skip the combinations. For 11900 cents
      // a booking of -11900 ends the search, while one of -12500 is listed and combinations are
      // still tried.
      exakt = exakt || (brutto && std::llabs(t.betrag_cents) == *brutto);
      treffer.push_back(treffer_json(t, true));
    }
    if (!exakt)
      for (const auto& k : kontoauszug::finde_kombinationen(conn, id, kontoauszug::KOMBINATION_HOECHSTENS, schritte)) {
        Json buchungen = Json::array();
        for (const auto& t : k.buchungen) buchungen.push_back(treffer_json(t, false));
        kombinationen.push_back(Json{{"konto", k.konto}, {"grund", k.grund}, {"buchungen", buchungen}});
      }
  }
  // Hits lift only the two states that mean "nothing found" to "moeglich"; a verdict such as paid
  // privately stays as it is. This has to run before the gap is worked out, because a possible
  // payment should no longer be reported as a missing statement.
  if (verknuepft.is_null() && (!treffer.empty() || !kombinationen.empty()) &&
      (lage == kontoauszug::KEIN_AUSZUG || lage == kontoauszug::NICHT_GEFUNDEN)) {
    lage = "moeglich";
    grund = i18n::gettext("Im Auszug steht eine passende Zahlung. Bitte unten bestätigen.");
  }
  Json luecke_j = nullptr;
  // The gap is named only if the state is still "no statement" and the document date can be read;
  // otherwise `luecke` stays null.
  if (lage == kontoauszug::KEIN_AUSZUG)
    if (auto datum = conn.scalar("SELECT document_date FROM extractions WHERE document_id = ?", {id}).opt_text();
        datum && z::iso_tag(*datum))
      luecke_j = luecke(conn, datum->substr(0, 10));
  // The pointers lead into the JSON arrays, so they are collected after both arrays are complete:
  // a later `push_back` could move the elements. The arrays are copied into the answer further
  // down, after the marking, or the copies would lack it.
  std::vector<Json*> angeboten;
  for (auto& t : treffer) angeboten.push_back(&t);
  for (auto& k : kombinationen)
    for (auto& b : k["buchungen"]) angeboten.push_back(&b);
  zaehlt_als_markieren(conn, angeboten);
  // The table is static and built once, so it holds the untranslated texts; `gettext` runs at the
  // lookup, in the language that applies to the call.
  static const std::pair<std::string_view, std::string_view> NAMEN[] = {
      {"im_kontoauszug_bestaetigt", i18n::vormerken("Im Kontoauszug bestätigt")}, {"privat_bezahlt", i18n::vormerken("Privat bezahlt")},
      {"nicht_betrieblich", i18n::vormerken("Nicht im Firmenauszug")},           {"kein_auszug", i18n::vormerken("Nicht nachgesehen")},
      {"unklar", i18n::vormerken("Nicht abgleichbar")},                          {"moeglich", i18n::vormerken("Mögliche Zahlung im Auszug")}};
  std::string name;
  // A state without an entry in the table leaves the name empty.
  for (const auto& [k, n] : NAMEN)
    if (k == lage) name = i18n::gettext(n);
  Json j;
  j["lage"] = lage;
  j["lage_name"] = name;
  j["gut"] = lage == kontoauszug::BESTAETIGT;
  j["grund"] = grund;
  j["luecke"] = luecke_j;
  j["treffer"] = treffer;
  j["kombinationen"] = kombinationen;
  j["verknuepft"] = verknuepft.is_null() ? Json(nullptr) : Json(verknuepft.as_int());
  j["von_hand_bezahlt"] = von_hand_bezahlt(conn, id);
  // Non-empty only when the search brought nothing and the state is neither confirmed nor
  // impossible to match, since in those two cases the sentence would mislead.
  j["ohne_treffer"] = treffer.empty() && kombinationen.empty() && lage != kontoauszug::UNKLAR &&
                              lage != kontoauszug::BESTAETIGT
                          ? i18n::gettext("Keine Buchung mit diesem Betrag im Zeitfenster, auch nicht bis 10 % darüber.")
                          : "";
  return j;
}

// Describes the payment item of a document: amounts, due date, heading, lines and explanatory
// sentences. Returns null when `posten` has no item for the document. The figures come from that
// item; this function chooses which of them to show and in which words.
Json zahlung(db::Connection& conn, const config::Settings& settings, std::int64_t id) {
  auto p = z::posten(conn, settings, id);
  if (!p) return nullptr;
  // The item's own JSON is the base; the assignments below add keys to it and would overwrite ones
  // of the same name.
  Json j = p->als_json();
  const auto w = p->waehrung;
  const auto zustand = p->zustand();
  const auto offen = p->offen();
  const auto tage = p->tage();
  const auto lage = z::basiszins_lage(conn);
  Json kandidaten = Json::array();
  for (auto& k : z::kandidaten_fuer_beleg(conn, settings, id, 5)) kandidaten.push_back(std::move(k));
  // As in `kontocheck`, the pointers are taken once the array is full, and the array is copied
  // into `j` after the marking.
  std::vector<Json*> angeboten;
  for (auto& k : kandidaten) angeboten.push_back(&k);
  zaehlt_als_markieren(conn, angeboten);
  j["kandidaten"] = kandidaten;
  Json ereignisse = Json::array();
  for (auto& e : z::ereignisse(conn, false, 10, id)) {
    e["art_name"] = z::art_text(e["art"].get<std::string>());
    ereignisse.push_back(std::move(e));
  }
  j["ereignisse"] = ereignisse;
  j["von_hand_bezahlt"] = von_hand_bezahlt(conn, id);
  // the level by days past due is a claim's; a paid claim has none
  j["stufe_jetzt"] = p->richtung == z::AUS && offen > Decimal(0) ? z::stufe(tage, settings) : 0;
  j["basiszins_satz"] = p->basiszins_satz ? Json(z::satztext(*p->basiszins_satz)) : Json(nullptr);
  j["basiszins"] = lage.als_dict();
  // Used for display: the same surcharge goes out as a number and into the interest sentence
  // below, while the interest amount itself is taken from the item.
  const double aufschlag =
      p->privatkunde ? settings.zahlungen.zins_aufschlag_privat() : settings.zahlungen.zins_aufschlag_geschaeft();
  j["zins_aufschlag"] = aufschlag;
  // Stays null for a settled item, where it no longer matters how far statements were searched.
  j["nachgesehen_bis"] = nullptr;
  if (offen > Decimal(0))
    if (const auto bis = zahlungslauf::nachgesehen_bis(conn, *p)) j["nachgesehen_bis"] = z::iso(*bis);
  // The paid states come first, so a partly paid item reads "Teilweise bezahlt" even when it is
  // overdue; `warnung` below still flags it. An unpaid item due today has zero days and reads
  // "Offen".
  if (zustand == "bezahlt") j["stand_name"] = i18n::gettext("Bezahlt");
  else if (zustand == "ueberzahlt") j["stand_name"] = i18n::gettext("Überzahlt");
  else if (zustand == "teil") j["stand_name"] = i18n::gettext("Teilweise bezahlt");
  else j["stand_name"] = tage > 0 ? i18n::gettext("Überfällig") : i18n::gettext("Offen");
  j["gut"] = zustand == "bezahlt";
  const bool offen_da = offen > Decimal(0);
  j["warnung"] = zustand == "ueberzahlt" || (tage > 0 && offen_da);

  // The heading is collected in parts and joined with " · " at the end, so optional parts such as
  // the invoice number leave no stray separator.
  std::vector<std::string> kopf;
  kopf.push_back(p->richtung == z::AUS ? f("Forderung an %(partei)s", {{"partei", p->partei}})
                                       : f("Verbindlichkeit gegenüber %(partei)s", {{"partei", p->partei}}));
  if (p->nummer && !p->nummer->empty()) kopf.push_back(*p->nummer);
  std::string faellig = f("fällig am %(datum)s", {{"datum", z::datumtext(p->faellig)}});
  if (!p->faellig_aus_rechnung) faellig += " " + i18n::gettext("(aus der Einstellung, die Rechnung nennt kein Ziel)");
  kopf.push_back(faellig);
  // `tage` is positive after the due date and negative before it. On the due day itself neither
  // part is added, and a settled item gets none either.
  if (offen_da && tage > 0) kopf.push_back(tage_text(i18n::vormerken_formen("seit %(n)s Tag", "seit %(n)s Tagen"), tage));
  if (offen_da && tage < 0) kopf.push_back(tage_text(i18n::vormerken_formen("noch %(n)s Tag", "noch %(n)s Tage"), -tage));
  std::string kt;
  for (std::size_t i = 0; i < kopf.size(); ++i) kt += (i ? " · " : "") + kopf[i];
  j["kopf"] = kt;

  Json zeilen = Json::array();
  // Appends one line of the amount table, in cents and with its name translated. `summe` marks the
  // closing line.
  auto zeile = [&](const char* name, const Decimal& betrag, bool summe = false) {
    zeilen.push_back(Json{{"name", i18n::gettext(name)}, {"betrag", betrag.to_cents()}, {"summe", summe}});
  };
  // After a correction: the invoice's own amount, what the corrections
  // credited and the amount that is owed now, in the words of the invoice page.
  if (!p->gutgeschrieben.is_zero()) {
    zeile("Rechnungsbetrag", p->brutto + p->gutgeschrieben);
    zeile("Gutgeschrieben", -p->gutgeschrieben);
    zeile("Nach Korrektur", p->brutto);
  } else {
    zeile("Rechnungsbetrag", p->brutto);
  }
  if (p->skonto > Decimal(0)) zeile("Skonto gezogen", -p->skonto);
  if (p->mahnkosten > Decimal(0)) zeile("Mahnkosten", p->mahnkosten);
  if (p->zinsen > Decimal(0)) zeile("Verzugszinsen in Rechnung gestellt", p->zinsen);
  // A paid amount shows as it was paid; the item's heading says whether it came in or went out.
  zeile("Gezahlt", p->gezahlt);
  // The table closes with a single result, either the overpaid amount or what is open, even if
  // that is zero.
  if (p->ueberzahlt() > Decimal(0)) zeile("Zu viel", p->ueberzahlt(), true);
  else zeile("Offen", offen, true);
  j["zeilen"] = zeilen;

  // Sentences are keyed by topic and a key is missing when its condition does not hold, so the
  // reader of this JSON must expect gaps.
  Json saetze = Json::object();
  const auto auf = p->aufteilung();
  // The order of repayment matters only when there are costs or interest besides the principal and
  // something has been paid.
  if ((p->mahnkosten > Decimal(0) || p->zinsen > Decimal(0)) && p->gezahlt > Decimal(0))
    saetze["tilgung"] =
        f("Die Zahlungen tilgen zuerst Kosten %(kosten)s, dann Zinsen %(zinsen)s, dann die Hauptforderung %(haupt)s.",
          {{"kosten", z::geldtext(auf.at("kosten"), w)},
           {"zinsen", z::geldtext(auf.at("zinsen"), w)},
           {"haupt", z::geldtext(auf.at("haupt"), w)}}) +
        " " +
        (p->tilgung == "hauptforderung" ? i18n::gettext("Auf Bestimmung des Zahlers zuerst die Hauptforderung (§ 366 BGB).")
                                        : i18n::gettext("(§ 367 BGB)"));
  // The interest sentence is limited to overdue claims of one's own against customers in Germany,
  // as its wording rests on German law.
  if (p->richtung == z::AUS && offen_da && tage > 0 && p->land == "DE") {
    std::string s;
    // Missing interest means it could not be calculated. The sentence tells two cases apart: rates
    // are stored but begin too late, or there are no rates at all.
    if (!p->verzugszinsen) {
      s = lage.deckt_ab ? f("Verzugszinsen bis heute: nicht berechenbar. Der Basiszins ist erst ab %(datum)s hinterlegt.",
                            {{"datum", z::datumtext(lage.deckt_ab)}})
                        : i18n::gettext("Verzugszinsen bis heute: nicht berechenbar. Es ist kein Basiszins hinterlegt.");
    } else {
      s = f("Verzugszinsen bis heute: %(zinsen)s (Basiszins plus %(punkte)s Punkte, § 288 BGB).",
            {{"zinsen", z::geldtext(p->verzugszinsen, w)}, {"punkte", punkte_text(aufschlag)}});
      if (p->basiszins_ab && p->basiszins_satz) {
        // Different start and end dates mean the period ran through more than one base rate, so
        // the sentence names the first date and the latest rate. If both are equal, one rate
        // covers the whole period.
        if (p->basiszins_von && *p->basiszins_von != *p->basiszins_ab)
          s += " " + f("Grundlage sind die Basiszinssätze ab %(von)s, zuletzt der ab %(datum)s: %(satz)s %%.",
                       {{"von", z::datumtext(p->basiszins_von)},
                        {"datum", z::datumtext(p->basiszins_ab)},
                        {"satz", z::satztext(*p->basiszins_satz)}});
        else
          s += " " + f("Grundlage ist der Basiszins ab %(datum)s: %(satz)s %%.",
                       {{"datum", z::datumtext(p->basiszins_ab)}, {"satz", z::satztext(*p->basiszins_satz)}});
      }
    }
    // The hint begins on day 31; exactly 30 days past due does not show it.
    if (tage > 30)
      s += " " + i18n::gettext(
                     "Nach 30 Tagen ist der Kunde nach § 286 BGB im Verzug. Das ist ein Hinweis, keine rechtliche "
                     "Bewertung.");
    saetze["verzug"] = s;
  }
  if (p->verzugszinsen && !lage.hinweis().empty()) saetze["basiszins"] = lage.hinweis();
  if (offen_da && tage > 0)
    saetze["ungeprueft"] =
        i18n::gettext("Kein geprüfter Firmenauszug für den Fälligkeitstag: ob etwas kam, ist nicht nachgesehen.");
  if (p->verjaehrt_am && offen_da)
    saetze["verjaehrung"] = f("Verjährung nach § 195 BGB zum %(datum)s.", {{"datum", z::datumtext(p->verjaehrt_am)}});
  j["saetze"] = saetze;
  // The choices offered for the order of repayment. The `kennung` values are the ones the
  // "forderung" route compares and stores, so both places must change together.
  j["tilgungen"] = Json::array(
      {Json{{"kennung", "gesetzlich"}, {"name", i18n::gettext("Kosten, Zinsen, Hauptforderung (§ 367 BGB)")}},
       Json{{"kennung", "hauptforderung"}, {"name", i18n::gettext("zuerst die Hauptforderung (Bestimmung des Zahlers)")}}});
  return j;
}

}  // namespace api_finanzblock

// ---- routes ----------------------------------------------------------------------------

Response mit_meldung(Api& api, Request& req, const Aktion& aktion) {
  // Frame of the document routes that change something. `aktion` gets the open session, the
  // document id and the request values and returns the message for the user. If it throws, neither
  // the sidecar update nor the reply below is reached.
  const auto id = ganzzahl(req, "doc_id");
  auto w = werte(req);
  auto s = api.belege_conn();
  // Checked before the action, so the lambdas can count on the document being there.
  if (!db::get_document(s.conn, id)) throw NichtGefunden();
  std::string meldung;
  try {
    meldung = aktion(s, id, w);
  } catch (const skonto::SkontoFehler& e) {
    // Turns a refusal from the discount code into the error type of these routes, translating its
    // text on the way.
    throw BelegFehler(i18n::gettext(e.what()));
  }
  // a payment may have set the business state and the payment date
  if (!s.conn.in_transaction()) sidecar::update_sidecars(s.conn, s.settings, {id});
  // Read after the action and the sidecar update, so the reply shows the new state and the page
  // needs no second request.
  auto j = beleg_lesen(s.conn, s.settings, id);
  j["meldung"] = meldung;
  return Response::json(j);
}

namespace {

// Declared here because `finanzblock_routen` calls it before its definition; both unnamed
// namespaces of a source file are the same one.
void erinnerung_route(Api& api);

// Reads an id sent as a number or as text. A missing key, another type, unreadable text or an
// overflow gives 0. Text is read up to the first non-digit, so "12abc" gives 12, while leading
// blanks give 0.
std::int64_t id_von(const Json& w, const char* k) {
  if (!w.contains(k)) return 0;
  const auto& v = w[k];
  if (v.is_number()) return v.get<std::int64_t>();
  if (v.is_string()) {
    std::int64_t n = 0;
    const auto t = v.get<std::string>();
    std::from_chars(t.data(), t.data() + t.size(), n);
    return n;
  }
  return 0;
}

// Shared reply of the base rate routes: the stored rates and how far they reach. The changing
// routes send it too, so the page can redraw from the answer.
Json basiszins_antwort(db::Connection& conn) {
  Json saetze = Json::array();
  for (const auto& r : z::basiszins_liste(conn))
    saetze.push_back(Json{{"gueltig_ab", r[0].as_text()}, {"satz", r[1].as_text()}});
  return Json{{"saetze", saetze}, {"lage", z::basiszins_lage(conn).als_dict(false)}};
}

}  // namespace

// Registers the payment routes of a document. The handlers keep a reference to `api`, which
// therefore has to outlive them.
void finanzblock_routen(Api& api) {
  api.get("/belege/{doc_id}/buchungen", [&api](Request& req) {
    // Lists the active accounts and, once one is chosen, its bookings that could belong to the
    // document. Without `konto_id` the account is 0 and the booking list stays empty.
    const auto id = ganzzahl(req, "doc_id");
    const auto konto = ganzzahl_query(req, "konto_id", 0);
    auto s = api.belege_conn();
    Json konten = Json::array();
    // `art <> 'FIRMA'` is 0 for company accounts and 1 for the others, which sorts the company
    // accounts to the front.
    for (const auto& k : s.conn.query("SELECT id, bezeichnung, art FROM konten WHERE aktiv = 1 ORDER BY art <> "
                                      "'FIRMA', bezeichnung"))
      konten.push_back(Json{{"id", k[0].as_int()}, {"bezeichnung", k[1].as_text()}, {"art", k[2].as_text()}});
    Json buchungen = Json::array();
    auto ex = s.conn.query_one(
        "SELECT document_type, document_date, gross_amount_cents FROM extractions WHERE document_id = ?", {id});
    // Needs a chosen account and a document date, since the search window is laid around that
    // date.
    if (konto > 0 && ex && !(*ex)[1].is_null()) {
      // Sets the sign searched for: money coming in for an outgoing invoice, money going out for
      // any other document type.
      const bool einnahme = (*ex)[0].as_text() == "OUTGOING_INVOICE";
      const auto datum = z::iso_tag((*ex)[1].opt_text());
      if (datum) {
        // Offers bookings with neither a linked document nor a payment share. The closest amount
        // comes first: for 11900 cents a booking of 12000 ranks before one of 11500. The joined
        // pieces are fixed texts; the request's values are bound.
        const std::string sql =
            std::string("SELECT b.id, b.betrag_cents, COALESCE(NULLIF(b.waehrung, ''), 'EUR'), b.buchungsdatum, "
                        "k.bezeichnung, COALESCE(NULLIF(b.gegenpartei, ''), NULLIF(b.zweck, ''), '') FROM buchungen b "
                        "JOIN konten k ON k.id = b.konto_id WHERE b.konto_id = ? AND b.document_id IS NULL AND ") +
            (einnahme ? "b.betrag_cents > 0" : "b.betrag_cents < 0") +
            " AND NOT EXISTS (SELECT 1 FROM zahlungsanteile a WHERE a.buchung_id = b.id) AND b.buchungsdatum "
            "BETWEEN ? AND ? ORDER BY abs(abs(b.betrag_cents) - ?), b.buchungsdatum LIMIT 50";
        // The window runs 60 days either way, for 2026-03-01 from 2025-12-31 to 2026-04-30. The
        // appended "\xff" sorts after any time suffix, so a text such as "2026-04-30T10:00" on the
        // last day still falls inside.
        for (const auto& b : s.conn.query(sql, {konto, z::iso(z::plus_tage(*datum, -60)),
                                                z::iso(z::plus_tage(*datum, 60)) + "\xff",
                                                std::abs((*ex)[2].as_int())}))
          buchungen.push_back(Json{{"buchung_id", b[0].as_int()}, {"betrag", b[1].as_int()},
                                   {"waehrung", b[2].as_text()},  {"datum", b[3].as_text()},
                                   {"konto", b[4].as_text()},     {"gegenpartei", b[5].as_text()},
                                   {"grund", ""},                 {"zaehlt_als", nullptr}});
      }
    }
    std::vector<Json*> angeboten;
    for (auto& b : buchungen) angeboten.push_back(&b);
    zaehlt_als_markieren(s.conn, angeboten);
    return Response::json(Json{{"konten", konten}, {"buchungen", buchungen}});
  });

  // Links one or several bookings to the document, or unlinks them when `loesen` is set. A
  // non-empty `buchung_ids` takes precedence over the single `buchung_id`.
  api.post("/belege/{doc_id}/buchung", [&api](Request& req) {
    return mit_meldung(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w) {
      std::vector<std::int64_t> liste;
      if (w.contains("buchung_ids") && w["buchung_ids"].is_array() && !w["buchung_ids"].empty()) {
        for (const auto& v : w["buchung_ids"])
          if (v.is_number()) liste.push_back(v.get<std::int64_t>());
      } else {
        liste.push_back(id_von(w, "buchung_id"));
      }
      // Drops repeated ids but keeps the order sent, so [7, 3, 7] becomes [7, 3] and no booking is
      // processed or reported twice.
      std::vector<std::int64_t> ohne_doppel;
      for (auto b : liste)
        if (std::find(ohne_doppel.begin(), ohne_doppel.end(), b) == ohne_doppel.end()) ohne_doppel.push_back(b);
      const bool loesen = flagge(w, "loesen");
      std::string hinweise;
      const auto folgen = zahlungsfolgen::standard();
      for (auto b : ohne_doppel) {
        // Unknown bookings are passed over without an error, so the remaining ones in the list are
        // still handled.
        if (s.conn.scalar("SELECT 1 FROM buchungen WHERE id = ?", {b}).is_null()) continue;
        std::optional<z::Posten> p;
        // Linking here assigns the full amount of the booking, without asking about differences;
        // the "zuordnen" route below does ask.
        if (loesen) p = z::loesen(s.conn, s.settings, folgen, b, id);
        else
          p = z::zuordnen(s.conn, s.settings, folgen, b, id, z::buchungsbetrag(s.conn, b),
                          {"hand", i18n::gettext("von Hand verknüpft"), true, true});
        if (p && !p->hinweis.empty()) hinweise += (hinweise.empty() ? "" : " ") + p->hinweis;
      }
      return hinweise;
    });
  });

  // Assigns a proposed booking to the item. When open amount and booking differ, the user has to
  // say what the difference means; the checks run before the first write.
  api.post("/belege/{doc_id}/zahlung/zuordnen", [&api](Request& req) {
    return mit_meldung(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w) -> std::string {
      auto p = z::posten(s.conn, s.settings, id);
      if (!p) throw BelegFehler(i18n::gettext("Zu diesem Beleg wird keine Zahlung überwacht."));
      if (!(p->offen_bank > Decimal(0))) throw BelegFehler(i18n::gettext("Zu dieser Rechnung ist nichts mehr offen."));
      const auto b = id_von(w, "buchung_id");
      const Decimal frei = z::buchungsrest(s.conn, b, id);
      if (!(frei > Decimal(0))) throw BelegFehler(i18n::gettext("Diese Buchung ist schon vollständig zugeordnet."));
      // The decisions that fit the two amounts. An empty list means none is needed.
      const auto passend = z::entscheidungen(p->offen_bank, frei);
      std::string wahl = text(w, "entscheidung");
      // A missing or unsuitable decision is refused with the difference in the text: 100 open
      // against a booking of 97 reports 3 below the invoice, and a booking of 120 reports 20
      // above.
      if (!passend.empty() && std::find(passend.begin(), passend.end(), wahl) == passend.end()) {
        const auto diff = z::geldtext((p->offen_bank - frei).abs(), p->waehrung);
        throw BelegFehler(frei < p->offen_bank
                              ? f("Die Buchung liegt %(betrag)s unter der Rechnung. Bitte entscheiden: Skonto oder "
                                  "Rabatt, oder Teilzahlung.",
                                  {{"betrag", diff}})
                              : f("Die Buchung liegt %(betrag)s über der Rechnung. Bitte entscheiden: nur den "
                                  "Rechnungsbetrag zuordnen, der Rest bleibt an der Buchung.",
                                  {{"betrag", diff}}));
      }
      // Discards a decision sent although none is needed, so the branches on `wahl` below treat
      // the case as a plain assignment.
      if (passend.empty()) wahl.clear();
      // Positive when the booking is the smaller one, 100 - 97 = 3. It is checked before
      // `zuordnen`, so a refused discount leaves no payment assigned.
      const Decimal nachlass = p->offen_bank - frei;
      if (wahl == "nachlass") skonto::nachlass_pruefen(s.conn, id, nachlass);
      // With "rest_buchung" only the open amount is taken: of a booking of 120 against 100 open,
      // 100 is assigned and 20 stays with the booking. Otherwise the whole free part is assigned.
      const Decimal betrag = wahl == "rest_buchung" ? p->offen_bank : frei;
      const char* grund = wahl == "teilzahlung"    ? "von Hand als Teilzahlung zugeordnet"
                          : wahl == "rest_buchung" ? "von Hand zugeordnet, Rest bleibt an der Buchung"
                          : wahl == "nachlass"     ? "von Hand zugeordnet, Differenz als Nachlass"
                                                   : "von Hand zugeordnet";
      const auto folgen = zahlungsfolgen::standard();
      z::zuordnen(s.conn, s.settings, folgen, b, id, betrag,
                  {"hand", i18n::gettext(grund), true, wahl != "teilzahlung"});
      if (wahl != "nachlass") return i18n::gettext("Zahlung zugeordnet.");
      // Runs after the payment is assigned and records the remaining difference as a discount tied
      // to the same booking.
      skonto::nachlass_aus_buchung(s.conn, s.settings, folgen, id, b, nachlass);
      return f("Zahlung zugeordnet, %(betrag)s als Nachlass am Beleg.", {{"betrag", z::geldtext(nachlass, p->waehrung)}});
    });
  });

  // Cash received for an outgoing invoice goes into the cash book, pointing
  // at the invoice; the invoice counts as paid through that entry.
  api.post("/belege/{doc_id}/zahlung/bar", [&api](Request& req) {
    return mit_meldung(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w) -> std::string {
      const auto datum = normalize::parse_date_string(util::strip(text(w, "datum")));
      const auto betrag = kasse::eingabe_cents(text(w, "betrag"));
      // Both values must be readable before anything is entered in the cash book.
      if (!datum || !betrag) throw BelegFehler(i18n::gettext("Datum oder Betrag nicht lesbar."));
      const std::int64_t cents = *betrag;
      kasse::bar_erhalten(s.conn, id, models::iso_date(*datum), cents);
      return f("Die Einnahme von %(betrag)s ist in der Kasse erfasst. Haben Sie das Geld nicht in die Kasse gelegt, "
               "buchen Sie dort eine Privatentnahme.",
               {{"betrag", z::geldtext(Decimal::from_cents(cents), "EUR")}});
    });
  });

  api.post("/belege/{doc_id}/zahlung/loesen", [&api](Request& req) {
    return mit_meldung(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w) {
      z::loesen(s.conn, s.settings, zahlungsfolgen::standard(), id_von(w, "buchung_id"), id);
      return i18n::gettext("Zuordnung gelöst.");
    });
  });

  // Stores the details of a claim as the form sends them: reminder costs, order of repayment,
  // private customer and note.
  api.post("/belege/{doc_id}/zahlung/forderung", [&api](Request& req) {
    return mit_meldung(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w) {
      const auto mk = util::strip(text(w, "mahnkosten"));
      // An empty field means zero, so clearing it in the form removes the costs. A negative or
      // unreadable amount is refused.
      Decimal kosten(0);
      if (!mk.empty()) {
        auto b = normalize::parse_amount(mk);
        if (!b || *b < Decimal(0)) throw BelegFehler(i18n::gettext("Die Mahnkosten müssen ein Betrag ab null sein."));
        kosten = *b;
      }
      // Any value other than "hauptforderung", including a missing one, falls back to the
      // statutory order.
      const auto tilgung = text(w, "tilgung") == "hauptforderung" ? "hauptforderung" : "gesetzlich";
      z::forderung_setzen(s.conn, id,
                          Json{{"mahnkosten_cents", kosten.to_cents()},
                               {"tilgung", tilgung},
                               {"privatkunde", flagge(w, "privatkunde") ? 1 : 0},
                               {"notiz", util::strip(text(w, "notiz"))}});
      return i18n::gettext("Forderung gespeichert.");
    });
  });

  // Puts the interest accrued so far on the bill, or sets the billed interest back to zero with
  // `zuruecknehmen`. Taking it back comes before the base rate check, so it also works when
  // interest cannot be calculated.
  api.post("/belege/{doc_id}/zahlung/zinsen", [&api](Request& req) {
    return mit_meldung(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w) -> std::string {
      auto p = z::posten(s.conn, s.settings, id);
      if (!p) return "";
      if (flagge(w, "zuruecknehmen")) {
        z::forderung_setzen(s.conn, id, Json{{"zinsen_cents", 0}});
        return i18n::gettext("Verzugszinsen zurückgenommen.");
      }
      if (!p->verzugszinsen)
        throw BelegFehler(
            i18n::gettext("Die Verzugszinsen sind nicht berechenbar: Der Basiszins deckt den Zeitraum nicht ab."));
      // The accrued interest is added to what was billed before and does not replace it: 5.00
      // billed and 2.50 accrued store 750 cents.
      z::forderung_setzen(s.conn, id, Json{{"zinsen_cents", (p->zinsen + *p->verzugszinsen).to_cents()}});
      return i18n::gettext("Verzugszinsen in Rechnung gestellt.");
    });
  });

  erinnerung_route(api);
  // One route for both directions: it puts the invoice to rest, marked as done by hand, or wakes
  // it when `wecken` is set.
  api.post("/belege/{doc_id}/zahlung/ruhen", [&api](Request& req) {
    return mit_meldung(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w) {
      if (flagge(w, "wecken")) {
        z::wecken(s.conn, id, true);
        return i18n::gettext("Rechnung geweckt.");
      }
      z::ruhen_lassen(s.conn, id, z::VON_HAND);
      return i18n::gettext("Rechnung zur Ruhe gelegt.");
    });
  });
}

namespace {

void erinnerung_route(Api& api) {
  api.post("/belege/{doc_id}/zahlung/erinnerung", [&api](Request& req) {
    return mit_meldung(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w) {
      // The draft is created whether or not it is to be opened, so the message can name its file
      // in both cases.
      auto r = z::erinnerung_entwurf(s.conn, s.settings, id);
      const auto eml = r["dateien"].contains("eml") ? r["dateien"]["eml"].get<std::string>() : std::string();
      auto satz = f("Entwurf abgelegt: %(datei)s", {{"datei", eml}});
      if (flagge(w, "oeffnen")) {
        // The same reminder, with the invoice attached, in the user's own mail program.
        emails::EmailDraft d;
        d.month = r["entwurf"]["name"].get<std::string>();
        d.subject = r["betreff"].get<std::string>();
        d.body = r["text"].get<std::string>();
        // Inside this `if`, `z` is the row and hides the namespace alias of the same name. A
        // document without a stored path is attached with an empty one.
        if (auto z = s.conn.query_one("SELECT file_name, stored_path FROM documents WHERE id = ?", {id}))
          d.attachments.push_back({id, (*z)[0].as_text(), (*z)[1].is_null() ? "" : (*z)[1].as_text()});
        // Failing to open the mail program does not fail the request, because the draft already
        // exists; the reason is appended to the message instead.
        const auto [ok, grund] = emails::open_in_mail_program(s.settings, d);
        satz += " " + (ok ? i18n::gettext("Der Entwurf ist im Mailprogramm offen.") : grund);
      }
      return satz;
    });
  });
}

}  // namespace

// Registers reading, setting and deleting base rates. They belong to no document, so these routes
// do not go through `mit_meldung`.
void basiszins_routen(Api& api) {
  api.get("/basiszins", [&api](Request&) {
    auto s = api.belege_conn();
    return Response::json(basiszins_antwort(s.conn));
  });
  api.post("/basiszins/{aktion}", [&api](Request& req) {
    const auto aktion = req.path_param("aktion");
    auto w = werte(req);
    // Parsed once for both actions. Each one checks for a missing date itself because their error
    // texts differ.
    const auto tag = normalize::parse_date_string(util::strip(text(w, "gueltig_ab")));
    if (aktion == "setzen") {
      const auto satz = normalize::parse_amount(util::strip(text(w, "satz")));
      if (!tag || !satz) throw BelegFehler(i18n::gettext("Der Basiszins braucht ein Datum und einen Satz in Prozent."));
      // The connection is opened after the input has been checked, so a refused request does not
      // touch the database.
      auto s = api.belege_conn();
      z::basiszins_setzen(s.conn, *tag, *satz);
      return Response::json(basiszins_antwort(s.conn));
    }
    if (aktion == "loeschen") {
      if (!tag) throw BelegFehler(i18n::gettext("Kein Datum angegeben."));
      auto s = api.belege_conn();
      z::basiszins_entfernen(s.conn, *tag);
      return Response::json(basiszins_antwort(s.conn));
    }
    throw BelegFehler(f("Diese Aktion gibt es nicht: %(name)s", {{"name", aktion}}));
  });
}

}  // namespace fendrel::api
