#pragma once
// Model downloads: asks the model service at `llm.base_url` which of the
// configured models (`llm.model`, `llm.embedding_model`) it lacks and has it
// pull them one after the other, with progress, until done or stopped.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::erststart {

// The download state; one per process. Fields are replaced whole under the lock.
class Ladelage {
 public:
  struct Werte {
    bool laeuft = false;
    std::string modell;
    std::string schritt;
    long long geladen = 0;
    long long gesamt = 0;
    bool fertig = false;
    std::string fehler;
    bool angehalten = false;
  };
  Werte werte() const;
  template <class F>
  void aendern(F&& f) {
    std::lock_guard lock(m_);
    f(w_);
  }
  bool laeuft_schon() const { return werte().laeuft; }
  int prozent() const;
  // laeuft, modell, schritt, geladen, gesamt, prozent, fertig, fehler, angehalten.
  util::Json as_dict() const;
  // A stop request; read before each line of the pull stream.
  void anhalten() { aendern([](Werte& w) { w.angehalten = true; }); }

 private:
  mutable std::mutex m_;
  Werte w_;
};

Ladelage& LAGE();

// GET /api/tags answers 200 within 5 seconds.
bool ollama_erreichbar(const config::Settings& settings);
// The configured models the service lacks (a tag of the same name counts as
// present); empty when the service does not answer.
std::vector<std::string> fehlende_modelle(const config::Settings& settings);
// Starts a download run in the background; false when one is active.
bool starte_download(const config::Settings& settings);

}  // namespace fendrel::erststart
