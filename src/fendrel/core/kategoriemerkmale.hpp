#pragma once
// The kinds of expense a question can name ("Miete", "Software" ...): the
// words a question uses for each and the features that mark a document of
// that kind in its texts. The search text keeps, with each document, which
// kinds its own texts show, so a question need not compare every document's
// text again; a change to a kind's features changes what is kept, and needs
// a schema step that computes it anew (`db::merkmale_alle`).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::kategoriemerkmale {

struct Kategorie {
  std::string_view key;
  std::vector<std::string_view> namen;     // question words
  std::vector<std::string_view> merkmale;  // features found in documents
};
const std::vector<Kategorie>& KATEGORIEN();
const Kategorie* kategorie(std::string_view key);

// The kinds whose features occur in a case-folded text (folded as the
// program's LIKE folds), as bits: bit i for KATEGORIEN()[i]. A text of several
// fields joined by line ends finds a feature exactly where one of the fields
// holds it, since no feature holds a line end.
std::uint64_t im_text(std::string_view gefaltet);

}  // namespace fendrel::kategoriemerkmale
