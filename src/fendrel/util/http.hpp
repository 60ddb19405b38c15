#pragma once
// The one HTTP client (libcurl): time and size limits, a pinned server key in
// place of the certificate chain, multipart bodies. Every outgoing request of
// the program goes through it; a caller states its limits in the request.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"

namespace fendrel::util::http {

// A request that did not get an answer. An answer with any status is no
// failure: the caller reads Antwort::status.
class HttpFehler : public Fehler {
 public:
  enum class Grund { zeitablauf, verbindung, zu_gross, abgebrochen, zertifikat, andere };
  HttpFehler(Grund grund, const std::string& text, std::optional<long long> uhrabstand = std::nullopt)
      : Fehler(text), grund_(grund), uhrabstand_(uhrabstand) {}
  Grund grund() const noexcept { return grund_; }
  // For a certificate refused for its validity period beyond the clock
  // leeway: seconds from this device's now to the start of that period
  // (positive: not valid yet) or from its end (negative: expired).
  std::optional<long long> uhrabstand() const noexcept { return uhrabstand_; }
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }

 private:
  Grund grund_;
  std::optional<long long> uhrabstand_;
};

struct Anfrage {
  std::string url;
  // A body makes the request a POST; without one it is a GET unless `post` is set.
  std::optional<std::string> body;
  bool post = false;
  std::vector<std::string> kopfzeilen;  // "Name: value"
  // Whole exchange, and the connection alone (0: the same as the whole).
  double zeitlimit_sekunden = 30;
  double verbindung_sekunden = 0;
  // Slower than `bytes` a second for `sekunden` seconds ends the request (0: off).
  long mindesttempo_bytes = 0;
  long mindesttempo_sekunden = 0;
  // Largest answer body; larger ones end the request with Grund::zu_gross (0: no limit).
  std::size_t max_antwort_bytes = 0;
  // Allowed schemes, and hosts reached without a proxy from the environment ("*": none uses one).
  std::string protokolle = "http,https";
  std::string ohne_proxy;
  // Redirects are followed only when asked, and only to these schemes.
  int max_umleitungen = 0;
  std::string umleitung_protokolle = "https";
  // A pinned server key ("sha256//<base64>"): exactly this key counts; chain and host name are not checked.
  std::optional<std::string> gepinnter_schluessel;
  // TLS against one pinned certificate authority instead of the system's
  // roots: TLS 1.2 or newer, the host name is not compared (peers are
  // reached by address), the chain must end at `stelle_pem` (or, with
  // `oeffentliche_wurzeln`, at a public root as well), and `blatt_passt`
  // decides on the server's leaf certificate (DER) after the chain. A
  // refusal ends the request with Grund::zertifikat. Needs libcurl on
  // OpenSSL; with any other TLS library the request fails unsent.
  struct Stellenpruefung {
    std::string stelle_pem;
    bool oeffentliche_wurzeln = false;
    std::function<bool(std::string_view leaf_der)> blatt_passt;
    // Certificates not valid yet or expired by at most this many seconds of
    // this device's clock still count: devices whose clocks differ.
    long long uhr_spielraum_sekunden = 0;
  };
  std::optional<Stellenpruefung> gepinnte_stelle;
  // No check of the server's certificate at all: only for calls that carry
  // nothing secret (the first step of a pairing).
  bool ohne_zertifikatspruefung = false;
  // A status of 400 or above ends the request as a failure, before any body is received.
  bool fehlerstatus_scheitert = false;
  // Receives the body piece by piece instead of Antwort::body; false ends the request.
  std::function<bool(std::string_view)> empfaenger;
  // Called once before the first body piece with the status and the announced
  // length (-1 when none); a downloader decides there how to store the body.
  std::function<void(long status, long long laenge)> kopf;
};

// One mail handed to an SMTP server, over the libcurl this module loads.
struct SmtpAuftrag {
  std::string host;
  long port = 587;
  // "ssl": TLS from the first byte; "starttls": STARTTLS required before
  // anything else; "keine": a plain connection.
  std::string verschluesselung = "starttls";
  std::string user, passwort;  // a login only with a user
  std::string von;             // envelope sender; empty with nur_pruefen
  std::vector<std::string> an;
  std::string nachricht;  // the complete RFC 5322 bytes
  long zeitlimit_sekunden = 30;
  // Connect, log in and leave again (a check: no mail is sent).
  bool nur_pruefen = false;
};

class SmtpFehler : public Fehler {
 public:
  enum class Grund { login, kein_starttls, tls, getrennt, netz, andere };
  SmtpFehler(Grund grund, const std::string& text) : Fehler(text), grund_(grund) {}
  Grund grund() const noexcept { return grund_; }
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }

 private:
  Grund grund_;
};

// The certificate is verified against the system's store, which the
// standard SSL_CERT_FILE replaces. Throws SmtpFehler.
void smtp_senden(const SmtpAuftrag& auftrag);

struct Antwort {
  long status = 0;
  std::string body;  // empty when an empfaenger took it
  std::string inhaltsart;  // Content-Type, "" when none was sent
  std::vector<std::pair<std::string, std::string>> kopfzeilen;  // names in lower case
  // The first value of a header (name in lower case), "" when absent.
  std::string kopf(std::string_view name) const {
    for (const auto& [n, w] : kopfzeilen)
      if (n == name) return w;
    return {};
  }
};

// One connection kept open between requests (keep-alive); not for several threads at once.
class Sitzung {
 public:
  Sitzung();
  ~Sitzung();
  Sitzung(const Sitzung&) = delete;
  Sitzung& operator=(const Sitzung&) = delete;
  // Throws HttpFehler when no answer came.
  Antwort senden(const Anfrage& anfrage);

 private:
  void* handle_;
};

// One request on a connection of its own.
Antwort senden(const Anfrage& anfrage);

// A multipart/form-data body: each part "--<grenze>", its Content-Disposition
// with name and file name, its Content-Type, a blank line, the bytes; the
// closing "--<grenze>--". Lines end in CRLF. The file name is taken as given:
// the caller makes it safe for a header. A part marked `feld` is a plain form
// field: no file name, no Content-Type.
struct Teil {
  std::string name;
  std::string dateiname;
  std::string inhalt;
  std::string art = "application/octet-stream";
  bool feld = false;
};
std::string multipart(const std::vector<Teil>& teile, std::string_view grenze);

}  // namespace fendrel::util::http
