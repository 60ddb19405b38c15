// The chat routes: the history of a conversation, asking, executing a
// confirmed command, clearing, and the CSV of an answer's documents.
//
// Figures and the documents a command touches come from the database, never
// from the model; a command is only proposed first, and only the second
// request, sent when the person confirms, acts. A question the rule parser
// answers alone, without a command word, is answered without any model.
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/api/api.hpp"
#include "fendrel/api/api_ablage.hpp"
#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/typlabels.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/intake/belegart.hpp"
#include "fendrel/llm/antwortmodell.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/questions/befehle.hpp"
#include "fendrel/questions/chattext.hpp"
#include "fendrel/questions/gespraech.hpp"
#include "fendrel/questions/route.hpp"
#include "fendrel/run/chatdienste.hpp"
#include "fendrel/util/antworttext.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/openssl_bruecke.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zitat.hpp"
#include "fendrel/web/seiten_status.hpp"

namespace fendrel::api {
namespace {

using util::Json;

auto log() { return logging_setup::get_logger("web.chat"); }

// The answer's documents changed since the answer: its CSV would not match it.
class VeraltetFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
  using Fehler::Fehler;
};

// The history entry asked for is gone, for instance because the conversation was cleared while its
// page stayed open.
class EintragFehlt : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_gefunden; }
  using Fehler::Fehler;
};

// Counted in code points, so an umlaut counts as one. The sentence in fragen() spells out 4000, so
// a change here needs the same change there and in its translations.
constexpr std::size_t MAX_FRAGE_ZEICHEN = 4000;

// Thrown for an empty question and for one that is too long.
class LeereFrage : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

// Kept untranslated and only marked for the catalogue; beispiele() translates them on each
// request, when the user's language is known.
constexpr const char* BEISPIELE_FRAGEN[] = {
    i18n::vormerken("Wie viel Umsatzsteuer habe ich 2026 ausgewiesen?").data(),
    i18n::vormerken("Welche Rechnungen sind noch nicht bezahlt?").data(),
    i18n::vormerken("Zeige alle Eingangsrechnungen über 1.000 Euro").data(),
    i18n::vormerken("Was steht in der Rechnung von Beispiel GmbH?").data(),
};
constexpr const char* BEISPIELE_BEFEHLE[] = {
    i18n::vormerken("Markiere alle unbezahlten Rechnungen aus 2026 als eingereicht").data(),
    i18n::vormerken("Verschiebe die Quittungen von 2025 in den Ordner Anna").data(),
};

// The order must match the fields csv_von puts into each row; both have 13 entries, and nothing
// but this order ties a heading to its values. The headings are not translated.
const char* const CSV_KOPF[] = {"Nr.",      "Datum",  "Belegart", "Rechnungsnummer", "Lieferant", "Kunde", "Netto",
                                "USt",      "Brutto", "Waehrung", "Faellig",         "Bezahlt",   "Datei"};

// A function and not a constant, so the sentence is translated when it is needed.
std::string modell_fehlt_text() {
  return i18n::gettext(
      "Für diese Frage braucht fendrel ein Antwortmodell, und auf diesem Rechner ist keins installiert. Fragen nach "
      "Beträgen, Zeiträumen, Absendern und offenen Rechnungen beantwortet fendrel auch ohne Modell. Ein Modell "
      "richten Sie unter Ausstattung ein.");
}

// ---- the model client of one request ----------------------------------------------

struct ChatKlient {
  // `ohne` is built on the object behind `roh`, so `roh` has to stay alive beside it; declared
  // first, it is destroyed last. Both live on the heap, so moving a ChatKlient leaves that
  // reference valid. What client() returns lasts only as long as this struct.
  std::unique_ptr<llm::OllamaClient> roh;
  std::unique_ptr<llm::OhneAntwortmodell> ohne;  // set when no installed model can write
  llm::LLMClient& client() { return ohne ? static_cast<llm::LLMClient&>(*ohne) : *roh; }
  bool hat_antwortmodell() const { return !ohne; }
};

// Picks the model in this order: the chat model of the settings, the general model, then the first
// installed one that is no embedding model. Only when the list was read and holds none of these
// does the client count as being without an answer model.
ChatKlient klient_bauen(const config::Settings& s) {
  ChatKlient k;
  auto o = llm::client_options(s.llm);
  // A name is needed before the list of installed models can be asked for; it is replaced below if
  // the choice turns out differently.
  o.model = llm::vorgabe(s.llm.chat_model(), s.llm.model());
  k.roh = std::make_unique<llm::OllamaClient>(o);
  std::vector<std::string> installiert;
  try {
    installiert = k.roh->modelle();
  } catch (const std::exception& e) {
    // Kept as built: the first model call then fails as unreachable.
    log()->info("Modellliste nicht abrufbar: {}", e.what());
    // `ohne` stays unset here, so hat_antwortmodell() is true: an unreachable service must be told
    // as a failure, not as a missing model.
    return k;
  }
  auto wahl = llm::waehle(s.llm.chat_model(), s.llm.model(), installiert);
  // Neither wanted model is installed. The first other one that can write is taken, in the order
  // the service lists them; embedding models are passed over because they cannot write an answer.
  if (!wahl) {
    for (const auto& n : installiert)
      if (!llm::ist_einbettungsmodell(n)) {
        wahl = n;
        break;
      }
  }
  if (!wahl) {
    k.ohne = std::make_unique<llm::OhneAntwortmodell>(*k.roh);
    return k;
  }
  if (*wahl != k.roh->model()) k.roh->set_model(*wahl);
  return k;
}

// ---- shapes -------------------------------------------------------------------------

// Each named document's row once (documents joined with their extraction),
// in no particular order. An answer over most of the stock names most
// documents: one walk over the table in its stored order costs a fraction of
// looking each one up; a few are looked up, at most 500 a statement.
template <class Je>
void je_quelle(db::Connection& conn, const std::string& spalten, const std::vector<std::int64_t>& ids, Je&& je) {
  // Works on a sorted copy without doubles: the walk searches it by halves, and an id named twice
  // must not reach `je` twice.
  std::vector<std::int64_t> sortiert(ids);
  std::sort(sortiert.begin(), sortiert.end());
  sortiert.erase(std::unique(sortiert.begin(), sortiert.end()), sortiert.end());
  if (sortiert.empty()) return;
  const auto von = "SELECT d.id, " + spalten + " FROM documents d LEFT JOIN extractions e ON e.document_id = d.id";
  // The highest id stands for the size of the table. With a highest id of 8000, 1000 documents
  // give 8000 >= 8000 and the table is walked; 999 give 7992 and are looked up in two statements.
  if (sortiert.size() * 8 >= static_cast<std::size_t>(
                                  db::hoechste_dokument_id(conn))) {
    auto st = conn.prepare(von);
    // Column 0 is the id and the caller's columns start at 1. Through the LEFT JOIN a document
    // without an extraction still comes, with null in the columns of `e`.
    while (st.step())
      if (std::binary_search(sortiert.begin(), sortiert.end(), st.get_int(0))) je(st);
    return;
  }
  for (std::size_t i = 0; i < sortiert.size(); i += 500) {
    // The last piece takes what is left: 1200 ids make pieces of 500, 500 and 200. Each needs its
    // own statement text, since the number of placeholders follows the piece.
    const auto n = std::min<std::size_t>(500, sortiert.size() - i);
    std::string platz;
    for (std::size_t j = 0; j < n; ++j) platz += j ? ", ?" : "?";
    auto st = conn.prepare(von + " WHERE d.id IN (" + platz + ")");
    for (std::size_t j = 0; j < n; ++j) st.bind(static_cast<int>(j) + 1, sortiert[i + j]);
    while (st.step()) je(st);
  }
}

// Keeps order and doubles as they are. stand() depends on that: it cuts its pieces from this list
// and counts it.
std::vector<std::int64_t> quell_ids(const std::vector<std::pair<std::int64_t, std::string>>& q) {
  std::vector<std::int64_t> out;
  out.reserve(q.size());
  for (const auto& [id, name] : q) out.push_back(id);
  return out;
}

// An answer as JSON text. A figure answer names tens of thousands of
// documents, and a history several such answers: their sources cost many
// times more as a value built, written and freed than written as text
// directly. Such members are kept as text in `geschrieben`, under their
// name, with a placeholder of that name in `json` that keeps their place.
struct Antwort {
  // A name in `geschrieben` needs a member of the same name here, because text() walks only
  // `json`; without the placeholder the written text would be dropped silently.
  Json json;
  std::map<std::string, std::string, std::less<>> geschrieben;

  // The bytes util::antworttext gives for the whole value.
  std::string text() const {
    // Only the opening brace means that nothing was written yet, so a length above 1 calls for a
    // comma.
    std::string out = "{";
    for (auto it = json.begin(); it != json.end(); ++it) {
      if (out.size() > 1) out += ',';
      util::antworttext_anhaengen(out, it.key());
      out += ':';
      const auto g = geschrieben.find(it.key());
      out += g != geschrieben.end() ? g->second : util::antworttext(it.value());
    }
    out += '}';
    return out;
  }
};

// The text is finished JSON and goes out unchanged under the JSON content type; parsing it again
// would undo the saving.
Response json_antwort(const Antwort& a) { return Response::text(a.text(), 200, "application/json"); }

// The categories of the documents that the answers of one request name,
// read in one pass for all of them. Each category's members of a source are
// written once, its name translated once.
class Kategorien {
 public:
  Kategorien(db::Connection& conn, const std::vector<std::int64_t>& ids) {
    // Maps each category to its place in `texte_` and is needed only while reading. The
    // transparent comparison finds a category by the view into the row without making a string of
    // it.
    std::map<std::string, std::uint32_t, std::less<>> nummer;
    // Must be the first entry: text() falls back to place 0 for documents without a category and
    // for ids it does not know.
    texte_.push_back(text_von(""));  // documents without one
    je_quelle(conn, "d.kategorie", ids, [&](db::Statement& st) {
      if (st.is_null(1)) return;
      const auto k = st.text_view(1);
      auto it = nummer.find(k);
      if (it == nummer.end()) {
        // The view ends with the row, so the map keeps its own copy and the text is made from
        // that.
        it = nummer.emplace(std::string(k), static_cast<std::uint32_t>(texte_.size())).first;
        texte_.push_back(text_von(it->first));
      }
      von_.emplace_back(st.get_int(0), it->second);
    });
    // je_quelle promises no order, and text() searches by halves.
    std::sort(von_.begin(), von_.end());
  }
  // `,"kategorie":…,"kategorie_name":…` of the document's source.
  const std::string& text(std::int64_t id) const {
    // Paired with 0, the smallest number, the id sorts no later than its own entry whatever its
    // category. The search therefore lands on that entry, or on the next id if there is none.
    const auto it = std::lower_bound(von_.begin(), von_.end(), std::pair<std::int64_t, std::uint32_t>(id, 0));
    return texte_[it != von_.end() && it->first == id ? it->second : 0];
  }

 private:
  // Starts with a comma because quellen_text appends it straight after the id and the name.
  static std::string text_von(const std::string& k) {
    std::string out = ",\"kategorie\":";
    util::antworttext_anhaengen(out, k);
    out += ",\"kategorie_name\":";
    util::antworttext_anhaengen(out, k.empty() ? std::string() : i18n::gettext(belegart::kategorie_name(k)));
    return out;
  }
  std::vector<std::pair<std::int64_t, std::uint32_t>> von_;  // by id
  std::vector<std::string> texte_;
};

// The "quellen" of an answer: [{"id", "name", "kategorie", "kategorie_name"}, …]
// as util::antworttext writes them.
std::string quellen_text(const std::vector<std::pair<std::int64_t, std::string>>& quellen,
                         const Kategorien& kategorien) {
  // Written by hand, so a new member must be escaped and placed just as util::antworttext would do
  // it. The 96 bytes per source are only a guess that saves growing; longer names still fit.
  std::string out = "[";
  out.reserve(quellen.size() * 96);
  for (const auto& [id, name] : quellen) {
    out += out.size() > 1 ? ",{\"id\":" : "{\"id\":";
    out += std::to_string(id);
    out += ",\"name\":";
    util::antworttext_anhaengen(out, name);
    out += kategorien.text(id);
    out += '}';
  }
  out += ']';
  return out;
}

std::string kurzzeit(const std::string& zeit) { return datumstext::tag_monat_uhrzeit(zeit); }

// The HTML is made from the stored text at each reading, so a change in html_von also reaches old
// entries. An entry without a kind is shown as a question.
std::string eintrag_text(const db::ChatEintrag& e, const Kategorien& kategorien) {
  return Antwort{Json{{"id", e.id},
                      {"zeit", kurzzeit(e.zeit)},
                      {"art", e.art.empty() ? std::string("frage") : e.art},
                      {"frage", e.frage},
                      {"html", fragen::html_von(e.antwort)},
                      {"quellen", nullptr}},
                 {{"quellen", quellen_text(e.quellen, kategorien)}}}
      .text();
}

Json beispiele(const char* const* von, std::size_t n) {
  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(i18n::gettext(von[i]));
  return out;
}

// Gives the entries of one conversation and, as "frueher", the latest across all, each limited to
// 40. Without a valid id it hands out a new one, which the page sends along with its next
// question.
Antwort verlauf(db::Connection& conn, const std::string& gueltig) {
  const auto kennung = gueltig.empty() ? gespraech::neue_kennung() : gueltig;
  const auto eigene = db::chat_verlauf(conn, 40, kennung);
  const auto frueher = db::chat_verlauf(conn, 40);
  // Gathers the documents of both lists first, so their categories are read in one pass. An entry
  // found in both lists adds its ids twice, which je_quelle evens out.
  std::vector<std::int64_t> ids;
  for (const auto* liste : {&eigene, &frueher})
    for (const auto& e : *liste)
      for (const auto& [id, name] : e.quellen) ids.push_back(id);
  Kategorien kategorien(conn, ids);
  auto liste_text = [&](const std::vector<db::ChatEintrag>& liste) {
    std::string out = "[";
    for (const auto& e : liste) {
      if (out.size() > 1) out += ',';
      out += eintrag_text(e, kategorien);
    }
    out += ']';
    return out;
  };
  auto fr = beispiele(BEISPIELE_FRAGEN, std::size(BEISPIELE_FRAGEN));
  auto be = beispiele(BEISPIELE_BEFEHLE, std::size(BEISPIELE_BEFEHLE));
  Json alle = fr;
  for (const auto& b : be) alle.push_back(b);
  return Antwort{Json{{"gespraech", kennung},
                      {"verlauf", nullptr},
                      {"frueher", nullptr},
                      {"beispiele", alle},
                      {"beispiel_fragen", fr},
                      {"beispiel_befehle", be}},
                 {{"verlauf", liste_text(eigene)}, {"frueher", liste_text(frueher)}}};
}

// ---- the fingerprint of an answer's documents -----------------------------------------

// The fingerprint's SHA-256: OpenSSL's uses the processor's SHA instructions
// and digests the tens of megabytes of an answer over most of the stock in a
// fifth of libsodium's time; where OpenSSL cannot be had, util::Sha256 gives
// the same digest.
class Pruefsumme {
 public:
  // The choice between the two libraries is made once, here: a null `evp_` means util::Sha256 from
  // then on. If OpenSSL refuses to start, its context is released and the other way is taken.
  Pruefsumme() {
    if (!util::openssl_da()) return;
    evp_ = EVP_MD_CTX_new();
    if (evp_ && EVP_DigestInit_ex(evp_, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(evp_);
      evp_ = nullptr;
    }
  }
  // EVP_MD_CTX_free accepts null, so the other way needs no case of its own. Copying is forbidden
  // because two copies would release the same context.
  ~Pruefsumme() { EVP_MD_CTX_free(evp_); }
  Pruefsumme(const Pruefsumme&) = delete;
  Pruefsumme& operator=(const Pruefsumme&) = delete;

  void update(std::string_view d) {
    if (!evp_) return sodium_.update(d);
    // Too late to change over: the bytes digested so far sit in the OpenSSL context, and a fresh
    // digest would lack them.
    if (EVP_DigestUpdate(evp_, d.data(), d.size()) != 1) throw std::runtime_error("SHA-256 failed");
  }
  // Closes the digest, so it can be called once and nothing may be added afterwards.
  std::string hex() {
    if (!evp_) return sodium_.hex();
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(evp_, d, &n) != 1) throw std::runtime_error("SHA-256 failed");
    return util::to_hex(std::string_view(reinterpret_cast<const char*>(d), n));
  }

 private:
  EVP_MD_CTX* evp_ = nullptr;
  util::Sha256 sodium_;
};

// beantworten stores this value with the answer and csv_von computes it again before it writes the
// file. Only the columns read here count: a change of the file name or the category leaves an
// answer current, a changed amount or payment date does not.
std::string stand(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  // The digest covers each row as the JSON object its columns make (the
  // default form: ", " and ": ", non-ASCII escaped), one a line, rows by id
  // within each piece of 500 ids as given, then the number of ids. Stored
  // answers carry these digests, so the bytes must stay exactly these; the
  // lines are written by hand, since a JSON value built per row cost more
  // than the whole answer.
  static constexpr std::string_view VOR[] = {"{\"id\": ",
                                              ", \"status\": ",
                                              ", \"deleted_at\": ",
                                              ", \"duplicate_of\": ",
                                              ", \"document_type\": ",
                                              ", \"document_date\": ",
                                              ", \"supplier\": ",
                                              ", \"customer\": ",
                                              ", \"gross_amount_cents\": ",
                                              ", \"net_amount_cents\": ",
                                              ", \"vat_amount_cents\": ",
                                              ", \"currency\": ",
                                              ", \"payment_date\": "};
  std::string zeilen;
  // Where each row's line starts in `zeilen`, in the order read; a line ends
  // where the next one starts.
  std::vector<std::pair<std::int64_t, std::size_t>> anfang;
  anfang.reserve(ids.size());
  // Rows of the stock take about 300 bytes; pages reserved but never
  // written cost nothing, while growing by copying costs a copy of the rows.
  zeilen.reserve(ids.size() * 384);
  je_quelle(conn,
            "d.status, d.deleted_at, d.duplicate_of, e.document_type, e.document_date, e.supplier, e.customer, "
            "e.gross_amount_cents, e.net_amount_cents, e.vat_amount_cents, e.currency, e.payment_date",
            ids, [&](db::Statement& st) {
              // A position and not a view, because `zeilen` may move in memory when it outgrows
              // the reserve.
              anfang.emplace_back(st.get_int(0), zeilen.size());
              // The names in VOR and the selected columns go by the same index, the id first. A
              // column added or moved in one must be changed in the other.
              for (std::size_t i = 0; i < std::size(VOR); ++i) {
                const int s = static_cast<int>(i);
                zeilen += VOR[i];
                // SQLite types each value, not the column, so the kind is asked for every field.
                // The same digits stored as text and as a number give different bytes, in quotes
                // and without.
                switch (sqlite3_column_type(st.handle(), s)) {
                  case SQLITE_NULL: zeilen += "null"; break;
                  case SQLITE_INTEGER: {
                    // The longest 64-bit number has 20 characters with its sign, so to_chars
                    // always finds room.
                    char zahl[24];
                    zeilen.append(zahl, std::to_chars(zahl, zahl + sizeof zahl, st.get_int(s)).ptr);
                    break;
                  }
                  case SQLITE_FLOAT: zeilen += util::shortest_float_text(st.get_double(s)); break;
                  default: util::text_anhaengen(zeilen, st.text_view(s), true); break;
                }
              }
              zeilen += "}\n";
            });
  const auto n = anfang.size();
  std::vector<std::pair<std::int64_t, std::string_view>> zeile;
  zeile.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Views are taken only now that `zeilen` no longer grows. The last row has no follower and
    // ends with the buffer.
    const auto ende = i + 1 < n ? anfang[i + 1].second : zeilen.size();
    zeile.emplace_back(anfang[i].first, std::string_view(zeilen).substr(anfang[i].second, ende - anfang[i].second));
  }
  // The rows came in whichever order je_quelle read them; sorted by id they can be found by halves
  // below.
  std::sort(zeile.begin(), zeile.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Pruefsumme h;
  std::vector<std::int64_t> stueck;
  // The pieces follow the answer's order and only their inside is sorted. With 1200 ids, one named
  // twice among the first 500 is digested once; one at places 10 and 600 falls into two pieces and
  // is digested twice.
  for (std::size_t i = 0; i < ids.size(); i += 500) {
    stueck.assign(ids.begin() + static_cast<std::ptrdiff_t>(i),
                  ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + 500)));
    std::sort(stueck.begin(), stueck.end());
    stueck.erase(std::unique(stueck.begin(), stueck.end()), stueck.end());
    for (const auto id : stueck) {
      const auto it = std::lower_bound(zeile.begin(), zeile.end(), id,
                                       [](const auto& z, std::int64_t i) { return z.first < i; });
      // A document that has left the table adds no line. Its id still counts in the number at the
      // end, so the digest differs from the one taken while it was there.
      if (it != zeile.end() && it->first == id) h.update(it->second);
    }
  }
  h.update(std::to_string(ids.size()));
  // The first 24 hex digits, 96 bits, are kept. Another length would match no stored value and
  // make every earlier answer look outdated.
  return h.hex().substr(0, 24);
}

// ---- asking ---------------------------------------------------------------------------

Json fehlerantwort(const std::string& frage, const std::exception& e) {
  llm::Art art = llm::Art::unbekannt;
  if (auto* l = dynamic_cast<const llm::LlmError*>(&e)) art = l->art();
  log()->warn("Modellaufruf im Chat fehlgeschlagen: {}", e.what());
  return Json{{"art", "antwort"},          {"frage", frage},          {"text", llm::fehlertext(e)},
              {"quellen", Json::array()}, {"vorschlaege", Json::array()}, {"fehler", llm::art_name(art)}};
}

// Told apart from a failure by its own member "modell_fehlt": the service may be working, it only
// has no model that can write. It is not stored either.
Json modell_fehlt(const std::string& frage) {
  return Json{{"art", "antwort"},          {"frage", frage},
              {"text", modell_fehlt_text()}, {"quellen", Json::array()},
              {"vorschlaege", Json::array()}, {"modell_fehlt", true}};
}

// `schon` is the client that already looked for a command; without it one is built here. `ohne`
// says that the rules answer this question alone, and `gelesen` is the reading that decided it,
// handed on so it is not done twice.
Antwort beantworten(db::Connection& conn, const config::Settings& s, const std::string& frage,
                    const std::string& kennung, const fragen::Anfrage* vorher, ChatKlient* schon,
                    const std::optional<fragen::Anfrage>& gelesen, bool ohne) {
  // Holds a client built here until the function ends, since `k` only points to it.
  std::optional<ChatKlient> eigener;
  ChatKlient* k = schon;
  if (!k) {
    try {
      eigener.emplace(klient_bauen(s));
    } catch (const std::exception& e) {
      return {fehlerantwort(frage, e)};
    }
    k = &*eigener;
  }
  // Stops before any work when a model is needed and none is installed. A question the rules can
  // answer passes, as its client will not be asked to write.
  if (!k->hat_antwortmodell() && !ohne) return {modell_fehlt(frage)};
  models::QaAnswer a;
  try {
    a = fragen::ask(conn, s, k->client(), frage, vorher, nullptr, gelesen ? &*gelesen : nullptr);
  } catch (const llm::KeinAntwortmodell&) {
    // The need for a model can also show only while answering. Failures outside the model, such as
    // those of the database, are not caught and end the request.
    return {modell_fehlt(frage)};
  } catch (const llm::LlmError& e) {
    return {fehlerantwort(frage, e)};
  }
  // Taken right after the answer and before storing it, so it describes the documents in the state
  // the answer was made from.
  const auto fp = stand(conn, quell_ids(a.source_documents));
  // An empty id is stored as none, so the entry belongs to no conversation. The request kept in
  // `a.anfrage` is what a follow-up question can build on.
  const auto id = db::chat_merken(conn, frage, a.text, a.source_documents, "frage",
                                  kennung.empty() ? std::nullopt : std::optional<std::string>(kennung), a.anfrage, fp);
  Kategorien kategorien(conn, quell_ids(a.source_documents));
  return Antwort{Json{{"art", "antwort"},
                      {"id", id},
                      {"frage", frage},
                      {"text", a.text},
                      {"quellen", nullptr},
                      {"vorschlaege", a.vorschlaege},
                      {"weg", a.weg.value_or("")}},
                 {{"quellen", quellen_text(a.source_documents, kategorien)}}};
}

// The columns depend on the query behind the proposal, so each optional one is tested before it is
// read. The other party is the supplier, or the customer where no supplier is known; the amount
// stays in cents, and a missing currency is shown as EUR.
Json dokument_json(const db::Zeile& z) {
  auto text_oder_null = [&](const char* f) { return z.has(f) && !z[f].is_null() ? Json(z[f].as_text()) : Json(nullptr); };
  std::string partei = z.has("supplier") ? z["supplier"].as_text() : "";
  if (partei.empty() && z.has("customer")) partei = z["customer"].as_text();
  std::string waehrung = z.has("currency") ? z["currency"].as_text() : "";
  return Json{{"id", z["id"].as_int()},
              {"datei", z["file_name"].as_text()},
              {"datum", text_oder_null("document_date")},
              {"partei", partei},
              {"brutto", z.has("gross_amount_cents") && !z["gross_amount_cents"].is_null()
                             ? Json(z["gross_amount_cents"].as_int())
                             : Json(nullptr)},
              {"waehrung", waehrung.empty() ? std::string("EUR") : waehrung}};
}

Json vorschlag_json(const std::string& frage, const befehle::Vorschlag& v) {
  // Something in the command is unclear, so only the question back goes out. Without ids and an
  // action the page has nothing to confirm.
  if (!v.ausfuehrbar)
    return Json{{"art", "vorschlag"}, {"frage", frage}, {"ausfuehrbar", false}, {"rueckfrage", v.rueckfrage}};
  Json dok = Json::array();
  // Only the shown rows are limited. "ids" below names every document, because the confirming
  // request sends them back and acts on them.
  for (std::size_t i = 0; i < v.dokumente.size() && i < befehle::MAX_VORSCHAU; ++i)
    dok.push_back(dokument_json(v.dokumente[i]));
  // Signed, since fewer documents than the limit would wrap round to a huge number. Three
  // documents beyond MAX_VORSCHAU give a "weitere" of 3; at or below the limit it is 0.
  const auto n = static_cast<std::int64_t>(v.dokumente.size());
  return Json{{"art", "vorschlag"},
              {"frage", frage},
              {"ausfuehrbar", true},
              {"aktion", v.aktion},
              {"wert", v.wert.value_or("")},
              {"beschreibung", v.beschreibung},
              {"hinweise", v.hinweise},
              {"ids", v.ids()},
              {"dokumente", dok},
              {"weitere", std::max<std::int64_t>(0, n - static_cast<std::int64_t>(befehle::MAX_VORSCHAU))}};
}

// Goes one of three ways: an answer by rules alone, a proposed command, or an answer with the
// model. The function shares its name with the namespace; fragen:: still means the namespace,
// because a name before :: is never looked up as a function.
Antwort fragen(db::Connection& conn, const config::Settings& s, const std::string& roh, const Json& kennung_wert) {
  const auto kennung = gespraech::gueltig_wert(kennung_wert);
  // One lock per conversation, so two questions in it run one after the other and the second can
  // build on the first. `sperre` is declared before the guard so that it outlives it and the mutex
  // still exists when it is released.
  const auto sperre = gespraech::sperre(kennung);
  std::lock_guard halten(*sperre);
  const auto frage = util::strip(roh);
  if (frage.empty()) throw LeereFrage(i18n::gettext("Die Frage ist leer."));
  // A question is a sentence or a few; a longer text would be stored and
  // sent back with every reading of the conversation.
  if (util::codepoint_length(frage) > MAX_FRAGE_ZEICHEN)
    throw LeereFrage(i18n::gettext("Die Frage ist zu lang. Bitte fassen Sie sie in höchstens 4000 Zeichen."));

  std::optional<fragen::Anfrage> vorher;
  if (auto j = gespraech::vorige_anfrage_json(conn, kennung)) {
    try {
      vorher = fragen::Anfrage::aus_dict(*j);
    } catch (const std::exception&) {
      // A stored request that no longer reads gives no context.
    }
  }
  // Points into `vorher`, which must not be changed from here on.
  const fragen::Anfrage* v = vorher ? &*vorher : nullptr;
  Antwort antwort;
  const bool befehl_moeglich = befehle::klingt_nach_befehl(frage);
  std::optional<fragen::Anfrage> gelesen;
  // Read once: the reading that decides the way also answers.
  const bool ohne = fragen::ohne_modell(conn, s, frage, v, &gelesen);
  // This way builds no client at all, so it works and stays quick while the model service is down.
  // With a command word the model is asked even if the rules could answer, since the sentence may
  // be meant as an order.
  if (!befehl_moeglich && ohne) {
    antwort = beantworten(conn, s, frage, kennung, v, nullptr, gelesen, ohne);
  } else {
    // Stays empty if building the client fails; the failure is then already the answer and the
    // block below is skipped.
    std::optional<ChatKlient> k;
    try {
      k.emplace(klient_bauen(s));
    } catch (const std::exception& e) {
      antwort = {fehlerantwort(frage, e)};
    }
    if (k) {
      std::exception_ptr ausfall;
      // A failing model is not thrown but left in `ausfall`, with "frage" as the action. The
      // action alone therefore does not tell a real question from a failed reading.
      const auto befehl = befehle::verstehe(k->client(), frage, &ausfall);
      if (befehl.aktion != "frage") {
        // Only the proposal goes out: nothing is changed and nothing stored until /chat/ausfuehren
        // is called.
        antwort = {vorschlag_json(frage, befehle::vorschlagen(conn, s, befehl))};
      } else if (ausfall && befehl_moeglich && !ohne) {
        // A command needs the model; its words searched as a question
        // would only find nothing.
        if (!k->hat_antwortmodell()) {
          antwort = {modell_fehlt(frage)};
        } else {
          try {
            // The content of an exception_ptr can be reached only by throwing it again.
            std::rethrow_exception(ausfall);
          } catch (const std::exception& e) {
            antwort = {fehlerantwort(frage, e)};
          }
        }
      } else {
        // Reached for real questions and also after a failure, if the rules can answer or no
        // command word was there. In the last case the model is tried once more, and its error is
        // told by beantworten.
        antwort = beantworten(conn, s, frage, kennung, v, &*k, gelesen, ohne);
      }
    }
  }
  // Done in one place for all ways above. Proposals carry no "text", so the HTML is made for
  // answers only.
  auto& j = antwort.json;
  if (!kennung.empty()) j["gespraech"] = kennung;
  if (j["art"] == "antwort") j["html"] = fragen::html_von(j["text"].get<std::string>());
  return antwort;
}

// ---- the CSV of an answer ---------------------------------------------------------------

std::string betrag(const db::Wert& w) {
  // Cents with a decimal comma and no thousands separator: 123456 gives "1234,56". The sign is set
  // apart because -5 / 100 is 0 and would lose it; so -5 becomes "-0,05".
  if (w.is_null()) return "";
  const auto c = w.as_int();
  const auto a = c < 0 ? -c : c;
  const auto rest = a % 100;
  return std::string(c < 0 ? "-" : "") + std::to_string(a / 100) + "," + (rest < 10 ? "0" : "") + std::to_string(rest);
}

std::string dateiname(const std::string& frage, std::int64_t id) {
  // A run of other characters becomes one hyphen: "Wie viel USt 2026?" with entry 7 gives
  // "fendrel-Wie-viel-USt-2026-7.csv". Quotes and line breaks go the same way, which lets the name
  // stand between quotes in the header.
  static const util::Regex anderes("[^0-9A-Za-zÄÖÜäöüß]+");
  auto kurz = anderes.sub("-", frage);
  const auto a = kurz.find_first_not_of('-');
  kurz = a == std::string::npos ? "" : kurz.substr(a, kurz.find_last_not_of('-') - a + 1);
  // Cut by code points, so an umlaut at the edge is not torn in half.
  kurz = util::substr_cp(kurz, 0, 48);
  // A question made only of signs leaves nothing over; the entry's number still keeps the name
  // distinct.
  if (kurz.empty()) kurz = "antwort";
  return "fendrel-" + kurz + "-" + std::to_string(id) + ".csv";
}

Response csv_von(db::Connection& conn, std::int64_t eintrag) {
  auto e = db::chat_eintrag(conn, eintrag);
  if (!e) throw EintragFehlt(i18n::gettext("Diesen Eintrag gibt es im Verlauf nicht mehr."));
  const auto ids = quell_ids(e->quellen);
  // Entries stored without a fingerprint, such as commands, cannot be compared and are written as
  // they are now.
  if (e->stand && !e->stand->empty() && *e->stand != stand(conn, ids))
    throw VeraltetFehler(i18n::gettext("Die Belege dieser Antwort wurden seither geändert. Bitte die Frage neu "
                                       "stellen, damit Antwort und Datei zusammenpassen."));
  auto zeile = [](const std::vector<std::string>& felder) {
    std::string z;
    for (std::size_t i = 0; i < felder.size(); ++i) z += (i ? ";" : "") + util::csv_feld(felder[i]);
    return z + "\r\n";
  };
  std::string csv = zeile(std::vector<std::string>(std::begin(CSV_KOPF), std::end(CSV_KOPF)));
  // The database returns the rows of a piece in no promised order. They are collected by id first
  // and written in the answer's order afterwards.
  std::map<std::int64_t, db::Zeile> zeilen;
  for (std::size_t i = 0; i < ids.size(); i += 500) {
    std::string platz;
    std::vector<db::Wert> werte;
    for (std::size_t j = i; j < ids.size() && j < i + 500; ++j) {
      platz += platz.empty() ? "?" : ", ?";
      werte.emplace_back(ids[j]);
    }
    for (auto& z : conn.query("SELECT d.id, d.file_name, e.document_date, e.document_type, e.invoice_number, "
                              "e.supplier, e.customer, e.net_amount_cents, e.vat_amount_cents, e.gross_amount_cents, "
                              "e.currency, e.payment_due_date, e.payment_date FROM documents d LEFT JOIN extractions "
                              "e ON e.document_id = d.id WHERE d.id IN (" + platz + ")",
                              werte))
      zeilen.emplace(z[0].as_int(), z);
  }
  for (const auto id : ids) {
    auto it = zeilen.find(id);
    // A document that is no longer there is left out instead of giving a row with nothing but its
    // number.
    if (it == zeilen.end()) continue;
    const auto& z = it->second;
    const auto typ = z["document_type"].as_text();
    // A type without a label is written as stored, so the column does not fall empty.
    const auto label = typlabels::type_label(typ);
    csv += zeile({std::to_string(id), z["document_date"].as_text(), label ? i18n::gettext(*label) : typ,
                  z["invoice_number"].as_text(), z["supplier"].as_text(), z["customer"].as_text(),
                  betrag(z["net_amount_cents"]), betrag(z["vat_amount_cents"]), betrag(z["gross_amount_cents"]),
                  z["currency"].as_text(), z["payment_due_date"].as_text(), z["payment_date"].as_text(),
                  z["file_name"].as_text()});
  }
  // The byte order mark in front lets spreadsheet programs recognise UTF-8; without it umlauts can
  // come out garbled.
  auto r = Response::text("\xEF\xBB\xBF" + csv, 200, "text/csv; charset=utf-8");
  r.set_header("Content-Disposition", "attachment; filename=\"" + dateiname(e->frage, eintrag) + "\"");
  return r;
}

// ---- executing a confirmed command -------------------------------------------------------

std::vector<std::int64_t> bestaetigte_ids(const Json& w) {
  // Takes ids as numbers or as strings of digits and passes over everything else: 12 and "12"
  // count, "-3", 1.5 and null do not. At most 18 digits are allowed, which always fits into 64
  // bits, so stoll cannot overflow.
  std::vector<std::int64_t> out;
  auto it = w.find("ids");
  if (it == w.end() || !it->is_array()) return out;
  for (const auto& x : *it) {
    std::string t = x.is_string() ? x.get<std::string>() : x.is_number_integer() ? x.dump() : "";
    if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    out.push_back(std::stoll(t));
  }
  return out;
}

// Acts on the action, value and ids the page sends back from the proposal; the question is not
// read again and no model is asked. Refusals come back as sentences in "fehler" with a normal
// status, other exceptions end the request.
Json ausfuehren(db::Connection& conn, const config::Settings& s, const Json& w) {
  const auto aktion = text(w, "aktion");
  const auto wert_text = text(w, "wert");
  // The proposal sends an empty string where a command has no value; this turns it back into none.
  const std::optional<std::string> wert = wert_text.empty() ? std::nullopt : std::optional<std::string>(wert_text);
  const auto ids = bestaetigte_ids(w);
  std::string meldung;
  std::vector<std::string> fehler;
  try {
    // The start of a run is handed over as a function, which keeps the web part out of the
    // commands; "chat" is passed along as its origin.
    auto erg = befehle::ausfuehren(conn, s, aktion, ids, wert, chatdienste::standard([](const config::Settings& st) {
                                      web::lauf_starten(st, "chat");
                                    }));
    meldung = erg.meldung;
    fehler = erg.hinweise;
  } catch (const befehle::BefehlError& e) {
    fehler.push_back(e.what());
  } catch (const Fehler& e) {
    // A value the preview never sent (the page was changed by hand) or a
    // refusal of the called function: a sentence, not a failed request.
    fehler.push_back(e.what());
  } catch (const std::invalid_argument& e) {
    fehler.push_back(e.what());
  }
  // Only a command that reports something enters the history, under the question or, without one,
  // the name of the action. It gets no sources and no fingerprint. A mere refusal leaves no entry.
  if (!meldung.empty()) {
    const auto kennung = gespraech::gueltig_wert(w.contains("gespraech") ? w["gespraech"] : Json(nullptr));
    auto frage = text(w, "frage");
    db::chat_merken(conn, frage.empty() ? aktion : frage, meldung, {}, "befehl",
                    kennung.empty() ? std::nullopt : std::optional<std::string>(kennung));
  }
  // "leer" lets the page tell a command that had nothing to say from one that was refused.
  return Json{{"meldung", meldung}, {"fehler", fehler}, {"leer", meldung.empty() && fehler.empty()}};
}

}  // namespace

void chat_routen(Api& api) {
  api.get("/chat", [&api](Request& req) {
    auto sitzung = api.belege_conn();
    // A missing parameter stays empty and leads to a new conversation, like an id that is not
    // valid.
    std::string roh;
    if (auto it = req.query.find("gespraech"); it != req.query.end()) roh = it->second;
    return json_antwort(verlauf(sitzung.conn, gespraech::gueltig(roh)));
  });
  api.post("/chat/leeren", [&api](Request& req) {
    auto w = werte(req);
    auto sitzung = api.belege_conn();
    const auto kennung = gespraech::gueltig_wert(w.contains("gespraech") ? w["gespraech"] : Json(nullptr));
    // Without a valid id, none is passed on rather than an empty one. The answer is the history
    // read after clearing: the same conversation if there was an id, a new one otherwise.
    db::chat_leeren(sitzung.conn, kennung.empty() ? std::nullopt : std::optional<std::string>(kennung));
    return json_antwort(verlauf(sitzung.conn, kennung));
  });
  api.post("/chat/fragen", [&api](Request& req) {
    auto w = werte(req);
    auto sitzung = api.belege_conn();
    // A missing "gespraech" is passed as null, so fragen() can treat it like an invalid one and
    // answer without a conversation.
    return json_antwort(fragen(sitzung.conn, sitzung.settings, text(w, "frage"),
                               w.contains("gespraech") ? w["gespraech"] : Json(nullptr)));
  });
  api.post("/chat/ausfuehren", [&api](Request& req) {
    auto w = werte(req);
    auto sitzung = api.belege_conn();
    return Response::json(ausfuehren(sitzung.conn, sitzung.settings, w));
  });
  api.get("/chat/{eintrag}/csv", [&api](Request& req) {
    // The number in the path is the "id" that an answer and each entry of the history carry.
    const auto id = ganzzahl(req, "eintrag");
    auto sitzung = api.belege_conn();
    return csv_von(sitzung.conn, id);
  });
}

}  // namespace fendrel::api
