/*
 * Turns HTTP requests for the document list, the quick search, bulk actions, saved filters and
 * folders into calls on the database and filing layers, and their results into JSON. A list
 * request runs from a map of filter texts through als_filter to the query; zeile_aus then shapes
 * the rows, and summen adds up those shaped rows instead of asking the database again. The filter
 * bar comes partly from a cache shared by the threads and keyed by the data state, while the
 * folder tree is read anew for every list answer. Changing operations check their input first and
 * report refusals as BelegFehler with a translated message. The routes at the end only unpack the
 * request, take a connection and wrap the result.
 */
#include "fendrel/web/api_belege.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "fendrel/core/datenstand.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/core/suche.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/filing/ablage.hpp"
#include "fendrel/filing/belegzuschnitt.hpp"
#include "fendrel/filing/erfassung.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/filing/workflow.hpp"
#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/intake/dateiart.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/web/api.hpp"
#include "fendrel/web/pruefgruende.hpp"

namespace fendrel::web::belege {

using util::Json;

namespace {

// Caps the rows of a quick search; the total count travels separately as gesamt, so the client can
// tell that more was found.
constexpr int SUCHGRENZE = 8;

// The columns a list row is built from. Their places are found once per
// query: looking every name up in every row (a scan over some fifty column
// names each time) was a large part of a long list's answer time.
enum Feld : std::size_t {
  F_ID, F_DATEI, F_QUELLE, F_DREHUNG, F_TYP, F_ART, F_DATUM, F_AUFGENOMMEN, F_SUPPLIER, F_CUSTOMER, F_NUMMER,
  F_NETTO, F_UST, F_BRUTTO, F_WAEHRUNG, F_PFAD, F_ANGEHEFTET, F_STATUS, F_BEARBEITUNG, F_DUPLIKAT, F_NUTZUNG,
  F_GRUENDE, F_FEHLER, F_KATEGORIE, F_KATEGORIE_QUELLE, F_ERSTELLT, F_KAMERA, F_BESCHREIBUNG, F_TREFFER_POSITION,
  F_ANZAHL
};
// Paired with Feld by position: the name at index F_DATUM must be the column read as F_DATUM. A
// new field needs an entry at the same place in both. A forgotten name at the end still compiles
// and leaves an empty string that matches no ordinary column, so the field would read as null.
constexpr std::array<std::string_view, F_ANZAHL> FELDNAMEN = {
    "id", "file_name", "source", "drehung", "document_type", "datei_art", "document_date", "aufgenommen",
    "supplier", "customer", "invoice_number", "net_amount_cents", "vat_amount_cents", "gross_amount_cents",
    "currency", "stored_path", "folder_pinned", "status", "workflow_status", "duplicate_of", "nutzung",
    "review_reasons", "error", "kategorie", "kategorie_quelle", "created_at", "kamera", "description",
    "treffer_position"};

// Maps each Feld to a column index, worked out from one sample row and reused for the other rows
// of that query. It remembers the address of the row's name list to recognise such rows, so it
// must not be kept longer than the rows it was built from.
class Spalten {
 public:
  explicit Spalten(const db::Zeile& z) {
    // -1 marks a column that was not found. The zeros from the member initialiser would point at
    // column 0 instead.
    stellen_.fill(-1);
    // A row without columns leaves namen_ null and every place at -1, so its fields read as null;
    // passt then accepts further empty rows only.
    if (z.size() == 0) return;
    namen_ = &z.names();
    // the first column of a name wins, as with a lookup by name
    for (std::size_t f = 0; f < F_ANZAHL; ++f) {
      for (std::size_t i = 0; i < namen_->size(); ++i) {
        if ((*namen_)[i] == FELDNAMEN[f]) {
          stellen_[f] = static_cast<int>(i);
          break;
        }
      }
    }
  }
  // Whether the row comes from the same query (rows of one query share their names).
  bool passt(const db::Zeile& z) const { return z.size() == 0 ? namen_ == nullptr : namen_ == &z.names(); }

  // A column the query did not deliver counts as null.
  const db::Wert& wert(const db::Zeile& z, Feld f) const {
    // Static because wert returns a reference; an ordinary local would be gone before the caller
    // read it.
    static const db::Wert NULLWERT;
    return stellen_[f] < 0 ? NULLWERT : z[static_cast<std::size_t>(stellen_[f])];
  }
  // Null and empty text become the same here. Callers that must tell them apart have to go through
  // wert.
  std::string text(const db::Zeile& z, Feld f) const {
    const auto& w = wert(z, f);
    return w.is_null() ? std::string() : w.as_text();
  }
  // Keeps an unknown number apart from a real 0: an amount of 0 cents is added up in summen, while
  // null is counted there as missing.
  Json zahl_oder_null(const db::Zeile& z, Feld f) const {
    const auto& w = wert(z, f);
    return w.is_null() ? Json(nullptr) : Json(w.as_int());
  }

 private:
  const std::vector<std::string>* namen_ = nullptr;
  std::array<int, F_ANZAHL> stellen_{};
};

// Chooses the singular or plural pattern for n in the current language and fills the named
// placeholders afterwards, so a translation can put them in another order. With n = 3 and stand =
// "Bezahlt" the plural pattern "%(n)s Belege auf „%(stand)s“ gesetzt." is filled. Entries in mehr
// are written after n, so one called "n" would replace the count.
std::string n_satz(const char* eins, const char* viele, std::int64_t n, std::vector<std::pair<std::string, Json>> mehr = {}) {
  Json werte = Json::object();
  werte["n"] = n;
  for (auto& [k, v] : mehr) werte[k] = std::move(v);
  return i18n::formatieren(i18n::ngettext(eins, viele, static_cast<unsigned long>(n)), werte);
}

// Any other code, including the empty text of a null column, is shown as not yet sorted in.
std::string kategorie_name(const std::string& k) {
  if (k == "BELEG") return i18n::gettext("Finanzbeleg");
  if (k == "UNTERLAGE") return i18n::gettext("Unterlage");
  if (k == "SONSTIGE") return i18n::gettext("Sonstige Datei");
  return i18n::gettext("Noch nicht eingeordnet");
}

std::string herkunft_name(const std::string& q) {
  if (q == "ordner") return i18n::gettext("Überwachter Ordner");
  if (q == "mail") return i18n::gettext("E-Mail-Anhang");
  if (q == "hochgeladen") return i18n::gettext("Von Hand hinzugefügt");
  if (q == "handy") return i18n::gettext("Handy");
  if (q == "rechnung") return i18n::gettext("Rechnung aus fendrel");
  // An origin without a name here is shown by its raw code, not hidden.
  return q;
}

// The segments between the first and the last one of a stored path.
std::string ordner_von(const std::string& pfad) {
  std::vector<std::string> teile;
  std::size_t a = 0;
  // The bound is <= so that the piece after a trailing slash is collected too: "a/b/" gives "a",
  // "b" and "", and the folder is "b". An empty path gives one empty piece.
  while (a <= pfad.size()) {
    auto e = pfad.find('/', a);
    if (e == std::string::npos) e = pfad.size();
    teile.push_back(pfad.substr(a, e - a));
    a = e + 1;
  }
  // With two pieces or fewer nothing lies between the first and the last: "archiv/x.pdf" has no
  // folder, while "archiv/2024/Miete/x.pdf" yields "2024/Miete".
  if (teile.size() <= 2) return "";
  std::string out;
  for (std::size_t i = 1; i + 1 < teile.size(); ++i) out += (i > 1 ? "/" : "") + teile[i];
  return out;
}

const std::vector<std::string_view>& TREFFER_IM_TEXT() {
  static const std::vector<std::string_view> T{"Text", "Position", "Beschreibung"};
  return T;
}

// "500" or "1.234,56" as cents; unreadable text gives nothing.
std::optional<std::int64_t> cents(const std::string& t) {
  auto d = normalize::parse_amount(t);
  if (!d) return std::nullopt;
  return d->to_cents();
}

// Treats a missing key and an empty value alike. The list route relies on this, as it stores ""
// for every parameter the request did not carry.
std::optional<std::string> gesetzt(const Filterwerte& f, const std::string& k) {
  auto it = f.find(k);
  if (it == f.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// A set, because summen looks up the type of row after row in it.
std::set<std::string> ohne_wirkung(db::Connection& conn) {
  auto v = belegtypen::ohne_finanzwirkung(conn);
  return {v.begin(), v.end()};
}

// month -> {monat, am, an} of the latest hand-over of every handed-over month.
std::map<std::string, Json> uebergebene_monate(db::Connection& conn) {
  std::map<std::string, Json> out;
  // The inner query picks one log entry per month: the latest hand-over, and on equal times the
  // higher id. Without the id two entries with the same time would leave the choice open. A row
  // whose month is null equals nothing and drops out.
  for (const auto& r : conn.query(
           "SELECT month, substr(handed_off_at, 1, 10), recipient FROM email_log e WHERE id = (SELECT id FROM "
           "email_log WHERE month = e.month ORDER BY handed_off_at DESC, id DESC LIMIT 1)")) {
    out[r[0].as_text()] = Json{{"monat", r[0].as_text()},
                               {"am", r[1].as_text()},
                               {"an", r[2].is_null() ? Json(nullptr) : Json(r[2].as_text())}};
  }
  return out;
}

Json kennungen(const std::vector<std::pair<std::string, std::string>>& paare) {
  Json out = Json::array();
  for (const auto& [k, n] : paare) out.push_back({{"kennung", k}, {"name", n}});
  return out;
}

}  // namespace

// Saved filters with their values parsed back from the stored text, as the filter bar and the
// saving and deleting routes return them.
Json gemerkt(db::Connection& conn) {
  Json out = Json::array();
  for (const auto& r : db::list_filters(conn)) {
    Json werte = Json::object();
    // Text that is no valid JSON, or JSON that is no object, leaves werte as an empty object. The
    // entry is still listed with its id, so one bad record does not break the whole answer and can
    // still be deleted.
    try {
      auto j = util::loads(r["query_json"].as_text());
      if (j.is_object()) werte = j;
    } catch (const std::exception&) {
    }
    out.push_back({{"id", r["id"].as_int()}, {"name", r["name"].as_text()}, {"werte", werte}});
  }
  return out;
}

namespace {

// Translates the texts of the filter bar into a query. The field alle_zeiten has no counterpart
// here; liste evaluates it and sets the date bound itself.
db::Filter als_filter(const Filterwerte& f) {
  db::Filter q;
  auto status = gesetzt(f, "status");
  // DUPLIKAT is offered in the bar next to the status values but is passed on as a separate flag,
  // so status stays unset in that case.
  if (status && *status == "DUPLIKAT") q.duplicates = true;
  else q.status = status;
  q.document_type = gesetzt(f, "typ");
  q.month = gesetzt(f, "monat");
  q.search = gesetzt(f, "q");
  q.workflow = gesetzt(f, "bearbeitung");
  q.tag = gesetzt(f, "schlagwort");
  q.party = gesetzt(f, "partei");
  // The folder is compared without outer slashes: "/2024/Miete/" becomes "2024/Miete".
  if (auto o = gesetzt(f, "ordner")) q.folder = util::strip_chars(*o, "/");
  q.position_text = gesetzt(f, "position");
  // An amount that cannot be read leaves the bound unset, as if the field were empty, and raises
  // no error.
  if (auto p = gesetzt(f, "position_ab")) q.position_min_cents = cents(*p);
  q.vat_rate = gesetzt(f, "satz");
  q.datei_art = gesetzt(f, "art");
  q.aufgenommen = gesetzt(f, "aufgenommen");
  q.person = gesetzt(f, "person");
  q.nutzung = gesetzt(f, "nutzung");
  // An unknown view sets no category, the same as no view at all.
  if (auto a = gesetzt(f, "ansicht")) {
    if (*a == "belege") q.kategorie = "BELEG";
    else if (*a == "unterlagen") q.kategorie = "UNTERLAGE";
    else if (*a == "sonstige") q.kategorie = "SONSTIGE";
  }
  return q;
}

}  // namespace

// The one list of filter names. It decides which parameters the list route reads, which values
// liste sends back and which ones filter_merken stores. A new filter has to be added here and
// evaluated in als_filter or liste, otherwise it is dropped without notice.
const std::vector<std::string>& FILTERFELDER() {
  static const std::vector<std::string> F{"status",   "typ",         "monat", "q",           "bearbeitung",
                                          "schlagwort", "partei",    "ordner", "position",   "position_ab",
                                          "satz",     "art",         "aufgenommen", "person", "nutzung",
                                          "alle_zeiten", "ansicht"};
  return F;
}

// Built on every call and not kept in a static, because the names depend on the language current
// at that moment.
std::vector<std::pair<std::string, std::string>> status_namen() {
  return {{"PROCESSED", i18n::gettext("Verarbeitet")},
          {"NEEDS_REVIEW", i18n::gettext("Zur Prüfung")},
          {"FAILED", i18n::gettext("Fehlgeschlagen")},
          {"PENDING", i18n::gettext("Offen")}};
}

// Types whose code begins with PRAEFIX_EIGEN keep their label as entered; the others go through
// translation. The rfind from position 0 is a test for that beginning only.
std::map<std::string, std::string> typ_namen(const config::Settings& settings) {
  auto roh = belegtypen::labels_fuer(settings.db_path());
  std::map<std::string, std::string> out;
  for (auto& [k, v] : roh) out[k] = k.rfind(models::PRAEFIX_EIGEN, 0) == 0 ? v : i18n::gettext(v);
  return out;
}

namespace {

// The words of one search, folded, and the file kinds they name: the same
// for every row of a list, so they are worked out once per search text.
struct Suchworte {
  // Holds the whole cache key, not just the search text: the language, a line break, then the
  // text.
  std::string q;
  std::vector<std::string> gefaltet;
  std::vector<std::string> arten;
};

// Keeps the last search per thread, so no lock is needed. The reference points into that thread's
// copy, and the next call with another text or language overwrites what it shows.
const Suchworte& suchworte(const std::string& q) {
  // The start value contains no line break, while every real key does, so the first call is
  // certain to compute, even for an empty search.
  thread_local Suchworte s{"\x01", {}, {}};
  const auto schluessel = i18n::aktuell() + "\n" + q;  // file kinds are named in the user's language
  if (s.q != schluessel) {
    s.q = schluessel;
    s.gefaltet.clear();
    for (const auto& w : suche::woerter(q)) s.gefaltet.push_back(suche::falten(w));
    s.arten = s.gefaltet.empty() ? std::vector<std::string>{} : dateiart::arten_im_text(q);
  }
  return s;
}

}  // namespace

namespace {

// Names the one place a hit is explained by, taking the first that matches in a fixed order of
// precedence. One matching word is enough, so for "miete 2024" a file name containing only "2024"
// already counts. Without search words the answer is empty.
std::string trefferort_in(const db::Zeile& z, const Spalten& sp, const std::string& q) {
  const auto& such = suchworte(q);
  if (such.gefaltet.empty()) return "";
  const auto& gefaltet = such.gefaltet;
  const auto art = sp.text(z, F_ART);
  // The file kind comes before the text fields: if the search names a kind and the row is of that
  // kind, its label is the answer.
  if (!art.empty()) {
    for (const auto& k : such.arten)
      if (k == art) return dateiart::label(art).value_or(art);
  }
  auto trifft = [&](const std::string& feld) {
    if (feld.empty()) return false;
    auto f = suche::falten(feld);
    for (const auto& w : gefaltet)
      if (suche::enthaelt(f, w)) return true;
    return false;
  };
  // The order is the precedence: a word found in both the supplier and the file name is reported
  // as "Lieferant".
  const std::pair<Feld, const char*> FELDER[] = {
      {F_KAMERA, "Kamera"}, {F_SUPPLIER, "Lieferant"}, {F_CUSTOMER, "Kunde"}, {F_NUMMER, "Nummer"}, {F_DATEI, "Datei"}};
  for (const auto& [feld, ort] : FELDER)
    if (trifft(sp.text(z, feld))) return i18n::gettext(ort);
  // This mark comes ready from the query, as the row itself does not carry the text of its line
  // items for comparison.
  if (sp.wert(z, F_TREFFER_POSITION).as_int() == 1) return i18n::gettext("Position");
  if (trifft(sp.text(z, F_BESCHREIBUNG))) return i18n::gettext("Beschreibung");
  if (trifft(ordner_von(sp.text(z, F_PFAD)))) return i18n::gettext("Ordner");
  // The query delivered the row although none of the fields checked above contains a word, so the
  // document's text is given as the place.
  return i18n::gettext("Text");
}

// The row's object is filled member after member in its fixed order; the
// keys are all different, so none is searched for before it is added.
Json zeile_aus(const db::Zeile& z, const Spalten& sp, const Zeilenkontext& k) {
  Json j = Json::object();
  auto& o = j.get_ref<Json::object_t&>();
  // Room for the 33 members set below plus zuschnitt_rev, which liste appends, so the object does
  // not have to grow while it is filled.
  o.reserve(36);
  auto setze = [&o](const char* schluessel, Json wert) { o.emplace_back(schluessel, std::move(wert)); };
  const auto datum = sp.text(z, F_DATUM);
  // False only for a dated row before the boundary. With a boundary of "2024-01-01", "2023-12-31"
  // is outside and "2024-01-01" is inside; a row without a date counts as inside. The comparison
  // is by text and needs dates written year first. summen applies the same test, so both must
  // change together.
  setze("erfasst", !(k.grenze && !datum.empty() && datum < *k.grenze));
  setze("id", sp.wert(z, F_ID).as_int());
  setze("datei", sp.text(z, F_DATEI));
  const auto quelle = sp.text(z, F_QUELLE);
  setze("quelle", quelle);
  setze("drehung", sp.wert(z, F_DREHUNG).as_int());
  const auto typ = sp.text(z, F_TYP);
  setze("typ", typ);
  // The raw code stands in when no name table was given or the type is not in it.
  std::string typ_name = typ;
  if (k.typnamen) {
    if (auto it = k.typnamen->find(typ); it != k.typnamen->end()) typ_name = it->second;
  }
  setze("typ_name", typ_name);
  const auto art = sp.text(z, F_ART);
  setze("art", art);
  setze("art_name", art.empty() ? "" : dateiart::label(art).value_or(""));
  setze("datum", datum);
  setze("aufgenommen", sp.text(z, F_AUFGENOMMEN));
  // The customer is shown only where no supplier is recorded.
  auto partei = sp.text(z, F_SUPPLIER);
  if (partei.empty()) partei = sp.text(z, F_CUSTOMER);
  setze("partei", partei);
  setze("nummer", sp.text(z, F_NUMMER));
  setze("netto", sp.zahl_oder_null(z, F_NETTO));
  setze("ust", sp.zahl_oder_null(z, F_UST));
  setze("brutto", sp.zahl_oder_null(z, F_BRUTTO));
  // Empty columns get a default here and in the lines below: EUR, OPEN for the workflow state and
  // "betrieblich" for the use. The client therefore does not see an empty value in these three.
  auto waehrung = sp.text(z, F_WAEHRUNG);
  setze("waehrung", waehrung.empty() ? "EUR" : waehrung);
  setze("ordner", ordner_von(sp.text(z, F_PFAD)));
  setze("angeheftet", sp.wert(z, F_ANGEHEFTET).as_int() != 0);
  setze("status", sp.text(z, F_STATUS));
  auto bearbeitung = sp.text(z, F_BEARBEITUNG);
  setze("bearbeitung", bearbeitung.empty() ? "OPEN" : bearbeitung);
  setze("duplikat_von", sp.zahl_oder_null(z, F_DUPLIKAT));
  auto nutzung = sp.text(z, F_NUTZUNG);
  setze("nutzung", nutzung.empty() ? "betrieblich" : nutzung);
  const auto roh_gruende = sp.text(z, F_GRUENDE);
  setze("gruende", roh_gruende == "[]" ? std::string() : gruende(Json(roh_gruende)));  // the usual empty list unparsed
  setze("fehler", sp.text(z, F_FEHLER));
  const auto kategorie = sp.text(z, F_KATEGORIE);
  setze("kategorie", kategorie);
  setze("kategorie_name", kategorie_name(kategorie));
  setze("kategorie_von_hand", sp.text(z, F_KATEGORIE_QUELLE) == "HAND");
  setze("aufgenommen_am", sp.text(z, F_ERSTELLT));
  setze("herkunft", herkunft_name(quelle));
  const auto treffer = trefferort_in(z, sp, k.q);
  setze("treffer", treffer);
  setze("treffer_im_text",
        std::find(TREFFER_IM_TEXT().begin(), TREFFER_IM_TEXT().end(), treffer) != TREFFER_IM_TEXT().end());
  // Stays null without a month table, without a date or for a month not handed over. Otherwise the
  // first seven characters are the key: "2024-03-15" looks up "2024-03".
  Json uebergeben = nullptr;
  if (k.uebergeben && datum.size() >= 7) {
    if (auto it = k.uebergeben->find(datum.substr(0, 7)); it != k.uebergeben->end()) uebergeben = it->second;
  }
  setze("uebergeben", std::move(uebergeben));
  return j;
}

}  // namespace

// Works out the column places for this one row; for long lists liste keeps them across rows
// instead.
std::string trefferort(const db::Zeile& z, const std::string& q) { return trefferort_in(z, Spalten(z), q); }

Json zeile(const db::Zeile& z, const Zeilenkontext& k) { return zeile_aus(z, Spalten(z), k); }

// Adds up finished rows as zeile builds them. A row lands in exactly one place: before the
// boundary, without financial effect, or in the sum of its currency. The boundary is tested first,
// so an old row of a type without effect counts only as nicht_erfasst.
Json summen(const std::vector<Json>& zeilen, const std::optional<std::string>& grenze,
            const std::set<std::string>& ohne_finanzwirkung) {
  struct Summe {
    std::int64_t anzahl = 0, netto = 0, ust = 0, brutto = 0;
    // Number of rows whose amount is unknown, kept per amount so that an incomplete sum can be
    // recognised as such.
    std::int64_t f_netto = 0, f_ust = 0, f_brutto = 0;
  };
  std::map<std::string, Summe> je;
  std::int64_t nicht_erfasst = 0, ohne = 0;
  for (const auto& z : zeilen) {
    const auto datum = z.value("datum", std::string());
    if (grenze && !datum.empty() && datum < *grenze) {
      ++nicht_erfasst;
      continue;
    }
    if (ohne_finanzwirkung.count(z.value("typ", std::string()))) {
      ++ohne;
      continue;
    }
    auto w = z.value("waehrung", std::string());
    auto& s = je[w.empty() ? "EUR" : w];
    ++s.anzahl;
    // Net amounts of 1000, null and 250 give a sum of 1250 with one missing. The row must contain
    // the key, because reading a constant object with [] does not create it.
    auto addiere = [&](const char* feld, std::int64_t& summe, std::int64_t& fehlt) {
      const auto& v = z[feld];
      if (v.is_null()) ++fehlt;
      else summe += v.get<std::int64_t>();
    };
    addiere("netto", s.netto, s.f_netto);
    addiere("ust", s.ust, s.f_ust);
    addiere("brutto", s.brutto, s.f_brutto);
  }
  std::vector<std::pair<std::string, Summe>> sortiert(je.begin(), je.end());
  // EUR leads whatever its count, then the currency with more documents, then the code. With EUR
  // 1, USD 2 and CHF 5 the order is EUR, CHF, USD. The code as last criterion keeps the order the
  // same from call to call when counts are equal.
  std::sort(sortiert.begin(), sortiert.end(), [](const auto& a, const auto& b) {
    if ((a.first == "EUR") != (b.first == "EUR")) return a.first == "EUR";
    if (a.second.anzahl != b.second.anzahl) return a.second.anzahl > b.second.anzahl;
    return a.first < b.first;
  });
  Json liste = Json::array();
  for (const auto& [w, s] : sortiert)
    liste.push_back({{"waehrung", w},
                     {"anzahl", s.anzahl},
                     {"netto", s.netto},
                     {"ust", s.ust},
                     {"brutto", s.brutto},
                     {"fehlend", {{"netto", s.f_netto}, {"ust", s.f_ust}, {"brutto", s.f_brutto}}}});
  return {{"waehrungen", liste}, {"nicht_erfasst", nicht_erfasst}, {"ohne_finanzwirkung", ohne}};
}

namespace {

// Everything of the filter bar that comes from the database and the settings.
Json auswahl_aus_bestand(db::Connection& conn, const config::Settings& settings) {
  Json a = Json::object();
  auto status = kennungen(status_namen());
  status.push_back({{"kennung", "DUPLIKAT"}, {"name", i18n::gettext("Duplikate")}});
  a["status"] = status;
  Json arten = Json::array();
  for (const auto& r : db::arten_mit_zahl(conn))
    arten.push_back({{"wert", r["wert"].as_text()},
                     {"name", r["name"].as_text()},
                     {"n", r["n"].as_int()},
                     {"datiert", r["datiert"].as_int()}});
  a["arten"] = arten;
  Json tags = Json::array();
  for (const auto& r : db::list_tags(conn))
    tags.push_back({{"id", r["id"].as_int()},
                    {"name", r["name"].as_text()},
                    {"color", r["color"].is_null() ? Json(nullptr) : Json(r["color"].as_text())},
                    {"n", r["n"].as_int()}});
  a["schlagworte"] = tags;
  // At most 200 parties are requested, which bounds the size of the bar.
  a["parteien"] = db::distinct_parties(conn, 200);
  a["saetze"] = db::distinct_vat_rates(conn);
  Json personen_liste = Json::array();
  for (const auto& p : personen::alle(conn)) personen_liste.push_back({{"id", p.id}, {"name", p.name}});
  a["personen"] = personen_liste;
  std::vector<std::pair<std::string, std::string>> typen;
  for (const auto& [k, n] : typ_namen(settings)) typen.emplace_back(k, n);
  a["typen"] = kennungen(typen);
  std::vector<std::pair<std::string, std::string>> dateiarten;
  // A kind without a label is listed under its code, so no entry has an empty name.
  for (const auto& art : dateiart::ARTEN())
    dateiarten.emplace_back(std::string(art.code), dateiart::label(art.code).value_or(std::string(art.code)));
  a["dateiarten"] = kennungen(dateiarten);
  a["bearbeitung"] = kennungen({{"OPEN", i18n::gettext("Offen")},
                                {"PAID", i18n::gettext("Bezahlt")},
                                {"SUBMITTED", i18n::gettext("Eingereicht")},
                                {"DONE", i18n::gettext("Erledigt")}});
  a["objekte"] = settings.profil.objekte();
  a["ordner"] = nullptr;  // keeps the key's place; filled by ordner_dazu
  a["gemerkt"] = gemerkt(conn);
  a["ablage"] = {{"modus", settings.paths.ablage_modus()}, {"nach_aufnahme", settings.paths.nach_aufnahme()}};
  return a;
}

// The folder tree also shows empty folders made on disk, which no data
// state counts, so it is read for every answer.
void ordner_dazu(Json& a, db::Connection& conn, const config::Settings& settings,
                 const std::map<std::string, std::int64_t>* zahlen = nullptr) {
  Json ordner = Json::array();
  // The tree needs a name of its own: flatten hands out pointers to its nodes, which must stay
  // alive during the loop. Counts passed in are reused; otherwise the overload without them is
  // called.
  auto baum = zahlen ? filing::folder_tree(conn, settings, *zahlen) : filing::folder_tree(conn, settings);
  for (const auto* n : filing::flatten(baum))
    ordner.push_back({{"pfad", n->path}, {"name", n->name}, {"tiefe", n->depth()}, {"anzahl", n->total}});
  a["ordner"] = ordner;
}

// The parts of the filter bar that depend only on data state and language and may therefore be
// kept together.
struct Leistenbestand {
  Json auswahl;
  std::map<std::string, std::int64_t> ordnerzahlen;
};

// The stock part and the folder counts scan every active document; the
// list is asked for far more often than the stock changes, so the last
// answer is kept for the data state it was read at (any commit or settings
// change makes a new state). The state is taken before reading: a commit in
// between only files newer data under a state that is already gone.
Leistenbestand leistenbestand(db::Connection& conn, const config::Settings& settings) {
  static std::mutex m;
  static std::string schluessel;
  static Leistenbestand wert;
  const auto stand = datenstand::kennung(settings);
  // An empty state or one starting with a dot is not used as a key: the cache is then neither read
  // nor written.
  const bool brauchbar = !stand.empty() && stand.front() != '.';
  // The language belongs to the key because the kept names are already translated, and the path
  // keeps two databases apart. Only one entry is held, so another key replaces it.
  const auto k = settings.db_path().string() + "\n" + stand + "\n" + i18n::aktuell();
  if (brauchbar) {
    // The lock covers comparing and copying. The caller gets its own copy and may change it, as
    // liste does when it fills in the folders.
    std::lock_guard g(m);
    if (k == schluessel) return wert;
  }
  // Read without holding the lock, so a slow scan does not block other threads. Two threads may do
  // the same work at once; the later one simply stores its result over the other.
  Leistenbestand neu{auswahl_aus_bestand(conn, settings), filing::counts_by_folder(conn)};
  if (brauchbar) {
    std::lock_guard g(m);
    schluessel = k;
    wert = neu;
  }
  return neu;
}

}  // namespace

// Reads past the cache. The routes that change folders or pins use it to send the new state along
// with their answer.
Json auswahl(db::Connection& conn, const config::Settings& settings) {
  auto a = auswahl_aus_bestand(conn, settings);
  ordner_dazu(a, conn, settings);
  return a;
}

Json liste(db::Connection& conn, const config::Settings& settings, const Filterwerte& filter) {
  const auto grenze = erfassung::grenze(conn, settings);
  const bool alle_zeiten = gesetzt(filter, "alle_zeiten").has_value();
  auto q = als_filter(filter);
  q.ohne_volltext = true;
  // With alle_zeiten the query gets no lower date bound. Rows before the boundary then appear with
  // erfasst false, and summen counts them apart.
  if (!alle_zeiten) q.ab = grenze;
  auto rows = db::list_documents(conn, q);

  const auto namen = typ_namen(settings);
  const auto monate = uebergebene_monate(conn);
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  std::optional<Spalten> sp;
  // Builds the column places at the first row and again only if a row brings another name list,
  // which rows of one query do not.
  auto spalten_fuer = [&sp](const db::Zeile& r) -> const Spalten& {
    if (!sp || !sp->passt(r)) sp.emplace(r);
    return *sp;
  };
  // The ids are gathered first so that the revisions come from one call for the whole list and not
  // one per row. The positions in ids match those in rows, which the loop below relies on.
  for (const auto& r : rows) ids.push_back(spalten_fuer(r).wert(r, F_ID).as_int());
  const auto revisionen = belegzuschnitt::revisionen(conn, ids);

  // Holds pointers to namen and monate, so both must outlive the loop.
  Zeilenkontext k{&namen, &monate, grenze, gesetzt(filter, "q").value_or("")};
  std::vector<Json> zeilen;
  zeilen.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto j = zeile_aus(rows[i], spalten_fuer(rows[i]), k);
    auto it = revisionen.find(ids[i]);
    // Appended without checking for the key, which is allowed only because zeile_aus does not set
    // it. A document without a recorded revision gets 0.
    j.get_ref<Json::object_t&>().emplace_back("zuschnitt_rev", it == revisionen.end() ? 0 : it->second);
    zeilen.push_back(std::move(j));
  }
  Json echo = Json::object();
  // Sends back the fields with "" for those not set, so the client finds the same keys in every
  // answer.
  for (const auto& f : FILTERFELDER()) echo[f] = gesetzt(filter, f).value_or("");
  Json out = Json::object();
  // Sums and count have to be taken before the rows are moved into the answer below; afterwards
  // zeilen no longer holds them.
  out["summen"] = summen(zeilen, grenze, ohne_wirkung(conn));
  out["anzahl"] = zeilen.size();
  out["belege"] = Json(std::move(zeilen));
  out["filter"] = echo;
  auto leiste = leistenbestand(conn, settings);
  ordner_dazu(leiste.auswahl, conn, settings, &leiste.ordnerzahlen);
  out["auswahl"] = std::move(leiste.auswahl);
  // A boundary exists and was not lifted by alle_zeiten. Otherwise erfassung_ab is null, even if
  // the settings define a boundary.
  const bool aktiv = grenze && !alle_zeiten;
  out["erfassung_ab"] = aktiv ? Json(*grenze) : Json(nullptr);
  out["erfassung_aktiv"] = aktiv;
  out["geschaeftlich"] = settings.profil.art() != "privat";
  return out;
}

// Answers an empty or blank search with an empty result without asking the database.
Json suche(db::Connection& conn, const config::Settings& settings, const std::string& roh) {
  const auto q = std::string(util::strip_chars(roh, " \t\r\n"));
  Json out = {{"q", q}, {"gesamt", 0}, {"treffer", Json::array()}};
  if (q.empty()) return out;
  db::Filter f;
  f.search = q;
  f.limit = SUCHGRENZE;
  auto [rows, gesamt] = db::documents_with_count(conn, f);
  const auto namen = typ_namen(settings);
  // Without month table and boundary, hits show uebergeben as null and erfasst as true whatever
  // their date.
  Zeilenkontext k{&namen, nullptr, std::nullopt, q};
  Json treffer = Json::array();
  for (const auto& r : rows) treffer.push_back(zeile(r, k));
  out["gesamt"] = gesamt;
  out["treffer"] = treffer;
  return out;
}

// The action is either "loeschen" or the name of a workflow state. The result is the finished
// sentence for the user.
std::string sammelaktion(db::Connection& conn, const config::Settings& settings, const std::string& aktion,
                         const std::vector<std::int64_t>& ids) {
  if (ids.empty()) throw BelegFehler(i18n::gettext("Kein Beleg ausgewählt."));
  if (aktion == "loeschen") {
    // Those of the chosen ids that exist and are not in the trash. The set counts an id given
    // twice only once.
    auto aktiv = [&] {
      std::set<std::int64_t> out;
      for (auto id : ids)
        if (conn.scalar("SELECT count(*) FROM documents WHERE id = ? AND deleted_at IS NULL", {db::Wert(id)}).as_int())
          out.insert(id);
      return out;
    };
    // Has to be read before the move to the trash, as it is the basis for the comparison below.
    const auto vorher = aktiv();
    auto [n, fehler] = filing::in_papierkorb(conn, settings, ids);
    std::int64_t anzahl = n;
    // If the call reports 0, the number is taken from the data: documents active before and no
    // longer active now. With {3, 7} before and {7} after, one was moved.
    if (anzahl == 0) {
      const auto nachher = aktiv();
      for (auto id : vorher)
        if (!nachher.count(id)) ++anzahl;
    }
    return n_satz("%(n)s Beleg in den Papierkorb verschoben.", "%(n)s Belege in den Papierkorb verschoben.", anzahl);
  }
  models::WorkflowStatus stand;
  try {
    // Any other text than a known state fails here, and its message goes to the user as
    // BelegFehler before a document is touched.
    stand = models::parse_workflow_status(aktion);
  } catch (const std::exception& e) {
    throw BelegFehler(e.what());
  }
  std::pair<int, std::vector<std::string>> ergebnis;
  // A BelegFehler passes unchanged; the wider handlers after it turn other expected errors into
  // one with the same message. Exceptions of other kinds are passed on as they are.
  try {
    ergebnis = workflow::set_status(conn, settings, ids, stand);
  } catch (const BelegFehler&) {
    throw;
  } catch (const Fehler& e) {
    throw BelegFehler(e.what());
  } catch (const std::invalid_argument& e) {
    throw BelegFehler(e.what());
  }
  auto satz = n_satz("%(n)s Beleg auf „%(stand)s“ gesetzt.", "%(n)s Belege auf „%(stand)s“ gesetzt.",
                     ergebnis.first, {{"stand", i18n::gettext(std::string(models::workflow_label(stand)))}});
  for (const auto& notiz : ergebnis.second) satz += " " + notiz;
  return satz;
}

// Moves documents into a folder, which can be created in the same step. Target "/2024/" with the
// new folder " Miete " asks for "2024/Miete"; without a target the new folder lies at the top.
Json verschieben(db::Connection& conn, const config::Settings& settings, const std::vector<std::int64_t>& ids,
                 const std::string& ziel_roh, const std::string& neuer_ordner) {
  if (ids.empty()) throw BelegFehler(i18n::gettext("Kein Beleg ausgewählt."));
  std::string ziel = ziel_roh;
  filing::Verschoben v;
  try {
    const auto neu = std::string(util::strip_chars(neuer_ordner, " \t\r\n"));
    if (!neu.empty()) {
      auto unter = std::string(util::strip_chars(ziel_roh, "/"));
      // Creating comes first because the move uses the path that create_folder returns, which
      // replaces the requested target.
      ziel = filing::create_folder(settings, unter.empty() ? neu : unter + "/" + neu);
    }
    v = filing::move_documents(conn, settings, ids, util::strip_chars(ziel, "/"));
  } catch (const filing::FilingError& e) {
    throw BelegFehler(e.what());
  }
  const auto ohne = std::string(util::strip_chars(ziel, "/"));
  // An empty target is the top level, which has no name of its own and is called "Alle Belege" in
  // the message.
  const auto ordner = ohne.empty() ? i18n::gettext("Alle Belege") : ohne;
  std::string satz;
  // With 0 moved and 3 already there, only the second fact is reported. With 2 moved and 1 there,
  // a short sentence is added to the first. With 0 and 0 the message says that 0 were moved, and
  // the reasons are in fehler.
  if (v.verschoben == 0 && v.schon_da > 0) {
    satz = n_satz("%(n)s Beleg lag schon in „%(ordner)s“.", "%(n)s Belege lagen schon in „%(ordner)s“.", v.schon_da,
                  {{"ordner", ordner}});
  } else {
    satz = n_satz("%(n)s Beleg verschoben nach „%(ordner)s“.", "%(n)s Belege verschoben nach „%(ordner)s“.",
                  v.verschoben, {{"ordner", ordner}});
    if (v.schon_da > 0) satz += " " + n_satz("%(n)s lag schon dort.", "%(n)s lagen schon dort.", v.schon_da);
  }
  return {{"meldung", satz}, {"fehler", v.fehler}, {"verschoben", v.verschoben}, {"ziel", ziel}};
}

std::string loesen(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) throw BelegFehler(i18n::gettext("Kein Beleg ausgewählt."));
  int n = ablage::unpin_folder(conn, ids);
  return n_satz("%(n)s Beleg folgt wieder dem Ablageschema.", "%(n)s Belege folgen wieder dem Ablageschema.", n);
}

// Stores the set filters under a trimmed name. werte may be the whole request body: only names
// from FILTERFELDER are taken over, so the name itself and other entries are left out.
std::int64_t filter_merken(db::Connection& conn, const std::string& name_roh, const Json& werte) {
  const auto name = std::string(util::strip_chars(name_roh, " \t\r\n"));
  if (name.empty()) throw BelegFehler(i18n::gettext("Der Filter braucht einen Namen."));
  Json behalten = Json::object();
  for (const auto& f : FILTERFELDER()) {
    auto t = text(werte, f);
    if (!t.empty()) behalten[f] = t;
  }
  // Empty fields were skipped above, so a body with nothing but empty filters ends here and is not
  // saved.
  if (behalten.empty()) throw BelegFehler(i18n::gettext("Kein Filter gesetzt, den man merken könnte."));
  return db::save_filter(conn, name, util::dumps(behalten));
}

int filter_vergessen(db::Connection& conn, std::int64_t filter_id) { return db::delete_filter(conn, filter_id); }

// Joins parent and name with a slash after trimming: "/2024/" and " Miete " become "2024/Miete".
// An empty parent means the top level. The path returned by create_folder is handed on.
std::string ordner_anlegen(const config::Settings& settings, const std::string& name_roh, const std::string& unter_roh) {
  const auto name = std::string(util::strip_chars(name_roh, " \t\r\n"));
  if (name.empty()) throw BelegFehler(i18n::gettext("Der Ordner braucht einen Namen."));
  const auto unter = std::string(util::strip_chars(unter_roh, "/"));
  try {
    return filing::create_folder(settings, unter.empty() ? name : unter + "/" + name);
  } catch (const filing::FilingError& e) {
    throw BelegFehler(e.what());
  }
}

std::string ordner_loeschen(const config::Settings& settings, const std::string& pfad) {
  try {
    filing::delete_folder(settings, pfad);
  } catch (const filing::FilingError& e) {
    throw BelegFehler(e.what());
  }
  return i18n::gettext("Ordner gelöscht.");
}

}  // namespace fendrel::web::belege

// ---- routes --------------------------------------------------------------------------

namespace fendrel::web {

// The handlers keep a reference to api and take their connections from it at each request, so it
// must live as long as the routes are served.
void belege_routen(Api& api) {
  api.get("/belege", [&api](Request& req) {
    belege::Filterwerte f;
    for (const auto& k : belege::FILTERFELDER()) f[k] = req.param(k).value_or("");
    auto s = api.liste_conn();
    return Response::json(belege::liste(s.conn, s.settings, f));
  });
  api.get("/suche", [&api](Request& req) {
    const auto q = req.param("q").value_or("");
    // Checked before a connection is taken. The answer has the same three members as that of
    // belege::suche, so the client needs no special case.
    if (util::strip_chars(q, " \t\r\n").empty())
      return Response::json({{"q", ""}, {"gesamt", 0}, {"treffer", util::Json::array()}});
    // typed letter by letter: a kept connection keeps its mapped pages and
    // prepared statements, where a fresh one maps and faults them in anew
    auto s = api.liste_conn();
    return Response::json(belege::suche(s.conn, s.settings, q));
  });
  api.post("/belege/sammelaktion", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    return Response::json({{"meldung", belege::sammelaktion(s.conn, s.settings, text(w, "aktion"), ids(w))}});
  });
  api.post("/belege/verschieben", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    return Response::json(belege::verschieben(s.conn, s.settings, ids(w), text(w, "ziel"), text(w, "neuer_ordner")));
  });
  api.post("/belege/loesen", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    auto satz = belege::loesen(s.conn, ids(w));
    // Read after the change and on the same connection, so the client can refresh its filter bar
    // without a second request.
    return Response::json({{"meldung", satz}, {"auswahl", belege::auswahl(s.conn, s.settings)}});
  });
  api.post("/belege/filter", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    // The body goes in whole, since the filter values lie in it beside the name.
    belege::filter_merken(s.conn, text(w, "name"), w);
    return Response::json({{"gemerkt", belege::gemerkt(s.conn)}});
  });
  api.post("/belege/filter/{filter_id}/loeschen", [&api](Request& req) {
    auto id = ganzzahl(req, "filter_id");
    auto s = api.belege_conn();
    belege::filter_vergessen(s.conn, id);
    return Response::json({{"gemerkt", belege::gemerkt(s.conn)}});
  });
  api.post("/ordner/anlegen", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    // In this request "pfad" carries the name of the new folder and "unter" its parent, whereas
    // the deleting route expects the full path in "pfad".
    auto pfad = belege::ordner_anlegen(s.settings, text(w, "pfad"), text(w, "unter"));
    return Response::json({{"ordner", pfad}, {"auswahl", belege::auswahl(s.conn, s.settings)}});
  });
  api.post("/ordner/loeschen", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
    auto satz = belege::ordner_loeschen(s.settings, text(w, "pfad"));
    return Response::json({{"meldung", satz}, {"auswahl", belege::auswahl(s.conn, s.settings)}});
  });
}

}  // namespace fendrel::web
