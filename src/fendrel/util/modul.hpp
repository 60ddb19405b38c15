#pragma once
// A shared library of our own that the build puts beside the program (the
// reading module, the mail module): the libraries behind it cost nothing at
// the start of a command that never needs them. It is looked for in the
// program's own folder, then in the build tree (test and benchmark programs
// live in folders below it), and opened with its one entry looked up.
#include <filesystem>
#include <memory>
#include <string>

#include "fendrel/util/bibliothek.hpp"

namespace fendrel::util {

struct Modul {
  std::unique_ptr<Bibliothek> bibliothek;  // keep open for the process's life
  void* einstieg = nullptr;                // the entry; nullptr with `fehler` set, or `gesucht` when absent
  std::filesystem::path pfad;              // the file opened
  std::string fehler;                      // a sentence naming the file when it is there but unusable
  std::string gesucht;                     // the paths tried, when none exists
};

Modul modul_oeffnen(const char* datei, const char* einstieg);

// The sentence for a module whose table does not fit the program.
std::string modul_anderer_stand(const std::filesystem::path& pfad);

// A module's table of functions (a struct whose `schnittstelle` states the
// number it was built for), or the sentence why there is none.
template <class Tabelle>
struct Modultabelle {
  std::unique_ptr<Bibliothek> bibliothek;  // open for the process's life
  const Tabelle* tabelle = nullptr;
  std::string fehler;
};

// Opens the module and calls its entry with `argumente`; a missing file
// reads "<art> <datei> fehlt (gesucht: …); <ohne>".
template <class Tabelle, class... Argumente>
Modultabelle<Tabelle> modul_laden(const char* datei, const char* einstieg, int schnittstelle, const char* art,
                                  const char* ohne, Argumente... argumente) {
  Modultabelle<Tabelle> t;
  Modul m = modul_oeffnen(datei, einstieg);
  t.bibliothek = std::move(m.bibliothek);
  if (!m.einstieg) {
    t.fehler = !m.fehler.empty()
                   ? m.fehler
                   : std::string(art) + " " + datei + " fehlt (gesucht: " + m.gesucht + "); " + ohne;
    return t;
  }
  const Tabelle* f = reinterpret_cast<const Tabelle* (*)(Argumente...)>(m.einstieg)(argumente...);
  if (!f || f->schnittstelle != schnittstelle) {
    t.fehler = modul_anderer_stand(m.pfad);
    return t;
  }
  t.tabelle = f;
  return t;
}

}  // namespace fendrel::util
