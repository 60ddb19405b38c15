#pragma once
// The program's own view of an HTTP exchange. Handlers see only Request and
// build a Response; the HTTP library stays inside http_server.cpp.
//
// Routes are a table of (method, pattern, handler), matched in registration
// order: the first route whose pattern matches the path and whose method
// fits answers. Patterns are literal segments, "{name}" for one segment and
// "{name:path}" for the rest of the path (at least one character).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/util/json.hpp"

namespace fendrel::web {

// Header names compare without regard to ASCII case.
struct OhneGross {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Kopfzeilen = std::multimap<std::string, std::string, OhneGross>;

// One part of a multipart/form-data body. A file part of an upload path
// (see hochladen_streamen) is not held in memory: its content lies in the
// temporary file `datei`, which lives as long as the request is handled.
struct Formteil {
  std::string name;
  std::string dateiname;
  std::string inhaltstyp;
  std::string inhalt;             // the content; empty for a streamed file part
  std::filesystem::path datei;    // streamed: the temporary file, else empty
  std::uint64_t groesse = 0;      // streamed: bytes received (the file keeps at most the limit + 1)
  std::string anfang;             // streamed: the first bytes of the content

  bool gestreamt() const { return !datei.empty(); }
  std::uint64_t laenge() const { return gestreamt() ? groesse : inhalt.size(); }
  // The first bytes of the content, up to n.
  std::string_view kopf(std::size_t n) const {
    return std::string_view(gestreamt() ? anfang : inhalt).substr(0, n);
  }
};

struct Request {
  std::string method;   // "GET", "POST", ...
  std::string path;     // decoded path without query
  std::string target;   // path and query as sent
  Kopfzeilen headers;
  std::multimap<std::string, std::string> query;        // decoded query parameters
  std::map<std::string, std::string> path_params;       // filled by the route
  std::multimap<std::string, Formteil> formteile;       // multipart parts
  std::string body;
  std::string remote_addr;
  int remote_port = 0;
  int local_port = 0;   // the port of this server the request came in on
  bool tls = false;

  std::string header(std::string_view name) const;  // first value or ""
  bool has_header(std::string_view name) const;
  std::optional<std::string> cookie(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
  std::string path_param(std::string_view name) const;
};

struct Response {
  int status = 200;
  Kopfzeilen headers;
  std::string body;
  // An answer kept for many requests goes out from these bytes instead of
  // body (which stays empty), so that concurrent requests share one copy.
  std::shared_ptr<const std::string> geteilt;

  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  void set_header(std::string_view name, std::string_view value);  // replaces
  void add_header(std::string_view name, std::string_view value);

  // The JSON text keeps non-ASCII characters as they are (UTF-8).
  static Response json(const util::Json& value, int status = 200);
  static Response html(std::string body, int status = 200);
  static Response text(std::string body, int status = 200,
                       std::string_view content_type = "text/plain; charset=utf-8");
  static Response redirect(std::string_view location, int status = 303);
};

using Handler = std::function<Response(Request&)>;

class Router {
 public:
  // `method` "*" matches every method.
  void add(std::string method, std::string pattern, Handler handler);
  void get(std::string pattern, Handler h) { add("GET", std::move(pattern), std::move(h)); }
  void post(std::string pattern, Handler h) { add("POST", std::move(pattern), std::move(h)); }

  // The first matching route's answer; 405 when only other methods match the
  // path; nullopt when no route matches the path at all.
  std::optional<Response> dispatch(Request& req) const;

  // Whether a pattern matches a path; the captures go to `params`.
  static bool passt(std::string_view pattern, std::string_view path,
                    std::map<std::string, std::string>* params = nullptr);

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Content type for a file name by its ending ("application/octet-stream" when unknown).
std::string inhaltstyp_fuer(std::string_view dateiname);

}  // namespace fendrel::web
