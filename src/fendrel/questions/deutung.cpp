#include "fendrel/questions/deutung.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

#include "fendrel/llm/client.hpp"
#include "fendrel/questions/belegsuche.hpp"
#include "fendrel/util/difflib.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::fragen {

using util::Json;

const std::string DEUTUNG_SYSTEM = R"P(You read one question about the user's bookkeeping documents into one JSON
object of the schema. The question may be German, English or Polish. The
application computes every number itself from its database: you never
compute, never answer the question and never invent anything. Every field is
required: give a value or null.

- thema: "rechnungen" (invoices issued or received, amounts invoiced, revenue),
  "zahlungen" (money actually paid or received), "positionen" (line items on
  receipts), "inhalt" (what a document says), "belege" (anything else about
  documents).
- operation: the kind of answer wanted: summe, anzahl, liste, letzte, erste,
  groesste, kleinste, durchschnitt, offen, ust, wann, wo.
- gegenpartei: the business partner exactly as written in the question; never
  the user's own company; a known partner's name when it is clearly meant but
  misspelled; else null.
- rolle: "kunde" (the user invoiced them, they pay the user) or "lieferant"
  (they invoiced the user, the user pays them), or null.
- zahlungsrichtung: "eingang" (money to the user) or "ausgang" (money from the
  user), or null.
- von, bis: the period as ISO dates (YYYY-MM-DD), both ends inclusive, or
  null. Relative periods count from the given today; "seit X" gives von X and
  bis today; a month runs from its first to its last day. An impossible date or
  a start after the end: both null and a description in unklar.
- woerter: item or product words that must appear on the document, copied
  from the question; no partners, dates or filler words.
- phrase: an exact word sequence the user quoted or called exact, or null.
- nur_offene: true only when the user asks for unpaid or open items, else null.
- gruppierung: "monat", "jahr" or "lieferant" when the user asks for a
  grouping, else null.
- unklar: one short German sentence naming what is ambiguous, or null.)P";

namespace {

const std::vector<std::string> THEMEN = {"rechnungen", "zahlungen", "positionen", "inhalt", "belege"};
const std::vector<std::string> OPERATIONEN = {"summe",   "anzahl",   "liste",        "letzte", "erste", "groesste",
                                              "kleinste", "durchschnitt", "offen", "ust",    "wann",  "wo"};

bool in(const std::vector<std::string>& liste, const std::string& w) {
  return std::find(liste.begin(), liste.end(), w) != liste.end();
}

std::optional<std::string> text_oder_null(const Json& j, const char* feld,
                                          const std::vector<std::string>* erlaubt = nullptr) {
  if (!j.contains(feld) || j[feld].is_null()) return std::nullopt;
  if (!j[feld].is_string()) throw std::invalid_argument(std::string(feld) + ": text or null expected");
  auto w = j[feld].get<std::string>();
  if (erlaubt && !in(*erlaubt, w)) throw std::invalid_argument(std::string(feld) + ": unknown value " + w);
  return w;
}

Json oder_null(const std::optional<std::string>& w) { return w ? Json(*w) : Json(nullptr); }

}  // namespace

Json Deutung::to_json() const {
  return Json{{"thema", thema},
              {"operation", operation},
              {"gegenpartei", oder_null(gegenpartei)},
              {"rolle", oder_null(rolle)},
              {"zahlungsrichtung", oder_null(zahlungsrichtung)},
              {"von", oder_null(von)},
              {"bis", oder_null(bis)},
              {"woerter", woerter},
              {"phrase", oder_null(phrase)},
              {"nur_offene", nur_offene ? Json(*nur_offene) : Json(nullptr)},
              {"gruppierung", oder_null(gruppierung)},
              {"unklar", oder_null(unklar)}};
}

Deutung Deutung::from_json(const Json& j) {
  if (!j.is_object()) throw std::invalid_argument("object expected");
  static const std::vector<std::string> rollen = {"kunde", "lieferant"};
  static const std::vector<std::string> richtungen = {"eingang", "ausgang"};
  static const std::vector<std::string> gruppen = {"monat", "jahr", "lieferant"};
  Deutung d;
  auto thema = text_oder_null(j, "thema", &THEMEN);
  auto op = text_oder_null(j, "operation", &OPERATIONEN);
  if (!thema || !op) throw std::invalid_argument("thema and operation are required");
  d.thema = *thema;
  d.operation = *op;
  d.gegenpartei = text_oder_null(j, "gegenpartei");
  d.rolle = text_oder_null(j, "rolle", &rollen);
  d.zahlungsrichtung = text_oder_null(j, "zahlungsrichtung", &richtungen);
  d.von = text_oder_null(j, "von");
  d.bis = text_oder_null(j, "bis");
  if (j.contains("woerter") && !j["woerter"].is_null()) {
    if (!j["woerter"].is_array()) throw std::invalid_argument("woerter: list expected");
    for (const auto& w : j["woerter"]) {
      if (!w.is_string()) throw std::invalid_argument("woerter: texts expected");
      d.woerter.push_back(w.get<std::string>());
    }
  }
  d.phrase = text_oder_null(j, "phrase");
  if (j.contains("nur_offene") && !j["nur_offene"].is_null()) {
    if (!j["nur_offene"].is_boolean()) throw std::invalid_argument("nur_offene: boolean or null expected");
    d.nur_offene = j["nur_offene"].get<bool>();
  }
  d.gruppierung = text_oder_null(j, "gruppierung", &gruppen);
  d.unklar = text_oder_null(j, "unklar");
  return d;
}

Json Deutung::json_schema() {
  auto wahl = [](const std::vector<std::string>& werte, bool null) {
    Json e = Json::array();
    for (const auto& w : werte) e.push_back(w);
    if (null) e.push_back(nullptr);
    return null ? Json{{"type", Json::array({"string", "null"})}, {"enum", e}} : Json{{"type", "string"}, {"enum", e}};
  };
  Json text_null = {{"type", Json::array({"string", "null"})}};
  Json props = Json::object();
  props["thema"] = wahl(THEMEN, false);
  props["operation"] = wahl(OPERATIONEN, false);
  props["gegenpartei"] = text_null;
  props["rolle"] = wahl({"kunde", "lieferant"}, true);
  props["zahlungsrichtung"] = wahl({"eingang", "ausgang"}, true);
  props["von"] = text_null;
  props["bis"] = text_null;
  props["woerter"] = Json{{"type", "array"}, {"items", Json{{"type", "string"}}}};
  props["phrase"] = text_null;
  props["nur_offene"] = Json{{"type", Json::array({"boolean", "null"})}};
  props["gruppierung"] = wahl({"monat", "jahr", "lieferant"}, true);
  props["unklar"] = text_null;
  Json required = Json::array();
  for (auto it = props.begin(); it != props.end(); ++it) required.push_back(it.key());
  return Json{{"type", "object"}, {"properties", props}, {"required", required}};
}

std::vector<std::string> fragewoerter(std::string_view frage) {
  std::vector<std::string> out;
  for (auto& t : frage_tokens(util::casefold(frage)))
    if (util::codepoint_length(t) >= 3 && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

std::vector<std::string> naechste_namen(std::string_view frage, const std::vector<std::string>& namen,
                                        const std::function<std::string(std::string_view)>& kern) {
  const auto woerter = fragewoerter(frage);
  auto kopf = [](const std::string& w) { return util::substr_cp(w, 0, 4); };
  std::vector<std::pair<int, std::string>> bewertet;
  for (const auto& name : namen) {
    int paare = 0;
    for (const auto& teil : util::split_whitespace(kern(name)))
      for (const auto& w : woerter)
        if (teil.rfind(kopf(w), 0) == 0 || w.rfind(kopf(teil), 0) == 0) ++paare;
    bewertet.emplace_back(-paare, name);
  }
  std::sort(bewertet.begin(), bewertet.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < bewertet.size() && i < 40; ++i) out.push_back(bewertet[i].second);
  return out;
}

std::string kontext(std::string_view frage, std::string_view heute_iso, const std::vector<std::string>& eigene,
                    const std::vector<std::string>& naechste) {
  auto liste = [](const std::vector<std::string>& v, std::string_view mit, std::string_view leer) {
    if (v.empty()) return std::string(leer);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? std::string(mit) : std::string()) + v[i];
    return out;
  };
  return "Today: " + std::string(heute_iso) + " (Europe/Berlin)\n" +
         "Own company (never the gegenpartei): " + liste(eigene, ", ", "unknown") + "\n" +
         "Known business partners: " + liste(naechste, "; ", "none") + "\n" + "Question: " + std::string(frage);
}

std::optional<Deutung> frage_an_modell(llm::LLMClient& client, std::string_view frage, std::string_view heute_iso,
                                       const std::vector<std::string>& eigene, const std::vector<std::string>& naechste,
                                       Protokoll& protokoll) {
  ++protokoll.aufrufe;
  const auto start = std::chrono::steady_clock::now();
  auto vergangen = [&] {
    protokoll.sekunden += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const std::string user = kontext(frage, heute_iso, eigene, naechste);
  try {
    auto spec = llm::record_spec<Deutung>("Deutung");
    Json roh = dynamic_cast<llm::OllamaClient*>(&client)
                   ? static_cast<llm::OllamaClient&>(client).complete_strict(DEUTUNG_SYSTEM, user, spec)
                   : client.complete_structured(DEUTUNG_SYSTEM, user, spec);
    auto d = Deutung::from_json(roh);
    vergangen();
    protokoll.roh = roh;
    return d;
  } catch (const llm::LlmError& e) {
    protokoll.fehler = llm::art_name(e.art());
    protokoll.fehlertext = llm::fehlertext(e);
  } catch (const std::invalid_argument&) {
    protokoll.fehler = llm::art_name(llm::Art::ungueltig);
    protokoll.fehlertext = llm::fehlertext(llm::Art::ungueltig);
  } catch (const std::exception& e) {
    protokoll.fehler = llm::art_name(llm::Art::unbekannt);
    protokoll.fehlertext = llm::fehlertext(e);
  }
  vergangen();
  return std::nullopt;
}

bool belegt(std::string_view name_kern, std::string_view text) {
  std::vector<std::u32string> woerter;
  for (const auto& t : frage_tokens(util::casefold(text)))
    if (util::codepoint_length(t) >= 4) woerter.push_back(util::to_u32(t));
  for (const auto& teil_text : util::split_whitespace(name_kern)) {
    const auto teil = util::to_u32(teil_text);
    if (teil.size() < 4) continue;
    const auto kopf = teil.substr(0, 4);
    for (const auto& w : woerter)
      if (w.compare(0, 4, kopf) == 0 && util::sequence_ratio(std::u32string_view(w), std::u32string_view(teil)) >= 0.8)
        return true;
  }
  return false;
}

bool zeithinweis(std::string_view frage) {
  static const util::Regex re(
      R"((?:\b\d{1,2}\.\d{1,2}\.)|(?:\b\d{4}-\d{2}\b)|(?:\b20\d{2}\b)|(?:\b\d{1,2}\.\s*[^\W\d_]+)|)"
      R"((?:\b(?:heute|gestern|morgen|seit|bis|ab|vom|zwischen|today|month|year|week|since|januar|februar|märz|)"
      R"(april|mai|juni|juli|august|september|oktober|november|dezember|frühling|sommer|herbst|winter)\b)|)"
      R"((?:\b(?:monat|jahr|quartal|woche)\w*))",
      util::re_icase);
  return re.search(frage).has_value();
}

}  // namespace fendrel::fragen
