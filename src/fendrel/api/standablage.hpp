#pragma once
// Values read from the database and kept for the data state they were read
// at (any commit or settings change makes a new state), a few kinds at a
// time (a kind: one filter and order of the document list, say).
//
// One value is read at a time. A request that finds its value being read
// waits for it instead of reading it again; when commits come in quick
// succession (a background job over the whole stock), the requests of all
// those states wait for the one read under way and then share the next,
// instead of each state starting a read of its own with its own copy of
// the rows. A request takes a value of its own state, or one whose state
// was taken after the request began: such a state holds every change the
// client made before asking, so no answer is ever older than that.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace fendrel::api {

template <class T>
class Standablage {
 public:
  using Wert = std::shared_ptr<T>;
  using Uhr = std::chrono::steady_clock;

  Standablage(std::size_t hoechstens, std::size_t hoechstens_gewicht)
      : hoechstens_(hoechstens), hoechstens_gewicht_(hoechstens_gewicht) {}

  // The value of `art` for the data state `stand` a request took at `seit`
  // (the moment before it asked for the state). `stand_jetzt()` takes the
  // state afresh for a read; `lesen(T&)` fills a new value; `gewicht(const
  // T&)` weighs it for the bound (at least 1). An exception from `lesen`
  // reaches every request waiting for that read, and nothing is kept.
  template <class StandJetzt, class Lesen, class Gewicht>
  Wert holen(const std::string& art, const std::string& stand, Uhr::time_point seit, StandJetzt&& stand_jetzt,
             Lesen&& lesen, Gewicht&& gewicht) {
    std::unique_lock g(m_);
    for (;;) {
      for (auto it = eintraege_.begin(); it != eintraege_.end(); ++it)
        if (it->art == art && (it->stand == stand || it->seit >= seit)) {
          eintraege_.splice(eintraege_.begin(), eintraege_, it);
          auto w = it->wert;
          g.unlock();
          Warten zaehlt(wartend_);
          return w.get();
        }
      if (!liest_) break;
      Warten zaehlt(wartend_);
      frei_.wait(g);
    }
    liest_ = true;
    g.unlock();
    // Taken now, after every wait: the rows read below are at least this new.
    const auto neu_seit = Uhr::now();
    std::promise<Wert> versprechen;
    Eintrag* eintrag = nullptr;
    try {
      auto neu_stand = stand_jetzt();
      g.lock();
      eintraege_.push_front({art, std::move(neu_stand), neu_seit, versprechen.get_future().share(), 0});
      eintrag = &eintraege_.front();
      g.unlock();
      auto w = std::make_shared<T>();
      lesen(*w);
      const std::size_t last = std::max<std::size_t>(1, gewicht(*w));
      versprechen.set_value(w);
      g.lock();
      eintrag->gewicht = last;
      aufraeumen(*eintrag);
      liest_ = false;
      g.unlock();
      frei_.notify_all();
      return w;
    } catch (...) {
      if (eintrag) versprechen.set_exception(std::current_exception());
      if (!g.owns_lock()) g.lock();
      if (eintrag)
        eintraege_.remove_if([&](const Eintrag& e) { return &e == eintrag; });
      liest_ = false;
      g.unlock();
      frei_.notify_all();
      throw;
    }
  }

  // How many values are kept (those being read included).
  std::size_t anzahl() const {
    std::lock_guard g(m_);
    return eintraege_.size();
  }
  // How many requests wait for a read, their own or the one under way.
  std::size_t wartende() const { return wartend_.load(); }

 private:
  struct Warten {
    explicit Warten(std::atomic<std::size_t>& n) : n_(n) { ++n_; }
    ~Warten() { --n_; }
    std::atomic<std::size_t>& n_;
  };

  struct Eintrag {
    std::string art;
    std::string stand;
    Uhr::time_point seit;  // taken before the state
    std::shared_future<Wert> wert;
    std::size_t gewicht;  // 0 while being read
  };

  // Held. A newer value of a kind makes its older ones useless: a request
  // that took an older state takes the newer value. Then the least recently
  // used go first while there are too many or too heavy ones.
  void aufraeumen(const Eintrag& neu) {
    eintraege_.remove_if([&](const Eintrag& e) {
      return &e != &neu && e.gewicht && e.art == neu.art && e.seit < neu.seit;
    });
    std::size_t summe = 0, n = 0;
    for (auto it = eintraege_.begin(); it != eintraege_.end();) {
      summe += it->gewicht;
      ++n;
      if (it->gewicht && &*it != &neu && (n > hoechstens_ || summe > hoechstens_gewicht_)) {
        summe -= it->gewicht;
        --n;
        it = eintraege_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::size_t hoechstens_;
  const std::size_t hoechstens_gewicht_;
  mutable std::mutex m_;
  std::condition_variable frei_;
  bool liest_ = false;
  std::atomic<std::size_t> wartend_{0};
  std::list<Eintrag> eintraege_;
};

}  // namespace fendrel::api
