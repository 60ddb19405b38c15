#pragma once
// A stand-in of Google's sign-in and the Gmail API on 127.0.0.1, speaking the
// requests and answers the program reads. One base address serves all paths:
//   GET  /o/oauth2/v2/auth      the consent step: answers 302 to the redirect
//                               URI with `state` and `code` (or `error`)
//   POST /token                 grant_type authorization_code (PKCE S256
//                               checked) or refresh_token → {access_token,
//                               expires_in, refresh_token?, scope, token_type};
//                               errors {error, error_description}
//   POST /revoke                token=… → 200, or 400 {error: invalid_token}
//   GET  /gmail/v1/users/me/profile | labels | messages | messages/<id> | history
//   POST /upload/gmail/v1/users/me/messages/send?uploadType=media (message/rfc822)
// Gmail errors are {"error": {"code", "message", "errors": [{"reason"}]}} as
// Google sends them; a bad or missing bearer token gets 401.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fendrel/util/json.hpp"
#include "fendrel/web/http_server.hpp"

namespace fendrel::test {

inline constexpr const char* GMAIL_READONLY = "https://www.googleapis.com/auth/gmail.readonly";
inline constexpr const char* GMAIL_SEND = "https://www.googleapis.com/auth/gmail.send";

struct GmailNachricht {
  std::string id;
  std::string raw;  // the RFC 822 bytes
  std::int64_t internal_date_ms = 0;
  std::vector<std::string> labels{"INBOX"};
  std::int64_t history_id = 0;  // set when added
};

// An answer given instead of the normal one, to requests whose path (below
// the base, e.g. "/gmail/v1/users/me/history") starts with `pfad`.
struct Stoerung {
  std::string pfad;
  int status = 500;
  util::Json body = util::Json::object();
  std::string retry_after;  // header value, empty: none
  int mal = 1;              // how many requests it answers
};

struct GoogleAnfrage {
  std::string method, path;
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> form;  // decoded form body (token, revoke)
};

class FakeGoogle {
 public:
  FakeGoogle();
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  // "http://127.0.0.1:<port>", for every Google address setting.
  std::string basis() const;

  // --- what the consent step does --------------------------------------------
  std::string client_id = "test-client.apps.example";
  std::string client_secret = "test-geheimnis";
  std::string konto = "ich@gmail.example";  // the account chosen in the browser
  bool nur_lesen = false;                   // grant only the read scope
  std::string verweigern;                   // an error code instead of a code
  bool ohne_refresh_token = false;

  // The consent step as a browser would do it: fetch the authorization URL
  // and return the Location it redirects to ("" when it does not redirect).
  std::string zustimmen(const std::string& autorisierungs_url);

  // --- tokens -------------------------------------------------------------------
  // A refresh token granted directly (as if signed in before).
  std::string refresh_token_ausstellen(const std::string& email, bool senden = true);
  bool gueltig(const std::string& refresh_token) const;
  void widerrufen(const std::string& refresh_token);
  // Every access token issued so far stops working (as after their hour).
  void access_tokens_verfallen();

  // --- the mailbox ------------------------------------------------------------------
  // Adds a message (newest last); gives it the next history id and returns its id.
  std::string hinzufuegen(GmailNachricht n);
  void label(const std::string& id, const std::string& name);
  void loeschen(const std::string& id);
  // History ids below this count as expired (404 on history).
  void history_vergessen_bis(std::int64_t id);
  std::int64_t history_id() const;
  std::vector<std::string> gesendet() const;  // raw messages received through send

  void stoeren(Stoerung s);
  std::vector<GoogleAnfrage> anfragen() const;
  // Requests whose path starts with the prefix.
  int zahl(const std::string& pfad_anfang) const;
  void anfragen_leeren();

 private:
  web::Response bearbeiten(web::Request& q);
  web::Response gmail(web::Request& q, const std::string& rest, const std::string& refresh);
  web::Response token(const std::map<std::string, std::string>& f);

  struct Code {
    std::string challenge, redirect_uri, email, scope;
  };
  struct Grant {
    std::string email, scope;
    bool gueltig = true;
  };

  mutable std::mutex m_;
  std::map<std::string, Code> codes_;
  std::map<std::string, Grant> grants_;          // refresh token → grant
  std::map<std::string, std::string> zugaenge_;  // access token → refresh token
  std::vector<GmailNachricht> nachrichten_;
  std::map<std::string, std::string> labels_;  // id → name
  std::int64_t history_ = 1000;
  std::int64_t vergessen_bis_ = 0;
  std::vector<std::string> gesendet_;
  std::deque<Stoerung> stoerungen_;
  std::vector<GoogleAnfrage> anfragen_;
  int zaehler_ = 0;

  std::unique_ptr<web::HttpServer> server_;
  std::thread faden_;
};

}  // namespace fendrel::test
