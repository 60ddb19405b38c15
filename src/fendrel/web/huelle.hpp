#pragma once
// The page shell: the one HTML page that every page path of the interface
// answers with. The front end reads the path itself and fetches its data
// from /api; the shell only carries the language, the version and the
// translation catalogue of the request's language.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/web/http.hpp"

namespace fendrel::web {

class App;

// The page paths answered with the shell, and the prefixes below which every
// path is (sub-pages of the list and the reports; old bookmarks under /neu).
const std::vector<std::string_view>& seiten();
const std::vector<std::string_view>& unterseiten();
const std::vector<std::string_view>& weitere_huellenpfade();

// The catalogue as JSON text that can stand inside a script element: non-ASCII
// characters kept, every "<" written as \u003c.
std::string katalog_fuer_skript(std::string_view sprache);

// Renders the template neu.html of `vorlagen` (the program's templates folder)
// for the request's language. `gebaut`: the bundle app/fendrel.js exists in
// `statisch`; without it the page says so instead of showing an empty window.
Response huelle(const std::filesystem::path& vorlagen, const std::filesystem::path& statisch);

// Registers the shell on every page path of the application.
void huellen_routen(App& app);

}  // namespace fendrel::web
