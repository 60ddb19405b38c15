// The financial plan routes: the plan document, the figures from the
// statements that the plan page shows (recurring items, monthly history,
// look-back) and the overview PDF.
#include <algorithm>

#include "fendrel/core/i18n.hpp"
#include "fendrel/finance/dauerposten.hpp"
#include "fendrel/finance/durchschnitte.hpp"
#include "fendrel/finance/finanzplan.hpp"
#include "fendrel/finance/finanzplan_pdf.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/web/http_server.hpp"
#include "fendrel/web/dateiname.hpp"

namespace fendrel::api {

namespace {

using util::Json;

// The largest body a plan request may have on the wire, checked from the
// request head: the plan's own limit is on its stored text, and its JSON on
// the wire may be up to six times longer (every character escaped) plus the
// other fields of the request.
constexpr std::size_t PLAN_KOERPER_MAX = 6 * finanzplan::MAX_BYTES + 1024 * 1024;

// The accounts of a query `konten`: digit elements; else the stored plan's; else all.
std::vector<std::int64_t> konten_wahl(db::Connection& conn, const Request& req) {
  // Splits the query at its commas and keeps the parts that are pure digits: "12, 7,x" gives 12
  // and 7, and the x is dropped without an error.
  std::vector<std::int64_t> out;
  const auto roh = req.param("konten").value_or("");
  std::size_t a = 0;
  // The bound is <= so that the part after the last comma is read too. An empty query runs once
  // with an empty part, which is skipped, and then a passes the end.
  while (a <= roh.size()) {
    auto e = roh.find(',', a);
    if (e == std::string::npos) e = roh.size();
    const auto teil = util::strip(roh.substr(a, e - a));
    // At most 18 digits are let through, which fit in 64 bits, so the std::stoll below cannot
    // overflow. Signs fail the digit test, so "-5" is ignored.
    if (!teil.empty() && teil.size() < 19 && std::all_of(teil.begin(), teil.end(), [](char c) { return c >= '0' && c <= '9'; }))
      out.push_back(std::stoll(teil));
    a = e + 1;
  }
  // A query without one usable number, such as "abc", counts as no choice and goes on to the
  // stored plan.
  if (!out.empty()) return out;
  if (auto plan = finanzplan::lesen(conn); plan && plan->contains("konten") && (*plan)["konten"].is_array())
    for (const auto& k : (*plan)["konten"])
      if (k.is_number_integer()) out.push_back(k.get<std::int64_t>());
  return out;
}

// Reads one header field as text: missing or null gives "", a string is taken as it is, and other
// values are written as JSON, so 42 becomes "42". The result is trimmed before it is cut to 200,
// so outer blanks do not use up the limit.
std::string kopffeld(const Json& kopf, const char* k) {
  if (!kopf.is_object() || !kopf.contains(k) || kopf[k].is_null()) return "";
  auto t = kopf[k].is_string() ? kopf[k].get<std::string>() : kopf[k].dump();
  return util::substr_cp(util::strip(t), 0, 200);
}

}  // namespace

void finanzplan_routen(Api& api) {
  // The limits are set under the full path with /api, while the routes below are registered
  // without that prefix. A renamed route needs its limit moved as well.
  koerpergrenze_setzen("/api/finanzplan", PLAN_KOERPER_MAX);
  koerpergrenze_setzen("/api/finanzplan/pdf", PLAN_KOERPER_MAX);

  api.get("/finanzplan", [&api](Request&) {
    auto s = api.belege_conn();
    auto plan = finanzplan::lesen(s.conn);
    return Response::json({{"plan", plan ? *plan : Json(nullptr)}});
  });
  api.post("/finanzplan", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    auto plan = finanzplan::speichern(s.conn, w.contains("plan") ? w["plan"] : Json(nullptr));
    return Response::json({{"plan", plan}, {"schreibbar", true}, {"meldung", i18n::gettext("Plan gesichert.")}});
  });
  api.get("/finanzplan/dauerposten", [&api](Request& req) {
    auto s = api.belege_conn();
    auto konten = konten_wahl(s.conn, req);
    auto r = dauerposten::ermittle(s.conn, konten, util::heute_iso());
    // Stays an empty object when no plan is stored or its entry has another type. Each candidate
    // then gets "entschieden": null, so the field is present either way.
    Json entschieden = Json::object();
    if (auto plan = finanzplan::lesen(s.conn); plan && plan->contains("dauerposten") && (*plan)["dauerposten"].is_object())
      entschieden = (*plan)["dauerposten"];
    for (auto& k : r["kandidaten"]) {
      const auto key = k["schluessel"].get<std::string>();
      k["entschieden"] = entschieden.contains(key) ? entschieden[key] : Json(nullptr);
    }
    return Response::json(r);
  });
  api.get("/finanzplan/durchschnitte", [&api](Request& req) {
    const auto monate = ganzzahl_query(req, "monate", 3);
    auto s = api.belege_conn();
    return Response::json(durchschnitte::ermittle(s.conn, konten_wahl(s.conn, req), monate, util::heute_iso()));
  });
  api.get("/finanzplan/verlauf", [&api](Request& req) {
    const auto monate = ganzzahl_query(req, "monate", 3);
    auto s = api.belege_conn();
    return Response::json(dauerposten::verlauf(s.conn, konten_wahl(s.conn, req), monate, util::heute_iso()));
  });
  // Answers JSON, not a PDF: the header fields saved by the last POST to the same path.
  api.get("/finanzplan/pdf", [&api](Request&) {
    api.eingerichtet();
    auto s = config::load_settings(api.data_dir());
    return Response::json({{"kopf",
                            {{"name", s.finanzplan.bank_name()},
                             {"anschrift", s.finanzplan.bank_anschrift()},
                             {"empfaenger", s.finanzplan.bank_empfaenger()},
                             {"zweck", s.finanzplan.bank_zweck()}}}});
  });
  api.post("/finanzplan/pdf", [&api](Request& req) {
    auto w = werte(req);
    const Json kopf = w.contains("kopf") && w["kopf"].is_object() ? w["kopf"] : Json::object();
    finanzplan_pdf::Kopf k{kopffeld(kopf, "name"), kopffeld(kopf, "anschrift"), kopffeld(kopf, "empfaenger"),
                           kopffeld(kopf, "zweck")};
    auto s = api.belege_conn();
    const Json plan = w.contains("plan") ? w["plan"] : Json(nullptr);
    // Must come before the reads below, which take the account entries and rueckblick_monate as
    // numbers without testing their type.
    finanzplan::pruefe(plan);
    // The accounts come from the posted plan alone. Neither the stored plan nor a query is
    // consulted, so the PDF also fits a plan that has not been saved.
    std::vector<std::int64_t> konten;
    if (plan.contains("konten"))
      for (const auto& e : plan["konten"]) konten.push_back(e.get<std::int64_t>());
    // Missing, null and 0 all mean 3 months. The call below caps larger values at 12, so 24 gives
    // 12 and 6 stays 6.
    std::int64_t rueck = 3;
    if (auto r = plan.find("rueckblick_monate"); r != plan.end() && !r->is_null() && r->get<std::int64_t>() != 0)
      rueck = r->get<std::int64_t>();
    // Taken once, so that the look-back, the document and the file name carry the same day even
    // when the request runs across midnight.
    const auto heute = util::heute_iso();
    auto pdf = finanzplan_pdf::erzeuge(plan, w.contains("rechnung") ? w["rechnung"] : Json(nullptr), k,
                                       dauerposten::kontostaende(s.conn, konten),
                                       dauerposten::rueckblick(s.conn, konten, std::min<std::int64_t>(12, rueck), heute),
                                       heute);
    // Runs after the PDF has been made, so an exception up to that point leaves the saved header
    // as it was. The stored values are the trimmed and shortened ones from k.
    config::update_settings(api.data_dir(), [&](config::Settings& neu) {
      neu.finanzplan.set_bank_name(k.name);
      neu.finanzplan.set_bank_anschrift(k.anschrift);
      neu.finanzplan.set_bank_empfaenger(k.empfaenger);
      neu.finanzplan.set_bank_zweck(k.zweck);
    });
    Response r;
    r.body = std::move(pdf);
    r.set_header("Content-Type", "application/pdf");
    r.set_header("Content-Disposition", web::dateiname_kopf("attachment", "finanzuebersicht-" + heute + ".pdf"));
    return r;
  });
}

}  // namespace fendrel::api
