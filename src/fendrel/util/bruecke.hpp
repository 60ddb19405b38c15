#pragma once
// The program's bridges to libraries it needs on some paths only: each
// function of the library is an entry in the program that jumps through a
// slot (scripts/bruecke writes them), and the first call of any opens the
// library and fills its slot. Linked directly, the library and those behind
// it would be loaded and bound at every start, also of `--version`.
#include <cstddef>

#include "fendrel/util/bibliothek.hpp"

namespace fendrel::util {

// Looks up entry `nummer` of a bridge in `b` (opened from `soname`), fills
// its slot and returns the function. A bridge stands in for a library the
// program was linked with: when it or the function is missing the program
// cannot go on, as it could not have started before; it ends with `ohne`
// and the loader's message.
void* bruecke_fuellen(const Bibliothek& b, const char* soname, const char* ohne, void** plaetze,
                      const char* const* namen, std::size_t nummer);

}  // namespace fendrel::util

// Declares the tables of the bridge that `scripts/bruecke NAME …` wrote and
// defines the resolver its entries call at their first use; the library is
// opened once, by the first entry called.
#define FENDREL_BRUECKE(NAME, OHNE)                                                                   \
  extern "C" {                                                                                        \
  extern void* fendrel_##NAME##_plaetze[];                                                            \
  extern const char* const fendrel_##NAME##_namen[];                                                  \
  extern const char fendrel_##NAME##_bibliothek[];                                                    \
  void* fendrel_##NAME##_aufloesen(std::size_t nummer) {                                              \
    static const ::fendrel::util::Bibliothek bibliothek({fendrel_##NAME##_bibliothek});               \
    return ::fendrel::util::bruecke_fuellen(bibliothek, fendrel_##NAME##_bibliothek, OHNE,            \
                                            fendrel_##NAME##_plaetze, fendrel_##NAME##_namen, nummer); \
  }                                                                                                   \
  }
