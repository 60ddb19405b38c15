/*
 * Finds out whether an invoice is incoming or outgoing by establishing on which side, issuer or
 * recipient, the own identity stands. Model output, structured data, manual entries and page text
 * are turned into pieces of evidence, to which the caller's bank evidence is added. entscheiden
 * reduces the strong evidence to at most one vote per source and runs through ordered cases to a
 * role, a proposed direction and how far it is adopted. Hints do not vote, but can turn an
 * automatic result into one to be checked. The kind of document is applied last, and pruefgruende
 * then derives the review reasons.
 */
#include "fendrel/intake/richtung.hpp"

#include <algorithm>
#include <set>

#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::richtung {

using identitaet::Identitaet;
using util::Json;
using util::Regex;

namespace {

constexpr unsigned I = util::re_icase;

// Empty lines are kept, because the rules below count distances in lines. "a\r\nb\n" gives "a",
// "b" and an empty last line; empty text gives one empty line.
std::vector<std::string> zeilen(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t e = text.find('\n', start);
    std::string z = text.substr(start, e == std::string::npos ? std::string::npos : e - start);
    if (!z.empty() && z.back() == '\r') z.pop_back();
    out.push_back(std::move(z));
    if (e == std::string::npos) break;
    start = e + 1;
  }
  return out;
}

bool leer(const std::string& s) { return util::strip(s).empty(); }

// Cuts by code points rather than bytes, so an umlaut or Greek letter is not split at the limit.
std::string fund(const std::string& s) { return util::truncate_cp(util::strip(s), 160); }

// Both helpers expect one of the two single roles. BEIDE would come out as AUSSTELLER here and as
// AUSGANG in richtung_von, so callers rule it out first.
std::string gegenrolle(const std::string& r) { return r == AUSSTELLER ? EMPFAENGER : AUSSTELLER; }
std::string richtung_von(const std::string& rolle) { return rolle == EMPFAENGER ? EINGANG : AUSGANG; }

// Group 1 is the label, group 2 the separator, group 3 the rest of the line. etikett_rolle reads
// both label patterns by these numbers, so further groups have to be non-capturing.
const Regex& re_empf_etikett() {
  static const Regex r(
      R"(^\s*((?:rechnungs|leistungs)?empf(?:ä|ae)nger(?:in)?|rechnung\s+an|bill\s+to|billed\s+to|invoice\s+to|sold\s+to|ship\s+to|customer|buyer|k(?:ä|ae)ufer(?:in)?|kunde|nabywca|odbiorca|προς|πρός|an|to)\b\s*([:/])?\s*(.*)$)",
      I);
  return r;
}
const Regex& re_aus_etikett() {
  static const Regex r(
      R"(^\s*(rechnungssteller|rechnungsaussteller(?:in)?|aussteller(?:in)?|verk(?:ä|ae)ufer(?:in)?|seller|supplier|lieferant|leistungserbringer|issued\s+by|sprzedawca|wystawca|absender|πωλητής|von|from)\b\s*([:/])?\s*(.*)$)",
      I);
  return r;
}

// An empty rest means the label stands alone and the name is to be looked for in the lines below.
struct Etikett {
  std::string rolle;
  std::string rest;
  bool trenner = false;
};

// Short words also begin ordinary sentences, so they count only with a separator or alone on the
// line. "An: Muster GmbH" and "An" are labels, "an Muster GmbH" is not; "Rechnung an Muster GmbH"
// is, as that label is not in the short list.
std::optional<Etikett> etikett_rolle(const std::string& zeile, const std::string& rolle) {
  static const std::set<std::string> kurz = {"an", "to", "von", "from", "kunde", "customer"};
  const Regex& re = rolle == EMPFAENGER ? re_empf_etikett() : re_aus_etikett();
  auto m = re.match(zeile);
  if (!m) return std::nullopt;
  Etikett e{rolle, util::strip(m->group(3)), !m->group(2).empty()};
  if (kurz.count(util::casefold(m->group(1))) && !e.trenner && !e.rest.empty()) return std::nullopt;
  // a rest that itself starts with a label of the same role and a separator
  for (int i = 0; i < 10; ++i) {
    // For "Customer: Bill to: Muster GmbH" the first match leaves "Bill to: Muster GmbH", and one
    // pass here reduces it to "Muster GmbH". Without a separator the rest is kept, since it may be
    // a name that begins with such a word.
    auto n = re.match(e.rest);
    if (!n || n->group(2).empty()) break;
    e.rest = util::strip(n->group(3));
  }
  return e;
}

std::optional<Etikett> etikett(const std::string& zeile) {
  if (auto e = etikett_rolle(zeile, EMPFAENGER)) return e;
  return etikett_rolle(zeile, AUSSTELLER);
}

// "Muster GmbH, Weg 1" becomes "Muster GmbH". The hyphen is not a cut mark, so double names stay
// whole.
std::string namensteil(const std::string& s) {
  static const Regex r(R"([,·•|;])");
  auto m = r.search(s);
  return util::strip(m ? s.substr(0, m->start()) : s);
}

// Four or five digits that touch neither another digit nor a point, so parts of longer numbers and
// of amounts like 1.2345 do not count.
const Regex& re_plz() {
  static const Regex r(R"((?<![\d.])\d{4,5}(?![\d.]))");
  return r;
}

// Recognises the small sender line above a window address, such as "Muster GmbH · Weg 1 · 12345
// Ort": a separator, a postcode and fewer than 120 characters. A hyphen separates only with spaces
// around it. The last line of a page never qualifies, since no address can follow it.
bool ruecksendezeile(const std::vector<std::string>& z, size_t i) {
  static const Regex trenn(R"([·•|]|\s[-–]\s)");
  const std::string& s = z[i];
  if (i + 1 >= z.size()) return false;
  return trenn.search(s) && re_plz().search(s) && util::codepoint_length(s) < 120;
}

// The lookbehind is needed for entries that end in a colon or point: after "re:" and a space there
// is no word boundary.
const Regex& re_erwaehnung() {
  static const Regex r(
      R"(^\s*(?:mandant|mandantin|in\s+sachen|betreff|betrifft|re:|wegen|az\.|az|aktenzeichen|unser\s+zeichen|ihr\s+zeichen|matter|our\s+ref|your\s+ref)(?:\b|(?<=[:.])))",
      I);
  return r;
}
const Regex& re_fusswort() {
  static const Regex r(
      R"(gesch(?:ä|ae)ftsf(?:ü|ue)hr|managing\s+director|managing\s+partner|handelsregister|registergericht|amtsgericht|sitz\s+der\s+gesellschaft|registered\s+office|company\s+registration)",
      I);
  return r;
}
const Regex& re_zahlungsempfaenger() {
  static const Regex r(
      R"(beneficiary|kontoinhaber|zahlungsempf(?:ä|ae)nger|account\s+holder|account\s+name|zugunsten|odbiorca\s+przelewu|empf(?:ä|ae)nger\s+der\s+zahlung)",
      I);
  return r;
}
// A digit, a point or comma and exactly two digits: "12,50" matches, "1,234" does not. A date such
// as 01.02.2024 matches as well, so lines with one are treated like amount lines.
const Regex& re_betrag() {
  static const Regex r(R"(\d[.,]\d{2}\b)");
  return r;
}

// Selects the lines in which a name can stand for a party. re_erwaehnung looks only at the start
// of a line, so "in Sachen" further inside needs its own test.
bool parteizeile(const std::string& z) {
  if (leer(z) || re_erwaehnung().search(z) || re_betrag().search(z)) return false;
  static const Regex sachen(R"(in\s+sachen)", I);
  return !sachen.search(z) && z.find("./.") == std::string::npos;
}

// Shortens the quoted passage, so callers can pass whole lines.
Evidenz ev(const std::string& quelle, const std::string& signal, const std::string& rolle, const std::string& staerke,
           const std::string& fundstelle, std::optional<int> seite, Json verweis = Json::object()) {
  return Evidenz{quelle, signal, rolle, staerke, fund(fundstelle), seite, true, std::move(verweis)};
}

// Dereferences level and name, so the caller must have checked that the hit has a level. The
// overload below serves names found by in_zeile and records them as exact.
Json namensverweis(const identitaet::Treffer& t) {
  Json v = Json::object();
  v["stufe"] = *t.stufe;
  v["name"] = t.name->wert;
  return v;
}
Json namensverweis(const identitaet::Name& n) {
  Json v = Json::object();
  v["stufe"] = identitaet::GLEICH;
  v["name"] = n.wert;
  return v;
}

// lines of the address block below a label (at most six)
std::vector<size_t> adressblock(const std::vector<std::string>& z, size_t label) {
  std::vector<size_t> out;
  for (size_t j = label + 1; j < z.size() && j <= label + 6; ++j) {
    const std::string s = util::strip(z[j]);
    if (s.empty()) {
      if (!out.empty()) break;
      continue;
    }
    if (etikett(z[j]) || re_betrag().search(z[j]) || re_fusswort().search(z[j]) || util::codepoint_length(s) > 80) break;
    out.push_back(j);
  }
  return out;
}

// Accepts a line only if it holds one issuer label, one recipient label and nothing else.
// "Nabywca: Sprzedawca:" sets erste to EMPFAENGER and zweite to AUSSTELLER; both stay untouched on
// failure.
std::optional<std::string> zweispaltig(const std::string& zeile, std::string& erste, std::string& zweite) {
  static const Regex wort(
      R"((?<!\w)(sprzedawca|verkäufer|verkaeufer|seller|lieferant|aussteller|nabywca|käufer|kaeufer|buyer|kunde|rechnungsempfänger|rechnungsempfaenger)(?!\w):?)",
      I);
  static const std::set<std::string> aus = {"sprzedawca", "verkäufer", "verkaeufer", "seller", "lieferant", "aussteller"};
  int n_aus = 0, n_emp = 0;
  std::vector<std::string> rollen;
  for (const auto& m : wort.finditer(zeile)) {
    // Whatever is not in the issuer set counts as recipient, so an issuer word added to the
    // pattern has to be added to the set too.
    const bool a = aus.count(util::lower(m.group(1))) > 0;
    (a ? n_aus : n_emp)++;
    rollen.push_back(a ? AUSSTELLER : EMPFAENGER);
  }
  if (n_aus != 1 || n_emp != 1) return std::nullopt;
  if (!leer(wort.sub("", zeile))) return std::nullopt;
  erste = rollen[0];
  zweite = rollen[1];
  return erste;
}

// An own IBAN normally shows where the money is to go, which makes the own side the issuer. Near
// wording for a direct debit or a refund it is the account being charged or repaid, and becomes a
// mere hint for the recipient. A foreign IBAN is likewise only a hint.
void iban_regel(const Identitaet& ident, const std::vector<std::string>& z, size_t i, std::optional<int> seite,
                std::vector<Evidenz>& out) {
  static const Regex iban_wort(R"(iban)", I);
  static const Regex lastschrift(
      R"(abgebucht|lastschrift|sepa-mandat|sepa\s+mandat|sepamandat|ihr\s+konto|ihrem\s+konto|your\s+account|debited|einzug)",
      I);
  static const Regex erstattung(
      R"(erstatt|r(?:ü|ue)ckzahl|refund|gutschrift\s+auf|zur(?:ü|ue)ck(?:ü|ue)berweis)", I);
  static const Regex iban_muster(R"([A-Z]{2}\d{2}(?: ?[A-Z0-9]{4}){2,7}(?: ?[A-Z0-9]{1,4})?)");
  std::string block = z[i];
  // The label and the number may stand on two lines, so the next line is joined when this one
  // contains the word IBAN.
  if (iban_wort.search(z[i]) && i + 1 < z.size()) block += "\n" + z[i + 1];
  std::string umgebung = (i > 0 ? z[i - 1] + "\n" : "") + z[i] + (i + 1 < z.size() ? "\n" + z[i + 1] : "");
  const bool debit = lastschrift.search(umgebung).has_value();
  if (ident.iban_in(block)) {
    if (debit || erstattung.search(umgebung))
      out.push_back(ev(HINWEIS_QUELLE, "eigene_iban", EMPFAENGER, HINWEIS, z[i], seite));
    else
      out.push_back(ev(TEXTREGEL, "eigene_iban", AUSSTELLER, STARK, z[i], seite));
    return;
  }
  // Without known own IBANs every number would look foreign, so nothing can be concluded.
  if (ident.ibans.empty() || debit) return;
  for (const auto& m : iban_muster.finditer(block)) {
    if (!ident.ibans.count(identitaet::iban_norm(m.group(0)))) {
      out.push_back(ev(HINWEIS_QUELLE, "fremde_iban", EMPFAENGER, HINWEIS, z[i], seite));
      return;
    }
  }
}

// A VAT number above the first recipient label usually belongs to the letterhead. If it is not the
// own one and the own name is not near it, somebody else issued the document and the own side is
// the recipient. A page without a recipient label gives nothing, and one with a label gives at
// most one piece of evidence.
void fremde_ustid(const Identitaet& ident, const std::vector<std::string>& z, std::optional<int> seite,
                  std::vector<Evidenz>& out) {
  static const Regex ust(
      R"((?:ust[-.\s]*id(?:[-.\s]*nr)?|umsatzsteuer-identifikationsnummer|vat\s*(?:id|no|number|reg)|tax\s*id|\bnip\b|αφμ)[^\p{L}\p{N}]{0,6}[A-Za-z]{2} ?[A-Za-z0-9][A-Za-z0-9 ]{6,13})",
      I);
  std::optional<size_t> label;
  for (size_t i = 0; i < z.size(); ++i) {
    if (!leer(z[i]) && etikett_rolle(z[i], EMPFAENGER)) {
      label = i;
      break;
    }
  }
  if (!label) return;
  for (size_t i = 0; i < *label; ++i) {
    if (!ust.search(z[i]) || ident.ust_in(z[i])) continue;
    bool eigen = false;
    for (size_t j = i >= 6 ? i - 6 : 0; j <= i; ++j)
      if (!leer(z[j]) && ident.in_zeile(z[j])) eigen = true;
    if (eigen) continue;
    out.push_back(ev(TEXTREGEL, "fremde_ustid_kopf", EMPFAENGER, STARK, z[i], seite));
    return;
  }
}

// The order of the tests is the precedence: window address, two-column header, label, then the own
// name elsewhere. A branch that applies ends the work on the line, so each pass adds at most one
// piece of evidence.
void seite_regeln(const Identitaet& ident, const std::vector<std::string>& z, std::optional<int> seite,
                  std::vector<Evidenz>& out) {
  // Both are inclusive line numbers. Up to adressfeld_ende an own name is only a mention; up to
  // fenster_ende an exact name marks the recipient.
  std::optional<size_t> adressfeld_ende, fenster_ende;
  for (size_t i = 0; i < z.size(); ++i) {
    const std::string& zeile = z[i];
    if (leer(zeile)) continue;
    const bool rueck = ruecksendezeile(z, i);
    // window address
    if (fenster_ende && i <= *fenster_ende) {
      // Only the exact level counts here. After a hit, the rest of the window is treated as
      // address field, so an own name inside a longer line there is not taken for a letterhead.
      auto t = ident.name_treffer(namensteil(zeile));
      if (t.stufe && *t.stufe == identitaet::GLEICH) {
        out.push_back(ev(TEXTREGEL, "anschriftfeld", EMPFAENGER, STARK, zeile, seite, namensverweis(t)));
        adressfeld_ende = fenster_ende;
        continue;
      }
    }
    // two-column label line
    std::string erste, zweite;
    // The next line holds both names side by side. If the own name begins it, the left label
    // applies, otherwise the right one: below "Sprzedawca Nabywca", an own name in second place
    // makes the own side the recipient.
    if (zweispaltig(zeile, erste, zweite) && i + 1 < z.size()) {
      const auto naechste = identitaet::kern(z[i + 1]);
      bool getroffen = false;
      for (const auto& n : ident.namen) {
        const auto eigen = identitaet::kern(n.wert);
        // An empty pattern would be found at the start of any line and produce a false hit.
        if (eigen.empty() || eigen.size() > naechste.size()) continue;
        auto it = std::search(naechste.begin(), naechste.end(), eigen.begin(), eigen.end());
        if (it == naechste.end()) continue;
        const std::string rolle = it == naechste.begin() ? erste : zweite;
        out.push_back(ev(TEXTREGEL, "spaltenkopf", rolle, STARK, z[i + 1], seite, namensverweis(n)));
        getroffen = true;
        break;
      }
      if (getroffen) continue;
    }
    // label line
    if (auto et = etikett(zeile)) {
      if (et->rolle == EMPFAENGER) adressfeld_ende = i + 4;
      std::optional<std::string> kandidat;
      std::string fundzeile = zeile;
      if (!et->rest.empty()) {
        kandidat = et->rest;
      } else {
        // With nothing behind the label, the first filled line of the next two is taken. If it
        // repeats a label of the same role, its rest is used, or the search moves on when that is
        // empty: "Bill to", "Customer:", "Muster GmbH" yields "Muster GmbH".
        for (size_t j = i + 1; j < z.size() && j <= i + 2; ++j) {
          if (leer(z[j])) continue;
          if (auto e2 = etikett_rolle(z[j], et->rolle)) {
            if (e2->rest.empty()) continue;
            kandidat = e2->rest;
            fundzeile = z[j];
            break;
          }
          kandidat = util::strip(z[j]);
          fundzeile = z[j];
          break;
        }
      }
      identitaet::Treffer t;
      if (kandidat) t = ident.name_treffer(namensteil(*kandidat));
      // The own name may stand lower in the address, for instance below a contact person. An exact
      // hit replaces the earlier one; otherwise a weaker hit from the candidate is kept.
      if ((!t.stufe || *t.stufe != identitaet::GLEICH) && et->rest.empty()) {
        for (size_t j : adressblock(z, i)) {
          auto t2 = ident.name_treffer(namensteil(z[j]));
          if (t2.stufe && *t2.stufe == identitaet::GLEICH) {
            t = t2;
            fundzeile = z[j];
            break;
          }
        }
      }
      // Only an exact name becomes strong evidence and can vote; a similar or contained one
      // remains a hint.
      if (t.stufe) {
        const bool gleich = *t.stufe == identitaet::GLEICH;
        out.push_back(ev(gleich ? TEXTREGEL : HINWEIS_QUELLE, "etikett_" + et->rolle, et->rolle,
                         gleich ? STARK : HINWEIS, fundzeile, seite, namensverweis(t)));
      } else if (kandidat && ident.ust_in(*kandidat)) {
        out.push_back(ev(TEXTREGEL, "etikett_" + et->rolle + "_ustid", et->rolle, STARK, fundzeile, seite));
      }
      // Reached even without a hit, so a label line is not examined for an IBAN or a mention as
      // well.
      continue;
    }
    // return-address line opens the window address
    if (rueck) fenster_ende = i + 4;
    // own name in the line
    auto name = ident.in_zeile(zeile);
    if (!name) {
      iban_regel(ident, z, i, seite, out);
      continue;
    }
    // 7.
    if (re_erwaehnung().search(zeile) || (adressfeld_ende && i <= *adressfeld_ende)) {
      out.push_back(ev(HINWEIS_QUELLE, "erwaehnung", ERWAEHNT, HINWEIS, zeile, seite, namensverweis(*name)));
    } else if (re_fusswort().search(zeile)) {
      out.push_back(ev(TEXTREGEL, "fusszeile", AUSSTELLER, STARK, zeile, seite, namensverweis(*name)));
    } else if (rueck) {
      out.push_back(ev(TEXTREGEL, "ruecksendezeile", AUSSTELLER, STARK, zeile, seite, namensverweis(*name)));
    } else if (re_zahlungsempfaenger().search(zeile)) {
      out.push_back(ev(HINWEIS_QUELLE, "zahlungsempfaenger", AUSSTELLER, HINWEIS, zeile, seite, namensverweis(*name)));
    }
  }
}

// A value of another type is treated like a missing one, so an odd model answer does not disturb
// the run.
std::optional<std::string> json_text(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
  return j[key].get<std::string>();
}

Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
std::optional<std::string> opt_aus(const Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  return j[key].get<std::string>();
}

void anhaengen(std::vector<std::string>& v, const std::string& s) { v.push_back(s); }

}  // namespace

Json to_json(const Evidenz& e) {
  Json j = Json::object();
  j["quelle"] = e.quelle;
  j["signal"] = e.signal;
  j["rolle"] = e.rolle;
  j["staerke"] = e.staerke;
  j["fundstelle"] = e.fundstelle;
  j["seite"] = e.seite ? Json(*e.seite) : Json(nullptr);
  j["unabhaengig"] = e.unabhaengig;
  j["verweis"] = e.verweis;
  return j;
}

// Missing keys get defaults, and a page that is not an integer is dropped.
Evidenz evidenz_aus_json(const Json& j) {
  Evidenz e;
  e.quelle = j.value("quelle", "");
  e.signal = j.value("signal", "");
  e.rolle = j.value("rolle", "");
  e.staerke = j.value("staerke", "");
  e.fundstelle = j.value("fundstelle", "");
  if (j.contains("seite") && j["seite"].is_number_integer()) e.seite = j["seite"].get<int>();
  e.unabhaengig = j.value("unabhaengig", true);
  if (j.contains("verweis") && j["verweis"].is_object()) e.verweis = j["verweis"];
  return e;
}

std::string typ_fuer(const std::optional<std::string>& r) {
  if (r == std::optional<std::string>(EINGANG)) return "INCOMING_INVOICE";
  if (r == std::optional<std::string>(AUSGANG)) return "OUTGOING_INVOICE";
  return OFFEN_TYP;
}

// A proposal counts as the direction only once adopted. While it is to be checked or unclear,
// vorschlag stays readable but document_type gives the open type.
std::optional<std::string> Entscheidung::richtung() const {
  if (uebernahme == AUTOMATISCH || uebernahme == HAND) return vorschlag;
  return std::nullopt;
}

std::string Entscheidung::document_type() const { return typ_fuer(richtung()); }

Json Entscheidung::als_json() const {
  Json j = Json::object();
  j["version"] = version;
  j["dokumentart"] = dokumentart;
  j["aussteller"] = aussteller;
  j["empfaenger"] = empfaenger;
  j["eigene_rolle"] = opt_json(eigene_rolle);
  j["eigene_identitaet"] = opt_json(eigene_identitaet);
  j["vorschlag"] = opt_json(vorschlag);
  j["uebernahme"] = uebernahme;
  j["gruende"] = gruende;
  j["hinweise"] = hinweise;
  Json evs = Json::array();
  for (const auto& e : evidenz) evs.push_back(to_json(e));
  j["evidenz"] = evs;
  j["rollen_getauscht"] = rollen_getauscht;
  j["modell_aussteller"] = opt_json(modell_aussteller);
  j["modell_empfaenger"] = opt_json(modell_empfaenger);
  j["modell_richtung"] = opt_json(modell_richtung);
  j["modell_lesen"] = modell_lesen;
  return j;
}

// Reads the keys als_json writes, so the two have to change together. A record without an adoption
// state becomes UNGEKLAERT, and its proposal is therefore not used as a direction.
Entscheidung Entscheidung::aus_json(const Json& j) {
  Entscheidung e;
  e.version = j.value("version", REGELVERSION);
  e.dokumentart = j.value("dokumentart", "rechnung");
  e.aussteller = j.value("aussteller", "");
  e.empfaenger = j.value("empfaenger", "");
  e.eigene_rolle = opt_aus(j, "eigene_rolle");
  e.eigene_identitaet = opt_aus(j, "eigene_identitaet");
  e.vorschlag = opt_aus(j, "vorschlag");
  e.uebernahme = j.value("uebernahme", UNGEKLAERT);
  if (j.contains("gruende")) e.gruende = j["gruende"].get<std::vector<std::string>>();
  if (j.contains("hinweise")) e.hinweise = j["hinweise"].get<std::vector<std::string>>();
  if (j.contains("evidenz"))
    for (const auto& x : j["evidenz"]) e.evidenz.push_back(evidenz_aus_json(x));
  e.rollen_getauscht = j.value("rollen_getauscht", false);
  e.modell_aussteller = opt_aus(j, "modell_aussteller");
  e.modell_empfaenger = opt_aus(j, "modell_empfaenger");
  e.modell_richtung = opt_aus(j, "modell_richtung");
  if (j.contains("modell_lesen")) e.modell_lesen = j["modell_lesen"];
  return e;
}

// Holds a text for each reason code entscheiden can set. The common prefix also matters: the
// review confirmations find their rule for these codes by "richtung_".
const std::vector<std::pair<std::string, std::string>>& gruende_texte() {
  static const std::vector<std::pair<std::string, std::string>> t = {
      {"richtung_identitaet_fehlt", "Für die Zuordnung fehlt Ihre Firmen- oder Personenidentität."},
      {"richtung_beide_seiten", "Ihre Firma wurde auf beiden Seiten erkannt."},
      {"richtung_widerspruch", "Aussteller und Empfänger konnten nicht eindeutig zugeordnet werden."},
      {"richtung_keine_partei", "Keine Partei auf der Rechnung passt zu Ihrer Firma oder Person."},
      {"richtung_nur_aehnlich", "Ein Name ähnelt Ihrer Firma, ist aber nicht derselbe."},
      {"richtung_dokumentart", "Gutschrift, Storno oder Selbstabrechnung: Richtung bitte bestätigen."},
      {"richtung_kein_rechnungsdokument", "Angebot oder Pro-forma, keine Rechnung."},
      {"richtung_nur_bank", "Nur die Zahlung deutet auf eine Richtung, die Rechnung selbst nicht."},
  };
  return t;
}

// The first match wins, from special to general. "Gutschrift gemäß § 14" at the start of a line
// would also pass as a plain credit note, so self-billing is tested before it. Text that matches
// nothing is an invoice.
std::string dokumentart(std::string_view text) {
  static const Regex selbst(
      R"(selbstabrechnung|self[-\s]?billing|gutschriftsverfahren|abrechnung\s+per\s+gutschrift|abrechnung\s+im\s+wege\s+der\s+gutschrift|gutschrift\s*(?:im\s+sinne\s+des|gem\.|gemäß|gemäss)\s*§\s*14)",
      I);
  static const Regex storno(
      R"(\b(?:storno|stornorechnung|stornierung)\b|rechnungskorrektur|cancellation\s+invoice|faktura\s+koryguj)", I);
  static const Regex gutschrift(R"(^[ \t]*(?:gutschrift|credit\s+note|nota\s+uznaniowa)\b)", I | util::re_multiline);
  static const Regex proforma(R"(\b(?:pro\s+forma|pro-forma|proforma)\b)", I);
  static const Regex angebot(R"(^[ \t]*(?:angebot|kostenvoranschlag|quotation|oferta)[ \t]*(?:nr\b\.?|no\b\.?|:|$))",
                             I | util::re_multiline);
  static const Regex rechnung(R"(\b(?:rechnung|invoice|faktura|τιμολόγιο|τιμολογιο)\b)", I);
  if (selbst.search(text)) return "selbstabrechnung";
  if (storno.search(text)) return "storno";
  if (gutschrift.search(text)) return "gutschrift";
  if (proforma.search(text)) return "proforma";
  // An offer needs its word at the start of a line, followed by a number label, a colon or the
  // line end. An invoice word in the first 400 characters overrules it, so an invoice that cites
  // "Angebot Nr. 5" stays an invoice.
  if (angebot.search(text) && !rechnung.search(util::substr_cp(text, 0, 400))) return "angebot";
  return "rechnung";
}

// Page numbers start at 1 and are given only when there are several pages.
std::vector<Evidenz> textregeln(const Identitaet& ident, const std::vector<std::string>& seiten) {
  std::vector<Evidenz> out;
  std::vector<std::vector<std::string>> alle;
  for (const auto& s : seiten) alle.push_back(zeilen(s));
  for (size_t p = 0; p < alle.size(); ++p)
    seite_regeln(ident, alle[p], seiten.size() > 1 ? std::optional<int>(static_cast<int>(p) + 1) : std::nullopt, out);
  for (size_t p = 0; p < alle.size(); ++p)
    fremde_ustid(ident, alle[p], seiten.size() > 1 ? std::optional<int>(static_cast<int>(p) + 1) : std::nullopt, out);
  return out;
}

// Checks the two party names of one source against the own identity. If the text is passed, a name
// must also stand in a line that can name a party; otherwise it is recorded as a mention and gets
// no vote. Calls for structured data and manual entries pass no text and skip this test.
std::vector<Evidenz> parteien(const Identitaet& ident, const std::string& quelle,
                              const std::optional<std::string>& aussteller,
                              const std::optional<std::string>& empfaenger, const std::optional<std::string>& ustid,
                              const std::optional<std::string>& text) {
  std::vector<Evidenz> out;
  std::vector<std::string> partei;
  if (text)
    for (auto& z : zeilen(*text))
      if (parteizeile(z)) partei.push_back(z);
  const std::pair<const char*, const std::optional<std::string>*> felder[] = {{AUSSTELLER, &aussteller},
                                                                               {EMPFAENGER, &empfaenger}};
  for (const auto& feld : felder) {
    const char* rolle = feld.first;
    const std::optional<std::string>* wert = feld.second;
    if (!*wert) continue;
    auto t = ident.name_treffer(**wert);
    if (!t.stufe) continue;
    if (text) {
      const bool steht = std::any_of(partei.begin(), partei.end(),
                                     [&](const std::string& z) { return identitaet::kommt_vor(**wert, z); });
      if (!steht) {
        out.push_back(ev(HINWEIS_QUELLE, quelle + "_" + rolle + "_nicht_im_text", ERWAEHNT, HINWEIS, **wert,
                         std::nullopt, namensverweis(t)));
        continue;
      }
    }
    if (*t.stufe == identitaet::GLEICH)
      out.push_back(ev(quelle, quelle + "_" + rolle, rolle, STARK, **wert, std::nullopt, namensverweis(t)));
    else
      out.push_back(ev(HINWEIS_QUELLE, quelle + "_" + rolle + "_" + *t.stufe, rolle, HINWEIS, **wert, std::nullopt,
                       namensverweis(t)));
  }
  // The VAT number is tested for the issuer alone and needs no name hit, so it can vote even when
  // the issuer's name is misread.
  if (ustid && !ustid->empty() && ident.ust_ids.count(identitaet::ust_norm(*ustid)))
    out.push_back(ev(quelle, quelle + "_aussteller_ustid", AUSSTELLER, STARK, *ustid, std::nullopt));
  return out;
}

// Stricter than parteien: a name that is not exact or not printed is dropped without even a hint.
// The "lesen_" prefix lets stark_rollen tell this second reading from the model's party names.
std::vector<Evidenz> gelesen(const Identitaet& ident, const Json& lesen, const std::string& text) {
  std::vector<Evidenz> out;
  if (!lesen.is_object()) return out;
  std::vector<std::string> partei;
  for (auto& z : zeilen(text))
    if (parteizeile(z)) partei.push_back(z);
  const std::pair<const char*, const char*> orte[] = {
      {"empfaenger_feld", EMPFAENGER}, {"briefkopf", AUSSTELLER}, {"fusszeile", AUSSTELLER}};
  for (const auto& [ort, rolle] : orte) {
    auto wert = json_text(lesen, ort);
    if (!wert || leer(*wert)) continue;
    auto t = ident.name_treffer(*wert);
    if (!t.stufe || *t.stufe != identitaet::GLEICH) continue;
    if (!std::any_of(partei.begin(), partei.end(), [&](const std::string& z) { return identitaet::kommt_vor(*wert, z); }))
      continue;
    out.push_back(ev(MODELL, std::string("lesen_") + ort, rolle, STARK, *wert, std::nullopt, namensverweis(t)));
  }
  return out;
}

namespace {

// lesen selects among the signals: 1 takes only those with the "lesen_" prefix, 0 only the others,
// and -1, as used for the other sources, takes both.
std::set<std::string> stark_rollen(const std::vector<Evidenz>& ev, const std::string& quelle, int lesen) {
  std::set<std::string> r;
  for (const auto& e : ev) {
    if (e.quelle != quelle || e.staerke != STARK) continue;
    if (e.rolle != AUSSTELLER && e.rolle != EMPFAENGER) continue;
    const bool ist_lesen = e.signal.rfind("lesen_", 0) == 0;
    if (lesen == 1 && !ist_lesen) continue;
    if (lesen == 0 && ist_lesen) continue;
    r.insert(e.rolle);
  }
  return r;
}

// One role is a clear vote; both roles from the same source become BEIDE, which later blocks a
// decision.
std::optional<std::string> stimme(const std::set<std::string>& r) {
  if (r.empty()) return std::nullopt;
  if (r.size() == 2) return std::string(BEIDE);
  return *r.begin();
}

// Checks whether a bank match is firm enough to stand alone: the counterparty fits, the match is
// exact, and the day count lies within the limits, both included. A missing value or one of the
// wrong type counts as not met.
bool r7(const Evidenz& e, const std::string& rolle) {
  if (e.quelle != BANK || e.staerke != STARK || e.rolle != rolle) return false;
  const Json& v = e.verweis;
  if (!v.is_object()) return false;
  if (!v.contains("gegenpartei_passt") || !v["gegenpartei_passt"].is_boolean() || !v["gegenpartei_passt"].get<bool>())
    return false;
  if (!v.contains("exakt") || !v["exakt"].is_boolean() || !v["exakt"].get<bool>()) return false;
  if (!v.contains("tage") || !v["tage"].is_number_integer()) return false;
  const int tage = v["tage"].get<int>();
  return tage >= -R7_VOR_TAGE && tage <= R7_NACH_TAGE;
}

}  // namespace

// Runs in fixed stages: choose the names, gather evidence, form votes, decide by the first case
// that applies, then apply the document kind and swap the names if needed.
Entscheidung entscheiden(const Identitaet& ident, const Eingaben& ein) {
  Entscheidung d;
  d.modell_aussteller = ein.modell_aussteller;
  d.modell_empfaenger = ein.modell_empfaenger;
  d.modell_richtung = ein.modell_richtung;
  d.modell_lesen = ein.modell_lesen.is_object() ? ein.modell_lesen : Json(nullptr);
  d.dokumentart = dokumentart(ein.text);

  const Json& hand = ein.hand;
  const bool hand_supplier = hand.is_object() && hand.contains("supplier");
  const bool hand_customer = hand.is_object() && hand.contains("customer");
  auto hand_text = [&](const char* k) -> std::string {
    return hand.contains(k) && hand[k].is_string() ? hand[k].get<std::string>() : std::string();
  };
  auto xml_aus = json_text(ein.xml, "aussteller");
  auto xml_emp = json_text(ein.xml, "empfaenger");
  // Manual entry comes before structured data and that before the model. The presence of the key
  // decides, so a name cleared by hand gives an empty string and does not fall back.
  d.aussteller = hand_supplier ? hand_text("supplier") : xml_aus ? *xml_aus : ein.modell_aussteller.value_or("");
  d.empfaenger = hand_customer ? hand_text("customer") : xml_emp ? *xml_emp : ein.modell_empfaenger.value_or("");

  // gathering
  auto add = [&](std::vector<Evidenz> v) { d.evidenz.insert(d.evidenz.end(), v.begin(), v.end()); };
  add(parteien(ident, MODELL, ein.modell_aussteller, ein.modell_empfaenger, std::nullopt, ein.text));
  add(gelesen(ident, ein.modell_lesen, ein.text));
  if (ein.xml.is_object())
    add(parteien(ident, STRUKTUR, xml_aus, xml_emp, json_text(ein.xml, "ustid")));
  if (hand_supplier || hand_customer)
    add(parteien(ident, HAND, hand_supplier ? std::optional<std::string>(hand_text("supplier")) : std::nullopt,
                 hand_customer ? std::optional<std::string>(hand_text("customer")) : std::nullopt));
  add(textregeln(ident, ein.seiten.empty() ? std::vector<std::string>{ein.text} : ein.seiten));
  add(ein.bank);

  // votes
  std::vector<std::pair<std::string, std::string>> stimmen;  // source, vote, in precedence order
  bool modell_geteilt = false;
  // This order is the precedence, and the first vote later supplies the proposal when sources
  // contradict each other.
  for (const char* q : {HAND, STRUKTUR, TEXTREGEL, BANK, MODELL}) {
    if (std::string(q) == MODELL) {
      auto lesen = stark_rollen(d.evidenz, MODELL, 1);
      auto sonst = stark_rollen(d.evidenz, MODELL, 0);
      // The model speaks twice, through its party names and through its separate reading. If the
      // two disagree, it gets no vote; otherwise the party names alone supply it, so a reading
      // without them does not vote.
      if (!lesen.empty() && !sonst.empty() && lesen != sonst) {
        modell_geteilt = true;
        continue;
      }
      if (auto s = stimme(sonst)) stimmen.emplace_back(q, *s);
      continue;
    }
    if (auto s = stimme(stark_rollen(d.evidenz, q, -1))) stimmen.emplace_back(q, *s);
  }
  for (const auto& e : d.evidenz) {
    if (e.staerke == STARK && e.verweis.is_object() && e.verweis.contains("name") && e.verweis["name"].is_string()) {
      d.eigene_identitaet = e.verweis["name"].get<std::string>();
      break;
    }
  }
  // Holds pointers into d.evidenz, so nothing may be appended to that vector from here on.
  std::vector<const Evidenz*> hinweise;
  for (const auto& e : d.evidenz)
    if (e.staerke == HINWEIS && (e.rolle == AUSSTELLER || e.rolle == EMPFAENGER)) hinweise.push_back(&e);
  auto stimme_von = [&](const char* q) -> std::optional<std::string> {
    for (const auto& [quelle, s] : stimmen)
      if (quelle == q) return s;
    return std::nullopt;
  };
  const auto modell = stimme_von(MODELL);
  const bool modell_einzeln = modell && *modell != BEIDE;
  auto modell_richtung = [&]() -> std::optional<std::string> {
    if (ein.modell_richtung == std::optional<std::string>("incoming")) return std::string(EINGANG);
    if (ein.modell_richtung == std::optional<std::string>("outgoing")) return std::string(AUSGANG);
    return std::nullopt;
  }();

  auto setze = [&](const std::string& rolle) {
    d.eigene_rolle = rolle;
    d.vorschlag = richtung_von(rolle);
  };
  // Has to run after the adoption state is set, since it can lower it to PRUEFEN. Bank hints and
  // foreign IBANs are exempt; any other hint for the opposite side is a contradiction. A differing
  // model direction is only noted and changes nothing.
  auto hint_check = [&]() {
    for (const Evidenz* h : hinweise) {
      if (h->quelle == BANK || h->signal == "fremde_iban") continue;
      if (d.vorschlag && richtung_von(h->rolle) != *d.vorschlag) {
        anhaengen(d.gruende, "richtung_widerspruch");
        d.uebernahme = PRUEFEN;
      }
    }
    if (modell_richtung && d.vorschlag && *modell_richtung != *d.vorschlag) anhaengen(d.hinweise, "modellrichtung_abweichend");
  };

  const std::string hand_typ = hand.is_object() ? hand_text("document_type") : "";
  bool nach_art = true;
  // A direction set by hand settles the matter before any vote is looked at, and the document kind
  // may not turn it round afterwards.
  if (hand_typ == "INCOMING_INVOICE" || hand_typ == "OUTGOING_INVOICE") {
    // hand direction
    setze(hand_typ == "INCOMING_INVOICE" ? EMPFAENGER : AUSSTELLER);
    d.uebernahme = HAND;
    d.rollen_getauscht = modell_einzeln && *modell != *d.eigene_rolle;
    nach_art = false;
  } else if (ident.leer()) {
    anhaengen(d.gruende, "richtung_identitaet_fehlt");
    d.vorschlag = modell_richtung;
    d.uebernahme = d.vorschlag ? PRUEFEN : UNGEKLAERT;
  } else if (auto h = stimme_von(HAND); h && *h != BEIDE) {
    setze(*h);
    d.uebernahme = AUTOMATISCH;
  } else if (std::any_of(stimmen.begin(), stimmen.end(), [](const auto& s) { return s.second == BEIDE; })) {
    d.eigene_rolle = std::string(BEIDE);
    anhaengen(d.gruende, "richtung_beide_seiten");
    d.uebernahme = UNGEKLAERT;
  } else if (stimmen.empty() && modell_geteilt) {
    anhaengen(d.gruende, "richtung_widerspruch");
    d.uebernahme = UNGEKLAERT;
  } else if (stimmen.empty()) {
    // Takes the first hint based on a contained or similar name. IBAN hints carry no level and are
    // passed over, so they alone do not yield a proposal.
    const Evidenz* schwach = nullptr;
    for (const Evidenz* h : hinweise) {
      const auto st = h->verweis.is_object() && h->verweis.contains("stufe") ? h->verweis["stufe"].get<std::string>() : "";
      if (st == identitaet::ENTHALTEN || st == identitaet::AEHNLICH) {
        schwach = h;
        break;
      }
    }
    if (schwach) {
      anhaengen(d.gruende, "richtung_nur_aehnlich");
      d.vorschlag = richtung_von(schwach->rolle);
    } else {
      anhaengen(d.gruende, "richtung_keine_partei");
    }
    d.uebernahme = d.vorschlag ? PRUEFEN : UNGEKLAERT;
  } else {
    std::set<std::string> rollen;
    for (const auto& s : stimmen) rollen.insert(s.second);
    if (rollen.size() == 2) {
      std::vector<std::string> unabh;
      for (const char* q : {STRUKTUR, TEXTREGEL, BANK})
        if (auto s = stimme_von(q)) unabh.push_back(*s);
      // The model is overruled when at least two of structured data, text and bank agree, none of
      // them dissents and the model says the opposite. Structured data and bank for EMPFAENGER
      // against the model's AUSSTELLER gives an automatic incoming invoice.
      const bool r5 = unabh.size() >= 2 && std::all_of(unabh.begin(), unabh.end(), [&](const auto& s) { return s == unabh[0]; }) &&
                      modell_einzeln && *modell == gegenrolle(unabh[0]);
      bool r6 = false;
      const auto text = stimme_von(TEXTREGEL);
      if (!r5 && text && *text != BEIDE && modell_einzeln && *modell == gegenrolle(*text)) {
        // Text alone may overrule the model if two different signals support it. A set is used so
        // that the same signal on several lines counts once: "anschriftfeld" twice is not enough,
        // "anschriftfeld" with "fremde_ustid_kopf" is.
        std::set<std::string> signale;
        for (const auto& e : d.evidenz)
          if (e.quelle == TEXTREGEL && e.staerke == STARK && e.rolle == *text) signale.insert(e.signal);
        r6 = signale.size() >= 2 &&
             std::all_of(stimmen.begin(), stimmen.end(), [&](const auto& s) { return s.first == MODELL || s.second == *text; });
      }
      if (r5 || r6) {
        setze(r5 ? unabh[0] : *text);
        d.uebernahme = AUTOMATISCH;
        anhaengen(d.hinweise, r5 ? "modell_ueberstimmt" : "modell_ueberstimmt_text");
        // Needs no test, as both rules require the model to hold the opposite role.
        d.rollen_getauscht = true;
        hint_check();
      } else {
        anhaengen(d.gruende, "richtung_widerspruch");
        // Without a rule to resolve the conflict, the source with the highest precedence gives the
        // proposal, but a person has to check it.
        setze(stimmen.front().second);
        d.uebernahme = PRUEFEN;
        d.rollen_getauscht = modell_einzeln && *modell != *d.eigene_rolle;
      }
    } else {
      const std::string rolle = *rollen.begin();
      setze(rolle);
      d.uebernahme = AUTOMATISCH;
      // A payment alone is weak proof. It is accepted only if no name was read on the own side and
      // a bank match passes r7; a name there that was not recognised as the own one speaks against
      // it.
      if (stimmen.size() == 1 && stimmen[0].first == BANK) {
        const std::string& eigen_name = rolle == EMPFAENGER ? d.empfaenger : d.aussteller;
        const bool bestaetigt =
            leer(eigen_name) && std::any_of(d.evidenz.begin(), d.evidenz.end(), [&](const Evidenz& e) { return r7(e, rolle); });
        if (bestaetigt) {
          anhaengen(d.hinweise, "bank_name_bestaetigt");
          hint_check();
        } else {
          anhaengen(d.gruende, "richtung_nur_bank");
          d.uebernahme = PRUEFEN;
        }
      } else {
        hint_check();
      }
    }
  }

  if (nach_art) {
    const std::string& art = d.dokumentart;
    if (art == "selbstabrechnung" || art == "gutschrift" || art == "storno") {
      // In self-billing the customer writes the document, so the direction is the reverse of what
      // the roles suggest: the own side as issuer means an incoming invoice. eigene_rolle keeps
      // the role as printed.
      if (art == "selbstabrechnung" && d.vorschlag) d.vorschlag = *d.vorschlag == EINGANG ? AUSGANG : EINGANG;
      anhaengen(d.gruende, "richtung_dokumentart");
      // These kinds are never adopted automatically; credit notes and cancellations keep their
      // direction but still need confirmation.
      if (d.uebernahme == AUTOMATISCH) d.uebernahme = d.vorschlag ? PRUEFEN : UNGEKLAERT;
    } else if (art == "proforma" || art == "angebot") {
      anhaengen(d.gruende, "richtung_kein_rechnungsdokument");
    }
  }

  // Done last, because the bank case above still reads the names by their original sides. A name
  // entered by hand on either side prevents the swap.
  if (d.rollen_getauscht && !hand_supplier && !hand_customer) std::swap(d.aussteller, d.empfaenger);
  return d;
}

// An adopted direction gives no reasons, even if some were recorded. Otherwise repeats are
// dropped, as the hint check can add the same reason several times, and a fallback ensures that an
// open decision never lacks a reason.
std::vector<std::string> pruefgruende(const Entscheidung& e) {
  if (e.uebernahme == AUTOMATISCH || e.uebernahme == HAND) return {};
  std::vector<std::string> out;
  for (const auto& g : e.gruende)
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  if (out.empty()) out.push_back("richtung_widerspruch");
  return out;
}

}  // namespace fendrel::richtung
