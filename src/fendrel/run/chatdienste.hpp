#pragma once
// The chat commands' actions that reach beyond the documents' own data: the
// unencrypted document export and the mail intake, through the same
// functions the export and mailbox pages use; the processing run comes from
// the caller, which knows how its process starts runs.
#include <functional>

#include "fendrel/questions/befehle.hpp"

namespace fendrel::chatdienste {

befehle::Dienste standard(std::function<void(const config::Settings&)> verarbeiten);

}  // namespace fendrel::chatdienste
