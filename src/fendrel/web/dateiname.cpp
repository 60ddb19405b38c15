#include "fendrel/web/dateiname.hpp"

#include <algorithm>
#include <cctype>

namespace fendrel::web {

std::string dateiname_kopf(std::string_view art, std::string_view name) {
  // filename: one byte of ASCII per character, so that an old client shows
  // something close; every quote, backslash, control character and
  // character beyond ASCII is an underscore there.
  std::string ersatz;
  for (std::size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    std::size_t laenge = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    bool sicher = c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?' && c != '%';
    ersatz += sicher ? static_cast<char>(c) : '_';
    i += std::min(laenge, name.size() - i);
  }
  // filename*: the whole name as UTF-8, everything outside the attribute
  // characters of RFC 5987 percent-encoded.
  static const char* HEX = "0123456789ABCDEF";
  std::string kodiert;
  for (unsigned char c : name) {
    bool frei = (c < 0x80 && std::isalnum(c)) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (frei) {
      kodiert += static_cast<char>(c);
    } else {
      kodiert += '%';
      kodiert += HEX[c >> 4];
      kodiert += HEX[c & 15];
    }
  }
  return std::string(art) + "; filename=\"" + ersatz + "\"; filename*=UTF-8''" + kodiert;
}

}  // namespace fendrel::web
