#pragma once
// The desktop's Secret Service (GNOME Keyring, KWallet's bridge, KeePassXC)
// over libsecret, opened at first use. Entries carry the attributes
// "service" and "username" of the generic secret schema, so the credential
// store shows them as "fendrel" with the credential's name.
#include <memory>

#include "fendrel/core/secrets.hpp"

namespace fendrel::secrets {

// The store of the session; reports itself unavailable (and refuses like the
// null store) when there is no session bus, no libsecret or no service.
std::unique_ptr<Schluesselbund> secret_service();

}  // namespace fendrel::secrets
