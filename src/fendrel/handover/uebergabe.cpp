#include "fendrel/handover/uebergabe.hpp"

#include <map>
#include <set>

#include "fendrel/filing/ablage_ansichten.hpp"
#include "fendrel/filing/belegname.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/handover/export.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/zeit.hpp"

#include <cstdio>
#include <ctime>

namespace fendrel::uebergabe {

namespace {

using util::Json;
namespace fs = std::filesystem;

// The package folder of a document, first rule that applies.
std::string ordner_fuer(const std::string& marker, bool auslage, const std::string& typ,
                        const std::optional<std::string>& konto, const std::string& zahlungsart) {
  if (marker == "ZAHLUNGSBELEG") return "60_Zahlungsbelege";
  if (auslage) return "70_Privat_ausgelegt";
  if (typ == "OUTGOING_INVOICE") return "40_Ausgangsrechnungen";
  if (konto) {
    std::string s = belegname::slug(*konto);
    return "20_Bank/" + (s.empty() ? std::string("Konto") : s);
  }
  if (zahlungsart == "bar") return "10_Kasse";
  if (zahlungsart == "karte" || zahlungsart == "ueberweisung" || zahlungsart == "lastschrift")
    return "20_Bank/ohne_Zuordnung";
  return "90_Zur_Pruefung";
}

// The name in the package: the stored name when it already follows the
// grammar of filed names, else one built from the document's values, else
// the date with the id.
std::string paketname(std::int64_t id, const std::string& datei, const std::optional<std::string>& datum,
                      const std::string& typ, const std::optional<std::string>& partei,
                      const std::optional<std::string>& nummer, const std::optional<std::int64_t>& brutto,
                      const std::string& waehrung) {
  std::string start = datei.empty() ? "beleg_" + std::to_string(id) : datei;
  std::string endung = belegname::endung_von(start);
  if (endung.empty()) endung = "pdf";
  if (belegname::ist_gueltig(start)) return start;
  bool ausgang = typ == "OUTGOING_INVOICE";
  try {
    belegname::Angaben a;
    a.datum = datum ? models::parse_iso_date(*datum) : std::nullopt;
    a.aussteller = partei ? belegname::slug(*partei) : std::string();
    a.endung = endung;
    a.richtung = ausgang ? "outgoing" : "incoming";
    a.nummer = nummer;
    if (brutto) a.betrag = util::Decimal::from_cents(*brutto).to_string();
    a.waehrung = waehrung.empty() ? "EUR" : waehrung;
    if (a.datum && !a.aussteller.empty()) return belegname::baue(a);
  } catch (const std::exception&) {
  }
  return datum.value_or("") + "_Beleg-" + std::to_string(id) + "." + endung;
}

// User-defined types without financial effect never go to the accountant,
// neither into the package nor onto the list of what is left out.
const char* const OHNE_FINANZWIRKUNG =
    "(e.document_type IS NULL OR e.document_type NOT IN (SELECT kennung FROM belegtypen WHERE richtung = 'KEINE'))";

}  // namespace

Json Vorschau::to_json() const {
  Json j = Json::object();
  j["periode"] = periode;
  j["dokumente"] = dokumente;
  j["nicht_dabei"] = nicht_dabei;
  j["fehlend"] = fehlend;
  return j;
}

Vorschau vorbereiten(db::Connection& conn, const config::Settings& settings, const std::string& periode) {
  if (!ablage_ansichten::ist_periode(periode))
    throw UebergabeFehler("Keine Periode im Format JJJJ-MM: '" + periode + "'");
  Vorschau v;
  v.periode = periode;
  std::map<std::int64_t, ablage_ansichten::Zeile> rows;
  for (auto& z : ablage_ansichten::zeilen(conn, settings)) rows.emplace(z.id, std::move(z));

  auto st = conn.prepare(std::string(R"SQL(
SELECT d.id, d.file_name, d.stored_path, d.sha256, d.processed_at, e.document_type,
       COALESCE(e.status_marker, ''), COALESCE(e.zahlungsart, ''),
       EXISTS (SELECT 1 FROM auslagen a WHERE a.document_id = d.id),
       (SELECT k.bezeichnung FROM buchungen b JOIN konten k ON k.id = b.konto_id
         WHERE b.document_id = d.id ORDER BY b.buchungsdatum, b.id LIMIT 1),
       e.document_date, CASE WHEN e.document_type = 'OUTGOING_INVOICE' THEN e.customer ELSE e.supplier END,
       e.invoice_number, e.gross_amount_cents, COALESCE(e.currency, '')
  FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id
 WHERE d.status = 'PROCESSED' AND d.duplicate_of IS NULL AND COALESCE(d.nutzung, 'betrieblich') = 'betrieblich'
   AND COALESCE(e.status_marker, '') IN ('', 'ZAHLUNGSBELEG')
   AND COALESCE(d.buchungsperiode, substr(e.document_date, 1, 7)) = ? AND )SQL") +
                         OHNE_FINANZWIRKUNG + " ORDER BY e.document_date, d.id");
  st.bind(1, periode);
  std::map<std::string, std::set<std::string>> belegt;  // names per package folder
  std::set<std::int64_t> im_paket;
  while (st.step()) {
    std::int64_t id = st.get_int(0);
    im_paket.insert(id);
    std::string datei = st.get_text(1);
    std::string stored = st.get_text(2);
    fs::path quelle = stored.empty() ? fs::path() : store::resolve_stored(settings.data_dir, stored);
    std::error_code ec;
    if (stored.empty() || !fs::is_regular_file(quelle, ec)) {
      v.fehlend.push_back(datei);
      continue;
    }
    std::string ordner = ordner_fuer(st.get_text(6), st.get_int(8) != 0, st.get_text(5), st.opt_text(9),
                                     st.get_text(7));
    std::string name = paketname(id, datei, st.opt_text(10), st.get_text(5), st.opt_text(11), st.opt_text(12),
                                 st.opt_int(13), st.get_text(14));
    auto& namen = belegt[ordner];
    if (namen.count(name)) {
      auto punkt = name.rfind('.');
      std::string zusatz = "_#" + std::to_string(id);
      name = punkt == std::string::npos ? name + zusatz : name.substr(0, punkt) + zusatz + name.substr(punkt);
    }
    namen.insert(name);
    auto it = rows.find(id);
    if (it == rows.end() || it->second.zuordnung != "zugeordnet") {
      v.nicht_dabei.push_back(
          Json{{"id", id}, {"datei", name}, {"grund", it == rows.end() ? std::string("fehlt") : it->second.zuordnung}});
      continue;
    }
    Json e = Json::object();
    e["id"] = id;
    e["original"] = stored;
    e["quelle"] = quelle.string();
    e["paket_pfad"] = ordner + "/" + name;
    e["sha256"] = st.get_text(3);
    e["groesse"] = static_cast<std::int64_t>(fs::file_size(quelle, ec));
    e["stand"] = st.is_null(4) ? Json(nullptr) : Json(st.get_text(4));
    v.dokumente.push_back(std::move(e));
  }

  // What the period leaves out: not processed, duplicates, status markers;
  // undated documents belong to every period's list. Payment receipts that
  // travel in the package are not listed again.
  auto aus = conn.prepare(std::string(
      "SELECT d.id, d.file_name, d.status, d.duplicate_of IS NOT NULL, COALESCE(e.status_marker, '') "
      "FROM dok_aktiv d LEFT JOIN extractions e ON e.document_id = d.id "
      "WHERE COALESCE(d.nutzung, 'betrieblich') = 'betrieblich' AND ") +
      OHNE_FINANZWIRKUNG +
      " AND (d.status <> 'PROCESSED' OR d.duplicate_of IS NOT NULL OR COALESCE(e.status_marker, '') <> '') "
      "AND (e.document_date IS NULL OR substr(e.document_date, 1, 8) = ? || '-') ORDER BY d.id");
  aus.bind(1, periode);
  while (aus.step()) {
    std::int64_t id = aus.get_int(0);
    if (im_paket.count(id)) continue;
    v.nicht_dabei.push_back(Json{{"id", id},
                                 {"datei", aus.get_text(1)},
                                 {"grund", belegexport::ausschlussgrund(aus.get_text(4), aus.get_int(3) != 0, aus.get_text(2))}});
  }
  return v;
}

Json liste(db::Connection& conn) {
  Json out = Json::array();
  for (const auto& z : conn.query(
           "SELECT u.kennung, u.periode, u.erstellt_am, u.paket_pfad, "
           "(SELECT COUNT(*) FROM uebergabe_dokumente d WHERE d.uebergabe_id = u.id) "
           "FROM uebergaben u ORDER BY u.erstellt_am DESC, u.id DESC"))
    out.push_back(Json{{"kennung", z[0].as_text()},
                       {"periode", z[1].as_text()},
                       {"erstellt_am", z[2].as_text()},
                       {"pfad", z[3].as_text()},
                       {"dokumente", z[4].as_int()},
                       {"art", "paket"}});
  for (const auto& z :
       conn.query("SELECT month, MAX(handed_off_at) FROM email_log GROUP BY month ORDER BY month DESC"))
    out.push_back(Json{{"kennung", nullptr},
                       {"periode", z[0].as_text()},
                       {"erstellt_am", z[1].as_text()},
                       {"pfad", nullptr},
                       {"dokumente", nullptr},
                       {"art", "mail_monat"}});
  return out;
}

std::optional<Json> letzte_uebergabe(db::Connection& conn, const std::string& monat) {
  auto z = conn.query_one(
      "SELECT substr(handed_off_at, 1, 10), recipient FROM email_log WHERE month = ? "
      "ORDER BY handed_off_at DESC, id DESC LIMIT 1",
      {monat});
  if (!z) return std::nullopt;
  return Json{{"monat", monat}, {"am", (*z)[0].as_text()}, {"an", (*z)[1].is_null() ? "" : (*z)[1].as_text()}};
}

namespace {

auto log() { return logging_setup::get_logger("handover.uebergabe"); }

// Where a package lives: inside the store's finance folder when the store
// follows the standard scheme with the layout "unterlagen", else in the data
// folder. Relative to the data folder with "/" when it lies inside.
fs::path paket_ordner(const config::Settings& settings, db::Connection& conn, const std::string& periode,
                      const std::string& kennung) {
  if (filing::ist_standard(settings) && filing::ist_unterlagen(settings, &conn))
    return filing::store_root(settings) / fs::u8path(filing::uebergabe_ordner(periode, kennung));
  return settings.data_dir / "uebergaben" / periode.substr(0, 4) / (periode + "_" + kennung);
}

std::string gespeichert(const config::Settings& settings, const fs::path& ordner) {
  auto rel = ordner.lexically_relative(settings.data_dir);
  if (!rel.empty() && *rel.begin() != "..") return rel.generic_string();
  return ordner.generic_string();
}

std::string naechste_kennung(db::Connection& conn) {
  auto n = conn.scalar("SELECT COALESCE(MAX(id), 0) + 1 FROM uebergaben").as_int();
  char b[32];
  std::snprintf(b, sizeof b, "U%04lld", static_cast<long long>(n));
  return b;
}

// Copies keeping the modification time; the copy's SHA-256.
std::string kopieren(const fs::path& quelle, const fs::path& ziel) {
  fs::create_directories(ziel.parent_path());
  fs::copy_file(quelle, ziel, fs::copy_options::overwrite_existing);
  fs::last_write_time(ziel, fs::last_write_time(quelle));
  return store::file_sha256(ziel);
}

}  // namespace

Json erstellen(db::Connection& conn, const config::Settings& settings, const std::string& periode,
               const std::optional<std::string>& notiz) {
  auto v = vorbereiten(conn, settings, periode);
  if (v.dokumente.empty()) throw UebergabeFehler("Für " + periode + " ist nichts zu übergeben.");
  const auto kennung = naechste_kennung(conn);
  const auto ziel = paket_ordner(settings, conn, periode, kennung);
  std::error_code ec;
  if (fs::exists(ziel, ec)) throw UebergabeFehler("Das Paket gibt es schon: " + ziel.string());
  fs::create_directories(ziel.parent_path());
  // Built under a hidden name beside the target: a half-built package never
  // carries the final name.
  const auto arbeit = ziel.parent_path() / ("." + ziel.filename().string() + ".entsteht");
  fs::remove_all(arbeit, ec);
  Json eintraege = Json::array();
  std::string manifest_sha;
  try {
    fs::create_directories(arbeit);
    std::string summen;
    for (auto& d : v.dokumente) {
      const auto paket_pfad = d["paket_pfad"].get<std::string>();
      const auto sha = kopieren(fs::path(d["quelle"].get<std::string>()), arbeit / fs::u8path(paket_pfad));
      if (sha != d["sha256"].get<std::string>())
        throw UebergabeFehler("Inhalt weicht vom aufgenommenen Dokument ab: " + d["original"].get<std::string>());
      eintraege.push_back(Json{{"document_id", d["id"]},
                               {"original", d["original"]},
                               {"paket_pfad", paket_pfad},
                               {"sha256", sha},
                               {"groesse", d["groesse"]},
                               {"stand", d["stand"]}});
      summen += sha + "  " + paket_pfad + "\n";
    }
    Json manifest = Json::object();
    manifest["kennung"] = kennung;
    manifest["periode"] = periode;
    manifest["erstellt_am"] = util::lokale_zeit_iso();
    manifest["hinweis"] =
        "Festgehaltener Versandstand. Die Originale liegen unverändert in der Ablage; dieses Paket ist eine Kopie "
        "zum Versand.";
    manifest["notiz"] = notiz.value_or("");
    manifest["dokumente"] = eintraege;
    manifest["nicht_dabei"] = v.nicht_dabei;
    const std::string text = manifest.dump(2, ' ', false) + "\n";
    util::write_atomic(arbeit / MANIFEST, text);
    manifest_sha = util::sha256_hex(text);
    summen += manifest_sha + "  " + MANIFEST + "\n";
    util::write_atomic(arbeit / PRUEFSUMMEN, summen);
    fs::rename(arbeit, ziel);
  } catch (...) {
    fs::remove_all(arbeit, ec);
    throw;
  }
  const auto pfad = gespeichert(settings, ziel);
  try {
    db::Transaktion t(conn);
    conn.execute("INSERT INTO uebergaben (kennung, periode, paket_pfad, manifest_sha256, notiz) VALUES (?, ?, ?, ?, ?)",
                 {db::Wert(kennung), db::Wert(periode), db::Wert(pfad), db::Wert(manifest_sha),
                  notiz ? db::Wert(*notiz) : db::Wert(nullptr)});
    const auto uid = conn.scalar("SELECT id FROM uebergaben WHERE kennung = ?", {db::Wert(kennung)}).as_int();
    for (const auto& e : eintraege)
      conn.execute(
          "INSERT INTO uebergabe_dokumente (uebergabe_id, document_id, sha256, paket_name, groesse, stand) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          {db::Wert(uid), db::Wert(e["document_id"].get<std::int64_t>()), db::Wert(e["sha256"].get<std::string>()),
           db::Wert(e["paket_pfad"].get<std::string>()), db::Wert(e["groesse"].get<std::int64_t>()),
           e["stand"].is_null() ? db::Wert(nullptr) : db::Wert(e["stand"].get<std::string>())});
    t.commit();
  } catch (...) {
    // Without its row the package would be a folder nobody knows about.
    fs::remove_all(ziel, ec);
    throw;
  }
  log()->info("Übergabe {} für {} mit {} Dokumenten angelegt", kennung, periode, eintraege.size());
  return Json{{"kennung", kennung},
              {"periode", periode},
              {"pfad", pfad},
              {"dokumente", static_cast<std::int64_t>(eintraege.size())},
              {"nicht_dabei", v.nicht_dabei}};
}

Json pruefen(db::Connection& conn, const config::Settings& settings, const std::string& kennung) {
  auto r = conn.query("SELECT paket_pfad FROM uebergaben WHERE kennung = ?", {db::Wert(kennung)});
  if (r.empty()) throw UebergabeUnbekannt("Keine Übergabe " + kennung + ".");
  fs::path wurzel = fs::u8path(r[0][0].as_text());
  if (!wurzel.is_absolute()) wurzel = settings.data_dir / wurzel;
  auto liste = util::read_file(wurzel / PRUEFSUMMEN);
  Json abweichungen = Json::array();
  std::size_t a = 0;
  while (a < liste.size()) {
    auto e = liste.find('\n', a);
    if (e == std::string::npos) e = liste.size();
    std::string zeile = liste.substr(a, e - a);
    a = e + 1;
    if (!zeile.empty() && zeile.back() == '\r') zeile.pop_back();
    if (zeile.find_first_not_of(" \t") == std::string::npos) continue;
    auto t = zeile.find("  ");
    if (t == std::string::npos) continue;
    const auto sha = zeile.substr(0, t);
    const auto pfad = zeile.substr(t + 2);
    // A listed path never leads out of the package.
    const auto datei = (wurzel / fs::u8path(pfad)).lexically_normal();
    const auto rel = datei.lexically_relative(wurzel.lexically_normal());
    std::error_code ec;
    if (rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(datei, ec)) {
      abweichungen.push_back("fehlt: " + pfad);
      continue;
    }
    if (store::file_sha256(datei) != sha) abweichungen.push_back("geändert: " + pfad);
  }
  return Json{{"kennung", kennung}, {"ok", abweichungen.empty()}, {"abweichungen", abweichungen}};
}

}  // namespace fendrel::uebergabe
