#pragma once
// SPAKE2 over the prime-order group ristretto255 (libsodium): two sides that
// share a short password end with the same 32-byte key, and a listener or a
// side that guesses wrong learns nothing it could test offline.
//
//   w = H(password) as a scalar, M and N fixed points of unknown logarithm
//   side A sends X = x*G + w*M, side B sends Y = y*G + w*N
//   A: K = x*(Y - w*N)      B: K = y*(X - w*M)
//   key = SHA-256 of the two identities, X, Y, K and w, each length-prefixed
#include <optional>
#include <string>
#include <string_view>

namespace fendrel::spake2 {

enum class Seite { a, b };

class Austausch {
 public:
  // Throws std::runtime_error when the crypto library cannot start.
  Austausch(Seite seite, std::string_view passwort, std::string_view identitaet_a, std::string_view identitaet_b);
  ~Austausch();
  Austausch(const Austausch&) = delete;
  Austausch& operator=(const Austausch&) = delete;

  // The own message (32 bytes).
  const std::string& nachricht() const { return eigene_; }
  // The shared key from the other side's message; nothing when that message
  // is not a valid group element or leads to the neutral element.
  std::optional<std::string> abschliessen(std::string_view fremde) const;

 private:
  Seite seite_;
  std::string ida_, idb_;
  unsigned char w_[32];
  unsigned char geheim_[32];
  std::string eigene_;
};

}  // namespace fendrel::spake2
