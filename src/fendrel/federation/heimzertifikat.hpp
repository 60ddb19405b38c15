#pragma once
// A publicly trusted wildcard certificate for the home network from the
// vendor's web service, "*.<installation id>.<zone>": a LAN address
// 192.168.10.50 is reached as "192-168-10-50.<id>.<zone>". The key is made
// here; only the certificate request leaves the computer. The service's base
// address is the setting connect.dienst.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/config.hpp"

namespace fendrel::heimzertifikat {

namespace fs = std::filesystem;

inline constexpr std::string_view ZONE = "heim.fendrel.example";
inline constexpr std::string_view PFAD = "/api/zertifikat";
inline constexpr int ERNEUERN_AB_TAGEN = 30;
inline constexpr std::string_view KENNUNG_DATEI = "heimname.txt";
inline constexpr std::string_view ZERTIFIKAT_DATEI = "heim.crt";
inline constexpr std::string_view SCHLUESSEL_DATEI = "heim.key";

struct Heimlage {
  bool vorhanden = false;
  std::string gueltig_bis;  // ISO date (UTC)
  long long tage_uebrig = 0;
  std::vector<std::string> namen;
  bool faellig() const { return !vorhanden || tage_uebrig <= ERNEUERN_AB_TAGEN; }
};

struct Ergebnis {
  bool geholt = false;
  std::string grund;
};

// The installation id (16 lower-case hex characters), created when missing or unusable.
std::string kennung(const fs::path& data_dir);
std::string wildcard(const fs::path& data_dir);
std::string name_fuer(std::string_view adresse, const fs::path& data_dir);
// One name per LAN address.
std::vector<std::string> namen(const fs::path& data_dir);
Heimlage lage(const fs::path& data_dir);
// The certificate exists, names exactly this installation's wildcard (the id
// file must already exist: nothing is created here) and has at least
// `mindest_tage` whole days left.
bool passt(const fs::path& data_dir, long long mindest_tage);
// Fetches and stores a certificate now.
Ergebnis hole(const config::Settings& settings, const fs::path& data_dir);
// Fetches only with sharing on and a certificate that is due.
Ergebnis sorge_dafuer(const config::Settings& settings, const fs::path& data_dir);

}  // namespace fendrel::heimzertifikat
