#pragma once
// The one process-wide lock around every call into the PDF library. The
// library is not thread-safe (previews render on a thread pool), so every
// use, from opening a document to closing it, holds this lock. It is
// re-entrant: a function holding it may call another that takes it. No
// library object (document, page, bitmap) may outlive the locked block;
// only copies (text, bytes, images) leave it.
#include <mutex>

namespace fendrel::pdfium_sperre {

std::recursive_mutex& PDFIUM_SPERRE();

using Halter = std::unique_lock<std::recursive_mutex>;
inline Halter halten() { return Halter(PDFIUM_SPERRE()); }

}  // namespace fendrel::pdfium_sperre
