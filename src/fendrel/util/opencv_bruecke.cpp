// The program reaches OpenCV through a bridge of its own: each function of
// OpenCV's core and image processing is an entry in the program that jumps
// through a slot (scripts/opencv-bruecke writes them), and the first call
// of any opens the libraries and fills its slot. Linked directly, OpenCV
// with TBB, LAPACK, BLAS, gfortran, GLX and X11 behind it would be loaded
// and bound at every start, also of `--version`; now only the commands and
// steps that touch an image pay for it.
#ifdef FENDREL_OPENCV_BRUECKE

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fendrel/util/bibliothek.hpp"

extern "C" {
extern void* fendrel_opencv_plaetze[];
extern const char* const fendrel_opencv_namen[];
extern const char fendrel_opencv_bibliothek[];  // the soname of image processing
void* fendrel_opencv_aufloesen(std::size_t nummer);
}

namespace {

// The bridge stands in for a library the program was linked with: when it
// is missing the program cannot go on, as it could not have started before.
[[noreturn]] void abbruch(const std::string& satz) {
  std::fprintf(stderr, "fendrel: %s\n", satz.c_str());
  std::abort();
}

}  // namespace

extern "C" void* fendrel_opencv_aufloesen(std::size_t nummer) {
  // Image processing brings the core along; a symbol is looked up in both.
  static const fendrel::util::Bibliothek opencv({fendrel_opencv_bibliothek});
  if (!opencv.offen())
    abbruch("OpenCV ließ sich nicht laden, Bilder lassen sich ohne es nicht bearbeiten: " + opencv.fehler());
  void* ziel = opencv.symbol(fendrel_opencv_namen[nummer]);
  if (!ziel) abbruch(std::string(fendrel_opencv_bibliothek) + " fehlt die Funktion " + fendrel_opencv_namen[nummer]);
  __atomic_store_n(&fendrel_opencv_plaetze[nummer], ziel, __ATOMIC_RELEASE);
  return ziel;
}

#endif
