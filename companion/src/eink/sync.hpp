#pragma once
// Paced, receipted upload of a display frame to the image webhook.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace quillo::eink {

std::expected<nlohmann::json, std::string> sync(const std::string& image_path, const std::string& issue,
                                                std::uint32_t width, std::uint32_t height,
                                                const std::string& webhook);

}  // namespace quillo::eink
