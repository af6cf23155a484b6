#pragma once
// The Quillo web service client and the issue download.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace quillo {

// Fetches, validates and stores the current issue in the feed connection directory;
// returns the download record.
std::expected<nlohmann::json, std::string> download(const std::string& base_url, const std::string& key,
                                                    std::uint64_t page_limit);

}  // namespace quillo
