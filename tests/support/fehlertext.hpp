#pragma once
// The message of what `f` throws, or "" when it returns: for tables of
// refusals whose sentences are compared byte for byte.
#include <exception>
#include <functional>
#include <string>

namespace fendrel::test {

inline std::string fehlertext(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace fendrel::test
