#include "fendrel/questions/qa_sql.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::fragen {

namespace {

const util::Regex& verbotene_woerter() {
  static const util::Regex re(
      R"(\b(INSERT|UPDATE|DELETE|DROP|ALTER|CREATE|REPLACE|PRAGMA|ATTACH|DETACH|VACUUM|REINDEX|TRIGGER)\b)",
      util::re_icase);
  return re;
}

// Tables a statement may read. `documents` only through the view of the
// active documents, so trashed documents and the document table's other
// columns stay out of reach of a statement read directly.
bool lesbar(std::string_view tabelle, const char* ueber) {
  if (tabelle == "dok_aktiv" || tabelle == "line_items" || tabelle == "extractions") return true;
  return tabelle == "documents" && ueber && std::string_view(ueber) == "dok_aktiv";
}

bool erlaubte_funktion(std::string_view name) {
  static const std::unordered_set<std::string> namen = {
      "abs",     "avg",    "max",    "min",      "sum",       "cast",     "date",     "like",
      "time",    "trim",   "count",  "instr",    "lower",     "ltrim",    "round",    "rtrim",
      "total",   "upper",  "format", "ifnull",   "length",    "nullif",   "printf",   "substr",
      "typeof",  "replace", "coalesce", "datetime", "strftime", "julianday", "substring", "group_concat"};
  return namen.count(util::lower(name)) > 0;
}

// Deny by default: only selecting, recursive common tables, reading the
// allowed tables and calling the allowed functions pass.
int autorisieren(int aktion, const char* a, const char* b, const char* /*db*/, const char* ueber) {
  switch (aktion) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ:
      return a && lesbar(a, ueber) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION:
      return b && erlaubte_funktion(b) ? SQLITE_OK : SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

std::string abgelehnt(const std::string& grund) {
  return i18n::formatieren(i18n::gettext("Abfrage abgelehnt/fehlgeschlagen: %(grund)s"), {{"grund", grund}});
}

}  // namespace

std::string prefilter_sql(std::string_view sql) {
  std::string s = util::strip_chars(sql, " \t\r\n\f\v`");
  {
    static const util::Regex sql_wort(R"(^sql\b)", util::re_icase);
    if (auto m = sql_wort.match(s)) s = util::strip(std::string_view(s).substr(m->end()));
  }
  if (auto semi = s.find(';'); semi != std::string::npos) s = util::strip(std::string_view(s).substr(0, semi));
  static const util::Regex anfang(R"(^(SELECT|WITH)\b)", util::re_icase);
  if (!anfang.match(s)) throw UnsafeSqlError(i18n::gettext("Nur SELECT-Abfragen erlaubt"));
  if (verbotene_woerter().search(s))
    throw UnsafeSqlError(i18n::gettext("Schreibende/administrative Schlüsselwörter verboten"));
  return s;
}

SqlErgebnis geschuetzt_abfragen(const std::filesystem::path& db_path, const std::string& sql,
                                const SqlGrenzen& grenzen) {
  db::Schutz schutz;
  schutz.authorizer = autorisieren;
  schutz.zeitlimit = grenzen.zeit;
  schutz.max_laenge = grenzen.laenge;
  schutz.max_sql_laenge = grenzen.laenge;
  SqlErgebnis out;
  try {
    // The connection lives only in this block: closed when the rows are
    // read, on a refusal, a time-out and any other error alike.
    db::Connection conn = db::connect_readonly(db_path, &schutz);
    conn.frist_starten();
    db::Statement st = conn.prepare(sql);
    for (int i = 0; i < st.column_count(); ++i) out.spalten.push_back(st.column_name(i));
    while (static_cast<int>(out.zeilen.size()) < grenzen.zeilen && st.step()) {
      std::vector<db::Wert> zeile;
      zeile.reserve(out.spalten.size());
      for (int i = 0; i < st.column_count(); ++i) zeile.push_back(st.get(i));
      out.zeilen.push_back(std::move(zeile));
    }
  } catch (const db::DbFehler& e) {
    throw UnsafeSqlError(abgelehnt(e.what()));
  } catch (const db::DatenbankUnlesbar& e) {
    throw UnsafeSqlError(abgelehnt(e.what()));
  }
  return out;
}

SqlErgebnis execute_safe_sql(const std::filesystem::path& db_path, std::string_view sql, const SqlGrenzen& grenzen) {
  std::string sauber = prefilter_sql(sql);
  return geschuetzt_abfragen(db_path, "SELECT * FROM (" + sauber + ") LIMIT " + std::to_string(grenzen.zeilen),
                             grenzen);
}

// ------------------------------------------------------------ verbatim check

namespace {

const util::Regex& betrag_muster() {
  static const util::Regex re(R"(\d{1,3}(?:[.\s]\d{3})*[.,]\d{2}\b|\b\d+[.,]\d{2}\b)");
  return re;
}

const util::Regex& waehrungszahl_muster() {
  static const util::Regex re(R"(\d[\d.,]*\s?(?:€|zł|\$|£|CHF))");
  return re;
}

std::string normalform(std::string_view betrag) {
  // The last three characters are the separator and two digits; every dot,
  // comma and white space before them goes.
  std::string vorn;
  std::string_view kopf = betrag.substr(0, betrag.size() - 3);
  for (char c : kopf)
    if (c >= '0' && c <= '9') vorn.push_back(c);
  return vorn + "." + std::string(betrag.substr(betrag.size() - 2));
}

}  // namespace

std::vector<std::string> betraege(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& m : betrag_muster().finditer(text)) out.push_back(normalform(m.group()));
  return out;
}

bool verbatim_check(std::string_view text, std::string_view fakten) {
  for (const auto& m : waehrungszahl_muster().finditer(text))
    if (fakten.find(m.group()) == std::string_view::npos) return false;
  auto erlaubt_liste = betraege(fakten);
  std::set<std::string> erlaubt(erlaubt_liste.begin(), erlaubt_liste.end());
  for (const auto& b : betraege(text))
    if (!erlaubt.count(b)) return false;
  return true;
}

bool ist_brauchbar(std::string_view text) {
  if (util::strip(text).empty()) return false;
  if (text.find("<think>") != std::string_view::npos && text.find("</think>") == std::string_view::npos) return false;
  std::string anfang = util::lower(util::strip(util::substr_cp(text, 0, 120)));
  for (std::string_view p : {"okay, let's", "okay, so", "let me", "first, i need", "the user is asking", "i need to",
                             "alright, let's"})
    if (anfang.rfind(p, 0) == 0) return false;
  return true;
}

std::vector<std::pair<std::int64_t, std::string>> quellen_von(const std::vector<db::Zeile>& rows) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  std::set<std::int64_t> gesehen;
  for (const auto& r : rows) {
    if (!r.has("id") || !r.has("file_name") || r["id"].is_null() || r["file_name"].is_null()) continue;
    auto id = r["id"].as_int();
    if (gesehen.insert(id).second) out.emplace_back(id, r["file_name"].as_text());
  }
  return out;
}

std::string plain_answer(const Fakten& fakten, const std::vector<db::Zeile>& rows) {
  std::string out;
  for (const auto& [label, wert] : fakten) {
    if (!out.empty()) out += "\n";
    out += label + ": " + wert;
  }
  if (!rows.empty()) {
    out += "\n\n" + i18n::gettext("Quellen:");
    std::size_t n = 0;
    for (const auto& r : rows) {
      if (n++ >= 60) break;
      out += "\n- " + r["file_name"].as_text() + " (#" + std::to_string(r["id"].as_int()) + ")";
    }
  }
  return out;
}

}  // namespace fendrel::fragen
