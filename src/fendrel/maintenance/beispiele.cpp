#include "fendrel/maintenance/beispiele.hpp"

#include "fendrel/db/connection.hpp"

namespace fendrel::beispiele {

namespace fs = std::filesystem;

namespace {

void weg(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return;
  if (fs::is_directory(st)) {
    fs::remove_all(p, ec);  // errors ignored
  } else {
    fs::remove(p);  // a file that cannot be deleted stops the removal
  }
}

}  // namespace

bool markiert(const fs::path& data_dir) {
  std::error_code ec;
  return fs::is_regular_file(data_dir / MARKE, ec);
}

bool weggelegt(const fs::path& data_dir) {
  std::error_code ec;
  return fs::is_regular_file(data_dir / SICHERUNG / "config.toml", ec);
}

void entfernen(const fs::path& data_dir) {
  if (!markiert(data_dir)) throw BeispielFehler(data_dir.string() + " enthält keine Beispieldaten.");
  const bool zurueck = weggelegt(data_dir);
  for (auto name : ANGELEGT) weg(data_dir / name);
  if (!zurueck) return;
  const fs::path sicherung = data_dir / SICHERUNG;
  for (auto name : WEGGELEGT) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(sicherung / name, ec))) continue;
    weg(data_dir / name);
    fs::rename(sicherung / name, data_dir / name);
  }
  std::error_code ec;
  fs::remove_all(sicherung, ec);
}

std::int64_t eigene_belege(db::Connection& conn) {
  auto z = conn.query_one(
      "SELECT COUNT(*) FROM documents WHERE NOT (COALESCE(original_path, '') LIKE ? OR "
      "COALESCE(original_path, '') LIKE ?)",
      {std::string("%beispiele-eingang%"), std::string("imap://Studio-Postfach/%")});
  return z ? (*z)[0].as_int() : 0;
}

}  // namespace fendrel::beispiele
