/*
 * Builds the list of sender profiles from the settings and answers questions about single
 * profiles. profile completes the stored list with a company and a private entry where they are
 * missing; standard, holen and doppelte_vorlagen work on that completed list. A chosen profile
 * then goes through partei for the party block, status_fuer for its tax treatment, and vorlage and
 * reihe for its numbering. fehlende_angaben and pruefpunkte test much the same fields, the first
 * as complaints, the second as a checklist that also shows passed points. The list is rebuilt on
 * each call, so changed settings count at once.
 */
#include "fendrel/rechnungen/absender.hpp"

#include <algorithm>
#include <map>

#include <opencv2/imgproc.hpp>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/profil.hpp"
#include "fendrel/ocr/bildcodec.hpp"
#include "fendrel/rechnungen/laender.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/normalize.hpp"

namespace fendrel::rechnungen::absender {

namespace fs = std::filesystem;
using i18n::_;

namespace {

// Text made of blanks alone counts as missing, just like an empty field.
bool leer(const std::string& s) { return util::strip(s).empty(); }
bool ist_privat(const AbsenderProfil& p) { return p.art() == "privat"; }

std::string ohne_blanks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!util::is_space(static_cast<unsigned char>(c))) out += c;
  return out;
}

std::string gross(std::string s) {
  // toupper is undefined for negative char values, so each byte passes through unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool land_normalisiert(std::string_view land) {
  try {
    laender::normalisieren(land);
    return true;
  } catch (const laender::LandUnbekannt&) {
    return false;
  }
}

// Lengths of the IBAN registry for the countries whose customers pay here
// most; other countries get the general form and the check digits only.
const std::map<std::string, std::size_t>& IBAN_LAENGEN() {
  static const std::map<std::string, std::size_t> m = {
      {"AD", 24}, {"AT", 20}, {"BE", 16}, {"BG", 22}, {"CH", 21}, {"CY", 28}, {"CZ", 24}, {"DE", 22},
      {"DK", 18}, {"EE", 20}, {"ES", 24}, {"FI", 18}, {"FR", 27}, {"GB", 22}, {"GR", 27}, {"HR", 21},
      {"HU", 28}, {"IE", 22}, {"IS", 26}, {"IT", 27}, {"LI", 21}, {"LT", 20}, {"LU", 20}, {"LV", 21},
      {"MC", 27}, {"MT", 31}, {"NL", 18}, {"NO", 15}, {"PL", 28}, {"PT", 25}, {"RO", 24}, {"SE", 24},
      {"SI", 19}, {"SK", 24}, {"SM", 27}, {"VA", 22}};
  return m;
}

// Makes the number prefix from a profile id: ASCII letters and digits alone, upper case, at most
// six. The id muster-bau gives MUSTER, nord-2 gives NORD2, and an id without such characters gives
// ABS. Ids that agree in these six characters share a prefix.
std::string kurzcode(std::string_view kennung) {
  std::string out;
  for (unsigned char c : kennung)
    if (std::isalnum(c) && c < 0x80) out += static_cast<char>(std::toupper(c));
  if (out.size() > 6) out.resize(6);
  return out.empty() ? "ABS" : out;
}

// Looks at the stored profiles alone, unlike profile, which also hands out derived entries.
bool gespeichert(const config::Settings& s, std::string_view kennung) {
  const auto& liste = s.rechnungen.profile();
  return std::any_of(liste.begin(), liste.end(), [&](const AbsenderProfil& p) { return p.kennung() == kennung; });
}

// Steps 1 to 4 of the template, without the circle.
std::string grundvorlage(const AbsenderProfil& p, std::string_view art, const config::Settings& s) {
  const std::string& eigen = art == "rechnung"  ? p.vorlage_rechnung()
                             : art == "angebot" ? p.vorlage_angebot()
                                                : p.vorlage_storno();
  if (!leer(eigen)) return eigen;
  // The general template in the settings serves only invoices of the standard id; its offers and
  // cancellations go on to the built-in form.
  if (art == "rechnung" && p.kennung() == STANDARD_KENNUNG && !leer(s.rechnungen.vorlage()))
    return s.rechnungen.vorlage();
  // The default sender numbers without a prefix, the others with their short code, to keep senders
  // on built-in templates apart. A default counts here only if it is stored: the derived private
  // profile, which standard returns when there is nothing else, still gets
  // PRIVAT-RE-{jahr}-{nummer:06}.
  const bool ist_standard = gespeichert(s, p.kennung()) && standard(s).kennung() == p.kennung();
  if (p.kennung() != STANDARD_KENNUNG && !ist_standard)
    return kurzcode(p.kennung()) + "-" + std::string(vorgabe_vorlage(art));
  return std::string(vorgabe_vorlage(art));
}

}  // namespace

std::string_view vorgabe_vorlage(std::string_view art) {
  if (art == "angebot") return "AN-{jahr}-{nummer:06}";
  if (art == "storno") return "ST-{jahr}-{nummer:06}";
  return "RE-{jahr}-{nummer:06}";
}

// Returns a copy of the stored list plus up to two derived entries, which are not written back.
// Without a company profile, one is made from the general invoice settings once name, VAT id or
// tax number is filled, and goes to the front. Without a private profile, one goes to the end;
// standard relies on the list having at least this entry.
std::vector<AbsenderProfil> profile(const config::Settings& s) {
  std::vector<AbsenderProfil> out = s.rechnungen.profile();
  const auto& r = s.rechnungen;
  const bool firma = std::any_of(out.begin(), out.end(), [](const auto& p) { return !ist_privat(p); });
  if (!firma && (!leer(r.name()) || !leer(r.ust_id()) || !leer(r.steuernummer()))) {
    AbsenderProfil p;
    p.set_kennung(std::string(STANDARD_KENNUNG));
    p.set_name(r.name());
    p.set_strasse(r.strasse());
    p.set_plz(r.plz());
    p.set_ort(r.ort());
    p.set_ust_id(r.ust_id());
    p.set_steuernummer(r.steuernummer());
    p.set_registernummer(r.registernummer());
    p.set_kleinunternehmer_id(r.kleinunternehmer_id());
    p.set_zahlungsziel_tage(r.zahlungsziel_tage());
    // The derived profile has no status of its own: it follows the general settings and counts as
    // confirmed once they hold something other than unbestimmt.
    p.set_steuerstatus("einstellungen");
    p.set_steuerstatus_bestaetigt(s.profil.steuerstatus() != "unbestimmt");
    out.insert(out.begin(), std::move(p));
  }
  if (std::none_of(out.begin(), out.end(), [](const auto& p) { return ist_privat(p); })) {
    AbsenderProfil p;
    p.set_kennung(std::string(PRIVAT_KENNUNG));
    p.set_art("privat");
    p.set_name(s.company.names().empty() ? std::string() : s.company.names().front());
    p.set_steuerstatus_bestaetigt(true);
    out.push_back(std::move(p));
  }
  return out;
}

// Takes the id selected in the settings, else the first company profile, else the last entry,
// which is then a private one. The selected id may itself be private; one that matches no profile
// is passed over without an error.
AbsenderProfil standard(const config::Settings& s) {
  const auto alle = profile(s);
  const std::string& gewaehlt = s.rechnungen.standard();
  for (const auto& p : alle)
    if (!gewaehlt.empty() && p.kennung() == gewaehlt) return p;
  for (const auto& p : alle)
    if (!ist_privat(p)) return p;
  return alle.back();
}

AbsenderProfil holen(const config::Settings& s, std::string_view kennung) {
  if (kennung.empty()) return standard(s);
  for (const auto& p : profile(s))
    if (p.kennung() == kennung) return p;
  throw Unbekannt("Absenderprofil " + std::string(kennung));
}

// An unknown country is not rejected but comes back stripped, so partei also works on an
// unfinished profile; fehlende_angaben reports the country.
std::string land_code(std::string_view text) {
  try {
    return laender::normalisieren(text);
  } catch (const laender::LandUnbekannt&) {
    return util::strip(text);
  }
}

// Brings loosely typed entries into one form: IBAN and BIC lose their blanks and go to upper case,
// an empty account holder becomes the profile name, and an accent colour that fails akzent_gueltig
// becomes empty. The IBAN is not validated here.
Partei partei(const AbsenderProfil& p) {
  Partei r;
  r.name = p.name();
  r.strasse = p.strasse();
  r.plz = p.plz();
  r.ort = p.ort();
  r.land = land_code(p.land());
  r.ust_id = p.ust_id();
  r.steuernummer = p.steuernummer();
  r.register_ = p.registernummer();
  r.kleinunternehmer_id = p.kleinunternehmer_id();
  r.email = p.email();
  r.telefon = p.telefon();
  r.rechtsform = p.rechtsform();
  r.registergericht = p.registergericht();
  r.kontoinhaber = leer(p.kontoinhaber()) ? p.name() : p.kontoinhaber();
  r.iban = gross(ohne_blanks(p.iban()));
  r.bic = gross(ohne_blanks(p.bic()));
  r.bank = p.bank();
  r.webseite = p.webseite();
  r.logo = p.logo();
  r.akzent = akzent_gueltig(p.akzent()) ? p.akzent() : "";
  return r;
}

bool akzent_gueltig(std::string_view t) {
  if (t.empty()) return true;
  if (t.size() != 7 || t[0] != '#') return false;
  return std::all_of(t.begin() + 1, t.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// True when a company profile leaves its status to the general settings and these have decided it.
// A null s gives false.
bool durch_einstellungen(const AbsenderProfil& p, const config::Settings* s) {
  return s && !ist_privat(p) && p.steuerstatus() == "einstellungen" && s->profil.steuerstatus() != "unbestimmt";
}

bool steuerstatus_bestaetigt(const AbsenderProfil& p, const config::Settings* s) {
  return ist_privat(p) || p.steuerstatus_bestaetigt() || durch_einstellungen(p, s);
}

// The order matters: a private sender leaves before a confirmation is asked for, and an
// unconfirmed status throws before its value is used. A status fixed in the profile applies
// whatever the dates are; otherwise the settings' tax history is consulted with all three dates.
Steuerstatus status_fuer(const AbsenderProfil& p, const config::Settings& s, const Datum& rechnungsdatum,
                         const Datum& leistungsdatum, const Datum& heute) {
  if (ist_privat(p)) return Steuerstatus::privat;
  if (!steuerstatus_bestaetigt(p, &s))
    throw stand::Gesperrt(_("Bestätigen Sie zuerst den Steuerstatus des Absenders in den Einstellungen."));
  if (p.steuerstatus() == "kleinunternehmer") return Steuerstatus::kleinunternehmer;
  if (p.steuerstatus() == "regelbesteuerung") return Steuerstatus::regel;
  return stand::steuerbehandlung(profil::verlauf(s), rechnungsdatum, leistungsdatum, heute);
}

// Adds only the placeholder, not the circle's value: RE-{jahr}-{nummer:06} becomes
// {kreis}-RE-{jahr}-{nummer:06}.
std::string vorlage(const AbsenderProfil& p, std::string_view art, const config::Settings& s, std::string_view kreis) {
  std::string v = grundvorlage(p, art, s);
  if (!kreis.empty() && v.find("{kreis}") == std::string::npos) v = "{kreis}-" + v;
  return v;
}

// Joins id and kind, as in standard:rechnung, so a profile that gets another id also moves to
// another series.
std::string reihe(const AbsenderProfil& p, std::string_view art) { return p.kennung() + ":" + std::string(art); }

// Compares templates within one kind, after the fallbacks of grundvorlage. Each clash is reported
// against the first holder: if A, B and C share a template, the result names A with B and A with
// C. Private profiles are left out.
std::vector<std::string> doppelte_vorlagen(const config::Settings& s) {
  std::vector<std::string> out;
  const auto alle = profile(s);
  for (std::string_view art : {"rechnung", "angebot", "storno"}) {
    std::map<std::string, std::string> gesehen;  // template -> first profile's name
    for (const auto& p : alle) {
      if (ist_privat(p)) continue;
      const std::string v = grundvorlage(p, art, s);
      const std::string name = leer(p.name()) ? p.kennung() : p.name();
      auto [it, neu] = gesehen.emplace(v, name);
      if (!neu)
        out.push_back(i18n::formatieren(_("%(a)s und %(b)s teilen sich die Nummernvorlage %(v)s."),
                                        util::Json{{"a", it->second}, {"b", name}, {"v", v}}));
    }
  }
  return out;
}

// Returns one sentence per gap, and an empty list for a complete profile. A missing IBAN is no gap
// here, though pruefpunkte leaves its point open; a filled but invalid one counts in both.
std::vector<std::string> fehlende_angaben(const AbsenderProfil& p, const config::Settings* s) {
  std::vector<std::string> out;
  if (leer(p.name())) out.push_back(_("Name oder Firma fehlt."));
  if (ist_privat(p)) return out;
  if (leer(p.strasse()) || leer(p.plz()) || leer(p.ort())) out.push_back(_("Die Anschrift ist unvollständig."));
  const bool land_ok = land_normalisiert(p.land());
  if (!land_ok) out.push_back(_("Das Land muss ein zweistelliger Ländercode sein, etwa DE, AT oder CY."));
  if (leer(p.ust_id()) && leer(p.steuernummer()) && leer(p.kleinunternehmer_id())) {
    if (land_ok && land_code(p.land()) == "DE")
      out.push_back(_("Auf jeder Rechnung muss die Steuernummer oder die USt-IdNr stehen (§ 14 Abs. 4 Nr. 2 UStG, für "
                      "Kleinunternehmer § 34a UStDV)."));
    else
      out.push_back(_("Auf jeder Rechnung muss die USt-IdNr des Ausstellers stehen (Art. 226 Nr. 3 MwStSystRL)."));
  }
  if (!steuerstatus_bestaetigt(p, s)) out.push_back(_("Der Steuerstatus ist noch nicht bestätigt."));
  if (!leer(p.iban()) && !iban_gueltig(p.iban())) out.push_back(_("Die IBAN ist ungültig."));
  return out;
}

// Gives one point for a private sender and five for any other, in fixed order. The reason text is
// filled even when ok is true, so callers must look at ok first.
std::vector<Pruefpunkt> pruefpunkte(const AbsenderProfil& p, const config::Settings* s) {
  std::vector<Pruefpunkt> out;
  out.push_back({"name", _("Name oder Firma"), !leer(p.name()), _("Name oder Firma fehlt."), "stammdaten"});
  if (ist_privat(p)) return out;
  out.push_back({"anschrift", _("Anschrift vollständig"), !leer(p.strasse()) && !leer(p.plz()) && !leer(p.ort()),
                 _("Straße, PLZ oder Ort fehlen."), "stammdaten"});
  out.push_back({"steuernummer", _("Steuernummer oder USt-IdNr"),
                 !leer(p.ust_id()) || !leer(p.steuernummer()) || !leer(p.kleinunternehmer_id()),
                 _("Pflicht auf jeder Rechnung (§ 14 Abs. 4 Nr. 2 UStG)."), "steuerangaben"});
  out.push_back({"steuerstatus", _("Steuerstatus bestätigt"), steuerstatus_bestaetigt(p, s), _("Noch nicht bestätigt."),
                 "steuerstatus"});
  const bool gesetzt = !leer(p.iban());
  out.push_back({"iban", _("IBAN eingetragen und gültig"), gesetzt && iban_gueltig(p.iban()),
                 gesetzt ? _("Die IBAN ist ungültig.") : _("Noch keine IBAN eingetragen."), "bankverbindung"});
  return out;
}

// Blanks and case are evened out first. For a listed country the total length must fit as well, 22
// characters for DE including country code and check digits; an unlisted one passes on
// normalize::iban_gueltig alone.
bool iban_gueltig(std::string_view text) {
  const std::string iban = gross(ohne_blanks(text));
  if (iban.empty() || !normalize::iban_gueltig(iban)) return false;
  auto it = IBAN_LAENGEN().find(iban.substr(0, 2));
  return it == IBAN_LAENGEN().end() || it->second == iban.size();
}

// An empty BIC is accepted. Otherwise it has 8 characters, or 11 with the branch part; fullmatch
// rules out 9 and 10.
bool bic_gueltig(std::string_view text) {
  static const util::Regex FORM("[A-Z]{4}[A-Z]{2}[A-Z0-9]{2}(?:[A-Z0-9]{3})?");
  const std::string bic = ohne_blanks(text);
  return bic.empty() || FORM.fullmatch(bic).has_value();
}

// Makes a free id from a name. A run of other bytes, non-ASCII letters included, becomes one
// hyphen, written only when a letter or digit follows: Müller & Söhne gives m-ller-s-hne. A name
// without usable characters gives absender.
std::string kennung_aus(std::string_view name, const std::set<std::string>& vorhanden) {
  std::string basis;
  bool strich = false;
  for (unsigned char c : name) {
    const char k = static_cast<char>(std::tolower(c));
    if (c < 0x80 && std::isalnum(c)) {
      if (strich && !basis.empty()) basis += '-';
      strich = false;
      basis += k;
    } else {
      strich = true;
    }
  }
  // The cut comes before the search for a free id, so a counter such as -2 is added on top and is
  // not cut off.
  if (basis.size() > 40) basis.resize(40);
  if (basis.empty()) basis = "absender";
  // The two built-in ids count as taken even when vorhanden lacks them, because profile uses them
  // for derived entries: the name Standard gives standard-2.
  auto belegt = [&](const std::string& k) {
    return vorhanden.count(k) || k == STANDARD_KENNUNG || k == PRIVAT_KENNUNG;
  };
  if (!belegt(basis)) return basis;
  for (int n = 2;; ++n) {
    std::string k = basis + "-" + std::to_string(n);
    if (!belegt(k)) return k;
  }
}

// Checks run from cheap to costly: size, leading bytes, then the real decoding. The uploaded bytes
// are not stored, only a PNG encoded anew from the pixels.
std::string logo_ablegen(const fs::path& datenordner, std::string_view bytes) {
  if (bytes.size() > LOGO_HOECHSTENS) throw Ungueltig(_("Das Logo ist größer als 5 MB."));
  auto beginnt = [&](std::string_view kopf) { return bytes.substr(0, kopf.size()) == kopf; };
  const bool png = beginnt("\x89PNG\r\n\x1a\n");
  const bool jpeg = beginnt("\xff\xd8\xff");
  // RIFF also holds other formats, so the mark at byte 8 decides. The size test must come before
  // substr, which throws when the start lies past the end.
  const bool webp = beginnt("RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP";
  const bool bekannt = beginnt("GIF8") || beginnt("BM") || beginnt("II*") || beginnt("MM\x00*");
  if (!png && !jpeg && !webp) {
    if (bekannt) throw Ungueltig(_("Das Logo muss PNG, JPEG oder WebP sein."));
    throw Ungueltig(_("Die Datei ist kein lesbares Bild."));
  }
  cv::Mat bild = ocr::bildcodec::dekodieren(bytes);
  if (bild.empty()) throw Ungueltig(_("Die Datei ist kein lesbares Bild."));

  // Transparency becomes white, so that a PDF/A page needs no soft mask.
  cv::Mat farbe;
  if (bild.channels() == 4) {
    farbe = cv::Mat(bild.rows, bild.cols, CV_8UC3);
    for (int y = 0; y < bild.rows; ++y) {
      const auto* q = bild.ptr<cv::Vec4b>(y);
      auto* z = farbe.ptr<cv::Vec3b>(y);
      for (int x = 0; x < bild.cols; ++x) {
        // Blends over white in whole numbers; adding 127 rounds to the nearest value. Black with
        // alpha 128 gives (0 + 255 * 127 + 127) / 255 = 127, and alpha 0 gives 255.
        const int a = q[x][3];
        for (int k = 0; k < 3; ++k) z[x][k] = static_cast<unsigned char>((q[x][k] * a + 255 * (255 - a) + 127) / 255);
      }
    }
  } else if (bild.channels() == 1) {
    cv::cvtColor(bild, farbe, cv::COLOR_GRAY2BGR);
  } else {
    farbe = bild;
  }
  // The 1.0 keeps small logos from being enlarged. A picture of 2400 by 600 gets the factor 0.5
  // and ends at 1200 by 300; the max(1, ...) below keeps a very flat one from rounding to zero
  // rows.
  const double faktor = std::min({1.0, 1200.0 / farbe.cols, 600.0 / farbe.rows});
  if (faktor < 1.0) {
    cv::Mat klein;
    cv::resize(farbe, klein,
               cv::Size(std::max(1, static_cast<int>(std::lround(farbe.cols * faktor))),
                        std::max(1, static_cast<int>(std::lround(farbe.rows * faktor)))),
               0, 0, cv::INTER_AREA);
    farbe = klein;
  }
  const auto kodiert = ocr::bildcodec::png(farbe);
  const std::string daten(kodiert.begin(), kodiert.end());
  // The hash covers the new PNG, not the upload. A changed logo gets a new name, and the earlier
  // file stays in place for whoever still refers to it.
  const std::string name = "logo-" + util::sha256_hex(daten).substr(0, 16) + ".png";
  const fs::path ordner = datenordner / std::string(LOGO_ORDNER);
  fs::create_directories(ordner);
  std::error_code ec;
  // Same content, same name: an existing file is already this logo.
  if (!fs::exists(ordner / name, ec)) util::write_atomic(ordner / name, daten);
  return std::string(LOGO_ORDNER) + "/" + name;
}

}  // namespace fendrel::rechnungen::absender
