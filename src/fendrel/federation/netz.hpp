#pragma once
// Where the server listens, and this computer's own addresses and names.
// The listening decision stands here and nowhere else: the server listens
// beyond this computer only with sharing on, an access password and a
// readable certificate, whatever config.toml says.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"

namespace fendrel::netz {

namespace fs = std::filesystem;

struct Bindung {
  std::string host = "127.0.0.1";
  bool tls = false;
  std::vector<std::string> hinweise;
  std::optional<int> port;
  std::optional<int> fenster_port;

  bool frei() const { return host != "127.0.0.1"; }
  std::string schema() const { return tls ? "https" : "http"; }
};

// 127.0.0.1 without TLS and without hints.
Bindung nur_hier();

// The listening decision of this process, empty until the start sets it.
// Replaced as a whole, never changed in place.
std::shared_ptr<const Bindung> aktuell();
void aktuell_setzen(std::optional<Bindung> bindung);

Bindung bindung(const config::Settings& settings, const fs::path& data_dir);

// The certificate chain and key the server presents.
std::pair<fs::path, fs::path> tls_paare(const fs::path& data_dir);
// Whether the host certificate file holds a readable certificate and its key exists.
bool zertifikat_lesbar(const fs::path& data_dir);

// The state of the host certificate and of the program's own certificate authority.
struct Zertifikatslage {
  bool vorhanden = false;
  std::string gueltig_bis;  // ISO date (UTC), "" without
  std::vector<std::string> namen;
  bool stelle_vorhanden = false;
  std::string stelle_gueltig_bis;
};

// Creates the host certificate, and the authority when there is none that
// stays valid for more than 730 days; returns the new state.
Zertifikatslage erzeuge(const fs::path& data_dir);
Zertifikatslage lage(const fs::path& data_dir);
// The authority certificate as DER (what phones install); "" when missing or unreadable.
std::string stelle_der(const fs::path& data_dir);
// Base64 of the SHA-256 of the host certificate's public key info; "" on any error.
std::string spki_hash(const fs::path& data_dir);
// Replaces a readable host certificate that has no authority beside it by
// a two-level chain; true when it did.
bool erneuere_ohne_stelle(const fs::path& data_dir);
// Sharing is on, but the running server does not listen beyond this computer
// (or its binding is not known).
bool neustart_noetig(const config::Settings& settings);
// The URLs other devices use: one per home-network name when this
// installation's home certificate is in place, else one per LAN address.
std::vector<std::string> adressen_fuer_anzeige(int port, bool tls, const std::optional<fs::path>& data_dir = std::nullopt);

// The name constraints of a new authority (OpenSSL's configuration form),
// and whether an IPv4 address lies in a range they permit.
std::string namensgrenzen();
bool privat(const std::string& ip);

// This computer's IPv4 addresses in the local network (no loopback), kept for 60 seconds.
std::vector<std::string> eigene_adressen(bool frisch = false);
// The host name up to its first dot and the same with ".local"; empty when unknown.
std::vector<std::string> eigene_namen();

}  // namespace fendrel::netz
