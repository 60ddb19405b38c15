/*
 * Sends mail through the Gmail API or an SMTP server, and writes and sends the monthly package
 * with its covering text. A non-blank google_konto selects Gmail; otherwise the SMTP settings
 * apply. sende is the common path: it settles credentials and sender, reads the attachments,
 * builds the message and hands it to the chosen route. probe and sende_monatspaket only prepare
 * its arguments, and the latter also records the mail in the database. bereit runs the readiness
 * checks without sending anything and returns the reason as a sentence for the user.
 */
#include "fendrel/mail/versand.hpp"

#include <fstream>
#include <random>
#include <sstream>

#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/mail/gmail.hpp"
#include "fendrel/mail/mime.hpp"
#include "fendrel/util/http.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::mail {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_setup::get_logger("mail.versand"); }

using i18n::formatieren;
using i18n::gettext;
using i18n::ngettext;

// Goes by the last ending, ignoring case; a name without a dot or with an unlisted ending is sent
// as plain bytes.
std::string mime_art(const std::string& name) {
  static const std::map<std::string, std::string> arten = {
      {".pdf", "application/pdf"}, {".zip", "application/zip"}, {".csv", "text/csv"},
      {".txt", "text/plain"},      {".xml", "application/xml"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},     {".png", "image/png"},       {".md", "text/markdown"}};
  auto p = name.rfind('.');
  if (p == std::string::npos) return "application/octet-stream";
  auto it = arten.find(util::lower(name.substr(p)));
  return it == arten.end() ? "application/octet-stream" : it->second;
}

std::string neue_message_id() {
  std::random_device rd;
  std::ostringstream s;
  s << std::hex << rd() << rd() << "." << std::time(nullptr) << "@fendrel.local";
  return s.str();
}

// The bare address of "Name <addr>" (or the text itself).
std::string adresse_von(const std::string& text) {
  // Searching from the end finds the last bracket pair, so a '<' earlier in the display name does
  // no harm. In "Name <addr>" the brackets are at 5 and 10, and the four characters from 6 on are
  // taken.
  auto auf = text.rfind('<');
  auto zu = text.rfind('>');
  if (auf != std::string::npos && zu != std::string::npos && zu > auf) return text.substr(auf + 1, zu - auf - 1);
  return util::strip(text);
}

// "März 2026" of "2026-03", in the current language.
std::string monat_label(const std::string& monat) {
  return datumstext::monat_jahr(monat, datumstext::Sprache::aktuell);
}

// The Google account that sends through the Gmail API, when one is chosen.
const config::MailAccount* gmail_sender(const config::Settings& settings) {
  const auto name = util::strip(settings.email.google_konto());
  // Both must fit: an account of the right name that signs in another way is not used. The pointer
  // refers to an entry of settings, so it is valid only as long as those settings are.
  for (const auto& a : settings.mail.accounts())
    if (a.name() == name && a.auth() == "google") return &a;
  return nullptr;
}

std::string nicht_verbunden() { return gettext("Google ist nicht verbunden. Bitte das Konto erneut verbinden."); }

// The Gmail way's readiness and, when ready, the account's refresh token.
std::pair<std::string, std::optional<std::string>> gmail_bereit(const config::Settings& settings) {
  // The token decides readiness, not the text: each refusal returns a sentence with an empty
  // token, and "bereit" comes only with a token.
  if (util::strip(settings.email.to_address()).empty())
    return {gettext("Keine Empfängeradresse eingetragen (Einstellungen → E-Mail)."), std::nullopt};
  const auto* konto = gmail_sender(settings);
  if (!konto) return {nicht_verbunden(), std::nullopt};
  std::optional<std::string> token;
  try {
    token = secrets::get_secret(settings.data_dir, konto->secret_name());
  } catch (const std::exception& ex) {
    return {formatieren(gettext("Google-Zugang nicht lesbar: %(fehler)s"), {{"fehler", ex.what()}}), std::nullopt};
  }
  if (!token) return {nicht_verbunden(), std::nullopt};
  return {"bereit", token};
}

}  // namespace

// With a Google account chosen, the SMTP fields and the passed password play no part. On the SMTP
// way the first missing setting is reported, so the user gets one thing to fix at a time.
std::pair<bool, std::string> bereit(const config::Settings& settings, const std::optional<std::string>& passwort) {
  const auto& e = settings.email;
  if (!util::strip(e.google_konto()).empty()) {
    auto [satz, token] = gmail_bereit(settings);
    return {token.has_value(), satz};
  }
  if (util::strip(e.smtp_host()).empty())
    return {false, gettext("Kein SMTP-Server eingetragen (Einstellungen → E-Mail).")};
  if (util::strip(e.to_address()).empty())
    return {false, gettext("Keine Empfängeradresse eingetragen (Einstellungen → E-Mail).")};
  // A server without a user name is taken to need no login, so neither encryption nor a password
  // is demanded.
  if (!util::strip(e.smtp_user()).empty()) {
    if (e.smtp_verschluesselung() == "keine")
      return {false, gettext("Ohne Verschlüsselung sendet fendrel kein Passwort. Bitte STARTTLS oder SSL wählen "
                             "(Einstellungen → E-Mail).")};
    // A caller that already holds the password passes it in and spares a second read of the secret
    // store.
    if (!passwort) {
      try {
        if (!secrets::get_secret(settings.data_dir, e.smtp_secret_name()))
          return {false, gettext("Kein SMTP-Passwort hinterlegt (Einstellungen → E-Mail).")};
      } catch (const std::exception& ex) {
        return {false, formatieren(gettext("Passwort nicht lesbar: %(fehler)s"), {{"fehler", ex.what()}})};
      }
    }
  }
  return {true, "bereit"};
}

// Settings are checked before any attachment is read, and problems found here are thrown as
// VersandFehler with a sentence meant for the user. The result is returned only after the chosen
// route has accepted the message.
VersandErgebnis sende(const config::Settings& settings, const std::string& an, const std::string& betreff,
                      const std::string& text, const std::vector<fs::path>& anhaenge) {
  const auto& e = settings.email;
  std::optional<std::string> google_token;
  if (!util::strip(e.google_konto()).empty()) {
    auto [satz, token] = gmail_bereit(settings);
    if (!token) throw VersandFehler(satz);
    google_token = std::move(token);
  }
  std::optional<std::string> passwort;
  const auto user = util::strip(e.smtp_user());
  // With encryption set to "keine" the password is left unread on purpose: bereit below then
  // refuses with the reason about encryption rather than one about a password.
  if (!google_token && !user.empty() && e.smtp_verschluesselung() != "keine") {
    try {
      passwort = secrets::get_secret(settings.data_dir, e.smtp_secret_name());
    } catch (const std::exception& ex) {
      throw VersandFehler(formatieren(gettext("Passwort nicht lesbar: %(fehler)s"), {{"fehler", ex.what()}}));
    }
    if (!passwort) throw VersandFehler(gettext("Kein SMTP-Passwort hinterlegt (Einstellungen → E-Mail)."));
  }
  if (!google_token)
    if (auto [ok, satz] = bereit(settings, user.empty() ? std::nullopt : passwort); !ok) throw VersandFehler(satz);
  std::string von = util::strip(e.smtp_from());
  // gmail_sender cannot return null here, because google_token is set only after gmail_bereit
  // found the account in the same settings.
  if (von.empty()) von = google_token ? gmail_sender(settings)->user() : user;
  if (von.empty()) throw VersandFehler(gettext("Kein Absender: SMTP-Benutzer oder Absenderadresse eintragen."));

  VersandErgebnis erg{an, betreff, {}, 0, ""};
  std::vector<Ausgehend> teile;
  for (const auto& p : anhaenge) {
    std::error_code ec;
    const auto groesse = fs::file_size(p, ec);
    if (ec) throw VersandFehler(formatieren(gettext("Anhang nicht lesbar: %(datei)s"), {{"datei", p.filename().string()}}));
    // The limit applies to the sum of all attachments and is tested before the file is read, so an
    // oversized file is never loaded into memory. A sum exactly at the limit still passes.
    erg.bytes += groesse;
    if (erg.bytes > GRENZE_BYTES)
      throw VersandFehler(gettext("Die Anhänge sind größer als 20 MB, das nehmen die meisten Postfächer nicht an."));
    std::ifstream f(p, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string inhalt((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto name = p.filename().string();
    teile.push_back({name, std::move(inhalt), mime_art(name)});
    erg.anhaenge.push_back(name);
  }
  if (google_token) {
    const auto roh = baue_nachricht(von, an, betreff, text, teile, neue_message_id());
    try {
      gmail_senden(settings, *google_token, roh);
    } catch (const GmailVersandFehler& f) {
      // Callers then handle one failure type whichever route was taken.
      throw VersandFehler(f.what());
    }
    log()->info("Mail über Gmail versandt an {} ({} Anhänge, {} Bytes)", an, erg.anhaenge.size(), erg.bytes);
    return erg;
  }
  util::http::SmtpAuftrag auftrag;
  auftrag.host = util::strip(e.smtp_host());
  auftrag.port = static_cast<long>(e.smtp_port());
  auftrag.verschluesselung = e.smtp_verschluesselung();
  auftrag.user = user;
  auftrag.passwort = passwort.value_or("");
  // The SMTP envelope takes bare addresses, while the message headers built below keep the display
  // names in von and an.
  auftrag.von = adresse_von(von);
  auftrag.an = {adresse_von(an)};
  auftrag.nachricht = baue_nachricht(von, an, betreff, text, teile, neue_message_id());
  try {
    util::http::smtp_senden(auftrag);
  } catch (const util::http::SmtpFehler& f) {
    // A refused login gets its own sentence, since the user can correct it in the settings; the
    // other failures pass on the text of the library.
    if (f.grund() == util::http::SmtpFehler::Grund::login)
      throw VersandFehler(gettext("Der Mailserver lehnt Benutzer oder Passwort ab."));
    throw VersandFehler(formatieren(gettext("Versand fehlgeschlagen: %(fehler)s"), {{"fehler", f.what()}}));
  } catch (const std::exception& f) {
    throw VersandFehler(formatieren(gettext("Versand fehlgeschlagen: %(fehler)s"), {{"fehler", f.what()}}));
  }
  log()->info("Mail versandt an {} ({} Anhänge, {} Bytes)", an, erg.anhaenge.size(), erg.bytes);
  return erg;
}

std::string paket_text(const config::Settings& settings, const Monatspaket& p, bool mit_anhang) {
  // The whole text is made inside mit_sprache, so that it follows the language set for mails and
  // not that of the running program.
  return i18n::mit_sprache(settings.email.sprache(), [&] {
    const auto& e = settings.email;
    const auto monat = monat_label(p.monat);
    int posten = 0;
    for (const auto& [_, n] : p.ordner) posten += n;
    std::vector<std::string> z;
    z.push_back(e.greeting());
    z.emplace_back();
    // With no receipts for the month itself but corrections to earlier ones, the opening line says
    // so. Two corrections and empty folders give the Korrektur sentence with "2 Änderungen"; with
    // three receipts as well, the usual opening is used and the corrections get their own line
    // further down.
    if (p.nachtrag_zeilen > 0 && posten == 0)
      z.push_back(formatieren(ngettext("anbei eine Korrektur zu bereits übergebenen Monaten (%(n)s Änderung). Für "
                                       "%(monat)s selbst liegt kein Beleg vor.",
                                       "anbei eine Korrektur zu bereits übergebenen Monaten (%(n)s Änderungen). Für "
                                       "%(monat)s selbst liegt kein Beleg vor.",
                                       static_cast<unsigned long>(p.nachtrag_zeilen)),
                              {{"n", p.nachtrag_zeilen}, {"monat", monat}}));
    else
      z.push_back(formatieren(gettext("anbei die Belege für %(monat)s:"), {{"monat", monat}}));
    z.emplace_back();
    // The map is built once and holds untranslated texts that are only marked for the catalogue.
    // The translation must stay at the point of use, or the language of the first call would stick
    // for later ones.
    static const std::map<std::string, std::string_view> LABEL = {
        {"10_Kasse", i18n::vormerken("Kasse (bar bezahlt)")},
        {"20_Bank", i18n::vormerken("Bank (per Konto bezahlt)")},
        {"40_Ausgangsrechnungen", i18n::vormerken("Ausgangsrechnungen")},
        {"60_Zahlungsbelege", i18n::vormerken("Zahlungsbelege (keine Positionen)")},
        {"90_Zur_Pruefung", i18n::vormerken("zur Prüfung")}};
    for (const auto& [ordner, n] : p.ordner) {
      if (n <= 0) continue;
      auto it = LABEL.find(ordner);
      // A folder without a label appears under its raw name, so a new folder is still listed in
      // the mail.
      z.push_back("- " + (it == LABEL.end() ? ordner : gettext(it->second)) + ": " + std::to_string(n));
    }
    if (!p.konten.empty()) {
      std::string k;
      for (const auto& a : p.konten) k += (k.empty() ? "" : ", ") + a;
      z.push_back("- " + formatieren(gettext("Kontoauszüge: %(konten)s"), {{"konten", k}}));
    }
    if (p.ausgeschlossen > 0)
      z.push_back("- " + formatieren(gettext("nicht enthalten (siehe Prüfliste): %(n)s"), {{"n", p.ausgeschlossen}}));
    // Tied to posten > 0 because the opening line has already named the corrections otherwise.
    if (p.nachtrag_zeilen > 0 && posten > 0)
      z.push_back("- " + formatieren(ngettext("Nachtrag zu früheren Monaten: %(n)s Änderung (%(datei)s im Paket)",
                                              "Nachtrag zu früheren Monaten: %(n)s Änderungen (%(datei)s im Paket)",
                                              static_cast<unsigned long>(p.nachtrag_zeilen)),
                                     {{"n", p.nachtrag_zeilen}, {"datei", "02_Nachtrag.csv"}}));
    if (p.nachzuegler > 0)
      z.push_back("- " + formatieren(gettext("Nachzügler zu früheren Monaten: %(n)s, liegen in %(ordner)s"),
                                     {{"n", p.nachzuegler}, {"ordner", "03_Nachzuegler/"}}));
    if (!p.abgleich.empty()) z.push_back("- " + p.abgleich);
    z.emplace_back();
    if (!p.punkte.empty()) {
      z.push_back(formatieren(ngettext("%(n)s Punkt zur Kenntnis:", "%(n)s Punkte zur Kenntnis:",
                                       static_cast<unsigned long>(p.punkte.size())),
                              {{"n", p.punkte.size()}}));
      for (std::size_t i = 0; i < p.punkte.size(); ++i) z.push_back(std::to_string(i + 1) + ". " + p.punkte[i]);
      z.emplace_back();
    }
    // mit_anhang must agree with what is really attached, since the text promises it. The 20 in
    // the other branch is written out, as in the message in sende, and does not follow
    // GRENZE_BYTES: change them together.
    if (mit_anhang)
      z.push_back(formatieren(gettext("Das Paket hängt an (%(datei)s). Die Übersicht liegt als CSV und Markdown "
                                      "vorneweg, die Ordnung steht in 00_LIESMICH.txt."),
                              {{"datei", p.pfad.filename().string()}}));
    else
      z.push_back(formatieren(gettext("Das Paket ist größer als %(mb)s MB und liegt deshalb nicht bei. Bitte kurz "
                                      "Bescheid geben, dann kommt es über einen anderen Weg."),
                              {{"mb", 20}}));
    z.emplace_back();
    z.push_back(e.closing());
    z.push_back(settings.company.names().empty() ? "fendrel" : settings.company.names().front());
    std::string out;
    // Newlines go between the entries only, so an empty entry becomes a blank line and the text
    // ends without a newline.
    for (std::size_t i = 0; i < z.size(); ++i) out += (i ? "\n" : "") + z[i];
    return out;
  });
}

// Uses the same path as real mail, so a probe that arrives has exercised the configured route,
// login and sender. The local time at the end tells several probes apart.
VersandErgebnis probe(const config::Settings& settings) {
  const auto& e = settings.email;
  const auto an = util::strip(e.to_address());
  if (an.empty()) throw VersandFehler(gettext("Keine Empfängeradresse eingetragen (Einstellungen → E-Mail)."));
  const std::string text = e.greeting() + "\n\n" +
                           gettext("das ist eine Probe aus fendrel. Wenn diese Mail ankommt, funktioniert der Versand.") +
                           "\n\n" + e.closing() + "\n" + util::lokale_zeit("%d.%m.%Y %H:%M");
  return sende(settings, an, "fendrel: Probe-Mail", text);
}

VersandErgebnis sende_monatspaket(db::Connection& conn, const config::Settings& settings, const Monatspaket& p) {
  const auto& e = settings.email;
  const std::string an =
      e.to_name().empty() ? e.to_address() : e.to_name() + " <" + e.to_address() + ">";
  std::error_code ec;
  // A size of 0 in the package counts as not known and is read from the file instead.
  const auto groesse = p.groesse ? p.groesse : fs::file_size(p.pfad, ec);
  // The same inclusive limit as in sende, so a package just within it is attached here and not
  // refused there. A larger one is not sent along; the mail goes out with a text that says so.
  const bool mit_anhang = !ec && groesse <= GRENZE_BYTES;
  const auto betreff = i18n::mit_sprache(e.sprache(), [&] {
    return formatieren(gettext("Belege %(monat)s"), {{"monat", monat_label(p.monat)}});
  });
  auto erg = sende(settings, an, betreff, paket_text(settings, p, mit_anhang),
                   mit_anhang ? std::vector<fs::path>{p.pfad} : std::vector<fs::path>{});
  // This note is for the user of the program, not the recipient, and is therefore built outside
  // mit_sprache.
  if (!mit_anhang)
    erg.hinweis = formatieren(gettext("Paket zu groß für den Anhang, liegt unter %(pfad)s"), {{"pfad", p.pfad.string()}});
  // Reached only if sende did not throw, so failed attempts leave no entry. The route is derived
  // from the same google_konto test that sende uses; the two must stay in step.
  db::log_email(conn, p.monat, an, betreff, erg.anhaenge, util::strip(e.google_konto()).empty() ? "smtp" : "gmail");
  return erg;
}

}  // namespace fendrel::mail
