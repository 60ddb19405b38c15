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
#include "fendrel/web/http.hpp"

namespace fendrel::api {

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

Ablage ablegen(db::Connection& conn, const config::Settings& settings, const std::string& name,
               const std::string& inhalt, const std::string& quelle = "hochgeladen");
// The same for a received file part, in memory or streamed to a temporary
// file (its `dateiname` is the file's name).
Ablage ablegen(db::Connection& conn, const config::Settings& settings, const web::Formteil& datei,
               const std::string& quelle = "hochgeladen");

// angenommen, doppelt, abgelehnt, meldung, fehler, and `belege`: for each new
// file its `datei` and document `id`, in upload order, so that the page can
// follow it. The run starter is called once when at least one file was new.
util::Json hochladen_dateien(db::Connection& conn, const config::Settings& settings, const std::vector<web::Formteil>& dateien,
                     const std::function<void()>& lauf_starten, const std::string& quelle = "hochgeladen");

// The named file parts of a form field, taken out of the request; parts
// without a file name are dropped.
std::vector<web::Formteil> dateien_aus(web::Request& req, const std::string& feld = "dateien");

inline constexpr int HANDY_FENSTER_STUNDEN = 2;
// Active documents from the phone of the last two hours: id, datei, status, alter_s.
util::Json handy_eingang(db::Connection& conn);

// Where the uploaded documents of `ids` stand: `belege` with `id`, `datei`
// (the name the document has now, after filing), `status` (PENDING,
// PROCESSED, NEEDS_REVIEW, FAILED) and `grund` (the review reasons or the
// failure, "" otherwise), and `offen`, the number still pending. An id
// without an active document is left out.
util::Json hochladen_stand(db::Connection& conn, const std::vector<std::int64_t>& ids);

// ---- the trash ------------------------------------------------------------------------

inline constexpr std::int64_t ANZEIGE = 200;
inline constexpr std::string_view OHNE_DATEI = "ohne_datei";
inline constexpr std::string_view DATEI_BLEIBT = "datei_bleibt";
inline constexpr std::string_view KOPIE_GELOESCHT = "kopie_geloescht";

// modus and nach_aufnahme of the filing settings.
util::Json ablage_lage(const config::Settings& settings);
// hinweis, modus, nach_aufnahme, anzahl and the newest `anzahl` rows (at least one).
util::Json papierkorb(db::Connection& conn, const config::Settings& settings, std::int64_t anzahl = ANZEIGE);
std::string wiederherstellen(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);
std::string endgueltig(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);
// `alle`: every document in the trash; otherwise the given ids that lie there.
std::string sammel(db::Connection& conn, const config::Settings& settings, const std::vector<std::int64_t>& ids,
                   const std::string& aktion, bool alle);

}  // namespace fendrel::api
