// The Content-Disposition of downloads and the header values every answer
// writes: nothing from a file name may end a header.
#include "fendrel/web/dateiname.hpp"

#include <gtest/gtest.h>

#include "fendrel/web/http.hpp"

namespace fendrel::web {
namespace {

// Compares the complete header value for names with umlauts, quotes, line breaks, invalid UTF-8
// and slashes, then shows that Response itself blanks control characters in the values it is
// given.
TEST(Dateiname, AsciiStandInAndWholeNameEncoded) {
  struct Fall {
    std::string art, name, erwartet;
  };
  // Each replaced character gets one underscore: the two bytes of ä give one, the invalid bytes FF
  // FE give two.
  const std::vector<Fall> faelle = {
      {"inline", "Rechnung März.pdf",
       "inline; filename=\"Rechnung M_rz.pdf\"; filename*=UTF-8''Rechnung%20M%C3%A4rz.pdf"},
      {"attachment", "a\"b\\c\r\n%?.pdf",
       "attachment; filename=\"a_b_c____.pdf\"; filename*=UTF-8''a%22b%5Cc%0D%0A%25%3F.pdf"},
      {"inline", "x\";\tContent-Type: text/html",
       "inline; filename=\"x_;_Content-Type: text/html\"; filename*=UTF-8''x%22%3B%09Content-Type%3A%20text%2Fhtml"},
      {"attachment", "\xff\xfe.pdf", "attachment; filename=\"__.pdf\"; filename*=UTF-8''%FF%FE.pdf"},
      {"attachment", "ordner/../x.pdf", "attachment; filename=\"ordner/../x.pdf\"; filename*=UTF-8''ordner%2F..%2Fx.pdf"},
  };
  for (const auto& f : faelle) EXPECT_EQ(dateiname_kopf(f.art, f.name), f.erwartet) << f.name;
}

TEST(Dateiname, HeaderValuesLoseTheirControlCharacters) {
  Response r;
  r.set_header("Content-Disposition", "inline; filename=\"x\r\nContent-Type: text/html\r\n\r\n<script>\"");
  // The explicit length 6 keeps the bytes after the NUL, where a plain literal would end at "a".
  r.add_header("X-Name", std::string("a\0b\x7f\tc", 6));
  EXPECT_EQ(r.header("Content-Disposition"), "inline; filename=\"x  Content-Type: text/html    <script>\"");
  // NUL and DEL each turn into a space, but the tab stays.
  EXPECT_EQ(r.header("X-Name"), "a b \tc");
  EXPECT_EQ(r.headers.size(), 2u);
}

}  // namespace
}  // namespace fendrel::web
