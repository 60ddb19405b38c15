#include "fendrel/intake/dateiart.hpp"

#include <algorithm>
#include <cctype>

#include "fendrel/core/config.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/ocr/dateiart.hpp"
#include "fendrel/ocr/vorlauf.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::dateiart {

namespace {

logging_setup::Logger log() {
  static auto l = logging_setup::get_logger("dateiart");
  return l;
}

}  // namespace

const std::vector<Art>& ARTEN() {
  static const std::vector<Art> a = {
      {"foto", "Foto", "Fotos", {"foto", "fotos", "photo", "photos", "aufnahme", "aufnahmen"}},
      {"screenshot",
       "Bildschirmfoto",
       "Bildschirmfotos",
       {"screenshot", "screenshots", "bildschirmfoto", "bildschirmfotos", "bildschirmaufnahme"}},
      {"scan", "Scan", "Scans", {"scan", "scans", "gescannt", "eingescannt"}},
      {"dokument", "PDF-Dokument", "PDF-Dokumente", {"pdf", "pdfs"}},
      {"text", "Textdokument", "Textdokumente", {"word", "worddokument", "textdokument", "docx"}},
      {"tabelle", "Tabelle", "Tabellen", {"tabelle", "tabellen", "excel", "xlsx", "tabellenblatt"}},
      {"praesentation",
       "Präsentation",
       "Präsentationen",
       {"präsentation", "praesentation", "powerpoint", "pptx"}},
      {"bild", "Bild", "Bilder", {"bild", "bilder", "image", "images"}},
  };
  return a;
}

std::optional<std::string> label(std::string_view code) {
  for (const auto& a : ARTEN())
    if (a.code == code) return std::string(a.label);
  return std::nullopt;
}
std::optional<std::string> mehrzahl(std::string_view code) {
  for (const auto& a : ARTEN())
    if (a.code == code) return std::string(a.mehrzahl);
  return std::nullopt;
}

std::string benennung(const std::vector<std::string>& arten, std::int64_t anzahl) {
  std::vector<std::string> teile;
  for (const auto& a : arten) {
    auto l = anzahl == 1 ? label(a) : mehrzahl(a);
    if (l) teile.push_back(*l);
  }
  if (teile.empty()) return anzahl == 1 ? "Datei" : "Dateien";
  std::string s;
  for (const auto& t : teile) s += (s.empty() ? "" : " und ") + t;
  return s;
}

std::optional<std::string> art_aus_wort(std::string_view wort) {
  auto w = util::lower(std::string(wort));
  auto anfang = w.find_first_not_of(" \t\r\n");
  if (anfang == std::string::npos) return std::nullopt;
  w = w.substr(anfang, w.find_last_not_of(" \t\r\n") - anfang + 1);
  for (const auto& a : ARTEN())
    for (const auto& x : a.worte)
      if (x == w) return std::string(a.code);
  return std::nullopt;
}

std::vector<std::string> arten_im_text(std::string_view text) {
  std::string t(text);
  std::replace(t.begin(), t.end(), ',', ' ');
  std::vector<std::string> out;
  static const std::vector<std::string> rand = {".", "?", "!", "„", "“", "\"", "'"};
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    std::size_t s = i;
    while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    std::string stueck = t.substr(s, i - s);
    bool weiter = true;
    while (weiter && !stueck.empty()) {
      weiter = false;
      for (const auto& r : rand) {
        if (stueck.size() >= r.size() && stueck.compare(0, r.size(), r) == 0) {
          stueck.erase(0, r.size());
          weiter = true;
        }
        if (stueck.size() >= r.size() && stueck.compare(stueck.size() - r.size(), r.size(), r) == 0) {
          stueck.erase(stueck.size() - r.size());
          weiter = true;
        }
      }
    }
    if (stueck.empty()) continue;
    if (auto a = art_aus_wort(stueck))
      if (std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  return out;
}

util::Json Nachtrag::to_json() const {
  return util::Json{{"geprueft", geprueft},
                    {"gesetzt", gesetzt},
                    {"mit_datum", mit_datum},
                    {"aus_dateiname", aus_dateiname},
                    {"ohne_datei", ohne_datei}};
}

Nachtrag nachtragen(db::Connection& conn, const config::Settings& settings, bool alle, std::optional<int> arbeiter,
                    const NachtragFortschritt& fortschritt) {
  Nachtrag n;
  std::string sql =
      "SELECT id, stored_path, ocr_engine, original_path FROM dok_aktiv WHERE COALESCE(source, '') <> 'rechnung'";
  if (!alle) sql += " AND (datei_art IS NULL OR datei_art = '')";
  sql += " ORDER BY id";
  auto zeilen = conn.query(sql);
  n.geprueft = static_cast<std::int64_t>(zeilen.size());
  if (zeilen.empty()) return n;

  std::vector<ocr::ArtAuftrag> auftraege;
  auftraege.reserve(zeilen.size());
  for (const auto& z : zeilen) {
    auto stored = z["stored_path"].as_text();
    auto orig = z["original_path"].as_text();
    auftraege.push_back({stored, z["ocr_engine"].as_text(), fs::path(orig.empty() ? stored : orig).filename().string()});
  }

  // Results are written in blocks of 200, each block in one transaction; a
  // document counts only once its block is committed.
  const std::size_t block = 200;
  std::size_t geschrieben = 0;  // documents [0, geschrieben) are written
  std::vector<std::pair<std::size_t, util::Json>> puffer;
  auto schreiben = [&] {
    if (puffer.empty()) return;
    db::Transaktion t(conn);
    Nachtrag d;
    for (const auto& [i, j] : puffer) {
      if (j.is_null()) {
        ++d.ohne_datei;
        continue;
      }
      auto a = ocr::dateiart::Aufnahme::from_json(j);
      conn.execute(
          "UPDATE documents SET datei_art = ?, aufgenommen = ?, kamera = ?, bild_breite = ?, bild_hoehe = ?, "
          "datum_quelle = ? WHERE id = ?",
          {a.art, db::Wert(a.aufgenommen), db::Wert(a.kamera), db::Wert(a.breite), db::Wert(a.hoehe),
           db::Wert(a.quelle), zeilen[i]["id"].as_int()});
      ++d.gesetzt;
      if (a.aufgenommen) ++d.mit_datum;
      if (a.quelle && *a.quelle == "dateiname") ++d.aus_dateiname;
    }
    t.commit();
    n.ohne_datei += d.ohne_datei;
    n.gesetzt += d.gesetzt;
    n.mit_datum += d.mit_datum;
    n.aus_dateiname += d.aus_dateiname;
    geschrieben = puffer.back().first + 1;
    puffer.clear();
    if (fortschritt && geschrieben < zeilen.size()) fortschritt(static_cast<std::int64_t>(geschrieben), n.geprueft);
  };
  auto nehmen = [&](std::size_t i, const util::Json& j) {
    puffer.emplace_back(i, j);
    if (puffer.size() >= block || i + 1 == zeilen.size()) schreiben();
  };

  const int zahl = arbeiter ? *arbeiter : ocr::arbeiter_zahl(&settings);
  if (zahl > 1 && zeilen.size() >= 2) {
    try {
      ocr::dateiarten_im_pool(auftraege, settings, zahl, nehmen);
    } catch (const ocr::PoolFehler& e) {
      log()->warn("Nachtrag parallel gescheitert ({}), läuft seriell weiter", e.what());
      puffer.clear();  // taken but not written: read again below
    }
  }
  for (std::size_t i = geschrieben; i < zeilen.size(); ++i) nehmen(i, ocr::dateiart_lesen(auftraege[i], settings));

  if (fortschritt) fortschritt(n.geprueft, n.geprueft);
  log()->info("Dateiart nachgetragen: geprueft={} gesetzt={} mit_datum={} aus_dateiname={} ohne_datei={}",
              n.geprueft, n.gesetzt, n.mit_datum, n.aus_dateiname, n.ohne_datei);
  return n;
}

}  // namespace fendrel::dateiart
