#pragma once
// A hostile IMAP server of our own on a loopback port, over TLS like any
// other: it logs in, opens the folder and finds one message, then answers
// the fetch with `flut` followed by endless bytes, until the client stops
// reading (at most a gigabyte). It serves one connection and counts what it
// got to send. Tests and benchmarks point SSL_CERT_FILE at `zertifikat()`.
#include <openssl/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "support/tempdir.hpp"

namespace fendrel::test {

class FeindlicherImapServer {
 public:
  // Throws std::runtime_error when it cannot listen.
  explicit FeindlicherImapServer(std::string flut);
  ~FeindlicherImapServer();
  FeindlicherImapServer(const FeindlicherImapServer&) = delete;
  FeindlicherImapServer& operator=(const FeindlicherImapServer&) = delete;
  int port() const { return port_; }
  std::filesystem::path zertifikat() const { return dir_.path() / "cert.pem"; }
  // Waits for the connection to end; the bytes of the flood that went out.
  std::uint64_t gesendet();

 private:
  void bedienen();

  TempDir dir_;
  std::string flut_;
  SSL_CTX* ctx_ = nullptr;
  int lauscher_ = -1;
  int port_ = 0;
  std::uint64_t gesendet_ = 0;
  std::thread faden_;
};

}  // namespace fendrel::test
