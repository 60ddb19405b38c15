/*
 * Probes the program's surroundings and turns the findings into CheckResult rows with a name, an
 * ok flag, a message and a repair hint. run_all calls the checks in a fixed order and joins their
 * rows; the structured-answer probe comes last and is reached only if check_ollama returned
 * nothing but ok rows. quick_problems is the short form: it asks just for Tesseract and the model
 * service and returns bare texts. The checks share no state beyond the settings passed in, so each
 * can be called alone. Files written as a test are removed again.
 */
#include "fendrel/maintenance/doctor.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "fendrel/core/secrets.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/maintenance/ausstattung.hpp"
#include "fendrel/ocr/tesseract.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::doctor {

namespace fs = std::filesystem;

namespace {

// Repair hints per system. Linux gets its own commands: a macOS package
// manager is of no use there.
struct Hinweis {
  // Call sites fill these by position, so the order mac, windows, linux must stay. Swapping two
  // still compiles and would show the commands of the wrong system.
  std::string mac, windows, linux;
};
std::string fix(const Hinweis& h) {
#if defined(_WIN32)
  return h.windows;
#elif defined(__APPLE__)
  return h.mac;
#else
  // Also the answer for every other system that is neither Windows nor macOS.
  return h.linux;
#endif
}

bool auf_mac() {
#ifdef __APPLE__
  return true;
#else
  return false;
#endif
}

// Looks a program up along PATH without starting it. Without a PATH variable nothing counts as
// installed.
bool programm_da(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  std::size_t start = 0;
  // The bound includes p.size() so that a trailing colon ends cleanly: for "/bin:" the colon is at
  // 4, start becomes 5, which equals the size, the last entry is empty and the loop breaks.
  while (start <= p.size()) {
    auto ende = p.find(':', start);
    std::string teil = p.substr(start, ende == std::string::npos ? std::string::npos : ende - start);
    std::error_code ec;
    // Empty PATH entries are skipped, although a shell would read them as the current directory.
    // The file test is needed beside X_OK because that permission is also granted on folders.
    if (!teil.empty() && fs::is_regular_file(fs::path(teil) / name, ec) && ::access((fs::path(teil) / name).c_str(), X_OK) == 0)
      return true;
    if (ende == std::string::npos) break;
    start = ende + 1;
  }
  return false;
}

std::string kleingeschrieben(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // the bytes of umlauts have where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::unique_ptr<llm::OllamaClient> client(const config::Settings& settings, double timeout) {
  auto o = llm::client_options(settings.llm);
  // Replaces the configured timeout, so a check waits as long as its caller allows: 3 seconds by
  // default in quick_problems, 10 in check_ollama, 60 for the round trip.
  o.timeout_seconds = timeout;
  return std::make_unique<llm::OllamaClient>(o);
}

// The smallest answer type that complete_structured_as can be tried with. json_schema and
// from_json describe the same two required fields and must be changed together.
struct Probe {
  std::string answer;
  std::int64_t number = 0;
  static util::Json json_schema() {
    return {{"type", "object"},
            {"properties", {{"answer", {{"type", "string"}}}, {"number", {{"type", "integer"}}}}},
            {"required", {"answer", "number"}}};
  }
  static Probe from_json(const util::Json& j) {
    // Presence is tested before each access because the value is const and indexing a missing key
    // would not create it. The types are strict: a number sent as the text "42" is refused.
    if (!j.is_object() || !j.contains("answer") || !j["answer"].is_string() || !j.contains("number") ||
        !j["number"].is_number_integer())
      throw std::invalid_argument("answer (Text) und number (ganze Zahl) erwartet");
    return {j["answer"].get<std::string>(), j["number"].get<std::int64_t>()};
  }
  util::Json to_json() const { return {{"answer", answer}, {"number", number}}; }
};

}  // namespace

util::Json CheckResult::to_json() const { return {{"name", name}, {"ok", ok}, {"message", message}, {"fix", fix}}; }

std::string ollama_start_befehl(const config::Settings& settings) {
  std::error_code ec;
  try {
    // The program's own copy wins over whatever the system has installed. If the lookup throws,
    // the search simply goes on with the system's ways of starting it.
    if (auto eigenes = ausstattung::eigenes_ollama(settings.data_dir)) return eigenes->string() + " serve";
  } catch (const std::exception&) {
  }
#if defined(__APPLE__)
  return "brew services start ollama";
#elif defined(_WIN32)
  return "ollama serve";
#else
  // The user unit is looked for before the system units because starting it needs no sudo. Without
  // HOME this step is skipped, even if XDG_CONFIG_HOME is set.
  if (const char* home = std::getenv("HOME"); home && *home) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An empty XDG_CONFIG_HOME counts as unset and falls back to .config under HOME.
    const fs::path konfig = xdg && *xdg ? fs::path(xdg) : fs::path(home) / ".config";
    if (fs::exists(konfig / "systemd/user/ollama.service", ec)) return "systemctl --user start ollama";
  }
  // These places lead to the same command, so their order does not affect the result.
  for (const char* unit : {"/etc/systemd/system/ollama.service", "/usr/lib/systemd/system/ollama.service",
                           "/lib/systemd/system/ollama.service"})
    if (fs::exists(unit, ec)) return "sudo systemctl start ollama";
  return "ollama serve";
#endif
}

CheckResult check_data_dir(const config::Settings& settings) {
  // A missing data folder is reported, not laid out: a mistyped --data-dir
  // or a drive that is not mounted must not become an empty new stock.
  std::error_code ec;
  if (!fs::is_directory(settings.data_dir, ec))
    return {"datenordner", false, "fehlt: " + settings.data_dir.string(),
            "Den Ordner prüfen (Laufwerk eingehängt? --data-dir richtig?) oder mit  fendrel init  einrichten"};
  try {
    // Runs only after the folder was found to exist, so it can add subfolders but never create the
    // data folder itself.
    settings.ensure_dirs();
    // A real write shows what permission bits do not, such as a read-only mount or a full disk.
    // The removal uses the throwing overload, so a failure there also ends in the catch block.
    util::write_atomic(settings.data_dir / ".write_test", "ok");
    fs::remove(settings.data_dir / ".write_test");
    return {"datenordner", true, "beschreibbar: " + settings.data_dir.string(), ""};
  } catch (const std::exception& e) {
    return {"datenordner", false, std::string("nicht beschreibbar: ") + e.what(), ""};
  }
}

CheckResult check_inbox(const config::Settings& settings) {
  const auto& liste = settings.paths.inbox();
  if (liste.empty())
    return {"quellordner", false, "Keine Quellordner konfiguriert",
            "Einen Ordner für Belege anlegen (zum Beispiel " + (config::expand_user("~") / "Belege").string() +
                ") und ihn im Browser auf der Seite Einrichtung (/einrichtung) als Quellordner wählen, oder in "
                "config.toml unter paths den Schlüssel inbox setzen"};
  std::string fehlend;
  for (const auto& o : liste) {
    std::error_code ec;
    // The expanded path is tested, but the message shows the entry as configured, so the user can
    // find it in the settings. Collecting goes on after the first miss, so one run names all
    // missing folders.
    if (!fs::is_directory(config::expand_user(o), ec)) fehlend += (fehlend.empty() ? "" : ", ") + o;
  }
  if (!fehlend.empty()) return {"quellordner", false, "Fehlende Ordner: " + fehlend, ""};
  return {"quellordner", true, std::to_string(liste.size()) + " Ordner vorhanden", ""};
}

bool vision_reicht(const config::Settings&) { return false; }  // no Vision engine on this system

// Returns one row for the binary, then one per language. It stops early when the binary or its
// language list is unavailable, since the later rows would have nothing to compare with.
std::vector<CheckResult> check_tesseract(const config::Settings& settings) {
  std::vector<CheckResult> r;
  auto pfad = ocr::tesseract_pfad();
  if (!pfad) {
    r.push_back({"tesseract", false, "Tesseract-Binary nicht gefunden",
                 fix({"brew install tesseract tesseract-lang",
                      "fendrel neu installieren, der Installer bringt es mit",
                      "sudo apt-get install tesseract-ocr tesseract-ocr-deu tesseract-ocr-eng"})});
    return r;
  }
  r.push_back({"tesseract", true, "gefunden: " + pfad->string(), ""});
  auto sprachen = ocr::tesseract_sprachen();
  if (!sprachen) {
    r.push_back({"tesseract-langs", false, "--list-langs fehlgeschlagen", ""});
    return r;
  }
  std::vector<std::string> reihe;
  for (const auto& s : settings.ocr.language_list()) reihe.push_back(s);
  // German and English are checked whatever the settings say. With "deu" and "fra" configured, the
  // rows come out as deu, fra, eng.
  reihe.push_back("deu");
  reihe.push_back("eng");
  std::set<std::string> gesehen;
  for (const auto& code : reihe) {
    // insert reports false for a code already seen, which drops the repeated "deu" while keeping
    // the order of first appearance.
    if (!gesehen.insert(code).second) continue;
    if (sprachen->count(code)) {
      r.push_back({"lang:" + code, true, "Sprachpaket vorhanden", ""});
    } else {
      r.push_back({"lang:" + code, false, "Sprachpaket '" + code + "' fehlt",
                   fix({"brew install tesseract-lang",
                        "Tesseract-Installer erneut ausführen und 'Additional language data' → " + code + " anhaken",
                        "sudo apt-get install tesseract-ocr-" + code})});
    }
  }
  return r;
}

[[maybe_unused]] CheckResult check_vision(const config::Settings&) {
  return {"apple-vision", true, "nicht macOS, Tesseract übernimmt Fotos", ""};
}

// The result is ok in every branch, because a missing system keyring is not a failure: the
// encrypted file or environment variables can take its place. The branches differ only in message
// and hint.
CheckResult check_keyring(const config::Settings&) {
  auto info = secrets::keyring_info();
  // Matches by substring, so a backend whose name contains none of these is treated as no system
  // keyring.
  for (const char* b : {"macOS", "Windows", "SecretService", "KWallet", "libsecret"})
    if (info.backend.find(b) != std::string::npos)
      return {"zugangsdaten", true, "Systemschlüsselbund aktiv (" + info.backend + ")", ""};
  if (secrets::master_password())
    return {"zugangsdaten", true,
            "kein Systemschlüsselbund (" + info.detail + "), verschlüsselte Datei mit Hauptpasswort wird benutzt", ""};
  return {"zugangsdaten", true, "kein Systemschlüsselbund (" + info.detail + ")",
          "Für Postfach-Passwörter: FENDREL_MASTER_PASSWORD setzen (verschlüsselte Datei) oder Zugangsdaten je Lauf "
          "über Umgebungsvariablen übergeben"};
}

// Stays ok without notify-send, since deadlines are still shown in the app and on the command
// line. On macOS no helper program is looked for.
CheckResult check_notifications(const config::Settings&) {
  if (!auf_mac() && !programm_da("notify-send"))
    return {"benachrichtigungen", true,
            "nicht installiert. Fristen erscheinen in der App und in `fendrel faellig` (notify-send aus dem Paket "
            "libnotify-bin zeigt sie auch auf dem Desktop)",
            ""};
  return {"benachrichtigungen", true, "verfügbar", ""};
}

// Writes a small encrypted archive and reads it back, which exercises both directions of the zip
// library instead of just asking for its features.
CheckResult check_archive_roundtrip(const config::Settings&) {
  std::error_code ec;
  // The process id in the name keeps two instances that check at the same time out of each other's
  // folder.
  fs::path ordner = fs::temp_directory_path() / ("fendrel-probe-" + std::to_string(::getpid()));
  fs::create_directories(ordner, ec);
  const std::string datei = (ordner / "probe.zip").string();
  const char* passwort = "probe";
  CheckResult r{"archiv", true, "AES-256-Export funktioniert", ""};
  try {
    int err = 0;
    zip_t* z = zip_open(datei.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open " + std::to_string(err));
    // libzip does not copy this buffer and reads it only in zip_close, so it must live until then.
    // The final 0 in zip_source_buffer tells the library not to free it.
    static const char inhalt[] = "ok";
    zip_source_t* src = zip_source_buffer(z, inhalt, 2, 0);
    zip_int64_t idx = zip_file_add(z, "probe.txt", src, ZIP_FL_ENC_UTF_8);
    // The test for a negative index comes first, so the later calls never see an invalid one.
    // Setting the encryption fails if libzip was built without AES, and that is reported here.
    if (idx < 0 || zip_set_file_compression(z, idx, ZIP_CM_DEFLATE, 0) < 0 ||
        zip_file_set_encryption(z, idx, ZIP_EM_AES_256, passwort) < 0) {
      // The text belongs to the archive handle, so it is copied before zip_discard releases it.
      std::string m = zip_strerror(z);
      zip_discard(z);
      throw std::runtime_error(m);
    }
    // Compression, encryption and writing happen here, so this is where a full disk or an
    // unwritable folder shows up.
    if (zip_close(z) < 0) throw std::runtime_error("zip_close");
    z = zip_open(datei.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!z) throw std::runtime_error("zip_open " + std::to_string(err));
    zip_set_default_password(z, passwort);
    zip_file_t* f = zip_fopen(z, "probe.txt", 0);
    char buf[8] = {};
    // The buffer is larger than the two bytes expected, so content that came back too long gives a
    // count other than 2 instead of being cut to a match.
    zip_int64_t n = f ? zip_fread(f, buf, sizeof buf) : -1;
    if (f) zip_fclose(f);
    zip_close(z);
    if (n != 2 || std::string(buf, 2) != "ok") r = {"archiv", false, "AES-Archiv nicht wieder lesbar", ""};
  } catch (const std::exception& e) {
    r = {"archiv", false, std::string("AES-Archiv-Probe fehlgeschlagen: ") + e.what(), ""};
  }
  // Reached after success and failure alike. The error code overload keeps a failed clean-up from
  // changing the result.
  fs::remove_all(ordner, ec);
  return r;
}

std::vector<CheckResult> check_mail(const config::Settings& settings) {
  std::vector<CheckResult> r;
  // Without mail set up there is no row at all, not even an ok one.
  if (!settings.mail.enabled()) return r;
  const auto& konten = settings.mail.accounts();
  r.push_back({"postfach", true,
               std::to_string(konten.size()) +
                   " Konto(en) konfiguriert, einziger Baustein, der den Rechner verlässt (TLS, direkt zum Mailserver)",
               ""});
  for (const auto& k : konten) {
    try {
      auto orte = secrets::secret_locations(settings.data_dir, k.secret_name());
      if (!orte.empty()) r.push_back({"postfach:" + k.name(), true, "Passwort hinterlegt (" + orte.front() + ")", ""});
      else r.push_back({"postfach:" + k.name(), false, "kein Passwort hinterlegt", "fendrel postfach passwort " + k.name()});
    } catch (const secrets::SecretsError& e) {
      r.push_back({"postfach:" + k.name(), false, e.what(), ""});
      // One unreadable secret store costs this account its provider check but does not stop the
      // accounts after it.
      continue;
    }
    auto host = kleingeschrieben(k.host());
    // The trailing dots tie the match to a whole label ending: "outlook.office365.com" matches,
    // "outlookmail.example" does not.
    for (const char* m : {"outlook.", "office365.", "hotmail.", "live."}) {
      if (host.find(m) != std::string::npos) {
        r.push_back({"postfach:" + k.name() + ":anbieter", false,
                     "Microsoft 365 und Outlook.com haben die einfache IMAP-Anmeldung abgeschaltet, der Abruf kann "
                     "dort nicht funktionieren",
                     "Serverseitige Weiterleitung auf ein IMAP-fähiges Postfach (z. B. Gmail mit App-Passwort) einrichten"});
        // That same host contains two of the markers; leaving at the first keeps it to one row.
        break;
      }
    }
  }
  return r;
}

// Uses a different row name for a missing model ("ollama-modelle") than for an unreachable service
// ("ollama"), each with its own hint.
std::vector<CheckResult> check_ollama(const config::Settings& settings, double timeout_seconds) {
  std::pair<bool, std::string> ergebnis;
  try {
    ergebnis = client(settings, timeout_seconds)->healthy();
  } catch (const std::exception& e) {
    ergebnis = {false, e.what()};
  }
  const std::string modell = settings.llm.model(), einbettung = settings.llm.embedding_model();
  if (ergebnis.first) return {{"ollama", true, "erreichbar, Modelle vorhanden (" + modell + ", " + einbettung + ")", ""}};
  auto klein = kleingeschrieben(ergebnis.second);
  // The case is chosen by the wording of the error: "Connection refused" becomes lower case and
  // contains "connect". If that wording changes in the client, an unreachable service would be
  // reported as missing models.
  if (klein.find("nicht erreichbar") != std::string::npos || klein.find("connect") != std::string::npos)
    return {{"ollama", false, ergebnis.second,
             "Ollama starten: " + ollama_start_befehl(settings) + ", Adresse in config.toml unter llm.base_url: " +
                 settings.llm.base_url()}};
  return {{"ollama-modelle", false, ergebnis.second, "ollama pull " + modell + "  und  ollama pull " + einbettung}};
}

CheckResult check_llm_roundtrip(const config::Settings& settings) {
  try {
    auto p = client(settings, 60)->complete_structured_as<Probe>("Reply according to the schema.",
                                                                 "Set answer to \"ok\" and number to 42.");
    // What is tested is the form of the answer, not its content. A reply with 41 still parsed
    // against the schema, so it stays ok with a different message.
    if (p.number == 42) return {"llm-roundtrip", true, "Structured Output funktioniert", ""};
    return {"llm-roundtrip", true, "Antwort ungewöhnlich, aber schema-konform (" + std::to_string(p.number) + ")", ""};
  } catch (const llm::LlmError& e) {
    return {"llm-roundtrip", false, std::string("Probe fehlgeschlagen: ") + e.what(), ""};
  }
}

std::vector<CheckResult> run_all(const config::Settings& settings, bool with_roundtrip) {
  std::vector<CheckResult> r;
  auto anhaengen = [&](std::vector<CheckResult> v) { r.insert(r.end(), v.begin(), v.end()); };
  r.push_back(check_data_dir(settings));
  r.push_back(check_inbox(settings));
  anhaengen(check_tesseract(settings));
#ifdef __APPLE__
  r.push_back(check_vision(settings));  // the photo reader exists only there
#endif
  r.push_back(check_keyring(settings));
  r.push_back(check_notifications(settings));
  r.push_back(check_archive_roundtrip(settings));
  anhaengen(check_mail(settings));
  auto ollama = check_ollama(settings);
  // A service that is down or lacks a model would only make the round trip fail as well, after a
  // wait of up to 60 seconds, so it is left out then.
  bool alle_ok = std::all_of(ollama.begin(), ollama.end(), [](const CheckResult& c) { return c.ok; });
  anhaengen(ollama);
  if (with_roundtrip && alle_ok) r.push_back(check_llm_roundtrip(settings));
  return r;
}

// An empty list means nothing was found wrong. Exceptions from the client become an entry, so the
// caller gets a list even if the service cannot be asked.
std::vector<std::string> quick_problems(const config::Settings& settings, double timeout_seconds) {
  std::vector<std::string> p;
  if (!ocr::tesseract_pfad() && !vision_reicht(settings)) p.push_back("Tesseract nicht gefunden");
  try {
    auto [ok, meldung] = client(settings, timeout_seconds)->healthy();
    if (!ok) p.push_back(meldung);
  } catch (const std::exception& e) {
    p.push_back(std::string("Ollama-Prüfung fehlgeschlagen: ") + e.what());
  }
  return p;
}

}  // namespace fendrel::doctor
