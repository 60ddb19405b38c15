#pragma once
// The routes through which files come in from outside the pages: the share
// shortcut (/api/teilen/kurzbefehl, proven by the share key), the local
// hand-over of this computer (/api/lokal/senden, loopback clients carrying
// the application's local token) and the one-time pick-up of a hand-over
// result (/api/geteilt/{marke}). All end in the same intake as an upload.
#include <functional>
#include <string>

namespace fendrel::web {

class App;

// Starts a processing run named after the way of intake. The default hands
// the reason to the run control: a run starts, or the active run looks again.
using Laufstarter = std::function<void(const std::string& data_dir, const std::string& grund)>;
Laufstarter& uebergabe_laufstarter();

// Registers the routes on the application and writes its fresh local token.
void uebergabe_routen(App& app);

inline constexpr std::size_t GETEILT_MAX = 20;

}  // namespace fendrel::web
