#pragma once
// Connections and their private directories under the state directory:
//   feeds/<sha256 of origin without trailing "/", "\n", key>   issue downloads of one account
//   displays/<sha256 of the normalised webhook address>        uploads to one image webhook
// No address or key ever appears in a path.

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

// Directory name of a feed connection: SHA-256 (lower-case hex) of the origin with every
// trailing "/" removed, a line feed, and the key.
std::string feed_dir_name(std::string_view origin, std::string_view key);

// Directory name of a display connection: SHA-256 (lower-case hex) of the normalised address.
std::string display_dir_name(std::string_view normalized_webhook);

// Where the feed connection directory for a service origin and delivery key is, without
// creating or checking anything. Errors: the environment message for HOME.
std::expected<std::string, std::string> connection_dir_path(std::string_view origin, std::string_view key);

// The feed connection directory for a service origin and delivery key, created and set to 0700.
// Errors: the state directory's error or the operating system's message.
std::expected<std::string, std::string> connection_dir(std::string_view origin, std::string_view key);

struct DisplayConnection {
  std::string webhook;  // normalised address: the only form used for the upload
  std::string dir;      // display connection directory, created and set to 0700
};

// The first steps of a sync: the webhook checks, then the display connection directory.
// Nothing is created when a check fails.
std::expected<DisplayConnection, std::string> display_connection(std::string_view webhook);

}  // namespace quillo::eink
