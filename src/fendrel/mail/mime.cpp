/*
 * Turns raw message bytes into the records the rest of the program uses, and hands the fields of a
 * new message over for building. The parsing itself happens behind mimemodul::funktionen(); what
 * comes back is raw text, which is cleaned to valid UTF-8 here before it enters a `Message`. File
 * names take an extra path: when a header holds an encoded NUL, the name is read again from the
 * raw header instead of being taken from the decoded field. The Datum formatters give zero-padded
 * text, so two dates can be compared as strings.
 */
#include "fendrel/mail/mime.hpp"

#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>

#include "fendrel/util/text.hpp"

namespace fendrel::mail {

namespace {

std::string text_oder_leer(const std::optional<std::string>& s) { return s ? util::sanitize_utf8(*s) : std::string(); }

// The value of an extended parameter (RFC 2231: `name*=charset'lang'value`
// or its numbered parts) as the header carries it, percent-decoded without
// NUL and control bytes. GMime hands the decoded name on as a C string, so
// an encoded NUL would cut it short (and with it the file's extension);
// nothing when the header has no such parameter or another charset than
// UTF-8 or US-ASCII.
std::optional<std::string> erweiterter_parameter(std::string_view kopf, std::string_view param) {
  // Ordered by part number, so parts that stand out of order in the header are still joined as 0,
  // 1, 2.
  std::map<int, std::pair<bool, std::string>> teile;  // number -> (encoded, value)
  std::size_t a = 0;
  while (a <= kopf.size()) {
    auto e = kopf.find(';', a);
    auto stueck = util::strip(std::string(kopf.substr(a, e == std::string_view::npos ? std::string_view::npos : e - a)));
    a = e == std::string_view::npos ? kopf.size() + 1 : e + 1;
    const auto gleich = stueck.find('=');
    if (gleich == std::string::npos) continue;
    const auto schluessel = util::lower(util::strip(stueck.substr(0, gleich)));
    std::string wert = util::strip(stueck.substr(gleich + 1));
    // The key must be the parameter name followed directly by '*': for "filename", the key
    // "filename*0*" passes with the rest "0*", while plain "filename" and "filenamex*" do not.
    if (schluessel.size() <= param.size() || schluessel.compare(0, param.size(), param) != 0 ||
        schluessel[param.size()] != '*')
      continue;
    std::string rest = schluessel.substr(param.size() + 1);  // "", "0", "0*", "1*"...
    bool kodiert = rest.empty() || rest.back() == '*';
    if (!rest.empty() && rest.back() == '*') rest.pop_back();
    // At most three digits get through, so std::stoi below can neither throw nor overflow.
    if (!rest.empty() && (rest.size() > 3 || rest.find_first_not_of("0123456789") != std::string::npos)) continue;
    const int nummer = rest.empty() ? 0 : std::stoi(rest);
    if (wert.size() >= 2 && wert.front() == '"' && wert.back() == '"') wert = wert.substr(1, wert.size() - 2);
    teile[nummer] = {kodiert, wert};
  }
  // The smallest key comes first in the map, so this also refuses a value whose part 0 is absent.
  if (teile.empty() || teile.begin()->first != 0) return std::nullopt;
  std::string out;
  for (auto& [nummer, teil] : teile) {
    auto [kodiert, wert] = teil;
    // Only the first part carries the charset and language prefix. "UTF-8''Rechnung%00.pdf" has
    // its quotes at 5 and 6, leaving "Rechnung%00.pdf", which the loop below turns into
    // "Rechnung.pdf". An empty charset is accepted like UTF-8.
    if (nummer == 0 && kodiert) {
      const auto p1 = wert.find('\''), p2 = p1 == std::string::npos ? p1 : wert.find('\'', p1 + 1);
      if (p2 == std::string::npos) return std::nullopt;
      const auto zeichensatz = util::lower(wert.substr(0, p1));
      if (zeichensatz != "utf-8" && zeichensatz != "us-ascii" && !zeichensatz.empty()) return std::nullopt;
      wert = wert.substr(p2 + 1);
    }
    for (std::size_t i = 0; i < wert.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(wert[i]);
      // A '%' without two hex digits after it stays as a literal character.
      if (kodiert && c == '%' && i + 2 < wert.size() && std::isxdigit(static_cast<unsigned char>(wert[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(wert[i + 2]))) {
        c = static_cast<unsigned char>(std::stoi(wert.substr(i + 1, 2), nullptr, 16));
        i += 2;
      }
      if (c < 0x20 || c == 0x7f) continue;
      out.push_back(static_cast<char>(c));
    }
  }
  return util::sanitize_utf8(out);
}

// The attachment's file name: GMime's reading, unless the header encodes a
// NUL in it, which is then left out instead of ending the name there.
std::string dateiname_von(const mimemodul::RohAnhang& a) {
  std::string gelesen = text_oder_leer(a.dateiname);
  // The Content-Disposition name wins over the Content-Type name. A result that is blank after
  // cleaning falls through to the next header and finally to GMime's reading.
  for (auto [roh, param] : {std::pair{&a.disposition_kopf, "filename"}, std::pair{&a.typ_kopf, "name"}}) {
    if (!*roh || util::lower(**roh).find("%00") == std::string::npos) continue;
    if (auto voll = erweiterter_parameter(**roh, param); voll && !util::strip(*voll).empty()) return *voll;
  }
  return gelesen;
}

}  // namespace

std::string Datum::iso_ohne_zone() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", jahr, monat, tag, stunde, minute, sekunde);
  return buf;
}

std::string Datum::tag_iso() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", jahr, monat, tag);
  return buf;
}

Message parse_message(std::string_view raw, std::int64_t uid) {
  auto roh = mimemodul::funktionen().lesen(raw);
  if (!roh) throw MailError("Nachricht nicht lesbar");
  Message m;
  m.uid = uid;
  // A missing subject or sender ends up as an empty string, while a missing date or Message-ID
  // stays an empty optional that callers have to test.
  m.subject = text_oder_leer(roh->betreff);
  if (roh->von) m.sender = util::sanitize_utf8(*roh->von);
  if (const auto& d = roh->datum)
    m.date = Datum{d->jahr, d->monat, d->tag, d->stunde, d->minute, d->sekunde, d->versatz_minuten};
  if (roh->message_id) m.message_id = util::sanitize_utf8(*roh->message_id);
  for (const auto& teil : roh->anhaenge) {
    Attachment a;
    a.filename = dateiname_von(teil);
    if (util::strip(a.filename).empty()) a.filename = "anhang";
    a.payload = teil.inhalt;
    if (teil.mime) a.content_type = util::lower(*teil.mime);
    if (teil.content_id) a.content_id = util::sanitize_utf8(*teil.content_id);
    m.attachments.push_back(std::move(a));
  }
  return m;
}

std::string baue_nachricht(const std::string& von, const std::string& an, const std::string& betreff,
                           const std::string& text, const std::vector<Ausgehend>& anhaenge,
                           const std::string& message_id) {
  // The braces fill Brief by position, and message_id comes before anhaenge there, unlike in the
  // parameter list. The first five fields are all strings, so the compiler would not notice a
  // swap.
  return mimemodul::funktionen().bauen({von, an, betreff, text, message_id, anhaenge});
}

}  // namespace fendrel::mail
