/*
 * Tests the words of a booking's texts for being reference tokens, so that a party is shown by its
 * name where one can be found. The counterparty wins if it is not a token as a whole. Otherwise
 * posting text and then purpose are tried without their leading tokens, and the raw texts are the
 * last resort.
 */
#include "fendrel/finance/bankname.hpp"

#include <vector>

#include "fendrel/util/text.hpp"

namespace fendrel::bankname {

namespace {

bool kennung_wort(std::string_view t) {
  if (t.empty()) return false;
  bool ziffer = false;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      ziffer = true;
    } else if (!((c >= 'A' && c <= 'Z') || c == '/' || c == '.' || c == '_' || c == '-')) {
      return false;
    }
  }
  // Capitals alone are no token: "MUELLER" stays a name, while "AB12/3" is one. A lower-case
  // letter or an umlaut has already returned false.
  return ziffer;
}

std::vector<std::string> woerter(std::string_view text) {
  std::vector<std::string> out;
  std::string wort;
  for (char32_t c : util::to_u32(text)) {
    if (util::is_space(c)) {
      if (!wort.empty()) out.push_back(std::move(wort));
      wort.clear();
    } else {
      wort += util::from_u32(std::u32string(1, c));
    }
  }
  if (!wort.empty()) out.push_back(std::move(wort));
  return out;
}

std::string getrimmt(const std::optional<std::string_view>& t) { return t ? util::strip(*t) : std::string(); }

}  // namespace

bool ist_kennung(const std::optional<std::string_view>& text) { return kennung_wort(getrimmt(text)); }

std::string ohne_kennung(const std::optional<std::string_view>& text) {
  if (!text) return "";
  const auto w = woerter(*text);
  // Only leading tokens go; "4711 MUELLER 22" gives "MUELLER 22".
  std::size_t i = 0;
  while (i < w.size() && kennung_wort(w[i])) ++i;
  std::string out;
  for (; i < w.size(); ++i) out += (out.empty() ? "" : " ") + w[i];
  return out;
}

std::string name(const std::optional<std::string_view>& gegenpartei,
                 const std::optional<std::string_view>& buchungstext,
                 const std::optional<std::string_view>& zweck) {
  const std::string g = getrimmt(gegenpartei);
  if (!g.empty() && !kennung_wort(g)) return g;
  for (const auto& t : {buchungstext, zweck})
    if (auto n = ohne_kennung(t); !n.empty()) return n;
  // Here g is empty or itself a token, and neither other text held a name.
  if (!g.empty()) return g;
  if (auto b = getrimmt(buchungstext); !b.empty()) return b;
  return getrimmt(zweck);
}

}  // namespace fendrel::bankname
