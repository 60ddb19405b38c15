/*
 * Plays a scripted IMAP session over TLS on a thread of its own to see how much of an endless
 * answer a client will read. The constructor prepares certificate, context and listening socket
 * before the thread starts. The thread alone writes the byte count, so it is read only after
 * joining.
 */
#include "support/feindlicher_imap.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

#include "support/mailserver.hpp"

namespace fendrel::test {

FeindlicherImapServer::FeindlicherImapServer(std::string flut) : flut_(std::move(flut)) {
  mail_zertifikat_schreiben(dir_.path() / "cert.pem", dir_.path() / "key.pem");
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(ctx_, (dir_.path() / "cert.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, (dir_.path() / "key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
    // The destructor does not run when a constructor throws, so the context is released by hand
    // here.
    SSL_CTX_free(ctx_);
    throw std::runtime_error("hostile IMAP server: certificate not usable");
  }
  lauscher_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t laenge = sizeof a;
  if (::bind(lauscher_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lauscher_, 4) != 0) {
    ::close(lauscher_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error("hostile IMAP server: cannot listen");
  }
  ::getsockname(lauscher_, reinterpret_cast<sockaddr*>(&a), &laenge);
  // The zeroed address bound port 0, so the kernel chose a free one and getsockname has just
  // written it back into `a`.
  port_ = ntohs(a.sin_port);
  faden_ = std::thread([this] { bedienen(); });
}

// Shutting down the listener wakes a thread still waiting in accept; a connection already running
// is not cut, so the join waits for it to end.
FeindlicherImapServer::~FeindlicherImapServer() {
  ::shutdown(lauscher_, SHUT_RDWR);
  if (faden_.joinable()) faden_.join();
  ::close(lauscher_);
  SSL_CTX_free(ctx_);
}

std::uint64_t FeindlicherImapServer::gesendet() {
  if (faden_.joinable()) faden_.join();
  return gesendet_;
}

void FeindlicherImapServer::bedienen() {
  const int fd = ::accept(lauscher_, nullptr, nullptr);
  if (fd < 0) return;
  // A client that stalls for 20 seconds makes the read or write fail, so joining the thread cannot
  // hang on it.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  auto schreiben = [&](const std::string& t) { return SSL_write(ssl, t.data(), static_cast<int>(t.size())) > 0; };
  std::string puffer;
  auto zeile = [&]() -> std::optional<std::string> {
    char b[4096];
    for (;;) {
      // One read may carry several lines or part of one: "a1 NOOP\r\na2" yields "a1 NOOP" and
      // keeps "a2" for the next call.
      if (auto e = puffer.find("\r\n"); e != std::string::npos) {
        auto z = puffer.substr(0, e);
        puffer.erase(0, e + 2);
        return z;
      }
      const int n = SSL_read(ssl, b, sizeof b);
      if (n <= 0) return std::nullopt;
      puffer.append(b, static_cast<std::size_t>(n));
    }
  };
  if (SSL_accept(ssl) == 1 && schreiben("* OK feindlich bereit\r\n")) {
    while (auto z = zeile()) {
      const auto tag = z->substr(0, z->find(' '));
      const auto befehl = z->substr(tag.size() + 1);
      if (befehl.rfind("EXAMINE", 0) == 0) {
        schreiben("* 1 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n" + tag + " OK [READ-ONLY] fertig\r\n");
      } else if (befehl.rfind("UID SEARCH", 0) == 0) {
        schreiben("* SEARCH 1\r\n" + tag + " OK fertig\r\n");
      } else if (befehl.rfind("UID FETCH", 0) == 0) {
        // `flut_` itself is not counted; only the filler chunks below are, at most 16384 of 64
        // KiB.
        if (!schreiben(flut_)) break;
        const std::string stueck(64 * 1024, 'x');
        // Until the client stops reading, at most a gigabyte.
        while (gesendet_ < (1ull << 30) && schreiben(stueck)) gesendet_ += stueck.size();
        break;
      } else {
        schreiben(tag + " OK fertig\r\n");
      }
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace fendrel::test
