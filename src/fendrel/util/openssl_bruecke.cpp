// The program reaches OpenSSL through a bridge (util/bruecke): linked
// directly, libssl and libcrypto were loaded and thousands of their
// functions bound at every start, also of `--version`; now only the
// commands that speak TLS, read a certificate or check a signature pay for
// it.
#ifdef FENDREL_OPENSSL_BRUECKE

#include "fendrel/util/bruecke.hpp"

FENDREL_BRUECKE(openssl, "OpenSSL ließ sich nicht laden, ohne es gibt es keine verschlüsselten Verbindungen")

#endif
