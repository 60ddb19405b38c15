#pragma once
// What the program hands out besides pages and data: the service worker and
// the web app manifest (both rewritten for this version and language), the
// public certificate of the program's own authority, page previews of stored
// originals (rendered once into the preview cache) and the downloads of
// originals and packages, each confined to its folder.
#include <cstdint>
#include <filesystem>
#include <string>

namespace fendrel::web {

class App;

// "<16 hex digits of the SHA-256>_s<page>_<dpi>[_d<rotation>].png"
std::string vorschau_name(const std::string& sha256, int seite, int dpi, int drehung);

// The service worker text of this version: the cache name and the version mark replaced.
std::string service_worker(const std::string& quelltext, const std::string& version);

// Registers the routes; must come before the static mount (/static/sw.js).
void auslieferung_routen(App& app);

}  // namespace fendrel::web
