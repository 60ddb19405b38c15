/*
 * Searches the documents for the words of a question and writes the hits as an answer.
 * suchbegriffe cuts the question into terms, begriff_suchen looks each one up with LIKE queries,
 * and belegsuche adds the hits up per document, rare words weighing more, and ranks them. deutlich
 * and trefferliste then read the same Suchergebnis: a document is a clear hit when it has at least
 * 0.5 points and a hit in name, description or line item. trefferliste computes the terms again,
 * so it needs the question and Wortarten that belegsuche was given.
 */
#include "fendrel/questions/belegsuche.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <tuple>

#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/suche.hpp"
#include "fendrel/questions/parteien.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/betragstext.hpp"

namespace fendrel::fragen {

namespace {

constexpr int JE_BEGRIFF = 200;
constexpr std::size_t GEZEIGT = 8;

bool nur_ziffern(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string verbinden(const std::vector<std::string>& teile, std::string_view mit) {
  std::string out;
  for (std::size_t i = 0; i < teile.size(); ++i) {
    if (i) out += mit;
    out += teile[i];
  }
  return out;
}

void einmal(std::vector<std::string>& liste, const std::string& wert) {
  if (std::find(liste.begin(), liste.end(), wert) == liste.end()) liste.push_back(wert);
}

// One search row per document for a LIKE pattern, with where the pattern hit;
// a word on more documents than are kept keeps the best ranked ones (a name
// hit, then a sure hit, then the newest), the order of the ranking below.
const char* const SUCHE_SQL = R"SQL(
SELECT d.id, d.file_name, e.document_date, e.supplier, e.customer, e.gross_amount_cents, e.currency, e.description,
       (e.supplier LIKE :p OR e.customer LIKE :p
        OR (d.kategorie IN ('UNTERLAGE', 'SONSTIGE') AND d.file_name LIKE :p)) AS in_name,
       (e.description LIKE :p) AS in_beschreibung,
       (SELECT group_concat(li.description, '; ') FROM line_items li
         WHERE li.extraction_id = e.id AND li.description LIKE :p) AS positionen
  FROM documents d LEFT JOIN extractions e ON e.document_id = d.id
 WHERE %QUELLE%
   AND (e.supplier LIKE :p OR e.customer LIKE :p OR e.description LIKE :p OR d.ocr_text LIKE :p
        OR (d.kategorie IN ('UNTERLAGE', 'SONSTIGE') AND d.file_name LIKE :p)
        OR EXISTS (SELECT 1 FROM line_items li WHERE li.extraction_id = e.id AND li.description LIKE :p))
 ORDER BY in_name DESC, (in_name OR in_beschreibung OR positionen IS NOT NULL) DESC, e.document_date DESC, d.id
 LIMIT 200
)SQL";

std::vector<db::Zeile> suchen(db::Connection& conn, const std::string& teil, bool papierkorb) {
  std::string sql = SUCHE_SQL;
  // Duplicates are left out of the normal search, while the trash search takes whatever was
  // deleted.
  std::string quelle = papierkorb ? "d.deleted_at IS NOT NULL" : "d.deleted_at IS NULL AND d.duplicate_of IS NULL";
  // The search index names the documents worth comparing (none for a term
  // the stock lacks); a LIKE wildcard in the term compares them all.
  std::vector<db::Wert> ids;
  if (teil.find_first_of("%_") == std::string::npos && !index_vorauswahl(conn, {teil}, ids).empty())
    quelle += " AND d.id IN (SELECT value FROM json_each(:ids))";
  // The 8 is the length of %QUELLE%. The text has to be complete before prepare; the term itself
  // is bound, not inserted.
  sql.replace(sql.find("%QUELLE%"), 8, quelle);
  auto st = conn.prepare(sql);
  st.bind(":p", "%" + teil + "%");
  // With a wildcard in the term the index is not asked, `ids` stays empty and the statement has no
  // :ids to bind.
  if (!ids.empty()) st.bind(":ids", ids.front().as_text());
  std::vector<db::Zeile> out;
  std::shared_ptr<std::vector<std::string>> namen;
  while (st.step()) {
    if (!namen) {
      namen = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < st.column_count(); ++i) namen->push_back(st.column_name(i));
    }
    std::vector<db::Wert> werte;
    for (int i = 0; i < st.column_count(); ++i) werte.push_back(st.get(i));
    out.emplace_back(namen, std::move(werte));
  }
  return out;
}

// The documents of a term; a long term that finds nothing is looked for by
// its head and tail, keeping the documents every part finds.
std::vector<db::Zeile> begriff_suchen(db::Connection& conn, const std::string& begriff, bool papierkorb) {
  auto rows = suchen(conn, suchstamm(begriff), papierkorb);
  if (!rows.empty()) return rows;
  auto teile = suche::teile(begriff);
  if (teile.empty()) return rows;
  auto erste = suchen(conn, teile[0], papierkorb);
  // Starts from the documents of the first part and removes those a later part does not find,
  // stopping once none are left. The rows kept are those of the first part, so their hit columns
  // speak of that part.
  for (std::size_t i = 1; i < teile.size() && !erste.empty(); ++i) {
    std::set<std::int64_t> auch;
    for (const auto& r : suchen(conn, teile[i], papierkorb)) auch.insert(r["id"].as_int());
    std::erase_if(erste, [&](const db::Zeile& r) { return !auch.count(r["id"].as_int()); });
  }
  return erste;
}

bool wahr(const db::Wert& w) { return !w.is_null() && w.as_int() != 0; }

std::string datei_und_id(const db::Zeile& r) {
  return r["file_name"].as_text() + " (#" + std::to_string(r["id"].as_int()) + ")";
}

}  // namespace

// Whatever is not a listed letter or digit separates words: "Müller-Bau 2024" gives "Müller",
// "Bau" and "2024".
std::vector<std::string> frage_tokens(std::string_view text) {
  static const util::Regex re("[A-Za-z0-9äöüÄÖÜßąćęłńóśźż]+");
  return re.findall(text);
}

// A rough stem for the LIKE search, which then also finds other forms: "gekauft" loses "ge" and
// "t" and becomes "kauf", "rechnungen" becomes "rechn". It works on code points, so an umlaut
// counts as one letter, and expects lowercase input, since "Ge" would not be cut.
std::string suchstamm(std::string_view wort) {
  std::u32string w = util::to_u32(wort);
  const std::u32string original = w;
  if (w.size() > 5 && w.rfind(U"ge", 0) == 0) w = w.substr(2);
  // Longer endings stand before the shorter ones they contain, and the first that fits ends the
  // search even if it is not cut. "lesen" fits "en" but would leave 3 letters, so it stays whole
  // instead of losing its "n".
  for (std::u32string_view endung : {U"ungen", U"ung", U"en", U"er", U"es", U"e", U"s", U"t", U"n"}) {
    if (w.size() >= endung.size() && w.compare(w.size() - endung.size(), endung.size(), endung) == 0) {
      if (w.size() - endung.size() >= 4) w = w.substr(0, w.size() - endung.size());
      break;
    }
  }
  return util::from_u32(w.size() >= 4 ? w : original);
}

std::vector<std::string> suchbegriffe(std::string_view frage, const Wortarten& w) {
  std::vector<std::string> behalten;
  for (auto& t : frage_tokens(util::lower(frage))) {
    if (util::codepoint_length(t) < 3 || nur_ziffern(t)) continue;
    if (w.stoppwort && w.stoppwort(t)) continue;
    behalten.push_back(std::move(t));
  }
  // Words that w.erklaert accepts are dropped, unless that would leave nothing to search for; then
  // all are kept.
  if (w.erklaert) {
    std::vector<std::string> offen;
    for (const auto& t : behalten)
      if (!w.erklaert(t)) offen.push_back(t);
    if (!offen.empty()) behalten = std::move(offen);
  }
  std::vector<std::string> out;
  for (const auto& t : behalten) einmal(out, t);
  // Neighbours are also tried as one word, since German writes compounds together: "drucker" and
  // "papier" add "druckerpapier". Neighbours are those in the kept list, so a dropped word between
  // them does not matter.
  for (std::size_t i = 0; i + 1 < behalten.size(); ++i) einmal(out, behalten[i] + behalten[i + 1]);
  return out;
}

Suchergebnis belegsuche(db::Connection& conn, std::string_view frage, bool papierkorb, const Wortarten& w) {
  Suchergebnis s;
  for (const auto& begriff : suchbegriffe(frage, w)) {
    auto rows = begriff_suchen(conn, begriff, papierkorb);
    if (rows.empty()) continue;
    // A term found in few documents weighs more: 1 document gives 1.0, 10 give about 0.30, 200
    // give about 0.16. The logarithm keeps a common word from falling to almost nothing.
    const double seltenheit = 1.0 / (1.0 + std::log(std::max<double>(1.0, static_cast<double>(rows.size()))));
    for (auto& r : rows) {
      const auto id = r["id"].as_int();
      const bool in_name = wahr(r["in_name"]);
      const bool in_beschreibung = wahr(r["in_beschreibung"]);
      const bool in_position = !r["positionen"].is_null();
      const bool sicher = in_name || in_beschreibung || in_position;
      auto [it, neu] = s.treffer.try_emplace(id);
      Treffer& t = it->second;
      // The row of the first term that finds the document is kept; later terms add points, words
      // and line items to it.
      if (neu) t.row = r;
      t.punkte += sicher ? 2 * seltenheit : seltenheit;
      t.treffsicher = t.treffsicher || sicher;
      einmal(t.woerter, begriff);
      if (in_beschreibung && !r["description"].is_null()) t.beschreibung = r["description"].as_text();
      if (in_position) {
        // The query joined the matching line items with "; ", so they are split at the semicolon
        // and stripped; an item that several terms find is kept once.
        std::istringstream teile(r["positionen"].as_text());
        for (std::string p; std::getline(teile, p, ';');) {
          p = util::strip(p);
          if (!p.empty()) einmal(t.positionen, p);
        }
      }
    }
  }
  std::vector<const Treffer*> folge;
  for (const auto& [id, t] : s.treffer) folge.push_back(&t);
  auto schluessel = [](const Treffer* t) {
    // Name hits come first, then sure hits, then points, then the later date. Points are rounded
    // to six places so that tiny differences from the order of adding do not decide; equal keys
    // fall back to the lower id.
    return std::make_tuple(wahr(t->row["in_name"]), t->treffsicher, std::round(t->punkte * 1e6) / 1e6,
                           t->row["document_date"].as_text());
  };
  std::stable_sort(folge.begin(), folge.end(), [&](const Treffer* a, const Treffer* b) {
    auto ka = schluessel(a), kb = schluessel(b);
    if (ka != kb) return ka > kb;
    return a->row["id"].as_int() < b->row["id"].as_int();
  });
  for (const auto* t : folge) s.rows.push_back(t->row);
  return s;
}

// The limit of 0.5 belongs to the weights in belegsuche: a sure hit scores twice the rarity, so a
// single word is clear up to 20 documents (about 0.5005) and no longer at 21 (about 0.4945).
bool deutlich(const Suchergebnis& s) {
  return std::any_of(s.treffer.begin(), s.treffer.end(),
                     [](const auto& e) { return e.second.punkte >= 0.5 && e.second.treffsicher; });
}

// Picks one of four answers, in this order: hits listed below a given `grund`, a question back
// when no hit is sure, nothing found, and the plain list. Each row must have its entry in
// s.treffer, as in a result of belegsuche, because at() throws otherwise.
models::QaAnswer trefferliste(std::string_view frage, const Suchergebnis& s, const std::vector<db::Zeile>* papierkorb,
                              const std::optional<std::string>& grund, const Wortarten& w) {
  const auto begriffe = suchbegriffe(frage, w);
  std::vector<db::Zeile> rows = s.rows;
  auto klar = [&](const db::Zeile& r) {
    const auto& t = s.treffer.at(r["id"].as_int());
    return t.punkte >= 0.5 && t.treffsicher;
  };
  // Weak hits go once at least one clear hit exists; without any they all stay, and the branches
  // below decide what to make of them.
  if (std::any_of(rows.begin(), rows.end(), klar)) std::erase_if(rows, [&](const db::Zeile& r) { return !klar(r); });

  std::vector<std::string> gesucht;
  for (const auto& b : begriffe)
    for (const auto& r : rows) {
      const auto& t = s.treffer.at(r["id"].as_int());
      if (std::find(t.woerter.begin(), t.woerter.end(), b) != t.woerter.end()) {
        gesucht.push_back(b);
        break;
      }
    }
  // When no term found a remaining row, the typed words are named instead; joined pairs from
  // suchbegriffe are left out unless the question contains them as a word.
  if (gesucht.empty()) {
    auto tokens = frage_tokens(util::lower(frage));
    for (const auto& b : begriffe)
      if (std::find(tokens.begin(), tokens.end(), b) != tokens.end()) gesucht.push_back(b);
  }
  const std::string woerter = verbinden(gesucht, ", ");

  models::QaAnswer a;
  a.weg = "belegsuche";
  if (!rows.empty() && grund) {
    a.text = *grund + "\n\n" + i18n::gettext("Gefunden nur über die Wortsuche:");
    for (std::size_t i = 0; i < rows.size() && i < GEZEIGT; ++i) {
      const auto& t = s.treffer.at(rows[i]["id"].as_int());
      a.text += "\n- " + datei_und_id(rows[i]) + ": " + verbinden(t.woerter, ", ");
      a.source_documents.emplace_back(rows[i]["id"].as_int(), rows[i]["file_name"].as_text());
    }
    return a;
  }
  if (!rows.empty() && std::none_of(rows.begin(), rows.end(), [&](const db::Zeile& r) {
        return s.treffer.at(r["id"].as_int()).treffsicher;
      })) {
    std::vector<std::string> beispiele;
    for (std::size_t i = 0; i < rows.size() && i < 3; ++i) beispiele.push_back(datei_und_id(rows[i]));
    a.text = i18n::formatieren(
        i18n::ngettext("Diese Frage habe ich nicht sicher verstanden. Gesucht habe ich nach: %(woerter)s. Keines "
                       "dieser Wörter steht in einem Lieferanten- oder Kundennamen oder auf einer Position, sondern nur "
                       "irgendwo im Text von %(n)s Beleg, zum Beispiel in %(beispiele)s. Das ist vermutlich Zufall und "
                       "keine Antwort.",
                       "Diese Frage habe ich nicht sicher verstanden. Gesucht habe ich nach: %(woerter)s. Keines "
                       "dieser Wörter steht in einem Lieferanten- oder Kundennamen oder auf einer Position, sondern nur "
                       "irgendwo im Text von %(n)s Belegen, zum Beispiel in %(beispiele)s. Das ist vermutlich Zufall "
                       "und keine Antwort.",
                       rows.size()),
        {{"woerter", woerter}, {"n", rows.size()}, {"beispiele", verbinden(beispiele, ", ")}});
    std::size_t knoepfe = 0;
    for (const auto& g : gesucht) {
      if (knoepfe == 3) break;
      if (util::codepoint_length(g) < 4) continue;
      // German whatever the interface language: the parser reads this form for sure.
      a.vorschlaege.push_back("Welche Belege mit \"" + g + "\"?");
      ++knoepfe;
    }
    a.weg = "rueckfrage";
    return a;
  }
  if (rows.empty()) {
    a.text = i18n::formatieren(i18n::gettext("Kein Beleg gefunden zu: %(woerter)s. Gesucht wurde in Lieferant, "
                                             "Positionen und Belegtext. Hilft ein anderes Wort, etwa der Laden oder "
                                             "ein Wort von der Position?"),
                               {{"woerter", woerter}});
    // Documents in the trash are mentioned in the sentence but not added to the sources.
    if (papierkorb && !papierkorb->empty()) {
      std::vector<std::string> namen;
      for (std::size_t i = 0; i < papierkorb->size() && i < 3; ++i) namen.push_back(datei_und_id((*papierkorb)[i]));
      a.text += " " + i18n::gettext("Im Papierkorb liegt dazu:") + " " + verbinden(namen, ", ") + ".";
    }
    return a;
  }
  a.text = i18n::formatieren(
      i18n::ngettext("%(n)s Beleg gefunden zu: %(woerter)s", "%(n)s Belege gefunden zu: %(woerter)s", rows.size()),
      {{"n", rows.size()}, {"woerter", woerter}});
  a.text += "\n";
  for (std::size_t i = 0; i < rows.size() && i < GEZEIGT; ++i) {
    const auto& r = rows[i];
    const auto& t = s.treffer.at(r["id"].as_int());
    std::vector<std::string> teile;
    auto datum = r["document_date"].as_text();
    teile.push_back(datum.empty() ? i18n::gettext("ohne Datum") : datumstext::punktdatum(datum));
    auto partei = r["supplier"].as_text();
    if (partei.empty()) partei = r["customer"].as_text();
    teile.push_back(partei.empty() ? i18n::gettext("unbekannt") : partei);
    if (!r["gross_amount_cents"].is_null()) {
      auto cur = r["currency"].as_text();
      teile.push_back(betragstext::fmt_cents(r["gross_amount_cents"].as_int(), cur.empty() ? "EUR" : cur));
    }
    // Matching line items take the place of the description; three are shown at most.
    if (!t.positionen.empty()) {
      std::vector<std::string> drei(t.positionen.begin(),
                                    t.positionen.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, t.positionen.size())));
      teile.push_back(i18n::gettext("Position:") + " " + verbinden(drei, "; "));
    } else if (t.beschreibung) {
      teile.push_back(*t.beschreibung);
    }
    teile.push_back(datei_und_id(r));
    a.text += "\n- " + verbinden(teile, " · ");
  }
  // With 11 rows the text shows 8 and ends with "… und 3 weitere."; the sources after it still
  // name all 11.
  if (rows.size() > GEZEIGT)
    a.text += "\n" + i18n::formatieren(i18n::gettext("… und %(n)s weitere."), {{"n", rows.size() - GEZEIGT}});
  for (const auto& r : rows) a.source_documents.emplace_back(r["id"].as_int(), r["file_name"].as_text());
  return a;
}

}  // namespace fendrel::fragen
