#pragma once
// One environment variable set for a scope, or removed (nullptr), and put
// back as it was at the scope's end.
#include <cstdlib>
#include <optional>
#include <string>

namespace fendrel::test {

class Umgebungsvariable {
 public:
  Umgebungsvariable(const char* name, const char* wert) : name_(name) {
    if (const char* a = std::getenv(name)) alt_ = a;
    if (wert) ::setenv(name, wert, 1);
    else ::unsetenv(name);
  }
  Umgebungsvariable(const char* name, const std::string& wert) : Umgebungsvariable(name, wert.c_str()) {}
  ~Umgebungsvariable() {
    if (alt_) ::setenv(name_.c_str(), alt_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  Umgebungsvariable(const Umgebungsvariable&) = delete;
  Umgebungsvariable& operator=(const Umgebungsvariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> alt_;
};

}  // namespace fendrel::test
