/*
 * Resolves one bridge entry on its first call: finds the function by number, stores its address in
 * the slot and returns it, or aborts with a message on stderr.
 */
#include "fendrel/util/bruecke.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fendrel::util {

namespace {

[[noreturn]] void abbruch(const std::string& satz) {
  std::fprintf(stderr, "fendrel: %s\n", satz.c_str());
  std::abort();
}

}  // namespace

void* bruecke_fuellen(const Bibliothek& b, const char* soname, const char* ohne, void** plaetze,
                      const char* const* namen, std::size_t nummer) {
  if (!b.offen()) abbruch(std::string(ohne) + ": " + b.fehler());
  void* ziel = b.symbol(namen[nummer]);
  if (!ziel) abbruch(std::string(soname) + " fehlt die Funktion " + namen[nummer]);
  // Atomic because threads may make the first call at once; each stores the same address.
  __atomic_store_n(&plaetze[nummer], ziel, __ATOMIC_RELEASE);
  return ziel;
}

}  // namespace fendrel::util
