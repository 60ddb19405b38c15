// The program reaches the HTTP library through a bridge (util/bruecke): the
// library brings OpenSSL's TLS part along and sets OpenSSL up when it is
// loaded, which every command paid for at its start; now only the server
// and the commands that serve do.
#ifdef FENDREL_HTTPLIB_BRUECKE

#include "fendrel/util/bruecke.hpp"

FENDREL_BRUECKE(httplib, "Die HTTP-Bibliothek ließ sich nicht laden, der Server läuft ohne sie nicht")

#endif
