// The verb `show`: all recognised fields of one document.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/steuerstatus.hpp"
#include "fendrel/values/pruefgruende.hpp"

namespace fendrel::cli {

namespace {

// An unknown id ends with EXIT_NOTHING before the extraction is read. A document without an
// extraction is still shown: JSON then carries null for it, text only the lines about the document
// itself.
int show_ausfuehren(std::int64_t id) {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  auto doc = db::get_document(conn, id);
  if (!doc) {
    zeile("Dokument #" + std::to_string(id) + " nicht gefunden.");
    return EXIT_NOTHING;
  }
  auto ext = db::get_extraction(conn, id);
  // Why the VAT is zero (reverse charge) is kept beside the extraction record.
  const auto grund = ext ? steuerstatus::steuergrund(conn, id) : std::nullopt;
  if (state().json) {
    util::Json e = ext ? ext->to_json() : util::Json(nullptr);
    // Added only when an extraction exists: writing a key into a null JSON value would turn it
    // into an object, and "extraction" would no longer be null.
    if (ext) e["steuergrund"] = grund ? util::Json(*grund) : util::Json(nullptr);
    emit_json(util::Json{{"document", doc->to_json()}, {"extraction", e}});
    return EXIT_OK;
  }
  zeile(fett("#" + std::to_string(id) + " " + doc->file_name) + "  (" + std::string(models::to_string(doc->status)) + ")");
  zeile("Store: " + doc->stored_path);
  zeile("Original: " + doc->original_path);
  if (!doc->review_reasons.empty()) {
    std::vector<std::string> codes(doc->review_reasons.begin(), doc->review_reasons.end());
    zeile("Prüfgründe: " + pruefgruende::als_text(codes));
  }
  if (doc->duplicate_of) zeile(gelb("Mögliches Duplikat von #" + std::to_string(*doc->duplicate_of)));
  if (ext) {
    auto j = ext->to_json();
    std::vector<std::vector<std::string>> rows;
    // The fields may sit one level down under "extraction" or at the top. The reference points
    // into `j`, which therefore has to live as long as the loop.
    const util::Json& felder = j.contains("extraction") && j["extraction"].is_object() ? j["extraction"] : j;
    // Each correctable field gets its row even without a value, so the table also shows which
    // names can be corrected.
    for (const auto& [name, spalte] : db::CORRECTABLE_FIELDS()) {
      std::optional<std::string> wert;
      if (name == "steueranteile") {
        wert = db::steueranteile_von(conn, id);
      } else if (name == "zahlungsart") {
        // Taken from the record itself, as steueranteile is taken from the database, whatever the
        // JSON form holds for the two.
        wert = ext->zahlungsart;
      } else if (felder.contains(name) && !felder[name].is_null()) {
        // A string is taken as it is, because dump() would print it with its quotes; a number such
        // as 19 becomes the text 19.
        wert = felder[name].is_string() ? felder[name].get<std::string>() : felder[name].dump();
      }
      rows.push_back({name, wert ? *wert : "nicht gesetzt"});
    }
    char konfidenz[32];
    std::snprintf(konfidenz, sizeof konfidenz, "%.2f", ext->confidence);
    rows.push_back({"confidence", konfidenz});
    rows.push_back({"validation", ext->validation_status});
    if (grund) rows.push_back({"steuergrund", *grund});
    tabelle("", {"", ""}, rows);
    if (auto hinweis = steuerstatus::reverse_charge_hinweis(settings, grund); !hinweis.empty()) zeile(gelb(hinweis));
    for (const auto& b : ext->validation_errors) zeile(gelb("⚠ " + b.code + ": " + b.message));
    // A missing amount becomes a dash, which keeps it apart from a real 0.
    auto dez = [](const std::optional<util::Decimal>& d) { return d ? d->to_string() : std::string("–"); };
    for (const auto& li : ext->line_items)
      zeile("  Pos. " + std::to_string(li.position) + ": " + li.description.value_or("ohne Text") + " | Netto " +
            dez(li.net_amount) + " | " + li.vat_rate.value_or("–") + "% | Brutto " + dez(li.gross_amount));
  }
  return EXIT_OK;
}

}  // namespace

void verb_show(CLI::App& app, int& rc) {
  // The callback runs during parsing, after this function has returned, so the id lives in a
  // shared_ptr that the callback holds too. `rc` is captured by reference and must outlive the
  // parsing.
  auto id = std::make_shared<std::int64_t>(0);
  auto* sc = app.add_subcommand("show", "Alle erkannten Felder eines Dokuments anzeigen.");
  sc->add_option("DOCUMENT_ID", *id, "Dokument-ID")->required();
  sc->callback([&rc, id] { rc = show_ausfuehren(*id); });
}

}  // namespace fendrel::cli
