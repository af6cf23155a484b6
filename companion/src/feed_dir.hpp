#pragma once
// The feed connection directory of a service origin and delivery key, under the state
// directory: feeds/<state_layout::feed_dir_name(origin, key)>. Downloads keep the issue there,
// and printing finds the copy it may link instead of writing the bytes again.

#include <expected>
#include <string>
#include <string_view>

namespace quillo {

// Where the feed connection directory is, without creating or checking anything. Errors: the
// environment message for HOME.
std::expected<std::string, std::string> feed_dir_path(std::string_view origin, std::string_view key);

// The feed connection directory, created and set to 0700. Errors: the state directory's error
// or the operating system's message.
std::expected<std::string, std::string> feed_dir(std::string_view origin, std::string_view key);

}  // namespace quillo
