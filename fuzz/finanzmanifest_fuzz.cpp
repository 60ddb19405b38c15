// A partner's finance relation manifest as it arrives: its key and value go
// through the receiver against a migrated database inside a transaction that
// is rolled back, so every input meets the same empty state. The receiver
// either applies, lets the manifest wait or refuses with an error; it never
// crashes, and the partner's text never changes what a statement does.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "fendrel/db/connection.hpp"
#include "fendrel/federation/finanzempfang.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/json_begrenzt.hpp"

namespace {

// The database file and its companions go when the run ends, after the
// connection is closed (statics end in reverse order).
struct Wegraeumen {
  std::filesystem::path pfad;
  ~Wegraeumen() {
    std::error_code ec;
    for (const char* rest : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(pfad.string() + rest, ec);
  }
};

fendrel::db::Connection& verbindung() {
  static const Wegraeumen datei{std::filesystem::temp_directory_path() /
                                ("fuzz_finanzmanifest_" + std::to_string(::getpid()) + ".sqlite")};
  static std::unique_ptr<fendrel::db::Connection> conn = [] {
    const auto& pfad = datei.pfad;
    std::filesystem::remove(pfad);
    auto c = std::make_unique<fendrel::db::Connection>(fendrel::db::connect(pfad));
    fendrel::migrationsdienste::migrate(*c);
    return c;
  }();
  return *conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fendrel;
  util::Json m;
  try {
    m = util::loads_begrenzt(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  if (!m.is_object()) return 0;
  auto& conn = verbindung();
  const auto key = m.contains("key") && m["key"].is_string() ? m["key"].get<std::string>() : std::string();
  try {
    db::Transaktion t(conn, true);  // never committed: rolled back when it ends
    (void)finanzrelationen::uebertrage(conn, "finanzrelation", key, m.value("wert", util::Json(nullptr)));
  } catch (const std::exception&) {
  }
  try {
    if (m.contains("objekte") && m["objekte"].is_array()) (void)finanzrelationen::werte(m["objekte"]);
  } catch (const std::exception&) {
  }
  return 0;
}
