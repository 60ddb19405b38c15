// The equipment page: what the program needs to read documents (text
// recognition, the model service with its models), in one answer the page
// polls while setup runs.
#include <set>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/maintenance/ausstattung.hpp"
#include "fendrel/maintenance/doctor.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/web/app.hpp"

namespace fendrel::api {

namespace {

namespace fs = std::filesystem;
using util::Json;

std::string ohne_latest(std::string name) {
  if (name.size() > 7 && name.ends_with(":latest")) name.resize(name.size() - 7);
  return name;
}

Json lesen(const fs::path& d, const config::Settings& s) {
  Json pruefungen = Json::array();
  bool alle_ok = true;
  for (const auto& c : doctor::check_tesseract(s)) {
    alle_ok = alle_ok && c.ok;
    pruefungen.push_back({{"name", c.name}, {"ok", c.ok}, {"meldung", c.message}, {"abhilfe", c.fix}});
  }

  // Asked once per request; the missing models only when the service answers.
  bool da = false;
  std::set<std::string> installiert;
  try {
    auto modelle = llm::RoheModellliste(s.llm.base_url(), 5).tags();
    da = true;
    for (const auto& m : modelle)
      for (const char* feld : {"model", "name"})
        if (m.is_object() && m.contains(feld) && m[feld].is_string())
          installiert.insert(ohne_latest(m[feld].get<std::string>()));
  } catch (const std::exception&) {
    da = false;
  }
  Json fehlende = Json::array();
  if (da)
    for (const auto& m : {s.llm.model(), s.llm.embedding_model()})
      if (!m.empty() && !installiert.count(ohne_latest(m))) fehlende.push_back(m);
  const bool laeuft = ausstattung::LAGE().werte().laeuft;
  const char* stand = laeuft ? "wird eingerichtet"
                      : da   ? (fehlende.empty() ? "bereit" : "Modelle fehlen")
                             : "nicht eingerichtet";

  return {{"texterkennung", {{"stand", alle_ok ? "vorhanden" : "fehlt"}, {"pruefungen", pruefungen}}},
          {"dienst",
           {{"stand", stand},
            {"ollama_da", da},
            {"fehlende", fehlende},
            {"eigenes", ausstattung::eigenes_ollama(d).has_value()},
            {"unterstuetzt", ausstattung::unterstuetzt()},
            {"gewuenscht", ausstattung::gewuenscht(d)},
            {"groesse", "rund 150 MB"},
            {"modelle", {{"model", s.llm.model()}, {"embedding_model", s.llm.embedding_model()}}}}},
          {"lage", ausstattung::LAGE().as_dict()},
          {"version", std::string(bauinfo::VERSION)}};
}

}  // namespace

void ausstattung_routen(Api& api) {
  auto einstellungen = [&api](bool erst_eingerichtet = true) {
    if (erst_eingerichtet) api.eingerichtet();
    auto s = config::load_settings(api.data_dir());
    s.data_dir = api.data_dir();
    return s;
  };
  // Reading the state needs no set-up: the wizard's model step shows it.
  api.get("/ausstattung", [&api, einstellungen](Request&) {
    return Response::json(lesen(api.data_dir(), einstellungen(false)));
  });
  // The button also lifts an earlier stop; a run already active is left alone.
  api.post("/ausstattung/einrichten", [&api, einstellungen](Request&) {
    auto s = einstellungen();
    ausstattung::wuenschen(api.data_dir());
    ausstattung::einrichten(api.data_dir(), s);
    return Response::json(lesen(api.data_dir(), s));
  });
  api.post("/ausstattung/anhalten", [&api, einstellungen](Request&) {
    auto s = einstellungen();
    ausstattung::anhalten(api.data_dir());
    return Response::json(lesen(api.data_dir(), s));
  });
}

}  // namespace fendrel::api
