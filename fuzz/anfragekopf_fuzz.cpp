// Bytes one client connection sends: the front either takes in whole
// requests or refuses with a status of its own, never anything else, and
// every request it hands on ends with the body its one Content-Length names.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fendrel/web/http_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fendrel::web;
  std::string_view eingang(reinterpret_cast<const char*>(data), size);
  auto aus = einlesen(eingang, 4096);
  if (aus.abgelehnt != 0 && (aus.abgelehnt < 400 || aus.abgelehnt > 599)) std::abort();
  for (const auto& a : aus.anfragen) {
    auto ende = a.find("\r\n\r\n");
    if (ende == std::string::npos) std::abort();
    auto cl = a.rfind("Content-Length: ", ende);
    if (cl == std::string::npos) std::abort();
    const auto laenge = std::stoull(a.substr(cl + 16));
    if (a.size() != ende + 4 + laenge || laenge > 4096) std::abort();
  }
  return 0;
}
