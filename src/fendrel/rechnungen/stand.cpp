/*
 * Freezes a Rechnung into JSON text and rebuilds it from there, and decides the tax treatment of
 * an invoice from a dated status history. Freezing writes the raw fields and adds the treatment
 * and totals computed at that moment; thawing reads the `rechnung` part alone and hands the fields
 * to the Rechnung constructor. Writer and reader name the same keys in separate lists, so a new
 * field has to go into both. Unreadable input leaves through `kaputt` as StandFehler, a refused
 * treatment through `sperren` as Gesperrt.
 */
#include "fendrel/rechnungen/stand.hpp"

#include <array>

#include "fendrel/core/i18n.hpp"

namespace fendrel::rechnungen::stand {

using util::Json;

namespace {

using i18n::_;

// `satz` is translated; the refusals that ask a question of the history
// close with the advice to ask the tax adviser.
[[noreturn]] void sperren(std::string satz, bool mit_rat = true) {
  if (mit_rat) satz += " " + _("Die Behandlung klären Sie bitte mit Ihrer Steuerberatung.");
  throw Gesperrt(satz);
}

// --- writing ---

Json datum_json(const std::optional<Datum>& d) { return d ? Json(d->iso()) : Json(nullptr); }
// Decimals travel as strings, so no binary rounding can touch an amount. An absent value becomes
// null, which `dezimal_oder_nichts` reads back as nothing.
Json dezimal_json(const std::optional<Decimal>& d) { return d ? Json(dezimal_text(*d)) : Json(nullptr); }

// Each key here needs its row in the table of `partei`, which refuses names it doesn't know: a key
// added on this side alone would make newly frozen invoices unreadable. Empty members are written
// as empty strings, not left out.
Json partei_json(const Partei& p) {
  return Json{{"name", p.name},
              {"strasse", p.strasse},
              {"plz", p.plz},
              {"ort", p.ort},
              {"land", p.land},
              {"ust_id", p.ust_id},
              {"steuernummer", p.steuernummer},
              {"register", p.register_},
              {"kleinunternehmer_id", p.kleinunternehmer_id},
              {"email", p.email},
              {"telefon", p.telefon},
              {"ansprechpartner", p.ansprechpartner},
              {"rechtsform", p.rechtsform},
              {"registergericht", p.registergericht},
              {"kontoinhaber", p.kontoinhaber},
              {"iban", p.iban},
              {"bic", p.bic},
              {"bank", p.bank},
              {"webseite", p.webseite},
              {"logo", p.logo},
              {"akzent", p.akzent},
              {"leitweg_id", p.leitweg_id}};
}

// Unset fields are still written, as null or an empty string, so the set of keys is the same for
// each document whatever its kind.
Json rechnung_json(const Felder& f) {
  Json positionen = Json::array();
  for (const auto& p : f.positionen)
    positionen.push_back({{"bezeichnung", p.bezeichnung},
                          {"menge", dezimal_text(p.menge)},
                          {"einzelpreis", dezimal_text(p.einzelpreis)},
                          {"einheit", p.einheit},
                          {"satz", dezimal_text(p.satz)},
                          {"rabatt", dezimal_text(p.rabatt)}});
  Json nachlaesse = Json::array();
  for (const auto& n : f.nachlaesse)
    nachlaesse.push_back({{"zuschlag", n.zuschlag},
                          {"grund", n.grund},
                          {"satz", dezimal_text(n.satz)},
                          {"prozent", dezimal_json(n.prozent)},
                          {"betrag", dezimal_json(n.betrag)}});
  Json vorrechnungen = Json::array();
  for (const auto& v : f.vorrechnungen) {
    Json gruppen = Json::array();
    // A group is a row without names: rate, base, tax. The reader relies on this order and on
    // exactly three entries, so rate 19 on base 100 with tax 19 must stay in that sequence.
    // Json::array makes the row a list outright, because nlohmann can turn nested braces into an
    // object.
    for (const auto& g : v.gruppen)
      gruppen.push_back(Json::array({dezimal_text(g.satz), dezimal_text(g.basis), dezimal_text(g.steuer)}));
    vorrechnungen.push_back({{"nummer", v.nummer}, {"datum", v.datum.iso()}, {"gruppen", gruppen}});
  }
  Json fest = Json::array();
  // Fixed tax amounts are rows of two, rate before tax; the reader refuses another length.
  for (const auto& s : f.steuer_fest) fest.push_back(Json::array({dezimal_text(s.satz), dezimal_text(s.steuer)}));
  return Json{{"nummer", f.nummer},
              {"datum", f.datum.iso()},
              {"leistungsdatum", f.leistungsdatum.iso()},
              {"faellig", f.faellig.iso()},
              {"aussteller", partei_json(f.aussteller)},
              {"empfaenger", partei_json(f.empfaenger)},
              {"status", std::string(text_von(f.status))},
              {"positionen", positionen},
              {"waehrung", f.waehrung},
              {"storno_von_nummer", f.storno_von_nummer},
              {"storno_von_datum", datum_json(f.storno_von_datum)},
              {"art", std::string(text_von(f.art))},
              {"gueltig_bis", datum_json(f.gueltig_bis)},
              {"bezug_nummer", f.bezug_nummer},
              {"bezug_datum", datum_json(f.bezug_datum)},
              {"offen", dezimal_json(f.offen)},
              {"gezahlt", dezimal_json(f.gezahlt)},
              {"mahnkosten", dezimal_json(f.mahnkosten)},
              {"zinsen", dezimal_json(f.zinsen)},
              {"mahnstufe", f.mahnstufe},
              {"text", f.text},
              {"storno_grund", f.storno_grund},
              {"sprache", f.sprache},
              {"steuerfall", std::string(text_von(f.steuerfall))},
              {"rechnungsart", std::string(text_von(f.rechnungsart))},
              {"vorrechnungen", vorrechnungen},
              {"korrektur", std::string(text_von(f.korrektur))},
              {"nachlaesse", nachlaesse},
              {"skonto_prozent", dezimal_json(f.skonto_prozent)},
              {"skonto_tage", f.skonto_tage ? Json(*f.skonto_tage) : Json(nullptr)},
              {"kurs", dezimal_json(f.kurs)},
              {"kurs_datum", datum_json(f.kurs_datum)},
              {"kleinbetrag", f.kleinbetrag},
              {"leistung_von", datum_json(f.leistung_von)},
              {"steuer_fest", fest}};
}

// --- reading ---

[[noreturn]] void kaputt(const std::string& feld) {
  // The field name is filled in after the translation, so the translated sentence must keep the
  // placeholder `%(feld)s`.
  throw StandFehler(i18n::formatieren(
      _("Der eingefrorene Stand der Rechnung ist nicht lesbar (%(feld)s)."), {{"feld", feld}}));
}

// A missing key and a null count as the same, so a text that lacks an optional key still reads.
// The order of the two tests matters, since at() throws on a missing key. For a value that is no
// object, contains() is false and the field counts as missing.
bool fehlt(const Json& o, const char* k) { return !o.contains(k) || o.at(k).is_null(); }

// Checks presence only: a null gets through here and is refused by the typed reader that takes the
// result. The object test matters for list elements, which may be of any JSON type. The result
// refers into `o`, so `o` has to outlive it.
const Json& pflicht(const Json& o, const char* k) {
  if (!o.is_object() || !o.contains(k)) kaputt(k);
  return o.at(k);
}

// Nothing is converted: a number where text belongs is an error, not its digits.
std::string text(const Json& v, const std::string& feld) {
  if (!v.is_string()) kaputt(feld);
  return v.get<std::string>();
}
// Only absence is forgiven; a value of the wrong type still fails.
std::string text_oder_leer(const Json& o, const char* k) { return fehlt(o, k) ? "" : text(o.at(k), k); }

Datum datum(const Json& v, const std::string& feld) {
  if (!v.is_string()) kaputt(feld);
  auto d = Datum::parse(v.get<std::string>());
  if (!d) kaputt(feld);
  return *d;
}
std::optional<Datum> datum_oder_nichts(const Json& o, const char* k) {
  // An empty string also stands for no date here, while a required date with an empty string goes
  // to the parser.
  if (fehlt(o, k) || (o.at(k).is_string() && o.at(k).get<std::string>().empty())) return std::nullopt;
  return datum(o.at(k), k);
}

// Takes a whole number or a string. A JSON number with a fraction, such as 0.1, is refused,
// because it has already passed through binary floating point and may no longer be the exact
// amount.
Decimal dezimal(const Json& v, const std::string& feld) {
  if (v.is_number_integer()) return Decimal(v.get<std::int64_t>());
  if (!v.is_string()) kaputt(feld);
  auto d = Decimal::parse(v.get<std::string>());
  if (!d) kaputt(feld);
  return *d;
}
// Unlike with dates, an empty string is not taken as absent; it goes on to the parser.
std::optional<Decimal> dezimal_oder_nichts(const Json& o, const char* k) {
  if (fehlt(o, k)) return std::nullopt;
  return dezimal(o.at(k), k);
}

// Strict about the type: 14 is read, while "14" and 14.0 are refused.
std::optional<std::int64_t> ganz_oder_nichts(const Json& o, const char* k) {
  if (fehlt(o, k)) return std::nullopt;
  if (!o.at(k).is_number_integer()) kaputt(k);
  return o.at(k).get<std::int64_t>();
}

// The empty list is static because a reference is returned; a local one would be gone before the
// caller's loop starts. An absent list thus simply gives no rounds.
const Json& liste(const Json& o, const char* k) {
  static const Json leer = Json::array();
  if (fehlt(o, k)) return leer;
  if (!o.at(k).is_array()) kaputt(k);
  return o.at(k);
}

// Goes through the keys found in the text, not through the table, so a missing key leaves the
// default of Partei in place.
Partei partei(const Json& v, const std::string& feld) {
  if (!v.is_object()) kaputt(feld);
  Partei p;
  // The size must equal the number of rows. With fewer rows the rest would hold null names, and
  // the search below would compare a key against a null pointer. The pointers lead into the local
  // `p`, which is why the table is not static.
  std::array<std::pair<const char*, std::string*>, 22> felder = {{
      {"name", &p.name},
      {"strasse", &p.strasse},
      {"plz", &p.plz},
      {"ort", &p.ort},
      {"land", &p.land},
      {"ust_id", &p.ust_id},
      {"steuernummer", &p.steuernummer},
      {"register", &p.register_},
      {"kleinunternehmer_id", &p.kleinunternehmer_id},
      {"email", &p.email},
      {"telefon", &p.telefon},
      {"ansprechpartner", &p.ansprechpartner},
      {"rechtsform", &p.rechtsform},
      {"registergericht", &p.registergericht},
      {"kontoinhaber", &p.kontoinhaber},
      {"iban", &p.iban},
      {"bic", &p.bic},
      {"bank", &p.bank},
      {"webseite", &p.webseite},
      {"logo", &p.logo},
      {"akzent", &p.akzent},
      {"leitweg_id", &p.leitweg_id},
  }};
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto f = std::find_if(felder.begin(), felder.end(), [&](const auto& x) { return it.key() == x.first; });
    // An unknown key is refused instead of dropped, so no frozen detail vanishes unnoticed. The
    // message gets the full path, for example `empfaenger.fax`.
    if (f == felder.end()) kaputt(feld + "." + it.key());
    *f->second = text(it.value(), feld + "." + it.key());
  }
  return p;
}

// Unwraps the result of a word parser, so that an unknown word becomes an error naming the field
// instead of an empty optional.
template <class T>
T wort(std::optional<T> wert, const std::string& feld) {
  if (!wert) kaputt(feld);
  return *wert;
}

// Required fields go through `pflicht`; the others may be absent and then keep the default of
// Felder or become empty. Keys not asked for here are ignored at this level, in contrast to
// `partei`.
Felder felder_aus(const Json& r) {
  if (!r.is_object()) kaputt("rechnung");
  Felder f;
  f.nummer = text(pflicht(r, "nummer"), "nummer");
  f.datum = datum(pflicht(r, "datum"), "datum");
  f.leistungsdatum = datum(pflicht(r, "leistungsdatum"), "leistungsdatum");
  f.faellig = datum(pflicht(r, "faellig"), "faellig");
  f.aussteller = partei(pflicht(r, "aussteller"), "aussteller");
  f.empfaenger = partei(pflicht(r, "empfaenger"), "empfaenger");
  f.status = wort(steuerstatus_aus(text(pflicht(r, "status"), "status")), "status");
  const Json& positionen = pflicht(r, "positionen");
  if (!positionen.is_array()) kaputt("positionen");
  for (const auto& p : positionen) {
    Position pos;
    pos.bezeichnung = text(pflicht(p, "bezeichnung"), "positionen.bezeichnung");
    pos.menge = dezimal(pflicht(p, "menge"), "positionen.menge");
    pos.einzelpreis = dezimal(pflicht(p, "einzelpreis"), "positionen.einzelpreis");
    pos.einheit = text(pflicht(p, "einheit"), "positionen.einheit");
    pos.satz = dezimal(pflicht(p, "satz"), "positionen.satz");
    // Absent, null and an empty string all mean no discount and become 0; other values must be
    // readable numbers.
    bool ohne_rabatt = fehlt(p, "rabatt") || (p.at("rabatt").is_string() && p.at("rabatt").get<std::string>().empty());
    pos.rabatt = ohne_rabatt ? Decimal(0) : dezimal(p.at("rabatt"), "positionen.rabatt");
    f.positionen.push_back(std::move(pos));
  }
  f.waehrung = text(pflicht(r, "waehrung"), "waehrung");
  f.storno_von_nummer = text_oder_leer(r, "storno_von_nummer");
  f.storno_von_datum = datum_oder_nichts(r, "storno_von_datum");
  if (!fehlt(r, "art")) f.art = wort(art_aus(text(r.at("art"), "art")), "art");
  f.gueltig_bis = datum_oder_nichts(r, "gueltig_bis");
  f.bezug_nummer = text_oder_leer(r, "bezug_nummer");
  f.bezug_datum = datum_oder_nichts(r, "bezug_datum");
  f.offen = dezimal_oder_nichts(r, "offen");
  f.gezahlt = dezimal_oder_nichts(r, "gezahlt");
  f.mahnkosten = dezimal_oder_nichts(r, "mahnkosten");
  f.zinsen = dezimal_oder_nichts(r, "zinsen");
  // Without a value the level is 0, whereas `skonto_tage` below stays unset, so that no term and a
  // term of zero days remain distinct.
  f.mahnstufe = ganz_oder_nichts(r, "mahnstufe").value_or(0);
  f.text = text_oder_leer(r, "text");
  f.storno_grund = text_oder_leer(r, "storno_grund");
  if (!fehlt(r, "sprache")) f.sprache = text(r.at("sprache"), "sprache");
  if (!fehlt(r, "steuerfall")) f.steuerfall = steuerfall_aus(text(r.at("steuerfall"), "steuerfall"));
  if (!fehlt(r, "rechnungsart")) f.rechnungsart = rechnungsart_aus(text(r.at("rechnungsart"), "rechnungsart"));
  for (const auto& v : liste(r, "vorrechnungen")) {
    Vorrechnung vr{text(pflicht(v, "nummer"), "vorrechnungen.nummer"), datum(pflicht(v, "datum"), "vorrechnungen.datum"),
                   {}};
    const Json& gruppen = pflicht(v, "gruppen");
    if (!gruppen.is_array()) kaputt("vorrechnungen.gruppen");
    for (const auto& g : gruppen) {
      // The shape is checked before the indexing, since operator[] on a const Json doesn't check
      // bounds.
      if (!g.is_array() || g.size() != 3) kaputt("vorrechnungen.gruppen");
      vr.gruppen.push_back({dezimal(g[0], "vorrechnungen.gruppen"), dezimal(g[1], "vorrechnungen.gruppen"),
                            dezimal(g[2], "vorrechnungen.gruppen")});
    }
    f.vorrechnungen.push_back(std::move(vr));
  }
  if (!fehlt(r, "korrektur")) f.korrektur = korrektur_aus(text(r.at("korrektur"), "korrektur"));
  for (const auto& n : liste(r, "nachlaesse")) {
    Nachlass nl;
    const Json& zuschlag = pflicht(n, "zuschlag");
    if (!zuschlag.is_boolean()) kaputt("nachlaesse.zuschlag");
    nl.zuschlag = zuschlag.get<bool>();
    nl.grund = text(pflicht(n, "grund"), "nachlaesse.grund");
    nl.satz = dezimal(pflicht(n, "satz"), "nachlaesse.satz");
    // Percentage and amount may each be absent; a wrong type in either still fails.
    nl.prozent = dezimal_oder_nichts(n, "prozent");
    nl.betrag = dezimal_oder_nichts(n, "betrag");
    f.nachlaesse.push_back(std::move(nl));
  }
  f.skonto_prozent = dezimal_oder_nichts(r, "skonto_prozent");
  f.skonto_tage = ganz_oder_nichts(r, "skonto_tage");
  f.kurs = dezimal_oder_nichts(r, "kurs");
  f.kurs_datum = datum_oder_nichts(r, "kurs_datum");
  if (!fehlt(r, "kleinbetrag")) {
    // Only true and false are accepted; 0, 1 or "true" are refused.
    if (!r.at("kleinbetrag").is_boolean()) kaputt("kleinbetrag");
    f.kleinbetrag = r.at("kleinbetrag").get<bool>();
  }
  f.leistung_von = datum_oder_nichts(r, "leistung_von");
  for (const auto& s : liste(r, "steuer_fest")) {
    // The counterpart to the rows of two written above, with the length again tested before
    // indexing.
    if (!s.is_array() || s.size() != 2) kaputt("steuer_fest");
    f.steuer_fest.push_back({dezimal(s[0], "steuer_fest"), dezimal(s[1], "steuer_fest")});
  }
  return f;
}

}  // namespace

// The last entry that starts on or before the day wins, so the history must be in ascending order.
// With entries from day 10 and day 50, day 49 gets the first status, day 50 the second, and day 9
// nothing.
std::optional<std::string> status_am(const Verlauf& verlauf, const Datum& tag) {
  std::optional<std::string> status;
  for (const auto& [ab, s] : verlauf)
    if (ab <= tag) status = s;
  return status;
}

// The checks build on each other and the first that applies throws; a status is returned only when
// none does.
Steuerstatus steuerbehandlung(const Verlauf& verlauf, const Datum& rechnungsdatum, const Datum& leistungsdatum,
                              const Datum& heute) {
  // Comes first because an empty history would otherwise be reported as a date before the first
  // entry. The missing setting is no tax question, so the advice is left off.
  if (verlauf.empty()) sperren(_("Bitte wählen Sie zuerst Ihren Steuerstatus in den Einstellungen."), false);
  // Testing the earlier of the two days covers both: in an ascending history the later day then
  // has a status too, and the comparison below never meets an empty one.
  if (!status_am(verlauf, std::min(rechnungsdatum, leistungsdatum)))
    sperren(_("Das Datum liegt vor dem ersten Eintrag Ihres Steuerstatus."));
  auto am_rechnungstag = status_am(verlauf, rechnungsdatum);
  if (am_rechnungstag != status_am(verlauf, leistungsdatum))
    sperren(_("Zwischen Leistungs- und Rechnungsdatum hat Ihr Steuerstatus gewechselt."));
  // Looks at the span after the invoice date up to and including today. For an invoice dated day
  // 40 and written on day 60, an entry from day 50 refuses it; one from day 40 or day 70 does not.
  for (const auto& [ab, s] : verlauf)
    if (ab > rechnungsdatum && ab <= heute) sperren(_("Das Rechnungsdatum liegt vor einem Wechsel Ihres Steuerstatus."));
  // Only this exact word gives the small-business treatment; every other status counts as regular.
  return am_rechnungstag == "kleinunternehmer" ? Steuerstatus::kleinunternehmer : Steuerstatus::regel;
}

// The one number format of the frozen state; changing it would change the text of documents frozen
// from then on.
std::string dezimal_text(const Decimal& wert) { return wert.to_scientific_string(); }

// The current tax groups are objects with named values, unlike the bare rows used for earlier
// invoices. Treatment and totals come from the methods of `r`, so they record what was calculated
// at freezing.
Json als_json(const Rechnung& r) {
  Json gruppen = Json::array();
  for (const auto& g : r.steuergruppen())
    gruppen.push_back({{"kategorie", g.kategorie},
                       {"satz", dezimal_text(g.satz)},
                       {"basis", dezimal_text(g.basis)},
                       {"steuer", dezimal_text(g.steuer)}});
  return Json{{"fassung", FASSUNG},
              {"rechnung", rechnung_json(r.felder())},
              {"behandlung",
               {{"kategorie", std::string(r.kategorie())},
                {"befreiungscode", std::string(r.befreiungscode())},
                {"hinweis", r.steuerhinweis()},
                {"gruppen", gruppen}}},
              {"summen",
               {{"netto", dezimal_text(r.netto())},
                {"basis", dezimal_text(r.basis())},
                {"steuer", dezimal_text(r.steuer())},
                {"brutto", dezimal_text(r.brutto())},
                {"zahlbetrag", dezimal_text(r.zahlbetrag())}}}};
}

// Fixes the output format in one place, for `einfrieren` and for callers with a Json value of
// their own.
std::string kanonisch(const Json& wert) { return util::dumps(wert, KANONISCH); }

std::string einfrieren(const Rechnung& r) { return kanonisch(als_json(r)); }

// Parsing and field reading have separate try blocks so that the error names the stage: "JSON" for
// text that doesn't parse or is no object, "rechnung" for a library exception while reading
// fields. A StandFehler from the readers passes through with its more precise field name.
Rechnung auftauen(std::string_view text) {
  Json stand;
  try {
    stand = util::loads(text);
  } catch (const Json::exception&) {
    kaputt("JSON");
  }
  if (!stand.is_object()) kaputt("JSON");
  Felder f;
  try {
    f = felder_aus(pflicht(stand, "rechnung"));
  } catch (const Json::exception&) {
    kaputt("rechnung");
  }
  // Stands outside the try blocks, so an exception from the constructor reaches the caller as it
  // is.
  return Rechnung(std::move(f));
}

// The source of findings receives the gross total in cents, so 119.00 is passed as 11900.
// `kein_rat` is filled in only when there are findings; otherwise it keeps its default.
Vorschau grenz_vorschau(const Rechnung& r, const Befundquelle& befunde, const std::string& kein_rat) {
  Vorschau v;
  v.titel = _("Vorschau");
  v.satz = _(
      "Erfasste Einnahmen plus diese Rechnung. Das ist keine Prüfung des Gesamtumsatzes nach § 19 UStG.");
  v.befunde = befunde(r.brutto().to_cents());
  if (!v.befunde.empty()) v.kein_rat = kein_rat;
  return v;
}

}  // namespace fendrel::rechnungen::stand
