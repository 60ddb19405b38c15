/*
 * Checks which members of an Office ZIP container count as text, how their content is joined and
 * cleaned, and which containers are refused. Each test writes its own archive into a temporary
 * directory and hands the path to office_extract_text. Limits and broken containers end in an
 * OfficeError, whose message fehlertext makes comparable; a single unreadable part is merely left
 * out.
 */
#include "fendrel/ocr/office.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include "fendrel/ocr/fehler.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/text.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace fendrel::ocr {
namespace {

using test::TempDir;

// Gives the message of the OfficeError, or an empty string if reading succeeded. Other exception
// types pass through and fail the test.
std::string fehlertext(const std::filesystem::path& p) {
  try {
    office_extract_text(p);
  } catch (const OfficeError& e) {
    return e.what();
  }
  return "";
}

TEST(Office, TextPartsInContainerOrderCleanedUp) {
  TempDir dir;
  test::zip_schreiben(
      dir / "tabelle.xlsx",
      {{"xl/workbook.xml", "<workbook><sheet name=\"Nicht Text\"/></workbook>"},
       {"xl/sharedStrings.xml",
        "<sst><si><t>Menge</t></si><si><t>  Preis\u00a0\u00a0 netto </t></si></sst>"},
       {"xl/worksheets/sheet1.xml", "<worksheet><c><v>42</v></c></worksheet>"},
       {"xl/worksheets/sheet.xml",
        "<worksheet><c><v>ohne Ziffer: kein Textteil</v></c></worksheet>"},
       {"xl/worksheets/sheet2.xml", "<worksheet><c><v>kaputt</worksheet>"}});
  OcrResult r = office_extract_text(dir / "tabelle.xlsx");
  // workbook.xml is no text part, sheet.xml lacks the number, and sheet2.xml is not well-formed;
  // all three drop out without failing the file. Runs of blanks, including non-breaking ones,
  // shrink to one space. Elements are joined by a space and parts by a line break.
  EXPECT_EQ(r.text, "Menge Preis netto\n42");
  EXPECT_EQ(r.engine, "text-layer");
  EXPECT_EQ(r.page_count, 1);
  EXPECT_FALSE(r.confidence.has_value());
  EXPECT_TRUE(is_office("A.DOCX"));
  EXPECT_TRUE(is_legacy_office("a.Xls"));
  EXPECT_FALSE(is_office("a.pdf"));
}

TEST(Office, HostileContainersAreRefusedBeforeParsing) {
  TempDir dir;
  // 401 text parts.
  std::vector<std::pair<std::string, std::string>> viele;
  // One part above the limit of 400.
  for (int i = 1; i <= 401; ++i)
    viele.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml", "<p>x</p>");
  test::zip_schreiben(dir / "viele.pptx", viele);
  EXPECT_EQ(fehlertext(dir / "viele.pptx"), "Datei enthält über 400 Textteile, abgelehnt.");

  // A ZIP bomb: 81 MiB of zeros, deflated to a few kilobytes, in a member
  // that is not even a text part.
  test::zip_schreiben(dir / "bombe.docx", {{"word/document.xml", "<d>klein</d>"},
                                           {"word/media/null.bin", std::string(81u << 20, '\0')}});
  // Makes sure that the file itself is small, so the refusal below can only come from the unpacked
  // size.
  EXPECT_LT(std::filesystem::file_size(dir / "bombe.docx"), 1u << 20);
  EXPECT_EQ(fehlertext(dir / "bombe.docx"), "Datei entpackt sich auf über 80 MB, abgelehnt.");

  // Starts with the ZIP signature but has no directory of members, so it fails on opening.
  util::write_atomic(dir / "kein.docx", "PK\x03\x04 abgeschnitten");
  EXPECT_EQ(fehlertext(dir / "kein.docx").rfind("Datei ist kein lesbarer Office-Container: ", 0),
            0u);

  // External and recursive entities are not expanded.
  test::zip_schreiben(
      dir / "entitaet.docx",
      {{"word/document.xml",
        "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">"
        "<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
        "<d><t>Start &xxe; &b; Ende</t></d>"}});
  OcrResult r = office_extract_text(dir / "entitaet.docx");
  EXPECT_EQ(r.text.find("root:"), std::string::npos);
  // &b; stands for ten times &a;, so even a single expansion would leave ten letters in a row.
  EXPECT_EQ(r.text.find("aaaaaaaaaa"), std::string::npos);
  EXPECT_NE(r.text.find("Start"), std::string::npos);

  // Deep nesting reads without exhausting the stack.
  std::string tief;
  for (int i = 0; i < 200000; ++i) tief += "<a>";
  tief += "tief";
  for (int i = 0; i < 200000; ++i) tief += "</a>";
  test::zip_schreiben(dir / "tief.docx", {{"word/document.xml", tief}});
  EXPECT_EQ(office_extract_text(dir / "tief.docx").text, "tief");
}

TEST(Office, TextIsCutAtTheLimit) {
  std::string lang = "<d>";
  for (int i = 0; i < 70000; ++i) lang += "<t>wörter</t>";  // 7 characters each with the space
  lang += "</d>";
  TempDir dir;
  test::zip_schreiben(dir / "lang.odt", {{"content.xml", lang}});
  OcrResult r = office_extract_text(dir / "lang.odt");
  // Uncut, the text would have 70,000 * 7 - 1 = 489,999 characters. The limit counts code points,
  // not bytes: "ö" takes two bytes in UTF-8 but counts once.
  EXPECT_EQ(util::codepoint_length(r.text), MAX_TEXT_CHARS);
}

}  // namespace
}  // namespace fendrel::ocr
