/*
 * Turns a JSON document read from standard input into a stored printer connection.
 * parseConfigureRequest checks the document's shape. applyConfigureRequest hands the token to a
 * store callback and only after that writes origin and printer into the settings. runConfigureMode
 * connects these to the vault and to the application's settings file. Storing the token first
 * means a refused token leaves the settings as they were. After writing, the settings are set to
 * manual delivery with a one-page limit and flushed, and the flush status decides success.
 */
#include "configure_mode.hpp"

#include <QSettings>
#include <QString>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "stored_settings.hpp"
#include "vault.hpp"

namespace quillo {

// The parse runs with exceptions off, so malformed JSON yields a discarded value instead of
// throwing, and an empty token counts as missing. Example: {"token":"k","printer":3} is refused
// because printer is a number, while {"token":"k"} gives a request with neither origin nor
// printer.
std::optional<ConfigureRequest> parseConfigureRequest(std::string_view document) {
  const nlohmann::json json = nlohmann::json::parse(document, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto token = json.find("token");
  if (token == json.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) return std::nullopt;

  ConfigureRequest request{token->get<std::string>(), std::nullopt, std::nullopt};
  // Anything but a string in "origin" or "printer" is refused rather than guessed at.
  for (auto [name, target] : {std::pair{"origin", &request.origin}, std::pair{"printer", &request.printer}}) {
    const auto member = json.find(name);
    if (member == json.end()) continue;
    if (!member->is_string()) return std::nullopt;
    *target = member->get<std::string>();
  }
  return request;
}

bool applyConfigureRequest(const ConfigureRequest& request, const TokenStore& store, QSettings& defaults) {
  if (!store(request.token)) return false;

  // An absent member removes its key rather than keeping the old value, so a request without a
  // printer clears a previously stored queue.
  const auto put = [&](const QString& key, const std::optional<std::string>& value) {
    if (value) {
      defaults.setValue(key, QString::fromStdString(*value));
    } else {
      defaults.remove(key);
    }
  };
  put(StoredSettings::Key::origin, request.origin);
  put(StoredSettings::Key::printer, request.printer);
  StoredSettings values(defaults);
  values.setAutomatic(false);
  values.setPageLimit(1);
  // The flush happens before status() is read, because a write error only shows up there; the
  // return value therefore says whether the file was written.
  defaults.sync();
  return defaults.status() == QSettings::NoError;
}

int runConfigureMode(std::istream& in, std::ostream& out, std::ostream& err) {
  const std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto request = parseConfigureRequest(document);
  bool done = false;
  if (request) {
    // Settings are opened only after a valid parse, so a bad document never touches the settings
    // file.
    const std::unique_ptr<QSettings> defaults = StoredSettings::open();
    done = applyConfigureRequest(
        *request, [](const std::string& token) { return Vault::save(token, vault_accounts::token); }, *defaults);
  }
  if (!done) {
    err << "Could not configure Quillo.\n";
    return 1;
  }
  out << "Printer connection saved privately. Automatic printing remains off.\n";
  return 0;
}

}  // namespace quillo
