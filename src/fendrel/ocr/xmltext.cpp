/*
 * Loads XML into a pugixml document and gathers its text. A caller first parses with xml_parsen,
 * then reads element names or collected text from the resulting tree, which must outlive the nodes
 * and name views taken from it.
 */
#include "fendrel/ocr/xmltext.hpp"

#include <cstring>

#include "fendrel/util/text.hpp"

namespace fendrel::ocr {

bool xml_parsen(pugi::xml_document& doc, std::string_view bytes, std::string& fehler) {
  // No DOCTYPE handling beyond skipping it: declared entities stay unexpanded.
  const unsigned optionen = pugi::parse_default | pugi::parse_cdata;
  // load_buffer copies the input, so the tree does not depend on `bytes` afterwards.
  auto r = doc.load_buffer(bytes.data(), bytes.size(), optionen, pugi::encoding_auto);
  if (!r) {
    fehler = std::string(r.description()) + " bei Byte " + std::to_string(r.offset);
    return false;
  }
  if (!doc.document_element()) {
    fehler = "kein Wurzelelement";
    return false;
  }
  return true;
}

std::string_view lokaler_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}


std::string textstuecke(const pugi::xml_node& wurzel, std::size_t max_zeichen) {
  std::string out;
  std::size_t zeichen = 0;
  // Walk in document order without recursion: deeply nested input cannot
  // exhaust the stack.
  pugi::xml_node n = wurzel.first_child();
  // The limit is tested only between pieces, so the last piece may overshoot it; the cut after the
  // loop corrects that. Joining spaces count too: "abc" and "def" make 7.
  while (n && zeichen < max_zeichen) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      std::string stueck = util::strip(n.value());
      if (!stueck.empty()) {
        if (!out.empty()) {
          out += ' ';
          ++zeichen;
        }
        zeichen += util::codepoint_length(stueck);
        out += stueck;
      }
    }
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != wurzel && !n.next_sibling()) n = n.parent();
    // Climbing back to `wurzel` ends the walk, so its own siblings are never read.
    if (!n || n == wurzel) break;
    n = n.next_sibling();
  }
  if (zeichen > max_zeichen) out = util::truncate_cp(out, max_zeichen);
  return out;
}

}  // namespace fendrel::ocr
