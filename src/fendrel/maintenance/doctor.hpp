#pragma once
// The program's checks of its surroundings: data folder, source folders, text
// recognition and its language data, where credentials are kept, desktop
// notices, the encrypted archive format, mail accounts, the local model
// service with its models, and a structured-answer probe. Every check touches
// only this machine. Repair hints name commands of the system the program
// runs on.
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::doctor {

struct CheckResult {
  std::string name;
  bool ok = false;
  std::string message;
  std::string fix;
  util::Json to_json() const;
};

std::vector<CheckResult> run_all(const config::Settings& settings, bool with_roundtrip = true);
std::vector<std::string> quick_problems(const config::Settings& settings, double timeout_seconds = 3);
bool vision_reicht(const config::Settings& settings);

// The command that starts the model service here: the program's own copy in
// the data folder, a systemd unit where the service was installed as one
// (a user unit is started without sudo), else `ollama serve`.
std::string ollama_start_befehl(const config::Settings& settings);

CheckResult check_data_dir(const config::Settings& settings);
CheckResult check_inbox(const config::Settings& settings);
std::vector<CheckResult> check_tesseract(const config::Settings& settings);
CheckResult check_vision(const config::Settings& settings);
CheckResult check_keyring(const config::Settings& settings);
CheckResult check_notifications(const config::Settings& settings);
CheckResult check_archive_roundtrip(const config::Settings& settings);
std::vector<CheckResult> check_mail(const config::Settings& settings);
std::vector<CheckResult> check_ollama(const config::Settings& settings, double timeout_seconds = 10);
CheckResult check_llm_roundtrip(const config::Settings& settings);

}  // namespace fendrel::doctor
