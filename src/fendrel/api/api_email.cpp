// The page for the accountant: the months with documents, the preview of a
// month's package (counted with the same functions as the package), what
// waits for a supplement to months already handed over, the history of
// hand-overs, building the package for download, and the automatic monthly
// sending switch. Nothing is sent or recorded without an explicit action.
#include <algorithm>
#include <cmath>
#include <set>

#include "fendrel/api/api.hpp"
#include "fendrel/api/api_ablage.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/filing/erfassung.hpp"
#include "fendrel/finance/kasse.hpp"
#include "fendrel/handover/monatspaket.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/mail/versand.hpp"
#include "fendrel/reports/queries.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::api {

namespace {

using util::Json;
namespace fs = std::filesystem;

// The month form of the pages: 20YY-MM, month 01 to 12, the whole value.
bool ist_seitenmonat(const std::string& m) { return m.rfind("20", 0) == 0 && monatspaket::ist_monat(m); }

// Whether the package can be sent now, and the sentence why not.
std::pair<bool, std::string> versand_bereit(const config::Settings& s) {
  if (s.email.to_address().empty())
    return {false, i18n::gettext("Keine Empfängeradresse eingetragen (Einstellungen → E-Mail).")};
  return mail::bereit(s);
}

std::string vorschlag(const std::vector<std::string>& monate) {
  const auto jetzt = util::heute_iso().substr(0, 7);
  std::string davor;
  for (const auto& m : monate)
    if (m < jetzt) davor = m;
  if (!davor.empty()) return davor;
  return monate.empty() ? "" : monate.back();
}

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

// A draft written earlier: "email_<month>.txt" whose first line begins with
// "betreff:" (any case); subject and text as written.
Json bestehender_entwurf(const config::Settings& s, const std::string& monat) {
  if (monat.empty()) return nullptr;
  const auto datei = s.data_dir / "output" / "emails" / ("email_" + monat + ".txt");
  std::error_code ec;
  if (!fs::is_regular_file(datei, ec)) return nullptr;
  const auto inhalt = util::read_file(datei);
  const auto ende = inhalt.find('\n');
  std::string erste = inhalt.substr(0, ende);
  if (!erste.empty() && erste.back() == '\r') erste.pop_back();
  std::string klein = erste.substr(0, 8);
  std::transform(klein.begin(), klein.end(), klein.begin(), [](unsigned char c) { return std::tolower(c); });
  if (klein != "betreff:") return nullptr;
  auto trim = [](std::string t) {
    const auto a = t.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return std::string();
    return t.substr(a, t.find_last_not_of(" \t\r\n") - a + 1);
  };
  const std::string betreff = trim(erste.substr(erste.find(':') + 1));
  const std::string text = ende == std::string::npos ? "" : trim(inhalt.substr(ende + 1));
  if (betreff.empty() && text.empty()) return nullptr;
  return Json{{"monat", monat},
              {"betreff", betreff},
              {"text", text},
              {"anhaenge", Json::array()},
              {"dateien", Json::object()}};
}

Json monatsvorschau(db::Connection& conn, const config::Settings& s, const std::string& monat) {
  if (monat.empty()) return nullptr;
  const auto sammlung = monatspaket::sammle(conn, s, monat);
  const auto bewegungen = monatspaket::bewegungen(conn, monat, sammlung.posten);
  const auto gp = monatspaket::gegenprobe(sammlung.posten, bewegungen);
  const auto pruefen = conn.scalar(
      "SELECT COUNT(*) FROM dok_aktiv d LEFT JOIN extractions e ON e.document_id = d.id "
      "WHERE d.status = 'NEEDS_REVIEW' AND COALESCE(NULLIF(d.buchungsperiode, ''), substr(e.document_date, 1, 7)) = ?",
      {monat});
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

Json lesen(db::Connection& conn, const config::Settings& s, const std::string& gefragt = "") {
  const auto monate = reports::available_months(conn, erfassung::grenze(conn, s));
  const std::string monat = ist_seitenmonat(gefragt) ? gefragt : vorschlag(monate);
  const auto [bereit, grund] = versand_bereit(s);
  Json verlauf = Json::array();
  for (const auto& z : conn.query("SELECT id, month, recipient, subject, attachments, attachment_names, via, "
                                  "handed_off_at FROM email_log ORDER BY handed_off_at DESC, id DESC LIMIT 50"))
    verlauf.push_back(zeile_json(z));
  return Json{{"monate", monate},
              {"empfaenger", Json{{"name", s.email.to_name()}, {"adresse", s.email.to_address()}}},
              {"versand_bereit", bereit},
              {"versand_grund", grund},
              {"verlauf", verlauf},
              {"nachtrag", offener_nachtrag(conn)},
              {"entwurf", bestehender_entwurf(s, monat)},
              {"vorschau", monatsvorschau(conn, s, monat)},
              {"automatik", Json{{"an", s.email.automatisch()}, {"tag", s.email.tag()}}}};
}

// Half to even, as every size the page shows.
std::int64_t kib(std::uintmax_t bytes) { return static_cast<std::int64_t>(std::nearbyint(bytes / 1024.0)); }

Json paket_json(const monatspaket::Paket& p) {
  Json zaehler = Json::object();
  for (const auto& [ordner, n] : p.zaehler()) zaehler[ordner] = n;
  Json ausgeschlossen = Json::array();
  for (const auto& a : p.ausgeschlossen)
    ausgeschlossen.push_back(Json{{"beleg", a.id}, {"datei", a.datei}, {"grund", i18n::gettext(a.grund)}});
  Json bewegungen = Json::array();
  for (const auto& b : p.bewegungen) {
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

std::string monat_der_aktion(const Json& w) {
  const auto m = text(w, "monat");
  if (!ist_seitenmonat(m))
    throw BelegFehler(i18n::formatieren(i18n::gettext("Kein Monat im Format JJJJ-MM: %(monat)s"), Json{{"monat", m}}));
  return m;
}

Json paket_bauen(db::Connection& conn, const config::Settings& s, const std::string& monat, const std::string& pw) {
  monatspaket::Optionen o;
  if (!pw.empty()) o.passwort = pw;
  o.klartext = corrections::klartext;
  try {
    const auto p = monatspaket::baue(conn, s, monat, o);
    auto seite = lesen(conn, s, monat);
    seite["paket"] = paket_json(p);
    return seite;
  } catch (const monatspaket::PaketFehler& e) {
    throw BelegFehler(e.what());
  } catch (const belegexport::ExportError& e) {
    throw BelegFehler(e.what());
  }
}

}  // namespace

void email_routen(Api& api) {
  api.get("/email", [&api](Request& req) {
    auto s = api.belege_conn();
    return Response::json(lesen(s.conn, s.settings, req.param("monat").value_or("")));
  });
  api.post("/email-automatik", [&api](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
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
    return Response::json(paket_bauen(s.conn, s.settings, monat, text(w, "passwort")));
  });
  api.post("/email/senden", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    const auto monat = monat_der_aktion(w);
    // Refused before anything is built.
    if (auto [bereit, grund] = versand_bereit(s.settings); !bereit) throw BelegFehler(grund);
    monatspaket::Optionen o;
    o.klartext = corrections::klartext;
    try {
      const auto p = monatspaket::baue(s.conn, s.settings, monat, o);
      mail::Monatspaket m;
      m.monat = p.monat;
      m.pfad = p.pfad;
      m.groesse = p.groesse();
      m.ordner = p.zaehler();
      m.konten = p.konten;
      m.ausgeschlossen = static_cast<int>(p.ausgeschlossen.size());
      m.nachtrag_zeilen = p.nachtrag_zeilen;
      m.nachzuegler = p.nachzuegler;
      m.punkte = p.punkte();
      m.abgleich = monatspaket::gegenprobe_zeile(p).value_or("");
      const auto erg = mail::sende_monatspaket(s.conn, s.settings, m);
      auto seite = lesen(s.conn, s.settings, monat);
      seite["meldung"] = i18n::formatieren(i18n::gettext("Paket für %(monat)s an %(an)s verschickt."),
                                           {{"monat", monat}, {"an", erg.an}});
      seite["hinweis"] = erg.hinweis;
      return Response::json(seite);
    } catch (const monatspaket::PaketFehler& e) {
      throw BelegFehler(e.what());
    } catch (const belegexport::ExportError& e) {
      throw BelegFehler(e.what());
    } catch (const mail::VersandFehler& e) {
      throw BelegFehler(e.what());
    }
  });
  // The mail text and its hand-over to the mail program come with the mail
  // subsystem; until then these actions say so instead of doing nothing.
  for (const char* aktion : {"/email/entwurf", "/email/uebergeben", "/email/probe"})
    api.post(aktion, [&api](Request& req) -> Response {
      auto w = werte(req);
      auto s = api.belege_conn();
      if (req.path.find("/probe") == std::string::npos) monat_der_aktion(w);
      throw BelegFehler(i18n::gettext("Mail-Texte schreibt diese Fassung von fendrel noch nicht; laden Sie das Paket "
                                      "herunter und schicken Sie es aus Ihrem Mailprogramm."));
    });
  api.post("/email/{aktion}", [&api](Request& req) -> Response {
    auto s = api.belege_conn();
    throw BelegFehler(i18n::formatieren(i18n::gettext("Diese Aktion gibt es nicht: %(name)s"),
                                        Json{{"name", req.path_param("aktion")}}));
  });
}

}  // namespace fendrel::api
