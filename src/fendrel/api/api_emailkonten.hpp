#pragma once
// The mail accounts of the settings page (`/api/email-konten`).
#include <filesystem>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::api {

// A refusal of an account route: 422 with its sentence.
class KontoFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// The one-time take-over of an older SMTP access, mirrored and saved when it
// ran; the settings as they are afterwards.
config::Settings emailkonten_vorbereiten(const std::filesystem::path& dir);
// The page state: every account with its function states, the chosen send
// account, the Google status and address proposals.
util::Json emailkonten_lesen(db::Connection& conn, const config::Settings& settings);
// Deletes an account's credentials, a Google account's after revoking its
// access at Google; an SMTP credential another sending account shares
// stays. True when Google confirmed the revocation (always for password
// accounts). Both mail pages remove accounts through it.
bool emailkonto_zugaenge_loeschen(const config::Settings& settings, const config::MailAccount& konto);

}  // namespace fendrel::api
