/*
 * Turns a typed text into search words and FTS5 query text, and tests stored texts for a folded
 * substring. woerter splits the text; aufgeteilt swaps long words for the pieces that teile cuts,
 * while fts_ausdruck builds its query straight from woerter. falten and enthaelt share one folding
 * loop, which leaves ill-formed UTF-8 to util::casefold. The needle given to enthaelt has to be
 * folded beforehand, since only the text is folded there. The folding cache and buffer belong to
 * one thread each, so parallel searches need no lock.
 */
#include "fendrel/core/suche.hpp"

#include <algorithm>
#include <unordered_map>

#include "fendrel/util/text.hpp"

namespace fendrel::suche {

namespace {

bool wortzeichen(char32_t c) {
  if ((c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) return true;
  if (c >= 0xC0 && c <= 0x17F) return c != 0xD7 && c != 0xF7;
  return false;
}

void einmal(std::vector<std::string>& liste, const std::string& w) {
  if (std::find(liste.begin(), liste.end(), w) == liste.end()) liste.push_back(w);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when ill-formed.
std::size_t dekodiere(std::string_view s, std::size_t i, char32_t& c) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t min;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, c = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, c = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, c = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1] without a check of its own.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto f = static_cast<unsigned char>(s[i + k]);
    if ((f & 0xC0) != 0x80) return 0;
    c = (c << 6) | (f & 0x3F);
  }
  // Rejects overlong forms: E0 80 80 decodes to 0, below the three-byte minimum of 0x800.
  // Surrogates and values past U+10FFFF are refused as well.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::vector<std::string> woerter(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::u32string wort;
  for (char32_t c : util::to_u32(*text)) {
    if (wortzeichen(c)) {
      wort.push_back(c);
    } else if (!wort.empty()) {
      einmal(out, util::from_u32(wort));
      wort.clear();
    }
  }
  // A word that ends the text has no separator after it to flush it.
  if (!wort.empty()) einmal(out, util::from_u32(wort));
  return out;
}

std::vector<std::string> teile(const std::string& wort) {
  auto u = util::to_u32(wort);
  if (u.size() < TEIL_AB) return {};
  auto kopf = util::from_u32(u.substr(0, TEIL));
  // Cannot underflow, as u has at least 8 code points here. "Druckerpatrone" gives "Drucke" and
  // "atrone"; in a word of 8 the two overlap by four.
  auto schwanz = util::from_u32(u.substr(u.size() - TEIL));
  if (kopf == schwanz) return {kopf};
  return {kopf, schwanz};
}

std::vector<std::string> aufgeteilt(const std::vector<std::string>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) {
    auto t = teile(w);
    if (t.empty()) {
      einmal(out, w);
    } else {
      for (const auto& x : t) einmal(out, x);
    }
  }
  return out;
}

std::string fts_ausdruck(const std::optional<std::string>& text, bool mit_koepfen) {
  std::string out;
  auto anhaengen = [&](const std::string& term) {
    if (!out.empty()) out += " OR ";
    out += term;
  };
  for (auto w : woerter(text)) {
    w.erase(std::remove(w.begin(), w.end(), '"'), w.end());
    if (w.empty()) continue;
    anhaengen("\"" + w + "\"");
    // "Druckerpatrone" yields "Druckerpatrone" OR "Drucke"*; the star stands outside the quotes,
    // where FTS5 reads it as a prefix mark. The tail is left out because FTS5 has no suffix match.
    if (mit_koepfen && util::codepoint_length(w) >= TEIL_AB) anhaengen("\"" + util::substr_cp(w, 0, TEIL) + "\"*");
  }
  return out;
}

namespace {

// Folded forms of U+0080..U+07FF (two-byte sequences), filled once.
const std::vector<std::string>& zweibyte() {
  static const std::vector<std::string> t = [] {
    // Indexed by code point; entries below 0x80 stay empty, as ASCII never reaches the table.
    std::vector<std::string> v(0x800);
    for (char32_t c = 0x80; c < 0x800; ++c) v[c] = util::casefold(util::from_u32(std::u32string(1, c)));
    return v;
  }();
  return t;
}

// Folds `s` into `out` (cleared first); false for ill-formed UTF-8.
bool falten_in(std::string_view s, std::string& out) {
  thread_local std::unordered_map<char32_t, std::string> cache;
  const auto& tabelle = zweibyte();
  out.clear();
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      std::size_t j = i;
      while (j < n && static_cast<unsigned char>(s[j]) < 0x80) ++j;
      std::size_t start = out.size();
      out.append(s.data() + i, j - i);
      for (std::size_t k = start; k < out.size(); ++k) {
        char c = out[k];
        out[k] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      }
      i = j;
      continue;
    }
    char32_t c;
    std::size_t len = dekodiere(s, i, c);
    // out may hold a partial folding at this point, so a caller must not use it after false.
    if (len == 0) return false;
    if (c < 0x800) {
      out += tabelle[c];
    } else {
      auto it = cache.find(c);
      if (it == cache.end()) {
        // Bounds the memory per thread. Clearing has to precede the insert, or the iterator used
        // below would dangle.
        if (cache.size() > 4096) cache.clear();
        it = cache.emplace(c, util::casefold(s.substr(i, len))).first;
      }
      out += it->second;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string falten(std::string_view s) {
  std::string out;
  if (!falten_in(s, out)) return util::casefold(s);  // ill-formed input: the slow path decides
  return out;
}

bool enthaelt(std::string_view text, std::string_view gefaltet) {
  if (gefaltet.empty()) return true;
  if (text.size() * 3 < gefaltet.size()) return false;  // folding grows a text at most threefold
  // Keeps its capacity between calls, so a scan over many texts rarely allocates.
  thread_local std::string puffer;
  if (!falten_in(text, puffer)) return util::casefold(text).find(gefaltet) != std::string::npos;
  return std::string_view(puffer).find(gefaltet) != std::string_view::npos;
}

}  // namespace fendrel::suche
