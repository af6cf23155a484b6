#pragma once
// The display connection: the webhook checks and its private directory under the state
// directory, displays/<state_layout::display_dir_name(webhook)>.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quillo::eink {

// Longest webhook text the checks accept, in bytes.
inline constexpr std::size_t max_webhook_bytes = 2048;

// Message for a webhook text that is too long or holds a character that cannot be placed
// between double quotes in curl's configuration.
inline constexpr std::string_view paste_webhook_message =
    "Paste the HTTPS Webhook Image URL from your TRMNL plugin settings";

// "Use a {vendor domain} HTTPS image webhook, without credentials or a fragment".
std::string vendor_webhook_message();

// Checks a webhook address and returns its normalised form (the URL parser's serialisation):
// at most 2048 bytes with no control character (U+0000-U+001F, U+007F-U+009F), backslash or
// double quote; an absolute URL; scheme https; host exactly the vendor domain; no port other
// than 443; no user name or password; no fragment, not even an empty one; a path that starts
// with "/api/" and goes on after it. The query is free. Touches no file.
std::expected<std::string, std::string> normalize_webhook(std::string_view webhook);

struct DisplayConnection {
  std::string webhook;  // normalised address: the only form used for the upload
  std::string dir;      // display connection directory, created and set to 0700
};

// The first steps of a sync: the webhook checks, then the display connection directory.
// Nothing is created when a check fails.
std::expected<DisplayConnection, std::string> display_connection(std::string_view webhook);

}  // namespace quillo::eink
