#include "fendrel/questions/parteien.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/suche.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::fragen {

using util::Json;

namespace {

bool wortzeichen(char32_t c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  static const std::u32string_view EXTRA = U"äöüÄÖÜßąćęłńóśźżĄĆĘŁŃÓŚŹŻ";
  return EXTRA.find(c) != std::u32string_view::npos;
}

const std::set<std::string, std::less<>>& rechtsformen() {
  static const std::set<std::string, std::less<>> s = {
      "gmbh", "mbh", "ug",  "ag",  "kg",  "ohg", "gbr", "kgaa", "se",  "eg",  "ev",  "gmbhcokg", "ltd",
      "llc",  "inc", "corp", "co", "plc", "llp", "bv",  "nv",   "sa",  "sas", "sarl", "sasu",    "eurl",
      "srl",  "spa", "snc", "scs", "oy",  "ab",  "as",  "aps",  "sp",  "zoo", "sro", "ooo",      "oao",
      "zao",  "pao", "ipp", "ae",  "epe", "oe",  "ee",  "ike",  "sti", "ltdsti"};
  return s;
}

std::size_t laenge(std::string_view s) { return util::codepoint_length(s); }

bool alles_ziffern(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Name {
  std::string gefaltet;
  std::vector<std::string> tokens;
};

bool trifft(const std::string& kandidat, const Name& n) {
  for (const auto& t : n.tokens)
    if (t.compare(0, kandidat.size(), kandidat) == 0) return true;
  return laenge(kandidat) >= 5 && n.gefaltet.find(kandidat) != std::string::npos;
}

// Whole-word run: the text is a run of whole tokens inside the core.
bool ganze_woerter(const std::string& text, const std::string& kern) {
  return (" " + kern + " ").find(" " + text + " ") != std::string::npos;
}

}  // namespace

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char32_t c : util::to_u32(text)) {
    if (wortzeichen(c)) {
      util::append_utf8(cur, c);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool ist_rechtsform(std::string_view wort) { return rechtsformen().count(wort) > 0; }

std::string kern(std::string_view name) {
  std::string out;
  for (const auto& t : tokens(util::casefold(name))) {
    if (ist_rechtsform(t)) continue;
    out += (out.empty() ? "" : " ") + t;
  }
  return out;
}

Parteifund partei_finden(const std::vector<std::string>& woerter, const std::vector<std::string>& namen) {
  std::vector<Name> n;
  n.reserve(namen.size());
  for (const auto& x : namen) {
    Name e;
    e.gefaltet = util::casefold(x);
    e.tokens = tokens(e.gefaltet);
    n.push_back(std::move(e));
  }
  auto treffer = [&](const std::string& kandidat) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n.size(); ++i)
      if (trifft(kandidat, n[i])) out.push_back(namen[i]);
    return out;
  };
  for (std::size_t i = 0; i + 1 < woerter.size(); ++i) {
    if (laenge(woerter[i]) < 3 || laenge(woerter[i + 1]) < 3) continue;
    const auto paar = woerter[i] + " " + woerter[i + 1];
    auto t = treffer(paar);
    if (!t.empty()) return {paar, t, {i, i + 1}};
  }
  for (std::size_t i = 0; i < woerter.size(); ++i) {
    const auto& w = woerter[i];
    if (laenge(w) < 3 || alles_ziffern(w) || ist_rechtsform(w)) continue;
    auto t = treffer(w);
    if (!t.empty()) return {w, t, {i}};
  }
  return {};
}

std::string in_frage_ersetzen(std::string_view frage, std::string_view wort, std::string_view name) {
  const util::Regex re("(?<!\\w)" + util::regex_escape(wort) + "\\w*", util::re_icase);
  if (auto m = re.search(frage))
    return std::string(frage.substr(0, m->start())) + std::string(name) + std::string(frage.substr(m->end()));
  return std::string(frage) + " (" + std::string(name) + ")";
}

void mehrdeutig_pruefen(Anfrage& a, std::string_view frage) {
  if (!a.partei || a.partei_namen.size() < 2) return;
  std::vector<std::pair<std::string, std::string>> je_kern;  // core, first name
  for (const auto& name : a.partei_namen) {
    auto k = kern(name);
    if (std::none_of(je_kern.begin(), je_kern.end(), [&](const auto& p) { return p.first == k; }))
      je_kern.emplace_back(k, name);
  }
  if (je_kern.size() < 2) return;
  for (const auto& [k, name] : je_kern)
    if (!ganze_woerter(*a.partei, k)) return;
  std::string namen;
  for (const auto& [k, name] : je_kern) namen += (namen.empty() ? "" : ", ") + name;
  a.unklar.push_back(i18n::formatieren(i18n::gettext("Zu „%(wort)s“ passen mehrere Firmen: %(namen)s. Welche meinen Sie?"),
                                       Json{{"wort", *a.partei}, {"namen", namen}}));
  for (std::size_t i = 0; i < je_kern.size() && i < 4; ++i)
    a.rueckfrage_vorschlaege.push_back(in_frage_ersetzen(frage, *a.partei, je_kern[i].second));
}

std::pair<std::vector<std::string>, std::vector<std::string>> rollen(db::Connection* conn, const std::string& muster) {
  if (!conn) return {};
  auto liste = [&](const char* spalte, const char* typ) {
    std::vector<std::string> out;
    for (const auto& z : conn->query(std::string("SELECT DISTINCT e.") + spalte +
                                         " FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id "
                                         "WHERE d.status = 'PROCESSED' AND d.duplicate_of IS NULL AND e.document_type = ? "
                                         "AND e." + spalte + " IS NOT NULL AND e." + spalte + " <> '' AND e." + spalte +
                                         " LIKE ? ORDER BY 1",
                                     {typ, muster}))
      out.push_back(z[0].as_text());
    return out;
  };
  return {liste("customer", "OUTGOING_INVOICE"), liste("supplier", "INCOMING_INVOICE")};
}

std::optional<std::string> kategorie_je_name(std::string_view wort) {
  static const std::unordered_map<std::string, std::string> je_name = [] {
    std::unordered_map<std::string, std::string> m;
    for (const auto& k : KATEGORIEN())
      for (auto n : k.namen) m.emplace(util::casefold(n), std::string(k.key));
    return m;
  }();
  auto it = je_name.find(std::string(wort));
  if (it == je_name.end()) return std::nullopt;
  return it->second;
}

namespace {
struct Vorauswahlen {
  struct Eintrag {
    sqlite3* db = nullptr;
    std::int64_t aenderungen = 0, stand = 0;
    std::string ids;
    std::int64_t anzahl = 0;
  };
  std::map<std::string, Eintrag> je_abfrage;
};
thread_local Vorauswahlen* vorauswahlen = nullptr;
}  // namespace

Vorauswahlspeicher::Vorauswahlspeicher() {
  if (!vorauswahlen) {
    vorauswahlen = new Vorauswahlen;
    eigen_ = true;
  }
}

Vorauswahlspeicher::~Vorauswahlspeicher() {
  if (!eigen_) return;
  delete vorauswahlen;
  vorauswahlen = nullptr;
}

std::string index_vorauswahl(db::Connection& conn, const std::vector<std::string_view>& muster,
                             std::vector<db::Wert>& params) {
  if (!conn.table_exists("dok_suche") || !conn.table_exists("dok_suche_offen")) return {};
  // The index holds every field of the five places, folded as the
  // comparison folds: a text missing from a document's index text is
  // missing from its fields.
  std::string phrasen;
  std::vector<std::string> kurze;
  for (auto m : muster) {
    const auto g = suche::falten(m);
    if (util::codepoint_length(g) < 3) {
      kurze.push_back(g);
      continue;
    }
    std::string q;
    for (char c : g) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    phrasen += (phrasen.empty() ? "\"" : " OR \"") + q + "\"";
  }
  // Read once here, not once per statement that carries the condition. A
  // document named twice is the same to the IN test that reads the list:
  // UNION ALL spares sorting out every id of a frequent word.
  std::string sql = "SELECT document_id FROM dok_suche_offen";
  std::vector<db::Wert> werte;
  if (!phrasen.empty()) {
    sql += " UNION ALL SELECT rowid FROM dok_suche WHERE dok_suche MATCH ?";
    werte.emplace_back(phrasen);
  }
  for (const auto& g : kurze) {
    sql += " UNION ALL SELECT rowid FROM dok_suche WHERE instr(text, ?) > 0";
    werte.emplace_back(g);
  }
  // Changes by this connection are counted by SQLite, those of others by
  // the data version: the same two numbers mean the same index.
  Vorauswahlen::Eintrag* gemerkt = nullptr;
  std::int64_t aenderungen = 0, stand = 0;
  if (vorauswahlen) {
    aenderungen = sqlite3_total_changes64(conn.handle());
    stand = conn.scalar("PRAGMA data_version").as_int();
    std::string schluessel = sql;
    for (const auto& w : werte) schluessel += '\x1f' + w.as_text();
    gemerkt = &vorauswahlen->je_abfrage[schluessel];
  }
  const bool bekannt =
      gemerkt && gemerkt->db == conn.handle() && gemerkt->aenderungen == aenderungen && gemerkt->stand == stand;
  std::string ids;
  std::int64_t anzahl = 0;
  if (bekannt) {
    ids = gemerkt->ids;
    anzahl = gemerkt->anzahl;
  } else {
    ids = "[";
    for (const auto& z : conn.query(sql, werte)) {
      ids += (anzahl++ ? "," : "") + z[0].as_text();
    }
    ids += "]";
    if (gemerkt) *gemerkt = {conn.handle(), aenderungen, stand, ids, anzahl};
  }
  params.emplace_back(std::move(ids));
  // Texts on most documents: looking up each named document costs more
  // than reading them all in order, so the list only rules rows out before
  // their comparison, one bit test per row (not an index to walk, nor one
  // built by each statement over most ids). The highest id bounds the
  // number of documents.
  if (anzahl * 2 > db::hoechste_dokument_id(conn))
    return std::string(BREITE_VORAUSWAHL);
  return "d.id IN (SELECT value FROM json_each(?))";
}

namespace {

// The features in the places compared on a document's row, as one condition.
std::string merkmal_orte(const Kategorie& k, std::vector<db::Wert>& params, bool mit_parteien) {
  std::string orte;
  for (auto m : k.merkmale) {
    const auto muster = "%" + std::string(m) + "%";
    if (mit_parteien) {
      orte += std::string(orte.empty() ? "" : " OR ") + "e.supplier LIKE ? OR e.customer LIKE ?";
      params.insert(params.end(), {muster, muster});
    }
    orte += std::string(orte.empty() ? "" : " OR ") +
            "e.description LIKE ? OR d.ocr_text LIKE ? OR EXISTS (SELECT 1 FROM line_items li WHERE "
            "li.extraction_id = e.id AND li.description LIKE ?)";
    params.insert(params.end(), {muster, muster, muster});
  }
  return orte.empty() ? "0" : "(" + orte + ")";
}

}  // namespace

std::string merkmal_bedingung(db::Connection& conn, const Kategorie& k, std::vector<db::Wert>& params,
                              bool mit_parteien, bool vorauswahl) {
  const std::string key(k.key);
  const std::string art = mit_parteien ? "" : " AND im_text = 1";
  // A kind on few documents names them, and the statement walks only those
  // (with the marked ones); on most documents each row is looked up instead.
  // The highest id bounds the number of documents; counting stops past half.
  std::string sql;
  const auto haelfte = db::hoechste_dokument_id(conn) / 2;
  const auto wenige = [&] {
    const auto offen = conn.scalar("SELECT COUNT(*) FROM dok_suche_offen").as_int();
    if (offen > haelfte) return false;
    return conn.scalar("SELECT COUNT(*) FROM (SELECT 1 FROM dok_merkmale WHERE kategorie = ?" + art + " LIMIT ?)",
                       {key, haelfte - offen + 1})
               .as_int() <= haelfte - offen;
  };
  if (vorauswahl && wenige()) {
    sql = "d.id IN (SELECT document_id FROM dok_merkmale WHERE kategorie = ?" + art +
          " UNION ALL SELECT document_id FROM dok_suche_offen) AND ";
    params.emplace_back(key);
  }
  // A marked document's kept kinds may be stale: its row is compared.
  sql += "(CASE WHEN EXISTS (SELECT 1 FROM dok_suche_offen o WHERE o.document_id = d.id) THEN " +
         merkmal_orte(k, params, mit_parteien) +
         " ELSE EXISTS (SELECT 1 FROM dok_merkmale m WHERE m.document_id = d.id AND m.kategorie = ?" + art + ") END)";
  params.emplace_back(key);
  return "(" + sql + ")";
}

std::vector<std::string> kategorie_lieferanten(db::Connection& conn, std::string_view key) {
  const auto* k = kategorie(key);
  if (!k) return {};
  // Two counts per supplier over the documents that are neither in the bin
  // nor duplicates: all of them, and those whose own texts show a feature.
  // Both are taken from indexes, less the few documents that do not count
  // (in the bin, duplicates; for the kept features also the marked ones,
  // whose rows are compared instead), rather than by walking every document.
  // Extractions have their document (a foreign key that cascades).
  // The names come in byte order.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>, std::less<>> je_lieferant;
  auto zaehlen = [&](const std::string& sql, const std::vector<db::Wert>& params, bool mit, std::int64_t vorzeichen) {
    auto st = conn.prepare(sql);
    st.bind_all(params);
    while (st.step()) {
      const auto name = st.text_view(0);
      auto it = je_lieferant.find(name);
      if (it == je_lieferant.end())
        it = je_lieferant.emplace(std::string(name), std::pair<std::int64_t, std::int64_t>{}).first;
      (mit ? it->second.second : it->second.first) += vorzeichen * st.get_int(1);
    }
  };
  const std::string key_text(key);
  const char* const AUSSEN =
      "SELECT id FROM documents WHERE deleted_at IS NOT NULL UNION SELECT id FROM documents WHERE duplicate_of IS NOT "
      "NULL";
  zaehlen("SELECT supplier, COUNT(*) FROM extractions WHERE supplier IS NOT NULL AND supplier <> '' GROUP BY supplier",
          {}, false, 1);
  zaehlen(std::string("SELECT e.supplier, COUNT(*) FROM (") + AUSSEN +
              ") x CROSS JOIN extractions e ON e.document_id = x.id WHERE e.supplier IS NOT NULL AND e.supplier <> '' "
              "GROUP BY e.supplier",
          {}, false, -1);
  zaehlen("SELECT lieferant, COUNT(*) FROM dok_merkmale WHERE kategorie = ? AND im_text = 1 AND lieferant IS NOT NULL "
          "AND lieferant <> '' GROUP BY lieferant",
          {key_text}, true, 1);
  zaehlen(std::string("SELECT m.lieferant, COUNT(*) FROM (") + AUSSEN +
              " UNION SELECT document_id FROM dok_suche_offen) x CROSS JOIN dok_merkmale m ON m.document_id = x.id AND "
              "m.kategorie = ? WHERE m.im_text = 1 AND m.lieferant IS NOT NULL AND m.lieferant <> '' GROUP BY "
              "m.lieferant",
          {key_text}, true, -1);
  std::vector<db::Wert> params;
  const auto orte = merkmal_orte(*k, params, false);
  // Driven by the marks (CROSS JOIN keeps that order), few or none.
  zaehlen("SELECT e.supplier, COUNT(*) FROM dok_suche_offen o CROSS JOIN documents d ON d.id = o.document_id CROSS "
          "JOIN extractions e ON e.document_id = d.id WHERE d.deleted_at IS NULL AND d.duplicate_of IS NULL AND "
          "e.supplier IS NOT NULL AND "
          "e.supplier <> '' AND " + orte + " GROUP BY e.supplier",
          params, true, 1);
  std::vector<std::string> merkmale;
  for (auto m : k->merkmale) merkmale.push_back(util::casefold(m));
  std::vector<std::string> out;
  for (const auto& [name, zahlen] : je_lieferant) {
    const auto [n, mit] = zahlen;
    if (n <= 0) continue;  // only documents that do not count
    const auto gefaltet = util::casefold(name);
    const bool im_namen =
        std::any_of(merkmale.begin(), merkmale.end(), [&](const auto& m) { return gefaltet.find(m) != std::string::npos; });
    if (im_namen || (mit >= 1 && mit * 2 >= n)) out.push_back(name);
  }
  return out;
}

}  // namespace fendrel::fragen
