// The XML original of an XRechnung between devices. Its register names it by
// hash; the sending device serves it with the outgoing document, the
// receiving one stores it beside that document only with exactly those bytes,
// and never over a file that is there.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "fendrel/core/store.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/rechnungen/verbund.hpp"
#include "fendrel/rechnungen/verbund_pfade.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel::rechnungen::verbund {

namespace fs = std::filesystem;
using util::Json;

std::optional<fs::path> im_datenordner(const fs::path& data_dir, const std::string& gespeichert) {
  fs::path datei;
  try {
    datei = store::resolve_stored(data_dir, gespeichert);
  } catch (const store::StoreError&) {
    return std::nullopt;
  }
  std::error_code ec, ec2;
  const auto basis = fs::weakly_canonical(data_dir, ec);
  const auto voll = fs::weakly_canonical(datei, ec2);
  const auto rel = voll.lexically_relative(basis);
  if (ec || ec2 || rel.empty() || *rel.begin() == "..") return std::nullopt;
  return voll;
}

fs::path xml_neben(const fs::path& pdf) {
  fs::path xml = pdf;
  xml.replace_extension(".xml");
  return xml;
}

namespace {

std::string text(const Json& j, const char* k) {
  return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
}

bool ist_xrechnung(const std::string& stand) {
  try {
    return stand::auftauen(stand).ist_xrechnung();
  } catch (const std::exception&) {
    return false;
  }
}

// The file beside the outgoing document with this hash, when the document is
// here, not in the trash, and lies inside the data folder.
std::optional<fs::path> neben_beleg(db::Connection& conn, const config::Settings& s, const std::string& sha256) {
  auto p = conn.scalar("SELECT stored_path FROM documents WHERE sha256 = ? AND deleted_at IS NULL", {sha256});
  if (p.is_null()) return std::nullopt;
  auto pdf = im_datenordner(s.data_dir, p.as_text());
  if (!pdf) return std::nullopt;
  return xml_neben(*pdf);
}

// Puts `inhalt` under `ziel` only when no file (or link) has that name: the
// whole file is written beside it first and then linked in, so the name is
// never seen half written and never replaces what is there.
bool neu_ablegen(const fs::path& ziel, std::string_view inhalt) {
  static std::atomic<unsigned> zaehler{0};
  fs::path tmp = ziel;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(zaehler++) + "-" +
         util::to_hex(util::random_bytes(3));
  util::write_atomic(tmp, inhalt, util::OwnerOnly::yes);
  int rc = ::link(tmp.c_str(), ziel.c_str());
  if (rc != 0 && errno != EEXIST) rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, ziel.c_str(), RENAME_NOREPLACE);
  const int fehler = rc == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (fehler == EEXIST) return false;
  if (fehler != 0) throw util::FileError("cannot create " + ziel.string() + ": " + std::strerror(fehler));
  return true;
}

}  // namespace

std::optional<std::string> xml_original(db::Connection& conn, const config::Settings& s,
                                        const std::string& beleg_sha256) {
  for (const auto& z : conn.query("SELECT r.datei, d.stored_path, r.stand FROM rechnungen r JOIN documents d ON d.id = "
                                  "r.document_id WHERE d.sha256 = ? AND r.status IN ('gestellt','storniert') AND r.art "
                                  "IN ('rechnung','storno') AND coalesce(r.xml_sha256, '') <> '' ORDER BY r.id",
                                  {beleg_sha256})) {
    if (z[2].is_null() || !ist_xrechnung(z[2].as_text())) continue;
    const std::string gespeichert = !z[0].is_null() && !z[0].as_text().empty() ? z[0].as_text() : z[1].as_text();
    const auto pdf = im_datenordner(s.data_dir, gespeichert);
    if (!pdf) continue;
    std::error_code ec;
    const fs::path xml = xml_neben(*pdf);
    if (!fs::is_regular_file(xml, ec)) continue;
    if (auto inhalt = util::try_read_file(xml)) return inhalt;
  }
  return std::nullopt;
}

std::vector<XmlBedarf> xml_bedarf(db::Connection& conn, const config::Settings& s, const Json& wert) {
  std::vector<XmlBedarf> liste;
  if (!wert.is_object() || !wert.contains("objekte") || !wert["objekte"].is_array()) return liste;
  for (const auto& o : wert["objekte"]) {
    if (!o.is_object() || !o.contains("daten")) continue;
    const Json& d = o["daten"];
    XmlBedarf b{text(o, "beleg_sha256"), text(d, "xml_sha256")};
    if (b.beleg_sha256.empty() || b.xml_sha256.empty() || !ist_xrechnung(text(d, "stand"))) continue;
    const auto ziel = neben_beleg(conn, s, b.beleg_sha256);
    std::error_code ec;
    // Whatever lies there stays: a changed file keeps the register waiting.
    if (!ziel || fs::exists(fs::symlink_status(*ziel, ec))) continue;
    liste.push_back(std::move(b));
  }
  return liste;
}

bool xml_ablegen(db::Connection& conn, const config::Settings& s, const XmlBedarf& bedarf, std::string_view inhalt) {
  const auto ziel = neben_beleg(conn, s, bedarf.beleg_sha256);
  if (!ziel) return false;
  if (util::sha256_hex(inhalt) != bedarf.xml_sha256)
    throw Registerkonflikt("Prüfsumme weicht ab: " + ziel->filename().string());
  return neu_ablegen(*ziel, inhalt);
}

}  // namespace fendrel::rechnungen::verbund
