#pragma once
// Document word search: many questions name the thing itself (a product, a
// shop, a word on a line item). The search looks the question's words up in
// supplier and customer names, line items, descriptions and recognised text,
// without interpretation, and scores every document by how rare the words
// are that hit it. A hit in a name, a line item or the description is sure;
// a hit only in the recognised text is not taken for an answer.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/models.hpp"
#include "fendrel/db/connection.hpp"

namespace fendrel::fragen {

// What the question reader knows about words: filler words to drop, and
// words it explains itself (legal forms, document kinds, interpretation
// words), which only count when nothing else is left.
struct Wortarten {
  std::function<bool(std::string_view)> stoppwort;
  std::function<bool(std::string_view)> erklaert;
};

// Maximal runs of ASCII letters and digits, ä ö ü Ä Ö Ü ß and the lower-case
// Polish letters ą ć ę ł ń ó ś ź ż, in order.
std::vector<std::string> frage_tokens(std::string_view text);

// Short ending removed (and a leading "ge" of a long word), when at least
// four characters remain; otherwise the word itself.
std::string suchstamm(std::string_view wort);

// The search terms of a question: kept tokens without repeats, then the
// joined pairs of neighbours ("klebe band" also gives "klebeband").
std::vector<std::string> suchbegriffe(std::string_view frage, const Wortarten& w = {});

struct Treffer {
  db::Zeile row;  // the document row of the first term that hit it
  double punkte = 0;
  std::vector<std::string> woerter;     // the terms that hit, in order
  std::vector<std::string> positionen;  // matching line-item descriptions
  std::optional<std::string> beschreibung;
  bool treffsicher = false;
};

struct Suchergebnis {
  std::vector<db::Zeile> rows;  // best first
  std::map<std::int64_t, Treffer> treffer;
};

// Searches the active documents without duplicates, or with `papierkorb`
// the documents in the trash.
Suchergebnis belegsuche(db::Connection& conn, std::string_view frage, bool papierkorb = false,
                        const Wortarten& w = {});

// A clear hit: some record scores at least 0.5 and is sure.
bool deutlich(const Suchergebnis& s);

// The answer made of a search: a hit list, the question back when no hit is
// sure, or the no-hit text (naming documents of the trash when given). With
// a reason (the model could not be used), a plain list of the places found.
models::QaAnswer trefferliste(std::string_view frage, const Suchergebnis& s,
                              const std::vector<db::Zeile>* papierkorb = nullptr,
                              const std::optional<std::string>& grund = std::nullopt, const Wortarten& w = {});

}  // namespace fendrel::fragen
