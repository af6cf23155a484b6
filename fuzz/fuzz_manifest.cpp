// Feeds arbitrary bodies to the manifest reading of download and print. A body that is not JSON
// fails with a message; any JSON value gives a manifest that agrees with the reading rules,
// checked here against the parsed document: "enabled" only for the literal true, the issue only
// for a string "issue"."id", the page count only for a non-negative integer.
#include "service.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto manifest = quillo::read_manifest(body);
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!manifest) {
    require(!manifest.error().empty());
    require(json.is_discarded());
    return 0;
  }
  require(!json.is_discarded());
  const bool object = json.is_object();
  require(manifest->enabled == (object && json.contains("enabled") && json["enabled"] == true));
  const nlohmann::json* issue = object && json.contains("issue") && json["issue"].is_object() ? &json["issue"] : nullptr;
  const bool has_id = issue != nullptr && issue->contains("id") && (*issue)["id"].is_string();
  require(manifest->issue.has_value() == has_id);
  if (has_id) require(*manifest->issue == (*issue)["id"].get<std::string>());
  const bool counted = issue != nullptr && issue->contains("pageCount") &&
                       ((*issue)["pageCount"].is_number_unsigned() ||
                        ((*issue)["pageCount"].is_number_integer() && (*issue)["pageCount"].get<std::int64_t>() >= 0));
  require(manifest->page_count.has_value() == counted);
  if (manifest->issue) {
    // The download rule is the print rule with length bounds.
    require(!quillo::valid_issue_id(*manifest->issue) || quillo::valid_issue_characters(*manifest->issue));
  }
  return 0;
}
