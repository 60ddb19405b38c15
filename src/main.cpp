#include <iostream>

#include "fendrel/build_info.hpp"

int main(int argc, char** argv) {
  std::cout << "fendrel " << fendrel::build_info::version << "\n";
  return 0;
}
