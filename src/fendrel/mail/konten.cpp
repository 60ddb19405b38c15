/*
 * Keeps a stored state for the receiving and the sending side of mail accounts, derives the shown
 * state from it, and keeps the account list and the `email` settings in step. Checks write rows
 * through status_setzen; status_lesen returns them as a map, from which funktionszustand combines
 * a row with settings and credential presence. uebernehmen moves an older SMTP access into the
 * account list once, and versand_spiegeln copies the chosen sender back into `email`, so it has to
 * run again after accounts change. The state functions swallow database errors, while the IMAP and
 * SMTP checks throw. Both settings functions work on copies and assign them back at the end.
 */
#include "fendrel/mail/konten.hpp"

#include <algorithm>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/mail/imap.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::mail {

namespace {
auto log() { return logging_setup::get_logger("mail.konten"); }
}  // namespace

void status_setzen(db::Connection& conn, const std::string& konto, std::string_view art, const std::string& zustand,
                   const std::string& meldung) {
  // The truncation, the transaction and the commit all sit inside the try, so a failure in one of
  // them costs the stored state but not the caller's own work.
  try {
    const auto kurz = util::truncate_cp(meldung, 500);
    db::Transaktion t(conn);
    // OR REPLACE overwrites a row only where a unique key clashes. An empty message is stored as
    // NULL, which status_lesen turns back into an absent meldung.
    conn.execute(
        "INSERT OR REPLACE INTO mail_konto_status (konto, art, zustand, meldung, geprueft_am) "
        "VALUES (?, ?, ?, ?, datetime('now'))",
        {konto, std::string(art), zustand, kurz.empty() ? db::Wert() : db::Wert(kurz)});
    t.commit();
  } catch (const std::exception& e) {
    log()->warn("Kontozustand nicht gespeichert: {}", e.what());
  }
}

std::map<std::pair<std::string, std::string>, KontoStatus> status_lesen(db::Connection& conn) {
  std::map<std::pair<std::string, std::string>, KontoStatus> out;
  try {
    for (const auto& z : conn.query("SELECT konto, art, zustand, meldung, geprueft_am FROM mail_konto_status")) {
      KontoStatus s{z[2].as_text(), std::nullopt, z[4].as_text()};
      if (!z[3].is_null()) s.meldung = z[3].as_text();
      // Keyed by account name and function, the pair that getrennt and funktionszustand look up.
      out[{z[0].as_text(), z[1].as_text()}] = std::move(s);
    }
  } catch (const std::exception& e) {
    log()->debug("Kontozustände nicht lesbar: {}", e.what());
  }
  // After a database error this is whatever was read before it, possibly nothing, so callers
  // cannot tell an unreadable table from an empty one.
  return out;
}

void status_loeschen(db::Connection& conn, const std::string& konto, std::optional<std::string_view> art) {
  try {
    if (art)
      conn.execute("DELETE FROM mail_konto_status WHERE konto = ? AND art = ?", {konto, std::string(*art)});
    else
      conn.execute("DELETE FROM mail_konto_status WHERE konto = ?", {konto});
  } catch (const std::exception& e) {
    // The row stays in place when the delete fails, and the caller is not told.
    log()->debug("Kontozustand nicht gelöscht: {}", e.what());
  }
}

bool getrennt(db::Connection& conn, const std::string& konto) {
  // Because status_lesen hides its errors, an unreadable table gives false here: the account then
  // counts as not disconnected.
  auto alle = status_lesen(conn);
  auto it = alle.find({konto, std::string(EMPFANG)});
  return it != alle.end() && it->second.zustand == "getrennt";
}

std::string eindeutiger_name(const config::Settings& settings, const std::string& wunsch) {
  std::string basis = util::strip(wunsch);
  if (basis.empty()) basis = "Konto";
  // Compares case-folded names, so "Privat" and "PRIVAT" count as the same account.
  auto frei = [&](const std::string& n) {
    const auto k = util::casefold(n);
    for (const auto& a : settings.mail.accounts())
      if (util::casefold(a.name()) == k) return false;
    return true;
  };
  if (frei(basis)) return basis;
  // Counting starts at 2 because the bare name stands for the first. With "Privat" and "privat
  // (2)" present, the wish "PRIVAT" becomes "PRIVAT (3)". The loop ends because the account list
  // is finite.
  for (int i = 2;; ++i) {
    auto n = basis + " (" + std::to_string(i) + ")";
    if (frei(n)) return n;
  }
}

// ---- shown states ------------------------------------------------------------------------

namespace {
// The position is the rank, 0 being the worst, so reordering the entries changes what
// schlechtester picks.
constexpr std::string_view RANG[] = {"erneut_anmelden", "fehler",     "ohne_zugang", "unvollstaendig",
                                     "getrennt",        "ungeprueft", "verbunden"};
}  // namespace

int rang(std::string_view zustand) {
  for (int i = 0; i < static_cast<int>(std::size(RANG)); ++i)
    if (RANG[i] == zustand) return i;
  // An unknown state ranks 7, behind "verbunden" at 6, so it never hides a known one.
  return static_cast<int>(std::size(RANG));
}

std::string schlechtester(const std::vector<std::string>& zustaende) {
  if (zustaende.empty()) return "unvollstaendig";
  // The lowest rank wins: "verbunden" (6) and "fehler" (1) give "fehler". The empty case has to
  // return earlier, since min_element would yield end() and must not be dereferenced.
  return *std::min_element(zustaende.begin(), zustaende.end(),
                           [](const auto& a, const auto& b) { return rang(a) < rang(b); });
}

Funktionszustand funktionszustand(const std::map<std::pair<std::string, std::string>, KontoStatus>& stati,
                                  const config::MailAccount& k, std::string_view art, bool zugang,
                                  const std::optional<std::string>& abruffehler) {
  const bool empfang = art == EMPFANG;
  const bool google = empfang ? k.auth() == "google" : gmail_versand(k);
  // Receiving through Google needs neither host nor user; other accounts need both, and blanks
  // count as missing. Sending follows versandbereit.
  const bool vollstaendig =
      empfang ? (k.auth() == "google" || (!util::strip(k.host()).empty() && !util::strip(k.user()).empty()))
              : versandbereit(k);
  // Incomplete settings outrank any stored row, so an old "ok" is not shown once a required field
  // has been emptied.
  if (!vollstaendig) return {"unvollstaendig", "", ""};
  const auto it = stati.find({k.name(), std::string(art)});
  const KontoStatus* zeile = it == stati.end() ? nullptr : &it->second;
  if (!zugang) {
    // A deliberate disconnect explains the missing credential, so it is shown in place of a demand
    // to sign in again or to supply access.
    if (zeile && zeile->zustand == "getrennt") return {"getrennt", zeile->meldung.value_or(""), zeile->geprueft_am};
    return {google ? "erneut_anmelden" : "ohne_zugang", "", ""};
  }
  // With a credential present, a "getrennt" row is out of date and is treated like no row at all.
  // Only then does the fetch error count, and only for receiving; any other stored row takes
  // precedence over it.
  if (!zeile || zeile->zustand == "getrennt") {
    if (empfang && abruffehler && !abruffehler->empty()) return {"fehler", *abruffehler, ""};
    return {"ungeprueft", "", ""};
  }
  // Stored states other than "ok" pass through under their own name.
  return {zeile->zustand == "ok" ? "verbunden" : zeile->zustand, zeile->meldung.value_or(""), zeile->geprueft_am};
}

// ---- send account ------------------------------------------------------------------------

bool gmail_versand(const config::MailAccount& k) { return k.auth() == "google" && k.google_versand(); }

bool versandbereit(const config::MailAccount& k) { return gmail_versand(k) || !util::strip(k.smtp_host()).empty(); }

namespace {

// Display name and address of "Name <address>", "\"Name\" <address>" or a bare address.
std::pair<std::string, std::string> adresse_zerlegen(const std::string& text) {
  const auto t = util::strip(text);
  // Searching from the end finds the address brackets even when the quoted name contains a '<'
  // itself.
  const auto auf = t.rfind('<'), zu = t.rfind('>');
  if (auf != std::string::npos && zu != std::string::npos && zu > auf) {
    auto name = util::strip(t.substr(0, auf));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      std::string ohne;
      // Both outer quotes are left out and backslash escapes undone, the reverse of
      // adresse_formatieren.
      for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        // The bound keeps a backslash directly before the closing quote as a plain character;
        // without it the step would land on that quote and copy it into the name.
        if (name[i] == '\\' && i + 2 < name.size()) ++i;
        ohne += name[i];
      }
      name = ohne;
    }
    const auto adresse = util::strip(t.substr(auf + 1, zu - auf - 1));
    // Without an '@' the bracketed part is dropped but the name is kept.
    return {name, adresse.find('@') != std::string::npos ? adresse : ""};
  }
  return {"", t.find('@') != std::string::npos && t.find(' ') == std::string::npos ? t : ""};
}

}  // namespace

std::string adresse_formatieren(const std::string& name, const std::string& adresse) {
  const auto n = util::strip(name);
  if (n.empty()) return adresse;
  // A name with one of these characters must be quoted in a header: Meier, Anna becomes "Meier,
  // Anna" <address>, as the bare comma would separate two addresses.
  const bool quoten = n.find_first_of("()<>@,:;.\"[]\\") != std::string::npos;
  std::string q;
  for (char c : n) {
    // A line break in the name would end the header line, so CR and LF are left out whether or not
    // the name is quoted.
    if (c == '\r' || c == '\n') continue;
    if (quoten && (c == '"' || c == '\\')) q += '\\';
    q += c;
  }
  return (quoten ? "\"" + q + "\"" : q) + " <" + adresse + ">";
}

bool uebernehmen(config::Settings& s) {
  auto m = s.mail;
  if (m.konten_uebernommen()) return false;
  // Set before anything is examined, so that a run that finds nothing to take over also counts as
  // done and later calls return false.
  m.set_konten_uebernommen(true);
  const auto& e = s.email;
  auto konten = m.accounts();
  const bool sendet = std::any_of(konten.begin(), konten.end(), [](const auto& k) { return k.versand(); });
  // With no old server, or with an account that already sends, only the flag is written back.
  if (util::strip(e.smtp_host()).empty() || sendet) {
    s.mail = m;
    return true;
  }
  auto [anzeige, adresse] = adresse_zerlegen(e.smtp_from());
  const auto smtp_user = util::strip(e.smtp_user());
  // Many servers use the mail address as login name, so a user with an '@' stands in for an
  // unusable sender address.
  if (adresse.empty() && smtp_user.find('@') != std::string::npos) adresse = smtp_user;
  auto smtp_teil = [&](config::MailAccount& k) {
    k.set_versand(true);
    k.set_smtp_host(util::strip(e.smtp_host()));
    k.set_smtp_port(e.smtp_port());
    k.set_smtp_user(smtp_user);
    k.set_smtp_verschluesselung(e.smtp_verschluesselung());
  };
  // Two empty values do not count as equal; otherwise an account without a user would match an old
  // access without one.
  auto gleich = [](const std::string& a, const std::string& b) {
    return !a.empty() && !b.empty() && util::casefold(util::strip(a)) == util::casefold(util::strip(b));
  };
  // The first account whose user or effective address equals the old user or address takes over
  // the SMTP part. A name or address it already has is kept.
  for (auto& k : konten) {
    if (!(gleich(k.user(), smtp_user) || gleich(k.user(), adresse) || gleich(k.adresse_wirksam(), smtp_user) ||
          gleich(k.adresse_wirksam(), adresse)))
      continue;
    smtp_teil(k);
    if (util::strip(k.anzeigename()).empty()) k.set_anzeigename(anzeige);
    if (util::strip(k.adresse()).empty()) k.set_adresse(adresse);
    m.set_versand_konto(k.name());
    // konten is a copy, so the change takes effect only through this call and the assignment to
    // s.mail after it.
    m.set_accounts(konten);
    s.mail = m;
    log()->info("Bisheriger SMTP-Zugang dem Konto {} zugeordnet", k.name());
    return true;
  }
  config::MailAccount neu;
  // The name comes from the address, else the user, else a fixed word. s still holds the unchanged
  // list here, so the uniqueness check sees the existing accounts.
  neu.set_name(eindeutiger_name(s, !adresse.empty()    ? adresse
                                   : !smtp_user.empty() ? smtp_user
                                                        : i18n::gettext("Versand")));
  neu.set_host("");
  neu.set_port(993);
  neu.set_user(smtp_user);
  neu.set_anzeigename(anzeige);
  neu.set_adresse(adresse);
  // The new account only sends, which is why its IMAP host can stay empty.
  neu.set_empfang(false);
  smtp_teil(neu);
  m.set_versand_konto(neu.name());
  konten.push_back(neu);
  m.set_accounts(konten);
  s.mail = m;
  log()->info("Bisheriger SMTP-Zugang als Versandkonto {} übernommen", neu.name());
  return true;
}

void versand_spiegeln(config::Settings& s) {
  auto m = s.mail;
  auto e = s.email;
  const config::MailAccount* gewaehlt = nullptr;
  const config::MailAccount* erster = nullptr;
  for (const auto& k : m.accounts()) {
    // An account must both be marked for sending and be ready; a chosen one that lost its server
    // falls back to the first ready sender.
    if (!k.versand() || !versandbereit(k)) continue;
    if (!erster) erster = &k;
    if (k.name() == m.versand_konto()) gewaehlt = &k;
  }
  if (!gewaehlt) gewaehlt = erster;
  if (!gewaehlt) {
    // With no ready sender the old access is blanked, so `email` does not keep pointing at a
    // removed account. Port and encryption keep their values.
    m.set_versand_konto("");
    e.set_smtp_host("");
    e.set_smtp_user("");
    e.set_smtp_from("");
    e.set_google_konto("");
  } else {
    // Copied before m is written, so the reads below do not depend on what the setter does to the
    // account list.
    const auto k = *gewaehlt;
    m.set_versand_konto(k.name());
    e.set_smtp_from(adresse_formatieren(k.anzeigename(), k.adresse_wirksam()));
    // Exactly one route is filled in: either google_konto, or the SMTP host with its port, user
    // and encryption. The fields naming the other route are emptied, so a switch leaves no trace
    // of the previous sender.
    if (gmail_versand(k)) {
      e.set_google_konto(k.name());
      e.set_smtp_host("");
      e.set_smtp_user("");
    } else {
      e.set_google_konto("");
      e.set_smtp_host(k.smtp_host());
      e.set_smtp_port(k.smtp_port());
      e.set_smtp_user(k.smtp_user());
      e.set_smtp_verschluesselung(k.smtp_verschluesselung());
    }
  }
  s.mail = m;
  s.email = e;
}

// ---- account forms -----------------------------------------------------------------------

bool gueltiger_servername(const std::string& host) {
  // 253 is the longest name DNS allows. The empty check must come first, because front() and
  // back() need a character.
  if (host.empty() || host.size() > 253 || host.find("..") != std::string::npos) return false;
  // Taking unsigned char keeps std::isalnum defined for bytes above 0x7F, and the range check
  // excludes letters a locale might add.
  auto alnum = [](unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; };
  if (!alnum(host.front()) || !alnum(host.back())) return false;
  return std::all_of(host.begin(), host.end(), [&](unsigned char c) { return alnum(c) || c == '.' || c == '-'; });
}

std::optional<std::int64_t> port_lesen(const std::string& text, std::int64_t vorgabe) {
  const auto t = util::strip(text);
  if (t.empty()) return vorgabe;
  // Digits only, so signs and decimals fail. The five-character limit also keeps std::stoll from
  // overflowing: "00080" gives 80, while "000080" is refused.
  if (t.size() > 5 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
    return std::nullopt;
  const auto n = std::stoll(t);
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

std::vector<std::string> ordner_lesen(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // start may equal the size, where substr still gives an empty piece. For "A,,B" the pieces are
  // "A", "" and "B"; then start is 5, past the size of 4, and the loop ends.
  while (start <= text.size()) {
    const auto ende = std::min(text.find(',', start), text.size());
    if (auto o = util::strip(text.substr(start, ende - start)); !o.empty()) out.push_back(o);
    start = ende + 1;
  }
  if (out.empty()) out.push_back("INBOX");
  return out;
}

void imap_pruefen(const config::MailAccount& konto, const std::string& passwort, int timeout_seconds) {
  // The constructor already connects and signs in, so a wrong password fails here, before any
  // folder is asked for.
  ImapTlsClient c(konto, passwort, timeout_seconds);
  // The returned state is not used; the call matters because a folder that cannot be opened
  // throws, which ends the check at the first such folder.
  for (const auto& o : konto.folders()) c.folder_state(o);
  c.close();
}

// ---- SMTP check --------------------------------------------------------------------------

std::string smtp_freundlich(const config::MailAccount& k, const util::http::SmtpFehler& f) {
  using Grund = util::http::SmtpFehler::Grund;
  // The server's own text is cut to 200 characters, as it is placed inside the sentence shown.
  const auto roh = util::truncate_cp(f.what(), 200);
  const auto host = util::strip(k.smtp_host());
  const auto klein = util::lower(host);
  const util::Json w = {{"host", host}, {"port", k.smtp_port()}, {"roh", roh}};
  // The host name decides before the reason does: for smtp.office365.com even a network failure
  // gives this sentence.
  for (std::string_view label : {"outlook.", "office365.", "hotmail.", "live.", "msn."})
    if (klein.find(label) != std::string::npos)
      return i18n::formatieren(
          i18n::gettext("Microsoft 365 und die Mail-Dienste von Microsoft (Outlook.com, Hotmail) erlauben den Versand "
                        "mit Passwort oft nicht mehr, und die Anmeldung über Microsoft unterstützt fendrel noch nicht. "
                        "Serverantwort: %(roh)s"),
          w);
  if (f.grund() == Grund::login) {
    std::string hinweis;
    if (klein.find("gmail") != std::string::npos || klein.find("googlemail") != std::string::npos)
      hinweis = " " + i18n::gettext("Google verlangt dafür ein App-Passwort, das es nur mit Bestätigung in zwei "
                                    "Schritten gibt.");
    return i18n::formatieren(i18n::gettext("Der Mailserver %(host)s lehnt Benutzer oder Passwort ab. Viele Anbieter "
                                           "verlangen ein eigenes App-Passwort.%(hinweis)s"),
                             {{"host", host}, {"hinweis", hinweis}});
  }
  if (f.grund() == Grund::kein_starttls)
    return i18n::formatieren(i18n::gettext("%(host)s bietet keine verschlüsselte Verbindung per STARTTLS an. Prüfen "
                                           "Sie Port und Verschlüsselung: meist 587 mit STARTTLS oder 465 mit SSL."),
                             w);
  // The text is searched too, so a certificate problem reported under another reason still gets
  // the TLS sentence. This has to come before the checks for a closed or unreachable connection.
  if (f.grund() == Grund::tls || util::lower(roh).find("certificate") != std::string::npos)
    return i18n::formatieren(i18n::gettext("Die sichere Verbindung zu %(host)s ließ sich nicht aufbauen. Passt die "
                                           "Verschlüsselung zum Port (587 STARTTLS, 465 SSL)? Serverantwort: %(roh)s"),
                             w);
  if (f.grund() == Grund::getrennt)
    return i18n::formatieren(i18n::gettext("%(host)s hat die Verbindung beendet. Oft passt die Verschlüsselung nicht "
                                           "zum Port (587 STARTTLS, 465 SSL)."),
                             w);
  if (f.grund() == Grund::netz)
    return i18n::formatieren(
        i18n::gettext("%(host)s:%(port)s ist nicht erreichbar. Servername, Port und Internetverbindung prüfen."), w);
  // The fallback for the remaining reasons passes on the server's text.
  return i18n::formatieren(i18n::gettext("Versand über %(host)s fehlgeschlagen: %(roh)s"), w);
}

void smtp_pruefen(const config::MailAccount& k, const std::optional<std::string>& passwort) {
  if (util::strip(k.smtp_host()).empty()) throw SmtpFehler(i18n::gettext("Für den Versand fehlt der SMTP-Server."));
  const auto user = util::strip(k.smtp_user());
  // A server without a user needs no password, so a missing one is an error only when a user is
  // set. These checks run before any connection is made.
  if (!user.empty() && !passwort)
    throw SmtpFehler(i18n::gettext("Für den Versand ist noch kein Passwort hinterlegt."));
  // A password never crosses a plain connection.
  if (!user.empty() && k.smtp_verschluesselung() == "keine")
    throw SmtpFehler(i18n::gettext("Ohne Verschlüsselung sendet fendrel kein Passwort. Bitte STARTTLS oder SSL wählen "
                                   "(Einstellungen → E-Mail)."));
  util::http::SmtpAuftrag a;
  a.host = util::strip(k.smtp_host());
  a.port = static_cast<long>(k.smtp_port());
  a.verschluesselung = k.smtp_verschluesselung();
  a.user = user;
  a.passwort = passwort.value_or("");
  a.nur_pruefen = true;
  try {
    util::http::smtp_senden(a);
  } catch (const util::http::SmtpFehler& f) {
    // Translates the transport's exception into this namespace's class of the same name, with the
    // readable sentence as its text. Other exceptions pass through unchanged.
    throw SmtpFehler(smtp_freundlich(k, f));
  }
}

}  // namespace fendrel::mail
