/*
 * Writes the console output of the verbs and reads answers from standard input. Tables go through
 * zeile, which picks the stream from the shared run state: under --json text moves to standard
 * error and its last non-empty line is remembered for the closing JSON document. Both prompts end
 * through the same exception when input runs out.
 */
#include "fendrel/cli/ausgabe.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::cli {

namespace {

bool farbig() {
  // Asked once per process; later calls reuse the first answer.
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

void zeile(const std::string& text) {
  auto& st = state();
  if (!st.json) {
    std::cout << text << "\n";
    return;
  }
  std::cerr << text << "\n";
  if (!text.empty()) st.letzte_meldung = text;
}

void tabelle(const std::string& titel, const std::vector<std::string>& kopf,
             const std::vector<std::vector<std::string>>& zeilen, const std::vector<bool>& rechts) {
  std::vector<std::size_t> breite(kopf.size(), 0);
  auto laenge = [](const std::string& s) { return util::codepoint_length(s); };
  for (std::size_t i = 0; i < kopf.size(); ++i) breite[i] = laenge(kopf[i]);
  // The header fixes the number of columns: surplus cells of a row are ignored, missing ones are
  // printed blank.
  for (const auto& z : zeilen)
    for (std::size_t i = 0; i < z.size() && i < breite.size(); ++i) breite[i] = std::max(breite[i], laenge(z[i]));
  auto zelle = [&](const std::string& s, std::size_t i) {
    // The min keeps the unsigned subtraction from wrapping around.
    std::string pad(breite[i] - std::min(breite[i], laenge(s)), ' ');
    return (i < rechts.size() && rechts[i]) ? pad + s : s + pad;
  };
  if (!titel.empty()) zeile(fett(titel));
  std::string k;
  for (std::size_t i = 0; i < kopf.size(); ++i) k += (i ? "  " : "") + zelle(kopf[i], i);
  // A header of blank names still sets the columns but prints no line.
  if (!k.empty() && k.find_first_not_of(' ') != std::string::npos) zeile(fett(k));
  for (const auto& z : zeilen) {
    std::string s;
    for (std::size_t i = 0; i < kopf.size(); ++i) s += (i ? "  " : "") + zelle(i < z.size() ? z[i] : "", i);
    zeile(s);
  }
}

util::Json zeile_json(const db::Zeile& z) { return db::als_json(z); }

namespace {

[[noreturn]] void eingabe_zu_ende() {
  std::cerr << "\nAbgebrochen.\n";
  state().letzte_meldung = "Abgebrochen.";
  // ablauf in main.cpp catches this and returns the code as the exit status.
  throw Ende(EXIT_ERROR);
}

}  // namespace

std::string eingabe_fragen(const std::string& aufforderung) {
  (state().json ? std::cerr : std::cout) << aufforderung << ": " << std::flush;
  std::string zeile_text;
  if (!std::getline(std::cin, zeile_text)) eingabe_zu_ende();
  // getline removes only the \n, so input with \r\n endings would leave a \r in the answer.
  if (!zeile_text.empty() && zeile_text.back() == '\r') zeile_text.pop_back();
  return zeile_text;
}

std::string verdeckt_fragen(const std::string& frage) {
  termios alt{};
  // The saved settings in alt are valid only if tcgetattr succeeded; otherwise the terminal is
  // neither changed nor restored.
  const bool terminal = ::isatty(0) == 1 && ::tcgetattr(0, &alt) == 0;
  // Echo goes off before the prompt shows, and nothing typed is thrown
  // away: whatever follows the prompt is read unseen.
  if (terminal) {
    termios neu = alt;
    neu.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the Enter key, so the next output starts on a new line; without a
    // terminal the code prints that break itself.
    neu.c_lflag |= ECHONL;
    ::tcsetattr(0, TCSANOW, &neu);
  }
  (state().json ? std::cerr : std::cout) << frage << ": " << std::flush;
  std::string zeile_text;
  const bool gelesen = static_cast<bool>(std::getline(std::cin, zeile_text));
  // Restoring comes before the end-of-input check, because eingabe_zu_ende throws and would leave
  // the terminal without echo.
  if (terminal) ::tcsetattr(0, TCSANOW, &alt);
  else (state().json ? std::cerr : std::cout) << "\n";
  if (!gelesen) eingabe_zu_ende();
  if (!zeile_text.empty() && zeile_text.back() == '\r') zeile_text.pop_back();
  return zeile_text;
}

}  // namespace fendrel::cli
