#pragma once
// The guest half of pairing, driven by the device-group page: joining a
// host by address and code, asking a found device to show a code, and
// reading the state of that request.
#include <filesystem>
#include <optional>
#include <string>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::verbund_gast {

// A refusal worded for the person at this device (422).
class KopplungFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// The port other devices reach this one on with TLS: the current listening
// decision's when it speaks TLS, none when it does not, the configured one
// when no decision is known.
std::optional<int> eigener_tls_port(int konfiguriert);

// Pairs as guest; returns "Verbunden mit <name>.". Nothing is stored
// before the host accepted the final step.
std::string beitreten(db::Connection& conn, const std::filesystem::path& data_dir, const std::string& adresse,
                      const std::string& code, std::optional<int> eigener_port);

struct Anfrage {
  std::string sitzung, name, kennung;
};
Anfrage anfragen(const std::filesystem::path& data_dir, const std::string& kennung);
std::string anfrage_lage(const std::string& kennung, const std::string& sitzung);

}  // namespace fendrel::verbund_gast
