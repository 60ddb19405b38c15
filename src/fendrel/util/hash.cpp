/*
 * Wraps libsodium's hashing, random bytes, base64 and comparison in functions on strings. Digests
 * come out as raw bytes and pass through hex_von() to to_hex(); sha256_file_hex() feeds a file to
 * Sha256 block by block. random_bytes() initialises the library before it draws, and uuid4()
 * builds on it.
 */
#include "fendrel/util/hash.hpp"

#include <sodium.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "fendrel/util/fs.hpp"

namespace fendrel::util {

namespace {

const unsigned char* roh(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string hex_von(const unsigned char* d, std::size_t n) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(d), n));
}

// The random source is opened once; sodium_init is safe to call from any
// thread and again.
void sodium_bereit() {
  if (sodium_init() < 0) throw std::runtime_error("no secure random bytes available");
}

std::string base64_als(std::string_view bytes, int variante) {
  // The length macro counts the terminating NUL: one byte in the padded form needs 5, of which 4
  // remain after the resize.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variante), '\0');
  sodium_bin2base64(out.data(), out.size(), roh(bytes), bytes.size(), variante);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

std::string random_bytes(std::size_t n) {
  sodium_bereit();
  std::string b(n, '\0');
  randombytes_buf(b.data(), n);
  return b;
}

std::string base64(std::string_view bytes) { return base64_als(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::string base64_url(std::string_view bytes) {
  return base64_als(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // Different lengths return at once, so the length is not hidden. Empty input skips
  // sodium_memcmp, as the data pointer of an empty view may be null.
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: a negative char would give a negative index after the shift. 0xAF
  // gives "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

Sha256::Sha256() { crypto_hash_sha256_init(&zustand_); }

void Sha256::update(std::string_view data) { crypto_hash_sha256_update(&zustand_, roh(data), data.size()); }

// Finishes the state and does not start it again, so the next digest needs a new Sha256.
std::string Sha256::hex() {
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&zustand_, md);
  return hex_von(md, sizeof md);
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(md, roh(data), data.size());
  return hex_von(md, sizeof md);
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("cannot read " + path.string());
  Sha256 h;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets failbit, yet its bytes count; gcount() tells
    // how many there are.
    if (in.gcount() > 0) h.update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end sets eofbit and failbit but not badbit, so this singles out real read errors.
  if (in.bad()) throw FileError("cannot read " + path.string());
  return h.hex();
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  crypto_auth_hmacsha256_state zustand;
  // The init call takes the key's length, so keys need not have a fixed size.
  crypto_auth_hmacsha256_init(&zustand, roh(key), key.size());
  crypto_auth_hmacsha256_update(&zustand, roh(data), data.size());
  unsigned char md[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&zustand, md);
  return hex_von(md, sizeof md);
}

std::string uuid4() {
  std::string b = random_bytes(16);
  // Overwrites the upper four bits with version 4, so 0xB7 becomes 0x47. The next line sets the
  // top two bits of byte 8 to the variant 10, so 0xC5 becomes 0x85. The other 122 bits stay
  // random.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string h = to_hex(b);
  // Splits the 32 hex digits into groups of 8, 4, 4, 4 and 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace fendrel::util
