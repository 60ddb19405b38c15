// Sender profiles written from the invoice page, the issuing-right actions
// and the adoption of a number state counted elsewhere.
#include <algorithm>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/federation/verbund_lauf.hpp"
#include "fendrel/finance/kontozuordnung.hpp"
#include "fendrel/rechnungen/ablage.hpp"
#include "fendrel/rechnungen/absender.hpp"
#include "fendrel/rechnungen/laender.hpp"
#include "fendrel/rechnungen/modell.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/run/rechnungsseite.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::rechnungsseite {

namespace absender = rechnungen::absender;
namespace nummern = rechnungen::nummern;
using config::AbsenderProfil;
using util::Json;

namespace {

// Refusals of page input in this file go through here. It does not return, so the code after a
// call may rely on the check having passed.
[[noreturn]] void ablehnen(const std::string& satz) { throw rechnungen::Ungueltig(satz); }

std::string aktion_unbekannt(std::string_view aktion) {
  return i18n::formatieren(i18n::gettext("Diese Aktion gibt es nicht: %(name)s"), {{"name", std::string(aktion)}});
}

// The key of a profile as the page sends it: an existing profile's key, or
// one of the form the keys are made in (lowercase letters, digits, hyphens),
// never a list's JSON text or a path.
std::string kennung_aus_body(const config::Settings& s, const Json& w) {
  // A missing, null or blank key gives an empty string, which profil_speichern takes as the
  // request for a new profile.
  const auto it = w.find("kennung");
  if (it == w.end() || it->is_null()) return "";
  const auto satz = [] {
    return i18n::gettext("Die Kennung eines Absenders besteht aus Kleinbuchstaben, Ziffern und Bindestrichen.");
  };
  if (!it->is_string()) ablehnen(satz());
  const std::string k = util::strip(it->get<std::string>());
  if (k.empty()) return k;
  // Known keys are compared before the form is checked, so a stored key that does not fit the form
  // can still be edited.
  for (const auto& p : absender::profile(s))
    if (p.kennung() == k) return k;
  // At most 64 bytes from a-z, 0-9, hyphen and underscore; a slash, a dot or a capital letter is
  // refused. A well-formed key that no profile has is returned as it is, and profil_speichern then
  // creates a profile under it.
  const bool form = k.size() <= 64 && std::all_of(k.begin(), k.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
                    });
  if (!form) ablehnen(satz());
  return k;
}

// Values that are not strings are taken as their JSON text, so a postcode sent as the number 10115
// reads the same as "10115". Missing and null both give an empty string.
std::string getrimmt(const Json& w, const char* k) {
  if (!w.contains(k) || w[k].is_null()) return "";
  return util::strip(w[k].is_string() ? w[k].get<std::string>() : w[k].dump());
}

// Trimmed and cut to 300 characters (not bytes).
std::string feldtext(const Json& w, const char* k) {
  // Cutting in UTF-32 cannot split an umlaut into half a byte sequence. Shorter text passes
  // unchanged, since substr stops at the end.
  const auto u = util::to_u32(getrimmt(w, k));
  return util::from_u32(u.substr(0, 300));
}

// Brings codes typed in groups into one form: "de89 3704" becomes "DE893704". The loop runs over
// unsigned char because toupper is undefined for negative values.
std::string ohne_blanks_gross(std::string_view s) {
  std::string out;
  for (unsigned char c : s)
    if (!util::is_space(c)) out += static_cast<char>(std::toupper(c));
  return out;
}

// Reads a flag in whatever JSON type the page sends. Any non-empty string counts as set, even "0"
// or "false"; null, the number 0 and empty lists or objects do not.
bool wahr(const Json& w, const char* k) {
  if (!w.contains(k)) return false;
  const auto& v = w[k];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.is_null() && !v.empty();
}

// A whole number of days, 0 to 365; missing or empty is 0, anything else
// that is not a whole number is refused.
std::int64_t tage(const Json& w, const char* k) {
  // The key has to exist, because reading a missing key from a const object is not defined;
  // profil_speichern checks with contains first.
  const auto& v = w[k];
  std::int64_t n = 0;
  if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else if (v.is_number()) {
    const double d = v.get<double>();
    // Accepts 14.0 as 14 and refuses 14.5: the value must survive the way to an integer and back.
    if (d != static_cast<double>(static_cast<std::int64_t>(d)))
      ablehnen(i18n::formatieren(i18n::gettext("%(feld)s muss eine ganze Zahl sein."), {{"feld", k}}));
    n = static_cast<std::int64_t>(d);
  } else if (v.is_string() && !util::strip(v.get<std::string>()).empty()) {
    const std::string t = util::strip(v.get<std::string>());
    std::size_t pos = 0;
    try {
      // stoll stops at the first character that is not part of the number and reports how far it
      // got. "14 Tage" gives 2 of 7 characters and is refused below; text without digits or beyond
      // 64 bits throws and ends at position 0, which is refused as well.
      n = std::stoll(t, &pos);
    } catch (const std::exception&) {
      pos = 0;
    }
    if (pos != t.size())
      ablehnen(i18n::formatieren(i18n::gettext("%(feld)s muss eine ganze Zahl sein."), {{"feld", k}}));
  } else if (!v.is_null() && !v.is_string()) {
    // Booleans, lists and objects end here; null and blank strings pass with 0.
    ablehnen(i18n::formatieren(i18n::gettext("%(feld)s muss eine ganze Zahl sein."), {{"feld", k}}));
  }
  // Whole numbers outside the range are moved to its edge, not refused: -3 becomes 0 and 400
  // becomes 365.
  return std::clamp<std::int64_t>(n, 0, 365);
}

using Setzer = void (AbsenderProfil::*)(std::string);
// Ties a key of the page's input to the setter that stores it; the same key is used in the map of
// checked values.
struct Textfeld {
  const char* name;
  Setzer setzen;
};
// profil_speichern goes through this table twice, once to collect and once to store, so a plain
// text field needs only a line here. The kind ("art") is left out because an empty one has a
// default of its own. The table is built on first use and then kept.
const std::vector<Textfeld>& TEXTFELDER() {
  static const std::vector<Textfeld> t = {
      {"name", &AbsenderProfil::set_name},
      {"rechtsform", &AbsenderProfil::set_rechtsform},
      {"strasse", &AbsenderProfil::set_strasse},
      {"plz", &AbsenderProfil::set_plz},
      {"ort", &AbsenderProfil::set_ort},
      {"land", &AbsenderProfil::set_land},
      {"email", &AbsenderProfil::set_email},
      {"telefon", &AbsenderProfil::set_telefon},
      {"steuernummer", &AbsenderProfil::set_steuernummer},
      {"ust_id", &AbsenderProfil::set_ust_id},
      {"registernummer", &AbsenderProfil::set_registernummer},
      {"registergericht", &AbsenderProfil::set_registergericht},
      {"kleinunternehmer_id", &AbsenderProfil::set_kleinunternehmer_id},
      {"kontoinhaber", &AbsenderProfil::set_kontoinhaber},
      {"iban", &AbsenderProfil::set_iban},
      {"bic", &AbsenderProfil::set_bic},
      {"bank", &AbsenderProfil::set_bank},
      {"webseite", &AbsenderProfil::set_webseite},
      {"akzent", &AbsenderProfil::set_akzent},
      {"vorlage_rechnung", &AbsenderProfil::set_vorlage_rechnung},
      {"vorlage_angebot", &AbsenderProfil::set_vorlage_angebot},
      {"vorlage_storno", &AbsenderProfil::set_vorlage_storno},
      {"schlusstext", &AbsenderProfil::set_schlusstext},
      {"angebotstext", &AbsenderProfil::set_angebotstext},
      {"steuerstatus", &AbsenderProfil::set_steuerstatus},
  };
  return t;
}

// The configured list with the profile of `kennung` in it: a profile that is
// only shown (the legacy standard, the automatic private one) is taken in.
std::vector<AbsenderProfil>::iterator aufnehmen(std::vector<AbsenderProfil>& liste, const config::Settings& s,
                                                const std::string& kennung) {
  // Works on the caller's copy of the list and saves nothing; the caller hands the list back with
  // set_profile. Adding an entry can move the others, so iterators taken before the call must not
  // be used after it.
  auto it = std::find_if(liste.begin(), liste.end(), [&](const auto& p) { return p.kennung() == kennung; });
  if (it != liste.end()) return it;
  AbsenderProfil neu;
  // A shown profile is copied with all its values, so taking it in loses nothing. A key that holen
  // does not know starts as an empty profile with only the key set.
  try {
    neu = absender::holen(s, kennung);
  } catch (const absender::Unbekannt&) {
    neu.set_kennung(kennung);
  }
  liste.push_back(neu);
  return liste.end() - 1;
}

// A name as two profiles are told apart by it: case-folded, runs of blanks
// as one.
std::string namensform(std::string_view name) {
  // A blank is only remembered and written before the next visible character, so a run becomes one
  // space and none can end the text: "Muster   GmbH " becomes "muster gmbh".
  std::string out;
  bool blank = false;
  for (char c : util::casefold(util::strip(name))) {
    if (util::is_space(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Two senders of one kind never share a name: the reports and the tax
// package choose a sender by its name. The private profile may carry the
// firm's name, it is shown as private. A name a profile already carries
// stays, so an older store with two equal names can still be edited.
void name_frei(const config::Settings& s, const std::string& kennung, const std::string& name, bool privat) {
  // An empty name is compared with nobody, so clearing the name of an existing profile is not
  // refused here.
  const std::string form = namensform(name);
  if (form.empty()) return;
  // The profile's own present name is looked at first. If the new one has the same form, for
  // instance only its capitals differ, it passes before any other sender is compared.
  for (const auto& p : absender::profile(s)) {
    if (p.kennung() != kennung) continue;
    if (namensform(p.name()) == form) return;
  }
  // Only profiles on the same side of the private divide can collide: a private "Muster" may stand
  // beside the company "MUSTER", but a second company of that name is refused.
  for (const auto& p : absender::profile(s)) {
    if (p.kennung() == kennung || (p.art() == "privat") != privat) continue;
    if (namensform(p.name()) == form)
      ablehnen(i18n::formatieren(
          i18n::gettext("Es gibt schon einen Absender namens %(name)s. Bitte wählen Sie einen anderen Namen."),
          {{"name", p.name()}}));
  }
}

}  // namespace

std::string profil_speichern(config::Settings& s, const Json& w) {
  // Every check first: a refused body changes nothing, not even its valid fields.
  std::string kennung = kennung_aus_body(s, w);
  // Holds only the fields the body contains, cut and normalised. A field that was not sent keeps
  // its stored value, while one sent empty is cleared if its check allows that.
  std::map<std::string, std::string> felder;
  for (const auto& f : TEXTFELDER())
    if (w.contains(f.name)) felder[f.name] = feldtext(w, f.name);
  // Normalised before the check, so what is checked is also what gets stored. An empty IBAN is
  // allowed and removes the account; the BIC below follows the same rule.
  if (auto it = felder.find("iban"); it != felder.end()) {
    it->second = ohne_blanks_gross(it->second);
    if (!it->second.empty() && !absender::iban_gueltig(it->second)) ablehnen(i18n::gettext("Die IBAN ist ungültig."));
  }
  if (auto it = felder.find("bic"); it != felder.end()) {
    it->second = ohne_blanks_gross(it->second);
    if (!it->second.empty() && !absender::bic_gueltig(it->second)) ablehnen(i18n::gettext("Die BIC ist ungültig."));
  }
  // Unlike the bank fields, an empty colour is not let through beforehand; akzent_gueltig decides
  // about it too.
  if (auto it = felder.find("akzent"); it != felder.end() && !absender::akzent_gueltig(it->second))
    ablehnen(i18n::gettext("Die Farbe muss als #rrggbb angegeben sein."));
  if (auto it = felder.find("land"); it != felder.end()) {
    try {
      it->second = rechnungen::laender::normalisieren(it->second);
    } catch (const rechnungen::laender::LandUnbekannt&) {
      ablehnen(i18n::gettext("Das Land muss ein zweistelliger Ländercode sein, etwa DE, AT oder CY."));
    }
  }
  // Only brought into one form; its content is not checked here.
  if (auto it = felder.find("ust_id"); it != felder.end()) it->second = ohne_blanks_gross(it->second);
  // An empty template skips the check. The result of vorlage_pruefen is not used, so a refusal can
  // reach the caller only as an exception.
  for (const char* v : {"vorlage_rechnung", "vorlage_angebot", "vorlage_storno"})
    if (auto it = felder.find(v); it != felder.end() && !it->second.empty()) nummern::vorlage_pruefen(it->second, "");
  std::map<std::string, std::int64_t> zahlen;
  for (const char* k : {"zahlungsziel_tage", "angebot_gueltig_tage"})
    if (w.contains(k)) zahlen[k] = tage(w, k);
  // Only a new profile must bring a name, because its key is made from it. The taken keys include
  // profiles that are merely shown, so the new key cannot fall on one of them.
  if (kennung.empty()) {
    const std::string name = felder.count("name") ? felder["name"] : "";
    if (name.empty()) ablehnen(i18n::gettext("Name oder Firma fehlt."));
    std::set<std::string> vorhanden;
    for (const auto& p : absender::profile(s)) vorhanden.insert(p.kennung());
    kennung = absender::kennung_aus(name, vorhanden);
  }
  if (auto n = felder.find("name"); n != felder.end()) {
    // The kind for the name check is settled in three steps, the later one winning: the private
    // key, then the kind of the existing profile, then the kind in this body. A body that turns a
    // company private is thus compared with the private profiles.
    bool privat = kennung == absender::PRIVAT_KENNUNG;
    for (const auto& p : absender::profile(s))
      if (p.kennung() == kennung) privat = p.art() == "privat";
    if (w.contains("art")) privat = getrimmt(w, "art") == "privat";
    name_frei(s, kennung, n->second, privat);
  }

  // From here on the changes are made in a copy of the list; the settings see them only at
  // set_profile.
  auto liste = s.rechnungen.profile();
  auto it = std::find_if(liste.begin(), liste.end(), [&](const auto& p) { return p.kennung() == kennung; });
  // The two fixed keys may belong to a profile that is shown but not configured, so they are taken
  // in with the values shown so far. Any other key starts empty, as a company unless the body
  // names a kind.
  if (it == liste.end()) {
    if (kennung == absender::STANDARD_KENNUNG || kennung == absender::PRIVAT_KENNUNG) {
      it = aufnehmen(liste, s, kennung);
      if (kennung == absender::PRIVAT_KENNUNG) it->set_art("privat");
    } else {
      AbsenderProfil neu;
      neu.set_kennung(kennung);
      const std::string art = getrimmt(w, "art");
      neu.set_art(art.empty() ? "unternehmen" : art);
      liste.push_back(neu);
      it = liste.end() - 1;
    }
  }
  // Taken only now, because adding to the list above may have moved its elements.
  AbsenderProfil& p = *it;
  for (const auto& f : TEXTFELDER())
    if (auto t = felder.find(f.name); t != felder.end()) (p.*f.setzen)(t->second);
  if (zahlen.count("zahlungsziel_tage")) p.set_zahlungsziel_tage(zahlen["zahlungsziel_tage"]);
  if (zahlen.count("angebot_gueltig_tage")) p.set_angebot_gueltig_tage(zahlen["angebot_gueltig_tage"]);
  // A kind sent empty means a company. Without the key, the kind of an existing profile stays as
  // it is.
  if (w.contains("art")) {
    const std::string art = getrimmt(w, "art");
    p.set_art(art.empty() ? "unternehmen" : art);
  }
  if (w.contains("steuerstatus_bestaetigt")) p.set_steuerstatus_bestaetigt(wahr(w, "steuerstatus_bestaetigt"));
  // A copy of the finished profile, so the legacy fields below are filled independently of the
  // list.
  const AbsenderProfil fertig = p;
  s.rechnungen.set_profile(liste);
  // While no standard is set, the saved profile becomes it without being asked for; this also
  // covers the time after profil_loeschen removed the standard.
  if (wahr(w, "standard") || s.rechnungen.standard().empty()) s.rechnungen.set_standard(kennung);
  if (kennung == absender::STANDARD_KENNUNG) {
    // the legacy flat fields stay in step for readers that know only them
    auto& r = s.rechnungen;
    r.set_name(fertig.name());
    r.set_strasse(fertig.strasse());
    r.set_plz(fertig.plz());
    r.set_ort(fertig.ort());
    r.set_ust_id(fertig.ust_id());
    r.set_steuernummer(fertig.steuernummer());
    r.set_registernummer(fertig.registernummer());
    r.set_kleinunternehmer_id(fertig.kleinunternehmer_id());
    r.set_zahlungsziel_tage(fertig.zahlungsziel_tage());
  }
  return kennung;
}

void profil_loeschen(db::Connection& conn, config::Settings& s, const std::string& kennung) {
  // One document beyond a draft is enough to keep the profile, so the query stops at the first. It
  // runs before the settings are touched, and a refusal leaves them unchanged.
  if (conn.query_one("SELECT 1 FROM rechnungen WHERE absender = ? AND status <> ? LIMIT 1",
                     {kennung, std::string(rechnungen::ablage::ENTWURF)}))
    ablehnen(i18n::gettext("Dieses Profil hat gestellte Dokumente und bleibt deshalb; Sie können es umbenennen."));
  auto liste = s.rechnungen.profile();
  // A key that is not in the configured list removes nothing and is no error.
  liste.erase(std::remove_if(liste.begin(), liste.end(), [&](const auto& p) { return p.kennung() == kennung; }),
              liste.end());
  s.rechnungen.set_profile(liste);
  // Left empty rather than moved to another profile; the next profil_speichern fills it.
  if (s.rechnungen.standard() == kennung) s.rechnungen.set_standard("");
  kontozuordnung::unternehmen_loesen(conn, kennung);
}

void profil_standard(config::Settings& s, const std::string& kennung) {
  // Going through holen makes an unknown key throw before the setting changes, so the standard
  // cannot name a profile that does not exist.
  s.rechnungen.set_standard(absender::holen(s, kennung).kennung());
}

void profil_logo(config::Settings& s, const std::string& kennung, const std::string& pfad) {
  absender::holen(s, kennung);  // an unknown key is no profile to take in
  auto liste = s.rechnungen.profile();
  // A profile that was only shown becomes a configured one by getting its logo.
  aufnehmen(liste, s, kennung)->set_logo(pfad);
  s.rechnungen.set_profile(liste);
}

// Maps the page's action names to the calls that carry them out. A missing "ziel" or
// "bestaetigung" is passed on as an empty string, and an unknown name is refused without calling
// anything.
void ausstellrecht_aktion(db::Connection& conn, const std::filesystem::path& data_dir, std::string_view aktion,
                          const Json& w) {
  if (aktion == "einrichten") {
    verbund_lauf::ausstellrecht_einrichten(conn, data_dir);
  } else if (aktion == "uebernehmen") {
    nummern::uebernehmen(conn);
  } else if (aktion == "uebergeben") {
    nummern::uebergeben(conn, getrimmt(w, "ziel"));
  } else if (aktion == "ersetzen") {
    nummern::geraet_ersetzen(conn, getrimmt(w, "bestaetigung"));
  } else if (aktion == "neuer-kreis") {
    nummern::neuer_kreis(conn, i18n::gettext("Rücksicherung"));
  } else {
    ablehnen(aktion_unbekannt(aktion));
  }
}

// Lists the series the profiles have, translates each statement of the page into series, template
// and number, and hands them over in one call. A bad statement therefore stops the adoption before
// any number of the others is taken.
bool nummernstand_uebernehmen(db::Connection& conn, const config::Settings& s, const Json& w) {
  // Adopting numbers sets the right up when there is none: for the whole group, as the button does.
  if (!nummern::recht(conn)) verbund_lauf::ausstellrecht_einrichten(conn, s.data_dir);
  // Read again, because the line above may just have set the right up. Without one the circle
  // stays empty.
  const auto recht = nummern::recht(conn);
  const std::string kreis = recht ? recht->kreis : "";
  // (profile key, kind) -> (series, template)
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> reihen;
  // Every series of every profile, also those without a statement. A set, because several profiles
  // or kinds may count in the same series.
  std::set<std::string> alle;
  for (const auto& p : absender::profile(s))
    for (const std::string_view art : {"rechnung", "angebot", "storno"}) {
      const std::string reihe = absender::reihe(p, art);
      reihen[{p.kennung(), std::string(art)}] = {reihe, absender::vorlage(p, art, s, kreis)};
      alle.insert(reihe);
    }
  // Missing statements become null and so meet the same refusal as a value that is not a list.
  const Json angaben = w.contains("angaben") ? w["angaben"] : Json(nullptr);
  if (!angaben.is_array()) ablehnen(i18n::gettext("Die Angaben sind unvollständig."));
  std::vector<nummern::Angabe> aussagen;
  for (const auto& a : angaben) {
    if (!a.is_object()) ablehnen(i18n::gettext("Die Angaben sind unvollständig."));
    // Only pairs from the table above are found, so an unknown profile or a kind other than the
    // three listed there is refused.
    const auto r = reihen.find({getrimmt(a, "kennung"), getrimmt(a, "art")});
    if (r == reihen.end()) ablehnen(i18n::gettext("Diese Reihe gibt es nicht."));
    const std::string nummer = getrimmt(a, "nummer");
    // An empty number counts only together with "keine", which states that the series has no
    // number yet. Number "41" gives a statement, an empty one with "keine" gives a statement
    // without a number, and an empty one alone is passed over.
    if (nummer.empty() && !wahr(a, "keine")) continue;  // no statement
    aussagen.push_back({r->second.first, r->second.second, nummer});
  }
  // Reached with an empty list, or when every entry was passed over.
  if (aussagen.empty()) ablehnen(i18n::gettext("Bitte mindestens eine letzte Nummer eintragen."));
  // The year is the first four characters of today's ISO date.
  const int jahr = std::stoi(util::heute_iso().substr(0, 4));
  return nummern::stand_uebernehmen(conn, aussagen, alle, jahr, getrimmt(w, "bestaetigung"));
}

}  // namespace fendrel::rechnungsseite
