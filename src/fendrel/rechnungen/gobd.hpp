#pragma once
// What software can cover of the GoBD for outgoing invoices, and what stays
// with the user: the retention period, the check of every issued file
// against the checksum stored at issuing, the presence of the protective
// triggers, the numbers that belong to no issued document, the files for the
// tax auditor's data access (GDPdU index.xml with three CSV tables) and a
// prefilled procedure documentation. Read-only: nothing here writes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::rechnungen::gobd {

inline constexpr int AUFBEWAHRUNG_JAHRE = 8;
inline constexpr std::string_view SCHUTZ_TRIGGER[] = {
    "rechnungen_gestellt_unveraenderlich", "rechnungen_gestellt_nicht_loeschen", "nummern_protokoll_nur_anfuegen",
    "nummern_protokoll_nicht_loeschen", "nummern_bleiben"};

struct Befund {
  std::string nummer, datei, grund;
};
struct Nummernlage {
  std::string nummer, art, grund;  // art: luecke or reserviert
};

config::Datum aufbewahren_bis(const config::Datum& ausgestellt);
// (files checked, findings); never fails on a missing or changed file.
std::pair<int, std::vector<Befund>> dateien_pruefen(db::Connection& conn, const std::filesystem::path& datenordner);
bool schutz_aktiv(db::Connection& conn);

// A stored file of an issued invoice whose bytes are no longer those its
// checksum names: it is neither served nor packed.
class DateiVeraendert : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
};
// The bytes of an issued invoice's PDF (or its XRechnung when `xrechnung`)
// as they were issued; throws DateiVeraendert with the check's sentence when
// they differ from `sha256`. An empty checksum (nothing recorded) passes.
std::string wie_gestellt(const std::filesystem::path& datei, std::string_view sha256, bool xrechnung);
std::vector<Nummernlage> nummernlage(db::Connection& conn);
util::Json lage(db::Connection& conn, const std::filesystem::path& datenordner);
// index.xml, rechnungen.csv, positionen.csv, protokoll.csv; all or nothing.
std::map<std::string, std::string> export_dateien(db::Connection& conn, std::string_view firma);
// The procedure documentation as PDF bytes.
std::string verfahrensdokumentation(std::string_view firma, std::string_view version, const config::Datum& heute);

}  // namespace fendrel::rechnungen::gobd
