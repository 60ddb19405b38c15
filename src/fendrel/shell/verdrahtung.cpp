#include "fendrel/shell/verdrahtung.hpp"

#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/run/reimport.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/run/auszugsschritte.hpp"

namespace fendrel::verdrahtung {

kontoauszug::Schritte auszugsschritte() { return ::fendrel::auszugsschritte::standard(); }

kontozuordnung::Personen kontopersonen() {
  kontozuordnung::Personen p;
  p.alle = [](db::Connection& c) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& x : personen::alle(c)) out.emplace_back(x.id, x.name);
    return out;
  };
  p.anlegen = [](db::Connection& c, const std::string& name) { return personen::anlegen(c, name).id; };
  p.bezeichnung = finanzverbund::bezeichnung_schreiben;
  return p;
}

verbund_lauf::Dienste verbunddienste() {
  verbund_lauf::Dienste d;
  d.registrieren = [](db::Connection& conn, const config::Settings& settings, const std::filesystem::path& datei) {
    reimport::ReimportSummary summe;
    journal::Stumm stumm;
    reimport::reimport_one(conn, settings, datei, settings.store_dir(), summe);
  };
  return d;
}

util::Json run_verbund_job(const config::Settings& settings) {
  auto log = logging_setup::get_logger("scheduler");
  try {
    auto conn = db::connect(settings.db_path());
    migrationsdienste::migrate(conn);
    verbund::stemple(conn, settings.data_dir);
    if (verbund::geraete(conn).empty()) return {{"skipped", "kein Verbundpartner"}};
    const auto job = db::job_start(conn, "verbund", "scheduler");
    int uebernommen = 0, ersetzt = 0, nicht_erreichbar = 0, nicht_uebernommen = 0;
    util::Json vermerke = util::Json::object(), angaben = util::Json::object(), meldungen = util::Json::array();
    const auto liste = verbund_lauf::gleiche_ab_mit_allen(conn, settings, verbunddienste());
    for (const auto& b : liste) {
      uebernommen += b.uebernommen;
      ersetzt += b.ersetzt();
      nicht_uebernommen += static_cast<int>(b.nicht_uebernommen.size());
      if (!b.fehler.empty()) ++nicht_erreichbar;
      for (const auto& [k, w] : b.vermerke.items())
        if (w.is_number_integer()) vermerke[k] = vermerke.value(k, 0) + w.get<int>();
      for (const auto& [k, w] : b.angaben.items())
        if (w.is_number_integer()) angaben[k] = angaben.value(k, 0) + w.get<int>();
      for (const auto& f : b.fehler)
        if (meldungen.size() < 5) meldungen.push_back(f);
      for (const auto& f : b.nicht_uebernommen)
        if (meldungen.size() < 5) meldungen.push_back(f);
    }
    util::Json s = {{"partner", liste.size()}, {"uebernommen", uebernommen}, {"vermerke", vermerke},
                    {"angaben", angaben}, {"ersetzt", ersetzt}, {"nicht_erreichbar", nicht_erreichbar},
                    {"nicht_uebernommen", nicht_uebernommen}, {"meldungen", meldungen}};
    db::job_finish(conn, job, "DONE", s);
    return s;
  } catch (const std::exception& e) {
    log->error("Verbund-Abgleich fehlgeschlagen: {}", e.what());
    return {{"error", e.what()}};
  }
}

}  // namespace fendrel::verdrahtung
