/*
 * Keeps the memory of intake decisions in the table import_entscheidungen and takes a skipped file
 * in when the user asks for it. ingest_folder reads the skips before and during its pass and
 * writes new ones through merke(), while liste() shows them and importieren() turns one into a
 * document. Rows are looked up by the pair of device and path, because a path means something only
 * on the machine where it was seen. importieren() ends by overwriting the decision, which takes
 * the entry out of the list and out of the skips that intake honours.
 */
#include "fendrel/intake/importregel.hpp"

#include <sys/stat.h>

#include "fendrel/core/config.hpp"
#include "fendrel/ocr/dateiart.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/intake/ingest.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel::importregel {

namespace fs = std::filesystem;

namespace {
Gemerkt aus(const db::Zeile& z) {
  return Gemerkt{z["sha256"].as_text(), z["groesse"].as_int(), z["mtime"].as_text(), z["entscheidung"].as_text(),
                 z["grund"].as_text()};
}
}  // namespace

// Catches the failure here, so that a lookup goes on with an empty identifier and does not end in
// an exception at this point.
std::string geraet(db::Connection& conn) {
  try {
    return journal::geraet(conn);
  } catch (const std::exception&) {
    return {};
  }
}

// Returns the row whatever its decision is, "importiert" included, so a caller that wants skips
// must check entscheidung itself, as ingest_folder does.
std::optional<Gemerkt> gemerkt(db::Connection& conn, const std::string& pfad) {
  auto z = conn.query_one("SELECT * FROM import_entscheidungen WHERE geraet = ? AND pfad = ?", {geraet(conn), pfad});
  if (!z) return std::nullopt;
  return aus(*z);
}

// Read in one query, so that a pass need not ask the database for each file. A database error only
// costs the shortcut before hashing, since ingest_folder asks gemerkt() again once it has the
// hash.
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

// The upsert needs a unique key on (geraet, pfad). On a conflict herkunft is left out of the
// update, so a row keeps the origin it was first stored with, while zeit is renewed and moves the
// entry to the top of liste().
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

// datetime('now') has a resolution of one second, so rows written in the same second are put in
// order by id. The limit counts the rows of all devices together.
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
    // The disk is asked only for rows of this device that came from a folder. The path of another
    // device could by chance exist here and name a different file.
    j["vorhanden"] = hier && z["herkunft"].as_text() == "ordner" && ::stat(pfad.c_str(), &st) == 0;
    out.push_back(std::move(j));
  }
  return out;
}

std::optional<db::Zeile> eintrag(db::Connection& conn, std::int64_t id) {
  return conn.query_one("SELECT * FROM import_entscheidungen WHERE id = ?", {id});
}

std::int64_t importieren(db::Connection& conn, const config::Settings& settings, std::int64_t id) {
  auto z = eintrag(conn, id);
  // A successful import changes the decision to "importiert", so a second call with the same id
  // stops here.
  if (!z || (*z)["entscheidung"].as_text() != "uebersprungen") throw ImportFehler("Diesen Eintrag gibt es nicht mehr.");
  if ((*z)["geraet"].as_text() != geraet(conn))
    throw ImportFehler("Diese Datei wurde auf einem anderen Gerät übersprungen. Der Pfad gilt hier nicht.");
  const std::string pfad = (*z)["pfad"].as_text();
  const std::string herkunft = (*z)["herkunft"].as_text();
  struct stat st {};
  // This stat must succeed before anything else uses st, because kennung() below takes size and
  // mtime from it. stat follows symbolic links, so a link to a regular file is accepted and a
  // folder is refused.
  if (pfad.empty() || ::stat(pfad.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw ImportFehler("Die Datei liegt nicht mehr an ihrem Ort.");

  const fs::path datei(pfad);
  const std::string name = datei.filename().string();
  const auto k = quellumfang::kennung(datei, st);
  std::string sha, kopie;
  std::int64_t doc_id = 0;
  try {
    sha = util::sha256_file_hex(datei);
    // With known content nothing is copied or registered. The existing id is returned, and only
    // the decision row changes.
    if (auto doc = db::get_by_hash(conn, sha)) {
      doc_id = (*doc)["id"].as_int();
    } else {
      // Unlike a pass, the layout `unterlagen` copies here: only the
      // database-only mode references a file in place.
      const bool verweisen = filing::nur_datenbank(settings);
      const std::string eingang = filing::eingang(settings, &conn);
      std::string stored;
      if (verweisen) {
        stored = quellumfang::normiert(datei);
      } else {
        stored = store::store_document(settings.data_dir, datei, sha, eingang);
        // Set only when the file was copied. In the database-only mode stored is the path of the
        // original itself, and the cleanup below must not remove that.
        kopie = stored;
      }
      auto a = ocr::dateiart::lies(store::resolve_stored(settings.data_dir, stored), "", name);
      db::Merkmale m;
      m.datei_art = a.art;
      m.aufgenommen = a.aufgenommen;
      m.kamera = a.kamera;
      m.bild_breite = a.breite;
      m.bild_hoehe = a.hoehe;
      m.datum_quelle = a.quelle;
      // The registration and the inbox folder of a referenced file are committed together.
      db::Transaktion t(conn);
      const auto neu = db::register_document(conn, sha, name, stored, pfad, k.groesse, k.mtime,
                                             herkunft.empty() ? "ordner" : herkunft, m);
      if (verweisen)
        conn.execute("UPDATE documents SET ablage_ordner = ?, folder_pinned = 0 WHERE id = ?",
                     {eingang, static_cast<long long>(neu)});
      t.commit();
      // Set only after the commit, because the handler below reads 0 as nothing registered and
      // then deletes the copy.
      doc_id = neu;
      logging_setup::get_logger("importregel")->info("registered doc id={} on request", doc_id);
    }
  } catch (const std::exception& e) {
    // Nothing registered: no store copy stays behind either.
    if (!kopie.empty() && doc_id == 0) {
      // The error_code overload keeps a failed removal from throwing and hiding the cause that is
      // reported next.
      std::error_code ec;
      fs::remove(store::resolve_stored(settings.data_dir, kopie), ec);
    }
    throw ImportFehler(name + ": " + e.what());
  }
  // From here on neither alle_uebersprungen() nor the check after hashing in ingest_folder treats
  // the path as skipped.
  merke(conn, pfad, sha, k.groesse, k.mtime, "importiert", "von_hand", herkunft);
  return doc_id;
}

}  // namespace fendrel::importregel
