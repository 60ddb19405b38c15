#include "fendrel/run/rechnungsseite.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "fendrel/federation/verbund_rundruf.hpp"
#include "fendrel/core/datenstand.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/laender.hpp"
#include "fendrel/finance/steuerstatus.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/rechnungen/abbildung.hpp"
#include "fendrel/rechnungen/absender.hpp"
#include "fendrel/rechnungen/gobd.hpp"
#include "fendrel/rechnungen/kontakte.hpp"
#include "fendrel/rechnungen/nummernkonflikte.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/rechnungen/pdf.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/rechnungen/texte.hpp"
#include "fendrel/run/rechnungsdienste.hpp"
#include "fendrel/util/antworttext.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::rechnungsseite {

namespace fs = std::filesystem;
namespace ablage = rechnungen::ablage;
namespace ausstellen = rechnungen::ausstellen;
namespace absender = rechnungen::absender;
using rechnungen::Rechnung;
using util::Decimal;
using util::Json;

namespace {

std::string geld(const Decimal& d) { return rechnungen::stand::dezimal_text(d); }

Json entwurf_objekt(const std::string& daten) {
  if (daten.empty()) return Json::object();
  try {
    Json j = Json::parse(daten);
    return j.is_object() ? j : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

std::string feld(const Json& o, const char* k) {
  if (!o.is_object() || !o.contains(k) || !o[k].is_string()) return "";
  return o[k].get<std::string>();
}

// The profile a draft names, nothing when it no longer exists.
std::optional<config::AbsenderProfil> profil_von(const config::Settings& s, const std::string& kennung) {
  try {
    return kennung.empty() ? absender::standard(s) : absender::holen(s, kennung);
  } catch (const absender::Unbekannt&) {
    return std::nullopt;
  }
}

std::string vorschlag(db::Connection& conn, const config::Settings& s, std::string_view art, const std::string& abs,
                      int jahr) {
  try {
    return ausstellen::nummer_vorschlag(conn, s, art, abs, jahr);
  } catch (const Fehler& e) {
    if (e.fehlerart() == Fehlerart::ungueltig) return "";
    throw;
  }
}

int jahr_heute() { return std::stoi(util::heute_iso().substr(0, 4)); }

// What the rows of the page need of each other and of finance, read for all
// rows at once: a page of thousands of invoices costs a few reads per table,
// not a dozen reads per row.
struct Seitenvorrat {
  std::vector<ablage::Zeile> alle;
  std::vector<std::shared_ptr<const Rechnung>> aufgetaut;  // beside `alle`: the frozen state, thawed once
  std::map<std::int64_t, std::string> nummern, storniert_durch;
  std::map<std::int64_t, Decimal> gutgeschrieben;  // by invoice row: its corrections' payable amounts
  std::map<std::int64_t, std::string> ablagepfade;  // by outgoing document
  std::optional<zahlungen::Postenvorrat> zahlungen;
  zahlungen::Datum heute = zahlungen::heute();

  Seitenvorrat(db::Connection& conn, std::vector<ablage::Zeile> zeilen,
               std::vector<std::shared_ptr<const Rechnung>> aufgetaut_)
      : alle(std::move(zeilen)), aufgetaut(std::move(aufgetaut_)) {
    std::vector<std::int64_t> belege;
    for (const auto& z : alle) {
      if (z.nummer) nummern.emplace(z.id, *z.nummer);
      if (z.storno_von) storniert_durch.try_emplace(*z.storno_von, z.nummer.value_or(""));
      if (z.document_id) belege.push_back(*z.document_id);
    }
    for (std::size_t i = 0; i < alle.size(); ++i)
      if (ablage::ist_korrektur(alle[i]) && aufgetaut[i]) {
        auto& summe = gutgeschrieben.try_emplace(*alle[i].bezug, Decimal(0)).first->second;
        summe = summe + aufgetaut[i]->zahlbetrag();
      }
    for (const auto& r : conn.query("SELECT d.id, COALESCE(d.stored_path, '') FROM documents d "
                                    "JOIN rechnungen r ON r.document_id = d.id"))
      ablagepfade.emplace(r[0].as_int(), r[1].as_text());
    zahlungen.emplace(conn, belege);
  }

  Decimal gutschriften(std::int64_t id) const {
    auto it = gutgeschrieben.find(id);
    return it != gutgeschrieben.end() ? it->second : Decimal(0);
  }
};

// A row written member by member: the bytes util::antworttext gives for the
// same object, without building the object first (thousands of rows a read).
class Zeilenschreiber {
 public:
  void text(std::string_view k, std::string_view v) {
    name(k);
    util::antworttext_anhaengen(out_, v);
  }
  void zahl(std::string_view k, std::int64_t v) {
    name(k);
    out_ += std::to_string(v);
  }
  void zahl_oder_null(std::string_view k, const std::optional<std::int64_t>& v) {
    if (v) return zahl(k, *v);
    name(k);
    out_ += "null";
  }
  void wahr(std::string_view k, bool v) {
    name(k);
    out_ += v ? "true" : "false";
  }
  void wert(std::string_view k, const Json& v) {
    name(k);
    out_ += util::antworttext(v);
  }
  std::string fertig() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void name(std::string_view k) {
    out_ += out_.size() > 1 ? ",\"" : "\"";
    out_ += k;  // the row's own keys: plain ASCII
    out_ += "\":";
  }
  std::string out_ = "{";
};

// A row of the page: its date for the order and its text.
struct Zeilentext {
  std::string datum, text;
};

// What a row shows of its invoice that an issued one reads from its frozen
// state and a draft from its own text.
struct Angaben {
  std::string kunde, datum, absender_name, rechnungsart = "normal", waehrung = "EUR";
};

Angaben angaben_von(const Rechnung& r) {
  const auto& f = r.felder();
  return {f.empfaenger.name, f.datum.iso(), f.aussteller.name, std::string(rechnungen::text_von(f.rechnungsart)),
          f.waehrung};
}

Angaben angaben_von(const config::Settings& s, const Json& entwurf, const std::string& abs) {
  Angaben a;
  if (entwurf.contains("empfaenger")) a.kunde = feld(entwurf["empfaenger"], "name");
  a.datum = feld(entwurf, "datum");
  if (auto art = feld(entwurf, "rechnungsart"); !art.empty()) a.rechnungsart = art;
  if (auto w = feld(entwurf, "waehrung"); !w.empty()) a.waehrung = w;
  if (auto p = profil_von(s, abs)) a.absender_name = p->name();
  return a;
}

Zeilentext zeile(db::Connection& conn, const config::Settings& s, const ausstellen::Dienste& dienste,
                 const Seitenvorrat& v, std::size_t i, const std::string& daten, const std::string& angelegt,
                 const std::string& kennung) {
  const ablage::Zeile& z = v.alle[i];
  const bool ist_entwurf = z.status == ablage::ENTWURF;
  // An issued row shows its frozen state; its draft text is read only for a sender it does not name.
  const Json entwurf = ist_entwurf || !v.aufgetaut[i] || z.absender.empty() ? entwurf_objekt(daten) : Json::object();
  const std::string abs = !z.absender.empty() ? z.absender : feld(entwurf, "absender");
  Angaben a = v.aufgetaut[i] ? angaben_von(*v.aufgetaut[i]) : angaben_von(s, entwurf, abs);
  std::string brutto, offen, faellig, korrektur, bezug_nummer, gutgeschrieben, aufbewahren, nach_korrektur, zu_viel;
  bool xrechnung = false;
  std::optional<zahlungen::Posten> posten;
  std::string zinsen_berechnet;
  if (const auto& r = v.aufgetaut[i]) {
    const auto& f = r->felder();
    brutto = geld(r->zahlbetrag());
    faellig = f.faellig.iso();
    xrechnung = r->ist_xrechnung() && z.xml_sha256 && !z.xml_sha256->empty();
    if (z.art == "storno") korrektur = std::string(rechnungen::text_von(f.korrektur));
    bezug_nummer = !f.bezug_nummer.empty() ? f.bezug_nummer : f.storno_von_nummer;
    if (f.offen) offen = geld(*f.offen);
    if (z.art == "rechnung") {
      gutgeschrieben = geld(v.gutschriften(z.id));
      // the amount owed after the corrections, as the document page names it
      if (!v.gutschriften(z.id).is_zero() && z.status != ablage::STORNIERT)
        nach_korrektur = geld(r->zahlbetrag() - v.gutschriften(z.id));
      // A cancelled invoice owes nothing; its payments show as a credit in the payments overview.
      if (z.status == ablage::STORNIERT) offen.clear();
      if (z.document_id && z.status == ablage::GESTELLT) posten = v.zahlungen->posten(s, *z.document_id, v.heute);
      if (posten) {
        offen = geld(rechnungsdienste::offener_posten(*posten).offen);
        if (posten->ueberzahlt() > Decimal(0)) zu_viel = geld(posten->ueberzahlt());
        if (auto zinsen = rechnungsdienste::zinsen_nicht_freigegeben(*posten)) zinsen_berechnet = geld(*zinsen);
      }
    }
    aufbewahren = rechnungen::gobd::aufbewahren_bis(f.datum).iso();
  }
  if (z.bezug && bezug_nummer.empty())
    if (auto it = v.nummern.find(*z.bezug); it != v.nummern.end()) bezug_nummer = it->second;
  std::string nummer_vorschlag;
  if (ist_entwurf && (z.art == "rechnung" || z.art == "angebot") && profil_von(s, abs)) {
    int jahr = jahr_heute();
    bool lesbar = true;
    if (!a.datum.empty()) {
      try {
        jahr = std::stoi(a.datum.substr(0, 4));
      } catch (const std::exception&) {
        lesbar = false;
      }
    }
    if (lesbar) nummer_vorschlag = vorschlag(conn, s, z.art, abs, jahr);
  }
  const auto durch = v.storniert_durch.find(z.id);
  const std::string storniert_durch = durch != v.storniert_durch.end() ? durch->second : "";
  std::string zahlungsstatus;
  if (z.art == "rechnung" && z.document_id && (z.status == ablage::GESTELLT || z.status == ablage::STORNIERT)) {
    const Decimal zahlbetrag = v.aufgetaut[i] ? v.aufgetaut[i]->zahlbetrag() : Decimal(0);
    // A cash discount taken within its terms settles the invoice as well as the full amount.
    const Decimal skonto = posten ? posten->skonto : Decimal(0);
    const Decimal bezahlt = v.zahlungen->gezahlt(*z.document_id);
    // A cancelled invoice owes nothing: only payments made before keep a state.
    if (z.status == ablage::GESTELLT || bezahlt > Decimal(0))
      zahlungsstatus = ablage::zahlungsstatus(bezahlt, zahlbetrag - v.gutschriften(z.id) - skonto);
  }
  std::string ablagepfad;
  if (z.document_id)
    if (auto it = v.ablagepfade.find(*z.document_id); it != v.ablagepfade.end()) ablagepfad = it->second;
  Zeilenschreiber w;
  w.zahl("id", z.id);
  w.text("art", z.art);
  w.text("nummer", z.nummer.value_or(""));
  w.text("nummer_vorschlag", nummer_vorschlag);
  w.text("datum", a.datum);
  w.text("kunde", a.kunde);
  w.text("brutto", brutto);
  w.text("offen", offen);
  w.text("zinsen_berechnet", zinsen_berechnet);
  w.text("faellig", faellig);
  w.text("dokumentstatus", z.status);
  w.text("zahlungsstatus", zahlungsstatus);
  w.zahl_oder_null("storno_von", z.storno_von);
  w.zahl_oder_null("document_id", z.document_id);
  w.wahr("hat_datei", !z.datei.empty() || z.document_id.has_value());
  w.text("pdf_name", ausstellen::dateiname_fuer(conn, z, ablagepfad, dienste));
  w.text("storniert_durch", storniert_durch);
  w.zahl_oder_null("bezug", z.bezug);
  w.text("bezug_nummer", bezug_nummer);
  w.zahl("mahnstufe", z.mahnstufe);
  w.text("grund", z.grund);
  w.text("gueltig_bis", z.gueltig_bis.value_or(""));
  w.text("absender", abs);
  w.text("absender_name", a.absender_name);
  w.text("rechnungsart", a.rechnungsart);
  w.text("korrektur", korrektur);
  w.text("waehrung", a.waehrung);
  w.wahr("xrechnung", xrechnung);
  w.text("aufbewahren_bis", aufbewahren);
  w.text("gutgeschrieben", gutgeschrieben);
  w.text("nach_korrektur", nach_korrektur);
  w.text("zu_viel", zu_viel);
  w.text("angelegt", angelegt);
  w.wert("entwurf", ist_entwurf ? entwurf : Json(nullptr));
  w.text("basis", ablage::entwurfsbasis(daten, z.art, z.absender));
  w.text("kennung", ist_entwurf ? kennung : std::string());
  return {std::move(a.datum), std::move(w).fertig()};
}

// No right and no number yet, no other device known to this folder, and
// the discovery has listened long enough without hearing another instance.
bool allein_und_neu(db::Connection& conn) {
  if (!rechnungen::nummern::erstes_mal(conn)) return false;
  if (conn.scalar("SELECT count(*) FROM verbund_geraete WHERE selbst = 0").as_int() > 0) return false;
  return verbund_rundruf::allein_im_netz();
}

Json ausstellrecht(db::Connection& conn) {
  const auto recht = rechnungen::nummern::recht(conn);
  // The sentence the page asks for before this device replaces a lost one.
  Json a{{"eingerichtet", recht.has_value()},
         {"kreis", recht && !recht->kreis.empty()},
         {"geraet", rechnungen::nummern::geraet_kennung()},
         {"bestaetigung", std::string(rechnungen::nummern::BESTAETIGUNG)}};
  try {
    rechnungen::nummern::pruefe(conn);
    a["frei"] = true;
    a["grund"] = "";
  } catch (const rechnungen::nummern::Gesperrt& e) {
    a["frei"] = false;
    a["grund"] = e.what();
    a["uebernehmen"] = recht && recht->uebergabe_offen && recht->geraet == rechnungen::nummern::geraet_kennung();
  }
  return a;
}

Json profil_json(const config::Settings& s, const config::AbsenderProfil& p, const std::string& standard,
                const std::string& kreis) {
  Json fehlt = Json::array(), pruefung = Json::array();
  for (const auto& f : absender::fehlende_angaben(p, &s)) fehlt.push_back(f);
  for (const auto& k : absender::pruefpunkte(p, &s))
    pruefung.push_back(
        Json{{"schluessel", k.schluessel}, {"titel", k.titel}, {"ok", k.ok}, {"grund", k.grund}, {"ziel", k.ziel}});
  return Json{{"kennung", p.kennung()},
              {"name", p.name()},
              {"art", p.art()},
              {"rechtsform", p.rechtsform()},
              {"strasse", p.strasse()},
              {"plz", p.plz()},
              {"ort", p.ort()},
              {"land", p.land()},
              {"email", p.email()},
              {"telefon", p.telefon()},
              {"steuernummer", p.steuernummer()},
              {"ust_id", p.ust_id()},
              {"registernummer", p.registernummer()},
              {"registergericht", p.registergericht()},
              {"kleinunternehmer_id", p.kleinunternehmer_id()},
              {"kontoinhaber", p.kontoinhaber()},
              {"iban", p.iban()},
              {"bic", p.bic()},
              {"bank", p.bank()},
              {"webseite", p.webseite()},
              {"logo", p.logo()},
              {"akzent", p.akzent()},
              {"zahlungsziel_tage", p.zahlungsziel_tage()},
              {"steuerstatus", p.steuerstatus()},
              {"steuerstatus_bestaetigt", p.steuerstatus_bestaetigt()},
              {"vorlage_rechnung", p.vorlage_rechnung()},
              {"vorlage_angebot", p.vorlage_angebot()},
              {"vorlage_storno", p.vorlage_storno()},
              {"schlusstext", p.schlusstext()},
              {"angebotstext", p.angebotstext()},
              {"angebot_gueltig_tage", p.angebot_gueltig_tage()},
              {"fehlt", fehlt},
              {"pruefung", pruefung},
              {"steuerstatus_durch_einstellungen", absender::durch_einstellungen(p, &s)},
              {"vorlagen", {{"rechnung", absender::vorlage(p, "rechnung", s, kreis)},
                            {"angebot", absender::vorlage(p, "angebot", s, kreis)},
                            {"storno", absender::vorlage(p, "storno", s, kreis)}}},
              {"standard", p.kennung() == standard}};
}

Json abschlag(const ablage::Zeile& z) {
  const Rechnung r = rechnungen::stand::auftauen(*z.stand);
  return Json{{"id", z.id},
              {"nummer", z.nummer.value_or("")},
              {"datum", r.felder().datum.iso()},
              {"kunde", r.felder().empfaenger.name},
              {"absender", z.absender},
              {"netto", geld(r.basis())},
              {"steuer", geld(r.steuer())},
              {"brutto", geld(r.brutto())},
              {"waehrung", r.felder().waehrung}};
}

}  // namespace

void erstes_ausstellrecht(db::Connection& conn) {
  if (rechnungen::nummern::recht(conn) || !allein_und_neu(conn)) return;
  try {
    rechnungen::nummern::einrichten(conn, true);
  } catch (const rechnungen::nummern::Gesperrt&) {
    // a second save set it up meanwhile
  }
}

Json steuerfaelle() {
  return Json::array(
      {Json{{"code", "inland"},
            {"name", i18n::gettext("Umsatzsteuer nach Satz")},
            {"satz", i18n::gettext("Die Regel: Umsatzsteuer je Position, Kleinunternehmer ohne Steuer.")}},
       Json{{"code", "reverse_charge"},
            {"name", i18n::gettext("Reverse Charge, Steuerschuldnerschaft des Leistungsempfängers")},
            {"satz", i18n::gettext("Leistung an ein Unternehmen in einem anderen EU-Land oder ein Fall des § 13b "
                                   "UStG. Keine Umsatzsteuer, der Empfänger schuldet sie; braucht seine USt-IdNr.")}},
       Json{{"code", "ig_lieferung"},
            {"name", i18n::gettext("Innergemeinschaftliche Lieferung")},
            {"satz", i18n::gettext("Warenlieferung an ein Unternehmen in einem anderen EU-Land. Steuerfrei; braucht "
                                   "die USt-IdNr beider Seiten.")}},
       Json{{"code", "nicht_steuerbar"},
            {"name", i18n::gettext("Nicht steuerbar, Leistungsort außerhalb der EU")},
            {"satz", i18n::gettext("Keine Umsatzsteuer. Im E-Rechnungsteil steht keine USt-IdNr.")}}});
}

Json laender_liste() {
  const std::string sprache = i18n::aktuell().rfind("de", 0) == 0 ? "de" : "en";
  std::vector<std::pair<std::string, std::string>> andere;
  Json out = Json::array();
  for (const auto& l : laender::LAENDER) {
    std::string name(sprache == "de" ? l.deutsch : l.englisch);
    if (l.code == "DE")
      out.push_back(Json{{"code", "DE"}, {"name", name}});
    else
      andere.emplace_back(std::move(name), std::string(l.code));
  }
  // plain byte order, so names beginning with an umlaut come last
  std::sort(andere.begin(), andere.end());
  for (auto& [name, code] : andere) out.push_back(Json{{"code", code}, {"name", name}});
  return out;
}

Json einheiten() {
  // the interface's words for the common units; the printed document keeps the German ones
  static const std::map<std::string_view, std::string_view> eigen = {{"C62", i18n::vormerken("Stück")},
                                                                     {"HUR", i18n::vormerken("Std.")},
                                                                     {"DAY", i18n::vormerken("Tag")},
                                                                     {"MON", i18n::vormerken("Monat")},
                                                                     {"LS", i18n::vormerken("pauschal")}};
  Json out = Json::array();
  for (const auto& e : rechnungen::EINHEITEN()) {
    auto it = eigen.find(e.code);
    out.push_back(Json{{"code", std::string(e.code)},
                       {"name", it != eigen.end() ? i18n::gettext(it->second) : std::string(e.name)}});
  }
  return out;
}

namespace {

// The rows of the page in their order, their counters and the interim
// invoices no final invoice deducts yet: everything of the page state that
// grows with the register.
struct Zeilenteil {
  std::string liste;  // the rows as the answer writes them (util::antworttext of the array)
  Json zaehler, frei;
};

// An issued or cancelled row keeps its frozen state, its draft text, its
// number and every other column for good: the register's triggers refuse
// any change to them but the cancellation itself, and any deletion (its
// creation time is written once, with the row).
bool unveraenderlich(std::string_view status) { return status == ablage::GESTELLT || status == ablage::STORNIERT; }

// The text of each issued row with everything it was written from. After a
// change anywhere (a draft saved, a payment booked) the page reads every
// input again but the issued rows' frozen and draft texts, and writes again
// only the rows whose inputs differ: a draft's edit leaves the open items of
// thousands of invoices as they were. Drafts are always written anew (their
// suggested number follows the numbering). Only the rows of the last read
// are kept.
struct Zeilenmerk {
  ablage::Zeile z;
  std::shared_ptr<const Rechnung> aufgetaut;
  std::shared_ptr<const std::string> daten;  // shared with the reads that follow: thousands of texts
  std::string angelegt, kennung;
  std::optional<std::vector<db::Wert>> umfeld;  // none: the text is written anew for each read
  std::string datum, text;
};
struct Zeilenvorrat {
  std::string datei;   // the database file as opened: the frozen texts hold for it
  std::string rahmen;  // settings, language and day: the rows' texts hold for them
  std::vector<std::pair<std::string, std::string>> basiszins;
  std::map<std::int64_t, std::shared_ptr<const Zeilenmerk>> zeilen;
};

// What a row reads beside its own columns: its document's payment facts and
// what other rows say of it. Nothing for a draft, and for a row that reads
// more than the data state (without a stored file it is named after the
// store's layout).
std::optional<std::vector<db::Wert>> umfeld_von(const Seitenvorrat& v, std::size_t i) {
  const auto& z = v.alle[i];
  if (!unveraenderlich(z.status)) return std::nullopt;
  std::string ablagepfad;
  if (z.document_id)
    if (auto it = v.ablagepfade.find(*z.document_id); it != v.ablagepfade.end()) ablagepfad = it->second;
  if (z.datei.empty() && ablagepfad.empty() && z.stand && !z.stand->empty()) return std::nullopt;
  std::vector<db::Wert> u = z.document_id ? v.zahlungen->eingaben(*z.document_id) : std::vector<db::Wert>{};
  u.emplace_back(ablagepfad);
  u.emplace_back(v.gutschriften(z.id).to_string());
  const auto durch = v.storniert_durch.find(z.id);
  u.emplace_back(durch != v.storniert_durch.end() ? db::Wert(durch->second) : db::Wert());
  const auto bezug = z.bezug ? v.nummern.find(*z.bezug) : v.nummern.end();
  u.emplace_back(bezug != v.nummern.end() ? db::Wert(bezug->second) : db::Wert());
  return u;
}

// `behaltbar` turns false when the rows draw on more than the data state
// (a row still being issued is named after the store's layout on disk).
// `datei` names the database file as opened (empty when unknown or inside
// an open transaction: then nothing is taken from or kept for later), `rahmen`
// the settings, language and day the rows are read for.
Zeilenteil zeilenteil_lesen(db::Connection& conn, const config::Settings& s, const std::string& datei,
                            const std::string& rahmen, bool& behaltbar) {
  static std::mutex m;
  static std::shared_ptr<const Zeilenvorrat> gemerkt;
  std::shared_ptr<const Zeilenvorrat> alt;
  {
    std::lock_guard g(m);
    if (!datei.empty() && gemerkt && gemerkt->datei == datei) alt = gemerkt;
  }
  auto neu = std::make_shared<Zeilenvorrat>();
  neu->datei = datei;
  neu->rahmen = rahmen;
  const auto dienste = rechnungsdienste::standard(s);
  std::vector<std::pair<std::tuple<std::string, std::string, std::int64_t>, std::string>> zeilen;
  Zeilenteil t{"", Json::object(), Json::array()};
  std::int64_t entwuerfe = 0, rechnungen_n = 0, angebote = 0, mahnungen = 0;
  {
    // one read transaction: the rows and everything read beside them show one data state
    db::Transaktion tx(conn);
    // The register's own columns read first, before its long texts: an
    // issued row already kept is known by them and read no further.
    std::vector<ablage::Zeile> register_;
    std::vector<std::shared_ptr<const Rechnung>> aufgetaut;
    std::map<std::int64_t, std::tuple<std::shared_ptr<const std::string>, std::string, std::string>> roh;
    std::map<std::int64_t, std::size_t> lesen;  // rows read whole, by id: their place in the register
    std::vector<char> gekannt;                   // beside the register: taken from what was kept
    Json nur = Json::array();
    for (const auto& r : conn.query("SELECT id, status, COALESCE(entwurf_kennung, ''), art, nummer, datum FROM "
                                    "rechnungen ORDER BY id")) {
      const auto id = r[0].as_int();
      const Zeilenmerk* w = nullptr;
      if (alt && unveraenderlich(r[1].as_text()))
        if (auto it = alt->zeilen.find(id); it != alt->zeilen.end()) w = it->second.get();
      // Another file in the database's place would show another document under the same number.
      if (w && w->kennung == r[2].as_text() && w->z.art == r[3].as_text() && w->z.nummer == r[4].opt_text() &&
          w->z.datum == r[5].opt_text()) {
        register_.push_back(w->z);
        register_.back().status = r[1].as_text();  // the one change an issued row allows: its cancellation
        aufgetaut.push_back(w->aufgetaut);
        gekannt.push_back(1);
        roh.emplace(id, std::make_tuple(w->daten, w->angelegt, w->kennung));
      } else {
        lesen.emplace(id, register_.size());
        nur.push_back(id);
        register_.emplace_back();
        aufgetaut.emplace_back();
        gekannt.push_back(0);
      }
    }
    if (!lesen.empty()) {
      const std::string nur_text = nur.dump();
      for (auto& z : ablage::alle(conn, nur_text)) {
        const auto i = lesen.at(z.id);
        if (z.stand && !z.stand->empty())
          aufgetaut[i] = std::make_shared<const Rechnung>(rechnungen::stand::auftauen(*z.stand));
        register_[i] = std::move(z);
      }
      for (const auto& r : conn.query("SELECT id, COALESCE(daten, ''), COALESCE(angelegt, ''), "
                                      "COALESCE(entwurf_kennung, '') FROM rechnungen WHERE id IN (SELECT value FROM "
                                      "json_each(?)) ORDER BY id",
                                      {nur_text}))
        roh.emplace(r[0].as_int(), std::make_tuple(std::make_shared<const std::string>(r[1].as_text()),
                                                   r[2].as_text(), r[3].as_text()));
    }
    const Seitenvorrat v(conn, std::move(register_), std::move(aufgetaut));
    neu->basiszins = v.zahlungen->basiszins();
    const bool texte_gelten = alt && alt->rahmen == neu->rahmen && alt->basiszins == neu->basiszins;
    for (std::size_t i = 0; i < v.alle.size(); ++i) {
      const auto& z = v.alle[i];
      const auto& [daten_text, angelegt, kennung] = roh.at(z.id);
      const std::string& daten = *daten_text;
      auto umfeld = umfeld_von(v, i);
      std::shared_ptr<const Zeilenmerk> merk;
      // A known row was taken whole from what was kept; its text still needs the same inputs.
      if (gekannt[i] && texte_gelten && umfeld) {
        const auto& w = alt->zeilen.at(z.id);
        if (w->umfeld && w->z.status == z.status && *w->umfeld == *umfeld) merk = w;
      }
      if (unveraenderlich(z.status) && !merk) {
        auto [tag, text] = zeile(conn, s, dienste, v, i, daten, angelegt, kennung);
        merk = std::make_shared<const Zeilenmerk>(
            Zeilenmerk{z, v.aufgetaut[i], daten_text, angelegt, kennung, std::move(umfeld), std::move(tag), std::move(text)});
      }
      if (merk) neu->zeilen.emplace(z.id, merk);
      auto [tag, text] = merk ? Zeilentext{merk->datum, merk->text} : zeile(conn, s, dienste, v, i, daten, angelegt, kennung);
      // newest first: by date (else the day of creation), creation, row number
      if (tag.empty()) tag = angelegt.substr(0, 10);
      zeilen.emplace_back(std::make_tuple(std::move(tag), angelegt, z.id), std::move(text));
      const bool entwurf = z.status == ablage::ENTWURF;
      if (entwurf) ++entwuerfe;
      if (!entwurf && (z.art == "rechnung" || z.art == "storno")) ++rechnungen_n;
      if (!entwurf && z.art == "angebot") ++angebote;
      if (z.art == "mahnung") ++mahnungen;
      if (z.status == ablage::WIRD_GESTELLT) behaltbar = false;
    }
    // Only interim and final invoices bear on which interim invoices are still free.
    std::vector<ablage::Zeile> teil;
    std::vector<std::optional<Rechnung>> teil_aufgetaut;
    for (std::size_t i = 0; i < v.alle.size(); ++i)
      if (const auto& r = v.aufgetaut[i]; r && r->felder().rechnungsart != rechnungen::Rechnungsart::normal) {
        teil.push_back(v.alle[i]);
        teil_aufgetaut.emplace_back(*r);
      }
    for (const auto& z : ausstellen::abschlaege_frei(teil, teil_aufgetaut)) t.frei.push_back(abschlag(z));
    tx.commit();  // nothing is meant to be written here; whatever a helper wrote stays
  }
  if (!datei.empty()) {
    std::lock_guard g(m);
    gemerkt = std::move(neu);
  }
  std::stable_sort(zeilen.begin(), zeilen.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Written once here: a kept part answers many reads without a copy of thousands of rows.
  t.liste = "[";
  for (const auto& [_, text] : zeilen) {
    if (t.liste.size() > 1) t.liste += ',';
    t.liste += text;
  }
  t.liste += ']';
  t.zaehler = Json{{"entwuerfe", entwuerfe}, {"rechnungen", rechnungen_n}, {"angebote", angebote}, {"mahnungen", mahnungen}};
  return t;
}

// Every row's frozen state is thawed and every open item computed for a
// read, and the page reads its state after every change and often in
// between; so the rows are kept for the data state they were read at. The
// key holds the change stamp (any commit, config.toml's time), the settings
// as passed, the interface language and the day (interest and suggested
// numbers move with it). The stamp is taken before reading: a commit in
// between only files newer rows under a state that is already gone. Inside
// an open transaction the rows may show uncommitted changes: nothing kept
// is used or kept then.
std::shared_ptr<const Zeilenteil> zeilenteil(db::Connection& conn, const config::Settings& s) {
  static std::mutex m;
  static std::string schluessel;
  static std::shared_ptr<const Zeilenteil> wert;
  const auto stand = datenstand::kennung(s);
  const bool brauchbar = !stand.empty() && stand.front() != '.' && !conn.in_transaction();
  const std::string rahmen =
      util::sha256_hex(config::to_toml(s)) + "\n" + i18n::aktuell() + "\n" + util::heute_iso();
  const std::string k = s.db_path().string() + "\n" + stand + "\n" + rahmen;
  // The stamp's counter moves whenever the database file is opened anew (a
  // restore put another in its place). Inside an open transaction the rows
  // may be uncommitted: no file is named, so nothing kept is used or kept.
  const std::string datei = brauchbar ? s.db_path().string() + "\n" + stand.substr(0, stand.find('.')) : "";
  if (brauchbar) {
    std::lock_guard g(m);
    if (wert && k == schluessel) return wert;
  }
  bool behaltbar = true;
  auto neu = std::make_shared<const Zeilenteil>(zeilenteil_lesen(conn, s, datei, rahmen, behaltbar));
  if (brauchbar && behaltbar) {
    std::lock_guard g(m);
    schluessel = k;
    wert = neu;
  }
  return neu;
}

}  // namespace

std::string antwort(db::Connection& conn, const config::Settings& s, Json eigen) {
  const auto zeilen = zeilenteil(conn, s);
  const std::string standard = absender::standard(s).kennung();
  Json profile = Json::array(), vorschlaege = Json::object();
  const auto recht = rechnungen::nummern::recht(conn);
  const std::string kreis = recht ? recht->kreis : "";
  for (const auto& p : absender::profile(s)) {
    profile.push_back(profil_json(s, p, standard, kreis));
    vorschlaege[p.kennung()] = Json{{"rechnung", vorschlag(conn, s, "rechnung", p.kennung(), jahr_heute())},
                                  {"angebot", vorschlag(conn, s, "angebot", p.kennung(), jahr_heute())}};
  }
  Json doppelte = Json::array();
  for (const auto& d : absender::doppelte_vorlagen(s)) doppelte.push_back(d);
  Json kontakte = Json::array();
  for (const auto& k : rechnungen::kontakte::alle(conn)) kontakte.push_back(k.als_dict());
  const std::string sprache = s.rechnungen.sprache() == "en" ? "en" : "de";
  const bool konflikte = rechnungen::nummernkonflikte::bereit(conn);
  Json waehrungen = Json::array();
  for (const auto& w : rechnungen::WAEHRUNGEN()) waehrungen.push_back(std::string(w));
  Json stand{{"rechnungen", nullptr},  // written below from the kept text
              {"zaehler", zeilen->zaehler},
              {"profile", profile},
              {"standard", standard},
              {"doppelte_vorlagen", doppelte},
              {"sprache", sprache},
              {"sprachen", Json::array({Json{{"code", "de"}, {"name", "Deutsch"}},
                                        Json{{"code", "en"}, {"name", "English"}}})},
              {"vorschlaege", vorschlaege},
              {"steuerstatus", s.profil.steuerstatus()},
              {"ausstellrecht", ausstellrecht(conn)},
              {"nummernkonflikte", konflikte ? rechnungen::nummernkonflikte::liste(conn) : Json::array()},
              {"nummernkonflikte_hinweis", konflikte ? rechnungen::nummernkonflikte::hinweis(conn) : ""},
              {"gesperrt", Json::array()},
              {"steuerfaelle", steuerfaelle()},
              {"steuerfall_kein_rat", i18n::gettext("Welche Behandlung gilt, klären Sie mit Ihrer Steuerberatung; "
                                                    "fendrel prüft nur die Angaben, die der gewählte Fall braucht.")},
              {"laender", laender_liste()},
              {"waehrungen", waehrungen},
              {"abschlaege_frei", zeilen->frei},
              {"hinweis_19", i18n::gettext(rechnungen::HINWEIS_19)},
              {"hinweis_privat", i18n::gettext(rechnungen::HINWEIS_PRIVAT)},
              {"einheiten", einheiten()},
              {"kontakte", kontakte}};
  for (auto& [k, v] : stand.items()) eigen[k] = std::move(v);
  // The object written member by member gives the bytes of writing it whole.
  std::string out = "{";
  for (const auto& [k, v] : eigen.items()) {
    if (out.size() > 1) out += ',';
    out += util::antworttext(Json(k));
    out += ':';
    out += k == "rechnungen" ? zeilen->liste : util::antworttext(v);
  }
  out += '}';
  return out;
}

Json nummernstand(db::Connection& conn, const config::Settings& s) {
  const auto recht = rechnungen::nummern::recht(conn);
  const std::string kreis = recht ? recht->kreis : "";
  const int jahr = jahr_heute();
  Json reihen = Json::array();
  for (const auto& p : absender::profile(s))
    for (const std::string_view art : {"rechnung", "angebot", "storno"}) {
      const std::string vorlage = absender::vorlage(p, art, s, kreis);
      const std::string reihe = absender::reihe(p, art);
      std::string naechste;
      try {
        naechste = rechnungen::nummern::vorschlag(conn, vorlage, jahr, reihe);
      } catch (const Fehler& e) {
        if (e.fehlerart() != Fehlerart::ungueltig) throw;
      }
      const bool mit_jahr = vorlage.find("{jahr") != std::string::npos;
      const bool vergeben =
          !conn.query("SELECT 1 FROM nummern WHERE reihe = ? AND kreis = ? LIMIT 1", {reihe, kreis}).empty();
      reihen.push_back(Json{{"kennung", p.kennung()},
                            {"absender", p.name().empty() ? p.kennung() : p.name()},
                            {"art", std::string(art)},
                            {"vorlage", vorlage},
                            {"naechste", naechste},
                            {"letzte", rechnungen::nummern::letzte(conn, reihe, mit_jahr ? jahr : 0)},
                            {"vergeben", vergeben}});
    }
  return Json{{"reihen", reihen},
              {"kreis", kreis},
              {"jahr", jahr},
              {"sperre", rechnungen::nummern::sperre_durch_ruecksicherung(conn)},
              {"bestaetigung", "Tnsdt ujegyb"}};
}

namespace {

// The rows of the totals box as the PDF prints them: the line sum, each
// allowance or charge with its rate, then net, VAT per rate and gross.
Json summen_fuer_anzeige(const Rechnung& r) {
  const auto& f = r.felder();
  Json nachlaesse = Json::array();
  for (const auto& w : r.nachlass_werte()) {
    const auto& n = f.nachlaesse[w.index];
    nachlaesse.push_back(Json{{"zuschlag", n.zuschlag},
                              {"grund", n.grund},
                              {"prozent", n.prozent ? geld(*n.prozent) : std::string()},
                              {"satz", geld(w.satz)},
                              {"betrag", geld(w.betrag)}});
  }
  return Json{{"summe_positionen", geld(r.netto())}, {"nachlaesse", nachlaesse}};
}

// How far an invoice date may lie from today before the check asks about it.
constexpr int DATUM_ABSTAND_TAGE = 30;

// Numbers follow the order of issue (GoBD): an invoice dated before the last
// one issued in its sender's series, or far from today, is worth a second
// look before it gets the next number. A warning only; issuing stays open.
Json datumshinweise(db::Connection& conn, const config::Settings& s, std::string_view art, std::string_view abs,
                    const config::Datum& datum, const config::Datum& heute) {
  Json out = Json::array();
  if (art != "rechnung") return out;
  const auto profil = profil_von(s, std::string(abs));
  if (!profil) return out;
  std::string standard;
  try {
    standard = absender::standard(s).kennung();
  } catch (const absender::Unbekannt&) {
  }
  const auto letzte = conn.scalar(
      "SELECT MAX(datum) FROM rechnungen WHERE art = 'rechnung' AND status IN ('wird_gestellt', 'gestellt', "
      "'storniert') AND (absender = ? OR (absender = '' AND ? = ?))",
      {profil->kennung(), profil->kennung(), standard});
  if (!letzte.is_null())
    if (auto l = config::Datum::parse(letzte.as_text()); l && datum < *l)
      out.push_back(i18n::formatieren(
          i18n::gettext("Das Rechnungsdatum %(datum)s liegt vor dem Datum der zuletzt gestellten Rechnung dieser "
                        "Nummernreihe (%(letzte)s). Rechnungsnummern folgen der Reihenfolge der Ausstellung; "
                        "prüfen Sie das Datum, bevor Sie stellen."),
          {{"datum", rechnungen::texte::datum("de", datum)}, {"letzte", rechnungen::texte::datum("de", *l)}}));
  if (datum < rechnungen::plus_tage(heute, -DATUM_ABSTAND_TAGE) || rechnungen::plus_tage(heute, DATUM_ABSTAND_TAGE) < datum)
    out.push_back(i18n::formatieren(
        i18n::gettext("Das Rechnungsdatum %(datum)s liegt mehr als %(tage)s Tage vor oder nach dem heutigen Tag."),
        {{"datum", rechnungen::texte::datum("de", datum)}, {"tage", std::to_string(DATUM_ABSTAND_TAGE)}}));
  return out;
}

bool ist_ablehnung(const std::exception& e) {
  const auto* f = dynamic_cast<const Fehler*>(&e);
  return f && f->fehlerart() == Fehlerart::ungueltig;
}

}  // namespace

namespace {
// The small-business threshold preview: the recorded income plus this
// invoice against both limits, only for a small-business invoice.
Json grenze_json(db::Connection& conn, const config::Settings& s, const Rechnung& r) {
  if (r.felder().status != rechnungen::Steuerstatus::kleinunternehmer) return nullptr;
  const auto heute = util::heute_iso();
  const auto v = rechnungen::stand::grenz_vorschau(
      r,
      [&](std::int64_t extra) {
        std::vector<std::string> texte;
        for (const auto& b : steuerstatus::pruefe(conn, s, heute, extra)) texte.push_back(b.text);
        return texte;
      },
      steuerstatus::kein_rat());
  return Json{{"titel", v.titel}, {"satz", v.satz}, {"befunde", v.befunde}, {"kein_rat", v.kein_rat}};
}
}  // namespace

Json pruefen(db::Connection& conn, const config::Settings& s, std::string_view daten, std::string_view art,
             std::string_view abs) {
  const std::string sprache = s.rechnungen.sprache() == "en" ? "en" : "de";
  const config::Datum heute = *config::Datum::parse(util::heute_iso());
  bool vorschau = false;
  std::optional<Rechnung> r;
  try {
    const Rechnung vorlaeufig = ausstellen::entwurf_lesen(daten, s, rechnungen::texte::text(sprache, "vorschau"),
                                                          rechnungen::Steuerstatus::regel, art, abs, &conn);
    // The draft PDF previews an open tax status as standard taxation, but not
    // a draft its tax status cannot read: `vorschau` says what that route answers.
    vorschau = true;
    const auto& f = vorlaeufig.felder();
    const auto status = ausstellen::steuerstatus_fuer(s, abs, f.datum, f.leistungsdatum, heute);
    vorschau = false;
    r = ausstellen::entwurf_lesen(daten, s, rechnungen::texte::text(sprache, "vorschau"), status, art, abs, &conn);
    vorschau = true;
  } catch (const std::exception& e) {
    if (!ist_ablehnung(e)) throw;
    std::string grund = e.what();
    if (grund.empty()) grund = "Die Rechnung ist unvollständig.";
    return Json{{"bereit", false}, {"grund", grund}, {"vorschau", vorschau}};
  }
  std::string recht_grund;
  try {
    rechnungen::nummern::pruefe(conn);
  } catch (const rechnungen::nummern::Gesperrt& e) {
    recht_grund = e.what();
  }
  const std::string xml_luecke = rechnungen::abbildung::fehlende_fuer_xml(*r);
  const auto xr_luecken = rechnungen::abbildung::fehlende_fuer_xrechnung(*r);
  std::string xr_text;
  for (const auto& l : xr_luecken) xr_text += (xr_text.empty() ? "" : " ") + l;
  const auto& f = r->felder();
  const bool privat = f.status == rechnungen::Steuerstatus::privat;
  const bool e_rechnung = art == "rechnung" && xml_luecke.empty() && !privat;
  std::string satz;
  if (r->ist_xrechnung() && xr_luecken.empty())
    satz = "XRechnung 3.0 als XML-Datei für das Portal, dazu ein PDF zur Ansicht.";
  else if (r->ist_xrechnung())
    satz = "Für die XRechnung fehlt noch etwas: " + xr_text;
  else if (art == "angebot")
    satz = "Angebot als PDF. Ein Angebot ist keine Rechnung und bekommt keinen E-Rechnungsteil.";
  else if (privat)
    satz = "PDF ohne E-Rechnungsteil: Eine Privatperson stellt keine E-Rechnung aus.";
  else if (e_rechnung)
    satz = "PDF/A-3 mit eingebetteter E-Rechnung (ZUGFeRD, Profil EN 16931).";
  else
    satz = "PDF ohne strukturierten E-Rechnungsteil. " + xml_luecke;
  Json gruppen = Json::array();
  for (const auto& g : r->steuergruppen())
    gruppen.push_back(Json{{"satz", geld(g.satz)}, {"basis", geld(g.basis)}, {"steuer", geld(g.steuer)}});
  Json hinweise = Json::array();
  if (auto p = profil_von(s, std::string(abs)))
    for (const auto& h : absender::fehlende_angaben(*p, &s)) hinweise.push_back(h);
  Json antwort{{"bereit", recht_grund.empty() && xr_luecken.empty()},
              {"grund", !recht_grund.empty() ? recht_grund : xr_text},
              {"vorschau", true},
              {"status", std::string(rechnungen::text_von(f.status))},
              {"steuerfall", std::string(rechnungen::text_von(f.steuerfall))},
              {"kategorie", std::string(r->kategorie())},
              {"absender_name", f.aussteller.name},
              {"nummer_vorschlag", vorschlag(conn, s, art, std::string(abs), f.datum.jahr)},
              {"netto", geld(r->netto())},
              {"basis", geld(r->basis())},
              {"steuer", geld(r->steuer())},
              {"brutto", geld(r->brutto())},
              {"zahlbetrag", geld(r->zahlbetrag())},
              {"waehrung", f.waehrung},
              {"xrechnung", r->ist_xrechnung()},
              {"gruppen", gruppen},
              {"steuerhinweis", r->steuerhinweis()},
              {"format", {{"e_rechnung", e_rechnung || (r->ist_xrechnung() && xr_luecken.empty())},
                          {"satz", satz},
                          {"fehlt", !xml_luecke.empty() ? xml_luecke : xr_text}}},
              {"hinweise", hinweise},
              {"grenze", grenze_json(conn, s, *r)}};
  antwort.update(summen_fuer_anzeige(*r));
  antwort["datumshinweise"] = datumshinweise(conn, s, art, abs, f.datum, heute);
  return antwort;
}

namespace {

std::string entwurf_text(db::Connection& conn, std::int64_t id) {
  return conn.scalar("SELECT COALESCE(daten, '') FROM rechnungen WHERE id = ?", {id}).as_text();
}

std::string absender_von(const ablage::Zeile& z, const std::string& daten) {
  return !z.absender.empty() ? z.absender : feld(entwurf_objekt(daten), "absender");
}

// The row's stored file, else its outgoing document's, relative to the data folder.
std::string gespeichert(db::Connection& conn, const ablage::Zeile& z) {
  if (!z.datei.empty()) return z.datei;
  if (z.document_id) {
    auto p = conn.scalar("SELECT stored_path FROM documents WHERE id = ?", {*z.document_id});
    if (!p.is_null()) return p.as_text();
  }
  return "";
}

}  // namespace

Json pruefen_gespeichert(db::Connection& conn, const config::Settings& s, std::int64_t id) {
  const auto z = ablage::lies(conn, id);
  const std::string daten = entwurf_text(conn, id);
  return pruefen(conn, s, daten, z.art, absender_von(z, daten));
}

std::string pdf(db::Connection& conn, const config::Settings& s, std::int64_t id) {
  const auto z = ablage::lies(conn, id);
  if (const auto pfad = gespeichert(conn, z); !pfad.empty())
    return rechnungen::gobd::wie_gestellt(s.data_dir / fs::u8path(pfad), z.pdf_sha256.value_or(""), false);
  const std::string daten = entwurf_text(conn, id);
  const std::string abs = absender_von(z, daten);
  const std::string sprache = s.rechnungen.sprache() == "en" ? "en" : "de";
  const std::string wort = rechnungen::texte::text(sprache, "vorschau");
  const Rechnung v = ausstellen::entwurf_lesen(daten, s, wort, rechnungen::Steuerstatus::regel, z.art, abs, &conn);
  auto status = rechnungen::Steuerstatus::regel;
  try {
    status = ausstellen::steuerstatus_fuer(s, abs, v.felder().datum, v.felder().leistungsdatum,
                                           *config::Datum::parse(util::heute_iso()));
  } catch (const std::exception& e) {
    if (!ist_ablehnung(e)) throw;  // an open tax status still previews, as standard taxation
  }
  const Rechnung r = ausstellen::entwurf_lesen(daten, s, wort, status, z.art, abs, &conn);
  return rechnungen::pdf::seite(r, true, s.data_dir);
}

std::pair<std::string, std::string> xml(db::Connection& conn, const config::Settings& s, std::int64_t id) {
  const auto z = ablage::lies(conn, id);
  fs::path pfad = fs::u8path(gespeichert(conn, z));
  std::error_code ec;
  if (pfad.empty() || !z.xml_sha256 || z.xml_sha256->empty())
    throw ablage::Abgewiesen("Zu diesem Dokument gibt es keine XRechnung.");
  pfad.replace_extension(".xml");
  const fs::path ganz = s.data_dir / pfad;
  if (!fs::exists(ganz, ec)) throw ablage::Abgewiesen("Zu diesem Dokument gibt es keine XRechnung.");
  return {rechnungen::gobd::wie_gestellt(ganz, *z.xml_sha256, true), pfad.filename().string()};
}

}  // namespace fendrel::rechnungsseite
