// The invoice page's previews and files: what a correction or dunning letter
// would start from, the picture of a document's first page, and the one ZIP
// of everything issued.
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <opencv2/core.hpp>

#include "fendrel/core/config.hpp"
#include "fendrel/ocr/bildcodec.hpp"
#include "fendrel/ocr/pdf.hpp"
#include "fendrel/rechnungen/absender.hpp"
#include "fendrel/rechnungen/gobd.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/rechnungen/nummernkonflikte.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/rechnungen/texte.hpp"
#include "fendrel/run/rechnungsdienste.hpp"
#include "fendrel/run/rechnungsseite.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/util/zip.hpp"

namespace fendrel::rechnungsseite {

namespace fs = std::filesystem;
namespace ablage = rechnungen::ablage;
namespace ausstellen = rechnungen::ausstellen;
using rechnungen::Rechnung;
using util::Decimal;
using util::Json;

namespace {

std::string geld(const Decimal& d) { return rechnungen::stand::dezimal_text(d); }
// A missing amount and a zero amount both become the text "0", so the page meets one form for
// "nothing here"; any other amount keeps the form geld gives it.
std::string geld_oder_null(const std::optional<Decimal>& d) { return d && !d->is_zero() ? geld(*d) : "0"; }
// Any setting other than "en" counts as German, so the text lookups below only ever see one of two
// languages.
std::string dokumentsprache(const config::Settings& s) { return s.rechnungen.sprache() == "en" ? "en" : "de"; }

// The row's stored file, else its outgoing document's, relative to the data folder.
std::string gespeichert(db::Connection& conn, const ablage::Zeile& z) {
  // The register's own path wins, and the documents table is asked only when it is empty. The
  // result is empty when neither has a path; exportieren then packs no file for the row but still
  // lists it.
  if (!z.datei.empty()) return z.datei;
  if (z.document_id) {
    auto p = conn.scalar("SELECT stored_path FROM documents WHERE id = ?", {*z.document_id});
    if (!p.is_null()) return p.as_text();
  }
  return "";
}

}  // namespace

// Takes the issued document and its remaining amount from korrektur_rahmen and pairs each position
// with its open quantity by its place in the list.
Json korrektur_vorschau(db::Connection& conn, std::int64_t id) {
  const auto rahmen = ausstellen::korrektur_rahmen(conn, id);
  // This refers into rahmen, which therefore has to live until the answer is built.
  const Rechnung& r = rahmen.dokument;
  const auto& f = r.felder();
  const auto offen = ausstellen::offene_mengen(conn, id, r);
  Json positionen = Json::array();
  for (std::size_t i = 0; i < f.positionen.size(); ++i) {
    const auto& p = f.positionen[i];
    // A position without an entry in the open quantities counts as fully open: with three
    // positions and two entries, index 2 reports its own quantity as "offen". The index is
    // zero-based and follows the document's order.
    positionen.push_back(Json{{"index", i},
                              {"bezeichnung", p.bezeichnung},
                              {"menge", geld(p.menge)},
                              {"offen", geld(i < offen.size() ? offen[i] : p.menge)},
                              {"einheit", p.einheit},
                              {"einzelpreis", geld(p.einzelpreis)},
                              {"satz", geld(p.satz)},
                              {"rabatt", geld(p.rabatt)},
                              {"netto", geld(p.netto())}});
  }
  // One discount that carries an amount is enough to set this, whatever the others are.
  bool fest = false;
  for (const auto& n : f.nachlaesse) fest = fest || n.betrag.has_value();
  // "schon_korrigiert" comes from the credited sum, not from the row's status, so one partial
  // credit already sets it. The number falls back to the document's own when the register row has
  // none.
  return Json{{"schon_korrigiert", !ablage::gutgeschrieben(conn, id).is_zero()},
              {"nummer", rahmen.zeile.nummer.value_or(f.nummer)},
              {"datum", f.datum.iso()},
              {"brutto", geld(r.zahlbetrag())},
              {"rest", geld(rahmen.rest)},
              {"waehrung", f.waehrung},
              {"ohne_steuer", r.ohne_steuer()},
              {"fester_nachlass", fest},
              {"positionen", positionen}};
}

// Lets mahnung_vorbereiten build the complete letter and reads the figures off it, so no amount,
// level or deadline is worked out a second time here.
Json mahnung_vorschau(db::Connection& conn, const config::Settings& s, std::int64_t id) {
  const Rechnung brief = ausstellen::mahnung_vorbereiten(conn, s, id, rechnungsdienste::standard(s));
  const auto& f = brief.felder();
  const std::string sprache = dokumentsprache(s);
  // The deadline is needed twice: in the document language inside the texts, and as an ISO date in
  // the answer's "faellig".
  const std::string frist = rechnungen::texte::datum(sprache, f.faellig);
  const Json werte{{"nummer", f.bezug_nummer},
                   {"datum", rechnungen::texte::datum(sprache, f.bezug_datum)},
                   {"faellig", frist}};
  std::string hinweis;
  // The number in the text key runs one behind the level: level 2 takes mahnhinweis_1 and level 3
  // takes mahnhinweis_2. At any other level the hint stays empty.
  if (f.mahnstufe == 2) hinweis = rechnungen::texte::text(sprache, "mahnhinweis_1", werte);
  if (f.mahnstufe == 3) hinweis = rechnungen::texte::text(sprache, "mahnhinweis_2", werte);
  return Json{{"bezug_nummer", f.bezug_nummer},
              {"bezug_datum", f.bezug_datum ? f.bezug_datum->iso() : ""},
              {"brutto", geld(brief.brutto())},
              {"gezahlt", geld_oder_null(f.gezahlt)},
              {"mahnkosten", geld_oder_null(f.mahnkosten)},
              {"zinsen", geld_oder_null(f.zinsen)},
              {"offen", geld_oder_null(f.offen)},
              {"mahnstufe", f.mahnstufe},
              {"faellig", f.faellig.iso()},
              {"text_vorschlag", rechnungen::texte::text(sprache, "mahntext_vorschlag", werte)},
              {"hinweis_vorschlag", hinweis}};
}

// The picture's name is derived from the PDF's bytes, so the PDF is fetched on every call, even
// when the picture is already there. In return, changed content gets a new name and no cached
// picture has to be invalidated.
std::optional<fs::path> bild(db::Connection& conn, const config::Settings& s, std::int64_t id) {
  ablage::lies(conn, id);  // an unknown row is refused, not pictureless
  std::string bytes;
  try {
    bytes = pdf(conn, s, id);
  } catch (const Fehler& e) {
    // a draft that does not make a document yet has no picture: an expected state
    if (e.fehlerart() != Fehlerart::ungueltig) throw;
    return std::nullopt;
  }
  const std::string kurz = util::sha256_hex(bytes).substr(0, 16);
  const fs::path ordner = s.data_dir / "vorschau";
  // The resolution is part of the name, so a changed VORSCHAU_DPI cannot serve pictures of the old
  // size. The hash part is 16 hex digits, that is 64 bits of the checksum.
  const fs::path ziel = ordner / ("rechnung_" + kurz + "_s1_" + std::to_string(VORSCHAU_DPI) + ".png");
  std::error_code ec;
  if (fs::is_regular_file(ziel, ec)) return ziel;
  fs::create_directories(ordner, ec);
  std::ostringstream faden;
  faden << std::this_thread::get_id();
  // Process and thread id keep the temporary names of parallel requests apart, since all of them
  // would otherwise write to the same name for the same PDF.
  const std::string stamm = "rechnung_" + kurz + "." + std::to_string(::getpid()) + "." + faden.str();
  const fs::path tmp_pdf = ordner / (stamm + ".pdf"), tmp_png = ordner / (stamm + ".png");
  // Removes both temporary files on every way out, also when rendering throws. It has to exist
  // before the first write. After a successful rename the PNG is already gone, which remove does
  // not treat as an error, and the error_code form keeps the destructor from throwing.
  struct Aufraeumen {
    fs::path a, b;
    ~Aufraeumen() {
      std::error_code e;
      fs::remove(a, e);
      fs::remove(b, e);
    }
  } aufraeumen{tmp_pdf, tmp_png};
  // The renderer reads from a path, so the bytes go through a file first. Neither temporary file
  // needs durable writing, because the picture can be made again from the PDF.
  util::write_atomic(tmp_pdf, bytes, util::OwnerOnly::no, util::Dauerhaft::nein);
  const cv::Mat seite = ocr::render_page(tmp_pdf, 0, VORSCHAU_DPI);
  const auto png = ocr::bildcodec::png(seite);
  util::write_atomic(tmp_png, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()),
                     util::OwnerOnly::no, util::Dauerhaft::nein);
  // several requests may render one picture; the last rename wins and every one is the same picture
  fs::rename(tmp_png, ziel, ec);
  // A failed rename counts only when the target is still missing; otherwise another request has
  // put the same picture there.
  if (ec && !fs::is_regular_file(ziel)) throw fs::filesystem_error("Vorschaubild", ziel, ec);
  return ziel;
}

std::string exportieren(db::Connection& conn, const config::Settings& s) {
  std::vector<std::pair<std::string, std::string>> eintraege;
  std::string liste = "Nummer;Art;Status;Datum;Kunde;Brutto\n";
  std::int64_t hoechste = 0;
  for (const auto& r : conn.query("SELECT id FROM rechnungen WHERE status IN ('gestellt', 'storniert') ORDER BY id")) {
    const auto z = ablage::lies(conn, r[0].as_int());
    // Rows are counted before their files are looked at, so a row whose file is missing still
    // raises the mark.
    hoechste = std::max(hoechste, z.id);
    if (const std::string pfad = gespeichert(conn, z); !pfad.empty()) {
      fs::path datei = s.data_dir / fs::u8path(pfad);
      // a missing file is left out, its row still listed; a changed one
      // stops the export: the list would name the checksum of other bytes
      std::error_code ec;
      if (fs::is_regular_file(datei, ec)) {
        const std::string ordner = z.art + "/";
        // Passes an empty checksum when the row has none. A changed file is reported again with
        // the document's number in front, so the message tells which document stopped the export.
        auto wie = [&](const fs::path& f, const std::optional<std::string>& sha, bool xml) {
          try {
            return rechnungen::gobd::wie_gestellt(f, sha.value_or(""), xml);
          } catch (const rechnungen::gobd::DateiVeraendert& e) {
            throw rechnungen::gobd::DateiVeraendert(z.nummer.value_or(datei.filename().string()) + ": " + e.what());
          }
        };
        eintraege.emplace_back(ordner + datei.filename().string(), wie(datei, z.pdf_sha256, false));
        // The XML is looked for beside the PDF under the same name. The path is changed in place
        // and wie sees it by reference, so a failure on a row without a number then names the XML
        // file.
        datei.replace_extension(".xml");
        if (fs::is_regular_file(datei, ec))
          eintraege.emplace_back(ordner + datei.filename().string(), wie(datei, z.xml_sha256, true));
      }
    }
    std::string nummer = z.nummer.value_or(""), datum, kunde, brutto;
    // A row without a frozen state keeps its line with the last three columns empty, as in
    // "R1;rechnung;storniert;;;".
    if (z.stand && !z.stand->empty()) {
      const Rechnung d = rechnungen::stand::auftauen(*z.stand);
      if (nummer.empty()) nummer = d.felder().nummer;
      datum = d.felder().datum.iso();
      kunde = d.felder().empfaenger.name;
      brutto = geld(d.zahlbetrag());
    }
    liste += nummer + ";" + z.art + ";" + z.status + ";" + datum + ";" + kunde + ";" + brutto + "\n";
  }
  eintraege.emplace_back("liste.csv", liste);
  konflikte_exportieren(conn, s, eintraege);
  auto pruefung = rechnungen::gobd::export_dateien(conn, rechnungen::absender::standard(s).name());
  // the index first, then the tables it describes
  for (const char* name : {"index.xml", "rechnungen.csv", "positionen.csv", "protokoll.csv"})
    if (auto it = pruefung.find(name); it != pruefung.end())
      eintraege.emplace_back(std::string("betriebspruefung/") + name, std::move(it->second));
  std::string zip = util::zip_bauen(eintraege);
  // Recorded only after the ZIP has been built, so an export that failed before leaves no entry.
  // The entry carries the highest row id: rows 3, 7 and 9 give "9", and no rows give "0".
  db::in_transaktion(conn, [&] { rechnungen::nummern::protokoll(conn, "export", std::to_string(hoechste)); });
  return zip;
}

// Appends to the caller's list and adds nothing when there are no conflicts, so the ZIP has a
// conflict table only when it has lines to show.
void konflikte_exportieren(db::Connection& conn, const config::Settings& s,
                           std::vector<std::pair<std::string, std::string>>& eintraege) {
  if (!rechnungen::nummernkonflikte::bereit(conn)) return;
  const Json konflikte = rechnungen::nummernkonflikte::liste(conn);
  if (konflikte.empty()) return;
  // Strings come out without their JSON quotes, other values as JSON text, and a missing or null
  // field as an empty column.
  auto text = [](const Json& o, const char* k) -> std::string {
    if (!o.contains(k) || o[k].is_null()) return "";
    return o[k].is_string() ? o[k].get<std::string>() : o[k].dump();
  };
  std::string csv = "Nummer;Seite;Gerät;Datum;Kunde;Brutto;PDF-SHA256;Datei\n";
  for (const auto& k : konflikte) {
    const std::string nummer = text(k, "nummer");
    const Json& eigen = k["eigen"];
    const Json& fremd = k["fremd"];
    // The own side leaves device, checksum and file empty, but keeps the separators so that both
    // lines of a conflict have eight columns.
    csv += nummer + ";eigen;;" + text(eigen, "datum") + ";" + text(eigen, "empfaenger") + ";" +
           text(eigen, "brutto") + ";;\n";
    // the foreign document of the same number is never left out of an export
    std::string eintrag;
    if (fremd.contains("dokument_id") && fremd["dokument_id"].is_number_integer()) {
      auto pfad = conn.scalar("SELECT stored_path FROM documents WHERE id = ?", {fremd["dokument_id"].get<std::int64_t>()});
      if (!pfad.is_null())
        if (auto inhalt = util::try_read_file(s.data_dir / fs::u8path(pfad.as_text()))) {
          // Named by the recorded checksum rather than the number, because the number is exactly
          // what the two documents share.
          eintrag = "nummernkonflikte/" + text(fremd, "pdf_sha256") + ".pdf";
          eintraege.emplace_back(eintrag, std::move(*inhalt));
        }
    }
    // Written whether or not the PDF could be read; without it only the last column stays empty.
    csv += nummer + ";fremd;" + text(fremd, "geraet") + ";" + text(fremd, "datum") + ";" +
           text(fremd, "empfaenger") + ";" + text(fremd, "brutto") + ";" + text(fremd, "pdf_sha256") + ";" +
           eintrag + "\n";
  }
  eintraege.emplace_back("nummernkonflikte.csv", csv);
}

}  // namespace fendrel::rechnungsseite
