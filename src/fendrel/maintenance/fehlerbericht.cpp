/*
 * Gathers a problem report from the user's text, a reply address, images, a technical diagnosis
 * and, on request, log text, and posts it as a multipart form. senden drives the whole path: it
 * refuses very short texts, filters the images, collects the diagnosis and sends. Only a transport
 * failure or an unreadable JSON reply leads to als_datei, which stores the same content as a ZIP
 * in the data folder; a refusal by the server just returns its message. A failed check or an
 * unreadable database becomes a text value in the diagnosis, so a damaged installation can still
 * report itself.
 */
#include "fendrel/maintenance/fehlerbericht.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "fendrel/core/aktivitaet.hpp"
#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/maintenance/doctor.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/http.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/util/zip.hpp"

namespace fendrel::fehlerbericht {
namespace {

auto log() { return logging_setup::get_logger("fehlerbericht"); }

// Decimal gigabytes with one digit after the point: 17179869184 bytes are 17.18, times ten and
// rounded 172, so 17.2.
util::Json gb(double bytes) { return std::round(bytes / 1e9 * 10.0) / 10.0; }

// Turns an exception into a failed entry under the given name. Since f() runs before the loop adds
// anything, that entry then stands alone in the list.
util::Json pruefung_sicher(const char* name, const std::function<std::vector<doctor::CheckResult>()>& f) {
  util::Json liste = util::Json::array();
  try {
    for (const auto& r : f()) liste.push_back({{"name", r.name}, {"ok", r.ok}, {"meldung", r.message}});
  } catch (const std::exception& e) {
    liste.push_back({{"name", name}, {"ok", false}, {"meldung", std::string("Prüfung scheiterte: ") + e.what()}});
  }
  return liste;
}

// Tells a database that does not exist yet from one that cannot be read. Either way the caller
// gets an object and no exception derived from std::exception, so the rest of the diagnosis goes
// on.
util::Json datenbank(const config::Settings& settings) {
  std::error_code ec;
  if (!std::filesystem::exists(settings.db_path(), ec)) return {{"lage", "noch keine Datenbank"}};
  try {
    auto conn = db::connect_readonly(settings);
    util::Json j = util::Json::object();
    util::Json dok = util::Json::object();
    for (const auto& [status, n] : db::status_counts(conn)) dok[status] = n;
    j["dokumente"] = dok;
    // The newest job with the fields its row has (older schemas lack some).
    if (auto z = conn.query_one("SELECT * FROM jobs ORDER BY id DESC LIMIT 1")) {
      const util::Json roh = db::als_json(*z);
      util::Json lauf = util::Json::object();
      // Only these five columns are copied; anything else in the job row stays out of the report.
      // Strings are taken as they are, null stays null, and other types become text, so 3 turns
      // into "3".
      for (const char* k : {"kind", "status", "started_at", "finished_at", "error"}) {
        auto it = roh.find(k);
        if (it == roh.end()) continue;
        lauf[k] = it->is_null() ? util::Json(nullptr) : util::Json(it->is_string() ? it->get<std::string>() : it->dump());
      }
      j["letzter_lauf"] = lauf;
    }
    return j;
  } catch (const std::exception& e) {
    return {{"lage", std::string("nicht lesbar (") + e.what() + ")"}};
  }
}

std::string host_von(const std::string& url) {
  auto p = url.find("//");
  std::string rest = p == std::string::npos ? url : url.substr(p + 2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  // An IPv6 host contains colons itself, so it is cut after its bracket and not at the last colon:
  // "[::1]:81" gives "[::1]".
  if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.rfind(':') == std::string::npos ? std::string::npos : rest.rfind(':'));
}

// Wording for the user; the exception's own text goes to the log. An unreadable JSON reply has the
// reason "andere" and ends in the default case.
std::string art_name(const util::http::HttpFehler& e) {
  switch (e.grund()) {
    case util::http::HttpFehler::Grund::zeitablauf: return "Zeitüberschreitung";
    case util::http::HttpFehler::Grund::verbindung: return "Verbindungsfehler";
    case util::http::HttpFehler::Grund::zu_gross: return "Antwort zu groß";
    default: return "Netzwerkfehler";
  }
}

}  // namespace

std::string ziel_url(const config::Settings& settings) {
  std::string url = settings.updates.feed_url();
  auto schema = url.find("://");
  std::size_t pfad = url.find('/', schema == std::string::npos ? 0 : schema + 3);
  if (pfad != std::string::npos) url = url.substr(0, url.rfind('/') >= pfad ? url.rfind('/') : url.size());
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/api/fehlerbericht";
}

// The version in the text is the kernel release that uname reports, in both branches.
std::string plattform() {
  utsname u{};
  if (::uname(&u) != 0) return "unbekannt";
#ifdef __APPLE__
  return std::string("macOS ") + u.release + " " + u.machine;
#else
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
#endif
}

util::Json diagnose(const config::Settings& settings) {
  util::Json j = util::Json::object();
  j["version"] = std::string(bauinfo::VERSION);
  j["veroeffentlicht"] = std::string(bauinfo::VEROEFFENTLICHT);
  j["plattform"] = plattform();
  // __GLIBCXX__ is defined by libstdc++ alone, so this line ties the build to that standard
  // library.
  j["cpp_standardbibliothek"] = "libstdc++ " + std::to_string(__GLIBCXX__) + ", C++ " + std::to_string(__cplusplus);
  j["zeit"] = util::lokale_zeit("%Y-%m-%dT%H:%M:%S%z");
  {
    std::string z = j["zeit"].get<std::string>();
    // 19 characters of date and time plus 5 of offset make 24, and index 22 lies between the
    // offset's hours and minutes. A result of another length is left as it is.
    if (z.size() == 24) z.insert(22, ":");  // +0100 → +01:00
    j["zeit"] = z;
  }
  // filename() is empty for a path ending in a slash, so trailing slashes go first; a lone "/" is
  // kept. Only the last folder name is reported, because the full path can contain the user's
  // name.
  std::string ordner = settings.data_dir.string();
  while (ordner.size() > 1 && ordner.back() == '/') ordner.pop_back();
  j["datenordner"] = std::filesystem::path(ordner).filename().string();
  util::Json rechner = util::Json::object();
  // sysconf returns -1 for a value it cannot determine, so both are checked. They are converted to
  // double before multiplying, which keeps the product from overflowing a long.
  long seiten = ::sysconf(_SC_PHYS_PAGES), groesse = ::sysconf(_SC_PAGE_SIZE);
  if (seiten > 0 && groesse > 0)
    rechner["ram_gb"] = gb(static_cast<double>(seiten) * static_cast<double>(groesse));
  else
    rechner["ram_gb"] = "unbekannt (sysconf)";
  // f_bavail counts the blocks open to ordinary users, which can be fewer than all free ones, in
  // units of f_frsize.
  struct statvfs st {};
  if (::statvfs(settings.data_dir.c_str(), &st) == 0)
    rechner["frei_gb"] = gb(static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize));
  else
    rechner["frei_gb"] = "unbekannt";
  j["rechner"] = rechner;
  // The source folders go in as a size only, not with their paths.
  j["einstellungen"] = {
      {"modell", settings.llm.model()},
      {"chat_modell", settings.llm.chat_model()},
      {"einbettung", settings.llm.embedding_model()},
      {"quellordner", settings.paths.inbox().size()},
      {"ocr_sprachen", settings.ocr.languages().empty() ? std::string("automatisch") : settings.ocr.languages()},
      {"dauerbetrieb", settings.scheduler.enabled()},
      {"intervall_minuten", settings.scheduler.process_interval_minutes()},
      {"backup_zeit", settings.scheduler.backup_time()},
      {"backups_behalten", settings.backup.keep()},
  };
  // Each check has its own wrapper, so a failure of the first does not cost the result of the
  // second.
  util::Json pruefungen = pruefung_sicher("check_tesseract", [&] { return doctor::check_tesseract(settings); });
  for (auto& p : pruefung_sicher("check_ollama", [&] { return doctor::check_ollama(settings); }))
    pruefungen.push_back(p);
  j["pruefungen"] = pruefungen;
  j["datenbank"] = datenbank(settings);
  return j;
}

std::string protokoll(const config::Settings& settings, std::size_t zeilen) {
  auto inhalt = util::try_read_file(settings.data_dir / "logs" / "processing.log");
  if (!inhalt) return "";
  const std::string& text = *inhalt;
  std::vector<std::string> liste;
  std::size_t start = 0;
  // The loop stops when start reaches the end, so a final newline adds no empty line: "a",
  // newline, "b", newline gives two lines.
  while (start < text.size()) {
    auto ende = text.find('\n', start);
    liste.push_back(text.substr(start, ende == std::string::npos ? std::string::npos : ende - start));
    if (ende == std::string::npos) break;
    start = ende + 1;
  }
  // With 1000 lines and a limit of 300 the output starts at index 700; a shorter log is taken from
  // its beginning.
  std::size_t ab = liste.size() > zeilen ? liste.size() - zeilen : 0;
  std::string out;
  for (std::size_t i = ab; i < liste.size(); ++i) {
    if (i > ab) out += "\n";
    out += ohne_namen(liste[i], settings.data_dir);
  }
  // Undecodable bytes become U+FFFD.
  try {
    return util::lesbar(util::Json(out)).get<std::string>();
  } catch (...) {
    return out;
  }
}

std::string protokolltext(const config::Settings& settings) {
  std::string technisch = protokoll(settings, PROTOKOLL_ZEILEN);
  std::string aktivitaet;
  // A report is still worth sending without the activity log, so a failure here costs only that
  // section.
  try {
    aktivitaet = aktivitaet::fuer_bericht(settings, 200);
  } catch (const std::exception& e) {
    log()->debug("Aktivitätsprotokoll nicht lesbar: {}", e.what());
  }
  // Without activity text there is nothing to tell apart, so the technical log goes out without
  // headings.
  if (util::strip(aktivitaet).empty()) return technisch;
  return "== Protokoll ==\n" + aktivitaet + "\n\n== Technisches Protokoll ==\n" + technisch;
}

// The order of the tests decides which reason the user reads. An image refused for its type or
// size takes up none of the five places: of seven images with one too large, five are accepted and
// one is listed as surplus. Exactly MAX_BILD_BYTES is still accepted.
Bildpruefung bilder_pruefen(const std::vector<Bild>& bilder) {
  Bildpruefung out;
  for (const auto& b : bilder) {
    if (!b.typ.starts_with("image/"))
      out.fehlend.push_back(b.name + ": kein Bild");
    else if (b.daten.size() > MAX_BILD_BYTES)
      out.fehlend.push_back(b.name + ": größer als 5 MB");
    else if (out.angenommen.size() >= MAX_BILDER)
      out.fehlend.push_back(b.name + ": mehr als 5 Bilder");
    else
      out.angenommen.push_back(b);
  }
  return out;
}

// The result has three shapes: ok, with a number if the server gave one; fehler alone after a
// short text or a refusal; fehler together with datei when the report was stored locally. Errors
// while writing that ZIP are not caught here and reach the caller.
Ergebnis senden(const config::Settings& settings, const std::string& text, const std::string& email,
                const std::vector<Bild>& bilder, bool mit_protokoll, double zeitlimit_sekunden) {
  Ergebnis e;
  const std::string inhalt = util::strip(text);
  // Counts characters, not bytes: "ää" takes four bytes in UTF-8 but is only two characters and is
  // refused.
  if (util::codepoint_length(inhalt) < 3) {
    e.fehler = "Bitte beschreibe kurz, was passiert ist.";
    return e;
  }
  const std::string adresse = util::strip(email);
  auto geprueft = bilder_pruefen(bilder);
  e.fehlende_bilder = geprueft.fehlend;
  // Collected once before sending and passed on to als_datei, so a stored report shows the same
  // state as the one that could not be sent.
  util::Json diag = diagnose(settings);
  std::string log_text = mit_protokoll ? protokolltext(settings) : "";

  std::vector<util::http::Teil> teile = {
      {"text", "", inhalt, "", true},
      {"email", "", adresse, "", true},
      {"version", "", std::string(bauinfo::VERSION), "", true},
      {"plattform", "", plattform(), "", true},
      {"diagnose", "", util::dumps(diag, {.ensure_ascii = false, .compact = true}), "", true},
  };
  for (const auto& b : geprueft.angenommen) {
    std::string name = std::filesystem::path(b.name).filename().string();
    // The name ends up inside a quoted header value of the form. A quote, backslash or line break
    // would end or split that value, so each becomes "_".
    for (char& c : name)
      if (c == '"' || c == '\r' || c == '\n' || c == '\\') c = '_';
    teile.push_back({"screenshots[]", name.empty() ? "bild" : name, b.daten, b.typ});
  }
  if (mit_protokoll && !log_text.empty()) teile.push_back({"protokoll", "protokoll.txt", log_text, "text/plain"});
  // The boundary must not occur in any part. 16 random bytes, written as 32 hex digits, make that
  // practically impossible, and the header has to name the same value as the body.
  const std::string grenze = util::to_hex(util::random_bytes(16));
  util::http::Anfrage a;
  a.url = ziel_url(settings);
  a.body = util::http::multipart(teile, grenze);
  a.kopfzeilen = {"Content-Type: multipart/form-data; boundary=" + grenze, "Accept: application/json",
                  "User-Agent: fendrel/" + std::string(bauinfo::VERSION)};
  // With the default of 30 this allows 30 seconds to connect, 120 in total, and 30 below one byte
  // per second, so a slow upload has more time than a dead one.
  a.zeitlimit_sekunden = zeitlimit_sekunden * 4;
  a.verbindung_sekunden = zeitlimit_sekunden;
  a.mindesttempo_bytes = 1;
  a.mindesttempo_sekunden = static_cast<long>(zeitlimit_sekunden);
  a.max_antwort_bytes = 1 << 20;
  try {
    auto antwort = util::http::senden(a);
    util::Json j = util::Json::object();
    if (antwort.inhaltsart.starts_with("application/json")) {
      try {
        j = util::loads(antwort.body);
      } catch (const std::exception& ex) {
        // Raised as HttpFehler so that the handler below stores the report as a ZIP. A reply of
        // another content type is not parsed; unless the transfer itself fails, it counts as a
        // refusal.
        throw util::http::HttpFehler(util::http::HttpFehler::Grund::andere,
                                     std::string("Antwort ist kein JSON: ") + ex.what());
      }
      if (!j.is_object()) j = util::Json::object();
    }
    // Both the status 201 and a true "ok" are required; a 200 with "ok" still counts as refused.
    if (antwort.status == 201 && j.value("ok", false) == true) {
      if (j.contains("nummer") && j["nummer"].is_number_integer()) e.nummer = j["nummer"].get<std::int64_t>();
      e.ok = true;
      log()->info("Fehlerbericht #{} abgeschickt", e.nummer ? std::to_string(*e.nummer) : std::string("?"));
      return e;
    }
    // The server's own message comes first; if it is missing, empty or not a string, the user sees
    // for example "Antwort 500".
    e.fehler = j.contains("fehler") && j["fehler"].is_string() && !j["fehler"].get<std::string>().empty()
                   ? j["fehler"].get<std::string>()
                   : "Antwort " + std::to_string(antwort.status);
    log()->warn("Fehlerbericht abgelehnt: {}", e.fehler);
    return e;
  } catch (const util::http::HttpFehler& ex) {
    log()->warn("Fehlerbericht konnte nicht gesendet werden: {}", ex.what());
    // Takes the images that passed the check, not all that were uploaded, so the ZIP matches the
    // form.
    e.datei = als_datei(settings, inhalt, adresse, geprueft.angenommen, diag, log_text);
    e.fehler = host_von(ziel_url(settings)) + " ist gerade nicht erreichbar (" + art_name(ex) + ").";
    return e;
  }
}

std::filesystem::path als_datei(const config::Settings& settings, const std::string& text, const std::string& email,
                                const std::vector<Bild>& bilder, const std::optional<util::Json>& diag,
                                const std::string& protokolltext) {
  auto ordner = settings.data_dir / "fehlerberichte";
  std::filesystem::create_directories(ordner);
  auto ziel = ordner / ("fehlerbericht-" + util::lokale_zeit("%Y%m%d-%H%M%S") + ".zip");
  std::vector<std::pair<std::string, std::string>> eintraege;
  eintraege.emplace_back("hinweis.txt", "Antwort an: " + (email.empty() ? std::string("keine Adresse") : email) +
                                            "\n\n" + text + "\n");
  // Without a diagnosis from the caller, a new one is made here.
  eintraege.emplace_back("diagnose.json",
                         util::dumps(diag ? *diag : diagnose(settings), {.ensure_ascii = false, .indent = 2}));
  if (!protokolltext.empty()) eintraege.emplace_back("protokoll.txt", protokolltext);
  for (const auto& b : bilder) {
    std::string name = std::filesystem::path(b.name).filename().string();
    // filename() can still yield nothing, "." or "..", none of which names a file within the
    // "bilder/" folder.
    if (name.empty() || name == "." || name == "..") name = "bild";
    eintraege.emplace_back("bilder/" + name, b.daten);
  }
  // The archive is complete in memory before any file is written, so an error while building it
  // leaves no ZIP behind.
  util::write_atomic(ziel, util::zip_bauen(eintraege));
  return ziel;
}

}  // namespace fendrel::fehlerbericht
