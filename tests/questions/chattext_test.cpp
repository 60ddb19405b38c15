/*
 * Pins how an answer in plain text becomes HTML for the chat. Blank lines separate paragraphs,
 * lines starting with a dash or a pipe become lists or tables, and "#7" becomes a link to that
 * document. Text from the answer is escaped in each of these forms, so names taken from documents
 * cannot add markup.
 */
#include "fendrel/questions/chattext.hpp"

#include <gtest/gtest.h>

namespace fendrel::fragen {
namespace {

TEST(Chattext, AnswersRenderEscapedWithTablesListsAndDocumentLinks) {
  struct Fall {
    const char* text;
    const char* html;
  };
  // A dash opens a list item only at the start of the line, so " - kein Punkt" falls back to a
  // paragraph. In tables a cell with file name and number shrinks to the link, the name moving to
  // the title, and amount cells get class "r". The "Verstanden als:" line ends the paragraph
  // before it and keeps "(#4)" as plain text.
  for (const Fall& f : {
           Fall{"", ""},
           Fall{"Summe: 12,50 € (#7)\nzweite Zeile\n\nneuer <b>Absatz</b> & 'so'",
                "<p>Summe: 12,50 € (<a href=\"/dokumente/7\">#7</a>)<br>zweite Zeile</p>"
                "<p>neuer &lt;b&gt;Absatz&lt;/b&gt; &amp; &#x27;so&#x27;</p>"},
           Fall{"- a.pdf (#3)\n- \"b\"\n - kein Punkt",
                "<ul><li>a.pdf (<a href=\"/dokumente/3\">#3</a>)</li><li>&quot;b&quot;</li></ul><p> - kein Punkt</p>"},
           // Without a separator the first line is still the header.
           Fall{"| Datei | Betrag |\n|---|:--:|\n| rechnung.pdf (#12) | 12,50 € |\n| Text | -1.234,50 € (netto) |",
                "<table class=\"antwort-tabelle\"><thead><tr><th>Datei</th><th>Betrag</th></tr></thead><tbody>"
                "<tr><td class=\"beleg\"><a href=\"/dokumente/12\" title=\"rechnung.pdf\">#12</a></td>"
                "<td class=\"r\">12,50 €</td></tr><tr><td>Text</td><td class=\"r\">-1.234,50 € (netto)</td></tr>"
                "</tbody></table>"},
           Fall{"|A|B|\n|x|y|", "<table class=\"antwort-tabelle\"><thead><tr><th>A</th><th>B</th></tr></thead>"
                                "<tbody><tr><td>x</td><td>y</td></tr></tbody></table>"},
           Fall{"Text\nVerstanden als: Summe · (#4) <x>",
                "<p>Text</p><p class=\"deutung\">Verstanden als: Summe · (#4) &lt;x&gt;</p>"},
       })
    EXPECT_EQ(html_von(f.text), f.html) << f.text;
}

}  // namespace
}  // namespace fendrel::fragen
