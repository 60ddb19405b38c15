#pragma once
// Does the vendor's update feed name a version newer than the running one?
// One plain GET of a JSON file, verified with Ed25519 against the keys of the
// setting `updates.pruefschluessel`, cached in aktualisierung.json.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::aktualisierung {

namespace fs = std::filesystem;

inline constexpr std::string_view DATEI = "aktualisierung.json";
inline constexpr std::chrono::seconds ABSTAND = std::chrono::hours(24);
inline constexpr std::chrono::seconds ABSTAND_HINTERGRUND = std::chrono::minutes(55);

// What the feed says about the newest version, for this platform.
struct Version {
  std::string version;
  std::string veroeffentlicht;  // YYYY-MM-DD
  std::string notizen;
  std::string url;
  std::string sha256;
  bool signiert = false;  // a configured key verified the signature

  // The feed's version number is higher than `laufend`'s (numbers only, never the date).
  bool ist_neuer_als(std::string_view laufend) const;
};

struct Hinweis {
  Version version;
  std::string text() const { return "Version " + version.version + " ist da."; }
};

class SignaturFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::abgelehnt; }
};

// The numbers of a version text: each dot-separated part's leading digits, 0 without any.
std::vector<long long> zahlen(std::string_view version);

// Keys sorted by code point at every level, separators "," and ":", UTF-8 as itself.
std::string kanonisch(const util::Json& objekt);

// Returns when one of the keys verifies the signature over the object's canonical
// form; throws SignaturFehler otherwise (no keys, bad base64, nothing verified).
void pruefe_signatur(const util::Json& ohne_signatur, std::string_view signatur,
                     const std::vector<std::string>& schluessel);

// The feed interpreted: nothing for a non-object, a rejected signature, or a
// missing version or release day.
std::optional<Version> deute(const util::Json& feed, const std::vector<std::string>& schluessel);

// Fetches and interprets the feed; nothing on any failure.
std::optional<Version> hole(const std::string& url, const std::vector<std::string>& schluessel,
                            double zeitlimit_sekunden = 10);

// The newest known version, fetched again when due; nothing when checking is
// off or nothing is known. A failed fetch keeps the cached version.
std::optional<Version> pruefe(const fs::path& data_dir, const config::Settings& settings,
                              std::time_t jetzt = std::time(nullptr), bool erzwingen = false,
                              std::chrono::seconds abstand = ABSTAND);

// The cached version without network access.
std::optional<Version> bekannt(const fs::path& data_dir);
// The time of the last fetch attempt (local ISO text), or nothing.
std::optional<std::string> zuletzt_geprueft(const fs::path& data_dir);

std::optional<Hinweis> hinweis(const fs::path& data_dir, const config::Settings& settings,
                               std::string_view laeuft_version, std::time_t jetzt = std::time(nullptr),
                               bool erzwingen = false, std::chrono::seconds abstand = ABSTAND);

// Package installations exist on Windows only.
bool windows_paket();
std::string update_hinweis();
std::string entfernen_hinweis();

}  // namespace fendrel::aktualisierung
