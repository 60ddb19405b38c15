/*
 * Fills a data folder with invented documents and later takes them out again. Setting up moves an
 * existing installation into a side folder, then writes generated one-page PDFs, a migrated
 * database and settings, and finally a marker file. That marker is the shared state: setup refuses
 * to run when it is present, and removal refuses when it is absent. Removal deletes the created
 * names and then moves the side folder's contents back. The path prefixes given to the samples
 * also let a query count the documents that came from elsewhere.
 */
#include "fendrel/maintenance/beispiele.hpp"

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/run/migrationsdienste.hpp"

namespace fendrel::beispiele {

namespace fs = std::filesystem;

namespace {

// Works on the link status, so a symbolic link is removed itself and its target stays untouched,
// even when it points to a directory. A missing path is no error.
void weg(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return;
  if (fs::is_directory(st)) {
    fs::remove_all(p, ec);  // errors ignored
  } else {
    fs::remove(p);  // a file that cannot be deleted stops the removal
  }
}

// A one-page PDF with the given lines as its text layer.
std::string pdf(const std::vector<std::string>& zeilen) {
  std::string text = "BT /F1 11 Tf 56 780 Td 14 TL";
  for (const auto& z : zeilen) {
    std::string sicher;
    for (char c : z) {
      // Parentheses delimit a PDF string and the backslash escapes, so each gets a backslash in
      // front: "(a)" becomes "\(a\)".
      if (c == '(' || c == ')' || c == '\\') sicher += '\\';
      sicher += c;
    }
    text += " (" + sicher + ") Tj T*";
  }
  text += " ET";
  const std::vector<std::string> objekte = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string out = "%PDF-1.4\n";
  // Byte offset of each object, taken just before it is appended. The cross-reference table needs
  // exact positions, so nothing may be inserted into `out` ahead of them afterwards.
  std::vector<std::size_t> stellen;
  for (std::size_t i = 0; i < objekte.size(); ++i) {
    stellen.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objekte[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // One entry more than there are objects, because entry 0 is the head of the free list: five
  // objects give "0 6".
  out += "xref\n0 " + std::to_string(objekte.size() + 1) + "\n0000000000 65535 f \n";
  for (auto s : stellen) {
    char zeile[24];
    // A cross-reference entry must be exactly 20 bytes, which is why a space precedes the newline.
    // With the terminating null it takes 21 of the 24 bytes.
    std::snprintf(zeile, sizeof zeile, "%010zu 00000 n \n", s);
    out += zeile;
  }
  out += "trailer\n<< /Size " + std::to_string(objekte.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// `brutto` is in cents. An empty `nummer` prints as "-" in the PDF and is stored as a default
// `db::Wert`.
struct Probe {
  const char* datei;
  const char* herkunft;  // "eingang" or "postfach"
  const char* status;
  const char* typ;
  const char* datum;
  const char* lieferant;
  std::int64_t brutto;
  const char* nummer;
};

// The invented stock of "Fotostudio Lichtblick".
const Probe PROBEN[] = {
    {"2026-01-14_Papierhaus_Nord_R-1187.pdf", "eingang", "PROCESSED", "INCOMING_INVOICE", "2026-01-14",
     "Papierhaus Nord GmbH", 14280, "R-1187"},
    {"2026-01-22_Studio_Lichtblick_A-0007.pdf", "eingang", "PROCESSED", "OUTGOING_INVOICE", "2026-01-22",
     "Fotostudio Lichtblick", 89250, "A-0007"},
    {"2026-02-03_Tankstelle_Hafen.pdf", "eingang", "PROCESSED", "RECEIPT", "2026-02-03", "Tankstelle am Hafen", 6412,
     ""},
    {"2026-02-11_Objektivverleih_Sued.pdf", "postfach", "NEEDS_REVIEW", "INCOMING_INVOICE", "2026-02-11",
     "Objektivverleih Süd", 23800, "OV-552"},
    {"2026-02-20_Stadtwerke_Abschlag.pdf", "postfach", "PROCESSED", "INCOMING_INVOICE", "2026-02-20",
     "Stadtwerke Musterstadt", 9500, "SW-2026-02"},
};

}  // namespace

void anlegen(const fs::path& data_dir) {
  if (markiert(data_dir)) throw BeispielFehler(data_dir.string() + " enthält schon Beispieldaten.");
  fs::create_directories(data_dir);
  std::error_code ec;
  // Moving the old entries away frees their names before anything new is written. config.toml is
  // what `weggelegt` later looks for in the side folder.
  if (fs::exists(data_dir / "config.toml", ec)) {
    fs::create_directories(data_dir / SICHERUNG);
    for (auto name : WEGGELEGT)
      if (fs::exists(fs::symlink_status(data_dir / name, ec))) fs::rename(data_dir / name, data_dir / SICHERUNG / name);
  }
  config::Settings s;
  s.data_dir = data_dir;
  s.company.set_names({"Fotostudio Lichtblick"});
  s.datenschutz.set_zustimmung("beispieldaten");
  fs::create_directories(data_dir / EINGANG);
  fs::create_directories(s.store_dir() / "10_Buchhaltung");
  fs::create_directories(s.db_path().parent_path());
  auto conn = db::connect(s.db_path());
  migrationsdienste::migrate(conn);
  for (const auto& p : PROBEN) {
    // Pads the cents to two digits: 9500 gives "95" and "," and "0" and "0", so "95,00 EUR"; 6412
    // gives "64,12 EUR".
    std::string betrag = std::to_string(p.brutto / 100) + "," + (p.brutto % 100 < 10 ? "0" : "") +
                         std::to_string(p.brutto % 100) + " EUR";
    std::string inhalt = pdf({p.lieferant, std::string("Datum: ") + p.datum,
                              std::string("Nummer: ") + (*p.nummer ? p.nummer : "-"), "Gesamt: " + betrag});
    // `eigene_belege` recognises samples by these two forms of origin, so a change here needs the
    // same change in its patterns.
    std::string herkunft = std::string(p.herkunft) == "postfach"
                               ? std::string("imap://Studio-Postfach/INBOX/") + p.datei
                               : (data_dir / EINGANG / p.datei).string();
    // Mailbox samples get no source file, only the store copy below.
    if (std::string(p.herkunft) != "postfach") util::write_atomic(data_dir / EINGANG / p.datei, inhalt);
    const std::string gespeichert = std::string("dokumente/10_Buchhaltung/") + p.datei;
    util::write_atomic(data_dir / gespeichert, inhalt);
    // Hash and size come from the same bytes that were written to the store, so the record matches
    // its file.
    auto id = db::register_document(conn, util::sha256_hex(inhalt), p.datei, gespeichert, herkunft,
                                    static_cast<std::int64_t>(inhalt.size()), std::string(p.datum) + "T09:00:00");
    conn.execute(
        "UPDATE documents SET status = ?, ocr_engine = 'pdf', ocr_confidence = 1.0, ocr_text = ?, "
        "ocr_completed_at = ?, processed_at = ? WHERE id = ?",
        {std::string(p.status), std::string(p.lieferant) + "\nGesamt: " + betrag, std::string(p.datum) + "T09:05:00",
         std::string(p.datum) + "T09:05:00", id});
    conn.execute(
        "INSERT INTO extractions (document_id, document_type, confidence, language, document_date, invoice_number, "
        "supplier, gross_amount_cents, currency) VALUES (?, ?, 0.95, 'de', ?, ?, ?, ?, 'EUR')",
        {id, std::string(p.typ), std::string(p.datum), *p.nummer ? db::Wert(std::string(p.nummer)) : db::Wert(),
         std::string(p.lieferant), p.brutto});
  }
  conn.commit();
  config::save_settings(s);
  // Written last, so the marker appears only after the commit and the saving of the settings have
  // gone through.
  util::write_atomic(data_dir / MARKE, util::dumps(util::Json{{"angelegt", util::lokale_zeit_iso()}}) + "\n");
}

bool markiert(const fs::path& data_dir) {
  std::error_code ec;
  return fs::is_regular_file(data_dir / MARKE, ec);
}

// A set-aside installation is recognised by its config.toml alone; a file system error counts as
// none.
bool weggelegt(const fs::path& data_dir) {
  std::error_code ec;
  return fs::is_regular_file(data_dir / SICHERUNG / "config.toml", ec);
}

void entfernen(const fs::path& data_dir) {
  if (!markiert(data_dir)) throw BeispielFehler(data_dir.string() + " enthält keine Beispieldaten.");
  const bool zurueck = weggelegt(data_dir);
  // The side folder is not among these names, so the set-aside installation survives this loop.
  for (auto name : ANGELEGT) weg(data_dir / name);
  if (!zurueck) return;
  const fs::path sicherung = data_dir / SICHERUNG;
  for (auto name : WEGGELEGT) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(sicherung / name, ec))) continue;
    // Errors while deleting folders were ignored above, so something may still occupy the name,
    // and a rename onto a non-empty directory would fail.
    weg(data_dir / name);
    fs::rename(sicherung / name, data_dir / name);
  }
  std::error_code ec;
  // Reached only when every move back succeeded, since a failing rename throws first and leaves
  // the side folder in place.
  fs::remove_all(sicherung, ec);
}

// COALESCE matters here: with a null path LIKE yields null, and the row would drop out of the
// count instead of counting as an own document.
std::int64_t eigene_belege(db::Connection& conn) {
  auto z = conn.query_one(
      "SELECT COUNT(*) FROM documents WHERE NOT (COALESCE(original_path, '') LIKE ? OR "
      "COALESCE(original_path, '') LIKE ?)",
      {std::string("%beispiele-eingang%"), std::string("imap://Studio-Postfach/%")});
  return z ? (*z)[0].as_int() : 0;
}

}  // namespace fendrel::beispiele
