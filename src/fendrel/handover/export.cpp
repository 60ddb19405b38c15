/*
 * Picks a period's processed business documents from the database, packs their files into one ZIP
 * through libzip and reads the finished archive back before reporting success. build_export drives
 * the work: it collects the rows, resolves each to a stored file, gives it an entry name not yet
 * used, writes the archive, hands it to pruefe_archiv and, when a password is set, puts a readme
 * beside it. The query for packed documents and the one for left-out documents share the same type
 * condition, whose values must be bound before the month's value.
 */
#include "fendrel/handover/export.hpp"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <system_error>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/handover/monatspaket.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zip.hpp"
#include "fendrel/util/zitat.hpp"

namespace fendrel::belegexport {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_setup::get_logger("handover.export"); }

// The SQL condition of a document's type: empty, or not one of the user types
// without financial effect (fixed types such as the bank statement stay in).
std::string typ_bedingung(db::Connection& conn, std::vector<db::Wert>& werte) {
  // eigene_ohne_finanzwirkung returns at least one entry, so the list has at least one
  // placeholder; two identifiers give "?, ?".
  std::string in;
  for (const auto& k : eigene_ohne_finanzwirkung(conn)) {
    in += in.empty() ? "?" : ", ?";
    // The values are appended to the caller's vector in placeholder order, so the caller must put
    // this condition into its SQL ahead of conditions whose values it adds later.
    werte.emplace_back(k);
  }
  // A document without an extraction row has a NULL type from the LEFT JOIN, and NULL NOT IN (...)
  // is not true in SQL; the first half keeps such documents in.
  return "(COALESCE(e.document_type, '') = '' OR e.document_type NOT IN (" + in + "))";
}

// Turns SQL NULL into an empty string, for columns that the queries select without COALESCE, such
// as the file name.
std::string text_oder_leer(const db::Wert& w) { return w.is_null() ? std::string() : w.as_text(); }

// The extension with its dot in lower case: "Scan.PDF" gives ".pdf", a name without an extension
// gives an empty string. The cast to unsigned char is needed because tolower is undefined for
// negative values.
std::string endung_klein(const std::string& name) {
  auto e = fs::path(name).extension().string();
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// Pads to at least three digits: 7 gives "007", while 1000 keeps its four digits.
std::string dreistellig(int n) {
  char b[16];
  std::snprintf(b, sizeof b, "%03d", n);
  return b;
}

// Turns a libzip error into std::system_error. An errno carried by the error is kept, so a caller
// can tell a full disk by its code; any other libzip error is reported as EIO.
[[noreturn]] void schreibfehler(zip_error_t* e, const std::string& was) {
  int sys = zip_error_code_system(e);
  std::string text = was + ": " + zip_error_strerror(e);
  if (zip_error_system_type(e) == ZIP_ET_SYS && sys != 0)
    throw std::system_error(std::error_code(sys, std::generic_category()), text);
  throw std::system_error(std::error_code(EIO, std::generic_category()), text);
}

// Builds the readme that lies unencrypted beside an encrypted archive. It must therefore never
// contain the password; it only says that the password comes by another way.
std::string liesmich(const std::string& archiv, bool neutral) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stempel[32];
  std::strftime(stempel, sizeof stempel, "%d.%m.%Y %H:%M", &tm);
  const std::string namen =
      neutral ? "In diesem Paket sind die Namen neutralisiert (001.pdf …); die Zuordnung liegt als zuordnung.csv im "
                "Archiv."
              : "In diesem Paket stehen die Originalnamen im Archiv.";
  return "fendrel: verschlüsseltes Belegpaket\n" + std::string(35, '=') + "\n\n" + "Die Datei " + archiv +
         " ist mit AES-256 verschlüsselt. Das Passwort kommt auf einem\n"
         "anderen Weg als diese Datei (Telefon, SMS, Messenger), nie in derselben Mail.\n\n"
         "Zum Öffnen wird ein Programm gebraucht, das AES-ZIP beherrscht.\n"
         "Der Windows-Explorer und der macOS-Finder können das NICHT.\n\n"
         "  Windows:  7-Zip          https://www.7-zip.org\n"
         "  macOS:    Keka           https://www.keka.io\n"
         "  Linux:    p7zip          (7z x " + archiv + ")\n\n"
         "Hinweis: Die Dateinamen im Archiv sind auch bei Verschlüsselung lesbar,\n"
         "verschlüsselt ist der Inhalt. " + namen + "\n\n"
         "Erstellt am " + std::string(stempel) + " mit fendrel. Alles lokal, ohne Cloud.\n";
}

}  // namespace

std::vector<std::string> eigene_ohne_finanzwirkung(db::Connection& conn) {
  std::vector<std::string> out;
  for (const auto& r : conn.query("SELECT kennung FROM belegtypen WHERE richtung = 'KEINE' ORDER BY kennung"))
    out.push_back(r[0].as_text());
  // The entry keeps the NOT IN list from being empty. The comparison is by whole value, so it
  // leaves out only a type named exactly "EIGEN_", not types that begin with it.
  if (out.empty()) out.push_back("EIGEN_");
  return out;
}

// The first reason that applies wins: a duplicate with the marker "ANGEBOT" is reported as an
// offer. Markers and statuses without an entry in the tables come back unchanged, so the result
// also shows values added later.
std::string ausschlussgrund(const std::string& marker, bool duplikat, const std::string& status) {
  static const std::map<std::string, std::string> marker_grund = {
      {"PRO-FORMA", "Pro-forma, echte Rechnung steht noch aus"},
      {"AUFTRAGSBESTAETIGUNG", "Auftragsbestätigung, Rechnung steht noch aus"},
      {"ANGEBOT", "Angebot, keine Rechnung"},
      {"VOUCHER", "Buchungsbeleg ohne Rechnungscharakter"},
      {"ZAHLUNGSBELEG", "Zahlungsbeleg, die Rechnung dazu ist die Position"}};
  static const std::map<std::string, std::string> gruende = {{"NEEDS_REVIEW", "steht noch in der Prüfliste"},
                                                             {"FAILED", "konnte nicht verarbeitet werden"},
                                                             {"PENDING", "noch nicht verarbeitet"}};
  if (!marker.empty()) {
    auto it = marker_grund.find(marker);
    return it == marker_grund.end() ? marker : it->second;
  }
  if (duplikat) return "mögliches Duplikat";
  auto it = gruende.find(status);
  return it == gruende.end() ? status : it->second;
}

std::vector<Zeile> collect_documents(db::Connection& conn, const std::optional<std::string>& month) {
  std::vector<db::Wert> werte;
  // The rows are read by column index below, so the order of the SELECT list and the indexes must
  // change together. Documents without an extraction can appear only when no month is given,
  // because a NULL date matches no month.
  std::string sql =
      "SELECT d.id, d.file_name, COALESCE(d.stored_path, ''), COALESCE(e.document_type, ''), "
      "COALESCE(e.document_date, ''), COALESCE(e.invoice_number, ''), COALESCE(e.supplier, ''), "
      "e.gross_amount_cents, COALESCE(e.currency, '') "
      "FROM dok_aktiv d LEFT JOIN extractions e ON e.document_id = d.id "
      "WHERE d.status = 'PROCESSED' AND d.duplicate_of IS NULL AND COALESCE(e.status_marker, '') = '' "
      "AND COALESCE(d.nutzung, 'betrieblich') = 'betrieblich' AND " +
      typ_bedingung(conn, werte);
  if (month) {
    // The first eight characters include the second hyphen: "2026-03-15" is compared as
    // "2026-03-".
    sql += " AND substr(e.document_date, 1, 8) = ?";
    werte.emplace_back(*month + "-");
  }
  // Date and then id give a fixed order, which build_export uses to number the neutral names.
  sql += " ORDER BY e.document_date, d.id";
  std::vector<Zeile> out;
  for (const auto& r : conn.query(sql, werte)) {
    Zeile z;
    z.id = r[0].as_int();
    z.file_name = text_oder_leer(r[1]);
    z.stored_path = r[2].as_text();
    z.document_type = r[3].as_text();
    z.document_date = r[4].as_text();
    z.invoice_number = r[5].as_text();
    z.supplier = r[6].as_text();
    // A missing amount stays unset, so that it can be told from an amount of 0.
    if (!r[7].is_null()) z.gross_cents = r[7].as_int();
    z.currency = r[8].as_text();
    out.push_back(std::move(z));
  }
  return out;
}

std::vector<Ausgeschlossen> collect_excluded(db::Connection& conn, const std::optional<std::string>& month) {
  std::vector<db::Wert> werte;
  // The last condition turns round the status, duplicate and marker tests of collect_documents;
  // when one of them changes, the other query must follow.
  std::string sql =
      "SELECT d.id, d.file_name, d.status, d.duplicate_of IS NOT NULL, COALESCE(e.status_marker, '') "
      "FROM dok_aktiv d LEFT JOIN extractions e ON e.document_id = d.id "
      "WHERE COALESCE(d.nutzung, 'betrieblich') = 'betrieblich' AND " +
      typ_bedingung(conn, werte) +
      " AND (d.status <> 'PROCESSED' OR d.duplicate_of IS NOT NULL OR COALESCE(e.status_marker, '') <> '')";
  if (month) {
    sql += " AND (e.document_date IS NULL OR e.document_date = '' OR substr(e.document_date, 1, 8) = ?)";
    werte.emplace_back(*month + "-");
  }
  sql += " ORDER BY d.id";
  std::vector<Ausgeschlossen> out;
  for (const auto& r : conn.query(sql, werte))
    out.push_back({r[0].as_int(), text_oder_leer(r[1]),
                   ausschlussgrund(r[4].as_text(), r[3].as_int() != 0, text_oder_leer(r[2]))});
  return out;
}

// For "belege_2026-03" with belege_2026-03.zip already there, the result is belege_2026-03_2.zip.
// An existence check that fails counts as free; build_export opens with ZIP_EXCL, so a name taken
// in the meantime gives an error instead of an overwritten archive.
fs::path freier_name(const fs::path& folder, const std::string& stem) {
  std::error_code ec;
  fs::path p = folder / (stem + ".zip");
  for (int n = 2; fs::exists(p, ec); ++n) p = folder / (stem + "_" + std::to_string(n) + ".zip");
  return p;
}

void pruefe_archiv(const fs::path& archive, const std::string& first_entry, const std::optional<std::string>& password) {
  int fehler = 0;
  // ZIP_CHECKCONS makes libzip also check the archive's structure for consistency on opening,
  // before any entry is read.
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &fehler);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, fehler);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw ExportError("Archiv ließ sich nicht wieder öffnen: " + text);
  }
  // Releases the handle on every way out, including the throws below. zip_discard closes without
  // writing anything back.
  struct Schliessen {
    zip_t* z;
    ~Schliessen() { zip_discard(z); }
  } schliessen{z};
  // The loop opens entries without naming a password, so the default password must be set before
  // it starts.
  if (password) zip_set_default_password(z, password->c_str());
  std::vector<char> puffer(1 << 16);
  const auto anzahl = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < anzahl; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) throw ExportError(std::string("Archiv ließ sich nicht wieder öffnen: ") + zip_strerror(z));
    zip_int64_t n;
    // The bytes are thrown away; reading to the end is what lets libzip check the entry's data,
    // and a failure shows as a negative count.
    while ((n = zip_fread(f, puffer.data(), puffer.size())) > 0) {
    }
    if (n < 0) {
      zip_error_t* e = zip_file_get_error(f);
      const bool crc = zip_error_code_zip(e) == ZIP_ER_CRC;
      // The error belongs to the open entry, so its text and code must be copied before zip_fclose
      // releases it.
      std::string text = zip_error_strerror(e);
      zip_fclose(f);
      if (crc) throw ExportError(std::string("Archiv beschädigt (Eintrag ") + (name ? name : "?") + ").");
      throw ExportError("Archiv ließ sich nicht wieder öffnen: " + text);
    }
    // A checksum error can also be reported only on closing, so the result of a successful read is
    // not enough.
    if (zip_fclose(f) == ZIP_ER_CRC)
      throw ExportError(std::string("Archiv beschädigt (Eintrag ") + (name ? name : "?") + ").");
  }
  // The CRC alone does not prove that the password fits: read the first entry.
  zip_file_t* f = password ? zip_fopen_encrypted(z, first_entry.c_str(), 0, password->c_str())
                           : zip_fopen(z, first_entry.c_str(), 0);
  if (!f) throw ExportError(std::string("Archiv ließ sich nicht wieder öffnen: ") + zip_strerror(z));
  char erste[64];
  auto n = zip_fread(f, erste, sizeof erste);
  std::string text = n < 0 ? zip_error_strerror(zip_file_get_error(f)) : "";
  zip_fclose(f);
  if (n < 0) throw ExportError("Archiv ließ sich nicht wieder öffnen: " + text);
  // Zero bytes means that the first entry has no content, so an export whose first document is an
  // empty file ends here with an error.
  if (n == 0) throw ExportError("Archiv-Eintrag ist leer.");
}

ExportResult build_export(db::Connection& conn, const config::Settings& settings,
                          const std::optional<std::string>& month, const std::optional<std::string>& password,
                          bool neutral_names) {
  // The month becomes part of the archive's name.
  if (month && !monatspaket::ist_monat(*month)) throw ExportError("Kein Monat im Format JJJJ-MM: '" + *month + "'");
  const auto zeilen = collect_documents(conn, month);
  // A period without rows has its own exception type, which tells "nothing found" from a failure;
  // rows whose files are all missing give a plain ExportError further down.
  if (zeilen.empty()) throw KeineBelege("Keine Belege für diesen Zeitraum gefunden.");
  ExportResult r;
  r.excluded = collect_excluded(conn, month);
  r.encrypted = password.has_value();
  r.neutral_names = neutral_names;

  struct Eintrag {
    std::string name;
    fs::path quelle;
  };
  std::vector<Eintrag> eintraege;
  std::set<std::string> vergeben;
  int nummer = 0;
  for (const auto& z : zeilen) {
    ++nummer;  // a missing file keeps its number: neutral names may have gaps
    fs::path quelle;
    std::error_code ec;
    try {
      // A stored path that cannot be resolved is treated like a missing file, so one bad row does
      // not stop the whole export.
      if (!z.stored_path.empty()) quelle = store::resolve_stored(settings.data_dir, z.stored_path);
    } catch (const std::exception&) {
      quelle.clear();
    }
    if (quelle.empty() || !fs::is_regular_file(quelle, ec)) {
      r.missing.push_back(z.file_name);
      continue;
    }
    const std::string original = z.file_name.empty() ? quelle.filename().string() : z.file_name;
    // The name a document came with is outside input: only its last part
    // travels, made safe, never a path.
    std::string name = util::zip_eintragsname(original);
    // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole name is kept.
    name = name.substr(name.rfind('/') + 1);
    // The fourth row with "Rechnung.PDF" becomes "004.pdf"; the number is the row's position, not
    // the entry's.
    if (neutral_names) name = dreistellig(nummer) + endung_klein(name);
    // If rows 2 and 5 are both called "rechnung.pdf", the second one becomes "005_rechnung.pdf".
    // zip_file_add would refuse a repeated name.
    if (vergeben.count(name)) name = dreistellig(nummer) + "_" + name;
    vergeben.insert(name);
    eintraege.push_back({name, quelle});
    r.mapping.emplace_back(name, original);
  }
  if (eintraege.empty()) throw ExportError("Alle Belegdateien fehlen im Store, nichts zu exportieren.");

  const fs::path ordner = settings.data_dir / "output" / "export";
  fs::create_directories(ordner);
  r.path = freier_name(ordner, month ? "belege_" + *month : std::string("belege_auswahl"));

  // Declared outside the block because zip_source_buffer is told not to copy or free it; the
  // string must stay alive and unchanged until zip_close.
  std::string zuordnung;
  if (neutral_names) {
    zuordnung = "Archivname;Originalname\r\n";
    for (const auto& [im_archiv, original] : r.mapping) zuordnung += util::csv_feld(im_archiv) + ";" + util::csv_feld(original) + "\r\n";
  }
  int fehler = 0;
  zip_t* z = zip_open(r.path.c_str(), ZIP_CREATE | ZIP_EXCL, &fehler);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, fehler);
    schreibfehler(&e, "Archiv nicht angelegt");
  }
  // Adds one source under the given name. On success the archive owns the source; on failure it
  // must be freed here. Every failure discards the archive and throws, so z must not be used
  // afterwards.
  auto hinzufuegen = [&](zip_source_t* s, const std::string& name) {
    zip_int64_t idx = s ? zip_file_add(z, util::zip_eintragsname(name).c_str(), s, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      if (s) zip_source_free(s);
      zip_error_t e;
      zip_error_init(&e);
      // The codes are copied into an error of our own because zip_discard frees the one that
      // belongs to z.
      zip_error_set(&e, zip_error_code_zip(zip_get_error(z)), zip_error_code_system(zip_get_error(z)));
      zip_discard(z);
      std::error_code ec;
      fs::remove(r.path, ec);
      schreibfehler(&e, "Archiv nicht geschrieben");
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    if (password &&
        zip_file_set_encryption(z, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, password->c_str()) != 0) {
      const std::string text = zip_strerror(z);
      zip_discard(z);
      throw ExportError("Archiv ließ sich nicht verschlüsseln: " + text);
    }
  };
  // libzip reads these files only in zip_close, so they must still exist then; -1 stands for the
  // whole file from offset 0.
  for (const auto& e : eintraege) hinzufuegen(zip_source_file(z, e.quelle.c_str(), 0, -1), e.name);
  // The mapping goes through the same function and is therefore encrypted too when a password is
  // set.
  if (neutral_names) hinzufuegen(zip_source_buffer(z, zuordnung.data(), zuordnung.size(), 0), MAPPING_NAME);
  // Compressing, encrypting and writing happen here, so a full disk shows up at this call. After a
  // failure z is still open and has to be discarded.
  if (zip_close(z) != 0) {
    zip_error_t e;
    zip_error_init(&e);
    zip_error_set(&e, zip_error_code_zip(zip_get_error(z)), zip_error_code_system(zip_get_error(z)));
    zip_discard(z);
    schreibfehler(&e, "Archiv nicht geschrieben");
  }
  // Counts the documents only; the mapping file is not included.
  r.entries = static_cast<int>(eintraege.size());
  pruefe_archiv(r.path, eintraege.front().name, password);
  if (password) {
    const auto stamm = r.path.stem().string();
    r.readme = ordner / (stamm + "_" + LIESMICH_NAME);
    // Written only after the archive has passed its check, under a name such as
    // belege_2026-03_LIESMICH.txt.
    util::write_atomic(*r.readme, liesmich(r.path.filename().string(), neutral_names));
  }
  std::error_code ec;
  r.size_bytes = fs::file_size(r.path, ec);
  // On an error file_size returns the largest possible value, which must not reach the result.
  if (ec) r.size_bytes = 0;
  log()->info("Belegpaket {} mit {} Einträgen geschrieben (verschlüsselt: {}, neutrale Namen: {})",
              r.path.filename().string(), r.entries, r.encrypted, r.neutral_names);
  return r;
}

}  // namespace fendrel::belegexport
