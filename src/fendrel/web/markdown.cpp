/*
 * Parses the text into a node tree with cmark-gfm and renders that tree as HTML, with the
 * library's extensions registered once per process.
 */
#include "fendrel/web/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace fendrel::web {

std::string markdown_html(const std::string& markdown) {
  static std::once_flag einmal;
  std::call_once(einmal, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // Without CMARK_OPT_UNSAFE raw HTML and dangerous links are left out.
  const int optionen = CMARK_OPT_DEFAULT;
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(optionen), cmark_parser_free);
  // Must be attached before the text is fed in, or table rows would be read as plain paragraphs.
  if (auto* tabelle = cmark_find_syntax_extension("table")) cmark_parser_attach_syntax_extension(parser.get(), tabelle);
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> dok(cmark_parser_finish(parser.get()), cmark_node_free);
  // The extension list belongs to the parser, which must therefore live until the rendering is
  // done.
  char* html = cmark_render_html(dok.get(), optionen, cmark_parser_get_syntax_extensions(parser.get()));
  std::string out = html ? html : "";
  std::free(html);
  return out;
}

}  // namespace fendrel::web
