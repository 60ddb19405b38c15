#pragma once
// Two company sender profiles of different tax status: the firm ("firma",
// the default, standard taxation) and the atelier ("klein", a small
// business), for figures counted per profile.
#include <vector>

#include "fendrel/core/config.hpp"

namespace fendrel::test {

inline void zwei_absenderprofile(config::Settings& settings) {
  std::vector<config::AbsenderProfil> profile(2);
  profile[0].set_kennung("firma");
  profile[0].set_name("Firma");
  profile[0].set_steuerstatus("regelbesteuerung");
  profile[1].set_kennung("klein");
  profile[1].set_name("Atelier");
  profile[1].set_steuerstatus("kleinunternehmer");
  settings.rechnungen.set_profile(profile);
  settings.rechnungen.set_standard("firma");
}

}  // namespace fendrel::test
