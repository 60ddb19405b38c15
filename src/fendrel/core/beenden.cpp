#include "fendrel/core/beenden.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace fendrel::beenden {
namespace {

std::atomic<bool> stopp{false};

std::mutex& ende_m() {
  static std::mutex m;
  return m;
}
std::function<void()>& ende_aktion() {
  static std::function<void()> a;
  return a;
}

// The children of every process in the table. A process that leads a
// session of its own was started detached on purpose (the successor of a
// restart): it must survive this process and is left out with its children.
std::multimap<pid_t, pid_t> kinder_tabelle() {
  std::multimap<pid_t, pid_t> kinder;
  DIR* d = ::opendir("/proc");
  if (!d) return kinder;
  while (auto* e = ::readdir(d)) {
    char* rest = nullptr;
    long pid = std::strtol(e->d_name, &rest, 10);
    if (pid <= 0 || (rest && *rest)) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string zeile;
    if (!std::getline(f, zeile)) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    auto zu = zeile.rfind(')');
    if (zu == std::string::npos) continue;
    std::istringstream ss(zeile.substr(zu + 1));
    char zustand = 0;
    long ppid = 0, gruppe = 0, sitzung = 0;
    if (!(ss >> zustand >> ppid >> gruppe >> sitzung)) continue;
    if (sitzung == pid) continue;
    kinder.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return kinder;
}

}  // namespace

void pruefe() {
  if (stopp.load()) throw Angehalten();
}
bool angefordert() { return stopp.load(); }
void anfordern(bool an) { stopp.store(an); }

void programmende_setzen(std::function<void()> aktion) {
  std::lock_guard lock(ende_m());
  ende_aktion() = std::move(aktion);
}

bool programm_beenden() {
  std::function<void()> a;
  {
    std::lock_guard lock(ende_m());
    a = ende_aktion();
  }
  if (!a) return false;
  a();
  return true;
}

std::vector<pid_t> nachkommen(pid_t wurzel) {
  auto kinder = kinder_tabelle();
  std::vector<pid_t> liste;
  std::vector<pid_t> offen = {wurzel};
  while (!offen.empty()) {
    pid_t p = offen.back();
    offen.pop_back();
    auto [von, bis] = kinder.equal_range(p);
    for (auto it = von; it != bis; ++it) {
      if (it->second == wurzel) continue;
      liste.push_back(it->second);
      offen.push_back(it->second);
    }
  }
  return liste;
}

void alle_toeten(const std::vector<pid_t>& prozesse) {
  for (auto it = prozesse.rbegin(); it != prozesse.rend(); ++it) ::kill(*it, SIGKILL);
}

Ablauf::Ablauf(double frist, std::function<void()> ende) : frist_(frist), ende_(std::move(ende)) {}

bool Ablauf::gestartet() const {
  std::lock_guard lock(m_);
  return gestartet_;
}

void Ablauf::starten() {
  {
    std::lock_guard lock(m_);
    if (gestartet_) return;
    gestartet_ = true;
  }
  stopp.store(true);
  // The watchdog waits the whole time whatever happens meanwhile, and stays
  // armed until the process really ends: a worker blocked in a native call
  // would otherwise hold the normal end of the process open.
  std::thread([frist = frist_, ende = ende_] {
    std::this_thread::sleep_for(std::chrono::duration<double>(frist));
    alle_toeten(nachkommen(::getpid()));
    if (ende) {
      ende();
      return;
    }
    std::fflush(nullptr);
    ::_exit(0);
  }).detach();
}

}  // namespace fendrel::beenden
