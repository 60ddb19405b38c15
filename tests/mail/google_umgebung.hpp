#pragma once
// A data folder, with every Google address and the client pair pointed at a
// FakeGoogle through the environment, and the credential file opened by a
// master password.
#include <map>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/mail/google_anmeldung.hpp"
#include "support/fake_google.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::test {

class GoogleUmgebung {
 public:
  // The settings as saved in the folder (the extra TOML appended).
  config::Settings einstellungen(const std::string& extra = "") {
    auto s = config::parse_settings(extra, dir.path());
    config::save_settings(s);
    return geladen();
  }
  config::Settings geladen() {
    auto s = config::load_settings(dir.path());
    s.data_dir = dir.path();
    return s;
  }
  std::optional<std::string> geheimnis(const std::string& name) { return secrets::get_secret(dir.path(), name); }

  // The query of a URL, decoded.
  static std::map<std::string, std::string> abfrage(const std::string& url) {
    std::map<std::string, std::string> out;
    auto q = url.find('?');
    if (q == std::string::npos) return out;
    std::string rest = url.substr(q + 1);
    std::size_t i = 0;
    while (i <= rest.size()) {
      auto e = rest.find('&', i);
      if (e == std::string::npos) e = rest.size();
      auto teil = rest.substr(i, e - i);
      auto g = teil.find('=');
      std::string wert = g == std::string::npos ? "" : teil.substr(g + 1), klar;
      for (std::size_t k = 0; k < wert.size(); ++k) {
        if (wert[k] == '%' && k + 2 < wert.size()) {
          klar += static_cast<char>(std::stoi(wert.substr(k + 1, 2), nullptr, 16));
          k += 2;
        } else {
          klar += wert[k] == '+' ? ' ' : wert[k];
        }
      }
      if (!teil.empty()) out[teil.substr(0, g)] = klar;
      i = e + 1;
    }
    return out;
  }

  FakeGoogle google;
  TempDir dir;
  Umgebungsvariable pw{"FENDREL_MASTER_PASSWORD", "test-hauptpasswort"};
  Umgebungsvariable env_id{"FENDREL_GOOGLE_CLIENT_ID", google.client_id};
  Umgebungsvariable env_geheim{"FENDREL_GOOGLE_CLIENT_SECRET", google.client_secret};
  Umgebungsvariable anmeldung{"FENDREL_GOOGLE_ANMELDUNG", google.basis()};
  Umgebungsvariable token{"FENDREL_GOOGLE_TOKEN", google.basis()};
  Umgebungsvariable gmail{"FENDREL_GOOGLE_GMAIL", google.basis() + "/"};
};

}  // namespace fendrel::test
