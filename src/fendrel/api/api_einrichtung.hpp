#pragma once
// The set-up wizard: what a new installation is asked first, and its one
// save that writes the first config.toml. The folder picker's routes that
// the wizard needs before any settings exist live beside it.
#include <filesystem>

#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::api::einrichtung {

// One sentence for the user; the kind says 409 (already set up, a refused
// profile or account) or 422 (a refused answer).
class EinrichtungFehler : public Fehler {
 public:
  EinrichtungFehler(const std::string& satz, Fehlerart art = Fehlerart::ungueltig) : Fehler(satz), art_(art) {}
  Fehlerart fehlerart() const noexcept override { return art_; }

 private:
  Fehlerart art_;
};

// The wizard answer: set-up state, folders, languages, prefills and choices.
util::Json lesen(const std::filesystem::path& data_dir);
// The save; only while no config.toml exists. Returns {"eingerichtet": true, "sprache"}.
util::Json speichern(const std::filesystem::path& data_dir, const util::Json& body);

}  // namespace fendrel::api::einrichtung
