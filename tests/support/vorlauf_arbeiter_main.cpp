// The reading worker of the read-ahead pool, for tests whose own program is
// a test runner: the same entry the program's main() uses.
#include <cstdio>

#include "fendrel/ocr/vorlauf.hpp"

int main(int argc, char** argv) {
  if (auto rc = fendrel::ocr::arbeiter_start(argc, argv)) return *rc;
  std::fprintf(stderr, "vorlauf_arbeiter: nur als Leseprozess gedacht\n");
  return 2;
}
