/*
 * Checks three parts of the web layer in memory, without a server or a socket: the HTML message
 * page, the router and the lookups on a request. The page tests call notseite() and search the
 * finished body for exact markup. The router tests first send requests through dispatch() to see
 * which handler answers, then put a table of patterns and paths straight to Router::passt(). The
 * tests share no state, so their order does not matter.
 */
#include "fendrel/web/notseite.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fendrel/web/http.hpp"

namespace fendrel::web {
namespace {

TEST(Notseite, EscapesEveryTextAndKeepsTheStatus) {
  auto r = notseite({"Ordner </p><script>&", "zweiter"}, "Titel <b>", Verweis{"/x\" onclick=\"y", "Weiter & gut"}, 503,
                    "d\"e");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // Searching backwards from position 0 can only hit at 0, so this means "the body starts with".
  // The last argument ends up in the lang attribute.
  EXPECT_EQ(r.body.rfind("<!doctype html><html lang=\"d&quot;e\"><head><meta charset=\"utf-8\">", 0), 0u);
  EXPECT_NE(r.body.find("<h1>Titel &lt;b&gt;</h1>"), std::string::npos);
  EXPECT_NE(r.body.find("<p>Ordner &lt;/p&gt;&lt;script&gt;&amp;</p><p>zweiter</p>"), std::string::npos);
  // Unescaped, the quote in the target would close href and turn the rest into an onclick
  // attribute.
  EXPECT_NE(r.body.find("<p><a href=\"/x&quot; onclick=&quot;y\">Weiter &amp; gut</a></p>"), std::string::npos);
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  EXPECT_NE(r.body.find("<link rel=\"stylesheet\" href=\"/static/zevivede-tokens.css\">"), std::string::npos);
}

TEST(Notseite, WithoutHeadingAndLinkOnlyParagraphs) {
  auto r = notseite({"nur das"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("<h1>"), std::string::npos);
  EXPECT_EQ(r.body.find("<a "), std::string::npos);
  // Runs from the opening main tag to the end of the page, so an empty heading or link paragraph
  // would show up here.
  EXPECT_NE(r.body.find("<main><p>nur das</p></main></body></html>"), std::string::npos);
  EXPECT_EQ(html_escape("a'b"), "a&#x27;b");
}

TEST(Router, FirstMatchInRegistrationOrderWins) {
  Router r;
  // This path also fits the wildcard below; registered after it, the request would answer
  // "datei:sw.js".
  r.get("/static/sw.js", [](Request&) { return Response::text("sw"); });
  r.get("/static/{pfad:path}", [](Request& q) { return Response::text("datei:" + q.path_param("pfad")); });
  r.get("/api/geteilt/{marke}", [](Request& q) { return Response::text("marke:" + q.path_param("marke")); });
  r.post("/api/geteilt/{marke}", [](Request&) { return Response::text("post"); });
  // dispatch() gives no value when no pattern fits the path. A path that fits, but only under
  // other methods, gives a 405 response instead.
  auto hole = [&](std::string method, std::string pfad) {
    Request q;
    q.method = std::move(method);
    q.path = std::move(pfad);
    return r.dispatch(q);
  };
  EXPECT_EQ(hole("GET", "/static/sw.js")->body, "sw");
  EXPECT_EQ(hole("GET", "/static/app/fendrel.js")->body, "datei:app/fendrel.js");
  EXPECT_FALSE(hole("GET", "/static/").has_value());
  EXPECT_EQ(hole("GET", "/api/geteilt/abc")->body, "marke:abc");
  EXPECT_EQ(hole("POST", "/api/geteilt/abc")->body, "post");
  EXPECT_EQ(hole("PUT", "/api/geteilt/abc")->status, 405);
  EXPECT_FALSE(hole("GET", "/api/geteilt/abc/d").has_value());
  EXPECT_FALSE(hole("GET", "/api/geteilt/").has_value());
}

// Segments are what lies between slashes, so empty ones count: a trailing
// slash is one more segment, and a path parameter takes the rest verbatim.
TEST(Router, PatternsMatchWholeSegments) {
  struct Fall {
    const char* muster;
    const char* pfad;
    bool passt;
    std::map<std::string, std::string> params;
  };
  // "/a/" has as many segments as "/a/{id}", but the last one is empty and a parameter needs at
  // least one character.
  const std::vector<Fall> faelle = {
      {"/gesundheit", "/gesundheit", true, {}},
      {"/gesundheit", "/gesundheit/", false, {}},
      {"/gesundheit/", "/gesundheit/", true, {}},
      {"/gesundheit", "/gesundheitx", false, {}},
      {"/a/b", "/a", false, {}},
      {"/a", "/a/b", false, {}},
      {"/", "/", true, {}},
      {"/", "", false, {}},
      {"/a/{id}", "/a/7", true, {{"id", "7"}}},
      {"/a/{id}", "/a/", false, {}},
      {"/a/{id}", "/a//", false, {}},
      {"/a/{id}/b", "/a/7/b", true, {{"id", "7"}}},
      {"/a/{id}/b", "/a/7/c", false, {}},
      {"/api/{x}/{y}", "/api/eins/zwei", true, {{"x", "eins"}, {"y", "zwei"}}},
      {"/s/{p:path}", "/s/x//y/", true, {{"p", "x//y/"}}},
      {"/s/{p:path}", "/s", false, {}},
      {"/s/{p:path}", "/s/", false, {}},
  };
  for (const auto& f : faelle) {
    // Fresh for each case, so captures of an earlier pattern cannot leak in. After a failed match
    // the content is not checked.
    std::map<std::string, std::string> params;
    EXPECT_EQ(Router::passt(f.muster, f.pfad, &params), f.passt) << f.muster << " gegen " << f.pfad;
    if (f.passt) {
      EXPECT_EQ(params, f.params) << f.muster << " gegen " << f.pfad;
    }
  }
}

TEST(Request, CookiesAndHeadersIgnoreCase) {
  Request q;
  // The quotes around the value and the blank before the semicolon are not part of the cookie's
  // value.
  q.headers.emplace("cookie", "a=1; fendrel_sitzung=\"x:1.y\" ; b=2");
  q.headers.emplace("X-Probe", "ja");
  EXPECT_EQ(q.cookie("fendrel_sitzung"), "x:1.y");
  EXPECT_EQ(q.cookie("b"), "2");
  EXPECT_FALSE(q.cookie("c"));
  EXPECT_EQ(q.header("x-probe"), "ja");
}

}  // namespace
}  // namespace fendrel::web
