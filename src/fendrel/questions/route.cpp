/*
 * Reads a question by rule and routes it to the first way that can answer it. Both entry points
 * share the reading from `lies` and the lazily computed completeness test; `ohne_modell` repeats
 * the early exits of `ask` as a yes or no, so a change to their conditions in one has to be
 * carried over to the other. `ask` goes on where those exits end: it lets the model read the
 * question, compares that reading with the rules' and answers from both, asks back, or falls back
 * to the word search.
 */
#include "fendrel/questions/route.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/i18n.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/questions/antworten.hpp"
#include "fendrel/questions/belegsuche.hpp"
#include "fendrel/questions/fragen.hpp"
#include "fendrel/questions/inhalt.hpp"
#include "fendrel/questions/kennzahlen.hpp"
#include "fendrel/questions/parteien.hpp"
#include "fendrel/questions/treffer.hpp"
#include "fendrel/questions/zeitangaben.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::fragen {
namespace {

std::vector<std::string> eigene_namen(const config::Settings& s) {
  std::vector<std::string> r;
  for (const auto& n : s.company.names())
    if (!util::strip(n).empty()) r.push_back(n);
  return r;
}

Wortarten wortarten() { return {ist_stoppwort, [](std::string_view w) { return ist_deutungswort(w) || ist_belegartwort(w); }}; }

// At most three words as typed: a short question is one the word search may
// answer alone.
bool kurz(std::string_view frage) {
  static const util::Regex token(R"([A-Za-z0-9]+|[äöüÄÖÜß]+|[ąćęłńóśźż]+)");
  return token.findall(frage).size() <= 3;
}

// A sure reading that is no content question and whose words all occur in the stock. The loop
// stops at the first missing word; a reading without words passes with no look-up.
bool vollstaendig(db::Connection& conn, const Anfrage& p) {
  if (!p.sicher || p.thema == "inhalt") return false;
  for (const auto& w : p.woerter)
    if (!kommt_vor(conn, w)) return false;
  return true;
}

// Whether the rules read the question completely, asked once: both the
// file-word test and the routing need it, and each of its words is a lookup.
class Vollstaendig {
 public:
  // Keeps references, so the reading must outlive this object. The result is fixed at the first
  // call: a later change to the reading is not noticed.
  Vollstaendig(db::Connection& conn, const Anfrage& p) : conn_(conn), p_(p) {}
  bool operator()() {
    // The empty optional means "not asked yet", so a result of false is remembered too.
    if (!wert_) wert_ = vollstaendig(conn_, p_);
    return *wert_;
  }

 private:
  db::Connection& conn_;
  const Anfrage& p_;
  std::optional<bool> wert_;
};


// Lists the hits of a finished search. Only when it found nothing is a second search run, whose
// rows are handed over separately from the empty result.
models::QaAnswer trefferantwort(db::Connection& conn, std::string_view frage, const Suchergebnis& s,
                                const std::optional<std::string>& grund = std::nullopt) {
  if (!s.rows.empty()) return trefferliste(frage, s, nullptr, grund, wortarten());
  auto korb = belegsuche(conn, frage, true, wortarten());
  return trefferliste(frage, s, &korb.rows, grund, wortarten());
}

// The reading line without its "Verstanden als:" lead, to stand inside a sentence.
std::string lesart(const Anfrage& a) {
  auto z = a.deutung();
  const auto kopf = i18n::gettext("Verstanden als:") + " ";
  // Only a lead at the very start is cut; a line without it comes back whole.
  return z.rfind(kopf, 0) == 0 ? z.substr(kopf.size()) : z;
}

}  // namespace

namespace {

// Which file words the question holds: 0 none, 1 only "dokument", 2 another.
int dateiwoerter(std::string_view frage) {
  // Looked for anywhere in the lowered question, so inflected forms count too: "datei" also finds
  // "dateien".
  static const std::array<std::string_view, 14> WOERTER = {"foto", "bild", "screenshot", "scan", "datei",
                                                           "aufnahme", "aufgenommen", "tabelle", "pdf",
                                                           "photo", "picture", "image", "file", "zdjęci"};
  const auto t = util::lower(frage);
  for (auto w : WOERTER)
    if (t.find(w) != std::string::npos) return 2;
  // Reached only when no other file word matched: "Foto vom Dokument" gives 2, not 1.
  return t.find("dokument") != std::string::npos ? 1 : 0;
}

// "dokument" is also the everyday word for a receipt or an invoice (in
// Polish the usual one): a question whose only file word it is and which
// the parser reads completely is a question about the bookkeeping.
bool als_dateifrage(std::string_view frage, Vollstaendig& vollstaendig) {
  const int w = dateiwoerter(frage);
  // The word look-ups run only for 1; 0 and 2 are decided without the database.
  return w == 2 || (w == 1 && !vollstaendig());
}

}  // namespace

// Without a connection the reading cannot be checked, so "dokument" alone already counts here,
// unlike in the routing.
bool dateifrage(std::string_view frage) { return dateiwoerter(frage) > 0; }

Anfrage lies(db::Connection& conn, const config::Settings& settings, std::string_view frage, const Anfrage* vorher) {
  Umgebung u;
  u.conn = &conn;
  u.vorher = vorher;
  u.eigene = eigene_namen(settings);
  return deute(frage, u);
}

bool ohne_modell(db::Connection& conn, const config::Settings& settings, std::string_view frage, const Anfrage* vorher,
                 std::optional<Anfrage>* gelesen) {
  Vorauswahlspeicher speicher;
  std::optional<Anfrage> eigene;
  // Written straight into the caller's slot when there is one, so the reading is there for reuse
  // even when the result is false.
  auto& ziel = gelesen ? *gelesen : eigene;
  ziel = lies(conn, settings, frage, vorher);
  const auto& p = *ziel;
  Vollstaendig ganz(conn, p);
  // Stands before the test for unclear readings, which `ask` makes first: an unclear file question
  // gives false here although `ask` answers it without the model.
  if (als_dateifrage(frage, ganz)) return false;
  if (!p.unklar.empty() || ganz()) return true;
  // Content questions are excluded because `ask` hands them to a way that takes the client.
  return !p.sicher && p.thema != "inhalt" && kurz(frage) && deutlich(belegsuche(conn, frage, false, wortarten()));
}

models::QaAnswer ask(db::Connection& conn, const config::Settings& settings, llm::LLMClient& client,
                     std::string_view frage, const Anfrage* vorher, Protokoll* protokoll, const Anfrage* gelesen) {
  Vorauswahlspeicher speicher;
  Protokoll eigenes;
  Protokoll& prot = protokoll ? *protokoll : eigenes;
  const auto heute = zeitangaben::heute_lokal();
  // A copy, because `p` is passed on for changing further down while the caller's reading is
  // const.
  auto p = gelesen ? *gelesen : lies(conn, settings, frage, vorher);
  Vollstaendig ganz(conn, p);
  const bool datei = als_dateifrage(frage, ganz);

  if (!p.unklar.empty()) return antworte(conn, p, &settings, heute);
  if (p.thema == "inhalt" && !datei)
    return inhalt_antwort(conn, client, frage, p.partei, p.als_dict(), wortarten());
  if (!datei && ganz()) return antworte(conn, p, &settings, heute);

  // Searched once and used by every later exit that falls back on word hits.
  const auto suche = belegsuche(conn, frage, false, wortarten());
  if (datei)
    return datei_antwort(conn, client, frage, models::iso_date(heute), !suche.rows.empty(),
                         [&] { return trefferantwort(conn, frage, suche); });
  if (!p.sicher && kurz(frage) && deutlich(suche)) return trefferantwort(conn, frage, suche);

  const auto eigene = eigene_namen(settings);
  auto namen = bekannte_parteien(conn);
  auto naechste = naechste_namen(frage, namen, [](std::string_view n) { return kern(n); });
  const auto m = frage_an_modell(client, frage, models::iso_date(heute), eigene, naechste, prot);
  // Without a model reading, a sure rule reading still answers, with the reason and a note
  // appended; otherwise the word hits are listed with the reason, and with no hits the reason
  // alone is the answer.
  if (!m) {
    const std::string grund = prot.fehlertext;
    if (p.sicher) {
      auto a = antworte(conn, p, &settings, heute);
      a.text += "\n" + grund + (grund.empty() ? "" : " ") +
                i18n::gettext("Gedeutet nur nach festen Regeln; die Deutungszeile zeigt, was zählt.");
      return a;
    }
    if (!suche.rows.empty()) return trefferliste(frage, suche, nullptr, grund, wortarten());
    models::QaAnswer a;
    a.text = grund;
    a.weg = "fehler";
    return a;
  }
  auto mreq = zu_anfrage(*m, frage, &conn, heute, eigene, namen);
  ungueltiges_datum_verwerfen(p, mreq);
  // A content reading of the model stands when the parser found no topic.
  if (mreq.thema == "inhalt" && !p.thema && !p.sicher)
    return inhalt_antwort(conn, client, frage, mreq.partei, mreq.als_dict(), wortarten());

  // Where the two readings disagree neither wins: the person chooses.
  prot.abweichungen = abweichungen(p, mreq);
  // Both readings are offered as suggestions, but only one when their canonical wording is the
  // same. The answer carries the rules' reading as its request.
  if (!prot.abweichungen.empty()) {
    std::string felder;
    for (const auto& f : prot.abweichungen) felder += (felder.empty() ? "" : ", ") + f;
    models::QaAnswer a;
    a.text = i18n::formatieren(i18n::gettext("Die Frage lässt sich verschieden lesen (%(felder)s). Nach den festen "
                                             "Regeln: %(regel)s Nach dem Modell: %(modell)s Welche Lesart meinen Sie?"),
                               util::Json{{"felder", felder}, {"regel", lesart(p)}, {"modell", lesart(mreq)}});
    a.vorschlaege.push_back(kanonisch(p));
    if (auto km = kanonisch(mreq); km != a.vorschlaege.front()) a.vorschlaege.push_back(km);
    a.weg = "rueckfrage";
    a.anfrage = p.als_dict();
    return a;
  }

  auto a = antworte(conn, zusammenfuehren(p, mreq), &settings, heute);
  // A question back keeps its label. Any other answer is marked as the model's, and only such an
  // answer without source documents gives way to a clear word hit.
  if (a.weg != "rueckfrage") a.weg = "modell";
  if (a.source_documents.empty() && a.weg == "modell" && deutlich(suche)) return trefferantwort(conn, frage, suche);
  return a;
}

}  // namespace fendrel::fragen
