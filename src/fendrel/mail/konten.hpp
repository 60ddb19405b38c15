#pragma once
// What the system knows about mail accounts beyond their settings: the
// connection state per account and function (receiving, sending), kept in
// `mail_konto_status`, and how the shown state follows from it; the one-time
// take-over of the older single SMTP access into the account list; the
// mirroring of the chosen send account into the `email` section, which is
// all the sending code reads; and the SMTP login check with its readable
// sentences. One account never disturbs another, a sending failure never
// shows the receiving side as disturbed, and no sentence names a password.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/http.hpp"

namespace fendrel::mail {

inline constexpr std::string_view EMPFANG = "empfang";
inline constexpr std::string_view VERSAND = "versand";

struct KontoStatus {
  std::string zustand;  // ok, fehler, erneut_anmelden, getrennt
  std::optional<std::string> meldung;
  std::string geprueft_am;
};

// Never fails the caller: a database without the table only logs a warning.
void status_setzen(db::Connection& conn, const std::string& konto, std::string_view art, const std::string& zustand,
                   const std::string& meldung = "");
std::map<std::pair<std::string, std::string>, KontoStatus> status_lesen(db::Connection& conn);
void status_loeschen(db::Connection& conn, const std::string& konto, std::optional<std::string_view> art = {});
// True when the account's receiving side was disconnected by the user.
bool getrennt(db::Connection& conn, const std::string& konto);
// A name no account uses yet, compared ignoring case.
std::string eindeutiger_name(const config::Settings& settings, const std::string& wunsch);

// ---- shown states ------------------------------------------------------------------------

// Worst first: erneut_anmelden, fehler, ohne_zugang, unvollstaendig,
// getrennt, ungeprueft, verbunden.
int rang(std::string_view zustand);
std::string schlechtester(const std::vector<std::string>& zustaende);

struct Funktionszustand {
  std::string zustand;
  std::string meldung;
  std::string geprueft_am;  // empty until tested
};

// What the receiving (EMPFANG) or sending (VERSAND) side of an account
// shows: incomplete settings, missing access, untested, or the stored state
// ("ok" shown as "verbunden"). `zugang` tells whether its credential is
// stored; `abruffehler` is the last fetch error of one of its folders.
Funktionszustand funktionszustand(const std::map<std::pair<std::string, std::string>, KontoStatus>& stati,
                                  const config::MailAccount& konto, std::string_view art, bool zugang,
                                  const std::optional<std::string>& abruffehler = {});

// ---- send account ------------------------------------------------------------------------

bool gmail_versand(const config::MailAccount& konto);
bool versandbereit(const config::MailAccount& konto);
// The one-time take-over of the older single SMTP access of the `email`
// section into the account list. True when the settings changed (the caller
// saves). The credential stays where it was: the account's SMTP credential
// name is the old one.
bool uebernehmen(config::Settings& settings);
// Mirrors the chosen send account (else the first ready sender) into the
// `email` section; in memory, the caller saves.
void versand_spiegeln(config::Settings& settings);
// "Name <address>" in header form (the name quoted where it must be), or
// the bare address without a name.
std::string adresse_formatieren(const std::string& name, const std::string& adresse);

// ---- account forms -----------------------------------------------------------------------

// Letters, digits, dots and hyphens, beginning and ending with a letter or
// digit, without "..".
bool gueltiger_servername(const std::string& host);
// Empty gives the default; nothing for what is not a whole number from 1 to 65535.
std::optional<std::int64_t> port_lesen(const std::string& text, std::int64_t vorgabe);
// Split at commas, trimmed, empty ones dropped; "INBOX" when nothing remains.
std::vector<std::string> ordner_lesen(const std::string& text);
// Signs in over IMAP, reads the state of every configured folder without
// fetching a message, and leaves again. Throws MailError with its sentence.
void imap_pruefen(const config::MailAccount& konto, const std::string& passwort, int timeout_seconds);

// ---- SMTP check --------------------------------------------------------------------------

class SmtpFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
};

// Logs in to the account's SMTP server and leaves again; nothing is sent.
void smtp_pruefen(const config::MailAccount& konto, const std::optional<std::string>& passwort);
// The readable sentence for a failure of the account's SMTP server.
std::string smtp_freundlich(const config::MailAccount& konto, const util::http::SmtpFehler& fehler);

}  // namespace fendrel::mail
