// The program reaches libzip through a bridge (util/bruecke): linked
// directly, it and the libcrypto it needs were loaded at every start; now
// only the commands that read or write an archive pay for it.
#ifdef FENDREL_ZIP_BRUECKE

#include "fendrel/util/bruecke.hpp"

FENDREL_BRUECKE(zip, "libzip ließ sich nicht laden, ZIP-Archive lassen sich ohne es nicht lesen oder schreiben")

#endif
