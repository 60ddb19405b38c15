#include "fendrel/web/auslieferung.hpp"

#include <cctype>

#include <opencv2/core.hpp>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/kasse_austausch.hpp"
#include "fendrel/filing/belegzuschnitt.hpp"
#include "fendrel/ocr/dateiart.hpp"
#include "fendrel/ocr/fehler.hpp"
#include "fendrel/ocr/pdf.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/dateiname.hpp"

namespace fendrel::web {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_setup::get_logger("web.auslieferung"); }

void ersetze(std::string& text, std::string_view marke, std::string_view wert) {
  for (auto pos = text.find(marke); pos != std::string::npos; pos = text.find(marke, pos + wert.size()))
    text.replace(pos, marke.size(), wert);
}

Response fehler(int status, const std::string& text) { return Response::json({{"error", text}}, status); }

// The file `name` of the export folder, or nothing when it is no file there
// (a name that leads outside, such as "../config.toml", included).
std::optional<fs::path> im_exportordner(const fs::path& data_dir, const std::string& name) {
  const auto ordner = data_dir / "output" / "export";
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  auto pfad = ordner / fs::path(name).relative_path();
  if (!ist_datei_in(ordner, pfad)) return std::nullopt;
  return pfad;
}

std::string kleinschreiben(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string anhang(const std::string& name) { return dateiname_kopf("attachment", name); }

Response datei_antwort(const fs::path& pfad, const std::string& typ, const std::string& disposition) {
  auto inhalt = util::try_read_file(pfad);
  if (!inhalt) return fehler(404, "nicht gefunden");
  auto r = Response::text(std::move(*inhalt), 200, typ);
  r.set_header("Content-Disposition", disposition);
  return r;
}

// The stored file of a document, or nothing when it is missing or when a
// store path resolves, through a link, to a file outside the data folder
// (the store hands out its own files only; an absolute stored path is the
// user's own file kept where it was).
std::optional<fs::path> gespeicherte_datei(const fs::path& data_dir, const std::string& stored_path) {
  fs::path datei;
  try {
    datei = store::resolve_stored(data_dir, stored_path);
  } catch (const store::StoreError&) {
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_regular_file(datei, ec)) return std::nullopt;
  if (!fs::path(stored_path).is_absolute() && store::ist_ausserhalb(data_dir, stored_path)) {
    log()->warn("stored file leads outside the data folder, not served: {}", util::sanitize_utf8(stored_path));
    return std::nullopt;
  }
  return datei;
}

// An original as it lies in the store. What its first bytes show to be a PDF
// or an image is shown in the browser under its own type; anything else (XML,
// Office files, a page that came in under a document's name) is a download
// only, so that no script in a stored file runs as a page of this program.
// The sandbox keeps even a shown file away from scripts and our cookies.
Response original_antwort(const fs::path& datei, const std::string& file_name) {
  const auto art = ocr::dateiart::inhalt_art_der_datei(datei);
  const auto typ = ocr::dateiart::medientyp(art);
  Response r;
  if (!typ.empty()) {
    r = datei_antwort(datei, std::string(typ), dateiname_kopf("inline", ocr::dateiart::name_fuer_art(file_name, art)));
    r.set_header("Content-Security-Policy", "sandbox");
  } else {
    r = datei_antwort(datei, inhaltstyp_fuer(file_name), dateiname_kopf("attachment", file_name));
    r.set_header("Content-Security-Policy", "sandbox; default-src 'none'");
  }
  r.set_header("X-Content-Type-Options", "nosniff");
  return r;
}

// A page that could not be drawn: the route's fixed error and, beside it,
// the sentence that says why.
Response misslungen_antwort(const std::string& grund) {
  util::Json j{{"error", "Vorschau nicht darstellbar"}};
  if (!grund.empty()) j["grund"] = util::sanitize_utf8(grund);
  return Response::json(j, 422);
}

Response vorschau(App& app, Request& req) {
  const auto id = api::ganzzahl(req, "doc_id");
  auto seite = std::max<std::int64_t>(1, api::ganzzahl_query(req, "seite", 1));
  auto dpi = ocr::vorschau_dpi(static_cast<int>(std::clamp<std::int64_t>(api::ganzzahl_query(req, "dpi", 150), 72, 300)));
  const bool original = api::ganzzahl_query(req, "original", 0) != 0;
  auto settings = app.settings();
  std::optional<models::DocumentRecord> doc;
  {
    auto conn = app.db(settings);
    doc = db::get_document(conn, id);
  }
  if (!doc) return fehler(404, "nicht gefunden");
  const auto gefunden = gespeicherte_datei(app.data_dir(), doc->stored_path);
  if (!gefunden) return fehler(404, "Datei fehlt im Store");
  const auto& datei = *gefunden;
  std::error_code ec;
  const int drehung = static_cast<int>(((doc->drehung % 360) + 360) % 360);

  if (belegzuschnitt::ist_bild(datei)) {
    std::optional<belegzuschnitt::Vorschau> bild;
    try {
      App* a = &app;
      bild = belegzuschnitt::bildvorschau(
          app.data_dir(), [a] { return a->db(a->settings()); }, id, doc->sha256, datei, drehung, original, dpi <= 72);
    } catch (const std::exception& e) {
      log()->warn("preview image failed id={}: {}", id, e.what());
      return fehler(422, "Vorschau nicht darstellbar");
    }
    if (!bild) return original_antwort(datei, doc->file_name);
    return datei_antwort(bild->datei, bild->medientyp, "inline");
  }
  const auto endung = kleinschreiben(datei.extension().string());
  if (endung != ".pdf") return fehler(415, "Für " + endung + " gibt es keine Bildvorschau");

  const auto ziel = app.data_dir() / "vorschau" /
                    vorschau_name(doc->sha256, static_cast<int>(seite), static_cast<int>(dpi), drehung);
  // A page that failed to render (a broken file, a stream that unpacks into
  // gigabytes) fails again at once for an hour, at every size, instead of
  // holding a worker for seconds on each request.
  const auto misslungen = app.data_dir() / "vorschau" / (vorschau_name(doc->sha256, static_cast<int>(seite), 0, 0) + ".misslungen");
  if (!fs::is_regular_file(ziel, ec) && fs::is_regular_file(misslungen, ec)) {
    const auto alter = fs::file_time_type::clock::now() - fs::last_write_time(misslungen, ec);
    if (!ec && alter < std::chrono::hours(1)) return misslungen_antwort(util::try_read_file(misslungen).value_or(""));
  }
  if (!fs::is_regular_file(ziel, ec)) {
    try {
      fs::create_directories(ziel.parent_path());
      cv::Mat bild = ocr::vorschau_darstellen(datei, static_cast<int>(seite - 1), dpi);
      if (bild.empty()) throw std::runtime_error("leere Seite");
      if (drehung == 90) cv::rotate(bild, bild, cv::ROTATE_90_CLOCKWISE);
      else if (drehung == 180) cv::rotate(bild, bild, cv::ROTATE_180);
      else if (drehung == 270) cv::rotate(bild, bild, cv::ROTATE_90_COUNTERCLOCKWISE);
      belegzuschnitt::atomar_speichern(bild, ziel, belegzuschnitt::Format::png);
    } catch (const std::exception& e) {
      log()->warn("preview render failed id={} seite={}: {}", id, seite, e.what());
      // only our own sentences are shown, no library's text
      const std::string grund = dynamic_cast<const ocr::NichtLesbar*>(&e) ? e.what() : "";
      try {
        // the mark keeps the reason for the answers of the next hour
        util::write_atomic(misslungen, grund, util::OwnerOnly::no, util::Dauerhaft::nein);
      } catch (const std::exception&) {
        // without the mark the next request only tries again
      }
      return misslungen_antwort(grund);
    }
  }
  return datei_antwort(ziel, "image/png", "inline");
}

}  // namespace

std::string vorschau_name(const std::string& sha256, int seite, int dpi, int drehung) {
  std::string n = sha256.substr(0, 16) + "_s" + std::to_string(seite) + "_" + std::to_string(dpi);
  if (drehung != 0) n += "_d" + std::to_string(drehung);
  return n + ".png";
}

std::string service_worker(const std::string& quelltext, const std::string& version) {
  std::string text = quelltext;
  ersetze(text, "\"fendrel-huelle-1\"", "\"fendrel-huelle-" + version + "\"");
  ersetze(text, "\"__VERSION__\"", util::dumps(util::Json(version)));
  return text;
}

void auslieferung_routen(App& app) {
  App* a = &app;
  auto& r = app.router();
  auto sw = [a](Request&) {
    auto quelle = util::try_read_file(a->ordner().statisch / "sw.js");
    if (!quelle) return Response::json({{"detail", "Not Found"}}, 404);
    auto antwort = Response::text(service_worker(*quelle, std::string(bauinfo::VERSION)), 200, "text/javascript");
    antwort.set_header("Cache-Control", "no-cache");
    antwort.set_header("Service-Worker-Allowed", "/");
    return antwort;
  };
  r.get("/static/sw.js", sw);
  r.get("/sw.js", sw);
  // Browsers and feed readers that ignore the page's icon link still ask here.
  r.get("/favicon.ico", [](Request&) { return Response::redirect("/static/fendrel.svg", 301); });

  r.get("/static/manifest.webmanifest", [a](Request&) {
    auto quelle = util::try_read_file(a->ordner().statisch / "manifest.webmanifest");
    util::Json m;
    try {
      m = quelle ? util::loads(*quelle) : util::Json();
    } catch (const std::exception&) {
      m = util::Json();
    }
    if (!m.is_object()) return Response::json({{"detail", "Not Found"}}, 404);
    const auto& sprache = i18n::aktuell();
    m["name"] = i18n::gettext("fendrel: Lokale Belegverarbeitung");
    m["description"] = i18n::gettext("Belege erfassen, suchen und fragen. Alles im eigenen Netz.");
    if (m.contains("shortcuts") && m["shortcuts"].is_array()) {
      i18n::vormerken("Beleg hochladen");
      i18n::vormerken("Fragen");
      for (auto& k : m["shortcuts"])
        if (k.is_object() && k.contains("name") && k["name"].is_string())
          k["name"] = i18n::gettext(k["name"].get<std::string>());
    }
    m["lang"] = i18n::katalog_sprache(sprache);
    m["dir"] = i18n::richtung(sprache);
    util::JsonStyle stil;
    stil.ensure_ascii = false;
    stil.indent = 2;
    auto antwort = Response::text(util::dumps(m, stil), 200, "application/manifest+json");
    antwort.set_header("Cache-Control", "no-cache");
    return antwort;
  });

  r.get("/vorschau/{doc_id}", [a](Request& q) { return vorschau(*a, q); });

  r.get("/dateien/{doc_id}", [a](Request& q) {
    const auto id = api::ganzzahl(q, "doc_id");
    auto settings = a->settings();
    auto conn = a->db(settings);
    auto doc = db::get_document(conn, id);
    if (!doc) return fehler(404, "nicht gefunden");
    const auto datei = gespeicherte_datei(a->data_dir(), doc->stored_path);
    if (!datei) return fehler(404, "Datei fehlt im Store");
    return original_antwort(*datei, doc->file_name);
  });

  r.get("/email/paket/{name}", [a](Request& q) {
    const auto name = q.path_param("name");
    auto pfad = im_exportordner(a->data_dir(), name);
    if (!pfad) return Response::html("Dieses Paket gibt es nicht.", 404);
    return datei_antwort(*pfad, "application/zip", anhang(name));
  });
  r.get("/export/{name}", [a](Request& q) {
    const auto name = q.path_param("name");
    auto pfad = im_exportordner(a->data_dir(), name);
    if (!pfad) return fehler(404, "nicht gefunden");
    return datei_antwort(*pfad, inhaltstyp_fuer(name), anhang(pfad->filename().string()));
  });
  // The cash book of one month as CSV; the month also names the file, so only YYYY-MM passes.
  r.get("/kasse/csv", [a](Request& q) {
    const auto monat = q.param("monat").value_or("");
    const bool gueltig = monat.size() == 7 && monat.rfind("20", 0) == 0 && std::isdigit(static_cast<unsigned char>(monat[2])) &&
                         std::isdigit(static_cast<unsigned char>(monat[3])) && monat[4] == '-' &&
                         ((monat[5] == '0' && monat[6] >= '1' && monat[6] <= '9') || (monat[5] == '1' && monat[6] >= '0' && monat[6] <= '2'));
    if (!gueltig) return Response::json({{"detail", i18n::gettext("Kein Monat angegeben.")}}, 422);
    std::string csv;
    {
      auto settings = a->settings();
      auto conn = a->db(settings);
      csv = kasse_austausch::als_csv(conn, monat);
    }
    auto antwort = Response::text(std::move(csv), 200, "text/csv; charset=utf-8");
    antwort.set_header("Content-Disposition", anhang("Kassenbuch_" + monat + ".csv"));
    return antwort;
  });
}

}  // namespace fendrel::web
