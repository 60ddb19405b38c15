// The page for the accountant: the months with documents, the preview of a
// month's package (counted with the same functions as the package), what
// waits for a supplement to months already handed over, the history of
// hand-overs, building the package for download, and the automatic monthly
// sending switch, the test mail, the accompanying mail text and its hand-over
// to the user's own mail program. Nothing is sent or recorded without an
// explicit action.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>

#include "fendrel/api/api.hpp"
#include "fendrel/api/api_ablage.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/filing/erfassung.hpp"
#include "fendrel/finance/kasse.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/euer_geschaeft.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/handover/emails.hpp"
#include "fendrel/handover/monatspaket.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/mail/versand.hpp"
#include "fendrel/questions/qa_sql.hpp"
#include "fendrel/reports/queries.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/web/hintergrund.hpp"

namespace fendrel::api {

namespace {

using util::Json;
namespace fs = std::filesystem;

// The month form of the pages: 20YY-MM, month 01 to 12, the whole value.
bool ist_seitenmonat(const std::string& m) { return m.rfind("20", 0) == 0 && monatspaket::ist_monat(m); }

// Whether the package can be sent and, if not, the sentence that says why. The page shows that
// sentence and the send route refuses with it, so both give the same reason.
std::pair<bool, std::string> versand_bereit(const config::Settings& s) { return web::paket_versand_bereit(s); }

// The newest run of the monthly job, so that a failed automatic send shows
// on the page until a later run (or the send button) succeeds.
Json letzter_automatiklauf(db::Connection& conn) {
  // A run without an end time is dated by its start: NULLIF turns an empty finished_at into NULL,
  // and COALESCE then takes started_at.
  auto z = conn.query_one(
      "SELECT status, summary, COALESCE(NULLIF(finished_at, ''), started_at) AS am FROM jobs WHERE kind = 'monatspaket' "
      "ORDER BY id DESC LIMIT 1");
  // Null tells the page that the job has no recorded run.
  if (!z) return nullptr;
  // Parsed without exceptions: a summary that is no JSON gives a discarded value, for which
  // is_object() is false, so the fields read below come out as empty strings. A missing or
  // non-string value ends the same way, and an odd summary cannot keep the page from loading.
  const auto s = Json::parse((*z)["summary"].as_text(), nullptr, false);
  auto feld = [&](const char* k) { return s.is_object() && s.contains(k) && s[k].is_string() ? s[k].get<std::string>() : std::string(); };
  return Json{{"status", (*z)["status"].as_text()},
              {"am", (*z)["am"].as_text()},
              {"monat", feld("monat")},
              {"an", feld("an")},
              {"fehler", feld("error")},
              {"grund", feld("grund")}};
}

// The month shown when none was asked for: the last one in list order that lies before the current
// month. Plain string comparison is enough because YYYY-MM has a fixed width. With 2025-11,
// 2025-12 and 2026-01 in the list, January 2026 gives 2025-12. If no month lies before the current
// one, the last entry is taken; an empty list gives an empty string, which the readers below
// answer with null.
std::string vorschlag(const std::vector<std::string>& monate) {
  const auto jetzt = util::heute_iso().substr(0, 7);
  std::string davor;
  for (const auto& m : monate)
    if (m < jetzt) davor = m;
  if (!davor.empty()) return davor;
  return monate.empty() ? "" : monate.back();
}

// Adds up two lists, nachtrag() and nachzuegler(). Entries are counted one by one, while the set
// names a month once and in ascending order: two entries of 2025-11 in the first list and one in
// the second give anzahl 3 and monate with the single value 2025-11.
Json offener_nachtrag(db::Connection& conn) {
  std::set<std::string> monate;
  std::int64_t anzahl = 0;
  for (const auto& n : monatspaket::nachtrag(conn)) {
    ++anzahl;
    monate.insert(n.monat);
  }
  for (const auto& n : monatspaket::nachzuegler(conn)) {
    ++anzahl;
    monate.insert(n.monat);
  }
  return Json{{"anzahl", anzahl}, {"monate", Json(std::vector<std::string>(monate.begin(), monate.end()))}};
}

// The page form of a draft. Attachments appear with their file names only; `dateien` holds the
// paths of files just written, by kind, and stays an empty object for a draft that was only read
// back.
Json entwurf_json(const emails::EmailDraft& d, const std::map<std::string, fs::path>& dateien = {}) {
  std::vector<std::string> anhaenge;
  for (const auto& a : d.attachments) anhaenge.push_back(a.datei);
  Json pfade = Json::object();
  for (const auto& [art, pfad] : dateien) pfade[art] = pfad.string();
  return Json{{"monat", d.month}, {"betreff", d.subject}, {"text", d.body}, {"anhaenge", anhaenge}, {"dateien", pfade}};
}

// The first company name signs the draft; without one the sender is empty. The check comes first
// because front() on an empty list is undefined.
std::string absender(const config::Settings& s) {
  return s.company.names().empty() ? std::string() : s.company.names().front();
}

// The draft as built without the model, with subject and text of the
// month's .txt file where that file has them: what was written or edited
// earlier is what goes out.
std::optional<emails::EmailDraft> entwurf_mit_datei(db::Connection& conn, const config::Settings& s,
                                                    const std::string& monat, bool nur_mit_datei) {
  // With nur_mit_datei a month without a file ends here, before a draft is built. Without it the
  // result always holds a value, which the hand-over route relies on.
  const auto gelesen = emails::lies_entwurf(s, monat);
  if (!gelesen && nur_mit_datei) return std::nullopt;
  // The null pointer stands for the model, so reading the page never waits for one.
  auto d = emails::build_draft(conn, s, nullptr, monat, absender(s));
  // Subject and text are taken over separately. A file with only a subject keeps the built text,
  // and the attachments come from the fresh build in either case.
  if (gelesen) {
    if (!gelesen->first.empty()) d.subject = gelesen->first;
    if (!gelesen->second.empty()) d.body = gelesen->second;
  }
  return d;
}

// A draft written earlier, read back without asking the model or writing.
Json bestehender_entwurf(db::Connection& conn, const config::Settings& s, const std::string& monat) {
  if (monat.empty()) return nullptr;
  const auto d = entwurf_mit_datei(conn, s, monat, true);
  return d ? entwurf_json(*d) : Json(nullptr);
}

// The numbers for one month before its package exists. `wahl` narrows both the documents and the
// movements; the count of documents to check, the cash book state and the hand-over mark are those
// of the whole month.
Json monatsvorschau(db::Connection& conn, const config::Settings& s, const std::string& monat,
                    const geschaeft::Auswahl& wahl) {
  if (monat.empty()) return nullptr;
  // The documents have to be collected first: bewegungen() receives them, and the cross-check
  // compares both results.
  const auto sammlung = monatspaket::sammle(conn, s, monat, wahl);
  const auto bewegungen = monatspaket::bewegungen(conn, monat, sammlung.posten, wahl);
  const auto gp = monatspaket::gegenprobe(sammlung.posten, bewegungen);
  // A document belongs to the month of its booking period if one is set, otherwise to the first
  // seven characters of its date: 2025-12-31 counts for 2025-12. Where both are missing the
  // comparison yields NULL, so the document is counted in no month.
  const auto pruefen = conn.scalar(
      "SELECT COUNT(*) FROM dok_aktiv d LEFT JOIN extractions e ON e.document_id = d.id "
      "WHERE d.status = 'NEEDS_REVIEW' AND COALESCE(NULLIF(d.buchungsperiode, ''), substr(e.document_date, 1, 7)) = ?",
      {monat});
  // Stays null until the month has been handed over; otherwise it carries the time and the
  // recipient.
  Json uebergeben = nullptr;
  const auto monate = monatspaket::uebergebene_monate(conn);
  if (auto it = monate.find(monat); it != monate.end()) uebergeben = Json{{"am", it->second.am}, {"an", it->second.an}};
  return Json{{"monat", monat},
              {"belege", static_cast<std::int64_t>(sammlung.posten.size())},
              {"pruefen", pruefen.as_int()},
              {"gegenprobe", gp ? Json{{"geht_auf", gp->geht_auf()}, {"differenz", gp->differenz()}} : Json(nullptr)},
              {"kasse_abgeschlossen", kasse::abgeschlossen(conn, monat)},
              {"uebergeben", uebergeben}};
}

// Half to even, as every size the page shows.
std::int64_t kib(std::uintmax_t bytes);

// The packages built so far (buchhaltung_<month>[_n].zip in the export
// folder), newest first, so that a download stays at hand after the page
// was left.
Json gebaute_pakete(const config::Settings& s) {
  // `erstellt` is the text for the page in whole seconds. `zeit` keeps the full resolution of the
  // file system, so that packages written within the same second can still be told apart when
  // sorting.
  struct Fund {
    std::string datei, monat, erstellt;
    std::uintmax_t groesse;
    fs::file_time_type zeit;
  };
  std::vector<Fund> funde;
  std::error_code ec;
  // A folder that does not exist sets the error code and gives an empty range, so the list is
  // empty before the first package is built.
  for (const auto& e : fs::directory_iterator(s.data_dir / "output" / "export", ec)) {
    const auto name = e.path().filename().string();
    if (!e.is_regular_file(ec) || name.rfind("buchhaltung_", 0) != 0 || e.path().extension() != ".zip") continue;
    // The prefix tested above is 12 characters long, so the 7 characters after it are the month:
    // buchhaltung_2025-12_2.zip gives 2025-12. A shorter name gives a shorter piece and is dropped
    // by the month check.
    const auto monat = name.substr(12, 7);
    if (!monatspaket::ist_monat(monat)) continue;
    const auto zeit = e.last_write_time(ec);
    const auto sekunden = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(zeit)));
    funde.push_back({name, monat, util::lokale_zeit("%Y-%m-%d %H:%M:%S", sekunden), e.file_size(ec), zeit});
  }
  // Equal times are ordered by file name, which makes the order the same on each call.
  std::sort(funde.begin(), funde.end(), [](const Fund& a, const Fund& b) {
    return a.zeit != b.zeit ? a.zeit > b.zeit : a.datei < b.datei;
  });
  Json out = Json::array();
  for (const auto& f : funde)
    out.push_back({{"datei", f.datei}, {"monat", f.monat}, {"kb", kib(f.groesse)}, {"erstellt", f.erstellt}});
  return out;
}

// `profil`: the preview of one sender profile's package; empty: all together.
Json lesen(db::Connection& conn, const config::Settings& s, const std::string& gefragt = "",
           const std::string& profil = "") {
  // The profile narrows the preview only. Draft, history, supplements and the list of packages are
  // the same for every profile.
  const auto wahl = profil.empty() ? geschaeft::Auswahl{} : geschaeft::waehlen(s, profil);
  const auto monate = reports::available_months(conn, erfassung::grenze(conn, s));
  // A month in the wrong form is not an error when reading: the page falls back to the suggested
  // month. The actions are stricter, see monat_der_aktion().
  const std::string monat = ist_seitenmonat(gefragt) ? gefragt : vorschlag(monate);
  const auto [bereit, grund] = versand_bereit(s);
  Json verlauf = Json::array();
  // The id decides between hand-overs with the same time, so the later record stands first. Only
  // the newest 50 are answered.
  for (const auto& z : conn.query("SELECT id, month, recipient, subject, attachments, attachment_names, via, "
                                  "handed_off_at FROM email_log ORDER BY handed_off_at DESC, id DESC LIMIT 50"))
    verlauf.push_back(zeile_json(z));
  return Json{{"monate", monate},
              {"empfaenger", Json{{"name", s.email.to_name()}, {"adresse", s.email.to_address()}}},
              {"versand_bereit", bereit},
              {"versand_grund", grund},
              {"verlauf", verlauf},
              {"nachtrag", offener_nachtrag(conn)},
              {"entwurf", bestehender_entwurf(conn, s, monat)},
              {"vorschau", monatsvorschau(conn, s, monat, wahl)},
              {"automatik", Json{{"an", s.email.automatisch()}, {"tag", s.email.tag()}, {"letzter", letzter_automatiklauf(conn)}}},
              {"pakete", gebaute_pakete(s)},
              // the sender profiles whose package may be built alone; null with one business
              {"profile", geschaeft::wahl_json(s, geschaeft::Auswahl{})}};
}

// Half to even, as every size the page shows.
std::int64_t kib(std::uintmax_t bytes) { return static_cast<std::int64_t>(std::nearbyint(bytes / 1024.0)); }

// The result of a build as the page shows it: the file name without its folder, the counts per
// folder, what was left out and why, and the open points. The reasons for exclusions are
// translated here, at the time of the answer.
Json paket_json(const monatspaket::Paket& p) {
  Json zaehler = Json::object();
  for (const auto& [ordner, n] : p.zaehler()) zaehler[ordner] = n;
  Json ausgeschlossen = Json::array();
  for (const auto& a : p.ausgeschlossen)
    ausgeschlossen.push_back(Json{{"beleg", a.id}, {"datei", a.datei}, {"grund", i18n::gettext(a.grund)}});
  Json bewegungen = Json::array();
  for (const auto& b : p.bewegungen) {
    // Movements with these two statuses are left out of the answer only; the package object keeps
    // them.
    if (b.status == "belegt" || b.status == "privatkonto") continue;
    bewegungen.push_back(Json{{"buchung", b.buchung_id},
                              {"konto", b.konto},
                              {"datum", b.datum},
                              {"gegenpartei", b.gegenpartei},
                              {"zweck", b.zweck},
                              {"betrag", b.betrag},
                              {"status", b.status},
                              {"hinweis", b.hinweis},
                              {"beleg", b.document_id ? Json(*b.document_id) : Json(nullptr)}});
  }
  // Null when the package has no cross-check, which the page can tell apart from one that does not
  // balance.
  Json gp = nullptr;
  if (p.gegenprobe)
    gp = Json{{"links", p.gegenprobe->links()},
              {"rechts", p.gegenprobe->rechts()},
              {"differenz", p.gegenprobe->differenz()},
              {"geht_auf", p.gegenprobe->geht_auf()},
              {"aufschlag", p.gegenprobe->aufschlag},
              {"erklaerung", p.gegenprobe->erklaerung}};
  return Json{{"monat", p.monat},
              {"datei", p.pfad.filename().string()},
              {"kb", kib(p.groesse())},
              {"belege", static_cast<std::int64_t>(p.posten.size())},
              {"verschluesselt", p.passwort},
              {"zaehler", zaehler},
              {"konten", p.konten},
              {"kassenbuch_zeilen", p.kassenbuch_zeilen},
              {"ausgeschlossen", ausgeschlossen},
              {"fehlend", p.fehlend},
              {"bewegungen", bewegungen},
              {"punkte", p.punkte()},
              {"sprache", p.sprache},
              {"nachzuegler", p.nachzuegler},
              {"gegenprobe", gp}};
}

// The month of an action has to be given and valid: 2025-13 or an empty field is refused here.
// Falling back to the suggestion, as lesen() does, could build or send a month nobody chose.
std::string monat_der_aktion(const Json& w) {
  const auto m = text(w, "monat");
  if (!ist_seitenmonat(m))
    throw BelegFehler(i18n::formatieren(i18n::gettext("Kein Monat im Format JJJJ-MM: %(monat)s"), Json{{"monat", m}}));
  return m;
}

// `profil`: one sender profile's package alone, or every business together.
Json paket_bauen(db::Connection& conn, const config::Settings& s, const std::string& monat, const std::string& pw,
                 const std::string& profil) {
  monatspaket::Optionen o;
  // An empty field leaves the option unset instead of setting an empty password.
  if (!pw.empty()) o.passwort = pw;
  o.profil = profil;
  o.klartext = corrections::klartext;
  // The page is read after the build, so that its list of packages is taken from the folder as it
  // is now. An export error becomes a BelegFehler with the same sentence.
  try {
    const auto p = monatspaket::baue(conn, s, monat, o);
    auto seite = lesen(conn, s, monat, profil);
    seite["paket"] = paket_json(p);
    return seite;
  } catch (const belegexport::ExportError& e) {
    throw BelegFehler(e.what());
  }
}

}  // namespace

// Registers the routes of the page. Apart from the refusal at the end, each one answers the whole
// page state, read after its action and extended by the result, so the page needs no second
// request.
void email_routen(Api& api) {
  api.get("/email", [&api](Request& req) {
    auto s = api.belege_conn();
    return Response::json(
        lesen(s.conn, s.settings, req.param("monat").value_or(""), util::strip(req.param("profil").value_or(""))));
  });
  api.post("/email-automatik", [&api](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
    // The settings are loaded anew, changed in one switch and saved. The session is opened only
    // afterwards because the answer is built from its settings.
    auto einstellungen = config::load_settings(api.data_dir());
    einstellungen.email.set_automatisch(flagge(w, "an"));
    config::save_settings(einstellungen);
    auto s = api.belege_conn();
    return Response::json(lesen(s.conn, s.settings, text(w, "monat")));
  });
  api.post("/email/paket", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    const auto monat = monat_der_aktion(w);
    return Response::json(
        paket_bauen(s.conn, s.settings, monat, text(w, "passwort"), util::strip(text(w, "profil"))));
  });
  api.post("/email/senden", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    const auto monat = monat_der_aktion(w);
    // Refused before anything is built.
    if (auto [bereit, grund] = versand_bereit(s.settings); !bereit) throw BelegFehler(grund);
    // Building and sending can both fail with a sentence meant for the user; both kinds are passed
    // on as BelegFehler. The page is read after the sending, so that its history and hand-over
    // mark are current.
    try {
      const auto erg = web::monatspaket_verschicken(s.conn, s.settings, monat).ergebnis;
      auto seite = lesen(s.conn, s.settings, monat);
      seite["meldung"] = i18n::formatieren(i18n::gettext("Verschickt an %(an)s."), {{"an", erg.an}});
      seite["hinweis"] = erg.hinweis;
      return Response::json(seite);
    } catch (const belegexport::ExportError& e) {
      throw BelegFehler(e.what());
    } catch (const mail::VersandFehler& e) {
      throw BelegFehler(e.what());
    }
  });
  // The test mail belongs to no month, so the page comes back with the suggested one.
  api.post("/email/probe", [&api](Request&) {
    auto s = api.belege_conn();
    try {
      const auto erg = mail::probe(s.settings);
      auto seite = lesen(s.conn, s.settings);
      seite["meldung"] = i18n::formatieren(i18n::gettext("Probe-Mail an %(an)s verschickt."), {{"an", erg.an}});
      return Response::json(seite);
    } catch (const mail::VersandFehler& e) {
      throw BelegFehler(e.what());
    }
  });
  api.post("/email/entwurf", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    const auto monat = monat_der_aktion(w);
    // The model only words the text; without it the draft is the plain one.
    std::unique_ptr<llm::OllamaClient> modell;
    // If the client cannot be created, the pointer stays null and build_draft() gets no model. The
    // failure is swallowed on purpose, since a draft is possible without it.
    try {
      modell = std::make_unique<llm::OllamaClient>(s.settings);
    } catch (const std::exception&) {
    }
    const auto d = emails::build_draft(s.conn, s.settings, modell.get(), monat, absender(s.settings),
                                       fragen::verbatim_check);
    const auto dateien = emails::write_draft(s.settings, d);
    auto seite = lesen(s.conn, s.settings, monat);
    // Replaces the draft lesen() read back from the file, because only this one carries the paths
    // of the files just written.
    seite["entwurf"] = entwurf_json(d, dateien);
    return Response::json(seite);
  });
  api.post("/email/uebergeben", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    const auto monat = monat_der_aktion(w);
    // Dereferencing is allowed because `false` rules out the empty result. The draft comes from
    // the month's file where there is one, so edits made there are handed over.
    const auto d = *entwurf_mit_datei(s.conn, s.settings, monat, false);
    const auto [ok, satz] = emails::uebergeben(s.conn, s.settings, d);
    auto seite = lesen(s.conn, s.settings, monat);
    seite["entwurf"] = entwurf_json(d);
    // Both fields are set each time and one of them is empty: a failed hand-over is answered as a
    // normal page with `fehler` filled, not as an error response.
    seite["meldung"] = ok ? satz : "";
    seite["fehler"] = ok ? "" : satz;
    return Response::json(seite);
  });
  // An action name without a route of its own is refused with a sentence that repeats the name.
  api.post("/email/{aktion}", [&api](Request& req) -> Response {
    auto s = api.belege_conn();
    throw BelegFehler(i18n::formatieren(i18n::gettext("Diese Aktion gibt es nicht: %(name)s"),
                                        Json{{"name", req.path_param("aktion")}}));
  });
}

}  // namespace fendrel::api
