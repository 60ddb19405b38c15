// The program reaches OpenCV through a bridge of its own (util/bruecke):
// linked directly, OpenCV with TBB, LAPACK, BLAS, gfortran, GLX and X11
// behind it would be loaded and bound at every start, also of `--version`;
// now only the commands and steps that touch an image pay for it. The
// library opened is image processing, which brings the core along; a
// function is looked up in both.
#ifdef FENDREL_OPENCV_BRUECKE

#include "fendrel/util/bruecke.hpp"

FENDREL_BRUECKE(opencv, "OpenCV ließ sich nicht laden, Bilder lassen sich ohne es nicht bearbeiten")

#endif
