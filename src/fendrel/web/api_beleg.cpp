// Routes of the single document. Blocks of subsystems that are not part of
// the program yet (payment, account check, posting lines, expenses,
// hand-over) are left out of the page state rather than guessed.
#include "fendrel/web/api_beleg.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/filing/belegzuschnitt.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/intake/belegkorrektur.hpp"
#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/intake/kategorie.hpp"
#include "fendrel/intake/pruefstand.hpp"
#include "fendrel/ocr/pdf.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/web/api.hpp"

namespace fendrel::web {

namespace fs = std::filesystem;
using util::Json;

NichtGefunden::NichtGefunden() : BelegFehler(i18n::gettext("Diesen Beleg gibt es nicht.")) {}

namespace {

auto log() { return logging_setup::get_logger("web.api_beleg"); }

// The entries carry their dot, while the page state's extension does not; beleg_lesen adds it for
// the comparison.
constexpr std::array<std::string_view, 7> BILDBAR = {".pdf", ".png", ".jpg", ".jpeg", ".tif", ".tiff", ".heic"};
constexpr std::array<std::string_view, 3> RECHNUNGSTYPEN = {"INCOMING_INVOICE", "OUTGOING_INVOICE",
                                                            "INVOICE_UNRESOLVED"};

std::string klein(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(""); }

// An amount for an input field: two decimals, decimal comma, no thousands separator.
std::string geldfeld(const std::optional<util::Decimal>& d) {
  if (!d) return "";
  // Ties round up here, so 0.125 becomes "0,13"; the text check in verify.cpp rounds ties to even
  // instead.
  auto t = d->quantize(2, util::Rounding::half_up).to_string();
  std::replace(t.begin(), t.end(), '.', ',');
  return t;
}

// Text of one header field as the page's input shows it: dates in ISO form, amounts through
// geldfeld, absent values as "". A name without a branch also gives "", so a field added to the
// layout in gruppen needs its branch here or it will look empty.
std::string feldwert(const models::ExtractionRecord& ex, const std::string& feld) {
  if (feld == "document_type") return std::string(ex.document_type.value());
  if (feld == "document_date") return ex.document_date ? models::iso_date(*ex.document_date) : "";
  if (feld == "payment_due_date") return ex.payment_due_date ? models::iso_date(*ex.payment_due_date) : "";
  if (feld == "payment_date") return ex.payment_date ? models::iso_date(*ex.payment_date) : "";
  if (feld == "invoice_number") return ex.invoice_number.value_or("");
  if (feld == "supplier") return ex.supplier.value_or("");
  if (feld == "customer") return ex.customer.value_or("");
  if (feld == "net_amount") return geldfeld(ex.net_amount);
  if (feld == "vat_amount") return geldfeld(ex.vat_amount);
  if (feld == "gross_amount") return geldfeld(ex.gross_amount);
  if (feld == "zahlungsart") return ex.zahlungsart.value_or("");
  return "";
}

// Kind of input the page shows for a field. The fields named before the ist_geldfeld test keep
// their own kind whatever that test would say, and a name without a rule falls back to plain text.
std::string art(const std::string& f) {
  if (f == "document_type") return "typ";
  if (f == "zahlungsart") return "zahlungsart";
  if (f == "currency") return "waehrung";
  if (f == "vat_rate") return "prozent";
  if (f == "document_date" || f == "payment_due_date" || f == "payment_date") return "datum";
  if (db::ist_geldfeld(f)) return "geld";
  if (f == "iban") return "mono";
  if (f == "supplier" || f == "customer") return "partei";
  return "text";
}

// Builds the header form as groups of rows of fields. Without an extraction all groups still
// appear, with empty values, so the form can be filled by hand. korrigiert holds the names of
// header fields with a correction and only sets their mark.
Json gruppen(db::Connection& conn, const std::optional<models::ExtractionRecord>& ex,
             const std::set<std::string>& korrigiert) {
  struct Gruppe {
    std::string_view titel;
    std::vector<std::vector<std::string>> zeilen;
  };
  // The order carries meaning: the first group is the one that stays when a document has no
  // direction. Titles are only marked for translation here and translated when they are put out.
  std::vector<Gruppe> layout = {
      {i18n::vormerken("Beleg"), {{"document_type"}, {"document_date", "invoice_number"}, {"supplier"}, {"customer"}}},
      {i18n::vormerken("Beträge"), {{"net_amount", "vat_amount"}, {"gross_amount"}}},
      {i18n::vormerken("Zahlung"), {{"payment_due_date", "payment_date"}, {"zahlungsart"}}},
  };
  bool ohne_richtung = false;
  if (ex) {
    auto typ = std::string(ex->document_type.value());
    // An unresolved invoice and a type whose direction is "KEINE" count alike: amounts and payment
    // are left out until a type with a direction is set.
    ohne_richtung = typ == "INVOICE_UNRESOLVED" || belegtypen::richtung_von(conn, typ) == "KEINE";
  }
  const std::string waehrung = ex && !ex->currency.empty() ? ex->currency : "EUR";
  Json out = Json::array();
  for (std::size_t g = 0; g < layout.size(); ++g) {
    if (g > 0 && ohne_richtung) continue;
    Json zeilen = Json::array();
    for (const auto& reihe : layout[g].zeilen) {
      Json felder = Json::array();
      for (const auto& f : reihe) {
        Json e = Json::object();
        e["name"] = f;
        e["beschriftung"] = belegkorrektur::beschriftung(f);
        e["art"] = art(f);
        e["wert"] = ex ? feldwert(*ex, f) : "";
        e["korrigiert"] = korrigiert.count(f) > 0;
        // Money fields carry the document's currency, or EUR when the extraction names none.
        e["einheit"] = db::ist_geldfeld(f) ? waehrung : std::string(f == "vat_rate" ? "%" : "");
        felder.push_back(std::move(e));
      }
      if (!felder.empty()) zeilen.push_back(std::move(felder));
    }
    if (!zeilen.empty()) out.push_back({{"titel", i18n::gettext(layout[g].titel)}, {"zeilen", zeilen}});
  }
  return out;
}

// Direction data for an invoice: whether it is still open, whether a person set the type, and the
// two parties it is judged by. beleg_lesen calls it only for the three types in RECHNUNGSTYPEN;
// other documents get null.
Json richtung_block(db::Connection& conn, const models::ExtractionRecord& ex, const std::set<std::string>& korrigiert,
                    const models::DocumentRecord& doc) {
  const auto typ = std::string(ex.document_type.value());
  Json j = Json::object();
  j["offen"] = typ == "INVOICE_UNRESOLVED";
  j["von_hand"] = korrigiert.count("document_type") > 0;
  Json gruende = Json::array(), codes = Json::array();
  for (const auto& g : doc.review_reasons) {
    // rfind with position 0 tests the prefix only, so a reason that contains "richtung_" further
    // in does not count.
    if (g.rfind("richtung_", 0) != 0) continue;
    codes.push_back(g);
  }
  j["codes"] = codes;
  j["aussteller"] = opt(ex.supplier);
  j["empfaenger"] = opt(ex.customer);
  (void)conn;
  return j;
}

// Category of the document, the changes a person may make to it, and the linked documents. The
// list of actions is worked out here so that the page only has to show what it receives.
Json kategorie_block(db::Connection& conn, const models::DocumentRecord& doc) {
  static const std::map<std::string, std::string_view> NAMEN = {{"BELEG", i18n::vormerken("Finanzbeleg")},
                                                           {"UNTERLAGE", i18n::vormerken("Unterlage")},
                                                           {"SONSTIGE", i18n::vormerken("Sonstige Datei")}};
  const auto wert = doc.kategorie.value_or("");
  const bool von_hand = doc.kategorie_quelle && util::upper(*doc.kategorie_quelle) == "HAND";
  const bool eigene_rechnung = doc.source == "rechnung";
  Json j = Json::object();
  j["wert"] = wert;
  auto it = NAMEN.find(wert);
  // A missing category and one without an entry in NAMEN both read as not yet sorted, while wert
  // still carries the stored value.
  j["name"] = i18n::gettext(it != NAMEN.end() ? it->second : std::string_view("Noch nicht eingeordnet"));
  j["von_hand"] = von_hand;
  j["grund"] = doc.kategorie_grund.value_or("");
  // Each category is offered except the current one, and confirming needs a category that no
  // person has set yet. A BELEG sorted automatically thus gets bestaetigen, als_unterlage and
  // als_sonstige; a document without a category gets the three als_ actions. Documents with source
  // "rechnung" cannot leave the receipts this way, and linking is for the two other categories.
  Json aktionen = Json::array();
  if (!wert.empty() && !von_hand) aktionen.push_back("bestaetigen");
  if (wert != "BELEG") aktionen.push_back("als_beleg");
  if (wert != "UNTERLAGE" && !eigene_rechnung) aktionen.push_back("als_unterlage");
  if (wert != "SONSTIGE" && !eigene_rechnung) aktionen.push_back("als_sonstige");
  if (wert == "UNTERLAGE" || wert == "SONSTIGE") aktionen.push_back("verknuepfen");
  j["aktionen"] = aktionen;
  Json partner = Json::array();
  for (const auto& p : kategorie::verknuepfungen(conn, doc.id))
    partner.push_back({{"id", p.id},
                       {"name", p.name},
                       {"kategorie", p.kategorie ? Json(*p.kategorie) : Json(nullptr)},
                       {"datei_art", p.datei_art ? Json(*p.datei_art) : Json(nullptr)},
                       {"rolle", p.rolle},
                       {"im_papierkorb", p.im_papierkorb}});
  j["verknuepfungen"] = partner;
  return j;
}

// Processing state and the states to choose from. For documents with source "rechnung" PAID is
// neither shown nor offered, and a hint says that an assigned payment sets it.
Json bearbeitung_block(const models::DocumentRecord& doc) {
  Json staende = Json::array();
  const std::pair<const char*, const char*> STAENDE[] = {
      {"OPEN", "Offen"}, {"PAID", "Bezahlt"}, {"SUBMITTED", "Eingereicht"}, {"DONE", "Erledigt"}};
  const bool eigene = doc.source == "rechnung";
  std::string stand(models::to_string(doc.workflow_status));
  if (eigene && stand == "PAID") stand = "OPEN";  // paid only through an assigned payment
  for (const auto& [k, n] : STAENDE) {
    if (eigene && std::string_view(k) == "PAID" && stand != "PAID") continue;
    staende.push_back({{"kennung", k}, {"name", n}});
  }
  return {{"stand", stand},
          {"staende", staende},
          {"hinweis", eigene ? Json(i18n::gettext("Bezahlt ist eine Rechnung, sobald ihr eine Zahlung zugeordnet "
                                                  "ist. fendrel führt keine Zahlungen aus."))
                             : Json(nullptr)}};
}

// Technical details of the document. Absent numbers become null and absent texts "", so the page
// can tell an unknown width from a real value and needs no null test for texts.
Json system_block(db::Connection& conn, const models::DocumentRecord& doc, int seiten) {
  static const std::map<std::string, std::string_view> STATUS = {{"PROCESSED", i18n::vormerken("Verarbeitet")},
                                                            {"NEEDS_REVIEW", i18n::vormerken("Zur Prüfung")},
                                                            {"FAILED", i18n::vormerken("Fehlgeschlagen")},
                                                            {"PENDING", i18n::vormerken("Offen")}};
  std::string status(models::to_string(doc.status));
  auto it = STATUS.find(status);
  Json liste = Json::array();
  for (const auto& g : doc.review_reasons) liste.push_back({{"code", g}, {"art", pruefstand::art(g)}});
  Json j = Json::object();
  j["status"] = status;
  // A status without an entry in the table is shown by its raw code.
  j["status_name"] = it != STATUS.end() ? i18n::gettext(it->second) : status;
  j["gruende_liste"] = liste;
  j["duplikat_von"] = doc.duplicate_of ? Json(*doc.duplicate_of) : Json(nullptr);
  j["ocr"] = doc.ocr_engine.value_or("");
  j["ocr_guete"] = doc.ocr_confidence ? Json(*doc.ocr_confidence) : Json(nullptr);
  j["datei_art"] = doc.datei_art.value_or("");
  j["breite"] = doc.bild_breite ? Json(*doc.bild_breite) : Json(nullptr);
  j["hoehe"] = doc.bild_hoehe ? Json(*doc.bild_hoehe) : Json(nullptr);
  j["aufgenommen"] = doc.aufgenommen.value_or("");
  j["datum_quelle"] = doc.datum_quelle.value_or("");
  j["kamera"] = doc.kamera.value_or("");
  j["quelle"] = doc.source;
  j["seiten"] = seiten;
  j["groesse"] = doc.file_size;
  j["erfasst"] = doc.created_at ? Json(doc.created_at->iso()) : Json("");
  j["ablage"] = doc.stored_path;
  j["pruefsumme"] = doc.sha256;
  j["fehler"] = doc.error.value_or("");
  return j;
}

// Number of pages for the viewer, at least 1. Files other than PDF count as one page, and so does
// a PDF that is missing or cannot be read, so that a damaged file does not keep the page from
// opening.
int seitenzahl(const fs::path& datei) {
  try {
    // The error_code overload reports a failed file query as false instead of throwing.
    std::error_code ec;
    if (klein(datei.extension().string()) == ".pdf" && fs::is_regular_file(datei, ec))
      return std::max(1, ocr::page_count(datei));
  } catch (const std::exception&) {
  }
  return 1;
}

}  // namespace

// Assembles the whole page state of one document and throws NichtGefunden when there is none. A
// document not yet evaluated has no extraction; every block that needs one then falls back to
// null, "" or an empty list, so the keys stay the same. suche fills only treffer_positionen. The
// write routes answer with this state too, so a change here reaches them all.
Json beleg_lesen(db::Connection& conn, const config::Settings& settings, std::int64_t id, const std::string& suche) {
  auto doc = db::get_document(conn, id);
  if (!doc) throw NichtGefunden();
  auto ex = db::get_extraction(conn, id);
  std::set<std::string> korrigiert;
  Json korrekturen = Json::array();
  for (const auto& z : db::list_corrections(conn, id)) {
    auto feld = z["field_name"].as_text();
    // Only header corrections mark a form field. One on a line item, such as its net_amount, would
    // otherwise flag the header field of the same name; it still appears in the list of
    // corrections.
    if (z["line_position"].is_null()) korrigiert.insert(feld);
    korrekturen.push_back({{"feld", feld},
                           {"beschriftung", belegkorrektur::beschriftung(feld)},
                           {"neu", z["corrected_value"].as_text()},
                           {"vorher", z["previous_value"].as_text()}});
  }
  // Sorted by field name only; entries with the same field have no guaranteed order among
  // themselves.
  std::sort(korrekturen.begin(), korrekturen.end(),
            [](const Json& a, const Json& b) { return a["feld"].get<std::string>() < b["feld"].get<std::string>(); });

  const fs::path datei = store::resolve_stored(settings.data_dir, doc->stored_path);
  // Taken from the document's file name, not from the stored path, and without the dot: "Scan.PDF"
  // gives "pdf", a name without a dot gives "".
  const auto endung_pos = doc->file_name.rfind('.');
  const std::string endung = endung_pos == std::string::npos ? "" : klein(doc->file_name.substr(endung_pos + 1));
  const int seiten = seitenzahl(datei);
  std::error_code ec;

  Json j = Json::object();
  j["id"] = id;
  j["datei"] = doc->file_name;
  j["endung"] = endung;
  j["bildbar"] = std::any_of(BILDBAR.begin(), BILDBAR.end(),
                             [&](std::string_view e) { return "." + endung == e; });
  j["seiten"] = seiten;
  j["drehung"] = doc->drehung;
  j["zuschnitt"] = belegzuschnitt::lesen(conn, id).als_dict();
  const auto ordner = filing::folder_of(*doc);
  j["ordner"] = ordner;
  // The path is reported even when the file is gone; vorhanden tells the page which of the two it
  // is.
  j["ablage"] = {{"pfad", datei.string()},
                 {"ordner", ordner},
                 {"name", datei.filename().string()},
                 {"vorhanden", fs::is_regular_file(datei, ec)},
                 {"nur_datenbank", filing::nur_datenbank(settings)}};
  j["angeheftet"] = doc->folder_pinned;
  j["papierkorb"] = doc->deleted_at ? Json(doc->deleted_at->iso()) : Json("");
  j["typ_name"] = ex ? Json(belegtypen::name_fuer(conn, std::string(ex->document_type.value()))) : Json("");
  j["ausgewertet"] = ex.has_value();
  j["richtung"] = Json(nullptr);
  if (ex && std::find(RECHNUNGSTYPEN.begin(), RECHNUNGSTYPEN.end(), ex->document_type.value()) !=
                RECHNUNGSTYPEN.end())
    j["richtung"] = richtung_block(conn, *ex, korrigiert, *doc);
  Json meldungen = Json::array();
  // DATE_IN_FUTURE is left out of the messages shown, though pruefung.stand still comes from the
  // stored validation status.
  if (ex)
    for (const auto& v : ex->validation_errors)
      if (v.code != "DATE_IN_FUTURE") meldungen.push_back({{"code", v.code}, {"text", v.message}, {"feld", opt(v.field)}});
  j["pruefung"] = {{"stand", ex ? ex->validation_status : std::string()},
                   {"guete", ex && ex->confidence > 0 ? Json(ex->confidence) : Json(nullptr)},
                   {"meldungen", meldungen}};
  j["waehrung"] = ex && !ex->currency.empty() ? ex->currency : "EUR";
  j["gruppen"] = gruppen(conn, ex, korrigiert);
  j["korrekturen"] = korrekturen;
  Json positionen = Json::array();
  if (ex)
    for (const auto& p : ex->line_items)
      positionen.push_back({{"position", p.position},
                            {"beschreibung", p.description.value_or("")},
                            {"netto", p.net_amount ? p.net_amount->to_string() : ""},
                            {"brutto", p.gross_amount ? p.gross_amount->to_string() : ""},
                            {"satz", p.vat_rate.value_or("")}});
  j["positionen"] = positionen;
  Json treffer = Json::array();
  // A blank search skips the query and leaves the list empty.
  if (!util::strip(suche).empty())
    for (const auto& z : db::matching_line_items(conn, id, suche)) treffer.push_back(zeile_json(z));
  j["treffer_positionen"] = treffer;
  j["bearbeitung"] = bearbeitung_block(*doc);
  j["kategorie"] = kategorie_block(conn, *doc);
  Json tags = Json::array();
  for (const auto& z : db::tags_for_document(conn, id)) tags.push_back(zeile_json(z));
  j["schlagworte"] = tags;
  Json fristen = Json::array();
  for (const auto& z : db::reminders_for_document(conn, id)) fristen.push_back(zeile_json(z));
  j["fristen"] = fristen;
  // Choices for the input fields, read along with the document so that the page needs no second
  // request.
  Json auswahl = Json::object();
  Json typen = Json::array();
  for (const auto& t : belegtypen::alle(conn)) typen.push_back({{"kennung", t.kennung}, {"name", t.name}});
  auswahl["typen"] = typen;
  auswahl["waehrungen"] = settings.validation.currencies();
  auswahl["saetze"] = settings.validation.known_vat_rates();
  Json arten = Json::array();
  // The codes are fixed here; klartext supplies the name shown for each.
  for (const char* k : {"bar", "karte", "ueberweisung", "lastschrift", "unbekannt"})
    arten.push_back({{"kennung", k}, {"name", corrections::klartext(conn, "zahlungsart", Json(k))}});
  auswahl["zahlungsarten"] = arten;
  auswahl["parteien"] = db::distinct_parties(conn, 200);
  j["auswahl"] = auswahl;
  j["system"] = system_block(conn, *doc, seiten);
  return j;
}

// ---- routes ----------------------------------------------------------------------

namespace {

// Runs a write action on an existing document and answers its page state:
// 404 before the action for a missing document.
template <class F>
Response mit_beleg(Api& api, Request& req, F&& aktion, bool unter_beleg = false) {
  // Number, body and existence are checked in this order before aktion runs, so an action can rely
  // on the document being there. aktion may put keys of its own into extra, and a throw from it
  // skips the answer below.
  const auto id = ganzzahl(req, "doc_id");
  auto w = werte(req);
  auto s = api.belege_conn();
  if (!db::get_document(s.conn, id)) throw NichtGefunden();
  Json extra = Json::object();
  aktion(s, id, w, extra);
  // Read after the action, so the answer already shows its effect.
  auto j = beleg_lesen(s.conn, s.settings, id);
  // Either the page state goes under "beleg" beside the extra keys, or the extra keys are laid
  // over the page state, where one of the same name replaces the page's value.
  if (unter_beleg) {
    extra["beleg"] = std::move(j);
    return Response::json(extra);
  }
  for (auto& [k, v] : extra.items()) j[k] = v;
  return Response::json(j);
}

// Trims the text and turns a blank one into no value, so that an empty input field is not stored
// as an empty string.
std::optional<std::string> leer_ist_nichts(const std::string& s) {
  auto t = util::strip(s);
  if (t.empty()) return std::nullopt;
  return t;
}

// Request key first, column name second. The page uses the keys beleg_lesen gives out under
// positionen.
const std::vector<std::pair<std::string, std::string>> POSITIONSFELDER = {
    {"beschreibung", "description"}, {"netto", "net_amount"}, {"satz", "vat_rate"}, {"brutto", "gross_amount"}};

}  // namespace

// Registers the routes of a single document. Most write routes go through mit_beleg and answer
// with the fresh page state. The handlers hold api by reference, so it must live as long as they
// can be called.
void beleg_routen(Api& api) {
  // reading
  api.get("/belege/{doc_id}", [&api](Request& req) {
    const auto id = ganzzahl(req, "doc_id");
    auto s = api.belege_conn();
    return Response::json(beleg_lesen(s.conn, s.settings, id, req.param("q").value_or("")));
  });
  api.get("/belege/{doc_id}/text", [&api](Request& req) {
    const auto id = ganzzahl(req, "doc_id");
    auto s = api.belege_conn();
    // Tells a missing document, which is an error, from one without recognised text, which answers
    // "".
    if (!db::get_document(s.conn, id)) throw NichtGefunden();
    return Response::json({{"text", db::get_ocr_text(s.conn, id).value_or("")}});
  });

  // corrections, direction and review
  api.post("/belege/{doc_id}/korrektur", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json& extra) {
      belegkorrektur::Eingabe e;
      // True when tax shares were sent; a blank text and an empty list "[]" count as none.
      const bool anteile = [&] {
        auto t = util::strip(text(w, "steueranteile"));
        return !t.empty() && t != "[]";
      }();
      for (const auto& [feld, spalte] : db::CORRECTABLE_FIELDS()) {
        // A field missing from the request is left out of the input, while one sent empty is
        // passed on as empty. The two must stay apart, or a partial request would touch fields it
        // never named.
        if (!w.contains(feld)) continue;
        // tax shares replace the single rate
        e.felder.emplace_back(feld, feld == "vat_rate" && anteile ? std::string() : text(w, feld));
      }
      // Only a JSON true confirms the amounts; the text "true" or the number 1 does not.
      e.betraege_bestaetigt = w.contains("betraege_bestaetigt") && w["betraege_bestaetigt"].is_boolean() &&
                              w["betraege_bestaetigt"].get<bool>();
      if (auto it = w.find("positionen"); it != w.end() && it->is_array()) {
        for (const auto& p : *it) {
          if (!p.is_object()) continue;
          belegkorrektur::Positionswerte pw;
          auto pos = text(p, "position");
          try {
            std::size_t n = 0;
            pw.position = std::stoll(pos, &n);
            // stoll stops at the first foreign character, so the length is compared: "3a" reads as
            // 3 with one of two characters used and is skipped. An entry without a usable number
            // is dropped without a message, and the others go on.
            if (n != pos.size()) continue;
          } catch (const std::exception&) {
            continue;
          }
          for (const auto& [schluessel, feld] : POSITIONSFELDER)
            if (p.contains(schluessel)) pw.werte.emplace_back(feld, text(p, schluessel));
          e.positionen.push_back(std::move(pw));
        }
      }
      auto r = belegkorrektur::korrigieren(s.conn, s.settings, id, e);
      Json fehler = Json::array();
      // Rejected values do not stop the request: each becomes a line for the person, "Position 2:
      // ..." for a line item and the field's label for the header, next to the count or list in
      // geaendert.
      for (const auto& a : r.abgelehnt) {
        if (a.position)
          fehler.push_back(i18n::formatieren(i18n::gettext("Position %(n)s: %(grund)s"),
                                             {{"n", std::to_string(*a.position)}, {"grund", a.grund}}));
        else
          fehler.push_back(belegkorrektur::beschriftung(a.feld) + ": " + a.grund);
      }
      // The key is present in each answer, null when no change of side happened.
      Json wirkung = {{"seitenwechsel", nullptr}};
      if (r.seitenwechsel)
        wirkung["seitenwechsel"] = {
            {"von", r.seitenwechsel->von}, {"nach", r.seitenwechsel->nach}, {"cents", r.seitenwechsel->cents}};
      // Replaces extra as a whole; mit_beleg adds "beleg" afterwards, so nothing is lost.
      extra = {{"geaendert", r.geaendert}, {"fehler", fehler}, {"wirkung", wirkung}};
    }, true);
  });
  // Does not use mit_beleg, because the answer also carries the field and the value that applies
  // after the correction is taken back.
  api.post("/belege/{doc_id}/korrektur/zuruecknehmen", [&api](Request& req) {
    const auto id = ganzzahl(req, "doc_id");
    auto w = werte(req);
    auto s = api.belege_conn();
    if (!db::get_document(s.conn, id)) throw NichtGefunden();
    const auto feld = util::strip(text(w, "feld"));
    const auto& felder = db::CORRECTABLE_FIELDS();
    // The name must be one of the correctable fields before it reaches corrections.
    if (std::none_of(felder.begin(), felder.end(), [&](const auto& p) { return p.first == feld; }))
      throw BelegFehler(i18n::gettext("Dieses Feld lässt sich nicht korrigieren."));
    auto [gab_es, wert] = corrections::zuruecknehmen(s.conn, id, feld, &s.settings);
    if (!gab_es) throw BelegFehler(i18n::gettext("Zu diesem Feld gibt es keine Korrektur."));
    return Response::json(
        {{"feld", feld}, {"wert", wert.value_or("")}, {"beleg", beleg_lesen(s.conn, s.settings, id)}});
  });
  api.post("/belege/{doc_id}/richtung", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      belegkorrektur::richtung_setzen(s.conn, s.settings, id, util::strip(text(w, "wahl")));
    });
  });
  api.post("/belege/{doc_id}/geprueft", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      // Blank direction or reason is passed as no value, not as an empty text.
      belegkorrektur::geprueft(s.conn, s.settings, id, leer_ist_nichts(text(w, "richtung")),
                               leer_ist_nichts(text(w, "grund")));
    });
  });
  // This route only refuses. The document number and the setup are checked first, so their errors
  // come before the message, and the return type is spelled out because a body that only throws
  // would be deduced as void.
  api.post("/belege/{doc_id}/neu-lesen", [&api](Request& req) -> Response {
    ganzzahl(req, "doc_id");
    api.eingerichtet();
    throw BelegFehler(
        i18n::gettext("Diese Aktion wurde durch die sichere Neuerkennung mit Änderungsvorschlägen ersetzt."));
  });

  // category and links
  api.post("/belege/{doc_id}/kategorie", [&api](Request& req) {
    return mit_beleg(api, req, [&api](Api::Sitzung& s, std::int64_t id, const Json& w, Json& extra) {
      // Set before the attempt, so the page finds the key in each answer: null when the category
      // was set, otherwise the question to put to the person.
      extra["bestaetigen"] = nullptr;
      bool neu_lesen = false;
      try {
        auto r = kategorie::setze_hand(s.conn, &s.settings, id, util::strip(text(w, "kategorie")),
                                       flagge(w, "bestaetigt"));
        neu_lesen = r.neu_lesen;
      } catch (const kategorie::KategorieFehler& f) {
        // A refusal with consequences but no invoice among them becomes a question instead of an
        // error. The page can repeat the request with bestaetigt set. Any other refusal goes up as
        // an error.
        if (!f.folgen || f.folgen->rechnung > 0) throw;
        extra["bestaetigen"] = {{"meldung", f.what()}, {"folgen", f.folgen->to_json()}};
        return;
      }
      // Follow-up work for the new category is done before a run starts, and the run starts only
      // if rereading is needed and a starter is set.
      kategorie::nachziehen(s.conn, s.settings, id);
      if (neu_lesen && api.deps().lauf_starten) api.deps().lauf_starten();
    });
  });

  // attributes
  api.post("/belege/{doc_id}/schlagwort", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      auto name = util::strip(text(w, "name"));
      if (name.empty()) throw BelegFehler(i18n::gettext("Das Schlagwort braucht einen Namen."));
      // The tag is created or found first, because attaching needs its id.
      db::attach_tag(s.conn, id, db::upsert_tag(s.conn, name));
    });
  });
  api.post("/belege/{doc_id}/schlagwort/loeschen", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      auto t = util::strip(text(w, "tag_id"));
      std::int64_t tag = 0;
      if (!t.empty()) {
        try {
          std::size_t n = 0;
          tag = std::stoll(t, &n);
          // Caught just below, so "12x" gives the same error as a text without digits.
          if (n != t.size()) throw std::invalid_argument(t);
        } catch (const std::exception&) {
          throw UngueltigeAnfrage({"body", "tag_id"}, "Input should be a valid integer", "int_parsing");
        }
      }
      db::detach_tag(s.conn, id, tag);
    });
  });
  api.post("/belege/{doc_id}/frist", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      auto datum = normalize::parse_date_string(util::strip(text(w, "faellig")));
      if (!datum) throw BelegFehler(i18n::gettext("Kein gültiges Datum (zum Beispiel 15.09.2026)."));
      // Stored in ISO form whatever notation was typed; "manual" marks the reminder as entered by
      // a person.
      db::upsert_reminder(s.conn, id, models::iso_date(*datum), "manual", leer_ist_nichts(text(w, "notiz")));
    });
  });

  // file operations
  api.post("/belege/{doc_id}/drehen", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      const auto t = util::strip(text(w, "grad"));
      // No angle, or 0, means a quarter turn, so the page can call the route without a value.
      std::int64_t grad = 90;
      if (!t.empty()) {
        try {
          std::size_t n = 0;
          grad = std::stoll(t, &n);
          if (n != t.size()) throw std::invalid_argument(t);
        } catch (const std::exception&) {
          throw BelegFehler(i18n::gettext("Drehen geht nur in Vierteln."));
        }
        if (grad == 0) grad = 90;
      }
      if (grad % 90 != 0) throw BelegFehler(i18n::gettext("Drehen geht nur in Vierteln."));
      // Dereferenced without a test because mit_beleg has already found the document.
      auto jetzt = db::get_document(s.conn, id)->drehung;
      // Keeps the result in 0 to 270 for negative turns too, since % keeps the sign: 0 with -90
      // gives -90, then 270; 270 with 180 gives 450, then 90.
      db::set_drehung(s.conn, id, static_cast<int>((((jetzt + grad) % 360) + 360) % 360));
    });
  });
  api.post("/belege/{doc_id}/datei", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      filing::datei_umlegen(s.conn, s.settings, id, text(w, "ordner"), text(w, "name"));
    });
  });
  api.post("/belege/{doc_id}/loeschen", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json&, Json&) {
      auto [n, meldungen] = filing::in_papierkorb(s.conn, s.settings, {id});
      // When in_papierkorb reports no document moved, the row is still marked as deleted directly.
      if (n == 0) db::soft_delete(s.conn, {id});
      (void)meldungen;
    });
  });
}

}  // namespace fendrel::web
