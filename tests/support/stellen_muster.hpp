#pragma once
// A data folder ready for issuing: settings with one confirmed company
// profile under standard taxation, a migrated database and the issuing right
// of this device (device store in the folder, outside the data).
#include <filesystem>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/rechnungen/ablage.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/rechnungen/stellen.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/json.hpp"
#include "support/rechnung_abbild.hpp"

namespace fendrel::test {

inline config::Settings stellen_einstellungen(const std::filesystem::path& datenordner) {
  config::Settings s;
  s.data_dir = datenordner;
  config::AbsenderProfil p;
  p.set_kennung("standard");
  p.set_name("Fennwerk GmbH");
  p.set_strasse("Am Kanal 3");
  p.set_plz("04109");
  p.set_ort("Leipzig");
  p.set_steuernummer("232/118/04321");
  p.set_ust_id("DE812345673");
  p.set_steuerstatus("regelbesteuerung");
  p.set_steuerstatus_bestaetigt(true);
  p.set_vorlage_rechnung("RE-{jahr}-{nummer:04}");
  p.set_vorlage_storno("ST-{jahr}-{nummer:04}");
  p.set_vorlage_angebot("AN-{jahr}-{nummer:04}");
  s.rechnungen.set_profile({p});
  s.rechnungen.set_standard("standard");
  return s;
}

// A draft's JSON: `zeilen` lines of 1 × 100.00 at 19 %.
inline std::string entwurf_json(const std::string& kunde = "Kontorhaus Brandt", int zeilen = 1,
                                const std::string& datum = "2026-10-01") {
  util::Json pos = util::Json::array();
  for (int i = 0; i < zeilen; ++i)
    pos.push_back({{"bezeichnung", "Beratung " + std::to_string(i + 1)}, {"menge", "1"}, {"einzelpreis", "100,00"}});
  util::Json j = {{"datum", datum},
                  {"empfaenger", {{"name", kunde}, {"strasse", "Speicherweg 4"}, {"plz", "20457"}, {"ort", "Hamburg"}}},
                  {"positionen", pos}};
  return util::dumps(j);
}

// The same settings with what an XRechnung needs of its sender.
inline config::Settings xrechnung_einstellungen(const std::filesystem::path& datenordner) {
  auto s = stellen_einstellungen(datenordner);
  auto profile = s.rechnungen.profile();
  profile[0].set_email("buero@fennwerk.example");
  profile[0].set_telefon("0341 123456");
  profile[0].set_iban("DE89370400440532013000");
  profile[0].set_bic("COBADEFFXXX");
  s.rechnungen.set_profile(profile);
  return s;
}

// A draft to a public-sector buyer with a Leitweg-ID: issued as XRechnung.
inline std::string xrechnung_json(const std::string& kunde = "Stadtverwaltung Kiel") {
  auto j = util::loads(entwurf_json(kunde));
  j["empfaenger"]["leitweg_id"] = "04011000-12345-34";
  j["empfaenger"]["email"] = "rechnung@kiel.example";
  j["kaeufer_referenz"] = "04011000-12345-34";
  return util::dumps(j);
}

inline rechnungen::ausstellen::Dienste stellen_dienste() {
  rechnungen::ausstellen::Dienste d;
  d.erzeuge = abbild;
  return d;
}

}  // namespace fendrel::test
