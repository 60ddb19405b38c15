/*
 * Turns an interpreted question into JSON and back, and describes it in one readable line for the
 * user. als_dict and aus_dict mirror each other field by field, so a field added to one must be
 * added to the other or it is lost on the round trip. Reading is strict about types but lenient
 * about absence: apart from the question text, a missing key leaves the default. deutung builds
 * its line from the filled fields alone, translating words through the tables here and gettext.
 */
#include "fendrel/questions/anfrage.hpp"

#include <utility>

#include "fendrel/core/i18n.hpp"
#include "fendrel/values/betragstext.hpp"

namespace fendrel::fragen {

using util::Json;

namespace {

// The table holds the untranslated words; deutung passes the matching one to gettext on each call,
// so the language is chosen at display time.
const std::pair<std::string_view, std::string_view> ABSICHT_WORT[] = {
    {"wann", i18n::vormerken("Wann")},
    {"wo", i18n::vormerken("Wo")},
    {"summe", i18n::vormerken("Summe")},
    {"anzahl", i18n::vormerken("Anzahl")},
    {"liste", i18n::vormerken("Liste")},
    {"letzte", i18n::vormerken("Zuletzt")},
    {"erste", i18n::vormerken("Erstmals")},
    {"groesste", i18n::vormerken("Größter Betrag")},
    {"kleinste", i18n::vormerken("Kleinster Betrag")},
    {"durchschnitt", i18n::vormerken("Durchschnitt")},
    {"ust", i18n::vormerken("Umsatzsteuer")},
    {"offen", i18n::vormerken("Offene Rechnungen")},
};

const std::pair<std::string_view, std::string_view> KATEGORIE_NAME[] = {
    {"software", i18n::vormerken("Software")},
    {"hosting", i18n::vormerken("Hosting und Domains")},
    {"miete", i18n::vormerken("Miete")},
    {"reise", i18n::vormerken("Reise")},
    {"kraftstoff", i18n::vormerken("Kraftstoff")},
    {"buero", i18n::vormerken("Bürobedarf")},
    {"telefon", i18n::vormerken("Telefon und Internet")},
    {"versicherung", i18n::vormerken("Versicherung")},
    {"bewirtung", i18n::vormerken("Bewirtung")},
    {"steuerberatung", i18n::vormerken("Steuerberatung")},
    {"werbung", i18n::vormerken("Werbung")},
    {"fahrzeug", i18n::vormerken("Fahrzeug")},
    {"reinigung", i18n::vormerken("Reinigung")},
    {"ausruestung", i18n::vormerken("Ausrüstung")},
    {"porto", i18n::vormerken("Porto und Versand")},
    {"fortbildung", i18n::vormerken("Fortbildung")},
    {"literatur", i18n::vormerken("Bücher und Zeitschriften")},
    {"druck", i18n::vormerken("Drucksachen")},
    {"gebuehren", i18n::vormerken("Gebühren")},
};

// An unset optional becomes JSON null, which `lies` turns back into an unset optional.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_datum(const std::optional<Datum>& d) { return d ? Json(models::iso_date(*d)) : Json(nullptr); }

// Null and the empty string both mean an open bound. Other non-text values and text that does not
// parse as an ISO date raise AnfrageFehler, so a bad date never silently widens the period.
std::optional<Datum> datum_aus(const Json& j) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_string()) throw AnfrageFehler("zeitraum: date is no text");
  const auto s = j.get<std::string>();
  if (s.empty()) return std::nullopt;
  auto d = models::parse_iso_date(s);
  if (!d) throw AnfrageFehler("zeitraum: malformed date " + s);
  return d;
}

// A missing key leaves `ziel` untouched, so the default of a fresh Anfrage survives. Null clears
// an optional, but for a plain string, bool, number or list it makes the JSON library throw, which
// ends as AnfrageFehler.
template <class T>
void lies(const Json& j, const char* key, T& ziel) {
  auto it = j.find(key);
  if (it == j.end()) return;
  try {
    // Each optional type in use must be listed here; one left out would take the plain branch
    // below and lose the null handling.
    if constexpr (std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::optional<bool>> ||
                  std::is_same_v<T, std::optional<std::int64_t>> ||
                  std::is_same_v<T, std::optional<std::vector<std::string>>>) {
      if (it->is_null())
        ziel.reset();
      else
        ziel = it->template get<typename T::value_type>();
    } else {
      ziel = it->template get<T>();
    }
  } catch (const nlohmann::json::exception&) {
    // Library exceptions are replaced by one that names the key, so callers deal with a single
    // error type for bad content.
    throw AnfrageFehler(std::string("anfrage: bad value of ") + key);
  }
}

}  // namespace

// Sums, counts, averages and unknown intents give false, and so do "groesste" and "kleinste",
// although "erste" and "letzte" give true.
bool fundabsicht(std::string_view a) {
  return a == "wo" || a == "wann" || a == "erste" || a == "liste" || a == "letzte";
}

std::string kategorie_anzeige(std::string_view key) {
  for (const auto& [k, name] : KATEGORIE_NAME)
    if (k == key) return i18n::gettext(name);
  // An unknown key is shown as it is instead of failing.
  return std::string(key);
}

Json Anfrage::als_dict() const {
  Json j = Json::object();
  j["frage"] = frage;
  j["absicht"] = absicht;
  j["sicher"] = sicher;
  j["phrasen"] = phrasen;
  j["woerter"] = woerter;
  j["partei"] = opt(partei);
  j["partei_namen"] = partei_namen;
  j["kategorie"] = opt(kategorie);
  j["kategorie_lieferanten"] = kategorie_lieferanten;
  j["person_id"] = opt(person_id);
  j["person_name"] = opt(person_name);
  j["betrag_min"] = opt(betrag_min);
  j["betrag_max"] = opt(betrag_max);
  j["bezahlt"] = opt(bezahlt);
  j["zahlungsart"] = opt(zahlungsart);
  j["nutzung"] = opt(nutzung);
  // Null and an empty list stay distinct: no type restriction set versus a list that is set but
  // has no entries.
  j["typen"] = typen ? Json(*typen) : Json(nullptr);
  j["typen_name"] = opt(typen_name);
  j["richtung"] = opt(richtung);
  j["gruppierung"] = opt(gruppierung);
  j["obersten"] = obersten;
  j["geerbt"] = geerbt;
  j["vom_modell"] = vom_modell;
  j["thema"] = opt(thema);
  j["zahlungsrichtung"] = opt(zahlungsrichtung);
  j["bezug"] = bezug;
  j["teilweise"] = teilweise;
  j["ohne_position"] = ohne_position;
  j["eigene_genannt"] = eigene_genannt;
  j["unklar"] = unklar;
  j["rueckfrage_vorschlaege"] = rueckfrage_vorschlaege;
  j["nicht_beruecksichtigt"] = nicht_beruecksichtigt;
  // An open bound is written as null inside the object, while a missing period makes the whole
  // value null.
  if (zeitraum)
    j["zeitraum"] = Json{{"von", opt_datum(zeitraum->von)}, {"bis", opt_datum(zeitraum->bis)}, {"name", zeitraum->name}};
  else
    j["zeitraum"] = nullptr;
  return j;
}

Anfrage Anfrage::aus_dict(const Json& j) {
  if (!j.is_object()) throw AnfrageFehler("anfrage: no object");
  auto f = j.find("frage");
  // The question text is the one required field, though it may be empty.
  if (f == j.end() || !f->is_string()) throw AnfrageFehler("anfrage: frage missing");
  Anfrage a;
  a.frage = f->get<std::string>();
  lies(j, "absicht", a.absicht);
  lies(j, "sicher", a.sicher);
  lies(j, "phrasen", a.phrasen);
  lies(j, "woerter", a.woerter);
  lies(j, "partei", a.partei);
  lies(j, "partei_namen", a.partei_namen);
  lies(j, "kategorie", a.kategorie);
  lies(j, "kategorie_lieferanten", a.kategorie_lieferanten);
  lies(j, "person_id", a.person_id);
  lies(j, "person_name", a.person_name);
  lies(j, "betrag_min", a.betrag_min);
  lies(j, "betrag_max", a.betrag_max);
  lies(j, "bezahlt", a.bezahlt);
  lies(j, "zahlungsart", a.zahlungsart);
  lies(j, "nutzung", a.nutzung);
  lies(j, "typen", a.typen);
  lies(j, "typen_name", a.typen_name);
  lies(j, "richtung", a.richtung);
  lies(j, "gruppierung", a.gruppierung);
  lies(j, "obersten", a.obersten);
  lies(j, "geerbt", a.geerbt);
  lies(j, "vom_modell", a.vom_modell);
  lies(j, "thema", a.thema);
  lies(j, "zahlungsrichtung", a.zahlungsrichtung);
  lies(j, "bezug", a.bezug);
  lies(j, "teilweise", a.teilweise);
  lies(j, "ohne_position", a.ohne_position);
  lies(j, "eigene_genannt", a.eigene_genannt);
  lies(j, "unklar", a.unklar);
  lies(j, "rueckfrage_vorschlaege", a.rueckfrage_vorschlaege);
  lies(j, "nicht_beruecksichtigt", a.nicht_beruecksichtigt);
  auto z = j.find("zeitraum");
  // A missing key, null and an empty object all leave the period unset. Any other value must be an
  // object.
  if (z != j.end() && !z->is_null() && !(z->is_object() && z->empty())) {
    if (!z->is_object()) throw AnfrageFehler("anfrage: zeitraum is no object");
    Zeitraum zr;
    // A missing bound is treated like null, so {"von": "2024-01-01"} gives a period with a start
    // and no end.
    zr.von = datum_aus(z->value("von", Json(nullptr)));
    zr.bis = datum_aus(z->value("bis", Json(nullptr)));
    auto n = z->find("name");
    // The name is only for display, so a missing or non-text name becomes empty instead of raising
    // an error.
    zr.name = (n != z->end() && n->is_string()) ? n->get<std::string>() : "";
    a.zeitraum = zr;
  }
  return a;
}

// Only phrases, words, party, category and person count as a subject; period, amounts, payment
// state and direction do not. An empty party or category text counts as unset, while any set
// person_id counts, whatever its value.
bool Anfrage::gegenstand() const {
  return !phrasen.empty() || !woerter.empty() || (partei && !partei->empty()) || (kategorie && !kategorie->empty()) ||
         person_id.has_value();
}

// The parts are gathered in a fixed order and joined at the end. With absicht "summe", kategorie
// "miete" and nothing else set, the untranslated result is "Verstanden als: Summe · Kategorie
// Miete · alle Zeiträume".
std::string Anfrage::deutung() const {
  using i18n::gettext;
  std::vector<std::string> teile;
  {
    // Starts as the raw intent, so one without a table entry still appears.
    std::string wort = absicht;
    for (const auto& [k, w] : ABSICHT_WORT)
      if (k == absicht) wort = gettext(w);
    teile.push_back(wort);
  }
  if (!phrasen.empty()) {
    std::string s;
    for (const auto& p : phrasen) s += (s.empty() ? "" : ", ") + std::string("„") + p + "“";
    teile.push_back(s);
  }
  if (!woerter.empty()) {
    std::string s;
    for (const auto& w : woerter) s += (s.empty() ? "" : ", ") + w;
    teile.push_back(s);
  }
  if (partei && !partei->empty()) {
    // A single matching name is shown itself; several are summed up by the search word and their
    // number. Without any name, no part is added.
    if (partei_namen.size() == 1)
      teile.push_back(i18n::formatieren(gettext("Lieferant oder Kunde %(name)s"), Json{{"name", partei_namen[0]}}));
    else if (partei_namen.size() > 1)
      teile.push_back(i18n::formatieren(gettext("Name enthält „%(wort)s“ (%(n)s Namen)"),
                                        Json{{"wort", *partei}, {"n", partei_namen.size()}}));
  }
  if (kategorie && !kategorie->empty()) {
    const auto name = kategorie_anzeige(*kategorie);
    if (!kategorie_lieferanten.empty()) {
      std::string l;
      // At most four suppliers are listed: with six, the first four appear, followed by " …".
      for (std::size_t i = 0; i < kategorie_lieferanten.size() && i < 4; ++i)
        l += (i ? ", " : "") + kategorie_lieferanten[i];
      if (kategorie_lieferanten.size() > 4) l += " …";
      teile.push_back(i18n::formatieren(gettext("Kategorie %(name)s (Lieferanten: %(lieferanten)s)"),
                                        Json{{"name", name}, {"lieferanten", l}}));
    } else {
      teile.push_back(i18n::formatieren(gettext("Kategorie %(name)s"), Json{{"name", name}}));
    }
  }
  if (person_name) teile.push_back(i18n::formatieren(gettext("Belege von %(name)s"), Json{{"name", *person_name}}));
  // Comparing an unset optional with a value gives false, so unset filters add nothing here or in
  // the similar tests below.
  if (nutzung == "privat") teile.push_back(gettext("nur private Belege"));
  if (nutzung == "betrieblich") teile.push_back(gettext("nur betriebliche Belege"));
  if (thema == "zahlungen") {
    // Every direction other than "eingang", an unset one included, is described as outgoing
    // payments.
    teile.push_back(zahlungsrichtung == "eingang" ? gettext("Zahlungseingänge") : gettext("Zahlungsausgänge"));
    if (zeitraum)
      teile.push_back(bezug == "zahlung" ? gettext("Zeitraum nach Zahlungsdatum") : gettext("Zeitraum nach Rechnungsdatum"));
  } else {
    // A type name takes precedence over the direction, so only one of the two is shown.
    if (typen_name && !typen_name->empty())
      teile.push_back(gettext(*typen_name));
    else if (richtung == "einnahmen")
      teile.push_back(gettext("Einnahmen"));
    else if (richtung == "ausgaben")
      teile.push_back(gettext("Ausgaben"));
  }
  // This part is always added, so the reader also sees when no period restricts the answer.
  teile.push_back(zeitraum ? zeitraum->name : gettext("alle Zeiträume"));
  // This tests whether a bound is set, not its value, so a minimum of 0 cents is still shown.
  if (betrag_min)
    teile.push_back(i18n::formatieren(gettext("ab %(betrag)s"), Json{{"betrag", betragstext::fmt_cents(*betrag_min)}}));
  if (betrag_max)
    teile.push_back(i18n::formatieren(gettext("bis %(betrag)s"), Json{{"betrag", betragstext::fmt_cents(*betrag_max)}}));
  // Three states: true and false each add a part, while unset means no filter and adds none.
  if (bezahlt == true) teile.push_back(gettext("nur bezahlte"));
  if (bezahlt == false) teile.push_back(gettext("nur offene"));
  if (zahlungsart == "bar") teile.push_back(gettext("bar bezahlt"));
  if (zahlungsart == "karte") teile.push_back(gettext("mit Karte"));
  if (zahlungsart == "ueberweisung") teile.push_back(gettext("überwiesen"));
  if (gruppierung == "monat") teile.push_back(gettext("je Monat"));
  if (gruppierung == "jahr") teile.push_back(gettext("je Jahr"));
  if (gruppierung == "lieferant") teile.push_back(gettext("je Lieferant"));
  // A value of 1 or less is not mentioned.
  if (obersten > 1) teile.push_back(i18n::formatieren(gettext("die %(n)s obersten"), Json{{"n", obersten}}));
  if (geerbt) teile.push_back(gettext("Gegenstand aus der vorigen Frage"));
  if (vom_modell) teile.push_back(gettext("Deutung durch das Modell"));
  std::string out = gettext("Verstanden als:");
  out += ' ';
  for (std::size_t i = 0; i < teile.size(); ++i) out += (i ? " · " : "") + teile[i];
  return out;
}

}  // namespace fendrel::fragen
