#pragma once
// The programs the companion runs: the system's by absolute path, its own by name.

#include <string_view>

namespace quillo::tools {

inline constexpr std::string_view curl = "/usr/bin/curl";
inline constexpr std::string_view lp = "/usr/bin/lp";
inline constexpr std::string_view lpstat = "/usr/bin/lpstat";

// Quillo's own PDF checker, installed in the same folder as quillo-print (libexec/quillo): the
// only program of the companion that parses an issue PDF, inside its sandbox.
inline constexpr std::string_view pdf_check = "quillo-pdf-check";

}  // namespace quillo::tools
