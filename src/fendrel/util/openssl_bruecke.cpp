// The program reaches OpenSSL through a bridge (util/bruecke): linked
// directly, libssl and libcrypto were loaded and thousands of their
// functions bound at every start, also of `--version`; now only the
// commands that speak TLS, read a certificate or check a signature pay for
// it.
#include "fendrel/util/openssl_bruecke.hpp"

#ifdef FENDREL_OPENSSL_BRUECKE

#include "fendrel/util/bruecke.hpp"

FENDREL_BRUECKE(openssl, "OpenSSL ließ sich nicht laden, ohne es gibt es keine verschlüsselten Verbindungen")

namespace fendrel::util {

bool openssl_da() {
  // The same library the bridge opens at its first call; opening it again
  // only counts it once more.
  static const Bibliothek bibliothek({fendrel_openssl_bibliothek});
  return bibliothek.offen();
}

}  // namespace fendrel::util

#else

namespace fendrel::util {

bool openssl_da() { return true; }

}  // namespace fendrel::util

#endif
