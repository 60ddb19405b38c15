/*
 * Runs one side of a password-based key agreement on ristretto255. The constructor turns the
 * password into a scalar, draws a random secret and builds the 32-byte message; abschliessen takes
 * the partner's message, strips the password part and hashes the transcript into the key. Both
 * sides need opposite Seite values and the same two identities in the same order. A wrong password
 * is not reported here: it yields a different key, so a mismatch shows only when the keys are
 * used.
 */
#include "fendrel/federation/spake2.hpp"

#include <sodium.h>

#include <stdexcept>

namespace fendrel::spake2 {

namespace {

void starten() {
  // sodium_init returns 1 when the library already runs, so only a negative value is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium konnte nicht starten");
}

// A fixed point whose discrete logarithm nobody knows: hashed onto the group.
void fester_punkt(const char* etikett, unsigned char punkt[32]) {
  unsigned char h[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(h, reinterpret_cast<const unsigned char*>(etikett), std::char_traits<char>::length(etikett));
  crypto_core_ristretto255_from_hash(punkt, h);
}

// Writes the length as eight little-endian bytes before the data: "abc" becomes 03, seven zero
// bytes, then the text. Thus "ab" + "c" and "a" + "bc" hash differently.
void an(std::string& s, std::string_view teil) {
  const auto n = static_cast<unsigned long long>(teil.size());
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  s.append(teil);
}

std::string_view sicht(const unsigned char* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

Austausch::Austausch(Seite seite, std::string_view passwort, std::string_view identitaet_a,
                     std::string_view identitaet_b)
    : seite_(seite), ida_(identitaet_a), idb_(identitaet_b) {
  starten();
  unsigned char h[crypto_hash_sha512_BYTES];
  std::string eingabe = "fendrel-spake2-passwort";
  an(eingabe, passwort);
  crypto_hash_sha512(h, reinterpret_cast<const unsigned char*>(eingabe.data()), eingabe.size());
  crypto_core_ristretto255_scalar_reduce(w_, h);
  sodium_memzero(h, sizeof h);

  unsigned char maske[32], wm[32], xg[32], punkt[32];
  fester_punkt(seite_ == Seite::a ? "fendrel-spake2-M" : "fendrel-spake2-N", maske);
  do crypto_core_ristretto255_scalar_random(geheim_);
  while (crypto_scalarmult_ristretto255_base(xg, geheim_) != 0);
  if (crypto_scalarmult_ristretto255(wm, w_, maske) != 0) {
    // w = 0 has probability 2^-252; the plain x*G is then the message.
    std::copy(xg, xg + 32, punkt);
  } else {
    crypto_core_ristretto255_add(punkt, xg, wm);
  }
  eigene_.assign(reinterpret_cast<const char*>(punkt), 32);
}

// w_ depends on the password alone, so a leftover copy would allow guesses to be tested against
// it.
Austausch::~Austausch() {
  sodium_memzero(geheim_, sizeof geheim_);
  sodium_memzero(w_, sizeof w_);
}

std::optional<std::string> Austausch::abschliessen(std::string_view fremde) const {
  if (fremde.size() != 32) return std::nullopt;
  const auto* f = reinterpret_cast<const unsigned char*>(fremde.data());
  if (sodium_is_zero(f, 32) || crypto_core_ristretto255_is_valid_point(f) != 1) return std::nullopt;
  unsigned char maske[32], wm[32], basis[32], k[32];
  // The masks are swapped against the constructor: each side removes the one its partner added.
  fester_punkt(seite_ == Seite::a ? "fendrel-spake2-N" : "fendrel-spake2-M", maske);
  if (crypto_scalarmult_ristretto255(wm, w_, maske) == 0) crypto_core_ristretto255_sub(basis, f, wm);
  else std::copy(f, f + 32, basis);
  if (crypto_scalarmult_ristretto255(k, geheim_, basis) != 0) return std::nullopt;
  std::string transkript;
  an(transkript, ida_);
  an(transkript, idb_);
  // X always comes before Y, whichever side computes, or the keys would differ.
  an(transkript, seite_ == Seite::a ? std::string_view(eigene_) : fremde);
  an(transkript, seite_ == Seite::a ? fremde : std::string_view(eigene_));
  an(transkript, sicht(k, 32));
  an(transkript, sicht(w_, 32));
  sodium_memzero(k, sizeof k);
  unsigned char schluessel[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(schluessel, reinterpret_cast<const unsigned char*>(transkript.data()), transkript.size());
  sodium_memzero(transkript.data(), transkript.size());
  return std::string(reinterpret_cast<const char*>(schluessel), sizeof schluessel);
}

}  // namespace fendrel::spake2
