/*
 * Builds the JSON views of the filed documents. One query reads the active documents that are not
 * duplicates; each row is run through filing::zuordnung, which supplies its state, reasons and
 * target folder, and becomes a Zeile. The views, the counters and the states of a single document
 * all start from that same list and only filter or group it, so they agree on where a document
 * stands. Nothing is cached: each call reads and assigns again. Setting the period is the one
 * write here, and it shows in the next list.
 */
#include "fendrel/filing/ablage_ansichten.hpp"

#include <algorithm>
#include <map>

#include "fendrel/filing/filing.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/util/regex.hpp"

namespace fendrel::ablage_ansichten {

namespace {

using util::Json;

long long ll(std::int64_t v) { return static_cast<long long>(v); }

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Text that is not valid JSON, or not an array, gives an empty list, and elements that are not
// strings are skipped, so one bad row cannot stop the whole list.
std::vector<std::string> json_liste(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  try {
    auto j = Json::parse(text);
    if (j.is_array())
      for (const auto& g : j)
        if (g.is_string()) out.push_back(g.get<std::string>());
  } catch (const std::exception&) {
  }
  return out;
}

// An empty text gives no parts rather than one empty part. The <= keeps an empty part after a
// final separator: "a|" gives "a" and "".
std::vector<std::string> trennen(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (!s.empty() && start <= s.size()) {
    auto pos = s.find('|', start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// The columns are read by position in zeilen, from 0 for the id to 17 for the joined identifiers,
// so a new column belongs at the end or every later index shifts. The account is looked up by the
// extracted IBAN, without spaces and in upper case, and failing that through the document's
// earliest statement. A missing booking period falls back to the month of the document date:
// "2024-03-15" gives "2024-03".
const char* const ZEILEN_SQL = R"SQL(
SELECT d.id, d.file_name, d.stored_path, d.status, d.review_reasons, d.kategorie, d.beleg_art, d.source,
       d.buchungsperiode_quelle, length(COALESCE(d.ocr_text, '')),
       e.document_type, e.document_date, e.gross_amount_cents, e.supplier, e.customer,
       COALESCE(d.buchungsperiode, substr(e.document_date, 1, 7)),
       COALESCE(
         (SELECT k.bezeichnung FROM konten k WHERE k.iban = upper(replace(e.iban, ' ', ''))),
         (SELECT k.bezeichnung FROM auszuege a JOIN konten k ON k.id = a.konto_id
           WHERE a.document_id = d.id ORDER BY a.von, a.id LIMIT 1)),
       (SELECT group_concat(ub.kennung, '|') FROM uebergabe_dokumente u JOIN uebergaben ub ON ub.id = u.uebergabe_id
         WHERE u.document_id = d.id)
  FROM dok_aktiv d LEFT JOIN extractions e ON e.document_id = d.id
 WHERE d.duplicate_of IS NULL
 ORDER BY d.id
)SQL";

std::vector<Zeile> im_stand(const std::vector<Zeile>& rows, const std::string& stand) {
  std::vector<Zeile> out;
  for (const auto& z : rows)
    if (z.zuordnung == stand) out.push_back(z);
  return out;
}

Json dicts(const std::vector<Zeile>& rows) {
  Json out = Json::array();
  for (const auto& z : rows) out.push_back(z.als_dict());
  return out;
}

bool ist_typ(const Zeile& z, std::string_view typ) { return z.dokumentart && *z.dokumentart == typ; }

}  // namespace

// The month must lie between 01 and 12: "2024-12" passes, "2024-13" and "2024-3" do not.
bool ist_periode(const std::string& text) {
  static const util::Regex muster("^[0-9]{4}-(0[1-9]|1[0-2])$");
  return text.size() == 7 && muster.fullmatch(text).has_value();
}

// Unset optional values appear as null, so the keys are the same for each row. brutto_cents is
// left out; it only serves zustaende.
Json Zeile::als_dict() const {
  Json j = Json::object();
  j["id"] = id;
  j["datei"] = datei;
  j["originalort"] = originalort;
  j["ausserhalb"] = ausserhalb;
  j["kategorie"] = opt(kategorie);
  j["dokumentart"] = opt(dokumentart);
  j["verarbeitung"] = verarbeitung;
  j["zuordnung"] = zuordnung;
  j["gruende"] = gruende;
  j["zielordner"] = opt(zielordner);
  j["pruefung"] = pruefung;
  j["periode"] = opt(periode);
  j["periode_quelle"] = opt(periode_quelle);
  j["uebergaben"] = uebergaben;
  j["konto"] = opt(konto);
  j["partei"] = opt(partei);
  j["herkunft"] = herkunft;
  return j;
}

std::vector<Zeile> zeilen(db::Connection& conn, const config::Settings& settings) {
  std::vector<Zeile> out;
  auto st = conn.prepare(ZEILEN_SQL);
  while (st.step()) {
    // Light objects: only what the assignment reads.
    models::DocumentRecord doc;
    doc.id = st.get_int(0);
    // An unknown status counts as PENDING for the assignment, while verarbeitung below still shows
    // the stored text.
    doc.status =
        models::document_status_from(st.get_text(3)).value_or(models::DocumentStatus::PENDING);
    doc.review_reasons = json_liste(st.get_text(4));
    doc.kategorie = st.opt_text(5);
    doc.beleg_art = st.opt_text(6);
    std::optional<models::ExtractionRecord> ext;
    // The extraction is passed on only when it has a document type; without one, its date and
    // amount play no part in the assignment.
    if (auto typ = st.opt_text(10)) {
      ext.emplace();
      try {
        ext->document_type = models::typkennung(*typ);
      } catch (const std::exception&) {
        // An unknown type is assigned as OTHER instead of ending the whole list; dokumentart keeps
        // the stored text.
        ext->document_type = models::DocumentType::OTHER;
      }
      if (auto d = st.opt_text(11)) ext->document_date = models::parse_iso_date(*d);
      if (!st.is_null(12)) ext->gross_amount = util::Decimal::from_cents(st.get_int(12));
    }
    auto konto = st.opt_text(16);
    // Recognised text counts as present from 40 characters; 39 are treated like none.
    bool text = st.get_int(9) >= 40;
    auto zu = filing::zuordnung(doc, ext ? &*ext : nullptr, konto, text);

    Zeile z;
    z.id = doc.id;
    z.datei = st.get_text(1);
    z.originalort = st.get_text(2);
    z.ausserhalb = filing::liegt_ausserhalb(settings.data_dir, z.originalort);
    z.kategorie = doc.kategorie;
    z.dokumentart = st.opt_text(10);
    z.verarbeitung = st.get_text(3);
    z.zuordnung = zu.stand;
    z.gruende = zu.gruende;
    z.zielordner = zu.ordner;
    z.pruefung = z.verarbeitung == "NEEDS_REVIEW" ? "offen" : z.verarbeitung == "PROCESSED" ? "geprueft"
                                                                                            : "nicht_begonnen";
    // Only assigned documents carry a period, which keeps the others out of the period view even
    // when a period is stored.
    if (z.zuordnung == filing::STAND_ZUGEORDNET) z.periode = st.opt_text(15);
    z.periode_quelle = st.opt_text(8);
    z.uebergaben = trennen(st.get_text(17));
    z.konto = konto;
    // The other party of an outgoing invoice is the customer; for other types it is the supplier.
    z.partei = ist_typ(z, "OUTGOING_INVOICE") ? st.opt_text(14) : st.opt_text(13);
    z.herkunft = st.get_text(7).empty() ? "ordner" : st.get_text(7);
    z.brutto_cents = st.opt_int(12);
    out.push_back(std::move(z));
  }
  return out;
}

// The name is checked against ANSICHTEN first, and the customer view at the end has no test of its
// own. A name added to that list therefore needs its own branch above, or it would return
// customers.
Json ansicht(db::Connection& conn, const config::Settings& settings, const std::string& name, const Filter& filter) {
  if (std::find(ANSICHTEN.begin(), ANSICHTEN.end(), name) == ANSICHTEN.end())
    throw AnsichtFehler("Unbekannte Ansicht: " + name);
  Json j = Json::object();
  auto rows = zeilen(conn, settings);
  if (name == "eingang" || name == "zuordnung_pruefen" || name == "nicht_zugeordnet") {
    j["dokumente"] = dicts(im_stand(rows, name));
    return j;
  }
  if (name == "alle") {
    Json arten = Json::object();
    std::vector<Zeile> gewaehlt;
    for (const auto& z : rows) {
      // Groups by document type, else by category, else under "OHNE". Counting comes before the
      // filter, so the totals cover every row whichever type is selected.
      std::string key = z.dokumentart ? *z.dokumentart : z.kategorie ? *z.kategorie : "OHNE";
      arten[key] = arten.value(key, 0) + 1;
      if (!filter.art || *filter.art == key) gewaehlt.push_back(z);
    }
    j["arten"] = arten;
    j["dokumente"] = dicts(gewaehlt);
    return j;
  }
  if (name == "banken") {
    Json konten = Json::array();
    std::vector<std::string> namen;
    for (const auto& k : conn.query("SELECT id, bezeichnung, bank, iban FROM konten ORDER BY bezeichnung, id")) {
      Json e = Json::object();
      e["id"] = k[0].as_int();
      e["bezeichnung"] = k[1].as_text();
      e["bank"] = k[2].as_text();
      e["iban"] = k[3].as_text();
      std::vector<Zeile> docs;
      // Documents are matched by the account's name, since a Zeile carries no account id.
      for (const auto& z : rows)
        if (ist_typ(z, "BANK_DOCUMENT") && z.konto == k[1].as_text()) docs.push_back(z);
      e["dokumente"] = dicts(docs);
      namen.push_back(k[1].as_text());
      konten.push_back(std::move(e));
    }
    // Collects bank documents with no account, or with a name not among those listed above.
    std::vector<Zeile> ohne;
    for (const auto& z : rows)
      if (ist_typ(z, "BANK_DOCUMENT") && (!z.konto || std::find(namen.begin(), namen.end(), *z.konto) == namen.end()))
        ohne.push_back(z);
    j["konten"] = konten;
    j["ohne_konto"] = dicts(ohne);
    return j;
  }
  if (name == "perioden") {
    // Periods in the form YYYY-MM sort correctly as text, so the descending order puts the newest
    // first.
    std::map<std::string, std::vector<Zeile>, std::greater<>> nach;
    for (const auto& z : rows)
      if (z.periode) nach[*z.periode].push_back(z);
    Json perioden = Json::array();
    for (const auto& [p, docs] : nach)
      perioden.push_back(Json{{"periode", p}, {"anzahl", docs.size()}, {"dokumente", dicts(docs)}});
    j["perioden"] = perioden;
    return j;
  }
  // kunden
  std::map<std::string, std::vector<Zeile>> nach;
  // Invoices without a customer gather under the empty name, which sorts first and is shown as
  // null.
  for (const auto& z : rows)
    if (ist_typ(z, "OUTGOING_INVOICE") && z.zuordnung == filing::STAND_ZUGEORDNET)
      nach[z.partei.value_or("")].push_back(z);
  Json kunden = Json::array();
  for (const auto& [k, docs] : nach)
    kunden.push_back(Json{{"kunde", k.empty() ? Json(nullptr) : Json(k)}, {"anzahl", docs.size()}, {"dokumente", dicts(docs)}});
  j["kunden"] = kunden;
  j["projekte"] = Json::array();
  return j;
}

Json zaehler(db::Connection& conn, const config::Settings& settings) {
  Json j = Json::object();
  // Each state starts at 0, so it appears in the result even when no document is in it.
  for (auto s : {filing::STAND_EINGANG, filing::STAND_PRUEFEN, filing::STAND_ZUGEORDNET, filing::STAND_NICHT_ZUGEORDNET})
    j[std::string(s)] = 0;
  for (const auto& z : zeilen(conn, settings)) j[z.zuordnung] = j.value(z.zuordnung, 0) + 1;
  return j;
}

// Adds payment shares and outlays in cents. A document without an extraction counts as unpaid,
// whatever is booked against it.
std::int64_t gezahlt_cents(db::Connection& conn, std::int64_t document_id) {
  if (conn.scalar("SELECT COUNT(*) FROM extractions WHERE document_id = ?", {ll(document_id)}).as_int() == 0) return 0;
  auto anteile =
      conn.scalar("SELECT COALESCE(SUM(betrag_cents), 0) FROM zahlungsanteile WHERE document_id = ?", {ll(document_id)})
          .as_int();
  auto ausgelegt =
      conn.scalar("SELECT COALESCE(SUM(betrag_cents), 0) FROM auslagen WHERE document_id = ?", {ll(document_id)}).as_int();
  return anteile + ausgelegt;
}

// Searches the full list, so an inactive document or a duplicate gives no result, just like an
// unknown id.
std::optional<Json> zustaende(db::Connection& conn, const config::Settings& settings, std::int64_t document_id) {
  for (const auto& z : zeilen(conn, settings)) {
    if (z.id != document_id) continue;
    Json j = z.als_dict();
    std::string zahlung = "ohne_betrag";
    if (z.brutto_cents && *z.brutto_cents != 0) {
      auto bezahlt = gezahlt_cents(conn, document_id);
      // The sign is dropped, so -11900 is measured as 11900. Against that amount, 11900 paid is
      // "bezahlt", 5000 is "teilweise" and 0 is "offen"; a missing or zero amount stays
      // "ohne_betrag".
      auto brutto = *z.brutto_cents < 0 ? -*z.brutto_cents : *z.brutto_cents;
      zahlung = bezahlt >= brutto ? "bezahlt" : bezahlt != 0 ? "teilweise" : "offen";
    }
    j["zahlung"] = zahlung;
    return j;
  }
  return std::nullopt;
}

// Both refusals come before the transaction opens, so they leave the row untouched. A given period
// is marked 'hand'; none returns the document to the month of its own date, marked 'beleg'.
void periode_setzen(db::Connection& conn, std::int64_t document_id, const std::optional<std::string>& periode) {
  if (periode && !ist_periode(*periode)) throw AnsichtFehler("Keine Periode im Format JJJJ-MM: '" + *periode + "'");
  auto quelle = conn.scalar("SELECT source FROM documents WHERE id = ?", {ll(document_id)});
  if (quelle.as_text() == "rechnung")
    throw AnsichtGesperrt("Die Periode einer gestellten Rechnung folgt ihrem Rechnungsdatum.");
  db::Transaktion t(conn);
  if (periode) {
    conn.execute("UPDATE documents SET buchungsperiode = ?, buchungsperiode_quelle = 'hand' WHERE id = ?",
                 {*periode, ll(document_id)});
  } else {
    // Without an extraction or a document date the subquery yields NULL, which clears the period.
    conn.execute(
        "UPDATE documents SET buchungsperiode = (SELECT substr(e.document_date, 1, 7) FROM extractions e "
        "WHERE e.document_id = documents.id), buchungsperiode_quelle = 'beleg' WHERE id = ?",
        {ll(document_id)});
  }
  t.commit();
}

}  // namespace fendrel::ablage_ansichten
