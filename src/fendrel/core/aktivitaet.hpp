#pragma once
// The activity log for people: logs/aktivitaet.jsonl, one JSON object per
// line {"zeit", "art", "werte"}. It stores kinds and values, never sentences;
// sentences are built when read, in the language current then. It never
// holds amounts. It lies outside the database, so it survives a fresh start.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/util/json.hpp"

struct sqlite3;

namespace fendrel::config {
struct Settings;
}
namespace fendrel::db {
class Connection;
}

namespace fendrel::aktivitaet {

inline constexpr std::size_t BEHALTEN = 1000;
inline constexpr std::size_t KUERZEN_AB = 1200;
inline constexpr std::string_view DATEI = "aktivitaet.jsonl";

struct Art {
  std::string_view art;
  std::string_view stufe;    // ok, info, hinweis, fehler
  std::string_view bereich;  // verarbeitung, dauerbetrieb, ...
};
const std::vector<Art>& ARTEN();
const Art* art_von(std::string_view art);

// Every function takes the logs folder; for a data folder use logs_ordner().
std::filesystem::path logs_ordner(const std::filesystem::path& data_dir);

// Appends one event (an unknown kind is not written); never throws.
void eintragen(const std::filesystem::path& logs_dir, std::string_view art,
               const util::Json& werte = util::Json::object()) noexcept;

// The newest `count` stored events, newest first, as stored.
std::vector<util::Json> roh(const std::filesystem::path& logs_dir, std::size_t count = 200);
// The newest event of one of the kinds among the newest 1,000.
std::optional<util::Json> letzter(const std::filesystem::path& logs_dir,
                                  const std::vector<std::string>& arten);

struct Ereignis {
  std::string zeit, art, stufe, bereich, bereich_text, titel, detail;
  util::Json to_json() const;
};
// For the page: newest first, sentences in the current language; events whose
// values do not fit their kind are left out.
std::vector<Ereignis> lesen(const std::filesystem::path& logs_dir, std::size_t count = 200);

// Text lines for an error report, with the data folder and document file
// names hidden (fehlerbericht::ohne_namen).
std::string fuer_bericht(const std::filesystem::path& logs_dir,
                         const std::filesystem::path& data_dir, std::size_t count = 200);

std::string dauer_text(double sekunden);
std::string bereich_text(std::string_view bereich);
std::string anlass_text(std::string_view anlass);

// The three tiles above the list. `automatik_an` and `minuten` are the
// scheduler settings; `db` is an open connection of the data folder's database.
util::Json stand(const std::filesystem::path& logs_dir, bool automatik_an, int minuten,
                 sqlite3* db);

// The same with the settings as target (their logs folder, data folder and
// scheduler section).
void eintragen(const config::Settings& settings, std::string_view art,
               const util::Json& werte = util::Json::object()) noexcept;
std::vector<util::Json> roh(const config::Settings& settings, std::size_t count = 200);
std::optional<util::Json> letzter(const config::Settings& settings,
                                  const std::vector<std::string>& arten);
std::vector<Ereignis> lesen(const config::Settings& settings, std::size_t count = 200);
std::string fuer_bericht(const config::Settings& settings, std::size_t count = 200);
util::Json stand(const config::Settings& settings, sqlite3* db);
util::Json stand(const config::Settings& settings, db::Connection& conn);

}  // namespace fendrel::aktivitaet
