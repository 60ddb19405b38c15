// Filing targets: layout, inbox, target folder and name of a document.
#include "fendrel/filing/filing.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "fendrel/filing/ablage.hpp"
#include "fendrel/filing/belegname.hpp"
#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::filing {

namespace {

using models::DocumentType;

auto log() {
  static auto l = logging_setup::get_logger("filing");
  return l;
}

long long ll(std::int64_t v) { return static_cast<long long>(v); }

// Review reasons of the document-kind decision that keep a document for checking.
constexpr std::array<std::string_view, 4> PRUEF_GRUENDE = {"einordnung_unklar", "kategorie_gewechselt",
                                                           "widerspruch_modell_text", "moeglicher_beleg_unlesbar"};

// Fewest characters of recognised text for text_vorhanden to say yes; 39 count as no text.
constexpr std::size_t MIN_ZEICHEN = 40;

Date heute_lokal() {
  const std::tm tm = util::lokal(std::time(nullptr));
  return Date{std::chrono::year(tm.tm_year + 1900), std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
              std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
}

std::string jahr_von(const Date& d) { return models::iso_date(d).substr(0, 4); }

// Readable name of a user-defined type: "EIGEN_MIETE_WOHNUNG" -> "Miete Wohnung".
std::string eigener_typname(std::string_view id) {
  // Cuts the prefix by length without comparing it, so callers pass only ids that carry it; an id
  // shorter than the prefix would make substr throw.
  std::string rest(id.substr(models::PRAEFIX_EIGEN.size()));
  std::string out;
  bool anfang = true;
  for (char c : rest) {
    if (c == '_') {
      out += ' ';
      anfang = true;
      continue;
    }
    out += anfang ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    anfang = false;
  }
  return out;
}

// Without an extraction the label is UNBEKANNT. Fixed types take theirs from the table, others get
// one made from their id.
std::string typ_label(const models::ExtractionRecord* ext) {
  if (!ext) return std::string(UNBEKANNT);
  if (auto t = ext->document_type.fixed()) {
    for (const auto& [typ, label] : FOLDER_TYPE_LABELS)
      if (typ == *t) return std::string(label);
  }
  return eigener_typname(ext->document_type.value());
}

std::string leer_als_unbekannt(const std::optional<std::string>& v) {
  if (!v || util::strip(*v).empty()) return std::string(UNBEKANNT);
  return *v;
}

// Fills in a user's folder scheme. It is split at "/" before the values go in, so a slash inside a
// supplier's name reaches segment as part of one folder name and doesn't open a level of its own.
std::string template_ordner(const config::Settings& settings, const models::DocumentRecord& doc,
                            const models::ExtractionRecord* ext) {
  std::map<std::string, std::string> werte;
  std::optional<Date> datum = ext ? ext->document_date : std::nullopt;
  werte["jahr"] = datum ? jahr_von(*datum) : std::string(UNBEKANNT);
  werte["monat"] = datum ? models::iso_date(*datum).substr(5, 2) : std::string(UNBEKANNT);
  // August: (8 - 1) / 3 + 1 = 3, so "Q3".
  werte["quartal"] =
      datum ? "Q" + std::to_string((static_cast<unsigned>(datum->month()) - 1) / 3 + 1) : std::string(UNBEKANNT);
  werte["typ"] = typ_label(ext);
  std::optional<std::string> lieferant = ext ? ext->supplier : std::nullopt;
  std::optional<std::string> kunde = ext ? ext->customer : std::nullopt;
  werte["lieferant"] = leer_als_unbekannt(lieferant);
  werte["kunde"] = leer_als_unbekannt(kunde);
  // The supplier if there is one, else the customer, else UNBEKANNT.
  werte["partei"] = lieferant && !util::strip(*lieferant).empty() ? *lieferant : leer_als_unbekannt(kunde);
  werte["herkunft"] = doc.source.empty() ? std::string("ordner") : doc.source;

  static const util::Regex block("\\{([A-Za-z0-9_]+)\\}");
  std::string out;
  std::string_view scheme = settings.storage.scheme();
  std::size_t start = 0;
  // The bound includes size so that the part after the last "/" is handled too; size + 1 ends the
  // loop. Empty parts are dropped, "a//b" giving two levels.
  while (start <= scheme.size()) {
    auto pos = scheme.find('/', start);
    std::string stueck =
        util::strip(scheme.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    start = pos == std::string_view::npos ? scheme.size() + 1 : pos + 1;
    if (stueck.empty()) continue;
    std::string ersetzt = block.sub(
        [&](const util::Match& m) {
          auto it = werte.find(m.str(1));
          // An unknown placeholder stays as typed, so a spelling mistake shows up in the folder
          // name.
          return it == werte.end() ? m.str() : it->second;
        },
        stueck);
    if (!out.empty()) out += "/";
    out += segment(ersetzt);
  }
  return out;
}

}  // namespace

// The folder in the classic layout, or nothing without a plausible date. Outgoing invoices and
// bank documents are kept by year; every other type goes to the incoming folder by year and month.
// A bank document with no known account lands under "Ohne Zuordnung".
std::optional<std::string> klassischer_standardordner(const models::ExtractionRecord* ext,
                                                      const std::optional<std::string>& konto) {
  if (!ext || !datum_plausibel(ext->document_date)) return std::nullopt;
  const Date& d = *ext->document_date;
  auto typ = ext->document_type.fixed();
  std::string basis(BUCHHALTUNG);
  if (typ == DocumentType::OUTGOING_INVOICE) return basis + "/12_Rechnungen_Ausgang/" + jahr_von(d);
  if (typ == DocumentType::BANK_DOCUMENT)
    return basis + "/16_Kontoauszuege/" + segment(konto.value_or("Ohne Zuordnung")) + "/" + jahr_von(d);
  return basis + "/11_Belege_Eingang/" + jahr_von(d) + "/" + monatsordner(static_cast<unsigned>(d.month()));
}

namespace {

// Failing to write the marker is only logged: struktur has its answer already and works it out
// again next time.
void marker_schreiben(const fs::path& root, const std::string& layout) {
  try {
    fs::create_directories(root);
    util::write_atomic(root / std::string(MARKER_DATEI), layout + "\n");
  } catch (const std::exception& e) {
    log()->warn("Ablagestruktur nicht gemerkt: {}", e.what());
  }
}

}  // namespace

// Tells whether a stored path leads out of the data folder. Relative paths count as inside without
// a look at the disk. For absolute ones both sides are resolved first, so a symbolic link doesn't
// mislead the comparison; weakly_canonical allows the file itself to be missing.
bool liegt_ausserhalb(const fs::path& data_dir, std::string_view stored_path) {
  fs::path p{std::string(stored_path)};
  if (!p.is_absolute()) return false;
  std::error_code ec;
  fs::path wurzel = fs::weakly_canonical(data_dir, ec);
  if (ec) wurzel = data_dir.lexically_normal();
  fs::path ziel = fs::weakly_canonical(p, ec);
  if (ec) ziel = p.lexically_normal();
  auto rel = ziel.lexically_relative(wurzel);
  // From /data to /data/x/a.pdf the way is x/a.pdf, inside; to /other/a.pdf it begins with "..",
  // outside. It is empty when no relative path exists.
  return rel.empty() || *rel.begin() == "..";
}

// ---- layout -----------------------------------------------------------------------------

fs::path store_root(const config::Settings& settings) { return settings.store_dir(); }

// Finds the layout in force: first the setting, then the marker file, then folders of the old
// layout, then whether documents exist. Except for the setting, which isn't copied, the answer is
// noted in the marker, so it doesn't depend on what is in the store later.
std::string struktur(const config::Settings& settings, db::Connection* conn) {
  const std::string& gesetzt = settings.storage.struktur();
  if (gesetzt == KLASSISCH || gesetzt == UNTERLAGEN) return gesetzt;
  fs::path root = store_root(settings);
  if (auto text = util::try_read_file(root / std::string(MARKER_DATEI))) {
    // Content other than the two known names is ignored and the search goes on.
    std::string m = util::strip(*text);
    if (m == KLASSISCH || m == UNTERLAGEN) return m;
  }
  for (auto alt : ALTE_ORDNER) {
    std::error_code ec;
    if (fs::is_directory(root / std::string(alt), ec)) {
      marker_schreiben(root, std::string(KLASSISCH));
      return std::string(KLASSISCH);
    }
  }
  // Without a connection it isn't known whether documents exist, so this answer is given but not
  // written down.
  if (!conn) return std::string(UNTERLAGEN);
  // An empty database gets the new layout, one with documents stays classic. Writing that down
  // matters: otherwise the first document filed would turn the next answer to classic.
  bool belege = !conn->scalar("SELECT 1 FROM documents LIMIT 1").is_null();
  std::string layout(belege ? KLASSISCH : UNTERLAGEN);
  marker_schreiben(root, layout);
  return layout;
}

bool ist_unterlagen(const config::Settings& settings, db::Connection* conn) {
  return struktur(settings, conn) == UNTERLAGEN;
}

// Compared without regard to case or surrounding blanks, so " Standard " counts as well.
bool ist_standard(const config::Settings& settings) {
  return util::lower(util::strip(settings.storage.scheme())) == "standard";
}

bool nur_datenbank(const config::Settings& settings) { return settings.paths.ablage_modus() == "nur_datenbank"; }

// The classic inbox name in the settings is treated like no setting, so a store in the new layout
// gets "Eingang" despite it. Outer slashes go: "/Post/" becomes "Post".
std::string eingang(const config::Settings& settings, db::Connection* conn) {
  std::string gesetzt = util::strip_chars(settings.storage.inbox_folder(), " \t\r\n/");
  if (!gesetzt.empty() && gesetzt != KLASSISCH_EINGANG) return gesetzt;
  return ist_unterlagen(settings, conn) ? std::string("Eingang") : std::string(KLASSISCH_EINGANG);
}

// Folders that already exist are left alone, so it can be run again. Other failures are thrown to
// the caller.
void geruest_anlegen(const config::Settings& settings) {
  fs::path root = store_root(settings);
  for (auto ordner : GERUEST) fs::create_directories(root / fs::path(std::string(ordner)));
}

std::string bankordner(std::string_view konto) { return "Finanzen/Banken/" + segment(konto); }

// For "2026-08" and id "x" the folder is "Finanzen/Übergaben/2026/2026-08_x". periode has to begin
// with the four-digit year and goes in unchanged; only the id passes through segment.
std::string uebergabe_ordner(std::string_view periode, std::string_view uebergabe_id) {
  return "Finanzen/Übergaben/" + std::string(periode.substr(0, 4)) + "/" + std::string(periode) + "_" +
         segment(uebergabe_id);
}

std::string monatsordner(unsigned monat) {
  // This check also keeps the number to two digits, which with the closing zero just fill the
  // buffer.
  if (monat < 1 || monat > 12) throw FilingError("Monat außerhalb von 1 bis 12");
  char zahl[3];
  std::snprintf(zahl, sizeof zahl, "%02u", monat);
  return std::string(zahl) + "_" + std::string(datumstext::monatsname(static_cast<int>(monat)));
}

// Accepts 2000-01-01 up to 400 days from today, both ends included: on 2026-08-15 the last day is
// 2027-09-19. Callers may pass `heute` to judge from another day.
bool datum_plausibel(const std::optional<Date>& datum, std::optional<Date> heute) {
  // An impossible date such as 31 February has to go before sys_days converts it.
  if (!datum || !datum->ok()) return false;
  Date h = heute.value_or(heute_lokal());
  auto grenze = std::chrono::sys_days(h) + std::chrono::days(400);
  return *datum >= Date{std::chrono::year(2000), std::chrono::January, std::chrono::day(1)} &&
         std::chrono::sys_days(*datum) <= grenze;
}

// Makes one folder name out of free text. Runs of whitespace become one space, outer dots and
// blanks go, and the length is limited by code points, so no UTF-8 character is cut in half. The
// result isn't empty: UNBEKANNT stands in.
std::string segment(std::string_view text) {
  std::string s = util::strip_chars(store::safe_name(text), " .\t\r\n");
  std::string kompakt;
  bool leer = false;
  for (const auto& teil : util::split_whitespace(s)) {
    if (leer) kompakt += " ";
    kompakt += teil;
    leer = true;
  }
  // Stripped once more because the cut may fall right behind a space.
  std::string out = util::strip(util::truncate_cp(kompakt, MAX_SEGMENT));
  return out.empty() ? std::string(UNBEKANNT) : out;
}

// ---- where a document belongs ------------------------------------------------------------

std::string_view beschriftung(std::string_view s) {
  // Unknown states give an empty text here and in erklaerung, which has none for "einsortierbar"
  // either.
  if (s == "einsortierbar") return "Einsortierbar";
  if (s == "noch_nicht_gelesen") return "Noch nicht gelesen";
  if (s == "nicht_lesbar") return "Nicht lesbar";
  if (s == "kein_beleg") return "Kein Beleg";
  if (s == "unklar") return "Unklar, Angabe fehlt";
  return {};
}

std::string_view erklaerung(std::string_view s) {
  if (s == "noch_nicht_gelesen")
    return "Die Verarbeitung ist noch nicht gelaufen. Das ist kein Befund, sondern eine Warteschlange.";
  if (s == "nicht_lesbar")
    return "Die Texterkennung (Tesseract) hat nichts gefunden. Ob das eine abfotografierte "
           "Quittung ist oder ein Urlaubsbild, kann fendrel nicht sehen.";
  if (s == "kein_beleg") return "Gelesen, aber ohne Betrag und als Sonstiges eingestuft. Sieht nicht nach einer Rechnung aus.";
  if (s == "unklar")
    return "Sieht nach einem Beleg aus, aber das Belegdatum fehlt, und ohne Datum gibt es keine Buchungsperiode.";
  return {};
}

// Judges where a document stands; the first rule that fits decides. Category and document kind
// come before the date, so a private paper with a date isn't filed as a receipt. A usable date
// comes before the text, so a document dated without recognised text can still be sorted.
std::string sichte(const models::DocumentRecord& doc, const models::ExtractionRecord* ex, bool hat_text,
                   std::optional<models::Date> heute) {
  using namespace std::chrono;
  if (doc.kategorie == "UNTERLAGE" || doc.kategorie == "SONSTIGE") return "kein_beleg";
  if (doc.beleg_art == "KEIN_BELEG") return "kein_beleg";
  if (ex && ex->document_date) {
    // Same range as datum_plausibel. Without `heute` it goes by the UTC day, which near midnight
    // can differ from the local one; situation passes the local day for that reason.
    models::Date h = heute ? *heute : models::Date{floor<days>(system_clock::now())};
    auto bis = sys_days{h} + days{400};
    if (*ex->document_date >= models::Date{year{2000}, month{1}, day{1}} && sys_days{*ex->document_date} <= bis)
      return "einsortierbar";
  }
  // Known to be a receipt but without a usable date: the date is what's missing, whatever the text
  // recognition found.
  if (doc.beleg_art == "BELEG") return "unklar";
  // Both conditions are needed: once an extraction exists or the status has moved on, the document
  // is no longer waiting.
  if (!ex && doc.status == models::DocumentStatus::PENDING) return "noch_nicht_gelesen";
  if (!hat_text) return "nicht_lesbar";
  if (!ex) return "unklar";
  if (ex->document_type == models::DocumentType::OTHER && !ex->gross_amount) return "kein_beleg";
  return "unklar";
}

std::string situation(const models::DocumentRecord& doc, const models::ExtractionRecord* ext, bool text) {
  // The same judgement as the document list's, on the local calendar day.
  return sichte(doc, ext, text, heute_lokal());
}

// Decides state, folder and reasons for the new layout. A missing folder means the document stays
// in the inbox, which scheme_folder fills in. The order is category, open review reasons,
// situation, and only then the type, so a document under review isn't filed even if date and type
// are known.
Zuordnung zuordnung(const models::DocumentRecord& doc, const models::ExtractionRecord* ext,
                    const std::optional<std::string>& konto, bool text) {
  const std::string kategorie = doc.kategorie.value_or("");
  if (kategorie == "UNTERLAGE" || kategorie == "SONSTIGE")
    return {std::string(STAND_NICHT_ZUGEORDNET), std::string(NICHT_ZUGEORDNET), {}};
  std::vector<std::string> pruefen;
  // Only the reasons listed in PRUEF_GRUENDE hold a document back; others on the record don't
  // affect the folder.
  for (const auto& g : doc.review_reasons)
    for (auto p : PRUEF_GRUENDE)
      if (g == p) pruefen.push_back(g);
  if (!pruefen.empty()) return {std::string(STAND_PRUEFEN), std::nullopt, pruefen};
  std::string lage = situation(doc, ext, text);
  if (lage == "noch_nicht_gelesen") return {std::string(STAND_EINGANG), std::nullopt, {}};
  if (lage == "kein_beleg") return {std::string(STAND_NICHT_ZUGEORDNET), std::string(NICHT_ZUGEORDNET), {}};
  if (lage == "nicht_lesbar") return {std::string(STAND_PRUEFEN), std::nullopt, {"nicht_lesbar"}};
  if (lage == "unklar" || !ext) return {std::string(STAND_PRUEFEN), std::nullopt, {"datum_fehlt"}};
  // The remaining situation is "einsortierbar", which sichte gives only when the extraction has a
  // date, so the dereference has a value.
  const Date& d = *ext->document_date;
  auto typ = ext->document_type.fixed();
  std::string monat = jahr_von(d) + "/" + monatsordner(static_cast<unsigned>(d.month()));
  // Incoming and outgoing invoices have separate folders, so an open direction leaves no folder to
  // choose.
  if (typ == DocumentType::INVOICE_UNRESOLVED) return {std::string(STAND_PRUEFEN), std::nullopt, {"richtung_offen"}};
  if (typ == DocumentType::OUTGOING_INVOICE)
    return {std::string(STAND_ZUGEORDNET), "Finanzen/Ausgangsrechnungen/" + monat, {}};
  if (typ == DocumentType::BANK_DOCUMENT) {
    // Here a missing account holds the statement for checking, unlike the classic layout with its
    // catch-all folder.
    if (!konto) return {std::string(STAND_PRUEFEN), std::nullopt, {"konto_unbekannt"}};
    return {std::string(STAND_ZUGEORDNET), bankordner(*konto) + "/Kontoauszüge/" + jahr_von(d), {}};
  }
  return {std::string(STAND_ZUGEORDNET), "Finanzen/Eingangsbelege/" + monat, {}};
}

// The folder for a document, by one of three ways: a scheme of the user's own is filled in from
// the template, whatever the category or review state; the new layout asks zuordnung; the classic
// one follows the situation, with a folder of its own for each case that can't be sorted.
std::string scheme_folder(const config::Settings& settings, const models::DocumentRecord& doc,
                          const models::ExtractionRecord* ext, const std::optional<std::string>& konto, bool text,
                          db::Connection* conn) {
  if (!ist_standard(settings)) return template_ordner(settings, doc, ext);
  if (ist_unterlagen(settings, conn)) {
    auto z = zuordnung(doc, ext, konto, text);
    return z.ordner ? *z.ordner : eingang(settings, conn);
  }
  const std::string kategorie = doc.kategorie.value_or("");
  if (kategorie == "UNTERLAGE") return "_unterlagen";
  if (kategorie == "SONSTIGE") return "_sonstige";
  std::string lage = situation(doc, ext, text);
  if (lage != "einsortierbar") {
    if (lage == "noch_nicht_gelesen") return eingang(settings, conn);
    if (lage == "nicht_lesbar") return "_nicht_lesbar";
    if (lage == "kein_beleg") return "_kein_beleg";
    return "_unklar";
  }
  return klassischer_standardordner(ext, konto).value_or("_unklar");
}

// The first slug stored for an issuer is used from then on, so its files keep one spelling even if
// belegname::slug changes. An empty slug isn't stored.
std::string stabiler_slug(db::Connection& conn, const std::string& aussteller) {
  if (auto gemerkt = ablage::slug_lookup(conn, aussteller)) return *gemerkt;
  std::string s = belegname::slug(aussteller);
  if (!s.empty()) ablage::slug_merken(conn, aussteller, s, false);
  return s;
}

// Builds the file name, or returns nothing when the document has to keep its own: no extraction,
// no ending, no usable issuer on an incoming document, or a refusal by belegname. It may write to
// the database, since a new issuer's slug is remembered on the way.
std::optional<std::string> zielname(db::Connection& conn, const models::DocumentRecord& doc,
                                    const models::ExtractionRecord* ext) {
  if (!ext) return std::nullopt;
  std::string endung = belegname::endung_von(doc.file_name);
  if (endung.empty()) return std::nullopt;
  bool ausgang = ext->document_type == DocumentType::OUTGOING_INVOICE;
  auto wert = [](const std::optional<std::string>& v) { return v ? util::strip(*v) : std::string(); };
  std::string lieferant = wert(ext->supplier), kunde = wert(ext->customer);
  // The other party names the file: the customer on outgoing invoices, the supplier otherwise. If
  // that one is blank the other of the two is used.
  std::string partei = ausgang ? (kunde.empty() ? lieferant : kunde) : (lieferant.empty() ? kunde : lieferant);
  std::string s = partei.empty() ? std::string() : stabiler_slug(conn, partei);
  // Outgoing invoices go on with an empty slug and leave the decision to belegname::dateiname.
  if (s.empty() && !ausgang) return std::nullopt;
  try {
    return belegname::dateiname({.datum = ext->document_date,
                                 .aussteller = s,
                                 .endung = endung,
                                 .richtung = ausgang ? "outgoing" : "incoming",
                                 .nummer = ext->invoice_number,
                                 .marker = ext->status_marker});
  } catch (const belegname::NamensFehler& e) {
    log()->info("kein Schemaname für id={}: {}", doc.id, e.what());
    return std::nullopt;
  }
}

// A filing folder that is set wins, even an empty one. Otherwise the parts between the first and
// the last count: "dokumente/a/b/x.pdf" gives "a/b" and "dokumente/x.pdf" nothing. zaehlordner has
// to follow the same rule, or counts and folders would disagree.
std::string folder_of(std::string_view stored_path, const std::optional<std::string>& ablage_ordner) {
  if (ablage_ordner) return *ablage_ordner;
  if (fs::path(std::string(stored_path)).is_absolute()) return {};
  std::vector<std::string> teile;
  std::size_t start = 0;
  while (start <= stored_path.size()) {
    auto pos = stored_path.find('/', start);
    teile.emplace_back(stored_path.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    start = pos == std::string_view::npos ? stored_path.size() + 1 : pos + 1;
  }
  if (teile.size() <= 2) return {};
  std::string out;
  for (std::size_t i = 1; i + 1 < teile.size(); ++i) out += (i > 1 ? "/" : "") + teile[i];
  return out;
}

std::string folder_of(const models::DocumentRecord& doc) { return folder_of(doc.stored_path, doc.ablage_ordner); }

namespace {

// The folder a document counts for: its filing folder, else what lies
// between the first and the last "/" of its stored path (folder_of without
// its pieces); a path outside the store (absolute) counts for none.
std::string_view zaehlordner(std::string_view pfad, const std::optional<std::string_view>& ablage) {
  if (ablage) return *ablage;
  if (!pfad.empty() && pfad.front() == '/') return {};
  // The returned view points into `pfad` or `ablage`, so the caller must copy it before those end.
  // With a single slash, first and last are the same and the folder is empty.
  const auto erster = pfad.find('/'), letzter = pfad.rfind('/');
  return erster == std::string_view::npos || erster == letzter ? std::string_view()
                                                               : pfad.substr(erster + 1, letzter - erster - 1);
}

}  // namespace

// Read from the index of the active documents' folders and paths, in its
// order: the documents of one folder follow one another there, so each run
// of them is counted first and added once.
std::map<std::string, std::int64_t> counts_by_folder(db::Connection& conn) {
  std::map<std::string, std::int64_t> out;
  // SQLite refuses a query whose INDEXED BY names an index that doesn't exist, so its presence is
  // checked first.
  const bool index =
      !conn.scalar("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_documents_aktiv_ordner'").is_null();
  auto st = conn.prepare(index ? "SELECT stored_path, ablage_ordner FROM documents INDEXED BY idx_documents_aktiv_ordner "
                                 "WHERE deleted_at IS NULL"
                               : "SELECT stored_path, ablage_ordner FROM dok_aktiv");
  std::string ordner;
  std::int64_t lauf = 0;
  while (st.step()) {
    std::optional<std::string> ablage;
    if (!st.is_null(1)) ablage = st.get(1).as_text();
    const std::string pfad = st.is_null(0) ? std::string() : st.get(0).as_text();
    const auto o = zaehlordner(pfad, ablage);
    if (lauf > 0 && o == ordner) {
      ++lauf;
      continue;
    }
    // Added rather than set, because a folder may come up in several runs: once from the filing
    // folder, once from the path, or in any order when the index is absent.
    if (lauf > 0) out[ordner] += lauf;
    // Copied, since the view ends with this row's strings.
    ordner.assign(o);
    lauf = 1;
  }
  if (lauf > 0) out[ordner] += lauf;
  return out;
}

namespace {

// What one active document adds to the counts: indexes into the names.
struct Beitrag {
  // Set by dazu before the entry is stored; weg relies on that and uses it as an index unchecked.
  std::int32_t ordner = -1;
  std::int32_t art = -1;  // -1: no kind
  bool datiert = false;
};

// Names with their counts, each name kept once.
struct Gezaehlt {
  // namen, n and datiert run in parallel, and index leads from a name to its place in them. Names
  // aren't removed when their count falls to 0, so the places kept in each Beitrag stay valid.
  std::vector<std::string> namen;
  std::unordered_map<std::string, std::int32_t> index;
  std::vector<std::int64_t> n, datiert;
  // Gives the place of a name, adding it with zero counts if it is new.
  std::int32_t platz(std::string_view name) {
    auto it = index.find(std::string(name));
    if (it != index.end()) return it->second;
    const auto i = static_cast<std::int32_t>(namen.size());
    namen.emplace_back(name);
    index.emplace(namen.back(), i);
    n.push_back(0);
    datiert.push_back(0);
    return i;
  }
};

// Documents read anew at most; more changes read the whole stock.
constexpr std::size_t NACHFUEHREN_HOECHSTENS = 2000;

// The counts of the last state read, for one database file.
struct Zahlenstand {
  // Held by bestandszahlen for its whole run; the other members are read and changed only under
  // it.
  std::mutex m;
  // Device and inode of the file, to notice when another file has taken the same path.
  std::pair<dev_t, ino_t> datei{};
  // A notiz of 0 means nothing can be carried on and the next call reads everything.
  std::int64_t notiz = 0, notiz_dokument = 0;  // the journal's last note at that state
  Gezaehlt ordner, arten;
  // What each document added, so that exactly this can be taken away later, when its row has
  // changed or is gone.
  std::unordered_map<std::int64_t, Beitrag> dokumente;

  // Takes a document out of the counts. An unknown id is normal: the journal also names documents
  // that are new or weren't active before.
  void weg(std::int64_t id) {
    auto it = dokumente.find(id);
    if (it == dokumente.end()) return;
    --ordner.n[static_cast<std::size_t>(it->second.ordner)];
    if (it->second.art >= 0) {
      --arten.n[static_cast<std::size_t>(it->second.art)];
      if (it->second.datiert) --arten.datiert[static_cast<std::size_t>(it->second.art)];
    }
    dokumente.erase(it);
  }
  // the row: id, stored_path, ablage_ordner, datei_art, aufgenommen
  void dazu(db::Statement& st) {
    // Adds the current row. A document already counted must go through weg first; otherwise it
    // would count twice and its old share could no longer be taken back.
    Beitrag b;
    std::optional<std::string> ablage;
    if (!st.is_null(2)) ablage = st.get(2).as_text();
    const std::string pfad = st.is_null(1) ? std::string() : st.get(1).as_text();
    b.ordner = ordner.platz(zaehlordner(pfad, ablage));
    ++ordner.n[static_cast<std::size_t>(b.ordner)];
    const auto art = st.is_null(3) ? std::string() : st.get(3).as_text();
    // A document without a kind counts for its folder only.
    if (!art.empty()) {
      b.art = arten.platz(art);
      b.datiert = !st.is_null(4) && !st.get(4).as_text().empty();
      ++arten.n[static_cast<std::size_t>(b.art)];
      if (b.datiert) ++arten.datiert[static_cast<std::size_t>(b.art)];
    }
    dokumente[st.get_int(0)] = b;
  }
  // Leaves out names whose count has dropped to 0, so the result is the same as after a full read.
  Bestandszahlen zahlen() const {
    Bestandszahlen out;
    for (std::size_t i = 0; i < ordner.namen.size(); ++i)
      if (ordner.n[i] > 0) out.ordner.emplace(ordner.namen[i], ordner.n[i]);
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> a;
    for (std::size_t i = 0; i < arten.namen.size(); ++i)
      if (arten.n[i] > 0) a.emplace(arten.namen[i], std::pair{arten.n[i], arten.datiert[i]});
    out.arten = db::arten_mit_zahl(a);
    return out;
  }
};

// dazu reads these columns by position, so the order must match there. Deleted documents aren't in
// dok_aktiv and don't come back after weg.
constexpr const char* ZAHLSPALTEN = "SELECT id, stored_path, ablage_ordner, datei_art, aufgenommen FROM dok_aktiv";

std::pair<dev_t, ino_t> dateikennung(const std::filesystem::path& pfad) {
  struct stat st {};
  if (::stat(pfad.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// The kept counts of the database at `pfad`; of the few databases read
// last (a process that serves one, tests and tools a few at once).
std::shared_ptr<Zahlenstand> zahlenstand(const std::string& pfad) {
  // Protects only the list and is held briefly; the counts themselves have their own mutex.
  static std::mutex m;
  static std::list<std::pair<std::string, std::shared_ptr<Zahlenstand>>> staende;
  std::lock_guard g(m);
  for (auto it = staende.begin(); it != staende.end(); ++it)
    if (it->first == pfad) {
      // Moves the entry to the front without copying it. The last one is therefore the longest
      // unused, and it is dropped when a fifth file comes.
      staende.splice(staende.begin(), staende, it);
      return it->second;
    }
  staende.emplace_front(pfad, std::make_shared<Zahlenstand>());
  if (staende.size() > 4) staende.pop_back();
  return staende.front().second;
}

}  // namespace

// Counts active documents by folder and kind without reading all of them each time: the journal
// names what changed since the last call, and only those rows are read. If the journal can't be
// followed, everything is counted afresh. Calls for the same file wait for one another.
Bestandszahlen bestandszahlen(db::Connection& conn) {
  // inside a transaction of the caller the state may still be undone: counted apart
  if (conn.in_transaction()) return {counts_by_folder(conn), db::arten_mit_zahl(conn)};
  // The shared pointer keeps the counts alive even if zahlenstand drops them from its list
  // meanwhile.
  const auto gehalten = zahlenstand(conn.path().string());
  auto& stand = *gehalten;
  std::lock_guard g(stand.m);
  const auto datei = dateikennung(conn.path());
  // one read transaction: the journal's last note and the rows are of one state
  conn.begin();
  try {
    const auto notiz = db::aenderungen_stand(conn);
    std::optional<std::vector<std::int64_t>> geaendert;
    // Carrying on needs an earlier note, the same file and a journal that hasn't gone backwards.
    // With a last note of 50 and the journal now at 53, only the documents of the notes after 50
    // matter.
    if (notiz && stand.notiz > 0 && stand.datei == datei && *notiz >= stand.notiz) {
      // the note read last time is still there with its document: the same journal
      const auto da = conn.scalar("SELECT document_id FROM dok_aenderungen WHERE seq = ?", {db::Wert(stand.notiz)});
      if (!da.is_null() && da.as_int() == stand.notiz_dokument)
        geaendert = db::geaenderte_dokumente(conn, stand.notiz, NACHFUEHREN_HOECHSTENS);
    }
    if (geaendert) {
      // All changed documents are taken out first, then those still active are added with their
      // present row. One moved from folder a to b lowers a and raises b; a deleted one is only
      // subtracted.
      for (auto id : *geaendert) stand.weg(id);
      if (!geaendert->empty()) {
        std::string liste = "[";
        for (auto id : *geaendert) liste += (liste.size() > 1 ? "," : "") + std::to_string(id);
        auto st = conn.prepare(std::string(ZAHLSPALTEN) + " WHERE id IN (SELECT value FROM json_each(?))");
        st.bind_all({db::Wert(liste + "]")});
        while (st.step()) stand.dazu(st);
      }
    } else {
      // Starts from empty, since a leftover from another file or state would be counted along.
      stand.ordner = {};
      stand.arten = {};
      stand.dokumente.clear();
      auto st = conn.prepare(ZAHLSPALTEN);
      while (st.step()) stand.dazu(st);
    }
    stand.datei = datei;
    stand.notiz = notiz.value_or(0);
    // Kept with the number so that the next call can tell whether this note still belongs to the
    // same document.
    stand.notiz_dokument =
        stand.notiz > 0
            ? conn.scalar("SELECT coalesce((SELECT document_id FROM dok_aenderungen WHERE seq = ?), 0)", {db::Wert(stand.notiz)})
                  .as_int()
            : 0;
    auto out = stand.zahlen();
    // Nothing was written, so ending the read transaction with a rollback loses nothing.
    conn.rollback();
    return out;
  } catch (...) {
    // a half-carried state is read whole next time
    stand.notiz = 0;
    // SQLite ends the transaction by itself on some errors, and a second rollback would then fail
    // and hide the first one.
    if (conn.in_transaction()) conn.rollback();
    throw;
  }
}

// Shows what a scheme yields for a made-up invoice, without a database. A scheme of the user's own
// gives the folder alone, since only the standard one names the files too.
std::string scheme_preview(const config::Settings& settings) {
  models::DocumentRecord doc;
  doc.id = 0;
  doc.file_name = "beispiel.pdf";
  doc.stored_path = "dokumente/_eingang/beispiel.pdf";
  doc.source = "ordner";
  doc.status = models::DocumentStatus::PROCESSED;
  models::ExtractionRecord ext;
  ext.document_type = DocumentType::INCOMING_INVOICE;
  ext.document_date = Date{std::chrono::year(2026), std::chrono::August, std::chrono::day(15)};
  ext.supplier = "Beispiel GmbH";
  ext.customer = "Muster GmbH";
  ext.invoice_number = "RE-2026-0815";
  std::string ordner = scheme_folder(settings, doc, &ext, std::nullopt, true, nullptr);
  if (!ist_standard(settings)) return ordner;
  // The slug is written out because stabiler_slug needs a connection.
  std::string name = belegname::dateiname(
      {.datum = ext.document_date, .aussteller = "Beispiel-GmbH", .endung = "pdf", .nummer = ext.invoice_number});
  return ordner.empty() ? name : ordner + "/" + name;
}

// Name of the account a bank document belongs to: first by the IBAN read from it, then by a
// statement already linked to it. Other document types get none.
std::optional<std::string> kontoname(db::Connection& conn, std::int64_t document_id,
                                     const models::ExtractionRecord* ext) {
  if (!ext || ext->document_type != DocumentType::BANK_DOCUMENT) return std::nullopt;
  if (ext->iban) {
    std::string iban;
    // Blanks are dropped and letters raised, "de12 34" becoming "DE1234", because the query
    // compares the text exactly.
    for (char c : *ext->iban)
      if (!std::isspace(static_cast<unsigned char>(c))) iban += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!iban.empty()) {
      auto name = conn.scalar("SELECT bezeichnung FROM konten WHERE iban = ?", {iban});
      if (!name.is_null()) return name.as_text();
    }
  }
  // With several statements in one document the earliest decides, and the lower id on the same
  // day, so the answer doesn't vary between calls.
  auto name = conn.scalar(
      "SELECT k.bezeichnung FROM auszuege a JOIN konten k ON k.id = a.konto_id WHERE a.document_id = ? "
      "ORDER BY a.von, a.id LIMIT 1",
      {ll(document_id)});
  return name.opt_text();
}

bool text_vorhanden(db::Connection& conn, std::int64_t document_id) {
  // A NULL text is measured as empty, so it compares as 0 instead of giving NULL.
  return conn
             .scalar("SELECT length(COALESCE(ocr_text, '')) >= ? FROM documents WHERE id = ?",
                     {static_cast<long long>(MIN_ZEICHEN), ll(document_id)})
             .as_int() != 0;
}

// Loads only the columns listed; other fields of the record keep their defaults, so it isn't fit
// for writing a whole document back.
std::optional<models::DocumentRecord> lade_beleg(db::Connection& conn, std::int64_t document_id) {
  auto z = conn.query_one(
      "SELECT id, sha256, file_name, stored_path, original_path, file_size, status, review_reasons, source, "
      "deleted_at, folder_pinned, beleg_art, filed_at, ablage_ordner, kategorie FROM documents WHERE id = ?",
      {ll(document_id)});
  if (!z) return std::nullopt;
  models::DocumentRecord d;
  d.id = (*z)["id"].as_int();
  d.sha256 = (*z)["sha256"].as_text();
  d.file_name = (*z)["file_name"].as_text();
  d.stored_path = (*z)["stored_path"].as_text();
  d.original_path = (*z)["original_path"].as_text();
  d.file_size = (*z)["file_size"].as_int();
  // An unknown status is read as PENDING, which sichte reports as waiting only while there is no
  // extraction.
  d.status = models::document_status_from((*z)["status"].as_text()).value_or(models::DocumentStatus::PENDING);
  // Unreadable JSON ends the loop with no reasons instead of making the document impossible to
  // load; entries that aren't text are skipped.
  try {
    auto j = util::Json::parse((*z)["review_reasons"].as_text());
    if (j.is_array())
      for (const auto& g : j)
        if (g.is_string()) d.review_reasons.push_back(g.get<std::string>());
  } catch (const std::exception&) {
  }
  d.source = (*z)["source"].as_text();
  if (auto t = (*z)["deleted_at"].opt_text()) d.deleted_at = models::DateTime::parse(*t);
  d.folder_pinned = (*z)["folder_pinned"].as_int() != 0;
  d.beleg_art = (*z)["beleg_art"].opt_text();
  if (auto t = (*z)["filed_at"].opt_text()) d.filed_at = models::DateTime::parse(*t);
  d.ablage_ordner = (*z)["ablage_ordner"].opt_text();
  d.kategorie = (*z)["kategorie"].opt_text();
  // A deletion time that can't be parsed still means deleted. Without this default the document
  // would come back as active.
  if (!d.deleted_at && !(*z)["deleted_at"].is_null()) d.deleted_at = models::DateTime{};
  return d;
}

// Like lade_beleg it reads only what filing needs, and it returns nothing if the document has no
// extraction.
std::optional<models::ExtractionRecord> lade_extraktion(db::Connection& conn, std::int64_t document_id) {
  auto z = conn.query_one(
      "SELECT id, document_id, document_type, document_date, supplier, customer, invoice_number, iban, "
      "status_marker, gross_amount_cents FROM extractions WHERE document_id = ?",
      {ll(document_id)});
  if (!z) return std::nullopt;
  models::ExtractionRecord e;
  e.id = (*z)["id"].as_int();
  e.document_id = (*z)["document_id"].as_int();
  try {
    e.document_type = models::typkennung((*z)["document_type"].as_text());
  } catch (const std::exception&) {
    // A type that isn't recognised becomes OTHER, so the date and the parties remain usable.
    e.document_type = DocumentType::OTHER;
  }
  if (auto t = (*z)["document_date"].opt_text()) e.document_date = models::parse_iso_date(*t);
  e.supplier = (*z)["supplier"].opt_text();
  e.customer = (*z)["customer"].opt_text();
  e.invoice_number = (*z)["invoice_number"].opt_text();
  e.iban = (*z)["iban"].opt_text();
  e.status_marker = (*z)["status_marker"].opt_text();
  // NULL leaves the amount unset, and sichte takes a document of type OTHER without an amount for
  // no receipt.
  if (auto c = (*z)["gross_amount_cents"].opt_int()) e.gross_amount = util::Decimal::from_cents(*c);
  return e;
}

// Paths of the text and the recognition file that go with a document. Inside the store they lie
// beside it: "scan.pdf" has "scan.md" and "scan.ocr.txt".
std::pair<fs::path, fs::path> sidecar_pfade(const config::Settings& settings, std::string_view stored_path) {
  if (store::ist_ausserhalb(settings.data_dir, stored_path)) {
    // Named by the stored path, not resolved: the file may be gone or
    // unreachable, and its folder is not ours to write into.
    std::string stamm = fs::path(std::string(stored_path)).stem().string();
    // Files from different outside folders may share a name and all end up in one folder here; the
    // start of the path's hash keeps them apart.
    std::string key = util::sha256_hex(stored_path).substr(0, 8);
    fs::path ordner = settings.data_dir / SIDECAR_ORDNER_AUSSERHALB;
    return {ordner / (key + "_" + stamm + ".md"), ordner / (key + "_" + stamm + ".ocr.txt")};
  }
  fs::path datei = store::resolve_stored(settings.data_dir, stored_path);
  std::string stamm = datei.stem().string();
  return {datei.parent_path() / (stamm + ".md"), datei.parent_path() / (stamm + ".ocr.txt")};
}

}  // namespace fendrel::filing
