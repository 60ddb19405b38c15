#pragma once
// Connecting a Google mail account: the OAuth flow for installed
// applications (authorization code with PKCE S256, redirect to our own
// loopback window port), turning the refresh token into short-lived access
// tokens, and withdrawing a grant. The refresh token lives only in the
// credential store; access tokens only in memory.
//
// One sign-in is a `Vorgang` with a number of its own that the page polls;
// the OAuth state goes only to Google, so only Google's own return for that
// operation can complete it, and only once.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::mail::google {

inline constexpr std::string_view SCOPE_LESEN = "https://www.googleapis.com/auth/gmail.readonly";
inline constexpr std::string_view SCOPE_SENDEN = "https://www.googleapis.com/auth/gmail.send";
inline constexpr double VORGANG_SEKUNDEN = 600;
// The host a Google account names in its settings (requests go to `google.gmail`).
inline constexpr std::string_view GMAIL_HOST = "gmail.googleapis.com";
inline constexpr double ZEITLIMIT_SEKUNDEN = 30;

// The desktop client of a release build (empty in the source); the
// environment's FENDREL_GOOGLE_CLIENT_ID and FENDREL_GOOGLE_CLIENT_SECRET
// replace it at run time.
#ifndef FENDREL_GOOGLE_CLIENT_ID
#define FENDREL_GOOGLE_CLIENT_ID ""
#endif
#ifndef FENDREL_GOOGLE_CLIENT_SECRET
#define FENDREL_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef FENDREL_GOOGLE_DEFAULT_CLIENT_ID
#define FENDREL_GOOGLE_DEFAULT_CLIENT_ID "fendrel-desktop.apps.googleusercontent.com"
#endif
inline constexpr std::string_view DEFAULT_CLIENT_ID = FENDREL_GOOGLE_DEFAULT_CLIENT_ID;

// A failure of this module: one sentence for the user.
class GoogleFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};
// Google no longer accepts the refresh token (revoked, password changed,
// unused for months, or a testing client's seven days are over).
class GoogleZugriffWiderrufen : public GoogleFehler {
 public:
  using GoogleFehler::GoogleFehler;
};

// --- where Google is -------------------------------------------------------------------
// Google's published addresses; FENDREL_GOOGLE_ANMELDUNG (the consent
// page), FENDREL_GOOGLE_TOKEN (token and revocation) and FENDREL_GOOGLE_GMAIL
// (the Gmail API) replace them, e.g. for a stand-in on the loopback address.
std::string anmeldung_basis();
std::string token_basis();
std::string gmail_basis();

// --- the client of this build ------------------------------------------------------
// (client id, client secret): the environment's secret with the environment's
// id (or the default id), else the build's pair, else the id without a
// secret. A developer id never meets the release secret.
std::pair<std::string, std::string> client_konfiguration(const config::Settings& s);
bool verfuegbar(const config::Settings& s);

// Google's approval of a client, from google_freigabe.toml beside the program.
struct Freigabe {
  std::string zielgruppe = "unbekannt";
  std::string scope_verifizierung = "unbekannt";
  std::string stand, nachweis;
  std::string zustand() const;  // testbetrieb, offen, pruefung, ungeprueft, unbekannt
};
Freigabe freigabe_aus(const std::filesystem::path& datei, const std::string& client_id);
Freigabe freigabe(const config::Settings& s);
// {technisch, zustand, zielgruppe, scope_verifizierung, stand}
util::Json status(const config::Settings& s);

std::string ablehnungssatz(const std::string& code);

// --- one sign-in -------------------------------------------------------------------------
struct Vorgang {
  std::string nummer, state, email, redirect_uri, verifier;
  double erstellt = 0;
  std::string ergebnis = "offen";  // offen, laeuft, erfolg, fehler, abgebrochen, abgelaufen
  std::string meldung, konto, bestaetigt;
  bool abweichend = false;
  bool versand = false;
};

Vorgang start(const config::Settings& s, const std::string& adresse, const std::string& redirect_uri, bool versand);
std::string autorisierungs_url(const config::Settings& s, const Vorgang& v);
// {nummer, ergebnis, meldung, konto, email, abweichend}, or nothing when unknown.
std::optional<util::Json> vorgang_status(const std::string& nummer);
bool abbrechen(const std::string& nummer);
std::string ablehnen(const std::string& state, const std::string& code);
// Completes the operation of `state`: exchanges the code, confirms the
// address at Google, stores the refresh token and saves the account (the
// settings are saved here). A failing step undoes the ones before it.
config::MailAccount finish(const config::Settings& s, const std::string& state, const std::optional<std::string>& code);

// --- tokens -----------------------------------------------------------------------------------
std::string access_token(const config::Settings& s, const std::string& refresh_token);
// True when Google confirmed, or no longer knows the token.
bool revoke(const config::Settings& s, const std::string& token);

// Percent-encoding of a query or form value (RFC 3986 unreserved kept).
std::string url_kodieren(std::string_view s);

// For tests: the wall clock of the operations (seconds); empty restores it.
void uhr_setzen(std::function<double()> uhr);
// For tests: forgets every operation.
void vorgaenge_leeren();

}  // namespace fendrel::mail::google
