/*
 * Runs each exchange on a fresh libcurl handle: http() turns the request into options and performs
 * it, while koerper() and kopf() collect the answer piece by piece. A 404 or 500 is returned like
 * every other answer, since an HTTP error status does not count as a failed transfer. gunzip()
 * stands apart; callers apply it to a compressed body themselves.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace fendrel::test {

namespace {

// The body grows into room taken once for its announced length: a large
// answer otherwise grew by doubling, copied and faulted in page by page.
struct Empfang {
  CURL* c = nullptr;
  std::string* body = nullptr;
  bool vorbereitet = false;
};

// The length is asked for at the first piece of the body, when the headers are already in. An
// unknown length (-1) or one above 1 GiB reserves nothing, and the string grows as needed.
// Returning anything but size * n would make libcurl abort the transfer.
size_t koerper(char* p, size_t size, size_t n, void* ziel) {
  auto* e = static_cast<Empfang*>(ziel);
  if (!e->vorbereitet) {
    e->vorbereitet = true;
    curl_off_t laenge = -1;
    if (curl_easy_getinfo(e->c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &laenge) == CURLE_OK && laenge > 0 &&
        laenge <= (curl_off_t{1} << 30))
      e->body->reserve(static_cast<std::size_t>(laenge));
  }
  e->body->append(p, size * n);
  return size * n;
}

// libcurl passes one header line per call. "Content-Type: text/html" is stored as "content-type"
// and "text/html"; the status line and the closing blank line hold no colon and are skipped.
size_t kopf(char* p, size_t size, size_t n, void* ziel) {
  std::string zeile(p, size * n);
  auto doppel = zeile.find(':');
  if (doppel != std::string::npos) {
    std::string name = zeile.substr(0, doppel);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string wert = zeile.substr(doppel + 1);
    while (!wert.empty() && (wert.front() == ' ')) wert.erase(0, 1);
    while (!wert.empty() && (wert.back() == '\r' || wert.back() == '\n' || wert.back() == ' ')) wert.pop_back();
    static_cast<std::multimap<std::string, std::string>*>(ziel)->emplace(name, wert);
  }
  return size * n;
}

}  // namespace

// Gives an empty string for a missing header as well as for an empty one; has_header() tells them
// apart.
std::string HttpAntwort::header(const std::string& name_klein) const {
  auto it = headers.find(name_klein);
  return it == headers.end() ? std::string() : it->second;
}

HttpAntwort http(const HttpAnfrage& a) {
  static std::once_flag einmal;
  std::call_once(einmal, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) throw std::runtime_error("curl_easy_init");
  HttpAntwort antwort;
  curl_slist* liste = nullptr;
  for (const auto& h : a.headers) liste = curl_slist_append(liste, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, a.url.c_str());
  // Ignores proxy settings from the environment, so loopback requests go straight to the server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A bound for a server that hangs, not a measure: large imports take tens
  // of seconds on a machine busy with other tests and builds.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 180L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, a.method.c_str());
  // CUSTOMREQUEST changes just the method word; without NOBODY libcurl would wait for a body that
  // a HEAD answer never has.
  if (a.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (a.method == "POST" || a.method == "PUT" || !a.body.empty()) {
    // libcurl does not copy the body, so it must live until the transfer ends. The explicit size
    // lets it contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, a.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a.body.size()));
  }
  // The "host!" prefix makes libcurl take the rest as an address, not as an interface name.
  if (!a.quelle.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + a.quelle).c_str());
  if (a.zertifikat_egal) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, liste);
  Empfang empfang{c, &antwort.body};
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, koerper);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &empfang);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, kopf);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &antwort.headers);
  auto rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &antwort.status);
  curl_slist_free_all(liste);
  curl_easy_cleanup(c);
  // Thrown after the list and handle are freed, so a failed request leaks neither.
  if (rc != CURLE_OK) throw std::runtime_error(std::string("HTTP-Anfrage gescheitert: ") + curl_easy_strerror(rc));
  return antwort;
}

HttpAntwort http_get(const std::string& url, std::vector<std::string> headers) {
  HttpAnfrage a;
  a.url = url;
  a.headers = std::move(headers);
  return http(a);
}

std::string gunzip(const std::string& daten) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib accept the gzip format alone.
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  char puffer[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(daten.data()));
  z.avail_in = static_cast<uInt>(daten.size());
  int rc = Z_OK;
  // Truncated input ends in an error, not an endless loop: with no bytes left inflate returns
  // Z_BUF_ERROR, which throws below.
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(puffer);
    z.avail_out = sizeof puffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      throw std::runtime_error("gunzip: kein gültiges gzip");
    }
    out.append(puffer, sizeof puffer - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

}  // namespace fendrel::test
