#pragma once
// A failure of the operating system (an errno value) in the program's own
// words, German like every source text (the catalogue holds each for the
// pages' languages); an unusual one in the system's words, with its number.
#include <string>

namespace fendrel {

std::string systemfehler(int errnum);

}  // namespace fendrel
