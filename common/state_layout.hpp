#pragma once
// Where the companion keeps its state under the home folder, as both programs find it:
//   .config/quillo/pending-print.json                       the print marker
//   .config/quillo/feeds/<feed_dir_name(origin, key)>/      issue downloads of one account
//   .config/quillo/displays/<display_dir_name(webhook)>/    uploads to one image webhook,
//                                                            with its pending-sync.json marker
// No address or key ever appears in a path.

#include <string>
#include <string_view>

namespace quillo::state_layout {

// The state directory, relative to the home folder.
inline constexpr std::string_view state_dir = ".config/quillo";
inline constexpr std::string_view feeds_dir = "feeds";
inline constexpr std::string_view displays_dir = "displays";

inline constexpr std::string_view print_marker = "pending-print.json";
inline constexpr std::string_view sync_marker = "pending-sync.json";
// The download record in a feed directory.
inline constexpr std::string_view latest_record = "latest.json";

// Directory name of a feed connection: SHA-256 (lower-case hex) of the origin with every
// trailing "/" removed, a line feed, and the key.
std::string feed_dir_name(std::string_view origin, std::string_view key);

// Directory name of a display connection: SHA-256 (lower-case hex) of the normalised address.
std::string display_dir_name(std::string_view normalized_webhook);

}  // namespace quillo::state_layout
