#pragma once
// The consent to processing one's own documents on this computer. Processing
// routes and runs refuse to work without it.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "fendrel/util/fehler.hpp"

namespace fendrel::config {
struct Settings;
}

namespace fendrel::zustimmung {

// Version of the consent text; a consent to an older text no longer counts.
inline constexpr int FASSUNG = 1;

// A refused permission; the message is translated when raised.
class ZustimmungFehlt : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::abgelehnt; }
  ZustimmungFehlt();
};

// The [datenschutz] values of the settings (plus the sample-data mode).
struct Stand {
  std::string zustimmung;  // ISO time of the consent; empty: not given or withdrawn
  int fassung = 0;         // version of the text agreed to
  bool beispieldaten = false;
};

bool erteilt(const Stand& stand, int aktuelle_fassung = FASSUNG);
// Throws ZustimmungFehlt unless the consent to the current version is recorded.
void pruefen(const Stand& stand, int aktuelle_fassung = FASSUNG);
// Whether the consent still holds, read afresh from config.toml: always true
// with sample data; without the file the values in memory decide; a file
// that cannot be read counts as withdrawn.
// With the settings: their [datenschutz] values and their config.toml.
Stand stand_aus(const config::Settings& settings, bool beispieldaten = false);
void pruefen(const config::Settings& settings);
bool noch_erteilt(const config::Settings& settings, bool beispieldaten = false);

bool noch_erteilt(const std::filesystem::path& config_toml, const Stand& im_speicher,
                  int aktuelle_fassung = FASSUNG);

}  // namespace fendrel::zustimmung
