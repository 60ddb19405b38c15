/*
 * Builds the page by appending to one string, from fixed markup and the caller's escaped texts. It
 * reads no template, database or catalogue, so it still works when those fail.
 */
#include "fendrel/web/notseite.hpp"

namespace fendrel::web {

namespace {

// The variables come from the stylesheet that the page links; colours and spacing here have no
// fallback values of their own.
constexpr std::string_view STIL =
    "body{min-height:100vh;margin:0;display:flex;align-items:center;justify-content:center;"
    "background:var(--bg);color:var(--text);font-family:var(--font-body);font-size:var(--schrift-sm);"
    "line-height:var(--schrift-sm-zeile);padding:var(--abstand-4);box-sizing:border-box}"
    "main{max-width:32rem;background:var(--surface);border:1px solid var(--divider);"
    "border-radius:var(--radius-lg);padding:var(--abstand-5)}"
    "h1{font-size:var(--schrift-md);line-height:var(--schrift-md-zeile);font-weight:600;margin:0 0 var(--abstand-2)}"
    "p{margin:0 0 var(--abstand-3);color:var(--text-dim)}p:last-child{margin-bottom:0}"
    "a{display:inline-flex;align-items:center;min-height:44px;padding:0 var(--abstand-4);"
    "border-radius:var(--radius-md);background:var(--accent);color:var(--bg);text-decoration:none;font-weight:500}"
    "a:focus-visible{outline:2px solid var(--accent);outline-offset:2px}";

}  // namespace


// The title given becomes only the heading, the browser's title stays fixed. Without a title or
// link their elements are left out, and an empty list of paragraphs gives no paragraph.
Response notseite(const std::vector<std::string>& absaetze, std::string_view titel,
                  const std::optional<Verweis>& link, int status, std::string_view sprache) {
  std::string s;
  s += "<!doctype html>";
  s += "<html lang=\"" + html_escape(sprache) + "\"><head><meta charset=\"utf-8\">";
  s += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  s += "<title>fendrel</title>";
  s += "<link rel=\"stylesheet\" href=\"/static/zevivede-tokens.css\">";
  s += "<style>";
  s += STIL;
  s += "</style></head><body><main>";
  if (!titel.empty()) s += "<h1>" + html_escape(titel) + "</h1>";
  for (const auto& a : absaetze) s += "<p>" + html_escape(a) + "</p>";
  // The target stands in a quoted attribute, so it is escaped too: a quote in it would otherwise
  // end the attribute early.
  if (link) s += "<p><a href=\"" + html_escape(link->ziel) + "\">" + html_escape(link->beschriftung) + "</a></p>";
  s += "</main></body></html>";
  return Response::html(std::move(s), status);
}

}  // namespace fendrel::web
