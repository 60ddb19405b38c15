#pragma once
// Forgiving search words, shared by the document list, the full-text search
// and question answering: every word must occur somewhere, case folded; a
// long word is also looked for by its head and tail, so that a compound
// ("Druckerpatrone") still finds its parts ("Drucker und Patrone").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::suche {

// A word of at least TEIL_AB code points is long; its head and tail are TEIL long.
inline constexpr std::size_t TEIL_AB = 8;
inline constexpr std::size_t TEIL = 6;

// Runs of 0-9, A-Z, a-z and the Latin letters U+00C0-U+017F (without the
// multiplication and division signs), in order of first occurrence, each once
// (exact comparison). Everything else separates words and is dropped.
std::vector<std::string> woerter(const std::optional<std::string>& text);
// Head and tail of a long word (one of them when both are equal); nothing for a short word.
std::vector<std::string> teile(const std::string& wort);
// Every long word replaced by its parts; repeats removed keeping the first.
std::vector<std::string> aufgeteilt(const std::vector<std::string>& woerter);
// The FTS5 query: each word as a phrase, a long word also as a prefix term
// of its head (unless `mit_koepfen` is false); joined with " OR ". Empty text
// when there are no words.
std::string fts_ausdruck(const std::optional<std::string>& text, bool mit_koepfen = true);

// Full case folding, byte for byte the same as util::casefold, with a fast
// path for ASCII (the search runs it over every stored text).
std::string falten(std::string_view text);
// Whether the folded text contains `gefaltet` (already folded).
bool enthaelt(std::string_view text, std::string_view gefaltet);

}  // namespace fendrel::suche
