/*
 * Answers a question through an SQL statement written by the model. The statement is trimmed and
 * checked as text, then run on its own read-only connection under an authorizer, a time limit,
 * length limits and a row limit. Counts and sums are computed here from the fetched rows, and the
 * model is asked a second time only to phrase them. Its wording replaces the computed block only
 * when its amounts are found in that block. The other functions turn document rows and facts into
 * plain answers, source lists and prompt blocks.
 */
#include "fendrel/questions/qa_sql.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/llm/prompts.hpp"
#include "fendrel/questions/inhalt.hpp"
#include "fendrel/values/betragstext.hpp"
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
  // For a read, SQLite names the innermost view the access comes through in `ueber`, or passes
  // null for direct access. So `SELECT * FROM documents` is denied, while the same table read
  // inside dok_aktiv passes.
  return tabelle == "documents" && ueber && std::string_view(ueber) == "dok_aktiv";
}

bool erlaubte_funktion(std::string_view name) {
  static const std::unordered_set<std::string> namen = {
      "abs",     "avg",    "max",    "min",      "sum",       "cast",     "date",     "like",
      "time",    "trim",   "count",  "instr",    "lower",     "ltrim",    "round",    "rtrim",
      "total",   "upper",  "format", "ifnull",   "length",    "nullif",   "printf",   "substr",
      "typeof",  "replace", "coalesce", "datetime", "strftime", "julianday", "substring", "group_concat"};
  // SQL function names ignore case, so the name is lowered first; entries of the set must
  // therefore be lower case.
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
      // SQLite passes a function's name in the second argument, whereas a read has its table in
      // the first.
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
  // Backticks go along with the white space, so a fenced reply is reduced to the language word and
  // the statement; the next step removes that word.
  std::string s = util::strip_chars(sql, " \t\r\n\f\v`");
  {
    static const util::Regex sql_wort(R"(^sql\b)", util::re_icase);
    if (auto m = sql_wort.match(s)) s = util::strip(std::string_view(s).substr(m->end()));
  }
  // Only the text before the first semicolon goes on: "SELECT 1; DROP TABLE x" becomes "SELECT 1",
  // and the checks below see just that.
  if (auto semi = s.find(';'); semi != std::string::npos) s = util::strip(std::string_view(s).substr(0, semi));
  static const util::Regex anfang(R"(^(SELECT|WITH)\b)", util::re_icase);
  if (!anfang.match(s)) throw UnsafeSqlError(i18n::gettext("Nur SELECT-Abfragen erlaubt"));
  // The word boundaries let column names such as deleted_at pass, because DELETE is followed there
  // by another word character.
  if (verbotene_woerter().search(s))
    throw UnsafeSqlError(i18n::gettext("Schreibende/administrative Schlüsselwörter verboten"));
  return s;
}

SqlErgebnis geschuetzt_abfragen(const std::filesystem::path& db_path, const std::string& sql,
                                const SqlGrenzen& grenzen) {
  // Declared outside the try block so that it outlives the connection, which is handed its
  // address.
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
    // The headings are taken before the first step, so a result without rows still has its
    // columns.
    for (int i = 0; i < st.column_count(); ++i) out.spalten.push_back(st.column_name(i));
    // The count is tested before stepping, so no row beyond the limit is fetched, and a limit of 0
    // fetches none.
    while (static_cast<int>(out.zeilen.size()) < grenzen.zeilen && st.step()) {
      std::vector<db::Wert> zeile;
      zeile.reserve(out.spalten.size());
      for (int i = 0; i < st.column_count(); ++i) zeile.push_back(st.get(i));
      out.zeilen.push_back(std::move(zeile));
    }
  } catch (const db::DbFehler& e) {
    // Database errors are turned into the one type `answer_freeform` catches, so a denied or
    // timed-out statement becomes a reply to the user.
    throw UnsafeSqlError(abgelehnt(e.what()));
  } catch (const db::DatenbankUnlesbar& e) {
    throw UnsafeSqlError(abgelehnt(e.what()));
  }
  return out;
}

SqlErgebnis execute_safe_sql(const std::filesystem::path& db_path, std::string_view sql, const SqlGrenzen& grenzen) {
  std::string sauber = prefilter_sql(sql);
  // As a subquery the statement keeps its own ORDER BY and LIMIT, and the outer limit caps it:
  // with 200 allowed, an inner LIMIT 5 still gives five rows, an inner LIMIT 1000 gives 200.
  return geschuetzt_abfragen(db_path, "SELECT * FROM (" + sauber + ") LIMIT " + std::to_string(grenzen.zeilen),
                             grenzen);
}

// ------------------------------------------------------------ verbatim check

namespace {

const util::Regex& betrag_muster() {
  // The first form takes thousands groups ("1.234,56"), the second plain digits ("1234,56"). Both
  // need exactly two decimals, so a bare count such as "12" is no amount.
  static const util::Regex re(R"(\d{1,3}(?:[.\s]\d{3})*[.,]\d{2}\b|\b\d+[.,]\d{2}\b)");
  return re;
}

const util::Regex& waehrungszahl_muster() {
  // Catches figures with a currency sign but no decimals, such as "1.200 €", which the amount
  // pattern passes over.
  static const util::Regex re(R"(\d[\d.,]*\s?(?:€|zł|\$|£|CHF))");
  return re;
}

std::string normalform(std::string_view betrag) {
  // The last three characters are the separator and two digits; every dot,
  // comma and white space before them goes.
  std::string vorn;
  // Needs at least three bytes, which each match of the amount pattern has. "1.234,56" splits into
  // "1.234" and "56" and gives "1234.56", the same as "1234,56".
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
  // A figure with a currency sign must occur in the facts character for character: "1.200 €" fails
  // where they say "1.200,00 €".
  for (const auto& m : waehrungszahl_muster().finditer(text))
    if (fakten.find(m.group()) == std::string_view::npos) return false;
  // Amounts are compared in normal form, so a different thousands or decimal separator alone does
  // not reject a text. A text without amounts passes.
  auto erlaubt_liste = betraege(fakten);
  std::set<std::string> erlaubt(erlaubt_liste.begin(), erlaubt_liste.end());
  for (const auto& b : betraege(text))
    if (!erlaubt.count(b)) return false;
  return true;
}

bool ist_brauchbar(std::string_view text) {
  if (util::strip(text).empty()) return false;
  // A thinking block that was opened but not closed means the text is still reasoning, not an
  // answer.
  if (text.find("<think>") != std::string_view::npos && text.find("</think>") == std::string_view::npos) return false;
  // Only the start is tested, in lower case, so the phrases below must be lower case too and may
  // occur later in an answer.
  std::string anfang = util::lower(util::strip(util::substr_cp(text, 0, 120)));
  for (std::string_view p : {"okay, let's", "okay, so", "let me", "first, i need", "the user is asking", "i need to",
                             "alright, let's"})
    if (anfang.rfind(p, 0) == 0) return false;
  return true;
}

// One entry per document id in row order; when an id repeats, the file name of its first row
// stays. Rows missing either value are skipped.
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

// Facts come first, one per line, then up to 60 sources. Rows must carry `file_name` and `id`,
// which are read without asking whether the column exists.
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

std::string fact_block(const Fakten& fakten, const std::vector<db::Zeile>& rows, std::size_t hoechstens) {
  // A prompt block for the model: German whatever the interface language.
  std::string out = "Vorberechnete Kennzahlen (wörtlich zu übernehmen):";
  for (const auto& [label, wert] : fakten) out += "\n- " + label + ": " + wert;
  if (rows.empty()) return out;
  out += "\n\nDokumente:";
  // A missing column reads as empty text, so file rows and document rows can share the loop below.
  auto text = [](const db::Zeile& r, const char* feld) { return r.has(feld) ? r[feld].as_text() : std::string(); };
  for (std::size_t i = 0; i < rows.size() && i < hoechstens; ++i) {
    const auto& r = rows[i];
    std::vector<std::string> teile{"#" + text(r, "id") + " " + text(r, "file_name")};
    // The columns decide the form: a capture time gives its first ten characters and the camera;
    // an empty `aufgenommen` column still marks a file row; without that column the row shows its
    // document date and a party, supplier before customer.
    if (!text(r, "aufgenommen").empty()) {
      std::string t = "aufgenommen " + util::substr_cp(text(r, "aufgenommen"), 0, 10);
      if (!text(r, "kamera").empty()) t += " " + text(r, "kamera");
      teile.push_back(t);
    } else if (r.has("aufgenommen")) {
      teile.push_back("ohne Aufnahmedatum");
    } else {
      auto datum = text(r, "document_date");
      teile.push_back(datum.empty() ? "ohne Datum" : datum);
      auto partei = text(r, "supplier");
      if (partei.empty()) partei = text(r, "customer");
      teile.push_back(partei.empty() ? "unbekannt" : partei);
    }
    if (r.has("gross_amount_cents") && !r["gross_amount_cents"].is_null()) {
      // An amount without a currency is shown as EUR.
      auto cur = text(r, "currency");
      teile.push_back(betragstext::fmt_cents(r["gross_amount_cents"].as_int(), cur.empty() ? "EUR" : cur));
    }
    std::string zeile;
    for (std::size_t k = 0; k < teile.size(); ++k) zeile += (k ? " | " : "") + teile[k];
    out += "\n- " + zeile;
  }
  // Tells the model that the list is cut: 25 rows with a maximum of 20 end in "… und 5 weitere."
  if (rows.size() > hoechstens) out += "\n… und " + std::to_string(rows.size() - hoechstens) + " weitere.";
  return out;
}

std::string verified_block(db::Connection& conn, const std::vector<std::int64_t>& belege) {
  // A prompt block for the model: German whatever the interface language.
  std::set<std::int64_t> gesehen;
  std::string bloecke;
  for (auto id : belege) {
    // A document named twice is looked up and printed once, at its first place in the list.
    if (!gesehen.insert(id).second) continue;
    const auto block = gepruefte_angaben(conn, id);
    if (block.empty()) continue;
    bloecke += (bloecke.empty() ? "" : "\n\n") + block;
  }
  // With nothing verified the heading is dropped as well, so the caller gets an empty string.
  if (bloecke.empty()) return {};
  return "Geprüfte Angaben (gelten, wo ein Auszug widerspricht):\n\n" + bloecke;
}

// Calls the model twice. An error in the first call leaves this function, as there is nothing to
// show yet; an error in the second is caught, as the figures already stand.
models::QaAnswer answer_freeform(db::Connection& conn, llm::LLMClient& client, std::string_view frage,
                                 const SqlGrenzen& grenzen) {
  models::QaAnswer a;
  a.weg = "sql";
  std::string sql = llm::strip_thinking(client.complete_text(llm::prompts::SQL_SYSTEM, std::string(frage)));
  // Fences go wherever they stand; a language word left in front is removed later by
  // `prefilter_sql`.
  for (auto pos = sql.find("```"); pos != std::string::npos; pos = sql.find("```")) sql.erase(pos, 3);
  sql = util::strip(sql);
  // Kept before running, so a refused statement is still part of the answer.
  a.sql = sql;
  SqlErgebnis e;
  try {
    e = execute_safe_sql(conn.path(), sql, grenzen);
  } catch (const UnsafeSqlError& fehler) {
    a.text = i18n::formatieren(i18n::gettext("Diese Frage konnte nicht sicher in eine Datenbankabfrage übersetzt "
                                             "werden (%(grund)s). Bitte formuliere sie konkreter."),
                               {{"grund", std::string(fehler.what())}});
    return a;
  }
  auto ist_cents = [](const std::string& spalte) {
    return spalte.size() >= 6 && spalte.compare(spalte.size() - 6, 6, "_cents") == 0;
  };
  Fakten fakten{{i18n::gettext("Zeilen"), std::to_string(e.zeilen.size())}};
  for (std::size_t c = 0; c < e.spalten.size(); ++c) {
    if (!ist_cents(e.spalten[c])) continue;
    // Only integer cells are added, in cents: 1050, null and 250 give 1300. Nulls and text are
    // passed over.
    std::int64_t summe = 0;
    for (const auto& z : e.zeilen)
      if (z[c].art() == db::Wert::Art::integer) summe += z[c].as_int();
    fakten.emplace_back(i18n::gettext("Summe") + " " + e.spalten[c], betragstext::fmt_cents(summe));
  }
  std::string vorschau;
  for (std::size_t c = 0; c < e.spalten.size(); ++c) vorschau += (c ? " | " : "") + e.spalten[c];
  // The preview stops at 40 rows, while the row count and sums above cover every fetched row.
  for (std::size_t i = 0; i < e.zeilen.size() && i < 40; ++i) {
    vorschau += "\n";
    for (std::size_t c = 0; c < e.spalten.size(); ++c) {
      const auto& w = e.zeilen[i][c];
      const auto& name = e.spalten[c];
      const bool geld = name.size() >= 5 && name.compare(name.size() - 5, 5, "cents") == 0 &&
                        w.art() == db::Wert::Art::integer;
      vorschau += (c ? " | " : "") + (geld ? betragstext::fmt_cents(w.as_int()) : w.as_text());
    }
  }
  std::string block;
  for (const auto& [label, wert] : fakten) block += "- " + label + ": " + wert + "\n";
  block += "\n" + i18n::gettext("Ergebnis:") + "\n" + vorschau;

  // Sources, when the rows name documents.
  std::size_t id_spalte = e.spalten.size(), datei_spalte = e.spalten.size();
  for (std::size_t c = 0; c < e.spalten.size(); ++c) {
    if (e.spalten[c] == "id") id_spalte = c;
    if (e.spalten[c] == "file_name") datei_spalte = c;
  }
  if (id_spalte < e.spalten.size() && datei_spalte < e.spalten.size()) {
    std::set<std::int64_t> gesehen;
    for (const auto& z : e.zeilen)
      if (z[id_spalte].art() == db::Wert::Art::integer && gesehen.insert(z[id_spalte].as_int()).second)
        a.source_documents.emplace_back(z[id_spalte].as_int(), z[datei_spalte].as_text());
  }

  // The computed block is the answer unless the wording below passes both checks.
  a.text = block;
  try {
    std::string antwort = llm::strip_thinking(
        client.complete_text(llm::prompts::ANSWER_SYSTEM, "Frage: " + std::string(frage) + "\n\n" + block));
    // Checked against the same block the model was given, so it may quote sums as well as amounts
    // from the preview.
    if (ist_brauchbar(antwort) && verbatim_check(antwort, block)) a.text = util::strip(antwort);
  } catch (const std::exception&) {
    // the figures themselves stay the answer
  }
  return a;
}

}  // namespace fendrel::fragen
