#pragma once
// A stand-in for the desktop's xdg-email, first on PATH for its scope: it
// writes each argument it was given, followed by a line "--", and exits
// with the code set last.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::test {

class Mailprogramm {
 public:
  explicit Mailprogramm(int code = 0) : pfad_("PATH", bin_.path().string() + ":/usr/bin:/bin") { endet_mit(code); }
  void endet_mit(int code) {
    const auto p = bin_.path() / "xdg-email";
    util::write_atomic(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > \"" +
                              (bin_.path() / "argumente").string() + "\"\nexit " + std::to_string(code) + "\n");
    ::chmod(p.c_str(), 0755);
  }
  void entfernen() { std::filesystem::remove(bin_.path() / "xdg-email"); }
  // The arguments of the last call.
  std::vector<std::string> argumente() const {
    std::vector<std::string> out;
    auto t = util::read_file(bin_.path() / "argumente");
    for (std::size_t i; (i = t.find("\n--\n")) != std::string::npos; t = t.substr(i + 4)) out.push_back(t.substr(0, i));
    return out;
  }
  std::filesystem::path ordner() const { return bin_.path(); }

 private:
  TempDir bin_;
  Umgebungsvariable pfad_;
};

}  // namespace fendrel::test
