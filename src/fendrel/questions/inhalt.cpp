/*
 * Answers a question about what documents say by letting a language model read retrieved passages
 * and holding its answer to them. evidenz collects text chunks from the search within a character
 * budget. inhalt_antwort marks outdated amounts in them, adds each document's verified values and
 * asks the model for an answer with quotes. The quotes are then looked up in the same passages and
 * values, and the answer's own text is checked against the accepted quotes. When the call or a
 * check fails, stellenliste shows the passages instead, so the reader still gets something to look
 * at.
 */
#include "fendrel/questions/inhalt.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/questions/qa_sql.hpp"
#include "fendrel/rag/index.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/betragstext.hpp"

namespace fendrel::fragen {

using util::Json;

// ------------------------------------------------------------------ the record

Json InhaltAntwort::to_json() const {
  // Writes the same keys that from_json reads; each quote becomes a small object holding its
  // document id and text.
  Json zitate = Json::array();
  for (const auto& z : belege) zitate.push_back(Json{{"beleg", z.beleg}, {"zitat", z.zitat}});
  return Json{{"gefunden", gefunden}, {"antwort", antwort}, {"belege", zitate}};
}

// Strict about one field only: without a boolean "gefunden" it throws, because nothing else tells
// an answer from a refusal. A missing or wrongly typed "antwort" or "belege" leaves the default,
// and malformed quotes are skipped one by one.
InhaltAntwort InhaltAntwort::from_json(const Json& j) {
  if (!j.is_object() || !j.contains("gefunden") || !j["gefunden"].is_boolean())
    throw std::invalid_argument("gefunden: boolean expected");
  InhaltAntwort a;
  a.gefunden = j["gefunden"].get<bool>();
  if (j.contains("antwort") && j["antwort"].is_string()) a.antwort = j["antwort"].get<std::string>();
  if (j.contains("belege") && j["belege"].is_array()) {
    for (const auto& z : j["belege"]) {
      if (!z.is_object() || !z.contains("zitat") || !z["zitat"].is_string()) continue;
      Zitat neu;
      // A quote without an integer id is kept, since inhalt_antwort can still find the document by
      // the quote's text.
      if (z.contains("beleg") && z["beleg"].is_number_integer()) neu.beleg = z["beleg"].get<std::int64_t>();
      neu.zitat = z["zitat"].get<std::string>();
      a.belege.push_back(std::move(neu));
    }
  }
  return a;
}

Json InhaltAntwort::json_schema() {
  return Json::parse(R"({
  "type": "object",
  "properties": {
    "gefunden": {"type": "boolean"},
    "antwort": {"type": "string"},
    "belege": {"type": "array", "items": {"type": "object",
      "properties": {"beleg": {"type": "integer"}, "zitat": {"type": "string"}},
      "required": ["beleg", "zitat"]}}
  },
  "required": ["gefunden", "antwort", "belege"]
})");
}

namespace {

// The checks in inhalt_antwort rely on what is asked for here: quotes must be verbatim to be found
// again, and the amounts and dates rule matches the block that verbatim_check receives. The
// heading "Geprüfte Angaben" is also written into the user message, so both must change together.
const std::string INHALT_SYSTEM =
    "You answer a question about the content of the user's documents using only the evidence below. Each evidence "
    "block starts with the document id and file name in brackets. The verified values (\"Geprüfte Angaben\") may have "
    "been corrected by hand; where they contradict the raw text, they win.\n"
    "Return JSON with these fields:\n"
    "- gefunden: true only if the evidence states the answer.\n"
    "- antwort: one or two German sentences. Name no amount and no date that is not in your quotes or in the verified "
    "values.\n"
    "- belege: for every statement, the document id (beleg) and a verbatim quote (zitat) of 10 to 300 characters "
    "copied exactly from the evidence.\n"
    "If the evidence lacks the answer: gefunden false, belege empty, and antwort says what is missing. Never claim "
    "that a document lacks something: you saw only excerpts.";

// Brings text into the form used for comparison: runs of whitespace become one space, the ends are
// stripped and case is folded. A line break inside a passage therefore does not stop a quote from
// matching.
std::string normal(std::string_view text) {
  static const util::Regex ws(R"(\s+)");
  return util::casefold(util::strip(ws.sub(" ", text)));
}

std::string verbinden(const std::vector<std::string>& teile, std::string_view mit) {
  std::string out;
  for (std::size_t i = 0; i < teile.size(); ++i) {
    if (i) out += mit;
    out += teile[i];
  }
  return out;
}

// Lower case per code point, so that positions in it are positions in the text.
std::u32string klein_gleich_lang(const std::u32string& text) {
  // Characters whose lower case needs more than one code point stay as they are. Otherwise every
  // later position would shift, and fenster would cut the original text in the wrong place.
  std::u32string out = text;
  for (auto& c : out) {
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
      continue;
    }
    auto l = util::to_u32(util::lower(util::from_u32(std::u32string(1, c))));
    if (l.size() == 1) c = l[0];
  }
  return out;
}

// Groups digits from the right: "1234567" becomes "1.234.567" and "123" stays as it is. Expects
// digits only, as a sign would be counted like a digit.
std::string tausender(std::string ganz) {
  std::string out;
  int n = 0;
  for (auto it = ganz.rbegin(); it != ganz.rend(); ++it) {
    // Testing n first keeps a point from being added behind the last digit.
    if (n && n % 3 == 0) out.insert(out.begin(), '.');
    out.insert(out.begin(), *it);
    ++n;
  }
  return out;
}

struct Korrektur {
  std::string feld;
  std::string datum;  // DD.MM.YYYY
};

// Lists the hand corrections of a document's extracted fields, oldest first by id. Only the first
// ten characters of the timestamp, the date part, are kept.
std::vector<Korrektur> korrekturen(db::Connection& conn, std::int64_t beleg) {
  std::vector<Korrektur> out;
  for (const auto& r : conn.query("SELECT field_name, corrected_at FROM corrections WHERE document_id = ? AND scope = "
                                  "'extraction' ORDER BY id",
                                  {beleg}))
    out.push_back({r["field_name"].as_text(), datumstext::punktdatum(r["corrected_at"].as_text().substr(0, 10))});
  return out;
}

// Names only the date, not the field, so corrections made on the same day give the same text. The
// closing hint in inhalt_antwort uses that to merge them.
std::string herkunft(const Korrektur& k) {
  return i18n::formatieren(i18n::gettext("von Hand korrigiert am %(datum)s"), {{"datum", k.datum}});
}

// Tells the reader how much text the answer rests on. The remark about full-text search appears
// only when no vectors were available.
std::string grenzen_text(const Suchbericht& b) {
  return i18n::formatieren(
      i18n::gettext("Durchsucht: %(abschnitte)s Textstellen aus %(belege)s Belegen, %(zeichen)s Zeichen%(vektor)s."),
      {{"abschnitte", b.abschnitte},
       {"belege", b.belege},
       {"zeichen", tausender(std::to_string(b.zeichen))},
       {"vektor", b.vektoren ? std::string() : i18n::gettext(", nur Volltextsuche (Suchvektoren fehlen)")}});
}

// Gives each document id once, in order of first appearance, so the ranking of the passages
// carries over to the documents.
std::vector<std::int64_t> belege_der_stellen(const std::vector<Textstelle>& stellen) {
  std::vector<std::int64_t> out;
  for (const auto& s : stellen)
    if (std::find(out.begin(), out.end(), s.beleg) == out.end()) out.push_back(s.beleg);
  return out;
}

// The passages themselves, when no checked answer comes about.
models::QaAnswer stellenliste(db::Connection& conn, const std::string& grund, const std::vector<Textstelle>& stellen,
                              const std::vector<std::string>& woerter, const std::optional<Json>& anfrage) {
  // The reason comes first, then the verified values of every document in the passages, then at
  // most five passages cut to windows of 400 characters around the search words.
  models::QaAnswer a;
  a.weg = "inhalt";
  a.anfrage = anfrage;
  a.text = grund + "\n\n";
  std::vector<std::string> bloecke;
  for (auto id : belege_der_stellen(stellen))
    if (auto b = gepruefte_angaben(conn, id); !b.empty()) bloecke.push_back(b);
  if (!bloecke.empty()) a.text += i18n::gettext("Geprüfte Angaben:") + "\n" + verbinden(bloecke, "\n\n") + "\n\n";
  a.text += i18n::gettext("Passende Textstellen:");
  static const util::Regex ws(R"(\s+)");
  std::set<std::int64_t> gesehen;
  for (std::size_t i = 0; i < stellen.size() && i < 5; ++i) {
    const auto& s = stellen[i];
    auto auszug = util::strip(ws.sub(" ", fenster(s.text, woerter, 400)));
    a.text += "\n- " + s.datei + " (#" + std::to_string(s.beleg) + "): „" + auszug + "“";
    // Several passages may come from one document, but it is listed as a source once.
    if (gesehen.insert(s.beleg).second) a.source_documents.emplace_back(s.beleg, s.datei);
  }
  return a;
}

}  // namespace

// Turns a question into distinct word stems. Tokens under four characters, plain numbers and stop
// words are dropped, as they would match in too many places. The stop word test is optional and is
// skipped when no function is set. The result can be empty, and fenster then falls back to the
// start of the text.
std::vector<std::string> inhalt_suchwoerter(std::string_view frage, const Wortarten& w) {
  std::vector<std::string> out;
  for (const auto& t : frage_tokens(util::casefold(frage))) {
    if (util::codepoint_length(t) < 4) continue;
    if (std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (w.stoppwort && w.stoppwort(t)) continue;
    auto s = suchstamm(t);
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

// Cuts the parts around the search words out of a text, up to budget code points in total.
// Positions are found in the lowered copy and applied to the original, which works because both
// have the same length. The separators between the pieces are not counted, so the result can be
// slightly longer than the budget.
std::string fenster(std::string_view text, const std::vector<std::string>& woerter, std::size_t budget,
                    std::size_t breite) {
  const std::u32string t = util::to_u32(text);
  const std::u32string klein = klein_gleich_lang(t);
  std::vector<std::pair<std::size_t, std::size_t>> bereiche;
  for (const auto& w : woerter) {
    const std::u32string wu = klein_gleich_lang(util::to_u32(w));
    if (wu.empty()) continue;
    for (auto pos = klein.find(wu); pos != std::u32string::npos; pos = klein.find(wu, pos + 1)) {
      // The guard keeps the unsigned subtraction from wrapping around when a hit lies near the
      // start.
      std::size_t von = pos > breite ? pos - breite : 0;
      std::size_t bis = std::min(t.size(), pos + wu.size() + breite);
      bereiche.emplace_back(von, bis);
    }
  }
  // With no hit, the beginning of the text stands in for a window.
  if (bereiche.empty()) return util::from_u32(t.substr(0, budget));
  std::sort(bereiche.begin(), bereiche.end());
  std::vector<std::pair<std::size_t, std::size_t>> vereint;
  for (const auto& b : bereiche) {
    // Needs the sorted order. Overlapping or touching windows are joined so no text appears twice:
    // 0 to 155 and 100 to 305 become 0 to 305.
    if (!vereint.empty() && b.first <= vereint.back().second)
      vereint.back().second = std::max(vereint.back().second, b.second);
    else
      vereint.push_back(b);
  }
  std::vector<std::string> stuecke;
  std::size_t rest = budget;
  for (const auto& [von, bis] : vereint) {
    if (rest == 0) break;
    // The last window is shortened to what is left: with a budget of 400, windows of 305 and 200
    // give 305 and 95 code points.
    std::size_t n = std::min(bis - von, rest);
    stuecke.push_back(util::from_u32(t.substr(von, n)));
    rest -= n;
  }
  return verbinden(stuecke, " … ");
}

// Builds the evidence in three steps: search, move the named party's documents to the front, then
// fill the budget in that order. Early chunks can use up the whole budget, so the order decides
// what the model gets to see.
std::pair<std::vector<Textstelle>, Suchbericht> evidenz(db::Connection& conn, llm::LLMClient& client,
                                                       std::string_view frage, const std::optional<std::string>& partei,
                                                       const Wortarten& w) {
  Suchbericht bericht;
  try {
    // A trial embedding decides whether vector search can be used. An error or an empty result is
    // no failure: the search gets a null client and the report records the lack.
    bericht.vektoren = !client.embed({"Probe"}).empty();
  } catch (const std::exception& e) {
    logging_setup::get_logger("fragen")->info("Suchvektoren nicht verfügbar: {}", e.what());
  }
  auto gefunden = rag::search(conn, bericht.vektoren ? &client : nullptr, std::string(frage), EVIDENZ_K);

  struct Stueck {
    std::int64_t id, beleg;
    std::string datei, text;
  };
  std::vector<Stueck> folge;
  for (auto& c : gefunden) folge.push_back({c.chunk_id, c.document_id, c.file_name, c.text});

  if (partei && !util::strip(*partei).empty()) {
    std::set<std::int64_t> eigene;
    for (const auto& r : conn.query("SELECT d.id FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id "
                                    "WHERE d.duplicate_of IS NULL AND (e.supplier LIKE ? OR e.customer LIKE ?)",
                                    {"%" + *partei + "%", "%" + *partei + "%"}))
      eigene.insert(r["id"].as_int());
    // If no document belongs to the party, the search order stays untouched.
    if (!eigene.empty()) {
      std::vector<Stueck> vorn, hinten;
      // The split keeps the search ranking within each group.
      for (auto& s : folge) (eigene.count(s.beleg) ? vorn : hinten).push_back(std::move(s));
      // The search found nothing from this party, although it has documents. All chunks of those
      // documents are loaded in reading order, ahead of the other hits, and the budget below
      // limits how many are used.
      if (vorn.empty()) {
        for (auto id : eigene)
          for (const auto& r : conn.query("SELECT c.id, c.text, d.file_name FROM chunks c JOIN documents d ON d.id = "
                                          "c.document_id WHERE c.document_id = ? ORDER BY c.seq",
                                          {id}))
            vorn.push_back({r["id"].as_int(), id, r["file_name"].as_text(), r["text"].as_text()});
      }
      folge = std::move(vorn);
      for (auto& s : hinten) folge.push_back(std::move(s));
    }
  }

  const auto woerter = inhalt_suchwoerter(frage, w);
  std::vector<Textstelle> stellen;
  std::set<std::int64_t> gesehen;
  std::size_t rest = EVIDENZ_BUDGET;
  for (const auto& s : folge) {
    if (rest == 0) break;
    // A chunk may already have been added as the continuation of an earlier one.
    if (!gesehen.insert(s.id).second) continue;
    // A chunk that fits is taken whole; a longer one is reduced to the windows around the search
    // words.
    std::string text = util::codepoint_length(s.text) > rest ? fenster(s.text, woerter, rest) : s.text;
    // The min is needed because fenster may exceed its budget by the separators, and the unsigned
    // remainder must not drop below zero.
    rest -= std::min(rest, util::codepoint_length(text));
    stellen.push_back({s.beleg, s.datei, text});
    if (rest == 0) continue;
    // A search word near the end: the passage may go on in the next chunk.
    const auto laenge = util::codepoint_length(s.text);
    // Looks at the last 300 code points of the full chunk, not of the shortened text, and
    // normalises them because the search words are case-folded.
    const auto ende = normal(util::substr_cp(s.text, laenge > 300 ? laenge - 300 : 0));
    if (std::none_of(woerter.begin(), woerter.end(), [&](const std::string& wort) {
          return ende.find(wort) != std::string::npos;
        }))
      continue;
    auto weiter = conn.query_one(
        "SELECT n.id, n.text FROM chunks c JOIN chunks n ON n.document_id = c.document_id AND n.seq = c.seq + 1 "
        "WHERE c.id = ?",
        {s.id});
    // Recording the neighbour's id here keeps it from being added again when it turns up as a hit
    // of its own.
    if (!weiter || !gesehen.insert((*weiter)["id"].as_int()).second) continue;
    // Cut to the remaining budget, so the subtraction below cannot go under zero.
    auto naechster = util::substr_cp((*weiter)["text"].as_text(), 0, rest);
    rest -= util::codepoint_length(naechster);
    stellen.push_back({s.beleg, s.datei, naechster});
  }
  bericht.abschnitte = stellen.size();
  bericht.belege = belege_der_stellen(stellen).size();
  // Counted before inhalt_antwort inserts its markers, so the reported figure covers document text
  // only.
  for (const auto& s : stellen) bericht.zeichen += util::codepoint_length(s.text);
  return {stellen, bericht};
}

// Lists a document's extracted fields as labelled lines under its name and id. The result is empty
// when the document has no extraction, and callers leave such blocks out. The text serves as part
// of the prompt, as a place to find quotes and as support for the answer's figures.
std::string gepruefte_angaben(db::Connection& conn, std::int64_t beleg) {
  auto r = conn.query_one(
      "SELECT d.file_name, e.* FROM documents d JOIN extractions e ON e.document_id = d.id WHERE d.id = ?", {beleg});
  if (!r) return {};
  const auto korr = korrekturen(conn, beleg);
  auto korrigiert = [&](const std::string& feld) -> std::optional<Korrektur> {
    for (const auto& k : korr)
      if (k.feld == feld) return k;
    return std::nullopt;
  };
  const auto& z = *r;
  std::string out = "[" + z["file_name"].as_text() + " (#" + std::to_string(beleg) + ")]";
  auto zeile = [&](std::string_view label, const std::string& wert) {
    // Empty values produce no line, so a missing field is not presented as a verified fact.
    if (!wert.empty()) out += "\n- " + std::string(label) + ": " + wert;
  };
  zeile("Belegart", z["document_type"].as_text());
  zeile("Datum", datumstext::punktdatum(z["document_date"].as_text()));
  zeile("Fällig", datumstext::punktdatum(z["payment_due_date"].as_text()));
  zeile("Bezahlt am", datumstext::punktdatum(z["payment_date"].as_text()));
  const std::vector<std::pair<const char*, const char*>> felder = {
      {"invoice_number", "Rechnungsnummer"}, {"supplier", "Lieferant"},   {"customer", "Kunde"},
      {"description", "Beschreibung"},      {"vat_rate", "USt-Satz"},     {"iban", "IBAN"},
      {"tax_number", "Steuernummer"},       {"company_registration_number", "Registriernummer"},
      {"country", "Land"},                  {"zahlungsart", "Zahlungsart"}};
  for (const auto& [feld, label] : felder)
    if (z.has(feld)) zeile(label, z[feld].as_text());
  auto waehrung = z["currency"].as_text();
  if (waehrung.empty()) waehrung = "EUR";
  for (const auto& [feld, label] : std::vector<std::pair<const char*, const char*>>{
           {"net_amount", "Netto"}, {"vat_amount", "USt"}, {"gross_amount", "Brutto"}}) {
    const auto& wert = z[std::string(feld) + "_cents"];
    // Null means no amount is known; a stored zero still gets its line.
    if (wert.is_null()) continue;
    std::string text = betragstext::fmt_cents(wert.as_int(), waehrung);
    if (auto k = korrigiert(feld)) text += " (" + herkunft(*k) + ")";
    zeile(label, text);
  }
  return out;
}

// Gives the ways in which a replaced amount may be written in the raw text. A previous value of
// "1234.5" yields "1.234,50", "1234,50" and "1234.50". Below one thousand the first two are
// identical, and the duplicate is dropped.
std::vector<std::string> ueberholte_schreibweisen(db::Connection& conn, std::int64_t beleg) {
  std::vector<std::string> out;
  auto dazu = [&](const std::string& s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  for (const auto& r : conn.query("SELECT previous_value FROM corrections WHERE document_id = ? AND scope = "
                                  "'extraction' AND field_name IN ('net_amount', 'vat_amount', 'gross_amount') "
                                  "AND previous_value IS NOT NULL ORDER BY id",
                                  {beleg})) {
    std::string text = util::strip(r["previous_value"].as_text());
    std::replace(text.begin(), text.end(), ',', '.');
    std::int64_t cents;
    try {
      // The sign is dropped because the result is searched as plain digits, which also match
      // behind a minus sign.
      cents = util::Decimal::from_string(text).abs().to_cents();
    } catch (const std::exception&) {
      // A previous value that does not parse as a number is skipped and the others still count.
      continue;
    }
    const std::string ganz = std::to_string(cents / 100);
    std::string nach = std::to_string(cents % 100);
    // Restores the leading zero of the cents: 1205 cents give 12 and 5, which must read "12,05".
    if (nach.size() < 2) nach.insert(nach.begin(), '0');
    dazu(tausender(ganz) + "," + nach);
    dazu(ganz + "," + nach);
    dazu(ganz + "." + nach);
  }
  return out;
}

// Runs the whole path from question to checked answer. The model's text reaches the reader only if
// at least one quote is found in the evidence, no outdated amount of a cited document appears in
// it, and verbatim_check accepts it. Otherwise the reader gets a fixed message or the list of
// passages.
models::QaAnswer inhalt_antwort(db::Connection& conn, llm::LLMClient& client, std::string_view frage,
                                const std::optional<std::string>& partei, const std::optional<Json>& anfrage,
                                const Wortarten& w) {
  auto [stellen, bericht] = evidenz(conn, client, frage, partei, w);
  const auto woerter = inhalt_suchwoerter(frage, w);
  models::QaAnswer a;
  a.weg = "inhalt";
  a.anfrage = anfrage;
  // Without evidence the model is not asked at all.
  if (stellen.empty()) {
    a.text = i18n::gettext("Dazu wurden keine passenden Textstellen in den Belegen gefunden.");
    return a;
  }

  // Old spellings of hand-corrected amounts are marked, so neither the model
  // nor the person takes them for the figure that counts.
  std::map<std::int64_t, std::vector<std::string>> ueberholt;
  // Kept for later: the same spellings are looked for in the model's answer once the cited
  // documents are known.
  for (auto id : belege_der_stellen(stellen)) ueberholt[id] = ueberholte_schreibweisen(conn, id);
  for (auto& s : stellen)
    for (const auto& alt : ueberholt[s.beleg]) {
      const std::string ersatz =
          "[überholt: " + alt + ", von Hand korrigiert]";  // stays German: the quote check looks for it
      // The marker contains the old amount itself, so the search must resume behind it or the loop
      // would never end.
      for (auto pos = s.text.find(alt); pos != std::string::npos; pos = s.text.find(alt, pos + ersatz.size()))
        s.text.replace(pos, alt.size(), ersatz);
    }

  std::map<std::int64_t, std::string> bloecke;
  std::vector<std::string> bloecke_folge;
  for (auto id : belege_der_stellen(stellen)) {
    // Blocks are kept by document id because the quote search and the final check use them again.
    bloecke[id] = gepruefte_angaben(conn, id);
    if (!bloecke[id].empty()) bloecke_folge.push_back(bloecke[id]);
  }
  std::string eingabe;
  if (!bloecke_folge.empty()) eingabe += "Geprüfte Angaben:\n\n" + verbinden(bloecke_folge, "\n\n") + "\n\n";
  eingabe += "Evidence:\n\n";
  std::vector<std::string> teile;
  for (const auto& s : stellen) teile.push_back("[#" + std::to_string(s.beleg) + " " + s.datei + "]\n" + s.text);
  eingabe += verbinden(teile, "\n\n");
  const std::string user = "Frage: " + std::string(frage) + "\n\n" + eingabe;
  const std::string umfang = grenzen_text(bericht);

  InhaltAntwort antwort;
  try {
    // Any exception from this call ends in the list of passages, with the error text as its
    // reason.
    antwort = llm::antwort_als<InhaltAntwort>(client, INHALT_SYSTEM, user, "InhaltAntwort");
  } catch (const std::exception& e) {
    return stellenliste(conn, llm::fehlertext(e) + " " + umfang, stellen, woerter, anfrage);
  }
  // The model's own wording is not used here. The fixed sentence says that only the searched
  // passages lack the answer, as other parts of the documents were not read.
  if (!antwort.gefunden) {
    a.text = i18n::gettext("In den durchsuchten Textstellen steht dazu nichts. Das heißt nicht, dass es in den Belegen "
                           "fehlt.") +
             " " + umfang;
    return a;
  }

  // Each quote must stand in its own document's passages or verified values,
  // or else in another document's, which is then credited with it.
  std::map<std::int64_t, std::string> durchsuchbar;
  // The line break keeps a quote from matching across two passages: normalised quotes contain no
  // line break, so such a match is impossible. The passages already carry the markers for outdated
  // amounts.
  for (const auto& s : stellen) durchsuchbar[s.beleg] += normal(s.text) + "\n";
  for (auto& [id, text] : durchsuchbar) text += normal(bloecke[id]);
  std::vector<std::int64_t> reihenfolge = belege_der_stellen(stellen);
  struct Angenommen {
    std::int64_t beleg;
    std::string zitat;
  };
  std::vector<Angenommen> angenommen;
  for (const auto& z : antwort.belege) {
    static const util::Regex ws(R"(\s+)");
    std::string anzeige = util::strip(ws.sub(" ", z.zitat));
    // Peels quotation marks and spaces from both ends until a full pass removes nothing, because
    // taking one off can expose another. They are compared as strings since some of them take
    // several bytes in UTF-8.
    for (bool weiter = true; weiter;) {
      weiter = false;
      for (std::string_view m : {"„", "“", "«", "»", "\"", "'", " "}) {
        if (anzeige.size() >= m.size() && anzeige.compare(0, m.size(), m) == 0) {
          anzeige.erase(0, m.size());
          weiter = true;
        }
        if (anzeige.size() >= m.size() && anzeige.compare(anzeige.size() - m.size(), m.size(), m) == 0) {
          anzeige.erase(anzeige.size() - m.size());
          weiter = true;
        }
      }
    }
    // Folded for the search only; the quote shown to the reader keeps its case.
    const std::string q = util::casefold(anzeige);
    // Very short quotes would match almost anywhere and prove nothing. A quote that includes the
    // opening of a marker rests on an amount that no longer counts.
    if (util::codepoint_length(q) < 6 || q.find("[überholt") != std::string::npos) continue;
    std::vector<std::int64_t> kandidaten;
    // An id that is not among the passages is not looked up. The quote can still be credited to a
    // document that does contain it.
    if (durchsuchbar.count(z.beleg)) kandidaten.push_back(z.beleg);
    for (auto id : reihenfolge)
      if (id != z.beleg) kandidaten.push_back(id);
    for (auto id : kandidaten)
      if (durchsuchbar[id].find(q) != std::string::npos) {
        angenommen.push_back({id, anzeige});
        break;
      }
  }
  if (partei && !angenommen.empty()) {
    std::set<std::int64_t> eigene;
    for (const auto& r : conn.query("SELECT d.id FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id "
                                    "WHERE d.duplicate_of IS NULL AND (e.supplier LIKE ? OR e.customer LIKE ?)",
                                    {"%" + *partei + "%", "%" + *partei + "%"}))
      eigene.insert(r["id"].as_int());
    // Quotes from other documents are dropped only if at least one comes from the party's own.
    // Otherwise they all stay, rather than leaving the answer without support.
    if (std::any_of(angenommen.begin(), angenommen.end(), [&](const Angenommen& x) { return eigene.count(x.beleg); }))
      std::erase_if(angenommen, [&](const Angenommen& x) { return !eigene.count(x.beleg); });
  }

  const std::string nicht_belegt = i18n::gettext("Die Antwort des Modells ließ sich nicht wörtlich belegen.") + " " + umfang;
  if (angenommen.empty()) return stellenliste(conn, nicht_belegt, stellen, woerter, anfrage);
  const std::string antwort_normal = normal(antwort.antwort);
  // Holds the accepted quotes and the verified values of the cited documents. Values of documents
  // that were only searched are left out, so they cannot support a figure in the answer.
  std::string pruefblock;
  std::set<std::int64_t> zitierte;
  for (const auto& x : angenommen) {
    pruefblock += x.zitat + "\n";
    zitierte.insert(x.beleg);
  }
  for (auto id : zitierte) {
    pruefblock += bloecke[id] + "\n";
    // A quote may have lifted the bare number from inside a marker, without the opening that is
    // filtered above. The answer is therefore searched for each old spelling, and one hit discards
    // it.
    for (const auto& alt : ueberholt[id])
      if (antwort_normal.find(alt) != std::string::npos)
        return stellenliste(conn, nicht_belegt, stellen, woerter, anfrage);
  }
  // The last gate: the quotes may be genuine while the sentence around them is not, so the
  // answer's own text is checked too.
  if (!verbatim_check(antwort.antwort, pruefblock)) return stellenliste(conn, nicht_belegt, stellen, woerter, anfrage);

  a.text = util::strip(antwort.antwort) + "\n";
  std::map<std::int64_t, std::string> datei;
  for (const auto& s : stellen) datei.emplace(s.beleg, s.datei);
  std::set<std::int64_t> gesehen;
  for (const auto& x : angenommen) {
    a.text += "\n- „" + x.zitat + "“ (" + datei[x.beleg] + " #" + std::to_string(x.beleg) + ")";
    if (gesehen.insert(x.beleg).second) a.source_documents.emplace_back(x.beleg, datei[x.beleg]);
  }
  std::vector<std::string> hinweise;
  for (auto id : zitierte)
    for (const auto& k : korrekturen(conn, id)) {
      auto h = herkunft(k);
      if (std::find(hinweise.begin(), hinweise.end(), h) == hinweise.end()) hinweise.push_back(h);
    }
  if (!hinweise.empty())
    a.text += "\n" + i18n::formatieren(i18n::gettext("Hinweis: %(felder)s."), {{"felder", verbinden(hinweise, "; ")}});
  a.text += "\n" + umfang;
  return a;
}

}  // namespace fendrel::fragen
