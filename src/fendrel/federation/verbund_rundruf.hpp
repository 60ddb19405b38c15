#pragma once
// Finding other installations in the home network: every running one
// announces itself every 30 seconds with a small JSON frame over UDP
// (multicast group and broadcast); a device that is looking sends the same
// frame with a question flag and gets answers at once. A frame carries no
// secret and no code, only where a device is.
//
// FENDREL_RUNDRUF_AUS switches it off, FENDREL_RUNDRUF_PORT moves the port,
// FENDREL_RUNDRUF_ZIELE ("host:port,...") sends unicast to these targets
// only and joins no multicast group.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/util/json.hpp"

namespace fendrel::verbund_rundruf {

inline constexpr int PROTOKOLL = 1;
inline constexpr std::string_view GRUPPE = "239.255.81.84";
inline constexpr int PORT = 8717;
inline constexpr int ABSTAND = 30;
inline constexpr int VERFALL = 90;
inline constexpr int ANTWORT_ABSTAND = 2;
inline constexpr std::size_t GROESSE = 1024;
inline constexpr int RUHE_SEKUNDEN = 10;

using Zeit = std::chrono::steady_clock::time_point;

struct Fund {
  std::string kennung, name, version, adresse;
  std::optional<int> port;
  bool bereit = false;
  Zeit gesehen{};
  bool frage = false;
  std::string ziel() const;
  util::Json fuer_oberflaeche() const;
};

class Fundliste {
 public:
  void merke(const Fund& f);
  std::vector<Fund> alle(Zeit jetzt = std::chrono::steady_clock::now());
  void leeren();

 private:
  std::mutex m_;
  std::vector<Fund> funde_;
};

// One frame from raw bytes; nothing when it is not a valid frame.
std::optional<Fund> deute(std::string_view daten, const std::string& absender,
                          Zeit jetzt = std::chrono::steady_clock::now());
// The own frame as compact JSON.
std::string rahmen(const std::filesystem::path& data_dir, bool frage);

struct Ziel {
  std::string host;
  int port = 0;
};
// FENDREL_RUNDRUF_ZIELE read: entries without host or with a non-numeric port skipped.
std::vector<Ziel> ziele_lesen(std::string_view text);

bool starte(const std::filesystem::path& data_dir);
void stoppe();
// Discovery stays off because this device does not share on the home
// network: no port listens, and nobody can reach it to pair, so for the
// first issuing right it counts as alone (allein_im_netz).
void ohne_freigabe_aus();
void suchen();
std::vector<Fund> funde();
// True when a worker has listened for RUHE_SEKUNDEN and heard nobody, or
// discovery is off because sharing is off; false otherwise.
bool allein_im_netz();
std::optional<Fund> fund(const std::string& kennung);
// Whether a worker runs now.
bool laeuft();

}  // namespace fendrel::verbund_rundruf
