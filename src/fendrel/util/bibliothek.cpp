#include "fendrel/util/bibliothek.hpp"

#include <dlfcn.h>

namespace fendrel::util {

Bibliothek::Bibliothek(std::initializer_list<const char*> namen) {
  for (const char* name : namen) {
    // Local: the library's symbols stay out of the global scope, so they
    // never interpose on anything loaded later.
    handle_ = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (handle_) return;
    const char* meldung = ::dlerror();
    if (!fehler_.empty()) fehler_ += "; ";
    fehler_ += meldung ? meldung : name;
  }
}

void* Bibliothek::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace fendrel::util
