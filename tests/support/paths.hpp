#pragma once
// Where the tests find the built programs, the source tree and the shared conformance data.

#include <string>

namespace quillo::test {

inline const std::string quillo_print_bin = QUILLO_PRINT_BIN;
inline const std::string quillobar_bin = QUILLOBAR_BIN;
inline const std::string quillo_render_bin = QUILLO_RENDER_BIN;
inline const std::string tools_dir = QUILLO_TOOLS_DIR;
inline const std::string source_dir = QUILLO_SOURCE_DIR;
inline const std::string shared_dir = QUILLO_SHARED_DIR;

}  // namespace quillo::test
