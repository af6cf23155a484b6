#pragma once
// Fixed texts of this build, shared by quillo-print and QuilloBar. Each is defined here once.

#include <string_view>

namespace quillo::constants {

// Service origin used when QUILLO_URL (companion) or the stored "origin" (application) is absent.
inline constexpr std::string_view default_origin = "https://quillo.news";

// Webhook hosts must equal this domain (after normalisation).
inline constexpr std::string_view display_vendor_domain = "trmnl.com";

// The vendor's help site and the article on the image webhook plugin.
inline constexpr std::string_view vendor_help_host = "help.trmnl.com";
inline constexpr std::string_view vendor_help_article = "/en/articles/13213669-webhook-image";

// Secret Service attribute "service" of the application's two secrets.
inline constexpr std::string_view vault_service = "news.quillo.printer";

}  // namespace quillo::constants
