/*
 * Has the model service pull the configured models it lacks, in one detached background thread.
 * starte_download claims the shared state LAGE() and starts arbeiter, which asks for the missing
 * models and calls ziehe for each in turn. ziehe reads a stream of JSON lines and copies the
 * progress into the same state. A stop request is a flag in that state, polled between models and
 * between lines, and a failed download is recorded there as text because no caller is waiting.
 */
#include "fendrel/maintenance/erststart.hpp"

#include <thread>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/http.hpp"

namespace fendrel::erststart {
namespace {

auto log() { return logging_setup::get_logger("erststart"); }

// The callers append paths that begin with a slash; a base ending in one would give "//api/tags".
std::string basis(const config::Settings& s) {
  std::string b = s.llm.base_url();
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// "modell:8b" gives "modell"; without a colon, find returns npos and the whole name stays.
std::string vor_doppelpunkt(const std::string& name) { return name.substr(0, name.find(':')); }

// A run ended by the user; no failure.
struct Gestoppt {};

// Status lines without sizes count as 0, so they reset the progress.
long long zahl(const util::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  return it->get<long long>();
}

// Returns normally only after a pull without a reported error. The callbacks note a stop or an
// error in locals, and the matching exception is thrown once senden is over.
void ziehe(const config::Settings& settings, const std::string& modell) {
  LAGE().aendern([&](auto& w) {
    w.wobei = modell;
    w.schritt = "verbinde";
  });
  // Holds the unfinished line between chunks: after {"status":"a"}, a newline and {"sta, the last
  // piece waits here for the next chunk.
  std::string rest;
  std::string fehler;
  bool gestoppt = false;
  auto zeile = [&](std::string_view z) {
    if (z.empty()) return;
    util::Json j;
    try {
      j = util::loads(z);
    } catch (...) {
      return;
    }
    if (!j.is_object()) return;
    // An error can arrive as a line within a stream that began with a success status, so the
    // status alone does not settle the outcome.
    if (auto e = j.find("error"); e != j.end() && e->is_string() && !e->get<std::string>().empty()) {
      fehler = e->get<std::string>();
      return;
    }
    LAGE().aendern([&](auto& w) {
      if (auto s = j.find("status"); s != j.end() && s->is_string()) w.schritt = s->get<std::string>();
      w.geladen = zahl(j, "completed");
      w.gesamt = zahl(j, "total");
    });
  };
  util::http::Anfrage a;
  a.url = basis(settings) + "/api/pull";
  a.body = util::dumps(util::Json{{"model", modell}});
  a.kopfzeilen = {"Content-Type: application/json"};
  a.verbindung_sekunden = 10;
  a.zeitlimit_sekunden = 7 * 24 * 3600.0;  // the read limit below bounds a stalled stream
  a.mindesttempo_bytes = 1;
  a.mindesttempo_sekunden = 120;
  long status = 0;
  a.kopf = [&](long s, long long) { status = s; };
  a.empfaenger = [&](std::string_view stueck) {
    // An error body is not a stream of progress lines; it is collected whole and parsed after the
    // transfer.
    if (status >= 400) {
      rest.append(stueck);
      return true;
    }
    rest.append(stueck);
    std::size_t pos;
    while ((pos = rest.find('\n')) != std::string::npos) {
      if (LAGE().werte().angehalten) {
        gestoppt = true;
        return false;  // closing the stream makes the service stop pulling too
      }
      zeile(std::string_view(rest).substr(0, pos));
      // Only now, because zeile was reading a view into this buffer.
      rest.erase(0, pos + 1);
      if (!fehler.empty()) return false;
    }
    return true;
  };
  try {
    auto antwort = util::http::senden(a);
    if (antwort.status >= 400) {
      std::string text = "HTTP " + std::to_string(antwort.status);
      try {
        auto j = util::loads(rest);
        if (j.is_object() && j.contains("error") && j["error"].is_string()) text = j["error"].get<std::string>();
      } catch (...) {
      }
      throw std::runtime_error(text);
    }
    // The last line may lack its newline and would otherwise go unread, including an error in it.
    if (!rest.empty() && !gestoppt && fehler.empty()) zeile(rest);
  } catch (const util::http::HttpFehler& e) {
    // Ending the transfer from the receiver can itself surface as HttpFehler; the noted reason
    // then takes precedence.
    if (!gestoppt && fehler.empty()) throw;
  }
  if (gestoppt) throw Gestoppt{};
  if (!fehler.empty()) throw std::runtime_error(fehler);
}

// Takes the settings by value, since the thread can outlive the caller's object.
void arbeiter(config::Settings settings) {
  try {
    auto fehlend = fehlende_modelle(settings);
    if (fehlend.empty()) LAGE().aendern([](auto& w) { w.schritt = "nichts zu tun"; });
    for (const auto& m : fehlend) {
      if (LAGE().werte().angehalten) throw Gestoppt{};
      log()->info("Modell wird geladen: {}", m);
      ziehe(settings, m);
    }
    LAGE().aendern([](auto& w) {
      w.fertig = true;
      w.schritt = "fertig";
    });
  } catch (const Gestoppt&) {
    LAGE().aendern([](auto& w) { w.schritt = "angehalten"; });
  } catch (const std::exception& e) {
    log()->warn("Modell-Download gescheitert: {}", e.what());
    LAGE().aendern([&](auto& w) { w.fehler = e.what(); });
  }
  // Cleared last: while it is set, starte_download refuses, so no new run can reset the state
  // before this outcome is recorded.
  LAGE().aendern([](auto& w) { w.laeuft = false; });
}

}  // namespace

Ladelage& LAGE() {
  static Ladelage lage("modell");
  return lage;
}

bool ollama_erreichbar(const config::Settings& settings) {
  try {
    util::http::Anfrage a;
    a.url = basis(settings) + "/api/tags";
    a.zeitlimit_sekunden = 5;
    a.max_antwort_bytes = 8 << 20;
    return util::http::senden(a).status == 200;
  } catch (...) {
    return false;
  }
}

std::vector<std::string> fehlende_modelle(const config::Settings& settings) {
  std::vector<std::string> vorhanden;
  try {
    util::http::Anfrage a;
    a.url = basis(settings) + "/api/tags";
    a.zeitlimit_sekunden = 5;
    a.max_antwort_bytes = 8 << 20;
    auto antwort = util::http::senden(a);
    if (antwort.status >= 400) throw std::runtime_error("HTTP " + std::to_string(antwort.status));
    auto j = util::loads(antwort.body);
    for (const auto& m : j.at("models"))
      if (m.is_object() && m.contains("model") && m["model"].is_string())
        vorhanden.push_back(m["model"].get<std::string>());
  } catch (const std::exception& e) {
    log()->debug("Modellliste nicht lesbar: {}", e.what());
    return {};
  }
  std::vector<std::string> fehlend;
  for (const std::string& gesucht : {settings.llm.model(), settings.llm.embedding_model()}) {
    // An empty setting means no model is wanted, so it is not missing.
    if (gesucht.empty()) continue;
    bool da = false;
    // The tag is ignored: an installed "modell:8b" satisfies a configured "modell:70b".
    for (const auto& v : vorhanden)
      if (v == gesucht || vor_doppelpunkt(v) == vor_doppelpunkt(gesucht)) da = true;
    if (!da) fehlend.push_back(gesucht);
  }
  return fehlend;
}

bool starte_download(const config::Settings& settings) {
  bool gestartet = false;
  // Check and claim share one aendern call; split in two, two callers could both see no active run
  // and start one each.
  LAGE().aendern([&](auto& w) {
    if (w.laeuft) return;
    w.laeuft = true;
    w.fertig = false;
    w.fehler.clear();
    w.angehalten = false;
    w.geladen = 0;
    w.gesamt = 0;
    gestartet = true;
  });
  if (!gestartet) return false;
  std::thread(arbeiter, settings).detach();
  return true;
}

}  // namespace fendrel::erststart
