/*
 * Checks a pasted display webhook and turns it into its normalised address plus a private
 * directory for that webhook under the state directory. has_unquotable_character screens the raw
 * bytes, then normalize_webhook parses the URL and checks its shape. display_connection runs both
 * checks before creating anything, so a rejected webhook leaves nothing on disk. The directory
 * name comes from the normalised form, so two spellings that normalise alike share one directory.
 */
#include "eink/connection.hpp"

#include "common/constants.hpp"
#include "common/state_layout.hpp"
#include "common/url.hpp"
#include "state.hpp"

namespace quillo::eink {
namespace {

// True for the characters that the upload's configuration text cannot carry between double
// quotes: C0 controls, DEL, the C1 controls (UTF-8 C2 80 to C2 9F), backslash and '"'.
bool has_unquotable_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F || b == '\\' || b == '"') return true;
    // C1 controls take two bytes in UTF-8, C2 followed by 80 to 9F, so "\xC2\x85" is caught; a
    // lone C2 as the last byte is not.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // A separator is added only when missing: "/s" and "/s/" both give "/s/d" for name "d"; an empty
  // dir gives "/d".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

std::string vendor_webhook_message() {
  return "Use a " + std::string(constants::display_vendor_domain) +
         " HTTPS image webhook, without credentials or a fragment";
}

std::expected<std::string, std::string> normalize_webhook(std::string_view webhook) {
  // The byte screen runs before the parser, so pasted junk gets the paste hint rather than a
  // parser error.
  if (webhook.size() > max_webhook_bytes || has_unquotable_character(webhook)) {
    return std::unexpected(std::string(paste_webhook_message));
  }
  auto url = parse_url(webhook);
  if (!url) return std::unexpected(url.error());

  const std::string path = url->pathname();
  // "/api/" is five characters, so the length test demands at least one more path character after
  // it.
  const bool shape_ok = url->scheme == "https" && url->host == constants::display_vendor_domain &&
                        (!url->port || *url->port == 443) && url->username.empty() && url->password.empty() &&
                        !url->fragment && path.starts_with("/api/") && path.size() > 5;
  if (!shape_ok) return std::unexpected(vendor_webhook_message());
  // The parser's serialisation is returned, not the text as given.
  return url->href();
}

std::expected<DisplayConnection, std::string> display_connection(std::string_view webhook) {
  auto normalized = normalize_webhook(webhook);
  if (!normalized) return std::unexpected(normalized.error());
  auto state = state_dir();
  if (!state) return std::unexpected(state.error());
  std::string dir = join(join(*state, state_layout::displays_dir), state_layout::display_dir_name(*normalized));
  if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
  return DisplayConnection{std::move(*normalized), std::move(dir)};
}

}  // namespace quillo::eink
