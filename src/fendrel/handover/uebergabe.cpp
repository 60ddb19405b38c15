/*
 * Freezes a period's documents as a package folder and checks such a folder later. vorbereiten
 * settles which documents go in and under which path; erstellen runs it first, copies the files
 * into a working folder, compares their checksums, adds manifest and checksum list, renames the
 * folder into place and then writes the database rows. pruefen starts from the stored path and
 * reads the checksum list back, so the path form and line format that erstellen writes have to
 * stay readable for it. Packages and months sent by mail are kept in separate tables and joined
 * when listed.
 */
#include "fendrel/handover/uebergabe.hpp"

#include <map>
#include <set>

#include "fendrel/filing/ablage_ansichten.hpp"
#include "fendrel/filing/belegname.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/handover/export.hpp"
#include "fendrel/handover/monatspaket.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/zeit.hpp"

#include <cstdio>
#include <ctime>

namespace fendrel::uebergabe {

namespace {

using util::Json;
namespace fs = std::filesystem;

}  // namespace

Json Vorschau::to_json() const {
  Json j = Json::object();
  j["periode"] = periode;
  j["dokumente"] = dokumente;
  j["nicht_dabei"] = nicht_dabei;
  j["fehlend"] = fehlend;
  return j;
}

// Joins two sources by document id: the view rows tell whether a document is assigned, the monthly
// selection tells which file goes under which name. A selected document without a row, or with
// another assignment state, moves to nicht_dabei with that as its reason.
Vorschau vorbereiten(db::Connection& conn, const config::Settings& settings, const std::string& periode) {
  if (!ablage_ansichten::ist_periode(periode))
    throw UebergabeFehler("Keine Periode im Format JJJJ-MM: '" + periode + "'");
  Vorschau v;
  v.periode = periode;
  std::map<std::int64_t, ablage_ansichten::Zeile> rows;
  for (auto& z : ablage_ansichten::zeilen(conn, settings)) rows.emplace(z.id, std::move(z));
  // The monthly package's selection: the same documents, folders and names.
  auto sammlung = monatspaket::sammle(conn, settings, periode);
  v.fehlend = std::move(sammlung.fehlend);
  for (const auto& p : sammlung.posten) {
    auto it = rows.find(p.id);
    if (it == rows.end() || it->second.zuordnung != "zugeordnet") {
      v.nicht_dabei.push_back(
          Json{{"id", p.id}, {"datei", p.name}, {"grund", it == rows.end() ? std::string("fehlt") : it->second.zuordnung}});
      continue;
    }
    auto d = conn.query_one("SELECT COALESCE(stored_path, ''), sha256, processed_at FROM documents WHERE id = ?", {p.id});
    if (!d) continue;
    std::error_code ec;
    Json e = Json::object();
    e["id"] = p.id;
    e["original"] = (*d)[0].as_text();
    e["quelle"] = p.quelle.string();
    e["paket_pfad"] = p.ordner + "/" + p.name;
    e["sha256"] = (*d)[1].as_text();
    // This overload does not throw. A size that cannot be read comes back as the largest unsigned
    // value and ends up as -1 after the cast.
    e["groesse"] = static_cast<std::int64_t>(fs::file_size(p.quelle, ec));
    e["stand"] = (*d)[2].is_null() ? Json(nullptr) : Json((*d)[2].as_text());
    v.dokumente.push_back(std::move(e));
  }
  // The selection's own exclusions are appended after the ones found above, so nicht_dabei carries
  // both kinds.
  for (const auto& a : sammlung.ausgeschlossen)
    v.nicht_dabei.push_back(Json{{"id", a.id}, {"datei", a.datei}, {"grund", a.grund}});
  return v;
}

// Builds two blocks that are not merged by date. A month mailed several times gives one entry with
// its latest time; it has no package, so kennung, pfad and dokumente are null and art tells the
// kinds apart. A package's pfad is handed out as stored and may be relative to the data folder.
Json liste(db::Connection& conn) {
  Json out = Json::array();
  for (const auto& z : conn.query(
           "SELECT u.kennung, u.periode, u.erstellt_am, u.paket_pfad, "
           "(SELECT COUNT(*) FROM uebergabe_dokumente d WHERE d.uebergabe_id = u.id) "
           "FROM uebergaben u ORDER BY u.erstellt_am DESC, u.id DESC"))
    out.push_back(Json{{"kennung", z[0].as_text()},
                       {"periode", z[1].as_text()},
                       {"erstellt_am", z[2].as_text()},
                       {"pfad", z[3].as_text()},
                       {"dokumente", z[4].as_int()},
                       {"art", "paket"}});
  for (const auto& z :
       conn.query("SELECT month, MAX(handed_off_at) FROM email_log GROUP BY month ORDER BY month DESC"))
    out.push_back(Json{{"kennung", nullptr},
                       {"periode", z[0].as_text()},
                       {"erstellt_am", z[1].as_text()},
                       {"pfad", nullptr},
                       {"dokumente", nullptr},
                       {"art", "mail_monat"}});
  return out;
}

std::optional<Json> letzte_uebergabe(db::Connection& conn, const std::string& monat) {
  // The first ten characters of the time are the date, such as 2024-03-05 out of 2024-03-05
  // 14:20:00. Between entries with the same time the higher id wins.
  auto z = conn.query_one(
      "SELECT substr(handed_off_at, 1, 10), recipient FROM email_log WHERE month = ? "
      "ORDER BY handed_off_at DESC, id DESC LIMIT 1",
      {monat});
  if (!z) return std::nullopt;
  return Json{{"monat", monat}, {"am", (*z)[0].as_text()}, {"an", (*z)[1].is_null() ? "" : (*z)[1].as_text()}};
}

namespace {

auto log() { return logging_setup::get_logger("handover.uebergabe"); }

// Where a package lives: inside the store's finance folder when the store
// follows the standard scheme with the layout "unterlagen", else in the data
// folder. Relative to the data folder with "/" when it lies inside.
fs::path paket_ordner(const config::Settings& settings, db::Connection& conn, const std::string& periode,
                      const std::string& kennung) {
  if (filing::ist_standard(settings) && filing::ist_unterlagen(settings, &conn))
    return filing::store_root(settings) / fs::u8path(filing::uebergabe_ordner(periode, kennung));
  // Period 2024-03 with kennung U0007 gives uebergaben/2024/2024-03_U0007. Cutting out the year
  // relies on the period format, which vorbereiten has checked before erstellen asks for the
  // folder.
  return settings.data_dir / "uebergaben" / periode.substr(0, 4) / (periode + "_" + kennung);
}

// Compares path parts without touching the disk. An empty result or a leading ".." means the
// folder lies outside the data folder, and the path is then kept as it is. pruefen resolves a
// relative path against data_dir, so both ends must change together.
std::string gespeichert(const config::Settings& settings, const fs::path& ordner) {
  auto rel = ordner.lexically_relative(settings.data_dir);
  if (!rel.empty() && *rel.begin() != "..") return rel.generic_string();
  return ordner.generic_string();
}

// Counts on from the highest row id, not the number of rows: highest id 7 gives U0008 despite gaps
// below it, an empty table gives U0001. Four digits are a minimum, so 12345 becomes U12345.
// Nothing is reserved here; the row is inserted at the end of erstellen.
std::string naechste_kennung(db::Connection& conn) {
  auto n = conn.scalar("SELECT COALESCE(MAX(id), 0) + 1 FROM uebergaben").as_int();
  char b[32];
  std::snprintf(b, sizeof b, "U%04lld", static_cast<long long>(n));
  return b;
}

// Copies keeping the modification time; the copy's SHA-256.
std::string kopieren(const fs::path& quelle, const fs::path& ziel) {
  // The hash is taken from the written copy, so the caller's comparison covers a source changed
  // since intake as well as a damaged copy. File system errors throw.
  fs::create_directories(ziel.parent_path());
  fs::copy_file(quelle, ziel, fs::copy_options::overwrite_existing);
  fs::last_write_time(ziel, fs::last_write_time(quelle));
  return store::file_sha256(ziel);
}

}  // namespace

// Files come first, the database second. No transaction spans both, so each stage has its own
// catch that removes the folder it left behind and passes the error on.
Json erstellen(db::Connection& conn, const config::Settings& settings, const std::string& periode,
               const std::optional<std::string>& notiz) {
  auto v = vorbereiten(conn, settings, periode);
  if (v.dokumente.empty()) throw UebergabeFehler("Für " + periode + " ist nichts zu übergeben.");
  const auto kennung = naechste_kennung(conn);
  const auto ziel = paket_ordner(settings, conn, periode, kennung);
  std::error_code ec;
  if (fs::exists(ziel, ec)) throw UebergabeFehler("Das Paket gibt es schon: " + ziel.string());
  fs::create_directories(ziel.parent_path());
  // Built under a hidden name beside the target: a half-built package never
  // carries the final name.
  const auto arbeit = ziel.parent_path() / ("." + ziel.filename().string() + ".entsteht");
  // Clears what an interrupted run may have left under the same working name; stray files would
  // otherwise be renamed into the new package.
  fs::remove_all(arbeit, ec);
  Json eintraege = Json::array();
  std::string manifest_sha;
  try {
    fs::create_directories(arbeit);
    std::string summen;
    for (auto& d : v.dokumente) {
      const auto paket_pfad = d["paket_pfad"].get<std::string>();
      const auto sha = kopieren(fs::path(d["quelle"].get<std::string>()), arbeit / fs::u8path(paket_pfad));
      // One mismatch aborts the whole package, because the manifest would otherwise list content
      // that differs from the recorded document.
      if (sha != d["sha256"].get<std::string>())
        throw UebergabeFehler("Inhalt weicht vom aufgenommenen Dokument ab: " + d["original"].get<std::string>());
      eintraege.push_back(Json{{"document_id", d["id"]},
                               {"original", d["original"]},
                               {"paket_pfad", paket_pfad},
                               {"sha256", sha},
                               {"groesse", d["groesse"]},
                               {"stand", d["stand"]}});
      // Checksum, two blanks, path, line feed: the form sha256sum uses and the one pruefen splits
      // again.
      summen += sha + "  " + paket_pfad + "\n";
    }
    Json manifest = Json::object();
    manifest["kennung"] = kennung;
    manifest["periode"] = periode;
    manifest["erstellt_am"] = util::lokale_zeit_iso();
    manifest["hinweis"] =
        "Festgehaltener Versandstand. Die Originale liegen unverändert in der Ablage; dieses Paket ist eine Kopie "
        "zum Versand.";
    // A missing note becomes an empty string in the manifest but NULL in the database row.
    manifest["notiz"] = notiz.value_or("");
    manifest["dokumente"] = eintraege;
    manifest["nicht_dabei"] = v.nicht_dabei;
    const std::string text = manifest.dump(2, ' ', false) + "\n";
    util::write_atomic(arbeit / MANIFEST, text);
    // Hashed from the same string that was written. The value goes into the row and into the
    // checksum list, so pruefen covers the manifest like a document. The list cannot hold its own
    // checksum.
    manifest_sha = util::sha256_hex(text);
    summen += manifest_sha + "  " + MANIFEST + "\n";
    util::write_atomic(arbeit / PRUEFSUMMEN, summen);
    // Both names share a parent folder, so this moves a directory entry and copies no data.
    fs::rename(arbeit, ziel);
  } catch (...) {
    fs::remove_all(arbeit, ec);
    throw;
  }
  const auto pfad = gespeichert(settings, ziel);
  try {
    db::Transaktion t(conn);
    conn.execute("INSERT INTO uebergaben (kennung, periode, paket_pfad, manifest_sha256, notiz) VALUES (?, ?, ?, ?, ?)",
                 {db::Wert(kennung), db::Wert(periode), db::Wert(pfad), db::Wert(manifest_sha),
                  notiz ? db::Wert(*notiz) : db::Wert(nullptr)});
    // The document rows refer to the numeric id, which is read back through the kennung just
    // inserted.
    const auto uid = conn.scalar("SELECT id FROM uebergaben WHERE kennung = ?", {db::Wert(kennung)}).as_int();
    for (const auto& e : eintraege)
      conn.execute(
          "INSERT INTO uebergabe_dokumente (uebergabe_id, document_id, sha256, paket_name, groesse, stand) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          {db::Wert(uid), db::Wert(e["document_id"].get<std::int64_t>()), db::Wert(e["sha256"].get<std::string>()),
           db::Wert(e["paket_pfad"].get<std::string>()), db::Wert(e["groesse"].get<std::int64_t>()),
           e["stand"].is_null() ? db::Wert(nullptr) : db::Wert(e["stand"].get<std::string>())});
    t.commit();
  } catch (...) {
    // Without its row the package would be a folder nobody knows about.
    fs::remove_all(ziel, ec);
    throw;
  }
  log()->info("Übergabe {} für {} mit {} Dokumenten angelegt", kennung, periode, eintraege.size());
  return Json{{"kennung", kennung},
              {"periode", periode},
              {"pfad", pfad},
              {"dokumente", static_cast<std::int64_t>(eintraege.size())},
              {"nicht_dabei", v.nicht_dabei}};
}

// Collects the findings of the whole list instead of stopping at the first one; ok means that none
// was found.
Json pruefen(db::Connection& conn, const config::Settings& settings, const std::string& kennung) {
  auto r = conn.query("SELECT paket_pfad FROM uebergaben WHERE kennung = ?", {db::Wert(kennung)});
  if (r.empty()) throw UebergabeUnbekannt("Keine Übergabe " + kennung + ".");
  fs::path wurzel = fs::u8path(r[0][0].as_text());
  if (!wurzel.is_absolute()) wurzel = settings.data_dir / wurzel;
  auto liste = util::read_file(wurzel / PRUEFSUMMEN);
  Json abweichungen = Json::array();
  std::size_t a = 0;
  while (a < liste.size()) {
    auto e = liste.find('\n', a);
    if (e == std::string::npos) e = liste.size();
    std::string zeile = liste.substr(a, e - a);
    a = e + 1;
    // With CRLF line ends the carriage return would otherwise become part of the path, and the
    // file would be reported as missing.
    if (!zeile.empty() && zeile.back() == '\r') zeile.pop_back();
    if (zeile.find_first_not_of(" \t") == std::string::npos) continue;
    auto t = zeile.find("  ");
    if (t == std::string::npos) continue;
    // The split is at the first double blank, so later ones stay in the name: "ab  x  y.pdf" gives
    // the checksum "ab" and the path "x  y.pdf".
    const auto sha = zeile.substr(0, t);
    const auto pfad = zeile.substr(t + 2);
    // A listed path never leads out of the package: an absolute path, a
    // ".." step or a link that resolves outside is a finding, and nothing
    // outside is read.
    const auto roh = fs::u8path(pfad);
    // With the package in /p, the entry 2024/../../x normalises to /x; its relative path ../x
    // marks it as outside.
    const auto datei = (wurzel / roh).lexically_normal();
    const auto rel = datei.lexically_relative(wurzel.lexically_normal());
    std::error_code ec;
    bool draussen = roh.is_absolute() || roh.has_root_name() || rel.empty() || *rel.begin() == "..";
    // The test on the path text cannot see links, so an existing entry is compared again with both
    // sides resolved. A missing entry skips this and is reported as "fehlt" below. A path that
    // cannot be resolved counts as outside.
    if (!draussen && fs::exists(datei, ec)) {
      const auto echt = fs::weakly_canonical(datei, ec);
      const auto echte_wurzel = fs::weakly_canonical(wurzel, ec);
      const auto echt_rel = echt.lexically_relative(echte_wurzel);
      draussen = ec || echt_rel.empty() || *echt_rel.begin() == "..";
    }
    if (draussen) {
      abweichungen.push_back("außerhalb des Pakets: " + pfad);
      continue;
    }
    if (!fs::is_regular_file(datei, ec)) {
      abweichungen.push_back("fehlt: " + pfad);
      continue;
    }
    if (store::file_sha256(datei) != sha) abweichungen.push_back("geändert: " + pfad);
  }
  return Json{{"kennung", kennung}, {"ok", abweichungen.empty()}, {"abweichungen", abweichungen}};
}

}  // namespace fendrel::uebergabe
