#pragma once
// Documents that arrive from outside the program's own pages.
//
// The share key lets a phone's or Mac's share shortcut place documents and
// nothing else: whoever reads it out of a shortcut can read, change or
// delete nothing. Only its SHA-256 is stored (teilen.json); the key itself
// exists only in the answer that creates it.
//
// Forwarding (shell/weiterleitung) hands files to the instance running on
// this computer through its local route. That route only serves loopback
// clients, and besides that a local process must prove it is one of ours:
// every started application writes a fresh random token to an owner-only
// file in the data folder, and forwarders send it along. The route's form
// and the sentence made of its answer are here, for both sides.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::teilen {

namespace fs = std::filesystem;

inline constexpr std::string_view KOPF_SCHLUESSEL = "X-Fendrel-Schluessel";
inline constexpr std::string_view KOPF_TOKEN = "X-Fendrel-Lokal";
inline constexpr std::string_view PFAD_KURZBEFEHL = "/api/teilen/kurzbefehl";
inline constexpr std::string_view PFAD_LOKAL = "/api/lokal/senden";
inline constexpr std::string_view FELD = "dateien";
inline constexpr std::string_view SCHLUESSEL_DATEI = "teilen.json";
inline constexpr std::string_view TOKEN_DATEI = "lokal.token";

// --- share key -------------------------------------------------------------------
struct Lage {
  bool vorhanden = false;
  std::string erstellt;  // empty when none
};
Lage lage(const fs::path& data_dir);
// A new key (24 random bytes, URL-safe Base64 without padding); the previous one stops working at once.
std::string neuer_schluessel(const fs::path& data_dir);
void entfernen(const fs::path& data_dir);
// Whether the (trimmed) value is the current key; compared in constant time.
bool gueltig(const fs::path& data_dir, const std::optional<std::string>& wert);

// --- the local token --------------------------------------------------------------
// Writes a fresh token for this application (owner-only) and returns it.
std::string token_erneuern(const fs::path& data_dir);
std::optional<std::string> token_lesen(const fs::path& data_dir);
// Constant-time comparison; an empty expectation never matches.
bool gleich(std::string_view erwartet, std::string_view wert);

// --- the local route's form and answer ----------------------------------------------------
struct Datei {
  std::string name;
  std::string inhalt;
};

// The multipart body with the given boundary (field `dateien`, names with
// double quotes as single quotes and line breaks as blanks).
std::string formular(const std::vector<Datei>& dateien, std::string_view grenze);
// 32 hex digits of a random UUID.
std::string neue_grenze();

// (sentence for the person, whether something arrived).
std::pair<std::string, bool> text(const util::Json& antwort);

}  // namespace fendrel::teilen
