/*
 * Forms file names from document data and reads them back. baue writes the full grammar and
 * dateiname the shorter filing rule; both clean issuer and number through slug and
 * belegnummer_slug and throw when a required part is missing. lies accepts a name only if
 * ist_gueltig matches it, then splits it at the underscores. That split works because neither
 * cleaning function lets an underscore through, so a change to one side must be matched on the
 * other. marker_im_text stands apart and finds in a document's text the status marker that can
 * take the number's place.
 */
#include "fendrel/filing/belegname.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <vector>

#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::belegname {

namespace {

using util::Regex;

// Independent of the locale. Each byte of a multi-byte UTF-8 character fails the test, so what
// passes is plain ASCII.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Canonical decomposition with every combining mark dropped.
std::string ohne_akzente(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  // If ICU reports an error, the text goes back unchanged, and bindestriche later turns what is
  // not ASCII into hyphens.
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString ein = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString zerlegt = nfd->normalize(ein, status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString aus;
  // Steps by code point, as a character outside the basic plane takes two UTF-16 units. "é" is
  // split into "e" and an accent with a combining class other than 0, and only the "e" is kept.
  for (int32_t i = 0; i < zerlegt.length();) {
    UChar32 c = zerlegt.char32At(i);
    if (u_getCombiningClass(c) == 0) aus.append(c);
    i += U16_LENGTH(c);
  }
  std::string ergebnis;
  aus.toUTF8String(ergebnis);
  return ergebnis;
}

// Has to run before ohne_akzente, which would reduce "ä" to "a" instead of "ae".
std::string umlaute_umschreiben(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> tabelle[] = {
      {"ä", "ae"}, {"ö", "oe"}, {"ü", "ue"}, {"Ä", "Ae"}, {"Ö", "Oe"}, {"Ü", "Ue"}, {"ß", "ss"}};
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    bool ersetzt = false;
    for (const auto& [von, nach] : tabelle) {
      if (text.substr(i, von.size()) == von) {
        out += nach;
        i += von.size();
        ersetzt = true;
        break;
      }
    }
    if (!ersetzt) out += text[i++];
  }
  return out;
}

// Runs of anything but ASCII letters and digits become one hyphen.
std::string bindestriche(std::string_view text) {
  std::string out;
  // True while inside a run already written as a hyphen: "A & B" becomes "A-B". A run at either
  // end leaves a hyphen that the final strip removes.
  bool lauf = false;
  for (char c : text) {
    if (ascii_alnum(c)) {
      out += c;
      lauf = false;
    } else if (!lauf) {
      out += '-';
      lauf = true;
    }
  }
  return util::strip_chars(out, "-");
}

// The "x." in front lets one routine handle "PDF", ".pdf" and "tar.gz", which give "pdf", "pdf"
// and "gz". If nothing is left after cleaning, the extension comes back as given.
std::string normalisierte_endung(std::string_view endung) {
  std::string n = endung_von("x." + std::string(endung));
  return n.empty() ? std::string(endung) : n;
}

// An unknown marker counts as none, so the callers fall back to the number.
std::optional<std::string> gueltiger_marker(const std::optional<std::string>& m) {
  if (m && ist_marker(*m)) return m;
  return std::nullopt;
}

// Checks only the shape; whether the day exists is left to lies. A number cannot begin with a
// hyphen, but "12.50EUR" fits both the number and the amount field, which lies settles by looking
// at the last part first.
const Regex& gueltig_muster() {
  static const Regex r(
      "(?:AUSGANG_)?[0-9]{4}-[0-9]{2}-[0-9]{2}_[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?"
      "(?:_[A-Za-z0-9][A-Za-z0-9.-]*)?(?:_-?[0-9]+\\.[0-9]{2}[A-Z]{3})?\\.[a-z0-9]+");
  return r;
}

}  // namespace

bool ist_marker(std::string_view text) {
  for (auto m : MARKER)
    if (m == text) return true;
  return false;
}

std::string Belegname::periode() const { return models::iso_date(datum).substr(0, 7); }

util::Json Belegname::as_dict() const {
  util::Json j = util::Json::object();
  j["direction"] = richtung;
  j["invoice_date"] = models::iso_date(datum);
  j["period"] = periode();
  j["supplier"] = lieferant;
  // Absent fields are written as null, so the keys are the same for every name. The amount goes
  // out as text with two places.
  j["document_no"] = belegnummer ? util::Json(*belegnummer) : util::Json(nullptr);
  j["status_marker"] = marker ? util::Json(*marker) : util::Json(nullptr);
  j["amount"] = betrag ? util::Json(betrag->quantize(2, util::Rounding::half_even).to_string()) : util::Json(nullptr);
  j["currency"] = waehrung ? util::Json(*waehrung) : util::Json(nullptr);
  return j;
}

// Reduces a name in a fixed order: join spaced letters, rewrite umlauts, drop accents, hyphenate,
// shorten. "M U S T E R GmbH" gives "MUSTER-GmbH"; two single letters such as "A B" are not joined
// and give "A-B". Text without Latin letters or digits ends up empty, which the callers must
// handle.
std::string slug(std::string_view text) {
  if (text.empty()) return {};
  // Letter-spaced words ("M U S T E R") are joined first.
  static const Regex gesperrt("\\b[A-Za-z](?:\\s+[A-Za-z]){2,}\\b");
  static const Regex leer("\\s+");
  std::string s = gesperrt.sub([](const util::Match& m) { return leer.sub("", m.group()); }, text);
  s = ohne_akzente(umlaute_umschreiben(s));
  s = bindestriche(s);
  if (s.size() <= MAX_SLUG) return s;
  // The text is pure ASCII here, so the cut cannot split a character. It then goes back to the
  // last hyphen to avoid half a word; a single word longer than the limit is cut hard.
  std::string kurz = s.substr(0, MAX_SLUG);
  auto strich = kurz.rfind('-');
  if (strich != std::string::npos && strich > 0) kurz = kurz.substr(0, strich);
  return util::strip_chars(kurz, "-");
}

// Slashes and spaces become hyphens before other characters are dropped, otherwise "2026/17" would
// turn into "202617". "RE 2026 / 17" passes through "RE-2026---17" and ends as "RE-2026-17".
std::string belegnummer_slug(std::string_view nummer) {
  if (nummer.empty()) return {};
  std::string s = util::strip(nummer);
  for (char& c : s)
    if (c == '/' || c == '\\') c = '-';
  static const Regex leer("\\s+");
  s = leer.sub("-", s);
  std::string rein;
  for (char c : s)
    if (ascii_alnum(c) || c == '.' || c == '-') rein += c;
  std::string out;
  for (char c : rein) {
    // Only repeats of the same sign collapse; a hyphen next to a point stays.
    if ((c == '-' || c == '.') && !out.empty() && out.back() == c) continue;
    out += c;
  }
  return util::strip_chars(out, "-.");
}

std::string endung_von(std::string_view dateiname) {
  auto punkt = dateiname.rfind('.');
  if (punkt == std::string_view::npos) return {};
  std::string rest = util::lower(dateiname.substr(punkt + 1));
  std::string out;
  for (char c : rest)
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

// The order of the rules decides, not the position in the text: one that mentions a voucher first
// and an "angebot" later yields ANGEBOT. The text is lower-cased before the search, so new phrases
// must be written in lower case.
std::optional<std::string> marker_im_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  struct Regel {
    std::string_view marker;
    std::vector<Regex> phrasen;
  };
  static const std::vector<Regel> regeln = [] {
    // `teil` also matches inside longer words, `wort` needs a word boundary on both sides, so
    // "angebotsnummer" does not count as an "angebot".
    auto teil = [](std::string_view p) { return Regex(util::regex_escape(p)); };
    auto wort = [](std::string_view p) { return Regex("\\b" + util::regex_escape(p) + "\\b"); };
    std::vector<Regel> r;
    r.push_back({"PRO-FORMA",
                 {teil("pro forma"), teil("pro-forma"), teil("proforma"), teil("not an invoice for vat"),
                  teil("keine rechnung im sinne")}});
    r.push_back({"AUFTRAGSBESTAETIGUNG",
                 {teil("auftragsbestätigung"), teil("auftragsbestatigung"), teil("order confirmation"),
                  teil("booking confirmation")}});
    r.push_back({"ANGEBOT",
                 {wort("angebot"), wort("quotation"), wort("estimate"), Regex("\\bquote no")}});
    r.push_back({"VOUCHER", {wort("voucher"), wort("gutschein")}});
    r.push_back({"ZAHLUNGSBELEG",
                 {teil("zahlungsbestätigung"), teil("zahlungsbestatigung"), wort("zahlungsbeleg"),
                  teil("payment confirmation"), teil("receipt for your payment"), teil("payment receipt"),
                  teil("you sent a payment"), teil("sie haben eine zahlung gesendet")}});
    return r;
  }();
  std::string klein = util::lower(text);
  for (const auto& regel : regeln)
    for (const auto& p : regel.phrasen)
      if (p.search(klein)) return std::string(regel.marker);
  return std::nullopt;
}

// Example: 2024-03-15, "Bäcker GmbH", number "RE 7", amount "12,5", currency "eur" and extension
// "PDF" give "2024-03-15_Baecker-GmbH_RE-7_12.50EUR.pdf". A valid marker replaces the number.
std::string baue(const Angaben& a) {
  if (!a.datum) throw NamensFehler("kein Rechnungsdatum, wird nicht geraten");
  std::string aussteller = slug(a.aussteller);
  if (aussteller.empty())
    throw NamensFehler("kein lateinischer Ausstellername aus '" + a.aussteller +
                       "', Handelsnamen von Beleg oder Website eintragen");
  if (a.endung.empty()) throw NamensFehler("keine Dateiendung");
  std::vector<std::string> teile{models::iso_date(*a.datum), aussteller};
  auto marker = gueltiger_marker(a.marker);
  std::string nummer = marker ? *marker : belegnummer_slug(a.nummer.value_or(""));
  if (!nummer.empty()) teile.push_back(nummer);
  // A blank amount is simply left out, and the currency is then not looked at. Thousands
  // separators are not removed: "1.234,50" reaches the parser as "1.234.50".
  if (a.betrag && !util::strip(*a.betrag).empty()) {
    std::string text = util::strip(*a.betrag);
    for (char& c : text)
      if (c == ',') c = '.';
    auto wert = util::Decimal::parse(text);
    if (!wert) throw NamensFehler("kein gültiger Betrag: '" + *a.betrag + "'");
    std::string waehrung = util::upper(util::strip(a.waehrung.value_or("")));
    if (waehrung.empty()) throw NamensFehler("Betrag ohne Währung");
    // Half a cent rounds to the even neighbour: 0.125 becomes 0.12 and 0.135 becomes 0.14.
    teile.push_back(wert->quantize(2, util::Rounding::half_even).to_string() + waehrung);
  }
  // The prefix brings its own underscore, so the loop sets separators only between the parts.
  std::string name = a.richtung == "outgoing" ? std::string(AUSGANG) : std::string();
  for (std::size_t i = 0; i < teile.size(); ++i) name += (i ? "_" : "") + teile[i];
  return name + "." + normalisierte_endung(a.endung);
}

std::string dateiname(const Angaben& a) {
  if (a.endung.empty()) throw NamensFehler("keine Dateiendung");
  std::string endung = normalisierte_endung(a.endung);
  std::string nummer = belegnummer_slug(a.nummer.value_or(""));
  std::string datum = a.datum ? models::iso_date(*a.datum) : std::string();
  auto marker = gueltiger_marker(a.marker);
  std::string kennung = marker ? *marker : nummer;
  // Tests the number and not `kennung`: a marker alone, without date or number, does not identify
  // a document.
  if (datum.empty() && nummer.empty()) throw NamensFehler("weder Rechnungsnummer noch Datum");
  std::vector<std::string> teile;
  // An outgoing name carries the customer only when there is no number, as in
  // "2024-03-15_Ausgangsrechnung_Baecker-GmbH.pdf". With a marker the number is left out of the
  // name, yet its presence still keeps the customer out.
  if (a.richtung == "outgoing") {
    teile = {datum, marker ? *marker : std::string(AUSGANGSRECHNUNG), marker ? std::string() : nummer};
    if (nummer.empty()) teile.push_back(slug(a.aussteller));
  } else {
    std::string aussteller = slug(a.aussteller);
    if (aussteller.empty())
      throw NamensFehler("kein lateinischer Ausstellername aus '" + a.aussteller +
                         "', Handelsnamen von Beleg oder Website eintragen");
    teile = {datum, aussteller, kennung};
  }
  std::string name;
  for (const auto& t : teile) {
    // Skipping empty parts avoids doubled underscores. Without a date the name starts with the
    // issuer, as in "Baecker_RE-7.pdf", and lies will not read it back.
    if (t.empty()) continue;
    if (!name.empty()) name += "_";
    name += t;
  }
  return name + "." + endung;
}

bool ist_gueltig(std::string_view name) { return gueltig_muster().fullmatch(name).has_value(); }

std::optional<Belegname> lies(std::string_view name) {
  if (!ist_gueltig(name)) return std::nullopt;
  Belegname b;
  b.dateiname = std::string(name);
  // The match guarantees a point. The last one counts, because number and amount may contain
  // points themselves.
  auto punkt = name.rfind('.');
  b.endung = util::lower(name.substr(punkt + 1));
  std::string_view rest = name.substr(0, punkt);
  b.richtung = "incoming";
  if (rest.starts_with(AUSGANG)) {
    b.richtung = "outgoing";
    rest.remove_prefix(AUSGANG.size());
  }
  std::vector<std::string> teile;
  for (std::size_t start = 0;;) {
    auto pos = rest.find('_', start);
    teile.emplace_back(rest.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  static const Regex datum_muster("[0-9]{4}-[0-9]{2}-[0-9]{2}");
  if (!datum_muster.fullmatch(teile[0])) return std::nullopt;
  auto datum = models::parse_iso_date(teile[0]);
  // The pattern lets "2024-02-31" through; such a day is refused here.
  if (!datum || !datum->ok()) return std::nullopt;
  b.datum = *datum;
  static const Regex betrag_muster("(-?[0-9]+\\.[0-9]{2})([A-Z]{3})");
  // The amount is taken off the end first, so that what remains after the issuer is the number.
  // "2024-03-15_Muster_12.50EUR.pdf" thus yields 12.50 and EUR and no number.
  if (teile.size() > 2) {
    if (auto m = betrag_muster.fullmatch(teile.back())) {
      b.betrag = util::Decimal::parse(m->group(1));
      b.waehrung = m->str(2);
      teile.pop_back();
    }
  }
  b.lieferant = teile.size() > 1 ? teile[1] : std::string();
  if (teile.size() > 2) {
    std::string nummer;
    for (std::size_t i = 2; i < teile.size(); ++i) nummer += (i > 2 ? "_" : "") + teile[i];
    if (!nummer.empty()) b.belegnummer = nummer;
  }
  // Marker and number share one place in the name; moving the value over ensures that at most one
  // of the two fields is set.
  if (b.belegnummer && ist_marker(*b.belegnummer)) {
    b.marker = b.belegnummer;
    b.belegnummer.reset();
  }
  return b;
}

}  // namespace fendrel::belegname
