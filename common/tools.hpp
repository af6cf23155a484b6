#pragma once
// The system programs the companion runs, by absolute path.

#include <string_view>

namespace quillo::tools {

inline constexpr std::string_view curl = "/usr/bin/curl";
inline constexpr std::string_view lp = "/usr/bin/lp";
inline constexpr std::string_view lpstat = "/usr/bin/lpstat";

}  // namespace quillo::tools
