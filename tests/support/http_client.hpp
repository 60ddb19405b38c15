#pragma once
// A small HTTP client for tests of live servers on 127.0.0.1 (libcurl).
// It never decompresses by itself, so tests see the bytes the server sent.
#include <map>
#include <string>
#include <vector>

namespace fendrel::test {

struct HttpAntwort {
  long status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string header(const std::string& name_klein) const;
  bool has_header(const std::string& name_klein) const { return headers.count(name_klein) > 0; }
};

struct HttpAnfrage {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::string quelle;  // source address to connect from, e.g. "127.0.0.2"
  bool zertifikat_egal = false;  // HTTPS without checking the server's certificate
};

// Throws std::runtime_error when the exchange fails.
HttpAntwort http(const HttpAnfrage& anfrage);
HttpAntwort http_get(const std::string& url, std::vector<std::string> headers = {});

// gunzip (for checking compressed answers).
std::string gunzip(const std::string& daten);

}  // namespace fendrel::test
