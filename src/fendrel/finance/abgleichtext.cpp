/*
 * Normalises text byte by byte with ASCII rules of its own, so the result does not depend on the
 * locale. Input without usable characters gives an empty string or set.
 */
#include "fendrel/finance/abgleichtext.hpp"

namespace fendrel::abgleichtext {

namespace {

bool ascii_gross(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_klein_oder_ziffer(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string knapp(std::string_view s) {
  std::string r;
  for (unsigned char c : s) {
    if (ascii_gross(c)) r += static_cast<char>(c + 32);
    else if (ascii_klein_oder_ziffer(c)) r += static_cast<char>(c);
  }
  return r;
}

std::set<std::string> woerter(std::string_view s) {
  std::set<std::string> r;
  std::string w;
  auto fertig = [&] {
    if (w.size() >= 3) r.insert(w);
    w.clear();
  };
  for (unsigned char c : s) {
    if (ascii_gross(c)) w += static_cast<char>(c + 32);
    else if (ascii_klein_oder_ziffer(c) || c >= 0x80) w += static_cast<char>(c);
    else fertig();
  }
  // The last word has no separator after it and would be lost without this call.
  fertig();
  return r;
}

}  // namespace fendrel::abgleichtext
