#include "fendrel/api/api_belege.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <unordered_set>
#include <list>

#include "fendrel/core/datenstand.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/core/suche.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/db/wertordnung.hpp"
#include "fendrel/filing/ablage.hpp"
#include "fendrel/filing/belegzuschnitt.hpp"
#include "fendrel/filing/erfassung.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/filing/workflow.hpp"
#include "fendrel/handover/monatspaket.hpp"
#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/intake/dateiart.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/util/sortierschluessel.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/api/standablage.hpp"
#include "fendrel/web/pruefgruende.hpp"

namespace fendrel::api::belege {

using util::Json;
using namespace std::string_view_literals;

std::string_view gegenseite(std::string_view typ, std::string_view lieferant, std::string_view kunde) {
  const bool ausgang = typ == "OUTGOING_INVOICE";
  const std::string_view erst = ausgang ? kunde : lieferant, dann = ausgang ? lieferant : kunde;
  return !erst.empty() ? erst : dann;
}

namespace {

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
constexpr std::array<std::string_view, F_ANZAHL> FELDNAMEN = {
    "id", "file_name", "source", "drehung", "document_type", "datei_art", "document_date", "aufgenommen",
    "supplier", "customer", "invoice_number", "net_amount_cents", "vat_amount_cents", "gross_amount_cents",
    "currency", "stored_path", "folder_pinned", "status", "workflow_status", "duplicate_of", "nutzung",
    "review_reasons", "error", "kategorie", "kategorie_quelle", "created_at", "kamera", "description",
    "treffer_position"};

class Spalten {
 public:
  explicit Spalten(const db::Zeile& z) {
    stellen_.fill(-1);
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
    static const db::Wert NULLWERT;
    return stellen_[f] < 0 ? NULLWERT : z[static_cast<std::size_t>(stellen_[f])];
  }
  std::string text(const db::Zeile& z, Feld f) const {
    const auto& w = wert(z, f);
    return w.is_null() ? std::string() : w.as_text();
  }
  Json zahl_oder_null(const db::Zeile& z, Feld f) const {
    const auto& w = wert(z, f);
    return w.is_null() ? Json(nullptr) : Json(w.as_int());
  }

 private:
  const std::vector<std::string>* namen_ = nullptr;
  std::array<int, F_ANZAHL> stellen_{};
};

std::string n_satz(const char* eins, const char* viele, std::int64_t n, std::vector<std::pair<std::string, Json>> mehr = {}) {
  Json werte = Json::object();
  werte["n"] = n;
  for (auto& [k, v] : mehr) werte[k] = std::move(v);
  return i18n::formatieren(i18n::ngettext(eins, viele, static_cast<unsigned long>(n)), werte);
}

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
  return q;
}

// The segments between the first and the last one of a stored path.
std::string ordner_von(const std::string& pfad) {
  std::vector<std::string> teile;
  std::size_t a = 0;
  while (a <= pfad.size()) {
    auto e = pfad.find('/', a);
    if (e == std::string::npos) e = pfad.size();
    teile.push_back(pfad.substr(a, e - a));
    a = e + 1;
  }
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

std::optional<std::string> gesetzt(const Filterwerte& f, const std::string& k) {
  auto it = f.find(k);
  if (it == f.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::set<std::string> ohne_wirkung(db::Connection& conn) {
  auto v = belegtypen::ohne_finanzwirkung(conn);
  return {v.begin(), v.end()};
}

// month -> {monat, am, an} of the latest hand-over of every handed-over month.
std::map<std::string, Json> uebergebene_monate(db::Connection& conn) {
  std::map<std::string, Json> out;
  for (const auto& [monat, u] : monatspaket::uebergebene_monate(conn))
    out[monat] = Json{{"monat", monat}, {"am", u.am}, {"an", u.an.empty() ? Json(nullptr) : Json(u.an)}};
  return out;
}

Json kennungen(const std::vector<std::pair<std::string, std::string>>& paare) {
  Json out = Json::array();
  for (const auto& [k, n] : paare) out.push_back({{"kennung", k}, {"name", n}});
  return out;
}

}  // namespace

Json gemerkt(db::Connection& conn) {
  Json out = Json::array();
  for (const auto& r : db::list_filters(conn)) {
    Json werte = Json::object();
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

db::Filter als_filter(const Filterwerte& f) {
  db::Filter q;
  auto status = gesetzt(f, "status");
  if (status && *status == "DUPLIKAT") q.duplicates = true;
  else q.status = status;
  q.document_type = gesetzt(f, "typ");
  q.month = gesetzt(f, "monat");
  q.search = gesetzt(f, "q");
  q.workflow = gesetzt(f, "bearbeitung");
  q.tag = gesetzt(f, "schlagwort");
  q.party = gesetzt(f, "partei");
  if (auto o = gesetzt(f, "ordner")) q.folder = util::strip_chars(*o, "/");
  q.position_text = gesetzt(f, "position");
  if (auto p = gesetzt(f, "position_ab")) q.position_min_cents = cents(*p);
  q.vat_rate = gesetzt(f, "satz");
  q.datei_art = gesetzt(f, "art");
  q.aufgenommen = gesetzt(f, "aufgenommen");
  q.person = gesetzt(f, "person");
  q.nutzung = gesetzt(f, "nutzung");
  if (auto a = gesetzt(f, "ansicht")) {
    if (*a == "belege") q.kategorie = "BELEG";
    else if (*a == "unterlagen") q.kategorie = "UNTERLAGE";
    else if (*a == "sonstige") q.kategorie = "SONSTIGE";
  }
  return q;
}

}  // namespace

const std::vector<std::string>& FILTERFELDER() {
  static const std::vector<std::string> F{"status",   "typ",         "monat", "q",           "bearbeitung",
                                          "schlagwort", "partei",    "ordner", "position",   "position_ab",
                                          "satz",     "art",         "aufgenommen", "person", "nutzung",
                                          "alle_zeiten", "ansicht"};
  return F;
}

std::vector<std::pair<std::string, std::string>> status_namen() {
  return {{"PROCESSED", i18n::gettext("Verarbeitet")},
          {"NEEDS_REVIEW", i18n::gettext("Zur Prüfung")},
          {"FAILED", i18n::gettext("Fehlgeschlagen")},
          {"PENDING", i18n::gettext("Offen")}};
}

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
  std::string q;
  std::vector<std::string> gefaltet;
  std::vector<std::string> arten;
};

const Suchworte& suchworte(const std::string& q) {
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

std::string trefferort_in(const db::Zeile& z, const Spalten& sp, const std::string& q) {
  const auto& such = suchworte(q);
  if (such.gefaltet.empty()) return "";
  const auto& gefaltet = such.gefaltet;
  const auto art = sp.text(z, F_ART);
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
  const std::pair<Feld, const char*> FELDER[] = {
      {F_KAMERA, "Kamera"}, {F_SUPPLIER, "Lieferant"}, {F_CUSTOMER, "Kunde"}, {F_NUMMER, "Nummer"}, {F_DATEI, "Datei"}};
  for (const auto& [feld, ort] : FELDER)
    if (trifft(sp.text(z, feld))) return i18n::gettext(ort);
  if (sp.wert(z, F_TREFFER_POSITION).as_int() == 1) return i18n::gettext("Position");
  if (trifft(sp.text(z, F_BESCHREIBUNG))) return i18n::gettext("Beschreibung");
  if (trifft(ordner_von(sp.text(z, F_PFAD)))) return i18n::gettext("Ordner");
  return i18n::gettext("Text");
}

// The row's object is filled member after member in its fixed order; the
// keys are all different, so none is searched for before it is added.
Json zeile_aus(const db::Zeile& z, const Spalten& sp, const Zeilenkontext& k) {
  Json j = Json::object();
  auto& o = j.get_ref<Json::object_t&>();
  o.reserve(36);
  auto setze = [&o](const char* schluessel, Json wert) { o.emplace_back(schluessel, std::move(wert)); };
  const auto datum = sp.text(z, F_DATUM);
  setze("erfasst", !(k.grenze && !datum.empty() && datum < *k.grenze));
  setze("id", sp.wert(z, F_ID).as_int());
  setze("datei", sp.text(z, F_DATEI));
  const auto quelle = sp.text(z, F_QUELLE);
  setze("quelle", quelle);
  setze("drehung", sp.wert(z, F_DREHUNG).as_int());
  const auto typ = sp.text(z, F_TYP);
  setze("typ", typ);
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
  setze("partei", std::string(gegenseite(typ, sp.text(z, F_SUPPLIER), sp.text(z, F_CUSTOMER))));
  setze("nummer", sp.text(z, F_NUMMER));
  setze("netto", sp.zahl_oder_null(z, F_NETTO));
  setze("ust", sp.zahl_oder_null(z, F_UST));
  setze("brutto", sp.zahl_oder_null(z, F_BRUTTO));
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
  Json uebergeben = nullptr;
  if (k.uebergeben && datum.size() >= 7) {
    if (auto it = k.uebergeben->find(datum.substr(0, 7)); it != k.uebergeben->end()) uebergeben = it->second;
  }
  setze("uebergeben", std::move(uebergeben));
  return j;
}

}  // namespace

Json zeile(const db::Zeile& z, const Zeilenkontext& k) { return zeile_aus(z, Spalten(z), k); }

namespace {

// Everything of the filter bar that comes from the database and the settings.
Json auswahl_aus_bestand(db::Connection& conn, const config::Settings& settings, const std::vector<db::Zeile>& arten_zahlen) {
  Json a = Json::object();
  auto status = kennungen(status_namen());
  status.push_back({{"kennung", "DUPLIKAT"}, {"name", i18n::gettext("Duplikate")}});
  a["status"] = status;
  Json arten = Json::array();
  for (const auto& r : arten_zahlen)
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
  a["parteien"] = db::distinct_parties(conn, 200);
  a["saetze"] = db::distinct_vat_rates(conn);
  Json personen_liste = Json::array();
  for (const auto& p : personen::alle(conn)) personen_liste.push_back({{"id", p.id}, {"name", p.name}});
  a["personen"] = personen_liste;
  std::vector<std::pair<std::string, std::string>> typen;
  for (const auto& [k, n] : typ_namen(settings)) typen.emplace_back(k, n);
  a["typen"] = kennungen(typen);
  std::vector<std::pair<std::string, std::string>> dateiarten;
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
// state counts (see auswahl_text for how long a tree read stands).
void ordner_dazu(Json& a, db::Connection& conn, const config::Settings& settings,
                 const std::map<std::string, std::int64_t>* zahlen = nullptr) {
  Json ordner = Json::array();
  auto baum = zahlen ? filing::folder_tree(conn, settings, *zahlen) : filing::folder_tree(conn, settings);
  for (const auto* n : filing::flatten(baum))
    ordner.push_back({{"pfad", n->path}, {"name", n->name}, {"tiefe", n->depth()}, {"anzahl", n->total}});
  a["ordner"] = ordner;
}

struct Leistenbestand {
  bool gehalten = false;  // kept for a data state (false when the state is unknown)
  Json auswahl;
  std::map<std::string, std::int64_t> ordnerzahlen;
};

// The stock part is read for each data state (its kinds and folder counts
// carried forward from the documents changed since); the
// list is asked for far more often than the stock changes, so the last
// answer is kept for the data state it was read at, and read once for all
// requests waiting on a new state.
std::shared_ptr<const Leistenbestand> leistenbestand(db::Connection& conn, const config::Settings& settings) {
  static Standablage<Leistenbestand> ablage(2, 2);
  const auto seit = Standablage<Leistenbestand>::Uhr::now();
  const auto stand = datenstand::kennung(settings);
  auto lesen = [&](Leistenbestand& l) {
    auto zahlen = filing::bestandszahlen(conn);
    l.auswahl = auswahl_aus_bestand(conn, settings, zahlen.arten);
    l.ordnerzahlen = std::move(zahlen.ordner);
  };
  if (stand.empty() || stand.front() == '.') {
    auto l = std::make_shared<Leistenbestand>();
    lesen(*l);
    return l;
  }
  return ablage.holen(
      settings.db_path().string() + "\n" + i18n::aktuell(), stand, seit, [&] { return datenstand::kennung(settings); },
      [&](Leistenbestand& l) {
        lesen(l);
        l.gehalten = true;
      },
      [](const Leistenbestand&) { return 1; });
}

// The folders of the tree as they were on disk. A folder made, removed or
// renamed below the store changes the folder it lies in, and a folder of
// the tree renamed or replaced is told by its own path and inode. The sign
// of the change is the folder's link count where the file system counts
// subfolders in it (two links and one more per subfolder): files written
// into a folder leave it alone, so a run filing documents and their
// sidecars does not make every request walk the whole store again, which
// the modification time would. Where the file system gives folders a
// single link, the time stands in, and times within the last two seconds
// are not trusted (a change in the same tick of the clock would leave them
// equal); the change time is no help, since making sure of the folders'
// rights sets it on every request. A hidden folder renamed to a visible
// name keeps its parent's count: it shows with the next data state.
struct Ordnerzeichen {
  std::int64_t ino = -1;  // -1: not there
  std::int64_t links = 0;
  std::int64_t sekunden = 0, nanos = 0;  // only where the links do not count subfolders
  bool operator==(const Ordnerzeichen&) const = default;
};
using Ordnerstempel = std::vector<std::pair<std::string, Ordnerzeichen>>;

Ordnerzeichen ordnerzeichen(const std::string& pfad) {
  struct stat st {};
  if (::stat(pfad.c_str(), &st) != 0) return {};
  if (st.st_nlink >= 2) return {static_cast<std::int64_t>(st.st_ino), static_cast<std::int64_t>(st.st_nlink), 0, 0};
  return {static_cast<std::int64_t>(st.st_ino), 1, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::optional<Ordnerstempel> ordnerstempel(const std::string& wurzel, const Json& ordner) {
  const auto jetzt = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  Ordnerstempel out;
  for (const auto& o : ordner) {
    const auto rel = o.value("pfad", std::string());
    const auto pfad = rel.empty() ? wurzel : wurzel + "/" + rel;
    const auto z = ordnerzeichen(pfad);
    if (z.ino >= 0 && z.links < 2 && z.sekunden >= jetzt - 2) return std::nullopt;
    out.emplace_back(pfad, z);
  }
  return out;
}

bool unveraendert(const Ordnerstempel& stempel) {
  for (const auto& [pfad, z] : stempel)
    if (!(ordnerzeichen(pfad) == z)) return false;
  return true;
}

void json_text(std::string& out, const Json& j);

// The filter bar block as JSON text, the folder tree within it: kept for
// the data state and while no folder of the store changed on disk.
std::shared_ptr<const std::string> auswahl_text(db::Connection& conn, const config::Settings& settings) {
  using Uhr = std::chrono::steady_clock;
  static std::mutex m;
  // One walk of the store at a time: while a run files documents the
  // folders change all the time, and every request walking the whole store
  // for itself made the list wait on the disk. Requests that waited take
  // the walk that began after they did.
  static std::mutex lauf;
  static std::shared_ptr<const Leistenbestand> quelle;  // the stock part the text was built on
  static std::string quellwurzel;
  static std::optional<Ordnerstempel> stempel;  // none while the folders' times cannot be trusted
  static Uhr::time_point gelaufen;                // when the kept text's walk began
  static std::shared_ptr<const std::string> text;
  const auto seit = Uhr::now();
  const auto leiste = leistenbestand(conn, settings);
  const auto wurzel = filing::store_root(settings).string();
  auto bauen = [&] {
    Json a = leiste->auswahl;
    ordner_dazu(a, conn, settings, &leiste->ordnerzahlen);
    std::string t;
    json_text(t, a);
    return std::make_pair(std::make_shared<const std::string>(std::move(t)), std::move(a));
  };
  if (!leiste->gehalten) return bauen().first;
  // Held: the kept text serves this request.
  auto passt = [&] {
    if (!text || quelle != leiste || quellwurzel != wurzel) return false;
    return gelaufen >= seit || (stempel && unveraendert(*stempel));
  };
  {
    std::lock_guard g(m);
    if (passt()) return text;
  }
  std::lock_guard l(lauf);
  {
    std::lock_guard g(m);
    if (passt()) return text;
  }
  const auto beginn = Uhr::now();
  auto [neu, a] = bauen();
  auto st = ordnerstempel(wurzel, a["ordner"]);
  std::lock_guard g(m);
  quelle = leiste;
  quellwurzel = wurzel;
  stempel = std::move(st);
  gelaufen = beginn;
  text = neu;
  return neu;
}

}  // namespace

Json auswahl(db::Connection& conn, const config::Settings& settings) {
  const auto zahlen = filing::bestandszahlen(conn);
  auto a = auswahl_aus_bestand(conn, settings, zahlen.arten);
  ordner_dazu(a, conn, settings, &zahlen.ordner);
  return a;
}

namespace {

// ---- the list answer as text ----------------------------------------------------------
//
// The list has no pages: every matching row is in the one answer. Building a
// Json object for each of thousands of rows and serialising the tree was most
// of a long list's answer time, so the answer is written as text, straight
// from the statement's columns. Its bytes are those Response::json gives for
// the same answer: util::dumps, compact, UTF-8 kept, and invalid UTF-8
// replaced as util::lesbar does it (tests/web/api_belege_test.cpp holds the
// rows against zeile()).

void zeichen(std::string& out, std::string_view s) {
  const auto vorher = out.size();
  try {
    util::text_anhaengen(out, s);
  } catch (const util::JsonError&) {
    out.resize(vorher);
    util::text_anhaengen(out, util::sanitize_utf8(s));
  }
}

void zahl(std::string& out, std::int64_t n) {
  char puffer[24];
  const auto ende = std::to_chars(puffer, puffer + sizeof puffer, n).ptr;
  out.append(puffer, ende);
}

void wahrheit(std::string& out, bool b) { out += b ? "true"sv : "false"sv; }

void json_text(std::string& out, const Json& j) {
  util::JsonStyle stil;
  stil.ensure_ascii = false;
  stil.compact = true;
  try {
    out += util::dumps(j, stil);
  } catch (const util::JsonError&) {
    out += util::dumps(util::lesbar(j), stil);
  }
}

// The columns of a list row in the order of Feld, from the document d or its
// extraction e; a column the schema lacks is NULL, as a missing one was.
// With search words the query adds treffer_position as the last column.
std::string listenspalten(db::Connection& conn) {
  static const std::set<std::string_view> AUS_EXTRAKTION = {
      "document_type",    "document_date",    "supplier",           "customer", "invoice_number",
      "net_amount_cents", "vat_amount_cents", "gross_amount_cents", "currency", "description"};
  const auto vorhanden = conn.columns("dok_aktiv");
  std::string out;
  for (std::size_t f = 0; f < F_TREFFER_POSITION; ++f) {
    const std::string name(FELDNAMEN[f]);
    if (!out.empty()) out += ", "sv;
    if (AUS_EXTRAKTION.count(name)) out += "e." + name;
    else if (std::find(vorhanden.begin(), vorhanden.end(), name) != vorhanden.end()) out += "d." + name;
    else out += "NULL"sv;
  }
  return out;
}

// The columns of the row the statement stands on, read as Spalten reads a
// Zeile: NULL as "" or 0, other kinds converted as db::Wert converts them.
// Each column's value is taken once, under the connection's mutex held for
// the whole row (every column call would otherwise lock it anew).
class Zeilenleser {
 public:
  explicit Zeilenleser(db::Statement& st) : st_(st), h_(st.handle()), sperre_(sqlite3_db_mutex(sqlite3_db_handle(h_))) {
    sqlite3_mutex_enter(sperre_);
    arten_.fill(SQLITE_NULL);  // columns the query lacks count as NULL
    const int n = std::min<int>(sqlite3_column_count(h_), F_ANZAHL);
    for (int i = 0; i < n; ++i) {
      werte_[static_cast<std::size_t>(i)] = sqlite3_column_value(h_, i);
      arten_[static_cast<std::size_t>(i)] = sqlite3_value_type(werte_[static_cast<std::size_t>(i)]);
    }
  }
  ~Zeilenleser() { sqlite3_mutex_leave(sperre_); }
  Zeilenleser(const Zeilenleser&) = delete;
  Zeilenleser& operator=(const Zeilenleser&) = delete;

  bool null(Feld f) const { return arten_[f] == SQLITE_NULL; }
  std::string_view text(Feld f) {
    switch (arten_[f]) {
      case SQLITE_NULL: return {};
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(werte_[f]));
        return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(werte_[f]))) : std::string_view();
      }
      default: halter_[f] = st_.get(static_cast<int>(f)).as_text(); return halter_[f];
    }
  }
  std::int64_t ganz(Feld f) {
    switch (arten_[f]) {
      case SQLITE_NULL: return 0;
      case SQLITE_INTEGER: return sqlite3_value_int64(werte_[f]);
      default: return st_.get(static_cast<int>(f)).as_int();
    }
  }
  // The column as a value, as Statement::get gives it.
  db::Wert wert(Feld f) {
    switch (arten_[f]) {
      case SQLITE_NULL: return db::Wert();
      case SQLITE_TEXT: return db::Wert(text(f));
      case SQLITE_INTEGER: return db::Wert(static_cast<long long>(sqlite3_value_int64(werte_[f])));
      default: return st_.get(static_cast<int>(f));
    }
  }

 private:
  db::Statement& st_;
  sqlite3_stmt* h_;
  sqlite3_mutex* sperre_;
  std::array<sqlite3_value*, F_ANZAHL> werte_{};
  std::array<int, F_ANZAHL> arten_{};
  std::array<std::string, F_ANZAHL> halter_;
};

struct SichtHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class W>
using Merkliste = std::unordered_map<std::string, W, SichtHash, std::equal_to<>>;

// A value that repeats from row to row (a type's name, a currency, the hit
// test of a supplier) is worked out once per answer.
template <class W, class F>
const W& gemerkt_oder(Merkliste<W>& liste, std::string_view schluessel, F&& rechnen) {
  auto it = liste.find(schluessel);
  if (it == liste.end()) it = liste.emplace(std::string(schluessel), rechnen()).first;
  return it->second;
}

// Net, VAT and gross: a currency's amounts, and how many rows lack each.
struct Drei {
  std::int64_t netto = 0, ust = 0, brutto = 0;
};

// "netto":n,"ust":u,"brutto":b
void drei_schreiben(std::string& out, const Drei& d) {
  out += "\"netto\":"sv;
  zahl(out, d.netto);
  out += ",\"ust\":"sv;
  zahl(out, d.ust);
  out += ",\"brutto\":"sv;
  zahl(out, d.brutto);
}

// Which side of the books a row stands on, as the income-surplus statement
// counts it: outgoing invoices and our credit notes (income), incoming
// invoices and receipts (expenses), and documents whose direction is open.
enum class Buchseite : std::uint8_t { ausgang, eingang, offen };
constexpr std::array<std::string_view, 3> SEITEN = {"ausgang", "eingang", "offen"};

struct Teilsumme {
  std::int64_t anzahl = 0;
  Drei betrag;
};

struct Summe {
  std::int64_t anzahl = 0;
  Drei betrag, fehlend;
  std::array<Teilsumme, 3> seiten;  // by Buchseite
};

// What every row's text needs besides its columns, the same for all parts.
struct Listenkontext {
  Listenkontext(const std::map<std::string, std::string>& namen, const std::map<std::string, Json>& uebergeben,
                std::optional<std::string> g, const std::string& q, const std::set<std::string>& ohne_wirkung,
                const std::map<std::string, std::string>& richtungen)
      : typnamen(namen), grenze(std::move(g)), such(suchworte(q)), ohne(ohne_wirkung.begin(), ohne_wirkung.end()) {
    for (const auto& [monat, wert] : uebergeben) json_text(monate[monat], wert);
    for (const auto& [typ, r] : richtungen)
      if (r == "EINNAHME" || r == "AUSGABE") seiten.emplace(typ, r == "EINNAHME" ? Buchseite::ausgang : Buchseite::eingang);
  }
  const std::map<std::string, std::string>& typnamen;
  std::map<std::string, std::string, std::less<>> monate;  // month -> its object as text
  std::optional<std::string> grenze;
  Suchworte such;  // a copy: suchworte() keeps only the last search of its thread
  std::set<std::string, std::less<>> ohne;  // types without financial effect
  std::map<std::string, Buchseite, std::less<>> seiten;  // types of income or expense; the others are open
};

// What one row adds to the list's sums: kept with the row, so that the sums
// of a list with a few rows read anew are added up again without a read.
struct Beitrag {
  enum class Art : std::uint8_t { summe, nicht_erfasst, ohne_finanzwirkung };
  Art art = Art::summe;
  std::string waehrung;
  Buchseite seite = Buchseite::offen;
  std::optional<std::int64_t> netto, ust, brutto;  // nothing: the row lacks the amount
};

// The sums of a list's rows.
class Summen {
 public:
  void dazu(const Beitrag& b) {
    if (b.art == Beitrag::Art::nicht_erfasst) {
      ++nicht_erfasst_;
      return;
    }
    if (b.art == Beitrag::Art::ohne_finanzwirkung) {
      ++ohne_finanzwirkung_;
      return;
    }
    auto it = je_.find(b.waehrung);
    if (it == je_.end()) it = je_.emplace(b.waehrung, Summe{}).first;
    auto& s = it->second;
    ++s.anzahl;
    anrechnen(b, s, 1);
  }

  // A row taken out again; a currency no row carries any more is gone, as
  // it never was in a list read whole.
  void weg(const Beitrag& b) {
    if (b.art == Beitrag::Art::nicht_erfasst) {
      --nicht_erfasst_;
      return;
    }
    if (b.art == Beitrag::Art::ohne_finanzwirkung) {
      --ohne_finanzwirkung_;
      return;
    }
    auto it = je_.find(b.waehrung);
    if (it == je_.end()) return;
    auto& s = it->second;
    anrechnen(b, s, -1);
    if (--s.anzahl == 0) je_.erase(it);
  }

  // {"waehrungen": [...], "nicht_erfasst": n, "ohne_finanzwirkung": n}
  void summen_schreiben(std::string& out) const {
    std::vector<std::pair<std::string, Summe>> sortiert(je_.begin(), je_.end());
    std::sort(sortiert.begin(), sortiert.end(), [](const auto& a, const auto& b) {
      if ((a.first == "EUR") != (b.first == "EUR")) return a.first == "EUR";
      if (a.second.anzahl != b.second.anzahl) return a.second.anzahl > b.second.anzahl;
      return a.first < b.first;
    });
    out += "{\"waehrungen\":["sv;
    for (std::size_t i = 0; i < sortiert.size(); ++i) {
      const auto& [w, s] = sortiert[i];
      out += i ? ",{\"waehrung\":"sv : "{\"waehrung\":"sv;
      zeichen(out, w);
      out += ",\"anzahl\":"sv;
      zahl(out, s.anzahl);
      out += ',';
      drei_schreiben(out, s.betrag);
      out += ",\"fehlend\":{"sv;
      drei_schreiben(out, s.fehlend);
      // the same rows by side: incoming and outgoing are never added into one figure
      out += "},\"richtungen\":{"sv;
      for (std::size_t k = 0; k < SEITEN.size(); ++k) {
        if (k) out += ',';
        zeichen(out, SEITEN[k]);
        out += ":{\"anzahl\":"sv;
        zahl(out, s.seiten[k].anzahl);
        out += ',';
        drei_schreiben(out, s.seiten[k].betrag);
        out += '}';
      }
      out += "}}"sv;
    }
    out += "],\"nicht_erfasst\":"sv;
    zahl(out, nicht_erfasst_);
    out += ",\"ohne_finanzwirkung\":"sv;
    zahl(out, ohne_finanzwirkung_);
    out += '}';
  }

 private:
  // Adds a row's amounts (richtung 1) or takes them out again (-1); an
  // amount the row lacks counts as missing instead.
  static void anrechnen(const Beitrag& b, Summe& s, int richtung) {
    auto eins = [richtung](const std::optional<std::int64_t>& wert, std::int64_t& summe, std::int64_t& fehlt) {
      if (wert) summe += richtung * *wert;
      else fehlt += richtung;
    };
    eins(b.netto, s.betrag.netto, s.fehlend.netto);
    eins(b.ust, s.betrag.ust, s.fehlend.ust);
    eins(b.brutto, s.betrag.brutto, s.fehlend.brutto);
    auto& seite = s.seiten[static_cast<std::size_t>(b.seite)];
    seite.anzahl += richtung;
    std::int64_t ohne_zaehlung = 0;  // missing amounts are counted above
    eins(b.netto, seite.betrag.netto, ohne_zaehlung);
    eins(b.ust, seite.betrag.ust, ohne_zaehlung);
    eins(b.brutto, seite.betrag.brutto, ohne_zaehlung);
  }

  std::map<std::string, Summe, std::less<>> je_;
  std::int64_t nicht_erfasst_ = 0, ohne_finanzwirkung_ = 0;
};

// Writes the rows of one part and tells what each adds to the sums.
class Zeilenschreiber {
 public:
  explicit Zeilenschreiber(const Listenkontext& k)
      : typnamen_(k.typnamen), grenze_(k.grenze), such_(k.such), ohne_(k.ohne), seiten_(k.seiten), monate_(k.monate) {}

  // The row's members up to treffer and uebergeben; zuschnitt_rev and the
  // closing brace follow when the rows are put in their order.
  void schreiben(std::string& out, Zeilenleser& z, Beitrag& beitrag) {
    const auto datum = z.text(F_DATUM);
    const bool erfasst = !(grenze_ && !datum.empty() && datum < std::string_view(*grenze_));
    out += "{\"erfasst\":"sv;
    wahrheit(out, erfasst);
    out += ",\"id\":"sv;
    zahl(out, z.ganz(F_ID));
    out += ",\"datei\":"sv;
    zeichen(out, z.text(F_DATEI));
    const auto quelle = z.text(F_QUELLE);
    out += ",\"quelle\":"sv;
    zeichen(out, quelle);
    out += ",\"drehung\":"sv;
    zahl(out, z.ganz(F_DREHUNG));
    const auto typ = z.text(F_TYP);
    out += ",\"typ\":"sv;
    zeichen(out, typ);
    out += ",\"typ_name\":"sv;
    zeichen(out, gemerkt_oder(typ_name_, typ, [&] {
           auto it = typnamen_.find(std::string(typ));
           return it == typnamen_.end() ? std::string(typ) : it->second;
         }));
    const auto art = z.text(F_ART);
    out += ",\"art\":"sv;
    zeichen(out, art);
    out += ",\"art_name\":"sv;
    zeichen(out, gemerkt_oder(art_name_, art, [&] {
           return art.empty() ? std::string() : dateiart::label(art).value_or("");
         }));
    out += ",\"datum\":"sv;
    zeichen(out, datum);
    out += ",\"aufgenommen\":"sv;
    zeichen(out, z.text(F_AUFGENOMMEN));
    out += ",\"partei\":"sv;
    zeichen(out, gegenseite(typ, z.text(F_SUPPLIER), z.text(F_CUSTOMER)));
    out += ",\"nummer\":"sv;
    zeichen(out, z.text(F_NUMMER));
    zahl_oder_null(out, ",\"netto\":"sv, z, F_NETTO);
    zahl_oder_null(out, ",\"ust\":"sv, z, F_UST);
    zahl_oder_null(out, ",\"brutto\":"sv, z, F_BRUTTO);
    auto waehrung = z.text(F_WAEHRUNG);
    if (waehrung.empty()) waehrung = "EUR";
    out += ",\"waehrung\":"sv;
    zeichen(out, waehrung);
    out += ",\"ordner\":"sv;
    const auto ordner = ordner_im_pfad(z.text(F_PFAD));
    zeichen(out, ordner);
    out += ",\"angeheftet\":"sv;
    wahrheit(out, z.ganz(F_ANGEHEFTET) != 0);
    out += ",\"status\":"sv;
    zeichen(out, z.text(F_STATUS));
    auto bearbeitung = z.text(F_BEARBEITUNG);
    out += ",\"bearbeitung\":"sv;
    zeichen(out, bearbeitung.empty() ? std::string_view("OPEN") : bearbeitung);
    zahl_oder_null(out, ",\"duplikat_von\":"sv, z, F_DUPLIKAT);
    auto nutzung = z.text(F_NUTZUNG);
    out += ",\"nutzung\":"sv;
    zeichen(out, nutzung.empty() ? std::string_view("betrieblich") : nutzung);
    const auto roh_gruende = z.text(F_GRUENDE);
    out += ",\"gruende\":"sv;
    zeichen(out, gemerkt_oder(gruende_, roh_gruende, [&] {
           return roh_gruende == "[]" ? std::string() : gruende(Json(std::string(roh_gruende)));
         }));
    out += ",\"fehler\":"sv;
    zeichen(out, z.text(F_FEHLER));
    const auto kategorie = z.text(F_KATEGORIE);
    out += ",\"kategorie\":"sv;
    zeichen(out, kategorie);
    out += ",\"kategorie_name\":"sv;
    zeichen(out, gemerkt_oder(kategorie_name_, kategorie, [&] { return kategorie_name(std::string(kategorie)); }));
    out += ",\"kategorie_von_hand\":"sv;
    wahrheit(out, z.text(F_KATEGORIE_QUELLE) == "HAND");
    out += ",\"aufgenommen_am\":"sv;
    zeichen(out, z.text(F_ERSTELLT));
    out += ",\"herkunft\":"sv;
    zeichen(out, gemerkt_oder(herkunft_, quelle, [&] { return herkunft_name(std::string(quelle)); }));
    const auto treffer = trefferort(z, ordner);
    out += ",\"treffer\":"sv;
    zeichen(out, treffer);
    out += ",\"treffer_im_text\":"sv;
    wahrheit(out, std::find(TREFFER_IM_TEXT().begin(), TREFFER_IM_TEXT().end(), treffer) != TREFFER_IM_TEXT().end());
    out += ",\"uebergeben\":"sv;
    auto it = datum.size() >= 7 ? monate_.find(datum.substr(0, 7)) : monate_.end();
    out += it == monate_.end() ? std::string_view("null") : std::string_view(it->second);
    beitrag = zaehlen(z, typ, waehrung, erfasst, ohne_);
    if (const auto s = seiten_.find(typ); s != seiten_.end()) beitrag.seite = s->second;
  }

 private:
  static void zahl_oder_null(std::string& out, std::string_view schluessel, Zeilenleser& z, Feld f) {
    out += schluessel;
    if (z.null(f)) out += "null"sv;
    else zahl(out, z.ganz(f));
  }

  // ordner_von without its pieces: what lies between the first and the last "/".
  static std::string_view ordner_im_pfad(std::string_view pfad) {
    const auto erster = pfad.find('/');
    const auto letzter = pfad.rfind('/');
    if (erster == std::string_view::npos || erster == letzter) return {};
    return pfad.substr(erster + 1, letzter - erster - 1);
  }

  // As trefferort_in, with the hit test of each field value done once.
  std::string_view trefferort(Zeilenleser& z, std::string_view ordner) {
    if (such_.gefaltet.empty()) return {};
    const auto art = z.text(F_ART);
    if (!art.empty()) {
      for (const auto& k : such_.arten)
        if (k == art)
          return gemerkt_oder(art_ort_, art, [&] { return dateiart::label(art).value_or(std::string(art)); });
    }
    auto trifft = [&](std::string_view feld) {
      if (feld.empty()) return false;
      return gemerkt_oder(trifft_, feld, [&] {
        const auto f = suche::falten(feld);
        for (const auto& w : such_.gefaltet)
          if (suche::enthaelt(f, w)) return true;
        return false;
      });
    };
    static constexpr std::pair<Feld, const char*> FELDER[] = {
        {F_KAMERA, "Kamera"}, {F_SUPPLIER, "Lieferant"}, {F_CUSTOMER, "Kunde"}, {F_NUMMER, "Nummer"}, {F_DATEI, "Datei"}};
    for (const auto& [feld, ort] : FELDER)
      if (trifft(z.text(feld))) return ort_name(ort);
    if (z.ganz(F_TREFFER_POSITION) == 1) return ort_name("Position");
    if (trifft(z.text(F_BESCHREIBUNG))) return ort_name("Beschreibung");
    if (trifft(ordner)) return ort_name("Ordner");
    return ort_name("Text");
  }
  const std::string& ort_name(const char* ort) {
    return gemerkt_oder(ort_, ort, [&] { return i18n::gettext(ort); });
  }

  static Beitrag zaehlen(Zeilenleser& z, std::string_view typ, std::string_view waehrung, bool erfasst,
                         const std::set<std::string, std::less<>>& ohne) {
    Beitrag b;
    if (!erfasst) {
      b.art = Beitrag::Art::nicht_erfasst;
      return b;
    }
    if (ohne.count(typ)) {
      b.art = Beitrag::Art::ohne_finanzwirkung;
      return b;
    }
    b.waehrung.assign(waehrung);
    auto betrag = [&](Feld f) { return z.null(f) ? std::nullopt : std::optional<std::int64_t>(z.ganz(f)); };
    b.netto = betrag(F_NETTO);
    b.ust = betrag(F_UST);
    b.brutto = betrag(F_BRUTTO);
    return b;
  }

  const std::map<std::string, std::string>& typnamen_;
  const std::optional<std::string>& grenze_;
  const Suchworte& such_;
  const std::set<std::string, std::less<>>& ohne_;
  const std::map<std::string, Buchseite, std::less<>>& seiten_;
  const std::map<std::string, std::string, std::less<>>& monate_;
  Merkliste<std::string> typ_name_, art_name_, gruende_, kategorie_name_, herkunft_, art_ort_, ort_;
  Merkliste<bool> trifft_;
};

// A row's place in the list: newest date first, undated last, then the newer
// id; or by the column the page sorts by.
struct Platz {
  db::Wert datum;
  std::int64_t id = 0;
  std::string schluessel;  // the sort column's key (collation bytes, or the date as it is)
  std::int64_t betrag = 0;  // the gross amount when sorting by it
  bool ohne_wert = false;  // no value in the sort column: last in both directions
};

// The page's sort columns; "-" before the name sorts descending.
enum class Sortspalte { keine, datum, partei, typ, nummer, brutto, status };
struct Sortwahl {
  Sortspalte spalte = Sortspalte::keine;
  bool ab = false;
  std::string text;  // as echoed in the answer: "" or e.g. "-brutto"
};

Sortwahl sortwahl(const std::string& roh) {
  static const std::pair<std::string_view, Sortspalte> SPALTEN[] = {
      {"datum", Sortspalte::datum}, {"partei", Sortspalte::partei}, {"typ", Sortspalte::typ},
      {"nummer", Sortspalte::nummer}, {"brutto", Sortspalte::brutto}, {"status", Sortspalte::status}};
  const bool ab = !roh.empty() && roh.front() == '-';
  const std::string_view name = ab ? std::string_view(roh).substr(1) : std::string_view(roh);
  for (const auto& [n, spalte] : SPALTEN)
    if (n == name) return {spalte, ab, roh};
  return {};
}

// Rows without a value stay last in both directions; equal values keep the older id first.
bool sortiert_vorn(const Platz& a, const Platz& b, const Sortwahl& w) {
  if (a.ohne_wert != b.ohne_wert) return b.ohne_wert;
  if (!a.ohne_wert) {
    if (w.spalte == Sortspalte::brutto) {
      if (a.betrag != b.betrag) return w.ab ? a.betrag > b.betrag : a.betrag < b.betrag;
    } else if (a.schluessel != b.schluessel) {
      return w.ab ? a.schluessel > b.schluessel : a.schluessel < b.schluessel;
    }
  }
  return a.id < b.id;
}

// A place with its date as a key that compares as SQLite does: NULL, then a
// text of up to 16 bytes as its bytes (zero-padded, big-endian, the shorter
// first on a tie). Any other date is compared as the value itself.
struct Ordnung {
  explicit Ordnung(const Platz& p) : platz(&p), id(p.id) {
    if (p.datum.is_null()) {
      rang = 0;
    } else if (p.datum.art() == db::Wert::Art::text && p.datum.bytes().size() <= 16) {
      const auto& b = p.datum.bytes();
      rang = 1;
      laenge = static_cast<std::uint8_t>(b.size());
      for (std::size_t i = 0; i < 16; ++i) {
        const std::uint64_t byte = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        (i < 8 ? k1 : k2) |= byte << (8 * (7 - i % 8));
      }
    }
  }
  // newest date first, undated last, then the newer id
  static bool vorn(const Ordnung& a, const Ordnung& b) {
    if (a.rang == SONST || b.rang == SONST) {
      const int c = db::sqlite_vergleich(a.platz->datum, b.platz->datum);
      return c != 0 ? c > 0 : a.id > b.id;
    }
    if (a.rang != b.rang) return a.rang > b.rang;
    if (a.k1 != b.k1) return a.k1 > b.k1;
    if (a.k2 != b.k2) return a.k2 > b.k2;
    if (a.laenge != b.laenge) return a.laenge > b.laenge;
    return a.id > b.id;
  }
  static constexpr std::uint8_t SONST = 9;
  const Platz* platz;
  std::int64_t id;
  std::uint64_t k1 = 0, k2 = 0;
  std::uint8_t rang = SONST, laenge = 0;
};

// What one part of a read needs besides its rows: the row writer and the
// sort keys of the texts it has seen.
struct Teil {
  explicit Teil(const Listenkontext& k) : schreiber(k) {}
  Zeilenschreiber schreiber;
  Merkliste<std::string> schluessel;  // text -> its sort key, worked out once per part
  std::string puffer;  // a row is written here, then copied at its size
};

// What the sort column needs of a row, in the request's language (parts
// may be read on other threads, so the language is passed, not looked up).
struct Sortkontext {
  Sortwahl wahl;
  std::string sprache;
  std::map<std::string, std::string, std::less<>> statusnamen;
  const std::map<std::string, std::string>* typnamen = nullptr;
};

void sortwert(Platz& p, Zeilenleser& z, Teil& t, const Sortkontext& k) {
  auto als_schluessel = [&](std::string_view text) {
    if (text.empty()) {
      p.ohne_wert = true;
      return;
    }
    p.schluessel = gemerkt_oder(t.schluessel, text, [&] { return util::sortierschluessel(text, k.sprache); });
  };
  switch (k.wahl.spalte) {
    case Sortspalte::keine: return;
    case Sortspalte::datum: {
      const auto d = z.text(F_DATUM);
      p.ohne_wert = d.empty();
      p.schluessel = d;
      return;
    }
    case Sortspalte::brutto:
      p.ohne_wert = z.null(F_BRUTTO);
      p.betrag = z.ganz(F_BRUTTO);
      return;
    case Sortspalte::partei: {
      auto partei = gegenseite(z.text(F_TYP), z.text(F_SUPPLIER), z.text(F_CUSTOMER));
      if (partei.empty()) partei = z.text(F_DATEI);
      return als_schluessel(partei);
    }
    case Sortspalte::typ: {
      const auto typ = z.text(F_TYP);
      auto it = k.typnamen->find(std::string(typ));
      return als_schluessel(it == k.typnamen->end() ? typ : std::string_view(it->second));
    }
    case Sortspalte::nummer: return als_schluessel(z.text(F_NUMMER));
    case Sortspalte::status: {
      const auto status = z.text(F_STATUS);
      auto it = k.statusnamen.find(status);
      return als_schluessel(it == k.statusnamen.end() ? status : std::string_view(it->second));
    }
  }
}

// One row of a list: its text up to zuschnitt_rev, its place and what it
// adds to the sums. Rows are shared between the lists of successive data
// states: a change reads only its own documents' rows again.
struct Listenzeile {
  Platz platz;
  std::string text;
  Beitrag beitrag;
  std::optional<Ordnung> ordnung;  // the place's date as a key, for the list without a sort column
};
using Zeilen = std::vector<std::shared_ptr<const Listenzeile>>;

// The rows of one filter, data state and order, and what tells whether a
// later state may be had by reading only the documents changed since.
struct Listenteile {
  std::string summen;  // the sums object
  Summen summenwerte;  // the same as figures
  Zeilen zeilen;  // in their order
  std::vector<std::int64_t> ids;  // their ids, side by side: a patch finds the changed rows without visiting all
  std::map<std::int64_t, int> revisionen;  // the crop revision of the rows that have one
  std::int64_t verborgen = 0;  // what the capture boundary hides from this list
  std::optional<std::int64_t> notiz;  // the last note of the change journal before the read
  std::int64_t notiz_dokument = 0;  // the document of that note
  std::string kontext;  // everything besides its columns that a row's text depends on
  std::pair<dev_t, ino_t> datei{};  // the database file read
  std::size_t anzahl() const { return zeilen.size(); }
  // Rows [von, bis) as the elements of a JSON array.
  void zeilen_schreiben(std::string& out, std::size_t von, std::size_t bis) const {
    constexpr std::string_view REV = ",\"zuschnitt_rev\":";
    for (std::size_t i = von; i < bis; ++i) {
      const auto& z = *zeilen[i];
      if (i > von) out += ',';
      out += z.text;
      out += REV;
      auto it = revisionen.find(z.platz.id);
      zahl(out, it == revisionen.end() ? 0 : it->second);
      out += '}';
    }
  }
  std::size_t gewicht = 0;  // the bytes of the rows, roughly
  static std::size_t gewicht_von(const Listenzeile& z) {
    return z.text.size() + z.platz.schluessel.size() + sizeof(Listenzeile) + 32;
  }
};

}  // namespace

namespace {

std::pair<dev_t, ino_t> datenbankdatei(const config::Settings& settings) {
  struct stat st {};
  if (::stat(settings.db_path().c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// Whether the rows of this filter depend only on each document's own rows
// (the document, its extraction and items): then a document's change
// touches its own row alone. A search also reads the search index, a
// duplicate another document, a tag the tag's name.
bool nur_eigene_zeilen(const db::Filter& q) { return !q.search && !q.duplicates && !q.tag; }

// Documents read anew at most; more changes read the whole list.
constexpr std::size_t FLICKEN_HOECHSTENS = 2000;

// The sums and rows of the list answer for one filter, data state and order.
// `vorher`, the same list at an older data state: when nothing but the rows
// of some documents changed since, only those are read again.
Listenteile liste_zeilen(db::Connection& conn, const config::Settings& settings, const Filterwerte& filter,
                         const Helferquelle& helferquelle, const std::optional<std::string>& grenze,
                         bool alle_zeiten, const Sortwahl& wahl, const Listenteile* vorher) {
  auto q = als_filter(filter);
  q.ohne_volltext = true;
  if (!alle_zeiten) q.ab = grenze;

  const auto namen = typ_namen(settings);
  const auto spalten = listenspalten(conn);
  const auto monate = uebergebene_monate(conn);
  const auto ohne = ohne_wirkung(conn);
  const Listenkontext kontext(namen, monate, grenze, gesetzt(filter, "q").value_or(""), ohne,
                              belegtypen::richtungen(conn));
  Sortkontext sortkontext{wahl, i18n::aktuell(), {}, &namen};
  for (const auto& [k, n] : status_namen()) sortkontext.statusnamen.emplace(k, n);

  Listenteile out;
  out.datei = datenbankdatei(settings);
  out.kontext = spalten + '\n';
  for (const auto& [k, n] : namen) out.kontext += k + '=' + n + '\n';
  out.kontext += '\n';
  for (const auto& [k, t] : kontext.monate) out.kontext += k + '=' + t + '\n';
  out.kontext += '\n';
  for (const auto& t : ohne) out.kontext += t + '\n';

  auto neue_zeile = [&sortkontext](Teil& t, db::Statement& st) {
    auto z = std::make_shared<Listenzeile>();
    Zeilenleser leser(st);
    z->platz.datum = leser.wert(F_DATUM);
    z->platz.id = leser.ganz(F_ID);
    t.puffer.clear();
    t.schreiber.schreiben(t.puffer, leser, z->beitrag);
    z->text = t.puffer;
    sortwert(z->platz, leser, t, sortkontext);
    z->ordnung.emplace(z->platz);
    return z;
  };
  auto vorn = [&wahl](const std::shared_ptr<const Listenzeile>& a, const std::shared_ptr<const Listenzeile>& b) {
    return wahl.spalte == Sortspalte::keine ? Ordnung::vorn(*a->ordnung, *b->ordnung)
                                            : sortiert_vorn(a->platz, b->platz, wahl);
  };
  // with the sums, ids and weight in out already
  auto abschliessen = [&] {
    out.summenwerte.summen_schreiben(out.summen);
    out.revisionen = belegzuschnitt::revisionen(conn, out.ids);
  };

  // Only the documents changed since the older list was read: inside one
  // read transaction the journal's last note and the rows of those
  // documents are of the same state.
  if (vorher && vorher->notiz && *vorher->notiz > 0 && vorher->kontext == out.kontext &&
      vorher->datei == out.datei && nur_eigene_zeilen(q) && !conn.in_transaction()) {
    bool geflickt = false;
    conn.begin();
    try {
      // the note read last time is still there with its document: the same
      // journal, not that of a database put in its place
      const auto da = conn.scalar("SELECT document_id FROM dok_aenderungen WHERE seq = ?", {db::Wert(*vorher->notiz)});
      const auto geaendert = da.is_null() || da.as_int() != vorher->notiz_dokument
                                 ? std::nullopt
                                 : db::geaenderte_dokumente(conn, *vorher->notiz, FLICKEN_HOECHSTENS);
      if (geaendert) {
        out.notiz = db::aenderungen_stand(conn);
        if (out.notiz)
          out.notiz_dokument =
              conn.scalar("SELECT coalesce((SELECT document_id FROM dok_aenderungen WHERE seq = ?), 0)",
                          {db::Wert(*out.notiz)})
                  .as_int();
        Teil teil(kontext);
        Zeilen neu;
        db::list_documents_lesen(conn, q, spalten, *geaendert,
                                 [&](db::Statement& st) { neu.push_back(neue_zeile(teil, st)); });
        std::sort(neu.begin(), neu.end(), vorn);
        // Each new row's place among the old ones by a binary search, so
        // that only a few old rows are visited; the old rows of the changed
        // documents are told by their ids and leave the sums and weight.
        std::vector<std::size_t> stelle(neu.size());
        for (std::size_t j = 0; j < neu.size(); ++j)
          stelle[j] = static_cast<std::size_t>(
              std::lower_bound(vorher->zeilen.begin(), vorher->zeilen.end(), neu[j], vorn) - vorher->zeilen.begin());
        const std::unordered_set<std::int64_t> weg(geaendert->begin(), geaendert->end());
        out.summenwerte = vorher->summenwerte;
        out.gewicht = vorher->gewicht;
        out.zeilen.reserve(vorher->zeilen.size() + neu.size());
        out.ids.reserve(vorher->zeilen.size() + neu.size());
        std::size_t j = 0;
        auto neue_dazu = [&](std::size_t bis) {
          for (; j < neu.size() && stelle[j] <= bis; ++j) {
            out.summenwerte.dazu(neu[j]->beitrag);
            out.gewicht += Listenteile::gewicht_von(*neu[j]);
            out.ids.push_back(neu[j]->platz.id);
            out.zeilen.push_back(std::move(neu[j]));
          }
        };
        for (std::size_t i = 0; i < vorher->zeilen.size(); ++i) {
          neue_dazu(i);
          if (weg.count(vorher->ids[i])) {
            out.summenwerte.weg(vorher->zeilen[i]->beitrag);
            out.gewicht -= Listenteile::gewicht_von(*vorher->zeilen[i]);
            continue;
          }
          out.zeilen.push_back(vorher->zeilen[i]);
          out.ids.push_back(vorher->ids[i]);
        }
        neue_dazu(vorher->zeilen.size());
        geflickt = true;
      }
      conn.rollback();
    } catch (...) {
      if (conn.in_transaction()) conn.rollback();
      throw;
    }
    if (geflickt) {
      abschliessen();
      return out;
    }
  }

  out.notiz = db::aenderungen_stand(conn);
  if (out.notiz)
    out.notiz_dokument =
        conn.scalar("SELECT coalesce((SELECT document_id FROM dok_aenderungen WHERE seq = ?), 0)", {db::Wert(*out.notiz)})
            .as_int();
  // read whole: in parts on further connections at once, where there are any
  const auto helfer = helferquelle ? helferquelle() : std::vector<db::Connection*>{};
  std::vector<std::unique_ptr<Teil>> teile;
  std::vector<Zeilen> gelesen(helfer.size() + 1);
  for (std::size_t i = 0; i <= helfer.size(); ++i) teile.push_back(std::make_unique<Teil>(kontext));
  db::list_documents_lesen(
      conn, q, spalten,
      [&](std::size_t k, db::Statement& st) { gelesen[k].push_back(neue_zeile(*teile[k], st)); }, helfer);
  std::size_t n = 0;
  for (const auto& g : gelesen) n += g.size();
  out.zeilen.reserve(n);
  if (wahl.spalte == Sortspalte::keine) {
    // sorted by value: the keys lie side by side, not behind each row's pointer
    std::vector<std::pair<Ordnung, const std::shared_ptr<const Listenzeile>*>> ordnung;
    ordnung.reserve(n);
    for (const auto& g : gelesen)
      for (const auto& z : g) ordnung.emplace_back(*z->ordnung, &z);
    std::sort(ordnung.begin(), ordnung.end(), [](const auto& a, const auto& b) { return Ordnung::vorn(a.first, b.first); });
    for (const auto& [o, z] : ordnung) out.zeilen.push_back(*z);
  } else {
    for (auto& g : gelesen)
      for (auto& z : g) out.zeilen.push_back(std::move(z));
    std::sort(out.zeilen.begin(), out.zeilen.end(), vorn);
  }
  out.ids.reserve(out.zeilen.size());
  for (const auto& z : out.zeilen) {
    out.summenwerte.dazu(z->beitrag);
    out.gewicht += Listenteile::gewicht_von(*z);
    out.ids.push_back(z->platz.id);
  }
  abschliessen();
  return out;
}

// Many pages and tabs ask for the same list again and again while nothing
// changes, and a long list costs tens of milliseconds to read and write:
// the sums and rows in their order are kept for the data state they were
// read at (see Standablage: one read at a time, shared by every request
// waiting on it). The folder tree and the side bar are not kept here:
// empty folders made on disk change no state.
struct Listenwert {
  Listenteile teile;
  // The last whole answer of each page built on these rows, and the tail
  // it had: while the tail stays the same, requests share that answer's bytes.
  struct Antwort {
    std::string schwanz;
    std::shared_ptr<const std::string> ganz;
  };
  std::mutex m;
  std::map<std::string, Antwort> seiten;  // page (offset, limit, ids or rows) -> answer
};

Standablage<Listenwert>& listenablage() {
  static Standablage<Listenwert> a(8, 64u << 20);
  return a;
}

// The last list read of each kind, which the next state of that kind is
// patched from; as many kinds as the store keeps.
class Letzte {
 public:
  std::shared_ptr<const Listenwert> holen(const std::string& art) {
    std::lock_guard g(m_);
    for (auto it = liste_.begin(); it != liste_.end(); ++it)
      if (it->first == art) return it->second;
    return nullptr;
  }
  void setzen(const std::string& art, std::shared_ptr<const Listenwert> wert) {
    std::lock_guard g(m_);
    liste_.remove_if([&](const auto& e) { return e.first == art; });
    liste_.emplace_front(art, std::move(wert));
    // the newest always stays; older kinds while they are few and light
    std::size_t n = 0, summe = 0;
    for (auto it = liste_.begin(); it != liste_.end();) {
      summe += it->second->teile.gewicht;
      if (++n > 1 && (n > 8 || summe > HOECHSTENS)) it = liste_.erase(it);
      else ++it;
    }
  }

 private:
  static constexpr std::size_t HOECHSTENS = 128u << 20;
  std::mutex m_;
  std::list<std::pair<std::string, std::shared_ptr<const Listenwert>>> liste_;
};

Letzte& letzte_listen() {
  static Letzte l;
  return l;
}

}  // namespace

std::shared_ptr<const std::string> liste_antwort(db::Connection& conn, const config::Settings& settings,
                                                 const Filterwerte& filter, const std::vector<db::Connection*>& helfer,
                                                 const Seite& seite) {
  return liste_antwort(conn, settings, filter, Helferquelle([&helfer] { return helfer; }), seite);
}

std::shared_ptr<const std::string> liste_antwort(db::Connection& conn, const config::Settings& settings,
                                                 const Filterwerte& filter, const Helferquelle& helferquelle,
                                                 const Seite& seite) {
  const auto seit = Standablage<Listenwert>::Uhr::now();
  const auto stand = datenstand::kennung(settings);
  const auto grenze = erfassung::grenze(conn, settings);
  const bool alle_zeiten = gesetzt(filter, "alle_zeiten").has_value();
  const bool aktiv = grenze && !alle_zeiten;
  const auto wahl = sortwahl(seite.sortierung);
  auto lesen = [&](const Listenteile* vorher) {
    // a list patched from an older one reads on this connection alone; the
    // further ones are asked for only when the list is read whole
    auto teile = liste_zeilen(conn, settings, filter, helferquelle, grenze, alle_zeiten, wahl, vorher);
    if (aktiv) {
      auto q = als_filter(filter);
      q.ohne_volltext = true;
      teile.verborgen = erfassung::ausgeblendet(conn, q, *grenze);
    }
    return teile;
  };
  Listenteile ungehalten;
  const Listenteile* teile = &ungehalten;
  std::shared_ptr<Listenwert> behalten;  // null when the data state is unknown: nothing is kept then
  if (!stand.empty() && stand.front() != '.') {
    std::string art = settings.db_path().string() + '\n' + i18n::aktuell() + '\n' + grenze.value_or("-") + '\n' +
                      wahl.text + '\n';
    for (const auto& [name, wert] : filter) art += name + '=' + wert + '\n';
    behalten = listenablage().holen(
        art, stand, seit, [&] { return datenstand::kennung(settings); },
        [&](Listenwert& w) {
          const auto vorher = letzte_listen().holen(art);
          w.teile = lesen(vorher ? &vorher->teile : nullptr);
        },
        // the rows, their places and a whole answer
        [](const Listenwert& w) { return 2 * w.teile.gewicht + 1; });
    letzte_listen().setzen(art, behalten);
    teile = &behalten->teile;
  } else {
    ungehalten = lesen(nullptr);
  }

  const std::size_t n = teile->anzahl();
  const std::size_t von = std::min(seite.offset, n);
  const std::size_t bis = seite.limit ? std::min(n, von + *seite.limit) : n;
  std::string seitenschluessel = std::to_string(von) + ' ' + std::to_string(bis) + (seite.nur_ids ? " ids" : "");

  std::string schwanz;
  if (!seite.nur_ids) {
    schwanz = "],\"filter\":{";
    bool erstes = true;
    for (const auto& f : FILTERFELDER()) {
      if (!erstes) schwanz += ',';
      erstes = false;
      zeichen(schwanz, f);
      schwanz += ':';
      zeichen(schwanz, gesetzt(filter, f).value_or(""));
    }
    schwanz += "},\"auswahl\":"sv;
    schwanz += *auswahl_text(conn, settings);
    schwanz += ",\"erfassung_ab\":"sv;
    if (aktiv) zeichen(schwanz, *grenze);
    else schwanz += "null"sv;
    schwanz += ",\"erfassung_aktiv\":"sv;
    wahrheit(schwanz, aktiv);
    // How many the boundary hides from this list, so the page can say how many and why.
    schwanz += ",\"erfassung_verborgen\":"sv;
    zahl(schwanz, teile->verborgen);
    schwanz += ",\"erfassung_automatisch\":"sv;
    wahrheit(schwanz, erfassung::automatisch(settings));
    schwanz += ",\"geschaeftlich\":"sv;
    wahrheit(schwanz, settings.profil.art() != "privat");
    schwanz += '}';
  }

  if (behalten) {
    std::lock_guard g(behalten->m);
    auto it = behalten->seiten.find(seitenschluessel);
    if (it != behalten->seiten.end() && it->second.ganz && it->second.schwanz == schwanz) return it->second.ganz;
  }
  auto out = std::make_shared<std::string>();
  if (seite.nur_ids) {
    *out = "{\"anzahl\":";
    zahl(*out, static_cast<std::int64_t>(n));
    *out += ",\"ids\":["sv;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) *out += ',';
      zahl(*out, teile->ids[i]);
    }
    *out += "]}"sv;
  } else {
    std::size_t groesse = schwanz.size() + teile->summen.size() + 128;
    for (std::size_t i = von; i < bis; ++i) groesse += teile->zeilen[i]->text.size() + 32;
    out->reserve(groesse);
    *out += "{\"summen\":"sv;
    *out += teile->summen;
    *out += ",\"anzahl\":"sv;
    zahl(*out, static_cast<std::int64_t>(n));
    *out += ",\"offset\":"sv;
    zahl(*out, static_cast<std::int64_t>(von));
    *out += ",\"limit\":"sv;
    if (seite.limit) zahl(*out, static_cast<std::int64_t>(*seite.limit));
    else *out += "null"sv;
    *out += ",\"sortierung\":"sv;
    zeichen(*out, wahl.text);
    *out += ",\"belege\":["sv;
    teile->zeilen_schreiben(*out, von, bis);
    *out += schwanz;
  }
  if (behalten) {
    std::lock_guard g(behalten->m);
    // a few pages of one list are asked for at a time; an old one is read again cheaply
    if (behalten->seiten.size() >= 32) behalten->seiten.clear();
    behalten->seiten[std::move(seitenschluessel)] = {std::move(schwanz), out};
  }
  return out;
}

Json liste(db::Connection& conn, const config::Settings& settings, const Filterwerte& filter, const Seite& seite) {
  return util::loads(*liste_antwort(conn, settings, filter, std::vector<db::Connection*>{}, seite));
}

std::size_t lesefaeden() { return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8); }

Json suche(db::Connection& conn, const config::Settings& settings, const std::string& roh) {
  const auto q = std::string(util::strip_chars(roh, " \t\r\n"));
  Json out = {{"q", q}, {"gesamt", 0}, {"treffer", Json::array()}};
  if (q.empty()) return out;
  db::Filter f;
  f.search = q;
  f.limit = SUCHGRENZE;
  auto [rows, gesamt] = db::documents_with_count(conn, f);
  const auto namen = typ_namen(settings);
  Zeilenkontext k{&namen, nullptr, std::nullopt, q};
  Json treffer = Json::array();
  for (const auto& r : rows) treffer.push_back(zeile(r, k));
  out["gesamt"] = gesamt;
  out["treffer"] = treffer;
  return out;
}

std::string sammelaktion(db::Connection& conn, const config::Settings& settings, const std::string& aktion,
                         const std::vector<std::int64_t>& ids) {
  if (ids.empty()) throw BelegFehler(i18n::gettext("Kein Beleg ausgewählt."));
  if (aktion == "loeschen") {
    auto aktiv = [&] {
      std::set<std::int64_t> out;
      for (auto id : ids)
        if (conn.scalar("SELECT count(*) FROM documents WHERE id = ? AND deleted_at IS NULL", {db::Wert(id)}).as_int())
          out.insert(id);
      return out;
    };
    const auto vorher = aktiv();
    auto [n, fehler] = filing::in_papierkorb(conn, settings, ids);
    std::int64_t anzahl = n;
    if (anzahl == 0) {
      const auto nachher = aktiv();
      for (auto id : vorher)
        if (!nachher.count(id)) ++anzahl;
    }
    return n_satz("%(n)s Beleg in den Papierkorb verschoben.", "%(n)s Belege in den Papierkorb verschoben.", anzahl);
  }
  models::WorkflowStatus stand;
  try {
    stand = models::parse_workflow_status(aktion);
  } catch (const std::exception& e) {
    throw BelegFehler(e.what());
  }
  std::pair<int, std::vector<std::string>> ergebnis;
  try {
    ergebnis = workflow::set_status(conn, settings, ids, stand);
  } catch (const BelegFehler&) {
    throw;
  } catch (const Fehler& e) {
    throw BelegFehler(e.what());
  } catch (const std::invalid_argument& e) {
    throw BelegFehler(e.what());
  }
  sidecar::update_sidecars(conn, settings, ids);
  auto satz = n_satz("%(n)s Beleg auf „%(stand)s“ gesetzt.", "%(n)s Belege auf „%(stand)s“ gesetzt.",
                     ergebnis.first, {{"stand", i18n::gettext(std::string(models::workflow_label(stand)))}});
  for (const auto& notiz : ergebnis.second) satz += " " + notiz;
  return satz;
}

Json verschieben(db::Connection& conn, const config::Settings& settings, const std::vector<std::int64_t>& ids,
                 const std::string& ziel_roh, const std::string& neuer_ordner) {
  if (ids.empty()) throw BelegFehler(i18n::gettext("Kein Beleg ausgewählt."));
  std::string ziel = ziel_roh;
  filing::Verschoben v;
  try {
    const auto neu = std::string(util::strip_chars(neuer_ordner, " \t\r\n"));
    if (!neu.empty()) {
      auto unter = std::string(util::strip_chars(ziel_roh, "/"));
      ziel = filing::create_folder(settings, unter.empty() ? neu : unter + "/" + neu);
    }
    v = filing::move_documents(conn, settings, ids, util::strip_chars(ziel, "/"));
  } catch (const filing::FilingError& e) {
    throw BelegFehler(e.what());
  }
  const auto ohne = std::string(util::strip_chars(ziel, "/"));
  const auto ordner = ohne.empty() ? i18n::gettext("Alle Belege") : ohne;
  std::string satz;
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

std::int64_t filter_merken(db::Connection& conn, const std::string& name_roh, const Json& werte) {
  const auto name = std::string(util::strip_chars(name_roh, " \t\r\n"));
  if (name.empty()) throw BelegFehler(i18n::gettext("Der Filter braucht einen Namen."));
  Json behalten = Json::object();
  for (const auto& f : FILTERFELDER()) {
    auto t = text(werte, f);
    if (!t.empty()) behalten[f] = t;
  }
  if (behalten.empty()) throw BelegFehler(i18n::gettext("Kein Filter gesetzt, den man merken könnte."));
  return db::save_filter(conn, name, util::dumps(behalten));
}

int filter_vergessen(db::Connection& conn, std::int64_t filter_id) { return db::delete_filter(conn, filter_id); }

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

}  // namespace fendrel::api::belege

// ---- routes --------------------------------------------------------------------------

namespace fendrel::api {

namespace {

auto log() { return logging_setup::get_logger("web.api_belege"); }

// Further kept connections to read a list in parts on, as many as are free
// (under load fewer parts, read one after the other); lent while `leihen` lives.
std::vector<db::Connection*> helfer_leihen(Api& api, std::vector<std::unique_ptr<Api::Leihe>>& leihen) {
  std::vector<db::Connection*> out;
  for (std::size_t i = 1; i < belege::lesefaeden(); ++i) {
    auto weitere = api.liste_conn_falls_frei();
    if (!weitere) break;
    leihen.push_back(std::move(weitere));
    out.push_back(&leihen.back()->conn);
  }
  return out;
}

}  // namespace

// The list the page asks for first, read once in the background when the
// server starts: its request then finds it kept, or waits for this read
// instead of starting its own. Serving does not wait for it.
void belege_vorlesen(Api& api, const web::StopEvent& halt) {
  if (halt.is_set() || !config::config_exists(api.data_dir())) return;
  try {
    auto s = api.liste_conn();
    i18n::SpracheGuard sprache(s.settings.oberflaeche.sprache());
    belege::Filterwerte f;
    for (const auto& k : belege::FILTERFELDER()) f[k] = "";
    belege::Seite seite;
    seite.limit = belege::SEITE_VORGABE;
    std::vector<std::unique_ptr<Api::Leihe>> leihen;
    belege::liste_antwort(s.conn, s.settings, f, helfer_leihen(api, leihen), seite);
  } catch (const std::exception& e) {
    log()->debug("Belegliste beim Start nicht vorgelesen: {}", e.what());
  }
}

void belege_routen(Api& api) {
  api.get("/belege", [&api](Request& req) {
    belege::Filterwerte f;
    for (const auto& k : belege::FILTERFELDER()) f[k] = req.param(k).value_or("");
    belege::Seite seite;
    // one page unless a caller asks for another size; a page never exceeds the bound
    seite.offset = static_cast<std::size_t>(std::max<std::int64_t>(0, ganzzahl_query(req, "offset", 0)));
    seite.limit = static_cast<std::size_t>(
        std::clamp<std::int64_t>(ganzzahl_query(req, "limit", static_cast<std::int64_t>(belege::SEITE_VORGABE)), 1,
                                 static_cast<std::int64_t>(belege::SEITE_HOECHSTENS)));
    seite.sortierung = req.param("sortierung").value_or("");
    seite.nur_ids = !req.param("nur_ids").value_or("").empty();
    auto s = api.liste_conn();
    // a list not kept for this data state is read in parts on further kept
    // connections at once; a kept one borrows none
    std::vector<std::unique_ptr<Api::Leihe>> leihen;
    auto r = Response::text("", 200, "application/json");
    r.geteilt = belege::liste_antwort(s.conn, s.settings, f,
                                      belege::Helferquelle([&] { return helfer_leihen(api, leihen); }), seite);
    return r;
  });
  api.get("/suche", [&api](Request& req) {
    const auto q = req.param("q").value_or("");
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
    return Response::json({{"meldung", satz}, {"auswahl", belege::auswahl(s.conn, s.settings)}});
  });
  api.post("/belege/filter", [&api](Request& req) {
    auto w = werte(req);
    auto s = api.belege_conn();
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

}  // namespace fendrel::api
