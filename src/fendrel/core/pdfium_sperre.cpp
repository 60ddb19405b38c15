/*
 * The lock is built on its first use, which C++ makes thread-safe.
 */
#include "fendrel/core/pdfium_sperre.hpp"

namespace fendrel::pdfium_sperre {

std::recursive_mutex& PDFIUM_SPERRE() {
  static std::recursive_mutex sperre;
  return sperre;
}

}  // namespace fendrel::pdfium_sperre
