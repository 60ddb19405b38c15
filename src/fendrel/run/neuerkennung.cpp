/*
 * Runs the reading pipeline over chosen documents in a throwaway copy of the database and stores
 * each outcome as a JSON file beside the old values. `erkennen` takes one snapshot of the live
 * data, fingerprints every eligible document in it, detaches the copy from the real files and then
 * handles the documents one by one, so that a failure becomes an entry in the result. `auflisten`
 * and `verwerfen` work on the stored files alone, through `lesen`, which skips whatever `gueltig`
 * refuses. The fingerprint and the original's hash tie a proposal to its starting state;
 * `veraltet` recomputes both whenever proposals are returned.
 */
#include "fendrel/run/neuerkennung.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <typeinfo>

#include "fendrel/core/beenden.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/core/zustimmung.hpp"

namespace fendrel::neuerkennung {

namespace {

using util::Json;

auto log() { return logging_setup::get_logger("neuerkennung"); }

std::string i18n_text(std::string_view text) { return i18n::gettext(text); }

// These sentences are thrown and passed on untranslated; `i18n_text` translates them when the
// error entry is built in `erkennen`.
constexpr const char* TEXT_NICHT_VERFUEGBAR = "Der Beleg fehlt, liegt im Papierkorb oder ist eine eigene Rechnung.";
constexpr const char* TEXT_ORIGINAL =
    "Die Originaldatei oder Vorschlagsablage fehlt, ist verändert oder nicht zugänglich.";
constexpr const char* TEXT_SONST = "Für diesen Beleg konnte kein Vorschlag erstellt werden.";

// A per-document failure with its code and sentence.
struct BelegAbgelehnt : Fehler {
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  BelegAbgelehnt(std::string c, const std::string& text) : Fehler(text), code(std::move(c)) {}
  std::string code;
};

// Both NULL guards carry weight. Without COALESCE a document with no source would compare as NULL
// and drop out, and a single NULL in the NOT IN list would make the condition true for no document
// at all.
constexpr const char* GEEIGNET =
    "SELECT id FROM documents WHERE deleted_at IS NULL AND COALESCE(source, '') <> 'rechnung' AND id NOT IN "
    "(SELECT document_id FROM rechnungen WHERE document_id IS NOT NULL)";

// Matches 16 bytes written as hex, lower case only. An id that passes holds no dot or slash, so it
// can be put into a file name without leaving the folder.
bool ist_hex32(std::string_view s) {
  if (s.size() != 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string neue_id() {
  return util::to_hex(util::random_bytes(16));
}

// Every part has a fixed width, so comparing two of these texts as strings orders them by time;
// `auflisten` and `verwerfen` rely on that. The remainder of the microseconds is padded to six
// digits: 42 becomes ".000042".
std::string jetzt_utc() {
  auto t = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t s = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us % 1000000));
  return buf;
}

// Gives the bare type name, which `erkennen` uses as an error code: "std::bad_alloc" becomes
// "bad_alloc". If demangling fails, the raw name from typeid is used instead.
std::string art_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string n = status == 0 && name ? name.get() : typeid(e).name();
  auto pos = n.rfind("::");
  return pos == std::string::npos ? n : n.substr(pos + 2);
}

// Keeps the storage class visible in the JSON, so the integer 1 and the text "1" lead to different
// fingerprints. Blobs become hex because JSON has no type for raw bytes.
Json wert_json(const db::Wert& w) {
  switch (w.art()) {
    case db::Wert::Art::null: return nullptr;
    case db::Wert::Art::integer: return w.as_int();
    case db::Wert::Art::real: return w.as_double();
    case db::Wert::Art::text: return w.as_text();
    case db::Wert::Art::blob: return util::to_hex(w.bytes());
  }
  return nullptr;
}

// Rows become arrays of bare values without column names, so the column order of the query is part
// of the result, just like its row order.
Json zeilen(db::Connection& conn, std::string_view sql, std::int64_t id) {
  Json liste = Json::array();
  for (const auto& z : conn.query(sql, {id})) {
    Json r = Json::array();
    for (std::size_t i = 0; i < z.size(); ++i) r.push_back(wert_json(z[i]));
    liste.push_back(std::move(r));
  }
  return liste;
}

std::set<std::int64_t> geeignete(db::Connection& conn) {
  std::set<std::int64_t> ids;
  for (const auto& z : conn.query(GEEIGNET)) ids.insert(z[0].as_int());
  return ids;
}

// Wraps the same query that `geeignete` runs, so the check of one document and the list of all
// cannot drift apart.
bool geeignet(db::Connection& conn, std::int64_t id) {
  return conn.scalar(std::string("SELECT COUNT(*) FROM (") + GEEIGNET + ") WHERE id = ?", {id}).as_int() > 0;
}

// The live original of a stored path; refuses ".." in a relative path, a
// path that does not exist after resolving links and anything but a file.
fs::path original_aufloesen(const config::Settings& settings, const std::string& stored_path) {
  fs::path p(stored_path);
  // An empty path has no components, so the loop below would find nothing to refuse in it.
  if (stored_path.empty()) throw BelegAbgelehnt("originalpfad_ungueltig", TEXT_ORIGINAL);
  // Only relative paths are searched for ".."; an absolute stored path goes straight on to the
  // resolving step.
  if (p.is_relative())
    for (const auto& teil : p)
      if (teil == "..") throw BelegAbgelehnt("originalpfad_ungueltig", TEXT_ORIGINAL);
  fs::path voll;
  try {
    voll = store::resolve_stored(settings.data_dir, stored_path);
  } catch (const std::exception&) {
    throw BelegAbgelehnt("originalpfad_ungueltig", TEXT_ORIGINAL);
  }
  std::error_code ec;
  // canonical follows links and fails on a missing target, so the file check below judges the
  // final target and the caller gets a path without links.
  auto echt = fs::canonical(voll, ec);
  if (ec || !fs::is_regular_file(echt, ec)) throw BelegAbgelehnt("originalpfad_ungueltig", TEXT_ORIGINAL);
  return echt;
}

void ordner_sichern(const fs::path& dir) {
  std::error_code ec;
  // A missing folder passes this check, since symlink_status then reports "not found" rather than
  // a link.
  if (fs::is_symlink(fs::symlink_status(dir, ec))) throw NeuerkennungFehler(i18n::gettext("Der Vorschlagsordner darf keine Verknüpfung sein."));
  fs::create_directories(dir);
  // Asked again because the path may have changed between the first check and the creation, and
  // the chmod that follows would act on a link's target.
  if (fs::is_symlink(fs::symlink_status(dir, ec))) throw NeuerkennungFehler(i18n::gettext("Der Vorschlagsordner darf keine Verknüpfung sein."));
  ::chmod(dir.c_str(), 0700);
}

// Created exclusively and owner-only, flushed to disk before it counts; a
// file that fails while being written is removed.
void speichern(const fs::path& dir, const Json& vorschlag) {
  ordner_sichern(dir);
  auto pfad = dir / (vorschlag["id"].get<std::string>() + ".json");
  util::JsonStyle stil;
  stil.ensure_ascii = false;
  stil.indent = 2;
  auto text = util::dumps(vorschlag, stil);
  // O_EXCL makes an existing file of the same name an error instead of overwriting it, and
  // O_NOFOLLOW refuses a link in its place.
  int fd = ::open(pfad.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw util::FileError("Vorschlag nicht anlegbar: " + pfad.filename().string());
  bool ok = true;
  std::size_t geschrieben = 0;
  // write may take only part of the data: of 100 bytes it may accept 60, and the next round then
  // offers the remaining 40 from offset 60. A return of 0 counts as failure, so the loop cannot
  // spin.
  while (ok && geschrieben < text.size()) {
    auto n = ::write(fd, text.data() + geschrieben, text.size() - geschrieben);
    if (n <= 0) ok = false;
    else geschrieben += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  // Closed even after an earlier failure so that the descriptor is not leaked; an error reported
  // only at closing still discards the file.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(pfad.c_str());
    throw util::FileError("Vorschlag nicht geschrieben: " + pfad.filename().string());
  }
}

// The path stays with the content because `erkennen` and `verwerfen` delete superseded files by
// it.
struct Datei {
  fs::path pfad;
  Json inhalt;
};

// Valid proposals in sorted file-name order.
std::vector<Datei> lesen(const fs::path& dir) {
  std::vector<Datei> alle;
  std::error_code ec;
  // A missing folder is the normal state before the first proposal and gives an empty list, not an
  // error.
  if (!fs::is_directory(dir, ec) || fs::is_symlink(fs::symlink_status(dir, ec))) return alle;
  std::vector<fs::path> namen;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    auto n = e.path().filename().string();
    // 37 is 32 hex digits plus the 5 characters of ".json". The length is tested first because
    // substr(32) throws on a shorter name.
    if (n.size() != 37 || n.substr(32) != ".json" || !ist_hex32(n.substr(0, 32))) continue;
    if (fs::is_symlink(e.symlink_status(ec)) || !fs::is_regular_file(e.symlink_status(ec))) continue;
    namen.push_back(e.path());
  }
  // Directory iteration has no defined order; the tie rule in `auflisten` needs this one.
  std::sort(namen.begin(), namen.end());
  for (const auto& p : namen) {
    auto text = util::try_read_file(p);
    if (!text) continue;
    Json j;
    try {
      j = util::loads(*text);
    } catch (const std::exception&) {
      continue;
    }
    // The id inside must equal the file's stem, so a proposal file that was renamed or copied
    // under another id is skipped.
    if (!gueltig(j, p.stem().string())) continue;
    alle.push_back({p, std::move(j)});
  }
  return alle;
}

// A missing field, JSON null and a text of blanks all count as empty; the number 0 does not.
bool leer(const Json* v) {
  if (!v || v->is_null()) return true;
  return v->is_string() && std::string(util::strip(v->get<std::string>())).empty();
}

// Floats go through their shortest text so that the decimal is built from the short written form,
// not from the binary expansion. Booleans, arrays and objects give no number and are compared as
// text.
std::optional<util::Decimal> als_zahl(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return util::Decimal::parse(v.dump());
  if (v.is_number_float()) return util::Decimal::parse(util::shortest_float_text(v.get<double>()));
  if (v.is_string()) return util::Decimal::parse(v.get<std::string>());
  return std::nullopt;
}

// Strings are taken without the quotes that dump would add, and outer blanks are dropped, so
// "Muster " and "Muster" are equal.
std::string als_text(const Json& v) {
  return std::string(util::strip(v.is_string() ? v.get<std::string>() : v.dump()));
}

// Removes a whole folder tree when it goes out of scope.
struct Wegraeumen {
  // Must not be copied: each copy would delete the tree when it ends. The removal uses an error
  // code because a destructor must not throw.
  fs::path pfad;
  ~Wegraeumen() {
    std::error_code ec;
    if (!pfad.empty()) fs::remove_all(pfad, ec);
  }
};

// What is not overwritten here, the model settings among them, stays as the user has it, so the
// reading matches the current setup. data_dir has to be changed before `ensure_dirs` and the
// writing of the config, or both would act on the real data folder.
config::Settings entschaerft(const config::Settings& s, const fs::path& tmp) {
  config::Settings d = s;
  d.data_dir = tmp;
  d.paths.set_inbox({});
  d.paths.set_ablage_modus("nur_datenbank");
  d.paths.set_ablage_spiegel("");
  d.paths.set_nach_aufnahme("behalten");
  d.scheduler.set_enabled(false);
  d.mail.set_enabled(false);
  d.mail.set_accounts({});
  d.mail.set_rules({});
  d.mail.set_versand_konto("");
  d.mail.set_konten_uebernommen(true);
  d.email = config::EmailConfig{};
  d.connect = config::ConnectConfig{};
  d.zahlungen.set_meldung_mail(false);
  d.netz.set_freigabe(false);
  d.updates.set_automatisch(false);
  d.backup.set_target_dir((tmp / "backups").string());
  d.ensure_dirs();
  // Written directly: the copy's settings are no change of the user's settings.
  util::write_atomic(d.config_path(), config::to_toml(d), util::OwnerOnly::yes);
  return d;
}

void sichern_kopie(db::Connection& live, db::Connection& kopie) {
  sqlite3_backup* b = sqlite3_backup_init(kopie.handle(), "main", live.handle(), "main");
  // When the backup cannot start, SQLite leaves the error on the destination connection, hence the
  // copy's handle here.
  if (!b) throw db::DbFehler(sqlite3_errmsg(kopie.handle()), sqlite3_extended_errcode(kopie.handle()));
  // -1 copies all remaining pages in one step. Finishing comes before the check so the backup
  // object is freed on failure too; a busy or locked result is not retried but counts as failure.
  int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw db::DbFehler("Kopie der Datenbank gescheitert", rc);
}

// Serves for the state before and after the reading, so both sides have the same shape. Without an
// extraction the object is empty, and every correctable field filled later then counts as changed.
Json vorher_von(db::Connection& conn, std::int64_t id) {
  auto x = db::get_extraction(conn, id);
  if (!x) return Json::object();
  return static_cast<const models::Extraction&>(*x).to_json();
}

Json fehler_eintrag(std::int64_t id, const std::string& datei, const std::string& code, const std::string& text) {
  return Json{{"doc_id", id}, {"datei", datei}, {"code", code}, {"fehler", text}};
}

// Replaces whatever list the proposal carried. Both objects must be present, which `gueltig`
// ensures for proposals read from disk.
void geaendert_setzen(Json& v) {
  Json g = Json::array();
  for (const auto& f : geaendert(v["vorher"], v["nachher"])) g.push_back(f);
  v["geaendert"] = g;
}

}  // namespace

fs::path ordner(const config::Settings& settings) { return settings.data_dir / ORDNER; }

// Each key is tested for presence and type before it is read, so callers may access these fields
// without further checks. `geaendert`, `veraltet` and the creation time are not checked: the first
// two are recomputed, and the time is read with a default.
bool gueltig(const Json& v, std::string_view name) {
  if (!v.is_object() || !ist_hex32(name)) return false;
  if (!v.contains("id") || !v["id"].is_string() || v["id"].get<std::string>() != name) return false;
  if (!v.contains("doc_id") || !v["doc_id"].is_number_integer() || v["doc_id"].get<std::int64_t>() <= 0) return false;
  for (const char* k : {"vorher", "nachher"})
    if (!v.contains(k) || !v[k].is_object()) return false;
  for (const char* k : {"datei", "originalhash", "basisfingerprint"})
    if (!v.contains(k) || !v[k].is_string()) return false;
  return true;
}

// Compares in stages: emptiness, then number, then trimmed text. Null against blanks is no change,
// null against "5" is one, and the number 100 against the text "100" is none because both parse to
// the same decimal. The result keeps the order of CORRECTABLE_FIELDS.
std::vector<std::string> geaendert(const Json& vorher, const Json& nachher) {
  std::vector<std::string> out;
  for (const auto& [feld, spalte] : db::CORRECTABLE_FIELDS()) {
    const Json* a = vorher.is_object() && vorher.contains(feld) ? &vorher[feld] : nullptr;
    const Json* b = nachher.is_object() && nachher.contains(feld) ? &nachher[feld] : nullptr;
    if (!a && !b) continue;
    if (leer(a) && leer(b)) continue;
    if (leer(a) || leer(b)) {
      out.push_back(feld);
      continue;
    }
    auto za = als_zahl(*a), zb = als_zahl(*b);
    // Both sides must parse as numbers; "12" against "12a" falls through to the text comparison.
    if (za && zb) {
      if (!(*za == *zb)) out.push_back(feld);
      continue;
    }
    if (als_text(*a) != als_text(*b)) out.push_back(feld);
  }
  return out;
}

// The reading's columns of extractions. The dormancy marker is bookkeeping
// that the payment run sets on its own; counting it would make every
// proposal look outdated as soon as that run passes by.
std::string lesespalten(db::Connection& conn) {
  std::string spalten;
  // Read from the schema, not from a fixed list, so a column added later enters the fingerprint by
  // itself. Proposals made before that become outdated if their document has an extraction.
  for (const auto& z : conn.query("SELECT name FROM pragma_table_info('extractions') ORDER BY cid")) {
    const auto name = z[0].as_text();
    if (name == "ruhend_seit" || name == "ruhend_grund") continue;
    spalten += (spalten.empty() ? "\"" : ", \"") + name + "\"";
  }
  return spalten;
}

// The three lists stay separate inside one array, so a row cannot pass for one of another table,
// and a document without any rows still gets a valid hash. The ORDER BY clauses are needed, as the
// same rows in another order would hash differently. Row ids are included, so replacing line items
// by equal ones with new ids also counts as a change.
std::string basisfingerprint(db::Connection& conn, std::int64_t doc_id) {
  Json alle = Json::array();
  alle.push_back(zeilen(conn, "SELECT " + lesespalten(conn) + " FROM extractions WHERE document_id = ? ORDER BY id", doc_id));
  alle.push_back(zeilen(conn,
                        "SELECT li.* FROM line_items li JOIN extractions e ON e.id = li.extraction_id "
                        "WHERE e.document_id = ? ORDER BY li.position, li.id",
                        doc_id));
  alle.push_back(zeilen(conn, "SELECT * FROM corrections WHERE document_id = ? ORDER BY id", doc_id));
  return util::sha256_hex(util::dumps(alle));
}

// The database comparisons come first and the file is hashed last, since that means reading the
// whole original. A missing row or an unreadable original counts as outdated, while a database
// error passes to the caller.
bool veraltet(db::Connection& live, const config::Settings& settings, const Json& v) {
  if (!v.contains("doc_id") || !v["doc_id"].is_number_integer()) return true;
  auto id = v["doc_id"].get<std::int64_t>();
  if (basisfingerprint(live, id) != v.value("basisfingerprint", std::string())) return true;
  if (!geeignet(live, id)) return true;
  auto z = live.query_one("SELECT sha256, stored_path FROM documents WHERE id = ?", {id});
  if (!z) return true;
  const auto hash = v.value("originalhash", std::string());
  if ((*z)[0].as_text() != hash) return true;
  try {
    return util::sha256_file_hex(original_aufloesen(settings, (*z)[1].as_text())) != hash;
  } catch (const std::exception&) {
    return true;
  }
}

// The selection is checked completely before anything is created, so one bad id refuses the call
// without side effects. After that, problems with a single document end up in "fehler", and only a
// stop request or a failure of the shared preparation ends the run.
Json erkennen(const config::Settings& settings, const Json& auswahl, llm::LLMClient* client) {
  std::optional<std::vector<std::int64_t>> gewaehlt;
  if (!auswahl.is_null()) {
    if (!auswahl.is_array()) throw NeuerkennungFehler(i18n::gettext("Ungültige Belegauswahl."));
    gewaehlt.emplace();
    for (const auto& e : auswahl) {
      if (!e.is_number_integer() || e.get<std::int64_t>() <= 0) throw NeuerkennungFehler(i18n::gettext("Ungültige Belegauswahl."));
      gewaehlt->push_back(e.get<std::int64_t>());
    }
  }
  Json ergebnis = {{"vorschlaege", Json::array()}, {"fehler", Json::array()}};
  // An empty array means no documents, unlike null, and returns before the consent check and the
  // copying.
  if (gewaehlt && gewaehlt->empty()) return ergebnis;
  beenden::pruefe();
  zustimmung::pruefen(settings);

  // mkdtemp replaces the six X characters in place, so the string holds the real folder name
  // afterwards.
  std::string muster = (fs::temp_directory_path() / "fendrel-neuerkennung-XXXXXX").string();
  if (!::mkdtemp(muster.data())) throw util::FileError("Kein temporärer Ordner für die Neuerkennung");
  // Declared before both connections: destruction runs in reverse, so the copy's database is
  // closed before its folder is deleted.
  Wegraeumen weg{fs::path(muster)};
  const fs::path tmp = weg.pfad;
  ::chmod(tmp.c_str(), 0700);
  const auto kopie_settings = entschaerft(settings, tmp);

  auto live = db::connect_readonly(settings);
  auto kopie = db::connect(kopie_settings.db_path());

  // What the snapshot says about one document. The loop below works from these values and does not
  // ask the live database again.
  struct Ziel {
    std::int64_t id;
    bool geeignet;
    std::string datei, sha256, stored_path, fingerprint;
  };
  std::vector<Ziel> ziele;
  live.begin();
  try {
    // The snapshot starts with the first read; the backup and the
    // fingerprints then see the same state.
    live.scalar("SELECT COUNT(*) FROM documents");
    sichern_kopie(live, kopie);
    auto passend = geeignete(kopie);
    std::vector<std::int64_t> liste;
    if (gewaehlt) {
      // Drops duplicates but keeps the order of the request: 7, 3, 7 becomes 7, 3.
      std::set<std::int64_t> gesehen;
      for (auto id : *gewaehlt)
        if (gesehen.insert(id).second) liste.push_back(id);
    } else {
      liste.assign(passend.begin(), passend.end());
    }
    for (auto id : liste) {
      // An unknown id is kept with empty fields and as not eligible, so it is reported in "fehler"
      // instead of vanishing.
      Ziel z{id, passend.count(id) > 0, "", "", "", ""};
      if (auto d = live.query_one("SELECT file_name, sha256, stored_path FROM documents WHERE id = ?", {id})) {
        z.datei = (*d)[0].as_text();
        z.sha256 = (*d)[1].as_text();
        z.stored_path = (*d)[2].as_text();
      }
      if (z.geeignet) z.fingerprint = basisfingerprint(live, id);
      ziele.push_back(std::move(z));
    }
    // Nothing was written; this only releases the read snapshot before the long model calls begin.
    live.rollback();
  } catch (...) {
    if (live.in_transaction()) live.rollback();
    throw;
  }
  std::map<std::int64_t, Json> vorher;
  // Has to happen before the loop, because the pipeline writes its new extraction into the same
  // copy.
  for (const auto& z : ziele)
    if (z.geeignet) vorher[z.id] = vorher_von(kopie, z.id);

  // No row of the copy may point at the person's files any more; the
  // trigger that protects issued invoices' documents is lifted for this.
  {
    // Dropping the trigger, changing the paths and restoring the trigger from its own saved SQL
    // form one transaction, so a failure in between leaves the copy as it was.
    db::Transaktion t(kopie);
    auto trigger = kopie.query_one("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'rechnung_dokument_fest'");
    if (trigger) kopie.execute("DROP TRIGGER rechnung_dokument_fest");
    for (const auto& z : kopie.query("SELECT id FROM documents")) {
      // Covers every document, not just the chosen ones: document 42 gets "originale/42/original",
      // relative to the temporary data folder.
      auto rel = "originale/" + z[0].as_text() + "/original";
      kopie.execute("UPDATE documents SET stored_path = ?, original_path = ? WHERE id = ?", {rel, rel, z[0].as_int()});
    }
    if (trigger) kopie.execute_script((*trigger)[0].as_text());
    t.commit();
  }

  const fs::path dir = ordner(settings);
  std::map<std::int64_t, std::vector<fs::path>> bestehend;
  for (const auto& d : lesen(dir)) bestehend[d.inhalt["doc_id"].get<std::int64_t>()].push_back(d.pfad);

  std::unique_ptr<llm::LLMClient> eigener;
  // Set only after a successful check, so a reachable model is asked once per run, while an
  // unreachable one is tried again for each document.
  bool gesund = false;
  std::vector<Json> neue;
  for (const auto& z : ziele) {
    beenden::pruefe();
    try {
      if (!z.geeignet) throw BelegAbgelehnt("beleg_nicht_verfuegbar", TEXT_NICHT_VERFUEGBAR);
      // Consent may be withdrawn while a long run is going on, so it is asked again before each
      // document.
      if (!zustimmung::noch_erteilt(settings)) throw zustimmung::ZustimmungFehlt();
      auto quelle = original_aufloesen(settings, z.stored_path);
      auto zielordner = tmp / "originale" / std::to_string(z.id);
      fs::create_directories(zielordner);
      // Only the extension of the stored name is kept: "scans/a.pdf" of document 42 becomes
      // "originale/42/original.pdf".
      auto kopie_pfad = zielordner / ("original" + fs::path(z.stored_path).extension().string());
      fs::copy_file(quelle, kopie_pfad, fs::copy_options::overwrite_existing);
      // The copy is hashed, not the source, so the bytes checked are the very bytes the pipeline
      // reads.
      auto hash = util::sha256_file_hex(kopie_pfad);
      if (hash != z.sha256) throw BelegAbgelehnt("original_geaendert", TEXT_ORIGINAL);
      {
        auto rel = fs::relative(kopie_pfad, tmp).generic_string();
        db::Transaktion t(kopie);
        // The text of the earlier reading is cleared along with the new path, so the copy has no
        // old text left to reuse.
        kopie.execute("UPDATE documents SET stored_path = ?, original_path = ?, ocr_text = NULL, ocr_seiten = NULL "
                      "WHERE id = ?",
                      {rel, rel, z.id});
        t.commit();
      }
      // Created only when a document gets this far. `eigener` lives outside the loop, so the
      // pointer stays valid for the documents that follow.
      if (!client) {
        eigener = std::make_unique<llm::OllamaClient>(llm::client_options(settings.llm));
        client = eigener.get();
      }
      if (!gesund) {
        auto [ok, meldung] = client->healthy();
        if (!ok) throw llm::LlmError(meldung, llm::Art::nicht_erreichbar);
        gesund = true;
      }
      // Fetched after the update so that the row carries the new path and the cleared text.
      auto row = kopie.query_one("SELECT * FROM documents WHERE id = ?", {z.id});
      pipeline::ProcessSummary summary;
      pipeline::process_one(kopie, kopie_settings, *client, *row, summary, true, nullptr);
      // Ends a transaction the pipeline may have left open, so the next document starts without
      // one.
      if (kopie.in_transaction()) kopie.commit();

      Json v = Json::object();
      v["id"] = neue_id();
      v["doc_id"] = z.id;
      v["datei"] = z.datei;
      v["vorher"] = vorher[z.id];
      v["nachher"] = vorher_von(kopie, z.id);
      geaendert_setzen(v);
      v["originalhash"] = hash;
      // The fingerprint from the snapshot, not a fresh one: a correction made while the model was
      // working then shows up as a mismatch.
      v["basisfingerprint"] = z.fingerprint;
      v["veraltet"] = false;
      v["erstellt_am"] = jetzt_utc();
      // Saved before the older proposals are deleted, so a failed write leaves the previous
      // proposal in place.
      speichern(dir, v);
      for (const auto& alt : bestehend[z.id]) {
        std::error_code ec;
        fs::remove(alt, ec);
      }
      bestehend[z.id] = {dir / (v["id"].get<std::string>() + ".json")};
      log()->info("Vorschlag erstellt id={} beleg={}", v["id"].get<std::string>(), z.id);
      neue.push_back(std::move(v));
    } catch (const beenden::Angehalten&) {
      if (kopie.in_transaction()) kopie.rollback();
      throw;
    } catch (const BelegAbgelehnt& e) {
      if (kopie.in_transaction()) kopie.rollback();
      ergebnis["fehler"].push_back(fehler_eintrag(z.id, z.datei, e.code, i18n_text(e.what())));
    } catch (const llm::LlmError& e) {
      if (kopie.in_transaction()) kopie.rollback();
      log()->warn("Neuerkennung: Modellfehler beleg={} art={}", z.id, llm::art_name(e.art()));
      ergebnis["fehler"].push_back(fehler_eintrag(z.id, z.datei, "modellfehler", llm::fehlertext(e.art(), e.modell())));
    } catch (const zustimmung::ZustimmungFehlt& e) {
      if (kopie.in_transaction()) kopie.rollback();
      ergebnis["fehler"].push_back(fehler_eintrag(z.id, z.datei, "zustimmung_fehlt", e.what()));
    } catch (const fs::filesystem_error& e) {
      if (kopie.in_transaction()) kopie.rollback();
      ergebnis["fehler"].push_back(fehler_eintrag(z.id, z.datei, "original_oder_ablage", i18n_text(TEXT_ORIGINAL)));
    } catch (const util::FileError& e) {
      if (kopie.in_transaction()) kopie.rollback();
      ergebnis["fehler"].push_back(fehler_eintrag(z.id, z.datei, "original_oder_ablage", i18n_text(TEXT_ORIGINAL)));
    } catch (const NeuerkennungFehler& e) {
      if (kopie.in_transaction()) kopie.rollback();
      ergebnis["fehler"].push_back(fehler_eintrag(z.id, z.datei, "original_oder_ablage", i18n_text(TEXT_ORIGINAL)));
    } catch (const std::exception& e) {
      if (kopie.in_transaction()) kopie.rollback();
      log()->warn("Neuerkennung gescheitert beleg={}: {}", z.id, art_name(e));
      ergebnis["fehler"].push_back(fehler_eintrag(z.id, z.datei, art_name(e), i18n_text(TEXT_SONST)));
    }
  }

  // Judged only after the whole run, since early documents may have changed while later ones were
  // read. One read transaction lets all new proposals see the same database state. The result goes
  // into the returned objects; the files keep false, which `auflisten` recomputes.
  if (!neue.empty()) {
    live.begin();
    try {
      for (auto& v : neue) v["veraltet"] = veraltet(live, settings, v);
    } catch (...) {
      live.rollback();
      throw;
    }
    live.rollback();
    for (auto& v : neue) ergebnis["vorschlaege"].push_back(std::move(v));
  }
  return ergebnis;
}

std::vector<Json> auflisten(const config::Settings& settings) {
  auto alle = lesen(ordner(settings));
  if (alle.empty()) return {};
  std::map<std::int64_t, Json> neueste;
  for (auto& d : alle) {
    auto id = d.inhalt["doc_id"].get<std::int64_t>();
    auto it = neueste.find(id);
    auto zeit = d.inhalt.value("erstellt_am", std::string());
    // Files come in name order: on equal times the later file wins.
    if (it == neueste.end() || it->second.value("erstellt_am", std::string()) <= zeit) neueste[id] = d.inhalt;
  }
  std::vector<Json> out;
  auto live = db::connect_readonly(settings);
  live.begin();
  for (auto& [id, v] : neueste) {
    // A proposal that cannot be evaluated is logged and left out, so it does not hide the others.
    try {
      geaendert_setzen(v);
      v["veraltet"] = veraltet(live, settings, v);
      out.push_back(v);
    } catch (const std::exception& e) {
      log()->warn("Vorschlag übergangen beleg={}: {}", id, e.what());
    }
  }
  live.rollback();
  // The map is ordered by document, so the list is sorted again. Ids are random, so this order is
  // stable but says nothing about age.
  std::sort(out.begin(), out.end(),
            [](const Json& a, const Json& b) { return a["id"].get<std::string>() < b["id"].get<std::string>(); });
  return out;
}

void verwerfen(const config::Settings& settings, std::string_view vorschlag_id) {
  // Checked before the id becomes part of a path that is deleted.
  if (!ist_hex32(vorschlag_id)) throw NeuerkennungFehler(i18n::gettext("Ungültiger Vorschlag."));
  auto dir = ordner(settings);
  auto pfad = dir / (std::string(vorschlag_id) + ".json");
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(pfad, ec))) {
    Json eigen;
    bool ok = false;
    if (auto text = util::try_read_file(pfad)) {
      try {
        eigen = util::loads(*text);
        ok = gueltig(eigen, vorschlag_id);
      } catch (const std::exception&) {
      }
    }
    // A file that is unreadable or invalid names no reliable document, so then only the file
    // itself is removed.
    if (ok) {
      auto zeit = eigen.value("erstellt_am", std::string());
      for (const auto& d : lesen(dir)) {
        if (d.pfad == pfad || d.inhalt["doc_id"] != eigen["doc_id"]) continue;
        // Older proposals must go too, or `auflisten` would bring the next older one back as the
        // newest. Equal times count as older, and a newer proposal stays.
        if (d.inhalt.value("erstellt_am", std::string()) <= zeit) fs::remove(d.pfad, ec);
      }
    }
  }
  // The chosen file goes last, so after an interruption a second call can still find its document
  // and finish. An absent file is no error.
  fs::remove(pfad, ec);
}

}  // namespace fendrel::neuerkennung
