/*
 * Selects the active documents whose source is not "rechnung", has each file read and writes the
 * findings to its row. Reading runs in a worker pool or one by one; both ways hand their results
 * to `nehmen`, which buffers them and passes full blocks to `schreiben`. `geschrieben` links the
 * two: the serial loop starts behind the last committed block, so it also finishes what a failed
 * pool left open. This relies on results arriving in ascending index order.
 */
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
  // COALESCE keeps rows with a NULL source, which a bare comparison with 'rechnung' would drop.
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
    // The original path supplies the file name, as a date may be read from it; the stored path
    // stands in when there is none.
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
        // No UPDATE here: the row keeps its old kind, so a document without one is selected again
        // by the next run.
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
    // With 450 documents the blocks end at indexes 199, 399 and 449. If the pool fails after 430
    // results, this is 400 and the serial loop reads from index 400.
    geschrieben = puffer.back().first + 1;
    puffer.clear();
    // The last block is not reported here, because the closing call after the loops reports the
    // full count.
    if (fortschritt && geschrieben < zeilen.size()) fortschritt(static_cast<std::int64_t>(geschrieben), n.geprueft);
  };
  auto nehmen = [&](std::size_t i, const util::Json& j) {
    puffer.emplace_back(i, j);
    // The last index must flush as well: nothing writes a partly filled buffer after the loops.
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
