/*
 * Looks up the fixed wording of printed documents in two compile-time tables, one for labels and
 * sentences and one for units, and formats numbers, money and dates to match. A language code is
 * resolved by sprache_oder_vorgabe, and englisch then reduces it to a choice between two columns
 * or two Format constants. Keys go through finden; an unknown key or unit code ends in TextFehlt,
 * while an unknown language quietly becomes German. The functions share only constant data, so
 * they can be called in any order.
 */
#include "fendrel/rechnungen/texte.hpp"

#include <array>
#include <cstdio>

#include "fendrel/core/i18n.hpp"
#include "fendrel/rechnungen/laender.hpp"

namespace fendrel::rechnungen::texte {

namespace {

// The views point at string literals, so they stay valid for the whole run. The templates
// storno_von and korrektur_zu put %(datum)s straight after %(nummer)s; the row "vom" supplies the
// gap by beginning with a space.
struct Eintrag {
  std::string_view schluessel, de, en;
};

// One row per key: German, English.
constexpr std::array TEXTE = {
    // titles and subtitles
    Eintrag{"angebot", "Angebot %(nummer)s", "Quotation %(nummer)s"},
    Eintrag{"angebot_entwurf", "Angebotsentwurf (Vorschau)", "Draft quotation (preview)"},
    Eintrag{"rechnung", "Rechnung %(nummer)s", "Invoice %(nummer)s"},
    Eintrag{"rechnung_entwurf", "Rechnungsentwurf (Vorschau)", "Draft invoice (preview)"},
    Eintrag{"abschlag", "Abschlagsrechnung %(nummer)s", "Interim invoice %(nummer)s"},
    Eintrag{"abschlag_entwurf", "Abschlagsrechnung (Vorschau)", "Draft interim invoice (preview)"},
    Eintrag{"schluss", "Schlussrechnung %(nummer)s", "Final invoice %(nummer)s"},
    Eintrag{"schluss_entwurf", "Schlussrechnung (Vorschau)", "Draft final invoice (preview)"},
    Eintrag{"kleinbetrag", "Kleinbetragsrechnung (§ 33 UStDV)", "Small amount invoice (§ 33 UStDV)"},
    Eintrag{"storno", "Stornorechnung %(nummer)s", "Credit note %(nummer)s"},
    Eintrag{"storno_von", "Storno der Rechnung %(nummer)s%(datum)s", "Cancellation of invoice %(nummer)s%(datum)s"},
    Eintrag{"vom", " vom %(datum)s", " dated %(datum)s"},
    Eintrag{"korrektur_teil", "Rechnungskorrektur %(nummer)s", "Credit note %(nummer)s"},
    Eintrag{"gutschrift", "Rechnungskorrektur (Entgeltminderung) %(nummer)s", "Credit note %(nummer)s"},
    Eintrag{"korrektur_zu", "Korrektur der Rechnung %(nummer)s%(datum)s", "Correction of invoice %(nummer)s%(datum)s"},
    Eintrag{"erinnerung", "Zahlungserinnerung", "Payment reminder"},
    Eintrag{"mahnung", "%(stufe)s. Mahnung", "Reminder no. %(stufe)s"},
    // information block
    Eintrag{"rechnungsnummer", "Rechnungsnummer", "Invoice number"},
    Eintrag{"angebotsnummer", "Angebotsnummer", "Quotation number"},
    Eintrag{"datum", "Datum", "Date"},
    Eintrag{"angebotsdatum", "Angebotsdatum", "Quotation date"},
    Eintrag{"rechnungsdatum", "Rechnungsdatum", "Invoice date"},
    Eintrag{"leistungsdatum", "Leistungsdatum", "Date of supply"},
    Eintrag{"leistungszeitraum", "Leistungszeitraum", "Period of supply"},
    Eintrag{"zeitraum_wert", "%(von)s bis %(bis)s", "%(von)s to %(bis)s"},
    Eintrag{"faellig_am", "Fällig am", "Due date"},
    Eintrag{"gueltig_bis", "Gültig bis", "Valid until"},
    Eintrag{"bezug", "Bezug", "Reference"},
    Eintrag{"bezug_wert", "%(nummer)s vom %(datum)s", "%(nummer)s dated %(datum)s"},
    Eintrag{"leitweg_id", "Leitweg-ID", "Buyer reference"},
    // positions table and page furniture
    Eintrag{"pos", "Pos.", "No."},
    Eintrag{"leistung", "Leistung", "Description"},
    Eintrag{"menge", "Menge", "Quantity"},
    Eintrag{"einzelpreis", "Einzelpreis", "Unit price"},
    Eintrag{"satz", "USt", "VAT"},
    Eintrag{"betrag", "Betrag %(zeichen)s", "Amount %(zeichen)s"},
    Eintrag{"rabatt_position", "abzüglich %(prozent)s %% Rabatt (%(betrag)s)",
            "less %(prozent)s %% discount (%(betrag)s)"},
    Eintrag{"uebertrag", "Übertrag Seite %(n)s: %(betrag)s", "Carried forward from page %(n)s: %(betrag)s"},
    Eintrag{"fortsetzung", "Fortsetzung", "Continued"},
    Eintrag{"seite", "Seite %(n)s von %(m)s", "Page %(n)s of %(m)s"},
    Eintrag{"vorschau", "Vorschau", "Preview"},
    Eintrag{"entwurf_vermerk", "ENTWURF, noch keine Rechnung", "DRAFT, not an invoice"},
    Eintrag{"grund", "Grund: %(grund)s", "Reason: %(grund)s"},
    // sums block and allowance reasons
    Eintrag{"summe_positionen", "Summe Positionen", "Subtotal"},
    Eintrag{"nachlass_satz", "%(grund)s, USt %(satz)s %%", "%(grund)s, VAT %(satz)s %%"},
    Eintrag{"summe_netto", "Summe netto", "Net total"},
    Eintrag{"umsatzsteuer", "Umsatzsteuer %(satz)s %% auf %(basis)s", "VAT %(satz)s %% on %(basis)s"},
    Eintrag{"gesamtbetrag", "Gesamtbetrag", "Total"},
    Eintrag{"abzueglich", "abzüglich Abschlagsrechnung %(nummer)s vom %(datum)s",
            "less interim invoice %(nummer)s dated %(datum)s"},
    Eintrag{"abzueglich_teile", "netto %(netto)s, Umsatzsteuer %(steuer)s", "net %(netto)s, VAT %(steuer)s"},
    Eintrag{"noch_zu_zahlen", "Noch zu zahlen", "Amount due"},
    Eintrag{"rechnungsbetrag", "Rechnungsbetrag", "Invoice amount"},
    Eintrag{"bereits_gezahlt", "Bereits gezahlt", "Already paid"},
    Eintrag{"mahnkosten", "Mahnkosten", "Reminder fees"},
    Eintrag{"verzugszinsen", "Verzugszinsen", "Default interest"},
    Eintrag{"offener_betrag", "Offener Betrag", "Amount outstanding"},
    Eintrag{"steuer_eur", "Umsatzsteuer in Euro: %(betrag)s (1 EUR = %(kurs)s %(waehrung)s, Kurs vom %(datum)s)",
            "VAT in euro: %(betrag)s (1 EUR = %(kurs)s %(waehrung)s, rate of %(datum)s)"},
    Eintrag{"bereits_gutgeschrieben", "Bereits gutgeschrieben", "Already credited"},
    Eintrag{"rundungsausgleich", "Rundungsausgleich", "Rounding adjustment"},
    // payment block and payment code
    Eintrag{"bitte_ueberweisen", "Bitte überweisen Sie %(betrag)s bis %(datum)s.", "Please transfer %(betrag)s by %(datum)s."},
    Eintrag{"skonto_zeile", "Bei Zahlung bis %(datum)s ziehen Sie %(prozent)s %% Skonto ab und überweisen %(betrag)s.",
            "If paid by %(datum)s, deduct %(prozent)s %% early payment discount and transfer %(betrag)s."},
    Eintrag{"empfaenger", "Empfänger", "Payee"},
    Eintrag{"verwendungszweck", "Verwendungszweck", "Reference"},
    Eintrag{"zweck", "Rechnung %(nummer)s", "Invoice %(nummer)s"},
    Eintrag{"girocode", "Mit dem Girocode füllt die Banking-App alle Angaben aus.",
            "The Girocode fills in all details in your banking app."},
    // dunning letters
    Eintrag{"mahntext",
            "Zu unserer Rechnung %(nummer)s vom %(datum)s ist bis heute kein vollständiger Zahlungseingang zu "
            "verzeichnen.",
            "We have not yet received full payment of our invoice %(nummer)s dated %(datum)s."},
    Eintrag{"mahntext_vorschlag",
            "Zu unserer Rechnung %(nummer)s vom %(datum)s ist bis heute kein vollständiger Zahlungseingang zu "
            "verzeichnen. Bitte überweisen Sie den offenen Betrag bis zum %(faellig)s. Sollten Sie inzwischen gezahlt "
            "haben, betrachten Sie dieses Schreiben bitte als gegenstandslos.",
            "We have not yet received full payment of our invoice %(nummer)s dated %(datum)s. Please transfer the "
            "outstanding amount by %(faellig)s. If you have already paid, please disregard this letter."},
    Eintrag{"mahnhinweis_1",
            "Dies ist eine Mahnung. Sollte der offene Betrag nicht bis zum %(faellig)s bei uns eingehen, behalten wir "
            "uns vor, rechtliche Schritte gegen Sie einzuleiten. Die dadurch entstehenden Kosten können Ihnen in "
            "Rechnung gestellt werden.",
            "This is a formal reminder. If the outstanding amount is not received by %(faellig)s, we reserve the right "
            "to take legal action against you. Any costs arising from this may be charged to you."},
    Eintrag{"mahnhinweis_2",
            "Dies ist unsere letzte Mahnung. Geht der offene Betrag nicht bis zum %(faellig)s bei uns ein, werden wir "
            "ohne weitere Ankündigung rechtliche Schritte gegen Sie einleiten, etwa ein gerichtliches Mahnverfahren. "
            "Die dadurch entstehenden Kosten können Ihnen in Rechnung gestellt werden.",
            "This is our final reminder. If the outstanding amount is not received by %(faellig)s, we will take legal "
            "action against you without further notice, such as court collection proceedings. Any costs arising from "
            "this may be charged to you."},
    // tax notes
    Eintrag{"hinweis_19", "Steuerfreier Kleinunternehmer gemäß § 19 UStG. Es wird keine Umsatzsteuer berechnet.",
            "Exempt small business pursuant to § 19 UStG (German VAT Act). No VAT is charged."},
    Eintrag{"hinweis_privat", "Rechnung einer Privatperson. Es wird keine Umsatzsteuer ausgewiesen.",
            "Invoice issued by a private individual. No VAT is shown."},
    Eintrag{"hinweis_reverse_charge",
            "Steuerschuldnerschaft des Leistungsempfängers (Reverse Charge). Es wird keine Umsatzsteuer berechnet.",
            "Reverse charge: VAT to be accounted for by the recipient. No VAT is charged."},
    Eintrag{"hinweis_ig_lieferung", "Steuerfreie innergemeinschaftliche Lieferung (Art. 138 MwStSystRL).",
            "VAT-exempt intra-Community supply (Art. 138 VAT Directive)."},
    Eintrag{"hinweis_nicht_steuerbar",
            "Im Land des Ausstellers nicht steuerbar: Der Leistungsort liegt außerhalb der EU. Es wird keine "
            "Umsatzsteuer berechnet.",
            "Not subject to VAT in the seller's country: the place of supply is outside the EU. No VAT is charged."},
    // recipient block and footer
    Eintrag{"ust_idnr", "USt-IdNr: %(wert)s", "VAT ID: %(wert)s"},
    Eintrag{"fuss_kontakt", "Kontakt", "Contact"},
    Eintrag{"fuss_bank", "Bank", "Bank"},
    Eintrag{"fuss_steuer", "Register und Steuer", "Registration and tax"},
    Eintrag{"fuss_inhaber", "Inhaber %(wert)s", "Holder %(wert)s"},
    Eintrag{"fuss_ustid", "USt-IdNr. %(wert)s", "VAT ID %(wert)s"},
    Eintrag{"fuss_steuernr", "Steuernummer %(wert)s", "Tax no. %(wert)s"},
    Eintrag{"fuss_ku_idnr", "Kleinunternehmer-IdNr. %(wert)s", "Small business ID %(wert)s"},
    Eintrag{"fuss_kleinunternehmer", "Kleinunternehmer", "Small business"},
};

// The key is the unit code. finden stops at the first match, so a second row with the same code
// would never be reached. The abbreviations have no plural: DAY prints "Tag" for one day and for
// five.
constexpr std::array EINHEITEN = {
    Eintrag{"C62", "Stk.", "pcs"}, Eintrag{"HUR", "Std.", "hrs"},      Eintrag{"DAY", "Tag", "day"},
    Eintrag{"MON", "Monat", "month"}, Eintrag{"LS", "Pausch.", "lump sum"}, Eintrag{"KGM", "kg", "kg"},
    Eintrag{"GRM", "g", "g"},        Eintrag{"TNE", "t", "t"},          Eintrag{"MTR", "m", "m"},
    Eintrag{"KMT", "km", "km"},      Eintrag{"MTK", "m²", "m²"},        Eintrag{"MTQ", "m³", "m³"},
    Eintrag{"LTR", "l", "l"},
};

// The order is thousands separator, decimal mark, date separator: 1234.5 with two places becomes
// "1.234,50" here and "1,234.50" below.
const Format DEUTSCH{".", ",", "."};
const Format ENGLISCH{",", ".", "/"};

// Matches the exact code only: "EN" and "en-GB" are not in SPRACHEN, turn into VORGABE and so
// count as German.
bool englisch(std::string_view sprache) { return sprache_oder_vorgabe(sprache) == "en"; }

// A template because the two tables differ in length and therefore in type. The pointer leads into
// the table itself, and nullptr reports an absent key, which lets the caller choose between
// throwing and answering false.
template <class Tabelle>
const Eintrag* finden(const Tabelle& t, std::string_view schluessel) {
  // The reference matters: with a copy as loop variable, &e would point at a local that is gone on
  // return.
  for (const auto& e : t)
    if (e.schluessel == schluessel) return &e;
  return nullptr;
}

const Eintrag& eintrag(std::string_view schluessel) {
  const Eintrag* e = finden(TEXTE, schluessel);
  if (!e) throw TextFehlt("Unbekannter Dokumenttext: " + std::string(schluessel));
  return *e;
}

}  // namespace

// Built on the first call and kept, so the returned reference stays valid. A third code added here
// would pass sprache_oder_vorgabe but still print German, since englisch separates only "en" from
// the rest; a new language also needs a column in Eintrag and a Format.
const std::vector<Sprache>& SPRACHEN() {
  static const std::vector<Sprache> s = {{"de", "Deutsch"}, {"en", "English"}};
  return s;
}

const Format& format(std::string_view sprache) { return englisch(sprache) ? ENGLISCH : DEUTSCH; }

// Returns an owned string, either the code as given or "de"; an empty code takes the second way
// too. The comparison is exact, with no trimming or change of case.
std::string sprache_oder_vorgabe(std::string_view sprache) {
  for (const auto& s : SPRACHEN())
    if (s.code == sprache) return std::string(sprache);
  return std::string(VORGABE);
}

// Serves templates that are printed as they stand. Placeholders are not touched: "Angebot
// %(nummer)s" would come out with %(nummer)s still in it, so such keys belong in the overload with
// values.
std::string text(std::string_view sprache, std::string_view schluessel) {
  const Eintrag& e = eintrag(schluessel);
  std::string_view vorlage = englisch(sprache) ? e.en : e.de;
  std::string out;
  for (size_t i = 0; i < vorlage.size(); ++i) {
    out += vorlage[i];
    // The first % has just been copied, so stepping over the second leaves one. Four in a row give
    // two, because each pair is consumed whole. The length check keeps a % at the very end from
    // reading past the view.
    if (vorlage[i] == '%' && i + 1 < vorlage.size() && vorlage[i + 1] == '%') ++i;
  }
  return out;
}

// Passes the raw template on with "%%" still doubled. Running it through the overload above first
// would leave a bare % in the text before the substitution, for example in "%(satz)s %% auf".
std::string text(std::string_view sprache, std::string_view schluessel, const util::Json& werte) {
  const Eintrag& e = eintrag(schluessel);
  return i18n::formatieren(englisch(sprache) ? e.en : e.de, werte);
}

// Uses finden rather than eintrag, so an absent key answers false and does not throw. Only TEXTE
// is searched: a unit code such as "HUR" gives false.
bool hat_text(std::string_view schluessel) { return finden(TEXTE, schluessel) != nullptr; }

std::string einheit(std::string_view sprache, std::string_view code) {
  const Eintrag* e = finden(EINHEITEN, code);
  if (!e) throw TextFehlt("Unbekannte Einheit: " + std::string(code));
  return std::string(englisch(sprache) ? e->en : e->de);
}

// Works on the decimal's text, so no binary floating point comes in. 1234567.895 in English is
// rounded to 1234567.90 and printed as "1,234,567.90".
std::string betrag(std::string_view sprache, const util::Decimal& wert, int stellen) {
  const Format& f = format(sprache);
  // Rounding has to come before grouping because it can add a digit: 999.995 becomes 1000.00,
  // which then needs a separator and prints as "1.000,00" in German.
  std::string plain = wert.quantize(stellen, util::Rounding::half_even).to_string();
  // The sign is set aside so that only digits are counted below. With it left on, "-123" would
  // have length four and come out as "-.123".
  bool negativ = !plain.empty() && plain[0] == '-';
  if (negativ) plain.erase(0, 1);
  auto punkt = plain.find('.');
  std::string ganz = plain.substr(0, punkt), rest = punkt == std::string::npos ? "" : plain.substr(punkt + 1);
  std::string gruppiert;
  for (size_t i = 0; i < ganz.size(); ++i) {
    // A separator goes in where the digits still to come are a multiple of three: for 1234567
    // before index 1 and index 4. The test i > 0 keeps "123456" from starting with one.
    if (i > 0 && (ganz.size() - i) % 3 == 0) gruppiert += f.tausender;
    gruppiert += ganz[i];
  }
  std::string out = (negativ ? "-" : "") + gruppiert;
  if (stellen > 0) out += std::string(f.dezimal) + rest;
  return out;
}

std::string zeichen(std::string_view waehrung) { return waehrung == "EUR" ? "€" : std::string(waehrung); }

// Two places are fixed here whatever the currency, and the sign follows the amount in both
// languages: "1.234,50 €" and "1,234.50 €".
std::string geld(std::string_view sprache, const util::Decimal& wert, std::string_view waehrung) {
  return betrag(sprache, wert, 2) + " " + zeichen(waehrung);
}

// Unlike betrag it has no fixed number of places and does not group: 1234.50 gives "1234,5" in
// German.
std::string zahl(std::string_view sprache, const util::Decimal& wert) {
  std::string s = wert.trimmed().to_string();
  auto punkt = s.find('.');
  // A whole number has no point to replace; calling replace with npos would throw.
  if (punkt != std::string::npos) s.replace(punkt, 1, format(sprache).dezimal);
  return s;
}

// Day, month, year in both languages, only the separator differs: 5 March 2024 prints as
// "05.03.2024" or "05/03/2024". Without a date the result is empty, so a template filled with it
// shows a gap.
std::string datum(std::string_view sprache, const std::optional<config::Datum>& tag) {
  if (!tag) return "";
  // %s needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string trenner(format(sprache).datum_trenner);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%s%02d%s%04d", tag->tag, trenner.c_str(), tag->monat, trenner.c_str(),
                tag->jahr);
  return buf;
}

// Resolves the language first, so laender::name is asked for "de" or "en" and no other code.
std::string land(std::string_view sprache, std::string_view code) {
  return laender::name(code, sprache_oder_vorgabe(sprache));
}

// The order is that of the table. The views refer to TEXTE and stay valid after the vector is
// gone.
std::vector<std::string_view> schluessel() {
  std::vector<std::string_view> out;
  for (const auto& e : TEXTE) out.push_back(e.schluessel);
  return out;
}

std::vector<std::string_view> einheiten() {
  std::vector<std::string_view> out;
  for (const auto& e : EINHEITEN) out.push_back(e.schluessel);
  return out;
}

}  // namespace fendrel::rechnungen::texte
