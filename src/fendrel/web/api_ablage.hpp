#pragma once
// Taking in files that arrive as bytes (uploads and every share way): each
// original is stored unchanged in the inbox of the store and registered as
// a waiting document; a content already known (also in the trash) is not
// stored twice.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::web {

inline constexpr std::size_t MAX_UPLOAD_BYTES = 41943040;

// A refused hand-over as a whole ("Keine Datei ausgewählt.").
class BelegFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

struct Ablage {
  std::optional<std::int64_t> beleg;
  bool neu = false;
  std::string grund;  // refusal reason, "" when accepted
};

// "pdf", "png", "jpeg", "tiff", "heic" from the first bytes, or "".
std::string inhalt_art(std::string_view kopf);

Ablage ablegen(db::Connection& conn, const config::Settings& settings, const std::string& name,
               const std::string& inhalt, const std::string& quelle = "hochgeladen");

// angenommen, doppelt, abgelehnt, meldung, fehler. The run starter is
// called once when at least one file was new.
util::Json hochladen(db::Connection& conn, const config::Settings& settings,
                     const std::vector<std::pair<std::string, std::string>>& dateien,
                     const std::function<void()>& lauf_starten, const std::string& quelle = "hochgeladen");

}  // namespace fendrel::web
