#pragma once
// The subject of a question in the user's own words, resolved against the
// stock: a word becomes a party only when it hits a supplier or customer
// name the documents carry; a kind of expense becomes a category with its
// features and the suppliers learned from the documents; one word behind two
// different firms becomes a question back instead of a silent sum.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/core/kategoriemerkmale.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/questions/anfrage.hpp"

namespace fendrel::fragen {

// The words of a text: maximal runs of 0-9, a-z, A-Z, the German umlauts
// and ß, and the Polish letters; every other character separates.
std::vector<std::string> tokens(std::string_view text);

// Legal-form words (gmbh, ag, ltd, sp, zoo ...).
bool ist_rechtsform(std::string_view wort);
// The case-folded tokens of a name without legal-form words, joined by
// blanks: "Kranich GmbH" and "KRANICH GMBH" are both "kranich".
std::string kern(std::string_view name);

struct Parteifund {
  std::string text;                  // the winning word or pair, lower case; empty: none
  std::vector<std::string> namen;    // the names it hits, in list order
  std::set<std::size_t> verbraucht;  // indices of the words it consumed
};
// The first word pair, else the first single word, that hits a name.
Parteifund partei_finden(const std::vector<std::string>& woerter, const std::vector<std::string>& namen);

// Two firms behind the party word: fills `unklar` and the ready replies.
void mehrdeutig_pruefen(Anfrage& a, std::string_view frage);
// The question with the typed word replaced by a full name.
std::string in_frage_ersetzen(std::string_view frage, std::string_view wort, std::string_view name);

// (customers of outgoing invoices, suppliers of incoming invoices) whose
// name matches the LIKE pattern, over processed documents.
std::pair<std::vector<std::string>, std::vector<std::string>> rollen(db::Connection* conn, const std::string& muster);

using kategoriemerkmale::Kategorie;
using kategoriemerkmale::KATEGORIEN;
using kategoriemerkmale::kategorie;
// The category whose question word (or word pair) this is; case-folded input.
std::optional<std::string> kategorie_je_name(std::string_view wort);
// The documents whose search index text may hold one of the texts, as a
// condition on d.id (its parameter appended), or empty without the index:
// a document it leaves out holds none of them in the five places.
std::string index_vorauswahl(db::Connection& conn, const std::vector<std::string_view>& muster,
                             std::vector<db::Wert>& params);
// The condition `index_vorauswahl` gives for texts on most documents: a test
// of each row, not a list the statement starts from.
inline constexpr std::string_view BREITE_VORAUSWAHL = "fendrel_in_liste(?, d.id)";
// While one lives on this thread, `index_vorauswahl` reads each set of texts
// once (an answer looks the same word up for several of its statements); a
// change to the database since, by this or another connection, reads anew.
class Vorauswahlspeicher {
 public:
  Vorauswahlspeicher();
  ~Vorauswahlspeicher();
  Vorauswahlspeicher(const Vorauswahlspeicher&) = delete;
  Vorauswahlspeicher& operator=(const Vorauswahlspeicher&) = delete;

 private:
  bool eigen_ = false;
};
// The features of a category in the five places (supplier, customer,
// description, recognised text, line items) as one SQL condition on
// `d` and `e` (without the parties: the last three places only), read from
// the kinds kept with each document; a document marked for refolding is
// compared on its row.
// `vorauswahl` false: the condition stands in an OR that cannot start from
// the documents it names, so they are not listed.
std::string merkmal_bedingung(db::Connection& conn, const Kategorie& k, std::vector<db::Wert>& params,
                              bool mit_parteien = true, bool vorauswahl = true);
// The suppliers a category has learned from the documents, sorted.
std::vector<std::string> kategorie_lieferanten(db::Connection& conn, std::string_view key);

}  // namespace fendrel::fragen
