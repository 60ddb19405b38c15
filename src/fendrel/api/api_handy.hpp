#pragma once
// The phone page (/api/handy) and the share page (/api/teilen).
#include <filesystem>
#include <string>

#include "fendrel/util/fehler.hpp"

namespace fendrel::api {

// A step of the phone page that cannot be taken yet.
class FreigabeFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

// Switches sharing in the home network. On needs a password and a
// certificate (FreigabeFehler "Dafür fehlt noch …" otherwise); after saving
// it tries to obtain the home certificate and returns the reason when that
// failed ("" when there is nothing to say).
std::string freigabe_schalten(const std::filesystem::path& data_dir, bool an);

}  // namespace fendrel::api
