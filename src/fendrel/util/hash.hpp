#pragma once
// SHA-256 and HMAC on libsodium, lowercase hex output; random bytes, base64
// and the comparison of secrets, which must not leak where they differ.
// Nothing here needs OpenSSL, so hashing costs no command its load.
#include <sodium/crypto_hash_sha256.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace fendrel::util {

std::string sha256_hex(std::string_view data);
// Streams the file in blocks; throws FileError when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
std::string to_hex(std::string_view bytes);

// SHA-256 over data that arrives in pieces; hex() ends it.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  void update(const char* data, std::size_t n) { update(std::string_view(data, n)); }
  std::string hex();

 private:
  crypto_hash_sha256_state zustand_;
};

// n bytes from the system's secure random source; throws std::runtime_error without one.
std::string random_bytes(std::size_t n);
// A random version-4 UUID in its canonical lowercase hyphenated form.
std::string uuid4();
// Standard base64 with padding, and the URL-safe form ("-", "_") without padding.
std::string base64(std::string_view bytes);
std::string base64_url(std::string_view bytes);
// Equal contents, compared in time that depends only on the length.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace fendrel::util
