/*
 * Answers OAuth and Gmail requests from maps and vectors in memory, which test code fills and
 * reads through the public methods while a second thread serves HTTP. A request enters at
 * bearbeiten(), is logged, may be answered by a queued Stoerung, and otherwise goes by method and
 * path to the consent step, token() or gmail(). Access tokens point to refresh tokens and these to
 * grants, so one look at the grant decides whether a bearer token still counts. A single mutex,
 * m_, guards the maps, vectors and counters. The public option fields such as konto and nur_lesen
 * are read without being set under it, so set them before sending requests.
 */
#include "support/fake_google.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "fendrel/util/hash.hpp"
#include "support/http_client.hpp"

namespace fendrel::test {

namespace {

using util::Json;

// Undoes form encoding: "a+b%2Fc" becomes "a b/c". A percent sign with fewer than two characters
// behind it is copied as it stands.
std::string prozent_weg(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at & and = before decoding, so an encoded %26 or %3D stays inside its value. A piece
// without = becomes a key with an empty value, empty pieces are skipped, and of duplicate keys the
// last one wins.
std::map<std::string, std::string> formular(std::string_view body) {
  std::map<std::string, std::string> f;
  std::size_t i = 0;
  while (i <= body.size()) {
    auto e = body.find('&', i);
    if (e == std::string_view::npos) e = body.size();
    auto teil = body.substr(i, e - i);
    if (!teil.empty()) {
      auto g = teil.find('=');
      f[prozent_weg(teil.substr(0, g))] = g == std::string_view::npos ? "" : prozent_weg(teil.substr(g + 1));
    }
    // Steps past the separator. After the last piece e equals body.size(), so i ends one beyond it
    // and the loop stops; an empty body takes one round and adds nothing.
    i = e + 1;
  }
  return f;
}

// Turns pairs of hex digits into bytes, "4a6f" into "Jo". A single digit left over at the end is
// dropped.
std::string hex_zu_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

web::Response gmail_fehler(int status, const std::string& text, const std::string& grund = "") {
  Json fehler = {{"code", status}, {"message", text}};
  if (!grund.empty()) fehler["errors"] = Json::array({Json{{"reason", grund}, {"message", text}}});
  return web::Response::json({{"error", fehler}}, status);
}

web::Response oauth_fehler(int status, const std::string& code, const std::string& text) {
  return web::Response::json({{"error", code}, {"error_description", text}}, status);
}

std::string param(const web::Request& q, const std::string& name) { return q.param(name).value_or(""); }

// The counter keeps ids distinct within one FakeGoogle, whatever the random tail is. It is raised
// without a lock here, so callers must hold m_.
std::string neu(const std::string& art, int& zaehler) {
  return art + "-" + std::to_string(++zaehler) + "-" + util::to_hex(util::random_bytes(6));
}

}  // namespace

FakeGoogle::FakeGoogle() {
  labels_ = {{"INBOX", "INBOX"}, {"SENT", "SENT"}};
  // The handler captures this, which is why the object must stay where it is and copying is
  // deleted in the class.
  server_ = std::make_unique<web::HttpServer>([this](web::Request& q) { return bearbeiten(q); });
  // Binding comes before the thread starts, so the listening address is settled when the
  // constructor returns. Port 0 lets the system choose a free one, and basis() asks the server
  // which it was.
  EXPECT_TRUE(server_->binden("127.0.0.1", 0));
  faden_ = std::thread([this] { server_->bedienen(); });
}

FakeGoogle::~FakeGoogle() {
  // The order matters: join() waits for bedienen() to return, so the server has to be told to stop
  // first. The thread must be joined before faden_ is destroyed, or the program would terminate.
  server_->stoppen();
  faden_.join();
}

std::string FakeGoogle::basis() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

std::string FakeGoogle::zustimmen(const std::string& url) {
  auto a = http_get(url);
  // A refusal set through verweigern is a 302 as well and returns its Location with the error; the
  // empty string stands for a request the consent step turned down with 400.
  if (a.status != 302) return "";
  return a.header("location");
}

std::string FakeGoogle::refresh_token_ausstellen(const std::string& email, bool senden) {
  std::lock_guard l(m_);
  auto t = neu("1//refresh", zaehler_);
  // The scope is a space-separated list, as in OAuth; the send check in bearbeiten() looks for
  // GMAIL_SEND inside it. The grant's gueltig keeps its default, true.
  grants_[t] = {email, std::string(GMAIL_READONLY) + (senden ? std::string(" ") + GMAIL_SEND : "")};
  return t;
}

bool FakeGoogle::gueltig(const std::string& t) const {
  std::lock_guard l(m_);
  auto it = grants_.find(t);
  return it != grants_.end() && it->second.gueltig;
}

void FakeGoogle::widerrufen(const std::string& t) {
  std::lock_guard l(m_);
  // The grant stays in the map, marked invalid. Access tokens made from it may remain in
  // zugaenge_, but bearbeiten() checks the grant too and answers them with 401.
  if (auto it = grants_.find(t); it != grants_.end()) it->second.gueltig = false;
}

void FakeGoogle::access_tokens_verfallen() {
  std::lock_guard l(m_);
  // Grants are left alone, so a client can fetch a new access token with the refresh token it
  // holds.
  zugaenge_.clear();
}

std::string FakeGoogle::hinzufuegen(GmailNachricht n) {
  std::lock_guard l(m_);
  if (n.id.empty()) {
    std::ostringstream s;
    // Made from the number of messages held: the first message in an empty mailbox gets
    // 18c0000000000001.
    s << std::hex << (0x18c0000000000000ull + nachrichten_.size() + 1);
    n.id = s.str();
  }
  // history_ starts at 1000, so the first message gets 1001. Any value the caller put into
  // history_id is overwritten.
  n.history_id = ++history_;
  // Without a date of their own, messages lie one minute apart in the order added: the first gets
  // 1760000000000, the second 1760000060000.
  if (n.internal_date_ms == 0) n.internal_date_ms = 1760000000000 + static_cast<std::int64_t>(nachrichten_.size()) * 60000;
  nachrichten_.push_back(n);
  return n.id;
}

void FakeGoogle::label(const std::string& id, const std::string& name) {
  std::lock_guard l(m_);
  labels_[id] = name;
}

void FakeGoogle::loeschen(const std::string& id) {
  std::lock_guard l(m_);
  // Leaves history_ unchanged. The message disappears from lists, from history answers and from
  // fetches by id, since gmail() builds these from nachrichten_.
  std::erase_if(nachrichten_, [&](const GmailNachricht& n) { return n.id == id; });
}

void FakeGoogle::history_vergessen_bis(std::int64_t id) {
  std::lock_guard l(m_);
  vergessen_bis_ = id;
}

std::int64_t FakeGoogle::history_id() const {
  std::lock_guard l(m_);
  return history_;
}

std::vector<std::string> FakeGoogle::gesendet() const {
  std::lock_guard l(m_);
  return gesendet_;
}

void FakeGoogle::stoeren(Stoerung s) {
  std::lock_guard l(m_);
  stoerungen_.push_back(std::move(s));
}

std::vector<GoogleAnfrage> FakeGoogle::anfragen() const {
  std::lock_guard l(m_);
  return anfragen_;
}

int FakeGoogle::zahl(const std::string& anfang) const {
  std::lock_guard l(m_);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test that
  // does not search the rest of the path.
  return static_cast<int>(std::count_if(anfragen_.begin(), anfragen_.end(),
                                        [&](const GoogleAnfrage& a) { return a.path.rfind(anfang, 0) == 0; }));
}

void FakeGoogle::anfragen_leeren() {
  std::lock_guard l(m_);
  anfragen_.clear();
}

web::Response FakeGoogle::bearbeiten(web::Request& q) {
  // Held until the answer is built. token() and gmail() run under this lock and must not call
  // public methods that lock m_ again, because the mutex is not recursive.
  std::unique_lock l(m_);
  GoogleAnfrage a{q.method, q.path, q.query, {}};
  const bool form = q.header("content-type").rfind("application/x-www-form-urlencoded", 0) == 0;
  if (form) a.form = formular(q.body);
  // Logged before anything is checked, so requests that end in an error or a Stoerung show up in
  // anfragen() too.
  anfragen_.push_back(a);
  // The entry queued first wins when several prefixes fit. The answer is built before the count
  // goes down, because erase() invalidates the iterator. With mal = 2 the first hit leaves 1 and
  // the second removes the entry.
  for (auto it = stoerungen_.begin(); it != stoerungen_.end(); ++it) {
    if (q.path.rfind(it->pfad, 0) != 0) continue;
    auto r = web::Response::json(it->body, it->status);
    if (!it->retry_after.empty()) r.set_header("Retry-After", it->retry_after);
    if (--it->mal <= 0) stoerungen_.erase(it);
    return r;
  }

  if (q.method == "GET" && q.path == "/o/oauth2/v2/auth") {
    const auto redirect = param(q, "redirect_uri");
    if (param(q, "client_id") != client_id) return web::Response::text("invalid_client", 400);
    if (param(q, "response_type") != "code" || param(q, "code_challenge_method") != "S256" ||
        param(q, "code_challenge").empty() || redirect.rfind("http://127.0.0.1:", 0) != 0)
      return web::Response::text("invalid_request", 400);
    const auto state = param(q, "state");
    // The state goes back unchanged on success and on refusal alike, so the client can tie the
    // redirect to the sign-in it started.
    std::string ziel = redirect + "?state=" + state;
    if (!verweigern.empty()) return web::Response::redirect(ziel + "&error=" + verweigern, 302);
    std::string scope = param(q, "scope");
    if (nur_lesen) scope = GMAIL_READONLY;
    auto code = neu("4/code", zaehler_);
    // Keeps what token() must compare later, the challenge and the redirect URI, and what the
    // grant will hold, the account and the scope.
    codes_[code] = {param(q, "code_challenge"), redirect, konto, scope};
    std::string kodiert;
    // Codes start with "4/", and the slash is sent as %2F; a client has to decode the parameter
    // before it posts the code to /token.
    for (char c : code) kodiert += c == '/' ? std::string("%2F") : std::string(1, c);
    return web::Response::redirect(ziel + "&code=" + kodiert + "&scope=x", 302);
  }
  if (q.method == "POST" && q.path == "/token") {
    if (!form) return oauth_fehler(400, "invalid_request", "Bad Request");
    return token(a.form);
  }
  if (q.method == "POST" && q.path == "/revoke") {
    // Reads the local copy a. When the field is missing, [] adds an empty entry there, while the
    // logged request stays as it came.
    const auto t = a.form["token"];
    auto it = grants_.find(t);
    if (it == grants_.end() || !it->second.gueltig) return oauth_fehler(400, "invalid_token", "Token expired or revoked");
    it->second.gueltig = false;
    // Access tokens of the revoked grant go at once; those of other grants stay.
    std::erase_if(zugaenge_, [&](const auto& p) { return p.second == t; });
    return web::Response::json(Json::object());
  }
  const std::string auth = q.header("authorization");
  std::string refresh;
  // Cuts the 7 characters of "Bearer " and looks up the refresh token behind the access token. An
  // unknown token leaves refresh empty.
  if (auth.rfind("Bearer ", 0) == 0)
    if (auto it = zugaenge_.find(auth.substr(7)); it != zugaenge_.end()) refresh = it->second;
  // The empty test must come first: grants_[""] would otherwise create a new grant, valid by
  // default.
  if (refresh.empty() || !grants_[refresh].gueltig)
    return gmail_fehler(401, "Request had invalid authentication credentials. Expected OAuth 2 access token.");
  if (q.method == "POST" && q.path == "/upload/gmail/v1/users/me/messages/send") {
    if (param(q, "uploadType") != "media" || q.header("content-type") != "message/rfc822")
      return gmail_fehler(400, "Media type not supported", "badContent");
    // The form of the request is checked before the right to send, so a wrong media type yields
    // 400 even for a read-only grant.
    if (grants_[refresh].scope.find(GMAIL_SEND) == std::string::npos)
      return gmail_fehler(403, "Request had insufficient authentication scopes.", "insufficientPermissions");
    gesendet_.push_back(q.body);
    return web::Response::json({{"id", neu("gesendet", zaehler_)}, {"threadId", "t"}, {"labelIds", {"SENT"}}});
  }
  const std::string vorn = "/gmail/v1/users/me/";
  if (q.method == "GET" && q.path.rfind(vorn, 0) == 0) return gmail(q, q.path.substr(vorn.size()), refresh);
  return gmail_fehler(404, "Not Found");
}

web::Response FakeGoogle::token(const std::map<std::string, std::string>& f) {
  auto wert = [&](const char* k) {
    auto it = f.find(k);
    return it == f.end() ? std::string() : it->second;
  };
  // The client is checked before the grant type, so wrong credentials give 401 whatever else the
  // form holds.
  if (wert("client_id") != client_id || wert("client_secret") != client_secret)
    return oauth_fehler(401, "invalid_client", "Unauthorized");
  const auto art = wert("grant_type");
  if (art == "authorization_code") {
    auto it = codes_.find(wert("code"));
    if (it == codes_.end()) return oauth_fehler(400, "invalid_grant", "Malformed auth code.");
    const auto c = it->second;
    // Copied first, then removed before the checks below: a wrong verifier or redirect URI uses up
    // the code as well.
    codes_.erase(it);  // a code is good once
    // PKCE S256 hashes the verifier and encodes the raw digest as base64url. sha256_hex gives hex
    // text, so it is turned back into bytes first; encoding the hex itself would not match the
    // challenge.
    const auto pruef = util::base64_url(hex_zu_bytes(util::sha256_hex(wert("code_verifier"))));
    if (pruef != c.challenge) return oauth_fehler(400, "invalid_grant", "Invalid code verifier.");
    if (wert("redirect_uri") != c.redirect_uri) return oauth_fehler(400, "redirect_uri_mismatch", "Bad Request");
    auto zugang = neu("ya29.zugang", zaehler_);
    Json j = {{"access_token", zugang}, {"expires_in", 3599}, {"scope", c.scope}, {"token_type", "Bearer"}};
    if (!ohne_refresh_token) {
      auto r = neu("1//refresh", zaehler_);
      grants_[r] = {c.email, c.scope};
      zugaenge_[zugang] = r;
      j["refresh_token"] = r;
    }
    return web::Response::json(j);
  }
  if (art == "refresh_token") {
    auto it = grants_.find(wert("refresh_token"));
    if (it == grants_.end() || !it->second.gueltig)
      return oauth_fehler(400, "invalid_grant", "Token has been expired or revoked.");
    auto zugang = neu("ya29.zugang", zaehler_);
    // The refresh token stays the same and is not repeated in the answer. Access tokens issued
    // earlier remain usable beside the new one.
    zugaenge_[zugang] = it->first;
    return web::Response::json(
        {{"access_token", zugang}, {"expires_in", 3599}, {"scope", it->second.scope}, {"token_type", "Bearer"}});
  }
  return oauth_fehler(400, "unsupported_grant_type", "Invalid grant_type: " + art);
}

web::Response FakeGoogle::gmail(web::Request& q, const std::string& rest, const std::string& refresh) {
  // Cuts one page out of the full list; the page token is simply the index of the next entry. Five
  // entries with maxResults=2 give tokens "2" and "4", and the third page holds the last entry and
  // no token. An empty page leaves the field out altogether.
  auto seite = [&](std::vector<Json> alle, const char* feld) {
    // At least 1, since a page size of 0 would hand out the same page token again and again.
    const std::size_t max = std::max(1, std::stoi(q.param("maxResults").value_or("100")));
    const std::size_t ab = q.param("pageToken") ? std::stoul(*q.param("pageToken")) : 0;
    Json teil = Json::array();
    for (std::size_t i = ab; i < alle.size() && i < ab + max; ++i) teil.push_back(alle[i]);
    Json j = Json::object();
    if (!teil.empty()) j[feld] = teil;
    if (ab + max < alle.size()) j["nextPageToken"] = std::to_string(ab + max);
    return j;
  };
  if (rest == "profile")
    return web::Response::json({{"emailAddress", grants_[refresh].email},
                                {"messagesTotal", nachrichten_.size()},
                                {"threadsTotal", nachrichten_.size()},
                                {"historyId", std::to_string(history_)}});
  if (rest == "labels") {
    Json l = Json::array();
    for (const auto& [id, name] : labels_) l.push_back({{"id", id}, {"name", name}, {"type", "user"}});
    return web::Response::json({{"labels", l}});
  }
  if (rest == "messages") {
    const auto q_text = param(q, "q");
    std::vector<Json> alle;
    // Search by Message-ID, which ignores label and paging. It compares text in the raw message,
    // so the header must be spelled exactly "Message-ID: <...>" to be found.
    if (q_text.rfind("rfc822msgid:", 0) == 0) {
      const auto gesucht = q_text.substr(12);
      for (const auto& n : nachrichten_)
        if (n.raw.find("Message-ID: <" + gesucht + ">") != std::string::npos) alle.push_back({{"id", n.id}});
      Json j = Json::object();
      if (!alle.empty()) j["messages"] = alle;
      j["resultSizeEstimate"] = alle.size();
      return web::Response::json(j);
    }
    const auto label = param(q, "labelIds");
    std::int64_t nach_ms = 0;
    if (q_text.rfind("after:", 0) == 0) {
      int y = 0, m = 0, d = 0;
      std::sscanf(q_text.c_str() + 6, "%d/%d/%d", &y, &m, &d);
      // Midnight UTC of the given day in milliseconds: after:1970/01/02 gives 86400000. tm counts
      // years from 1900 and months from 0. Without an after: term nach_ms stays 0.
      std::tm t{};
      t.tm_year = y - 1900;
      t.tm_mon = m - 1;
      t.tm_mday = d;
      nach_ms = static_cast<std::int64_t>(timegm(&t)) * 1000;
    }
    for (auto it = nachrichten_.rbegin(); it != nachrichten_.rend(); ++it)  // newest first
      if (std::count(it->labels.begin(), it->labels.end(), label) && it->internal_date_ms >= nach_ms)
        alle.push_back({{"id", it->id}, {"threadId", it->id}});
    auto j = seite(alle, "messages");
    // Counts the matches on all pages, not just those on this one.
    j["resultSizeEstimate"] = alle.size();
    return web::Response::json(j);
  }
  if (rest == "history") {
    const auto start = std::stoll(param(q, "startHistoryId"));
    // The id passed to history_vergessen_bis() itself is still accepted; only smaller ones get the
    // 404.
    if (start < vergessen_bis_ || param(q, "historyTypes") != "messageAdded")
      return gmail_fehler(404, "Requested entity was not found.", "notFound");
    const auto label = param(q, "labelId");
    std::vector<Json> eintraege;
    for (const auto& n : nachrichten_) {
      // Strictly greater: a client that starts at 1001 already knows message 1001 and gets those
      // from 1002 on.
      if (n.history_id <= start || !std::count(n.labels.begin(), n.labels.end(), label)) continue;
      Json m = {{"id", n.id}, {"threadId", n.id}, {"labelIds", n.labels}};
      eintraege.push_back({{"id", std::to_string(n.history_id)},
                           {"messages", Json::array({m})},
                           {"messagesAdded", Json::array({Json{{"message", m}}})}});
    }
    auto j = seite(eintraege, "history");
    // The mailbox's newest id, even when no entry fits, so a client can use it as its next
    // startHistoryId.
    j["historyId"] = std::to_string(history_);
    return web::Response::json(j);
  }
  if (rest.rfind("messages/", 0) == 0) {
    const auto id = rest.substr(9);
    for (const auto& n : nachrichten_) {
      if (n.id != id) continue;
      if (param(q, "format") != "raw") return gmail_fehler(400, "format must be raw here", "invalidArgument");
      return web::Response::json({{"id", n.id},
                                  {"threadId", n.id},
                                  {"labelIds", n.labels},
                                  {"historyId", std::to_string(n.history_id)},
                                  {"internalDate", std::to_string(n.internal_date_ms)},
                                  {"sizeEstimate", n.raw.size()},
                                  {"raw", util::base64_url(n.raw)}});
    }
    return gmail_fehler(404, "Requested entity was not found.", "notFound");
  }
  return gmail_fehler(404, "Not Found");
}

}  // namespace fendrel::test
