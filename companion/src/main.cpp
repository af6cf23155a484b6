#include "cli.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = quillo::run(args);
  std::cout.flush();
  if (!result) {
    std::cerr << "Quillo: " << result.error() << '\n';
    return 1;
  }
  return 0;
}
