#include "fendrel/cli/ausgabe.hpp"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "fendrel/util/text.hpp"

namespace fendrel::cli {

namespace {

bool farbig() {
  static const bool an = ::isatty(STDOUT_FILENO) != 0;
  return an;
}
std::string stil(std::string_view code, std::string_view text) {
  if (!farbig()) return std::string(text);
  return "\033[" + std::string(code) + "m" + std::string(text) + "\033[0m";
}

}  // namespace

std::string fett(std::string_view t) { return stil("1", t); }
std::string gruen(std::string_view t) { return stil("32", t); }
std::string gelb(std::string_view t) { return stil("33", t); }
std::string rot(std::string_view t) { return stil("31", t); }
std::string matt(std::string_view t) { return stil("2", t); }

void zeile(const std::string& text) { std::cout << text << "\n"; }

void tabelle(const std::string& titel, const std::vector<std::string>& kopf,
             const std::vector<std::vector<std::string>>& zeilen, const std::vector<bool>& rechts) {
  std::vector<std::size_t> breite(kopf.size(), 0);
  auto laenge = [](const std::string& s) { return util::codepoint_length(s); };
  for (std::size_t i = 0; i < kopf.size(); ++i) breite[i] = laenge(kopf[i]);
  for (const auto& z : zeilen)
    for (std::size_t i = 0; i < z.size() && i < breite.size(); ++i) breite[i] = std::max(breite[i], laenge(z[i]));
  auto zelle = [&](const std::string& s, std::size_t i) {
    std::string pad(breite[i] - std::min(breite[i], laenge(s)), ' ');
    return (i < rechts.size() && rechts[i]) ? pad + s : s + pad;
  };
  if (!titel.empty()) zeile(fett(titel));
  std::string k;
  for (std::size_t i = 0; i < kopf.size(); ++i) k += (i ? "  " : "") + zelle(kopf[i], i);
  if (!k.empty() && k.find_first_not_of(' ') != std::string::npos) zeile(fett(k));
  for (const auto& z : zeilen) {
    std::string s;
    for (std::size_t i = 0; i < kopf.size(); ++i) s += (i ? "  " : "") + zelle(i < z.size() ? z[i] : "", i);
    zeile(s);
  }
}

util::Json zeile_json(const db::Zeile& z) { return db::als_json(z); }

}  // namespace fendrel::cli
