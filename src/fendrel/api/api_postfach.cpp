// The mailbox page: receiving accounts and whether they are ready, the
// effective rules, the fetch state per folder, the messages fetched last,
// saving a password account, its password, its connection test and its
// removal, and fetching now. A password goes straight
// into the credential store and is only ever reported by where it lies.
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_emailkonten.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/mail/abruf.hpp"
#include "fendrel/mail/ansicht.hpp"
#include "fendrel/mail/gmail.hpp"
#include "fendrel/mail/google_anmeldung.hpp"
#include "fendrel/mail/imap.hpp"
#include "fendrel/mail/konten.hpp"
#include "fendrel/mail/regeln.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/web/app.hpp"

namespace fendrel::api {

namespace {

using util::Json;
using i18n::formatieren;
using i18n::gettext;

auto log() { return logging_setup::get_logger("web.postfach"); }

// A refusal of a write route: 422 with its sentence.
class PostfachFehler : public Fehler {
 public:
  using Fehler::Fehler;
  // The schreiben wrapper catches this class by type and builds the 422 itself; the kind returned
  // here matters where such an error leaves a route by another way.
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// Thrown by nachricht_lesen when the log has no row under the asked id. A message that is logged
// but can no longer be read is a different case: it is answered normally, with fehlt or fehler in
// its head.
class NichtImProtokoll : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_gefunden; }
};

// Locked: the encrypted credential file is there and the master password has
// not been entered since the start, so its passwords cannot be read yet.
bool zugaenge_gesperrt(const config::Settings& s) {
  // Both halves are needed: without an encrypted file there is nothing to unlock, so an account
  // with no password then reads "ohne_zugang" and not "gesperrt".
  const auto l = secrets::hauptpasswort_lage(s.data_dir);
  return l.datei && !l.gesetzt;
}

// Sums an account up in one word, the first hurdle that applies: no access, a fetch error, no
// rule, intake switched off. An account with a password, no error and a rule gives "aus" while the
// intake is off; once it is on, it gives "bereit" if the fetch has left a state row for it and
// "ungetestet" if not. The order matters, because a later word would hide the hurdle that has to
// be cleared first.
std::string zustand(db::Connection& conn, const config::Settings& s, const config::MailAccount& a, bool zugang,
                    bool gesperrt) {
  if (!zugang) return gesperrt ? "gesperrt" : "ohne_zugang";
  std::optional<std::string> fehler;
  bool stand = false;
  for (const auto& z : db::list_imap_state(conn)) {
    if (z["account"].as_text() != a.name()) continue;
    stand = true;
    fehler = z["last_error"].is_null() ? std::nullopt : std::optional<std::string>(z["last_error"].as_text());
  }
  // A null error and an empty text both count as no error.
  if (fehler && !fehler->empty()) return "fehler";
  bool regel = false;
  // A rule with an empty account applies to all accounts, so a single such rule is enough for each
  // of them.
  for (const auto& r : mail::wirksame_regeln(s.mail)) regel = regel || r.account().empty() || r.account() == a.name();
  if (!regel) return "ohne_regel";
  if (!s.mail.enabled()) return "aus";
  return stand ? "bereit" : "ungetestet";
}

// Builds the whole page state from the settings and the database. The page itself, the write
// routes and the fetch all answer with it, so a new key here reaches each of them. The settings
// must carry their data_dir, since the credential lookups below go by it.
Json lesen(db::Connection& conn, const config::Settings& s) {
  Json konten = Json::array();
  const bool gesperrt = zugaenge_gesperrt(s);
  for (const auto& a : s.mail.accounts()) {
    if (!a.empfang()) continue;
    std::vector<std::string> orte;
    // One credential that cannot be looked up must not take the page down: the account then has no
    // places, counts as without access, and the reason goes to the debug log.
    try {
      orte = secrets::secret_locations(s.data_dir, a.secret_name());
    } catch (const std::exception& e) {
      log()->debug("Zugang von {} nicht lesbar: {}", a.name(), e.what());
    }
    // The title is for display: the display name if there is one, else the effective address, else
    // the name. The name stays the key that rules, state rows and write routes refer to.
    std::string titel = !a.anzeigename().empty() ? a.anzeigename()
                        : !a.adresse_wirksam().empty() ? a.adresse_wirksam()
                                                       : a.name();
    konten.push_back({{"name", a.name()},
                      {"titel", titel},
                      {"host", a.host()},
                      {"port", a.port()},
                      {"benutzer", a.user()},
                      {"ordner", a.folders()},
                      {"auth", a.auth()},
                      {"passwort_orte", orte},
                      {"passwort_da", !orte.empty()},
                      {"zustand", zustand(conn, s, a, !orte.empty(), gesperrt)},
                      {"befehl", "fendrel postfach passwort " + a.name()}});
  }
  Json regeln = Json::array();
  // The numbers count from 0 and are what the delete route takes as the index into the stored
  // rules. With no stored rules, the effective ones are all sent as -1, which that route refuses
  // as out of range.
  const bool eigene = !s.mail.rules().empty();
  int nummer = 0;
  for (const auto& r : mail::wirksame_regeln(s.mail)) {
    regeln.push_back({{"nummer", eigene ? nummer++ : -1},
                      {"name", r.name().empty() ? gettext("ohne Namen") : r.name()},
                      {"konto", r.account()},
                      {"ordner", r.folder()},
                      {"absender", r.from_address()},
                      {"betreff", r.subject_contains()},
                      {"ab", r.since() ? r.since()->iso() : ""},
                      {"belege_erkennen", r.belege_erkennen()}});
  }
  Json stand = Json::array();
  for (const auto& z : db::list_imap_state(conn))
    stand.push_back({{"konto", z["account"].as_text()},
                     {"ordner", z["folder"].as_text()},
                     {"letzte_uid", z["last_uid"].as_int()},
                     {"letzter_lauf", z["last_run_at"].as_text()},
                     {"fehler", z["last_error"].as_text()}});
  Json nachrichten = Json::array();
  for (const auto& z : db::list_imap_messages(conn, 25))
    nachrichten.push_back({{"konto", z["account"].as_text()},
                           {"id", z["id"].as_int()},
                           {"absender", z["sender"].as_text()},
                           {"betreff", z["subject"].as_text()},
                           {"beleg", z["document_id"].is_null() ? Json(nullptr) : Json(z["document_id"].as_int())},
                           // 0: matched, but no attachment became a document
                           {"anhaenge", z["attachments"].as_int()},
                           {"datei", z["file_name"].as_text()},
                           {"status", z["status"].as_text()},
                           {"geholt", z["fetched_at"].as_text()}});
  // The automatic switch and its interval come from the scheduler and not from the mail settings;
  // konto_speichern writes that same switch.
  return {{"an", s.mail.enabled()},
          {"automatisch", s.scheduler.enabled()},
          {"takt_minuten", s.scheduler.process_interval_minutes()},
          {"google_verfuegbar", mail::google::verfuegbar(s)},
          {"google", mail::google::status(s)},
          {"konten", konten},
          {"regeln", regeln},
          {"abrufstand", stand},
          {"nachrichten", nachrichten},
          {"belege_30_tage", db::count_mail_documents_since(conn, 30)},
          {"gesperrt", gesperrt}};
}

// Looks an account up by its exact name and refuses an unknown one, so callers need no check for a
// missing result. What comes back is a reference and not a copy: the settings passed in must
// outlive its use.
const config::MailAccount& konto_von(const config::Settings& s, const std::string& name) {
  for (const auto& a : s.mail.accounts())
    if (a.name() == name) return a;
  throw PostfachFehler(formatieren(gettext("Dieses Konto gibt es nicht: %(name)s"), {{"name", name}}));
}

// A new rule sees older messages again: the positions in its scope go back
// to 0 and the log rows of messages that produced nothing are dropped.
void regel_anlegen(db::Connection& conn, const config::MailRule& r) {
  // One transaction covers all folders in scope, so a failure midway leaves no folder with its
  // position reset but its old log rows still in place.
  db::Transaktion t(conn);
  for (const auto& z : db::list_imap_state(conn)) {
    const auto konto = z["account"].as_text(), ordner = z["folder"].as_text();
    // An empty account or folder in the rule widens its scope. A rule with only the folder
    // "Rechnungen" resets that folder in each account that has a row for it; a rule with neither
    // resets all rows.
    if (!r.account().empty() && r.account() != konto) continue;
    if (!r.folder().empty() && r.folder() != ordner) continue;
    conn.execute("UPDATE imap_state SET last_uid = 0 WHERE account = ? AND folder = ?", {konto, ordner});
    // Rows with an attachment count above 0 or with a document stay, so a message that already
    // gave something keeps its place in the log.
    conn.execute(
        "DELETE FROM imap_messages WHERE account = ? AND folder = ? AND attachments <= 0 AND document_id IS NULL",
        {konto, ordner});
  }
  t.commit();
}

// Why the messages seen were not taken, counted by reason, and the folders
// no rule covers; empty when every message matched.
std::string abruf_gruende(const mail::SyncSummary& s, const config::Settings& settings) {
  int vor = 0, ohne = 0, beleg = 0, regel = 0;
  // A matched message that gave no document is named with its attachments'
  // reasons: it is not fetched again, so this is the user's one notice.
  std::vector<std::string> liegen_gelassen;
  for (const auto& d : s.message_details) {
    // These messages matched a rule and yet gave no document, so they are named one by one with
    // their reason, while the other results are only counted.
    if (d.ergebnis == "anhaenge") {
      const auto betreff = d.betreff.empty() ? gettext("(ohne Betreff)") : d.betreff;
      liegen_gelassen.push_back("„" + betreff + "“" + (d.grund.empty() ? "" : " (" + d.grund + ")"));
    }
    // Each comparison adds 0 or 1, so a message raises at most one of the four counters; one with
    // any other result raises none.
    vor += d.ergebnis == "vor_beginn";
    ohne += d.ergebnis == "ohne_anhang";
    beleg += d.ergebnis == "beleg";
    regel += d.ergebnis == "regel";
  }
  std::vector<std::string> teile;
  if (vor > 0) {
    // Rules can begin on different days. The earliest one is named, because only a message older
    // than that is too old for all dated rules: with one rule starting in January and one in
    // March, the sentence names the January date.
    std::optional<config::Datum> beginn;
    for (const auto& r : settings.mail.rules())
      if (r.since() && (!beginn || *r.since() < *beginn)) beginn = r.since();
    const auto iso = beginn ? beginn->iso() : std::string();
    // Turns YYYY-MM-DD into DD.MM.YYYY by cutting out the day at position 8, the month at 5 and
    // the year at 0. A text of another length passes unchanged, including the empty one when no
    // stored rule has a start.
    const auto datum = iso.size() == 10 ? iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4) : iso;
    teile.push_back(formatieren(gettext("%(n)s älter als der Beginn der Regel (ab %(datum)s)"), {{"n", vor}, {"datum", datum}}));
  }
  if (ohne > 0) teile.push_back(formatieren(gettext("%(n)s ohne Anhang als PDF, Bild oder E-Rechnung"), {{"n", ohne}}));
  if (beleg > 0) teile.push_back(formatieren(gettext("%(n)s ohne Anzeichen einer Rechnung oder Quittung"), {{"n", beleg}}));
  if (regel > 0) teile.push_back(formatieren(gettext("%(n)s mit Absender oder Betreff, die keine Regel nennt"), {{"n", regel}}));
  // The comma is set only once something stands before it, so a single entry has none and an empty
  // list gives an empty text.
  auto verbunden = [](const std::vector<std::string>& liste) {
    std::string t;
    for (const auto& x : liste) t += (t.empty() ? "" : ", ") + x;
    return t;
  };
  std::string out;
  if (!liegen_gelassen.empty()) {
    // At most five messages are named and the rest are counted: with seven left over, five appear
    // by subject and the next sentence speaks of two more.
    const std::size_t gezeigt = std::min<std::size_t>(liegen_gelassen.size(), 5);
    std::vector<std::string> erste(liegen_gelassen.begin(), liegen_gelassen.begin() + static_cast<std::ptrdiff_t>(gezeigt));
    out = formatieren(gettext("Passend, aber kein Beleg übernommen: %(nachrichten)s."),
                      {{"nachrichten", verbunden(erste)}});
    if (liegen_gelassen.size() > gezeigt)
      out += " " + formatieren(gettext("Dazu %(n)s weitere."), {{"n", liegen_gelassen.size() - gezeigt}});
  }
  // Each of the three parts puts a blank before itself only if something is already there. The
  // result therefore has no leading blank, and it stays empty when no part applies, which the
  // fetch route relies on to leave the addition out.
  if (!teile.empty()) {
    if (!out.empty()) out += " ";
    out += gettext("Nicht passend:") + " " + verbunden(teile) + ".";
  }
  if (!s.ordner_ohne_regel.empty()) {
    if (!out.empty()) out += " ";
    out += formatieren(gettext("Ohne Regel nicht abgerufen: %(ordner)s."), {{"ordner", verbunden(s.ordner_ohne_regel)}});
  }
  return out;
}

// Appends a rule built from the request and then opens older messages to it through regel_anlegen.
// The rule is saved before the positions are reset: the other way round, a fetch in between could
// move the positions forward again without knowing the rule. The saved settings are returned so
// that a caller can go on with the new rule at once.
config::Settings regel_hinzufuegen(const std::filesystem::path& dir, db::Connection& conn, const Json& w) {
  config::MailRule r;
  auto name = util::strip(text(w, "name"));
  const bool belege = flagge(w, "belege_erkennen");
  // A rule without a name gets one by its kind, so it can be told apart in the list.
  if (name.empty()) name = belege ? gettext("Alle Belege") : gettext("Regel");
  r.set_name(name);
  r.set_account(util::strip(text(w, "konto")));
  r.set_folder(util::strip(text(w, "ordner")));
  r.set_from_address(util::strip(text(w, "absender")));
  r.set_subject_contains(util::strip(text(w, "betreff")));
  r.set_since(config::Datum::parse(util::strip(text(w, "ab"))));
  r.set_belege_erkennen(belege);
  // The change is made on the settings handed to the callback and not on a copy the caller already
  // holds; the rule goes to the end, so the numbers of the existing rules stay as they are.
  auto s = config::update_settings(dir, [&](config::Settings& e) {
    auto m = e.mail;
    auto regeln = m.rules();
    regeln.push_back(r);
    m.set_rules(regeln);
    e.mail = m;
  });
  regel_anlegen(conn, r);
  return s;
}

// Saves the intake switches and, when account data is given, a password
// account that replaces any account of the same name.
std::string konto_speichern(const std::filesystem::path& dir, db::Connection& conn, const config::Settings& s,
                            const Json& w) {
  const auto name = util::strip(text(w, "name")), host = util::strip(text(w, "host")),
             benutzer = util::strip(text(w, "benutzer"));
  // One filled field is enough to mean an account, and then all three are required. With all three
  // empty only the switches are saved; a port or folders alone do not count as an account.
  const bool mit_konto = !name.empty() || !host.empty() || !benutzer.empty();
  std::optional<config::MailAccount> neu;
  if (mit_konto) {
    std::string fehlt;
    // Collects every missing field before refusing, so one answer names them all: with only the
    // name given, it lists the server and the user. The labels are merely marked for translation
    // here and translated when they are appended.
    for (const auto& [wert, label] : {std::pair<std::string, std::string_view>{name, i18n::vormerken("Name")},
                                      {host, i18n::vormerken("IMAP-Server")},
                                      {benutzer, i18n::vormerken("Benutzer")}})
      if (wert.empty()) fehlt += (fehlt.empty() ? "" : ", ") + gettext(label);
    if (!fehlt.empty()) throw PostfachFehler(formatieren(gettext("Für das Konto fehlt noch: %(felder)s."), {{"felder", fehlt}}));
    // The account built below carries no sign-in kind of its own and replaces its namesake, so
    // saving over a Google account would turn it into a password account. It is refused before
    // anything is written.
    for (const auto& a : s.mail.accounts())
      if (a.name() == name && a.auth() == "google")
        throw PostfachFehler(formatieren(
            gettext("%(name)s ist ein Google-Konto und wird über „Mit Google verbinden“ eingerichtet."), {{"name", name}}));
    if (!mail::gueltiger_servername(host))
      throw PostfachFehler(
          formatieren(gettext("Der Servername %(host)s ist ungültig, etwa imap.example.org."), {{"host", host}}));
    // 993, the standard port for IMAP over TLS, is handed in as the default. No result means the
    // text is not a usable port, and the save is refused rather than carried on with a guess.
    const auto port = mail::port_lesen(text(w, "port"), 993);
    if (!port) throw PostfachFehler(gettext("Der Port muss eine Zahl zwischen 1 und 65535 sein, meist 993."));
    config::MailAccount k;
    k.set_name(name);
    k.set_host(host);
    k.set_port(*port);
    k.set_user(benutzer);
    k.set_folders(mail::ordner_lesen(text(w, "ordner")));
    neu = k;
  }
  // Holds the account as it was before this save. It is filled inside the callback and used again
  // afterwards to see whether the access data changed; it stays empty for a new name.
  std::optional<config::MailAccount> alt;
  config::update_settings(dir, [&](config::Settings& e) {
    auto m = e.mail;
    if (neu) {
      auto konten = m.accounts();
      for (const auto& a : konten)
        if (a.name() == neu->name()) alt = a;
      // The receiving side is built new; what an account of that name
      // does for sending stays, so saving here never loses a send setup.
      if (alt) {
        neu->set_anzeigename(alt->anzeigename());
        neu->set_adresse(alt->adresse());
        neu->set_versand(alt->versand());
        neu->set_smtp_host(alt->smtp_host());
        neu->set_smtp_port(alt->smtp_port());
        neu->set_smtp_user(alt->smtp_user());
        neu->set_smtp_verschluesselung(alt->smtp_verschluesselung());
      }
      // Dropping the namesake before appending keeps each name in the list once. A replaced
      // account moves to the end of the list.
      std::erase_if(konten, [&](const auto& a) { return a.name() == neu->name(); });
      konten.push_back(*neu);
      m.set_accounts(konten);
    }
    m.set_enabled(flagge(w, "an"));
    e.mail = m;
    // The scheduler is touched only when the request names its switch, so a form that leaves the
    // key out cannot change it by accident.
    if (w.contains("automatisch")) {
      auto p = e.scheduler;
      p.set_enabled(flagge(w, "automatisch"));
      e.scheduler = p;
    }
  });
  if (!neu) return gettext("Einstellungen gespeichert.");
  // The stored receiving status was found with the old server, port and user and says nothing
  // about new ones, so a change to any of the three drops it. Changing only the folders keeps it.
  if (alt && (alt->host() != neu->host() || alt->port() != neu->port() || alt->user() != neu->user()))
    mail::status_loeschen(conn, neu->name(), mail::EMPFANG);
  // This only picks the closing sentence. The account is already saved, so a credential store that
  // cannot be read counts as no access and must not turn the answer into a failure.
  bool zugang = false;
  try {
    zugang = secrets::get_secret(s.data_dir, neu->secret_name()).has_value();
  } catch (const std::exception&) {
  }
  return zugang ? gettext("Konto gespeichert. Testen Sie die Verbindung, bevor Sie abrufen.")
                : gettext("Konto gespeichert, aber noch nicht verbunden. Nächster Schritt: unten das App-Passwort "
                          "hinterlegen und die Verbindung testen.");
}

// Tests the receiving side with the stored credential. The outcome of the sign-in or connection is
// recorded as the account's status before it is reported, so the page can still show it later. A
// missing or unreadable credential is refused earlier and leaves the status as it was, because
// nothing was tested.
std::string verbindung_testen(db::Connection& conn, const config::Settings& s, const std::string& name) {
  const auto& k = konto_von(s, name);
  std::optional<std::string> geheim;
  try {
    geheim = secrets::get_secret(s.data_dir, k.secret_name());
  } catch (const std::exception& e) {
    throw PostfachFehler(e.what());
  }
  if (!geheim) throw PostfachFehler(formatieren(gettext("Für %(name)s ist noch kein Zugang hinterlegt."), {{"name", name}}));
  if (k.auth() == "google") {
    // a Google mailbox is reached with an access token from its stored grant
    try {
      // The returned token is not used: obtaining it is the test. This branch opens no folder,
      // which is why its sentence names none.
      mail::google::access_token(s, *geheim);
    } catch (const mail::AnmeldungAbgelaufen& e) {
      // This case has to be caught before the general one below; otherwise an expired sign-in
      // would be recorded as a plain error and lose the hint that the user must sign in again.
      mail::status_setzen(conn, k.name(), mail::EMPFANG, "erneut_anmelden", e.what());
      throw PostfachFehler(e.what());
    } catch (const std::exception& e) {
      mail::status_setzen(conn, k.name(), mail::EMPFANG, "fehler", e.what());
      throw PostfachFehler(e.what());
    }
    mail::status_setzen(conn, k.name(), mail::EMPFANG, "ok");
    return gettext("Empfang funktioniert.");
  }
  try {
    mail::imap_pruefen(k, *geheim, static_cast<int>(s.mail.timeout_seconds()));
  } catch (const mail::MailError& e) {
    mail::status_setzen(conn, k.name(), mail::EMPFANG, "fehler", e.what());
    throw PostfachFehler(e.what());
  }
  mail::status_setzen(conn, k.name(), mail::EMPFANG, "ok");
  std::string ordner;
  for (const auto& o : k.folders()) ordner += (ordner.empty() ? "" : ", ") + o;
  auto satz = formatieren(gettext("Verbindung zu %(name)s funktioniert, Ordner lesbar: %(ordner)s."),
                          {{"name", name}, {"ordner", ordner}});
  // A working connection alone fetches nothing. The sentence therefore adds the next step still
  // open, with the rule before the switch as in zustand; if both are lacking, only the rule is
  // mentioned.
  bool regel = false;
  for (const auto& r : mail::wirksame_regeln(s.mail)) regel = regel || r.account().empty() || r.account() == k.name();
  if (!regel) satz += " " + gettext("Legen Sie jetzt eine Regel fest, sonst wird nichts abgeholt.");
  else if (!s.mail.enabled()) satz += " " + gettext("Schalten Sie noch den Postfach-Abruf ein.");
  return satz;
}

// Receiving only: the sending setup and its credentials stay as they are.
std::string konto_entfernen(const std::filesystem::path& dir, db::Connection& conn, const config::Settings& s,
                            const std::string& name) {
  // A copy and not a reference, because the name is needed to the very end, when the account has
  // long been taken out of the stored settings.
  const auto k = konto_von(s, name);
  bool widerrufen = true;
  try {
    // The credentials go first. If that fails, the settings, the log and the positions are still
    // untouched and the removal can be tried again. A false result is no failure: the removal goes
    // on, and the closing sentence asks the user to withdraw the access at Google as well.
    widerrufen = emailkonto_zugaenge_loeschen(s, k);
  } catch (const std::exception& e) {
    throw PostfachFehler(e.what());
  }
  config::update_settings(dir, [&](config::Settings& e) {
    auto m = e.mail;
    auto konten = m.accounts();
    std::erase_if(konten, [&](const auto& a) { return a.name() == k.name(); });
    auto regeln = m.rules();
    // Rules bound to this account by name go with it; left behind, they would apply to a later
    // account of the same name. Rules with an empty account stay, since they cover the others too.
    std::erase_if(regeln, [&](const auto& r) { return r.account() == k.name(); });
    // With no account left there is nothing to fetch from, so the intake is switched off in the
    // same save.
    if (konten.empty()) m.set_enabled(false);
    m.set_accounts(konten);
    m.set_rules(regeln);
    e.mail = m;
  });
  {
    // Log rows and positions go together or not at all. If the positions stayed, an account set up
    // later under the same name would start from the old ones.
    db::Transaktion t(conn);
    conn.execute("DELETE FROM imap_messages WHERE account = ?", {k.name()});
    conn.execute("DELETE FROM imap_state WHERE account = ?", {k.name()});
    t.commit();
  }
  mail::status_loeschen(conn, k.name());
  return widerrufen ? gettext("Konto getrennt und lokale Abrufdaten gelöscht. Bereits importierte Belege bleiben "
                              "erhalten.")
                    : gettext("Google-Konto lokal getrennt. Google war nicht erreichbar; widerrufen Sie den Zugriff "
                              "zusätzlich in Ihrem Google-Konto. Bereits importierte Belege bleiben erhalten.");
}

// One logged message read fresh from its server (never stored, never marked
// read): the head from the log, then the message or why it cannot be shown.
struct Ansichtslage {
  // Filled from the log row first. It then gains fehlt and meldung when the account or the message
  // is gone, or fehler when the reading failed.
  Json kopf;
  // Empty exactly when the head carries fehlt or fehler.
  std::optional<mail::Mailansicht> ansicht;
  // The rule that matches under the present settings, which need not be the one in force when the
  // message was fetched; empty when none matches now.
  std::optional<std::string> regel;
};

// Goes from the log row to the account, its credential, the server and the parsed message. Each of
// these stops returns the head as known so far with the reason, so the page can still show what
// the log holds; an id without a log row throws NichtImProtokoll instead.
Ansichtslage nachricht_lesen(db::Connection& conn, const config::Settings& s, std::int64_t id) {
  auto zeile = db::get_imap_message(conn, id);
  if (!zeile) throw NichtImProtokoll(gettext("Diese Nachricht steht nicht mehr im Protokoll."));
  const auto& z = *zeile;
  Json belege = Json::array();
  for (const auto& d : db::list_imap_message_documents(conn, z))
    belege.push_back({{"id", d["document_id"].as_int()}, {"datei", d["file_name"].as_text()}, {"status", d["status"].as_text()}});
  const auto konto_name = z["account"].as_text(), ordner = z["folder"].as_text();
  Ansichtslage lage;
  lage.kopf = {{"id", id},
               {"konto", konto_name},
               {"ordner", ordner},
               {"betreff", z["subject"].as_text()},
               {"absender", z["sender"].as_text()},
               {"geholt", z["fetched_at"].as_text()},
               {"belege", belege}};
  // Searched here and not through konto_von, which would throw: the log may name an account that
  // has since been removed, and its entry must still be shown.
  const config::MailAccount* konto = nullptr;
  for (const auto& a : s.mail.accounts())
    if (a.name() == konto_name) konto = &a;
  if (!konto) {
    lage.kopf["fehlt"] = true;
    lage.kopf["meldung"] = formatieren(gettext("Das Konto %(konto)s ist nicht mehr eingerichtet."), {{"konto", konto_name}});
    return lage;
  }
  std::optional<std::string> geheim;
  try {
    geheim = secrets::get_secret(s.data_dir, konto->secret_name());
  } catch (const std::exception& e) {
    lage.kopf["fehler"] = e.what();
    return lage;
  }
  if (!geheim) {
    lage.kopf["fehler"] = formatieren(gettext("Für %(konto)s ist kein Zugang hinterlegt."), {{"konto", konto_name}});
    return lage;
  }
  std::optional<std::string> roh;
  try {
    // In IMAP a UID holds only as long as the folder keeps its UIDVALIDITY, so both are passed on
    // together, along with the message id if the log has one.
    const auto mid =
        z["message_id"].is_null() ? std::nullopt : std::optional<std::string>(z["message_id"].as_text());
    if (konto->auth() == "google") {
      mail::GmailClient c(s, *geheim, static_cast<int>(s.mail.timeout_seconds()));
      roh = c.rohdaten(ordner, z["uidvalidity"].as_int(), z["uid"].as_int(), mid);
      c.close();
    } else {
      mail::ImapTlsClient c(*konto, *geheim, static_cast<int>(s.mail.timeout_seconds()));
      roh = c.rohdaten(ordner, z["uidvalidity"].as_int(), z["uid"].as_int(), mid);
      c.close();
    }
  } catch (const mail::MailError& e) {
    lage.kopf["fehler"] = e.what();
    return lage;
  }
  // The server was asked and had no such message, which is reported as fehlt, apart from fehler
  // for a read that did not succeed.
  if (!roh) {
    lage.kopf["fehlt"] = true;
    lage.kopf["meldung"] = formatieren(gettext("Die Nachricht liegt nicht mehr in %(ordner)s."), {{"ordner", ordner}});
    return lage;
  }
  lage.ansicht = mail::aus_rohdaten(*roh);
  // Matched afresh against the rules for this account and folder; a rule without a name still gets
  // a label, so that it is not taken for no match.
  if (auto r = mail::matching_rule(lage.ansicht->als_nachricht(z["uid"].as_int()),
                                   mail::rules_for(s.mail, *konto, ordner)))
    lage.regel = r->name().empty() ? gettext("ohne Namen") : r->name();
  return lage;
}

}  // namespace

// Registers the page's routes. Writes go through schreiben, which turns a refusal into 422 and
// otherwise answers with the fresh page state. The fetch builds its own answer, because it adds
// the result of the run.
void postfach_routen(Api& api) {
  api.get("/postfach/nachricht/{nummer}", [&api](Request& req) {
    const auto id = ganzzahl(req, "nummer");
    auto sz = api.belege_conn();
    auto lage = nachricht_lesen(sz.conn, sz.settings, id);
    Json j = lage.kopf;
    if (lage.ansicht) {
      const auto& v = *lage.ansicht;
      // The message as read now takes precedence over the log, but an empty value leaves the log's
      // one standing. For the sender, the bare address is tried before that.
      if (!v.betreff.empty()) j["betreff"] = v.betreff;
      if (!v.absender.empty()) j["absender"] = v.absender;
      else if (!v.adresse.empty()) j["absender"] = v.adresse;
      j["adresse"] = v.adresse;
      j["an"] = v.an;
      j["datum"] = v.datum ? Json(v.datum->iso_ohne_zone()) : Json(nullptr);
      j["regel"] = lage.regel ? Json(*lage.regel) : Json(nullptr);
      j["text"] = v.text;
      j["html"] = v.html;
      j["externe_bilder"] = v.externe_bilder;
      j["webmail"] = nullptr;
      // The address of the route below, so that a frame loading it gets that route's own policy
      // headers.
      j["html_adresse"] = "/api/postfach/nachricht/" + std::to_string(id) + "/html";
    }
    return Response::json(j);
  });
  // The prepared HTML as a document of its own, for the page's sandboxed
  // frame: the policy keeps it from running scripts, sharing the page's
  // origin and loading anything from the network, even when opened directly.
  api.get("/postfach/nachricht/{nummer}/html", [&api](Request& req) {
    const auto id = ganzzahl(req, "nummer");
    auto sz = api.belege_conn();
    // Reads the message from its server again, since nothing is kept from the call that showed its
    // head.
    auto lage = nachricht_lesen(sz.conn, sz.settings, id);
    // A message that cannot be shown gives an empty document here; the reason is in the answer of
    // the route above.
    std::string html = lage.ansicht ? lage.ansicht->html : std::string();
    auto r = Response::text(std::move(html), 200, "text/html; charset=utf-8");
    r.set_header("Content-Security-Policy", std::string(mail::HTML_RICHTLINIE));
    // Holds the browser to the declared type instead of letting it guess one from the content.
    r.set_header("X-Content-Type-Options", "nosniff");
    // A link followed from the mail does not tell its target where it was opened.
    r.set_header("Referrer-Policy", "no-referrer");
    // Keeps the mail's content out of the browser cache.
    r.set_header("Cache-Control", "no-store");
    return r;
  });
  api.get("/postfach", [&api](Request&) {
    auto sz = api.belege_conn();
    return Response::json(lesen(sz.conn, sz.settings));
  });
  // Every write answers the page state of the settings as saved, with its sentence.
  auto schreiben = [&api](std::function<std::string(Api::Sitzung&, const Json&)> tun) {
    // The action is captured by value, because the returned handler is called long after this
    // function has ended.
    return [&api, tun](Request& req) {
      auto w = werte(req);
      auto sz = api.belege_conn();
      std::string meldung;
      // Only a PostfachFehler becomes a 422 here; other exceptions pass on to the caller, so an
      // action has to convert those it wants to show as a sentence.
      try {
        meldung = tun(sz, w);
      } catch (const PostfachFehler& e) {
        return Response::json({{"detail", e.what()}}, 422);
      }
      // The action saves to disk, while the session still holds the settings from before it.
      // Without loading them again, the answer would show the old state. The data folder is set
      // afterwards because lesen looks up the credentials by it.
      auto s = config::load_settings(api.data_dir());
      s.data_dir = api.data_dir();
      auto j = lesen(sz.conn, s);
      j["meldung"] = meldung;
      return Response::json(j);
    };
  };
  api.post("/postfach/passwort", schreiben([](Api::Sitzung& sz, const Json& w) {
             const auto& a = konto_von(sz.settings, util::strip(text(w, "konto")));
             if (a.auth() == "google") throw PostfachFehler(gettext("Dieses Konto wird sicher über Google verbunden."));
             // Taken as typed, unlike the account name, because blanks can be part of a password.
             const auto passwort = text(w, "passwort");
             if (passwort.empty()) throw PostfachFehler(gettext("Das Passwort ist leer."));
             try {
               secrets::set_secret(sz.settings.data_dir, a.secret_name(), passwort);
             } catch (const std::exception& e) {
               throw PostfachFehler(e.what());
             }
             // A new password makes the receiving side untested again.
             mail::status_loeschen(sz.conn, a.name(), mail::EMPFANG);
             return gettext("Passwort hinterlegt.");
           }));
  api.post("/postfach/konto", schreiben([&api](Api::Sitzung& sz, const Json& w) {
             return konto_speichern(api.data_dir(), sz.conn, sz.settings, w);
           }));
  api.post("/postfach/konto/testen", schreiben([](Api::Sitzung& sz, const Json& w) {
             return verbindung_testen(sz.conn, sz.settings, util::strip(text(w, "name")));
           }));
  api.post("/postfach/konto/entfernen", schreiben([&api](Api::Sitzung& sz, const Json& w) {
             return konto_entfernen(api.data_dir(), sz.conn, sz.settings, util::strip(text(w, "name")));
           }));
  api.post("/postfach/regel", schreiben([&api](Api::Sitzung& sz, const Json& w) {
             regel_hinzufuegen(api.data_dir(), sz.conn, w);
             return gettext("Regel hinzugefügt.");
           }));
  api.post("/postfach/regel/{nummer}/loeschen", [&api, schreiben](Request& req) {
    const auto nummer = ganzzahl(req, "nummer");
    // The wrapper passes only the session and the body on, so the number from the path is captured
    // in a handler built for this one request and called at once.
    return schreiben([&api, nummer](Api::Sitzung& sz, const Json&) {
      // Checked before the erase, which is undefined outside the list. This is also where the -1
      // of rules that are not stored ends up.
      if (nummer < 0 || nummer >= static_cast<std::int64_t>(sz.settings.mail.rules().size()))
        throw PostfachFehler(gettext("Diese Regel gibt es nicht."));
      config::update_settings(api.data_dir(), [&](config::Settings& e) {
        auto m = e.mail;
        auto regeln = m.rules();
        // The rules behind the removed one move down by one number; the page gets the new numbers
        // with the answer.
        regeln.erase(regeln.begin() + nummer);
        m.set_rules(regeln);
        e.mail = m;
      });
      return gettext("Regel entfernt.");
    })(req);
  });
  api.post("/postfach/abrufen", [&api](Request&) {
    Json j;
    // Kept outside the block together with the answer, since both are needed after the session has
    // ended.
    int neu = 0;
    {
      auto sz = api.belege_conn();
      // With the intake on but no stored rule, one that sets nothing but a name is saved first.
      // This also resets the positions, so the fetch that follows sees older messages again. The
      // session takes over the saved settings, or the fetch would still run without the rule.
      if (sz.settings.mail.enabled() && sz.settings.mail.rules().empty()) {
        Json alle = {{"name", gettext("Alle unterstützten Anhänge")}};
        sz.settings = regel_hinzufuegen(api.data_dir(), sz.conn, alle);
        sz.settings.data_dir = api.data_dir();
      }
      const auto s = mail::sync_mit_job(sz.conn, sz.settings, "manual");
      neu = s.documents_new;
      std::string satz = formatieren(
          gettext("%(gesehen)s Nachrichten gesehen, %(passend)s passend: %(neu)s neue Belege, %(bekannt)s bereits "
                  "bekannt."),
          {{"gesehen", s.messages_seen}, {"passend", s.messages_matched}, {"neu", neu}, {"bekannt", s.documents_known}});
      if (neu > 0) satz += " " + gettext("Die neuen Belege liegen bereit; ihre Verarbeitung wurde gestartet.");
      if (const auto warum = abruf_gruende(s, sz.settings); !warum.empty()) satz += " " + warum;
      Json details = Json::array();
      for (const auto& d : s.message_details)
        details.push_back({{"konto", d.konto},
                           {"ordner", d.ordner},
                           {"absender", d.absender},
                           {"betreff", d.betreff},
                           {"datum", d.datum ? Json(*d.datum) : Json(nullptr)},
                           {"ergebnis", d.ergebnis},
                           {"fehler", d.fehler},
                           {"grund", d.grund},
                           {"regel", d.regel ? Json(*d.regel) : Json(nullptr)},
                           {"neu", d.neu},
                           {"bekannt", d.bekannt}});
      // No reload is needed here as in schreiben: the session's settings already include a rule
      // added above.
      j = lesen(sz.conn, sz.settings);
      j["abruf"] = {{"satz", satz},
                    {"fehler", s.errors},
                    {"neu", neu},
                    {"nachrichten", details},
                    {"ziel", s.ziel ? Json(*s.ziel) : Json(nullptr)}};
    }
    // The block above has ended, so its session is gone before the processing run starts. The run
    // is started only for new documents, and only if a starter is set.
    if (neu > 0 && api.deps().lauf_starten) api.deps().lauf_starten();
    return Response::json(j);
  });
}

}  // namespace fendrel::api
