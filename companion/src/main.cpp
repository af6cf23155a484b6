#include "cli.hpp"
#include "redact.hpp"
#include "termination.hpp"

#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::expected<void, std::string> result;
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    result = quillo::run(args);
  } catch (const std::bad_alloc&) {
    result = std::unexpected(std::string("Not enough memory to finish"));
  }
  std::cout.flush();
  if (!result) std::cerr << "Quillo: " << quillo::without_secrets(result.error()) << '\n' << std::flush;
  quillo::end_if_terminated();
  return result ? 0 : 1;
}
