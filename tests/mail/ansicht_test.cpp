// Preparing a fetched message for the sandboxed frame.
#include "fendrel/mail/ansicht.hpp"

#include <gtest/gtest.h>

namespace fendrel::mail {
namespace {

// Builds a multipart/related mail with one HTML part. The image part is added only when bild_cid
// is not empty, and its body is bild_bytes letters x sent as 8bit, so the decoded size is exactly
// the number passed in.
std::string html_mail(const std::string& html, const std::string& bild_cid, std::size_t bild_bytes) {
  std::string m =
      "From: Shop <info@shop.de>\r\nTo: Anna <anna@example.org>, b@example.org\r\nCc: c@example.org\r\n"
      "Subject: =?UTF-8?Q?Best=C3=A4tigung?=\r\nDate: kein Datum\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/related; boundary=\"g\"\r\n\r\n"
      "--g\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n";
  if (!bild_cid.empty()) {
    m += "--g\r\nContent-Type: image/png\r\nContent-ID: <" + bild_cid + ">\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
         std::string(bild_bytes, 'x') + "\r\n";
  }
  return m + "--g--\r\n";
}

TEST(Mailansicht, HtmlIsPreparedForAFrameWithoutNetwork) {
  // The HTML asks for cid:Logo1 while the part is called LOGO1, so the replacement below passes
  // only if the lookup ignores case.
  auto v = aus_rohdaten(html_mail("<img src=\"cid:Logo1\"><a href=\"x\" target=_top rel=opener>x</a>", "LOGO1", 10));
  EXPECT_EQ(v.betreff, "Bestätigung");
  EXPECT_EQ(v.absender, "Shop");
  EXPECT_EQ(v.adresse, "info@shop.de");
  // Cc addresses follow the To addresses in the same list.
  EXPECT_EQ(v.an, (std::vector<std::string>{"Anna <anna@example.org>", "b@example.org", "c@example.org"}));
  EXPECT_FALSE(v.datum);
  EXPECT_TRUE(v.text.empty());
  // Ten bytes of x give 16 base64 characters, the last two being padding.
  EXPECT_NE(v.html.find("src=\"data:image/png;base64,eHh4eHh4eHh4eA==\""), std::string::npos) << v.html;
  EXPECT_NE(v.html.find("target=\"_blank\" rel=\"noopener noreferrer\""), std::string::npos) << v.html;
  EXPECT_FALSE(v.externe_bilder);
  EXPECT_EQ(v.als_nachricht(7).sender, "Shop <info@shop.de>");

  // One byte over CID_GRENZE leaves the cid reference as it was instead of embedding the image.
  auto gross = aus_rohdaten(html_mail("<img src=\"cid:logo1\">", "logo1", CID_GRENZE + 1));
  EXPECT_NE(gross.html.find("cid:logo1"), std::string::npos);
}

TEST(Mailansicht, EachPreparationStep) {
  struct Fall {
    std::string ein, aus;
  };
  // In the second case &#114; stands for r, so entities must be decoded before the value is
  // compared with refresh.
  for (const auto& f : std::vector<Fall>{
           {"<META HTTP-EQUIV=\"Refresh\" content=\"0;url=http://x\">a", "a"},
           {"<meta http-equiv=\"&#114;efresh\" content=\"0\">a", "a"},
           {"<meta charset=\"utf-8\">a", "<meta charset=\"utf-8\">a"},
       })
    EXPECT_EQ(meta_refresh_entfernen(f.ein), f.aus) << f.ein;
  EXPECT_EQ(ziele_umschreiben("<a target='_self' rel=\"x y\">"), "<a target=\"_blank\" rel=\"noopener noreferrer\">");
  EXPECT_EQ(ziele_umschreiben("<a target=\"_blank\">"), "<a target=\"_blank\">");
  for (std::string ja : {"<img src=\"//t.example/p.gif\">", "<img src='https://t.example/p'>",
                         "<div style=\"background:url( http://x/y)\">", "<img srcset=\"a.png 2x\">"})
    EXPECT_TRUE(hat_externe_bilder(ja)) << ja;
  EXPECT_FALSE(hat_externe_bilder("<img src=\"data:image/png;base64,AA==\">"));
}

}  // namespace
}  // namespace fendrel::mail
