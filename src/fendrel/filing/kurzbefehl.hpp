#pragma once
// The share shortcut for Apple's Shortcuts application: a workflow that
// asks for the program's address and share key when it is imported, posts
// every shared file to /api/teilen/kurzbefehl with the key header, and shows
// the server's sentences as one notification.
//
// Built as a binary property list with sorted keys, so the same source
// always gives the same bytes. Shortcuts only imports signed files, and
// signing needs macOS's own `shortcuts sign`: on any other system the build
// stops after the unsigned bytes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"

namespace fendrel::kurzbefehl {

class KurzbefehlFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  using Fehler::Fehler;
};

// A property-list value: dictionary (keys sorted), array, text, whole number or truth value.
struct Wert {
  enum class Art { dict, array, text, zahl, wahr } art = Art::text;
  std::map<std::string, Wert> dict;
  std::vector<Wert> array;
  std::string text;
  std::int64_t zahl = 0;
  bool wahr = false;

  static Wert d(std::map<std::string, Wert> m);
  static Wert a(std::vector<Wert> v);
  static Wert t(std::string s);
  static Wert z(std::int64_t n);
  static Wert b(bool v);
};

// The binary property list ("bplist00") of a value.
std::string binaer(const Wert& wurzel);

// The workflow of the share shortcut.
Wert workflow();
// Its unsigned bytes and their SHA-256 (what kurzbefehl.quelle records).
std::string unsigniert();
std::string fingerabdruck();

// Signs into `ziel`; only on a Mac. Elsewhere it stops with
// "Signieren geht nur auf einem Mac (shortcuts sign)."
void bauen(const std::filesystem::path& ziel);

}  // namespace fendrel::kurzbefehl
