/*
 * Provides the request and response helpers and the route table of the web server.
 * Router::dispatch walks the routes in the order they were added, lets passt compare pattern and
 * path segment by segment, stores the captured parameters in the request and calls the handler.
 * Handlers read headers, cookies and parameters through Request and build their answers with the
 * Response factories. Headers set through set_header and add_header pass through kopfwert, which
 * keeps control characters out of them.
 */
#include "fendrel/web/http.hpp"

#include "fendrel/util/antworttext.hpp"

#include <algorithm>
#include <cctype>

namespace fendrel::web {

namespace {

// The cast matters: std::tolower is undefined for negative values, which a plain char holds for
// bytes above 0x7F where char is signed.
char klein(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The sizes are compared first because std::equal reads as many characters from b as a has.
bool gleich_ohne_gross(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return klein(x) == klein(y); });
}

// Strips blanks and tabs only. The result is a view into the caller's text and lives no longer
// than that.
std::string_view trimmen(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The segments of a path between its slashes, one after the other without
// copying: "/a/" has "", "a" and "". Every request walks the route table, so
// matching a route allocates nothing unless it takes a parameter.
class Segmente {
 public:
  explicit Segmente(std::string_view s) : s_(s) {}
  bool uebrig() const { return !ende_; }
  // Where the next segment starts.
  std::size_t stelle() const { return i_; }
  // For "/a/" the start moves from 0 to 1 to 3, giving "", "a" and then the empty rest, which sets
  // ende_. An empty path still has one empty segment. Ask uebrig() first: after the end, a further
  // call would return the last segment again.
  std::string_view naechstes() {
    auto j = s_.find('/', i_);
    if (j == std::string_view::npos) {
      ende_ = true;
      return s_.substr(i_);
    }
    auto t = s_.substr(i_, j - i_);
    i_ = j + 1;
    return t;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  bool ende_ = false;
};

}  // namespace

// Orders names without regard to case. "Content-Type" and "content-type" are neither less than the
// other, so a container using this order treats them as one key.
bool OhneGross::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return klein(x) < klein(y); });
}

// A missing header and an empty one both give ""; has_header tells them apart.
std::string Request::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

bool Request::has_header(std::string_view name) const { return headers.count(std::string(name)) > 0; }

// Looks through each Cookie header and returns the first match; the name is compared with case.
// For sid in a=1; sid="x=y" the second piece is split at its first equals sign and loses its
// quotes, giving x=y.
std::optional<std::string> Request::cookie(std::string_view name) const {
  auto [von, bis] = headers.equal_range("Cookie");
  for (auto it = von; it != bis; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto teil = trimmen(rest.substr(0, semi));
      // Moves on before the piece is examined; otherwise the continue for a piece without an
      // equals sign would loop forever on the same text.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto gl = teil.find('=');
      if (gl == std::string_view::npos) continue;
      if (trimmen(teil.substr(0, gl)) == name) {
        auto wert = trimmen(teil.substr(gl + 1));
        // The length test keeps a single quote character from counting as both the opening and the
        // closing one, which would make size() - 2 wrap around.
        if (wert.size() >= 2 && wert.front() == '"' && wert.back() == '"') wert = wert.substr(1, wert.size() - 2);
        return std::string(wert);
      }
    }
  }
  return std::nullopt;
}

// Unlike header(), this tells a missing parameter (empty optional) from one given without a value
// (empty string).
std::optional<std::string> Request::param(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// A placeholder does not match an empty segment, so after dispatch an empty result means that the
// pattern has no parameter of this name.
std::string Request::path_param(std::string_view name) const {
  auto it = path_params.find(std::string(name));
  return it == path_params.end() ? std::string() : it->second;
}

std::string Response::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

bool Response::has_header(std::string_view name) const { return headers.count(std::string(name)) > 0; }

namespace {
// A header value never carries a line break or another control character:
// a name or text from outside could otherwise end the header and write
// headers or a body of its own. Each such byte becomes a space.
std::string kopfwert(std::string_view wert) {
  // The length stays the same: a carriage return and line feed become two blanks. Tabs and bytes
  // from 0x80 up are kept, so UTF-8 text passes unchanged.
  std::string out(wert);
  for (auto& c : out) {
    // Without the cast, bytes above 0x7F would be negative where char is signed, fall below 0x20
    // and be blanked.
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) c = ' ';
  }
  return out;
}
}  // namespace

// Replaces: entries already stored under the name go first. For a header that may occur several
// times, such as Set-Cookie, use add_header, which keeps the earlier ones.
void Response::set_header(std::string_view name, std::string_view value) {
  headers.erase(std::string(name));
  headers.emplace(kopfwert(name), kopfwert(value));
}

void Response::add_header(std::string_view name, std::string_view value) {
  headers.emplace(kopfwert(name), kopfwert(value));
}

Response Response::json(const util::Json& value, int status) {
  Response r;
  r.status = status;
  r.body = util::antworttext(value);
  r.set_header("Content-Type", "application/json");
  return r;
}

Response Response::html(std::string body, int status) {
  return text(std::move(body), status, "text/html; charset=utf-8");
}

Response Response::text(std::string body, int status, std::string_view content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.set_header("Content-Type", content_type);
  return r;
}

Response Response::redirect(std::string_view location, int status) {
  Response r;
  r.status = status;
  r.set_header("Location", location);
  return r;
}

bool Router::passt(std::string_view pattern, std::string_view path,
                   std::map<std::string, std::string>* params) {
  Segmente muster(pattern);
  Segmente teile(path);
  // Collected locally and handed over only on a full match, so a failed attempt leaves the
  // caller's map as it was.
  std::map<std::string, std::string> gefunden;
  while (muster.uebrig()) {
    auto m = muster.naechstes();
    bool platzhalter = m.size() >= 2 && m.front() == '{' && m.back() == '}';
    if (platzhalter) {
      auto innen = m.substr(1, m.size() - 2);
      auto doppel = innen.find(':');
      // With "/f/{p:path}" the path "/f/x/y" gives p = "x/y". The match ends here, so such a
      // placeholder belongs at the end of a pattern: segments after it are not compared.
      if (doppel != std::string_view::npos && innen.substr(doppel + 1) == "path") {
        // The rest of the path, slashes included.
        if (!teile.uebrig()) return false;
        // Cut from the original path at the start of the next segment, which therefore must not
        // have been fetched yet.
        auto rest = path.substr(teile.stelle());
        if (rest.empty()) return false;
        gefunden[std::string(innen.substr(0, doppel))] = std::string(rest);
        if (params) *params = std::move(gefunden);
        return true;
      }
      if (!teile.uebrig()) return false;
      auto teil = teile.naechstes();
      if (teil.empty()) return false;
      gefunden[std::string(innen)] = std::string(teil);
      continue;
    }
    if (!teile.uebrig() || teile.naechstes() != m) return false;
  }
  // Segments left over mean no match. A closing slash counts as one, so the pattern "/a" does not
  // match "/a/".
  if (teile.uebrig()) return false;
  if (params) *params = std::move(gefunden);
  return true;
}

// The order of adding decides: the first route that fits path and method wins, so a fixed path
// must be added before a placeholder that would also match it.
void Router::add(std::string method, std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler)});
}

// An empty result means that no pattern fits the path. If a pattern fits but its method does not,
// the search goes on, since a later route may accept it; only when none does is the answer 405. A
// HEAD request is served by a GET route.
std::optional<Response> Router::dispatch(Request& req) const {
  std::vector<std::string> andere;
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    if (!passt(route.pattern, req.path, &params)) continue;
    bool methode = route.method == "*" || route.method == req.method ||
                   (req.method == "HEAD" && route.method == "GET");
    if (!methode) {
      // Each method is kept once, so two GET routes fitting the same path do not give "GET, GET"
      // in the Allow header.
      if (std::find(andere.begin(), andere.end(), route.method) == andere.end()) andere.push_back(route.method);
      continue;
    }
    req.path_params = std::move(params);
    return route.handler(req);
  }
  if (andere.empty()) return std::nullopt;
  std::string allow;
  for (const auto& m : andere) allow += (allow.empty() ? "" : ", ") + m;
  auto r = Response::json({{"detail", "Method Not Allowed"}}, 405);
  r.set_header("Allow", allow);
  return r;
}

std::string inhaltstyp_fuer(std::string_view dateiname) {
  static const std::vector<std::pair<std::string_view, std::string_view>> TYPEN = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".webmanifest", "application/manifest+json"}, {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".webp", "image/webp"}, {".avif", "image/avif"},
      {".ico", "image/x-icon"}, {".pdf", "application/pdf"}, {".zip", "application/zip"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".mp4", "video/mp4"}, {".webm", "video/webm"}, {".xml", "application/xml"},
      {".crt", "application/x-x509-ca-cert"},
  };
  // The last dot counts and case does not: "a.tar.ZIP" is looked up as ".ZIP" and gives
  // application/zip. Names without a dot or with an unlisted ending fall through to the general
  // binary type.
  auto punkt = dateiname.rfind('.');
  if (punkt != std::string_view::npos) {
    auto endung = dateiname.substr(punkt);
    for (const auto& [e, t] : TYPEN)
      if (gleich_ohne_gross(e, endung)) return std::string(t);
  }
  return "application/octet-stream";
}

}  // namespace fendrel::web
