/*
 * Takes files in as bytes, stores each new content once and registers it as a document. hochladen
 * hands every file to ablegen, sorts the outcomes into accepted, known and refused, and builds the
 * messages for the person. ablegen checks type and size, looks the hash up, writes the copy and
 * only then adds the row, so a failed registration has to take the new copy away again. inhalt_art
 * supplies the format seen in the bytes, which ablegen weighs against the file name's extension.
 */
#include "fendrel/web/api_ablage.hpp"

#include <algorithm>
#include <ctime>
#include <set>

#include "fendrel/intake/dateiart.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/intake/ingest.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::web {

namespace {

auto log() { return logging_setup::get_logger("web.ablage"); }

constexpr std::string_view PRUEFBAR[] = {".jpg", ".jpeg", ".pdf", ".png", ".tif", ".tiff", ".heic"};

std::string endung(const std::string& name) {
  auto e = std::filesystem::path(name).extension().string();
  // The cast matters for names with non-ASCII bytes: tolower must not receive a negative char.
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

std::string ortszeit() { return util::lokale_zeit_iso(); }

}  // namespace

std::string inhalt_art(std::string_view k) {
  k = k.substr(0, 12);
  auto beginnt = [&](std::string_view p) { return k.substr(0, p.size()) == p; };
  if (beginnt("%PDF")) return "pdf";
  if (beginnt("\x89PNG\r\n\x1a\n")) return "png";
  if (beginnt("\xff\xd8\xff")) return "jpeg";
  // The length is given because these marks contain a zero byte, at which a plain literal would
  // end and test too little.
  if (beginnt(std::string_view("II*\0", 4)) || beginnt(std::string_view("MM\0*", 4))) return "tiff";
  // The first four bytes hold a box size, "ftyp" follows at offset 4 and the brand at 8, so all
  // twelve bytes are needed.
  if (k.size() >= 12 && k.substr(4, 4) == "ftyp") {
    auto marke = k.substr(8, 4);
    for (auto m : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"})
      if (marke == m) return "heic";
  }
  return "";
}

Ablage ablegen(db::Connection& conn, const config::Settings& settings, const std::string& name,
               const std::string& inhalt, const std::string& quelle) {
  const auto e = endung(name);
  const auto art = inhalt_art(inhalt);
  const auto& bekannt = config::supported_extensions();
  // One sign is enough to pass: a PDF without an extension is taken by its bytes, a known
  // extension by its name.
  if (std::find(bekannt.begin(), bekannt.end(), e) == bekannt.end() && art.empty())
    return {std::nullopt, false, e.empty() ? "ohne Endung" : e};
  if (inhalt.size() > MAX_UPLOAD_BYTES) return {std::nullopt, false, "zu groß"};
  // For these extensions the bytes must show some known format, though not necessarily the one the
  // extension names.
  if (std::find(std::begin(PRUEFBAR), std::end(PRUEFBAR), e) != std::end(PRUEFBAR) && art.empty())
    return {std::nullopt, false, "beschädigt oder kein bekanntes Format"};

  auto sha = util::sha256_hex(inhalt);
  // Looked up before anything is written, so a known content returns its existing id and leaves no
  // second file.
  if (auto z = db::get_by_hash(conn, sha)) return {(*z)["id"].as_int(), false, ""};

  auto ziel = ingest::ablageziel(settings, &conn);
  auto gespeichert = store::store_bytes(settings.data_dir, inhalt, name, sha, ziel.eingang);
  db::Merkmale m;
  // These attributes are extras: if reading them throws, the file is still registered, without
  // them.
  try {
    auto a = dateiart::lies(store::resolve_stored(settings.data_dir, gespeichert.stored_path), {}, name);
    m.datei_art = a.art;
    m.aufgenommen = a.aufgenommen;
    m.kamera = a.kamera;
    m.bild_breite = a.breite;
    m.bild_hoehe = a.hoehe;
    m.datum_quelle = a.quelle;
  } catch (const std::exception& ex) {
    log()->warn("Dateiart nicht gelesen: {}", ex.what());
  }
  std::int64_t id = 0;
  try {
    db::Transaktion t(conn);
    id = db::register_document(conn, sha, name, gespeichert.stored_path, "hochgeladen/" + name,
                               static_cast<std::int64_t>(inhalt.size()), ortszeit(), quelle, m);
    t.commit();
  } catch (...) {
    // Without its row the copy would lie in the store unknown to everyone.
    std::error_code ec;
    // Only a copy written by this call is removed; one that was already there may belong to
    // another document. The error code keeps remove from throwing in place of the original error.
    if (gespeichert.neu) std::filesystem::remove(store::resolve_stored(settings.data_dir, gespeichert.stored_path), ec);
    throw;
  }
  log()->info("aufgenommen id={} sha={} quelle={}", id, sha.substr(0, 12), quelle);
  return {id, true, ""};
}

util::Json hochladen(db::Connection& conn, const config::Settings& settings,
                     const std::vector<std::pair<std::string, std::string>>& dateien,
                     const std::function<void()>& lauf_starten, const std::string& quelle) {
  if (dateien.empty()) throw BelegFehler(i18n::gettext("Keine Datei ausgewählt."));
  util::Json angenommen = util::Json::array(), doppelt = util::Json::array(), abgelehnt = util::Json::array();
  // Files are taken one after another, so the same content twice in one call lands once in
  // angenommen and once in doppelt.
  for (const auto& [name, inhalt] : dateien) {
    auto a = ablegen(conn, settings, name, inhalt, quelle);
    // Names are shown to a person: bytes that are not UTF-8 become replacement characters.
    const auto lesbar = util::sanitize_utf8(name);
    // The reason is tested first, because a refused file also has neu == false and would otherwise
    // pass as a duplicate.
    if (!a.grund.empty()) abgelehnt.push_back(lesbar + " (" + a.grund + ")");
    else if (a.neu) angenommen.push_back(lesbar);
    else doppelt.push_back(lesbar);
  }
  if (!angenommen.empty() && lauf_starten) lauf_starten();
  std::string meldung;
  auto n_neu = angenommen.size(), n_da = doppelt.size();
  // Three new files and one known give "3 Belege übernommen, die Verarbeitung läuft. 1 war schon
  // da."
  if (n_neu)
    meldung = i18n::formatieren(i18n::ngettext("%(n)s Beleg übernommen, die Verarbeitung läuft.",
                                               "%(n)s Belege übernommen, die Verarbeitung läuft.", n_neu),
                                {{"n", n_neu}});
  if (n_da) {
    if (!meldung.empty()) meldung += " ";
    meldung += i18n::formatieren(i18n::ngettext("%(n)s war schon da.", "%(n)s waren schon da.", n_da), {{"n", n_da}});
  }
  std::string fehler;
  if (!abgelehnt.empty()) {
    std::string namen;
    for (const auto& a : abgelehnt) namen += (namen.empty() ? "" : ", ") + a.get<std::string>();
    fehler = i18n::formatieren(i18n::gettext("Nicht angenommen: %(namen)s"), {{"namen", namen}});
  }
  return util::Json{{"angenommen", angenommen}, {"doppelt", doppelt},  {"abgelehnt", abgelehnt},
                    {"meldung", meldung},       {"fehler", fehler}};
}

}  // namespace fendrel::web
