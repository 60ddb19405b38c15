// The mail accounts of the settings page: every account with the state of
// its receiving and sending side, saving, checking, disconnecting, removing
// and choosing the account the monthly package goes out over. Before
// anything is read or changed, an older single SMTP access is taken into
// the account list once. Passwords go straight into the credential store and
// come back only as "stored or not".
#include <set>

#include "fendrel/api/api.hpp"
#include "fendrel/api/api_emailkonten.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/mail/google_anmeldung.hpp"
#include "fendrel/mail/konten.hpp"
#include "fendrel/mail/nachricht.hpp"
#include "fendrel/rechnungen/absender.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::api {

namespace {

using util::Json;
using i18n::formatieren;
using i18n::gettext;
namespace fs = std::filesystem;

// Fetched by name on each call, so no logger is held in a static object.
auto log() { return logging_setup::get_logger("web.emailkonten"); }

// The name shown for an account: display name, else address, else the internal name. A display
// name of blanks counts as missing.
std::string titel(const config::MailAccount& k) {
  if (!util::strip(k.anzeigename()).empty()) return k.anzeigename();
  if (!k.adresse_wirksam().empty()) return k.adresse_wirksam();
  return k.name();
}

// Only asks where the secret is stored and never returns its value. A store that cannot be read
// counts as "not stored", so the page still loads and the account appears without its access.
bool gespeichert(const fs::path& dir, const std::string& name) {
  try {
    return !secrets::secret_locations(dir, name).empty();
  } catch (const std::exception& e) {
    log()->debug("Zugang {} nicht lesbar: {}", name, e.what());
    return false;
  }
}

// The error of the account's fetch state listed last, if any.
std::optional<std::string> abruffehler(db::Connection& conn, const std::string& konto) {
  std::optional<std::string> fehler;
  for (const auto& z : db::list_imap_state(conn))
    if (z["account"].as_text() == konto && !z["last_error"].is_null() && !z["last_error"].as_text().empty())
      fehler = z["last_error"].as_text();
  return fehler;
}

// The time of the last check is left out when there was none, so the page has to treat the field
// as optional.
Json funktion_json(const mail::Funktionszustand& f) {
  Json j{{"zustand", f.zustand}, {"meldung", f.meldung}};
  if (!f.geprueft_am.empty()) j["geprueft_am"] = f.geprueft_am;
  return j;
}

Json vorschlaege(const config::Settings& s) {
  Json out = Json::array();
  try {
    std::set<std::string> gesehen;
    for (const auto& p : rechnungen::absender::profile(s)) {
      const auto adresse = util::strip(p.email());
      if (adresse.find('@') == std::string::npos || !gesehen.insert(util::casefold(adresse)).second) continue;
      out.push_back({{"name", p.name()}, {"adresse", adresse}});
    }
  } catch (const std::exception& e) {
    // Unreadable profiles cost only the suggestions. The empty array is returned instead of the
    // part collected so far.
    log()->debug("Absenderprofile nicht lesbar: {}", e.what());
    return Json::array();
  }
  return out;
}

// Declared ahead because emailkonten_lesen() needs it, while the definition stands further down
// beside the rule code that uses the same day.
std::string beginn_vorschlag();

}  // namespace

// Builds the page state from three sources: the settings, the recorded check results and the
// question whether a secret is stored. It contacts no mail server for an account's state, so an
// account shows what the last check or fetch left behind.
Json emailkonten_lesen(db::Connection& conn, const config::Settings& s) {
  const auto stati = mail::status_lesen(conn);
  Json konten = Json::array();
  for (const auto& k : s.mail.accounts()) {
    const bool google = k.auth() == "google";
    const bool empfangszugang = gespeichert(s.data_dir, k.secret_name());
    const bool smtp_user = !util::strip(k.smtp_user()).empty();
    // Without an SMTP user there is no password to look for, and the value stays false.
    const bool smtp_pw = smtp_user && gespeichert(s.data_dir, k.smtp_secret_name());
    Json funktionen = Json::object();
    std::vector<std::string> zustaende;
    // A side that is switched off gets no entry in `funktionen` and does not count towards the
    // overall state. Fetch errors are passed in for the receiving side only.
    if (k.empfang()) {
      const auto f = mail::funktionszustand(stati, k, mail::EMPFANG, empfangszugang, abruffehler(conn, k.name()));
      funktionen["empfang"] = funktion_json(f);
      zustaende.push_back(f.zustand);
    }
    if (k.versand()) {
      // Sending through Google uses the same stored sign-in as receiving. Plain SMTP needs a
      // password only if a user is set; a server without sign-in therefore counts as having its
      // access.
      const bool zugang = mail::gmail_versand(k) ? empfangszugang : (!smtp_user || smtp_pw);
      const auto f = mail::funktionszustand(stati, k, mail::VERSAND, zugang);
      funktionen["versand"] = funktion_json(f);
      zustaende.push_back(f.zustand);
    }
    // `passwort_da` is true for every Google account, because no password is entered for it;
    // whether its sign-in is still there shows in the function states. `standard_versand` also
    // asks for the sending side, so a chosen account that no longer sends is not marked as the
    // default.
    konten.push_back({{"name", k.name()},
                      {"anzeigename", k.anzeigename()},
                      {"adresse", k.adresse_wirksam()},
                      {"titel", titel(k)},
                      {"auth", k.auth()},
                      {"empfang", k.empfang()},
                      {"versand", k.versand()},
                      {"standard_versand", k.versand() && k.name() == s.mail.versand_konto()},
                      {"google_versand", mail::gmail_versand(k)},
                      {"imap_host", k.host()},
                      {"imap_port", k.port()},
                      {"imap_benutzer", k.user()},
                      {"ordner", k.folders()},
                      {"smtp_host", k.smtp_host()},
                      {"smtp_port", k.smtp_port()},
                      {"smtp_benutzer", k.smtp_user()},
                      {"smtp_verschluesselung", k.smtp_verschluesselung()},
                      {"passwort_da", google || empfangszugang},
                      {"smtp_passwort_da", smtp_pw},
                      {"funktionen", funktionen},
                      {"zustand", mail::schlechtester(zustaende)}});
  }
  return {{"konten", konten},
          {"versand_konto", s.mail.versand_konto()},
          {"google", mail::google::status(s)},
          {"vorschlaege", vorschlaege(s)},
          {"regel_ab_vorschlag", beginn_vorschlag()}};
}

// Takes an older SMTP access into the account list if there is one and returns the current
// settings. The callback answers whether it changed anything. Every action on accounts starts
// here, so that it works on the complete list.
config::Settings emailkonten_vorbereiten(const fs::path& dir) {
  auto s = config::update_settings_wenn(dir, [](config::Settings& e) {
    if (!mail::uebernehmen(e)) return false;
    mail::versand_spiegeln(e);
    return true;
  });
  // Set explicitly because the credential functions find their store through data_dir.
  s.data_dir = dir;
  return s;
}

// Deletes the stored credentials of an account and, for Google, withdraws the access as well. The
// return value is false only if Google did not confirm the withdrawal; accounts with a password
// always give true. The account itself stays in the settings. Used by trennen() and entfernen().
bool emailkonto_zugaenge_loeschen(const config::Settings& s, const config::MailAccount& k) {
  bool bestaetigt = true;
  try {
    if (k.empfang() || k.auth() == "google") {
      // The token has to be read before it is deleted, since revoke() needs it.
      const auto token = secrets::get_secret(s.data_dir, k.secret_name());
      if (k.auth() == "google" && token) {
        try {
          bestaetigt = mail::google::revoke(s, *token);
        } catch (const std::exception& e) {
          // A failed withdrawal does not stop the deletion: the local token goes in any case, and
          // the caller tells the user to withdraw the access at Google too.
          log()->warn("Google-Zugriff von {} nicht widerrufen: {}", k.name(), e.what());
          bestaetigt = false;
        }
      }
      secrets::delete_secret(s.data_dir, k.secret_name(), true);
    }
    if (!util::strip(k.smtp_user()).empty()) {
      // Several sending accounts can share one SMTP secret. If another account that still sends
      // uses the same secret name, the secret stays, otherwise disconnecting one account would cut
      // off the other.
      bool geteilt = false;
      for (const auto& a : s.mail.accounts())
        geteilt = geteilt || (a.name() != k.name() && a.versand() && a.smtp_secret_name() == k.smtp_secret_name());
      if (!geteilt) secrets::delete_secret(s.data_dir, k.smtp_secret_name(), true);
    }
  } catch (const secrets::SecretsError& e) {
    throw KontoFehler(e.what());
  }
  return bestaetigt;
}

namespace {

// Looks an account up by its internal name and refuses an unknown one. The callers copy the result
// at once, so they can replace s.mail later and still use the account.
const config::MailAccount& konto_von(const config::Settings& s, const std::string& name) {
  for (const auto& a : s.mail.accounts())
    if (a.name() == name) return a;
  throw KontoFehler(formatieren(gettext("Dieses Konto gibt es nicht: %(name)s"), {{"name", name}}));
}

// The trimmed server name, or a refusal with an example made from the kind: IMAP gives
// imap.example.org.
std::string server(const Json& w, std::string_view feld, std::string_view art) {
  const auto host = util::strip(text(w, feld));
  if (!mail::gueltiger_servername(host))
    throw KontoFehler(formatieren(gettext("Der %(art)s-Server %(host)s ist ungültig, etwa %(beispiel)s."),
                                  {{"art", art}, {"host", host}, {"beispiel", util::lower(art) + ".example.org"}}));
  return host;
}

// `vorgabe` is the port handed on for a field left open; the callers pass 993 for IMAP over TLS
// and 587 for mail submission. An input that yields no port is refused.
std::int64_t port(const Json& w, std::string_view feld, std::int64_t vorgabe) {
  const auto p = mail::port_lesen(text(w, feld), vorgabe);
  if (!p) throw KontoFehler(gettext("Der Port muss eine Zahl zwischen 1 und 65535 sein."));
  return *p;
}

// Any failure of the credential store becomes a KontoFehler, which the routes answer with 422 and
// its sentence.
void geheim_setzen(const config::Settings& s, const std::string& name, const std::string& wert) {
  try {
    secrets::set_secret(s.data_dir, name, wert);
  } catch (const std::exception& e) {
    throw KontoFehler(e.what());
  }
}

// The first day a new account's rule takes mail from: the day given on the
// form, else the last 90 days, so that the invoices already waiting in a
// mailbox come in.
std::string beginn_vorschlag() { return util::lokale_zeit("%Y-%m-%d", std::time(nullptr) - 90 * 24 * 3600); }

// An empty field takes the suggested day: at noon on 2026-04-01 that is 2026-01-01. A day that
// cannot be parsed is refused instead of being replaced, since the user would otherwise get mail
// from a different period than the one entered.
std::optional<config::Datum> regel_beginn(const std::string& eingabe) {
  const auto ab = util::strip(eingabe);
  if (ab.empty()) return config::Datum::parse(beginn_vorschlag());
  auto d = config::Datum::parse(ab);
  if (!d) throw KontoFehler(gettext("Das Datum, ab dem Belege abgeholt werden, ist ungültig (etwa 2026-01-31)."));
  return d;
}

// Creates an account if `name` is empty, otherwise changes the one with that name. The form is
// checked and the new settings are put together in memory first, then passwords are stored, and
// config is saved last. Wrong input is thus refused before a password or the new account data is
// stored. Returns the sentence for the page.
std::string speichern(const fs::path& dir, db::Connection& conn, const Json& w) {
  auto s = emailkonten_vorbereiten(dir);
  const auto name = util::strip(text(w, "name"));
  std::optional<config::MailAccount> alt;
  if (!name.empty()) alt = konto_von(s, name);
  // The address of a Google account comes from the stored record and the form field is ignored,
  // because the sign-in belongs to that address.
  const bool google = alt && alt->auth() == "google";
  const auto adresse = google ? alt->adresse_wirksam() : util::strip(text(w, "adresse"));
  if (adresse.find('@') == std::string::npos || adresse.find_first_of(" \t\r\n") != std::string::npos)
    throw KontoFehler(gettext("Bitte eine gültige E-Mail-Adresse angeben."));
  const bool empfang = flagge(w, "empfang"), versand = flagge(w, "versand");
  if (!empfang && !versand) throw KontoFehler(gettext("Ein Konto dient dem Empfang, dem Versand oder beidem."));

  // Starts from the stored record, so that values the form does not carry, such as the internal
  // name, survive the save.
  config::MailAccount k = alt.value_or(config::MailAccount{});
  k.set_anzeigename(util::strip(text(w, "anzeigename")));
  k.set_adresse(adresse);
  k.set_empfang(empfang);
  k.set_versand(versand);
  // A Google account keeps its stored server data. For the others an empty user field means that
  // the address is the user name.
  if (empfang && !google) {
    k.set_folders(mail::ordner_lesen(text(w, "ordner")));
    k.set_host(server(w, "imap_host", "IMAP"));
    k.set_port(port(w, "imap_port", 993));
    const auto user = util::strip(text(w, "imap_benutzer"));
    k.set_user(user.empty() ? adresse : user);
  } else if (!alt) {
    k.set_host("");
    k.set_user(adresse);
  }
  // An account that already sends through Google has no SMTP form to read; asking for a server
  // name would refuse its save. Every other sending account needs valid SMTP data.
  if (versand && !(google && alt && mail::gmail_versand(*alt))) {
    k.set_smtp_host(server(w, "smtp_host", "SMTP"));
    k.set_smtp_port(port(w, "smtp_port", 587));
    const auto user = util::strip(text(w, "smtp_benutzer"));
    k.set_smtp_user(user.empty() ? adresse : user);
    const auto art = util::strip(text(w, "smtp_verschluesselung"));
    // Only "ssl" and "keine" are taken as given; an empty or unknown value becomes "starttls", so
    // a missing field never switches encryption off.
    k.set_smtp_verschluesselung(art == "ssl" || art == "keine" ? art : "starttls");
  }

  auto m = s.mail;
  auto konten = m.accounts();
  std::string satz;
  if (alt) {
    // Replaced in place: the order of the list stays, and so does the internal name by which rules
    // and the sending choice refer to the account.
    for (auto& a : konten)
      if (a.name() == alt->name()) a = k;
    satz = formatieren(gettext("Konto %(titel)s gespeichert."), {{"titel", titel(k)}});
  } else {
    // The name has to be set before the rule is built and before the secret names are used below.
    k.set_name(mail::eindeutiger_name(s, adresse));
    konten.push_back(k);
    // A new receiving account switches fetching on and gets a first rule for its INBOX, starting
    // on the day from the form. An invalid day throws here, before anything of this save is
    // stored.
    if (empfang) {
      m.set_enabled(true);
      config::MailRule r;
      r.set_name(gettext("Alle Belege"));
      r.set_account(k.name());
      r.set_folder("INBOX");
      r.set_since(regel_beginn(text(w, "ab")));
      r.set_belege_erkennen(true);
      auto regeln = m.rules();
      regeln.push_back(r);
      m.set_rules(regeln);
    }
    satz = formatieren(gettext("Konto %(titel)s angelegt."), {{"titel", titel(k)}});
  }
  m.set_accounts(konten);
  // An account that does not send cannot become the default. Without the flag the earlier choice
  // stays.
  if (flagge(w, "standard_versand") && k.versand()) m.set_versand_konto(k.name());
  s.mail = m;

  // Empty password fields change nothing.
  const auto passwort = text(w, "passwort");
  auto smtp_passwort = text(w, "smtp_passwort");
  // The receiving password is used for SMTP only if it was entered in this request; a stored one
  // is not read back and copied.
  if (flagge(w, "smtp_wie_empfang") && !passwort.empty()) smtp_passwort = passwort;
  // A new password makes the last check result worthless, so the state of that side is cleared.
  // Storing comes first: if it fails, the save ends here and config is not written.
  if (!passwort.empty() && k.empfang() && !google) {
    geheim_setzen(s, k.secret_name(), passwort);
    mail::status_loeschen(conn, k.name(), mail::EMPFANG);
  }
  // Without an SMTP user no password is stored, since the check and the page would not look for
  // it.
  if (!smtp_passwort.empty() && k.versand() && !util::strip(k.smtp_user()).empty()) {
    geheim_setzen(s, k.smtp_secret_name(), smtp_passwort);
    mail::status_loeschen(conn, k.name(), mail::VERSAND);
  }
  // A check result holds for one server, port and user. If one of them changes, for example the
  // SMTP port from 587 to 465, the state of that side is cleared even if no password was entered.
  if (alt) {
    if (alt->host() != k.host() || alt->port() != k.port() || alt->user() != k.user())
      mail::status_loeschen(conn, k.name(), mail::EMPFANG);
    if (alt->smtp_host() != k.smtp_host() || alt->smtp_port() != k.smtp_port() || alt->smtp_user() != k.smtp_user())
      mail::status_loeschen(conn, k.name(), mail::VERSAND);
  }
  // Runs after the last change to s.mail and before the save, so that the file holds its result
  // too. The other functions that change the account list keep the same order.
  mail::versand_spiegeln(s);
  config::save_settings(s);
  return satz;
}

struct Pruefung {
  std::string meldung;
  bool fehlerhaft = false;
};

// Checks each side that is switched on, records the result and collects one sentence per side. A
// failed check is a result and not an exception, so a broken receiving side does not keep the
// sending side from being checked. Only an unknown account is refused.
Pruefung pruefen(const fs::path& dir, db::Connection& conn, const std::string& name) {
  const auto s = emailkonten_vorbereiten(dir);
  const auto k = konto_von(s, name);
  std::vector<std::string> saetze;
  bool fehlerhaft = false;
  // Keeps the three effects of a failure together: the recorded state with its reason, the
  // sentence for the user and the flag for the answer.
  auto fehler = [&](std::string_view art, const std::string& zustand, const std::string& grund, std::string satz) {
    mail::status_setzen(conn, k.name(), art, zustand, grund);
    saetze.push_back(std::move(satz));
    fehlerhaft = true;
  };
  const auto nicht_verbunden = gettext("Google ist nicht verbunden. Bitte erneut anmelden.");
  if (k.empfang()) {
    try {
      const auto geheim = secrets::get_secret(s.data_dir, k.secret_name());
      if (!geheim && k.auth() == "google") {
        fehler(mail::EMPFANG, "erneut_anmelden", nicht_verbunden, gettext("Empfang: Bitte erneut anmelden."));
      } else if (!geheim) {
        const auto grund = gettext("Für den Empfang ist noch kein Passwort hinterlegt.");
        fehler(mail::EMPFANG, "fehler", grund, formatieren(gettext("Empfang: %(grund)s"), {{"grund", grund}}));
      } else if (k.auth() == "google") {
        // For Google, getting an access token is the whole check; the token itself is not used and
        // the mailbox is not opened.
        mail::google::access_token(s, *geheim);
        mail::status_setzen(conn, k.name(), mail::EMPFANG, "ok");
        saetze.push_back(gettext("Empfang funktioniert."));
      } else {
        mail::imap_pruefen(k, *geheim, static_cast<int>(s.mail.timeout_seconds()));
        mail::status_setzen(conn, k.name(), mail::EMPFANG, "ok");
        saetze.push_back(gettext("Empfang funktioniert."));
      }
    } catch (const mail::AnmeldungAbgelaufen& e) {
      // Has to stand before the general handler, which would otherwise record an expired sign-in
      // as a plain error instead of asking for a new one.
      fehler(mail::EMPFANG, "erneut_anmelden", e.what(), gettext("Empfang: Bitte erneut anmelden."));
    } catch (const std::exception& e) {
      fehler(mail::EMPFANG, "fehler", e.what(), formatieren(gettext("Empfang: %(grund)s"), {{"grund", e.what()}}));
    }
  }
  // Sending through Google is checked with the secret of the receiving side, as both share one
  // sign-in. It is checked separately because the account may only send.
  if (k.versand() && mail::gmail_versand(k)) {
    std::optional<std::string> token;
    try {
      token = secrets::get_secret(s.data_dir, k.secret_name());
      if (!token) {
        fehler(mail::VERSAND, "erneut_anmelden", nicht_verbunden, gettext("Versand: Bitte erneut anmelden."));
      } else {
        mail::google::access_token(s, *token);
        mail::status_setzen(conn, k.name(), mail::VERSAND, "ok");
        saetze.push_back(gettext("Versand über Google ist freigegeben."));
      }
    } catch (const mail::AnmeldungAbgelaufen& e) {
      fehler(mail::VERSAND, "erneut_anmelden", e.what(), gettext("Versand: Bitte erneut anmelden."));
    } catch (const std::exception& e) {
      fehler(mail::VERSAND, "fehler", e.what(), formatieren(gettext("Versand: %(grund)s"), {{"grund", e.what()}}));
    }
  } else if (k.versand()) {
    try {
      std::optional<std::string> geheim;
      // Without a user the password stays empty and the server is checked without one. A missing
      // password for a given user is also passed on empty, so the check itself decides how that
      // ends.
      if (!util::strip(k.smtp_user()).empty()) geheim = secrets::get_secret(s.data_dir, k.smtp_secret_name());
      mail::smtp_pruefen(k, geheim);
      mail::status_setzen(conn, k.name(), mail::VERSAND, "ok");
      saetze.push_back(gettext("Versand funktioniert."));
    } catch (const std::exception& e) {
      fehler(mail::VERSAND, "fehler", e.what(), formatieren(gettext("Versand: %(grund)s"), {{"grund", e.what()}}));
    }
  }
  // One line for the page, such as "Buchhaltung: Empfang funktioniert. Versand: Bitte erneut
  // anmelden."
  std::string meldung = titel(k) + ":";
  for (const auto& t : saetze) meldung += " " + t;
  return {meldung, fehlerhaft};
}

// Removes the credentials but keeps the account and its rules, so it can be connected again. The
// state is set to "getrennt" only after the deletion, because a failing store throws before that.
std::string trennen(const fs::path& dir, db::Connection& conn, const std::string& name) {
  const auto s = emailkonten_vorbereiten(dir);
  const auto k = konto_von(s, name);
  const bool bestaetigt = emailkonto_zugaenge_loeschen(s, k);
  if (k.empfang()) mail::status_setzen(conn, k.name(), mail::EMPFANG, "getrennt");
  if (k.versand()) mail::status_setzen(conn, k.name(), mail::VERSAND, "getrennt");
  return bestaetigt ? gettext("Getrennt. Das Konto bleibt eingetragen und lässt sich wieder verbinden.")
                    : gettext("Getrennt. Google war nicht erreichbar; widerrufen Sie den Zugriff zusätzlich in Ihrem "
                              "Google-Konto.");
}

// Removes an account with everything that refers to it. The credentials go first: if the store
// refuses, the exception leaves the account in the settings and the user can try again.
std::string entfernen(const fs::path& dir, db::Connection& conn, const std::string& name) {
  auto s = emailkonten_vorbereiten(dir);
  const auto k = konto_von(s, name);
  const bool bestaetigt = emailkonto_zugaenge_loeschen(s, k);
  auto m = s.mail;
  auto konten = m.accounts();
  std::erase_if(konten, [&](const auto& a) { return a.name() == k.name(); });
  auto regeln = m.rules();
  // Rules of the removed account go with it, since they would name an account that no longer
  // exists.
  std::erase_if(regeln, [&](const auto& r) { return r.account() == k.name(); });
  // Fetching is switched off when no receiving account is left; this also holds for an empty list,
  // for which none_of is true.
  if (std::none_of(konten.begin(), konten.end(), [](const auto& a) { return a.empfang(); })) m.set_enabled(false);
  if (m.versand_konto() == k.name()) m.set_versand_konto("");
  m.set_accounts(konten);
  m.set_rules(regeln);
  s.mail = m;
  mail::versand_spiegeln(s);
  config::save_settings(s);
  {
    // Both tables are cleared in one transaction, so the fetch position and the list of seen
    // messages cannot end up half deleted.
    db::Transaktion t(conn);
    conn.execute("DELETE FROM imap_messages WHERE account = ?", {k.name()});
    conn.execute("DELETE FROM imap_state WHERE account = ?", {k.name()});
    t.commit();
  }
  mail::status_loeschen(conn, k.name());
  return bestaetigt ? gettext("Konto entfernt. Bereits importierte Belege bleiben erhalten.")
                    : gettext("Konto entfernt. Google war nicht erreichbar; widerrufen Sie den Zugriff zusätzlich in "
                              "Ihrem Google-Konto. Bereits importierte Belege bleiben erhalten.");
}

// Chooses the account for the monthly package. It has to have sending switched on and be ready to
// send; otherwise the earlier choice stays as it is.
std::string standard_versand(const fs::path& dir, const std::string& name) {
  auto s = emailkonten_vorbereiten(dir);
  const auto k = konto_von(s, name);
  if (!k.versand() || !mail::versandbereit(k))
    throw KontoFehler(gettext("Dieses Konto ist nicht für den Versand eingerichtet."));
  auto m = s.mail;
  m.set_versand_konto(k.name());
  s.mail = m;
  mail::versand_spiegeln(s);
  config::save_settings(s);
  return formatieren(gettext("Das Monatspaket geht künftig über %(adresse)s."), {{"adresse", k.adresse_wirksam()}});
}

}  // namespace

void emailkonten_routen(Api& api) {
  // The account list comes from emailkonten_vorbereiten() and not from the session, which was
  // opened before an older access may have been taken over.
  api.get("/email-konten", [&api](Request&) {
    auto sz = api.belege_conn();
    const auto s = emailkonten_vorbereiten(api.data_dir());
    return Response::json(emailkonten_lesen(sz.conn, s));
  });
  // Every write answers the page state of the settings as saved.
  auto schreiben = [&api](std::function<Json(Api::Sitzung&, const Json&)> tun) {
    // Wraps an action into a route handler. `tun` is captured by value because the handler is kept
    // after this function has returned; `api` is a reference and has to outlive its routes.
    return [&api, tun](Request& req) {
      auto w = werte(req);
      auto sz = api.belege_conn();
      Json dazu;
      try {
        dazu = tun(sz, w);
      } catch (const KontoFehler& e) {
        // Only a KontoFehler is answered here, as 422 with its sentence; other exceptions pass
        // through.
        return Response::json({{"detail", e.what()}}, 422);
      }
      // Loaded again because the action saved its changes through its own copy, and the settings
      // in the session are older.
      auto s = config::load_settings(api.data_dir());
      s.data_dir = api.data_dir();
      auto j = emailkonten_lesen(sz.conn, s);
      // The fields of the action, such as `meldung`, are laid over the page state; a field of the
      // same name would replace the one there.
      for (const auto& [schluessel, wert] : dazu.items()) j[schluessel] = wert;
      return Response::json(j);
    };
  };
  api.post("/email-konten/speichern", schreiben([&api](Api::Sitzung& sz, const Json& w) {
             return Json{{"meldung", speichern(api.data_dir(), sz.conn, w)}};
           }));
  api.post("/email-konten/pruefen", schreiben([&api](Api::Sitzung& sz, const Json& w) {
             const auto p = pruefen(api.data_dir(), sz.conn, util::strip(text(w, "name")));
             return Json{{"meldung", p.meldung}, {"pruefung_fehlerhaft", p.fehlerhaft}};
           }));
  api.post("/email-konten/trennen", schreiben([&api](Api::Sitzung& sz, const Json& w) {
             return Json{{"meldung", trennen(api.data_dir(), sz.conn, util::strip(text(w, "name")))}};
           }));
  api.post("/email-konten/entfernen", schreiben([&api](Api::Sitzung& sz, const Json& w) {
             return Json{{"meldung", entfernen(api.data_dir(), sz.conn, util::strip(text(w, "name")))}};
           }));
  api.post("/email-konten/versand", schreiben([&api](Api::Sitzung&, const Json& w) {
             return Json{{"meldung", standard_versand(api.data_dir(), util::strip(text(w, "name")))}};
           }));
}

}  // namespace fendrel::api
