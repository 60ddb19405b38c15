#pragma once
// The pull run: this device fetches from each partner in turn what it lacks
// (documents with their sidecars, deletion notes, journal pages). One-way
// and repeatable: a run that breaks off has destroyed nothing.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::verbund_lauf {

inline constexpr double ZEITGRENZE = 20;
// A document's transfer: at most this long in all, and ended sooner only when
// it moves fewer than MINDESTTEMPO bytes a second for ZEITGRENZE seconds.
inline constexpr double GROSS_ZEITGRENZE = 3600;
inline constexpr long MINDESTTEMPO = 1024;
inline constexpr int SEITE = 500;
inline constexpr int SEITEN = 200;

struct Abgleichbilanz {
  std::string partner;
  int angeboten = 0, uebernommen = 0, schon_da = 0;
  util::Json vermerke = util::Json::object();
  util::Json angaben = util::Json::object();
  std::vector<std::string> fehler, nicht_uebernommen;
  // What needs a person without the run having failed (two devices holding the issuing right).
  std::vector<std::string> hinweise;
  int ersetzt() const;
  util::Json to_json() const;  // both lists cut to 10 lines
};

struct Lage {
  bool laeuft = false;
  std::string partner;
  int fertig = 0, gesamt = 0;
};
std::optional<Lage> lage();

// What the run needs from above its layer: registering a received file,
// and applying waiting journal entries (its balance; none: nothing applied).
struct Dienste {
  verbund::Registrieren registrieren;
  std::function<util::Json(db::Connection&, const config::Settings&)> anwenden;
};

// Hands the group secret made at a removal on to one partner (true when it
// has it now, or nothing was pending), or to all side by side (the names of
// the members not reached: partners here and the ones they could not reach
// in turn).
bool gib_geheimnis_weiter(const std::filesystem::path& data_dir, const verbund::Geraet& partner, double zeitgrenze);
std::vector<std::string> gib_geheimnis_allen_weiter(db::Connection& conn, const std::filesystem::path& data_dir,
                                                    double zeitgrenze);
// A partner hands on a new secret: taken only once that partner, reached
// through its pin, answers to it; the removed devices are forgotten here too,
// and the secret is handed on to this device's own partners within half of
// `frist` (the seconds the sender waits). Nothing when refused, else the
// names of the members not reached.
std::optional<std::vector<std::string>> nimm_geheimnis_an(db::Connection& conn, const std::filesystem::path& data_dir,
                                                          const std::string& von, const std::string& neu,
                                                          const std::vector<std::string>& entfernt, double frist);

// The issuing right of invoices is held by one device of the group: what this
// device says about it, taking in what a partner says (status and answer),
// and setting it up here only once every partner agreed.
util::Json ausstellrecht_angebot(db::Connection& conn, const std::filesystem::path& data_dir);
std::pair<int, util::Json> ausstellrecht_empfangen(db::Connection& conn, const std::filesystem::path& data_dir,
                                                   const util::Json& angebot);
void ausstellrecht_einrichten(db::Connection& conn, const std::filesystem::path& data_dir);

Abgleichbilanz gleiche_ab(db::Connection& conn, const config::Settings& settings, const verbund::Geraet& partner,
                          const Dienste& dienste);
std::vector<Abgleichbilanz> gleiche_ab_mit_allen(db::Connection& conn, const config::Settings& settings,
                                                 const Dienste& dienste);

}  // namespace fendrel::verbund_lauf
