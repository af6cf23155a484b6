#pragma once
// The application's two secrets in the desktop's Secret Service (the login keyring).
// Items carry the attributes service = news.quillo.printer and account = the account name;
// one item per account, stored in the default collection.

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace quillo {

class SecretStore;

namespace vault_accounts {
inline constexpr const char* token = "print-token";
inline constexpr const char* webhook = "eink-webhook";
}  // namespace vault_accounts

struct Vault {
  // Stores the secret under the account, replacing the value of an existing item. The error
  // is the Secret Service's own text (for example "Cannot create an item in a locked
  // collection"). Synchronous; callable from any thread.
  static std::expected<void, std::string> save(const std::string& secret, const std::string& account);

  // The secret stored under the account, returned exactly as stored. Without interaction the
  // read never unlocks a collection and never prompts: a locked item reads as absent at once.
  // With interaction the keyring may ask the user to unlock it. Any failure, a missing item
  // and a value that is not UTF-8 read as absent. Synchronous; callable from any thread.
  static std::optional<std::string> read(const std::string& account, bool interactive);

  // Whether an item is stored under the account, locked or not. Never unlocks and never
  // prompts; a keyring that cannot be reached holds nothing. Synchronous; callable from any
  // thread.
  static bool holds(const std::string& account);
};

// The vault as the application delegate's secret store.
std::shared_ptr<SecretStore> keyringSecretStore();

}  // namespace quillo
