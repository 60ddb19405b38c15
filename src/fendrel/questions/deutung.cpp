/*
 * Has a language model read a question into a fixed set of fields and turns that reading into an
 * Anfrage. frage_an_modell sends the prompt and the text from kontext and returns a Deutung, or
 * nothing with the error kept in the Protokoll. zu_anfrage then keeps a period, partner, word or
 * grouping only when the question itself bears it out. abweichungen lists where two Anfrage values
 * contradict each other, zusammenfuehren fills the gaps of the first from the second, and
 * kanonisch words an Anfrage as a question.
 */
#include "fendrel/questions/deutung.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/questions/belegsuche.hpp"
#include "fendrel/questions/fragen.hpp"
#include "fendrel/questions/parteien.hpp"
#include "fendrel/util/difflib.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::fragen {

using util::Json;

// The field names and values listed here must match THEMEN, OPERATIONEN, json_schema and
// from_json. A value offered only here would be refused by from_json as unknown, and the whole
// reading would be lost with it.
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

// A missing field and a null both give nullopt; another type or a value outside the given list
// throws. The comparison is exact, so "Summe" fails where "summe" passes. Without a list, an empty
// text counts as a value.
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

// Stricter on values than on presence: only thema and operation must be there, the rest may be
// missing or null, and unknown keys are ignored. A wrong type throws std::invalid_argument for the
// whole object, so a half-filled Deutung never gets out.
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
    // In JSON Schema an enum limits the values whatever the type says, so null has to stand in
    // both or the model could not answer null.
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
  // Taken from props, so a new field becomes required without a second list to keep in step. A
  // field without a value is given as null, not left out.
  for (auto it = props.begin(); it != props.end(); ++it) required.push_back(it.key());
  return Json{{"type", "object"}, {"properties", props}, {"required", required}};
}

std::vector<std::string> fragewoerter(std::string_view frage) {
  std::vector<std::string> out;
  for (auto& t : frage_tokens(util::casefold(frage)))
    if (util::codepoint_length(t) >= 3 && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

// Ranks the known names by how many pairs of name word and question word share their beginning:
// one must start with the first four characters of the other. "mustre" and "muster" both start
// with "must" and count, so a misspelling further back still brings the name forward.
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
    // Negated so that the ascending sort puts the most pairs first; equal counts follow in string
    // order. Names without a pair are kept and come last, as far as the cap of 40 leaves room.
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

// A failure of the model call sets fehler and fehlertext and returns nullopt, while roh is filled
// only on success. The call is counted before it is made, so failed attempts count too, and their
// time is added as well.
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
    Json roh;
    auto d = llm::antwort_als<Deutung>(client, DEUTUNG_SYSTEM, user, "Deutung", &roh);
    vergangen();
    protokoll.roh = std::move(roh);
    return d;
  } catch (const llm::LlmError& e) {
    protokoll.fehler = llm::art_name(e.art());
    protokoll.fehlertext = llm::fehlertext(e);
  } catch (const std::invalid_argument&) {
    // from_json reports a wrong shape or value with this exception type. The handler must stand
    // before the one for std::exception, its base class, or such an answer would be recorded as
    // unbekannt.
    protokoll.fehler = llm::art_name(llm::Art::ungueltig);
    protokoll.fehlertext = llm::fehlertext(llm::Art::ungueltig);
  } catch (const std::exception& e) {
    protokoll.fehler = llm::art_name(llm::Art::unbekannt);
    protokoll.fehlertext = llm::fehlertext(e);
  }
  vergangen();
  return std::nullopt;
}

// True when one part of the name stands in the text, allowing small misspellings. Both words need
// at least four characters, the same first four, and a similarity of at least 0.8. One part is
// enough: "muster" in the question attests "muster handel".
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

// Finds a hint of time, not a date: "3.4.", "2025-03", a year from 2000 to 2099, a number with
// point and word such as "3. Mahnung", or a time word. When this is false, zu_anfrage drops the
// model's period, so an invented one cannot narrow the answer.
bool zeithinweis(std::string_view frage) {
  static const util::Regex re(
      R"((?:\b\d{1,2}\.\d{1,2}\.)|(?:\b\d{4}-\d{2}\b)|(?:\b20\d{2}\b)|(?:\b\d{1,2}\.\s*[^\W\d_]+)|)"
      R"((?:\b(?:heute|gestern|morgen|seit|bis|ab|vom|zwischen|today|month|year|week|since|januar|februar|märz|)"
      R"(april|mai|juni|juli|august|september|oktober|november|dezember|frühling|sommer|herbst|winter)\b)|)"
      R"((?:\b(?:monat|jahr|quartal|woche)\w*))",
      util::re_icase);
  return re.search(frage).has_value();
}

namespace {

const std::vector<std::string> NUR_EINGANG = {"INCOMING_INVOICE"};
const std::vector<std::string> NUR_AUSGANG = {"OUTGOING_INVOICE"};

// Only the first ten characters are read, so "2025-03-01T00:00:00" gives the first of March. The
// flag is set but never cleared here, so one flag can serve both ends of a period; a missing text
// leaves it alone.
std::optional<Datum> datum_lesen(const std::optional<std::string>& w, bool& ungueltig) {
  if (!w) return std::nullopt;
  auto t = util::strip(util::substr_cp(*w, 0, 10));
  auto d = models::parse_iso_date(t);
  if (!d) ungueltig = true;
  return d;
}

std::string datum_unmoeglich() {
  return i18n::gettext("Das Modell hat ein Datum gelesen, das es nicht gibt. Welchen Zeitraum meinen Sie?");
}
std::string beginn_nach_ende() { return i18n::gettext("Der Beginn liegt nach dem Ende. Welchen Zeitraum meinen Sie?"); }

void typen_setzen(Anfrage& a, const std::vector<std::string>& t, std::string_view name) {
  a.typen = t;
  a.typen_name = std::string(name);
}

bool ganzes_wort(const std::string& text, std::string_view wort) {
  for (const auto& t : frage_tokens(text))
    if (t == wort) return true;
  return false;
}

std::set<std::string> kerne(const Anfrage& a) {
  std::set<std::string> out;
  for (const auto& n : a.partei_namen) out.insert(kern(n));
  if (out.empty() && a.partei) out.insert(kern(*a.partei));
  return out;
}

// Payments get a prefix because the same word means the opposite for an invoice: "eingang" is
// money received, while an incoming invoice is money to pay. A payment without a direction gives
// "zahlung-?". Both invoice types together have no direction.
std::optional<std::string> richtung_von(const Anfrage& a) {
  if (a.thema == "zahlungen") return "zahlung-" + a.zahlungsrichtung.value_or("?");
  if (a.typen == NUR_AUSGANG) return std::string("ausgang");
  if (a.typen == NUR_EINGANG) return std::string("eingang");
  return std::nullopt;
}

}  // namespace

// Operation, topic and role are taken as the model read them; period, partner, words, phrase, open
// filter and grouping must each be supported by the question. What is unsupported is dropped
// without a message, while an impossible period or an unknown partner puts a question into unklar.
Anfrage zu_anfrage(const Deutung& d, std::string_view frage, db::Connection* conn, const Datum& heute,
                   const std::vector<std::string>& eigene, const std::vector<std::string>& bekannte) {
  (void)heute;
  const std::string text = util::casefold(frage);
  Anfrage a;
  a.frage = std::string(frage);
  a.vom_modell = true;
  a.sicher = true;
  a.absicht = d.operation;

  // Period.
  {
    bool ungueltig = false;
    auto von = datum_lesen(d.von, ungueltig);
    auto bis = datum_lesen(d.bis, ungueltig);
    // Comes before the checks and clears the flag too, so a broken date the user never asked about
    // raises no question back.
    if (!zeithinweis(frage)) {
      von.reset();
      bis.reset();
      ungueltig = false;
    }
    // One unreadable end discards the whole period, even if the other end is fine. Equal dates
    // pass and mean a single day.
    if (ungueltig)
      a.unklar.push_back(datum_unmoeglich());
    else if (von && bis && *von > *bis)
      a.unklar.push_back(beginn_nach_ende());
    else if (von || bis) {
      Zeitraum z{von, bis, ""};
      std::string name;
      if (von) name = datumstext::punktdatum(*von) + " ";
      name += "bis";
      if (bis) name += " " + datumstext::punktdatum(*bis);
      z.name = name;
      a.zeitraum = z;
    }
  }

  // Counterparty: never the own firm, and only when the question attests it.
  std::set<std::string> eigene_kerne;
  for (const auto& n : eigene) eigene_kerne.insert(kern(n));
  if (d.gegenpartei && !util::strip(*d.gegenpartei).empty()) {
    const auto k = kern(*d.gegenpartei);
    if (!k.empty() && !eigene_kerne.count(k) && belegt(k, frage)) {
      std::vector<std::string> woerter;
      for (const auto& t : tokens(util::casefold(*d.gegenpartei)))
        if (!ist_rechtsform(t)) woerter.push_back(t);
      std::vector<std::string> fremde;
      for (const auto& n : bekannte)
        if (!eigene_kerne.count(kern(n))) fremde.push_back(n);
      // fremde leaves out the own firm, so the lookup is not offered it. An empty text in the
      // result is treated as no match and leaves partei unset.
      auto f = partei_finden(woerter, fremde);
      if (f.text.empty()) {
        a.unklar.push_back(i18n::formatieren(
            i18n::gettext("„%(name)s“ kommt in den Belegen nicht vor. Welchen Partner meinen Sie?"),
            Json{{"name", *d.gegenpartei}}));
      } else {
        a.partei = f.text;
        a.partei_namen = f.namen;
        mehrdeutig_pruefen(a, frage);
      }
    }
  }

  // Topic.
  if (d.thema == "zahlungen") {
    a.thema = "zahlungen";
    // A stated direction wins over the role. Otherwise a kunde pays the user, which is "eingang",
    // and a lieferant is paid, which is "ausgang"; without either it is still unset when
    // zahlungsrichtung_festlegen is called at the end.
    if (d.zahlungsrichtung)
      a.zahlungsrichtung = d.zahlungsrichtung;
    else if (d.rolle == "kunde")
      a.zahlungsrichtung = "eingang";
    else if (d.rolle == "lieferant")
      a.zahlungsrichtung = "ausgang";
    a.bezug = "zahlung";
    static const std::vector<std::string> bleiben = {"summe", "liste", "anzahl", "wann", "letzte"};
    // An operation not in the list, such as "ust", becomes a sum.
    if (!in(bleiben, a.absicht)) a.absicht = "summe";
  } else if (d.thema == "inhalt") {
    a.thema = "inhalt";
  } else if (d.thema == "rechnungen" || d.rolle) {
    // Reached for "belege" and "positionen" too when a role is given, which then narrows them to
    // one invoice type. The user issues the invoices to a kunde, hence the outgoing type. thema
    // stays unset here, so abweichungen has no topic to compare.
    if (d.rolle == "kunde")
      typen_setzen(a, NUR_AUSGANG, i18n::vormerken("Ausgangsrechnungen"));
    else if (d.rolle == "lieferant")
      typen_setzen(a, NUR_EINGANG, i18n::vormerken("Eingangsrechnungen"));
    else
      typen_setzen(a, {"INCOMING_INVOICE", "OUTGOING_INVOICE"}, i18n::vormerken("Rechnungen"));
  }

  // Words and phrase, only as they stand in the question.
  std::set<std::string> namenswoerter;
  // Collects the words of the matched names so that the partner's name is not demanded a second
  // time as an item word.
  for (const auto& n : a.partei_namen)
    for (const auto& w : util::split_whitespace(kern(n))) namenswoerter.insert(w);
  for (const auto& roh : d.woerter) {
    const auto w = util::strip(util::casefold(roh));
    // A word of the question, not a piece of one ("bon" does not stand in "Bonus").
    if (util::codepoint_length(w) < 3 || !ganzes_wort(text, w) || ist_stoppwort(w) ||
        namenswoerter.count(w) || std::find(a.woerter.begin(), a.woerter.end(), w) != a.woerter.end())
      continue;
    a.woerter.push_back(w);
  }
  if (d.phrase) {
    const auto ph = util::strip(*d.phrase);
    if (!ph.empty() && text.find(util::casefold(ph)) != std::string::npos) a.phrasen.push_back(ph);
  }
  // Needs both the model and offen_filter to agree; otherwise bezahlt stays unset rather than
  // true.
  if (d.nur_offene.value_or(false) && offen_filter(text)) a.bezahlt = false;
  if (d.gruppierung) {
    static const std::vector<std::string_view> je = {"je", "pro", "nach", "per", "by", "each", "monatlich", "jährlich"};
    if (std::any_of(je.begin(), je.end(), [&](std::string_view w) { return ganzes_wort(text, w); }))
      a.gruppierung = d.gruppierung;
  }
  if (a.thema == "zahlungen") zahlungsrichtung_festlegen(a, conn);
  return a;
}

// Call it before zusammenfuehren: that keeps the period of p, so a question about the model's
// dates would ask for something already known. The exact comparison also catches translated texts,
// which need not contain the German words.
void ungueltiges_datum_verwerfen(const Anfrage& p, Anfrage& m) {
  if (!p.zeitraum) return;
  const auto a = datum_unmoeglich();
  const auto b = beginn_nach_ende();
  std::erase_if(m.unklar, [&](const std::string& u) {
    return u == a || u == b || u.find("Datum") != std::string::npos || u.find("Beginn") != std::string::npos;
  });
}

// Reports only what both sides state; a value missing on one side is a gap for zusammenfuehren,
// not a contradiction. Periods with the same start differ if only one has an end, and partners
// differ if their name sets merely overlap.
std::vector<std::string> abweichungen(const Anfrage& p, const Anfrage& m) {
  std::vector<std::string> out;
  if (p.zeitraum && m.zeitraum && (p.zeitraum->von != m.zeitraum->von || p.zeitraum->bis != m.zeitraum->bis))
    out.push_back("zeitraum");
  if (p.partei && m.partei && kerne(p) != kerne(m)) out.push_back("partei");
  if (p.thema && m.thema && *p.thema != *m.thema) out.push_back("thema");
  const auto rp = richtung_von(p), rm = richtung_von(m);
  if (rp && rm && *rp != *rm) out.push_back("richtung");
  return out;
}

// p is a copy and, apart from the cases below, wins wherever it has a value, with m filling the
// gaps. Words, phrases and open questions are united without repeats.
Anfrage zusammenfuehren(Anfrage p, const Anfrage& m) {
  if (!p.zeitraum) p.zeitraum = m.zeitraum;
  if (!p.partei && m.partei) {
    p.partei = m.partei;
    p.partei_namen = m.partei_namen;
    // The parser kept the name's words as item words; they were the name.
    std::erase_if(p.woerter, [&](const std::string& w) {
      return std::any_of(p.partei_namen.begin(), p.partei_namen.end(),
                         [&](const std::string& n) { return belegt(kern(n), w); });
    });
  }
  // Direction and bezug belong to their topic, so they move with it. When the topic becomes
  // payments, typen are replaced even by an unset value and bezahlt is cleared, so that it can
  // afterwards come only from m.
  if (!p.thema && m.thema) {
    p.thema = m.thema;
    p.zahlungsrichtung = m.zahlungsrichtung;
    p.bezug = m.bezug;
    if (m.thema == "zahlungen") {
      p.typen = m.typen;
      p.typen_name = m.typen_name;
      p.bezahlt.reset();
    }
  }
  if (!p.typen && m.typen) {
    p.typen = m.typen;
    p.typen_name = m.typen_name;
  }
  // "liste" is the only operation that gives way: "liste" and "summe" become "summe", while
  // "anzahl" and "summe" stay "anzahl".
  if (p.absicht == "liste" && m.absicht != "liste") p.absicht = m.absicht;
  for (const auto& w : m.woerter)
    if (std::find(p.woerter.begin(), p.woerter.end(), w) == p.woerter.end()) p.woerter.push_back(w);
  for (const auto& w : m.phrasen)
    if (std::find(p.phrasen.begin(), p.phrasen.end(), w) == p.phrasen.end()) p.phrasen.push_back(w);
  if (!p.bezahlt) p.bezahlt = m.bezahlt;
  if (!p.gruppierung) p.gruppierung = m.gruppierung;
  for (const auto& u : m.unklar)
    if (std::find(p.unklar.begin(), p.unklar.end(), u) == p.unklar.end()) p.unklar.push_back(u);
  if (p.rueckfrage_vorschlaege.empty()) p.rueckfrage_vorschlaege = m.rueckfrage_vorschlaege;
  p.vom_modell = true;
  p.sicher = true;
  return p;
}

// Words the reading as a question about an amount, whatever absicht is. The first matched name is
// preferred to the partner text.
std::string kanonisch(const Anfrage& a) {
  std::string wer = !a.partei_namen.empty() ? a.partei_namen.front() : a.partei.value_or("");
  std::string zeit;
  if (a.zeitraum) {
    const auto& z = *a.zeitraum;
    if (z.von && z.bis)
      zeit = i18n::formatieren(i18n::gettext("vom %(von)s bis %(bis)s"),
                               Json{{"von", datumstext::punktdatum(*z.von)}, {"bis", datumstext::punktdatum(*z.bis)}});
    else if (z.von)
      zeit = i18n::formatieren(i18n::gettext("ab %(von)s"), Json{{"von", datumstext::punktdatum(*z.von)}});
    else if (z.bis)
      zeit = i18n::formatieren(i18n::gettext("bis %(bis)s"), Json{{"bis", datumstext::punktdatum(*z.bis)}});
  }
  std::string satz;
  // Only "eingang" is worded as paid to the user; every other payment, also one without a
  // direction, is worded as paid by the user.
  if (a.thema == "zahlungen" && a.zahlungsrichtung == "eingang")
    satz = i18n::formatieren(i18n::gettext("Wie viel hat %(wer)s an mich bezahlt"),
                             Json{{"wer", wer.empty() ? i18n::gettext("jemand") : wer}});
  else if (a.thema == "zahlungen")
    satz = i18n::formatieren(i18n::gettext("Wie viel habe ich an %(wer)s bezahlt"),
                             Json{{"wer", wer.empty() ? i18n::gettext("jemanden") : wer}});
  else if (a.typen == NUR_AUSGANG)
    satz = i18n::formatieren(i18n::gettext("Wie viel habe ich %(wer)s in Rechnung gestellt"), Json{{"wer", wer}});
  else if (a.typen == NUR_EINGANG)
    satz = i18n::formatieren(i18n::gettext("Wie hoch sind die Eingangsrechnungen von %(wer)s"), Json{{"wer", wer}});
  else {
    std::string mit = wer;
    for (const auto& w : a.woerter) mit += (mit.empty() ? "" : " ") + w;
    satz = i18n::formatieren(i18n::gettext("Summe zu %(wer)s"), Json{{"wer", mit}});
  }
  // An empty partner leaves two blanks in the sentence, as between "ich" and "in Rechnung
  // gestellt"; they are reduced to one.
  static const util::Regex blanks(" {2,}");
  return util::strip(blanks.sub(" ", satz + (zeit.empty() ? "" : " " + zeit))) + "?";
}

}  // namespace fendrel::fragen
