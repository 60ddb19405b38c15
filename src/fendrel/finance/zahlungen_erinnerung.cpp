// The payment reminder as a draft that is never sent.
#include <algorithm>

#include "fendrel/core/i18n.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::zahlungen {

using util::Json;
namespace fs = std::filesystem;

namespace {

// RFC 2047 word for a header with non-ASCII text; line breaks and quotes of
// a file name never reach the header.
std::string kopfzeile(std::string text) {
  // The replacement comes before the ASCII test, so it also covers text that is sent encoded.
  for (auto& c : text)
    if (c == '\r' || c == '\n' || c == '"') c = '_';
  // The bytes are compared as unsigned char, because where char is signed a UTF-8 byte would count
  // as negative and pass for ASCII.
  const bool ascii = std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
  return ascii ? text : "=?UTF-8?B?" + util::base64(text) + "?=";
}

// Cuts the base64 text into MIME lines of at most 76 characters, each closed by CRLF. 100 bytes
// give 136 characters, so one line of 76 and one of 60; empty input gives an empty string.
std::string zeilen_base64(std::string_view bytes) {
  const auto b = util::base64(bytes);
  std::string r;
  for (std::size_t i = 0; i < b.size(); i += 76) r += b.substr(i, 76) + "\r\n";
  return r;
}

// Expects bare newlines, as erinnerung_text joins them; a text that already holds CRLF would end
// up with a doubled carriage return.
std::string crlf(const std::string& text) {
  std::string r;
  for (char c : text) {
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
}

}  // namespace

// The files are written before the claim and the event are touched, so an exception while writing
// leaves the dunning level as it was.
Json erinnerung_entwurf(db::Connection& conn, const config::Settings& settings, std::int64_t document_id) {
  // Throws PostenFehler unless the document is an outgoing invoice, before a folder or file is
  // created.
  auto [betreff, text] = erinnerung_text(conn, settings, document_id);
  // The name depends on the document id alone, so a later draft for the same document goes to the
  // same three paths.
  const std::string name = "erinnerung-" + std::to_string(document_id);
  const fs::path ordner = settings.emails_dir();
  fs::create_directories(ordner);
  const std::string basis = "email_" + name;

  std::optional<std::pair<std::string, fs::path>> anhang;
  if (auto d = conn.query_one("SELECT file_name, stored_path FROM documents WHERE id = ?", {document_id})) {
    fs::path pfad = (*d)[1].as_text();
    if (pfad.is_relative()) pfad = settings.data_dir / pfad;
    anhang = std::pair{(*d)[0].as_text(), pfad};
  }
  std::string md = "# " + betreff + "\n\n" + text + "\n";
  if (anhang) md += "\n## " + i18n::gettext("Anhänge") + "\n\n- " + anhang->first + "\n";
  std::string eml = "MIME-Version: 1.0\r\nSubject: " + kopfzeile(betreff) + "\r\nDate: " +
                    util::lokale_zeit("%a, %d %b %Y %H:%M:%S %z") + "\r\nX-Unsent: 1\r\n";
  // The boundary cannot turn up inside a part: both parts are base64, which has no hyphen.
  const std::string grenze = "fendrel-" + std::to_string(document_id);
  // This block brings its own part headers, so it serves as the first part of a multipart mail
  // and, without a readable attachment, as the whole body.
  const std::string koerper = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                              zeilen_base64(crlf(text));
  auto bytes = anhang ? util::try_read_file(anhang->second) : std::nullopt;
  if (bytes) {
    eml += "Content-Type: multipart/mixed; boundary=\"" + grenze + "\"\r\n\r\n--" + grenze + "\r\n" + koerper + "--" +
           grenze + "\r\nContent-Type: application/octet-stream; name=\"" + kopfzeile(anhang->first) +
           "\"\r\nContent-Disposition: attachment; filename=\"" + kopfzeile(anhang->first) +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + zeilen_base64(*bytes) + "--" + grenze + "--\r\n";
  } else {
    eml += koerper;
  }
  Json dateien = Json::object();
  for (const auto& [endung, inhalt] :
       {std::pair{std::string(".md"), md}, {".txt", "Betreff: " + betreff + "\n\n" + text + "\n"}, {".eml", eml}}) {
    const auto pfad = ordner / (basis + endung);
    util::write_atomic(pfad, inhalt);
    dateien[endung.substr(1)] = pfad.string();
  }

  const auto heute_text = util::heute_iso();
  // The level is read first so that a draft can raise it from 0 to 1 but does not lower it: a
  // claim at 2 stays at 2.
  const auto stufe_alt = forderung(conn, document_id)["mahnstufe"].get<std::int64_t>();
  forderung_setzen(conn, document_id, Json{{"erinnert_am", heute_text}, {"mahnstufe", std::max<std::int64_t>(1, stufe_alt)}});
  auto p = posten(conn, settings, document_id);
  Ereignis e;
  e.art = ERINNERUNG;
  // The key ends in the day, so repeated drafts of one document on one day share it, and the OR
  // IGNORE insert in ereignis can drop the repeat.
  e.schluessel = "erinnerung|" + std::to_string(document_id) + "|entwurf|" + heute_text;
  e.text = i18n::formatieren(i18n::gettext("%(wer)s: Erinnerungsentwurf abgelegt (%(betreff)s)."),
                             Json{{"wer", p ? wer(*p) : std::to_string(document_id)}, {"betreff", betreff}});
  e.document_id = document_id;
  ereignis(conn, e);
  return Json{{"betreff", betreff},
              {"text", text},
              {"dateien", dateien},
              {"entwurf", Json{{"name", name}, {"betreff", betreff}, {"dateien", dateien}}}};
}

}  // namespace fendrel::zahlungen
