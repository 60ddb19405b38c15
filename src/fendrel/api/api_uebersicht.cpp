// The start page in one answer: tax-status hints, figures, deadlines, the
// payment block, the monthly history, recent items, balances, the
// small-business widget, the review list, the run state and the state of the
// last job; the run state alone for polling; starting, pausing, dismissing a
// deadline and the two actions on payment notices.
#include "fendrel/api/api_uebersicht.hpp"
#include "fendrel/api/api_quellordner.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/finance/zahlungslauf.hpp"
#include "fendrel/maintenance/ausstattung.hpp"
#include "fendrel/maintenance/doctor.hpp"
#include "fendrel/run/auswertung.hpp"
#include "fendrel/run/laufsteuerung.hpp"
#include "fendrel/run/scheduler.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/web/seiten_status.hpp"
#include "fendrel/core/profil.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/filing/erfassung.hpp"
#include "fendrel/finance/dauerposten.hpp"
#include "fendrel/finance/reminders.hpp"
#include "fendrel/finance/steuerstatus.hpp"
#include "fendrel/finance/zahlungsposten.hpp"
#include "fendrel/reports/queries.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_belege.hpp"
#include "fendrel/web/pruefgruende.hpp"

namespace fendrel::api {

namespace {

using util::Json;

// Only the sums and the open invoices take the capture boundary ab; the status and workflow counts
// are run without it. The start page and the polling route both call this, so the two show the
// same figures.
Json zahlen(db::Connection& conn, const config::Settings& settings, const std::optional<std::string>& ab) {
  const bool ust = profil::ust_rechnen(settings);
  // The same counts as /api/status and the sidebar: every active document,
  // whatever the capture boundary.
  Json stand = {{"PENDING", 0}, {"PROCESSED", 0}, {"NEEDS_REVIEW", 0}, {"FAILED", 0}};
  // The four seeded zeros keep these keys present when no document has that status. A status
  // outside the four is simply added as a further key.
  for (const auto& [k, v] : db::status_counts(conn)) stand[k] = v;

  // Income, expense and VAT by the direction of each document type, own
  // types included: the reports' own sums, so the figures agree with the
  // month chart and the reports page.
  Json waehrungen = Json::array();
  // Stands in when the summary has no EUR row, so the headline figures read 0 instead of going
  // missing. Amounts in other currencies are never added to them; they appear in waehrungen alone.
  Json eur = {{"einnahmen", 0}, {"ausgaben", 0}, {"ust_aus", 0}, {"ust_ein", 0}};
  for (const auto& z : reports::currency_summary(conn, std::nullopt, ab)) {
    Json w = {{"waehrung", z.waehrung}, {"einnahmen", z.einnahmen}, {"ausgaben", z.ausgaben}};
    if (ust) {
      w["ust_aus"] = z.ust_aus;
      w["ust_ein"] = z.ust_ein;
    }
    // The copy into eur has to come before the move in the next line, which leaves w without
    // usable content.
    if (z.waehrung == "EUR") eur = w;
    waehrungen.push_back(std::move(w));
  }

  // Open invoices: the payments' own open items, as the payment block and
  // the money flow count them.
  const auto offen = zahlungslauf::offene_rechnungen(conn, settings, std::nullopt, ab);
  Json offene_waehrungen = Json::array();
  for (const auto& [k, v] : offen.waehrungen) offene_waehrungen.push_back({{"waehrung", k}, {"betrag", v}});

  // Starts as an object so that a database without any workflow status still yields {} and not
  // null.
  Json bearbeitung = Json::object();
  for (const auto& z : conn.query("SELECT workflow_status, COUNT(*) FROM dok_aktiv WHERE workflow_status IS NOT NULL "
                                  "GROUP BY 1 ORDER BY 1"))
    bearbeitung[z[0].as_text()] = z[1].as_int();

  Json out = {{"stand", stand}, {"einnahmen", eur.value("einnahmen", Json(0))}, {"ausgaben", eur.value("ausgaben", Json(0))}};
  // Without VAT calculation the two keys are left out altogether, here as in each currency row, so
  // a reader has to treat them as optional.
  if (ust) {
    out["ust_aus"] = eur.value("ust_aus", Json(0));
    out["ust_ein"] = eur.value("ust_ein", Json(0));
  }
  out["offene_rechnungen"] = offen.anzahl;
  out["offene_summe"] = offen.offen_eur;
  out["waehrungen"] = waehrungen;
  out["offene_waehrungen"] = offene_waehrungen;
  out["bearbeitung"] = bearbeitung;
  return out;
}

Json fristen(db::Connection& conn, const config::Settings& settings, const std::optional<std::string>& ab) {
  // Deadlines of the next 30 days and everything overdue, with their sentence.
  Json out = Json::array();
  // The settings go in by pointer and are only borrowed for the call. An item without a gross
  // amount is sent with brutto null, which keeps it distinct from an amount of 0.
  for (const auto& d : reminders::due_items(conn, 30, ab, &settings))
    out.push_back({{"id", d.reminder_id},
                   {"beleg", d.document_id},
                   {"datei", d.file_name},
                   {"faellig", d.due_date},
                   {"tage", d.days_left},
                   {"ueberfaellig", d.overdue()},
                   {"art", d.kind},
                   {"label", d.label()},
                   {"notiz", d.note},
                   {"partei", d.party},
                   {"nummer", d.invoice_number},
                   {"brutto", d.gross_cents ? Json(*d.gross_cents) : Json(nullptr)},
                   {"waehrung", d.currency},
                   {"zustand", d.state}});
  return out;
}

// The month chart: the reports' own series, so income and expense follow
// the direction of every document type, own types included.
Json monate(db::Connection& conn) {
  // Unlike the sums in zahlen, the series is requested without the capture boundary, so the chart
  // can include months that the headline figures leave out.
  Json out = Json::array();
  for (const auto& m : reports::monthly_series(conn, 12))
    out.push_back({{"monat", m.month},
                   {"label", m.label},
                   {"ein", m.income_cents},
                   {"aus", m.expense_cents},
                   {"laufend", m.laufend}});
  return out;
}

}  // namespace

namespace {

// A refused payment action.
class AktionFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// Maps an event kind to one of three display levels: "verzug" gives "schlecht", "guthaben" gives
// "achtung". A kind in neither set falls through to "neutral", so a new kind shows up without an
// error but needs an entry here to stand out.
std::string schwere(const std::string& art) {
  static const std::set<std::string> SCHLECHT = {"verzug", "ausbleiben", "ueberzahlung", "faellig_eingang",
                                                 "ruecklastschrift"};
  static const std::set<std::string> ACHTUNG = {"guthaben", "erinnerung", "verjaehrung"};
  if (SCHLECHT.count(art)) return "schlecht";
  if (ACHTUNG.count(art)) return "achtung";
  return "neutral";
}

Json zahlungsmeldungen(db::Connection& conn, const std::optional<std::string>& ab) {
  Json out = Json::array();
  for (const auto& e : zahlungen::ereignisse(conn, true, 12, std::nullopt, ab)) {
    // The kind has to be a string, because get throws on any other type. The remaining fields are
    // handed on as they are, null included.
    const auto art = e["art"].get<std::string>();
    out.push_back({{"id", e["id"]},
                   {"art", art},
                   {"art_name", zahlungen::art_text(art)},
                   {"text", e["text"]},
                   {"beleg", e["document_id"]},
                   {"betrag", e["betrag_cents"]},
                   {"waehrung", e["waehrung"]},
                   {"angelegt", e["angelegt"]},
                   {"schwere", schwere(art)}});
  }
  return out;
}

// "3 Ausgangsrechnungen, 1 überfällig"
std::string zaehlsatz(std::int64_t n, std::int64_t ueber, std::pair<std::string_view, std::string_view> formen) {
  // n selects the singular or plural form and also fills the placeholder, so it must not be
  // negative: the cast to unsigned would turn it into a huge number. With n = 1 and ueber = 0 the
  // result is "1 Ausgangsrechnung" with no second part.
  auto s = i18n::formatieren(i18n::ngettext(formen.first, formen.second, static_cast<unsigned long>(n)),
                             Json{{"n", n}});
  if (ueber > 0) s += ", " + i18n::formatieren(i18n::gettext("%(n)s überfällig"), Json{{"n", ueber}});
  return s;
}

// Shared by the start page and the payment actions, so the answer to an action has the same shape
// as the block it replaces.
Json zahlungsblock(db::Connection& conn, const config::Settings& settings, bool mit_ruhenden,
                   const std::optional<std::string>& ab) {
  const auto u = zahlungslauf::uebersicht(conn, settings, std::nullopt, mit_ruhenden, ab);
  const auto ruhende = u["ruhende"].get<std::int64_t>();
  // Three outcomes: with dormant invoices included the sentence says so, even if there are none;
  // with some left out it gives their number; otherwise it stays empty.
  std::string ruhesatz;
  if (mit_ruhenden)
    ruhesatz = i18n::gettext("Ruhende Rechnungen sind eingerechnet.");
  else if (ruhende > 0)
    ruhesatz = i18n::formatieren(i18n::ngettext("%(n)s ruhende Rechnung zählt nicht mit.",
                                                "%(n)s ruhende Rechnungen zählen nicht mit.",
                                                static_cast<unsigned long>(ruhende)),
                                 Json{{"n", ruhende}});
  // Builds one side of the block from a key prefix: "forderungen" also reads
  // "forderungen_ueberfaellig", "forderungen_offen" and "forderungen_waehrungen". u is const, so a
  // lookup cannot create a missing key; uebersicht has to deliver all four for both prefixes.
  auto seite = [&](const char* k, std::pair<std::string_view, std::string_view> formen) {
    const std::string key = k;
    const auto n = u[key].get<std::int64_t>();
    const auto ueber = u[key + "_ueberfaellig"].get<std::int64_t>();
    return Json{{"anzahl", n},
                {"offen", u[key + "_offen"]},
                {"waehrungen", u[key + "_waehrungen"]},
                {"ueberfaellig", ueber},
                {"satz", zaehlsatz(n, ueber, formen)}};
  };
  auto meldungen = zahlungsmeldungen(conn, ab);
  // Counts the notices sent along in this answer, so the sentence always matches the list below
  // it.
  const auto n = static_cast<std::int64_t>(meldungen.size());
  return {{"ruhende", ruhende},
          {"mit_ruhenden", mit_ruhenden},
          {"ruhesatz", ruhesatz},
          {"forderungen",
           seite("forderungen", i18n::vormerken_formen("%(n)s Ausgangsrechnung", "%(n)s Ausgangsrechnungen"))},
          {"verbindlichkeiten",
           seite("verbindlichkeiten", i18n::vormerken_formen("%(n)s Eingangsrechnung", "%(n)s Eingangsrechnungen"))},
          {"guthaben", u["guthaben"]},
          {"meldungen", meldungen},
          {"meldungssatz", i18n::formatieren(i18n::ngettext("%(n)s neue Meldung", "%(n)s neue Meldungen",
                                                            static_cast<unsigned long>(n)),
                                             Json{{"n", n}})}};
}

// Integer ratio rounded to the nearest whole number, ties to even.
std::int64_t gerundet(std::int64_t zaehler, std::int64_t nenner) {
  // Expects a numerator of at least 0 and a denominator above 0; lauf checks the latter before
  // calling. 100 / 8 gives q = 12 with remainder 4, a tie on an even q, so it stays 12; 300 / 8
  // gives 37 with remainder 4, a tie on an odd q, so it becomes 38.
  std::int64_t q = zaehler / nenner, r = zaehler % nenner;
  if (2 * r > nenner || (2 * r == nenner && q % 2 != 0)) ++q;
  return q;
}

double monoton_jetzt() {
  // The steady clock has no relation to the calendar and is unaffected by changes to the system
  // time. Only differences count, so a start time compared with it must come from the same clock.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool beginnt_mit(const Json& j, const char* vorn) {
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test. Anything that is not a string, null included, gives false.
  return j.is_string() && j.get<std::string>().rfind(vorn, 0) == 0;
}

// The source folders that cannot be read right now; the overview waits at
// most a second for each, a NAS that is off must not hold the page.
Json quellen_fehlen(const config::Settings& settings) {
  Json out = Json::array();
  // An entry without an "ok" field counts as not readable, so it is reported rather than dropped.
  for (const auto& l : quellordner_lagen(settings, 1.0))
    if (!l.value("ok", false)) out.push_back(l);
  return out;
}

Json probleme(const config::Settings& settings) {
  try {
    // The check is an extra on the page: if it throws, the reason goes to the debug log and the
    // list stays empty, so the rest of the overview is still delivered.
    return Json(doctor::quick_problems(settings));
  } catch (const std::exception& e) {
    logging_setup::get_logger("api")->debug("Umgebungsprüfung für die Übersicht gescheitert: {}", e.what());
    return Json::array();
  }
}

}  // namespace

std::optional<std::int64_t> restzeit(std::optional<double> beginn, std::int64_t fertig, std::int64_t gesamt,
                                     double jetzt) {
  // Without a start time or a total there is nothing to project from, and fewer than three
  // finished documents are too few for an average.
  if (!beginn || gesamt == 0 || fertig < 3) return std::nullopt;
  // Projects the average time so far onto the remaining documents. Start 100, now 160, 4 of 10
  // done: 15 seconds each, 6 left, so 90 seconds. The final max keeps the result at 0 when more
  // documents are done than the total says.
  const double je_beleg = (jetzt - *beginn) / static_cast<double>(fertig);
  const auto s = static_cast<std::int64_t>(std::nearbyint(je_beleg * static_cast<double>(gesamt - fertig)));
  return std::max<std::int64_t>(0, s);
}

std::string restzeit_satz(std::int64_t sekunden) {
  auto satz = [](const char* e, const char* m, std::int64_t n) {
    return i18n::formatieren(i18n::ngettext(e, m, static_cast<unsigned long>(n)), Json{{"n", n}});
  };
  // Never says zero minutes: 20 seconds rounds to 0 and is raised to 1. At 90 minutes the wording
  // changes to hours, so 5400 seconds gives 1.5, which rounds to the even 2 hours.
  auto minuten = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::nearbyint(sekunden / 60.0)));
  if (minuten < 90) {
    // Above ten minutes the value goes in steps of five, so the display does not suggest a
    // precision the estimate lacks: 17 becomes 3.4, then 3, then 15 minutes.
    if (minuten > 10) minuten = static_cast<std::int64_t>(std::nearbyint(minuten / 5.0)) * 5;
    return satz("noch etwa %(n)s Minute", "noch etwa %(n)s Minuten", minuten);
  }
  const auto stunden = static_cast<std::int64_t>(std::nearbyint(sekunden / 3600.0));
  // The rounded hour count decides, so days begin at about 47.5 hours and the smallest number of
  // days shown is 2.
  if (stunden < 48) return satz("noch etwa %(n)s Stunde", "noch etwa %(n)s Stunden", stunden);
  return satz("noch etwa %(n)s Tag", "noch etwa %(n)s Tage", static_cast<std::int64_t>(std::nearbyint(sekunden / 86400.0)));
}

std::vector<std::string> fehlende_modelle(const Json& z) {
  std::vector<std::string> out;
  // Recognises the case by the German wording of the error alone. Whoever changes that message
  // must change this prefix too, or ursache will report a general error and the list of models
  // stays empty.
  if (!z.is_object() || !beginnt_mit(z.value("error", Json()), "Modelle fehlen:")) return out;
  const auto text = z["error"].get<std::string>();
  // Cuts at the first colon, which the matched prefix guarantees. Later colons stay, so "Modelle
  // fehlen: a:1, b" yields "a:1" and "b".
  std::string rest = text.substr(text.find(':') + 1);
  // Walks from comma to comma and drops pieces that are empty after stripping, so doubled or
  // trailing commas add no names. Allowing pos to equal the size lets an empty tail after a last
  // comma run through harmlessly.
  for (std::size_t pos = 0; pos <= rest.size();) {
    const auto komma = rest.find(',', pos);
    auto name = util::strip(rest.substr(pos, komma == std::string::npos ? std::string::npos : komma - pos));
    if (!name.empty()) out.push_back(name);
    if (komma == std::string::npos) break;
    pos = komma + 1;
  }
  return out;
}

std::string ursache(const Json& z) {
  if (!z.is_object()) return "";
  // The order sets the priority: missing models first, then an unreachable or failing model
  // service, then any other error. Missing models would otherwise end up as plain "fehler".
  if (!fehlende_modelle(z).empty()) return "modell_fehlt";
  auto modell = [](const Json& t) {
    return beginnt_mit(t, "Ollama nicht erreichbar") || beginnt_mit(t, "LLM-Aufruf fehlgeschlagen");
  };
  const auto fehler = z.value("error", Json());
  if (modell(fehler)) return "modell";
  // Errors of single documents matter only if they point to the model service. With error null and
  // errors holding "LLM-Aufruf fehlgeschlagen: x" the cause is "modell"; other document errors
  // give no cause for the run.
  if (const auto liste = z.value("errors", Json()); liste.is_array())
    for (const auto& e : liste)
      if (modell(e)) return "modell";
  // Null and the empty string both mean no error; any other value, even one that is not a string,
  // counts as a failure.
  if (!fehler.is_null() && !(fehler.is_string() && fehler.get<std::string>().empty())) return "fehler";
  return "";
}

// Turns the raw progress state and the collected facts into the answer for the page, without
// touching the database or the settings. A state that is not an object, or fields that are missing
// or of the wrong type, read as 0 or empty text.
Json lauf(const Json& f, const LaufAngaben& a) {
  auto zahl = [&](const char* k) -> std::int64_t {
    const auto v = f.is_object() ? f.value(k, Json()) : Json();
    return v.is_number() ? v.get<std::int64_t>() : 0;
  };
  auto txt = [&](const char* k) -> std::string {
    const auto v = f.is_object() ? f.value(k, Json()) : Json();
    return v.is_string() ? v.get<std::string>() : "";
  };
  const auto gesamt = zahl("total"), fertig = zahl("done");
  std::string phase;
  // The phase stays empty when nothing runs. If a running job has not named one, a known total
  // means processing and a missing total means documents are still being taken in.
  if (a.laeuft) {
    phase = txt("phase");
    if (phase.empty()) phase = gesamt ? "verarbeiten" : "aufnehmen";
  }
  std::int64_t anteil = 0;
  // 100 is reserved for a finished run: 999 of 1000 would round to 100 and is held at 99. If done
  // exceeds the total, the share stops at 100.
  if (gesamt > 0) anteil = std::min<std::int64_t>(gerundet(fertig * 100, gesamt), fertig < gesamt ? 99 : 100);
  std::string rest;
  if (a.laeuft && phase == "verarbeiten") {
    const auto b = f.is_object() ? f.value("beginn", Json()) : Json();
    // a.jetzt lets the caller fix the time; otherwise the steady clock is read, so beginn has to
    // be on that same clock.
    const auto s = restzeit(b.is_number() ? std::optional<double>(b.get<double>()) : std::nullopt, fertig, gesamt,
                            a.jetzt.value_or(monoton_jetzt()));
    if (s && *s > 0) rest = restzeit_satz(*s);
  }
  Json summe = f.is_object() ? f.value("summary", Json()) : Json();
  // An empty object is turned into null here, because lauf_lage and the polling route test for
  // null to see whether a summary exists.
  if (summe.empty()) summe = nullptr;
  return {{"laeuft", a.laeuft},
          {"phase", phase},
          {"geprueft", zahl("geprueft")},
          {"neu", zahl("neu")},
          {"pausiert", a.pausiert},
          {"ausloeser", txt("trigger")},
          {"fertig", fertig},
          {"gesamt", gesamt},
          {"anteil", anteil},
          {"unbestimmt", a.laeuft && gesamt == 0},
          {"datei", txt("file")},
          {"restzeit", rest},
          {"zusammenfassung", summe},
          {"ursache", ursache(summe)},
          {"fehlende_modelle", fehlende_modelle(summe)},
          {"offen", a.offen},
          {"auswertung_offen", a.auswertung}};
}

namespace {

// The failure text of a run summary: its own error, else the first error of a
// document that names the model service.
std::string grund(const Json& z) {
  if (!z.is_object()) return "";
  // The run's own error wins whatever its wording. The prefixes in the loop below are the same two
  // as in ursache and have to change together with them, or the page names a cause without its
  // text.
  if (const auto f = z.value("error", Json()); f.is_string() && !f.get<std::string>().empty()) return f.get<std::string>();
  if (const auto liste = z.value("errors", Json()); liste.is_array())
    for (const auto& e : liste)
      if (beginnt_mit(e, "Ollama nicht erreichbar") || beginnt_mit(e, "LLM-Aufruf fehlgeschlagen")) return e.get<std::string>();
  return "";
}

// The summary of the last finished processing run as the database keeps it,
// for a run this process did not do itself (the command line, an earlier start).
Json gespeicherte_zusammenfassung(const config::Settings& settings) {
  std::error_code ec;
  // The error_code form keeps the file check from throwing, and a missing file ends here before a
  // connection is opened. Errors from the database itself are not caught in this function;
  // lauf_lage catches them.
  if (!std::filesystem::is_regular_file(settings.db_path(), ec)) return nullptr;
  auto conn = db::connect(settings.db_path());
  auto z = db::latest_job(conn, std::string("process"));
  // If the job returned is unfinished or has no summary, the answer is null; no older job is
  // tried.
  if (!z || (*z)["finished_at"].is_null() || (*z)["summary"].is_null()) return nullptr;
  try {
    // Text that does not parse, or parses to something other than a filled object, is treated like
    // no summary at all.
    auto j = util::loads((*z)["summary"].as_text());
    return j.is_object() && !j.empty() ? j : Json(nullptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// Collects the run state from the lock, the settings, the database and the scheduler. Without a
// configuration, or if loading it fails, the lock state and this process's own progress are still
// reported.
Json lauf_lage(Api& api) {
  LaufAngaben a;
  a.laeuft = laufsperre::lauf_aktiv();
  a.pausiert = laufsperre::pausiert();
  Json gespeichert = nullptr;
  std::string adresse;
  if (config::config_exists(api.data_dir())) {
    try {
      auto settings = config::load_settings(api.data_dir());
      settings.data_dir = api.data_dir();
      // Documents in the trash or held back by a queue decision do not wait;
      // an unreadable database waits with nothing.
      if (!a.laeuft && std::filesystem::exists(settings.db_path())) {
        // Has its own try so that a failed count does not skip the steps after it: the evaluation
        // count, the model address and the stored summary.
        try {
          auto conn = db::connect(settings.db_path());
          a.offen = db::count_pending(conn);
        } catch (const std::exception&) {
          a.offen = 0;
        }
      }
      if (auto ids = auswertung::offen(settings)) a.auswertung = static_cast<std::int64_t>(ids->size());
      // Set before the stored summary is read, since that step can throw into the outer catch and
      // the address would then be lost.
      adresse = settings.llm.base_url();
      // The database is consulted only when nothing runs and the scheduler's state has no summary
      // of its own, so an older stored result never covers up a current one.
      if (!a.laeuft && !scheduler::lauf().contains("summary")) gespeichert = gespeicherte_zusammenfassung(settings);
    } catch (const std::exception& e) {
      logging_setup::get_logger("api")->debug("Laufstand ohne Einstellungen: {}", e.what());
    }
  }
  auto j = lauf(scheduler::lauf(), a);
  // lauf derived cause and missing models from a null summary, so both have to be worked out again
  // from the stored one.
  if (j["zusammenfassung"].is_null() && !gespeichert.is_null()) {
    j["zusammenfassung"] = gespeichert;
    j["ursache"] = ursache(gespeichert);
    j["fehlende_modelle"] = fehlende_modelle(gespeichert);
  }
  // What the page shows with the cause: the failure itself and the address
  // of the model service it could not reach.
  j["grund"] = util::sanitize_utf8(grund(j["zusammenfassung"]));
  j["modell_adresse"] = adresse;
  j["einstellungen"] = laufsteuerung::hinweis();
  return j;
}

Json uebersicht(Api& api, db::Connection& conn, const config::Settings& settings, bool mit_ruhenden) {
  const auto ab = erfassung::grenze(conn, settings);
  const auto heute = util::heute_iso();
  // The date is in ISO form, so its first four characters are the year.
  const int jahr = std::stoi(heute.substr(0, 4));

  Json zuletzt = Json::array();
  // The id breaks ties between documents processed at the same time and keeps the order stable
  // from one request to the next.
  for (const auto& z : conn.query("SELECT id, file_name, status FROM dok_aktiv WHERE processed_at IS NOT NULL "
                                  "ORDER BY processed_at DESC, id DESC LIMIT 6"))
    zuletzt.push_back({{"id", z[0].as_int()}, {"datei", z[1].as_text()}, {"status", z[2].as_text()}});

  Json konten = Json::array();
  for (const auto& k : dauerposten::kontostaende(conn, {}))
    konten.push_back({{"konto_id", k["konto_id"]},
                      {"bezeichnung", k["bezeichnung"]},
                      {"iban", k["iban"]},
                      {"saldo", k["saldo"]},
                      {"datum", k["datum"]}});

  Json klein = nullptr;
  if (settings.profil.steuerstatus() == "kleinunternehmer")
    if (auto g = steuerstatus::vorjahresgrenze(jahr + 1)) {
      std::int64_t umsatz = 0;
      for (const auto& z : zahlungsposten::einnahmen_verlauf(conn, jahr)) umsatz += z.netto_cents();
      klein = {{"jahr", jahr}, {"umsatz", umsatz}, {"grenze", *g}};
    }

  Json pruef = Json::array();
  const auto namen = belege::typ_namen(settings);
  // An outgoing invoice shows the customer first, everything else the supplier, and NULLIF lets an
  // empty name fall through to the other one. The left join keeps documents without extracted
  // data, with an empty type, EUR and a null amount. Sorting by IS NULL first puts undated
  // documents last.
  for (const auto& z : conn.query(
           "SELECT d.id, d.file_name, COALESCE(e.document_type, ''), CASE WHEN e.document_type = 'OUTGOING_INVOICE' "
           "THEN COALESCE(NULLIF(e.customer, ''), NULLIF(e.supplier, ''), '') ELSE COALESCE(NULLIF(e.supplier, ''), "
           "NULLIF(e.customer, ''), '') END, e.gross_amount_cents, COALESCE(e.currency, 'EUR'), d.review_reasons "
           "FROM dok_aktiv d LEFT JOIN extractions e ON e.document_id = d.id WHERE d.status = 'NEEDS_REVIEW' "
           "ORDER BY e.document_date IS NULL, e.document_date DESC, d.id DESC LIMIT 8"))
    pruef.push_back({{"id", z[0].as_int()},
                     {"datei", z[1].as_text()},
                     {"typ", namen.count(z[2].as_text()) ? namen.at(z[2].as_text()) : z[2].as_text()},
                     {"partei", z[3].as_text()},
                     {"brutto", z[4].is_null() ? Json(nullptr) : Json(z[4].as_int())},
                     {"waehrung", z[5].as_text()},
                     {"gruende", gruende(z[6].is_null() ? Json(nullptr) : Json(z[6].as_text()))}});

  Json letzter = nullptr;
  // Takes the newest job of any kind, finished or not, whereas the run state asks for processing
  // jobs alone.
  if (auto z = conn.query_one("SELECT id, kind, trigger, started_at, finished_at, status, summary FROM jobs "
                              "ORDER BY id DESC LIMIT 1"))
    letzter = db::als_json(*z);

  return {{"erfasst_ab", ab.value_or("")},
          {"steuerstatus_fehlt", profil::steuerstatus_fehlt(settings)},
          {"steuergrenzen", steuerstatus::fuer_anzeige(conn, settings, heute)},
          {"zahlen", zahlen(conn, settings, ab)},
          {"fristen", fristen(conn, settings, ab)},
          {"zahlungen", zahlungsblock(conn, settings, mit_ruhenden, ab)},
          {"monate", monate(conn)},
          {"zuletzt", zuletzt},
          {"kontostaende", konten},
          {"kleinunternehmer", klein},
          {"pruefliste", pruef},
          {"lauf", lauf_lage(api)},
          {"letzter_lauf", letzter},
          {"dauerbetrieb",
           {{"an", settings.scheduler.enabled()},
            {"takt", settings.scheduler.process_interval_minutes()},
            {"backup", settings.scheduler.backup_time()}}},
          {"probleme", probleme(settings)},
          {"quellordner_fehlen", quellen_fehlen(settings)},
          {"einrichtung", ausstattung::LAGE().as_dict()}};
}

// The handlers keep a reference to api, so it has to outlive the registered routes. The changing
// routes send back the refreshed block they affect, which spares the page a second request.
void uebersicht_routen(Api& api) {
  api.get("/uebersicht", [&api](Request& req) {
    const bool ruhende = ganzzahl_query(req, "ruhende", 0) != 0;
    auto s = api.belege_conn();
    return Response::json(uebersicht(api, s.conn, s.settings, ruhende));
  });
  api.get("/uebersicht/lauf", [&api](Request& req) {
    const bool knapp = ganzzahl_query(req, "knapp", 0) != 0;
    Json out = {{"lauf", lauf_lage(api)}, {"einrichtung", ausstattung::LAGE().as_dict()}};
    const auto& l = out["lauf"];
    // Figures are added when a run is active or a summary exists, because they may have changed
    // then. With knapp set, this connection and its queries are skipped, which keeps frequent
    // polling light.
    if (!knapp && (l["laeuft"].get<bool>() || !l["zusammenfassung"].is_null())) {
      auto s = api.belege_conn();
      out["zahlen"] = zahlen(s.conn, s.settings, erfassung::grenze(s.conn, s.settings));
    }
    return Response::json(out);
  });
  api.post("/uebersicht/verarbeiten", [&api](Request& req) {
    const auto w = werte(req);
    // Stands before the pause is lifted, so if it throws, the pause state is left as it was.
    api.eingerichtet();
    const bool fortsetzen = flagge(w, "fortsetzen");
    if (fortsetzen) laufsperre::pausieren(false);
    std::string antwort;
    try {
      // A start function supplied through the dependencies replaces the regular start entirely.
      if (api.deps().lauf_starten) {
        antwort = api.deps().lauf_starten();
      } else {
        // Captured by value, so the starter holds its own copy of the folder and does not depend
        // on this handler's locals.
        const auto ordner = api.data_dir();
        antwort = laufsteuerung::anstossen(
            "manuell", [ordner](const std::string& grund) { return anstoss_starter(ordner, grund); });
      }
    } catch (...) {
      // A resume that could not start must not leave processing unpaused, so the pause is set
      // again before the error is passed on.
      if (fortsetzen) laufsperre::pausieren(true);
      throw;
    }
    Json out = {{"lauf", lauf_lage(api)}};
    if (antwort == "laeuft_weiter")
      out["meldung"] = i18n::gettext("Verarbeitung läuft weiter. Neue Belege werden berücksichtigt.");
    return Response::json(out);
  });
  api.post("/uebersicht/pause", [&api](Request& req) {
    laufsperre::pausieren(flagge(werte(req), "an"));
    return Response::json({{"lauf", lauf_lage(api)}});
  });
  api.post("/uebersicht/zahlungen/{aktion}", [&api](Request& req) {
    const auto aktion = req.path_param("aktion");
    // Unknown actions are refused before a connection is opened; the else branch below can
    // therefore only mean "pruefen".
    if (aktion != "gesehen" && aktion != "pruefen")
      throw AktionFehler(i18n::formatieren(i18n::gettext("Diese Aktion gibt es nicht: %(name)s"), Json{{"name", aktion}}));
    const auto w = werte(req);
    auto s = api.belege_conn();
    const auto ab = erfassung::grenze(s.conn, s.settings);
    if (aktion == "gesehen") {
      const auto id = text(w, "ereignis_id");
      // Only a plain run of ASCII digits becomes an event id; an empty value, a sign or other
      // characters lead to a call without an id.
      const bool ziffern = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
      zahlungen::gesehen(s.conn, ziffern ? std::optional<std::int64_t>(std::stoll(id)) : std::nullopt);
    } else {
      zahlungslauf::taeglich(s.conn, s.settings, std::nullopt, ab);
    }
    // Built after the action on the same connection, so it shows the new state, and the ruhende
    // flag from the request decides whether dormant invoices are counted.
    return Response::json({{"zahlungen", zahlungsblock(s.conn, s.settings, flagge(w, "ruhende"), ab)}});
  });
  api.post("/uebersicht/frist/{reminder_id}/erledigt", [&api](Request& req) {
    const auto id = ganzzahl(req, "reminder_id");
    auto s = api.belege_conn();
    db::dismiss_reminder(s.conn, id);
    // Read again after the dismissal, with the same boundary as the start page, so the page can
    // replace its whole list.
    return Response::json({{"fristen", fristen(s.conn, s.settings, erfassung::grenze(s.conn, s.settings))}});
  });
}

}  // namespace fendrel::api
