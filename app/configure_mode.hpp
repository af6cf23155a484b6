#pragma once
// The configure mode ("--configure-stdin"): another program hands over a printer connection as
// {"token": key, "origin": address?, "printer": queue?} on standard input. The key goes to the
// vault; the plain settings are written with automatic delivery off and a one-page limit.

#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

class QSettings;

namespace quillo {

struct ConfigureRequest {
  std::string token;
  std::optional<std::string> origin;   // absent: the stored origin is removed
  std::optional<std::string> printer;  // absent: the stored printer is removed
};

// The request, when the document is a JSON object with a non-empty string "token" and, when
// present, string "origin" and "printer" members.
std::optional<ConfigureRequest> parseConfigureRequest(std::string_view document);

using TokenStore = std::function<std::expected<void, std::string>(const std::string& token)>;

// Stores the token, then the settings. False when the token or the settings could not be
// stored; the settings are left untouched when the token was refused.
bool applyConfigureRequest(const ConfigureRequest& request, const TokenStore& store, QSettings& defaults);

// The mode as a process: reads `in` to its end, stores the key in the vault and the settings in
// the application's settings file, and writes the one-line outcome. Returns the exit status.
int runConfigureMode(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace quillo
