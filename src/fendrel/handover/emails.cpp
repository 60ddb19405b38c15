/*
 * Turns the bookkeeping figures of a month into an e-mail draft, stores it and hands it to the
 * desktop mail program. The fact block and the attachment list are collected from the database
 * first; a language model may then word the text, but its answer is used only if the caller's
 * check accepts it, and a fixed text takes its place otherwise. The month of the draft is also the
 * key in its file names and is checked before a file is touched. The text file written for a draft
 * is the form from which it can be read back later.
 */
#include "fendrel/handover/emails.hpp"

#include <algorithm>
#include <chrono>

#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/profil.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/core/typlabels.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/llm/prompts.hpp"
#include "fendrel/reports/generate.hpp"
#include "fendrel/reports/markdown.hpp"
#include "fendrel/reports/queries.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::emails {

namespace fs = std::filesystem;
using util::Json;

namespace {

auto log() { return logging_setup::get_logger("handover.emails"); }

// Line breaks go between the lines only, so the result has no trailing one and an empty list gives
// an empty text.
std::string verbinden(const std::vector<std::string>& zeilen) {
  std::string out;
  for (std::size_t i = 0; i < zeilen.size(); ++i) out += (i ? "\n" : "") + zeilen[i];
  return out;
}

std::string belege_wort(std::int64_t n) { return n == 1 ? "Beleg" : "Belege"; }

// The built-in label wins over the name in the catalogue; a type with neither is shown by its key.
std::string typ_label(const reports::Typ& t) {
  if (auto l = typlabels::type_label(t.kennung)) return std::string(*l);
  return t.name.empty() ? t.kennung : t.name;
}

// A key becomes part of a file name only as letters, digits, "-" and "_".
void schluessel_pruefen(const std::string& key) {
  // Dots and slashes are refused, so a key cannot lead out of the drafts folder; "2024-03" passes.
  // The parameter is unsigned char because isalnum is undefined for negative values, which bytes
  // of UTF-8 text can be.
  const bool ok = !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
  if (!ok) throw std::invalid_argument("Entwurfsname ungültig: " + key);
}

// The key goes into the name as it is, so schluessel_pruefen has to run first. The ending brings
// its own dot: "2024-03" and ".txt" give email_2024-03.txt.
fs::path datei(const config::Settings& s, const std::string& key, std::string_view endung) {
  return s.emails_dir() / ("email_" + key + std::string(endung));
}

std::string mime_art(const std::string& name) {
  static const std::map<std::string, std::string> arten = {
      {".pdf", "application/pdf"}, {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".png", "image/png"},       {".xml", "application/xml"}, {".txt", "text/plain"},
      {".csv", "text/csv"},        {".zip", "application/zip"}, {".tif", "image/tiff"},
      {".tiff", "image/tiff"},     {".heic", "image/heic"},     {".html", "text/html"}};
  // Only the part from the last dot counts, in lower case, so "Scan.PDF" is a PDF. Names without
  // an ending or with an unlisted one are sent as plain bytes.
  const auto p = name.rfind('.');
  if (p == std::string::npos) return "application/octet-stream";
  const auto it = arten.find(util::lower(name.substr(p)));
  return it == arten.end() ? "application/octet-stream" : it->second;
}

// A header value: line breaks and quotes never reach the header; non-ASCII
// text as one RFC 2047 word.
std::string kopfwert(std::string text) {
  // A line break in a subject or file name would otherwise begin a new header line, and a quote
  // would end a quoted name early.
  for (auto& c : text)
    if (c == '\r' || c == '\n' || c == '"') c = ' ';
  const bool ascii = std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
  return ascii ? text : "=?UTF-8?B?" + util::base64(text) + "?=";
}

std::string base64_zeilen(std::string_view bytes) {
  const auto b = util::base64(bytes);
  std::string r;
  // MIME allows at most 76 characters per base64 line. The last line is closed too, so a boundary
  // can follow directly.
  for (std::size_t i = 0; i < b.size(); i += 76) r += b.substr(i, 76) + "\r\n";
  return r;
}

// Expects bare "\n" line ends, as the drafts here are built; a "\r" already in front of one would
// be doubled.
std::string mit_crlf(const std::string& text) {
  std::string r;
  for (char c : text) {
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
}

// The attachments whose stored file exists, with their resolved paths.
std::vector<std::pair<Anhang, fs::path>> vorhandene(const config::Settings& s, const EmailDraft& d) {
  std::vector<std::pair<Anhang, fs::path>> out;
  for (const auto& a : d.attachments) {
    if (a.gespeichert.empty()) continue;
    const auto pfad = store::resolve_stored(s.data_dir, a.gespeichert);
    std::error_code ec;
    // With the error code the test does not throw: a path that cannot be examined counts as
    // absent, and the draft is made without that file.
    if (fs::is_regular_file(pfad, ec)) out.emplace_back(a, pfad);
  }
  return out;
}

std::string eml(const config::Settings& s, const EmailDraft& d) {
  const auto& e = s.email;
  std::string out = "MIME-Version: 1.0\r\nDate: " + util::lokale_zeit("%a, %d %b %Y %H:%M:%S %z") +
                    "\r\nSubject: " + kopfwert(d.subject) + "\r\n";
  const auto adresse = util::strip(e.to_address());
  // Without an address there is no To line, and the recipient is left to be filled in by hand.
  if (!adresse.empty()) {
    const auto name = util::strip(e.to_name());
    out += "To: " + (name.empty() ? kopfwert(adresse) : "\"" + kopfwert(name) + "\" <" + kopfwert(adresse) + ">") +
           "\r\n";
  }
  // Mail programs that know this header open the message for editing instead of showing it as
  // received.
  out += "X-Unsent: 1\r\n";
  // This text starts with its own content headers and serves two ends: it completes the header of
  // a mail without attachments, or becomes the first part of a multipart mail. The header block
  // must therefore still be open at this point.
  const std::string text_teil = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                                base64_zeilen(mit_crlf(d.body));
  const auto anhaenge = vorhandene(s, d);
  if (anhaenge.empty()) return out + text_teil;
  // All parts are base64, which has no "-", so the boundary cannot occur inside one of them.
  const std::string grenze = "fendrel-" + util::to_hex(util::random_bytes(12));
  out += "Content-Type: multipart/mixed; boundary=\"" + grenze + "\"\r\n\r\n--" + grenze + "\r\n" + text_teil;
  for (const auto& [a, pfad] : anhaenge) {
    // The file may have gone since it was checked; it is then skipped before its part header is
    // written, so no empty part remains.
    const auto bytes = util::try_read_file(pfad);
    if (!bytes) continue;
    const auto name = kopfwert(a.datei);
    out += "--" + grenze + "\r\nContent-Type: " + mime_art(a.datei) + "; name=\"" + name +
           "\"\r\nContent-Disposition: attachment; filename=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_zeilen(*bytes);
  }
  return out + "--" + grenze + "--\r\n";
}

std::string trim(const std::string& t) { return util::strip(t); }

// The text and the attachments are collected in the same pass, so the list in the block names the
// same documents that are attached.
struct Fakten {
  std::string block;
  std::vector<Anhang> anhaenge;
};

Fakten faktenblock(db::Connection& conn, const config::Settings& s, const std::string& month) {
  Fakten f;
  std::vector<std::string> z{"Zeitraum: " + monat_label(month), ""};
  const bool ust = profil::ust_rechnen(s);
  const auto typen = reports::typkatalog(conn);
  for (const auto& w : reports::currencies(conn, month)) {
    z.push_back("Währung: " + w);
    const auto summen = reports::totals_by_type(conn, month, w);
    for (const auto& t : typen) {
      // The catalogue sets the order of the lines, and types without documents in this currency
      // are passed over.
      const auto it = summen.find(t.kennung);
      if (it == summen.end() || it->second.count == 0) continue;
      const auto& sum = it->second;
      std::string zeile = typ_label(t) + ": " + std::to_string(sum.count) + " " + belege_wort(sum.count) + ", ";
      // One document without a net amount is enough to withhold the net sum, as a partial sum
      // would look complete. With 2 of 5 missing the line says "Netto nicht erkannt (2 von 5)".
      zeile += sum.ohne_netto == 0 ? "Netto " + reports::fmt_cents(sum.net_cents, w)
                                   : "Netto nicht erkannt (" + std::to_string(sum.ohne_netto) + " von " +
                                         std::to_string(sum.count) + ")";
      zeile += ust ? ", USt " + reports::fmt_cents(sum.vat_cents, w) + ", " : ", ";
      zeile += "Brutto " + reports::fmt_cents(sum.gross_cents, w);
      z.push_back(zeile);
      for (const auto& d : reports::documents_of_type(conn, t.kennung, month)) {
        // The list of documents is not limited to a currency, so without this test a document
        // would be attached once for every currency its type occurs in.
        if (d["currency"].as_text() != w) continue;
        const auto id = d["id"].as_int();
        const auto gespeichert = conn.scalar("SELECT stored_path FROM documents WHERE id = ?", {id});
        // A missing path becomes an empty text, which vorhandene skips; the document is still
        // named in the block.
        f.anhaenge.push_back({id, d["file_name"].as_text(), gespeichert.is_null() ? "" : gespeichert.as_text()});
      }
    }
    if (ust) {
      const auto [aus, ein_rechnungen, ein_belege] = reports::ust_dreiteilung(conn, summen);
      z.emplace_back();
      z.push_back("Ausgangsumsatzsteuer: " + reports::fmt_cents(aus, w));
      z.push_back("Vorsteuer gesamt: " + reports::fmt_cents(ein_rechnungen + ein_belege, w));
      // With 190.00 on own invoices and input tax of 50.00 and 30.00 the difference is 110.00; it
      // turns negative when the input tax is higher.
      z.push_back("USt-Differenz: " + reports::fmt_cents(aus - ein_rechnungen - ein_belege, w));
    } else {
      z.emplace_back();
      z.push_back("Steuerstatus: Kleinunternehmer nach § 19 UStG. Keine Umsatzsteuer auf eigenen Rechnungen, kein "
                  "Vorsteuerabzug.");
    }
  }
  z.emplace_back();
  // The number of attachments is known only after all currencies have been gone through, so this
  // list comes last.
  z.push_back("Anhänge (" + std::to_string(f.anhaenge.size()) + " " +
              belege_wort(static_cast<std::int64_t>(f.anhaenge.size())) + "):");
  for (const auto& a : f.anhaenge) z.push_back("- " + a.datei);
  f.block = verbinden(z);
  return f;
}

const llm::RecordSpec& entwurf_schema() {
  static const llm::RecordSpec spec = [] {
    llm::RecordSpec s;
    s.name = "LlmEmailDraft";
    s.schema = Json{{"type", "object"},
                    {"properties", {{"subject", {{"type", "string"}}}, {"body", {{"type", "string"}}}}},
                    {"required", Json::array({"subject", "body"})}};
    // The answer is cut down to the two expected texts. Anything else throws, which build_draft
    // catches and answers with the fixed text.
    s.validate = [](const Json& j) -> Json {
      if (!j.is_object() || !j.contains("subject") || !j.contains("body") || !j["subject"].is_string() ||
          !j["body"].is_string())
        throw llm::LlmInvalidOutput("subject und body als Text erwartet", j.dump());
      return Json{{"subject", j["subject"]}, {"body", j["body"]}};
    };
    return s;
  }();
  return spec;
}

// "Betreff:" at the start (any case) and the blanks after it go.
std::string ohne_betreff_wort(std::string t) {
  t = trim(t);
  // The prefix is eight bytes long, so shorter subjects are left alone. If nothing follows it the
  // result is empty, and build_draft then keeps its own subject.
  if (t.size() >= 8 && util::lower(t.substr(0, 8)) == "betreff:") t = trim(t.substr(8));
  return t;
}

}  // namespace

std::string monat_label(const std::string& monat) {
  return datumstext::monat_jahr(monat, datumstext::Sprache::deutsch);
}

EmailDraft build_draft(db::Connection& conn, const config::Settings& s, llm::LLMClient* client,
                       const std::string& month, const std::string& sender_name, const Zahlenpruefung& pruefung) {
  const auto& e = s.email;
  auto fakten = faktenblock(conn, s, month);
  EmailDraft d;
  d.month = month;
  d.fact_block = fakten.block;
  d.attachments = std::move(fakten.anhaenge);
  // Set before the model is asked, so the draft has a subject on every path.
  d.subject = "Unterlagen Buchhaltung " + monat_label(month);
  const std::string greeting = e.greeting().empty() ? "Hallo," : e.greeting();
  const std::string closing = e.closing().empty() ? "Viele Grüße" : e.closing();
  // Without a check the model is not asked at all, since nobody could vouch for the numbers in its
  // text.
  if (client && pruefung) {
    const auto adresse = util::strip(e.to_address());
    const std::string anweisungen = verbinden(
        {"Empfänger: " + (e.to_name().empty() ? std::string("Buchhaltung") : e.to_name()) +
             (adresse.empty() ? "" : " " + adresse),
         "Anrede: " + greeting, "Grußformel: " + closing,
         "Absender: " + (sender_name.empty() ? std::string("fendrel") : sender_name)});
    try {
      const auto a = client->complete_structured(llm::prompts::EMAIL_SYSTEM,
                                                 "Faktenblock:\n" + d.fact_block + "\n\n" + anweisungen,
                                                 entwurf_schema());
      const auto betreff = a["subject"].get<std::string>(), text = a["body"].get<std::string>();
      // The check gets everything the draft may quote from, including the instructions, because
      // digits in a name or address are legitimate too.
      const auto geprueft = d.fact_block + "\n" + anweisungen;
      // Subject and body stand or fall together: if one is refused, neither is used.
      if (!trim(text).empty() && pruefung(text, geprueft) && pruefung(betreff, geprueft)) {
        const auto b = ohne_betreff_wort(betreff);
        if (!b.empty()) d.subject = b;
        d.body = trim(text);
        return d;
      }
      log()->info("Mailentwurf {}: Formulierung des Modells verworfen, Zahlen nicht belegt", month);
    } catch (const std::exception& ex) {
      // A failing model does not stop the draft; the code goes on to the fixed text below.
      log()->info("Mailentwurf {} ohne Modell: {}", month, ex.what());
    }
  }
  // The fixed text contains the fact block word for word and is signed with the first company
  // name, if there is one; sender_name is used only in the instructions to the model.
  d.body = greeting + "\n\nanbei die Unterlagen für die Buchhaltung.\n\n" + d.fact_block + "\n\n" + closing + "\n" +
           (s.company.names().empty() ? std::string() : s.company.names().front());
  return d;
}

std::map<std::string, fs::path> write_draft(const config::Settings& s, const EmailDraft& d) {
  schluessel_pruefen(d.month);
  fs::create_directories(s.emails_dir());
  std::vector<std::string> md{"# " + d.subject, "", d.body, "", "## Anhänge", ""};
  for (const auto& a : d.attachments) md.push_back("- " + a.datei + " (#" + std::to_string(a.document_id) + ")");
  std::map<std::string, fs::path> out;
  // All three contents are complete before the first file is written. The layout of the txt entry,
  // "Betreff: " and the subject on the first line, then a blank line and the body, is what
  // lies_entwurf expects, so both must change together.
  const std::vector<std::pair<std::string, std::string>> dateien = {
      {"md", verbinden(md)}, {"txt", "Betreff: " + d.subject + "\n\n" + d.body + "\n"}, {"eml", eml(s, d)}};
  for (const auto& [art, inhalt] : dateien) {
    const auto pfad = datei(s, d.month, "." + art);
    util::write_atomic(pfad, inhalt);
    out[art] = pfad;
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> lies_entwurf(const config::Settings& s, const std::string& key) {
  try {
    schluessel_pruefen(key);
  } catch (const std::invalid_argument&) {
    // An invalid key is treated like a draft that does not exist, so callers need no exception
    // handling for it.
    return std::nullopt;
  }
  const auto inhalt = util::try_read_file(datei(s, key, ".txt"));
  if (!inhalt) return std::nullopt;
  // Without a line break the whole text is the first line, and the body comes back empty.
  const auto ende = inhalt->find('\n');
  std::string erste = inhalt->substr(0, ende);
  if (erste.size() < 8 || util::lower(erste.substr(0, 8)) != "betreff:") return std::nullopt;
  return std::pair{trim(erste.substr(8)), ende == std::string::npos ? std::string() : trim(inhalt->substr(ende + 1))};
}

std::pair<bool, std::string> open_in_mail_program(const config::Settings& s, const EmailDraft& d) {
  schluessel_pruefen(d.month);
  fs::create_directories(s.emails_dir());
  util::write_atomic(datei(s, d.month, ".body.txt"), d.body);
  // Each value is one argument of its own; the address goes last and only
  // when it cannot be read as an option.
  std::vector<std::string> argv{"xdg-email", "--utf8", "--subject", d.subject, "--body", util::substr_cp(d.body, 0, 4000)};
  for (const auto& [a, pfad] : vorhandene(s, d)) {
    argv.push_back("--attach");
    argv.push_back(pfad.string());
  }
  const auto adresse = util::strip(s.email.to_address());
  if (!adresse.empty() && adresse.front() != '-') argv.push_back(adresse);
  const auto nicht_da = i18n::gettext("xdg-email nicht verfügbar, Entwurf liegt in output/emails/.");
  try {
    prozess::Optionen o;
    o.zeitlimit = std::chrono::seconds(30);
    const auto r = prozess::ausfuehren(argv, o);
    // A non-zero exit code and a failed start give the same message, and only the log tells them
    // apart.
    if (r.returncode != 0) {
      log()->warn("xdg-email endete mit {}", r.returncode);
      return {false, nicht_da};
    }
  } catch (const std::exception& ex) {
    log()->warn("xdg-email nicht gestartet: {}", ex.what());
    return {false, nicht_da};
  }
  // Success means that the program was started with the draft, not that the mail was sent.
  return {true, i18n::gettext("Mail-Programm geöffnet.")};
}

// Gives "Name <address>", "<address>" or the name alone, and an empty text if neither is set.
std::string empfaenger_text(const config::Settings& s) {
  const auto name = util::strip(s.email.to_name()), adresse = util::strip(s.email.to_address());
  if (adresse.empty()) return name;
  return name.empty() ? "<" + adresse + ">" : name + " <" + adresse + ">";
}

std::pair<bool, std::string> uebergeben(db::Connection& conn, const config::Settings& settings,
                                        const EmailDraft& draft) {
  auto erg = open_in_mail_program(settings, draft);
  // Only a successful hand-over is logged, so a failed attempt leaves no entry in the e-mail log.
  if (erg.first) {
    std::vector<std::string> namen;
    for (const auto& a : draft.attachments) namen.push_back(a.datei);
    auto an = empfaenger_text(settings);
    if (an.empty()) an = "nicht gesetzt";
    db::log_email(conn, draft.month, an, draft.subject, namen, "mail-programm");
  }
  return erg;
}

}  // namespace fendrel::emails
