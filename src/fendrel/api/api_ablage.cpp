#include "fendrel/api/api_ablage.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <ctime>
#include <set>
#include <system_error>

#include "fendrel/ocr/dateiart.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/intake/ingest.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/filing/erfassung.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/maintenance/backup.hpp"
#include "fendrel/handover/export.hpp"
#include "fendrel/handover/uebergabe.hpp"
#include "fendrel/maintenance/entfernen.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_belege.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "fendrel/web/pruefgruende.hpp"
#include "fendrel/web/uebergabe.hpp"
#include "fendrel/core/zustimmung.hpp"
#include "fendrel/rechnungen/nummernkonflikte.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace fendrel::api {

namespace {

auto log() { return logging_setup::get_logger("web.ablage"); }

constexpr std::string_view PRUEFBAR[] = {".jpg", ".jpeg", ".pdf", ".png", ".tif", ".tiff", ".heic"};

std::string endung(const std::string& name) {
  auto e = std::filesystem::path(name).extension().string();
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

std::string ortszeit() { return util::lokale_zeit_iso(); }

// Look-up, copy and row of one content under one lock: of parallel arrivals
// of one new file exactly one stores and registers it, the others find it.
std::unique_lock<std::mutex> hash_sperre(std::string_view sha256) {
  static std::array<std::mutex, 64> sperren;
  return std::unique_lock<std::mutex>(sperren[std::hash<std::string_view>{}(sha256) % sperren.size()]);
}

}  // namespace

Ablage ablegen(db::Connection& conn, const config::Settings& settings, const std::string& name,
               const std::string& inhalt, const std::string& quelle) {
  Formteil t;
  t.dateiname = name;
  t.inhalt = inhalt;
  return ablegen(conn, settings, t, quelle);
}

Ablage ablegen(db::Connection& conn, const config::Settings& settings, const Formteil& datei,
               const std::string& quelle) {
  const auto& name = datei.dateiname;
  const auto e = endung(name);
  const auto art = ocr::dateiart::inhalt_art(datei.kopf(12));
  const auto& bekannt = config::supported_extensions();
  if (std::find(bekannt.begin(), bekannt.end(), e) == bekannt.end() && art.empty())
    return {std::nullopt, false, e.empty() ? "ohne Endung" : e};
  if (datei.laenge() > MAX_UPLOAD_BYTES) return {std::nullopt, false, "zu groß"};
  if (std::find(std::begin(PRUEFBAR), std::end(PRUEFBAR), e) != std::end(PRUEFBAR) && art.empty())
    return {std::nullopt, false, "beschädigt oder kein bekanntes Format"};

  auto sha = datei.gestreamt() ? store::file_sha256(datei.datei) : util::sha256_hex(datei.inhalt);
  auto sperre = hash_sperre(sha);
  if (auto z = db::get_by_hash(conn, sha)) return {(*z)["id"].as_int(), false, ""};

  // The stored name ends as the content is, whatever the name said: a page
  // named like a PDF, or a PDF named like a page, is kept as what it is.
  const auto ablagename = ocr::dateiart::name_fuer_art(name, art);
  auto ziel = ingest::ablageziel(settings, &conn);
  auto gespeichert = datei.gestreamt()
                         ? store::store_file_as(settings.data_dir, datei.datei, ablagename, sha, ziel.eingang)
                         : store::store_bytes(settings.data_dir, datei.inhalt, ablagename, sha, ziel.eingang);
  db::Merkmale m;
  try {
    auto a = ocr::dateiart::lies(store::resolve_stored(settings.data_dir, gespeichert.stored_path), {}, name);
    m.datei_art = a.art;
    m.aufgenommen = a.aufgenommen;
    m.kamera = a.kamera;
    m.bild_breite = a.breite;
    m.bild_hoehe = a.hoehe;
    m.datum_quelle = a.quelle;
  } catch (const std::exception& ex) {
    log()->warn("Dateiart nicht gelesen: {}", ex.what());
  }
  std::int64_t id = 0;
  try {
    db::Transaktion t(conn);
    id = db::register_document(conn, sha, name, gespeichert.stored_path, "hochgeladen/" + name,
                               static_cast<std::int64_t>(datei.laenge()), ortszeit(), quelle, m);
    t.commit();
  } catch (...) {
    // Another program (a run's intake) registered the same content first:
    // the file belongs to its row unless we wrote one of our own elsewhere.
    std::error_code ec;
    std::optional<db::Zeile> da;
    try {
      da = db::get_by_hash(conn, sha);
    } catch (const std::exception&) {
    }
    if (da) {
      if (gespeichert.neu && (*da)["stored_path"].as_text() != gespeichert.stored_path)
        std::filesystem::remove(store::resolve_stored(settings.data_dir, gespeichert.stored_path), ec);
      return {(*da)["id"].as_int(), false, ""};
    }
    // Without its row the copy would lie in the store unknown to everyone.
    if (gespeichert.neu) std::filesystem::remove(store::resolve_stored(settings.data_dir, gespeichert.stored_path), ec);
    throw;
  }
  log()->info("aufgenommen id={} sha={} quelle={}", id, sha.substr(0, 12), quelle);
  return {id, true, ""};
}

std::vector<Formteil> dateien_aus(Request& req, const std::string& feld) {
  std::vector<Formteil> out;
  auto [von, bis] = req.formteile.equal_range(feld);
  for (auto it = von; it != bis; ++it)
    if (!it->second.dateiname.empty()) out.push_back(std::move(it->second));
  return out;
}

util::Json hochladen_dateien(db::Connection& conn, const config::Settings& settings, const std::vector<Formteil>& dateien,
                     const std::function<void()>& lauf_starten, const std::string& quelle) {
  if (dateien.empty()) throw BelegFehler(i18n::gettext("Keine Datei ausgewählt."));
  util::Json angenommen = util::Json::array(), doppelt = util::Json::array(), abgelehnt = util::Json::array();
  util::Json belege = util::Json::array();
  for (const auto& datei : dateien) {
    const auto& name = datei.dateiname;
    auto a = ablegen(conn, settings, datei, quelle);
    // Names are shown to a person: bytes that are not UTF-8 become replacement characters.
    const auto lesbar = util::sanitize_utf8(name);
    if (!a.grund.empty()) abgelehnt.push_back(lesbar + " (" + a.grund + ")");
    else if (a.neu) {
      angenommen.push_back(lesbar);
      belege.push_back({{"datei", lesbar}, {"id", *a.beleg}});
    } else {
      doppelt.push_back(lesbar);
    }
  }
  if (!angenommen.empty() && lauf_starten) lauf_starten();
  std::string meldung;
  auto n_neu = angenommen.size(), n_da = doppelt.size();
  if (n_neu)
    meldung = i18n::formatieren(i18n::ngettext("%(n)s Beleg übernommen, die Verarbeitung läuft.",
                                               "%(n)s Belege übernommen, die Verarbeitung läuft.", n_neu),
                                {{"n", n_neu}});
  if (n_da) {
    if (!meldung.empty()) meldung += " ";
    meldung += i18n::formatieren(i18n::ngettext("%(n)s war schon da.", "%(n)s waren schon da.", n_da), {{"n", n_da}});
  }
  std::string fehler;
  if (!abgelehnt.empty()) {
    std::string namen;
    for (const auto& a : abgelehnt) namen += (namen.empty() ? "" : ", ") + a.get<std::string>();
    fehler = i18n::formatieren(i18n::gettext("Nicht angenommen: %(namen)s"), {{"namen", namen}});
  }
  return util::Json{{"angenommen", angenommen}, {"doppelt", doppelt}, {"abgelehnt", abgelehnt},
                    {"meldung", meldung},       {"fehler", fehler},   {"belege", belege}};
}

util::Json hochladen_stand(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  util::Json belege = util::Json::array();
  std::int64_t offen = 0;
  std::set<std::int64_t> gesehen;
  for (const auto id : ids) {
    if (!gesehen.insert(id).second || gesehen.size() > 200) continue;
    const auto doc = db::get_document(conn, id);
    if (!doc || doc->deleted_at) continue;
    const std::string status(models::to_string(doc->status));
    std::string grund;
    if (status == "NEEDS_REVIEW") grund = web::gruende(util::Json(doc->review_reasons));
    else if (status == "FAILED") grund = doc->error.value_or("");
    if (status == "PENDING") ++offen;
    belege.push_back({{"id", id}, {"datei", util::sanitize_utf8(doc->file_name)}, {"status", status}, {"grund", grund}});
  }
  return {{"belege", belege}, {"offen", offen}};
}

util::Json handy_eingang(db::Connection& conn) {
  util::Json out = util::Json::array();
  for (const auto& r : conn.query(
           "SELECT id, file_name, status, MAX(0, CAST(strftime('%s', 'now') - strftime('%s', created_at) AS INTEGER)) "
           "FROM documents WHERE deleted_at IS NULL AND source = 'handy' AND created_at >= datetime('now', ?) "
           "ORDER BY id DESC LIMIT 50",
           {db::Wert("-" + std::to_string(HANDY_FENSTER_STUNDEN) + " hours")}))
    out.push_back({{"id", r[0].as_int()}, {"datei", r[1].as_text()}, {"status", r[2].as_text()}, {"alter_s", r[3].as_int()}});
  return {{"belege", out}};
}

// ---- the trash --------------------------------------------------------------------------------

namespace {

std::string n_satz(const char* eins, const char* viele, std::int64_t n) {
  return i18n::formatieren(i18n::ngettext(eins, viele, static_cast<unsigned long>(n)), {{"n", n}});
}

std::string hinweis(const config::Settings& s) {
  if (s.paths.ablage_modus() == "nur_datenbank")
    return i18n::gettext(
        "Belege hier zählen in keiner Auswertung mit: nicht in Berichten, nicht in der Suche, nicht in Antworten auf "
        "Fragen. Ihre Dateien liegen dort, wo Sie sie abgelegt haben, und fendrel fasst sie nicht an: „Aus fendrel "
        "entfernen“ nimmt nur den Eintrag heraus.");
  if (s.paths.nach_aufnahme() == "entfernen")
    return i18n::gettext(
        "Belege hier zählen in keiner Auswertung mit: nicht in Berichten, nicht in der Suche, nicht in Antworten auf "
        "Fragen. Die Kopie liegt in fendrels Datenordner unter „_zum_loeschen“. Ihr Original hat fendrel beim "
        "Aufnehmen gelöscht, die Kopie ist also die einzige Datei: „Kopie löschen“ entfernt sie wirklich von der "
        "Platte.");
  return i18n::gettext(
      "Belege hier zählen in keiner Auswertung mit: nicht in Berichten, nicht in der Suche, nicht in Antworten auf "
      "Fragen. Die Kopie liegt in fendrels Datenordner unter „_zum_loeschen“ und bleibt dort, bis Sie „Kopie löschen“ "
      "wählen: dann ist sie wirklich von der Platte entfernt. Ihre eigene Datei im Quellordner ist davon nie "
      "betroffen.");
}

// After the row is gone: the sidecars, then the copy inside the data folder.
// A file outside the data folder is never deleted.
std::string_view datei_entfernen(const config::Settings& settings, const std::optional<std::string>& gespeichert) {
  if (!gespeichert || gespeichert->empty()) return OHNE_DATEI;
  auto [md, txt] = filing::sidecar_pfade(settings, *gespeichert);
  std::error_code ec;
  fs::remove(md, ec);
  fs::remove(txt, ec);
  if (filing::liegt_ausserhalb(settings.data_dir, *gespeichert)) return DATEI_BLEIBT;
  ec.clear();
  fs::remove(store::resolve_stored(settings.data_dir, *gespeichert), ec);
  if (ec) {
    log()->warn("Kopie nicht gelöscht: {}", ec.message());
    return OHNE_DATEI;
  }
  return KOPIE_GELOESCHT;
}

}  // namespace

util::Json ablage_lage(const config::Settings& s) {
  return {{"modus", s.paths.ablage_modus()}, {"nach_aufnahme", s.paths.nach_aufnahme()}};
}

util::Json papierkorb(db::Connection& conn, const config::Settings& settings, std::int64_t anzahl) {
  const auto namen = belege::typ_namen(settings);
  util::Json zeilen = util::Json::array();
  for (const auto& r : db::list_deleted(conn, static_cast<int>(std::clamp<std::int64_t>(anzahl, 1, 1 << 30)))) {
    auto typ = r["document_type"].is_null() ? std::string() : r["document_type"].as_text();
    auto it = namen.find(typ);
    const auto text = [&](const char* spalte) { return r[spalte].is_null() ? std::string() : r[spalte].as_text(); };
    const std::string partei(belege::gegenseite(typ, text("supplier"), text("customer")));
    auto waehrung = r["currency"].is_null() ? std::string() : r["currency"].as_text();
    zeilen.push_back({{"id", r["id"].as_int()},
                      {"datei", r["file_name"].as_text()},
                      {"typ", it != namen.end() ? it->second : typ},
                      {"datum", r["document_date"].is_null() ? "" : r["document_date"].as_text()},
                      {"partei", partei},
                      {"brutto", r["gross_amount_cents"].is_null() ? util::Json(nullptr)
                                                                   : util::Json(r["gross_amount_cents"].as_int())},
                      {"waehrung", waehrung.empty() ? "EUR" : waehrung},
                      {"geloescht", r["deleted_at"].as_text()}});
  }
  auto lage = ablage_lage(settings);
  return {{"hinweis", hinweis(settings)},      {"modus", lage["modus"]},  {"nach_aufnahme", lage["nach_aufnahme"]},
          {"anzahl", db::deleted_count(conn)}, {"belege", zeilen}};
}

std::string wiederherstellen(db::Connection& conn, const config::Settings& settings, std::int64_t id) {
  filing::wiederherstellen(conn, settings, {id});
  return i18n::gettext("Beleg wiederhergestellt.");
}

std::string endgueltig(db::Connection& conn, const config::Settings& settings, std::int64_t id) {
  auto gespeichert = db::purge(conn, id);
  auto was = datei_entfernen(settings, gespeichert);
  if (was == KOPIE_GELOESCHT) return i18n::gettext("Beleg aus fendrel entfernt und Kopie gelöscht.");
  if (was == DATEI_BLEIBT) return i18n::gettext("Beleg aus fendrel entfernt. Ihre Datei bleibt, wo sie liegt.");
  return i18n::gettext("Beleg aus fendrel entfernt.");
}

std::string sammel(db::Connection& conn, const config::Settings& settings, const std::vector<std::int64_t>& ids,
                   const std::string& aktion, bool alle) {
  const auto im_korb = db::deleted_ids(conn);
  std::vector<std::int64_t> nehmen;
  if (alle) {
    nehmen = im_korb;
  } else {
    std::set<std::int64_t> korb(im_korb.begin(), im_korb.end()), gesehen;
    for (auto id : ids)
      if (korb.count(id) && gesehen.insert(id).second) nehmen.push_back(id);
  }
  if (nehmen.empty()) throw BelegFehler(i18n::gettext("Keiner der gewählten Belege liegt im Papierkorb."));
  const auto n = static_cast<std::int64_t>(nehmen.size());
  if (aktion == "wiederherstellen") {
    filing::wiederherstellen(conn, settings, nehmen);
    return n_satz("%(n)s Beleg wiederhergestellt.", "%(n)s Belege wiederhergestellt.", n);
  }
  auto entfernt = db::purge_many(conn, nehmen);
  std::int64_t geloescht = 0, bleiben = 0;
  for (const auto& [id, pfad] : entfernt) {
    auto was = datei_entfernen(settings, pfad);
    if (was == KOPIE_GELOESCHT) ++geloescht;
    else if (was == DATEI_BLEIBT) ++bleiben;
  }
  const auto weg = static_cast<std::int64_t>(entfernt.size());
  std::string satz = n_satz("%(n)s Beleg aus fendrel entfernt.", "%(n)s Belege aus fendrel entfernt.", weg);
  if (geloescht) satz += " " + n_satz("%(n)s Kopie gelöscht.", "%(n)s Kopien gelöscht.", geloescht);
  if (bleiben)
    satz += " " + n_satz("%(n)s Datei bleibt, wo sie liegt.", "%(n)s Dateien bleiben, wo sie liegen.", bleiben);
  if (weg < n)
    satz += " " + n_satz("%(n)s Beleg ließ sich nicht entfernen und bleibt im Papierkorb.",
                         "%(n)s Belege ließen sich nicht entfernen und bleiben im Papierkorb.", n - weg);
  return satz;
}

// ---- routes ----------------------------------------------------------------------------------

namespace {

// The trash job of one application: one bulk job at a time.
struct PapierkorbAuftrag {
  std::mutex sperre;
  std::condition_variable fertig;
  bool laeuft = false;
  util::Json aktion = nullptr;
  util::Json meldung = nullptr;
  util::Json kopie() {
    std::lock_guard l(sperre);
    return {{"laeuft", laeuft}, {"aktion", aktion}, {"meldung", meldung}};
  }
};

std::string diese_aktion_fehlt(const std::string& aktion) {
  return i18n::formatieren(i18n::gettext("Diese Aktion gibt es nicht: %(name)s"), {{"name", aktion}});
}

util::Json backup_liste(const config::Settings& settings) {
  util::Json out = util::Json::array();
  for (const auto& e : backup::list_backups(settings)) {
    const auto& m = e.manifest;
    util::Json belege = nullptr;
    if (m.is_object() && m.contains("documents") && m["documents"].is_object() && m["documents"].contains("TOTAL"))
      belege = m["documents"]["TOTAL"];
    std::string version;
    if (m.is_object() && m.contains("app_version") && m["app_version"].is_string()) version = m["app_version"];
    out.push_back({{"name", e.path.filename().string()}, {"belege", belege}, {"version", version}});
  }
  return out;
}

// Months with business documents from the capture boundary on, and the
// packages already in the export folder, newest first.
util::Json export_seite(db::Connection& conn, const config::Settings& settings) {
  util::Json monate = util::Json::array();
  const auto grenze = erfassung::grenze(conn, settings);
  for (const auto& r : conn.query(
           "SELECT DISTINCT substr(e.document_date, 1, 7) AS m FROM dok_aktiv d JOIN extractions e ON e.document_id = "
           "d.id WHERE e.document_date IS NOT NULL AND length(e.document_date) >= 7 AND d.nutzung IS NOT 'privat' AND "
           "(? IS NULL OR e.document_date >= ?) ORDER BY m",
           {db::Wert(grenze), db::Wert(grenze)}))
    monate.push_back(r[0].as_text());
  // a month's package, of one sender profile or of all, and its later copies
  static const util::Regex PAKET(R"(^buchhaltung_(20\d\d-(0[1-9]|1[0-2]))(_[A-Za-z0-9_-]+)?\.zip$)");
  const auto ordner = settings.data_dir / "output" / "export";
  struct Archiv {
    fs::file_time_type zeit;
    util::Json j;
  };
  std::vector<Archiv> archive;
  std::error_code ec;
  for (fs::directory_iterator it(ordner, ec), ende; !ec && it != ende; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto name = it->path().filename().string();
    auto zeit = it->last_write_time(ec);
    auto sys = std::chrono::file_clock::to_sys(zeit);
    auto t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
    std::tm tm{};
    localtime_r(&t, &tm);
    char tag[16];
    std::strftime(tag, sizeof tag, "%Y-%m-%d", &tm);
    auto m = PAKET.match(name);
    archive.push_back({zeit,
                       {{"name", name},
                        {"kb", static_cast<std::int64_t>(it->file_size(ec) / 1024)},
                        {"art", m ? "monatspaket" : "belege"},
                        {"monat", m ? m->str(1) : std::string()},
                        {"erstellt", tag},
                        {"uebergeben", nullptr}}});
  }
  std::sort(archive.begin(), archive.end(), [](const auto& a, const auto& b) { return a.zeit > b.zeit; });
  util::Json liste = util::Json::array();
  for (auto& a : archive) {
    if (a.j["art"] == "monatspaket") {
      if (auto u = uebergabe::letzte_uebergabe(conn, a.j["monat"].get<std::string>()))
        a.j["uebergeben"] = {{"am", (*u)["am"]}, {"an", (*u)["an"]}};
    }
    liste.push_back(std::move(a.j));
  }
  return {{"monate", monate}, {"archive", liste}, {"nummernkonflikte", rechnungen::nummernkonflikte::hinweis(conn)}};
}

// The page's account of a built package.
util::Json export_ergebnis(const belegexport::ExportResult& r) {
  const auto datei = r.path.filename().string();
  const auto kb = static_cast<std::int64_t>((r.size_bytes + 512) / 1024);
  util::Json fehlende = util::Json::array();
  for (const auto& a : r.excluded)
    fehlende.push_back({{"beleg", a.id}, {"datei", a.datei}, {"grund", i18n::gettext(a.grund)}});
  std::string warnung;
  if (r.encrypted) {
    warnung = i18n::gettext(
        "Der Empfänger braucht 7-Zip oder Keka. Verschlüsselte ZIPs öffnet weder der Windows-Explorer noch der "
        "macOS-Finder, beide kennen nur das alte, unsichere ZipCrypto. Das Passwort auf einem anderen Weg schicken "
        "als das Archiv.");
    if (!r.neutral_names)
      warnung += " " + i18n::gettext("Die Dateinamen im Archiv sind auch verschlüsselt lesbar; mit neutralen Namen "
                                     "werden sie durch 001.pdf und so weiter ersetzt.");
  }
  const auto n = static_cast<unsigned long>(r.entries);
  const auto satz = i18n::formatieren(
      i18n::ngettext("%(n)s Beleg in %(datei)s (%(kb)s KB). Das Archiv wurde nach dem Schreiben wieder geöffnet und "
                     "geprüft.",
                     "%(n)s Belege in %(datei)s (%(kb)s KB). Das Archiv wurde nach dem Schreiben wieder geöffnet und "
                     "geprüft.",
                     n),
      {{"n", r.entries}, {"datei", datei}, {"kb", kb}});
  std::string fehlend_satz;
  if (!r.excluded.empty())
    fehlend_satz = i18n::formatieren(
        i18n::ngettext("%(n)s Beleg aus diesem Zeitraum ist nicht im Paket.",
                       "%(n)s Belege aus diesem Zeitraum sind nicht im Paket.", r.excluded.size()),
        {{"n", static_cast<std::int64_t>(r.excluded.size())}});
  return {{"datei", datei},
          {"belege", r.entries},
          {"kb", kb},
          {"verschluesselt", r.encrypted},
          {"neutrale_namen", r.neutral_names},
          {"anleitung", r.readme ? r.readme->filename().string() : std::string()},
          {"fehlende", fehlende},
          {"verlorene", r.missing},
          {"satz", satz},
          {"warnung", warnung},
          {"fehlend_satz", fehlend_satz}};
}

}  // namespace

void ablage_routen(Api& api) {
  api.get("/handy/eingang", [&api](Request&) {
    auto s = api.belege_conn();
    return Response::json(handy_eingang(s.conn));
  });
  // ids=1,2,3: the documents of an upload as the page follows them
  api.get("/hochladen/stand", [&api](Request& req) {
    std::vector<std::int64_t> liste;
    const std::string text = req.param("ids").value_or("");
    for (std::size_t von = 0; von <= text.size();) {
      const auto bis = std::min(text.find(',', von), text.size());
      std::int64_t v = 0;
      const auto* a = text.data() + von;
      const auto [ende, ec] = std::from_chars(a, text.data() + bis, v);
      if (ec == std::errc() && ende == text.data() + bis && bis > von) liste.push_back(v);
      von = bis + 1;
    }
    auto s = api.belege_conn();
    return Response::json(hochladen_stand(s.conn, liste));
  });
  // The files of an upload go to disk while they arrive, never whole into memory.
  hochladen_streamen("/api/hochladen", MAX_UPLOAD_BYTES);
  api.post("/hochladen", [&api](Request& req) {
    const auto dateien = dateien_aus(req);
    // From this computer itself, not through a forwarding proxy: an upload;
    // everything else came from another device in the home network.
    const bool lokal = (req.remote_addr == "127.0.0.1" || req.remote_addr == "::1") &&
                       !req.has_header("x-forwarded-for");
    auto s = api.belege_conn();
    const auto data_dir = api.data_dir().string();
    auto starten = [&api, data_dir] {
      if (api.deps().lauf_starten) api.deps().lauf_starten();
      else if (auto& l = uebergabe_laufstarter()) l(data_dir, "hochgeladen");
    };
    return Response::json(hochladen_dateien(s.conn, s.settings, dateien, starten, lokal ? "hochgeladen" : "handy"));
  });

  auto auftrag = std::make_shared<PapierkorbAuftrag>();
  api.get("/papierkorb", [&api, auftrag](Request& req) {
    auto n = ganzzahl_query(req, "anzeige", ANZEIGE);
    auto s = api.belege_conn();
    auto seite = papierkorb(s.conn, s.settings, n);
    seite["auftrag"] = auftrag->kopie();
    return Response::json(seite);
  });
  api.post("/papierkorb/sammel", [&api, auftrag](Request& req) {
    auto w = werte(req);
    const auto aktion = text(w, "aktion");
    if (aktion != "wiederherstellen" && aktion != "endgueltig") throw BelegFehler(diese_aktion_fehlt(aktion));
    { auto s = api.belege_conn(); }
    const auto liste = ids(w);
    const auto it = w.find("alle");
    const bool alle = it != w.end() && it->is_boolean() && it->get<bool>();
    {
      std::lock_guard l(auftrag->sperre);
      if (auftrag->laeuft)
        return Response::json(
            {{"detail", i18n::gettext("Gerade läuft eine Verarbeitung, bitte warten, bis sie durch ist.")}}, 409);
      auftrag->laeuft = true;
      auftrag->aktion = aktion;
      auftrag->meldung = nullptr;
    }
    const auto data_dir = api.data_dir();
    const std::string sprache = i18n::aktuell();
    std::thread([auftrag, data_dir, liste, aktion, alle, sprache] {
      i18n::SpracheGuard g(sprache);
      std::string satz;
      try {
        auto settings = config::load_settings(data_dir);
        settings.data_dir = data_dir;
        auto conn = db::connect(settings.db_path());
        satz = sammel(conn, settings, liste, aktion, alle);
      } catch (const std::exception& e) {
        satz = e.what();
      }
      std::lock_guard l(auftrag->sperre);
      auftrag->laeuft = false;
      auftrag->meldung = satz;
      auftrag->fertig.notify_all();
    }).detach();
    {
      std::unique_lock l(auftrag->sperre);
      auftrag->fertig.wait_for(l, std::chrono::seconds(2), [&] { return !auftrag->laeuft; });
    }
    auto s = api.belege_conn();
    auto seite = papierkorb(s.conn, s.settings, anzeige(w));
    auto stand = auftrag->kopie();
    seite["auftrag"] = stand;
    if (!stand["laeuft"].get<bool>()) seite["meldung"] = stand["meldung"];
    return Response::json(seite);
  });
  api.post("/papierkorb/{doc_id}/{aktion}", [&api](Request& req) {
    auto id = ganzzahl(req, "doc_id");
    const auto aktion = req.path_param("aktion");
    if (aktion != "wiederherstellen" && aktion != "endgueltig") throw BelegFehler(diese_aktion_fehlt(aktion));
    auto s = api.belege_conn();
    auto satz = aktion == "wiederherstellen" ? wiederherstellen(s.conn, s.settings, id) : endgueltig(s.conn, s.settings, id);
    auto seite = papierkorb(s.conn, s.settings);
    seite["meldung"] = satz;
    return Response::json(seite);
  });

  api.get("/backups", [&api](Request&) {
    api.eingerichtet();
    return Response::json({{"backups", backup_liste(api.app().settings())}});
  });
  api.post("/backups", [&api](Request&) {
    auto s = api.belege_conn();
    try {
      backup::create_backup(s.conn, s.settings);
    } catch (const backup::SicherungFehler& e) {
      throw BelegFehler(e.what());
    }
    return Response::json({{"backups", backup_liste(s.settings)}, {"meldung", i18n::gettext("Backup erstellt.")}});
  });
  api.post("/backups/{name}/einspielen", [&api](Request& req) {
    const auto name = req.path_param("name");
    auto s = api.belege_conn();
    backup::Gestartet gestartet;
    try {
      gestartet = backup::wiederherstellen_starten(s.conn, api.data_dir(), s.settings, name);
    } catch (const backup::WiederherstellenFehler& e) {
      throw BelegFehler(e.what());
    }
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    const bool neustart = !ec && entfernen::programm_pfad(exe, false).has_value();
    std::string meldung = neustart ? i18n::gettext("Wird eingespielt, fendrel startet gleich neu. Der bisherige Stand "
                                                   "liegt als eigenes Backup bereit.")
                                   : i18n::gettext("Wird eingespielt. Bitte fendrel anschließend von Hand starten. Der "
                                                   "bisherige Stand liegt als eigenes Backup bereit.");
    util::Json umbenannt = util::Json::array();
    for (const auto& [alt, neu] : gestartet.umbenannt) umbenannt.push_back({{"vorher", alt}, {"jetzt", neu}});
    if (!gestartet.umbenannt.empty())
      meldung += " " + i18n::formatieren(i18n::ngettext("%(anzahl)s Datei lag nicht mehr am Ort der Sicherung und "
                                                        "wurde über ihre Prüfsumme unter ihrem neuen Namen gefunden; "
                                                        "der eingespielte Stand zeigt dorthin.",
                                                        "%(anzahl)s Dateien lagen nicht mehr am Ort der Sicherung "
                                                        "und wurden über ihre Prüfsumme unter ihrem neuen Namen "
                                                        "gefunden; der eingespielte Stand zeigt dorthin.",
                                                        gestartet.umbenannt.size()),
                                         {{"anzahl", gestartet.umbenannt.size()}});
    return Response::json({{"meldung", meldung}, {"umbenannt", umbenannt}});
  });

  api.get("/export", [&api](Request&) {
    auto s = api.belege_conn();
    return Response::json(export_seite(s.conn, s.settings));
  });
  api.post("/export", [&api](Request& req) -> Response {
    auto w = werte(req);
    const auto monat = text(w, "monat");
    const auto passwort = text(w, "passwort");
    const bool neutral = flagge(w, "neutrale_namen");
    static const util::Regex MONAT(R"(^\d{4}-(0[1-9]|1[0-2])$)");
    if (!monat.empty() && !MONAT.match(monat)) throw UngueltigeAnfrage(
          {"body", "monat"},
          i18n::formatieren(i18n::gettext("„%(monat)s“ ist kein Monat. Bitte einen Monat als JJJJ-MM angeben, etwa 2026-03."),
                            {{"monat", monat}}),
          "value_error");
    auto s = api.belege_conn();
    belegexport::ExportResult r;
    try {
      r = belegexport::build_export(s.conn, s.settings, monat.empty() ? std::nullopt : std::optional(monat),
                                    passwort.empty() ? std::nullopt : std::optional(passwort), neutral);
    } catch (const belegexport::ExportError& e) {
      throw BelegFehler(i18n::gettext(e.what()));
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::no_space_on_device)
        throw BelegFehler(i18n::gettext("Kein Speicherplatz mehr frei, das Belegpaket wurde nicht erstellt. Platz auf "
                                        "dem Datenträger schaffen und erneut versuchen."));
      throw;
    }
    auto seite = export_seite(s.conn, s.settings);
    seite["ergebnis"] = export_ergebnis(r);
    return Response::json(seite);
  });
}

}  // namespace fendrel::api
