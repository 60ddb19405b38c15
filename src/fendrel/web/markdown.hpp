#pragma once
// Markdown to HTML for the pages (report bodies): CommonMark with GFM
// tables; raw HTML in the text is never passed through.
#include <string>

namespace fendrel::web {

std::string markdown_html(const std::string& markdown);

}  // namespace fendrel::web
