#pragma once
// Renders a display frame in a child process, quillo-render, that bounds itself before it reads
// the PDF (256 MB of address space, 2 s of CPU, no network, no file written; see
// common/sandbox/parse_sandbox.hpp). The parent opens the PDF, hands it over as a descriptor,
// takes the PNG bytes from the child's standard output and stores them itself (mode 0600).
// A child that passed a bound is reported as `tooComplex`, never as a damaged file, and nothing
// it wrote is kept.

#include <expected>
#include <filesystem>

#include "kit/display_renderer.hpp"

namespace quillo {

std::expected<void, RenderError> renderSandboxed(const std::filesystem::path& helper, const std::filesystem::path& pdf,
                                                 const std::filesystem::path& to, DisplayModel model,
                                                 DisplayPhotos photos = DisplayPhotos::threshold,
                                                 DisplayLayout layout = DisplayLayout::whole);

}  // namespace quillo
