/*
 * Connects a Google account by the OAuth code flow with PKCE and supplies access tokens to the
 * mail code. start registers an operation in a process-wide table, autorisierungs_url builds the
 * address for the browser, and Google's return is matched by its state in finish or ablehnen,
 * while vorgang_status reports the outcome by number. The table lives in memory behind one lock,
 * which is not held during network requests. finish stores the refresh token and then the account
 * settings, and undoes the token if the settings fail. access_token and revoke work without an
 * operation.
 */
#include "fendrel/mail/google_anmeldung.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include <toml++/toml.h>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/http.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::mail::google {

namespace fs = std::filesystem;

namespace {

using i18n::formatieren;
using i18n::gettext;
using util::Json;

auto log() { return logging_setup::get_logger("mail.google"); }

// An unset variable and a blank one both give an empty string, so callers fall back to their
// default in either case.
std::string umgebung(const char* name) {
  const char* w = std::getenv(name);
  return w ? util::strip(w) : std::string();
}

// The paths appended to a base begin with a slash, so the base must not end in one.
std::string ohne_schraegstrich(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Holds a replacement clock giving seconds; while it is empty, jetzt reads the system clock.
std::function<double()>& uhr() {
  static std::function<double()> u;
  return u;
}

double jetzt() {
  if (uhr()) return uhr()();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Guards the table of operations. It is not recursive: aufraeumen and nach_state expect it to be
// held, whereas nehmen and setzen take it themselves and must not be called under it.
std::mutex& sperre() {
  static std::mutex m;
  return m;
}
// Keyed by the operation's number; the state is looked up by walking through the entries.
std::map<std::string, Vorgang>& vorgaenge() {
  static std::map<std::string, Vorgang> v;
  return v;
}

// Under the lock.
void aufraeumen() {
  // An operation goes in two steps: at the age of VORGANG_SEKUNDEN an open one is marked as
  // expired, and at twice that age it is erased whatever its result. In between, a page asking for
  // the status still learns why nothing happened.
  const double t = jetzt();
  auto& v = vorgaenge();
  for (auto it = v.begin(); it != v.end();) {
    const double alter = t - it->second.erstellt;
    if (alter >= 2 * VORGANG_SEKUNDEN) {
      // erase already returns the next entry, so the increment at the end must be skipped.
      it = v.erase(it);
      continue;
    }
    if (it->second.ergebnis == "offen" && alter >= VORGANG_SEKUNDEN) {
      it->second.ergebnis = "abgelaufen";
      it->second.meldung = gettext("Die Google-Anmeldung ist abgelaufen. Bitte neu beginnen.");
    }
    ++it;
  }
}

// The comparison takes constant time, so its duration does not tell how much of a state matched.
// An empty state finds nothing. The pointer leads into the table and may be used only while the
// lock is held.
Vorgang* nach_state(const std::string& state) {
  if (state.empty()) return nullptr;
  for (auto& [_, v] : vorgaenge())
    if (util::equal_constant_time(v.state, state)) return &v;
  return nullptr;
}

// Takes the operation of `state` for its return, exactly once.
Vorgang nehmen(const std::string& state) {
  std::lock_guard l(sperre());
  aufraeumen();
  auto* v = nach_state(state);
  if (!v) throw GoogleFehler(gettext("Diese Google-Anmeldung ist unbekannt oder abgelaufen. Bitte neu beginnen."));
  // Check and change happen under the same lock, so of two returns with the same state only one
  // goes on.
  if (v->ergebnis != "offen")
    throw GoogleFehler(gettext("Diese Google-Anmeldung ist bereits abgeschlossen. Bitte neu beginnen."));
  v->ergebnis = "laeuft";
  // Returns a copy, so finish can talk to Google without the lock and without depending on the
  // entry still existing.
  return *v;
}

// `tun` runs under the lock and must not take it again. If the entry has been erased meanwhile,
// nothing happens.
void setzen(const std::string& nummer, const std::function<void(Vorgang&)>& tun) {
  std::lock_guard l(sperre());
  auto it = vorgaenge().find(nummer);
  if (it != vorgaenge().end()) tun(it->second);
}

// Without a client id and secret this build cannot sign in with Google.
std::string nicht_eingerichtet() { return gettext("Die Google-Verbindung ist in diesem Build nicht eingerichtet."); }

// Encodes name and value pairs for a form body; autorisierungs_url uses the same form as a query
// string.
std::string formular(const std::vector<std::pair<std::string, std::string>>& felder) {
  std::string out;
  for (const auto& [k, v] : felder) out += (out.empty() ? "" : "&") + url_kodieren(k) + "=" + url_kodieren(v);
  return out;
}

// A form POST to Google's token host; the parsed answer, or the failure as a sentence.
Json token_anfrage(const config::Settings& s, const std::string& pfad,
                   std::vector<std::pair<std::string, std::string>> felder) {
  const auto [id, geheim] = client_konfiguration(s);
  // Checked before the request, so a build without a secret never contacts the token host from
  // here.
  if (id.empty() || geheim.empty()) throw GoogleFehler(nicht_eingerichtet());
  felder.insert(felder.begin(), {{"client_id", id}, {"client_secret", geheim}});
  util::http::Anfrage a;
  a.url = token_basis() + pfad;
  a.body = formular(felder);
  a.kopfzeilen = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  a.zeitlimit_sekunden = ZEITLIMIT_SEKUNDEN;
  a.max_antwort_bytes = 1 << 20;
  util::http::Antwort r;
  try {
    r = util::http::senden(a);
  } catch (const util::http::HttpFehler& e) {
    throw GoogleFehler(formatieren(gettext("Google ist nicht erreichbar: %(grund)s"), {{"grund", e.what()}}));
  }
  // Parsing does not throw; an unreadable error body still ends in a sentence naming the status.
  Json j = Json::parse(r.body, nullptr, false);
  if (r.status >= 400) {
    std::string code, text;
    if (j.is_object()) {
      if (j.contains("error") && j["error"].is_string()) code = j["error"].get<std::string>();
      if (j.contains("error_description") && j["error_description"].is_string())
        text = j["error_description"].get<std::string>();
    }
    // The description is preferred, then the short code, then the status.
    const std::string grund = !text.empty() ? text : !code.empty() ? code : "HTTP " + std::to_string(r.status);
    // Only this code means that the grant itself is no longer accepted and the user must connect
    // again. It has its own type so that callers can tell it from failures that may pass.
    if (code == "invalid_grant")
      throw GoogleZugriffWiderrufen(
          formatieren(gettext("Google hat die Berechtigung nicht mehr anerkannt (%(grund)s)."), {{"grund", grund}}));
    throw GoogleFehler(
        formatieren(gettext("Google hat den Token-Austausch abgelehnt: %(grund)s"), {{"grund", grund}}));
  }
  // Also catches a successful answer that is not JSON, since a discarded value is no object.
  if (!j.is_object()) throw GoogleFehler(gettext("Google hat keinen Zugriffstoken geliefert."));
  return j;
}

// Only string values count; a number, null or a missing key gives an empty string.
std::string text_von(const Json& j, const char* k) {
  return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
}

// The address of the grant, from the Gmail profile.
std::string profil_adresse(const config::Settings& s, const std::string& zugang) {
  util::http::Anfrage a;
  a.url = gmail_basis() + "/gmail/v1/users/me/profile";
  a.kopfzeilen = {"Authorization: Bearer " + zugang, "Accept: application/json"};
  a.zeitlimit_sekunden = ZEITLIMIT_SEKUNDEN;
  a.max_antwort_bytes = 1 << 20;
  std::string grund;
  try {
    auto r = util::http::senden(a);
    auto j = Json::parse(r.body, nullptr, false);
    // A successful answer without an address returns an empty string; finish rejects it by looking
    // for the @ sign.
    if (r.status < 400) return text_von(j, "emailAddress");
    // The Gmail API puts its error into an object with a message, unlike the token host, where it
    // is a plain string.
    grund = j.is_object() && j.contains("error") && j["error"].is_object() ? text_von(j["error"], "message") : "";
    if (grund.empty()) grund = "HTTP " + std::to_string(r.status);
  } catch (const util::http::HttpFehler& e) {
    grund = e.what();
  }
  throw GoogleFehler(
      formatieren(gettext("fendrel konnte die verbundene Gmail-Adresse nicht lesen: %(grund)s"), {{"grund", grund}}));
}

bool google_konto_da(const config::Settings& s) {
  const auto& k = s.mail.accounts();
  return std::any_of(k.begin(), k.end(), [](const config::MailAccount& a) { return a.auth() == "google"; });
}

// A new grant that failed to complete is withdrawn only when no Google
// account exists: revoking takes back the program's whole grant for that
// Google user, and would end a connection that already works.
void verwerfen(const config::Settings& s, const std::string& refresh) {
  if (refresh.empty() || google_konto_da(s)) return;
  // Only logged, because the caller is already about to report the failure that led here.
  if (!revoke(s, refresh)) log()->warn("Ungenutzte Google-Berechtigung ließ sich nicht widerrufen");
}

bool hat(const std::vector<std::string>& v, std::string_view x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// The three bases can be replaced through the environment: this one serves the browser's sign-in
// page, token_basis the token exchange and revocation, gmail_basis the mail API.
std::string anmeldung_basis() {
  auto b = umgebung("FENDREL_GOOGLE_ANMELDUNG");
  return ohne_schraegstrich(b.empty() ? "https://accounts.google.com" : b);
}
std::string token_basis() {
  auto b = umgebung("FENDREL_GOOGLE_TOKEN");
  return ohne_schraegstrich(b.empty() ? "https://oauth2.googleapis.com" : b);
}
std::string gmail_basis() {
  auto b = umgebung("FENDREL_GOOGLE_GMAIL");
  return ohne_schraegstrich(b.empty() ? "https://gmail.googleapis.com" : b);
}

// Works byte by byte and leaves only letters, digits and - . _ ~ as they are. A space becomes %20,
// not a plus sign, and the UTF-8 bytes of ü become %C3%BC. The unsigned type is needed for isalnum
// and for the table index, which a negative char would break.
std::string url_kodieren(std::string_view s) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// Picks id and secret in order: the environment, then the values built in, then an empty secret,
// which means "not set up". The secret decides: an id from the environment without a secret there
// is ignored when the build has its own, so the id of one client is not paired with the secret of
// another source. A missing id is filled with DEFAULT_CLIENT_ID.
std::pair<std::string, std::string> client_konfiguration(const config::Settings& s) {
  const auto env_id = umgebung("FENDREL_GOOGLE_CLIENT_ID");
  const auto env_geheim = umgebung("FENDREL_GOOGLE_CLIENT_SECRET");
  if (!env_geheim.empty()) return {env_id.empty() ? std::string(DEFAULT_CLIENT_ID) : env_id, env_geheim};
  (void)s;
  const std::string geheim = util::strip(FENDREL_GOOGLE_CLIENT_SECRET);
  if (!geheim.empty()) {
    const std::string id = util::strip(FENDREL_GOOGLE_CLIENT_ID);
    return {id.empty() ? std::string(DEFAULT_CLIENT_ID) : id, geheim};
  }
  return {env_id.empty() ? std::string(DEFAULT_CLIENT_ID) : env_id, ""};
}

bool verfuegbar(const config::Settings& s) {
  const auto [id, geheim] = client_konfiguration(s);
  return !id.empty() && !geheim.empty();
}

// Condenses two fields into one word for display. In production, a refused review, one not
// submitted and an unset value all read "ungeprueft".
std::string Freigabe::zustand() const {
  if (zielgruppe == "test") return "testbetrieb";
  if (zielgruppe == "produktion") {
    if (scope_verifizierung == "abgeschlossen") return "offen";
    if (scope_verifizierung == "eingereicht") return "pruefung";
    return "ungeprueft";
  }
  return "unbekannt";
}

// Reads the release note that belongs to one client id. A missing or broken file, or one written
// for another id, gives the default Freigabe, so a note is never applied to a client it does not
// describe.
Freigabe freigabe_aus(const fs::path& datei, const std::string& client_id) {
  Freigabe f;
  toml::table t;
  try {
    t = toml::parse_file(datei.string());
  } catch (const std::exception&) {
    return f;
  }
  // A missing key or one that is not a string reads as empty.
  auto wert = [&](const char* k) { return util::strip(t[k].value_or(std::string())); };
  if (wert("client_id") != util::strip(client_id)) return f;
  const auto z = wert("zielgruppe");
  // Unknown words are dropped and the default stays, so zustand sees only values it knows from
  // here.
  if (z == "test" || z == "produktion") f.zielgruppe = z;
  const auto v = wert("scope_verifizierung");
  if (v == "abgelehnt" || v == "eingereicht" || v == "abgeschlossen" || v == "nicht_eingereicht")
    f.scope_verifizierung = v;
  f.stand = wert("stand");
  f.nachweis = wert("nachweis");
  return f;
}

// The note is looked for beside the running program, found through /proc. If that link cannot be
// read, the defaults apply.
Freigabe freigabe(const config::Settings& s) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return freigabe_aus(exe.parent_path() / "google_freigabe.toml", client_konfiguration(s).first);
}

// Without id and secret the release state is irrelevant, so "nicht_eingerichtet" takes its place
// and the sentence is filled; otherwise the sentence is empty.
Json status(const config::Settings& s) {
  const bool technisch = verfuegbar(s);
  const auto f = freigabe(s);
  return {{"technisch", technisch},
          {"zustand", technisch ? f.zustand() : "nicht_eingerichtet"},
          {"satz", technisch ? std::string() : nicht_eingerichtet()},
          {"zielgruppe", f.zielgruppe},
          {"scope_verifizierung", f.scope_verifizierung},
          {"stand", f.stand}};
}

// Turns the error code of Google's return into a sentence; a code without its own sentence is
// shown as it came.
std::string ablehnungssatz(const std::string& code) {
  if (code == "access_denied")
    return gettext("Die Google-Anmeldung wurde abgebrochen oder nicht erlaubt. Bitte versuchen Sie es erneut und "
                   "erlauben Sie die gewünschten Zugriffe, wenn Sie Ihr Google-Konto mit fendrel verbinden möchten.");
  if (code == "admin_policy_enforced")
    return gettext("Eine Richtlinie Ihres Google-Kontos (meist vom Administrator Ihrer Firma) verhindert diese "
                   "Verbindung. Ihr Administrator kann fendrel freigeben.");
  if (code == "org_internal")
    return gettext("Dieses Google-Konto gehört zu einer Organisation, die nur eigene Apps zulässt.");
  return formatieren(gettext("Google hat die Anmeldung nicht abgeschlossen (%(code)s)."), {{"code", code}});
}

// Registers a new sign-in and returns it. The address serves only as a hint for Google's page and
// for a later comparison; the account connected in the end is the one Google reports.
Vorgang start(const config::Settings& s, const std::string& adresse, const std::string& redirect_uri, bool versand) {
  if (!verfuegbar(s)) throw GoogleFehler(nicht_eingerichtet());
  const auto email = util::strip(adresse);
  if (email.find('@') == std::string::npos)
    throw GoogleFehler(gettext("Bitte eine vollständige Google-Mailadresse eingeben."));
  Vorgang v;
  // Three separate random values: the number is for asking the status, the state travels through
  // the browser to Google and back, and the verifier is sent only in the token exchange. Its 64
  // bytes encode to at least 86 characters, within the 43 to 128 that PKCE allows.
  v.nummer = util::base64_url(util::random_bytes(16));
  v.state = util::base64_url(util::random_bytes(32));
  v.verifier = util::base64_url(util::random_bytes(64));
  v.email = email;
  v.redirect_uri = redirect_uri;
  v.erstellt = jetzt();
  v.versand = versand;
  std::lock_guard l(sperre());
  // Old operations are cleared whenever the table is used, so no timer is needed.
  aufraeumen();
  vorgaenge()[v.nummer] = v;
  return v;
}

std::string autorisierungs_url(const config::Settings& s, const Vorgang& v) {
  // PKCE wants the base64url of the raw SHA-256 bytes, not of their hex text, so the digits are
  // turned back in pairs: "4f" becomes the byte 79, and 64 digits give 32 bytes.
  std::string hex = util::sha256_hex(v.verifier), roh;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    roh += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  std::string scope(SCOPE_LESEN);
  // The send scope is asked for only when the user wants to send.
  if (v.versand) scope += " " + std::string(SCOPE_SENDEN);
  // Offline access together with the forced consent makes Google issue a refresh token even to a
  // user who agreed before; finish fails without one. Only the challenge goes through the browser,
  // not the verifier.
  return anmeldung_basis() + "/o/oauth2/v2/auth?" +
         formular({{"client_id", client_konfiguration(s).first},
                   {"redirect_uri", v.redirect_uri},
                   {"response_type", "code"},
                   {"scope", scope},
                   {"include_granted_scopes", "true"},
                   {"access_type", "offline"},
                   {"prompt", "consent"},
                   {"login_hint", v.email},
                   {"state", v.state},
                   {"code_challenge", util::base64_url(roh)},
                   {"code_challenge_method", "S256"}});
}

// Gives the page what it may show; state and verifier are left out. "email" is the address Google
// confirmed, empty until then, not the one typed in. An unknown or erased number gives nullopt.
std::optional<Json> vorgang_status(const std::string& nummer) {
  std::lock_guard l(sperre());
  aufraeumen();
  auto it = vorgaenge().find(nummer);
  if (it == vorgaenge().end()) return std::nullopt;
  const auto& v = it->second;
  return Json{{"nummer", v.nummer},   {"ergebnis", v.ergebnis}, {"meldung", v.meldung},
              {"konto", v.konto},     {"email", v.bestaetigt},  {"abweichend", v.abweichend}};
}

// Only an open operation can be cancelled. Once finish has taken it, its result stands;
// conversely, a return from Google after the cancellation is turned away by nehmen.
bool abbrechen(const std::string& nummer) {
  std::lock_guard l(sperre());
  aufraeumen();
  auto it = vorgaenge().find(nummer);
  if (it == vorgaenge().end() || it->second.ergebnis != "offen") return false;
  it->second.ergebnis = "abgebrochen";
  it->second.meldung = gettext("Die Google-Anmeldung wurde abgebrochen.");
  return true;
}

// The sentence is returned even for an unknown or closed operation, so the return page has
// something to show; a result already reached is not overwritten.
std::string ablehnen(const std::string& state, const std::string& code) {
  const auto satz = ablehnungssatz(code);
  std::lock_guard l(sperre());
  aufraeumen();
  if (auto* v = nach_state(state); v && v->ergebnis == "offen") {
    v->ergebnis = "fehler";
    v->meldung = satz;
  }
  return satz;
}

// Completes a sign-in: exchanges the code, checks the scopes, reads the address, stores the token
// and writes the account. Each failure after the operation was taken is both recorded in it and
// thrown.
config::MailAccount finish(const config::Settings& s, const std::string& state, const std::optional<std::string>& code) {
  // Stands before the try block: if the operation is unknown or already taken, the handler below
  // must not write an error into it.
  const Vorgang v = nehmen(state);
  std::string neues_token;
  try {
    if (!code || code->empty()) throw GoogleFehler(gettext("Google hat keinen Anmeldecode geliefert."));
    const auto antwort = token_anfrage(s, "/token",
                                       {{"code", *code},
                                        {"code_verifier", v.verifier},
                                        {"grant_type", "authorization_code"},
                                        {"redirect_uri", v.redirect_uri}});
    neues_token = text_von(antwort, "refresh_token");
    // Nothing to withdraw yet, so this throws directly instead of going through fehlschlag.
    if (neues_token.empty())
      throw GoogleFehler(gettext("Google hat keine dauerhafte Berechtigung geliefert. Bitte neu verbinden."));
    // If Google names no scopes, only reading is assumed, so sending is not switched on without an
    // explicit grant.
    const auto scope_text = text_von(antwort, "scope");
    const auto scopes = scope_text.empty() ? std::vector<std::string>{std::string(SCOPE_LESEN)}
                                           : util::split_whitespace(scope_text);
    // For failures from here on, when a new grant exists: tries to withdraw it, then throws. It
    // does not return.
    auto fehlschlag = [&](const std::string& satz) {
      verwerfen(s, neues_token);
      throw GoogleFehler(satz);
    };
    if (!hat(scopes, SCOPE_LESEN))
      fehlschlag(gettext("Die Leseberechtigung für Gmail wurde nicht erteilt. Bitte neu verbinden und den Haken bei "
                         "Gmail setzen."));
    std::string adresse;
    try {
      adresse = util::strip(profil_adresse(s, text_von(antwort, "access_token")));
    } catch (const GoogleFehler& e) {
      // Passes the error on through fehlschlag, so that the unusable grant is withdrawn as well.
      fehlschlag(e.what());
    }
    if (adresse.find('@') == std::string::npos)
      fehlschlag(gettext("Google hat keine Gmail-Adresse zu diesem Zugriff geliefert."));

    // Connecting the same Google user again updates the existing account under its present name; a
    // new one is named after its address.
    std::string name = adresse;
    for (const auto& a : s.mail.accounts())
      if (a.auth() == "google" && util::casefold(a.user()) == util::casefold(adresse)) name = a.name();
    const bool senden = hat(scopes, SCOPE_SENDEN);
    // The name also leads to the stored secret, so an account of another kind must not be taken
    // over. The check comes before anything is written.
    for (const auto& a : s.mail.accounts())
      if (a.name() == name && a.auth() != "google")
        fehlschlag(formatieren(gettext("Es gibt schon ein E-Mail-Konto mit dem Namen %(name)s. Bitte jenes Konto "
                                       "umbenennen oder entfernen."),
                               {{"name", name}}));

    const auto geheimname = config::imap_secret_name(name, true);
    // Remembered for undoing: on a repeated connection this is the token that worked until now.
    const auto vorher = secrets::get_secret(s.data_dir, geheimname);
    // Stored before the settings, so that they never name a new account whose token is still
    // missing.
    secrets::set_secret(s.data_dir, geheimname, neues_token);
    config::MailAccount ergebnis;
    try {
      config::update_settings(s.data_dir, [&](config::Settings& e) {
        auto m = e.mail;
        auto konten = m.accounts();
        auto it = std::find_if(konten.begin(), konten.end(), [&](const auto& a) { return a.name() == name; });
        // An existing account is copied and changed, which keeps the fields not set below.
        config::MailAccount k = it != konten.end() ? *it : config::MailAccount{};
        const bool neu_angelegt = it == konten.end();
        if (neu_angelegt) k.set_name(name);
        k.set_host(std::string(GMAIL_HOST));
        k.set_port(443);
        k.set_user(adresse);
        k.set_auth("google");
        k.set_empfang(true);
        // The folders chosen for an existing account stay as they are.
        if (neu_angelegt || k.folders().empty()) k.set_folders({"INBOX"});
        k.set_google_versand(senden);
        // A new account sends only if that was both requested and granted. An existing one keeps
        // sending switched on even if this sign-in did not ask for it, while google_versand above
        // follows the scopes just granted.
        k.set_versand(neu_angelegt ? (v.versand && senden) : (k.versand() || (v.versand && senden)));
        if (neu_angelegt)
          konten.push_back(k);
        else
          *it = k;
        m.set_accounts(konten);
        // Becomes the sending account only if none is chosen yet.
        if (k.versand() && k.google_versand() && util::strip(m.versand_konto()).empty()) m.set_versand_konto(name);
        m.set_enabled(true);
        auto regeln = m.rules();
        // Added only when no rule names this account, so connecting again neither doubles the rule
        // nor touches existing ones.
        if (std::none_of(regeln.begin(), regeln.end(), [&](const auto& r) { return r.account() == name; })) {
          config::MailRule r;
          r.set_name(gettext("Alle unterstützten Anhänge"));
          r.set_account(name);
          regeln.push_back(r);
          m.set_rules(regeln);
        }
        e.mail = m;
        // The sending code reads the chosen sender from the email section.
        if (m.versand_konto() == name && k.versand() && k.google_versand()) {
          auto em = e.email;
          em.set_google_konto(name);
          // Emptied so that no SMTP server of an earlier setup remains beside the Google account.
          em.set_smtp_host("");
          em.set_smtp_user("");
          em.set_smtp_from(k.anzeigename().empty() ? adresse : k.anzeigename() + " <" + adresse + ">");
          e.email = em;
        }
        ergebnis = k;
      });
    } catch (...) {
      // Puts the secret store back as it was: the previous token returns, or the new entry goes. A
      // failure here is only logged, so that the rethrow below still carries the original error.
      try {
        if (vorher)
          secrets::set_secret(s.data_dir, geheimname, *vorher);
        else
          secrets::delete_secret(s.data_dir, geheimname);
      } catch (const std::exception& e) {
        log()->warn("Google-Zugang nach Fehler nicht zurückgesetzt: {}", e.what());
      }
      // Comes after the restoring; if a Google account exists, verwerfen leaves the grant alone.
      verwerfen(s, neues_token);
      throw;
    }

    // Compared without regard to case. Another account than the one typed in is accepted, but the
    // user is told.
    const bool abweichend = util::casefold(adresse) != util::casefold(v.email);
    std::string satz =
        abweichend ? formatieren(gettext("Verbunden ist %(adresse)s. Sie hatten %(eingabe)s eingegeben, bei Google "
                                         "aber dieses Konto gewählt."),
                                 {{"adresse", adresse}, {"eingabe", v.email}})
                   : formatieren(gettext("%(adresse)s ist mit fendrel verbunden."), {{"adresse", adresse}});
    if (v.versand && !senden)
      satz += " " + gettext("Den Versand hat Google nicht freigegeben; abgeholt wird trotzdem. Für den Versand erneut "
                            "verbinden und den Haken bei „E-Mails senden“ setzen.");
    // Name, address, result and message change together under the lock, so a status request sees
    // either the running operation or the complete success.
    setzen(v.nummer, [&](Vorgang& o) {
      o.konto = name;
      o.bestaetigt = adresse;
      o.abweichend = abweichend;
      o.ergebnis = "erfolg";
      o.meldung = satz;
    });
    log()->info("Google-Konto verbunden: {}", name);
    return ergebnis;
  } catch (const std::exception& e) {
    const std::string satz = e.what();
    // Recorded for the page that asks by number, then thrown again for the caller that handles the
    // return.
    setzen(v.nummer, [&](Vorgang& o) {
      o.ergebnis = "fehler";
      o.meldung = satz;
    });
    throw;
  }
}

// Asks Google on each call and keeps nothing; GmailClient holds on to its token itself. A grant no
// longer accepted leaves as GoogleZugriffWiderrufen from token_anfrage.
std::string access_token(const config::Settings& s, const std::string& refresh_token) {
  const auto j = token_anfrage(s, "/token", {{"refresh_token", refresh_token}, {"grant_type", "refresh_token"}});
  auto t = text_von(j, "access_token");
  if (t.empty()) throw GoogleFehler(gettext("Google hat keinen Zugriffstoken geliefert."));
  return t;
}

// Needs neither client id nor secret. True means the token no longer works, including the case
// where Google already considers it invalid; a failed connection is logged and gives false instead
// of throwing.
bool revoke(const config::Settings& s, const std::string& token) {
  util::http::Anfrage a;
  a.url = token_basis() + "/revoke";
  a.body = formular({{"token", token}});
  a.kopfzeilen = {"Content-Type: application/x-www-form-urlencoded"};
  a.zeitlimit_sekunden = ZEITLIMIT_SEKUNDEN;
  a.max_antwort_bytes = 1 << 20;
  try {
    auto r = util::http::senden(a);
    if (r.status < 400) return true;
    auto j = Json::parse(r.body, nullptr, false);
    return r.status == 400 && text_von(j, "error") == "invalid_token";
  } catch (const util::http::HttpFehler& e) {
    log()->warn("Google-Widerruf nicht erreichbar: {}", e.what());
    return false;
  }
}

void uhr_setzen(std::function<double()> u) { uhr() = std::move(u); }

// A sign-in still running at this point works on its own copy; its final setzen finds no entry and
// does nothing.
void vorgaenge_leeren() {
  std::lock_guard l(sperre());
  vorgaenge().clear();
}

}  // namespace fendrel::mail::google
