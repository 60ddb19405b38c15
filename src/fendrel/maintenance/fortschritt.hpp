#pragma once
// The progress of one long background piece of work (the setup of the own
// model service, the model downloads): one locked record per process that
// the pages poll. What the work is at (the setup's phase, the model being
// pulled) is one field whose JSON key each user names.
#include <mutex>
#include <string>
#include <utility>

#include "fendrel/util/json.hpp"

namespace fendrel::fortschritt {

class Lage {
 public:
  struct Werte {
    bool laeuft = false;
    std::string wobei;  // the setup's phase, or the model being pulled
    std::string schritt;
    long long geladen = 0;
    long long gesamt = 0;
    bool fertig = false;
    std::string fehler;
    bool angehalten = false;
  };

  explicit Lage(std::string wobei_schluessel) : wobei_schluessel_(std::move(wobei_schluessel)) {}

  Werte werte() const {
    std::lock_guard lock(m_);
    return w_;
  }
  template <class F>
  void aendern(F&& f) {
    std::lock_guard lock(m_);
    f(w_);
  }
  bool laeuft_schon() const { return werte().laeuft; }
  // A stop request; the work reads it between its steps.
  void anhalten() { aendern([](Werte& w) { w.angehalten = true; }); }
  // geladen × 100 ÷ gesamt cut to a whole number; 0 while nothing is announced.
  int prozent() const { return prozent_von(werte()); }
  // laeuft, <wobei key>, schritt, geladen, gesamt, prozent, fertig, fehler, angehalten.
  util::Json as_dict() const {
    const auto w = werte();
    util::Json j = util::Json::object();
    j["laeuft"] = w.laeuft;
    j[wobei_schluessel_] = w.wobei;
    j["schritt"] = w.schritt;
    j["geladen"] = w.geladen;
    j["gesamt"] = w.gesamt;
    j["prozent"] = prozent_von(w);
    j["fertig"] = w.fertig;
    j["fehler"] = w.fehler;
    j["angehalten"] = w.angehalten;
    return j;
  }

 private:
  static int prozent_von(const Werte& w) { return w.gesamt > 0 ? static_cast<int>(w.geladen * 100 / w.gesamt) : 0; }

  mutable std::mutex m_;
  Werte w_;
  std::string wobei_schluessel_;
};

}  // namespace fendrel::fortschritt
