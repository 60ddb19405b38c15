#include "fendrel/handover/uebergabe.hpp"

#include <map>
#include <set>

#include "fendrel/filing/ablage_ansichten.hpp"
#include "fendrel/filing/belegname.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/core/store.hpp"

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

// Why a document of the period is not handed over: its status marker first,
// then a duplicate, then its processing status.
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
                                 {"grund", ausschlussgrund(aus.get_text(4), aus.get_int(3) != 0, aus.get_text(2))}});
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

}  // namespace fendrel::uebergabe
