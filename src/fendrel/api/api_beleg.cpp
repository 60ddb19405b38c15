// Routes of the single document: its page state, and the corrections,
// decisions and attributes a person sets on it.
#include "fendrel/api/api_beleg.hpp"
#include "fendrel/api/api_finanzblock.hpp"
#include "fendrel/api/api_auslage.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "fendrel/core/datenstand.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/finance/afa.hpp"
#include "fendrel/finance/anlagen.hpp"
#include "fendrel/finance/bankwechsel.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/finance/steuerstatus.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/handover/monatspaket.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/filing/belegzuschnitt.hpp"
#include "fendrel/finance/reminders.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/intake/belegkorrektur.hpp"
#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/intake/identitaet.hpp"
#include "fendrel/intake/kategorie.hpp"
#include "fendrel/intake/importregel.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/intake/pruefstand.hpp"
#include "fendrel/intake/richtung.hpp"
#include "fendrel/intake/richtung_ablauf.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/reports/euer.hpp"
#include "fendrel/values/pruefhinweise.hpp"
#include "fendrel/values/steueranteile.hpp"
#include "fendrel/filing/workflow.hpp"
#include "fendrel/ocr/pdf.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_berichte.hpp"
#include "fendrel/web/pruefgruende.hpp"

namespace fendrel::api {

namespace fs = std::filesystem;
using util::Json;

NichtGefunden::NichtGefunden() : BelegFehler(i18n::gettext("Diesen Beleg gibt es nicht.")) {}

namespace {

auto log() { return logging_setup::get_logger("web.api_beleg"); }

// Lower case and with the dot, because beleg_lesen compares them with "." plus the lower-cased
// ending. An upper-case entry would not match.
constexpr std::array<std::string_view, 7> BILDBAR = {".pdf", ".png", ".jpg", ".jpeg", ".tif", ".tiff", ".heic"};
// Only for these types does beleg_lesen build the direction block; for others `richtung` stays
// null.
constexpr std::array<std::string_view, 3> RECHNUNGSTYPEN = {"INCOMING_INVOICE", "OUTGOING_INVOICE",
                                                            "INVOICE_UNRESOLVED"};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes of non-ASCII letters can be where char is signed.
std::string klein(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An absent text becomes "" and not null, so the page's text fields receive a string in either
// case.
Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(""); }

// An amount for an input field: two decimals, decimal comma, no thousands separator.
std::string geldfeld(const std::optional<util::Decimal>& d) {
  // For example 1234.5 is brought to 1234.50 and then written as "1234,50". The rounding comes
  // first, so the text has its two decimals before the point is exchanged.
  if (!d) return "";
  auto t = d->quantize(2, util::Rounding::half_up).to_string();
  std::replace(t.begin(), t.end(), '.', ',');
  return t;
}

// The stored value of a field as text for the form. A field without a branch here gives "", so a
// field added to the layout in gruppen needs its own branch or it appears empty.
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

// Chooses the kind of input for a field. The named fields are tested first, then the money fields
// as a group; what matches nothing is plain text.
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

// Lays out the form as groups of rows of fields. Without an extraction the groups are still built,
// with empty values, so that a person can fill them in.
Json gruppen(db::Connection& conn, const std::optional<models::ExtractionRecord>& ex,
             const std::set<std::string>& korrigiert) {
  // The outer vector holds the rows, the inner one the field names that share a row.
  struct Gruppe {
    std::string_view titel;
    std::vector<std::vector<std::string>> zeilen;
  };
  std::vector<Gruppe> layout = {
      {i18n::vormerken("Beleg"), {{"document_type"}, {"document_date", "invoice_number"}, {"supplier"}, {"customer"}}},
      {i18n::vormerken("Beträge"), {{"net_amount", "vat_amount"}, {"gross_amount"}}},
      {i18n::vormerken("Zahlung"), {{"payment_due_date", "payment_date"}, {"zahlungsart"}}},
  };
  bool ohne_richtung = false;
  // Amounts and payment make sense only for a document that has a direction. An invoice whose
  // direction is still open is treated like a type without one.
  if (ex) {
    auto typ = std::string(ex->document_type.value());
    ohne_richtung = typ == "INVOICE_UNRESOLVED" || belegtypen::richtung_von(conn, typ) == "KEINE";
  }
  const std::string waehrung = ex && !ex->currency.empty() ? ex->currency : "EUR";
  Json out = Json::array();
  for (std::size_t g = 0; g < layout.size(); ++g) {
    // The first group stays, because it holds the document type, and through that a person can
    // give the document a direction.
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
        // Money fields carry the currency of the document, a rate carries the percent sign, and
        // the rest have no unit.
        e["einheit"] = db::ist_geldfeld(f) ? waehrung : std::string(f == "vat_rate" ? "%" : "");
        felder.push_back(std::move(e));
      }
      if (!felder.empty()) zeilen.push_back(std::move(felder));
    }
    // The titles were only marked for translation in the layout and are translated here, in the
    // language of the request.
    if (!zeilen.empty()) out.push_back({{"titel", i18n::gettext(layout[g].titel)}, {"zeilen", zeilen}});
  }
  return out;
}

// How far the search for a payment went. A payment not found is no evidence
// against a direction, so the sentence says what the statements cover.
Json bank_teil(db::Connection& conn, const models::ExtractionRecord& ex, std::int64_t gefunden) {
  // Stays false for a document without a date, as there is no period to check.
  bool abgedeckt = false;
  if (ex.document_date) {
    const auto von = models::iso_date(*ex.document_date);
    // The window runs from the document date to 90 days later: for 2024-01-10 it ends on
    // 2024-04-09. One account whose statements cover it without a gap is enough.
    const auto bis = zahlungen::iso(zahlungen::plus_tage(*ex.document_date, 90));
    abgedeckt = !kontoauszug::konten_die_luecklos_decken(conn, von, bis, std::nullopt).empty();
  }
  std::string satz;
  // With a payment found the sentence stays empty. Otherwise having no statements at all is told
  // apart from having some without a match.
  if (gefunden == 0) {
    if (db::abgedeckte_zeitraeume(conn).empty()) {
      satz = i18n::gettext("Es sind keine Kontoauszüge eingelesen.");
    } else {
      satz = i18n::gettext("Keine passende Zahlung in den verfügbaren Kontodaten gefunden.") + " " +
             (abgedeckt ? i18n::gettext("Die Auszüge decken den Zeitraum ab.")
                        : i18n::gettext("Für diesen Zeitraum liegen nicht alle Auszüge vor."));
    }
  }
  return {{"gefunden", gefunden}, {"abgedeckt", abgedeckt}, {"satz", satz}};
}

Json richtung_block(db::Connection& conn, const models::ExtractionRecord& ex, const std::set<std::string>& korrigiert,
                    std::int64_t id) {
  // The static maps hold only marked source texts. The translation happens in the `name` lambda on
  // each call, because the language may differ between requests.
  static const std::map<std::string, std::string_view> QUELLEN = {
      {"struktur", i18n::vormerken("E-Rechnung (XML)")}, {"textregel", i18n::vormerken("Belegtext")},
      {"modell", i18n::vormerken("Sprachmodell")},       {"bank", i18n::vormerken("Kontobewegung")},
      {"hand", i18n::vormerken("Ihre Korrektur")},       {"hinweis", i18n::vormerken("Hinweis")}};
  static const std::map<std::string, std::string_view> ROLLEN = {
      {"aussteller", i18n::vormerken("Ihre Seite stellt aus")},
      {"empfaenger", i18n::vormerken("Ihre Seite wird abgerechnet")},
      {"erwaehnt", i18n::vormerken("nur erwähnt")}};
  auto name = [](const std::map<std::string, std::string_view>& m, const std::string& k) {
    auto it = m.find(k);
    // A code missing from the map is shown as it is, so a new source or role does not break the
    // page.
    return it != m.end() ? i18n::gettext(it->second) : k;
  };
  // May be empty when no direction result is stored. The fields below then fall back to "", empty
  // lists or false, so the block keeps its shape.
  const auto e = richtung_ablauf::laden(conn, id);
  Json j = Json::object();
  j["offen"] = ex.document_type.value() == richtung::OFFEN_TYP;
  j["von_hand"] = korrigiert.count("document_type") > 0;
  j["uebernahme"] = e ? e->uebernahme : "";
  const auto vorschlag = e && e->vorschlag ? *e->vorschlag : std::string();
  j["vorschlag"] = vorschlag;
  j["vorschlag_name"] = vorschlag == richtung::EINGANG   ? i18n::gettext("Eingangsrechnung")
                        : vorschlag == richtung::AUSGANG ? i18n::gettext("Ausgangsrechnung")
                                                         : std::string();
  Json saetze = Json::array(), codes = Json::array();
  if (e)
    for (const auto& g : e->gruende) {
      // The page gets every code, but sentences only for those that begin with "richtung_"; rfind
      // with position 0 is a plain prefix test.
      codes.push_back(g);
      if (g.rfind("richtung_", 0) == 0) saetze.push_back(grund_satz(g));
    }
  j["gruende"] = saetze;
  j["codes"] = codes;
  j["aussteller"] = opt(ex.supplier);
  j["empfaenger"] = opt(ex.customer);
  j["eigene"] = e && e->eigene_identitaet ? *e->eigene_identitaet : "";
  // True only when the model named a direction, a proposal exists and the two differ. A missing
  // proposal is not counted as overruling the model.
  j["modell_ueberstimmt"] = e && e->modell_richtung && !vorschlag.empty() && *e->modell_richtung != vorschlag;
  Json funde = Json::array();
  std::int64_t bankfunde = 0;
  if (e)
    for (const auto& ev : e->evidenz) {
      // Counted before the entries without a text are skipped, so a bank finding that has nothing
      // to quote still tells bank_teil that a payment was found.
      if (ev.quelle == richtung::BANK) ++bankfunde;
      if (ev.fundstelle.empty()) continue;
      funde.push_back({{"quelle", name(QUELLEN, ev.quelle)},
                       {"rolle", name(ROLLEN, ev.rolle)},
                       {"stark", ev.staerke == richtung::STARK},
                       {"text", ev.fundstelle},
                       {"seite", ev.seite ? Json(*ev.seite) : Json(nullptr)}});
    }
  j["fundstellen"] = funde;
  j["bank"] = bank_teil(conn, ex, bankfunde);
  j["version"] = e ? e->version : "";
  return j;
}

// Gives the category, its origin and the actions that fit the present state, so the page need not
// know the rules for them.
Json kategorie_block(db::Connection& conn, const models::DocumentRecord& doc) {
  static const std::map<std::string, std::string_view> NAMEN = {{"BELEG", i18n::vormerken("Finanzbeleg")},
                                                           {"UNTERLAGE", i18n::vormerken("Unterlage")},
                                                           {"SONSTIGE", i18n::vormerken("Sonstige Datei")}};
  const auto wert = doc.kategorie.value_or("");
  // The stored origin is compared without regard to case.
  const bool von_hand = doc.kategorie_quelle && util::upper(*doc.kategorie_quelle) == "HAND";
  const bool eigene_rechnung = doc.source == "rechnung";
  Json j = Json::object();
  j["wert"] = wert;
  auto it = NAMEN.find(wert);
  j["name"] = i18n::gettext(it != NAMEN.end() ? it->second : std::string_view("Noch nicht eingeordnet"));
  j["von_hand"] = von_hand;
  j["grund"] = doc.kategorie_grund.value_or("");
  Json aktionen = Json::array();
  // An uncategorised document has nothing to confirm, and one set by hand is confirmed already. A
  // BELEG sorted by the program offers bestaetigen, als_unterlage and als_sonstige; if it is an
  // own invoice, only bestaetigen remains.
  if (!wert.empty() && !von_hand) aktionen.push_back("bestaetigen");
  if (wert != "BELEG") aktionen.push_back("als_beleg");
  if (wert != "UNTERLAGE" && !eigene_rechnung) aktionen.push_back("als_unterlage");
  if (wert != "SONSTIGE" && !eigene_rechnung) aktionen.push_back("als_sonstige");
  // Only side files offer linking here; for a BELEG the partners are listed without this action.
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

// The workflow state and the choices for it. An own invoice cannot be set to paid by hand, so that
// choice is left out and a note explains how it comes to be paid.
Json bearbeitung_block(const models::DocumentRecord& doc) {
  Json staende = Json::array();
  const std::pair<const char*, const char*> STAENDE[] = {
      {"OPEN", "Offen"}, {"PAID", "Bezahlt"}, {"SUBMITTED", "Eingereicht"}, {"DONE", "Erledigt"}};
  const bool eigene = doc.source == "rechnung";
  std::string stand(models::to_string(doc.workflow_status));
  if (eigene && stand == "PAID") stand = "OPEN";  // paid only through an assigned payment
  for (const auto& [k, n] : STAENDE) {
    // Because the state was reset to OPEN above, the last condition holds for every own invoice
    // and PAID is dropped from its list.
    if (eigene && std::string_view(k) == "PAID" && stand != "PAID") continue;
    staende.push_back({{"kennung", k}, {"name", n}});
  }
  return {{"stand", stand},
          {"staende", staende},
          {"hinweis", eigene ? Json(i18n::gettext("Bezahlt ist eine Rechnung, sobald ihr eine Zahlung zugeordnet "
                                                  "ist. fendrel führt keine Zahlungen aus."))
                             : Json(nullptr)}};
}

Json system_block(db::Connection& conn, const models::DocumentRecord& doc, int seiten) {
  static const std::map<std::string, std::string_view> STATUS = {{"PROCESSED", i18n::vormerken("Verarbeitet")},
                                                            {"NEEDS_REVIEW", i18n::vormerken("Zur Prüfung")},
                                                            {"FAILED", i18n::vormerken("Fehlgeschlagen")},
                                                            {"PENDING", i18n::vormerken("Offen")}};
  std::string status(models::to_string(doc.status));
  auto it = STATUS.find(status);
  Json liste = Json::array();
  // Each reason appears twice in the answer: combined under `gruende`, and here one by one with
  // its code, sentence and kind.
  for (const auto& g : doc.review_reasons)
    liste.push_back({{"code", g}, {"text", grund_satz(g)}, {"art", pruefstand::art(g)}});
  Json j = Json::object();
  j["status"] = status;
  j["status_name"] = it != STATUS.end() ? i18n::gettext(it->second) : status;
  j["gruende"] = gruende(Json(doc.review_reasons));
  // Nullable numbers below are sent as null and not as 0, so an unknown size or confidence cannot
  // be mistaken for a measured one.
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

// Gives 1 for pictures, missing files and PDFs that cannot be read. The page can thus rely on at
// least one page and still opens when the file is damaged.
int seitenzahl(const fs::path& datei) {
  try {
    // With an error code is_regular_file reports a failed lookup as false and does not throw.
    std::error_code ec;
    if (klein(datei.extension().string()) == ".pdf" && fs::is_regular_file(datei, ec))
      return std::max(1, ocr::page_count(datei));
  } catch (const std::exception&) {
  }
  return 1;
}

// The party names of the stock for the form's suggestions. Collecting them
// reads every extraction, so the list is kept until the database changes:
// the change stamp's data version moves with every commit of any connection.
Json parteien(db::Connection& conn, const config::Settings& settings) {
  // One list is kept for the whole process and shared by concurrent requests, hence the lock. A
  // second database replaces the entry of the first, since the path is part of the key.
  static std::mutex sperre;
  static std::string gemerkt_fuer;
  static Json gemerkt;
  const auto stand = datenstand::kennung(settings.db_path());
  const auto schluessel = settings.db_path().string() + "|" + stand;
  {
    std::lock_guard g(sperre);
    // An empty stamp says nothing about the state of the database, so in that case the list is
    // read anew and not taken from memory.
    if (!stand.empty() && schluessel == gemerkt_fuer) return gemerkt;
  }
  // Read without holding the lock, so that other requests are not held up. Two requests may read
  // at the same time, and the later one overwrites the entry. The stamp was taken before reading:
  // after a commit in between, the next call sees a different stamp and reads again.
  Json liste = db::distinct_parties(conn, 200);
  std::lock_guard g(sperre);
  gemerkt_fuer = schluessel;
  gemerkt = liste;
  return liste;
}

// The EÜR item field and the asset window of an expense document.
Json posten_block(db::Connection& conn, const config::Settings& settings, std::int64_t id,
                  const std::optional<models::ExtractionRecord>& ex) {
  // Null tells the page that this document has no item field.
  if (!euerposten::zeigen(conn, id)) return nullptr;
  // Trimmed once and then used for the proposal, the rule lookup and the display, so that the
  // three refer to the same name.
  const std::string lieferant = ex && ex->supplier ? std::string(util::strip(*ex->supplier)) : std::string();
  Json j = Json::object();
  j["wert"] = euerposten::lesen(conn, id);
  j["vorschlag"] = euerposten::vorschlag(conn, id, lieferant);
  j["quelle"] = euerposten::quelle(conn, id);
  j["lieferant"] = lieferant;
  const auto regel = euerposten::regel_fuer(conn, lieferant);
  j["regel"] = regel ? Json{{"id", regel->id}, {"posten", regel->posten}} : Json(nullptr);
  // Use counts by item. An item missing from the map is listed with 0.
  const auto anzahl = euerposten::haeufig(conn);
  Json liste = Json::array();
  for (const auto& p : euerposten::alle()) {
    const auto it = anzahl.find(std::string(p.kennung));
    liste.push_back({{"kennung", std::string(p.kennung)},
                     {"name", euerposten::name(p.kennung)},
                     {"anschaffung", p.anschaffung},
                     {"anzahl", it != anzahl.end() ? it->second : 0}});
  }
  j["liste"] = liste;
  j["info"] = euerposten::info();
  j["gwg_grenze_cents"] = afa::GWG_GRENZE_CENTS;
  j["nutzungsdauer"] = nutzungsdauer_json();
  // Starting values for a new asset. Without an extraction or a document date the date is empty,
  // and costs that cannot be derived become 0.
  j["vorlage"] = {{"bezeichnung", ""},
                  {"anschaffung", ex && ex->document_date ? models::iso_date(*ex->document_date) : std::string()},
                  {"kosten_cents", anlagen::kosten_aus_beleg(conn, settings, id).value_or(0)}};
  // The year is taken from the first four characters of the ISO date, so the asset is shown as of
  // the current year.
  const int jahr = std::stoi(util::heute_iso().substr(0, 4));
  const auto anlage = anlagen::fuer_beleg(conn, id);
  j["anlage"] = anlage ? anlage_json(*anlage, jahr, AnlageSicht::beleg) : Json(nullptr);
  return j;
}

// The party names for the supplier and customer fields: where the own side
// is one of them, that field offers the own names and the other one only the
// names of others, so an incoming invoice does not suggest another firm as
// its receiver.
Json parteien_je_feld(db::Connection& conn, const config::Settings& settings,
                      const std::optional<models::ExtractionRecord>& ex, const Json& parteien) {
  // An empty object means there are no separate lists for the two fields. It is also returned for
  // types where neither side is known to be the own one, and when no own name is set.
  if (!ex) return Json::object();
  const auto typ = ex->document_type.value();
  const bool kunde_eigen = typ == "INCOMING_INVOICE" || typ == "RECEIPT" || typ == "EXPENSE";
  const bool lieferant_eigen = typ == "OUTGOING_INVOICE";
  if (!kunde_eigen && !lieferant_eigen) return Json::object();
  const auto identitaet = identitaet::laden(settings, &conn);
  Json eigene = Json::array();
  std::set<std::string> gesehen;
  // The set drops repeated names, while the array keeps them in the order in which they were first
  // met.
  for (const auto& n : identitaet.namen)
    if (gesehen.insert(n.wert).second) eigene.push_back(n.wert);
  if (eigene.empty()) return Json::object();
  Json andere = Json::array();
  // A name counts as foreign when name_treffer reports no level of match, so spellings it
  // recognises as the own side are left out as well.
  for (const auto& p : parteien)
    if (p.is_string() && !identitaet.name_treffer(p.get<std::string>()).stufe) andere.push_back(p);
  if (kunde_eigen) return {{"supplier", andere}, {"customer", eigene}};
  return {{"supplier", eigene}, {"customer", andere}};
}

}  // namespace

// Collects the full page state of one document. The read route uses it, and so do the write routes
// after their change, so both answer with the same shape. `suche` affects only
// `treffer_positionen`. A missing document throws before anything is built.
Json beleg_lesen(db::Connection& conn, const config::Settings& settings, std::int64_t id, const std::string& suche) {
  auto doc = db::get_document(conn, id);
  if (!doc) throw NichtGefunden();
  auto ex = db::get_extraction(conn, id);
  std::set<std::string> korrigiert;
  Json korrekturen = Json::array();
  for (const auto& z : db::list_corrections(conn, id)) {
    auto feld = z["field_name"].as_text();
    // A correction on a line item is listed but does not mark the field. Otherwise a corrected net
    // amount of one line would make the net amount of the whole document look corrected.
    if (z["line_position"].is_null()) korrigiert.insert(feld);
    korrekturen.push_back({{"feld", feld},
                           {"beschriftung", belegkorrektur::beschriftung(feld)},
                           {"neu", z["corrected_value"].as_text()},
                           {"vorher", z["previous_value"].as_text()}});
  }
  // Sorted by field name, so the list does not depend on the order in which the corrections were
  // stored.
  std::sort(korrekturen.begin(), korrekturen.end(),
            [](const Json& a, const Json& b) { return a["feld"].get<std::string>() < b["feld"].get<std::string>(); });

  const fs::path datei = store::resolve_stored(settings.data_dir, doc->stored_path);
  const auto endung_pos = doc->file_name.rfind('.');
  // Without a dot in the name the ending is empty, and the comparison for `bildbar` is then made
  // with "." alone, which matches no entry.
  const std::string endung = endung_pos == std::string::npos ? "" : klein(doc->file_name.substr(endung_pos + 1));
  const int seiten = seitenzahl(datei);
  std::error_code ec;

  Json j = Json::object();
  j["id"] = id;
  j["datei"] = doc->file_name;
  j["endung"] = endung;
  j["uebergeben"] = nullptr;
  // Stays null until a hand-over is recorded for the document.
  if (auto u = monatspaket::uebergabe(conn, id)) j["uebergeben"] = {{"monat", u->monat}, {"am", u->am}, {"an", u->an}};
  j["bildbar"] = std::any_of(BILDBAR.begin(), BILDBAR.end(),
                             [&](std::string_view e) { return "." + endung == e; });
  j["seiten"] = seiten;
  j["drehung"] = doc->drehung;
  j["zuschnitt"] = belegzuschnitt::lesen(conn, id).als_dict();
  const auto ordner = filing::folder_of(*doc);
  j["ordner"] = ordner;
  // The path comes from the stored location, not from the uploaded name. `vorhanden` is checked on
  // disk, so a file that was removed outside the program is noticed.
  j["ablage"] = {{"pfad", datei.string()},
                 {"ordner", ordner},
                 {"name", datei.filename().string()},
                 {"vorhanden", fs::is_regular_file(datei, ec)},
                 {"nur_datenbank", filing::nur_datenbank(settings)}};
  j["angeheftet"] = doc->folder_pinned;
  j["papierkorb"] = doc->deleted_at ? Json(doc->deleted_at->iso()) : Json("");
  j["typ_name"] = ex ? Json(belegtypen::name_fuer(conn, std::string(ex->document_type.value()))) : Json("");
  j["ausgewertet"] = ex.has_value();
  j["bankwechsel"] = bankwechsel::lage(conn, id);
  j["steuerhinweis"] =
      ex ? steuerstatus::reverse_charge_hinweis(settings, steuerstatus::steuergrund(conn, id)) : std::string();
  j["richtung"] = Json(nullptr);
  if (ex && std::find(RECHNUNGSTYPEN.begin(), RECHNUNGSTYPEN.end(), ex->document_type.value()) !=
                RECHNUNGSTYPEN.end())
    j["richtung"] = richtung_block(conn, *ex, korrigiert, id);
  // Future dates are left out of the messages here and of the hints below. Both filters must stay
  // alike, or the page would show a hint without its message.
  Json meldungen = Json::array();
  if (ex)
    for (const auto& v : ex->validation_errors)
      if (v.code != "DATE_IN_FUTURE") meldungen.push_back({{"code", v.code}, {"text", v.message}, {"feld", opt(v.field)}});
  j["pruefung"] = {{"stand", ex ? ex->validation_status : std::string()},
                   {"guete", ex && ex->confidence > 0 ? Json(ex->confidence) : Json(nullptr)},
                   {"meldungen", meldungen},
                   {"hinweise", [&] {
                      Json h = Json::array();
                      std::vector<models::ValidationIssue> ohne_zukunft;
                      if (ex)
                        for (const auto& v : ex->validation_errors)
                          if (v.code != "DATE_IN_FUTURE") ohne_zukunft.push_back(v);
                      for (const auto& x : pruefhinweise::hinweise(ohne_zukunft))
                        h.push_back({{"art", x.art}, {"feld", x.feld}});
                      return h;
                    }()}};
  j["waehrung"] = ex && !ex->currency.empty() ? ex->currency : "EUR";
  j["gruppen"] = gruppen(conn, ex, korrigiert);
  j["korrekturen"] = korrekturen;
  Json anteile = Json::array();
  // The shares are stored as JSON text. A document without them gives an empty list.
  if (auto text = db::steueranteile_von(conn, id))
    for (const auto& a : steueranteile::aus_json(*text))
      anteile.push_back({{"satz", a.satz}, {"netto", a.netto}, {"ust", a.ust}, {"brutto", a.brutto}});
  j["steueranteile"] = anteile;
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
  // A search of blanks only counts as no search and gives no matches.
  if (!util::strip(suche).empty())
    for (const auto& z : db::matching_line_items(conn, id, suche)) treffer.push_back(zeile_json(z));
  j["treffer_positionen"] = treffer;
  j["bearbeitung"] = bearbeitung_block(*doc);
  j["kategorie"] = kategorie_block(conn, *doc);
  {
    // The extraction is passed as a pointer, null when there is none, so the assessment also works
    // for a document that was not evaluated.
    const auto lage = filing::sichte(*doc, ex ? &*ex : nullptr, filing::text_vorhanden(conn, id));
    j["sichtung"] = {{"lage", lage},
                     {"name", std::string(filing::beschriftung(lage))},
                     {"erklaerung", std::string(filing::erklaerung(lage))},
                     {"von_hand", doc->beleg_art.has_value()}};
  }
  {
    Json personen = Json::array();
    auto alle = personen::alle(conn);
    // The same order as personen_liste: the default person first, then by name. The accounts are
    // not needed here.
    std::stable_sort(alle.begin(), alle.end(), [](const auto& a, const auto& b) {
      if (a.vorgabe != b.vorgabe) return a.vorgabe;
      return a.name < b.name;
    });
    for (const auto& p : alle) personen.push_back({{"id", p.id}, {"name", p.name}});
    auto pid = db::person_von(conn, id);
    j["person"] = {{"id", pid ? Json(*pid) : Json(nullptr)}, {"personen", personen}};
  }
  j["posten"] = posten_block(conn, settings, id, ex);
  j["auslagen"] = api_auslage::beleg_auskunft(conn, id);
  Json tags = Json::array();
  for (const auto& z : db::tags_for_document(conn, id)) tags.push_back(zeile_json(z));
  j["schlagworte"] = tags;
  Json fristen = Json::array();
  for (const auto& z : reminders::fuer_beleg(conn, settings, id)) fristen.push_back(zeile_json(z));
  j["fristen"] = fristen;
  {
    Json liste = Json::array();
    // The tree must outlive the loop, because flatten yields pointers into it.
    auto baum = filing::folder_tree(conn, settings, false);
    for (const auto* knoten : filing::flatten(baum)) {
      // A copy, so that the root can be renamed for display without changing the tree. The root is
      // the node with the empty path, and its name depends on the way the store is organised.
      std::string name = knoten->name;
      if (knoten->path.empty())
        name = filing::ist_unterlagen(settings, &conn) ? i18n::gettext("Meine Unterlagen") : i18n::gettext("Alle Belege");
      liste.push_back({{"pfad", knoten->path}, {"name", name}, {"tiefe", knoten->depth()}});
    }
    j["ordnerliste"] = liste;
  }
  Json auswahl = Json::object();
  Json typen = Json::array();
  {
    // names only: counting the stock per type would cost a scan per type;
    // the fixed ones in the page's language, own ones as the user wrote them
    auto namen = belegtypen::labels(conn);
    auto name = [](const std::string& k, const std::string& n) {
      return k.starts_with("EIGEN_") ? n : i18n::gettext(n);
    };
    // The fixed types come first, in the order of the enumeration. Each one is erased from the map
    // after use, so the loop that follows adds only the remaining own types and none appears
    // twice.
    for (auto t : models::ALL_DOCUMENT_TYPES) {
      std::string k(models::to_string(t));
      auto it = namen.find(k);
      // The label is read before the entry is erased, because erasing makes the iterator invalid.
      // A type without a label shows its code.
      typen.push_back({{"kennung", k}, {"name", it != namen.end() ? name(k, it->second) : k}});
      if (it != namen.end()) namen.erase(it);
    }
    for (const auto& [k, n] : namen) typen.push_back({{"kennung", k}, {"name", name(k, n)}});
  }
  auswahl["typen"] = typen;
  auswahl["waehrungen"] = settings.validation.currencies();
  auswahl["saetze"] = settings.validation.known_vat_rates();
  Json arten = Json::array();
  for (const char* k : {"bar", "karte", "ueberweisung", "lastschrift", "unbekannt"})
    arten.push_back({{"kennung", k}, {"name", corrections::klartext(conn, "zahlungsart", Json(k))}});
  auswahl["zahlungsarten"] = arten;
  auswahl["parteien"] = parteien(conn, settings);
  // Works on the list fetched just above, so the names are not read a second time.
  auswahl["parteien_je_feld"] = parteien_je_feld(conn, settings, ex, auswahl["parteien"]);
  j["auswahl"] = auswahl;
  j["system"] = system_block(conn, *doc, seiten);
  j["konto"] = api_finanzblock::kontocheck(conn, settings, id);
  j["zahlung"] = api_finanzblock::zahlung(conn, settings, id);
  j["skonto"] = api_finanzblock::skonto(conn, settings, id);
  return j;
}

// Gives the text pieces of one page with their position, for PDFs that carry a text layer. In
// other cases the answer has the same keys with no pieces, and `quelle` says whether recognised
// text exists.
Json beleg_textebene(db::Connection& conn, const config::Settings& settings, std::int64_t id, std::int64_t seite) {
  auto doc = db::get_document(conn, id);
  if (!doc) throw NichtGefunden();
  const auto text = db::get_ocr_text(conn, id);
  Json ersatz = {{"quelle", text && !util::strip(*text).empty() ? "ocr" : "keine"},
                 {"drehung", 0},
                 {"stuecke", Json::array()}};
  const fs::path datei = store::resolve_stored(settings.data_dir, doc->stored_path);
  std::error_code ec;
  // Pictures have no text layer, and a missing file cannot be opened, so both end with the
  // substitute answer and not with an error.
  if (klein(datei.extension().string()) != ".pdf" || !fs::is_regular_file(datei, ec)) return ersatz;
  ocr::Textebene ebene;
  try {
    // The page is counted from 1 in the request and from 0 in textebene. Page 3 becomes 2, while 0
    // and negative values are raised to 1 first and so give the first page.
    ebene = ocr::textebene(datei, static_cast<int>(std::max<std::int64_t>(seite, 1) - 1));
  } catch (const std::exception& e) {
    // A PDF that cannot be read is only logged, since the page can be shown without the text
    // layer.
    log()->info("Textebene nicht lesbar id={}: {}", id, e.what());
    return ersatz;
  }
  if (ebene.stuecke.empty()) return ersatz;
  // Rounds to five decimals, for example 0.1234567 to 0.12346, which keeps the answer short when a
  // page has many pieces.
  auto fuenf = [](double v) { return std::round(v * 100000.0) / 100000.0; };
  Json stuecke = Json::array();
  for (const auto& t : ebene.stuecke)
    stuecke.push_back({{"text", t.text}, {"x", fuenf(t.x)}, {"y", fuenf(t.y)}, {"b", fuenf(t.b)}, {"h", fuenf(t.h)}});
  return {{"quelle", "pdf"}, {"drehung", ebene.drehung}, {"stuecke", stuecke}};
}

// The history of corrections, newest first. The journal knows documents by checksum and not by id,
// which is why the record is loaded before the query.
Json beleg_protokoll(db::Connection& conn, std::int64_t id) {
  auto doc = db::get_document(conn, id);
  if (!doc) throw NichtGefunden();
  Json zeilen = Json::array();
  // A database without the journal table has no history to show, so the list is empty.
  if (!conn.table_exists("verbund_journal")) return zeilen;
  // Every decision of the journal, with the value of the decision before it
  // on the same field; the oldest one names the value read before any correction.
  auto rows = conn.query(
      "SELECT j.feld, j.wert_json, j.zeit, j.geraet, "
      "  (SELECT p.wert_json FROM verbund_journal p WHERE p.tabelle = 'korrektur' AND p.schluessel = j.schluessel "
      "     AND p.feld = j.feld AND (p.zeit < j.zeit OR (p.zeit = j.zeit AND p.zaehler < j.zaehler)) "
      "     ORDER BY p.zeit DESC, p.zaehler DESC LIMIT 1) AS vorher_json, "
      "  EXISTS (SELECT 1 FROM verbund_journal p WHERE p.tabelle = 'korrektur' AND p.schluessel = j.schluessel "
      "     AND p.feld = j.feld AND (p.zeit < j.zeit OR (p.zeit = j.zeit AND p.zaehler < j.zaehler))) AS hat_vorher, "
      "  c.id AS korrektur, c.previous_value AS erst_vorher "
      "FROM verbund_journal j "
      "LEFT JOIN corrections c ON c.document_id = ? AND c.field_name = j.feld AND c.line_position IS NULL "
      "WHERE j.tabelle = 'korrektur' AND j.schluessel = ? "
      "ORDER BY j.zeit DESC, j.zaehler DESC",
      {static_cast<long long>(id), doc->sha256});
  // Journal values are JSON texts. One that does not parse is shown as the raw text, so a single
  // odd entry does not hide the rest of the history.
  auto entschluesselt = [](const db::Wert& w) -> Json {
    if (w.is_null()) return nullptr;
    try {
      return util::loads(w.as_text());
    } catch (const std::exception&) {
      return w.as_text();
    }
  };
  for (const auto& z : rows) {
    const auto feld = z["feld"].as_text();
    std::string name = belegkorrektur::beschriftung(feld);
    std::string grundfeld = feld;
    // Line corrections carry their line in the field name. "position 2 net_amount" leaves "2
    // net_amount" after nine characters; the blank at 1 splits it into line "2" and field
    // "net_amount", and the latter decides how the values are worded.
    if (feld.rfind("position ", 0) == 0) {
      auto rest = feld.substr(9);
      auto leer = rest.find(' ');
      grundfeld = leer == std::string::npos ? rest : rest.substr(leer + 1);
      name = i18n::formatieren(i18n::gettext("Position %(n)s: %(feld)s"),
                               {{"n", rest.substr(0, leer)}, {"feld", belegkorrektur::beschriftung(grundfeld)}});
    }
    Json vorher;
    // Three cases follow: an earlier decision gives its value; the oldest one takes the value kept
    // with the correction; with neither, the earlier value is reported as unknown, which is
    // different from empty.
    bool bekannt = z["hat_vorher"].as_int() != 0;
    if (bekannt) {
      vorher = entschluesselt(z["vorher_json"]);
    } else {
      bekannt = !z["korrektur"].is_null();
      vorher = bekannt ? Json(z["erst_vorher"].as_text()) : Json(nullptr);
    }
    zeilen.push_back({{"feld", feld},
                      {"feld_name", name},
                      {"zeit", z["zeit"].as_text()},
                      {"geraet", z["geraet"].as_text()},
                      {"vorher", corrections::klartext(conn, grundfeld, vorher)},
                      {"vorher_bekannt", bekannt},
                      {"nachher", corrections::klartext(conn, grundfeld, entschluesselt(z["wert_json"]))}});
  }
  return zeilen;
}

// Offers files that can be linked with this document, at most 30 and the newest first. A missing
// document gives an empty list here.
Json verknuepfbar(db::Connection& conn, std::int64_t id, const std::string& suche) {
  Json dateien = Json::array();
  auto doc = db::get_document(conn, id);
  if (!doc) return dateien;
  const auto kat = doc->kategorie.value_or("");
  const bool nebendatei = kat == "UNTERLAGE" || kat == "SONSTIGE";
  // A link joins a document with a side file, so the opposite kind is offered. An uncategorised
  // file counts as a document. The inserted text is one of two constants; the search words are
  // bound as parameters.
  const std::string art = nebendatei ? "(d.kategorie IS NULL OR d.kategorie = 'BELEG')"
                                     : "d.kategorie IN ('UNTERLAGE', 'SONSTIGE')";
  // An empty search becomes "%%", which matches any name, so the newest files are offered before
  // the person types.
  const std::string muster = "%" + util::lower(util::strip(suche)) + "%";
  auto rows = conn.query(
      "SELECT d.id, d.file_name, d.kategorie, e.supplier, e.document_date, e.gross_amount_cents AS "
      "gross_amount_cents, e.currency FROM documents d LEFT JOIN extractions e ON e.document_id = d.id "
      "WHERE d.deleted_at IS NULL AND d.id != ? AND " + art +
          " AND (lower(d.file_name) LIKE ? OR lower(COALESCE(e.supplier, '')) LIKE ? "
          "      OR lower(COALESCE(e.invoice_number, '')) LIKE ?) "
          "ORDER BY COALESCE(e.document_date, d.created_at) DESC, d.id DESC LIMIT 30",
      {static_cast<long long>(id), muster, muster, muster});
  for (const auto& z : rows) dateien.push_back(zeile_json(z));
  return dateien;
}

// ---- routes ----------------------------------------------------------------------

namespace {

// Runs a write action on an existing document and answers its page state:
// 404 before the action for a missing document.
template <class F>
Response mit_beleg(Api& api, Request& req, F&& aktion, bool unter_beleg = false) {
  // The id and the body are read before the session is opened, so a malformed request does not
  // reach the database.
  const auto id = ganzzahl(req, "doc_id");
  auto w = werte(req);
  auto s = api.belege_conn();
  if (!db::get_document(s.conn, id)) throw NichtGefunden();
  Json extra = Json::object();
  // The action reports results through `extra`. If it throws, neither the sidecar nor the page
  // state is produced.
  aktion(s, id, w, extra);
  // whatever the page changed, the sidecar says it too
  if (!s.conn.in_transaction()) sidecar::update_sidecars(s.conn, s.settings, {id});
  // Read after the action and the sidecar update, so the answer shows the document as it now is.
  auto j = beleg_lesen(s.conn, s.settings, id);
  // Two shapes of answer: the page state under `beleg` beside the results of the action, or the
  // results mixed into the page state.
  if (unter_beleg) {
    extra["beleg"] = std::move(j);
    return Response::json(extra);
  }
  // A key in `extra` replaces a page key of the same name, so an action must choose names that
  // beleg_lesen does not use.
  for (auto& [k, v] : extra.items()) j[k] = v;
  return Response::json(j);
}

// Turns blank form input into nullopt and trims the rest, so "  " and a missing value mean the
// same to the functions that receive it.
std::optional<std::string> leer_ist_nichts(const std::string& s) {
  auto t = util::strip(s);
  if (t.empty()) return std::nullopt;
  return t;
}

// Keys of a line in the request, paired with the field names the correction code works with.
const std::vector<std::pair<std::string, std::string>> POSITIONSFELDER = {
    {"beschreibung", "description"}, {"netto", "net_amount"}, {"satz", "vat_rate"}, {"brutto", "gross_amount"}};

}  // namespace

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
    // Without this check a missing document would look the same as one without recognised text,
    // since both would give "".
    if (!db::get_document(s.conn, id)) throw NichtGefunden();
    return Response::json({{"text", db::get_ocr_text(s.conn, id).value_or("")}});
  });

  api.get("/belege/{doc_id}/textebene", [&api](Request& req) {
    const auto id = ganzzahl(req, "doc_id");
    const auto seite = ganzzahl_query(req, "seite", 1);
    auto s = api.belege_conn();
    return Response::json(beleg_textebene(s.conn, s.settings, id, seite));
  });
  api.get("/belege/{doc_id}/protokoll", [&api](Request& req) {
    const auto id = ganzzahl(req, "doc_id");
    auto s = api.belege_conn();
    return Response::json({{"zeilen", beleg_protokoll(s.conn, id)}});
  });

  // corrections, direction and review
  api.post("/belege/{doc_id}/korrektur", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json& extra) {
      belegkorrektur::Eingabe e;
      // Blank input and "[]" both mean that no tax shares were entered. In that case the single
      // rate stays as sent.
      const bool anteile = [&] {
        auto t = util::strip(text(w, "steueranteile"));
        return !t.empty() && t != "[]";
      }();
      // Only fields present in the body are passed on. A field sent as an empty text is passed as
      // well, so leaving a field out and emptying it remain two different requests.
      for (const auto& [feld, spalte] : db::CORRECTABLE_FIELDS()) {
        if (!w.contains(feld)) continue;
        // tax shares replace the single rate
        e.felder.emplace_back(feld, feld == "vat_rate" && anteile ? std::string() : text(w, feld));
      }
      // Only the JSON value true confirms the amounts; the text "true" or the number 1 does not.
      e.betraege_bestaetigt = w.contains("betraege_bestaetigt") && w["betraege_bestaetigt"].is_boolean() &&
                              w["betraege_bestaetigt"].get<bool>();
      if (auto it = w.find("positionen"); it != w.end() && it->is_array()) {
        for (const auto& p : *it) {
          if (!p.is_object()) continue;
          belegkorrektur::Positionswerte pw;
          auto pos = text(p, "position");
          // The line number must be readable in full. "2a" is parsed up to 1 of its 2 characters,
          // so that line is skipped while the others are still handled.
          try {
            std::size_t n = 0;
            pw.position = std::stoll(pos, &n);
            if (n != pos.size()) continue;
          } catch (const std::exception&) {
            continue;
          }
          for (const auto& [schluessel, feld] : POSITIONSFELDER)
            if (p.contains(schluessel)) pw.werte.emplace_back(feld, text(p, schluessel));
          e.positionen.push_back(std::move(pw));
        }
      }
      e.gezahlt_cents = euer::gezahlt_cents;
      auto r = belegkorrektur::korrigieren(s.conn, s.settings, id, e);
      Json fehler = Json::array();
      // Refused fields do not fail the request. They come back as sentences beside `geaendert`, so
      // a person sees which inputs were taken and which were not.
      for (const auto& a : r.abgelehnt) {
        if (a.position)
          fehler.push_back(i18n::formatieren(i18n::gettext("Position %(n)s: %(grund)s"),
                                             {{"n", std::to_string(*a.position)}, {"grund", a.grund}}));
        else
          fehler.push_back(belegkorrektur::beschriftung(a.feld) + ": " + a.grund);
      }
      // The key is present even without a change of side, with null as its value.
      Json wirkung = {{"seitenwechsel", nullptr}};
      if (r.seitenwechsel)
        wirkung["seitenwechsel"] = {
            {"von", r.seitenwechsel->von}, {"nach", r.seitenwechsel->nach}, {"cents", r.seitenwechsel->cents}};
      extra = {{"geaendert", r.geaendert}, {"fehler", fehler}, {"wirkung", wirkung}};
    }, true);
  });
  api.post("/belege/{doc_id}/korrektur/zuruecknehmen", [&api](Request& req) {
    const auto id = ganzzahl(req, "doc_id");
    auto w = werte(req);
    auto s = api.belege_conn();
    if (!db::get_document(s.conn, id)) throw NichtGefunden();
    const auto feld = util::strip(text(w, "feld"));
    const auto& felder = db::CORRECTABLE_FIELDS();
    // The name is compared with the correctable fields before anything is undone, so other names
    // are refused with a sentence of their own.
    if (std::none_of(felder.begin(), felder.end(), [&](const auto& p) { return p.first == feld; }))
      throw BelegFehler(i18n::gettext("Dieses Feld lässt sich nicht korrigieren."));
    // Returns whether there was a correction and the value that holds afterwards. Both are needed:
    // a missing correction is an error, while an empty value is a valid result.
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
      belegkorrektur::geprueft(s.conn, s.settings, id, leer_ist_nichts(text(w, "richtung")),
                               leer_ist_nichts(text(w, "grund")));
    });
  });
  api.post("/belege/{doc_id}/neu-lesen", [&api](Request& req) -> Response {
    // The result is not used. The call still rejects a malformed id, and the next one requires a
    // finished set-up, before the route refuses with its sentence.
    ganzzahl(req, "doc_id");
    api.eingerichtet();
    throw BelegFehler(
        i18n::gettext("Diese Aktion wurde durch die sichere Neuerkennung mit Änderungsvorschlägen ersetzt."));
  });

  api.post("/belege/{doc_id}/bearbeitung", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json& extra) {
      // mit_beleg has found the document on this same connection, so the optional is dereferenced
      // without a further check. Other actions below do the same.
      const auto kat = db::get_document(s.conn, id)->kategorie.value_or("");
      if (kat == "UNTERLAGE" || kat == "SONSTIGE")
        throw BelegFehler(i18n::gettext("Eine Unterlage hat keinen Bearbeitungsstand. Soll sie einen bekommen, "
                                        "stellen Sie die Kategorie auf Finanzbeleg."));
      models::WorkflowStatus stand;
      try {
        // An unknown state is reported with the parser's own text, before anything is written.
        stand = models::parse_workflow_status(text(w, "wert"));
      } catch (const std::exception& f) {
        throw BelegFehler(f.what());
      }
      auto r = workflow::set_status(s.conn, s.settings, {id}, stand);
      extra["hinweise"] = r.second;
    });
  });
  api.post("/belege/{doc_id}/sichtung", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      auto art = leer_ist_nichts(text(w, "art"));
      // An empty kind is passed as nullopt. The page reports `von_hand` only when a kind is
      // stored.
      db::set_beleg_art(s.conn, id, art);
      try {
        // The decision is stored first and stands even if filing fails. The failure is only
        // logged, and the answer still shows the page state.
        filing::file_document(s.conn, s.settings, id);
      } catch (const std::exception& f) {
        log()->warn("Einsortieren nach Sichtung übersprungen: {}", f.what());
      }
    });
  });

  // category and links
  api.post("/belege/{doc_id}/kategorie", [&api](Request& req) {
    return mit_beleg(api, req, [&api](Api::Sitzung& s, std::int64_t id, const Json& w, Json& extra) {
      // Set in advance, so the key is in the answer whether or not a question has to be asked.
      extra["bestaetigen"] = nullptr;
      bool neu_lesen = false;
      try {
        auto r = kategorie::setze_hand(s.conn, &s.settings, id, util::strip(text(w, "kategorie")),
                                       flagge(w, "bestaetigt"));
        neu_lesen = r.neu_lesen;
      } catch (const kategorie::KategorieFehler& f) {
        // Only an error that lists consequences and touches no invoice becomes a question to the
        // person, who can repeat the request with `bestaetigt`. With `rechnung` at 1, for example,
        // the same error is thrown on unchanged.
        if (!f.folgen || f.folgen->rechnung > 0) throw;
        extra["bestaetigen"] = {{"meldung", f.what()}, {"folgen", f.folgen->to_json()}};
        // Nothing is refiled or started while the question is open; mit_beleg still answers with
        // the page state and the question in it.
        return;
      }
      // Done only after the category has been set, as this step works from the stored state. A new
      // run is asked for only if the category requires reading again and a starter is configured.
      kategorie::nachziehen(s.conn, s.settings, id);
      if (neu_lesen && api.deps().lauf_starten) api.deps().lauf_starten();
    });
  });

  api.post("/belege/{doc_id}/nutzung", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json& extra) {
      const auto neu = util::strip(text(w, "wert"));
      // The previous value goes into the answer, which lets the page offer a way back.
      extra["vorher"] = belegnutzung::setzen(s.conn, id, neu);
      // An own invoice is not marked as reviewed along with its use, even if the request asks for
      // it.
      if (flagge(w, "geprueft") && !belegnutzung::ist_eigene_rechnung(s.conn, id)) {
        auto wahl = leer_ist_nichts(text(w, "richtung"));
        // A private document without a stated direction is taken as incoming. A direction that was
        // sent takes precedence, and other uses pass on nullopt.
        if (!wahl && neu == belegnutzung::PRIVAT) wahl = "eingang";
        belegkorrektur::geprueft(s.conn, s.settings, id, wahl, std::nullopt);
      }
    });
  });
  api.post("/belege/{doc_id}/verknuepfung", [&api](Request& req) {
    // The body is read ahead so that a bad partner id is refused before the session opens. Only
    // digits and at most 18 of them are let through, so the later std::stoll cannot overflow.
    const auto w_vorab = werte(req);
    const auto mit = util::strip(text(w_vorab, "mit"));
    if (mit.empty() || !std::all_of(mit.begin(), mit.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        mit.size() > 18)
      throw BelegFehler(i18n::gettext("Keine Datei gewählt."));
    return mit_beleg(api, req, [mit](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      const std::int64_t andere = std::stoll(mit);
      const auto kat = db::get_document(s.conn, id)->kategorie.value_or("");
      const bool nebendatei = kat == "UNTERLAGE" || kat == "SONSTIGE";
      // The link has fixed roles, whichever page it is made from. On side file 7 with `mit` 12 the
      // document is 12 and the file 7; on document 12 with `mit` 7 the result is the same.
      const std::int64_t beleg = nebendatei ? andere : id, datei = nebendatei ? id : andere;
      if (flagge(w, "loesen")) {
        // The category may have changed since the link was made, which swaps the roles worked out
        // above. If nothing was removed, the opposite order is tried.
        if (!kategorie::loese(s.conn, beleg, datei)) kategorie::loese(s.conn, datei, beleg);
      } else {
        kategorie::verknuepfe(s.conn, beleg, datei);
      }
    });
  });
  api.get("/belege/{doc_id}/verknuepfbar", [&api](Request& req) {
    const auto id = ganzzahl(req, "doc_id");
    auto s = api.belege_conn();
    return Response::json({{"dateien", verknuepfbar(s.conn, id, req.param("q").value_or(""))}});
  });

  api.get("/importregel/uebersprungen", [&api](Request&) {
    auto s = api.belege_conn();
    Json dateien = Json::array();
    // The entries are moved out of the temporary list, which is not used again. At most 500 are
    // asked for.
    for (auto& d : importregel::liste(s.conn, 500)) dateien.push_back(std::move(d));
    return Response::json({{"dateien", dateien}, {"regel_an", s.settings.paths.sonstige_ueberspringen()}});
  });
  api.post("/importregel/{eintrag_id}/importieren", [&api](Request& req) {
    const auto eintrag = ganzzahl(req, "eintrag_id");
    // Declared outside the block, because the id is needed for the answer after the session has
    // ended.
    std::int64_t id = 0;
    {
      auto s = api.belege_conn();
      id = importregel::importieren(s.conn, s.settings, eintrag);
    }  // the connection closes before the run is asked for
    if (api.deps().lauf_starten) api.deps().lauf_starten();
    return Response::json({{"id", id}, {"meldung", i18n::gettext("Aufgenommen, die Verarbeitung läuft.")}});
  });
  api.get("/kategorie/vorschau", [&api](Request&) {
    auto s = api.belege_conn();
    Json faelle = Json::array();
    // Shows up to 500 proposed changes of category and writes nothing.
    for (const auto& f : kategorie::vorschau(s.conn, 500)) faelle.push_back(f.to_json());
    return Response::json({{"faelle", faelle}});
  });

  // attributes
  api.post("/belege/{doc_id}/posten", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      // The item stands even when the rule is refused afterwards; any item
      // but `anlage` takes the document's asset out of the register.
      euerposten::setzen(s.conn, id, util::strip(text(w, "posten")));
      // A missing or null `regel` leaves the supplier's rule as it is; only an explicit yes or no
      // changes it.
      if (!w.contains("regel") || w["regel"].is_null()) return;
      if (flagge(w, "regel")) {
        euerposten::regel_anlegen(s.conn, id);
      } else {
        // Switching the rule off looks it up by the document's supplier. Without a supplier the
        // lookup gets an empty name, and if no rule is found nothing is deleted.
        const auto ex = db::get_extraction(s.conn, id);
        if (auto r = euerposten::regel_fuer(s.conn, ex && ex->supplier ? *ex->supplier : std::string()))
          euerposten::regel_loeschen(s.conn, r->id);
      }
    });
  });
  api.post("/belege/{doc_id}/anlage", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      // One asset per document: a second call changes it.
      anlagen::anlegen(s.conn, id, text(w, "bezeichnung"), text(w, "anschaffung"), ganze_zahl(w, "kosten_cents"),
                       ganze_zahl(w, "nutzungsjahre"), text(w, "notiz"));
    });
  });
  api.post("/belege/{doc_id}/person", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      const auto t = util::strip(text(w, "person_id"));
      // Stays empty for blank, non-numeric or overlong input, and setzen is then called without a
      // person. The limit of 18 digits keeps std::stoll in range.
      std::optional<std::int64_t> pid;
      if (!t.empty() && t.size() <= 18 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        pid = std::stoll(t);
      try {
        personen::setzen(s.conn, id, pid);
      } catch (const std::invalid_argument& f) {
        throw BelegFehler(f.what());
      }
    });
  });
  api.post("/belege/{doc_id}/schlagwort", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      auto name = util::strip(text(w, "name"));
      if (name.empty()) throw BelegFehler(i18n::gettext("Das Schlagwort braucht einen Namen."));
      // The inner call runs first and yields the id of the tag, whether it was created now or
      // existed before; that id is then attached.
      db::attach_tag(s.conn, id, db::upsert_tag(s.conn, name));
    });
  });
  api.post("/belege/{doc_id}/schlagwort/loeschen", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      auto t = util::strip(text(w, "tag_id"));
      // A blank id stays 0 and is passed on as such; only text that is not a number is refused.
      std::int64_t tag = 0;
      if (!t.empty()) {
        try {
          std::size_t n = 0;
          tag = std::stoll(t, &n);
          // Thrown inside the try on purpose: "12x" stops at 2 of 3 characters and ends in the
          // same validation error as text without a number.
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
      // The date may be typed in the usual written forms. It is stored in ISO form, and input that
      // cannot be read is refused before anything is written.
      auto datum = normalize::parse_date_string(util::strip(text(w, "faellig")));
      if (!datum) throw BelegFehler(i18n::gettext("Kein gültiges Datum (zum Beispiel 15.09.2026)."));
      db::upsert_reminder(s.conn, id, models::iso_date(*datum), "manual", leer_ist_nichts(text(w, "notiz")));
    });
  });
  api.post("/belege/{doc_id}/garantie", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      auto datum = normalize::parse_date_string(util::strip(text(w, "faellig")));
      if (!datum) throw BelegFehler(i18n::gettext("Kein gültiges Datum (zum Beispiel 15.09.2026)."));
      // Uses its own function and not the general reminder with "manual", so a warranty date stays
      // apart from deadlines entered by hand.
      reminders::garantie_festlegen(s.conn, id, models::iso_date(*datum));
    });
  });

  // file operations
  api.post("/belege/{doc_id}/drehen", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      const auto t = util::strip(text(w, "grad"));
      // A quarter turn is the default for a blank value and, further down, also for 0, since a
      // turn by 0 would do nothing.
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
      // Catches numbers that were read correctly but are no quarter turn, such as 45.
      if (grad % 90 != 0) throw BelegFehler(i18n::gettext("Drehen geht nur in Vierteln."));
      auto jetzt = db::get_document(s.conn, id)->drehung;
      // Brings the result into 0 to 270. In C++ the remainder of a negative number is negative:
      // from 0 by -90 gives -90, adding 360 gives 270, and the second remainder keeps it. From 270
      // by 90 the result is 0.
      db::set_drehung(s.conn, id, static_cast<int>((((jetzt + grad) % 360) + 360) % 360));
    });
  });
  api.post("/belege/{doc_id}/datei", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      try {
        // Folder and name are handed over as sent, without trimming; checking them is left to
        // datei_umlegen.
        filing::datei_umlegen(s.conn, s.settings, id, text(w, "ordner"), text(w, "name"));
      } catch (const fs::filesystem_error& f) {
        throw BelegFehler(f.what());  // the system's own words for a move that failed
      }
    });
  });
  api.post("/belege/{doc_id}/zuschnitt", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json& w, Json&) {
      const auto aktion = util::strip(text(w, "aktion"));
      // Switching off is handled first, because it needs neither the file nor a check of its kind.
      if (aktion == "aus") {
        belegzuschnitt::ausschalten(s.conn, id);
        return;
      }
      // Both words lead to the same calculation below, so "neu" repeats it for a document that
      // already has a crop.
      if (aktion != "an" && aktion != "neu") throw BelegFehler(i18n::gettext("Unbekannte Aktion für den Zuschnitt."));
      const auto datei = store::resolve_stored(s.settings.data_dir, db::get_document(s.conn, id)->stored_path);
      // The stored file decides, not the uploaded name. Other kinds are refused before the
      // calculation starts.
      if (!belegzuschnitt::ist_bild(datei))
        throw BelegFehler(i18n::gettext("Nur fotografierte Belege lassen sich zuschneiden."));
      belegzuschnitt::berechnen(s.conn, id, datei);
    });
  });
  api.post("/belege/{doc_id}/loeschen", [&api](Request& req) {
    return mit_beleg(api, req, [](Api::Sitzung& s, std::int64_t id, const Json&, Json&) {
      auto [n, meldungen] = filing::in_papierkorb(s.conn, s.settings, {id});
      // If in_papierkorb reports no document moved, the deletion is still recorded in the
      // database. The record remains readable after that, which mit_beleg needs to answer with the
      // page state.
      if (n == 0) db::soft_delete(s.conn, {id});
      (void)meldungen;
    });
  });
}

}  // namespace fendrel::api
