#pragma once
// The file this process runs from, and the programs installed beside it.

#include <optional>
#include <string>

namespace quillo {

// Where this process's program file is (or was): /proc/self/exe read as a link. When the file
// was replaced or removed after the process started, the kernel adds " (deleted)" to that
// name; the name is given without it, the place where the program was. Nothing when /proc
// cannot tell.
std::optional<std::string> own_program_path();

// `name` in the folder of this process's program: Quillo's own helper programs live beside
// quillo-print. Nothing when own_program_path has nothing.
std::optional<std::string> sibling_program(std::string_view name);

}  // namespace quillo
