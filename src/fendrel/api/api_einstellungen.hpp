#pragma once
// The settings page: every settings record grouped into sections, read at
// once and saved one section per request. A section knows only its own
// settings paths, so a save never changes another section's values.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::api::einstellungen {

// A refused save: one finished sentence for the user (422).
class AbschnittFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

struct Abschnitt {
  std::string name;
  std::vector<std::string> pfade;  // names of the section records of Settings, in answer order
  // Run after a successful save with the saved settings and the data folder.
  std::function<void(const config::Settings&, const std::filesystem::path&)> danach;
};

// The sections in page order.
std::vector<Abschnitt> abschnitte();

// {section: {path: record, ...}, ...} in table order.
util::Json lesen(const config::Settings& settings);

// Merges the body into one section and saves it under the settings lock.
// A refusal leaves config.toml untouched. Answers {"abschnitt", "werte"} as stored.
util::Json speichern(const std::filesystem::path& data_dir, const std::string& name, const util::Json& body);

}  // namespace fendrel::api::einstellungen
