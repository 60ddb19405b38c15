/*
 * Answers a page request by filling the template neu.html anew each time: first the block for a
 * present or missing bundle is chosen, then the marks are replaced by language, version, bundle
 * hash and catalogue. The path lists feed the route registration at the end, which gives the page
 * paths one shared handler. The bundle hash is the one value that changes and outlives a request,
 * so it sits behind a mutex.
 */
#include "fendrel/web/huelle.hpp"

#include <chrono>
#include <mutex>
#include <system_error>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/notseite.hpp"

namespace fendrel::web {

namespace fs = std::filesystem;

const std::vector<std::string_view>& seiten() {
  static const std::vector<std::string_view> S{
      "/uebersicht", "/dokumente", "/belege", "/pruefung", "/chat", "/fragen", "/finanzen", "/finanzplan",
      "/kreditrechner", "/konten", "/konten/stapel", "/kasse", "/rechnungen", "/rechnungen/entwuerfe",
      "/rechnungen/angebote", "/rechnungen/mahnungen", "/kunden", "/berichte", "/anlagen", "/email", "/postfach", "/quellordner",
      "/export", "/buchhaltung", "/backups", "/papierkorb", "/unterlagen", "/hochladen", "/verbund", "/handy",
      "/mehr", "/fehler", "/einsortieren", "/ordner/einsortieren", "/einstellungen"};
  return S;
}

// Each entry also stands in seiten(), which registers the bare path; this list adds only what lies
// below it, such as /belege/2024.
const std::vector<std::string_view>& unterseiten() {
  static const std::vector<std::string_view> U{"/dokumente", "/belege", "/berichte"};
  return U;
}

const std::vector<std::string_view>& weitere_huellenpfade() {
  static const std::vector<std::string_view> W{"/einrichtung", "/einrichtung/abhaengigkeiten", "/verbund/bericht",
                                               "/anmelden",    "/unterwegs",                  "/verbinden",
                                               "/neu"};
  return W;
}

std::string katalog_fuer_skript(std::string_view sprache) {
  util::JsonStyle stil;
  stil.ensure_ascii = false;
  std::string roh = util::dumps(i18n::fuer_oberflaeche(sprache), stil);
  std::string out;
  out.reserve(roh.size());
  // In JSON a "<" can stand only inside a string, where the escape decodes to the same character.
  // The script sees the text unchanged, while the HTML parser finds no closing script tag in it.
  for (char c : roh) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

namespace {

void ersetze(std::string& text, std::string_view marke, std::string_view wert) {
  // The search goes on behind the inserted value, so a value that contains its own mark is not
  // replaced again and cannot loop for ever.
  for (auto pos = text.find(marke); pos != std::string::npos; pos = text.find(marke, pos + wert.size()))
    text.replace(pos, marke.size(), wert);
}

// The conditional blocks {% if gebaut %}A{% else %}B{% endif %} (not nested).
void waehle(std::string& text, bool gebaut) {
  constexpr std::string_view WENN = "{% if gebaut %}", SONST = "{% else %}", ENDE = "{% endif %}";
  for (auto a = text.find(WENN); a != std::string::npos; a = text.find(WENN, a)) {
    auto b = text.find(SONST, a);
    auto e = text.find(ENDE, a);
    // A block without an end stays in the text, together with all blocks after it.
    if (e == std::string::npos) return;
    // The else found may belong to a later block; then this one has no else part, and with gebaut
    // false it vanishes.
    if (b == std::string::npos || b > e) b = e;
    std::string ja = text.substr(a + WENN.size(), b - a - WENN.size());
    std::string nein = b < e ? text.substr(b + SONST.size(), e - b - SONST.size()) : std::string();
    text.replace(a, e + ENDE.size() - a, gebaut ? ja : nein);
  }
}

// A short hash of the bundle's script and style: it changes with their
// content, which lets their address be cached for a year. Hashed again only
// when a file's time or size changed.
std::string stand_von(const fs::path& app) {
  static std::mutex m;
  static std::string merkmal, stand;
  // Taken before the contents are read: if a file changes in between, the next call sees another
  // time or size and hashes again. A missing file counts as 0:0.
  std::string jetzt = app.string() + ";";
  for (const char* name : {"fendrel.js", "fendrel.css"}) {
    std::error_code ec;
    const auto p = app / name;
    const auto t = fs::last_write_time(p, ec);
    const auto g = ec ? 0 : fs::file_size(p, ec);
    jetzt += std::to_string(ec ? 0 : t.time_since_epoch().count()) + ":" + std::to_string(g) + ";";
  }
  std::lock_guard lock(m);
  if (jetzt != merkmal) {
    std::string inhalt;
    // The zero byte marks where the script ends, so that moving text from one file to the other
    // changes the hash.
    for (const char* name : {"fendrel.js", "fendrel.css"}) inhalt += util::try_read_file(app / name).value_or("") + '\0';
    stand = util::sha256_hex(inhalt).substr(0, 16);
    merkmal = jetzt;
  }
  return stand;
}

}  // namespace

Response huelle(const fs::path& vorlagen, const fs::path& statisch) {
  const std::string& sprache = i18n::aktuell();
  auto vorlage = util::try_read_file(vorlagen / "neu.html");
  if (!vorlage) return notseite({i18n::gettext("Die Oberfläche ist in diesem Bau nicht enthalten.")}, "fendrel");
  std::error_code ec;
  fs::path bundle = statisch / "app" / "fendrel.js";
  bool gebaut = fs::is_regular_file(bundle, ec);
  std::string text = std::move(*vorlage);
  // Must run before any value is inserted, or a value holding block marks would be read as part of
  // the template.
  waehle(text, gebaut);
  ersetze(text, "{{ fehlt }}", html_escape(i18n::gettext("Die Oberfläche ist in diesem Bau nicht enthalten.")));
  ersetze(text, "{{ sprache }}", html_escape(sprache));
  ersetze(text, "{{ lang }}", html_escape(i18n::katalog_sprache(sprache)));
  ersetze(text, "{{ richtung }}", html_escape(i18n::richtung(sprache)));
  ersetze(text, "{{ version }}", html_escape(bauinfo::VERSION));
  ersetze(text, "{{ stand }}", stand_von(bundle.parent_path()));
  // The catalogue goes in last, so marks inside its texts stay untouched. It gets no HTML
  // escaping, because a script element does not decode entities.
  ersetze(text, "{{ katalog }}", katalog_fuer_skript(sprache));
  auto antwort = Response::html(std::move(text));
  // The page carries the language and bundle hash of this moment; a stored copy could keep naming
  // an old one.
  antwort.set_header("Cache-Control", "no-store");
  return antwort;
}

void huellen_routen(App& app) {
  // The handlers keep this pointer, so the application must outlive its routes.
  App* a = &app;
  auto& r = app.router();
  auto h = [a](Request& q) { return a->seitenhuelle(q); };
  for (auto p : seiten()) r.get(std::string(p), h);
  for (auto p : unterseiten()) r.get(std::string(p) + "/{rest:path}", h);
  for (auto p : weitere_huellenpfade()) r.get(std::string(p), h);
  r.get("/neu/{rest:path}", h);
  r.get("/ausstattung", [](Request&) { return Response::redirect("/einrichtung/abhaengigkeiten", 303); });
}

}  // namespace fendrel::web
