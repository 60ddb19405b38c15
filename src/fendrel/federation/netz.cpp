#include "fendrel/federation/netz.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "fendrel/federation/zugang.hpp"

namespace fendrel::netz {

namespace {

std::mutex& aktuell_sperre() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const Bindung>& aktuell_wert() {
  static std::shared_ptr<const Bindung> w;
  return w;
}

struct AdressenCache {
  std::mutex m;
  std::vector<std::string> liste;
  std::chrono::steady_clock::time_point zeit{};
  bool gefuellt = false;
};
AdressenCache& cache() {
  static AdressenCache c;
  return c;
}

}  // namespace

Bindung nur_hier() { return Bindung{}; }

std::shared_ptr<const Bindung> aktuell() {
  std::lock_guard lock(aktuell_sperre());
  return aktuell_wert();
}

void aktuell_setzen(std::optional<Bindung> bindung) {
  std::lock_guard lock(aktuell_sperre());
  aktuell_wert() = bindung ? std::make_shared<const Bindung>(std::move(*bindung)) : nullptr;
}

std::pair<fs::path, fs::path> tls_paare(const fs::path& data_dir) {
  return {data_dir / "fendrel-zertifikat.pem", data_dir / "fendrel-zertifikat.schluessel"};
}

bool zertifikat_lesbar(const fs::path& data_dir) {
  auto [pem, schluessel] = tls_paare(data_dir);
  std::error_code ec;
  if (!fs::is_regular_file(schluessel, ec)) return false;
  FILE* f = std::fopen(pem.c_str(), "rb");
  if (!f) return false;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) return false;
  X509_free(x);
  return true;
}

Bindung bindung(const config::Settings& settings, const fs::path& data_dir) {
  if (!settings.netz.freigabe()) return nur_hier();
  Bindung b;
  if (!zugang::zustand(data_dir).passwort_gesetzt)
    b.hinweise.emplace_back("Freigabe ist eingeschaltet, aber kein Passwort gesetzt.");
  if (!zertifikat_lesbar(data_dir))
    b.hinweise.emplace_back("Freigabe ist eingeschaltet, aber kein Zertifikat vorhanden.");
  if (b.hinweise.empty()) {
    b.host = "0.0.0.0";
    b.tls = true;
  }
  return b;
}

std::vector<std::string> eigene_adressen(bool frisch) {
  auto& c = cache();
  {
    std::lock_guard lock(c.m);
    if (!frisch && c.gefuellt && std::chrono::steady_clock::now() - c.zeit < std::chrono::seconds(60)) return c.liste;
  }
  std::vector<std::string> liste;
  for (const char* ziel : {"192.168.255.255", "10.255.255.255", "172.31.255.255"}) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9);
    inet_pton(AF_INET, ziel, &a.sin_addr);
    // Connecting a UDP socket sends nothing; it only picks the local address.
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      sockaddr_in lokal{};
      socklen_t n = sizeof lokal;
      if (::getsockname(s, reinterpret_cast<sockaddr*>(&lokal), &n) == 0) {
        char buf[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &lokal.sin_addr, buf, sizeof buf)) {
          std::string ip = buf;
          if (ip.rfind("127.", 0) != 0 && ip != "0.0.0.0" &&
              std::find(liste.begin(), liste.end(), ip) == liste.end())
            liste.push_back(ip);
        }
      }
    }
    ::close(s);
  }
  std::lock_guard lock(c.m);
  c.liste = liste;
  c.zeit = std::chrono::steady_clock::now();
  c.gefuellt = true;
  return liste;
}

std::vector<std::string> eigene_namen() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name = buf;
  name = name.substr(0, name.find('.'));
  if (name.empty()) return {};
  return {name, name + ".local"};
}

bool erneuere_ohne_stelle(const fs::path& /*data_dir*/) { return false; }

}  // namespace fendrel::netz
