#include "fendrel/run/reimport.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/finance/finanzaufrufe.hpp"
#include "fendrel/finance/reminders.hpp"
#include "fendrel/finance/skonto_vereinbarung.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/intake/ingest.hpp"
#include "fendrel/intake/kategorie.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/ocr/dateiart.hpp"
#include "fendrel/rag/index.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/validation.hpp"
#include "fendrel/intake/pruefstand.hpp"
#include "fendrel/federation/personen_verbund.hpp"

namespace fendrel::reimport {

namespace {

logging_setup::Logger& log() {
  static logging_setup::Logger l = logging_setup::get_logger("reimport");
  return l;
}

constexpr const char* NOTIZ = "aus Sidecar wiederhergestellt";
// Hand-over packages lie in the store but are copies, not documents.
constexpr std::string_view UEBERGABEN = "Übergaben";

std::optional<std::string> text_von(const util::Json& fm, const char* key) {
  if (!fm.is_object() || !fm.contains(key)) return std::nullopt;
  const auto& v = fm[key];
  std::string t;
  if (v.is_string()) t = v.get<std::string>();
  else if (v.is_number_integer()) t = std::to_string(v.get<std::int64_t>());
  else if (v.is_number_float()) t = util::dumps(v);
  else return std::nullopt;
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<std::string> liste_von(const util::Json& fm, const char* key) {
  std::vector<std::string> out;
  if (!fm.is_object() || !fm.contains(key) || !fm[key].is_array()) return out;
  for (const auto& e : fm[key])
    if (e.is_string() && !e.get<std::string>().empty()) out.push_back(e.get<std::string>());
  return out;
}

// The stored name without the store's "1a2b3c4d_" prefix.
std::string name_ohne_praefix(const std::string& name) {
  if (name.size() <= 9 || name[8] != '_') return name;
  for (std::size_t i = 0; i < 8; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return name;
  }
  return name.substr(9);
}

// The front matter is a file anyone can edit: a name that is no plain file
// name (a folder part, a control character) is not taken over.
bool ist_dateiname(const std::string& name) {
  if (name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
  });
}

// The path the document was taken in from, as its sidecar recorded it; a
// path that is not UTF-8 stands beside it as hex bytes.
std::optional<std::string> original_von(const util::Json& fm) {
  if (auto roh = text_von(fm, "original_bytes")) {
    try {
      return util::bytes_aus_json(util::Json{{"bytes", *roh}});
    } catch (const util::JsonError&) {
    }
  }
  return text_von(fm, "original");
}

bool unter_uebergaben(const fs::path& relativ) {
  int ebene = 0;
  for (const auto& teil : relativ.parent_path()) {
    if (ebene++ >= 2) break;
    if (util::nfc(teil.string()) == UEBERGABEN) return true;
  }
  return false;
}

// The restoring steps run as one unit: inside a finance action when finance
// relations are set up, otherwise in one transaction that the repository's
// own commits cannot split.
template <class F>
void als_einheit(db::Connection& conn, std::int64_t id, F&& arbeit) {
  if (finanzrelationen::bereit(conn)) {
    finanzrelationen::Objekte objekte{{id}, {}, {}};
    objekte.wiederherstellung = true;  // the rebuilt facts must be the recorded ones
    finanzrelationen::Vorgang v(conn, objekte);
    arbeit(v.conn());
    v.abschliessen();
    return;
  }
  if (conn.in_transaction()) conn.commit();  // what came before stands on its own
  conn.begin(true);
  try {
    {
      db::CommitSperre sperre(conn, [] { throw ReimportFehler("Innerer Rollback während der Wiederherstellung."); });
      arbeit(conn);
      if (sperre.fehler_gesehen()) {
        if (auto f = sperre.letzter_fehler()) throw db::DbFehler(*f);
        throw ReimportFehler("Datenbankfehler während der Wiederherstellung.");
      }
    }
    conn.commit();
  } catch (...) {
    if (conn.in_transaction()) conn.rollback();
    throw;
  }
}

}  // namespace

util::Json ReimportSummary::as_dict() const {
  return util::Json{{"scanned", scanned},         {"imported", imported}, {"with_extraction", with_extraction},
                    {"pending", pending},         {"skipped_known", skipped_known},
                    {"corrections", corrections}, {"tags", tags},         {"reminders", reminders},
                    {"chunks", chunks}};
}

std::optional<models::Extraction> extraction_from_frontmatter(const util::Json& fm) {
  auto typ = text_von(fm, "typ");
  if (!typ) return std::nullopt;
  auto fest = models::document_type_from(*typ);
  if (!fest) return std::nullopt;  // a user-defined type is decided again by processing
  models::Extraction ex;
  ex.document_type = *fest;
  ex.confidence = 0.0;
  if (fm.contains("language")) ex.language = text_von(fm, "language");
  ex.currency = text_von(fm, "currency").value_or("EUR");
  ex.model_name = text_von(fm, "modell");
  ex.iban = text_von(fm, "iban");
  ex.country = text_von(fm, "country");
  ex.customer = text_von(fm, "customer");
  ex.supplier = text_von(fm, "supplier");
  ex.vat_rate = text_von(fm, "vat_rate");
  ex.tax_number = text_von(fm, "tax_number");
  ex.description = text_von(fm, "description");
  ex.invoice_number = text_von(fm, "invoice_number");
  ex.company_registration_number = text_von(fm, "company_registration_number");
  auto datum = [&](const char* key) -> std::optional<models::Date> {
    auto t = text_von(fm, key);
    return t ? models::parse_iso_date(*t) : std::nullopt;
  };
  ex.payment_date = datum("payment_date");
  ex.document_date = datum("document_date");
  ex.payment_due_date = datum("payment_due_date");
  auto geld = [&](const char* key) -> std::optional<util::Decimal> {
    auto t = text_von(fm, key);
    return t ? util::Decimal::parse(*t) : std::nullopt;
  };
  ex.net_amount = geld("net_amount");
  ex.vat_amount = geld("vat_amount");
  ex.gross_amount = geld("gross_amount");
  try {
    return models::Extraction::from_json(ex.to_json());
  } catch (const models::ModelError& e) {
    log()->warn("sidecar extraction invalid: {}", e.what());
    return std::nullopt;
  }
}

namespace {

// Takes one file back under the given stored path; `verwiesen` marks a file
// referenced in place outside the data folder. `eigener_bestand`: the
// sidecar was written on this machine, so the original path it names is one
// of this machine's (a file received from another device keeps its own path).
void zuruecknehmen(db::Connection& conn, const config::Settings& settings, const fs::path& file,
                   const std::optional<std::string>& verwiesen, ReimportSummary& summary,
                   const pipeline::Schritte& schritte, bool eigener_bestand) {
  // A restored decision is not a new one: an entry with today's time would
  // beat the newer decisions of the other devices.
  journal::Stumm stumm;

  const std::string sha = store::file_sha256(file);
  if (db::get_by_hash(conn, sha)) {
    ++summary.skipped_known;
    return;
  }

  std::error_code ec;
  fs::path absolut = fs::weakly_canonical(fs::absolute(file), ec);
  if (ec) absolut = fs::absolute(file).lexically_normal();
  std::string stored;
  if (verwiesen) {
    stored = *verwiesen;
  } else {
    fs::path wurzel = fs::weakly_canonical(settings.data_dir, ec);
    if (ec) wurzel = settings.data_dir.lexically_normal();
    fs::path relativ = absolut.lexically_relative(wurzel);
    if (relativ.empty() || *relativ.begin() == "..")
      throw ReimportFehler("Die Datei liegt nicht im Datenordner " + settings.data_dir.string());
    stored = relativ.generic_string();
  }

  auto [md_pfad, txt_pfad] = filing::sidecar_pfade(settings, stored);
  std::string md;
  util::Json fm = util::Json::object();
  if (fs::is_regular_file(md_pfad, ec)) {
    md = util::read_file(md_pfad);
    fm = sidecar::parse_frontmatter(md);
  }

  struct stat st {};
  if (::stat(absolut.c_str(), &st) != 0) throw ReimportFehler("Datei nicht lesbar: " + file.filename().string());
  std::string name = name_ohne_praefix(absolut.filename().string());
  if (auto datei = text_von(fm, "datei"); datei && ist_dateiname(*datei)) name = *datei;
  if (auto roh = text_von(fm, "datei_bytes")) {
    try {
      auto bytes = util::bytes_aus_json(util::Json{{"bytes", *roh}});
      if (ist_dateiname(bytes)) name = bytes;
    } catch (const util::JsonError&) {
    }
  }
  std::string herkunft = text_von(fm, "herkunft").value_or("ordner");
  // A copy in the store keeps the path it was taken in from; older sidecars
  // do not record it, and the file's own path stands in for it.
  const std::string original =
      eigener_bestand ? original_von(fm).value_or(absolut.string()) : absolut.string();

  std::int64_t id = 0;
  {
    db::Transaktion t(conn);
    id = db::register_document(conn, sha, name, stored, original, static_cast<std::int64_t>(st.st_size),
                               quellumfang::mtime_text(st), herkunft);
    // As intake left it: referenced in the inbox folder, not pinned.
    if (verwiesen)
      conn.execute("UPDATE documents SET ablage_ordner = ?, folder_pinned = 0 WHERE id = ?",
                   {ingest::ablageziel(settings, &conn).eingang, id});
    // A category a person chose comes back as theirs, also for a file the
    // next run reads again: the automatic choice leaves it alone.
    if (auto k = text_von(fm, "kategorie");
        k && std::find(kategorie::KATEGORIEN.begin(), kategorie::KATEGORIEN.end(), *k) != kategorie::KATEGORIEN.end())
      conn.execute("UPDATE documents SET kategorie = ?, kategorie_quelle = 'HAND', kategorie_grund = 'hand', "
                   "beleg_art = ? WHERE id = ?",
                   {*k, std::string(*k == "BELEG" ? "BELEG" : "KEIN_BELEG"), id});
    // The deadlines a person set; a date that does not read is left out.
    for (const auto& f : liste_von(fm, "fristen")) {
      const auto leer = f.find(' ');
      const auto datum = f.substr(0, leer);
      std::optional<std::string> notiz;
      if (leer != std::string::npos && !util::strip(f.substr(leer + 1)).empty())
        notiz = std::string(util::strip(f.substr(leer + 1)));
      if (!models::parse_iso_date(datum)) continue;
      db::upsert_reminder(conn, id, datum, "manual", notiz);
      ++summary.reminders;
    }
    if (auto g = text_von(fm, "garantie"); g && models::parse_iso_date(*g)) {
      fendrel::reminders::garantie_festlegen(conn, id, *g);
      ++summary.reminders;
    } else if (auto a = text_von(fm, "garantie_automatisch"); a && models::parse_iso_date(*a)) {
      // as derived then; a later change of the warranty period moves it again
      db::upsert_reminder(conn, id, *a, "garantie");
      ++summary.reminders;
    }
    t.commit();
  }
  ++summary.imported;
  // Back into the trash last: the finance state below is restored as the
  // active document's it was recorded for.
  auto papierkorb = [&] {
    auto wann = text_von(fm, "papierkorb");
    if (!wann) return;
    std::string zeit;
    if (auto z = models::DateTime::parse(*wann)) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%s %02d:%02d:%02d", models::iso_date(z->date).c_str(), z->hour, z->minute,
                    z->second);
      zeit = buf;
    }
    db::Transaktion t(conn);
    if (zeit.empty())
      conn.execute("UPDATE documents SET deleted_at = datetime('now') WHERE id = ?", {id});
    else
      conn.execute("UPDATE documents SET deleted_at = ? WHERE id = ?", {zeit, id});
    if (verwiesen)
      conn.execute("UPDATE documents SET ablage_ordner = ?, folder_pinned = 1 WHERE id = ?",
                   {std::string(filing::PAPIERKORB), id});
    t.commit();
  };

  std::string text;
  if (fs::is_regular_file(txt_pfad, ec)) {
    text = util::read_file(txt_pfad);
    models::OcrResult ocr;
    ocr.text = text;
    ocr.engine = "text-layer";
    db::save_ocr(conn, id, ocr);
    // Full-text search comes back at once; the vectors follow with reindex.
    if (!util::strip(text).empty()) {
      try {
        if (schritte.suchindex)
          schritte.suchindex(conn, nullptr, id, text);
        else
          rag::suchindex_schritt(conn, nullptr, id, text);
        conn.commit();  // the index step leaves committing to its caller
      } catch (const std::exception& e) {
        if (conn.in_transaction()) conn.rollback();
        log()->warn("reimport index skipped id={}: {}", id, e.what());
      }
      summary.chunks += conn.scalar("SELECT COUNT(*) FROM chunks WHERE document_id = ?", {id}).as_int();
    }
  }

  auto ex = extraction_from_frontmatter(fm);
  if (!ex) {
    // The tags a person gave stay on the document whatever its next reading finds.
    const auto schlagworte = liste_von(fm, "schlagworte");
    if (!schlagworte.empty()) {
      db::Transaktion t(conn);
      for (const auto& n : schlagworte) db::attach_tag(conn, id, db::upsert_tag(conn, n), db::QUELLE_MANUELL);
      t.commit();
      summary.tags += static_cast<std::int64_t>(schlagworte.size());
    }
    ++summary.pending;
    papierkorb();
    return;
  }
  auto bericht = validation::validate_extraction(*ex, settings.validation);
  auto korrekturen = sidecar::parse_corrections(md);
  auto schlagworte = liste_von(fm, "schlagworte");
  bool erinnerung = false;

  als_einheit(conn, id, [&](db::Connection& c) {
    db::save_extraction(c, id, *ex, bericht, std::nullopt, personen_verbund::bewahren);
    if (c.scalar("SELECT kategorie FROM documents WHERE id = ?", {id}).is_null())
      kategorie::setze_auto(c, id, "BELEG", "wiederhergestellt");
    for (const auto& k : korrekturen)
      db::upsert_correction(c, id, k.field_name, k.corrected_value, k.previous_value, "extraction", std::nullopt, NOTIZ);
    db::apply_corrections_standard(c, id);
    for (const auto& n : schlagworte) db::attach_tag(c, id, db::upsert_tag(c, n), db::QUELLE_MANUELL);
    if (auto b = text_von(fm, "bearbeitung")) {
      // Written as it stands: the general setter journals documents outside
      // the finance state even here, and a restored state is no decision.
      if (auto ws = models::workflow_status_from(*b))
        c.execute("UPDATE documents SET workflow_status = ? WHERE id = ?", {std::string(models::to_string(*ws)), id});
    }
    skonto::aus_text_uebernehmen(c, id, text);
    erinnerung = finanzaufrufe::reminders::sync_from_extraction(c, id);
    skonto::frist_synchronisieren(c, id, settings);
    auto status = models::DocumentStatus::NEEDS_REVIEW;
    if (auto s = text_von(fm, "status"))
      if (auto st2 = models::document_status_from(*s)) status = *st2;
    db::set_status(c, id, status, liste_von(fm, "pruefgruende"), std::nullopt, pruefstand::entscheiden);
  });

  summary.corrections += static_cast<std::int64_t>(korrekturen.size());
  summary.tags += static_cast<std::int64_t>(schlagworte.size());
  summary.reminders += erinnerung ? 1 : 0;
  ++summary.with_extraction;
  papierkorb();
  // The decisions the file held are the database's now: from here on a
  // change made to the document rewrites it (a sidecar older than the
  // document's registration is otherwise kept as holding unknown decisions).
  std::error_code zeit_ec;
  fs::last_write_time(md_pfad, fs::file_time_type::clock::now(), zeit_ec);
}

bool unterstuetzt(const fs::path& p) {
  const auto& endungen = config::supported_extensions();
  return std::find(endungen.begin(), endungen.end(), util::lower(p.extension().string())) != endungen.end();
}

// Files referenced in place have their sidecars under beiblaetter, keyed by
// their path. They are found two ways: every supported file of the sources
// whose sidecar is there, and every file a sidecar there names as its
// original, so that files taken in from a folder named on the command line
// come back too.
std::vector<std::pair<fs::path, std::string>> verwiesene_dateien(const config::Settings& settings) {
  std::vector<std::pair<fs::path, std::string>> out;
  std::error_code ec;
  const fs::path beiblaetter = settings.data_dir / filing::SIDECAR_ORDNER_AUSSERHALB;
  if (!fs::is_directory(beiblaetter, ec)) return out;
  std::set<std::string> gesehen;
  auto aufnehmen = [&](const fs::path& datei, const std::string& stored) {
    if (gesehen.insert(stored).second) out.emplace_back(datei, stored);
  };
  for (const auto& q : settings.paths.inbox()) {
    const fs::path quelle = config::expand_user(q);
    if (!fs::is_directory(quelle, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(quelle, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      const auto name = it->path().filename().string();
      if (!name.empty() && name[0] == '.') {
        if (it->is_directory(e2)) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file(e2) || !unterstuetzt(it->path())) continue;
      auto stored = quellumfang::normiert(it->path());
      if (!store::ist_ausserhalb(settings.data_dir, stored)) continue;  // the store walk has it
      if (fs::is_regular_file(filing::sidecar_pfade(settings, stored).first, e2)) aufnehmen(it->path(), stored);
    }
  }
  for (auto it = fs::directory_iterator(beiblaetter, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    const fs::path md = it->path();
    if (md.extension() != ".md" || !it->is_regular_file(e2)) continue;
    std::optional<std::string> original;
    try {
      original = original_von(sidecar::parse_frontmatter(util::read_file(md)));
    } catch (const std::exception& e) {
      log()->warn("reimport: sidecar unreadable {}: {}", md.filename().string(), e.what());
      continue;
    }
    if (!original) continue;
    const fs::path datei(*original);
    if (!datei.is_absolute() || !unterstuetzt(datei) || !fs::is_regular_file(datei, e2)) continue;
    const auto stored = quellumfang::normiert(datei);
    if (!store::ist_ausserhalb(settings.data_dir, stored)) continue;
    // Only the file this sidecar belongs to: a name copied into another
    // sidecar by hand does not pull in a foreign file.
    if (!fs::equivalent(filing::sidecar_pfade(settings, stored).first, md, e2)) continue;
    aufnehmen(datei, stored);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void reimport_one(db::Connection& conn, const config::Settings& settings, const fs::path& file,
                  const fs::path& store_root, ReimportSummary& summary, const pipeline::Schritte& schritte) {
  (void)store_root;
  zuruecknehmen(conn, settings, file, std::nullopt, summary, schritte, false);
}

ReimportSummary reimport(db::Connection& conn, const config::Settings& settings,
                         const std::optional<fs::path>& store_folder, const pipeline::Schritte& schritte) {
  ReimportSummary summary;
  const fs::path ordner = store_folder.value_or(settings.store_dir());
  std::error_code ec;
  if (!fs::is_directory(ordner, ec)) {
    summary.errors.push_back("Dokument-Store fehlt: " + ordner.string());
    return summary;
  }
  const auto& endungen = config::supported_extensions();
  std::vector<fs::path> dateien;
  for (auto it = fs::recursive_directory_iterator(ordner, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    const fs::path& p = it->path();
    if (p.filename().string().rfind('.', 0) == 0) continue;
    if (store::ist_eigene_temporaere(p.filename().string())) continue;
    auto endung = util::lower(p.extension().string());
    // An upload is taken by its content as well ("scan_ohne_endung",
    // "rechnung.pdf.download"): such a stored file counts by its first bytes.
    if (std::find(endungen.begin(), endungen.end(), endung) == endungen.end() &&
        ocr::dateiart::inhalt_art_der_datei(p).empty())
      continue;
    if (unter_uebergaben(p.lexically_relative(ordner))) continue;
    dateien.push_back(p);
  }
  std::sort(dateien.begin(), dateien.end());
  std::vector<std::pair<fs::path, std::optional<std::string>>> auftraege;
  for (auto& p : dateien) auftraege.emplace_back(std::move(p), std::nullopt);
  if (!store_folder)
    for (auto& [p, stored] : verwiesene_dateien(settings)) auftraege.emplace_back(std::move(p), std::move(stored));
  for (const auto& [p, verwiesen] : auftraege) {
    ++summary.scanned;
    try {
      zuruecknehmen(conn, settings, p, verwiesen, summary, schritte, true);
    } catch (const std::exception& e) {
      if (conn.in_transaction() && conn.commit_sperre_ == 0) {
        try {
          conn.rollback();
        } catch (...) {
        }
      }
      log()->warn("reimport failed for {}: {}", p.filename().string(), e.what());
      summary.errors.push_back(p.filename().string() + ": " + e.what());
    }
  }
  log()->info("reimport done: {}", util::dumps(summary.as_dict()));
  return summary;
}

}  // namespace fendrel::reimport
