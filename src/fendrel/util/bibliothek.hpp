#pragma once
// A shared library opened at its first use instead of at every start.
//
// Libraries that only a few paths need (image codecs, PDF drawing) and that
// pull dozens of others behind them cost the start of every command; they
// are opened here when first asked for and stay open for the process's life.
// Their functions are looked up by name and typed from the library's own
// header: `b.funktion<decltype(&::heif_context_alloc)>("heif_context_alloc")`,
// or a whole table at once:
//
//   #define HEIF_FUNKTIONEN(X) X(heif_context_alloc) X(heif_context_free)
//   FENDREL_BIBLIOTHEK_TABELLE(Heif, HEIF_FUNKTIONEN)
//
// declares `struct Heif` with one typed pointer per function, named like it,
// and `bool Heif::laden(const Bibliothek&)`, true when every one was found.
#include <initializer_list>
#include <string>

namespace fendrel::util {

class Bibliothek {
 public:
  // Opens the first of the names (sonames) that can be opened; when none
  // can, `offen()` is false and `fehler()` holds the loader's message.
  Bibliothek(std::initializer_list<const char*> namen);
  Bibliothek(const Bibliothek&) = delete;
  Bibliothek& operator=(const Bibliothek&) = delete;

  bool offen() const { return handle_ != nullptr; }
  const std::string& fehler() const { return fehler_; }

  // The function's address in the library or one of its own dependencies;
  // nullptr when the library is not open or lacks it.
  void* symbol(const char* name) const;
  template <class F>
  F funktion(const char* name) const {
    return reinterpret_cast<F>(symbol(name));
  }

 private:
  void* handle_ = nullptr;
  std::string fehler_;
};

}  // namespace fendrel::util

#define FENDREL_BIBLIOTHEK_ZEIGER(name) decltype(&::name) name = nullptr;
#define FENDREL_BIBLIOTHEK_LADEN(name)                  \
  name = b.funktion<decltype(&::name)>(#name);          \
  alle = alle && name != nullptr;
#define FENDREL_BIBLIOTHEK_TABELLE(Typ, LISTE)          \
  struct Typ {                                          \
    LISTE(FENDREL_BIBLIOTHEK_ZEIGER)                    \
    bool laden(const ::fendrel::util::Bibliothek& b) {  \
      bool alle = b.offen();                            \
      LISTE(FENDREL_BIBLIOTHEK_LADEN)                   \
      return alle;                                      \
    }                                                   \
  };
