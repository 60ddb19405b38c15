/*
 * Keeps direction decisions in the table richtungsentscheidungen and makes new ones from a
 * document's text, the model's reading and the corrections recorded for it. bestimmen gathers
 * these inputs, cutting the text into pages with seiten_aus and reading corrections with
 * hand_werte, passes them to richtung::entscheiden and carries the outcome into the extraction. It
 * does not store what it returns: speichern does that, and laden turns the stored JSON back into a
 * decision.
 */
#include "fendrel/richtung_ablauf.hpp"

#include "fendrel/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/models.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::richtung_ablauf {

void speichern(db::Connection& conn, std::int64_t document_id, const std::optional<richtung::Entscheidung>& e) {
  if (!e) {
    conn.execute("DELETE FROM richtungsentscheidungen WHERE document_id = ?", {document_id});
    return;
  }
  util::JsonStyle stil;
  stil.ensure_ascii = false;
  // The columns version, uebernahme and vorschlag stand beside the JSON, but laden reads daten
  // alone, so als_json must carry all that a reloaded decision needs. erstellt is the UTC time of
  // this write, also when it replaces an older row.
  conn.execute(
      "INSERT OR REPLACE INTO richtungsentscheidungen (document_id, version, uebernahme, vorschlag, daten, erstellt) "
      "VALUES (?, ?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))",
      {document_id, e->version, e->uebernahme, db::Wert(e->vorschlag), util::dumps(e->als_json(), stil)});
}

std::optional<richtung::Entscheidung> laden(db::Connection& conn, std::int64_t document_id) {
  auto zeile = conn.query_one("SELECT daten FROM richtungsentscheidungen WHERE document_id = ?", {document_id});
  if (!zeile) return std::nullopt;
  // An exception from aus_json ends like broken JSON, so the caller sees a document without a
  // decision rather than an error.
  try {
    auto j = util::Json::parse((*zeile)["daten"].as_text());
    if (!j.is_object()) return std::nullopt;
    return richtung::Entscheidung::aus_json(j);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> seiten_aus(std::string_view text, const std::optional<std::string>& offsets_json) {
  std::vector<std::int64_t> offsets;
  if (offsets_json) {
    try {
      auto j = util::Json::parse(*offsets_json);
      if (j.is_array())
        for (const auto& x : j)
          if (x.is_number_integer()) offsets.push_back(x.get<std::int64_t>());
    } catch (const std::exception&) {
      offsets.clear();
    }
  }
  return seiten_aus(text, offsets);
}

std::vector<std::string> seiten_aus(std::string_view text, const std::vector<std::int64_t>& offsets) {
  if (offsets.size() < 2) return {std::string(text)};
  // The offsets count code points, not bytes. Cutting the UTF-8 text at them would shift every
  // page after the first umlaut and could split a character.
  const std::u32string u = util::to_u32(text);
  const auto n = static_cast<std::int64_t>(u.size());
  // Python slicing semantics: clamp to the text, an empty slice when start >= end
  auto klemme = [&](std::int64_t i) { return i < 0 ? std::max<std::int64_t>(0, n + i) : std::min(i, n); };
  std::vector<std::string> out;
  // Each offset gives exactly one entry, running to the next offset or to the end of the text.
  // With 10 code points and offsets 0, 4, 4, 20 the pages are 0 to 4, empty, 4 to 10 and empty.
  // The empty ones are kept so that a page's index still matches its offset.
  for (size_t k = 0; k < offsets.size(); ++k) {
    const std::int64_t a = klemme(offsets[k]);
    const std::int64_t b = k + 1 < offsets.size() ? klemme(offsets[k + 1]) : n;
    out.push_back(b > a ? util::from_u32(u.substr(static_cast<size_t>(a), static_cast<size_t>(b - a))) : std::string());
  }
  return out;
}

std::map<std::string, std::optional<std::string>> hand_werte(db::Connection& conn, std::int64_t document_id) {
  std::map<std::string, std::optional<std::string>> out;
  // Rows come oldest first and overwrite one another in the map. A field corrected to NULL stays
  // as a key without a value, which differs from a field that was never corrected.
  for (const auto& z : conn.query(
           "SELECT field_name, corrected_value FROM corrections WHERE document_id = ? AND scope = 'extraction' "
           "AND line_position IS NULL AND field_name IN ('supplier', 'customer', 'document_type') "
           "ORDER BY corrected_at, id",
           {document_id}))
    out[z["field_name"].as_text()] = z["corrected_value"].opt_text();
  return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> modellwerte(
    db::Connection& conn, std::int64_t document_id, const std::optional<std::string>& supplier_jetzt,
    const std::optional<std::string>& customer_jetzt) {
  std::optional<std::string> supplier = supplier_jetzt, customer = customer_jetzt;
  for (const auto& z : conn.query(
           "SELECT field_name, previous_value FROM corrections WHERE document_id = ? AND scope = 'extraction' "
           "AND line_position IS NULL AND field_name IN ('supplier', 'customer') ORDER BY corrected_at, id",
           {document_id})) {
    if (z["field_name"].as_text() == "supplier") supplier = z["previous_value"].opt_text();
    else customer = z["previous_value"].opt_text();
  }
  return {supplier, customer};
}

richtung::Entscheidung bestimmen(db::Connection& conn, const config::Settings& settings, std::int64_t document_id,
                                 const std::string& ocr_text, const std::optional<std::string>& seiten_offsets,
                                 models::Extraction& extraction, const ModellEingaben& modell,
                                 const std::optional<identitaet::Identitaet>& ident) {
  const identitaet::Identitaet id = ident ? *ident : identitaet::laden(settings, &conn);
  richtung::Eingaben ein;
  ein.text = ocr_text;
  ein.seiten = seiten_aus(ocr_text, seiten_offsets);
  // Each party falls back to the extraction on its own. This has to happen before the swap further
  // down, which changes those same fields.
  ein.modell_aussteller = modell.aussteller ? modell.aussteller : extraction.supplier;
  ein.modell_empfaenger = modell.empfaenger ? modell.empfaenger : extraction.customer;
  if (modell.richtung == std::optional<std::string>("incoming") || modell.richtung == std::optional<std::string>("outgoing"))
    ein.modell_richtung = modell.richtung;
  ein.modell_lesen = modell.lesen;
  ein.xml = modell.xml;
  util::Json hand = util::Json::object();
  // A field emptied by hand becomes a JSON null under its key, so the contains checks below still
  // find it.
  for (const auto& [feld, wert] : hand_werte(conn, document_id)) hand[feld] = wert ? util::Json(*wert) : util::Json(nullptr);
  ein.hand = hand.empty() ? util::Json(nullptr) : hand;
  auto d = richtung::entscheiden(id, ein);
  // The extraction keeps its own type when the decision's type has no counterpart in the models.
  if (auto t = models::document_type_from(d.document_type())) extraction.document_type = *t;
  // A correction of just one party, even to empty, blocks the whole swap, since swapping would
  // move the corrected value into the other field.
  if (d.rollen_getauscht && !hand.contains("supplier") && !hand.contains("customer") && !modell.xml.is_object())
    std::swap(extraction.supplier, extraction.customer);
  return d;
}

}  // namespace fendrel::richtung_ablauf
