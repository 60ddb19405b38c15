/*
 * Remembers per device and path what was decided about a file offered for import, together with
 * its checksum, size and modification time. Writing and looking up take the device from the same
 * helper, so a decision is found again on the device that made it. The list for display spans all
 * devices and marks which entries belong to this one.
 */
#include "fendrel/importregel.hpp"

#include <sys/stat.h>

#include "fendrel/journal.hpp"

namespace fendrel::importregel {

namespace {
Gemerkt aus(const db::Zeile& z) {
  return Gemerkt{z["sha256"].as_text(), z["groesse"].as_int(), z["mtime"].as_text(), z["entscheidung"].as_text(),
                 z["grund"].as_text()};
}
}  // namespace

// A failure to determine the device is not passed on: the empty string then serves as the key for
// reading and writing alike.
std::string geraet(db::Connection& conn) {
  try {
    return journal::geraet(conn);
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<Gemerkt> gemerkt(db::Connection& conn, const std::string& pfad) {
  auto z = conn.query_one("SELECT * FROM import_entscheidungen WHERE geraet = ? AND pfad = ?", {geraet(conn), pfad});
  if (!z) return std::nullopt;
  return aus(*z);
}

// A database error ends the reading quietly, and the caller gets what was collected so far,
// possibly an empty map. Other exceptions still pass.
std::map<std::string, Gemerkt> alle_uebersprungen(db::Connection& conn) {
  std::map<std::string, Gemerkt> m;
  try {
    for (const auto& z : conn.query(
             "SELECT * FROM import_entscheidungen WHERE geraet = ? AND entscheidung = 'uebersprungen'",
             {geraet(conn)}))
      m.emplace(z["pfad"].as_text(), aus(z));
  } catch (const db::DbFehler&) {
  }
  return m;
}

// Keeps one row per device and path. A repeated decision overwrites checksum, size, modification
// time, decision and reason and renews zeit, which moves the entry up in liste; id and herkunft
// stay from the first insert.
void merke(db::Connection& conn, const std::string& pfad, const std::string& sha256, std::int64_t groesse,
           const std::string& mtime, const std::string& entscheidung, const std::string& grund,
           const std::string& herkunft) {
  auto dev = geraet(conn);
  db::Transaktion t(conn);
  conn.execute(
      "INSERT INTO import_entscheidungen (geraet, herkunft, pfad, sha256, groesse, mtime, entscheidung, grund) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(geraet, pfad) DO UPDATE SET sha256 = excluded.sha256, "
      "groesse = excluded.groesse, mtime = excluded.mtime, entscheidung = excluded.entscheidung, "
      "grund = excluded.grund, zeit = datetime('now')",
      {dev, herkunft, pfad, sha256, groesse, mtime, entscheidung, grund});
  t.commit();
}

std::vector<util::Json> liste(db::Connection& conn, int limit) {
  std::vector<util::Json> out;
  auto dev = geraet(conn);
  for (const auto& z : conn.query(
           "SELECT * FROM import_entscheidungen WHERE entscheidung = 'uebersprungen' ORDER BY zeit DESC, id DESC "
           "LIMIT ?",
           {limit})) {
    util::Json j = util::Json::object();
    auto pfad = z["pfad"].as_text();
    auto pos = pfad.find_last_of('/');
    bool hier = z["geraet"].as_text() == dev;
    struct stat st {};
    j["id"] = z["id"].as_int();
    j["pfad"] = pfad;
    j["name"] = pos == std::string::npos ? pfad : pfad.substr(pos + 1);
    j["herkunft"] = z["herkunft"].as_text();
    j["grund"] = z["grund"].as_text();
    j["zeit"] = z["zeit"].as_text();
    j["groesse"] = z["groesse"].as_int();
    j["hier"] = hier;
    // A path from another device says nothing about this disk, so stat is asked only for own
    // entries that came from a folder.
    j["vorhanden"] = hier && z["herkunft"].as_text() == "ordner" && ::stat(pfad.c_str(), &st) == 0;
    out.push_back(std::move(j));
  }
  return out;
}

std::optional<db::Zeile> eintrag(db::Connection& conn, std::int64_t id) {
  return conn.query_one("SELECT * FROM import_entscheidungen WHERE id = ?", {id});
}

}  // namespace fendrel::importregel
