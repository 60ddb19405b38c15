#pragma once
// The HTTP server: the one place that knows the HTTP library. It binds a
// port before serving, turns every request into a web::Request, hands it to
// one handler (the application's request chain) and writes the web::Response
// back. The library never answers on its own except for malformed requests
// and bodies over the size limit (413 with a clear JSON body).
//
// In front of the library one reader thread takes in every request whole
// before a worker thread sees it: heads within a deadline and within limits
// of count and size, bodies only with sound framing (one Content-Length, or
// chunked alone) and never beyond the size limit, so a slow or hostile client
// holds no worker thread and no memory beyond the limit.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/web/http.hpp"

namespace fendrel::web {

class WebFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

// Largest request body accepted (uploads included): 100 MiB.
inline constexpr std::size_t MAX_ANFRAGE_BYTES = 100u * 1024u * 1024u;
// The body of a request to a path without a limit of its own (JSON, small
// forms, a form with files too) that is no streamed upload: at most this
// much, else 413.
inline constexpr std::size_t MAX_KLEINER_KOERPER = 1024u * 1024u;
// The body of a peer route under /verbund/ (pairing, join requests).
inline constexpr std::size_t MAX_PEER_KOERPER = 64u * 1024u;
// Idle keep-alive connections and open requests get this long after a stop.
inline constexpr int GNADENFRIST_SEKUNDEN = 5;
// The request head (request line and header lines): at most this many
// header lines and bytes, else 431.
inline constexpr std::size_t MAX_KOPFZEILEN = 100;
inline constexpr std::size_t MAX_KOPF_BYTES = 64u * 1024u;

// The body limit of one path (without query; a segment in braces, as in
// "/api/profil/{kennung}/logo", stands for any one segment) in place of the
// limit of its family, at most the general one; checked from the request head
// before the body is read and again while it arrives: a larger body is
// refused with 413 and never buffered. Process-wide; route families set theirs when they register.
void koerpergrenze_setzen(const std::string& pfad, std::size_t bytes);

// A multipart/form-data POST to this path (exact, without query) is not
// held in memory: each file part is written to a temporary file while it
// arrives, at most `datei_grenze` + 1 bytes of it (the rest is only counted,
// so the handler can still refuse the file as too large), and the files are
// removed when the request is handled or the client drops. Other fields are
// held in memory, each at most 1 MiB. Process-wide, like the body limits.
void hochladen_streamen(const std::string& pfad, std::size_t datei_grenze);
// Largest body of such an upload request: 1 GiB.
inline constexpr std::uint64_t MAX_HOCHLADEN_BYTES = 1024ull * 1024u * 1024u;

// The front's reading of the bytes one connection sends, without a socket:
// each request taken in whole as the library will read it (the checked head,
// one Content-Length and the body), and the status of the refusal that
// ended the reading (0: none). For the fuzz target and tests.
struct Eingelesen {
  std::vector<std::string> anfragen;
  int abgelehnt = 0;
};
Eingelesen einlesen(std::string_view bytes, std::size_t max_koerper = MAX_ANFRAGE_BYTES);

// The number of connections served at once under a descriptor limit: each
// may hold its socket and an upload's temporary file, and a reserve stays
// for the database, logs, previews and the connections being turned away.
int verbindungen_hoechstens(long descriptor_limit);

class HttpServer {
 public:
  struct Optionen {
    std::size_t max_anfrage_bytes = MAX_ANFRAGE_BYTES;
    // Both set: the server speaks TLS with this certificate chain and key.
    std::optional<std::filesystem::path> tls_zertifikat;
    std::optional<std::filesystem::path> tls_schluessel;
    int arbeiter = 0;  // worker threads; 0 chooses from the number of cores
    // Where streamed uploads are written while they arrive (created when
    // missing); empty: the system's temporary folder.
    std::filesystem::path upload_ordner;
    std::uint64_t max_hochladen_bytes = MAX_HOCHLADEN_BYTES;
    // Asked with the request head (method, path, headers, sender) before an
    // upload is streamed to disk. False reads the body into memory under the
    // general limit instead, so that an unknown sender can make the server
    // hold no more than any other request, and the routes' own checks answer
    // it. Empty: every upload to a streamed path is streamed.
    std::function<bool(const Request& kopf)> darf_streamen;
    // Asked with the head of every request that has a body, before any of
    // the body is read: an answer given here goes out at once, the
    // connection closes and the body is never held (the login gate, so that
    // a sender without a session cannot make the server take in 100 MiB).
    std::function<std::optional<Response>(const Request& kopf)> vorpruefung;
    // A client has this long for its whole request head, and may pause this
    // long between two pieces of the body; then the connection is closed.
    double kopf_frist_sekunden = 10;
    double koerper_pause_sekunden = 30;
    // A whole request, head and body, has at most this long from its first
    // byte, however steadily it trickles in (then 408).
    double anfrage_frist_sekunden = 300;
    // Open connections at most; 0 derives it from the descriptor limit
    // (verbindungen_hoechstens). Beyond it, up to `reserve_verbindungen`
    // more are let in, each closing the slowest connection the server holds
    // (fewest bytes per second since it came, older than a second); a
    // connection in the reserve is served only for a local client or the
    // health route (else 503). Beyond the reserve, and beyond the limit
    // without one, a connection is answered 503 and closed.
    int max_verbindungen = 0;
    int reserve_verbindungen = 32;
    // After its first pause a body must average at least this many bytes a
    // second, else 408 (0: no lowest rate).
    double min_koerper_bytes_je_sekunde = 1024;
  };

  explicit HttpServer(Handler bearbeiter);
  HttpServer(Handler bearbeiter, Optionen optionen);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on host:port (port 0: the system chooses) without
  // serving yet; connections wait in the backlog. Address reuse only for
  // ports in TIME_WAIT, never sharing a port another socket listens on.
  // False when the port cannot be bound.
  bool binden(const std::string& host, int port);
  int port() const { return port_; }
  bool tls() const { return tls_; }

  // Serves on the bound socket until stoppen(); returns then. Throws
  // WebFehler when nothing is bound.
  void bedienen();
  // Stops accepting, lets open requests finish; callable from any thread,
  // also before bedienen() has begun (it then returns at once).
  void stoppen();

 private:
  struct Innen;
  std::unique_ptr<Innen> innen_;
  int port_ = -1;
  bool tls_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> dienend_{false};
  bool bedient_ = false;
};

}  // namespace fendrel::web
